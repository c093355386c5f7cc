// The page cache: folio state bits and references, the per-file folio index and its lookups,
// and the folio lock with its shared wait table.
#pragma once
#include <orvex/bitops.h>
#include <orvex/fs.h>
#include <orvex/mm.h>
#include <orvex/mm_fault.h>
#include <orvex/mm_types.h>
#include <orvex/page-flags.h>
#include <orvex/wait.h>

// ---------------------------------------------------------------------------------------
// Folio state bits

#define __FOLIO_FLAG(name, bit)                                                          \
	static __always_inline bool folio_test_##name(const struct folio *folio)         \
	{                                                                                \
		return test_bit((bit), &folio->flags);                                   \
	}                                                                                \
	static __always_inline void folio_set_##name(struct folio *folio)                \
	{                                                                                \
		set_bit((bit), &folio->flags);                                           \
	}                                                                                \
	static __always_inline void folio_clear_##name(struct folio *folio)              \
	{                                                                                \
		clear_bit((bit), &folio->flags);                                         \
	}                                                                                \
	static __always_inline void __folio_set_##name(struct folio *folio)              \
	{                                                                                \
		__set_bit((bit), &folio->flags);                                         \
	}                                                                                \
	static __always_inline void __folio_clear_##name(struct folio *folio)            \
	{                                                                                \
		__clear_bit((bit), &folio->flags);                                       \
	}                                                                                \
	static __always_inline bool folio_test_set_##name(struct folio *folio)           \
	{                                                                                \
		return test_and_set_bit((bit), &folio->flags);                           \
	}                                                                                \
	static __always_inline bool folio_test_clear_##name(struct folio *folio)         \
	{                                                                                \
		return test_and_clear_bit((bit), &folio->flags);                         \
	}

__FOLIO_FLAG(locked, PG_locked)
__FOLIO_FLAG(writeback, PG_writeback)
__FOLIO_FLAG(referenced, PG_referenced)
__FOLIO_FLAG(dirty, PG_dirty)
__FOLIO_FLAG(active, PG_active)
__FOLIO_FLAG(workingset, PG_workingset)
__FOLIO_FLAG(waiters, PG_waiters)
__FOLIO_FLAG(private, PG_private)
__FOLIO_FLAG(private_2, PG_private_2)
__FOLIO_FLAG(reclaim, PG_reclaim)
__FOLIO_FLAG(swapbacked, PG_swapbacked)
__FOLIO_FLAG(unevictable, PG_unevictable)
__FOLIO_FLAG(owner_priv_1, PG_owner_priv_1)
#undef __FOLIO_FLAG

static __always_inline void folio_set_lru(struct folio *folio) { set_bit(PG_lru, &folio->flags); }
static __always_inline void __folio_clear_lru(struct folio *folio) { __clear_bit(PG_lru, &folio->flags); }
static __always_inline bool folio_test_clear_lru(struct folio *folio)
{
	return test_and_clear_bit(PG_lru, &folio->flags);
}
// The readahead marker shares its bit with PG_reclaim; it means something only on a folio
// not under writeback.
static __always_inline bool folio_test_readahead(const struct folio *folio)
{
	return test_bit(PG_reclaim, &folio->flags);
}
static __always_inline void folio_set_readahead(struct folio *folio) { set_bit(PG_reclaim, &folio->flags); }
static __always_inline bool folio_test_clear_readahead(struct folio *folio)
{
	return test_and_clear_bit(PG_reclaim, &folio->flags);
}
static __always_inline void __folio_clear_mlocked(struct folio *folio)
{
	__clear_bit(PG_mlocked, &folio->flags);
}

// Up to date is read with acquire ordering, so that the folio's contents written before the
// bit was set are seen by whoever sees the bit.
static __always_inline bool folio_test_uptodate(const struct folio *folio)
{
	return test_bit_acquire(PG_uptodate, &folio->flags);
}
static __always_inline void folio_mark_uptodate(struct folio *folio)
{
	smp_wmb();
	set_bit(PG_uptodate, &folio->flags);
}
static __always_inline void __folio_mark_uptodate(struct folio *folio)
{
	smp_wmb();
	__set_bit(PG_uptodate, &folio->flags);
}
static __always_inline void folio_clear_uptodate(struct folio *folio)
{
	clear_bit(PG_uptodate, &folio->flags);
}

