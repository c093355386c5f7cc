// Attribute changes of kernel mappings. One engine walks the kernel page table (or another
// table named by the request) page by page; a large page stays whole when it keeps its
// protection or the request covers all of it with one new protection that passes the fixed
// rules, and is split one level down otherwise. The fixed rules keep the kernel's text
// executable and, once the image is read-only, its read-only data read-only through every
// alias. A change is repeated on the other virtual aliases of the same frames (the direct
// map and the kernel-image mapping), then TLBs and, for caching changes, data caches are
// flushed. The engine also builds mappings in a private page table at boot, and keeps the
// per-size counts of the direct map.
#include <asm/cpufeature.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/set_memory.h>
#include <asm/tlbflush.h>
#include <asm/x86_init.h>
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/kernel.h>
#include <orvex/memblock.h>
#include <orvex/mm.h>
#include <orvex/mm_struct.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/spinlock.h>
#include <orvex/start_kernel.h>
#include <orvex/string.h>
#include <orvex/vmstat.h>
#include "arch/x86/mm/mm_internal.h"

extern "C" {
extern unsigned long _brk_end;
extern spinlock_t pgd_lock;
void vm_unmap_aliases(void);
void on_each_cpu(void (*func)(void *info), void *info, int wait);
int memtype_reserve(u64 start, u64 end, enum page_cache_mode req_type, enum page_cache_mode *new_type);
void memtype_free(u64 start, u64 end);
bool arch_is_platform_page(u64 paddr);

unsigned long direct_pages_count[PG_LEVEL_NUM];

void update_page_count(int level, unsigned long pages)
{
	spin_guard guard(&pgd_lock);
	direct_pages_count[level] += pages;
}

unsigned long (*cpa_pgt_page_alloc)(void);

} // extern "C"

