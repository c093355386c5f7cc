// Buffered reads and writes through the test mapping: copies into kernel and user
// iterators, short counts and faults, read errors, the readahead a read starts, the
// non-blocking modes, and writes in chunks with their halving on refused short copies.
#include <testing/ktest/ktest.h>
#include <orvex/readahead.h>
#include <orvex/slab.h>
#include <orvex/uio.h>
#include <orvex/bvec.h>

#include "mm/tests/filemap_fixture.h"
#include "lib/tests/user_pages_fixture.h"

KTEST_SUITE(filemap_rw, KTEST_LATE);

namespace {

// The byte of the test file at offset off, as read_folio fills it.
u8 file_byte(loff_t off)
{
	u64 w = test_pattern((unsigned long)off >> PAGE_SHIFT, (unsigned int)(off % PAGE_SIZE) / 8);
	return (u8)(w >> (8 * (off % 8)));
}

bool matches_file(const u8 *buf, loff_t off, size_t len)
{
	for (size_t k = 0; k < len; k++)
		if (buf[k] != file_byte(off + (loff_t)k))
			return false;
	return true;
}

// The byte a test write stores at offset off.
u8 written_byte(loff_t off) { return (u8)(off * 7 + 3); }

// An open file of the test mapping, size bytes long.
struct test_file {
	test_mapping tm;
	struct file file;

	explicit test_file(loff_t size, unsigned int max_order = 0) : tm(0, max_order), file()
	{
		tm.host()->i_size = size;
		file.f_inode = tm.host();
		file.f_mapping = &tm.mapping;
		file_ra_state_init(&file.f_ra, &tm.mapping);
	}

	ssize_t read_iter(loff_t pos, struct iov_iter *it, int flags = 0, loff_t *end = nullptr)
	{
		struct kiocb kiocb;
		init_sync_kiocb(&kiocb, &file);
		kiocb.ki_pos = pos;
		kiocb.ki_flags = flags;
		ssize_t ret = generic_file_read_iter(&kiocb, it);
		if (end)
			*end = kiocb.ki_pos;
		return ret;
	}

	ssize_t read(loff_t pos, void *buf, size_t len, int flags = 0, loff_t *end = nullptr)
	{
		struct kvec kv = { buf, len };
		struct iov_iter it;
		iov_iter_kvec(&it, ITER_DEST, &kv, 1, len);
		return read_iter(pos, &it, flags, end);
	}

	ssize_t write_iter(loff_t pos, struct iov_iter *it, loff_t *end = nullptr)
	{
		struct kiocb kiocb;
		init_sync_kiocb(&kiocb, &file);
		kiocb.ki_pos = pos;
		ssize_t ret = generic_perform_write(&kiocb, it);
		if (end)
			*end = kiocb.ki_pos;
		return ret;
	}

	struct folio *get(unsigned long index) { return filemap_get_folio(&tm.mapping, index); }
	// References to the folio at index beyond the cache's own, with the LRU batches
	// drained; -1 when nothing is cached there.
	int extra_refs(unsigned long index)
	{
		lru_add_drain();
		struct folio *folio = get(index);
		if (IS_ERR(folio))
			return -1;
		int extra = folio_ref_count(folio) - 1 - (int)folio_nr_pages(folio);
		folio_put(folio);
		return extra;
	}
	bool cached(unsigned long index)
	{
		struct folio *folio = get(index);
		if (IS_ERR(folio))
			return false;
		folio_put(folio);
		return true;
	}
};

} // namespace

// Reads of every shape into a kernel vector: the count, the position reached, and the
// bytes, on small and large folios.
KTEST(filemap_rw, read_kvec)
{
	static const struct {
		unsigned int max_order;
		loff_t size, pos;
		size_t len, expect;
	} cases[] = {
		{ 0, 8 * PAGE_SIZE, 0, 8 * PAGE_SIZE, 8 * PAGE_SIZE },
		{ 0, 8 * PAGE_SIZE, 100, 5000, 5000 },
		{ 0, 10000, 8000, 4096, 2000 },	       // stops at the end of the file
		{ 0, 10000, 10000, 100, 0 },	       // at the end
		{ 0, 10000, 20000, 100, 0 },	       // beyond it
		{ 0, 10000, 0, 0, 0 },		       // nothing asked
		{ 2, 20 * PAGE_SIZE, 4095, 9 * PAGE_SIZE, 9 * PAGE_SIZE },
		{ 2, 20 * PAGE_SIZE - 10, 3 * PAGE_SIZE + 1, 40 * PAGE_SIZE, 17 * PAGE_SIZE - 11 },
	};
	size_t bufsize = 40 * PAGE_SIZE;
	u8 *buf = (u8 *)kvmalloc(bufsize, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, buf != nullptr);
	for (const auto &c : cases) {
		test_file f(c.size, c.max_order);
		memset(buf, 0xee, bufsize);
		loff_t end = -1;
		ssize_t n = f.read(c.pos, buf, c.len, 0, &end);
		loff_t want_end = c.pos + (loff_t)c.expect;
		if (n != (ssize_t)c.expect || end != want_end || !matches_file(buf, c.pos, c.expect) ||
		    (c.expect < bufsize && buf[c.expect] != 0xee))
			ktest_fail(t, __FILE__, __LINE__, "order %u size %lld pos %lld len %zu: read %zd to %lld",
				   c.max_order, (long long)c.size, (long long)c.pos, c.len, n, (long long)end);
	}
	kvfree(buf);
}

