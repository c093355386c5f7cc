// Dirty and writeback state: marking dirty once, the marks that follow writeback, and the
// writepages iteration's order, budget, tagging and error rules.
#include <testing/ktest/ktest.h>
#include <orvex/pagemap.h>
#include <orvex/writeback.h>

#include "mm/tests/filemap_fixture.h"

KTEST_SUITE(page_writeback, KTEST_LATE);

namespace {

bool marked(struct test_mapping &tm, unsigned long index, xa_mark_t mark)
{
	return xa_get_mark(&tm.mapping.i_pages, index, mark);
}

// A writer whose I/O completes at once; it fails the indices it is told to, and can dirty
// another folio while the pass runs.
struct writer {
	unsigned long order[40];
	unsigned int n;
	unsigned long fail_index[2];
	unsigned long dirty_during; // 0: none
	struct address_space *mapping;

	static int write(struct folio *folio, struct writeback_control *, void *data)
	{
		auto *w = static_cast<writer *>(data);
		if (w->n < 40)
			w->order[w->n] = folio->index;
		w->n++;
		folio_start_writeback(folio);
		folio_unlock(folio);
		folio_end_writeback(folio);
		if (w->dirty_during) {
			dirty_folio_at(w->mapping, w->dirty_during);
			w->dirty_during = 0;
		}
		for (unsigned long f : w->fail_index)
			if (f && f == folio->index)
				return -EIO;
		return 0;
	}
};

} // namespace

// Dirtying a folio once sets its flag and mark; again changes nothing; a folio no longer in
// the cache gets the flag and no mark.
KTEST(page_writeback, mark_dirty_once)
{
	test_mapping tm;
	KTEST_ASSERT_TRUE(t, cache_folio(&tm.mapping, 3) != nullptr);
	struct folio *folio = filemap_lock_folio(&tm.mapping, 3);
	KTEST_ASSERT_TRUE(t, !IS_ERR(folio));
	KTEST_EXPECT_TRUE(t, folio_mark_dirty(folio));
	KTEST_EXPECT_TRUE(t, folio_test_dirty(folio));
	KTEST_EXPECT_TRUE(t, marked(tm, 3, PAGECACHE_TAG_DIRTY));
	KTEST_EXPECT_FALSE(t, folio_mark_dirty(folio));

	// Cleaning for I/O and starting writeback: the dirty and towrite marks go, the
	// writeback mark comes, and all are gone once it ends.
	xa_set_mark(&tm.mapping.i_pages, 3, PAGECACHE_TAG_TOWRITE);
	KTEST_EXPECT_TRUE(t, folio_clear_dirty_for_io(folio));
	KTEST_EXPECT_FALSE(t, folio_clear_dirty_for_io(folio));
	folio_start_writeback(folio);
	KTEST_EXPECT_TRUE(t, marked(tm, 3, PAGECACHE_TAG_WRITEBACK));
	KTEST_EXPECT_FALSE(t, marked(tm, 3, PAGECACHE_TAG_DIRTY));
	KTEST_EXPECT_FALSE(t, marked(tm, 3, PAGECACHE_TAG_TOWRITE));
	folio_end_writeback(folio);
	KTEST_EXPECT_FALSE(t, folio_test_writeback(folio));
	KTEST_EXPECT_FALSE(t, marked(tm, 3, PAGECACHE_TAG_WRITEBACK));
	folio_wait_writeback(folio);
	folio_wait_stable(folio);

	// Removed from the cache: the flag is set but nothing is marked.
	filemap_remove_folio(folio);
	KTEST_EXPECT_TRUE(t, filemap_dirty_folio(&tm.mapping, folio));
	KTEST_EXPECT_TRUE(t, folio_test_dirty(folio));
	KTEST_EXPECT_FALSE(t, marked(tm, 3, PAGECACHE_TAG_DIRTY));
	__folio_cancel_dirty(folio);
	KTEST_EXPECT_FALSE(t, folio_test_dirty(folio));
	folio_unlock(folio);
	folio_put(folio);
}

