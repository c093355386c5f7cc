// The page cache index: inserting locked folios into a file's i_pages, looking them up
// singly or in batches under RCU, scanning for holes, taking them out again, and the
// statistics that follow; and the folio lock and wait bits with their shared wait table.
#include <orvex/pagemap.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/memcontrol.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/swap.h>
#include <orvex/writeback.h>
#include <orvex/readahead.h>
#include <orvex/uio.h>
#include <uapi/cachestat.h>
#include <orvex/vmstat.h>
#include <asm/stacktrace.h>
#include "internal.h"
#include "filemap_internal.h"
#include "page_alloc_internal.h"
#include "fs/namei.h"
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/mnt_idmapping.h>
#include <orvex/mount.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>
#include <orvex/dcache.h>
#include <orvex/jiffies.h>
#include <orvex/pid.h>
#include <orvex/ratelimit.h>
#include <orvex/mmu_gather.h>
#include <orvex/pipe_fs_i.h>
#include "fs/internal.h"

// Allocation flags that only say how hard to try, not where from.
static constexpr gfp_t GFP_RECLAIM_MASK = __GFP_RECLAIM | __GFP_HIGH | __GFP_IO | __GFP_FS |
					  __GFP_NOWARN | __GFP_RETRY_MAYFAIL | __GFP_NOFAIL |
					  __GFP_NORETRY | __GFP_MEMALLOC | __GFP_NOMEMALLOC;

static bool folio_test_pmd_mappable(const struct folio *folio) { return folio_order(folio) >= 9; }

extern "C" {

void address_space_init_once(struct address_space *mapping)
{
	memset(mapping, 0, sizeof(*mapping));
	xa_init_flags(&mapping->i_pages, XA_FLAGS_LOCK_IRQ | XA_FLAGS_ACCOUNT);
	init_rwsem(&mapping->invalidate_lock);
	init_rwsem(&mapping->i_mmap_rwsem);
	spin_lock_init(&mapping->i_private_lock);
	INIT_LIST_HEAD(&mapping->i_private_list);
	mapping->gfp_mask = GFP_HIGHUSER_MOVABLE;
}

struct folio *filemap_alloc_folio(gfp_t gfp, unsigned int order)
{
	return __folio_alloc_noprof(gfp, order, 0, nullptr);
}

// ---------------------------------------------------------------------------------------
// Insertion

int __filemap_add_folio(struct address_space *mapping, struct folio *folio, unsigned long index,
			gfp_t gfp, void **shadowp)
{
	unsigned int forder = folio_order(folio);
	long nr = folio_nr_pages(folio);
	bool huge = folio_test_hugetlb(folio);
	void *alloced_shadow = nullptr;
	int alloced_order = 0;

	WARN_ON_ONCE(!folio_test_locked(folio));
	// A folio covers an aligned range of indices; anything else would corrupt the index.
	if (WARN_ON_ONCE(index & (unsigned long)(nr - 1)))
		return -EINVAL;

	XA_STATE(xas, &mapping->i_pages, index);
	xas_set_order(&xas, index, forder);
	gfp &= GFP_RECLAIM_MASK;
	folio_ref_add(folio, (int)nr);
	folio->mapping = mapping;
	folio->index = xas.xa_index;

	for (;;) {
		int order = -1, split_order = 0;
		void *entry, *old = nullptr;

		xas_lock_irq(&xas);
		xas_for_each_conflict(&xas, entry) {
			old = entry;
			if (!xa_is_value(entry)) {
				xas_set_err(&xas, -EEXIST);
				goto unlock;
			}
			// The order of the first value entry met decides a split.
			if (order == -1)
				order = xas_get_order(&xas);
		}
		if (old) {
			if (order > 0 && order > (int)forder) {
				// A larger value entry is split down to the folio's order, with nodes
				// allocated outside the lock for exactly that entry and order.
				if (alloced_order != order || alloced_shadow != old) {
					if (alloced_order)
						xas_destroy(&xas);
					split_order = order;
					goto unlock;
				}
				xas_split(&xas, old, (unsigned int)order);
				xas_reset(&xas);
				alloced_order = 0;
				alloced_shadow = nullptr;
			}
			if (shadowp)
				*shadowp = old;
		}
		xas_store(&xas, folio);
		if (xas_error(&xas))
			goto unlock;
		mapping->nrpages += (unsigned long)nr;
		if (!huge) {
			__lruvec_stat_mod_folio(folio, NR_FILE_PAGES, nr);
			if (folio_test_pmd_mappable(folio))
				__lruvec_stat_mod_folio(folio, NR_FILE_THPS, nr);
		}
unlock:
		xas_unlock_irq(&xas);
		if (split_order) {
			xas_split_alloc(&xas, old, (unsigned int)split_order, gfp);
			if (xas_error(&xas))
				break;
			alloced_shadow = old;
			alloced_order = split_order;
			xas_reset(&xas);
			continue;
		}
		if (!xas_nomem(&xas, gfp))
			break;
	}
	if (alloced_order)
		xas_destroy(&xas);
	int err = xas_error(&xas);
	if (!err)
		return 0;
	folio->mapping = nullptr;
	folio_put_refs(folio, (int)nr);
	return err;
}

int filemap_add_folio(struct address_space *mapping, struct folio *folio, unsigned long index,
		      gfp_t gfp)
{
	void *shadow = nullptr;

	// Not visible to anyone yet: the lock bit needs no atomic operation.
	__folio_set_locked(folio);
	int ret = __filemap_add_folio(mapping, folio, index, gfp, &shadow);
	if (unlikely(ret)) {
		__folio_clear_locked(folio);
		return ret;
	}
	WARN_ON_ONCE(folio_test_active(folio));
	// Rewritten data is not a refault.
	if (shadow && !(gfp & __GFP_WRITE))
		workingset_refault(folio, shadow);
	folio_add_lru(folio);
	return 0;
}

int add_to_page_cache_lru(struct page *page, struct address_space *mapping, unsigned long index,
			  gfp_t gfp)
{
	return filemap_add_folio(mapping, page_folio(page), index, gfp);
}

// ---------------------------------------------------------------------------------------
// Lookups

// The folio in the slot, with a reference, as long as the slot still holds it.
static void *filemap_get_entry_xas(struct xa_state *xas, unsigned long max, xa_mark_t mark)
{
	void *folio;
retry:
	if (mark == XA_PRESENT)
		folio = xas_find(xas, max);
	else
		folio = xas_find_marked(xas, max, mark);
	if (xas_retry(xas, folio))
		goto retry;
	if (!folio || xa_is_value(folio))
		return folio;
	if (!folio_try_get(static_cast<struct folio *>(folio)))
		goto reset;
	if (unlikely(folio != xas_reload(xas))) {
		folio_put(static_cast<struct folio *>(folio));
		goto reset;
	}
	return folio;
reset:
	xas_reset(xas);
	goto retry;
}

void *filemap_get_entry(struct address_space *mapping, unsigned long index)
{
	XA_STATE(xas, &mapping->i_pages, index);
	void *folio;

	rcu_read_guard rcu;
repeat:
	xas_reset(&xas);
	folio = xas_load(&xas);
	if (xas_retry(&xas, folio))
		goto repeat;
	if (!folio || xa_is_value(folio))
		return folio;
	if (!folio_try_get(static_cast<struct folio *>(folio)))
		goto repeat;
	if (unlikely(folio != xas_reload(&xas))) {
		folio_put(static_cast<struct folio *>(folio));
		goto repeat;
	}
	return folio;
}

struct folio *__filemap_get_folio(struct address_space *mapping, unsigned long index,
				  fgf_t fgp_flags, gfp_t gfp)
{
	struct folio *folio;

repeat:
	folio = static_cast<struct folio *>(filemap_get_entry(mapping, index));
	if (xa_is_value(folio))
		folio = nullptr;
	if (!folio)
		goto no_page;

	if (fgp_flags & PCGET_LOCK) {
		if (fgp_flags & PCGET_NOWAIT) {
			if (!folio_trylock(folio)) {
				folio_put(folio);
				return static_cast<struct folio *>(ERR_PTR(-EAGAIN));
			}
		} else {
			folio_lock(folio);
		}
		// Truncated meanwhile: look again.
		if (unlikely(folio->mapping != mapping)) {
			folio_unlock(folio);
			folio_put(folio);
			goto repeat;
		}
	}
	if (fgp_flags & PCGET_ACCESSED)
		folio_mark_accessed(folio);
	if (fgp_flags & PCGET_STABLE)
		folio_wait_stable(folio);
	return folio;

no_page:
	if (!(fgp_flags & PCGET_CREAT))
		return static_cast<struct folio *>(ERR_PTR(-ENOENT));
	{
		unsigned int min_order = mapping_min_folio_order(mapping);
		unsigned int order = fgp_flags >> PCGET_ORDER_SHIFT;
		int err = 0;

		if ((fgp_flags & PCGET_WRITE) && mapping_can_writeback(mapping))
			gfp |= __GFP_WRITE;
		if (fgp_flags & PCGET_NOFS)
			gfp &= ~__GFP_FS;
		if (fgp_flags & PCGET_NOWAIT) {
			gfp &= ~GFP_KERNEL;
			gfp |= GFP_NOWAIT | __GFP_NOWARN;
		}
		if (WARN_ON_ONCE(!(fgp_flags & (PCGET_LOCK | PCGET_FOR_MMAP))))
			fgp_flags |= PCGET_LOCK;

		index &= ~((1UL << min_order) - 1);
		if (order < min_order)
			order = min_order;
		if (order > mapping_max_folio_order(mapping))
			order = mapping_max_folio_order(mapping);
		// An index that is not a multiple of the folio size takes the largest order it
		// is aligned to.
		if (index & ((1UL << order) - 1))
			order = (unsigned int)__ffs(index);

		do {
			gfp_t alloc_gfp = gfp;
			err = -ENOMEM;
			if (order > min_order)
				alloc_gfp |= __GFP_NORETRY | __GFP_NOWARN;
			folio = filemap_alloc_folio(alloc_gfp, order);
			if (!folio)
				continue;
			if (fgp_flags & PCGET_ACCESSED)
				__folio_set_referenced(folio);
			err = filemap_add_folio(mapping, folio, index, gfp);
			if (!err)
				break;
			folio_put(folio);
			folio = nullptr;
		} while (order-- > min_order);

		if (err == -EEXIST)
			goto repeat;
		if (err) {
			if ((fgp_flags & PCGET_NOWAIT) && err == -ENOMEM)
				err = -EAGAIN;
			return static_cast<struct folio *>(ERR_PTR(err));
		}
		// A new folio for a fault goes back unlocked.
		if (folio && (fgp_flags & PCGET_FOR_MMAP))
			folio_unlock(folio);
	}
	return folio;
}

struct page *pagecache_get_page(struct address_space *mapping, unsigned long index,
				fgf_t fgp_flags, gfp_t gfp)
{
	struct folio *folio = __filemap_get_folio(mapping, index, fgp_flags, gfp);
	if (IS_ERR(folio))
		return nullptr;
	return folio_page(folio, index & (unsigned long)(folio_nr_pages(folio) - 1));
}

struct page *grab_cache_page_write_begin(struct address_space *mapping, unsigned long index)
{
	return pagecache_get_page(mapping, index, PCGET_WRITEBEGIN, mapping_gfp_mask(mapping));
}

unsigned int filemap_get_folios_tag(struct address_space *mapping, unsigned long *start,
				    unsigned long end, xa_mark_t tag, struct folio_batch *fbatch)
{
	XA_STATE(xas, &mapping->i_pages, *start);
	struct folio *folio;

	{
		rcu_read_guard rcu;
		while ((folio = static_cast<struct folio *>(filemap_get_entry_xas(&xas, end, tag)))) {
			// Shadow and swap entries are not folios.
			if (xa_is_value(folio))
				continue;
			if (!folio_batch_add(fbatch, folio)) {
				unsigned long nr = (unsigned long)folio_nr_pages(folio);
				*start = folio->index + nr;
				return folio_batch_count(fbatch);
			}
		}
	}
	// An end at the largest index leaves *start there instead of wrapping to 0.
	if (end == (unsigned long)-1)
		*start = (unsigned long)-1;
	else
		*start = end + 1;
	return folio_batch_count(fbatch);
}

unsigned int filemap_get_folios(struct address_space *mapping, unsigned long *start,
				unsigned long end, struct folio_batch *fbatch)
{
	return filemap_get_folios_tag(mapping, start, end, XA_PRESENT, fbatch);
}

} // extern "C"

