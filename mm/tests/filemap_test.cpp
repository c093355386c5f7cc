// The page-cache index and the folio lock: insertion and its errors, single, batch, tag and
// contiguous lookups, hole scans, removal with its statistics, and the wait table's waking,
// hand-off and interrupted waits.
#include <testing/ktest/ktest.h>
#include <orvex/completion.h>
#include <orvex/err.h>
#include <orvex/kthread.h>
#include <orvex/mm_fault.h>
#include <orvex/rwsem.h>
#include <orvex/pagemap.h>
#include <orvex/preempt.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/signal.h>
#include <orvex/smp.h>
#include <orvex/swap.h>
#include <orvex/vmstat.h>
#include <uapi/cachestat.h>

#include "mm/tests/filemap_fixture.h"

KTEST_SUITE(filemap, KTEST_LATE);

namespace {

long file_pages() { return node_stat(NR_FILE_PAGES); }
long inactive_file_pages() { return node_stat(NR_INACTIVE_FILE); }

} // namespace

// Insertion takes one reference per page and the batch's one; a second folio at the same
// index is refused and left as it came.
KTEST(filemap, insert_and_lookup)
{
	long base = file_pages();
	{
		test_mapping tm;
		struct folio *folio = filemap_alloc_folio(GFP_KERNEL, 0);
		KTEST_ASSERT_TRUE(t, folio != nullptr);
		KTEST_ASSERT_EQ(t, filemap_add_folio(&tm.mapping, folio, 5, GFP_KERNEL), 0);
		KTEST_EXPECT_TRUE(t, folio_test_locked(folio));
		KTEST_EXPECT_EQ(t, folio->mapping, &tm.mapping);
		KTEST_EXPECT_EQ(t, folio->index, 5u);
		KTEST_EXPECT_EQ(t, folio_ref_count(folio), 3);
		KTEST_EXPECT_EQ(t, tm.mapping.nrpages, 1u);
		KTEST_EXPECT_EQ(t, file_pages(), base + 1);
		folio_unlock(folio);

		struct folio *dup = filemap_alloc_folio(GFP_KERNEL, 0);
		KTEST_ASSERT_TRUE(t, dup != nullptr);
		KTEST_EXPECT_EQ(t, filemap_add_folio(&tm.mapping, dup, 5, GFP_KERNEL), -EEXIST);
		KTEST_EXPECT_FALSE(t, folio_test_locked(dup));
		KTEST_EXPECT_TRUE(t, dup->mapping == nullptr);
		KTEST_EXPECT_EQ(t, folio_ref_count(dup), 1);
		KTEST_EXPECT_FALSE(t, folio_test_lru(dup));
		KTEST_EXPECT_EQ(t, tm.mapping.nrpages, 1u);
		KTEST_EXPECT_EQ(t, file_pages(), base + 1);
		folio_put(dup);

		// Lookups hand out a reference to the same folio; a miss is -ENOENT.
		struct folio *found = filemap_get_folio(&tm.mapping, 5);
		KTEST_ASSERT_TRUE(t, found == folio);
		KTEST_EXPECT_EQ(t, folio_ref_count(folio), 4);
		folio_put(found);
		KTEST_EXPECT_EQ(t, PTR_ERR(filemap_get_folio(&tm.mapping, 6)), -ENOENT);
		KTEST_EXPECT_EQ(t, filemap_get_entry(&tm.mapping, 6), nullptr);

		// A locked lookup that may not wait gives -EAGAIN on a locked folio.
		KTEST_ASSERT_TRUE(t, folio_trylock(folio));
		KTEST_EXPECT_EQ(t, PTR_ERR(__filemap_get_folio(&tm.mapping, 5, PCGET_LOCK | PCGET_NOWAIT, 0)),
				-EAGAIN);
		KTEST_EXPECT_EQ(t, folio_ref_count(folio), 3);
		folio_put(folio);
		folio_unlock(folio);
		struct folio *locked = filemap_lock_folio(&tm.mapping, 5);
		KTEST_ASSERT_TRUE(t, locked == folio);
		KTEST_EXPECT_TRUE(t, folio_test_locked(folio));
		folio_unlock(locked);
		folio_put(locked);

		// A value entry is no folio: a miss for folio lookups, handed back on insertion.
		void *shadow = xa_mk_value(0x1234);
		KTEST_ASSERT_TRUE(t, !xa_is_err(xa_store(&tm.mapping.i_pages, 7, shadow, GFP_KERNEL)));
		KTEST_EXPECT_EQ(t, filemap_get_entry(&tm.mapping, 7), shadow);
		KTEST_EXPECT_EQ(t, PTR_ERR(filemap_get_folio(&tm.mapping, 7)), -ENOENT);
		struct folio *over = filemap_alloc_folio(GFP_KERNEL, 0);
		KTEST_ASSERT_TRUE(t, over != nullptr);
		__folio_set_locked(over);
		void *old = nullptr;
		KTEST_EXPECT_EQ(t, __filemap_add_folio(&tm.mapping, over, 7, GFP_KERNEL, &old), 0);
		KTEST_EXPECT_EQ(t, old, shadow);
		folio_add_lru(over);
		folio_unlock(over);
		folio_put(over);
		KTEST_EXPECT_EQ(t, tm.mapping.nrpages, 2u);
	}
	KTEST_EXPECT_EQ(t, file_pages(), base);
}