// A read into pages described by a bio vector, segments starting inside their pages.
KTEST(filemap_rw, read_bvec)
{
	test_file f(6 * PAGE_SIZE);
	struct page *pages[3] = {};
	for (struct page *&p : pages) {
		p = alloc_page(GFP_KERNEL | __GFP_ZERO);
		KTEST_ASSERT_TRUE(t, p != nullptr);
	}
	struct bio_vec bv[3] = {
		{ pages[0], 100, 3900 },
		{ pages[1], 4096, 0 },
		{ pages[2], 3000, 50 },
	};
	struct iov_iter it;
	iov_iter_bvec(&it, ITER_DEST, bv, 3, 100 + 4096 + 3000);
	loff_t pos = PAGE_SIZE + 7;
	ssize_t n = f.read_iter(pos, &it);
	KTEST_EXPECT_EQ(t, n, (ssize_t)(100 + 4096 + 3000));
	KTEST_EXPECT_TRUE(t, matches_file((u8 *)page_address(pages[0]) + 3900, pos, 100));
	KTEST_EXPECT_TRUE(t, matches_file((u8 *)page_address(pages[1]), pos + 100, 4096));
	KTEST_EXPECT_TRUE(t, matches_file((u8 *)page_address(pages[2]) + 50, pos + 4196, 3000));
	KTEST_EXPECT_EQ(t, iov_iter_count(&it), (size_t)0);
	for (struct page *p : pages)
		__free_page(p);
}

// A read error: -EIO, the reader's window cut to a quarter, and the folio read again once
// the error is gone.
KTEST(filemap_rw, read_error)
{
	test_file f(4 * PAGE_SIZE);
	u8 buf[512];
	unsigned int ra_before = f.file.f_ra.ra_pages;
	f.tm.read_error = -EIO;
	loff_t end = -1;
	KTEST_EXPECT_EQ(t, f.read(PAGE_SIZE, buf, sizeof(buf), 0, &end), (ssize_t)-EIO);
	KTEST_EXPECT_EQ(t, end, (loff_t)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, f.file.f_ra.ra_pages, ra_before / 4);
	KTEST_EXPECT_EQ(t, f.extra_refs(1), 0);

	f.tm.read_error = 0;
	KTEST_EXPECT_EQ(t, f.read(PAGE_SIZE, buf, sizeof(buf)), (ssize_t)sizeof(buf));
	KTEST_EXPECT_TRUE(t, matches_file(buf, PAGE_SIZE, sizeof(buf)));
}

// The first read of a file opens a window of readahead; reading on to its marker moves the
// window on. Without a window the page asked for is still read.
KTEST(filemap_rw, read_starts_readahead)
{
	test_file f(64 * PAGE_SIZE);
	u8 buf[64];
	KTEST_ASSERT_EQ(t, f.read(0, buf, sizeof(buf)), (ssize_t)sizeof(buf));
	KTEST_EXPECT_EQ(t, f.file.f_ra.start, 0UL);
	KTEST_EXPECT_EQ(t, f.file.f_ra.size, 4U);
	KTEST_EXPECT_EQ(t, f.file.f_ra.async_size, 3U);
	KTEST_EXPECT_TRUE(t, f.cached(3));
	KTEST_EXPECT_FALSE(t, f.cached(4));

	// Page 1 carries the marker: reading it reads the next window.
	KTEST_ASSERT_EQ(t, f.read(PAGE_SIZE, buf, sizeof(buf)), (ssize_t)sizeof(buf));
	KTEST_EXPECT_EQ(t, f.file.f_ra.start, 4UL);
	KTEST_EXPECT_EQ(t, f.file.f_ra.size, 8U);
	KTEST_EXPECT_TRUE(t, f.cached(11));
	KTEST_EXPECT_FALSE(t, f.cached(12));
	KTEST_EXPECT_EQ(t, f.file.f_ra.prev_pos, (loff_t)(PAGE_SIZE + sizeof(buf)));

	test_file g(64 * PAGE_SIZE);
	g.file.f_ra.ra_pages = 0;
	KTEST_ASSERT_EQ(t, g.read(5 * PAGE_SIZE + 1, buf, sizeof(buf)), (ssize_t)sizeof(buf));
	KTEST_EXPECT_TRUE(t, matches_file(buf, 5 * PAGE_SIZE + 1, sizeof(buf)));
	KTEST_EXPECT_TRUE(t, g.cached(5));
	KTEST_EXPECT_FALSE(t, g.cached(6));
	KTEST_EXPECT_EQ(t, g.tm.reads, 1U);
}

