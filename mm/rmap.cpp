// Reverse mapping: the anon_vma hierarchy that fork builds, the chains that link mappings to
// it, the folio map counts, and the walks over every mapping of a folio (unmapping, aging,
// cleaning).
#define pr_fmt(fmt) "rmap: " fmt
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <orvex/bug.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/interval_tree_generic.h>
#include <orvex/memcontrol.h>
#include <orvex/mm.h>
#include <orvex/mmap_lock.h>
#include <orvex/mmu_gather.h>
#include <orvex/mmu_notifier.h>
#include <orvex/pagemap.h>
#include <orvex/preempt.h>
#include <orvex/rmap.h>
#include "mm/vma.h"
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/swap.h>
#include <orvex/vmstat.h>
#include "mm/memory_internal.h"
#include "mm/internal.h"

namespace {

struct kmem_cache *anon_vma_cachep;
struct kmem_cache *anon_vma_chain_cachep;
constinit atomic_long_t nr_anon_vmas = ATOMIC_LONG_INIT(0);

// The address space's count of flushes put off by unmaps: pending ones in the low 15 bits,
// the pending count last caught up with from bit 16.
constexpr int TLB_FLUSH_BATCH_FLUSHED_SHIFT = 16;
constexpr int TLB_FLUSH_BATCH_PENDING_MASK = (1 << (TLB_FLUSH_BATCH_FLUSHED_SHIFT - 1)) - 1;
constexpr int TLB_FLUSH_BATCH_PENDING_LARGE = TLB_FLUSH_BATCH_PENDING_MASK / 2;

inline unsigned long avc_start_pgoff(const struct anon_vma_chain *avc)
{
	return avc->vma->vm_pgoff;
}
inline unsigned long avc_last_pgoff(const struct anon_vma_chain *avc)
{
	return avc->vma->vm_pgoff + vma_pages(avc->vma) - 1;
}
inline unsigned long vma_start_pgoff(const struct vm_area_struct *v) { return v->vm_pgoff; }
inline unsigned long vma_last_pgoff(const struct vm_area_struct *v)
{
	return v->vm_pgoff + vma_pages(v) - 1;
}

} // namespace

INTERVAL_TREE_DEFINE(struct anon_vma_chain, rb, unsigned long, rb_subtree_last, avc_start_pgoff,
		     avc_last_pgoff, static, __anon_vma_interval_tree)
INTERVAL_TREE_DEFINE(struct vm_area_struct, shared.rb, unsigned long, shared.rb_subtree_last,
		     vma_start_pgoff, vma_last_pgoff, static, __vma_interval_tree)

