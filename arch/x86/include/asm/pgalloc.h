// Page-table pages: allocation and freeing of the tables of each level, their page type and
// lock, and the installation of missing levels on demand.
#pragma once
#include <orvex/gfp.h>
#include <orvex/list.h>
#include <orvex/mm.h>
#include <orvex/mm_struct.h>
#include <orvex/spinlock.h>
#include <asm/pgtable.h>

// The page type of a page-table page (top byte of page_type).
constexpr unsigned int PGTY_table = 0xf2;

// Zeroed tables; user tables are charged to their memory control group.
constexpr gfp_t GFP_PGTABLE_KERNEL = GFP_KERNEL | __GFP_ZERO;
constexpr gfp_t GFP_PGTABLE_USER = GFP_PGTABLE_KERNEL | __GFP_ACCOUNT;

static inline bool PageTable(const struct page *page) { return page_has_type(page, PGTY_table); }
static inline void __SetPageTable(struct page *page) { page->page_type = PGTY_table << 24; }
static inline void __ClearPageTable(struct page *page) { page->page_type = PAGE_TYPE_NONE; }

// A last-level table's own lock lives in its page descriptor (the field is free while the
// page is a table).
static_assert(sizeof(spinlock_t) <= sizeof(unsigned long));
static inline spinlock_t *ptlock_ptr(struct page *page) { return (spinlock_t *)&page->private_; }

static inline struct page *pmd_page(pmd_t pmd) { return pfn_to_page(pmd_pfn(pmd)); }
static inline spinlock_t *pte_lockptr(struct mm_struct *, pmd_t *pmd) { return ptlock_ptr(pmd_page(*pmd)); }
// Middle and upper tables are installed under the address space's lock.
static inline spinlock_t *pmd_lockptr(struct mm_struct *mm, pmd_t *) { return &mm->page_table_lock; }

static inline pgd_t *pgd_offset(struct mm_struct *mm, unsigned long address)
{
	return pgd_offset_pgd(mm->pgd, address);
}

// The bytes of page-table pages below the top level.
static inline void mm_inc_nr_ptes(struct mm_struct *mm) { atomic_long_add(PAGE_SIZE, &mm->pgtables_bytes); }
static inline void mm_dec_nr_ptes(struct mm_struct *mm) { atomic_long_sub(PAGE_SIZE, &mm->pgtables_bytes); }
#define mm_inc_nr_pmds mm_inc_nr_ptes
#define mm_dec_nr_pmds mm_dec_nr_ptes
#define mm_inc_nr_puds mm_inc_nr_ptes
#define mm_dec_nr_puds mm_dec_nr_ptes

// The callback of range application: the entry, its address and the caller's data; a
// non-zero result stops the walk.
typedef int (*pte_fn_t)(pte_t *pte, unsigned long addr, void *data);

// Levels a walk of kernel tables changed (bit 1: the top-level entries, which every
// address space must then copy).
enum pgtbl_mod_mask_bits {
	PGTBL_PGD_MODIFIED = 1U << 0,
	PGTBL_P4D_MODIFIED = 1U << 1,
	PGTBL_PUD_MODIFIED = 1U << 2,
	PGTBL_PMD_MODIFIED = 1U << 3,
	PGTBL_PTE_MODIFIED = 1U << 4,
};
typedef unsigned int pgtbl_mod_mask;

__BEGIN_DECLS
extern gfp_t __userpte_alloc_gfp;
extern spinlock_t pgd_lock;
extern struct list_head pgd_list;

pgd_t *pgd_alloc(struct mm_struct *mm);
void pgd_free(struct mm_struct *mm, pgd_t *pgd);
struct mm_struct *pgd_page_get_mm(struct page *page);
struct page *pte_alloc_one(struct mm_struct *mm);
pte_t *pte_alloc_one_kernel(struct mm_struct *mm);
void pte_free(struct mm_struct *mm, struct page *pte_page);
void pte_free_kernel(struct mm_struct *mm, pte_t *pte);
pmd_t *pmd_alloc_one(struct mm_struct *mm, unsigned long addr);
void pmd_free(struct mm_struct *mm, pmd_t *pmd);
pud_t *pud_alloc_one(struct mm_struct *mm, unsigned long addr);
void pud_free(struct mm_struct *mm, pud_t *pud);
void pmd_populate(struct mm_struct *mm, pmd_t *pmd, struct page *pte);
struct mmu_gather;
void ___pte_free_tlb(struct mmu_gather *tlb, struct page *pte);
void ___pmd_free_tlb(struct mmu_gather *tlb, pmd_t *pmd);
void ___pud_free_tlb(struct mmu_gather *tlb, pud_t *pud);

// Installing missing levels: 0 (also when another task installed one first) or -ENOMEM.
int __pud_alloc(struct mm_struct *mm, p4d_t *p4d, unsigned long address);
int __pmd_alloc(struct mm_struct *mm, pud_t *pud, unsigned long address);
int __pte_alloc(struct mm_struct *mm, pmd_t *pmd);
int __pte_alloc_kernel(pmd_t *pmd);
void pmd_install(struct mm_struct *mm, pmd_t *pmd, struct page **pte);
pmd_t *walk_to_pmd(struct mm_struct *mm, unsigned long addr);

pte_t *__pte_offset_map(pmd_t *pmd, unsigned long addr, pmd_t *pmdvalp);
pte_t *__pte_offset_map_lock(struct mm_struct *mm, pmd_t *pmd, unsigned long addr, spinlock_t **ptlp);
pte_t *__get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl);

int apply_to_page_range(struct mm_struct *mm, unsigned long address, unsigned long size,
			pte_fn_t fn, void *data);
int apply_to_existing_page_range(struct mm_struct *mm, unsigned long address, unsigned long size,
				 pte_fn_t fn, void *data);
__END_DECLS

static inline pud_t *pud_alloc(struct mm_struct *mm, p4d_t *p4d, unsigned long address)
{
	return (unlikely(p4d_none(*p4d)) && __pud_alloc(mm, p4d, address)) ? nullptr
									  : pud_offset(p4d, address);
}
static inline pmd_t *pmd_alloc(struct mm_struct *mm, pud_t *pud, unsigned long address)
{
	return (unlikely(pud_none(*pud)) && __pmd_alloc(mm, pud, address)) ? nullptr
									  : pmd_offset(pud, address);
}
static inline bool pte_alloc(struct mm_struct *mm, pmd_t *pmd)
{
	return unlikely(pmd_none(*pmd)) && __pte_alloc(mm, pmd);
}
static inline pte_t *pte_offset_map(pmd_t *pmd, unsigned long addr) { return __pte_offset_map(pmd, addr, nullptr); }
static inline void pte_unmap(pte_t *) {}
// Drops a lock that __pte_offset_map_lock handed back through a pointer, which the lock
// analysis cannot follow.
static inline void pte_unmap_unlock(pte_t *pte, spinlock_t *ptl) __no_lock_analysis
{
	spin_unlock(ptl);
	pte_unmap(pte);
}