// A HugeTLB folio: the page type of its first tail page.
constexpr unsigned int PGTY_hugetlb = 0xf4;
static __always_inline bool folio_test_hugetlb(const struct folio *folio)
{
	return folio_test_large(folio) && (folio->__page_1.page_type >> 24) == PGTY_hugetlb;
}
static __always_inline bool folio_test_anon(const struct folio *folio)
{
	return ((unsigned long)folio->mapping & PAGE_MAPPING_ANON) != 0;
}
static __always_inline bool folio_mapped(const struct folio *folio)
{
	if (!folio_test_large(folio))
		return __atomic_load_n(&folio->_mapcount.counter, __ATOMIC_RELAXED) >= 0;
	return __atomic_load_n(&folio->_large_mapcount.counter, __ATOMIC_RELAXED) >= 0;
}
static __always_inline size_t folio_size(const struct folio *folio)
{
	return PAGE_SIZE << folio_order(folio);
}
static __always_inline loff_t folio_pos(const struct folio *folio)
{
	return (loff_t)folio->index << PAGE_SHIFT;
}
static __always_inline unsigned long folio_next_index(const struct folio *folio)
{
	return folio->index + (unsigned long)folio_nr_pages(folio);
}
// Whether the folio covers index.
static __always_inline bool folio_contains(const struct folio *folio, unsigned long index)
{
	return index - folio->index < (unsigned long)folio_nr_pages(folio);
}
static __always_inline struct pglist_data *folio_pgdat(const struct folio *folio)
{
	return page_pgdat(&folio->page);
}
static __always_inline struct zone *folio_zone(const struct folio *folio)
{
	return page_zone(&folio->page);
}

// ---------------------------------------------------------------------------------------
// Folio references

__BEGIN_DECLS
// Frees a folio whose last reference has just gone.
void __folio_put(struct folio *folio);
__END_DECLS