namespace {

void anon_vma_ctor(void *data)
{
	struct anon_vma *anon_vma = (struct anon_vma *)data;
	init_rwsem(&anon_vma->rwsem);
	atomic_set(&anon_vma->refcount, 0);
	anon_vma->rb_root = RB_ROOT_CACHED;
}

struct anon_vma *anon_vma_alloc(void)
{
	struct anon_vma *anon_vma =
		(struct anon_vma *)kmem_cache_alloc_noprof(anon_vma_cachep, GFP_KERNEL);
	if (!anon_vma)
		return nullptr;
	atomic_set(&anon_vma->refcount, 1);
	anon_vma->num_children = 0;
	anon_vma->num_active_vmas = 0;
	anon_vma->parent = anon_vma;
	anon_vma->root = anon_vma;
	atomic_long_inc(&nr_anon_vmas);
	return anon_vma;
}

void anon_vma_free(struct anon_vma *anon_vma) __no_lock_analysis
{
	// A reader may have locked the root without a reference: wait for it to leave.
	if (atomic_long_read(&anon_vma->root->rwsem.count)) {
		anon_vma_lock_write(anon_vma);
		anon_vma_unlock_write(anon_vma);
	}
	atomic_long_dec(&nr_anon_vmas);
	kmem_cache_free(anon_vma_cachep, anon_vma);
}

struct anon_vma_chain *anon_vma_chain_alloc(gfp_t gfp)
{
	return (struct anon_vma_chain *)kmem_cache_alloc_noprof(anon_vma_chain_cachep, gfp);
}

void anon_vma_chain_free(struct anon_vma_chain *avc) { kmem_cache_free(anon_vma_chain_cachep, avc); }

void anon_vma_chain_link(struct vm_area_struct *vma, struct anon_vma_chain *avc,
			 struct anon_vma *anon_vma)
{
	avc->vma = vma;
	avc->anon_vma = anon_vma;
	list_add(&avc->same_vma, &vma->anon_vma_chain);
	anon_vma_interval_tree_insert(avc, &anon_vma->rb_root);
}

// Swaps the held root lock for another root's; the hierarchy has one root, so the swap
// should never happen.
struct anon_vma *lock_anon_vma_root(struct anon_vma *root, struct anon_vma *anon_vma)
	__no_lock_analysis
{
	struct anon_vma *new_root = anon_vma->root;
	if (new_root != root) {
		if (WARN_ON_ONCE(root))
			up_write(&root->rwsem);
		root = new_root;
		down_write(&root->rwsem);
	}
	return root;
}

void unlock_anon_vma_root(struct anon_vma *root) __no_lock_analysis
{
	if (root)
		up_write(&root->rwsem);
}

// The map counts. Every anonymous fault is of one page, so folios here are small; large
// folios of files keep per-page counts and the sums.
int folio_add_ptes(struct folio *folio, struct page *page, int nr)
{
	if (!folio_test_large(folio))
		return atomic_inc_and_test(&folio->_mapcount) ? 1 : 0;
	int first = 0;
	for (int i = 0; i < nr; i++)
		if (atomic_inc_and_test(&page[i]._mapcount))
			first++;
	atomic_add(first, &folio->_nr_pages_mapped);
	atomic_add(nr, &folio->_large_mapcount);
	return first;
}

unsigned long vma_address_of(const struct vm_area_struct *vma, unsigned long pgoff)
{
	return vma->vm_start + ((pgoff - vma->vm_pgoff) << PAGE_SHIFT);
}

struct anon_vma *rmap_walk_anon_lock(struct folio *folio, struct rmap_walk_control *rwc)
	__no_lock_analysis
{
	if (rwc->anon_lock)
		return rwc->anon_lock(folio, rwc);
	struct anon_vma *anon_vma = folio_anon_vma(folio);
	if (!anon_vma)
		return nullptr;
	if (down_read_trylock(&anon_vma->root->rwsem))
		return anon_vma;
	if (rwc->try_lock) {
		rwc->contended = true;
		return nullptr;
	}
	anon_vma_lock_read(anon_vma);
	return anon_vma;
}

void rmap_walk_anon(struct folio *folio, struct rmap_walk_control *rwc, bool locked)
	__no_lock_analysis
{
	struct anon_vma *anon_vma;
	if (locked) {
		anon_vma = folio_anon_vma(folio);
		BUG_ON(!anon_vma);
	} else {
		anon_vma = rmap_walk_anon_lock(folio, rwc);
	}
	if (!anon_vma)
		return;
	unsigned long first = folio->index, last = first + (unsigned long)folio_nr_pages(folio) - 1;
	struct anon_vma_chain *avc;
	for (avc = anon_vma_interval_tree_iter_first(&anon_vma->rb_root, first, last); avc;
	     avc = anon_vma_interval_tree_iter_next(avc, first, last)) {
		struct vm_area_struct *vma = avc->vma;
		unsigned long address = vma_address(vma, first, (unsigned long)folio_nr_pages(folio));
		cond_resched();
		if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
			continue;
		if (!rwc->rmap_one(folio, vma, address, rwc->arg))
			break;
		if (rwc->done && rwc->done(folio))
			break;
	}
	if (!locked)
		anon_vma_unlock_read(anon_vma);
}

void rmap_walk_file(struct folio *folio, struct rmap_walk_control *rwc, bool locked)
	__no_lock_analysis
{
	struct address_space *mapping = folio->mapping;
	if (!mapping)
		return;
	unsigned long first = folio->index, last = first + (unsigned long)folio_nr_pages(folio) - 1;
	if (!locked) {
		if (!down_read_trylock(&mapping->i_mmap_rwsem)) {
			if (rwc->try_lock) {
				rwc->contended = true;
				return;
			}
			down_read(&mapping->i_mmap_rwsem);
		}
	}
	struct vm_area_struct *vma;
	for (vma = vma_interval_tree_iter_first(&mapping->i_mmap, first, last); vma;
	     vma = vma_interval_tree_iter_next(vma, first, last)) {
		unsigned long address = vma_address(vma, first, (unsigned long)folio_nr_pages(folio));
		cond_resched();
		if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
			continue;
		if (!rwc->rmap_one(folio, vma, address, rwc->arg))
			break;
		if (rwc->done && rwc->done(folio))
			break;
	}
	if (!locked)
		up_read(&mapping->i_mmap_rwsem);
}

// Whether a cleared entry could still sit in some TLB: a present one, or one made
// inaccessible while an unmap batch of the address space is open.
bool pte_accessible(struct mm_struct *mm, pte_t pte)
{
	if (pte_val(pte) & _PAGE_PRESENT)
		return true;
	return pte_protnone(pte) && atomic_read(&mm->tlb_flush_pending);
}

// A flush may be put off when the caller asked for it and some other processor may hold
// the address space's entries (on this one alone an immediate flush costs as little).
bool should_defer_flush(struct mm_struct *mm, enum ttu_flags flags)
{
	if (!(flags & TTU_BATCH_FLUSH))
		return false;
	preempt_disable();
	bool others = cpumask_any_but(mm_cpumask(mm), (unsigned int)smp_processor_id()) < nr_cpu_ids;
	preempt_enable();
	return others;
}

// Records a flush owed for an entry cleared without one: the address space's processors
// join the task's batch, and the address space counts one more deferred flush so that a
// page-table change elsewhere can catch up on it (flush_tlb_batched_pending).
void set_tlb_ubc_flush_pending(struct mm_struct *mm, pte_t pteval)
{
	struct tlbflush_unmap_batch *tlb_ubc = &get_current()->tlb_ubc;
	if (!pte_accessible(mm, pteval))
		return;
	atomic64_inc_return(&mm->context.tlb_gen);
	cpumask_or(&tlb_ubc->arch.cpumask, &tlb_ubc->arch.cpumask, mm_cpumask(mm));
	if (mm_has_notifiers(mm))
		__mmu_notifier_arch_invalidate_secondary_tlbs(mm, 0, -1UL);
	tlb_ubc->flush_required = true;
	// The entry is cleared before the count moves: pairs with the barrier in
	// flush_tlb_batched_pending's reader.
	smp_mb__after_atomic();
	int batch = atomic_read(&mm->tlb_flush_batched);
	for (;;) {
		if ((batch & TLB_FLUSH_BATCH_PENDING_MASK) > TLB_FLUSH_BATCH_PENDING_LARGE) {
			// Far ahead of the flushed count: start again at one pending, none flushed.
			if (!atomic_try_cmpxchg(&mm->tlb_flush_batched, &batch, 1))
				continue;
		} else {
			atomic_inc(&mm->tlb_flush_batched);
		}
		break;
	}
	if (pte_dirty(pteval))
		tlb_ubc->writable = true;
}

// Unmapping one mapping of a folio.
bool try_to_unmap_one(struct folio *folio, struct vm_area_struct *vma, unsigned long address,
		      void *arg)
{
	struct mm_struct *mm = vma->vm_mm;
	struct page_vma_mapped_walk pvmw = {};
	pvmw.pfn = folio_pfn(folio);
	pvmw.nr_pages = (unsigned long)folio_nr_pages(folio);
	pvmw.pgoff = folio->index;
	pvmw.vma = vma;
	pvmw.address = address;
	enum ttu_flags flags = (enum ttu_flags)(unsigned long)arg;
	if (flags & TTU_SYNC)
		pvmw.flags = PVMW_SYNC;
	bool ret = true;

	struct mmu_notifier_range range;
	unsigned long end = vma_address_of(vma, folio->index + pvmw.nr_pages);
	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, mm, address, min(end, vma->vm_end));
	mmu_notifier_invalidate_range_start(&range);