// A created folio takes the order asked for, bounded by the file's range, and the largest
// order its index is aligned to; conflicts push it down to an order that fits.
KTEST(filemap, create_orders)
{
	static const struct {
		unsigned int min_order, max_order;
		unsigned long index;
		size_t size;
		unsigned long occupied; // an order-0 folio there first, 0 for none
		unsigned long want_index;
		unsigned int want_order;
	} cases[] = {
		{ 0, 4, 0, 16 * PAGE_SIZE, 0, 0, 4 },
		{ 0, 4, 8, 16 * PAGE_SIZE, 0, 8, 3 },
		{ 0, 4, 6, 16 * PAGE_SIZE, 0, 6, 1 },
		{ 0, 4, 3, 16 * PAGE_SIZE, 0, 3, 0 },
		{ 0, 4, 48, 64 * PAGE_SIZE, 0, 48, 4 }, // capped at the file's largest order
		{ 0, 0, 16, 16 * PAGE_SIZE, 0, 16, 0 }, // a file without large folios
		{ 2, 4, 5, PAGE_SIZE, 0, 4, 2 },	// the smallest order aligns the index
		{ 0, 4, 16, 16 * PAGE_SIZE, 18, 16, 1 }, // 18 is taken: 16 and 17 remain
	};
	long base = file_pages();
	for (const auto &c : cases) {
		test_mapping tm(c.min_order, c.max_order);
		if (c.occupied)
			KTEST_ASSERT_TRUE(t, cache_folio(&tm.mapping, c.occupied) != nullptr);
		struct folio *folio = __filemap_get_folio(&tm.mapping, c.index,
							  PCGET_LOCK | PCGET_CREAT | fgf_set_order(c.size),
							  GFP_KERNEL);
		KTEST_ASSERT_TRUE(t, !IS_ERR(folio));
		KTEST_EXPECT_EQ(t, folio->index, c.want_index);
		KTEST_EXPECT_EQ(t, folio_order(folio), c.want_order);
		KTEST_EXPECT_TRUE(t, folio_test_locked(folio));
		// Every index it covers finds it.
		unsigned long last = folio->index + (unsigned long)folio_nr_pages(folio) - 1;
		struct folio *again = filemap_get_folio(&tm.mapping, last);
		KTEST_EXPECT_TRUE(t, again == folio);
		if (!IS_ERR(again))
			folio_put(again);
		folio_unlock(folio);
		folio_put(folio);
	}
	KTEST_EXPECT_EQ(t, file_pages(), base);

	// PCGET_FOR_MMAP returns a new folio unlocked; without CREAT a miss stays a miss.
	test_mapping tm;
	KTEST_EXPECT_EQ(t, PTR_ERR(__filemap_get_folio(&tm.mapping, 9, PCGET_LOCK, GFP_KERNEL)), -ENOENT);
	struct folio *folio = __filemap_get_folio(&tm.mapping, 9, PCGET_CREAT | PCGET_FOR_MMAP, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, !IS_ERR(folio));
	KTEST_EXPECT_FALSE(t, folio_test_locked(folio));
	folio_put(folio);
	struct page *page = grab_cache_page_write_begin(&tm.mapping, 10);
	KTEST_ASSERT_TRUE(t, page != nullptr);
	KTEST_EXPECT_TRUE(t, folio_test_locked(page_folio(page)));
	unlock_page(page);
	folio_put(page_folio(page));
}

// Batch lookups fill at most 31 slots and say where to go on; the range end of the largest
// index does not wrap.
KTEST(filemap, batch_lookups)
{
	test_mapping tm;
	for (unsigned long i = 0; i < 40; i++)
		if (i != 5)
			KTEST_ASSERT_TRUE(t, cache_folio(&tm.mapping, i) != nullptr);
	KTEST_ASSERT_TRUE(t, !xa_is_err(xa_store(&tm.mapping.i_pages, 5, xa_mk_value(5), GFP_KERNEL)));

	static const struct {
		unsigned long start, end;
		unsigned int want;
		unsigned long first, next;
	} cases[] = {
		{ 0, (unsigned long)-1, 31, 0, 32 },	    // full: start after the last folio
		{ 32, (unsigned long)-1, 8, 32, (unsigned long)-1 }, // the largest index stays
		{ 30, 100, 10, 30, 101 },
		{ 3, 6, 3, 3, 7 },			    // the value entry at 5 is skipped
		{ 40, 50, 0, 0, 51 },
	};
	for (const auto &c : cases) {
		struct folio_batch fbatch;
		folio_batch_init(&fbatch);
		unsigned long start = c.start;
		KTEST_EXPECT_EQ(t, filemap_get_folios(&tm.mapping, &start, c.end, &fbatch), c.want);
		KTEST_EXPECT_EQ(t, start, c.next);
		if (c.want)
			KTEST_EXPECT_EQ(t, fbatch.folios[0]->index, c.first);
		for (unsigned int i = 1; i < folio_batch_count(&fbatch); i++)
			KTEST_EXPECT_LT(t, fbatch.folios[i - 1]->index, fbatch.folios[i]->index);
		folios_put(&fbatch);
	}

	// Tags: only marked folios, in index order.
	const unsigned long tagged[] = { 2, 17, 33 };
	for (unsigned long i : tagged)
		xa_set_mark(&tm.mapping.i_pages, i, PAGECACHE_TAG_TOWRITE);
	struct folio_batch fbatch;
	folio_batch_init(&fbatch);
	unsigned long start = 0;
	KTEST_EXPECT_EQ(t, filemap_get_folios_tag(&tm.mapping, &start, 39, PAGECACHE_TAG_TOWRITE, &fbatch), 3u);
	KTEST_EXPECT_EQ(t, start, 40u);
	for (unsigned int i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, fbatch.folios[i]->index, tagged[i]);
	folios_put(&fbatch);

	// Contiguous lookups stop at the first hole or value entry.
	start = 1;
	KTEST_EXPECT_EQ(t, filemap_get_folios_contig(&tm.mapping, &start, 39, &fbatch), 4u);
	KTEST_EXPECT_EQ(t, start, 5u);
	folios_put(&fbatch);
	start = 5;
	KTEST_EXPECT_EQ(t, filemap_get_folios_contig(&tm.mapping, &start, 39, &fbatch), 0u);
	KTEST_EXPECT_EQ(t, start, 5u);
	start = 36;
	KTEST_EXPECT_EQ(t, filemap_get_folios_contig(&tm.mapping, &start, 37, &fbatch), 2u);
	KTEST_EXPECT_EQ(t, start, 38u);
	folios_put(&fbatch);

	// Entries come with value entries and their indices; locking ones skip locked folios.
	unsigned long indices[PAGEVEC_SIZE];
	start = 4;
	KTEST_EXPECT_EQ(t, find_get_entries(&tm.mapping, &start, 6, &fbatch, indices), 3u);
	KTEST_EXPECT_TRUE(t, xa_is_value(fbatch.folios[1]));
	KTEST_EXPECT_EQ(t, indices[1], 5u);
	KTEST_EXPECT_EQ(t, start, 7u);
	folio_batch_remove_exceptionals(&fbatch);
	KTEST_EXPECT_EQ(t, folio_batch_count(&fbatch), 2u);
	folios_put(&fbatch);

	struct folio *busy = filemap_lock_folio(&tm.mapping, 8);
	KTEST_ASSERT_TRUE(t, !IS_ERR(busy));
	start = 7;
	KTEST_EXPECT_EQ(t, find_lock_entries(&tm.mapping, &start, 9, &fbatch, indices), 2u);
	KTEST_EXPECT_EQ(t, indices[0], 7u);
	KTEST_EXPECT_EQ(t, indices[1], 9u);
	for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++)
		folio_unlock(fbatch.folios[i]);
	folios_put(&fbatch);
	folio_unlock(busy);
	folio_put(busy);

	KTEST_EXPECT_TRUE(t, filemap_range_has_page(&tm.mapping, 5 * PAGE_SIZE, 6 * PAGE_SIZE));
	KTEST_EXPECT_FALSE(t, filemap_range_has_page(&tm.mapping, 5 * PAGE_SIZE, 6 * PAGE_SIZE - 1));
	KTEST_EXPECT_FALSE(t, filemap_range_has_page(&tm.mapping, 40 * PAGE_SIZE, 1000 * PAGE_SIZE));
}