static __always_inline int folio_ref_count(const struct folio *folio)
{
	return __atomic_load_n(&folio->_refcount.counter, __ATOMIC_RELAXED);
}
static __always_inline void folio_get(struct folio *folio)
{
	__atomic_fetch_add(&folio->_refcount.counter, 1, __ATOMIC_RELAXED);
}
static __always_inline void folio_ref_add(struct folio *folio, int nr)
{
	__atomic_fetch_add(&folio->_refcount.counter, nr, __ATOMIC_RELAXED);
}
static __always_inline bool folio_ref_sub_and_test(struct folio *folio, int nr)
{
	return __atomic_sub_fetch(&folio->_refcount.counter, nr, __ATOMIC_ACQ_REL) == 0;
}
static __always_inline void folio_ref_sub(struct folio *folio, int nr)
{
	__atomic_fetch_sub(&folio->_refcount.counter, nr, __ATOMIC_RELEASE);
}
// A reference only if the count is not already zero: the folio may be on its way to be freed.
[[nodiscard]] static __always_inline bool folio_try_get(struct folio *folio)
{
	int old = __atomic_load_n(&folio->_refcount.counter, __ATOMIC_RELAXED);
	do {
		if (!old)
			return false;
	} while (!__atomic_compare_exchange_n(&folio->_refcount.counter, &old, old + 1, true,
					      __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
	return true;
}
static __always_inline void folio_put(struct folio *folio)
{
	if (folio_ref_sub_and_test(folio, 1))
		__folio_put(folio);
}
static __always_inline void folio_put_refs(struct folio *folio, int refs)
{
	if (folio_ref_sub_and_test(folio, refs))
		__folio_put(folio);
}

// ---------------------------------------------------------------------------------------
// Mapping flags and the folio order range a file accepts

enum mapping_flags {
	AS_EIO = 0,
	AS_ENOSPC = 1,
	AS_MM_ALL_LOCKS = 2,
	AS_UNEVICTABLE = 3,
	AS_EXITING = 4,
	AS_NO_WRITEBACK_TAGS = 5,
	AS_RELEASE_ALWAYS = 6,
	AS_STABLE_WRITES = 7,
	AS_INACCESSIBLE = 8,
	AS_FOLIO_ORDER_BITS = 5,
	AS_FOLIO_ORDER_MIN = 16,
	AS_FOLIO_ORDER_MAX = AS_FOLIO_ORDER_MIN + AS_FOLIO_ORDER_BITS,
};
constexpr unsigned long AS_FOLIO_ORDER_BITS_MASK = (1UL << AS_FOLIO_ORDER_BITS) - 1;
constexpr unsigned long AS_FOLIO_ORDER_MIN_MASK = AS_FOLIO_ORDER_BITS_MASK << AS_FOLIO_ORDER_MIN;
constexpr unsigned long AS_FOLIO_ORDER_MAX_MASK = AS_FOLIO_ORDER_BITS_MASK << AS_FOLIO_ORDER_MAX;
static_assert(AS_FOLIO_ORDER_MIN_MASK == 0x1f0000 && AS_FOLIO_ORDER_MAX_MASK == 0x3e00000);

// The largest folio the page cache makes: a PMD-sized one.
constexpr unsigned int MAX_PAGECACHE_ORDER = 9;
// Mark numbers of the page-cache index.
constexpr xa_mark_t PAGECACHE_TAG_DIRTY = XA_MARK_0;
constexpr xa_mark_t PAGECACHE_TAG_WRITEBACK = XA_MARK_1;
constexpr xa_mark_t PAGECACHE_TAG_TOWRITE = XA_MARK_2;

static inline gfp_t mapping_gfp_mask(const struct address_space *mapping) { return mapping->gfp_mask; }
static inline void mapping_set_gfp_mask(struct address_space *m, gfp_t mask) { m->gfp_mask = mask; }
static inline unsigned int mapping_min_folio_order(const struct address_space *mapping)
{
	return (unsigned int)((mapping->flags & AS_FOLIO_ORDER_MIN_MASK) >> AS_FOLIO_ORDER_MIN);
}
static inline unsigned int mapping_max_folio_order(const struct address_space *mapping)
{
	return (unsigned int)((mapping->flags & AS_FOLIO_ORDER_MAX_MASK) >> AS_FOLIO_ORDER_MAX);
}
static inline bool mapping_large_folio_support(const struct address_space *mapping)
{
	return mapping_max_folio_order(mapping) > 0;
}
static inline void mapping_set_folio_order_range(struct address_space *mapping, unsigned int min,
						 unsigned int max)
{
	if (max > MAX_PAGECACHE_ORDER)
		max = MAX_PAGECACHE_ORDER;
	if (min > max)
		min = max;
	mapping->flags = (mapping->flags & ~(AS_FOLIO_ORDER_MIN_MASK | AS_FOLIO_ORDER_MAX_MASK)) |
			 ((unsigned long)min << AS_FOLIO_ORDER_MIN) |
			 ((unsigned long)max << AS_FOLIO_ORDER_MAX);
}
static inline void mapping_set_large_folios(struct address_space *mapping)
{
	mapping_set_folio_order_range(mapping, 0, MAX_PAGECACHE_ORDER);
}
static inline bool mapping_exiting(const struct address_space *mapping)
{
	return test_bit(AS_EXITING, &mapping->flags);
}
static inline bool mapping_unevictable(const struct address_space *mapping)
{
	return mapping && test_bit(AS_UNEVICTABLE, &mapping->flags);
}
static inline bool mapping_release_always(const struct address_space *mapping)
{
	return test_bit(AS_RELEASE_ALWAYS, &mapping->flags);
}
// Only one value entry stored in the head, or nothing: the inode reclaimer can take it.
static inline bool mapping_shrinkable(const struct address_space *mapping)
{
	void *head = READ_ONCE(mapping->i_pages.xa_head);
	if (!head)
		return true;
	return xa_is_value(head);
}

// ---------------------------------------------------------------------------------------
// Lookup flags of __filemap_get_folio

typedef unsigned int fgf_t;
constexpr fgf_t PCGET_ACCESSED = 0x1;
constexpr fgf_t PCGET_LOCK = 0x2;
constexpr fgf_t PCGET_CREAT = 0x4;
constexpr fgf_t PCGET_WRITE = 0x8;
constexpr fgf_t PCGET_NOFS = 0x10;
constexpr fgf_t PCGET_NOWAIT = 0x20;
constexpr fgf_t PCGET_FOR_MMAP = 0x40;
constexpr fgf_t PCGET_STABLE = 0x80;
constexpr fgf_t PCGET_WRITEBEGIN = PCGET_LOCK | PCGET_WRITE | PCGET_CREAT | PCGET_STABLE;
static_assert(PCGET_WRITEBEGIN == 0x8e);
constexpr unsigned int PCGET_ORDER_SHIFT = 26;
// The folio order wanted for a new folio of size bytes.
static inline fgf_t fgf_set_order(size_t size)
{
	unsigned int order = get_order(size);
	return order ? (fgf_t)order << PCGET_ORDER_SHIFT : 0;
}

// Positive results of address-space operations.
constexpr int AOP_WRITEPAGE_ACTIVATE = 0x80000;
constexpr int AOP_TRUNCATED_PAGE = 0x80001;

// ---------------------------------------------------------------------------------------
// The folio wait table

constexpr unsigned int PAGE_WAIT_TABLE_BITS = 8;
constexpr unsigned int PAGE_WAIT_TABLE_SIZE = 1U << PAGE_WAIT_TABLE_BITS;
// Wait-entry flags beyond the exclusive and woken ones.
constexpr unsigned int WQ_FLAG_CUSTOM = 0x04; // hand the bit over to this waiter
constexpr unsigned int WQ_FLAG_DONE = 0x08;   // the waker took the bit for this waiter

// One waiter for one bit of one folio.
struct wait_page_queue {
	struct folio *folio;
	int bit_nr;
	wait_queue_entry_t wait;
};

// What a waker passes to the wake function of every entry of the queue.
struct wait_page_key {
	struct folio *folio;
	int bit_nr;
	int page_match;
};

enum behavior {
	EXCLUSIVE = 0, // take the bit, as a lock
	SHARED = 1,    // only wait for the bit to clear
	DROP = 2,      // as SHARED, and drop the caller's reference once queued
};

__BEGIN_DECLS
extern int sysctl_page_lock_unfairness;

wait_queue_head_t *folio_waitqueue(struct folio *folio);
int wake_page_function(wait_queue_entry_t *wait, unsigned int mode, int sync, void *key);
int folio_wait_bit_common(struct folio *folio, int bit_nr, unsigned int state,
			  enum behavior behavior);
void folio_wait_bit(struct folio *folio, int bit_nr);
int folio_wait_bit_killable(struct folio *folio, int bit_nr);
void __folio_lock(struct folio *folio);
int __folio_lock_killable(struct folio *folio);
void folio_unlock(struct folio *folio);
void unlock_page(struct page *page);
void folio_end_read(struct folio *folio, bool success);
void folio_wake_bit(struct folio *folio, int bit_nr);
void folio_end_writeback(struct folio *folio);
void end_page_writeback(struct page *page);
void folio_end_private_2(struct folio *folio);
void folio_wait_private_2(struct folio *folio);
int folio_wait_private_2_killable(struct folio *folio);
void folio_add_wait_queue(struct folio *folio, wait_queue_entry_t *waiter);
__END_DECLS

static __always_inline bool folio_trylock(struct folio *folio)
{
	return !test_and_set_bit_lock(PG_locked, &folio->flags);
}
static __always_inline void folio_lock(struct folio *folio)
{
	if (!folio_trylock(folio))
		__folio_lock(folio);
}
static __always_inline int folio_lock_killable(struct folio *folio)
{
	if (!folio_trylock(folio))
		return __folio_lock_killable(folio);
	return 0;
}
static __always_inline void folio_wait_locked(struct folio *folio)
{
	if (folio_test_locked(folio))
		folio_wait_bit(folio, PG_locked);
}

// ---------------------------------------------------------------------------------------
// Dirty and writeback state

struct writeback_control;
struct bdi_writeback;
typedef int (*writepage_t)(struct folio *folio, struct writeback_control *wbc, void *data);

__BEGIN_DECLS
// The mapping's backing device writes dirty data back (and accounts it).
bool mapping_can_writeback(struct address_space *mapping);
bool folio_mark_dirty(struct folio *folio);
bool filemap_dirty_folio(struct address_space *mapping, struct folio *folio);
bool noop_dirty_folio(struct address_space *mapping, struct folio *folio);
void __folio_mark_dirty(struct folio *folio, struct address_space *mapping, int warn);
void __folio_cancel_dirty(struct folio *folio);
void folio_account_cleaned(struct folio *folio, struct bdi_writeback *wb);
bool folio_clear_dirty_for_io(struct folio *folio);
bool folio_redirty_for_writepage(struct writeback_control *wbc, struct folio *folio);
void __folio_start_writeback(struct folio *folio, bool keep_write);
bool __folio_end_writeback(struct folio *folio);
void folio_wait_writeback(struct folio *folio);
int folio_wait_writeback_killable(struct folio *folio);
void folio_wait_stable(struct folio *folio);
void tag_pages_for_writeback(struct address_space *mapping, unsigned long start, unsigned long end);
struct folio *writeback_iter(struct address_space *mapping, struct writeback_control *wbc,
			     struct folio *folio, int *error);
int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc,
		      writepage_t writepage, void *data);
int do_writepages(struct address_space *mapping, struct writeback_control *wbc);
void page_writeback_init(void);
__END_DECLS

static inline void folio_start_writeback(struct folio *folio) { __folio_start_writeback(folio, false); }
static inline void folio_start_writeback_keepwrite(struct folio *folio)
{
	__folio_start_writeback(folio, true);
}

// ---------------------------------------------------------------------------------------
// The page-cache index

__BEGIN_DECLS
void address_space_init_once(struct address_space *mapping);
struct folio *filemap_alloc_folio(gfp_t gfp, unsigned int order);
int __filemap_add_folio(struct address_space *mapping, struct folio *folio, unsigned long index,
			gfp_t gfp, void **shadowp);
int filemap_add_folio(struct address_space *mapping, struct folio *folio, unsigned long index,
		      gfp_t gfp);
int add_to_page_cache_lru(struct page *page, struct address_space *mapping, unsigned long index,
			  gfp_t gfp);
void *filemap_get_entry(struct address_space *mapping, unsigned long index);
struct folio *__filemap_get_folio(struct address_space *mapping, unsigned long index,
				  fgf_t fgp_flags, gfp_t gfp);
struct page *pagecache_get_page(struct address_space *mapping, unsigned long index,
				fgf_t fgp_flags, gfp_t gfp);
struct page *grab_cache_page_write_begin(struct address_space *mapping, unsigned long index);
unsigned int filemap_get_folios(struct address_space *mapping, unsigned long *start,
				unsigned long end, struct folio_batch *fbatch);
unsigned int filemap_get_folios_tag(struct address_space *mapping, unsigned long *start,
				    unsigned long end, xa_mark_t tag, struct folio_batch *fbatch);
unsigned int filemap_get_folios_contig(struct address_space *mapping, unsigned long *start,
				       unsigned long end, struct folio_batch *fbatch);
unsigned int find_get_entries(struct address_space *mapping, unsigned long *start,
			      unsigned long end, struct folio_batch *fbatch, unsigned long *indices);
unsigned int find_lock_entries(struct address_space *mapping, unsigned long *start,
			       unsigned long end, struct folio_batch *fbatch, unsigned long *indices);
unsigned long page_cache_next_miss(struct address_space *mapping, unsigned long index,
				   unsigned long max_scan);
unsigned long page_cache_prev_miss(struct address_space *mapping, unsigned long index,
				   unsigned long max_scan);
bool filemap_range_has_page(struct address_space *mapping, loff_t start_byte, loff_t end_byte);
void __filemap_remove_folio(struct folio *folio, void *shadow);
void filemap_remove_folio(struct folio *folio);
void delete_from_page_cache_batch(struct address_space *mapping, struct folio_batch *fbatch);
void filemap_free_folio(struct address_space *mapping, struct folio *folio);
void replace_page_cache_folio(struct folio *old_folio, struct folio *new_folio);
bool filemap_release_folio(struct folio *folio, gfp_t gfp);
void pagecache_init(void);
__END_DECLS

// ---------------------------------------------------------------------------------------
// Truncation and invalidation of the cache. Byte ranges are inclusive, lend -1 reaching to
// the end of the file; index ranges are inclusive too.

__BEGIN_DECLS
void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(struct address_space *mapping, loff_t lstart);
// At eviction: marks the mapping exiting and removes everything.
void truncate_inode_pages_final(struct address_space *mapping);
void truncate_pagecache(struct inode *inode, loff_t newsize);
void truncate_setsize(struct inode *inode, loff_t newsize);
// A hole punch: unmaps the whole pages of the hole (keeping private copies), then truncates.
void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend);
// Write-protects the folio that straddled the old end of file when the extension makes a
// new hole block in it.
void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to);
// 0, or -EIO when the folio no longer belongs to the mapping.
int truncate_inode_folio(struct address_space *mapping, struct folio *folio);
// False when a partially truncated large folio could not be split and stays dirty.
bool truncate_inode_partial_folio(struct folio *folio, loff_t lstart, loff_t lend);
void folio_invalidate(struct folio *folio, size_t offset, size_t length);
// 0, -EINVAL without a mapping, -EIO for a host that is no regular file or a folio that left.
int generic_error_remove_folio(struct address_space *mapping, struct folio *folio);
// 1 when the locked folio was removed, else 0.
long mapping_evict_folio(struct address_space *mapping, struct folio *folio);
// Entries invalidated; folios that stay are counted in *nr_failed when it is given.
unsigned long mapping_try_invalidate(struct address_space *mapping, unsigned long start,
				     unsigned long end, unsigned long *nr_failed);