	while (page_vma_mapped_walk(&pvmw)) {
		if (!(flags & TTU_IGNORE_MLOCK) && (vma->vm_flags & VM_LOCKED)) {
			// The folio was missed by mlock: it is locked now, and stays.
			mlock_vma_folio(folio, vma);
			page_vma_mapped_walk_done(&pvmw);
			ret = false;
			break;
		}
		struct page *subpage = folio_page(folio, pte_pfn(ptep_get(pvmw.pte)) - folio_pfn(folio));
		pte_t pteval;
		if (should_defer_flush(mm, flags)) {
			pteval = ptep_get_and_clear(mm, pvmw.address, pvmw.pte);
			set_tlb_ubc_flush_pending(mm, pteval);
		} else {
			pteval = ptep_clear_flush(vma, pvmw.address, pvmw.pte);
		}
		if (pte_dirty(pteval))
			folio_mark_dirty(folio);
		update_hiwater_rss(mm);
		if (folio_test_anon(folio)) {
			if (folio_test_swapbacked(folio)) {
				// No swap here: an anonymous page that must be kept has nowhere
				// to go. Restore the entry and stop.
				set_pte(pvmw.pte, pteval);
				page_vma_mapped_walk_done(&pvmw);
				ret = false;
				break;
			}
			// A lazily freed folio may be dropped only if nobody wrote it again or
			// took a reference (a fast pin raises the count, then rereads the entry).
			smp_mb();
			int refs = folio_ref_count(folio), maps = folio_mapcount(folio);
			smp_rmb();
			bool droppable = vma->vm_flags & VM_DROPPABLE;
			if (refs != 1 + maps || (!droppable && folio_test_dirty(folio))) {
				set_pte(pvmw.pte, pteval);
				if (!droppable)
					folio_set_swapbacked(folio);
				page_vma_mapped_walk_done(&pvmw);
				ret = false;
				break;
			}
			dec_mm_counter(mm, MM_ANONPAGES);
		} else {
			dec_mm_counter(mm, mm_counter_file(folio));
		}
		folio_remove_rmap_ptes(folio, subpage, 1, vma);
		if (vma->vm_flags & VM_LOCKED)
			mlock_drain_local();
		folio_put(folio);
	}
	mmu_notifier_invalidate_range_end(&range);
	return ret;
}

int folio_not_mapped_done(struct folio *folio) { return folio_not_mapped(folio); }

struct folio_referenced_arg {
	int mapcount;
	int referenced;
	unsigned long vm_flags;
};

bool folio_referenced_one(struct folio *folio, struct vm_area_struct *vma, unsigned long address,
			  void *arg)
{
	struct folio_referenced_arg *pra = (struct folio_referenced_arg *)arg;
	struct page_vma_mapped_walk pvmw = {};
	pvmw.pfn = folio_pfn(folio);
	pvmw.nr_pages = (unsigned long)folio_nr_pages(folio);
	pvmw.pgoff = folio->index;
	pvmw.vma = vma;
	pvmw.address = address;
	int referenced = 0;

	while (page_vma_mapped_walk(&pvmw)) {
		if ((vma->vm_flags & VM_LOCKED) && !folio_test_large(folio)) {
			// Missed by mlock: locked now, and reclaim must leave it.
			mlock_vma_folio(folio, vma);
			page_vma_mapped_walk_done(&pvmw);
			pra->vm_flags |= VM_LOCKED;
			return false;
		}
		// An address space on its way out: reclaiming its private pages is no use.
		struct mm_struct *mm = vma->vm_mm;
		if ((!atomic_read(&mm->mm_users) || (mm->flags & (1UL << MMF_UNSTABLE))) &&
		    folio_test_anon(folio) && folio_test_swapbacked(folio) &&
		    folio_mapcount(folio) < 2) {
			pra->referenced = -1;
			page_vma_mapped_walk_done(&pvmw);
			return false;
		}
		int young = ptep_clear_flush_young(vma, pvmw.address, pvmw.pte);
		// Secondary MMUs keep accessed bits of their own.
		young |= mmu_notifier_clear_flush_young(vma->vm_mm, pvmw.address,
							pvmw.address + PAGE_SIZE);
		if (young)
			referenced++;
		pra->mapcount--;
	}
	if (referenced) {
		pra->referenced++;
		pra->vm_flags |= vma->vm_flags & ~VM_LOCKED;
	}
	return pra->mapcount > 0;
}

