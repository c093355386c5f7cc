// Readahead windows: their first sizes, their growth on marker hits, where the marker goes,
// the reads without a window, and large folios for a file that takes them.
#include <testing/ktest/ktest.h>
#include <orvex/fadvise.h>
#include <orvex/readahead.h>

#include "mm/tests/filemap_fixture.h"

KTEST_SUITE(readahead, KTEST_LATE);

namespace {

// An open file of the test mapping, size pages long.
struct test_file {
	test_mapping tm;
	struct file file;

	explicit test_file(unsigned long pages, unsigned int max_order = 0) : tm(0, max_order), file()
	{
		tm.host()->i_size = (loff_t)(pages * PAGE_SIZE);
		file.f_inode = tm.host();
		file.f_mapping = &tm.mapping;
		file_ra_state_init(&file.f_ra, &tm.mapping);
	}

	void sync_ra(unsigned long index, unsigned long req)
	{
		struct readahead_control rac = readahead_control_for(&file, &tm.mapping, index);
		page_cache_sync_ra(&rac, req);
	}

	// The reader meets the marker at index; false when there is none there.
	bool marker_hit(unsigned long index)
	{
		struct folio *folio = filemap_get_folio(&tm.mapping, index);
		if (IS_ERR(folio))
			return false;
		bool marked = folio_test_readahead(folio);
		if (marked) {
			struct readahead_control rac = readahead_control_for(&file, &tm.mapping, index);
			page_cache_async_ra(&rac, folio, 1);
		}
		folio_put(folio);
		return marked;
	}

	unsigned long cached(unsigned long from, unsigned long to)
	{
		unsigned long n = 0;
		for (unsigned long i = from; i <= to; i++) {
			struct folio *folio = filemap_get_folio(&tm.mapping, i);
			if (IS_ERR(folio))
				continue;
			n += folio_test_uptodate(folio) && has_test_pattern(folio);
			folio_put(folio);
		}
		return n;
	}

	bool marked(unsigned long index)
	{
		struct folio *folio = filemap_get_folio(&tm.mapping, index);
		if (IS_ERR(folio))
			return false;
		bool m = folio_test_readahead(folio);
		folio_put(folio);
		return m;
	}
};

} // namespace

// A first read opens a window by the size of the request, with the marker async_size pages
// before its end.
KTEST(readahead, first_windows)
{
	static const struct {
		unsigned long req;
		unsigned int size, async_size;
	} cases[] = {
		{ 1, 4, 3 },
		{ 4, 8, 4 },
		{ 16, 32, 16 },
		{ 64, 32, 16 }, // past the limit: the window is the limit, half of it ahead
	};
	for (const auto &c : cases) {
		test_file f(256);
		KTEST_EXPECT_EQ(t, f.file.f_ra.ra_pages, 32u);
		f.sync_ra(0, c.req);
		KTEST_EXPECT_EQ(t, f.file.f_ra.start, 0u);
		KTEST_EXPECT_EQ(t, f.file.f_ra.size, c.size);
		KTEST_EXPECT_EQ(t, f.file.f_ra.async_size, c.async_size);
		KTEST_EXPECT_EQ(t, f.cached(0, 255), (unsigned long)c.size);
		KTEST_EXPECT_EQ(t, f.tm.reads, c.size);
		KTEST_EXPECT_TRUE(t, f.marked(c.size - c.async_size));
		KTEST_EXPECT_FALSE(t, f.marked(0));
	}
}

// Sequential marker hits push the window forward and grow it up to the limit.
KTEST(readahead, marker_hits_grow_window)
{
	test_file f(256);
	f.sync_ra(0, 1);
	static const struct {
		unsigned long hit, start;
		unsigned int size;
	} steps[] = {
		{ 1, 4, 8 }, { 4, 12, 16 }, { 12, 28, 32 }, { 28, 60, 32 }, { 60, 92, 32 },
	};
	for (const auto &s : steps) {
		KTEST_ASSERT_TRUE(t, f.marker_hit(s.hit));
		KTEST_EXPECT_FALSE(t, f.marked(s.hit));
		KTEST_EXPECT_EQ(t, f.file.f_ra.start, s.start);
		KTEST_EXPECT_EQ(t, f.file.f_ra.size, s.size);
		KTEST_EXPECT_EQ(t, f.file.f_ra.async_size, s.size);
		KTEST_EXPECT_TRUE(t, f.marked(s.start));
		KTEST_EXPECT_EQ(t, f.cached(s.start, s.start + s.size - 1), (unsigned long)s.size);
	}
	KTEST_EXPECT_EQ(t, f.cached(0, 255), 124u);
}