// Referenced folios of consecutive indices from index to max, up to a hole or a value entry,
// each once; for a reader also up to the first folio it must deal with first (not up to
// date, or carrying the readahead marker), which is included.
static void get_contig_folios(struct address_space *mapping, unsigned long index,
			      unsigned long max, struct folio_batch *fbatch, bool for_read)
{
	XA_STATE(xas, &mapping->i_pages, index);

	rcu_read_guard rcu;
	while (xas.xa_index <= max) {
		void *entry = xas_load(&xas);
		if (xas_retry(&xas, entry))
			continue;
		if (!entry || xa_is_value(entry))
			break;
		auto *folio = static_cast<struct folio *>(entry);
		if (!folio_try_get(folio)) {
			xas_reset(&xas);
			continue;
		}
		if (unlikely(folio != xas_reload(&xas))) {
			folio_put(folio);
			xas_reset(&xas);
			continue;
		}
		if (!folio_batch_add(fbatch, folio))
			break;
		if (for_read && (!folio_test_uptodate(folio) || folio_test_readahead(folio)))
			break;
		// Each folio once: go on after its last index, without wrapping.
		unsigned long next = folio_next_index(folio);
		if (next - 1 >= max)
			break;
		xas_set(&xas, next);
	}
}

extern "C" {

unsigned int filemap_get_folios_contig(struct address_space *mapping, unsigned long *start,
				       unsigned long end, struct folio_batch *fbatch)
{
	get_contig_folios(mapping, *start, end, fbatch, false);
	if (folio_batch_count(fbatch))
		*start = folio_next_index(fbatch->folios[folio_batch_count(fbatch) - 1]);
	return folio_batch_count(fbatch);
}

// Size in pages of the entry: a folio's page count, or the order of a value entry.
static unsigned long entry_nr_pages(struct xa_state *xas, void *entry)
{
	if (xa_is_value(entry))
		return 1UL << xas_get_order(xas);
	return (unsigned long)folio_nr_pages(static_cast<struct folio *>(entry));
}

unsigned int find_get_entries(struct address_space *mapping, unsigned long *start,
			      unsigned long end, struct folio_batch *fbatch, unsigned long *indices)
{
	XA_STATE(xas, &mapping->i_pages, *start);
	void *entry;
	unsigned long nr = 1;

	{
		rcu_read_guard rcu;
		while ((entry = filemap_get_entry_xas(&xas, end, XA_PRESENT))) {
			indices[folio_batch_count(fbatch)] = xas.xa_index;
			nr = entry_nr_pages(&xas, entry);
			if (!folio_batch_add(fbatch, static_cast<struct folio *>(entry)))
				break;
		}
	}
	unsigned int n = folio_batch_count(fbatch);
	if (n) {
		*start = indices[n - 1] + nr;
		*start &= ~(nr - 1);
	}
	return n;
}

unsigned int find_lock_entries(struct address_space *mapping, unsigned long *start,
			       unsigned long end, struct folio_batch *fbatch, unsigned long *indices)
{
	XA_STATE(xas, &mapping->i_pages, *start);
	void *entry;

	{
		rcu_read_guard rcu;
		while ((entry = filemap_get_entry_xas(&xas, end, XA_PRESENT))) {
			unsigned long base = xas.xa_index;
			unsigned long nr = 1;

			if (!xa_is_value(entry)) {
				auto *folio = static_cast<struct folio *>(entry);
				nr = (unsigned long)folio_nr_pages(folio);
				base = folio->index;
				// Only folios wholly inside the range, lockable without waiting,
				// still here and not under writeback.
				if (base < *start || base + nr - 1 > end)
					goto put;
				if (!folio_trylock(folio))
					goto put;
				if (folio->mapping != mapping || folio_test_writeback(folio))
					goto unlock;
			} else {
				nr = 1UL << xas_get_order(&xas);
				base = xas.xa_index & ~(nr - 1);
				if (base < *start)
					continue;
				if (base + nr - 1 > end)
					break;
			}
			indices[folio_batch_count(fbatch)] = base;
			if (!folio_batch_add(fbatch, static_cast<struct folio *>(entry))) {
				*start = base + nr;
				break;
			}
			*start = base + nr;
			continue;
unlock:
			folio_unlock(static_cast<struct folio *>(entry));
put:
			folio_put(static_cast<struct folio *>(entry));
		}
	}
	return folio_batch_count(fbatch);
}

} // extern "C"

// Whether a folio (not a value entry) in the pages of the byte range satisfies pred.
template <typename Pred>
static bool range_has_folio(struct address_space *mapping, loff_t start_byte, loff_t end_byte,
			    Pred pred)
{
	if (end_byte < start_byte)
		return false;
	XA_STATE(xas, &mapping->i_pages, (unsigned long)start_byte >> PAGE_SHIFT);
	unsigned long max = (unsigned long)end_byte >> PAGE_SHIFT;
	void *entry;

	rcu_read_guard rcu;
	xas_for_each(&xas, entry, max) {
		if (xas_retry(&xas, entry) || xa_is_value(entry))
			continue;
		if (pred(static_cast<struct folio *>(entry)))
			return true;
	}
	return false;
}

extern "C" {

// ---------------------------------------------------------------------------------------
// Hole scans

unsigned long page_cache_next_miss(struct address_space *mapping, unsigned long index,
				   unsigned long max_scan)
{
	XA_STATE(xas, &mapping->i_pages, index);
	unsigned long nr = max_scan;

	rcu_read_guard rcu;
	while (nr--) {
		void *entry = xas_next(&xas);
		if (!entry || xa_is_value(entry))
			return xas.xa_index;
		if (xas.xa_index == 0)
			return 0;
	}
	return index + max_scan;
}

unsigned long page_cache_prev_miss(struct address_space *mapping, unsigned long index,
				   unsigned long max_scan)
{
	XA_STATE(xas, &mapping->i_pages, index);

	rcu_read_guard rcu;
	while (max_scan--) {
		void *entry = xas_prev(&xas);
		if (!entry || xa_is_value(entry))
			break;
		if (xas.xa_index == (unsigned long)-1)
			break;
	}
	return xas.xa_index;
}

bool filemap_range_has_page(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
	return range_has_folio(mapping, start_byte, end_byte, [](struct folio *) { return true; });
}

} // extern "C"