unsigned long invalidate_mapping_pages(struct address_space *mapping, unsigned long start,
				       unsigned long end);
// 0, -EBUSY when some folio stayed, or the error of laundering a dirty one.
int invalidate_inode_pages2_range(struct address_space *mapping, unsigned long start,
				  unsigned long end);
int invalidate_inode_pages2(struct address_space *mapping);
// Removes a locked, clean folio nobody else holds from its mapping: 1 when it went, else 0.
long remove_mapping(struct address_space *mapping, struct folio *folio);
__END_DECLS

// ---------------------------------------------------------------------------------------
// Writing back ranges, waiting for them, and writeback errors

__BEGIN_DECLS
int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode);
int filemap_fdatawrite_wbc(struct address_space *mapping, struct writeback_control *wbc);
int filemap_fdatawrite(struct address_space *mapping);
int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end);
int filemap_flush(struct address_space *mapping);
void __filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte);
int filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte);
int filemap_fdatawait_range_keep_errors(struct address_space *mapping, loff_t start_byte,
					loff_t end_byte);
int filemap_fdatawait_keep_errors(struct address_space *mapping);
int file_fdatawait_range(struct file *file, loff_t start_byte, loff_t end_byte);
int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend);
int file_write_and_wait_range(struct file *file, loff_t lstart, loff_t lend);
bool filemap_range_has_writeback(struct address_space *mapping, loff_t start_byte, loff_t end_byte);
int filemap_check_errors(struct address_space *mapping);
void __filemap_set_wb_err(struct address_space *mapping, int err);
int file_check_and_advance_wb_err(struct file *file);
__END_DECLS

