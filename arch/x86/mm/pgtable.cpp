// Page-table entries: the cache-mode translation tables, the protection map of user
// mappings, the accessed/dirty helpers and the huge kernel-mapping helpers.
#include <asm/coco.h>
#include <asm/cpufeature.h>
#include <asm/page.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/mm_fault.h>
#include <orvex/mmu_gather.h>
#include <orvex/vmstat.h>
#include <orvex/printk.h>
#include <orvex/string.h>

extern "C" {

__attribute__((section(".data"))) u64 physical_mask = __PHYSICAL_MASK_DEFAULT;

// Without a programmed PAT only PWT and PCD select a caching mode: write-combining,
// write-through and write-protect all fall back to uncached-minus.
// By cache mode: WB, WC, UC-, UC, WT, WP, then two unused slots.
u16 __cachemode2pte_tbl[_PAGE_CACHE_MODE_NUM] = {
	0, (u16)_PAGE_PCD, (u16)_PAGE_PCD, (u16)(_PAGE_PCD | _PAGE_PWT),
	(u16)_PAGE_PCD, (u16)_PAGE_PCD, 0, 0,
};
u8 __pte2cachemode_tbl[8] = {
	_PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC,
	_PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC,
};

void update_cache_mode_entry(unsigned int entry, enum page_cache_mode cache)
{
	// Slot 0 is what an entry without caching bits gets: it must stay write-back.
	BUG_ON(!entry && cache != _PAGE_CACHE_MODE_WB);
	__cachemode2pte_tbl[cache] = (u16)__cm_idx2pte(entry);
	__pte2cachemode_tbl[entry] = (u8)cache;
}

bool x86_has_pat_wp(void)
{
	u16 prot = __cachemode2pte_tbl[_PAGE_CACHE_MODE_WP];
	return __pte2cachemode_tbl[__pte2cm_idx(prot)] == _PAGE_CACHE_MODE_WP;
}

// A private writable mapping is read-only in its entries: the first write breaks
// copy-on-write.
pgprot_t protection_map[16] __ro_after_init = {
	PAGE_NONE,          // 0: none
	PAGE_READONLY,      // 1: read
	PAGE_COPY_NOEXEC,   // 2: write
	PAGE_COPY_NOEXEC,   // 3: read, write
	PAGE_READONLY_EXEC, // 4: exec
	PAGE_READONLY_EXEC, // 5: read, exec
	PAGE_COPY_EXEC,     // 6: write, exec
	PAGE_COPY_EXEC,     // 7: read, write, exec
	PAGE_NONE,          // 8: shared
	PAGE_READONLY,      // 9: shared read
	PAGE_SHARED,        // 10: shared write
	PAGE_SHARED,        // 11: shared read, write
	PAGE_READONLY_EXEC, // 12: shared exec
	PAGE_READONLY_EXEC, // 13: shared read, exec
	PAGE_SHARED_EXEC,   // 14: shared write, exec
	PAGE_SHARED_EXEC,   // 15: shared read, write, exec
};

pgprot_t vm_get_page_prot(unsigned long vm_flags)
{
	pgprotval_t val = pgprot_val(protection_map[vm_flags & 15]) | sme_me_mask;
	if (val & _PAGE_PRESENT)
		val &= __supported_pte_mask;
	return __pgprot(val);
}

// Protection keys are always zero here, so only Present, User and (for writes) Writable
// decide.
static inline bool __pte_access_permitted(u64 flags, bool write)
{
	u64 need = _PAGE_PRESENT | _PAGE_USER;
	if (write)
		need |= _PAGE_RW;
	return (flags & need) == need;
}
bool pte_access_permitted(pte_t pte, bool write) { return __pte_access_permitted(pte_val(pte), write); }
bool pmd_access_permitted(pmd_t pmd, bool write) { return __pte_access_permitted(pmd_val(pmd), write); }
bool pud_access_permitted(pud_t pud, bool write) { return __pte_access_permitted(pud_val(pud), write); }

pte_t pte_mkwrite(pte_t pte, struct vm_area_struct *)
{
	return __pte(__clear_saveddirty(pte_val(pte_mkwrite_novma(pte))));
}
pmd_t pmd_mkwrite(pmd_t pmd, struct vm_area_struct *)
{
	return __pmd(__clear_saveddirty(pmd_val(pmd) | _PAGE_RW));
}

void arch_check_zapped_pte(struct vm_area_struct *, pte_t) {}
void arch_check_zapped_pmd(struct vm_area_struct *, pmd_t) {}
void arch_check_zapped_pud(struct vm_area_struct *, pud_t) {}

// The largest swap offset the entry format round-trips, plus one; with the L1TF erratum
// swap offsets must stay below the cacheable half of the physical address space (offsets
// start at bit 9, three bits below frame numbers). The mitigation selection is not built:
// its boot default mitigates, so the limit always applies on affected processors.
unsigned long arch_max_swapfile_size(void)
{
	unsigned long pages = swp_offset(pte_to_swp_entry(swp_entry_to_pte(swp_entry(0, ~0UL)))) + 1;

	if (boot_cpu_has_bug(X86_BUG_L1TF) && boot_cpu_data.x86_cache_bits >= 13) {
		unsigned long l1tf_limit = 8UL << (boot_cpu_data.x86_cache_bits - 13);
		if (l1tf_limit < pages)
			pages = l1tf_limit;
	}
	return pages;
}

// The processor re-walks a stale translation on its next fault: no flush after storing.
int ptep_set_access_flags(struct vm_area_struct *, unsigned long, pte_t *ptep, pte_t entry, int dirty)
{
	int changed = pte_val(*ptep) != pte_val(entry);
	if (changed && dirty)
		set_pte(ptep, entry);
	return changed;
}
int pmdp_set_access_flags(struct vm_area_struct *, unsigned long, pmd_t *pmdp, pmd_t entry, int dirty)
{
	int changed = pmd_val(*pmdp) != pmd_val(entry);
	if (changed && dirty)
		set_pmd(pmdp, entry);
	return changed;
}
int pudp_set_access_flags(struct vm_area_struct *, unsigned long, pud_t *pudp, pud_t entry, int dirty)
{
	int changed = pud_val(*pudp) != pud_val(entry);
	if (changed && dirty)
		set_pud(pudp, entry);
	return changed;
}

// The processor sets Accessed concurrently: clear it with a locked bit operation, and
// only when it is set.
static int test_and_clear_accessed(unsigned long *val)
{
	if (!(READ_ONCE(*val) & _PAGE_ACCESSED))
		return 0;
	return test_and_clear_bit(_PAGE_BIT_ACCESSED, val);
}
int ptep_test_and_clear_young(struct vm_area_struct *, unsigned long, pte_t *ptep)
{
	return test_and_clear_accessed(&ptep->pte);
}
int pmdp_test_and_clear_young(struct vm_area_struct *, unsigned long, pmd_t *pmdp)
{
	return test_and_clear_accessed(&pmdp->pmd);
}
int pudp_test_and_clear_young(struct vm_area_struct *, unsigned long, pud_t *pudp)
{
	return test_and_clear_accessed(&pudp->pud);
}
// A stale accessed translation only delays the next setting of the bit: no flush.
int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
	return ptep_test_and_clear_young(vma, address, ptep);
}