// ---------------------------------------------------------------------------------------
// Removal

// Takes the folio out of the statistics, reporting one that is still mapped.
static void filemap_unaccount_folio(struct address_space *mapping, struct folio *folio)
{
	long nr = folio_nr_pages(folio);

	if (unlikely(folio_mapped(folio))) {
		pr_alert("BUG: Bad page cache in process %s  pfn:%05lx\n", get_current()->comm,
			 folio_pfn(folio));
		dump_bad_page(&folio->page, "still mapped when deleted");
		dump_stack();
		add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
		if (mapping_exiting(mapping) && !folio_test_large(folio)) {
			int mapcount = __atomic_load_n(&folio->_mapcount.counter, __ATOMIC_RELAXED) + 1;
			if (folio_ref_count(folio) >= mapcount + 2) {
				// The mappings' references go with the map count.
				__atomic_store_n(&folio->_mapcount.counter, -1, __ATOMIC_RELAXED);
				folio_ref_sub(folio, mapcount);
			}
		}
	}
	if (folio_test_hugetlb(folio))
		return;
	__lruvec_stat_mod_folio(folio, NR_FILE_PAGES, -nr);
	if (folio_test_swapbacked(folio)) {
		__lruvec_stat_mod_folio(folio, NR_SHMEM, -nr);
		if (folio_test_pmd_mappable(folio))
			__lruvec_stat_mod_folio(folio, NR_SHMEM_THPS, -nr);
	} else if (folio_test_pmd_mappable(folio)) {
		__lruvec_stat_mod_folio(folio, NR_FILE_THPS, -nr);
		WARN_ON_ONCE(!mapping_large_folio_support(mapping));
	}
	// The dirty flag stays; only its accounting goes with the folio.
	if (WARN_ON_ONCE(folio_test_dirty(folio) && mapping_can_writeback(mapping)))
		folio_account_cleaned(folio, nullptr);
}

static void page_cache_delete(struct address_space *mapping, struct folio *folio, void *shadow)
{
	XA_STATE(xas, &mapping->i_pages, folio->index);
	xas_set_order(&xas, folio->index, folio_order(folio));
	xas_store(&xas, shadow);
	xas_init_marks(&xas);
	folio->mapping = nullptr;
	mapping->nrpages -= (unsigned long)folio_nr_pages(folio);
}

extern "C" {

void __filemap_remove_folio(struct folio *folio, void *shadow)
{
	struct address_space *mapping = folio->mapping;
	filemap_unaccount_folio(mapping, folio);
	page_cache_delete(mapping, folio, shadow);
}

void filemap_free_folio(struct address_space *mapping, struct folio *folio)
{
	if (mapping->a_ops && mapping->a_ops->free_folio)
		mapping->a_ops->free_folio(folio);
	folio_put_refs(folio, (int)folio_nr_pages(folio));
}

} // extern "C"

// Takes the host's i_lock, then the i_pages lock, for a removal.
void filemap_removal_lock(struct address_space *mapping) __no_lock_analysis
{
	if (mapping->host)
		spin_lock(&mapping->host->i_lock);
	xa_lock_irq(&mapping->i_pages);
}

// Drops both locks. An inode whose cache may now be reclaimed with it goes to the inode LRU
// (which takes i_lock itself); the caller's folio lock keeps the inode from being evicted
// meanwhile.
void filemap_removal_unlock(struct address_space *mapping) __no_lock_analysis
{
	struct inode *inode = mapping->host;
	bool shrinkable = mapping_shrinkable(mapping);

	xa_unlock_irq(&mapping->i_pages);
	if (!inode)
		return;
	spin_unlock(&inode->i_lock);
	if (shrinkable)
		inode_add_lru(inode);
}

extern "C" {

void filemap_remove_folio(struct folio *folio)
{
	struct address_space *mapping = folio->mapping;

	BUG_ON(!folio_test_locked(folio));
	filemap_removal_lock(mapping);
	__filemap_remove_folio(folio, nullptr);
	filemap_removal_unlock(mapping);
	filemap_free_folio(mapping, folio);
}

void delete_from_page_cache_batch(struct address_space *mapping, struct folio_batch *fbatch)
{
	if (!folio_batch_count(fbatch))
		return;
	filemap_removal_lock(mapping);
	for (unsigned int i = 0; i < folio_batch_count(fbatch); i++)
		filemap_unaccount_folio(mapping, fbatch->folios[i]);

	XA_STATE(xas, &mapping->i_pages, fbatch->folios[0]->index);
	unsigned int found = 0;
	unsigned long total = 0;
	void *entry;
	xas_for_each(&xas, entry, (unsigned long)-1) {
		if (found == folio_batch_count(fbatch))
			break;
		if (xa_is_value(entry))
			continue;
		auto *folio = static_cast<struct folio *>(entry);
		// Folios of other files' ranges or not in the batch stay.
		if (folio != fbatch->folios[found])
			continue;
		WARN_ON_ONCE(!folio_test_locked(folio));
		folio->mapping = nullptr;
		found++;
		total += (unsigned long)folio_nr_pages(folio);
		xas_store(&xas, nullptr);
	}
	mapping->nrpages -= total;
	filemap_removal_unlock(mapping);
	for (unsigned int i = 0; i < folio_batch_count(fbatch); i++)
		filemap_free_folio(mapping, fbatch->folios[i]);
}

void replace_page_cache_folio(struct folio *old_folio, struct folio *new_folio)
{
	struct address_space *mapping = old_folio->mapping;
	XA_STATE(xas, &mapping->i_pages, old_folio->index);

	folio_get(new_folio);
	new_folio->mapping = mapping;
	new_folio->index = old_folio->index;

	xas_lock_irq(&xas);
	xas_store(&xas, new_folio);
	old_folio->mapping = nullptr;
	if (!folio_test_hugetlb(old_folio))
		__lruvec_stat_mod_folio(old_folio, NR_FILE_PAGES, -1);
	if (!folio_test_hugetlb(new_folio))
		__lruvec_stat_mod_folio(new_folio, NR_FILE_PAGES, 1);
	if (folio_test_swapbacked(old_folio))
		__lruvec_stat_mod_folio(old_folio, NR_SHMEM, -1);
	if (folio_test_swapbacked(new_folio))
		__lruvec_stat_mod_folio(new_folio, NR_SHMEM, 1);
	xas_unlock_irq(&xas);
	if (mapping->a_ops && mapping->a_ops->free_folio)
		mapping->a_ops->free_folio(old_folio);
	folio_put(old_folio);
}

bool filemap_release_folio(struct folio *folio, gfp_t gfp)
{
	struct address_space *mapping = folio->mapping;

	BUG_ON(!folio_test_locked(folio));
	if (!folio_test_private(folio) && !folio_test_private_2(folio) &&
	    !(mapping && mapping_release_always(mapping)))
		return true;
	if (folio_test_writeback(folio))
		return false;
	if (mapping && mapping->a_ops && mapping->a_ops->release_folio)
		return mapping->a_ops->release_folio(folio, gfp);
	// Buffer heads come with the filesystem services; a folio holding private data of
	// another kind cannot be released without its owner.
	return false;
}

} // extern "C"

// ---------------------------------------------------------------------------------------
// Folio lock and wait bits

// 256 shared queues: a folio's is chosen by the top 8 bits of its address times the 64-bit
// golden ratio.
static wait_queue_head_t folio_wait_table[PAGE_WAIT_TABLE_SIZE];

extern "C" {

int sysctl_page_lock_unfairness = 5;

wait_queue_head_t *folio_waitqueue(struct folio *folio)
{
	return &folio_wait_table[((unsigned long)folio * 0x61c8864680b583ebUL) >> (64 - PAGE_WAIT_TABLE_BITS)];
}

void pagecache_init(void)
{
	for (unsigned int i = 0; i < PAGE_WAIT_TABLE_SIZE; i++)
		init_waitqueue_head(&folio_wait_table[i]);
	page_writeback_init();
}

int wake_page_function(wait_queue_entry_t *wait, unsigned int mode, int, void *arg)
{
	auto *key = static_cast<struct wait_page_key *>(arg);
	struct wait_page_queue *wait_page = container_of(wait, struct wait_page_queue, wait);
	unsigned int flags = wait->flags;

	if (wait_page->folio != key->folio)
		return 0;
	key->page_match = 1;
	if (wait_page->bit_nr != key->bit_nr)
		return 0;
	if (flags & WQ_FLAG_EXCLUSIVE) {
		// Taken again meanwhile: nobody is woken.
		if (test_bit((unsigned long)key->bit_nr, &key->folio->flags))
			return -1;
		// Hand-off: the bit is taken on the waiter's behalf.
		if (flags & WQ_FLAG_CUSTOM) {
			if (test_and_set_bit(key->bit_nr, &key->folio->flags))
				return -1;
			flags |= WQ_FLAG_DONE;
		}
	}
	smp_store_release(&wait->flags, flags | WQ_FLAG_WOKEN);
	wake_up_state(static_cast<struct task_struct *>(wait->private_), mode);
	// The waiter may free its entry as soon as it sees the link empty: this is the last
	// access to it.
	list_del_init_careful(&wait->entry);
	return (flags & WQ_FLAG_EXCLUSIVE) != 0;
}

void folio_wake_bit(struct folio *folio, int bit_nr)
{
	wait_queue_head_t *q = folio_waitqueue(folio);
	struct wait_page_key key = { folio, bit_nr, 0 };

	spin_irqsave_guard guard(&q->lock);
	__wake_up_locked_key(q, TASK_NORMAL, &key);
	// Waiters of other folios keep the queue busy; the bit goes once none of this folio's
	// entries is left, or when none matched at all.
	if (!waitqueue_active(q) || !key.page_match)
		folio_clear_waiters(folio);
}

} // extern "C"