// Records a writeback error on the mapping: in its error sequence for every open file, and
// in the legacy bit for whichever caller checks first.
static inline void mapping_set_error(struct address_space *mapping, int error)
{
	if (!error)
		return;
	__filemap_set_wb_err(mapping, error);
	if (error == -ENOSPC)
		set_bit(AS_ENOSPC, &mapping->flags);
	else
		set_bit(AS_EIO, &mapping->flags);
}
// The cursor of a file opened now: errors already seen by some file are not reported again.
static inline errseq_t filemap_sample_wb_err(struct address_space *mapping)
{
	return errseq_sample(&mapping->wb_err);
}

// ---------------------------------------------------------------------------------------
// Searching the cache for data and holes, and its statistics over a range

struct cachestat;

__BEGIN_DECLS
// The offset of the next data or hole at or after start and before end, or -ENXIO.
loff_t mapping_seek_hole_data(struct address_space *mapping, loff_t start, loff_t end, int whence);
// Adds the counts of the pages first_index to last_index to cs.
void filemap_cachestat(struct address_space *mapping, unsigned long first_index,
		       unsigned long last_index, struct cachestat *cs);
__END_DECLS

// ---------------------------------------------------------------------------------------
// Buffered reads and writes

struct kiocb;
struct iov_iter;
// Reads a locked folio; unlocks it when the read completes.
typedef int (*filler_t)(struct file *file, struct folio *folio);