// Hole scans: a value entry is a hole, a full scan ends max_scan past its start, and the
// scans wrap at both ends of the index space.
KTEST(filemap, hole_scans)
{
	test_mapping tm;
	for (unsigned long i = 10; i < 20; i++)
		KTEST_ASSERT_TRUE(t, cache_folio(&tm.mapping, i) != nullptr);
	KTEST_ASSERT_TRUE(t, !xa_is_err(xa_store(&tm.mapping.i_pages, 20, xa_mk_value(1), GFP_KERNEL)));
	KTEST_ASSERT_TRUE(t, cache_folio(&tm.mapping, 0) != nullptr);
	KTEST_ASSERT_TRUE(t, cache_folio(&tm.mapping, (unsigned long)-1) != nullptr);

	static const struct {
		bool next;
		unsigned long index, max_scan, want;
	} cases[] = {
		{ true, 10, 5, 15 },
		{ true, 10, 100, 20 },
		{ true, 20, 3, 20 },
		{ true, 25, 3, 25 },
		{ true, (unsigned long)-1, 5, 0 },
		{ false, 19, 5, 15 },
		{ false, 19, 100, 9 },
		{ false, 5, 3, 5 },
		{ false, 0, 5, (unsigned long)-1 },
	};
	for (const auto &c : cases) {
		unsigned long got = c.next ? page_cache_next_miss(&tm.mapping, c.index, c.max_scan)
					   : page_cache_prev_miss(&tm.mapping, c.index, c.max_scan);
		KTEST_EXPECT_EQ(t, got, c.want);
	}
}

// Walks that cross a missing or just-removed node of the index report the indices where
// the folios really are, so that batch removals over many nodes take every folio out.
KTEST(filemap, walks_across_nodes)
{
	{
		test_mapping tm;
		// Pages 0-127 fill two leaves, 192-230 a fourth one after a missing third.
		for (unsigned long i = 0; i < 128; i++)
			KTEST_ASSERT_TRUE(t, cache_folio(&tm.mapping, i) != nullptr);
		for (unsigned long i = 192; i <= 230; i++)
			KTEST_ASSERT_TRUE(t, cache_folio(&tm.mapping, i) != nullptr);

		static const struct {
			unsigned long start, first_index;
		} cases[] = {
			{ 130, 192 }, // from inside the missing leaf
			{ 150, 192 },
			{ 191, 192 },
			{ 63, 63 },   // across the boundary of two full leaves
			{ 231, ~0UL },
		};
		for (const auto &c : cases) {
			struct folio_batch fbatch;
			unsigned long indices[PAGEVEC_SIZE];
			unsigned long start = c.start;
			folio_batch_init(&fbatch);
			unsigned int n = find_get_entries(&tm.mapping, &start, ~0UL, &fbatch, indices);
			if (c.first_index == ~0UL) {
				KTEST_EXPECT_EQ(t, n, 0u);
				continue;
			}
			KTEST_ASSERT_TRUE(t, n > 0);
			KTEST_EXPECT_EQ(t, indices[0], c.first_index);
			for (unsigned int i = 0; i < n; i++)
				KTEST_EXPECT_EQ(t, indices[i], fbatch.folios[i]->index);
			folio_batch_release(&fbatch);
		}
		KTEST_EXPECT_EQ(t, page_cache_next_miss(&tm.mapping, 192, 100), 231u);

		// Truncation empties nodes batch by batch; every folio goes and nothing is freed
		// while still indexed.
		truncate_inode_pages(&tm.mapping, 0);
		KTEST_EXPECT_EQ(t, tm.mapping.nrpages, 0u);
		KTEST_EXPECT_TRUE(t, tm.mapping.i_pages.xa_head == nullptr);
	}
}

