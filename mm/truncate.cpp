// Truncation and invalidation of the page cache. Truncation takes every folio of a range
// out of the cache and out of every process's page tables, zeroing the covered part of a
// folio that straddles an end and cancelling dirty data; invalidation takes out only what can
// go without losing anything (clean, unmapped folios nobody holds), or, in its stronger
// form, unmaps and launders dirty and mapped folios first and reports those that stayed.
// Shadow entries of the range go too. Callers hold the mapping's invalidate_lock for
// writing, so that no fault or read brings folios back into the range meanwhile.
#define pr_fmt(fmt) "truncate: " fmt
#include <orvex/pagemap.h>
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/mmu_gather.h>
#include <orvex/printk.h>
#include <orvex/rmap.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/swap.h>
#include "mm/filemap_internal.h"

// tmpfs keeps its own value entries (swap entries) and maps huge folios across the end of
// file; its mappings are told apart by their operations.
extern "C" bool shmem_mapping(struct address_space *mapping);

namespace {

// A folio of this mapping was written to its blocks (the filesystem's own mark).
constexpr int PG_mappedtodisk = PG_owner_2;

bool folio_needs_release(struct folio *folio)
{
	struct address_space *mapping = folio->mapping;
	return folio_test_private(folio) || folio_test_private_2(folio) ||
	       (mapping && mapping_release_always(mapping));
}

void folio_zero_range(struct folio *folio, size_t offset, size_t length)
{
	while (length) {
		struct page *page = folio_page(folio, offset >> PAGE_SHIFT);
		size_t in_page = offset & (PAGE_SIZE - 1);
		size_t n = min(length, PAGE_SIZE - in_page);
		memset(static_cast<char *>(page_address(page)) + in_page, 0, n);
		offset += n;
		length -= n;
	}
}

// Clears the slot at index when it still holds this very value entry.
void clear_shadow_entry(struct address_space *mapping, unsigned long index, void *entry)
{
	XA_STATE(xas, &mapping->i_pages, index);
	if (xas_load(&xas) != entry)
		return;
	xas_store(&xas, nullptr);
}

// Removes the batch's value entries from the cache, leaving the batch as it is.
void clear_shadow_entries(struct address_space *mapping, struct folio_batch *fbatch,
			  unsigned long *indices)
{
	if (shmem_mapping(mapping))
		return;
	filemap_removal_lock(mapping);
	for (unsigned int i = 0; i < folio_batch_count(fbatch); i++) {
		struct folio *folio = fbatch->folios[i];
		if (xa_is_value(folio))
			clear_shadow_entry(mapping, indices[i], folio);
	}
	filemap_removal_unlock(mapping);
}

// Removes the batch's value entries from the cache and from the batch, whose folios move to
// its front.
void truncate_folio_batch_exceptionals(struct address_space *mapping, struct folio_batch *fbatch,
				       unsigned long *indices)
{
	if (shmem_mapping(mapping))
		return;
	unsigned int nr = folio_batch_count(fbatch), i = 0;
	while (i < nr && !xa_is_value(fbatch->folios[i]))
		i++;
	if (i == nr)
		return;
	filemap_removal_lock(mapping);
	unsigned int j = i;
	for (; i < nr; i++) {
		struct folio *folio = fbatch->folios[i];
		if (!xa_is_value(folio)) {
			fbatch->folios[j++] = folio;
			continue;
		}
		clear_shadow_entry(mapping, indices[i], folio);
	}
	filemap_removal_unlock(mapping);
	fbatch->nr = (u8)j;
}

// Takes a locked folio out of every page table, drops its private state and cancels its
// dirty state.
void truncate_cleanup_folio(struct folio *folio)
{
	if (folio_mapped(folio))
		unmap_mapping_folio(folio);
	if (folio_needs_release(folio))
		folio_invalidate(folio, 0, folio_size(folio));
	// Cancelled after the invalidation: a filesystem may look at the dirty bit there.
	__folio_cancel_dirty(folio);
	clear_bit(PG_mappedtodisk, &folio->flags);
}

// Large folios are not split in this system: a split always fails, and the callers take
// their fallback.
int split_folio(struct folio *) { return -EBUSY; }

// The locked folio, with its only reference now the caller's, freed from its cache: the
// page cache's references are dropped together once nobody else holds one.
bool folio_ref_freeze(struct folio *folio, int count)
{
	int expected = count;
	return __atomic_compare_exchange_n(&folio->_refcount.counter, &expected, 0, false,
					   __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

void folio_ref_unfreeze(struct folio *folio, int count)
{
	__atomic_store_n(&folio->_refcount.counter, count, __ATOMIC_RELEASE);
}

// A dirty folio of a mapping that can launder it is written out first; 0 for every other.
int do_launder_folio(struct address_space *mapping, struct folio *folio)
{
	if (!folio_test_dirty(folio))
		return 0;
	if (folio->mapping != mapping || !mapping->a_ops || !mapping->a_ops->launder_folio)
		return 0;
	return mapping->a_ops->launder_folio(folio);
}

// The last step of the strong invalidation: the folio goes unless it left the mapping, its
// private data stays, or it became dirty again meanwhile.
bool invalidate_complete_folio2(struct address_space *mapping, struct folio *folio)
{
	if (folio->mapping != mapping)
		return false;
	if (!filemap_release_folio(folio, GFP_KERNEL))
		return false;
	filemap_removal_lock(mapping);
	if (folio_test_dirty(folio)) {
		filemap_removal_unlock(mapping);
		return false;
	}
	BUG_ON(folio_test_private(folio) || folio_test_private_2(folio));
	__filemap_remove_folio(folio, nullptr);
	filemap_removal_unlock(mapping);
	filemap_free_folio(mapping, folio);
	return true;
}

} // namespace

extern "C" {

void folio_invalidate(struct folio *folio, size_t offset, size_t length)
{
	const struct address_space_operations *aops = folio->mapping ? folio->mapping->a_ops : nullptr;
	if (aops && aops->invalidate_folio)
		aops->invalidate_folio(folio, offset, length);
}

int truncate_inode_folio(struct address_space *mapping, struct folio *folio)
{
	if (folio->mapping != mapping)
		return -EIO;
	truncate_cleanup_folio(folio);
	filemap_remove_folio(folio);
	return 0;
}

bool truncate_inode_partial_folio(struct folio *folio, loff_t lstart, loff_t lend)
{
	loff_t pos = folio_pos(folio);
	size_t size = folio_size(folio);
	size_t offset = pos < lstart ? (size_t)(lstart - pos) : 0;
	size_t length;

	if ((u64)pos + size <= (u64)lend)
		length = size - offset;
	else
		length = (size_t)(lend + 1 - pos) - offset;

	folio_wait_writeback(folio);
	if (length == size) {
		truncate_inode_folio(folio->mapping, folio);
		return true;
	}
	if (!test_bit(AS_INACCESSIBLE, &folio->mapping->flags))
		folio_zero_range(folio, offset, length);
	if (folio_needs_release(folio))
		folio_invalidate(folio, offset, length);
	if (!folio_test_large(folio))
		return true;
	if (split_folio(folio) == 0)
		return true;
	// Not split: mapped at page size from now on, so that an access beyond the end of file
	// still faults (tmpfs maps huge folios across its end on purpose).
	if (!shmem_mapping(folio->mapping) && folio_mapped(folio)) {
		try_to_unmap(folio, (enum ttu_flags)(TTU_SPLIT_HUGE_PMD | TTU_IGNORE_MLOCK | TTU_SYNC));
		WARN_ON_ONCE(folio_mapped(folio));
	}
	if (folio_test_dirty(folio))
		return false;
	truncate_inode_folio(folio->mapping, folio);
	return true;
}

int generic_error_remove_folio(struct address_space *mapping, struct folio *folio)
{
	if (!mapping)
		return -EINVAL;
	// Only regular files: a directory's or a link's cache may be read without its lock.
	if (!S_ISREG(mapping->host->i_mode))
		return -EIO;
	return truncate_inode_folio(mapping, folio);
}

long remove_mapping(struct address_space *mapping, struct folio *folio)
{
	BUG_ON(!folio_test_locked(folio));
	int refs = 1 + (int)folio_nr_pages(folio);

	filemap_removal_lock(mapping);
	// The cache's references and the caller's, no other: nobody maps or holds the folio,
	// and no lookup can take a new reference once the count is frozen at zero.
	if (!folio_ref_freeze(folio, refs)) {
		filemap_removal_unlock(mapping);
		return 0;
	}
	if (folio_test_dirty(folio)) {
		folio_ref_unfreeze(folio, refs);
		filemap_removal_unlock(mapping);
		return 0;
	}
	void (*free_folio)(struct folio *) = mapping->a_ops ? mapping->a_ops->free_folio : nullptr;
	__filemap_remove_folio(folio, nullptr);
	filemap_removal_unlock(mapping);
	if (free_folio)
		free_folio(folio);
	folio_ref_unfreeze(folio, 1);
	return 1;
}

long mapping_evict_folio(struct address_space *mapping, struct folio *folio)
{
	if (!mapping)
		return 0;
	if (folio_test_dirty(folio) || folio_test_writeback(folio))
		return 0;
	// The cache's references, the caller's and one for private data: any more is a
	// mapping or a holder.
	long limit = folio_nr_pages(folio) + 1 + (folio_test_private(folio) ? 1 : 0);
	if (folio_ref_count(folio) > limit)
		return 0;
	if (!filemap_release_folio(folio, 0))
		return 0;
	return remove_mapping(mapping, folio);
}

void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
	unsigned long indices[PAGEVEC_SIZE];
	struct folio_batch fbatch;
	struct folio *folio;
	unsigned long start, end, index;
	bool same_folio;

	if (!mapping->nrpages && !mapping->i_pages.xa_head)
		return;

	// Whole pages from start up to, not including, end.
	start = (unsigned long)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
	end = lend == -1 ? ~0UL : (unsigned long)((lend + 1) >> PAGE_SHIFT);

	folio_batch_init(&fbatch);
	index = start;
	while (index < end && find_lock_entries(mapping, &index, end - 1, &fbatch, indices)) {
		truncate_folio_batch_exceptionals(mapping, &fbatch, indices);
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++)
			truncate_cleanup_folio(fbatch.folios[i]);
		delete_from_page_cache_batch(mapping, &fbatch);
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++)
			folio_unlock(fbatch.folios[i]);
		folio_batch_release(&fbatch);
		cond_resched();
	}