// Reads without a window: none at all still reads the page; random access reads what was
// asked; the end of the file clips every window; a small random read reads only itself.
KTEST(readahead, reads_without_window)
{
	{
		test_file f(256);
		f.file.f_ra.ra_pages = 0;
		f.sync_ra(5, 1);
		KTEST_EXPECT_EQ(t, f.cached(0, 255), 1u);
		KTEST_EXPECT_EQ(t, f.cached(5, 5), 1u);
		KTEST_EXPECT_EQ(t, f.file.f_ra.size, 0u);
	}
	{
		test_file f(256);
		f.file.f_mode |= FMODE_RANDOM;
		f.sync_ra(7, 3);
		KTEST_EXPECT_EQ(t, f.cached(0, 255), 3u);
		KTEST_EXPECT_EQ(t, f.cached(7, 9), 3u);
		KTEST_EXPECT_EQ(t, f.file.f_ra.size, 0u);
	}
	{
		test_file f(3);
		f.sync_ra(0, 1);
		KTEST_EXPECT_EQ(t, f.file.f_ra.size, 4u);
		KTEST_EXPECT_EQ(t, f.cached(0, 10), 3u);
		KTEST_EXPECT_EQ(t, f.tm.reads, 3u);
	}
	{
		// A miss far from the last read with nothing cached before it.
		test_file f(256);
		f.file.f_ra.prev_pos = 10 * PAGE_SIZE;
		f.sync_ra(100, 2);
		KTEST_EXPECT_EQ(t, f.cached(0, 255), 2u);
		KTEST_EXPECT_EQ(t, f.file.f_ra.size, 0u);
		// A miss after a cached run longer than the request: a stream, window from here.
		for (unsigned long i = 150; i < 160; i++)
			KTEST_ASSERT_TRUE(t, cache_folio(&f.tm.mapping, i) != nullptr);
		f.sync_ra(160, 2);
		KTEST_EXPECT_EQ(t, f.file.f_ra.start, 160u);
		KTEST_EXPECT_EQ(t, f.file.f_ra.size, 12u);
		KTEST_EXPECT_EQ(t, f.file.f_ra.async_size, 1u);
		KTEST_EXPECT_EQ(t, f.cached(160, 171), 12u);
		KTEST_EXPECT_TRUE(t, f.marked(171));
	}
	{
		// Present folios are not read again.
		test_file f(256);
		KTEST_ASSERT_TRUE(t, cache_folio(&f.tm.mapping, 2) != nullptr);
		f.sync_ra(0, 4);
		KTEST_EXPECT_EQ(t, f.cached(0, 7), 8u);
		KTEST_EXPECT_EQ(t, f.tm.reads, 7u);
	}
}

// A file that takes large folios reads its window in folios of the raised order.
KTEST(readahead, large_folio_window)
{
	test_file f(256, 4);
	f.sync_ra(0, 16);
	KTEST_EXPECT_EQ(t, f.file.f_ra.size, 32u);
	struct folio *first = filemap_get_folio(&f.tm.mapping, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(first));
	KTEST_EXPECT_EQ(t, folio_order(first), 2u);
	folio_put(first);
	KTEST_EXPECT_EQ(t, f.cached(0, 31), 32u);
	KTEST_EXPECT_EQ(t, f.tm.reads, 8u);
	KTEST_EXPECT_TRUE(t, f.marked(16));
	KTEST_EXPECT_EQ(t, f.tm.mapping.nrpages, 32u);
}

// ---- Access advice ----

namespace {

// Stands for a device that keeps no data of its own cached: only its address is compared.
unsigned char test_bdi_storage;

struct advised_file : test_file {
	explicit advised_file(unsigned long pages) : test_file(pages)
	{
		spin_lock_init(&file.f_lock);
		tm.host()->i_sb->s_bdi = reinterpret_cast<struct backing_dev_info *>(&test_bdi_storage);
	}

	// Bit i set when page i is cached.
	unsigned long cached_mask(unsigned long pages)
	{
		unsigned long mask = 0;
		for (unsigned long i = 0; i < pages; i++) {
			struct folio *folio = filemap_get_folio(&tm.mapping, i);
			if (IS_ERR(folio))
				continue;
			mask |= 1UL << i;
			folio_put(folio);
		}
		return mask;
	}
};

} // namespace

extern "C" struct backing_dev_info noop_backing_dev_info;