// Mappings whose accesses say nothing about reuse: read-ahead advice, or a file opened not
// to be reused.
bool invalid_folio_referenced_vma(struct vm_area_struct *vma, void *)
{
	if (vma->vm_flags & (VM_SEQ_READ | VM_RAND_READ))
		return true;
	return vma->vm_file && (vma->vm_file->f_mode & FMODE_NOREUSE);
}

// Write-protects and cleans every entry of the walk's range that is dirty or writable: the
// number changed.
int page_vma_mkclean_one(struct page_vma_mapped_walk *pvmw)
{
	struct vm_area_struct *vma = pvmw->vma;
	int cleaned = 0;
	struct mmu_notifier_range range;
	unsigned long end = vma_address_of(vma, pvmw->pgoff + pvmw->nr_pages);
	mmu_notifier_range_init(&range, MMU_NOTIFY_PROTECTION_PAGE, 0, vma->vm_mm, pvmw->address,
				min(end, vma->vm_end));
	mmu_notifier_invalidate_range_start(&range);
	while (page_vma_mapped_walk(pvmw)) {
		pte_t entry = ptep_get(pvmw->pte);
		if (!pte_dirty(entry) && !pte_write(entry))
			continue;
		entry = ptep_clear_flush(vma, pvmw->address, pvmw->pte);
		entry = pte_mkclean(pte_wrprotect(entry));
		set_pte(pvmw->pte, entry);
		cleaned++;
	}
	mmu_notifier_invalidate_range_end(&range);
	return cleaned;
}

bool page_mkclean_one(struct folio *folio, struct vm_area_struct *vma, unsigned long address,
		      void *arg)
{
	struct page_vma_mapped_walk pvmw = {};
	pvmw.pfn = folio_pfn(folio);
	pvmw.nr_pages = (unsigned long)folio_nr_pages(folio);
	pvmw.pgoff = folio->index;
	pvmw.vma = vma;
	pvmw.address = address;
	pvmw.flags = PVMW_SYNC;
	*(int *)arg += page_vma_mkclean_one(&pvmw);
	return true;
}

bool invalid_mkclean_vma(struct vm_area_struct *vma, void *) { return !(vma->vm_flags & VM_SHARED); }

} // namespace

extern "C" {

void anon_vma_interval_tree_insert(struct anon_vma_chain *node, struct rb_root_cached *root)
{
	__anon_vma_interval_tree_insert(node, root);
}
void anon_vma_interval_tree_remove(struct anon_vma_chain *node, struct rb_root_cached *root)
{
	__anon_vma_interval_tree_remove(node, root);
}
struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_root_cached *root,
							 unsigned long first, unsigned long last)
{
	return __anon_vma_interval_tree_iter_first(root, first, last);
}
struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *node,
							unsigned long first, unsigned long last)
{
	return __anon_vma_interval_tree_iter_next(node, first, last);
}
void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root_cached *root)
{
	__vma_interval_tree_insert(node, root);
}
// Places node, a copy of prev with the same range of the file, right after prev in the
// tree's order: a walk that has passed prev then also meets the copy (fork copies a mapping
// while walks of the file's mappings may be running).
void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev,
				    struct rb_root_cached *root)
{
	unsigned long last = vma_last_pgoff(node);
	struct vm_area_struct *parent;
	struct rb_node **link;

	if (!prev->shared.rb.rb_right) {
		parent = prev;
		link = &prev->shared.rb.rb_right;
	} else {
		parent = rb_entry(prev->shared.rb.rb_right, struct vm_area_struct, shared.rb);
		if (parent->shared.rb_subtree_last < last)
			parent->shared.rb_subtree_last = last;
		while (parent->shared.rb.rb_left) {
			parent = rb_entry(parent->shared.rb.rb_left, struct vm_area_struct, shared.rb);
			if (parent->shared.rb_subtree_last < last)
				parent->shared.rb_subtree_last = last;
		}
		link = &parent->shared.rb.rb_left;
	}
	node->shared.rb_subtree_last = last;
	rb_link_node(&node->shared.rb, &parent->shared.rb, link);
	rb_insert_augmented(&node->shared.rb, &root->rb_root, &__vma_interval_tree_augment);
}
void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root_cached *root)
{
	__vma_interval_tree_remove(node, root);
}
struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root_cached *root,
						    unsigned long first, unsigned long last)
{
	return __vma_interval_tree_iter_first(root, first, last);
}
struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node,
						   unsigned long first, unsigned long last)
{
	return __vma_interval_tree_iter_next(node, first, last);
}