	// The folios that straddle lstart and lend: zeroed where covered, or taken whole.
	same_folio = (lstart >> PAGE_SHIFT) == (lend >> PAGE_SHIFT);
	folio = __filemap_get_folio(mapping, (unsigned long)(lstart >> PAGE_SHIFT), PCGET_LOCK, 0);
	if (!IS_ERR(folio)) {
		same_folio = (u64)lend < (u64)(folio_pos(folio) + (loff_t)folio_size(folio));
		if (!truncate_inode_partial_folio(folio, lstart, lend)) {
			start = folio_next_index(folio);
			if (same_folio)
				end = folio->index;
		}
		folio_unlock(folio);
		folio_put(folio);
	}
	if (!same_folio) {
		folio = __filemap_get_folio(mapping, (unsigned long)(lend >> PAGE_SHIFT), PCGET_LOCK, 0);
		if (!IS_ERR(folio)) {
			if (!truncate_inode_partial_folio(folio, lstart, lend))
				end = folio->index;
			folio_unlock(folio);
			folio_put(folio);
		}
	}

	// What the fast pass left (locked or under writeback), waited for, until nothing is
	// left.
	index = start;
	while (index < end) {
		cond_resched();
		if (!find_get_entries(mapping, &index, end - 1, &fbatch, indices)) {
			if (index == start)
				break;
			index = start;
			continue;
		}
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
			folio = fbatch.folios[i];
			if (xa_is_value(folio))
				continue;
			folio_lock(folio);
			folio_wait_writeback(folio);
			// A folio that left the mapping meanwhile is someone else's now.
			truncate_inode_folio(mapping, folio);
			folio_unlock(folio);
		}
		truncate_folio_batch_exceptionals(mapping, &fbatch, indices);
		folio_batch_remove_exceptionals(&fbatch);
		folio_batch_release(&fbatch);
	}
}