// Small reads that go on inside one folio mark it accessed once; a read that moves to
// another folio marks that one.
KTEST(filemap_rw, continued_read_marks_once)
{
	test_file f(4 * PAGE_SIZE);
	u8 buf[100];
	KTEST_ASSERT_EQ(t, f.read(0, buf, sizeof(buf)), (ssize_t)sizeof(buf));
	struct folio *first = f.get(0), *second = f.get(1);
	KTEST_ASSERT_TRUE(t, !IS_ERR(first) && !IS_ERR(second));
	struct folio *both[] = { first, second };
	for (struct folio *folio : both) {
		folio_clear_referenced(folio);
		folio_clear_active(folio);
	}
	KTEST_ASSERT_EQ(t, f.read(100, buf, sizeof(buf)), (ssize_t)sizeof(buf));
	KTEST_EXPECT_FALSE(t, folio_test_referenced(first));
	KTEST_EXPECT_FALSE(t, folio_test_active(first));
	KTEST_ASSERT_EQ(t, f.read(PAGE_SIZE, buf, sizeof(buf)), (ssize_t)sizeof(buf));
	KTEST_EXPECT_TRUE(t, folio_test_referenced(second) || folio_test_active(second));
	KTEST_EXPECT_FALSE(t, folio_test_referenced(first));
	folio_put(first);
	folio_put(second);
}

// Reads that may not block or start I/O give -EAGAIN where they would have to, and read
// what is cached and up to date.
KTEST(filemap_rw, nonblocking_reads)
{
	test_file f(4 * PAGE_SIZE);
	u8 buf[200];
	KTEST_EXPECT_EQ(t, f.read(0, buf, sizeof(buf), KIOCB_NOIO), (ssize_t)-EAGAIN);
	KTEST_EXPECT_FALSE(t, f.cached(0));
	KTEST_EXPECT_EQ(t, f.tm.reads, 0U);

	// A folio present but not up to date, locked as if under read.
	struct folio *folio = filemap_alloc_folio(GFP_KERNEL, 0);
	KTEST_ASSERT_TRUE(t, folio != nullptr);
	KTEST_ASSERT_EQ(t, filemap_add_folio(&f.tm.mapping, folio, 2, GFP_KERNEL), 0);
	int refs = folio_ref_count(folio);
	KTEST_EXPECT_EQ(t, f.read(2 * PAGE_SIZE, buf, sizeof(buf), KIOCB_NOWAIT), (ssize_t)-EAGAIN);
	KTEST_EXPECT_EQ(t, f.read(2 * PAGE_SIZE, buf, sizeof(buf), KIOCB_NOIO), (ssize_t)-EAGAIN);
	KTEST_EXPECT_EQ(t, folio_ref_count(folio), refs);
	KTEST_EXPECT_EQ(t, f.tm.reads, 0U);
	fill_test_pattern(folio);
	folio_end_read(folio, true);
	folio_put(folio);
	KTEST_EXPECT_EQ(t, f.read(2 * PAGE_SIZE, buf, sizeof(buf), KIOCB_NOWAIT), (ssize_t)sizeof(buf));
	KTEST_EXPECT_TRUE(t, matches_file(buf, 2 * PAGE_SIZE, sizeof(buf)));
	KTEST_EXPECT_EQ(t, f.extra_refs(2), 0);
}

namespace {

// An asynchronous reader's wait entry: it records its wake-up instead of sleeping.
struct async_reader {
	struct wait_page_queue wpq;
	int woken;

	static int wake(wait_queue_entry_t *wait, unsigned int, int, void *arg)
	{
		auto *key = static_cast<struct wait_page_key *>(arg);
		auto *wpq = container_of(wait, struct wait_page_queue, wait);
		if (wpq->folio != key->folio)
			return 0;
		key->page_match = 1;
		if (wpq->bit_nr != key->bit_nr)
			return 0;
		container_of(wpq, struct async_reader, wpq)->woken++;
		list_del_init(&wait->entry);
		return 1;
	}