// Removal puts the statistics back and frees the folios once the last reference goes.
KTEST(filemap, removal_statistics)
{
	lru_add_drain();
	long base = file_pages(), base_lru = inactive_file_pages();
	{
		test_mapping tm(0, 2);
		struct folio *small = cache_folio(&tm.mapping, 1);
		struct folio *large = cache_folio(&tm.mapping, 4, 2);
		KTEST_ASSERT_TRUE(t, small && large);
		KTEST_EXPECT_EQ(t, tm.mapping.nrpages, 5u);
		KTEST_EXPECT_EQ(t, file_pages(), base + 5);
		// The large folio went straight to the list; the small one waits in the batch.
		KTEST_EXPECT_TRUE(t, folio_test_lru(large));
		lru_add_drain();
		KTEST_EXPECT_EQ(t, inactive_file_pages(), base_lru + 5);

		struct folio *f = filemap_lock_folio(&tm.mapping, 6);
		KTEST_ASSERT_TRUE(t, f == large);
		filemap_remove_folio(f);
		KTEST_EXPECT_TRUE(t, f->mapping == nullptr);
		KTEST_EXPECT_EQ(t, f->index, 4u); // kept for truncation
		KTEST_EXPECT_EQ(t, folio_ref_count(f), 1);
		KTEST_EXPECT_EQ(t, tm.mapping.nrpages, 1u);
		KTEST_EXPECT_EQ(t, file_pages(), base + 1);
		KTEST_EXPECT_EQ(t, filemap_get_entry(&tm.mapping, 5), nullptr);
		folio_unlock(f);
		folio_put(f);
		KTEST_EXPECT_EQ(t, inactive_file_pages(), base_lru + 1);

		// A batch removal takes folios out in index order, leaving value entries alone.
		struct folio *a = cache_folio(&tm.mapping, 8);
		struct folio *b = cache_folio(&tm.mapping, 10);
		KTEST_ASSERT_TRUE(t, a && b);
		KTEST_ASSERT_TRUE(t, !xa_is_err(xa_store(&tm.mapping.i_pages, 9, xa_mk_value(9), GFP_KERNEL)));
		struct folio_batch fbatch;
		folio_batch_init(&fbatch);
		folio_batch_add(&fbatch, filemap_lock_folio(&tm.mapping, 8));
		folio_batch_add(&fbatch, filemap_lock_folio(&tm.mapping, 10));
		delete_from_page_cache_batch(&tm.mapping, &fbatch);
		KTEST_EXPECT_TRUE(t, a->mapping == nullptr && b->mapping == nullptr);
		KTEST_EXPECT_TRUE(t, xa_is_value(filemap_get_entry(&tm.mapping, 9)));
		KTEST_EXPECT_EQ(t, tm.mapping.nrpages, 1u);
		folio_unlock(a);
		folio_unlock(b);
		folio_batch_release(&fbatch);
		KTEST_EXPECT_EQ(t, file_pages(), base + 1);

		// A replacement takes over the index, the reference and the statistics.
		struct folio *old = filemap_lock_folio(&tm.mapping, 1);
		struct folio *repl = filemap_alloc_folio(GFP_KERNEL, 0);
		KTEST_ASSERT_TRUE(t, old == small && repl != nullptr);
		__folio_set_locked(repl);
		replace_page_cache_folio(old, repl);
		KTEST_EXPECT_TRUE(t, old->mapping == nullptr);
		KTEST_EXPECT_EQ(t, repl->mapping, &tm.mapping);
		KTEST_EXPECT_EQ(t, repl->index, 1u);
		struct folio *now = filemap_get_folio(&tm.mapping, 1);
		KTEST_EXPECT_TRUE(t, now == repl);
		folio_put(now);
		KTEST_EXPECT_EQ(t, file_pages(), base + 1);
		folio_unlock(old);
		folio_put(old);
		// Nothing private: releasable; under writeback with private data: not.
		KTEST_EXPECT_TRUE(t, filemap_release_folio(repl, GFP_KERNEL));
		folio_set_private(repl);
		set_bit(PG_writeback, &repl->flags);
		KTEST_EXPECT_FALSE(t, filemap_release_folio(repl, GFP_KERNEL));
		clear_bit(PG_writeback, &repl->flags);
		folio_clear_private(repl);
		folio_add_lru(repl);
		folio_unlock(repl);
		folio_put(repl);
	}
	KTEST_EXPECT_EQ(t, file_pages(), base);
	KTEST_EXPECT_EQ(t, inactive_file_pages(), base_lru);
}

// ---- Folio lock and wait bits ----

namespace {

struct hand_waiter {
	struct wait_page_queue wq;

	hand_waiter(struct folio *folio, int bit, unsigned int flags)
	{
		wq.folio = folio;
		wq.bit_nr = bit;
		wq.wait.flags = flags;
		// The running task: its wake-up is a no-op.
		wq.wait.private_ = get_current();
		wq.wait.func = wake_page_function;
		INIT_LIST_HEAD(&wq.wait.entry);
		folio_add_wait_queue(folio, &wq.wait);
	}
	bool queued() const { return !list_empty(&wq.wait.entry); }
	~hand_waiter()
	{
		if (queued()) {
			wait_queue_head_t *q = folio_waitqueue(wq.folio);
			spin_irqsave_guard guard(&q->lock);
			list_del_init(&wq.wait.entry);
		}
	}
};

} // namespace

// An unlock wakes an exclusive waiter to race for the lock, or hands the lock over to one
// that asked for it; a waiter for another bit stays.
KTEST(filemap, unlock_wakes_and_hands_off)
{
	static const struct {
		unsigned int flags;
		bool locked_after, done;
	} cases[] = {
		{ WQ_FLAG_EXCLUSIVE, false, false },
		{ WQ_FLAG_EXCLUSIVE | WQ_FLAG_CUSTOM, true, true },
		{ 0, false, false },
	};
	for (const auto &c : cases) {
		struct folio *folio = filemap_alloc_folio(GFP_KERNEL, 0);
		KTEST_ASSERT_TRUE(t, folio != nullptr);
		KTEST_ASSERT_TRUE(t, folio_trylock(folio));
		{
			hand_waiter w(folio, PG_locked, c.flags);
			hand_waiter other_bit(folio, PG_writeback, 0);
			KTEST_EXPECT_TRUE(t, folio_test_waiters(folio));
			folio_unlock(folio);
			KTEST_EXPECT_FALSE(t, w.queued());
			KTEST_EXPECT_TRUE(t, w.wq.wait.flags & WQ_FLAG_WOKEN);
			KTEST_EXPECT_EQ(t, (w.wq.wait.flags & WQ_FLAG_DONE) != 0, c.done);
			KTEST_EXPECT_EQ(t, folio_test_locked(folio), c.locked_after);
			// Its other waiter still matched the folio: PG_waiters stays.
			KTEST_EXPECT_TRUE(t, other_bit.queued());
			KTEST_EXPECT_FALSE(t, other_bit.wq.wait.flags & WQ_FLAG_WOKEN);
			KTEST_EXPECT_TRUE(t, folio_test_waiters(folio));
		}
		// Nobody left: the next wake clears PG_waiters.
		folio_wake_bit(folio, PG_locked);
		KTEST_EXPECT_FALSE(t, folio_test_waiters(folio));
		if (folio_test_locked(folio))
			folio_unlock(folio);
		folio_put(folio);
	}
}

// An exclusive waiter is not woken while the lock is held again; a shared waiter of a bit
// that is still clear is finished at once.
KTEST(filemap, wake_respects_retaken_lock)
{
	struct folio *folio = filemap_alloc_folio(GFP_KERNEL, 0);
	KTEST_ASSERT_TRUE(t, folio != nullptr);
	__folio_set_locked(folio);
	{
		hand_waiter w(folio, PG_locked, WQ_FLAG_EXCLUSIVE);
		folio_wake_bit(folio, PG_locked);
		KTEST_EXPECT_TRUE(t, w.queued());
		KTEST_EXPECT_FALSE(t, w.wq.wait.flags & WQ_FLAG_WOKEN);
	}
	folio_unlock(folio);
	KTEST_EXPECT_FALSE(t, folio_test_waiters(folio));

	// Uncontended: the lock is taken and a wait for a clear bit returns at once.
	__folio_lock(folio);
	KTEST_EXPECT_TRUE(t, folio_test_locked(folio));
	folio_unlock(folio);
	folio_wait_bit(folio, PG_locked);
	KTEST_EXPECT_EQ(t, folio_wait_bit_killable(folio, PG_writeback), 0);
	KTEST_EXPECT_EQ(t, __folio_lock_killable(folio), 0);
	folio_unlock(folio);
	// A dropping waiter gives up the caller's reference once queued.
	folio_get(folio);
	KTEST_EXPECT_EQ(t, folio_wait_bit_common(folio, PG_locked, TASK_UNINTERRUPTIBLE, DROP), 0);
	KTEST_EXPECT_EQ(t, folio_ref_count(folio), 1);
	folio_put(folio);
}