// The iteration visits dirty folios in index order; a budget of one page stops a cyclic pass
// after one folio and remembers where; a data-integrity pass writes every folio tagged at its
// start despite errors, returns the first error, and leaves folios dirtied meanwhile.
KTEST(page_writeback, writeback_iter_rules)
{
	static const unsigned long dirtied[] = { 2, 5, 6, 11, 30 };
	static const struct {
		enum writeback_sync_modes mode;
		long nr_to_write;
		bool cyclic;
		unsigned long writeback_index;
		unsigned long fail[2];
		unsigned long dirty_during;
		unsigned int written;
		int result;
		unsigned long index_after;
	} cases[] = {
		{ WB_SYNC_NONE, 100, false, 0, { 0, 0 }, 0, 5, 0, 0 },
		{ WB_SYNC_NONE, 1, true, 0, { 0, 0 }, 0, 1, 0, 3 },
		{ WB_SYNC_NONE, 100, true, 6, { 0, 0 }, 0, 3, 0, 0 }, // no wrap within the pass
		{ WB_SYNC_NONE, 100, false, 0, { 5, 0 }, 0, 2, -EIO, 0 },
		{ WB_SYNC_ALL, 100, false, 0, { 5, 11 }, 20, 5, -EIO, 0 },
	};
	for (const auto &c : cases) {
		test_mapping tm;
		for (unsigned long i = 0; i < 32; i++)
			KTEST_ASSERT_TRUE(t, cache_folio(&tm.mapping, i) != nullptr);
		for (unsigned long i : dirtied)
			dirty_folio_at(&tm.mapping, i);
		tm.mapping.writeback_index = c.writeback_index;

		writer w = {};
		w.fail_index[0] = c.fail[0];
		w.fail_index[1] = c.fail[1];
		w.dirty_during = c.dirty_during;
		w.mapping = &tm.mapping;
		struct writeback_control wbc = {};
		wbc.nr_to_write = c.nr_to_write;
		wbc.sync_mode = c.mode;
		wbc.range_cyclic = c.cyclic;
		wbc.range_start = 0;
		wbc.range_end = (loff_t)(64 * PAGE_SIZE - 1);

		KTEST_EXPECT_EQ(t, write_cache_pages(&tm.mapping, &wbc, writer::write, &w), c.result);
		KTEST_EXPECT_EQ(t, w.n, c.written);
		unsigned int first = 0;
		while (first < 5 && dirtied[first] < c.writeback_index)
			first++;
		for (unsigned int i = 0; i < w.n && i < 5; i++)
			KTEST_EXPECT_EQ(t, w.order[i], dirtied[first + i]);
		if (c.cyclic)
			KTEST_EXPECT_EQ(t, tm.mapping.writeback_index, c.index_after);
		// What was written is clean; a folio dirtied during the pass stays dirty.
		for (unsigned int i = 0; i < w.n && i < 40; i++)
			KTEST_EXPECT_FALSE(t, marked(tm, w.order[i], PAGECACHE_TAG_DIRTY));
		if (c.dirty_during)
			KTEST_EXPECT_TRUE(t, marked(tm, c.dirty_during, PAGECACHE_TAG_DIRTY));
		for (unsigned long i = 0; i < 32; i++)
			KTEST_EXPECT_FALSE(t, marked(tm, i, PAGECACHE_TAG_WRITEBACK));

		// Clean what the pass left dirty, so that removal finds no dirty folio.
		for (unsigned long i = 0; i < 32; i++) {
			struct folio *folio = filemap_lock_folio(&tm.mapping, i);
			if (IS_ERR(folio))
				continue;
			folio_clear_dirty_for_io(folio);
			folio_unlock(folio);
			folio_put(folio);
		}
	}
}