	async_reader() : wpq(), woken(0)
	{
		wpq.wait.func = wake;
		INIT_LIST_HEAD(&wpq.wait.entry);
	}
};

} // namespace

// An asynchronous read of a folio under I/O queues its entry and returns -EIOCBQUEUED; the
// unlock calls it back, and the read then completes. Data before that folio is returned
// at once.
KTEST(filemap_rw, async_read_queues_on_locked_folio)
{
	test_file f(4 * PAGE_SIZE);
	KTEST_ASSERT_TRUE(t, cache_folio(&f.tm.mapping, 0) != nullptr);
	struct folio *folio = filemap_alloc_folio(GFP_KERNEL, 0);
	KTEST_ASSERT_TRUE(t, folio != nullptr);
	KTEST_ASSERT_EQ(t, filemap_add_folio(&f.tm.mapping, folio, 1, GFP_KERNEL), 0);

	async_reader ar;
	u8 buf[2 * 4096];
	struct kvec kv = { buf, sizeof(buf) };
	struct iov_iter it;
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, &f.file);
	kiocb.ki_flags = KIOCB_WAITQ;
	kiocb.ki_waitq = &ar.wpq;

	// Reading at page 1 alone: queued.
	iov_iter_kvec(&it, ITER_DEST, &kv, 1, PAGE_SIZE);
	kiocb.ki_pos = PAGE_SIZE;
	KTEST_EXPECT_EQ(t, generic_file_read_iter(&kiocb, &it), (ssize_t)-EIOCBQUEUED);
	KTEST_EXPECT_FALSE(t, list_empty(&ar.wpq.wait.entry));
	KTEST_EXPECT_TRUE(t, folio_test_waiters(folio));

	fill_test_pattern(folio);
	folio_end_read(folio, true);
	KTEST_EXPECT_EQ(t, ar.woken, 1);
	KTEST_EXPECT_TRUE(t, list_empty(&ar.wpq.wait.entry));
	KTEST_EXPECT_EQ(t, generic_file_read_iter(&kiocb, &it), (ssize_t)PAGE_SIZE);
	KTEST_EXPECT_TRUE(t, matches_file(buf, PAGE_SIZE, PAGE_SIZE));

	// Over pages 1 and 2 with page 2 under I/O: page 1 comes back now, nothing queued.
	struct folio *third = filemap_alloc_folio(GFP_KERNEL, 0);
	KTEST_ASSERT_TRUE(t, third != nullptr);
	KTEST_ASSERT_EQ(t, filemap_add_folio(&f.tm.mapping, third, 2, GFP_KERNEL), 0);
	iov_iter_kvec(&it, ITER_DEST, &kv, 1, sizeof(buf));
	kiocb.ki_pos = PAGE_SIZE;
	kiocb.ki_flags = KIOCB_WAITQ;
	KTEST_EXPECT_EQ(t, generic_file_read_iter(&kiocb, &it), (ssize_t)PAGE_SIZE);
	KTEST_EXPECT_TRUE(t, list_empty(&ar.wpq.wait.entry));
	fill_test_pattern(third);
	folio_end_read(third, true);
	folio_put(third);
	folio_put(folio);
	KTEST_EXPECT_EQ(t, f.extra_refs(1), 0);
	KTEST_EXPECT_EQ(t, f.extra_refs(2), 0);
}

// A user buffer with a hole in it: the bytes before the hole and a short count, or -EFAULT
// when the buffer starts in the hole.
KTEST(filemap_rw, read_to_faulting_user_buffer)
{
	test_file f(8 * PAGE_SIZE);
	user_test_pages up;
	KTEST_ASSERT_TRUE(t, up.create(3, 1));
	struct iov_iter it;
	loff_t end = -1;
	KTEST_ASSERT_EQ(t, import_ubuf(ITER_DEST, up.uaddr(0), 3 * PAGE_SIZE, &it), 0);
	KTEST_EXPECT_EQ(t, f.read_iter(100, &it, 0, &end), (ssize_t)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, end, (loff_t)(100 + PAGE_SIZE));
	KTEST_EXPECT_TRUE(t, matches_file(up.kaddr(0), 100, PAGE_SIZE));

	KTEST_ASSERT_EQ(t, import_ubuf(ITER_DEST, up.uaddr(up.hole_start()), 100, &it), 0);
	KTEST_EXPECT_EQ(t, f.read_iter(0, &it, 0, &end), (ssize_t)-EFAULT);
	KTEST_EXPECT_EQ(t, end, (loff_t)0);
}