__BEGIN_DECLS
// Holds back a task that dirties the page cache faster than it can be written back.
void balance_dirty_pages_ratelimited(struct address_space *mapping);
int filemap_read_folio(struct file *file, filler_t filler, struct folio *folio);
// Folios and pages of a mapping read for the kernel's own use (metadata and the like).
struct folio *read_cache_folio(struct address_space *mapping, unsigned long index, filler_t filler,
			       struct file *file);
struct folio *mapping_read_folio_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp);
struct page *read_cache_page(struct address_space *mapping, unsigned long index, filler_t filler,
			     struct file *file);
struct page *read_cache_page_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp);
void filemap_get_read_batch(struct address_space *mapping, unsigned long index, unsigned long max,
			    struct folio_batch *fbatch);
ssize_t filemap_read(struct kiocb *iocb, struct iov_iter *iter, ssize_t already_read);
ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter);
// Mapping a page-cache file: 0, -ENOEXEC without a way to read its folios, -EINVAL for a
// shared writable mapping of a read-only one.
int generic_file_mmap(struct file *file, struct vm_area_struct *vma);
int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma);
// The operations of a page-cache file's mappings: the fault, fault-around over the pages
// start_pgoff to end_pgoff, and making a shared page writable.
extern const struct vm_operations_struct generic_file_vm_ops;
vm_fault_t filemap_fault(struct vm_fault *vmf);
vm_fault_t filemap_map_pages(struct vm_fault *vmf, unsigned long start_pgoff,
			     unsigned long end_pgoff);