namespace {

DEFINE_SPINLOCK(cpa_lock);

// The encryption-conversion lock: conversions hold it shared; the final stop takes it
// exclusively and never gives it back.
DEFINE_SPINLOCK(mem_enc_state_lock);
unsigned int mem_enc_readers;
bool mem_enc_stopped;

enum cpa_warn { CPA_CONFLICT, CPA_PROTECT, CPA_DETECT };
constexpr const char *cpa_warn_level[] = { "conflict", "protect", "detect" };
constexpr int CPA_WARN_THRESHOLD = CPA_PROTECT;

inline bool nx_supported(void) { return __supported_pte_mask & _PAGE_NX; }
inline pgprotval_t pv(pgprot_t p) { return pgprot_val(p); }

inline bool within(unsigned long addr, unsigned long start, unsigned long end)
{
	return addr >= start && addr < end;
}
inline bool within_inclusive(unsigned long addr, unsigned long start, unsigned long end)
{
	return addr >= start && addr <= end;
}
inline bool overlaps(unsigned long s1, unsigned long e1, unsigned long s2, unsigned long e2)
{
	return s1 <= e2 && s2 <= e1;
}

inline unsigned long page_level_size(unsigned int level)
{
	return 1UL << (PAGE_SHIFT + (level - PG_LEVEL_4K) * 9);
}

// The kernel image's frames: from the physical address of _text to that of _brk_end rounded
// up to 2 MiB.
inline unsigned long highmap_start_pfn(void) { return __pa_symbol(_text) >> PAGE_SHIFT; }
inline unsigned long highmap_end_pfn(void)
{
	return (round_up(_brk_end, PMD_SIZE) - __START_KERNEL_map + phys_base) >> PAGE_SHIFT;
}
inline bool in_direct_map(unsigned long addr)
{
	return within(addr, page_offset_base, page_offset_base + (max_pfn_mapped << PAGE_SHIFT));
}

unsigned long cpa_addr(struct cpa_data *cpa, unsigned long idx)
{
	if (cpa->flags & CPA_FLAG_PAGE_ARRAY)
		return (unsigned long)page_address(cpa->pages[idx]);
	if (cpa->flags & CPA_FLAG_ADDR_ARRAY)
		return cpa->vaddr[idx] & PAGE_MASK;
	return *cpa->vaddr + idx * PAGE_SIZE;
}

inline pgprot_t clear_protnone_bits(pgprot_t p)
{
	if (!(pv(p) & _PAGE_PRESENT))
		return __pgprot(pv(p) & ~_PAGE_GLOBAL);
	return p;
}

// Entries that are empty apart from bits an erratum may set.
inline bool entry_none(pteval_t v) { return !(v & ~_PAGE_KNL_ERRATUM_MASK); }

// Folds one upper-level entry into the walk's NX and writable summary.
inline void fold_attr(pteval_t v, bool *nx, bool *rw)
{
	if (!(physical_page_mask() & _PAGE_NX))
		*nx |= !!(v & _PAGE_NX);
	*rw &= !!(v & _PAGE_RW);
}

pte_t *lookup_address_cpa(struct cpa_data *cpa, unsigned long address, unsigned int *level,
			  bool *nx, bool *rw)
{
	pgd_t *pgd = cpa->pgd ? cpa->pgd + pgd_index(address) : pgd_offset_k(address);
	return lookup_address_in_pgd_attr(pgd, address, level, nx, rw);
}

void cpa_warn(int warnlvl, const char *rule, unsigned long start, unsigned long end,
	      unsigned long pfn, pgprotval_t req, pgprotval_t prevent)
{
	if (warnlvl > CPA_WARN_THRESHOLD)
		return;
	pr_warn("CPA %8s %10s: 0x%016lx - 0x%016lx PFN %lx req %016llx prevent %016llx\n",
		cpa_warn_level[warnlvl], rule, start, end, pfn, (unsigned long long)req,
		(unsigned long long)prevent);
}

pgprot_t static_protections(pgprot_t prot, unsigned long start, unsigned long pfn,
			    unsigned long npg, unsigned long lpsize, int warnlvl)
{
	pgprotval_t p = pv(prot), forbidden = 0, res;
	unsigned long end = start + npg * PAGE_SIZE - 1;

	if (!(p & _PAGE_PRESENT))
		return prot;

	// The kernel text stays executable.
	if (overlaps(start, end, (unsigned long)_text, (unsigned long)_etext - 1)) {
		res = p & _PAGE_NX;
		if (res)
			cpa_warn(warnlvl, "Text NX", start, end, pfn, p, res);
		forbidden |= res;
	}

	// A large page over the read-only image cannot become writable: splitting it would
	// break the image mapping apart. A check over one whole large page is exempt.
	if (!(lpsize == npg * PAGE_SIZE && IS_ALIGNED(start, lpsize)) && kernel_set_to_readonly &&
	    overlaps(start, end, (unsigned long)_text, (unsigned long)__end_rodata_hpage_align - 1)) {
		unsigned int level;
		if (lookup_address(start, &level) && level != PG_LEVEL_4K) {
			res = p & _PAGE_RW;
			if (res)
				cpa_warn(warnlvl, "Text RO", start, end, pfn, p, res);
			forbidden |= res;
		}
	}

	// Read-only data stays read-only through every alias of its frames.
	if (kernel_set_to_readonly) {
		unsigned long spfn = __pa_symbol(__start_rodata) >> PAGE_SHIFT;
		unsigned long epfn = (__pa_symbol(__end_rodata) - 1) >> PAGE_SHIFT;
		if (overlaps(pfn, pfn + npg - 1, spfn, epfn)) {
			res = p & _PAGE_RW;
			if (res)
				cpa_warn(warnlvl, "Rodata RO", start, end, pfn, p, res);
			forbidden |= res;
		}
	}
	return __pgprot(p & ~forbidden);
}

// A change that makes a page writable and executable is reported once; it is still made.
pgprot_t verify_rwx(pgprot_t old, pgprot_t nw, unsigned long start, unsigned long pfn,
		    unsigned long npg, bool nx, bool rw)
{
	if (!nx_supported())
		return nw;
	if (!((pv(old) ^ pv(nw)) & (_PAGE_RW | _PAGE_NX)))
		return nw;
	if ((pv(nw) & (_PAGE_RW | _PAGE_NX)) != _PAGE_RW)
		return nw;
	if (!rw || nx)
		return nw;
	unsigned long end = start + npg * PAGE_SIZE - 1;
	WARN_ONCE(1, "CPA detected W^X violation: %016llx -> %016llx range: 0x%016lx - 0x%016lx PFN %lx\n",
		  (unsigned long long)pv(old), (unsigned long long)pv(nw), start, end, pfn);
	return nw;
}

inline void set_large_entry(pte_t *kpte, pteval_t v) { WRITE_ONCE(kpte->pte, v); }

int should_split_large_page(pte_t *kpte, unsigned long address, struct cpa_data *cpa)
{
	unsigned int level;
	bool nx = false, rw = true;
	unsigned long old_pfn;
	pgprot_t old_prot;

	pte_t *tmp = lookup_address_cpa(cpa, address, &level, &nx, &rw);
	if (tmp != kpte)
		return 1;
	switch (level) {
	case PG_LEVEL_2M:
		old_prot = pmd_pgprot(*(pmd_t *)kpte);
		old_pfn = pmd_pfn(*(pmd_t *)kpte);
		break;
	case PG_LEVEL_1G:
		old_prot = pud_pgprot(*(pud_t *)kpte);
		old_pfn = pud_pfn(*(pud_t *)kpte);
		break;
	default:
		return -EINVAL;
	}

	unsigned long psize = page_level_size(level);
	unsigned long lpaddr = address & ~(psize - 1);
	unsigned long numpages = psize >> PAGE_SHIFT;
	unsigned long to_end = (lpaddr + psize - address) >> PAGE_SHIFT;
	if (to_end < cpa->numpages)
		cpa->numpages = to_end;

	pgprot_t req_prot = pgprot_large_2_4k(old_prot);
	req_prot = __pgprot((pv(req_prot) & ~pv(cpa->mask_clr)) | pv(cpa->mask_set));
	req_prot = clear_protnone_bits(pgprot_4k_2_large(req_prot));
	if (pv(req_prot) & _PAGE_PRESENT)
		req_prot = __pgprot(pv(req_prot) | _PAGE_PSE);

	cpa->pfn = old_pfn + ((address & (psize - 1)) >> PAGE_SHIFT);

	// A large page that already breaks the fixed rules is split so that they can be applied.
	pgprot_t new_prot = static_protections(old_prot, lpaddr, old_pfn, numpages, psize, CPA_CONFLICT);
	if (pv(new_prot) != pv(old_prot)) {
		WARN_ONCE(1, "CPA: large page %lx breaks the fixed protections\n", lpaddr);
		cpa->force_static_prot = 1;
		return 1;
	}
	if (pv(req_prot) == pv(old_prot))
		return 0;
	if (address != lpaddr || cpa->numpages != numpages)
		return 1;

	new_prot = static_protections(req_prot, lpaddr, old_pfn, numpages, psize, CPA_DETECT);
	new_prot = verify_rwx(old_prot, new_prot, lpaddr, old_pfn, numpages, nx, rw);
	if (pv(new_prot) != pv(req_prot))
		return 1;

	pteval_t v = level == PG_LEVEL_2M ? pmd_val(pfn_pmd(old_pfn, new_prot))
					  : pud_val(pfn_pud(old_pfn, new_prot));
	set_large_entry(kpte, v);
	cpa->flags |= CPA_FLAG_FLUSH_NEEDED;
	return 0;
}

int should_split(pte_t *kpte, unsigned long address, struct cpa_data *cpa)
{
	if (cpa->force_split)
		return 1;
	spin_guard guard(&pgd_lock);
	return should_split_large_page(kpte, address, cpa);
}

void split_page_count(int level)
{
	if (!direct_pages_count[level])
		return;
	direct_pages_count[level]--;
	if (system_state == SYSTEM_RUNNING)
		count_vm_event(level == PG_LEVEL_2M ? DIRECT_MAP_LEVEL2_SPLIT : DIRECT_MAP_LEVEL3_SPLIT);
	direct_pages_count[level - 1] += PTRS_PER_PTE;
}

pgprot_t split_set_prot(struct cpa_data *cpa, pgprot_t ref, unsigned long addr, unsigned long pfn,
			bool small)
{
	if (!cpa->force_static_prot)
		return ref;
	pgprot_t prot = static_protections(ref, addr, pfn, 1, 0, CPA_PROTECT);
	if (pv(prot) == pv(ref))
		return ref;
	if (small)
		return prot;
	pr_warn_once("CPA: Cannot fixup static protections for PUD split\n");
	return ref;
}

// Returns 1 when the entry changed under us (the page is not used), 0 when split.
int __split_large_page(struct cpa_data *cpa, pte_t *kpte, unsigned long address, struct page *base)
{
	unsigned int level;
	bool nx = false, rw = true;
	unsigned long ref_pfn, pfninc = 1, lpinc;
	pgprot_t ref_prot;
	pte_t *pbase = (pte_t *)page_address(base);

	spin_lock(&pgd_lock);
	pte_t *tmp = lookup_address_cpa(cpa, address, &level, &nx, &rw);
	if (tmp != kpte) {
		spin_unlock(&pgd_lock);
		return 1;
	}
	switch (level) {
	case PG_LEVEL_2M:
		ref_prot = pgprot_large_2_4k(pmd_pgprot(*(pmd_t *)kpte));
		ref_pfn = pmd_pfn(*(pmd_t *)kpte);
		lpinc = PAGE_SIZE;
		break;
	case PG_LEVEL_1G:
		ref_prot = pud_pgprot(*(pud_t *)kpte);
		ref_pfn = pud_pfn(*(pud_t *)kpte);
		pfninc = PMD_SIZE >> PAGE_SHIFT;
		lpinc = PMD_SIZE;
		if (!(pv(ref_prot) & _PAGE_PRESENT))
			ref_prot = __pgprot(pv(ref_prot) & ~_PAGE_PSE);
		break;
	default:
		spin_unlock(&pgd_lock);
		return 1;
	}
	ref_prot = clear_protnone_bits(ref_prot);

	unsigned long pfn = ref_pfn, addr = address & ~(page_level_size(level) - 1);
	for (unsigned int i = 0; i < PTRS_PER_PTE; i++, pfn += pfninc, addr += lpinc) {
		pgprot_t prot = split_set_prot(cpa, ref_prot, addr, pfn, level == PG_LEVEL_2M);
		pbase[i] = level == PG_LEVEL_2M ? pfn_pte(pfn, prot) : __pte(pmd_val(pfn_pmd(pfn, prot)));
	}

	if (in_direct_map(address) &&
	    pfn_range_is_mapped((address - page_offset_base) >> PAGE_SHIFT,
				((address - page_offset_base) >> PAGE_SHIFT) + 1))
		split_page_count((int)level);

	set_large_entry(kpte, (page_to_phys(base) | _KERNPG_TABLE_NOENC | sme_me_mask) & __supported_pte_mask);
	// Every processor drops the large translation before any small entry changes.
	flush_tlb_all();
	spin_unlock(&pgd_lock);
	return 0;
}

int split_large_page(struct cpa_data *cpa, pte_t *kpte, unsigned long address) __no_lock_analysis
{
	spin_unlock(&cpa_lock);
	struct page *base = alloc_pages(GFP_KERNEL, 0);
	spin_lock(&cpa_lock);
	if (!base)
		return -ENOMEM;
	if (__split_large_page(cpa, kpte, address, base))
		__free_page(base);
	return 0;
}

// ---------------------------------------------------------------------------------------
// Populating a page table of its own (the boot-time firmware table)

constexpr pgprotval_t PGT_LINK = _KERNPG_TABLE_NOENC;

unsigned long alloc_pgt_page(void)
{
	if (cpa_pgt_page_alloc)
		return cpa_pgt_page_alloc();
	return get_zeroed_page(GFP_KERNEL);
}

bool table_empty(const pteval_t *t)
{
	for (unsigned int i = 0; i < PTRS_PER_PTE; i++)
		if (!entry_none(t[i]))
			return false;
	return true;
}

// Clears the leaves of [start, end) in a last-level table; true when it is empty then.
bool unmap_pte_range(pmd_t *pmd, unsigned long start, unsigned long end)
{
	pte_t *pte = pte_offset_kernel(pmd, start);
	for (; start < end; start += PAGE_SIZE, pte++)
		set_pte(pte, __pte(0));
	pteval_t *table = (pteval_t *)pmd_page_vaddr(*pmd);
	if (!table_empty(table))
		return false;
	free_page((unsigned long)table);
	pmd_clear(pmd);
	return true;
}

bool unmap_pmd_range(pud_t *pud, unsigned long start, unsigned long end)
{
	while (start < end) {
		unsigned long next = pmd_addr_end(start, end);
		pmd_t *pmd = pmd_offset(pud, start);
		if (pmd_present(*pmd)) {
			if (pmd_leaf(*pmd) && IS_ALIGNED(start, PMD_SIZE) && next - start == PMD_SIZE)
				pmd_clear(pmd);
			else if (!pmd_leaf(*pmd))
				unmap_pte_range(pmd, start, next);
		}
		start = next;
	}
	pmd_t *table = pud_pgtable(*pud);
	if (!table_empty((pteval_t *)table))
		return false;
	free_page((unsigned long)table);
	pud_clear(pud);
	return true;
}

void unmap_pud_range(p4d_t *p4d, unsigned long start, unsigned long end)
{
	while (start < end) {
		unsigned long next = pud_addr_end(start, end);
		pud_t *pud = pud_offset(p4d, start);
		if (pud_present(*pud)) {
			if (pud_leaf(*pud) && IS_ALIGNED(start, PUD_SIZE) && next - start == PUD_SIZE)
				pud_clear(pud);
			else if (!pud_leaf(*pud))
				unmap_pmd_range(pud, start, next);
		}
		start = next;
	}
	// The top-level table page stays.
}

int alloc_pte_page(pmd_t *pmd)
{
	unsigned long page = alloc_pgt_page();
	if (!page)
		return -1;
	set_pmd(pmd, __pmd(__pa(page) | PGT_LINK | sme_me_mask));
	return 0;
}

int alloc_pmd_page(pud_t *pud)
{
	unsigned long page = alloc_pgt_page();
	if (!page)
		return -1;
	set_pud(pud, __pud(__pa(page) | PGT_LINK | sme_me_mask));
	return 0;
}

inline pgprot_t large_prot(pgprot_t pgprot)
{
	return __pgprot(protval_4k_2_large(pv(pgprot) & __supported_pte_mask) | _PAGE_PSE);
}

void populate_pte(struct cpa_data *cpa, unsigned long start, unsigned long end,
		  unsigned long num_pages, pmd_t *pmd, pgprot_t pgprot)
{
	pte_t *pte = pte_offset_kernel(pmd, start);
	pgprot = clear_protnone_bits(pgprot);
	while (num_pages-- && start < end) {
		set_pte(pte, pfn_pte(cpa->pfn, pgprot));
		start += PAGE_SIZE;
		cpa->pfn++;
		pte++;
	}
}

long populate_pmd(struct cpa_data *cpa, unsigned long start, unsigned long end,
		  unsigned long num_pages, pud_t *pud, pgprot_t pgprot)
{
	long cur_pages = 0;
	pmd_t *pmd;

	// Up to the next 2 MiB boundary with 4 KiB pages.
	if (start & (PMD_SIZE - 1)) {
		unsigned long pre_end = min(ALIGN(start, PMD_SIZE), end);
		cur_pages = (long)min((pre_end - start) >> PAGE_SHIFT, num_pages);
		pre_end = start + ((unsigned long)cur_pages << PAGE_SHIFT);
		pmd = pmd_offset(pud, start);
		if (pmd_none(*pmd) && alloc_pte_page(pmd))
			return -1;
		populate_pte(cpa, start, pre_end, (unsigned long)cur_pages, pmd, pgprot);
		start = pre_end;
	}
	if (num_pages == (unsigned long)cur_pages)
		return cur_pages;

	pgprot_t pmd_pgprot = large_prot(pgprot);
	while (end - start >= PMD_SIZE) {
		pmd = pmd_offset(pud, start);
		set_pmd(pmd, pfn_pmd(cpa->pfn, pmd_pgprot));
		start += PMD_SIZE;
		cpa->pfn += PMD_SIZE >> PAGE_SHIFT;
		cur_pages += PMD_SIZE >> PAGE_SHIFT;
	}

	// The leftover below the end.
	if (start < end) {
		pmd = pmd_offset(pud, start);
		if (pmd_none(*pmd) && alloc_pte_page(pmd))
			return -1;
		populate_pte(cpa, start, end, num_pages - (unsigned long)cur_pages, pmd, pgprot);
	}
	return (long)num_pages;
}

long populate_pud(struct cpa_data *cpa, unsigned long start, p4d_t *p4d, pgprot_t pgprot)
{
	unsigned long end = start + (cpa->numpages << PAGE_SHIFT);
	long cur_pages = 0;
	pud_t *pud;

	// Up to the next 1 GiB boundary with 2 MiB and 4 KiB pages.
	if (start & (PUD_SIZE - 1)) {
		unsigned long pre_end = min(ALIGN(start, PUD_SIZE), end);
		cur_pages = (long)((pre_end - start) >> PAGE_SHIFT);
		cur_pages = (long)min((unsigned long)cur_pages, cpa->numpages);
		pud = pud_offset(p4d, start);
		if (pud_none(*pud) && alloc_pmd_page(pud))
			return -1;
		cur_pages = populate_pmd(cpa, start, pre_end, (unsigned long)cur_pages, pud, pgprot);
		if (cur_pages < 0)
			return cur_pages;
		start = pre_end;
	}
	if (cpa->numpages == (unsigned long)cur_pages)
		return cur_pages;

	pgprot_t pud_pgprot = large_prot(pgprot);
	while (boot_cpu_has(X86_FEATURE_PDPE1GB) && end - start >= PUD_SIZE) {
		pud = pud_offset(p4d, start);
		set_pud(pud, pfn_pud(cpa->pfn, pud_pgprot));
		start += PUD_SIZE;
		cpa->pfn += PUD_SIZE >> PAGE_SHIFT;
		cur_pages += PUD_SIZE >> PAGE_SHIFT;
	}

	if (start < end) {
		pud = pud_offset(p4d, start);
		if (pud_none(*pud) && alloc_pmd_page(pud))
			return -1;
		long tmp = populate_pmd(cpa, start, end, cpa->numpages - (unsigned long)cur_pages, pud, pgprot);
		if (tmp < 0)
			return cur_pages;
		cur_pages += tmp;
	}
	return cur_pages;
}

int populate_pgd(struct cpa_data *cpa, unsigned long addr)
{
	pgd_t *pgd_entry = cpa->pgd + pgd_index(addr);
	pgprot_t pgprot = __pgprot(_KERNPG_TABLE_NOENC | sme_me_mask);

	if (pgd_none(*pgd_entry)) {
		unsigned long page = alloc_pgt_page();
		if (!page)
			return -1;
		pgd_t v = __pgd(__pa(page) | _KERNPG_TABLE_NOENC | sme_me_mask);
		if (boot_cpu_has(X86_FEATURE_PTI))
			v = __pti_set_user_pgtbl(pgd_entry, v);
		set_pgd(pgd_entry, v);
	}

	pgprot = __pgprot((pv(pgprot) & ~pv(cpa->mask_clr)) | pv(cpa->mask_set));
	p4d_t *p4d = p4d_offset(pgd_entry, addr);
	long ret = populate_pud(cpa, addr, p4d, pgprot);
	if (ret < 0) {
		// Nothing of a failed request stays mapped.
		unmap_pud_range(p4d, addr, addr + (cpa->numpages << PAGE_SHIFT));
		return (int)ret;
	}
	cpa->numpages = (unsigned long)ret;
	return 0;
}

int cpa_process_fault(struct cpa_data *cpa, unsigned long vaddr, int primary)
{
	if (cpa->pgd)
		return populate_pgd(cpa, vaddr);
	if (!primary) {
		cpa->numpages = 1;
		return 0;
	}
	// A hole in the direct map: nothing to change.
	if (in_direct_map(vaddr)) {
		cpa->numpages = 1;
		cpa->pfn = (vaddr - page_offset_base) >> PAGE_SHIFT;
		return 0;
	}
	if (within_inclusive(cpa->pfn, highmap_start_pfn(), highmap_end_pfn()))
		return -EFAULT;
	WARN(1, "CPA: called for zero pte. vaddr = %lx cpa->vaddr = %lx\n", vaddr, *cpa->vaddr);
	return -EFAULT;
}

int __change_page_attr(struct cpa_data *cpa, int primary)
{
	unsigned long address = cpa_addr(cpa, cpa->curpage);
	unsigned int level;
	bool nx, rw;
	int err;

repeat:
	nx = false;
	rw = true;
	pte_t *kpte = lookup_address_cpa(cpa, address, &level, &nx, &rw);
	if (!kpte || entry_none(pte_val(*kpte)))
		return cpa_process_fault(cpa, address, primary);

	if (level == PG_LEVEL_4K) {
		pte_t old_pte = *kpte;
		pgprot_t old_prot = pte_pgprot(old_pte);
		unsigned long pfn = pte_pfn(old_pte);
		pgprot_t new_prot = __pgprot((pv(old_prot) & ~pv(cpa->mask_clr)) | pv(cpa->mask_set));

		new_prot = static_protections(new_prot, address, pfn, 1, 0, CPA_PROTECT);
		new_prot = verify_rwx(old_prot, new_prot, address, pfn, 1, nx, rw);
		new_prot = clear_protnone_bits(new_prot);
		pte_t new_pte = pfn_pte(pfn, new_prot);
		cpa->pfn = pfn;
		if (pte_val(old_pte) != pte_val(new_pte)) {
			set_pte_atomic(kpte, new_pte);
			cpa->flags |= CPA_FLAG_FLUSH_NEEDED;
		}
		cpa->numpages = 1;
		return 0;
	}

	err = should_split(kpte, address, cpa);
	if (err <= 0)
		return err;
	err = split_large_page(cpa, kpte, address);
	if (err)
		return err;
	goto repeat;
}

int cpa_process_alias(struct cpa_data *cpa)
{
	unsigned long vaddr = cpa_addr(cpa, cpa->curpage);
	unsigned long laddr = (unsigned long)__va(cpa->pfn << PAGE_SHIFT);

	if (!pfn_range_is_mapped(cpa->pfn, cpa->pfn + 1))
		return 0;

	// The direct-map alias; its execute bit never changes.
	if (!in_direct_map(vaddr) && vaddr != laddr) {
		unsigned long a = laddr;
		struct cpa_data alias_cpa = *cpa;
		alias_cpa.vaddr = &a;
		alias_cpa.flags &= ~(CPA_FLAG_PAGE_ARRAY | CPA_FLAG_ADDR_ARRAY);
		alias_cpa.curpage = 0;
		if (nx_supported()) {
			alias_cpa.mask_set = __pgprot(pv(alias_cpa.mask_set) & ~_PAGE_NX);
			alias_cpa.mask_clr = __pgprot(pv(alias_cpa.mask_clr) & ~_PAGE_NX);
		}
		cpa->force_flush_all = 1;
		int ret = __change_page_attr_set_clr(&alias_cpa, 0);
		// A change made only through the alias still needs its flush.
		cpa->flags |= alias_cpa.flags & CPA_FLAG_FLUSH_NEEDED;
		if (ret)
			return ret;
	}

	// The kernel-image alias of the image's own frames.
	if (!within(vaddr, (unsigned long)_text, _brk_end) &&
	    within_inclusive(cpa->pfn, highmap_start_pfn(), highmap_end_pfn())) {
		unsigned long a = (cpa->pfn << PAGE_SHIFT) + __START_KERNEL_map - phys_base;
		struct cpa_data alias_cpa = *cpa;
		alias_cpa.vaddr = &a;
		alias_cpa.flags &= ~(CPA_FLAG_PAGE_ARRAY | CPA_FLAG_ADDR_ARRAY);
		alias_cpa.curpage = 0;
		if (nx_supported()) {
			alias_cpa.mask_set = __pgprot(pv(alias_cpa.mask_set) & ~_PAGE_NX);
			alias_cpa.mask_clr = __pgprot(pv(alias_cpa.mask_clr) & ~_PAGE_NX);
		}
		cpa->force_flush_all = 1;
		// The image alias may be gone (freed init memory): that is no error.
		__change_page_attr_set_clr(&alias_cpa, 0);
		cpa->flags |= alias_cpa.flags & CPA_FLAG_FLUSH_NEEDED;
	}
	return 0;
}

// ---------------------------------------------------------------------------------------
// Flushing

void __cpa_flush_all(void *arg)
{
	unsigned long cache = (unsigned long)arg;
	__flush_tlb_all();
	if (cache && boot_cpu_data.x86 >= 4)
		asm volatile("wbinvd" ::: "memory");
}

void assert_flush_context(void)
{
	BUG_ON(irqs_disabled() && !early_boot_irqs_disabled);
}

void cpa_flush_all(unsigned long cache)
{
	assert_flush_context();
	on_each_cpu(__cpa_flush_all, (void *)cache, 1);
}

// Undoes the decoy of set_mce_nospec: bit 62 copied into bit 63.
inline unsigned long fix_addr(unsigned long addr) { return (unsigned long)((long)(addr << 1) >> 1); }

void __cpa_flush_tlb(void *data)
{
	struct cpa_data *cpa = (struct cpa_data *)data;
	for (unsigned long i = 0; i < cpa->numpages; i++)
		flush_tlb_one_kernel(fix_addr(cpa_addr(cpa, i)));
}

void clflush_page(void *p)
{
	unsigned int line = boot_cpu_data.x86_clflush_size ? boot_cpu_data.x86_clflush_size : 64;
	for (char *c = (char *)p; c < (char *)p + PAGE_SIZE; c += line)
		asm volatile("clflush %0" : "+m"(*(volatile char *)c));
}

void cpa_flush(struct cpa_data *cpa, int cache)
{
	assert_flush_context();
	if (cache && !boot_cpu_has(X86_FEATURE_CLFLUSH)) {
		cpa_flush_all(cache);
		return;
	}
	if (cpa->force_flush_all || cpa->numpages > tlb_single_page_flush_ceiling)
		flush_tlb_all();
	else
		on_each_cpu(__cpa_flush_tlb, cpa, 1);
	if (!cache)
		return;

	asm volatile("mfence" ::: "memory");
	for (unsigned long i = 0; i < cpa->numpages; i++) {
		unsigned long addr = cpa_addr(cpa, i);
		unsigned int level;
		pte_t *pte = lookup_address(addr, &level);
		if (pte && (pte_val(*pte) & _PAGE_PRESENT))
			clflush_page((void *)fix_addr(addr));
	}
	asm volatile("mfence" ::: "memory");
}

// ---------------------------------------------------------------------------------------
// Front ends

int change_page_attr_set(unsigned long *addr, int numpages, pgprotval_t set, int array)
{
	return change_page_attr_set_clr(addr, numpages, __pgprot(set), __pgprot(0), 0,
					array ? CPA_FLAG_ADDR_ARRAY : 0, nullptr);
}
int change_page_attr_clear(unsigned long *addr, int numpages, pgprotval_t clr, int array)
{
	return change_page_attr_set_clr(addr, numpages, __pgprot(0), __pgprot(clr), 0,
					array ? CPA_FLAG_ADDR_ARRAY : 0, nullptr);
}
int cpa_set_pages_array(struct page **pages, int numpages, pgprotval_t set)
{
	return change_page_attr_set_clr(nullptr, numpages, __pgprot(set), __pgprot(0), 0,
					CPA_FLAG_PAGE_ARRAY, pages);
}
int cpa_clear_pages_array(struct page **pages, int numpages, pgprotval_t clr)
{
	return change_page_attr_set_clr(nullptr, numpages, __pgprot(0), __pgprot(clr), 0,
					CPA_FLAG_PAGE_ARRAY, pages);
}

// The physical address behind a direct-map or kernel-image address.
inline u64 addr_phys(unsigned long addr)
{
	if (within(addr, __START_KERNEL_map, __START_KERNEL_map + KERNEL_IMAGE_SIZE))
		return addr - __START_KERNEL_map + phys_base;
	return addr - page_offset_base;
}

int set_pages_array_wt_type(struct page **pages, int numpages, enum page_cache_mode new_type)
{
	int i, free_idx;
	for (i = 0; i < numpages; i++) {
		u64 start = page_to_phys(pages[i]);
		if (memtype_reserve(start, start + PAGE_SIZE, new_type, nullptr))
			goto err_out;
	}
	if (cpa_set_pages_array(pages, numpages, cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS)))
		goto err_free;
	if (new_type == _PAGE_CACHE_MODE_WC &&
	    change_page_attr_set_clr(nullptr, numpages, cachemode2pgprot(_PAGE_CACHE_MODE_WC),
				     __pgprot(_PAGE_CACHE_MASK), 0, CPA_FLAG_PAGE_ARRAY, pages))
		goto err_free;
	return 0;
err_free:
	i = numpages;
err_out:
	free_idx = i;
	for (i = 0; i < free_idx; i++) {
		u64 start = page_to_phys(pages[i]);
		memtype_free(start, start + PAGE_SIZE);
	}
	return -EINVAL;
}

