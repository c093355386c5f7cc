// Reverse mapping: which mappings map a folio. Anonymous folios point to an anon_vma; every
// mapping that may hold such a folio is linked to it by an anon_vma_chain kept in the
// anon_vma's interval tree. File folios are found through their file's tree of mappings.
// Also the folio map counts and the walks over all mappings of a folio.
#pragma once
#include <orvex/atomic.h>
#include <orvex/list.h>
#include <orvex/mm_fault.h>
#include <orvex/rbtree.h>
#include <orvex/rwsem.h>

struct anon_vma {
	struct anon_vma *root; // the oldest ancestor, whose semaphore locks the whole tree
	struct rw_semaphore rwsem;
	atomic_t refcount;
	unsigned long num_children;
	unsigned long num_active_vmas;
	struct anon_vma *parent;
	struct rb_root_cached rb_root;
};

struct anon_vma_chain {
	struct vm_area_struct *vma;
	struct anon_vma *anon_vma;
	struct list_head same_vma;
	struct rb_node rb;
	unsigned long rb_subtree_last;
};
static_assert(sizeof(struct anon_vma_chain) == 64);

// rmap flags.
constexpr unsigned int RMAP_NONE = 0;
constexpr unsigned int RMAP_EXCLUSIVE = 1;

// try_to_unmap flags.
enum ttu_flags : unsigned int {
	TTU_SPLIT_HUGE_PMD = 0x4,
	TTU_IGNORE_MLOCK = 0x8,
	TTU_SYNC = 0x10,
	TTU_HWPOISON = 0x20,
	TTU_BATCH_FLUSH = 0x40,
	TTU_RMAP_LOCKED = 0x80,
};

struct rmap_walk_control {
	void *arg;
	bool try_lock;
	bool contended;
	bool (*rmap_one)(struct folio *folio, struct vm_area_struct *vma, unsigned long addr,
			 void *arg);
	int (*done)(struct folio *folio);
	struct anon_vma *(*anon_lock)(struct folio *folio, struct rmap_walk_control *rwc);
	bool (*invalid_vma)(struct vm_area_struct *vma, void *arg);
};

// The page-table mappings of a folio's frames in one mapping.
struct page_vma_mapped_walk {
	unsigned long pfn;
	unsigned long nr_pages;
	unsigned long pgoff;
	struct vm_area_struct *vma;
	unsigned long address;
	pmd_t *pmd;
	pte_t *pte;
	spinlock_t *ptl;
	unsigned int flags;
};
constexpr unsigned int PVMW_SYNC = 1 << 0;
constexpr unsigned int PVMW_MIGRATION = 1 << 1;

// The anonymous-exclusive mark of a page: exactly one mapping owns it.
constexpr unsigned long PG_anon_exclusive_bit = 1UL << 11;
static inline bool PageAnonExclusive(const struct page *page)
{
	return __atomic_load_n(&page->flags, __ATOMIC_RELAXED) & PG_anon_exclusive_bit;
}
static inline void SetPageAnonExclusive(struct page *page)
{
	__atomic_fetch_or(&page->flags, PG_anon_exclusive_bit, __ATOMIC_RELAXED);
}
static inline void ClearPageAnonExclusive(struct page *page)
{
	__atomic_fetch_and(&page->flags, ~PG_anon_exclusive_bit, __ATOMIC_RELAXED);
}

static inline void anon_vma_lock_write(struct anon_vma *anon_vma) __no_lock_analysis
{
	down_write(&anon_vma->root->rwsem);
}
static inline void anon_vma_unlock_write(struct anon_vma *anon_vma) __no_lock_analysis
{
	up_write(&anon_vma->root->rwsem);
}
static inline void anon_vma_lock_read(struct anon_vma *anon_vma) __no_lock_analysis
{
	down_read(&anon_vma->root->rwsem);
}
static inline void anon_vma_unlock_read(struct anon_vma *anon_vma) __no_lock_analysis
{
	up_read(&anon_vma->root->rwsem);
}

__BEGIN_DECLS
void anon_vma_init(void);
int __anon_vma_prepare(struct vm_area_struct *vma);
int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src);
int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma);
void unlink_anon_vmas(struct vm_area_struct *vma);
void __put_anon_vma(struct anon_vma *anon_vma);
struct anon_vma *folio_get_anon_vma(struct folio *folio);
struct anon_vma *folio_lock_anon_vma_read(struct folio *folio, struct rmap_walk_control *rwc);
// anon_vma objects alive, for leak checks.
long anon_vma_count(void);