vm_fault_t filemap_page_mkwrite(struct vm_fault *vmf);
// A fault's wait for a folio lock: 0 with the lock held, or VM_FAULT_RETRY.
vm_fault_t __folio_lock_or_retry(struct folio *folio, struct vm_fault *vmf);
ssize_t generic_perform_write(struct kiocb *iocb, struct iov_iter *i);
ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
// Invalidating a range under the mapping's invalidate_lock, written back first with flush.
int filemap_invalidate_inode(struct inode *inode, bool flush, loff_t start, loff_t end);
void filemap_invalidate_lock_two(struct address_space *mapping1, struct address_space *mapping2);
void filemap_invalidate_unlock_two(struct address_space *mapping1, struct address_space *mapping2);
struct pipe_inode_info;
// The cached bytes from *ppos into the pipe, as references to the cache's own pages.
ssize_t filemap_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
			    size_t len, unsigned int flags);
size_t splice_folio_into_pipe(struct pipe_inode_info *pipe, struct folio *folio, loff_t fpos,
			      size_t size);
// As above with i_rwsem held and the write checked by the caller.
ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
// Bytes written around the page cache; 0 asks the caller to write buffered.
ssize_t generic_file_direct_write(struct kiocb *iocb, struct iov_iter *from);
// Completes a direct write whose rest went through the page cache: both counts together.
ssize_t direct_write_fallback(struct kiocb *iocb, struct iov_iter *iter, ssize_t direct_written,
			      ssize_t buffered_written);
int filemap_invalidate_pages(struct address_space *mapping, loff_t pos, loff_t end, bool nowait);
int kiocb_invalidate_pages(struct kiocb *iocb, size_t count);
void kiocb_invalidate_post_direct_write(struct kiocb *iocb, size_t count);
int kiocb_write_and_wait(struct kiocb *iocb, size_t count);
void dio_warn_stale_pagecache(struct file *filp);
__END_DECLS

// A folio found at index, without lock or allocation: a referenced folio or an error.
static inline struct folio *filemap_get_folio(struct address_space *mapping, unsigned long index)
{
	return __filemap_get_folio(mapping, index, 0, 0);
}
static inline struct folio *filemap_lock_folio(struct address_space *mapping, unsigned long index)
{
	return __filemap_get_folio(mapping, index, PCGET_LOCK, 0);
}