// Writes from a kernel vector go in chunks of the largest folio the file takes; the bytes
// land, the rest of the folios keeps the old contents, the size grows and the folios are
// dirty. Reading back gives what was written.
KTEST(filemap_rw, chunked_write)
{
	static const struct {
		unsigned int max_order;
		loff_t pos;
		size_t len;
		unsigned int nbegins;
		unsigned int lens[5];
	} cases[] = {
		{ 0, 1000, 14336, 4, { 3096, 4096, 4096, 3048 } },
		{ 2, 1000, 14336, 1, { 14336 } },
		{ 2, 12288, 8192, 2, { 4096, 4096 } },
		{ 1, 4095, 2, 2, { 2, 1 } }, // the order-0 folio at 0 ends the first step
	};
	for (const auto &c : cases) {
		test_file f(0, c.max_order);
		u8 *src = (u8 *)kmalloc(c.len, GFP_KERNEL);
		u8 *back = (u8 *)kmalloc(c.len, GFP_KERNEL);
		KTEST_ASSERT_TRUE(t, src && back);
		for (size_t k = 0; k < c.len; k++)
			src[k] = written_byte(c.pos + (loff_t)k);
		struct kvec kv = { src, c.len };
		struct iov_iter it;
		iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, c.len);
		loff_t end = -1;
		ssize_t n = f.write_iter(c.pos, &it, &end);
		bool lens_ok = f.tm.begins == c.nbegins;
		for (unsigned int k = 0; lens_ok && k < c.nbegins; k++)
			lens_ok = f.tm.begin_lens[k] == c.lens[k];
		bool dirty = true;
		for (unsigned long idx = (unsigned long)c.pos >> PAGE_SHIFT;
		     idx <= (unsigned long)(c.pos + (loff_t)c.len - 1) >> PAGE_SHIFT; idx++) {
			struct folio *folio = f.get(idx);
			dirty = dirty && !IS_ERR(folio) && folio_test_dirty(folio);
			if (!IS_ERR(folio))
				folio_put(folio);
		}
		// The bytes just before the write are the old contents.
		u8 before = 0;
		bool before_ok = c.pos == 0 ||
				 (f.read(c.pos - 1, &before, 1) == 1 && before == file_byte(c.pos - 1));
		memset(back, 0, c.len);
		ssize_t r = f.read(c.pos, back, c.len);
		if (n != (ssize_t)c.len || end != c.pos + (loff_t)c.len ||
		    f.tm.host()->i_size != c.pos + (loff_t)c.len || !lens_ok || !dirty || !before_ok ||
		    r != (ssize_t)c.len || memcmp(back, src, c.len))
			ktest_fail(t, __FILE__, __LINE__,
				   "order %u pos %lld len %zu: wrote %zd in %u steps%s%s%s, read back %zd",
				   c.max_order, (long long)c.pos, c.len, n, f.tm.begins,
				   lens_ok ? "" : " (wrong lengths)", dirty ? "" : " (not dirty)",
				   before_ok ? "" : " (old bytes lost)", r);
		kfree(src);
		kfree(back);
	}
}