void folio_add_new_anon_rmap(struct folio *folio, struct vm_area_struct *vma,
			     unsigned long address, unsigned int flags);
void folio_add_anon_rmap_ptes(struct folio *folio, struct page *page, int nr,
			      struct vm_area_struct *vma, unsigned long address, unsigned int flags);
void folio_add_file_rmap_ptes(struct folio *folio, struct page *page, int nr,
			      struct vm_area_struct *vma);
// One more mapping of each of nr pages already mapped elsewhere (fork).
void folio_dup_rmap_ptes(struct folio *folio, struct page *page, int nr);
// The same for anonymous pages, clearing their exclusive marks; -EBUSY, changing nothing,
// when the folio may be pinned and one of the pages is exclusive.
int folio_try_dup_anon_rmap_ptes(struct folio *folio, struct page *page, int nr,
				 struct vm_area_struct *src_vma);
void folio_remove_rmap_ptes(struct folio *folio, struct page *page, int nr,
			    struct vm_area_struct *vma);
void folio_move_anon_rmap(struct folio *folio, struct vm_area_struct *vma);
void __folio_mod_stat(struct folio *folio, int nr, int nr_pmdmapped);
bool folio_not_mapped(struct folio *folio);
int folio_mapcount(const struct folio *folio);

void anon_vma_interval_tree_insert(struct anon_vma_chain *node, struct rb_root_cached *root);
void anon_vma_interval_tree_remove(struct anon_vma_chain *node, struct rb_root_cached *root);
struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_root_cached *root,
							 unsigned long first, unsigned long last);
struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *node,
							unsigned long first, unsigned long last);
void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root_cached *root);
void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev,
				    struct rb_root_cached *root);
void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root_cached *root);
struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root_cached *root,
						    unsigned long first, unsigned long last);
struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node,
						   unsigned long first, unsigned long last);

void rmap_walk(struct folio *folio, struct rmap_walk_control *rwc);
void rmap_walk_locked(struct folio *folio, struct rmap_walk_control *rwc);
bool page_vma_mapped_walk(struct page_vma_mapped_walk *pvmw);
bool check_pte(struct page_vma_mapped_walk *pvmw, unsigned long pte_nr);
unsigned long vma_address(const struct vm_area_struct *vma, unsigned long pgoff,
			  unsigned long nr_pages);
void try_to_unmap(struct folio *folio, enum ttu_flags flags);
void try_to_unmap_flush(void);
void try_to_unmap_flush_dirty(void);
int folio_referenced(struct folio *folio, int is_locked, void *memcg, unsigned long *vm_flags);
int folio_mkclean(struct folio *folio);
void flush_tlb_batched_pending(struct mm_struct *mm);
// Write-protects and cleans the shared mappings in vma of nr_pages frames from pfn, file
// offset pgoff on: the entries changed (0 for a private mapping).
int pfn_mkclean_range(unsigned long pfn, unsigned long nr_pages, unsigned long pgoff,
		      struct vm_area_struct *vma);
// The user address of page in vma, or -EFAULT where vma cannot map it.
unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma);
// The entry of the middle level that maps address, or NULL when a level above is missing.
pmd_t *mm_find_pmd(struct mm_struct *mm, unsigned long address);
__END_DECLS

static inline void get_anon_vma(struct anon_vma *anon_vma) { atomic_inc(&anon_vma->refcount); }
static inline void put_anon_vma(struct anon_vma *anon_vma)
{
	if (atomic_dec_and_test(&anon_vma->refcount))
		__put_anon_vma(anon_vma);
}
static inline void page_vma_mapped_walk_done(struct page_vma_mapped_walk *pvmw)
	__no_lock_analysis
{
	if (pvmw->ptl)
		spin_unlock(pvmw->ptl);
	pvmw->pte = nullptr;
	pvmw->ptl = nullptr;
}
static inline int anon_vma_prepare(struct vm_area_struct *vma)
{
	return vma->anon_vma ? 0 : __anon_vma_prepare(vma);
}
