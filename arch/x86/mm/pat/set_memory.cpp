// Protection changes of kernel mappings: the part that protecting the kernel image and
// freeing init memory need. A range of the kernel table is walked page by page; a large page
// stays whole when its protection does not change or the request covers all of it, and is
// split one level down otherwise. A change of a kernel-image page is repeated on its direct-
// map alias (without the execute bit, which the direct map never grants). The fixed
// protection rules of the kernel's own text and read-only data are enforced. Caching-mode
// and encryption changes, page arrays and page tables other than the kernel's are not here.
#include <asm/cpufeature.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/set_memory.h>
#include <asm/tlbflush.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/gfp.h>
#include <orvex/memblock.h>
#include <orvex/mm_struct.h>
#include <orvex/printk.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>

extern "C" {
extern unsigned long _brk_end;
extern spinlock_t pgd_lock;

unsigned long direct_pages_count[PG_LEVEL_NUM];

void update_page_count(int level, unsigned long pages)
{
	spin_lock(&pgd_lock);
	direct_pages_count[level] += pages;
	spin_unlock(&pgd_lock);
}

} // extern "C"

namespace {

DEFINE_SPINLOCK(cpa_lock);

struct cpa_request {
	unsigned long addr;
	unsigned long numpages; // pages still to do; a step leaves the pages it covered
	pgprotval_t mask_set;
	pgprotval_t mask_clr;
	unsigned long pfn;      // frame of the page just handled
	bool alias;             // a repeat of a change on another mapping of the same frames
	bool flush_needed;
};

constexpr pgprotval_t __NX = _PAGE_NX;

inline bool nx_supported(void) { return __supported_pte_mask & _PAGE_NX; }

bool within(unsigned long addr, unsigned long start, unsigned long end)
{
	return addr >= start && addr < end;
}
bool overlaps(unsigned long s1, unsigned long e1, unsigned long s2, unsigned long e2)
{
	return s1 <= e2 && s2 <= e1;
}

// The entry that maps addr in the kernel table, with its level; NULL when none does.
void *lookup_kernel_entry(unsigned long addr, enum pg_level *level)
{
	pgd_t *pgd = pgd_offset_k(addr);
	*level = PG_LEVEL_512G;
	if (pgd_none(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(p4d_offset(pgd, addr), addr);
	*level = PG_LEVEL_1G;
	if (pud_none(*pud))
		return nullptr;
	if (pud_leaf(*pud) || !pud_present(*pud))
		return pud;
	pmd_t *pmd = pmd_offset(pud, addr);
	*level = PG_LEVEL_2M;
	if (pmd_none(*pmd))
		return nullptr;
	if (pmd_leaf(*pmd) || !pmd_present(*pmd))
		return pmd;
	*level = PG_LEVEL_4K;
	return pte_offset_kernel(pmd, addr);
}

void cpa_warn(const char *rule, unsigned long start, unsigned long end, unsigned long pfn,
	      pgprotval_t req, pgprotval_t prevent)
{
	pr_warn("CPA %8s %10s: 0x%016lx - 0x%016lx PFN %lx req %016llx prevent %016llx\n",
		"protect", rule, start, end, pfn, (unsigned long long)req,
		(unsigned long long)prevent);
}

// The kernel's text never loses execute permission, and once the image is read-only its
// read-only data is never writable again (through any alias).
pgprotval_t static_protections(pgprotval_t prot, unsigned long start, unsigned long pfn,
			       unsigned long npg, bool whole_large_page, bool warn)
{
	if (!(prot & _PAGE_PRESENT))
		return prot;
	unsigned long end = start + npg * PAGE_SIZE - 1;
	pgprotval_t forbidden = 0;

	if (overlaps(start, end, (unsigned long)_text, (unsigned long)_etext - 1) && (prot & _PAGE_NX)) {
		if (warn)
			cpa_warn("Text NX", start, end, pfn, prot, _PAGE_NX);
		forbidden |= _PAGE_NX;
	}
	if (kernel_set_to_readonly && !whole_large_page && (prot & _PAGE_RW) &&
	    overlaps(start, end, (unsigned long)_text, (unsigned long)__end_rodata_hpage_align - 1)) {
		enum pg_level level;
		if (lookup_kernel_entry(start, &level) && level != PG_LEVEL_4K) {
			if (warn)
				cpa_warn("Text RO", start, end, pfn, prot, _PAGE_RW);
			forbidden |= _PAGE_RW;
		}
	}
	unsigned long ro_spfn = __pa_symbol(__start_rodata) >> PAGE_SHIFT;
	// The last frame that holds read-only data (the end itself is exclusive).
	unsigned long ro_epfn = (__pa_symbol(__end_rodata) - 1) >> PAGE_SHIFT;
	if (kernel_set_to_readonly && (prot & _PAGE_RW) && overlaps(pfn, pfn + npg - 1, ro_spfn, ro_epfn)) {
		if (warn)
			cpa_warn("Rodata RO", start, end, pfn, prot, _PAGE_RW);
		forbidden |= _PAGE_RW;
	}
	return prot & ~forbidden;
}

inline pgprotval_t new_prot(pgprotval_t old, const struct cpa_request *cpa)
{
	pgprotval_t p = (old & ~cpa->mask_clr) | cpa->mask_set;
	// A non-present entry is never global.
	if (!(p & _PAGE_PRESENT))
		p &= ~_PAGE_GLOBAL;
	return p;
}

// Splits the large page behind entry into 512 entries one level down with the same frames
// and attributes. Returns 0, or -ENOMEM.
int split_large_page(void *entry, enum pg_level level) __no_lock_analysis
{
	spin_unlock(&cpa_lock);
	unsigned long table = get_zeroed_page(GFP_KERNEL);
	spin_lock(&cpa_lock);
	if (!table)
		return -ENOMEM;

	spin_lock(&pgd_lock);
	pteval_t large = *(pteval_t *)entry;
	pteval_t *ptes = (pteval_t *)table;
	unsigned long pfn = (level == PG_LEVEL_2M) ? pmd_pfn(__pmd(large)) : pud_pfn(__pud(large));
	pteval_t flags = large & ~((level == PG_LEVEL_2M) ? pmd_pfn_mask(__pmd(large)) : pud_pfn_mask(__pud(large)));
	if (!(flags & _PAGE_PRESENT))
		flags &= ~_PAGE_GLOBAL;

	if (level == PG_LEVEL_2M) {
		pgprot_t prot = __pgprot(protval_large_2_4k(flags) & ~_PAGE_PSE);
		for (unsigned int i = 0; i < PTRS_PER_PTE; i++)
			ptes[i] = pte_val(pfn_pte(pfn + i, prot));
	} else {
		for (unsigned int i = 0; i < PTRS_PER_PMD; i++)
			ptes[i] = pmd_val(pfn_pmd(pfn + i * PTRS_PER_PTE, __pgprot(flags)));
	}
	if (direct_pages_count[level]) {
		direct_pages_count[level]--;
		direct_pages_count[level - 1] += PTRS_PER_PTE;
	}
	pteval_t link = (__pa(table) | _KERNPG_TABLE_NOENC | sme_me_mask) & __supported_pte_mask;
	WRITE_ONCE(*(pteval_t *)entry, link);
	// Every processor drops the large translation before any small entry changes.
	flush_tlb_all();
	spin_unlock(&pgd_lock);
	return 0;
}

// One step: the page at cpa->addr, or the whole large page around it when it can stay.
int change_one(struct cpa_request *cpa)
{
	enum pg_level level;
	void *entry = lookup_kernel_entry(cpa->addr, &level);

	if (!entry || !(*(pteval_t *)entry & ~_PAGE_KNL_ERRATUM_MASK)) {
		// A hole inside the direct map, or the alias pass: nothing to change.
		if (cpa->alias || within(cpa->addr, page_offset_base,
					  page_offset_base + (max_pfn_mapped << PAGE_SHIFT))) {
			cpa->numpages = 1;
			cpa->pfn = (cpa->addr - page_offset_base) >> PAGE_SHIFT;
			return 0;
		}
		WARN(1, "CPA: called for zero pte. vaddr = %lx\n", cpa->addr);
		return -EFAULT;
	}

	if (level == PG_LEVEL_4K) {
		pte_t old = *(pte_t *)entry;
		pgprotval_t p = new_prot(pte_flags(old), cpa);
		cpa->pfn = pte_pfn(old);
		p = static_protections(p, cpa->addr, cpa->pfn, 1, false, true);
		pte_t pte = pfn_pte(cpa->pfn, __pgprot(p));
		if (pte_val(pte) != pte_val(old)) {
			set_pte((pte_t *)entry, pte);
			cpa->flush_needed = true;
		}
		cpa->numpages = 1;
		return 0;
	}

	unsigned long psize = (level == PG_LEVEL_2M) ? PMD_SIZE : PUD_SIZE;
	unsigned long lpaddr = cpa->addr & ~(psize - 1);
	unsigned long npg_large = psize >> PAGE_SHIFT;
	pteval_t val = *(pteval_t *)entry;
	pteval_t pfn_mask = (level == PG_LEVEL_2M) ? pmd_pfn_mask(__pmd(val)) : pud_pfn_mask(__pud(val));
	unsigned long first_pfn = (level == PG_LEVEL_2M) ? pmd_pfn(__pmd(val)) : pud_pfn(__pud(val));
	pgprotval_t old_prot = protval_large_2_4k(val & ~pfn_mask) & ~_PAGE_PSE;
	pgprotval_t req = new_prot(old_prot, cpa);
	unsigned long covered = min(cpa->numpages, (lpaddr + psize - cpa->addr) >> PAGE_SHIFT);

	cpa->pfn = first_pfn + ((cpa->addr - lpaddr) >> PAGE_SHIFT);
	// The large page already has the requested protection: keep it.
	if (req == old_prot) {
		cpa->numpages = covered;
		return 0;
	}
	// The whole large page gets one new protection that passes the fixed rules.
	if (cpa->addr == lpaddr && cpa->numpages >= npg_large &&
	    static_protections(req, lpaddr, first_pfn, npg_large, true, false) == req) {
		pgprot_t large = __pgprot(protval_4k_2_large(req) | _PAGE_PSE);
		pteval_t nv = level == PG_LEVEL_2M ? pmd_val(pfn_pmd(first_pfn, large))
						   : pud_val(pfn_pud(first_pfn, large));
		WRITE_ONCE(*(pteval_t *)entry, nv);
		cpa->flush_needed = true;
		cpa->numpages = npg_large;
		return 0;
	}
	int err = split_large_page(entry, level);
	if (err)
		return err;
	// The step repeats on the smaller entries.
	cpa->numpages = 0;
	return 0;
}

int change_range(unsigned long addr, unsigned long numpages, pgprotval_t set, pgprotval_t clr,
		 bool alias, bool *flush);

// A change of a kernel-image page is repeated on the direct-map alias of its frames; the
// direct map's execute bit never changes.
int process_alias(const struct cpa_request *cpa, unsigned long start, unsigned long pages, bool *flush)
{
	if (!within(start, __START_KERNEL_map, __START_KERNEL_map + KERNEL_IMAGE_SIZE))
		return 0;
	unsigned long pfn = (start - __START_KERNEL_map + phys_base) >> PAGE_SHIFT;
	if (!pfn_range_is_mapped(pfn, pfn + pages))
		return 0;
	pgprotval_t set = cpa->mask_set & ~__NX, clr = cpa->mask_clr & ~__NX;
	if (!set && !clr)
		return 0;
	return change_range((unsigned long)__va(pfn << PAGE_SHIFT), pages, set, clr, true, flush);
}

int change_range(unsigned long addr, unsigned long numpages, pgprotval_t set, pgprotval_t clr,
		 bool alias, bool *flush)
{
	int err = 0;

	while (numpages) {
		struct cpa_request cpa = { addr, numpages, set, clr, 0, alias, false };
		spin_lock(&cpa_lock);
		err = change_one(&cpa);
		spin_unlock(&cpa_lock);
		if (err)
			break;
		*flush |= cpa.flush_needed;
		if (!cpa.numpages)
			continue;
		BUG_ON(cpa.numpages > numpages);
		if (!alias) {
			err = process_alias(&cpa, addr, cpa.numpages, flush);
			if (err)
				break;
		}
		addr += cpa.numpages << PAGE_SHIFT;
		numpages -= cpa.numpages;
	}
	return err;
}

int change_page_attr_set_clr(unsigned long addr, int numpages, pgprotval_t set, pgprotval_t clr)
{
	if (set & _PAGE_PRESENT)
		set &= __supported_pte_mask;
	if (!set && !clr)
		return 0;
	if (addr & ~PAGE_MASK) {
		WARN_ON_ONCE(1);
		addr &= PAGE_MASK;
	}
	bool flush = false;
	int err = change_range(addr, (unsigned long)numpages, set, clr, false, &flush);
	if (flush || err)
		flush_tlb_all();
	return err;
}

} // namespace

extern "C" {

int set_memory_ro(unsigned long addr, int numpages)
{
	return change_page_attr_set_clr(addr, numpages, 0, _PAGE_RW | _PAGE_DIRTY);
}

int set_memory_rw(unsigned long addr, int numpages)
{
	return change_page_attr_set_clr(addr, numpages, _PAGE_RW, 0);
}

int set_memory_x(unsigned long addr, int numpages)
{
	if (!nx_supported())
		return 0;
	return change_page_attr_set_clr(addr, numpages, 0, _PAGE_NX);
}

int set_memory_nx(unsigned long addr, int numpages)
{
	if (!nx_supported())
		return 0;
	return change_page_attr_set_clr(addr, numpages, _PAGE_NX, 0);
}

int set_memory_np_noalias(unsigned long addr, int numpages)
{
	bool flush = false;
	int err = change_range(addr & PAGE_MASK, (unsigned long)numpages, 0, _PAGE_PRESENT, true, &flush);
	if (flush || err)
		flush_tlb_all();
	return err;
}

} // extern "C"