// Once the entry is invalid the processor can no longer set its Accessed or Dirty bits, so
// the old value returned is final.
pmd_t pmdp_invalidate_ad(struct vm_area_struct *, unsigned long, pmd_t *pmdp)
{
	pmdval_t old = READ_ONCE(pmdp->pmd);
	for (;;) {
		pmdval_t inv = old & ~(_PAGE_PRESENT | _PAGE_PROTNONE);
		inv = flip_protnone_guard(old, inv, pmd_pfn_mask(__pmd(old)));
		if (__atomic_compare_exchange_n(&pmdp->pmd, &old, inv, false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST))
			return __pmd(old);
	}
}

// A huge entry's Accessed bit cleared: translations of the whole 2 MiB go, so that the next
// access sets it again. HugeTLB mappings are not built: every VMA strides by pages.
int pmdp_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp)
{
	WARN_ON_ONCE(address & ~PMD_MASK);
	int young = pmdp_test_and_clear_young(vma, address, pmdp);
	if (young)
		flush_tlb_mm_range(vma->vm_mm, address, address + PMD_SIZE, PAGE_SHIFT, true);
	return young;
}

// A 1 GiB entry made invalid, and its translations flushed, so that no processor keeps
// using or updating it.
pud_t pudp_invalidate(struct vm_area_struct *vma, unsigned long address, pud_t *pudp)
{
	WARN_ON_ONCE(address & ~PUD_MASK);
	pudval_t old = READ_ONCE(pudp->pud);
	for (;;) {
		pudval_t inv = old & ~(_PAGE_PRESENT | _PAGE_PROTNONE);
		inv = flip_protnone_guard(old, inv, pud_pfn_mask(__pud(old)));
		if (__atomic_compare_exchange_n(&pudp->pud, &old, inv, false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST))
			break;
	}
	flush_tlb_mm_range(vma->vm_mm, address, address + PUD_SIZE, PAGE_SHIFT, true);
	return __pud(old);
}