// Two folios on one queue: waking one leaves the other's waiters asleep, and each folio's
// PG_waiters goes only with its own entries.
KTEST(filemap, shared_queue_wakes_own_waiters)
{
	static struct folio *seen[PAGE_WAIT_TABLE_SIZE + 1];
	struct folio *a = nullptr, *b = nullptr;
	unsigned int n = 0;
	while (!b && n <= PAGE_WAIT_TABLE_SIZE) {
		struct folio *f = filemap_alloc_folio(GFP_KERNEL, 0);
		KTEST_ASSERT_TRUE(t, f != nullptr);
		for (unsigned int i = 0; i < n; i++)
			if (folio_waitqueue(seen[i]) == folio_waitqueue(f)) {
				a = seen[i];
				b = f;
			}
		seen[n++] = f;
	}
	KTEST_ASSERT_TRUE(t, a && b);

	__folio_set_locked(a);
	__folio_set_locked(b);
	{
		hand_waiter wa(a, PG_locked, 0);
		hand_waiter wb(b, PG_locked, 0);
		folio_unlock(a);
		KTEST_EXPECT_FALSE(t, wa.queued());
		KTEST_EXPECT_TRUE(t, wb.queued());
		KTEST_EXPECT_FALSE(t, wb.wq.wait.flags & WQ_FLAG_WOKEN);
		// Its entry matched while another folio's stays queued: PG_waiters of a is left
		// for the next wake, which finds none of a's entries and clears it.
		KTEST_EXPECT_TRUE(t, folio_test_waiters(a));
		folio_wake_bit(a, PG_locked);
		KTEST_EXPECT_FALSE(t, folio_test_waiters(a));
		KTEST_EXPECT_TRUE(t, wb.queued());
		KTEST_EXPECT_TRUE(t, folio_test_waiters(b));
		folio_unlock(b);
		KTEST_EXPECT_FALSE(t, wb.queued());
		KTEST_EXPECT_FALSE(t, folio_test_waiters(b));
	}
	for (unsigned int i = 0; i < n; i++)
		folio_put(seen[i]);
}

// A wait that a signal ends returns -EINTR, leaves the folio as it was and removes its entry;
// PG_waiters stays until the next wake.
KTEST(filemap, interrupted_wait)
{
	struct folio *folio = filemap_alloc_folio(GFP_KERNEL, 0);
	KTEST_ASSERT_TRUE(t, folio != nullptr);
	__folio_set_locked(folio);
	wait_queue_head_t *q = folio_waitqueue(folio);
	bool queue_was_empty = list_empty(&q->head);

	struct task_struct *me = get_current();
	set_tsk_thread_flag(me, TIF_SIGPENDING);
	int exclusive = folio_wait_bit_common(folio, PG_locked, TASK_INTERRUPTIBLE, EXCLUSIVE);
	int shared = folio_wait_bit_common(folio, PG_locked, TASK_INTERRUPTIBLE, SHARED);
	clear_tsk_thread_flag(me, TIF_SIGPENDING);

	KTEST_EXPECT_EQ(t, exclusive, -EINTR);
	KTEST_EXPECT_EQ(t, shared, -EINTR);
	KTEST_EXPECT_EQ(t, me->__state, TASK_RUNNING);
	KTEST_EXPECT_TRUE(t, folio_test_locked(folio));
	KTEST_EXPECT_TRUE(t, folio_test_waiters(folio));
	KTEST_EXPECT_EQ(t, list_empty(&q->head), queue_was_empty);
	folio_unlock(folio);
	KTEST_EXPECT_FALSE(t, folio_test_waiters(folio));
	folio_put(folio);
}

// The end of a read unlocks and, on success only, marks the folio up to date, waking its
// waiters; private-2 ends drop the reference taken with the bit.
KTEST(filemap, end_read_and_private_2)
{
	static const struct {
		bool success;
		bool was_uptodate;
		bool uptodate_after;
	} cases[] = {
		{ true, false, true },
		{ false, false, false },
		{ true, true, true },
	};
	for (const auto &c : cases) {
		struct folio *folio = filemap_alloc_folio(GFP_KERNEL, 0);
		KTEST_ASSERT_TRUE(t, folio != nullptr);
		__folio_set_locked(folio);
		if (c.was_uptodate)
			folio_mark_uptodate(folio);
		{
			hand_waiter w(folio, PG_locked, 0);
			folio_end_read(folio, c.success);
			KTEST_EXPECT_FALSE(t, w.queued());
		}
		KTEST_EXPECT_FALSE(t, folio_test_locked(folio));
		KTEST_EXPECT_EQ(t, folio_test_uptodate(folio), c.uptodate_after);
		KTEST_EXPECT_FALSE(t, folio_test_waiters(folio));
		folio_clear_uptodate(folio);
		folio_put(folio);
	}

	struct folio *folio = filemap_alloc_folio(GFP_KERNEL, 0);
	KTEST_ASSERT_TRUE(t, folio != nullptr);
	folio_get(folio);
	folio_set_private_2(folio);
	{
		hand_waiter w(folio, PG_private_2, 0);
		folio_end_private_2(folio);
		KTEST_EXPECT_FALSE(t, w.queued());
	}
	KTEST_EXPECT_FALSE(t, folio_test_private_2(folio));
	KTEST_EXPECT_EQ(t, folio_ref_count(folio), 1);
	folio_wait_private_2(folio);
	KTEST_EXPECT_EQ(t, folio_wait_private_2_killable(folio), 0);
	folio_put(folio);
}