// A source that runs into a hole: a filesystem that takes short copies keeps what was
// copied; one that refuses them makes the write halve its chunk down to a page. Either way
// the write stops at the hole with a short count, and one starting in the hole is -EFAULT.
KTEST(filemap_rw, write_from_faulting_user_buffer)
{
	static const struct {
		bool reject_short;
		unsigned int nbegins;
		unsigned int lens[5];
	} cases[] = {
		{ false, 1, { 16384 } },
		{ true, 4, { 16384, 8192, 8192, 4096 } },
	};
	user_test_pages up;
	KTEST_ASSERT_TRUE(t, up.create(4, 3));
	for (unsigned long off = 0; off < 3 * PAGE_SIZE; off++)
		*up.kaddr(off) = written_byte((loff_t)off);
	for (const auto &c : cases) {
		test_file f(0, 2);
		f.tm.reject_short = c.reject_short;
		struct iov_iter it;
		KTEST_ASSERT_EQ(t, import_ubuf(ITER_SOURCE, up.uaddr(0), 4 * PAGE_SIZE, &it), 0);
		loff_t end = -1;
		ssize_t n = f.write_iter(0, &it, &end);
		bool lens_ok = f.tm.begins == c.nbegins;
		for (unsigned int k = 0; lens_ok && k < c.nbegins; k++)
			lens_ok = f.tm.begin_lens[k] == c.lens[k];
		u8 *back = (u8 *)kmalloc(4 * PAGE_SIZE, GFP_KERNEL);
		KTEST_ASSERT_TRUE(t, back != nullptr);
		ssize_t r = f.read(0, back, 4 * PAGE_SIZE);
		bool data_ok = r == (ssize_t)(3 * PAGE_SIZE);
		for (size_t k = 0; data_ok && k < 3 * PAGE_SIZE; k++)
			data_ok = back[k] == written_byte((loff_t)k);
		if (n != (ssize_t)(3 * PAGE_SIZE) || end != n || f.tm.host()->i_size != n || !lens_ok ||
		    !data_ok || iov_iter_count(&it) != PAGE_SIZE)
			ktest_fail(t, __FILE__, __LINE__,
				   "reject %d: wrote %zd to %lld in %u steps%s, read back %zd%s",
				   c.reject_short, n, (long long)end, f.tm.begins,
				   lens_ok ? "" : " (wrong lengths)", r, data_ok ? "" : " (wrong data)");
		kfree(back);

		// Nothing can be taken from the hole: nothing is written, nothing cached.
		KTEST_ASSERT_EQ(t, import_ubuf(ITER_SOURCE, up.uaddr(up.hole_start()), 100, &it), 0);
		unsigned int begins = f.tm.begins;
		KTEST_EXPECT_EQ(t, f.write_iter(5 * PAGE_SIZE, &it, &end), (ssize_t)-EFAULT);
		KTEST_EXPECT_EQ(t, end, (loff_t)(5 * PAGE_SIZE));
		KTEST_EXPECT_EQ(t, f.tm.begins, begins);
		KTEST_EXPECT_FALSE(t, f.cached(5));
		KTEST_EXPECT_EQ(t, f.extra_refs(0), 0);
		KTEST_EXPECT_EQ(t, f.tm.host()->i_size, (loff_t)(3 * PAGE_SIZE));
	}
}

// Pages read for the kernel's own use: read once, then found up to date; a read error gives
// -EIO and leaves nothing referenced; a page inside a large folio is the one asked for.
KTEST(filemap_rw, read_cache_helpers)
{
	test_file f(16 * PAGE_SIZE);
	struct folio *folio = read_cache_folio(&f.tm.mapping, 3, nullptr, nullptr);
	KTEST_ASSERT_TRUE(t, !IS_ERR(folio));
	KTEST_EXPECT_TRUE(t, folio_test_uptodate(folio) && has_test_pattern(folio));
	KTEST_EXPECT_EQ(t, folio->index, 3UL);
	struct folio *again = mapping_read_folio_gfp(&f.tm.mapping, 3, GFP_KERNEL);
	KTEST_EXPECT_TRUE(t, again == folio);
	KTEST_EXPECT_EQ(t, f.tm.reads, 1U);
	folio_put(again);
	folio_put(folio);
	KTEST_EXPECT_EQ(t, f.extra_refs(3), 0);

	f.tm.read_error = -EIO;
	KTEST_EXPECT_TRUE(t, read_cache_folio(&f.tm.mapping, 4, nullptr, nullptr) ==
				     static_cast<struct folio *>(ERR_PTR(-EIO)));
	KTEST_EXPECT_EQ(t, f.extra_refs(4), 0);
	// The failed folio is read again once the error is gone.
	f.tm.read_error = 0;
	struct page *page = read_cache_page_gfp(&f.tm.mapping, 4, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, !IS_ERR(page));
	KTEST_EXPECT_TRUE(t, matches_file((u8 *)page_address(page), 4 * PAGE_SIZE, PAGE_SIZE));
	folio_put(page_folio(page));

	test_mapping big(2, 2);
	big.host()->i_size = 16 * PAGE_SIZE;
	page = read_cache_page(&big.mapping, 6, nullptr, nullptr);
	KTEST_ASSERT_TRUE(t, !IS_ERR(page));
	KTEST_EXPECT_EQ(t, page_folio(page)->index, 4UL);
	KTEST_EXPECT_EQ(t, folio_order(page_folio(page)), 2U);
	KTEST_EXPECT_TRUE(t, matches_file((u8 *)page_address(page), 6 * PAGE_SIZE, PAGE_SIZE));
	folio_put(page_folio(page));
}

// ---- Direct reads and writes ----

namespace {

struct direct_buf {
	u8 *p;
	explicit direct_buf(size_t len) : p(static_cast<u8 *>(kmalloc(len, GFP_KERNEL))) {}
	~direct_buf() { kfree(p); }
};

} // namespace