void truncate_inode_pages(struct address_space *mapping, loff_t lstart)
{
	truncate_inode_pages_range(mapping, lstart, (loff_t)-1);
}

void truncate_inode_pages_final(struct address_space *mapping)
{
	set_bit(AS_EXITING, &mapping->flags);
	if (mapping->nrpages || mapping->i_pages.xa_head) {
		// Every change made by someone who did not see the exiting mark is complete
		// once the lock has been taken once.
		xa_lock_irq(&mapping->i_pages);
		xa_unlock_irq(&mapping->i_pages);
	}
	truncate_inode_pages(mapping, 0);
}

void truncate_pagecache(struct inode *inode, loff_t newsize)
{
	struct address_space *mapping = inode->i_mapping;
	loff_t holebegin = (loff_t)round_up((u64)newsize, PAGE_SIZE);

	// Private copies go too: they show data beyond the new end of file.
	unmap_mapping_range(mapping, holebegin, 0, 1);
	truncate_inode_pages(mapping, newsize);
	// Private copies made from folios that were being truncated meanwhile.
	unmap_mapping_range(mapping, holebegin, 0, 1);
}

void truncate_setsize(struct inode *inode, loff_t newsize)
{
	loff_t oldsize = inode->i_size;

	WRITE_ONCE(inode->i_size, newsize);
	if (newsize > oldsize)
		pagecache_isize_extended(inode, oldsize, newsize);
	truncate_pagecache(inode, newsize);
}