// Takes or tests the bit under the queue lock, after PG_waiters was set.
static bool folio_trylock_flag(struct folio *folio, int bit_nr, struct wait_queue_entry *wait)
{
	if (wait->flags & WQ_FLAG_EXCLUSIVE) {
		if (test_and_set_bit(bit_nr, &folio->flags))
			return false;
	} else if (test_bit((unsigned long)bit_nr, &folio->flags)) {
		return false;
	}
	wait->flags |= WQ_FLAG_WOKEN | WQ_FLAG_DONE;
	return true;
}

static void folio_wait_queue_setup(struct wait_page_queue *wait_page, struct folio *folio,
				   int bit_nr)
{
	wait_page->folio = folio;
	wait_page->bit_nr = bit_nr;
	wait_page->wait.flags = 0;
	wait_page->wait.private_ = get_current();
	wait_page->wait.func = wake_page_function;
	INIT_LIST_HEAD(&wait_page->wait.entry);
}

extern "C" {

int folio_wait_bit_common(struct folio *folio, int bit_nr, unsigned int state,
			  enum behavior behavior)
{
	wait_queue_head_t *q = folio_waitqueue(folio);
	int unfairness = READ_ONCE(sysctl_page_lock_unfairness);
	struct wait_page_queue wait_page;
	wait_queue_entry_t *wait = &wait_page.wait;
	unsigned int flags;

	folio_wait_queue_setup(&wait_page, folio, bit_nr);
repeat:
	wait->flags = 0;
	if (behavior == EXCLUSIVE) {
		wait->flags = WQ_FLAG_EXCLUSIVE;
		// After enough lost races the next unlock hands the lock over directly.
		if (--unfairness < 0)
			wait->flags |= WQ_FLAG_CUSTOM;
	}

	spin_lock_irq(&q->lock);
	folio_set_waiters(folio);
	if (!folio_trylock_flag(folio, bit_nr, wait))
		list_add_tail(&wait->entry, &q->head);
	spin_unlock_irq(&q->lock);

	if (behavior == DROP)
		folio_put(folio);

	for (;;) {
		set_current_state(state);
		flags = smp_load_acquire(&wait->flags);
		if (!(flags & WQ_FLAG_WOKEN)) {
			if (signal_pending_state(state, get_current()))
				break;
			io_schedule();
			continue;
		}
		if (behavior != EXCLUSIVE)
			break;
		if (flags & WQ_FLAG_DONE)
			break;
		// Woken but not handed the lock: race for it.
		if (unlikely(test_and_set_bit(bit_nr, &folio->flags)))
			goto repeat;
		wait->flags |= WQ_FLAG_DONE;
		break;
	}

	finish_wait(q, wait);
	if (behavior == EXCLUSIVE)
		return (wait->flags & WQ_FLAG_DONE) ? 0 : -EINTR;
	return (wait->flags & WQ_FLAG_WOKEN) ? 0 : -EINTR;
}

void folio_wait_bit(struct folio *folio, int bit_nr)
{
	folio_wait_bit_common(folio, bit_nr, TASK_UNINTERRUPTIBLE, SHARED);
}

int folio_wait_bit_killable(struct folio *folio, int bit_nr)
{
	return folio_wait_bit_common(folio, bit_nr, TASK_KILLABLE, SHARED);
}

void __folio_lock(struct folio *folio)
{
	folio_wait_bit_common(folio, PG_locked, TASK_UNINTERRUPTIBLE, EXCLUSIVE);
}

int __folio_lock_killable(struct folio *folio)
{
	return folio_wait_bit_common(folio, PG_locked, TASK_KILLABLE, EXCLUSIVE);
}

} // extern "C"

// Clears the bits of mask (all in the lowest byte) with one atomic exclusive-or and says
// whether PG_waiters, that byte's sign bit, was set.
static bool folio_xor_flags_has_waiters(struct folio *folio, unsigned long mask)
{
	auto *byte = reinterpret_cast<unsigned char *>(&folio->flags);
	unsigned char old = __atomic_fetch_xor(byte, (unsigned char)mask, __ATOMIC_RELEASE);
	return old & (1U << PG_waiters);
}
static_assert(PG_locked < 8 && PG_uptodate < 8 && PG_waiters == 7 && PG_writeback < 8);

extern "C" {

void folio_unlock(struct folio *folio)
{
	// Unlocking a folio nobody locked would lock it instead.
	if (WARN_ON_ONCE(!folio_test_locked(folio)))
		return;
	if (folio_xor_flags_has_waiters(folio, 1UL << PG_locked))
		folio_wake_bit(folio, PG_locked);
}

void unlock_page(struct page *page) { folio_unlock(page_folio(page)); }

void folio_end_read(struct folio *folio, bool success)
{
	unsigned long mask = 1UL << PG_locked;

	if (WARN_ON_ONCE(!folio_test_locked(folio)))
		return;
	// An exclusive-or would clear an up-to-date bit that is already set.
	if (success && !folio_test_uptodate(folio))
		mask |= 1UL << PG_uptodate;
	if (folio_xor_flags_has_waiters(folio, mask))
		folio_wake_bit(folio, PG_locked);
}

void folio_end_writeback(struct folio *folio)
{
	if (folio_test_reclaim(folio)) {
		folio_clear_reclaim(folio);
		folio_rotate_reclaimable(folio);
	}
	// Writeback holds no reference, and the folio must outlive the wake-up.
	folio_get(folio);
	if (__folio_end_writeback(folio))
		folio_wake_bit(folio, PG_writeback);
	folio_put(folio);
}

void end_page_writeback(struct page *page) { folio_end_writeback(page_folio(page)); }

void folio_end_private_2(struct folio *folio)
{
	WARN_ON_ONCE(!folio_test_private_2(folio));
	clear_bit_unlock(PG_private_2, &folio->flags);
	folio_wake_bit(folio, PG_private_2);
	folio_put(folio);
}

void folio_wait_private_2(struct folio *folio)
{
	while (folio_test_private_2(folio))
		folio_wait_bit(folio, PG_private_2);
}

int folio_wait_private_2_killable(struct folio *folio)
{
	while (folio_test_private_2(folio)) {
		int ret = folio_wait_bit_killable(folio, PG_private_2);
		if (ret < 0)
			return ret;
	}
	return 0;
}

void folio_add_wait_queue(struct folio *folio, wait_queue_entry_t *waiter)
{
	wait_queue_head_t *q = folio_waitqueue(folio);
	spin_irqsave_guard guard(&q->lock);
	list_add_tail(&waiter->entry, &q->head);
	folio_set_waiters(folio);
}

} // extern "C"

// ---------------------------------------------------------------------------------------
// Writing back ranges, waiting for them, and writeback errors

extern "C" {

int filemap_fdatawrite_wbc(struct address_space *mapping, struct writeback_control *wbc)
{
	// Only a device that writes back has dirty data to write, and writeback contexts to
	// attach the request to.
	if (!mapping_can_writeback(mapping) || !xa_marked(&mapping->i_pages, PAGECACHE_TAG_DIRTY))
		return 0;
	return do_writepages(mapping, wbc);
}

int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode)
{
	struct writeback_control wbc = {};
	wbc.nr_to_write = LONG_MAX;
	wbc.range_start = start;
	wbc.range_end = end;
	wbc.sync_mode = (enum writeback_sync_modes)sync_mode;
	return filemap_fdatawrite_wbc(mapping, &wbc);
}

int filemap_fdatawrite(struct address_space *mapping)
{
	return __filemap_fdatawrite_range(mapping, 0, LONG_MAX, WB_SYNC_ALL);
}

int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end)
{
	return __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
}

int filemap_flush(struct address_space *mapping)
{
	return __filemap_fdatawrite_range(mapping, 0, LONG_MAX, WB_SYNC_NONE);
}

// Waits for the folios under writeback in the range now; writeback started later is not
// waited for.
void __filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
	unsigned long index = (unsigned long)start_byte >> PAGE_SHIFT;
	unsigned long end = (unsigned long)end_byte >> PAGE_SHIFT;
	struct folio_batch fbatch;

	if (end_byte < start_byte)
		return;
	folio_batch_init(&fbatch);
	while (index <= end) {
		unsigned int nr = filemap_get_folios_tag(mapping, &index, end, PAGECACHE_TAG_WRITEBACK, &fbatch);
		if (!nr)
			break;
		for (unsigned int i = 0; i < nr; i++)
			folio_wait_writeback(fbatch.folios[i]);
		folio_batch_release(&fbatch);
		folio_batch_init(&fbatch);
		cond_resched();
		if (!index)
			break;
	}
}

int filemap_check_errors(struct address_space *mapping)
{
	int ret = 0;
	// Tested first: the common case writes nothing.
	if (test_bit(AS_ENOSPC, &mapping->flags) && test_and_clear_bit(AS_ENOSPC, &mapping->flags))
		ret = -ENOSPC;
	if (test_bit(AS_EIO, &mapping->flags) && test_and_clear_bit(AS_EIO, &mapping->flags))
		ret = -EIO;
	return ret;
}

} // extern "C"