int __set_memory_enc_pgtable(unsigned long addr, int numpages, bool enc)
{
	struct x86_guest *g = &x86_platform.guest;
	unsigned long start = addr;
	int ret;

	if (WARN_ONCE(addr & ~PAGE_MASK, "misaligned address: %#lx\n", addr))
		start &= PAGE_MASK;

	struct cpa_data cpa = {};
	cpa.vaddr = &start;
	cpa.numpages = (unsigned long)numpages;
	cpa.mask_set = __pgprot(enc ? cc_mkenc(0) : cc_mkdec(0));
	cpa.mask_clr = __pgprot(enc ? cc_mkdec(0) : cc_mkenc(0));
	cpa.pgd = init_mm.pgd;

	vm_unmap_aliases();
	if (g->enc_tlb_flush_required && g->enc_tlb_flush_required(enc))
		cpa_flush(&cpa, g->enc_cache_flush_required ? g->enc_cache_flush_required() : 0);

	if (g->enc_status_change_prepare) {
		ret = g->enc_status_change_prepare(addr, numpages, enc);
		if (ret)
			goto vmm_fail;
	}
	ret = __change_page_attr_set_clr(&cpa, 1);
	cpa_flush(&cpa, 0);
	if (ret)
		return ret;
	if (g->enc_status_change_finish) {
		ret = g->enc_status_change_finish(addr, numpages, enc);
		if (ret)
			goto vmm_fail;
	}
	return 0;
vmm_fail:
	WARN_ONCE(1, "CPA VMM failure to convert memory (addr=%p, numpages=%d) to %s: %d\n",
		  (void *)addr, numpages, enc ? "private" : "shared", ret);
	return ret;
}