// DONTNEED drops only the whole pages of the range, and the last page when the range ends on
// the last byte of the file; dirty folios stay.
KTEST(readahead, dontneed_drops_whole_pages)
{
	static const struct {
		loff_t size, offset, len;
		unsigned long dirty, left;
	} cases[] = {
		{ 8 * PAGE_SIZE, 0, 4095, 0, 0xff },		// bytes 0-4094: nothing
		{ 8 * PAGE_SIZE, 0, 4096, 0, 0xfe },		// bytes 0-4095: page 0
		{ 8 * PAGE_SIZE, 1, 8191, 0, 0xfd },		// bytes 1-8191: page 1
		{ 8 * PAGE_SIZE, 100, 200, 0, 0xff },		// inside page 0
		{ 8 * PAGE_SIZE, 0, 0, 0, 0x00 },		// length 0: to the end
		{ 8 * PAGE_SIZE, 2 * PAGE_SIZE, 3 * PAGE_SIZE, 0, 0xe3 },
		{ 8 * PAGE_SIZE - 100, 7 * PAGE_SIZE, PAGE_SIZE - 100, 0, 0x7f }, // to the file's end
		{ 8 * PAGE_SIZE - 100, 7 * PAGE_SIZE, PAGE_SIZE - 200, 0, 0xff },
		{ 8 * PAGE_SIZE, 0, 0, 0x24, 0x24 },		// dirty pages 2 and 5 stay
		{ 8 * PAGE_SIZE, 0x7fffffffffff0000LL, 0x7fffffffffff0000LL, 0, 0xff }, // wraps
	};
	for (const auto &c : cases) {
		advised_file f(8);
		f.tm.host()->i_size = c.size;
		for (unsigned long i = 0; i < 8; i++) {
			struct folio *folio = cache_folio(&f.tm.mapping, i);
			KTEST_ASSERT_TRUE(t, folio != nullptr);
			if (c.dirty & (1UL << i))
				__atomic_fetch_or(&folio->flags, 1UL << PG_dirty, __ATOMIC_RELAXED);
		}
		KTEST_EXPECT_EQ(t, generic_fadvise(&f.file, c.offset, c.len, POSIX_FADV_DONTNEED), 0);
		KTEST_EXPECT_EQ(t, f.cached_mask(8), c.left);
		for (unsigned long i = 0; i < 8; i++) {
			if (!(c.dirty & (1UL << i)))
				continue;
			struct folio *folio = filemap_get_folio(&f.tm.mapping, i);
			KTEST_ASSERT_TRUE(t, !IS_ERR(folio));
			__atomic_fetch_and(&folio->flags, ~(1UL << PG_dirty), __ATOMIC_RELAXED);
			folio_put(folio);
		}
	}
}