static int filemap_check_and_keep_errors(struct address_space *mapping)
{
	if (test_bit(AS_EIO, &mapping->flags))
		return -EIO;
	if (test_bit(AS_ENOSPC, &mapping->flags))
		return -ENOSPC;
	return 0;
}

extern "C" {

int filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
	__filemap_fdatawait_range(mapping, start_byte, end_byte);
	return filemap_check_errors(mapping);
}

int filemap_fdatawait_range_keep_errors(struct address_space *mapping, loff_t start_byte,
					loff_t end_byte)
{
	__filemap_fdatawait_range(mapping, start_byte, end_byte);
	return filemap_check_and_keep_errors(mapping);
}

int filemap_fdatawait_keep_errors(struct address_space *mapping)
{
	return filemap_fdatawait_range_keep_errors(mapping, 0, LONG_MAX);
}

int file_fdatawait_range(struct file *file, loff_t start_byte, loff_t end_byte)
{
	__filemap_fdatawait_range(file->f_mapping, start_byte, end_byte);
	return file_check_and_advance_wb_err(file);
}

} // extern "C"

// Writes the range back for data integrity and waits, unless starting it failed with -EIO;
// a mapping without pages has nothing to write.
static int filemap_write_and_wait_pages(struct address_space *mapping, loff_t lstart, loff_t lend)
{
	if (!mapping->nrpages)
		return 0;
	int err = __filemap_fdatawrite_range(mapping, lstart, lend, WB_SYNC_ALL);
	if (err != -EIO)
		__filemap_fdatawait_range(mapping, lstart, lend);
	return err;
}

extern "C" {

int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
	if (lend < lstart)
		return 0;
	int err = filemap_write_and_wait_pages(mapping, lstart, lend);
	int err2 = filemap_check_errors(mapping);
	return err ? err : err2;
}

int file_write_and_wait_range(struct file *file, loff_t lstart, loff_t lend)
{
	if (lend < lstart)
		return 0;
	int err = filemap_write_and_wait_pages(file->f_mapping, lstart, lend);
	int err2 = file_check_and_advance_wb_err(file);
	return err ? err : err2;
}

bool filemap_range_has_writeback(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
	return range_has_folio(mapping, start_byte, end_byte, [](struct folio *folio) {
		return folio_test_dirty(folio) || folio_test_locked(folio) || folio_test_writeback(folio);
	});
}

void __filemap_set_wb_err(struct address_space *mapping, int err)
{
	errseq_set(&mapping->wb_err, err);
}

// Each open file reports each error once; the legacy bits are cleared so that their callers
// do not report it again.
int file_check_and_advance_wb_err(struct file *file)
{
	struct address_space *mapping = file->f_mapping;
	errseq_t old = READ_ONCE(file->f_wb_err);
	int err = 0;

	if (errseq_check(&mapping->wb_err, old)) {
		spin_guard guard(&file->f_lock);
		err = errseq_check_and_advance(&mapping->wb_err, &file->f_wb_err);
	}
	clear_bit(AS_EIO, &mapping->flags);
	clear_bit(AS_ENOSPC, &mapping->flags);
	return err;
}

} // extern "C"

// ---------------------------------------------------------------------------------------
// Searching for data and holes, and statistics over a range

// Bytes of the entry at the cursor: the folio's size, or the value entry's order.
static size_t seek_entry_size(struct xa_state *xas, void *entry)
{
	if (xa_is_value(entry))
		return PAGE_SIZE << xas_get_order(xas);
	return folio_size(static_cast<struct folio *>(entry));
}

extern "C" {

loff_t mapping_seek_hole_data(struct address_space *mapping, loff_t start, loff_t end, int whence)
{
	XA_STATE(xas, &mapping->i_pages, (unsigned long)start >> PAGE_SHIFT);
	unsigned long max = (unsigned long)(end - 1) >> PAGE_SHIFT;
	bool seek_data = whence == SEEK_DATA;
	void *entry;

	if (end <= start)
		return -ENXIO;

	rcu_read_lock();
	while ((entry = filemap_get_entry_xas(&xas, max, XA_PRESENT))) {
		loff_t pos = (loff_t)xas.xa_index << PAGE_SHIFT;
		// The gap before the entry is a hole.
		if (start < pos) {
			if (!seek_data)
				goto unlock;
			start = pos;
		}
		size_t size = seek_entry_size(&xas, entry);
		pos = round_up((unsigned long)pos + 1, size);
		// Value entries hold data that was evicted; a folio not up to date is a hole
		// (no filesystem here tracks parts of folios).
		bool data = xa_is_value(entry) || folio_test_uptodate(static_cast<struct folio *>(entry));
		if (data != seek_data)
			start = pos;
		if (!xa_is_value(entry))
			folio_put(static_cast<struct folio *>(entry));
		if (start < pos)
			goto unlock;
		if (start >= end)
			break;
		if (size > PAGE_SIZE)
			xas_set(&xas, (unsigned long)pos >> PAGE_SHIFT);
	}
	rcu_read_unlock();
	if (seek_data)
		return -ENXIO;
	return min(start, end);
unlock:
	rcu_read_unlock();
	return min(start, end);
}

void filemap_cachestat(struct address_space *mapping, unsigned long first_index,
		       unsigned long last_index, struct cachestat *cs)
{
	XA_STATE(xas, &mapping->i_pages, first_index);
	void *entry;

	rcu_read_lock();
	xas_for_each(&xas, entry, last_index) {
		if (xas_retry(&xas, entry))
			continue;
		// The entry's pages, clipped to the range.
		unsigned long nr = 1UL << xas_get_order(&xas);
		unsigned long entry_start = xas.xa_index & ~(nr - 1);
		unsigned long from = max(entry_start, first_index);
		unsigned long to = min(entry_start + nr - 1, last_index);
		unsigned long pages = to - from + 1;

		if (xa_is_value(entry)) {
			// Shadows would tell recent evictions apart; none are left by reclaim.
			cs->nr_evicted += pages;
		} else {
			cs->nr_cache += pages;
			if (xas_get_mark(&xas, PAGECACHE_TAG_DIRTY))
				cs->nr_dirty += pages;
			if (xas_get_mark(&xas, PAGECACHE_TAG_WRITEBACK))
				cs->nr_writeback += pages;
		}
		// A long range lets others run now and then.
		if (need_resched()) {
			xas_pause(&xas);
			rcu_read_unlock();
			cond_resched();
			rcu_read_lock();
		}
	}
	rcu_read_unlock();
}

} // extern "C"

// ---------------------------------------------------------------------------------------
// Buffered reads and writes

// The open flag that leaves the access time alone.
static constexpr unsigned int O_NOATIME_FLAG = 0x40000;

static loff_t i_size_read(const struct inode *inode) { return READ_ONCE(inode->i_size); }

// The access time waits for the inode's time helpers: only the flag is honoured so far.
static void file_accessed(struct file *file)
{
	if (file->f_flags & O_NOATIME_FLAG)
		return;
	// Files the kernel made for itself have no path to update through.
	if (file->f_path.mnt && file->f_path.dentry)
		touch_atime(&file->f_path);
}

// Whether pos1 and pos2 fall in the same folio-sized stretch of the file.
static bool pos_same_folio(loff_t pos1, loff_t pos2, const struct folio *folio)
{
	unsigned int shift = PAGE_SHIFT + folio_order(folio);
	return (pos1 >> shift) == (pos2 >> shift);
}

// A file read error: the next windows of this reader are a quarter of the size.
static void shrink_readahead_size_eio(struct file_ra_state *ra) { ra->ra_pages /= 4; }

// Queues the caller's wait entry for the folio's lock; -EIOCBQUEUED while it is still held
// (the entry's owner is woken on unlock), 0 with the lock taken and the entry gone.
static int __folio_lock_async(struct folio *folio, struct wait_page_queue *wait)
{
	wait_queue_head_t *q = folio_waitqueue(folio);
	wait->folio = folio;
	wait->bit_nr = PG_locked;
	spin_irqsave_guard guard(&q->lock);
	list_add_tail(&wait->wait.entry, &q->head);
	folio_set_waiters(folio);
	if (!folio_trylock(folio))
		return -EIOCBQUEUED;
	list_del_init(&wait->wait.entry);
	return 0;
}

extern "C" {

int filemap_read_folio(struct file *file, filler_t filler, struct folio *folio)
{
	// The filler unlocks the folio once its read has completed.
	int error = filler(file, folio);
	if (error)
		return error;
	error = folio_wait_bit_killable(folio, PG_locked);
	if (error)
		return error;
	if (folio_test_uptodate(folio))
		return 0;
	if (file)
		shrink_readahead_size_eio(&file->f_ra);
	return -EIO;
}

void filemap_get_read_batch(struct address_space *mapping, unsigned long index, unsigned long max,
			    struct folio_batch *fbatch)
{
	get_contig_folios(mapping, index, max, fbatch, true);
}

} // extern "C"