long anon_vma_count(void) { return atomic_long_read(&nr_anon_vmas); }

int __anon_vma_prepare(struct vm_area_struct *vma) __no_lock_analysis
{
	struct mm_struct *mm = vma->vm_mm;
	struct anon_vma *anon_vma, *allocated = nullptr;
	struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
	if (!avc)
		return -ENOMEM;
	// A touching neighbour that could merge with this mapping lends its anon_vma.
	anon_vma = find_mergeable_anon_vma(vma);
	allocated = nullptr;
	if (!anon_vma) {
		anon_vma = allocated = anon_vma_alloc();
		if (!anon_vma) {
			anon_vma_chain_free(avc);
			return -ENOMEM;
		}
		anon_vma->num_children++; // a root counts itself
	}
	anon_vma_lock_write(anon_vma);
	spin_lock(&mm->page_table_lock);
	if (likely(!vma->anon_vma)) {
		vma->anon_vma = anon_vma;
		anon_vma_chain_link(vma, avc, anon_vma);
		anon_vma->num_active_vmas++;
		allocated = nullptr;
		avc = nullptr;
	}
	spin_unlock(&mm->page_table_lock);
	anon_vma_unlock_write(anon_vma);
	if (unlikely(allocated))
		put_anon_vma(allocated);
	if (unlikely(avc))
		anon_vma_chain_free(avc);
	return 0;
}

int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src) __no_lock_analysis
{
	struct anon_vma_chain *avc, *pavc;
	struct anon_vma *root = nullptr;

	list_for_each_entry_reverse(pavc, &src->anon_vma_chain, same_vma) {
		avc = anon_vma_chain_alloc(GFP_NOWAIT | __GFP_NOWARN);
		if (unlikely(!avc)) {
			unlock_anon_vma_root(root);
			root = nullptr;
			avc = anon_vma_chain_alloc(GFP_KERNEL);
			if (!avc)
				goto enomem_failure;
		}
		struct anon_vma *anon_vma = pavc->anon_vma;
		root = lock_anon_vma_root(root, anon_vma);
		anon_vma_chain_link(dst, avc, anon_vma);
		// An anon_vma none of whose own mappings is left, with at most one child, is
		// recycled instead of growing the hierarchy.
		if (!dst->anon_vma && src->anon_vma && anon_vma->num_children < 2 &&
		    anon_vma->num_active_vmas == 0)
			dst->anon_vma = anon_vma;
	}
	if (dst->anon_vma)
		dst->anon_vma->num_active_vmas++;
	unlock_anon_vma_root(root);
	return 0;

enomem_failure:
	dst->anon_vma = nullptr;
	unlink_anon_vmas(dst);
	return -ENOMEM;
}

int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma)
{
	if (!pvma->anon_vma)
		return 0;
	vma->anon_vma = nullptr;
	int error = anon_vma_clone(vma, pvma);
	if (error)
		return error;
	if (vma->anon_vma)
		return 0;
	struct anon_vma *anon_vma = anon_vma_alloc();
	if (!anon_vma)
		goto out_error;
	anon_vma->num_active_vmas++;
	{
		struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
		if (!avc) {
			put_anon_vma(anon_vma);
			goto out_error;
		}
		anon_vma->root = pvma->anon_vma->root;
		anon_vma->parent = pvma->anon_vma;
		get_anon_vma(anon_vma->root);
		vma->anon_vma = anon_vma;
		anon_vma_lock_write(anon_vma);
		anon_vma_chain_link(vma, avc, anon_vma);
		anon_vma->parent->num_children++;
		anon_vma_unlock_write(anon_vma);
	}
	return 0;
out_error:
	unlink_anon_vmas(vma);
	return -ENOMEM;
}

void unlink_anon_vmas(struct vm_area_struct *vma) __no_lock_analysis
{
	struct anon_vma_chain *avc, *next;
	struct anon_vma *root = nullptr;

	list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma) {
		struct anon_vma *anon_vma = avc->anon_vma;
		root = lock_anon_vma_root(root, anon_vma);
		anon_vma_interval_tree_remove(avc, &anon_vma->rb_root);
		// Leave empty anon_vmas on the list: they are freed below, outside the lock.
		if (RB_EMPTY_ROOT(&anon_vma->rb_root.rb_root)) {
			anon_vma->parent->num_children--;
			continue;
		}
		list_del(&avc->same_vma);
		anon_vma_chain_free(avc);
	}
	if (vma->anon_vma) {
		vma->anon_vma->num_active_vmas--;
		vma->anon_vma = nullptr;
	}
	unlock_anon_vma_root(root);

	list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma) {
		struct anon_vma *anon_vma = avc->anon_vma;
		WARN_ON(anon_vma->num_children);
		WARN_ON(anon_vma->num_active_vmas);
		put_anon_vma(anon_vma);
		list_del(&avc->same_vma);
		anon_vma_chain_free(avc);
	}
}