// Data and holes over the cache: up-to-date folios and value entries are data, folios not up
// to date and gaps are holes, and a search past the last data finds -ENXIO; the statistics
// of a range count entries' pages clipped to it.
KTEST(filemap, seek_and_cachestat)
{
	test_mapping tm(0, 2);
	KTEST_ASSERT_TRUE(t, cache_folio(&tm.mapping, 2) && cache_folio(&tm.mapping, 3));
	KTEST_ASSERT_TRUE(t, cache_folio(&tm.mapping, 8, 2) != nullptr);
	struct folio *stale = cache_folio(&tm.mapping, 5);
	KTEST_ASSERT_TRUE(t, stale != nullptr);
	folio_clear_uptodate(stale);
	KTEST_ASSERT_TRUE(t, !xa_is_err(xa_store(&tm.mapping.i_pages, 7, xa_mk_value(7), GFP_KERNEL)));
	const loff_t P = PAGE_SIZE, end = 16 * P;

	static const struct {
		int whence;
		loff_t start, want;
	} cases[] = {
		{ SEEK_DATA, 0, 2 * PAGE_SIZE },
		{ SEEK_DATA, 2 * PAGE_SIZE + 100, 2 * PAGE_SIZE + 100 },
		{ SEEK_DATA, 4 * PAGE_SIZE, 7 * PAGE_SIZE }, // page 5 is not up to date
		{ SEEK_DATA, 12 * PAGE_SIZE, -ENXIO },	     // in the hole at the end
		{ SEEK_HOLE, 0, 0 },
		{ SEEK_HOLE, 2 * PAGE_SIZE, 4 * PAGE_SIZE },
		{ SEEK_HOLE, 5 * PAGE_SIZE, 5 * PAGE_SIZE },
		{ SEEK_HOLE, 7 * PAGE_SIZE, 12 * PAGE_SIZE }, // the value entry and the large folio
		{ SEEK_HOLE, 9 * PAGE_SIZE + 5, 12 * PAGE_SIZE },
		{ SEEK_HOLE, 14 * PAGE_SIZE, 14 * PAGE_SIZE },
		{ SEEK_HOLE, 16 * PAGE_SIZE, -ENXIO },
	};
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, mapping_seek_hole_data(&tm.mapping, c.start, end, c.whence), c.want);
	// A hole search never goes past the end it was given.
	KTEST_EXPECT_EQ(t, mapping_seek_hole_data(&tm.mapping, 8 * P, 10 * P, SEEK_HOLE), 10 * P);

	dirty_folio_at(&tm.mapping, 3);
	xa_set_mark(&tm.mapping.i_pages, 8, PAGECACHE_TAG_WRITEBACK);
	static const struct {
		unsigned long first, last;
		unsigned long long cache, dirty, writeback, evicted;
	} ranges[] = {
		{ 0, 15, 7, 1, 4, 1 },
		{ 9, 10, 2, 0, 2, 0 }, // a large folio counts only its pages inside
		{ 0, (unsigned long)-1, 7, 1, 4, 1 },
		{ 12, 100, 0, 0, 0, 0 },
	};
	for (const auto &r : ranges) {
		struct cachestat cs = {};
		filemap_cachestat(&tm.mapping, r.first, r.last, &cs);
		KTEST_EXPECT_EQ(t, cs.nr_cache, r.cache);
		KTEST_EXPECT_EQ(t, cs.nr_dirty, r.dirty);
		KTEST_EXPECT_EQ(t, cs.nr_writeback, r.writeback);
		KTEST_EXPECT_EQ(t, cs.nr_evicted, r.evicted);
		KTEST_EXPECT_EQ(t, cs.nr_recently_evicted, 0u);
	}
	xa_clear_mark(&tm.mapping.i_pages, 8, PAGECACHE_TAG_WRITEBACK);
	struct folio *d = filemap_lock_folio(&tm.mapping, 3);
	KTEST_ASSERT_TRUE(t, !IS_ERR(d));
	folio_clear_dirty_for_io(d);
	folio_unlock(d);
	folio_put(d);
}

// ---- Folio locks with sleeping kernel threads ----

namespace {

// The flags of the entry queued for folio's lock bit, or -1 when none is queued.
long queued_lock_flags(struct folio *folio)
{
	wait_queue_head_t *q = folio_waitqueue(folio);
	struct wait_queue_entry *wait;
	long flags = -1;

	spin_irqsave_guard guard(&q->lock);
	list_for_each_entry(wait, &q->head, entry) {
		auto *wp = container_of(wait, struct wait_page_queue, wait);
		if (wp->folio == folio && wp->bit_nr == PG_locked)
			flags = wait->flags;
	}
	return flags;
}

// Until a waiter for folio's lock is queued (it sleeps or is about to).
void wait_for_queued_waiter(struct folio *folio)
{
	while (queued_lock_flags(folio) < 0)
		schedule_timeout_uninterruptible(1);
}

struct lock_race {
	struct folio *folio;
	int steals;		    // locks the holder took back after an unlock
	unsigned int handoff_flags; // bit n: the waiter's entry asked for hand-off at unlock n
	bool waiter_locked;
	struct completion waiter_done, holder_done;
};

int race_waiter(void *data)
{
	auto *r = static_cast<struct lock_race *>(data);
	__folio_lock(r->folio);
	r->waiter_locked = folio_test_locked(r->folio);
	folio_unlock(r->folio);
	complete(&r->waiter_done);
	return 0;
}

// Unlocks while the waiter sleeps and takes the lock back at once, on the waiter's own
// processor with preemption off, so that the woken waiter always loses the race; until an
// unlock hands the lock over.
int race_holder(void *data)
{
	auto *r = static_cast<struct lock_race *>(data);
	for (int n = 0; n < 16; n++) {
		wait_for_queued_waiter(r->folio);
		if (queued_lock_flags(r->folio) & WQ_FLAG_CUSTOM)
			r->handoff_flags |= 1U << n;
		preempt_disable();
		folio_unlock(r->folio);
		bool stole = folio_trylock(r->folio);
		preempt_enable();
		if (!stole)
			break;
		r->steals++;
	}
	complete(&r->holder_done);
	return 0;
}

struct killable_wait {
	struct folio *folio;
	int ret;
	bool fatal;
	struct completion done;
};

int killable_waiter(void *data)
{
	auto *w = static_cast<struct killable_wait *>(data);
	struct task_struct *me = get_current();
	// Take the kill the kernel sends.
	spin_lock_irq(&me->sighand->siglock);
	me->sighand->action[SIGKILL - 1].sa.sa_handler = SIG_KTHREAD_KERNEL;
	spin_unlock_irq(&me->sighand->siglock);
	w->ret = __folio_lock_killable(w->folio);
	w->fatal = fatal_signal_pending(me);
	complete(&w->done);
	return 0;
}

struct bit_sleeper {
	struct folio *folio;
	struct completion done;
};

int lock_bit_sleeper(void *data)
{
	auto *s = static_cast<struct bit_sleeper *>(data);
	folio_wait_bit(s->folio, PG_locked);
	complete(&s->done);
	return 0;
}

} // namespace