// Brings the last folio of a read batch up to date. On AOP_TRUNCATED_PAGE the caller's
// reference is gone.
static int filemap_update_page(struct kiocb *iocb, struct address_space *mapping, struct folio *folio)
	__no_lock_analysis
{
	int error;

	if (iocb->ki_flags & KIOCB_NOWAIT) {
		if (!down_read_trylock(&mapping->invalidate_lock))
			return -EAGAIN;
	} else {
		down_read(&mapping->invalidate_lock);
	}

	if (!folio_trylock(folio)) {
		error = -EAGAIN;
		if (iocb->ki_flags & (KIOCB_NOWAIT | KIOCB_NOIO))
			goto unlock_mapping;
		if (!(iocb->ki_flags & KIOCB_WAITQ)) {
			// Usually readahead started earlier: wait for it without the lock, and
			// look the folio up again.
			up_read(&mapping->invalidate_lock);
			folio_wait_bit_common(folio, PG_locked, TASK_KILLABLE, DROP);
			return AOP_TRUNCATED_PAGE;
		}
		error = __folio_lock_async(folio, iocb->ki_waitq);
		if (error)
			goto unlock_mapping;
	}

	error = AOP_TRUNCATED_PAGE;
	if (!folio->mapping)
		goto unlock;
	error = 0;
	if (folio_test_uptodate(folio))
		goto unlock;
	error = -EAGAIN;
	if (iocb->ki_flags & (KIOCB_NOIO | KIOCB_NOWAIT | KIOCB_WAITQ))
		goto unlock;
	error = filemap_read_folio(iocb->ki_filp, mapping->a_ops->read_folio, folio);
	goto unlock_mapping;
unlock:
	folio_unlock(folio);
unlock_mapping:
	up_read(&mapping->invalidate_lock);
	if (error == AOP_TRUNCATED_PAGE)
		folio_put(folio);
	return error;
}

// Nothing cached and readahead brought nothing: one folio at the position, read now.
static int filemap_create_folio(struct kiocb *iocb, struct folio_batch *fbatch)
{
	struct address_space *mapping = iocb->ki_filp->f_mapping;
	unsigned int min_order = mapping_min_folio_order(mapping);

	struct folio *folio = filemap_alloc_folio(mapping_gfp_mask(mapping), min_order);
	if (!folio)
		return -ENOMEM;
	unsigned long index = ((unsigned long)iocb->ki_pos >> PAGE_SHIFT) & ~((1UL << min_order) - 1);

	int error;
	{
		// Truncation and hole punching cannot instantiate or drop folios meanwhile.
		rwsem_read_guard guard(&mapping->invalidate_lock);
		error = filemap_add_folio(mapping, folio, index, mapping_gfp_mask(mapping) & GFP_KERNEL);
		if (error == -EEXIST)
			error = AOP_TRUNCATED_PAGE;
		if (!error)
			error = filemap_read_folio(iocb->ki_filp, mapping->a_ops->read_folio, folio);
	}
	if (error) {
		folio_put(folio);
		return error;
	}
	folio_batch_add(fbatch, folio);
	return 0;
}

// Fills the batch with the folios for count bytes at the position, at least one of them,
// the last one up to date.
static int filemap_get_pages(struct kiocb *iocb, size_t count, struct folio_batch *fbatch)
{
	struct file *filp = iocb->ki_filp;
	struct address_space *mapping = filp->f_mapping;
	unsigned long index = (unsigned long)iocb->ki_pos >> PAGE_SHIFT;
	unsigned long last_index = (unsigned long)((iocb->ki_pos + (loff_t)count + PAGE_SIZE - 1) >> PAGE_SHIFT);
	struct folio *folio;
	int err = 0;

retry:
	if (fatal_signal_pending(get_current()))
		return -EINTR;
	filemap_get_read_batch(mapping, index, last_index - 1, fbatch);
	if (!folio_batch_count(fbatch)) {
		if (iocb->ki_flags & KIOCB_NOIO)
			return -EAGAIN;
		struct readahead_control rac = readahead_control_for(filp, mapping, index);
		page_cache_sync_ra(&rac, last_index - index);
		filemap_get_read_batch(mapping, index, last_index - 1, fbatch);
	}
	if (!folio_batch_count(fbatch)) {
		if (iocb->ki_flags & (KIOCB_NOWAIT | KIOCB_WAITQ))
			return -EAGAIN;
		err = filemap_create_folio(iocb, fbatch);
		if (err == AOP_TRUNCATED_PAGE)
			goto retry;
		return err;
	}

	folio = fbatch->folios[folio_batch_count(fbatch) - 1];
	if (folio_test_readahead(folio)) {
		if (iocb->ki_flags & KIOCB_NOIO) {
			err = -EAGAIN;
			goto err;
		}
		struct readahead_control rac = readahead_control_for(filp, mapping, folio->index);
		page_cache_async_ra(&rac, folio, last_index - folio->index);
	}
	if (!folio_test_uptodate(folio)) {
		// The folios before it can go to the caller now.
		if ((iocb->ki_flags & KIOCB_WAITQ) && folio_batch_count(fbatch) > 1)
			iocb->ki_flags |= KIOCB_NOWAIT;
		err = filemap_update_page(iocb, mapping, folio);
		if (err)
			goto err;
	}
	return 0;
err:
	if (err < 0)
		folio_put(folio);
	if (likely(--fbatch->nr))
		return 0;
	if (err == AOP_TRUNCATED_PAGE)
		goto retry;
	return err;
}

extern "C" {

ssize_t filemap_read(struct kiocb *iocb, struct iov_iter *iter, ssize_t already_read)
{
	struct file *filp = iocb->ki_filp;
	struct file_ra_state *ra = &filp->f_ra;
	struct address_space *mapping = filp->f_mapping;
	struct inode *inode = mapping->host;
	loff_t maxbytes = inode->i_sb->s_maxbytes;
	struct folio_batch fbatch;
	int error = 0;
	loff_t isize = 0;
	loff_t last_pos = ra->prev_pos;

	if (unlikely(iocb->ki_pos >= maxbytes))
		return 0;
	if (unlikely(!iov_iter_count(iter)))
		return 0;
	if (iov_iter_count(iter) > (size_t)(maxbytes - iocb->ki_pos))
		iter->count = (size_t)(maxbytes - iocb->ki_pos);
	folio_batch_init(&fbatch);

	do {
		cond_resched();
		// With data copied an asynchronous read can no longer be queued.
		if ((iocb->ki_flags & KIOCB_WAITQ) && already_read)
			iocb->ki_flags |= KIOCB_NOWAIT;
		if (unlikely(iocb->ki_pos >= i_size_read(inode)))
			break;

		error = filemap_get_pages(iocb, iov_iter_count(iter), &fbatch);
		if (error < 0)
			break;

		// Read again now the folios are up to date: a truncation meanwhile must not
		// expose what lay beyond the new size.
		isize = i_size_read(inode);
		if (unlikely(iocb->ki_pos >= isize))
			goto put_folios;
		{
			loff_t end_offset = min(isize, iocb->ki_pos + (loff_t)iov_iter_count(iter));

			// A read that goes on inside the folio of the last one marks it once.
			if (!pos_same_folio(iocb->ki_pos, last_pos - 1, fbatch.folios[0]))
				folio_mark_accessed(fbatch.folios[0]);

			for (unsigned int k = 0; k < folio_batch_count(&fbatch); k++) {
				struct folio *folio = fbatch.folios[k];
				size_t fsize = folio_size(folio);
				size_t offset = (size_t)iocb->ki_pos & (fsize - 1);
				size_t bytes = min((size_t)(end_offset - iocb->ki_pos), fsize - offset);

				if (end_offset < folio_pos(folio))
					break;
				if (k > 0)
					folio_mark_accessed(folio);
				size_t copied = copy_page_to_iter(&folio->page, offset, bytes, iter);
				already_read += (ssize_t)copied;
				iocb->ki_pos += (loff_t)copied;
				last_pos = iocb->ki_pos;
				if (copied < bytes) {
					error = -EFAULT;
					break;
				}
			}
		}
put_folios:
		for (unsigned int k = 0; k < folio_batch_count(&fbatch); k++)
			folio_put(fbatch.folios[k]);
		folio_batch_init(&fbatch);
	} while (iov_iter_count(iter) && iocb->ki_pos < isize && !error);

	file_accessed(filp);
	ra->prev_pos = last_pos;
	return already_read ? already_read : error;
}

// Page-cache pages in a pipe: still valid when their folio is still cached and up to date.
static int page_cache_pipe_buf_confirm(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	struct folio *folio = page_folio(buf->page);
	int err = 0;

	folio_lock(folio);
	if (!folio->mapping)
		err = -ENODATA; // truncated meanwhile
	else if (!folio_test_uptodate(folio))
		err = -EIO;
	folio_unlock(folio);
	return err;
}

static void page_cache_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	folio_put(page_folio(buf->page));
}

// Never stolen: the page stays the file's cache while readers of the pipe copy it.
constinit const struct pipe_buf_operations page_cache_pipe_buf_ops = {
	.confirm = page_cache_pipe_buf_confirm,
	.release = page_cache_pipe_buf_release,
	.try_steal = nullptr,
	.get = generic_pipe_buf_get,
};