void __put_anon_vma(struct anon_vma *anon_vma)
{
	struct anon_vma *root = anon_vma->root;
	anon_vma_free(anon_vma);
	if (root != anon_vma && atomic_dec_and_test(&root->refcount))
		anon_vma_free(root);
}

struct anon_vma *folio_get_anon_vma(struct folio *folio)
{
	struct anon_vma *anon_vma = nullptr;
	rcu_read_lock();
	unsigned long mapping = (unsigned long)READ_ONCE(folio->mapping);
	if ((mapping & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON || !folio_mapped(folio))
		goto out;
	anon_vma = (struct anon_vma *)(mapping - PAGE_MAPPING_ANON);
	if (!atomic_inc_not_zero(&anon_vma->refcount)) {
		anon_vma = nullptr;
		goto out;
	}
	if (!folio_mapped(folio)) {
		rcu_read_unlock();
		put_anon_vma(anon_vma);
		return nullptr;
	}
out:
	rcu_read_unlock();
	return anon_vma;
}

struct anon_vma *folio_lock_anon_vma_read(struct folio *folio, struct rmap_walk_control *rwc)
	__no_lock_analysis
{
	struct anon_vma *anon_vma;
retry:
	rcu_read_lock();
	{
		unsigned long mapping = (unsigned long)READ_ONCE(folio->mapping);
		if ((mapping & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON || !folio_mapped(folio)) {
			rcu_read_unlock();
			return nullptr;
		}
		anon_vma = (struct anon_vma *)(mapping - PAGE_MAPPING_ANON);
		struct anon_vma *root = READ_ONCE(anon_vma->root);
		if (down_read_trylock(&root->rwsem)) {
			if ((unsigned long)READ_ONCE(folio->mapping) != mapping) {
				up_read(&root->rwsem);
				rcu_read_unlock();
				goto retry;
			}
			if (!folio_mapped(folio)) {
				up_read(&root->rwsem);
				anon_vma = nullptr;
			}
			rcu_read_unlock();
			return anon_vma;
		}
		if (rwc && rwc->try_lock) {
			rwc->contended = true;
			rcu_read_unlock();
			return nullptr;
		}
		if (!atomic_inc_not_zero(&anon_vma->refcount)) {
			rcu_read_unlock();
			return nullptr;
		}
		if (!folio_mapped(folio)) {
			rcu_read_unlock();
			put_anon_vma(anon_vma);
			return nullptr;
		}
		rcu_read_unlock();
		anon_vma_lock_read(anon_vma);
		if ((unsigned long)READ_ONCE(folio->mapping) != mapping) {
			anon_vma_unlock_read(anon_vma);
			put_anon_vma(anon_vma);
			goto retry;
		}
		if (atomic_dec_and_test(&anon_vma->refcount)) {
			anon_vma_unlock_read(anon_vma);
			__put_anon_vma(anon_vma);
			return nullptr;
		}
		return anon_vma;
	}
}

void __folio_mod_stat(struct folio *folio, int nr, int nr_pmdmapped)
{
	if (nr)
		lruvec_stat_mod_folio(folio, folio_test_anon(folio) ? NR_ANON_MAPPED : NR_FILE_MAPPED,
				      nr);
	(void)nr_pmdmapped;
}

void folio_add_new_anon_rmap(struct folio *folio, struct vm_area_struct *vma,
			     unsigned long address, unsigned int flags)
{
	bool exclusive = flags & RMAP_EXCLUSIVE;
	BUG_ON(!vma->anon_vma);
	if (!folio_test_swapbacked(folio) && !(vma->vm_flags & VM_DROPPABLE))
		__folio_set_swapbacked(folio);
	struct anon_vma *anon_vma = exclusive ? vma->anon_vma : vma->anon_vma->root;
	WRITE_ONCE(folio->mapping,
		   (struct address_space *)((unsigned long)anon_vma + PAGE_MAPPING_ANON));
	folio->index = ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	int nr = (int)folio_nr_pages(folio);
	if (!folio_test_large(folio)) {
		atomic_set(&folio->_mapcount, 0);
		if (exclusive)
			SetPageAnonExclusive(&folio->page);
	} else {
		for (int i = 0; i < nr; i++) {
			atomic_set(&folio_page(folio, (unsigned long)i)->_mapcount, 0);
			if (exclusive)
				SetPageAnonExclusive(folio_page(folio, (unsigned long)i));
		}
		atomic_set(&folio->_large_mapcount, nr - 1);
		atomic_set(&folio->_nr_pages_mapped, nr);
	}
	__folio_mod_stat(folio, nr, 0);
}

void folio_add_anon_rmap_ptes(struct folio *folio, struct page *page, int nr,
			      struct vm_area_struct *vma, unsigned long address, unsigned int flags)
{
	(void)address;
	int added = folio_add_ptes(folio, page, nr);
	if (flags & RMAP_EXCLUSIVE)
		for (int i = 0; i < nr; i++)
			SetPageAnonExclusive(page + i);
	__folio_mod_stat(folio, added, 0);
	mlock_vma_folio(folio, vma);
}

void folio_add_file_rmap_ptes(struct folio *folio, struct page *page, int nr,
			      struct vm_area_struct *vma)
{
	__folio_mod_stat(folio, folio_add_ptes(folio, page, nr), 0);
	mlock_vma_folio(folio, vma);
}

void folio_dup_rmap_ptes(struct folio *folio, struct page *page, int nr)
{
	// Already mapped: no page becomes mapped for the first time, so no statistic moves.
	folio_add_ptes(folio, page, nr);
}

void folio_remove_rmap_ptes(struct folio *folio, struct page *page, int nr,
			    struct vm_area_struct *vma)
{
	int removed = 0;
	if (!folio_test_large(folio)) {
		removed = atomic_add_negative(-1, &folio->_mapcount) ? 1 : 0;
	} else {
		atomic_sub(nr, &folio->_large_mapcount);
		for (int i = 0; i < nr; i++)
			if (atomic_add_negative(-1, &page[i]._mapcount))
				removed++;
		atomic_sub(removed, &folio->_nr_pages_mapped);
	}
	__folio_mod_stat(folio, -removed, 0);
	munlock_vma_folio(folio, vma);
}

void folio_move_anon_rmap(struct folio *folio, struct vm_area_struct *vma)
{
	WRITE_ONCE(folio->mapping,
		   (struct address_space *)((unsigned long)vma->anon_vma + PAGE_MAPPING_ANON));
}

int folio_mapcount(const struct folio *folio)
{
	if (!folio_test_large(folio))
		return atomic_read(&folio->_mapcount) + 1;
	return atomic_read(&folio->_large_mapcount) + 1;
}

bool folio_not_mapped(struct folio *folio) { return !folio_mapped(folio); }

unsigned long vma_address(const struct vm_area_struct *vma, unsigned long pgoff,
			  unsigned long nr_pages)
{
	unsigned long address;
	if (pgoff >= vma->vm_pgoff) {
		address = vma_address_of(vma, pgoff);
		if (address < vma->vm_start || address >= vma->vm_end)
			address = -EFAULT;
	} else if (pgoff + nr_pages - 1 >= vma->vm_pgoff) {
		address = vma->vm_start;
	} else {
		address = -EFAULT;
	}
	return address;
}

bool check_pte(struct page_vma_mapped_walk *pvmw, unsigned long pte_nr)
{
	pte_t ptent = ptep_get(pvmw->pte);
	unsigned long pfn;
	if (pvmw->flags & PVMW_MIGRATION) {
		// No migration entries are made here.
		return false;
	}
	if (!pte_present(ptent))
		return false;
	pfn = pte_pfn(ptent);
	return pfn + pte_nr - 1 >= pvmw->pfn && pfn <= pvmw->pfn + pvmw->nr_pages - 1;
}

// The next PTE of the folio's range in the mapping that maps one of its frames, locked;
// false at the end (with the lock released).
bool page_vma_mapped_walk(struct page_vma_mapped_walk *pvmw) __no_lock_analysis
{
	struct vm_area_struct *vma = pvmw->vma;
	struct mm_struct *mm = vma->vm_mm;
	unsigned long end = vma_address(vma, pvmw->pgoff, pvmw->nr_pages);
	if (end == (unsigned long)-EFAULT)
		return false;
	end = min(vma->vm_end, vma_address_of(vma, pvmw->pgoff + pvmw->nr_pages));
	if (pvmw->pte)
		goto next_pte;
	for (;;) {
		{
			pgd_t *pgd = pgd_offset(mm, pvmw->address);
			if (!pgd_present(*pgd))
				goto skip_pmd;
			pud_t *pud = pud_offset((p4d_t *)pgd, pvmw->address);
			if (!pud_present(*pud) || pud_leaf(*pud))
				goto skip_pmd;
			pvmw->pmd = pmd_offset(pud, pvmw->address);
			pmd_t pmde = pmdp_get(pvmw->pmd);
			if (pmd_none(pmde) || pmd_leaf(pmde))
				goto skip_pmd;
			pvmw->pte = __pte_offset_map_lock(mm, pvmw->pmd, pvmw->address, &pvmw->ptl);
			if (!pvmw->pte)
				goto skip_pmd;
		}
		for (;;) {
			if (check_pte(pvmw, 1))
				return true;
next_pte:
			pvmw->address += PAGE_SIZE;
			if (pvmw->address >= end) {
				page_vma_mapped_walk_done(pvmw);
				return false;
			}
			if ((pvmw->address & (PMD_SIZE - PAGE_SIZE)) == 0) {
				page_vma_mapped_walk_done(pvmw);
				break;
			}
			pvmw->pte++;
		}
		continue;
skip_pmd:
		pvmw->address = (pvmw->address + PMD_SIZE) & PMD_MASK;
		if (pvmw->address >= end)
			return false;
	}
}

void rmap_walk(struct folio *folio, struct rmap_walk_control *rwc)
{
	if (folio_test_anon(folio))
		rmap_walk_anon(folio, rwc, false);
	else
		rmap_walk_file(folio, rwc, false);
}

void rmap_walk_locked(struct folio *folio, struct rmap_walk_control *rwc)
{
	if (folio_test_anon(folio))
		rmap_walk_anon(folio, rwc, true);
	else
		rmap_walk_file(folio, rwc, true);
}

void try_to_unmap(struct folio *folio, enum ttu_flags flags)
{
	struct rmap_walk_control rwc = {};
	rwc.rmap_one = try_to_unmap_one;
	rwc.arg = (void *)(unsigned long)flags;
	rwc.done = folio_not_mapped_done;
	rwc.anon_lock = folio_lock_anon_vma_read;
	if (flags & TTU_RMAP_LOCKED)
		rmap_walk_locked(folio, &rwc);
	else
		rmap_walk(folio, &rwc);
}

// The flush that unmaps with TTU_BATCH_FLUSH put off, on every processor they recorded.
void try_to_unmap_flush(void)
{
	struct tlbflush_unmap_batch *tlb_ubc = &get_current()->tlb_ubc;
	if (!tlb_ubc->flush_required)
		return;
	arch_tlbbatch_flush(&tlb_ubc->arch);
	tlb_ubc->flush_required = false;
	tlb_ubc->writable = false;
}

// The same, only when a cleared entry was dirty: before a folio is written out, no
// processor may still be writing to it.
void try_to_unmap_flush_dirty(void)
{
	if (get_current()->tlb_ubc.writable)
		try_to_unmap_flush();
}

int folio_referenced(struct folio *folio, int is_locked, void *memcg, unsigned long *vm_flags)
{
	(void)memcg;
	struct folio_referenced_arg pra = {};
	pra.mapcount = folio_mapcount(folio);
	*vm_flags = 0;
	if (!pra.mapcount || !folio->mapping)
		return 0;
	bool we_locked = false;
	if (!is_locked && !folio_test_anon(folio)) {
		we_locked = folio_trylock(folio);
		if (!we_locked)
			return 1;
	}
	struct rmap_walk_control rwc = {};
	rwc.rmap_one = folio_referenced_one;
	rwc.arg = &pra;
	rwc.anon_lock = folio_lock_anon_vma_read;
	rwc.try_lock = true;
	rwc.invalid_vma = invalid_folio_referenced_vma;
	rmap_walk(folio, &rwc);
	*vm_flags = pra.vm_flags;
	if (we_locked)
		folio_unlock(folio);
	return rwc.contended ? -1 : pra.referenced;
}

int folio_mkclean(struct folio *folio)
{
	int cleaned = 0;
	BUG_ON(!folio_test_locked(folio));
	if (!folio_mapped(folio) || !folio->mapping || folio_test_anon(folio))
		return 0;
	struct rmap_walk_control rwc = {};
	rwc.arg = &cleaned;
	rwc.rmap_one = page_mkclean_one;
	rwc.invalid_vma = invalid_mkclean_vma;
	rmap_walk(folio, &rwc);
	return cleaned;
}

int pfn_mkclean_range(unsigned long pfn, unsigned long nr_pages, unsigned long pgoff,
		      struct vm_area_struct *vma)
{
	if (invalid_mkclean_vma(vma, nullptr))
		return 0;
	struct page_vma_mapped_walk pvmw = {};
	pvmw.pfn = pfn;
	pvmw.nr_pages = nr_pages;
	pvmw.pgoff = pgoff;
	pvmw.vma = vma;
	pvmw.flags = PVMW_SYNC;
	pvmw.address = vma_address(vma, pgoff, nr_pages);
	if (WARN_ON_ONCE(pvmw.address == (unsigned long)-EFAULT))
		return 0;
	return page_vma_mkclean_one(&pvmw);
}

unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma)
{
	struct folio *folio = page_folio(page);
	if (folio_test_anon(folio)) {
		struct anon_vma *anon_vma = folio_anon_vma(folio);
		// Only mappings of the same hierarchy can map it.
		if (!vma->anon_vma || !anon_vma || vma->anon_vma->root != anon_vma->root)
			return -EFAULT;
	} else if (!vma->vm_file || vma->vm_file->f_mapping != folio->mapping) {
		return -EFAULT;
	}
	unsigned long pgoff = folio->index + (unsigned long)(page - &folio->page);
	return vma_address(vma, pgoff, 1);
}

pmd_t *mm_find_pmd(struct mm_struct *mm, unsigned long address)
{
	pgd_t *pgd = pgd_offset(mm, address);
	if (!pgd_present(*pgd))
		return nullptr;
	pud_t *pud = pud_offset((p4d_t *)pgd, address);
	if (!pud_present(*pud))
		return nullptr;
	return pmd_offset(pud, address);
}

void flush_tlb_batched_pending(struct mm_struct *mm)
{
	int batch = atomic_read(&mm->tlb_flush_batched);
	int pending = batch & TLB_FLUSH_BATCH_PENDING_MASK;
	int flushed = batch >> TLB_FLUSH_BATCH_FLUSHED_SHIFT;
	if (pending != flushed) {
		flush_tlb_mm_range(mm, 0, TLB_FLUSH_ALL, 0, true);
		// A flush put off meanwhile fails the exchange and stays pending.
		atomic_cmpxchg(&mm->tlb_flush_batched, batch,
			       pending | (pending << TLB_FLUSH_BATCH_FLUSHED_SHIFT));
	}
}

void __init anon_vma_init(void)
{
	anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(struct anon_vma), 0,
					    SLAB_TYPESAFE_BY_RCU | SLAB_PANIC | SLAB_ACCOUNT,
					    anon_vma_ctor);
	anon_vma_chain_cachep = kmem_cache_create("anon_vma_chain", sizeof(struct anon_vma_chain),
						  0, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

} // extern "C"