// A waiter that keeps losing the race after being woken asks for hand-off after
// page_lock_unfairness lost races (from its first pass at 0), and the next unlock gives it
// the lock directly.
KTEST(filemap, lock_handoff_after_lost_races)
{
	static const int unfairness[] = { 0, 1, 5 };
	int saved = READ_ONCE(sysctl_page_lock_unfairness);
	unsigned int cpu = smp_processor_id();

	for (int u : unfairness) {
		static struct lock_race r;
		r.folio = filemap_alloc_folio(GFP_KERNEL, 0);
		KTEST_ASSERT_TRUE(t, r.folio != nullptr);
		r.steals = 0;
		r.handoff_flags = 0;
		r.waiter_locked = false;
		init_completion(&r.waiter_done);
		init_completion(&r.holder_done);
		__folio_set_locked(r.folio);
		WRITE_ONCE(sysctl_page_lock_unfairness, u);

		struct task_struct *waiter = kthread_create_on_cpu(race_waiter, &r, cpu, "pc-wait/%u");
		struct task_struct *holder = kthread_create_on_cpu(race_holder, &r, cpu, "pc-hold/%u");
		KTEST_ASSERT_TRUE(t, !IS_ERR(waiter) && !IS_ERR(holder));
		wake_up_process(waiter);
		wake_up_process(holder);
		wait_for_completion(&r.holder_done);
		wait_for_completion(&r.waiter_done);
		WRITE_ONCE(sysctl_page_lock_unfairness, saved);

		KTEST_EXPECT_EQ(t, r.steals, u);
		// Only the entry of the last pass asked for hand-off.
		KTEST_EXPECT_EQ(t, r.handoff_flags, 1U << u);
		KTEST_EXPECT_TRUE(t, r.waiter_locked);
		KTEST_EXPECT_FALSE(t, folio_test_locked(r.folio));
		KTEST_EXPECT_FALSE(t, folio_test_waiters(r.folio));
		KTEST_EXPECT_EQ(t, folio_ref_count(r.folio), 1);
		folio_put(r.folio);
	}
}

// A fatal signal ends a killable lock wait with -EINTR and leaves the lock with its holder;
// the next unlock finds no waiter and clears PG_waiters.
KTEST(filemap, killable_lock_fatal_signal)
{
	static struct killable_wait w;
	w.folio = filemap_alloc_folio(GFP_KERNEL, 0);
	KTEST_ASSERT_TRUE(t, w.folio != nullptr);
	w.ret = 1;
	w.fatal = false;
	init_completion(&w.done);
	__folio_set_locked(w.folio);

	struct task_struct *k = kthread_create(killable_waiter, &w, "pc-kill");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	get_task_struct(k);
	wake_up_process(k);
	wait_for_queued_waiter(w.folio);
	KTEST_EXPECT_EQ(t, send_sig(SIGKILL, k, 1), 0);
	wait_for_completion(&w.done);
	put_task_struct(k);

	KTEST_EXPECT_EQ(t, w.ret, -EINTR);
	KTEST_EXPECT_TRUE(t, w.fatal);
	KTEST_EXPECT_TRUE(t, folio_test_locked(w.folio));
	KTEST_EXPECT_EQ(t, queued_lock_flags(w.folio), -1L);
	folio_unlock(w.folio);
	KTEST_EXPECT_FALSE(t, folio_test_waiters(w.folio));
	KTEST_EXPECT_EQ(t, folio_ref_count(w.folio), 1);
	folio_put(w.folio);
}

// Two folios on one queue with a sleeper each: unlocking one wakes only its own sleeper.
KTEST(filemap, shared_queue_sleepers)
{
	static struct folio *seen[PAGE_WAIT_TABLE_SIZE + 1];
	struct folio *a = nullptr, *b = nullptr;
	unsigned int n = 0;
	while (!b && n <= PAGE_WAIT_TABLE_SIZE) {
		struct folio *f = filemap_alloc_folio(GFP_KERNEL, 0);
		KTEST_ASSERT_TRUE(t, f != nullptr);
		for (unsigned int i = 0; i < n && !b; i++)
			if (folio_waitqueue(seen[i]) == folio_waitqueue(f)) {
				a = seen[i];
				b = f;
			}
		seen[n++] = f;
	}
	KTEST_ASSERT_TRUE(t, a && b);

	static struct bit_sleeper sa, sb;
	sa.folio = a;
	sb.folio = b;
	init_completion(&sa.done);
	init_completion(&sb.done);
	__folio_set_locked(a);
	__folio_set_locked(b);
	struct task_struct *ka = kthread_run(lock_bit_sleeper, &sa, "pc-sleep-a");
	struct task_struct *kb = kthread_run(lock_bit_sleeper, &sb, "pc-sleep-b");
	KTEST_ASSERT_TRUE(t, !IS_ERR(ka) && !IS_ERR(kb));
	wait_for_queued_waiter(a);
	wait_for_queued_waiter(b);

	folio_unlock(a);
	wait_for_completion(&sa.done);
	// b is still locked: its sleeper cannot have finished, and its entry is still queued.
	KTEST_EXPECT_FALSE(t, completion_done(&sb.done));
	KTEST_EXPECT_GE(t, queued_lock_flags(b), 0L);
	KTEST_EXPECT_TRUE(t, folio_test_waiters(b));
	folio_unlock(b);
	wait_for_completion(&sb.done);
	KTEST_EXPECT_EQ(t, queued_lock_flags(b), -1L);
	for (unsigned int i = 0; i < n; i++)
		folio_put(seen[i]);
}

// ---- Lookups racing removal on other processors ----

namespace {

constexpr unsigned int MAX_LOOKERS = 3;

struct lookup_race {
	struct address_space *mapping;
	unsigned long nr; // indices 0 to nr - 1
	int stop;
	atomic_t bad;
	atomic_long_t found;
	struct completion done[MAX_LOOKERS];
	unsigned int which[MAX_LOOKERS];
};

lookup_race *the_race;

// Looks the indices up in turn until told to stop. A folio found is referenced: it must be
// this mapping's folio for that index (or one just removed from it), never one freed and
// reused, and once up to date it holds the pattern of that index.
int race_looker(void *data)
{
	unsigned int me = *static_cast<unsigned int *>(data);
	struct lookup_race *r = the_race;
	for (unsigned long n = 0; !READ_ONCE(r->stop); n++) {
		unsigned long index = n % r->nr;
		struct folio *folio = filemap_get_folio(r->mapping, index);
		if (!IS_ERR(folio)) {
			struct address_space *m = READ_ONCE(folio->mapping);
			if ((m != r->mapping && m != nullptr) || folio->index != index)
				atomic_inc(&r->bad);
			else if (folio_test_uptodate(folio)) {
				smp_rmb();
				if (!has_test_pattern(folio))
					atomic_inc(&r->bad);
			}
			atomic_long_inc(&r->found);
			folio_put(folio);
		}
		cond_resched();
	}
	// A last reference dropped here freed the folio on this processor: its counter
	// differences go to the global counts before the test looks at them.
	node_stat(NR_INACTIVE_FILE);
	complete(&r->done[me]);
	return 0;
}

} // namespace