extern "C" {

size_t splice_folio_into_pipe(struct pipe_inode_info *pipe, struct folio *folio, loff_t fpos,
			      size_t size)
{
	size_t offset = (size_t)(fpos - folio_pos(folio));
	unsigned long page_nr = offset / PAGE_SIZE;
	size_t poff = offset % PAGE_SIZE;
	size_t spliced = 0;

	size = min(size, folio_size(folio) - offset);
	while (spliced < size && !pipe_is_full(pipe)) {
		struct pipe_buffer *buf = pipe_buf(pipe, pipe->head);
		size_t part = min(PAGE_SIZE - poff, size - spliced);

		*buf = {};
		buf->page = folio_page(folio, page_nr);
		buf->offset = (unsigned int)poff;
		buf->len = (unsigned int)part;
		buf->ops = &page_cache_pipe_buf_ops;
		folio_get(folio);
		pipe->head++;
		page_nr++;
		spliced += part;
		poff = 0;
	}
	return spliced;
}

ssize_t filemap_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
			    size_t len, unsigned int)
{
	struct address_space *mapping = in->f_mapping;
	struct inode *inode = mapping->host;
	struct folio_batch fbatch;
	struct kiocb iocb;
	size_t total_spliced = 0, used, npages;
	loff_t isize, end_offset;
	int error = 0;

	if (unlikely(*ppos >= inode->i_sb->s_maxbytes))
		return 0;
	init_sync_kiocb(&iocb, in);
	iocb.ki_pos = *ppos;

	// No more than the pipe has room for.
	used = pipe_occupancy(pipe->head, pipe->tail);
	npages = used < pipe->max_usage ? pipe->max_usage - used : 0;
	len = min(len, npages * PAGE_SIZE);
	folio_batch_init(&fbatch);

	do {
		cond_resched();
		if (*ppos >= i_size_read(inode))
			break;

		iocb.ki_pos = *ppos;
		error = filemap_get_pages(&iocb, len, &fbatch);
		if (error < 0)
			break;

		// Read again now the folios are up to date, as a read does.
		isize = i_size_read(inode);
		if (unlikely(*ppos >= isize))
			break;
		end_offset = min(isize, *ppos + (loff_t)len);

		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
			struct folio *folio = fbatch.folios[i];
			size_t n;

			if (folio_pos(folio) >= end_offset)
				goto out;
			folio_mark_accessed(folio);
			n = min((size_t)(isize - *ppos), len);
			n = splice_folio_into_pipe(pipe, folio, *ppos, n);
			if (!n)
				goto out;
			len -= n;
			total_spliced += n;
			*ppos += (loff_t)n;
			in->f_ra.prev_pos = *ppos;
			if (pipe_is_full(pipe))
				goto out;
		}
		folio_batch_release(&fbatch);
	} while (len);

out:
	folio_batch_release(&fbatch);
	file_accessed(in);
	return total_spliced ? (ssize_t)total_spliced : error;
}

} // extern "C"

// An up-to-date folio holding index, read with filler (the mapping's read_folio when NULL)
// if it is not cached or not up to date; a referenced folio or an error pointer.
static struct folio *do_read_cache_folio(struct address_space *mapping, unsigned long index,
					 filler_t filler, struct file *file, gfp_t gfp)
{
	struct folio *folio;
	int err;

	if (!filler)
		filler = mapping->a_ops->read_folio;
repeat:
	folio = filemap_get_folio(mapping, index);
	if (IS_ERR(folio)) {
		unsigned int min_order = mapping_min_folio_order(mapping);
		folio = filemap_alloc_folio(gfp, min_order);
		if (!folio)
			return static_cast<struct folio *>(ERR_PTR(-ENOMEM));
		err = filemap_add_folio(mapping, folio, index & ~((1UL << min_order) - 1), gfp);
		if (unlikely(err)) {
			folio_put(folio);
			if (err == -EEXIST)
				goto repeat;
			return static_cast<struct folio *>(ERR_PTR(err));
		}
		goto read;
	}
	if (folio_test_uptodate(folio))
		goto out;
	if (!folio_trylock(folio)) {
		folio_wait_bit_common(folio, PG_locked, TASK_UNINTERRUPTIBLE, DROP);
		goto repeat;
	}
	// Truncated while we waited: look again.
	if (!folio->mapping) {
		folio_unlock(folio);
		folio_put(folio);
		goto repeat;
	}
	if (folio_test_uptodate(folio)) {
		folio_unlock(folio);
		goto out;
	}
read:
	err = filemap_read_folio(file, filler, folio);
	if (err) {
		folio_put(folio);
		if (err == AOP_TRUNCATED_PAGE)
			goto repeat;
		return static_cast<struct folio *>(ERR_PTR(err));
	}
out:
	folio_mark_accessed(folio);
	return folio;
}

struct folio *read_cache_folio(struct address_space *mapping, unsigned long index, filler_t filler,
			       struct file *file)
{
	return do_read_cache_folio(mapping, index, filler, file, mapping_gfp_mask(mapping));
}

struct folio *mapping_read_folio_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp)
{
	return do_read_cache_folio(mapping, index, nullptr, nullptr, gfp);
}

// The page of the folio that holds index.
static struct page *page_of_folio(struct folio *folio, unsigned long index)
{
	if (IS_ERR(folio))
		return reinterpret_cast<struct page *>(folio);
	return folio_page(folio, index - folio->index);
}

struct page *read_cache_page(struct address_space *mapping, unsigned long index, filler_t filler,
			     struct file *file)
{
	return page_of_folio(read_cache_folio(mapping, index, filler, file), index);
}

struct page *read_cache_page_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp)
{
	return page_of_folio(mapping_read_folio_gfp(mapping, index, gfp), index);
}

ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	size_t count = iov_iter_count(iter);
	ssize_t retval = 0;

	if (!count)
		return 0;
	if (iocb->ki_flags & KIOCB_DIRECT) {
		struct file *file = iocb->ki_filp;
		struct address_space *mapping = file->f_mapping;
		struct inode *inode = mapping->host;

		// Dirty cached pages of the range must reach the file before it is read around
		// the cache.
		retval = kiocb_write_and_wait(iocb, count);
		if (retval < 0)
			return retval;
		file_accessed(file);

		retval = mapping->a_ops->direct_IO(iocb, iter);
		if (retval >= 0) {
			iocb->ki_pos += retval;
			count -= (size_t)retval;
		}
		if (retval != -EIOCBQUEUED)
			iov_iter_revert(iter, count - iov_iter_count(iter));

		// Done, failed, or at the end of the file: otherwise the rest comes from the
		// cache, counted after what was read directly.
		if (retval < 0 || !count || (inode->i_flags & S_DAX) ||
		    iocb->ki_pos >= i_size_read(inode))
			return retval;
	}
	return filemap_read(iocb, iter, retval);
}

ssize_t generic_perform_write(struct kiocb *iocb, struct iov_iter *i)
{
	struct file *file = iocb->ki_filp;
	loff_t pos = iocb->ki_pos;
	struct address_space *mapping = file->f_mapping;
	const struct address_space_operations *a_ops = mapping->a_ops;
	size_t chunk = PAGE_SIZE << mapping_max_folio_order(mapping);
	long status = 0;
	ssize_t written = 0;

	do {
		struct folio *folio;
		void *fsdata = nullptr;
		size_t bytes = iov_iter_count(i);
		size_t offset, copied;
retry:
		offset = (size_t)pos & (chunk - 1);
		bytes = min(chunk - offset, bytes);
		balance_dirty_pages_ratelimited(mapping);

		// Fault the source in first: the copy below runs with faults off, under the
		// folio lock.
		if (unlikely(fault_in_iov_iter_readable(i, bytes) == bytes)) {
			status = -EFAULT;
			break;
		}
		if (fatal_signal_pending(get_current())) {
			status = -EINTR;
			break;
		}

		status = a_ops->write_begin(file, mapping, pos, (unsigned int)bytes, &folio, &fsdata);
		if (unlikely(status < 0))
			break;

		offset = (size_t)(pos - folio_pos(folio));
		if (bytes > folio_size(folio) - offset)
			bytes = folio_size(folio) - offset;
		copied = copy_page_from_iter_atomic(&folio->page, offset, bytes, i);
		status = a_ops->write_end(file, mapping, pos, (unsigned int)bytes, (unsigned int)copied,
					  folio, fsdata);
		if (unlikely(status != (long)copied)) {
			iov_iter_revert(i, copied - (size_t)max(status, 0L));
			if (unlikely(status < 0))
				break;
		}
		cond_resched();

		if (unlikely(status == 0)) {
			// A short copy was refused: try again with less, down to a page, for what
			// could be copied.
			if (chunk > PAGE_SIZE)
				chunk /= 2;
			if (copied) {
				bytes = copied;
				goto retry;
			}
		} else {
			pos += status;
			written += status;
		}
	} while (iov_iter_count(i));

	if (!written)
		return status;
	iocb->ki_pos += written;
	return written;
}

} // extern "C"

// ---------------------------------------------------------------------------------------
// The cache state of a file's byte range for user space

// Whether the caller may learn what another user's file has cached: it can write the file
// through this descriptor, owns the inode, or could open it for writing.
static bool may_cachestat(struct file *file)
{
	struct inode *inode = file_inode(file);
	struct mnt_idmap *idmap = file->f_path.mnt ? file->f_path.mnt->mnt_idmap : &nop_mnt_idmap;

	if (file->f_mode & FMODE_WRITE)
		return true;
	if (inode_owner_or_capable(idmap, inode))
		return true;
	return inode_permission(idmap, inode, MAY_WRITE) == 0;
}

SYSCALL_DEFINE4(cachestat, unsigned int, fd, struct cachestat_range *, cstat_range,
		struct cachestat *, cstat, unsigned int, flags)
{
	struct cachestat_range csr;
	struct cachestat cs;