int __set_memory_enc_dec(unsigned long addr, int numpages, bool enc)
{
	if (!cc_platform_has(CC_ATTR_MEM_ENCRYPT))
		return 0;
	{
		spin_guard guard(&mem_enc_state_lock);
		if (mem_enc_stopped)
			return -EBUSY;
		mem_enc_readers++;
	}
	int ret = __set_memory_enc_pgtable(addr, numpages, enc);
	spin_guard guard(&mem_enc_state_lock);
	mem_enc_readers--;
	return ret;
}

} // namespace

extern "C" {

pte_t *lookup_address_in_pgd_attr(pgd_t *pgd, unsigned long address, unsigned int *level,
				  bool *nx, bool *rw)
{
	*level = PG_LEVEL_256T;
	*nx = false;
	*rw = true;
	if (pgd_none(*pgd))
		return nullptr;

	*level = PG_LEVEL_512G;
	fold_attr(pgd_val(*pgd), nx, rw);
	if (!pgd_present(*pgd))
		return (pte_t *)pgd;

	// The fourth level is folded into the top level.
	p4d_t *p4d = p4d_offset(pgd, address);
	*level = PG_LEVEL_1G;
	fold_attr(p4d_val(*p4d), nx, rw);
	pud_t *pud = pud_offset(p4d, address);
	if (pud_none(*pud))
		return nullptr;
	if (pud_leaf(*pud) || !pud_present(*pud))
		return (pte_t *)pud;

	*level = PG_LEVEL_2M;
	fold_attr(pud_val(*pud), nx, rw);
	pmd_t *pmd = pmd_offset(pud, address);
	if (pmd_none(*pmd))
		return nullptr;
	if (pmd_leaf(*pmd) || !pmd_present(*pmd))
		return (pte_t *)pmd;

	*level = PG_LEVEL_4K;
	fold_attr(pmd_val(*pmd), nx, rw);
	return pte_offset_kernel(pmd, address);
}

pte_t *lookup_address_in_pgd(pgd_t *pgd, unsigned long address, unsigned int *level)
{
	bool nx, rw;
	return lookup_address_in_pgd_attr(pgd, address, level, &nx, &rw);
}

pte_t *lookup_address(unsigned long address, unsigned int *level)
{
	return lookup_address_in_pgd(pgd_offset_k(address), address, level);
}

pmd_t *lookup_pmd_address(unsigned long address)
{
	pgd_t *pgd = pgd_offset_k(address);
	if (pgd_none(*pgd) || !pgd_present(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(p4d_offset(pgd, address), address);
	if (pud_none(*pud) || pud_leaf(*pud) || !pud_present(*pud))
		return nullptr;
	return pmd_offset(pud, address);
}

phys_addr_t slow_virt_to_phys(void *__virt_addr)
{
	unsigned long virt_addr = (unsigned long)__virt_addr;
	unsigned int level;
	pte_t *pte = lookup_address(virt_addr, &level);
	BUG_ON(!pte);

	switch (level) {
	case PG_LEVEL_1G:
		return ((phys_addr_t)pud_pfn(*(pud_t *)pte) << PAGE_SHIFT) | (virt_addr & ~PUD_MASK);
	case PG_LEVEL_2M:
		return ((phys_addr_t)pmd_pfn(*(pmd_t *)pte) << PAGE_SHIFT) | (virt_addr & ~PMD_MASK);
	default:
		return ((phys_addr_t)pte_pfn(*pte) << PAGE_SHIFT) | (virt_addr & ~PAGE_MASK);
	}
}

bool kernel_page_present(struct page *page)
{
	unsigned int level;
	pte_t *pte = lookup_address((unsigned long)page_address(page), &level);
	return pte && (pte_val(*pte) & _PAGE_PRESENT);
}

int __change_page_attr_set_clr(struct cpa_data *cpa, int primary)
{
	unsigned long numpages = cpa->numpages;
	unsigned long rempages = numpages;
	int ret = 0;

	if (!pv(cpa->mask_set) && !pv(cpa->mask_clr) && !cpa->force_split)
		return 0;

	while (rempages) {
		// Array requests go one page at a time.
		cpa->numpages = rempages;
		if (cpa->flags & (CPA_FLAG_ADDR_ARRAY | CPA_FLAG_PAGE_ARRAY))
			cpa->numpages = 1;

		spin_lock(&cpa_lock);
		ret = __change_page_attr(cpa, primary);
		spin_unlock(&cpa_lock);
		if (ret)
			goto out;

		if (primary && !(cpa->flags & CPA_FLAG_SKIP_ALIASES)) {
			ret = cpa_process_alias(cpa);
			if (ret)
				goto out;
		}

		BUG_ON(cpa->numpages > rempages || !cpa->numpages);
		rempages -= cpa->numpages;
		cpa->curpage += cpa->numpages;
	}
out:
	cpa->numpages = numpages;
	return ret;
}

int change_page_attr_set_clr(unsigned long *addr, int numpages, pgprot_t mask_set,
			     pgprot_t mask_clr, int force_split, int in_flag, struct page **pages)
{
	struct cpa_data cpa = {};
	unsigned long start_addr = 0;
	int ret;

	// Present is only ever set together with what the processor supports.
	if (pv(mask_set) & _PAGE_PRESENT)
		mask_set = __pgprot(pv(mask_set) & __supported_pte_mask);
	if (!pv(mask_set) && !pv(mask_clr) && !force_split)
		return 0;

	if (in_flag & CPA_FLAG_ADDR_ARRAY) {
		for (int i = 0; i < numpages; i++) {
			if (addr[i] & ~PAGE_MASK) {
				addr[i] &= PAGE_MASK;
				WARN_ON_ONCE(1);
			}
		}
	} else if (!(in_flag & CPA_FLAG_PAGE_ARRAY)) {
		if (*addr & ~PAGE_MASK) {
			*addr &= PAGE_MASK;
			WARN_ON_ONCE(1);
		}
		start_addr = *addr;
	}

	vm_unmap_aliases();

	cpa.vaddr = (in_flag & CPA_FLAG_PAGE_ARRAY) ? &start_addr : addr;
	cpa.pages = pages;
	cpa.numpages = (unsigned long)numpages;
	cpa.mask_set = mask_set;
	cpa.mask_clr = mask_clr;
	cpa.flags = (unsigned int)in_flag;
	cpa.force_split = force_split ? 1 : 0;

	ret = __change_page_attr_set_clr(&cpa, 1);

	if (!(cpa.flags & CPA_FLAG_FLUSH_NEEDED))
		return ret;
	int cache = pgprot2cachemode(mask_set) != _PAGE_CACHE_MODE_WB;
	if (ret)
		cpa_flush_all((unsigned long)cache);
	else
		cpa_flush(&cpa, cache);
	return ret;
}

int set_memory_ro(unsigned long addr, int numpages)
{
	return change_page_attr_clear(&addr, numpages, _PAGE_RW | _PAGE_DIRTY, 0);
}

int set_memory_rw(unsigned long addr, int numpages)
{
	return change_page_attr_set(&addr, numpages, _PAGE_RW, 0);
}

int set_memory_rox(unsigned long addr, int numpages)
{
	pgprotval_t clr = _PAGE_RW | _PAGE_DIRTY;
	if (nx_supported())
		clr |= _PAGE_NX;
	return change_page_attr_clear(&addr, numpages, clr, 0);
}

int set_memory_x(unsigned long addr, int numpages)
{
	if (!nx_supported())
		return 0;
	return change_page_attr_clear(&addr, numpages, _PAGE_NX, 0);
}

int set_memory_nx(unsigned long addr, int numpages)
{
	if (!nx_supported())
		return 0;
	return change_page_attr_set(&addr, numpages, _PAGE_NX, 0);
}

int set_memory_np(unsigned long addr, int numpages)
{
	return change_page_attr_clear(&addr, numpages, _PAGE_PRESENT, 0);
}

int set_memory_p(unsigned long addr, int numpages)
{
	return change_page_attr_set(&addr, numpages, _PAGE_PRESENT, 0);
}

int set_memory_np_noalias(unsigned long addr, int numpages)
{
	return change_page_attr_set_clr(&addr, numpages, __pgprot(0), __pgprot(_PAGE_PRESENT), 0,
					CPA_FLAG_SKIP_ALIASES, nullptr);
}

int set_memory_4k(unsigned long addr, int numpages)
{
	return change_page_attr_set_clr(&addr, numpages, __pgprot(0), __pgprot(0), 1, 0, nullptr);
}

int set_memory_global(unsigned long addr, int numpages)
{
	return change_page_attr_set(&addr, numpages, _PAGE_GLOBAL, 0);
}

int set_memory_nonglobal(unsigned long addr, int numpages)
{
	return change_page_attr_clear(&addr, numpages, _PAGE_GLOBAL, 0);
}

int __set_memory_prot(unsigned long addr, int numpages, pgprot_t prot)
{
	return change_page_attr_set_clr(&addr, numpages, prot, __pgprot(~pv(prot)), 0, 0, nullptr);
}

int _set_memory_uc(unsigned long addr, int numpages)
{
	return change_page_attr_set(&addr, numpages, cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS), 0);
}

int _set_memory_wc(unsigned long addr, int numpages)
{
	unsigned long addr_copy = addr;
	int ret = change_page_attr_set(&addr, numpages, cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS), 0);
	if (!ret)
		ret = change_page_attr_set_clr(&addr_copy, numpages, cachemode2pgprot(_PAGE_CACHE_MODE_WC),
					       __pgprot(_PAGE_CACHE_MASK), 0, 0, nullptr);
	return ret;
}

int _set_memory_wt(unsigned long addr, int numpages)
{
	return change_page_attr_set(&addr, numpages, cachemode2protval(_PAGE_CACHE_MODE_WT), 0);
}

int _set_memory_wb(unsigned long addr, int numpages)
{
	return change_page_attr_clear(&addr, numpages, _PAGE_CACHE_MASK, 0);
}

int set_memory_uc(unsigned long addr, int numpages)
{
	u64 start = addr_phys(addr), end = start + (u64)numpages * PAGE_SIZE;
	int ret = memtype_reserve(start, end, _PAGE_CACHE_MODE_UC_MINUS, nullptr);
	if (ret)
		return ret;
	ret = _set_memory_uc(addr, numpages);
	if (ret)
		memtype_free(start, end);
	return ret;
}

int set_memory_wc(unsigned long addr, int numpages)
{
	u64 start = addr_phys(addr), end = start + (u64)numpages * PAGE_SIZE;
	int ret = memtype_reserve(start, end, _PAGE_CACHE_MODE_WC, nullptr);
	if (ret)
		return ret;
	ret = _set_memory_wc(addr, numpages);
	if (ret)
		memtype_free(start, end);
	return ret;
}

int set_memory_wb(unsigned long addr, int numpages)
{
	int ret = _set_memory_wb(addr, numpages);
	if (ret)
		return ret;
	u64 start = addr_phys(addr);
	memtype_free(start, start + (u64)numpages * PAGE_SIZE);
	return 0;
}

int set_memory_encrypted(unsigned long addr, int numpages)
{
	return __set_memory_enc_dec(addr, numpages, true);
}

int set_memory_decrypted(unsigned long addr, int numpages)
{
	return __set_memory_enc_dec(addr, numpages, false);
}

bool set_memory_enc_stop_conversion(void)
{
	for (;;) {
		{
			spin_guard guard(&mem_enc_state_lock);
			if (!mem_enc_readers) {
				mem_enc_stopped = true;
				return true;
			}
		}
		// During an oops nobody else may run to release it: only try once.
		if (oops_in_progress)
			return false;
		cpu_relax();
	}
}

int set_pages_uc(struct page *page, int numpages)
{
	return set_memory_uc((unsigned long)page_address(page), numpages);
}

int set_pages_wb(struct page *page, int numpages)
{
	return set_memory_wb((unsigned long)page_address(page), numpages);
}

int set_pages_ro(struct page *page, int numpages)
{
	return set_memory_ro((unsigned long)page_address(page), numpages);
}

int set_pages_rw(struct page *page, int numpages)
{
	return set_memory_rw((unsigned long)page_address(page), numpages);
}

int set_pages_array_uc(struct page **pages, int numpages)
{
	return set_pages_array_wt_type(pages, numpages, _PAGE_CACHE_MODE_UC_MINUS);
}

int set_pages_array_wc(struct page **pages, int numpages)
{
	return set_pages_array_wt_type(pages, numpages, _PAGE_CACHE_MODE_WC);
}

int set_pages_array_wb(struct page **pages, int numpages)
{
	int ret = cpa_clear_pages_array(pages, numpages, _PAGE_CACHE_MASK);
	if (ret)
		return ret;
	for (int i = 0; i < numpages; i++) {
		u64 start = page_to_phys(pages[i]);
		memtype_free(start, start + PAGE_SIZE);
	}
	return 0;
}

int set_direct_map_invalid_noflush(struct page *page)
{
	unsigned long addr = (unsigned long)page_address(page);
	struct cpa_data cpa = {};
	cpa.vaddr = &addr;
	cpa.numpages = 1;
	cpa.mask_clr = __pgprot(_PAGE_PRESENT | _PAGE_RW | _PAGE_DIRTY);
	cpa.flags = CPA_FLAG_SKIP_ALIASES;
	return __change_page_attr_set_clr(&cpa, 1);
}

int set_direct_map_default_noflush(struct page *page)
{
	unsigned long addr = (unsigned long)page_address(page);
	struct cpa_data cpa = {};
	cpa.vaddr = &addr;
	cpa.numpages = 1;
	cpa.mask_set = __pgprot(_PAGE_PRESENT | _PAGE_RW);
	cpa.flags = CPA_FLAG_SKIP_ALIASES;
	return __change_page_attr_set_clr(&cpa, 1);
}

int set_mce_nospec(unsigned long pfn)
{
	if (arch_is_platform_page((u64)pfn << PAGE_SHIFT))
		return 0;
	// A non-canonical decoy of the direct-map address: the real address never appears in
	// the request, which the walk does not need (it reads only the index bits).
	unsigned long decoy = ((pfn << PAGE_SHIFT) + page_offset_base) & ~(1UL << 63);
	int rc = change_page_attr_clear(&decoy, 1, _PAGE_PRESENT, 0);
	if (rc)
		pr_warn("Could not invalidate pfn=0x%lx from 1:1 map\n", pfn);
	return rc;
}

int clear_mce_nospec(unsigned long pfn)
{
	unsigned long addr = (unsigned long)__va(pfn << PAGE_SHIFT);
	return change_page_attr_set(&addr, 1, _PAGE_PRESENT, 0);
}

int kernel_map_pages_in_pgd(pgd_t *pgd, u64 pfn, unsigned long address, unsigned numpages,
			    unsigned long page_flags)
{
	unsigned long start = address;
	WARN_ONCE(num_online_cpus() > 1, "Don't call after initializing SMP");

	if (!nx_supported())
		return -EINVAL;

	struct cpa_data cpa = {};
	cpa.vaddr = &start;
	cpa.pgd = pgd;
	cpa.numpages = numpages;
	cpa.pfn = pfn;
	cpa.flags = CPA_FLAG_SKIP_ALIASES;
	cpa.mask_set = __pgprot(_PAGE_PRESENT | page_flags);
	pgprotval_t clr = (_PAGE_NX | _PAGE_RW | _PAGE_DIRTY) & ~page_flags;
	if (!(page_flags & sme_me_mask))
		clr |= cc_mkenc(0);
	cpa.mask_clr = __pgprot(clr);

	int retval = __change_page_attr_set_clr(&cpa, 1);
	__flush_tlb_all();
	return retval;
}

int kernel_unmap_pages_in_pgd(pgd_t *pgd, unsigned long address, unsigned long numpages)
{
	unsigned long start = address;
	WARN_ONCE(num_online_cpus() > 1, "Don't call after initializing SMP");

	struct cpa_data cpa = {};
	cpa.vaddr = &start;
	cpa.pgd = pgd;
	cpa.numpages = numpages;
	cpa.mask_clr = __pgprot(_PAGE_PRESENT | _PAGE_RW | _PAGE_DIRTY);
	cpa.flags = CPA_FLAG_SKIP_ALIASES;

	int retval = __change_page_attr_set_clr(&cpa, 1);
	__flush_tlb_all();
	return retval;
}

void clflush_cache_range(void *vaddr, unsigned int size)
{
	unsigned int line = boot_cpu_data.x86_clflush_size ? boot_cpu_data.x86_clflush_size : 64;
	char *p = (char *)((unsigned long)vaddr & ~(unsigned long)(line - 1));
	char *end = (char *)vaddr + size;

	asm volatile("mfence" ::: "memory");
	for (; p < end; p += line)
		asm volatile("clflush %0" : "+m"(*(volatile char *)p));
	asm volatile("mfence" ::: "memory");
}

void arch_invalidate_pmem(void *addr, size_t size)
{
	clflush_cache_range(addr, (unsigned int)size);
}

bool cpu_cache_has_invalidate_memregion(void)
{
	return !boot_cpu_has(X86_FEATURE_HYPERVISOR);
}

int cpu_cache_invalidate_memregion(int)
{
	if (WARN_ON_ONCE(!cpu_cache_has_invalidate_memregion()))
		return -ENXIO;
	on_each_cpu([](void *) { asm volatile("wbinvd" ::: "memory"); }, nullptr, 1);
	return 0;
}

} // extern "C"
