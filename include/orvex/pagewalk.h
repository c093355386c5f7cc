// The generic page-table walker: a table of per-level callbacks run over the entries of a
// range of user (or given) page tables, the single-address folio lookup, and the dirty
// tracking walks of shared file mappings.
#pragma once
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <orvex/compiler.h>
#include <orvex/spinlock.h>

struct mm_struct;
struct vm_area_struct;
struct address_space;
struct folio;
struct page;
struct mm_walk;

// The address-space lock a walk runs under.
enum page_walk_lock {
	PGWALK_RDLOCK = 0,	  // mmap_lock held for reading
	PGWALK_WRLOCK = 1,	  // held for writing; each VMA is marked written before its walk
	PGWALK_WRLOCK_VERIFY = 2, // held for writing; each VMA must already be marked
};

// Every callback is optional. 0 goes on; any other result ends the walk and is returned.
struct mm_walk_ops {
	int (*pgd_entry)(pgd_t *pgd, unsigned long addr, unsigned long next, struct mm_walk *walk);
	int (*p4d_entry)(p4d_t *p4d, unsigned long addr, unsigned long next, struct mm_walk *walk);
	int (*pud_entry)(pud_t *pud, unsigned long addr, unsigned long next, struct mm_walk *walk);
	int (*pmd_entry)(pmd_t *pmd, unsigned long addr, unsigned long next, struct mm_walk *walk);
	int (*pte_entry)(pte_t *pte, unsigned long addr, unsigned long next, struct mm_walk *walk);
	// A range without tables: depth 0 (top level) to 3 (PMD) is the level found empty,
	// -1 a range that no VMA covers.
	int (*pte_hole)(unsigned long addr, unsigned long next, int depth, struct mm_walk *walk);
	int (*hugetlb_entry)(pte_t *pte, unsigned long hmask, unsigned long addr,
			     unsigned long next, struct mm_walk *walk);
	// Once per VMA: 0 walks it, positive skips it, negative ends the walk.
	int (*test_walk)(unsigned long addr, unsigned long next, struct mm_walk *walk);
	int (*pre_vma)(unsigned long start, unsigned long end, struct mm_walk *walk);
	void (*post_vma)(struct mm_walk *walk);
	enum page_walk_lock walk_lock;
};

// What the descent does after a level callback returned 0.
enum page_walk_action {
	ACTION_SUBTREE = 0,  // descend into the entry's table
	ACTION_CONTINUE = 1, // go on with the next entry
	ACTION_AGAIN = 2,    // call the callback for this entry again
};

struct mm_walk {
	const struct mm_walk_ops *ops;
	struct mm_struct *mm;
	pgd_t *pgd;
	struct vm_area_struct *vma;
	enum page_walk_action action;
	bool no_vma;
	void *private_;
};

enum folio_walk_level {
	FW_LEVEL_PTE = 0,
	FW_LEVEL_PMD = 1,
	FW_LEVEL_PUD = 2,
};

typedef unsigned int folio_walk_flags_t;
constexpr folio_walk_flags_t FW_MIGRATION = 1U << 0; // report folios under migration
constexpr folio_walk_flags_t FW_ZEROPAGE = 1U << 1;  // report the shared zero page

struct folio_walk {
	struct page *page;
	enum folio_walk_level level;
	union {
		pte_t *ptep;
		pud_t *pudp;
		pmd_t *pmdp;
	};
	union {
		pte_t pte;
		pud_t pud;
		pmd_t pmd;
	};
	struct vm_area_struct *vma;
	spinlock_t *ptl;
};

__BEGIN_DECLS
int walk_page_range(struct mm_struct *mm, unsigned long start, unsigned long end,
		    const struct mm_walk_ops *ops, void *private_);
int walk_page_range_novma(struct mm_struct *mm, unsigned long start, unsigned long end,
			  const struct mm_walk_ops *ops, pgd_t *pgd, void *private_);
int walk_page_range_vma(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			const struct mm_walk_ops *ops, void *private_);
int walk_page_vma(struct vm_area_struct *vma, const struct mm_walk_ops *ops, void *private_);
// The caller holds the mapping's i_mmap lock.
int walk_page_mapping(struct address_space *mapping, unsigned long first_index,
		      unsigned long nr, const struct mm_walk_ops *ops, void *private_);
int __walk_page_range(unsigned long start, unsigned long end, struct mm_walk *walk);

// The folio mapped at addr with the page-table lock fw->ptl held, or NULL with nothing
// held. The caller ends a found lookup with folio_walk_end.
struct folio *folio_walk_start(struct folio_walk *fw, struct vm_area_struct *vma,
			       unsigned long addr, folio_walk_flags_t flags);

// Write-protects the entries mapping file pages [first_index, first_index + nr) in shared
// writable mappings: the number changed.
unsigned long wp_shared_mapping_range(struct address_space *mapping, unsigned long first_index,
				      unsigned long nr);
// Cleans the dirty entries of those pages, sets their bits in bitmap (bit 0 standing for
// page bitmap_pgoff) and widens [*start, *end) over them: the number cleaned.
unsigned long clean_record_shared_mapping_range(struct address_space *mapping,
						unsigned long first_index, unsigned long nr,
						unsigned long bitmap_pgoff, unsigned long *bitmap,
						unsigned long *start, unsigned long *end);

// The entry callback of the clean walk, with the table locked: always 0.
int clean_record_pte(pte_t *pte, unsigned long addr, unsigned long end, struct mm_walk *walk);

// Malformed upper-level entries: reported, and cleared where the level is not folded.
void pgd_clear_bad(pgd_t *pgd);
void pud_clear_bad(pud_t *pud);
void pmd_clear_bad(pmd_t *pmd);
__END_DECLS

// Ends a lookup that folio_walk_start found.
static inline void folio_walk_end(struct folio_walk *fw, struct vm_area_struct *) __no_lock_analysis
{
	if (fw->level == FW_LEVEL_PTE)
		pte_unmap(fw->ptep);
	spin_unlock(fw->ptl);
}