	fd_guard f(fdget(fd));
	if (f.empty())
		return -EBADF;
	if (copy_from_user(&csr, cstat_range, sizeof(csr)))
		return -EFAULT;
	if (!may_cachestat(f.file()))
		return -EPERM;
	if (flags != 0)
		return -EINVAL;

	unsigned long first_index = (unsigned long)(csr.off >> PAGE_SHIFT);
	unsigned long last_index =
		csr.len == 0 ? ~0UL : (unsigned long)((csr.off + csr.len - 1) >> PAGE_SHIFT);
	memset(&cs, 0, sizeof(cs));
	filemap_cachestat(f.file()->f_mapping, first_index, last_index, &cs);
	if (copy_to_user(cstat, &cs, sizeof(cs)))
		return -EFAULT;
	return 0;
}

// ---------------------------------------------------------------------------------------
// Writes through a file: buffered, direct, and the synchronous tail

extern "C" void __mark_inode_dirty(struct inode *inode, int flags);

static bool iocb_is_dsync(const struct kiocb *iocb)
{
	struct inode *inode = iocb->ki_filp->f_mapping->host;
	return (iocb->ki_flags & KIOCB_DSYNC) || (inode->i_sb->s_flags & SB_SYNCHRONOUS) ||
	       (inode->i_flags & S_SYNC);
}

extern "C" {

void dio_warn_stale_pagecache(struct file *filp)
{
	static DEFINE_RATELIMIT_STATE(stale_cache_rs, 86400 * HZ, 10);
	char pathbuf[128];
	char *path;

	errseq_set(&filp->f_mapping->wb_err, -EIO);
	if (__ratelimit(&stale_cache_rs)) {
		path = file_path(filp, pathbuf, sizeof(pathbuf));
		if (IS_ERR(path))
			path = const_cast<char *>("(unknown)");
		pr_crit("Page cache invalidation failure on direct I/O.  Possible data corruption "
			"due to collision with buffered I/O!\n");
		pr_crit("File: %s PID: %d Comm: %.20s\n", path, pid_nr(get_current()->thread_pid),
			get_current()->comm);
	}
}

int filemap_invalidate_pages(struct address_space *mapping, loff_t pos, loff_t end, bool nowait)
{
	int ret;

	if (nowait) {
		// Nothing may be waited for: any cached folio in the range is too many.
		if (filemap_range_has_page(mapping, pos, end))
			return -EAGAIN;
	} else {
		ret = filemap_write_and_wait_range(mapping, pos, end);
		if (ret)
			return ret;
	}
	return invalidate_inode_pages2_range(mapping, (unsigned long)(pos >> PAGE_SHIFT),
					     (unsigned long)(end >> PAGE_SHIFT));
}

int kiocb_invalidate_pages(struct kiocb *iocb, size_t count)
{
	struct address_space *mapping = iocb->ki_filp->f_mapping;

	return filemap_invalidate_pages(mapping, iocb->ki_pos, iocb->ki_pos + (loff_t)count - 1,
					iocb->ki_flags & KIOCB_NOWAIT);
}

void kiocb_invalidate_post_direct_write(struct kiocb *iocb, size_t count)
{
	struct address_space *mapping = iocb->ki_filp->f_mapping;

	unsigned long first = (unsigned long)(iocb->ki_pos >> PAGE_SHIFT);
	unsigned long last = (unsigned long)((iocb->ki_pos + (loff_t)count - 1) >> PAGE_SHIFT);

	if (mapping->nrpages && invalidate_inode_pages2_range(mapping, first, last))
		dio_warn_stale_pagecache(iocb->ki_filp);
}

int kiocb_write_and_wait(struct kiocb *iocb, size_t count)
{
	struct address_space *mapping = iocb->ki_filp->f_mapping;
	loff_t pos = iocb->ki_pos;
	loff_t end = pos + (loff_t)count - 1;

	if (iocb->ki_flags & KIOCB_NOWAIT) {
		if (mapping->nrpages &&
		    (xa_marked(&mapping->i_pages, PAGECACHE_TAG_DIRTY) ||
		     xa_marked(&mapping->i_pages, PAGECACHE_TAG_WRITEBACK)) &&
		    filemap_range_has_writeback(mapping, pos, end))
			return -EAGAIN;
		return 0;
	}
	return filemap_write_and_wait_range(mapping, pos, end);
}

int filemap_invalidate_inode(struct inode *inode, bool flush, loff_t start, loff_t end)
{
	struct address_space *mapping = inode->i_mapping;
	unsigned long first = (unsigned long)(start >> PAGE_SHIFT);
	unsigned long last = (unsigned long)(end >> PAGE_SHIFT);
	unsigned long nr = end == LLONG_MAX ? ~0UL : last - first + 1;

	if (!mapping || !mapping->nrpages || end < start)
		goto out;

	// No new folios can come in while the range is emptied.
	down_write(&mapping->invalidate_lock);
	if (mapping->nrpages)
		unmap_mapping_pages(mapping, first, nr, false);
	if (flush)
		__filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
	invalidate_inode_pages2_range(mapping, first, last);
	up_write(&mapping->invalidate_lock);
out:
	return filemap_check_errors(mapping);
}

// Both invalidate locks, the mapping at the lower address first, so that two callers
// locking the same pair cannot deadlock.
void filemap_invalidate_lock_two(struct address_space *mapping1, struct address_space *mapping2)
	__no_lock_analysis
{
	if (mapping1 > mapping2) {
		struct address_space *t = mapping1;
		mapping1 = mapping2;
		mapping2 = t;
	}
	if (mapping1)
		down_write(&mapping1->invalidate_lock);
	if (mapping2 && mapping1 != mapping2)
		down_write(&mapping2->invalidate_lock);
}

void filemap_invalidate_unlock_two(struct address_space *mapping1, struct address_space *mapping2)
	__no_lock_analysis
{
	if (mapping1)
		up_write(&mapping1->invalidate_lock);
	if (mapping2 && mapping1 != mapping2)
		up_write(&mapping2->invalidate_lock);
}

ssize_t generic_file_direct_write(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	size_t write_len = iov_iter_count(from);
	ssize_t written;

	// Cached pages over the range would hide the new data: write them back and drop them.
	// Some that cannot go make the caller write through the cache instead.
	written = kiocb_invalidate_pages(iocb, write_len);
	if (written) {
		if (written == -EBUSY)
			return 0;
		return written;
	}

	written = mapping->a_ops->direct_IO(iocb, from);

	// Readers (or faults) may have brought pages of the range in meanwhile.
	if (written > 0) {
		kiocb_invalidate_post_direct_write(iocb, (size_t)written);
		loff_t pos = iocb->ki_pos + written;
		write_len -= (size_t)written;
		if (pos > READ_ONCE(inode->i_size) && !S_ISBLK(inode->i_mode)) {
			WRITE_ONCE(inode->i_size, pos);
			__mark_inode_dirty(inode,
					   (int)(I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES));
		}
		iocb->ki_pos = pos;
	}
	if (written != -EIOCBQUEUED)
		iov_iter_revert(from, write_len - iov_iter_count(from));
	return written;
}

ssize_t direct_write_fallback(struct kiocb *iocb, struct iov_iter *, ssize_t direct_written,
			      ssize_t buffered_written)
{
	struct address_space *mapping = iocb->ki_filp->f_mapping;
	loff_t pos = iocb->ki_pos - buffered_written;
	loff_t end = iocb->ki_pos - 1;
	int err;

	if (buffered_written < 0)
		return direct_written ? direct_written : buffered_written;

	// What went through the cache must reach the file before the direct write returns,
	// and its pages go so that later direct reads see the same bytes.
	err = filemap_write_and_wait_range(mapping, pos, end);
	if (err < 0) {
		iocb->ki_pos -= buffered_written;
		return direct_written ? direct_written : err;
	}
	invalidate_mapping_pages(mapping, (unsigned long)(pos >> PAGE_SHIFT),
				 (unsigned long)(end >> PAGE_SHIFT));
	return direct_written + buffered_written;
}

ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file->f_mapping->host;
	ssize_t ret;

	ret = file_remove_privs(file);
	if (ret)
		return ret;
	ret = file_update_time(file);
	if (ret)
		return ret;

	if (!(iocb->ki_flags & KIOCB_DIRECT))
		return generic_perform_write(iocb, from);

	ret = generic_file_direct_write(iocb, from);
	// Done when it failed, wrote everything, or the file has no page cache to fall back on.
	if (ret < 0 || !iov_iter_count(from) || (inode->i_flags & S_DAX))
		return ret;
	return direct_write_fallback(iocb, from, ret, generic_perform_write(iocb, from));
}

ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file->f_mapping->host;
	ssize_t ret;

	down_write(&inode->i_rwsem);
	ret = generic_write_checks(iocb, from);
	if (ret > 0)
		ret = __generic_file_write_iter(iocb, from);
	up_write(&inode->i_rwsem);

	// A synchronous write returns once its bytes are stable: data only, unless the file
	// asked for its metadata too.
	if (ret > 0 && iocb_is_dsync(iocb)) {
		int err = vfs_fsync_range(file, iocb->ki_pos - ret, iocb->ki_pos - 1,
					  (iocb->ki_flags & KIOCB_SYNC) ? 0 : 1);
		if (err)
			return err;
	}
	return ret;
}

} // extern "C"