// A direct read goes around the cache; one that stops short before the end of the file
// continues through the cache and returns the sum; errors revert the iterator; a
// non-blocking one refuses a range with a dirty folio.
KTEST(filemap_rw, direct_read)
{
	static const struct {
		loff_t size, pos;
		size_t len, limit;
		ssize_t want;
		unsigned long cached_mask; // pages cached afterwards
	} cases[] = {
		{ 3 * PAGE_SIZE, 100, 3 * PAGE_SIZE - 100, 0, 3 * PAGE_SIZE - 100, 0 },
		{ 3 * PAGE_SIZE, 0, 3 * PAGE_SIZE, PAGE_SIZE, 3 * PAGE_SIZE, 0x6 },
		{ 3 * PAGE_SIZE, 0, 3 * PAGE_SIZE, 100, 3 * PAGE_SIZE, 0x7 },
		{ 2 * PAGE_SIZE, PAGE_SIZE, 2 * PAGE_SIZE, PAGE_SIZE, PAGE_SIZE, 0 }, // the end
		{ 2 * PAGE_SIZE, 3 * PAGE_SIZE, PAGE_SIZE, 0, 0, 0 },
	};
	for (const auto &c : cases) {
		test_file f(c.size);
		direct_buf buf(c.len);
		KTEST_ASSERT_TRUE(t, buf.p != nullptr);
		f.tm.direct_limit = c.limit;
		loff_t end = -1;
		ssize_t ret = f.read(c.pos, buf.p, c.len, KIOCB_DIRECT, &end);
		KTEST_EXPECT_EQ(t, ret, c.want);
		KTEST_EXPECT_EQ(t, end, c.pos + (ret > 0 ? ret : 0));
		if (ret > 0)
			KTEST_EXPECT_TRUE(t, matches_file(buf.p, c.pos, (size_t)ret));
		KTEST_EXPECT_EQ(t, f.tm.direct_calls, 1u);
		unsigned long mask = 0;
		for (unsigned long i = 0; i < 8; i++)
			mask |= f.cached(i) ? 1UL << i : 0;
		KTEST_EXPECT_EQ(t, mask, c.cached_mask);
	}
	{
		// An error: nothing consumed, nothing read through the cache.
		test_file f(2 * PAGE_SIZE);
		direct_buf buf(PAGE_SIZE);
		struct kvec kv = { buf.p, PAGE_SIZE };
		struct iov_iter it;
		iov_iter_kvec(&it, ITER_DEST, &kv, 1, PAGE_SIZE);
		f.tm.direct_error = -EIO;
		KTEST_EXPECT_EQ(t, f.read_iter(0, &it, KIOCB_DIRECT), -EIO);
		KTEST_EXPECT_EQ(t, iov_iter_count(&it), PAGE_SIZE);
		KTEST_EXPECT_EQ(t, f.tm.mapping.nrpages, 0u);
	}
	{
		// A dirty folio in the range: a non-blocking direct read gives -EAGAIN before
		// reading anything; beside it, or blocking, the read proceeds.
		test_file f(4 * PAGE_SIZE);
		direct_buf buf(4 * PAGE_SIZE);
		u8 one = 0x5a;
		struct kvec kv = { &one, 1 };
		struct iov_iter it;
		iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 1);
		KTEST_ASSERT_EQ(t, f.write_iter(PAGE_SIZE + 7, &it), 1);
		KTEST_EXPECT_EQ(t, f.read(0, buf.p, 4 * PAGE_SIZE, KIOCB_DIRECT | KIOCB_NOWAIT), -EAGAIN);
		KTEST_EXPECT_EQ(t, f.tm.direct_calls, 0u);
		KTEST_EXPECT_EQ(t, f.read(2 * PAGE_SIZE, buf.p, PAGE_SIZE, KIOCB_DIRECT | KIOCB_NOWAIT),
				(ssize_t)PAGE_SIZE);
		KTEST_EXPECT_EQ(t, f.read(0, buf.p, 4 * PAGE_SIZE, KIOCB_DIRECT), (ssize_t)(4 * PAGE_SIZE));
		KTEST_EXPECT_EQ(t, f.tm.direct_calls, 2u);
	}
}