void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend)
{
	struct address_space *mapping = inode->i_mapping;
	loff_t unmap_start = (loff_t)round_up((u64)lstart, PAGE_SIZE);
	loff_t unmap_end = (loff_t)round_down((u64)(lend + 1), PAGE_SIZE) - 1;

	// Only whole pages of the hole are unmapped, and private copies stay: a hole punch
	// does not take back what a process copied.
	if ((u64)unmap_end > (u64)unmap_start)
		unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
	truncate_inode_pages_range(mapping, lstart, lend);
}

void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to)
{
	unsigned long bsize = 1UL << inode->i_blkbits;

	WARN_ON(to > inode->i_size);
	if (from >= to || bsize >= PAGE_SIZE)
		return;
	// No block of the straddling page lies beyond the old end, up to the new one.
	loff_t rounded_from = (loff_t)round_up((u64)from, bsize);
	if (to <= rounded_from || !(rounded_from & (PAGE_SIZE - 1)))
		return;
	struct folio *folio = filemap_lock_folio(inode->i_mapping, (unsigned long)(from >> PAGE_SHIFT));
	if (IS_ERR(folio))
		return;
	// The next write through a mapping faults, so that the filesystem can allocate the
	// new block; what was written through one stays dirty.
	if (folio_mkclean(folio))
		folio_mark_dirty(folio);
	folio_unlock(folio);
	folio_put(folio);
}

unsigned long mapping_try_invalidate(struct address_space *mapping, unsigned long start,
				     unsigned long end, unsigned long *nr_failed)
{
	unsigned long indices[PAGEVEC_SIZE];
	struct folio_batch fbatch;
	unsigned long index = start;
	unsigned long count = 0;
	bool xa_has_values = false;

	folio_batch_init(&fbatch);
	while (find_lock_entries(mapping, &index, end, &fbatch, indices)) {
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
			struct folio *folio = fbatch.folios[i];
			if (xa_is_value(folio)) {
				xa_has_values = true;
				count++;
				continue;
			}
			long ret = mapping_evict_folio(mapping, folio);
			folio_unlock(folio);
			// Left in place: reclaim should take it soon.
			if (!ret) {
				deactivate_file_folio(folio);
				if (nr_failed)
					(*nr_failed)++;
			}
			count += (unsigned long)ret;
		}
		if (xa_has_values)
			clear_shadow_entries(mapping, &fbatch, indices);
		folio_batch_remove_exceptionals(&fbatch);
		folio_batch_release(&fbatch);
		cond_resched();
	}
	return count;
}

unsigned long invalidate_mapping_pages(struct address_space *mapping, unsigned long start,
				       unsigned long end)
{
	return mapping_try_invalidate(mapping, start, end, nullptr);
}

int invalidate_inode_pages2_range(struct address_space *mapping, unsigned long start,
				  unsigned long end)
{
	unsigned long indices[PAGEVEC_SIZE];
	struct folio_batch fbatch;
	unsigned long index = start;
	bool did_range_unmap = false, xa_has_values = false;
	int ret = 0;

	if (!mapping->nrpages && !mapping->i_pages.xa_head)
		return 0;

	folio_batch_init(&fbatch);
	while (find_get_entries(mapping, &index, end, &fbatch, indices)) {
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
			struct folio *folio = fbatch.folios[i];
			if (xa_is_value(folio)) {
				xa_has_values = true;
				continue;
			}
			// One unmap of the rest of the range at the first mapped folio; private
			// copies stay.
			if (!did_range_unmap && folio_mapped(folio)) {
				unmap_mapping_pages(mapping, indices[i], 1 + end - indices[i], false);
				did_range_unmap = true;
			}
			folio_lock(folio);
			if (folio->mapping != mapping) {
				folio_unlock(folio);
				continue;
			}
			folio_wait_writeback(folio);
			if (folio_mapped(folio))
				unmap_mapping_folio(folio);
			BUG_ON(folio_mapped(folio));
			int ret2 = do_launder_folio(mapping, folio);
			if (ret2 == 0 && !invalidate_complete_folio2(mapping, folio))
				ret2 = -EBUSY;
			if (ret2 < 0)
				ret = ret2;
			folio_unlock(folio);
		}
		if (xa_has_values)
			clear_shadow_entries(mapping, &fbatch, indices);
		folio_batch_remove_exceptionals(&fbatch);
		folio_batch_release(&fbatch);
		cond_resched();
	}
	return ret;
}

int invalidate_inode_pages2(struct address_space *mapping)
{
	return invalidate_inode_pages2_range(mapping, 0, ~0UL);
}

} // extern "C"