// A guest whose memory is encrypted maps user pages encrypted: each protection gets the
// encryption bit, before the map turns read-only.
void __init add_encrypt_protection_map(void)
{
	for (pgprot_t &prot : protection_map)
		prot = __pgprot(cc_mkenc(pgprot_val(prot)));
}

// No memory-type-range registers are programmed by this kernel yet: every range has one
// uniform type, so huge mappings are never refused for that reason.
static bool range_has_uniform_type(phys_addr_t, phys_addr_t)
{
	return true;
}

int pud_set_huge(pud_t *pud, phys_addr_t addr, pgprot_t prot)
{
	if (!range_has_uniform_type(addr, addr + PUD_SIZE))
		return 0;
	if (pud_present(*pud) && !pud_leaf(*pud))
		return 0;
	set_pud(pud, pfn_pud(addr >> PAGE_SHIFT, __pgprot(protval_4k_2_large(pgprot_val(prot)) | _PAGE_PSE)));
	return 1;
}

int pmd_set_huge(pmd_t *pmd, phys_addr_t addr, pgprot_t prot)
{
	if (!range_has_uniform_type(addr, addr + PMD_SIZE)) {
		pr_warn_once("%s: Cannot satisfy [mem %#010llx-%#010llx] with a huge-page mapping due to MTRR override.\n",
			     __func__, (unsigned long long)addr, (unsigned long long)(addr + PMD_SIZE));
		return 0;
	}
	if (pmd_present(*pmd) && !pmd_leaf(*pmd))
		return 0;
	set_pmd(pmd, pfn_pmd(addr >> PAGE_SHIFT, __pgprot(protval_4k_2_large(pgprot_val(prot)) | _PAGE_PSE)));
	return 1;
}

int pud_clear_huge(pud_t *pud)
{
	if (pud_leaf(*pud)) {
		pud_clear(pud);
		return 1;
	}
	return 0;
}

int pmd_clear_huge(pmd_t *pmd)
{
	if (pmd_leaf(*pmd)) {
		pmd_clear(pmd);
		return 1;
	}
	return 0;
}

void reserve_top_address(unsigned long) {}

bool copy_from_kernel_nofault_allowed(const void *unsafe_src, size_t)
{
	unsigned long vaddr = (unsigned long)unsafe_src;

	if (vaddr < TASK_SIZE_MAX + PAGE_SIZE)
		return false;
	if ((vaddr & PAGE_MASK) == VSYSCALL_ADDR)
		return false;
	unsigned int bits = boot_cpu_data.x86_virt_bits;
	if (!bits)
		return true;
	// Canonical for the processor's width: equal to itself sign-extended from bit
	// width - 1.
	long canonical = (long)(vaddr << (64 - bits)) >> (64 - bits);
	return (unsigned long)canonical == vaddr;
}

// ---------------------------------------------------------------------------------------
// Page-table pages