// While this processor fills and empties a file's cache and reuses the freed folios for
// another file, lookups on the other processors only ever return that file's folios for
// the index asked, with their contents.
KTEST(filemap, lookups_race_removal)
{
	static struct lookup_race r;
	test_mapping a, b;
	unsigned int cpu = smp_processor_id(), lookers = 0;

	r.mapping = &a.mapping;
	r.nr = 64;
	r.stop = 0;
	atomic_set(&r.bad, 0);
	atomic_long_set(&r.found, 0);
	the_race = &r;
	for (unsigned int c = 0; c < nr_cpu_ids && lookers < MAX_LOOKERS; c++) {
		if (c == cpu || !cpu_online(c))
			continue;
		r.which[lookers] = lookers;
		init_completion(&r.done[lookers]);
		struct task_struct *k =
			kthread_create_on_cpu(race_looker, &r.which[lookers], c, "pc-look/%u");
		KTEST_ASSERT_TRUE(t, !IS_ERR(k));
		wake_up_process(k);
		lookers++;
	}

	for (unsigned int round = 0; round < 300; round++) {
		for (unsigned long i = 0; i < r.nr; i++)
			cache_folio(&a.mapping, i);
		for (unsigned long i = 0; i < r.nr; i++) {
			struct folio *folio = filemap_lock_folio(&a.mapping, i);
			if (IS_ERR(folio))
				continue;
			filemap_remove_folio(folio);
			folio_unlock(folio);
			folio_put(folio);
		}
		// The freed folios come back for the other file at other indices.
		lru_add_drain();
		for (unsigned long i = 0; i < r.nr; i++)
			cache_folio(&b.mapping, r.nr + i);
		b.truncate();
	}
	WRITE_ONCE(r.stop, 1);
	for (unsigned int i = 0; i < lookers; i++)
		wait_for_completion(&r.done[i]);

	KTEST_EXPECT_EQ(t, atomic_read(&r.bad), 0);
	KTEST_EXPECT_EQ(t, a.mapping.nrpages, 0u);
	KTEST_EXPECT_TRUE(t, a.mapping.i_pages.xa_head == nullptr);
}

// ---- Invalidating under the invalidate lock; locking for a fault ----

// A range invalidated under the mapping's lock loses its pages, and the call reports the
// legacy error once; two mappings are locked together in either order, once when the same.
KTEST(filemap, invalidate_inode_and_lock_two)
{
	{
		test_mapping tm;
		auto cached_mask = [&tm]() {
			unsigned long mask = 0;
			for (unsigned long i = 0; i < 8; i++) {
				struct folio *folio = filemap_get_folio(&tm.mapping, i);
				if (!IS_ERR(folio)) {
					mask |= 1UL << i;
					folio_put(folio);
				}
			}
			return mask;
		};
		for (unsigned long i = 0; i < 8; i++)
			KTEST_ASSERT_TRUE(t, cache_folio(&tm.mapping, i) != nullptr);
		tm.host()->i_size = 8 * PAGE_SIZE;
		set_bit(AS_EIO, &tm.mapping.flags);
		KTEST_EXPECT_EQ(t, filemap_invalidate_inode(tm.host(), false, PAGE_SIZE, 3 * PAGE_SIZE - 1),
				-EIO);
		KTEST_EXPECT_EQ(t, cached_mask(), 0xf9UL);
		KTEST_EXPECT_EQ(t, filemap_invalidate_inode(tm.host(), true, 5 * PAGE_SIZE, PAGE_SIZE), 0);
		KTEST_EXPECT_EQ(t, cached_mask(), 0xf9UL);
		KTEST_EXPECT_EQ(t, filemap_invalidate_inode(tm.host(), true, 4 * PAGE_SIZE, LLONG_MAX), 0);
		KTEST_EXPECT_EQ(t, cached_mask(), 0x09UL);
		// The lock is free again.
		KTEST_EXPECT_TRUE(t, down_write_trylock(&tm.mapping.invalidate_lock));
		up_write(&tm.mapping.invalidate_lock);

		test_mapping other;
		struct address_space *pairs[][2] = {
			{ &tm.mapping, &other.mapping },
			{ &other.mapping, &tm.mapping },
			{ &tm.mapping, &tm.mapping },
			{ nullptr, &other.mapping },
		};
		for (auto &p : pairs) {
			filemap_invalidate_lock_two(p[0], p[1]);
			for (struct address_space *m : p)
				if (m)
					KTEST_EXPECT_FALSE(t, down_write_trylock(&m->invalidate_lock));
			filemap_invalidate_unlock_two(p[0], p[1]);
			for (struct address_space *m : p) {
				if (!m)
					continue;
				KTEST_EXPECT_TRUE(t, down_write_trylock(&m->invalidate_lock));
				up_write(&m->invalidate_lock);
			}
		}
	}
}

// A first fault attempt that must not wait asks for a retry and keeps its lock; later
// attempts take the folio lock.
KTEST(filemap, fault_lock_or_retry)
{
	struct folio *folio = filemap_alloc_folio(GFP_KERNEL, 0);
	KTEST_ASSERT_TRUE(t, folio != nullptr);
	struct vm_fault vmf = {};

	__folio_set_locked(folio);
	vmf.flags = FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT;
	KTEST_EXPECT_EQ(t, __folio_lock_or_retry(folio, &vmf), (vm_fault_t)VM_FAULT_RETRY);
	KTEST_EXPECT_TRUE(t, folio_test_locked(folio));
	folio_unlock(folio);

	static const unsigned int later[] = {
		0,
		FAULT_FLAG_KILLABLE,
		FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_TRIED,
		FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_TRIED | FAULT_FLAG_KILLABLE,
	};
	for (unsigned int flags : later) {
		vmf.flags = flags;
		KTEST_EXPECT_EQ(t, __folio_lock_or_retry(folio, &vmf), (vm_fault_t)0);
		KTEST_EXPECT_TRUE(t, folio_test_locked(folio));
		folio_unlock(folio);
	}
	folio_put(folio);
}