// A direct write drops the clean cached pages over its range first, grows the file, and
// reverts the iterator on an error; a short one completed through the cache returns both
// counts together.
KTEST(filemap_rw, direct_write)
{
	{
		test_file f(4 * PAGE_SIZE);
		direct_buf buf(2 * PAGE_SIZE);
		KTEST_ASSERT_TRUE(t, cache_folio(&f.tm.mapping, 1) != nullptr);
		KTEST_ASSERT_TRUE(t, cache_folio(&f.tm.mapping, 3) != nullptr);
		struct kvec kv = { buf.p, 2 * PAGE_SIZE };
		struct iov_iter it;
		iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 2 * PAGE_SIZE);
		struct kiocb kiocb;
		init_sync_kiocb(&kiocb, &f.file);
		kiocb.ki_pos = PAGE_SIZE;
		kiocb.ki_flags = KIOCB_DIRECT;
		KTEST_EXPECT_EQ(t, generic_file_direct_write(&kiocb, &it), (ssize_t)(2 * PAGE_SIZE));
		KTEST_EXPECT_EQ(t, kiocb.ki_pos, (loff_t)(3 * PAGE_SIZE));
		KTEST_EXPECT_FALSE(t, f.cached(1));
		KTEST_EXPECT_TRUE(t, f.cached(3));
		KTEST_EXPECT_EQ(t, f.tm.host()->i_size, (loff_t)(4 * PAGE_SIZE));

		// Past the end the file grows.
		iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 2 * PAGE_SIZE);
		kiocb.ki_pos = 3 * PAGE_SIZE + 10;
		KTEST_EXPECT_EQ(t, generic_file_direct_write(&kiocb, &it), (ssize_t)(2 * PAGE_SIZE));
		KTEST_EXPECT_EQ(t, f.tm.host()->i_size, (loff_t)(5 * PAGE_SIZE + 10));
		KTEST_EXPECT_FALSE(t, f.cached(3));
		KTEST_EXPECT_EQ(t, f.tm.direct_written, 4 * PAGE_SIZE);

		// An error consumes nothing.
		f.tm.direct_error = -EIO;
		iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 2 * PAGE_SIZE);
		KTEST_EXPECT_EQ(t, generic_file_direct_write(&kiocb, &it), -EIO);
		KTEST_EXPECT_EQ(t, iov_iter_count(&it), 2 * PAGE_SIZE);
		KTEST_EXPECT_EQ(t, kiocb.ki_pos, (loff_t)(5 * PAGE_SIZE + 10));
	}
	{
		// One page directly, the rest through the cache.
		test_file f(4 * PAGE_SIZE);
		direct_buf buf(3 * PAGE_SIZE);
		for (size_t k = 0; k < 3 * PAGE_SIZE; k++)
			buf.p[k] = written_byte((loff_t)k);
		f.tm.direct_limit = PAGE_SIZE;
		struct kvec kv = { buf.p, 3 * PAGE_SIZE };
		struct iov_iter it;
		iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 3 * PAGE_SIZE);
		struct kiocb kiocb;
		init_sync_kiocb(&kiocb, &f.file);
		kiocb.ki_flags = KIOCB_DIRECT;
		ssize_t direct = generic_file_direct_write(&kiocb, &it);
		KTEST_EXPECT_EQ(t, direct, (ssize_t)PAGE_SIZE);
		KTEST_EXPECT_EQ(t, iov_iter_count(&it), 2 * PAGE_SIZE);
		ssize_t buffered = generic_perform_write(&kiocb, &it);
		KTEST_EXPECT_EQ(t, buffered, (ssize_t)(2 * PAGE_SIZE));
		KTEST_EXPECT_EQ(t, direct_write_fallback(&kiocb, &it, direct, buffered),
				(ssize_t)(3 * PAGE_SIZE));
		KTEST_EXPECT_EQ(t, kiocb.ki_pos, (loff_t)(3 * PAGE_SIZE));
		KTEST_EXPECT_FALSE(t, f.cached(0));
		// The cached part holds the bytes of the write's second and third pages.
		u8 got[PAGE_SIZE];
		for (unsigned long i = 1; i < 3; i++) {
			struct folio *folio = f.get(i);
			KTEST_ASSERT_TRUE(t, !IS_ERR(folio));
			memcpy(got, folio_address(folio), PAGE_SIZE);
			folio_put(folio);
			KTEST_EXPECT_EQ(t, memcmp(got, buf.p + i * PAGE_SIZE, PAGE_SIZE), 0);
		}
	}
	{
		// Combining: a failed buffered part keeps the direct count, or gives its error.
		test_file f(PAGE_SIZE);
		struct kiocb kiocb;
		init_sync_kiocb(&kiocb, &f.file);
		struct iov_iter it = {};
		KTEST_EXPECT_EQ(t, direct_write_fallback(&kiocb, &it, 4096, -EFAULT), 4096);
		KTEST_EXPECT_EQ(t, direct_write_fallback(&kiocb, &it, 0, -EFAULT), -EFAULT);
	}
}