gfp_t __userpte_alloc_gfp = GFP_PGTABLE_USER;

// A page becomes a page table: its type, its lock, and the page-table statistic.
static void pagetable_ctor(struct page *page)
{
	spin_lock_init(ptlock_ptr(page));
	__SetPageTable(page);
	unsigned long flags;
	local_irq_save(flags);
	__mod_node_page_state(page_pgdat(page), NR_PAGETABLE, 1);
	local_irq_restore(flags);
}

static void pagetable_dtor(struct page *page)
{
	if (PageTable(page))
		__ClearPageTable(page);
	unsigned long flags;
	local_irq_save(flags);
	__mod_node_page_state(page_pgdat(page), NR_PAGETABLE, -1);
	local_irq_restore(flags);
}

static inline gfp_t pgtable_gfp(struct mm_struct *mm)
{
	return mm == &init_mm ? GFP_PGTABLE_KERNEL : GFP_PGTABLE_USER;
}

struct page *pte_alloc_one(struct mm_struct *mm)
{
	gfp_t gfp = (mm == &init_mm ? GFP_PGTABLE_KERNEL : __userpte_alloc_gfp) | __GFP_COMP;
	struct page *page = alloc_pages(gfp, 0);
	if (!page)
		return nullptr;
	pagetable_ctor(page);
	return page;
}

pte_t *pte_alloc_one_kernel(struct mm_struct *)
{
	return (pte_t *)get_zeroed_page(GFP_PGTABLE_KERNEL);
}

void pte_free(struct mm_struct *, struct page *pte_page)
{
	pagetable_dtor(pte_page);
	__free_pages(pte_page, 0);
}

void pte_free_kernel(struct mm_struct *, pte_t *pte) { free_page((unsigned long)pte); }

// A page-table page goes into the gather's page batch as one plain page: it is freed with
// the gathered pages, after the gather's TLB flush; a full batch is flushed at once.
void native_tlb_remove_table(struct mmu_gather *tlb, void *table)
{
	if (__tlb_remove_page_size(tlb, (struct page *)table, false, PAGE_SIZE))
		tlb_flush_mmu(tlb);
}

// Tables unlinked by an unmap: no longer a page table as soon as they leave the tree, freed
// only once no processor can still walk through them.
void ___pte_free_tlb(struct mmu_gather *tlb, struct page *pte)
{
	pagetable_dtor(pte);
	pv_mmu_ops.tlb_remove_table(tlb, pte);
}

void ___pmd_free_tlb(struct mmu_gather *tlb, pmd_t *pmd)
{
	struct page *page = virt_to_page(pmd);
	pagetable_dtor(page);
	pv_mmu_ops.tlb_remove_table(tlb, page);
}

void ___pud_free_tlb(struct mmu_gather *tlb, pud_t *pud)
{
	struct page *page = virt_to_page(pud);
	pagetable_dtor(page);
	pv_mmu_ops.tlb_remove_table(tlb, page);
}

static void *table_alloc(struct mm_struct *mm)
{
	struct page *page = alloc_pages(pgtable_gfp(mm), 0);
	if (!page)
		return nullptr;
	pagetable_ctor(page);
	return page_address(page);
}

static void table_free(void *table)
{
	struct page *page = virt_to_page(table);
	pagetable_dtor(page);
	__free_pages(page, 0);
}

pmd_t *pmd_alloc_one(struct mm_struct *mm, unsigned long) { return (pmd_t *)table_alloc(mm); }
void pmd_free(struct mm_struct *, pmd_t *pmd) { table_free(pmd); }
pud_t *pud_alloc_one(struct mm_struct *mm, unsigned long) { return (pud_t *)table_alloc(mm); }
void pud_free(struct mm_struct *, pud_t *pud) { table_free(pud); }

void pmd_populate(struct mm_struct *, pmd_t *pmd, struct page *pte)
{
	set_pmd(pmd, __pmd(((pmdval_t)page_to_pfn(pte) << PAGE_SHIFT) | _PAGE_TABLE_ENC()));
}