// Each open file of a mapping reports a writeback error once, however many share it; a file
// opened after the error was seen does not; the legacy bits give -EIO once.
KTEST(page_writeback, errors_reported_once_per_file)
{
	test_mapping tm;
	KTEST_ASSERT_TRUE(t, cache_folio(&tm.mapping, 0) != nullptr);
	struct file files[2] = {};
	for (auto &f : files) {
		f.f_mapping = &tm.mapping;
		spin_lock_init(&f.f_lock);
		f.f_wb_err = filemap_sample_wb_err(&tm.mapping);
	}

	mapping_set_error(&tm.mapping, -EIO);
	for (auto &f : files) {
		KTEST_EXPECT_EQ(t, file_write_and_wait_range(&f, 0, LONG_MAX), -EIO);
		KTEST_EXPECT_EQ(t, file_write_and_wait_range(&f, 0, LONG_MAX), 0);
		KTEST_EXPECT_EQ(t, file_fdatawait_range(&f, 0, LONG_MAX), 0);
	}
	// The per-file check cleared the legacy bits: nothing for the legacy caller.
	KTEST_EXPECT_EQ(t, filemap_check_errors(&tm.mapping), 0);

	struct file late = {};
	late.f_mapping = &tm.mapping;
	spin_lock_init(&late.f_lock);
	late.f_wb_err = filemap_sample_wb_err(&tm.mapping);
	KTEST_EXPECT_EQ(t, file_check_and_advance_wb_err(&late), 0);

	// A new error reaches every file again, the late one too.
	mapping_set_error(&tm.mapping, -ENOSPC);
	KTEST_EXPECT_EQ(t, file_check_and_advance_wb_err(&late), -ENOSPC);
	KTEST_EXPECT_EQ(t, file_check_and_advance_wb_err(&files[0]), -ENOSPC);
	KTEST_EXPECT_EQ(t, file_check_and_advance_wb_err(&files[0]), 0);
}

// The legacy check: -EIO wins over -ENOSPC and both are cleared; keeping waits report
// without clearing; an empty range looks at nothing.
KTEST(page_writeback, legacy_error_bits)
{
	test_mapping tm;
	KTEST_ASSERT_TRUE(t, cache_folio(&tm.mapping, 0) != nullptr);
	set_bit(AS_EIO, &tm.mapping.flags);
	set_bit(AS_ENOSPC, &tm.mapping.flags);
	KTEST_EXPECT_EQ(t, filemap_write_and_wait_range(&tm.mapping, 10, 5), 0);
	KTEST_EXPECT_EQ(t, filemap_fdatawait_keep_errors(&tm.mapping), -EIO);
	KTEST_EXPECT_EQ(t, filemap_fdatawait_range_keep_errors(&tm.mapping, 0, 100), -EIO);
	KTEST_EXPECT_EQ(t, filemap_check_errors(&tm.mapping), -EIO);
	KTEST_EXPECT_EQ(t, filemap_check_errors(&tm.mapping), 0);
	mapping_set_error(&tm.mapping, -ENOSPC);
	KTEST_EXPECT_EQ(t, filemap_write_and_wait_range(&tm.mapping, 0, LONG_MAX), -ENOSPC);
	KTEST_EXPECT_EQ(t, filemap_fdatawait_range(&tm.mapping, 0, LONG_MAX), 0);
	// Nothing is written back without a device that writes back.
	KTEST_EXPECT_EQ(t, filemap_fdatawrite(&tm.mapping), 0);
	KTEST_EXPECT_EQ(t, filemap_flush(&tm.mapping), 0);

	// Dirty, locked or under writeback counts; a clean, unlocked folio does not.
	KTEST_EXPECT_FALSE(t, filemap_range_has_writeback(&tm.mapping, 0, PAGE_SIZE - 1));
	struct folio *folio = filemap_lock_folio(&tm.mapping, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(folio));
	KTEST_EXPECT_TRUE(t, filemap_range_has_writeback(&tm.mapping, 0, PAGE_SIZE - 1));
	KTEST_EXPECT_FALSE(t, filemap_range_has_writeback(&tm.mapping, PAGE_SIZE, 10 * PAGE_SIZE));
	KTEST_EXPECT_FALSE(t, filemap_range_has_writeback(&tm.mapping, 100, 0));
	folio_unlock(folio);
	folio_put(folio);
}