// The window and mode advice, WILLNEED reading every page the range touches, the refused
// values, and a device with nothing to cache accepting valid advice without acting.
KTEST(readahead, advice_values)
{
	{
		advised_file f(64);
		KTEST_EXPECT_EQ(t, vfs_fadvise(&f.file, 0, 0, POSIX_FADV_RANDOM), 0);
		KTEST_EXPECT_TRUE(t, f.file.f_mode & FMODE_RANDOM);
		KTEST_EXPECT_EQ(t, vfs_fadvise(&f.file, 0, 0, POSIX_FADV_SEQUENTIAL), 0);
		KTEST_EXPECT_FALSE(t, f.file.f_mode & FMODE_RANDOM);
		KTEST_EXPECT_EQ(t, f.file.f_ra.ra_pages, 2 * VM_READAHEAD_PAGES);
		KTEST_EXPECT_EQ(t, vfs_fadvise(&f.file, 0, 0, POSIX_FADV_NOREUSE), 0);
		KTEST_EXPECT_TRUE(t, f.file.f_mode & FMODE_NOREUSE);
		f.file.f_mode |= FMODE_RANDOM;
		KTEST_EXPECT_EQ(t, vfs_fadvise(&f.file, 0, 0, POSIX_FADV_NORMAL), 0);
		KTEST_EXPECT_FALSE(t, f.file.f_mode & (FMODE_RANDOM | FMODE_NOREUSE));
		KTEST_EXPECT_EQ(t, f.file.f_ra.ra_pages, VM_READAHEAD_PAGES);

		// Bytes 2*4096+10 to 5*4096+9 touch pages 2 to 5.
		KTEST_EXPECT_EQ(t, vfs_fadvise(&f.file, 2 * PAGE_SIZE + 10, 3 * PAGE_SIZE,
					       POSIX_FADV_WILLNEED), 0);
		KTEST_EXPECT_EQ(t, f.cached_mask(64), 0x3cUL);
		KTEST_EXPECT_EQ(t, f.cached(2, 5), 4u);

		static const struct {
			loff_t offset, len;
			int advice, want;
		} bad[] = {
			{ 0, 0, 6, -EINVAL },
			{ 0, 0, -1, -EINVAL },
			{ 0, -1, POSIX_FADV_DONTNEED, -EINVAL },
			{ 0, -4096, POSIX_FADV_WILLNEED, -EINVAL },
		};
		for (const auto &b : bad)
			KTEST_EXPECT_EQ(t, vfs_fadvise(&f.file, b.offset, b.len, b.advice), b.want);
		KTEST_EXPECT_EQ(t, f.cached_mask(64), 0x3cUL);
		KTEST_EXPECT_EQ(t, f.tm.reads, 4u);

		// A FIFO takes no advice at all.
		f.tm.host()->i_mode = S_IFIFO;
		KTEST_EXPECT_EQ(t, vfs_fadvise(&f.file, 0, 0, POSIX_FADV_NORMAL), -ESPIPE);
		KTEST_EXPECT_EQ(t, vfs_fadvise(&f.file, 0, 0, 6), -ESPIPE);
		f.tm.host()->i_mode = S_IFREG;
	}
	{
		advised_file f(8);
		f.tm.host()->i_sb->s_bdi = &noop_backing_dev_info;
		KTEST_ASSERT_TRUE(t, cache_folio(&f.tm.mapping, 0) != nullptr);
		for (int advice = POSIX_FADV_NORMAL; advice <= POSIX_FADV_NOREUSE; advice++)
			KTEST_EXPECT_EQ(t, vfs_fadvise(&f.file, 0, 0, advice), 0);
		KTEST_EXPECT_EQ(t, vfs_fadvise(&f.file, 0, 0, 6), -EINVAL);
		KTEST_EXPECT_EQ(t, f.cached_mask(8), 0x1UL);
		KTEST_EXPECT_EQ(t, f.tm.reads, 0u);
		KTEST_EXPECT_FALSE(t, f.file.f_mode & (FMODE_RANDOM | FMODE_NOREUSE));
	}
}

// A filesystem's expansion of a batch grows it down to the page of the new start and up to
// cover the new length, stopping at a folio already cached; the upward part widens the window.
KTEST(readahead, expand_batch)
{
	static const struct {
		long present; // a cached folio in the way, or -1
		unsigned long want_index, want_nr, want_size;
	} cases[] = {
		{ -1, 8, 7, 4 + 3 }, // down to 8, up to 14
		{ 9, 10, 5, 4 + 3 }, // 9 is in the way down: from 10, 100 bytes into page 14
		{ 13, 8, 5, 4 + 1 }, // 13 is in the way up
		{ 12, 8, 4, 4 },
	};
	for (const auto &c : cases) {
		test_file f(64);
		if (c.present >= 0)
			KTEST_ASSERT_TRUE(t, cache_folio(&f.tm.mapping, (unsigned long)c.present) != nullptr);
		f.file.f_ra.size = 4;
		f.file.f_ra.async_size = 2;
		// The batch the filesystem was given: pages 10 and 11, locked and not up to date.
		struct readahead_control rac = readahead_control_for(&f.file, &f.tm.mapping, 10);
		for (unsigned long i = 10; i < 12; i++) {
			struct folio *folio = filemap_alloc_folio(GFP_KERNEL, 0);
			KTEST_ASSERT_TRUE(t, folio != nullptr);
			KTEST_ASSERT_EQ(t, filemap_add_folio(&f.tm.mapping, folio, i, GFP_KERNEL), 0);
			rac._nr_pages++;
		}
		readahead_expand(&rac, 8 * PAGE_SIZE + 100, 6 * PAGE_SIZE);
		KTEST_EXPECT_EQ(t, readahead_index(&rac), c.want_index);
		KTEST_EXPECT_EQ(t, (unsigned long)readahead_count(&rac), c.want_nr);
		KTEST_EXPECT_EQ(t, (unsigned long)f.file.f_ra.size, c.want_size);
		KTEST_EXPECT_EQ(t, f.file.f_ra.async_size, 2 + (unsigned int)(c.want_size - 4));
		// The whole batch reads as one.
		read_pages(&rac);
		KTEST_EXPECT_EQ(t, f.cached(c.want_index, c.want_index + c.want_nr - 1), c.want_nr);
	}
}