// The kernel half of a new top-level table is the kernel's own; the table joins the list
// that keeps it so.
static void pgd_ctor(struct mm_struct *mm, pgd_t *pgd)
{
	unsigned long k = pgd_index(page_offset_base);

	memcpy(pgd + k, swapper_pg_dir + k, (PTRS_PER_PGD - k) * sizeof(pgd_t));
	// Under page-table isolation the user-mode copy (the second page) gets the kernel
	// table's user-mode half the same way.
	if (boot_cpu_has(X86_FEATURE_PTI))
		memcpy(pgd + PTRS_PER_PGD + k, swapper_pg_dir + PTRS_PER_PGD + k,
		       (PTRS_PER_PGD - k) * sizeof(pgd_t));
	struct page *page = virt_to_page(pgd);
	page->index = (unsigned long)mm;
	list_add(&page->lru, &pgd_list);
}

// Two pages, whatever the isolation setting: the kernel-mode table and its user-mode copy.
pgd_t *pgd_alloc(struct mm_struct *mm)
{
	struct page *page = alloc_pages(GFP_PGTABLE_USER, 1);
	if (!page)
		return nullptr;
	pgd_t *pgd = (pgd_t *)page_address(page);
	mm->pgd = pgd;
	spin_lock(&pgd_lock);
	pgd_ctor(mm, pgd);
	spin_unlock(&pgd_lock);
	return pgd;
}

void pgd_free(struct mm_struct *, pgd_t *pgd)
{
	struct page *page = virt_to_page(pgd);
	spin_lock(&pgd_lock);
	list_del(&page->lru);
	spin_unlock(&pgd_lock);
	page->index = 0;
	__free_pages(page, 1);
}

struct mm_struct *pgd_page_get_mm(struct page *page) { return (struct mm_struct *)page->index; }

// Freeing the table below a kernel entry so that a huge leaf can replace it: the entries
// are cleared and every processor's paging-structure caches flushed before the tables go.
int pud_free_pmd_page(pud_t *pud, unsigned long addr)
{
	pmd_t *pmd = pud_pgtable(*pud);
	pmd_t *saved = (pmd_t *)__get_free_page(GFP_KERNEL);
	if (!saved)
		return 0;
	for (unsigned int i = 0; i < PTRS_PER_PMD; i++) {
		saved[i] = pmd[i];
		if (!pmd_none(pmd[i]))
			pmd_clear(&pmd[i]);
	}
	pud_clear(pud);
	flush_tlb_kernel_range(addr, addr + PAGE_SIZE - 1);
	for (unsigned int i = 0; i < PTRS_PER_PMD; i++)
		if (!pmd_none(saved[i]))
			free_page((unsigned long)pmd_page_vaddr(saved[i]));
	free_page((unsigned long)saved);
	table_free(pmd);
	return 1;
}

int pmd_free_pte_page(pmd_t *pmd, unsigned long addr)
{
	pte_t *pte = pmd_page_vaddr(*pmd);
	pmd_clear(pmd);
	flush_tlb_kernel_range(addr, addr + PAGE_SIZE - 1);
	free_page((unsigned long)pte);
	return 1;
}

bool __virt_addr_valid(unsigned long x)
{
	unsigned long phys;

	if (x >= __START_KERNEL_map) {
		unsigned long y = x - __START_KERNEL_map;
		// Beyond the 1 GiB image area.
		if (y > KERNEL_IMAGE_SIZE - 1)
			return false;
		phys = y + phys_base;
	} else {
		phys = x - page_offset_base;
		// Below the direct map (the subtraction wrapped), or beyond the processor's
		// physical addresses.
		if (x < page_offset_base || (phys >> boot_cpu_data.x86_phys_bits))
			return false;
	}
	return pfn_valid(phys >> PAGE_SHIFT);
}

int __init setup_userpte(char *arg)
{
	if (!arg || strcmp(arg, "nohigh"))
		return -EINVAL;
	// The 64-bit allocation flags of user page tables never ask for high memory.
	return 0;
}
early_param("userpte", setup_userpte);

} // extern "C"
