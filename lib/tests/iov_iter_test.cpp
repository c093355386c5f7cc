// The I/O iterator over kernel memory: copies through every kernel kind with the cursor they
// leave, advance, revert and restore, the shape queries, page copies within compound pages,
// the folio queue's last slot, the discarding sink, wrong directions, and page extraction.
// User-buffer kinds pointed at kernel memory must move nothing.
#include <orvex/folio_queue.h>
#include <orvex/gfp.h>
#include <orvex/kernel.h>
#include <orvex/mm.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uio.h>
#include <orvex/vmalloc.h>
#include <orvex/xarray.h>
#include <testing/ktest/ktest.h>
#include "lib/tests/log_watch.h"

KTEST_SUITE(iov_iter, KTEST_EARLY);

extern "C" void radix_tree_init(void);

namespace {

u8 pattern(size_t i) { return (u8)(i * 7 + 3); }

void fill_pattern(void *p, size_t n, size_t from = 0)
{
	for (size_t i = 0; i < n; i++)
		((u8 *)p)[i] = pattern(from + i);
}

bool is_pattern(const void *p, size_t n, size_t from = 0)
{
	for (size_t i = 0; i < n; i++)
		if (((const u8 *)p)[i] != pattern(from + i))
			return false;
	return true;
}

bool all_bytes(const void *p, size_t n, u8 v)
{
	for (size_t i = 0; i < n; i++)
		if (((const u8 *)p)[i] != v)
			return false;
	return true;
}

// A kvec over pieces of one buffer: lens[k] bytes each, back to back.
struct kvec_fixture {
	u8 buf[256];
	struct kvec vec[8];
	unsigned long nr = 0;
	size_t total = 0;

	template <size_t N> kvec_fixture(const size_t (&lens)[N])
	{
		memset(buf, 0, sizeof(buf));
		for (size_t len : lens) {
			vec[nr].iov_base = buf + total;
			vec[nr].iov_len = len;
			total += len;
			nr++;
		}
	}
	void init(struct iov_iter *i, unsigned int dir) { iov_iter_kvec(i, dir, vec, nr, total); }
	// Which entry the cursor stands in.
	long seg(const struct iov_iter *i) const { return i->kvec - vec; }
};

struct page_ref_drop {
	struct page *page;
	~page_ref_drop() { page_ref_sub_return(compound_head(page), 1); }
};

} // namespace

// Copies through a kvec with empty entries: they are passed and counted, the cursor stands on
// the first byte not copied, a 0-byte copy changes nothing.
KTEST(iov_iter, kvec_copy_and_cursor)
{
	struct case_ {
		size_t len;	     // bytes asked
		size_t moved;	     // bytes copied
		long seg;	     // entry of the cursor afterwards
		size_t iov_offset;
		unsigned long nr_segs;
	} const cases[] = {
		// A copy that ends with an entry stops on the next one, even an empty one.
		{ 0, 0, 0, 0, 5 },    { 2, 2, 0, 2, 5 },   { 3, 3, 1, 0, 4 },
		{ 4, 4, 2, 1, 3 },    { 8, 8, 3, 0, 2 },   { 9, 9, 3, 1, 2 },
		{ 12, 12, 4, 0, 1 },  { 100, 12, 4, 0, 1 },
	};
	u8 src[64];
	fill_pattern(src, sizeof(src));
	for (const case_ &c : cases) {
		kvec_fixture f({ 3, 0, 5, 4, 0 });
		struct iov_iter it;
		f.init(&it, ITER_DEST);
		size_t n = _copy_to_iter(src, c.len, &it);
		if (n != c.moved || f.seg(&it) != c.seg || it.iov_offset != c.iov_offset ||
		    it.nr_segs != c.nr_segs || it.count != 12 - c.moved)
			ktest_fail(t, __FILE__, __LINE__,
				   "copy %zu: moved %zu seg %ld offset %zu nr_segs %lu count %zu", c.len,
				   n, f.seg(&it), it.iov_offset, it.nr_segs, it.count);
		KTEST_EXPECT_TRUE(t, is_pattern(f.buf, c.moved));
		KTEST_EXPECT_TRUE(t, all_bytes(f.buf + c.moved, sizeof(f.buf) - c.moved, 0));
	}

	// Reading back out of a source iterator in two steps gives the bytes in order.
	kvec_fixture f({ 3, 0, 5, 4 });
	fill_pattern(f.buf, 12);
	struct iov_iter it;
	f.init(&it, ITER_SOURCE);
	u8 dst[16] = {};
	KTEST_EXPECT_EQ(t, _copy_from_iter(dst, 4, &it), 4UL);
	KTEST_EXPECT_EQ(t, _copy_from_iter(dst + 4, 16, &it), 8UL);
	KTEST_EXPECT_TRUE(t, is_pattern(dst, 12));
	KTEST_EXPECT_EQ(t, it.count, 0UL);
	KTEST_EXPECT_EQ(t, _copy_from_iter(dst, 4, &it), 0UL);
}

KTEST(iov_iter, advance_limits)
{
	struct case_ {
		size_t size;
		long seg;
		size_t iov_offset, count;
	} const cases[] = {
		{ 0, 0, 0, 12 }, { 3, 2, 0, 9 }, { 7, 2, 4, 5 }, { 8, 3, 0, 4 },
		{ 11, 3, 3, 1 }, { 12, 4, 0, 0 }, { 1000, 4, 0, 0 },
	};
	for (const case_ &c : cases) {
		kvec_fixture f({ 3, 0, 5, 4 });
		struct iov_iter it;
		f.init(&it, ITER_DEST);
		iov_iter_advance(&it, c.size);
		if (f.seg(&it) != c.seg || it.iov_offset != c.iov_offset || it.count != c.count ||
		    it.nr_segs != 4 - (unsigned long)c.seg)
			ktest_fail(t, __FILE__, __LINE__, "advance %zu: seg %ld offset %zu count %zu",
				   c.size, f.seg(&it), it.iov_offset, it.count);
	}
}

// Reverting by exactly the offset keeps the entry; one byte more lands on the previous
// entry's last byte (past empty entries); a revert above the transfer limit is refused.
KTEST(iov_iter, revert_to_previous_segment)
{
	kvec_fixture f({ 3, 0, 5, 4 });
	struct iov_iter it;
	f.init(&it, ITER_DEST);
	iov_iter_advance(&it, 10); // entry 3, offset 2
	KTEST_ASSERT_EQ(t, f.seg(&it), 3L);
	iov_iter_revert(&it, 2);
	KTEST_EXPECT_EQ(t, f.seg(&it), 3L);
	KTEST_EXPECT_EQ(t, it.iov_offset, 0UL);
	KTEST_EXPECT_EQ(t, it.count, 4UL);
	iov_iter_revert(&it, 1);
	KTEST_EXPECT_EQ(t, f.seg(&it), 2L);
	KTEST_EXPECT_EQ(t, it.iov_offset, 4UL);
	KTEST_EXPECT_EQ(t, it.nr_segs, 2UL);
	KTEST_EXPECT_EQ(t, it.count, 5UL);
	// Back over the empty entry into the first.
	iov_iter_revert(&it, 6);
	KTEST_EXPECT_EQ(t, f.seg(&it), 0L);
	KTEST_EXPECT_EQ(t, it.iov_offset, 1UL);
	KTEST_EXPECT_EQ(t, it.nr_segs, 4UL);
	KTEST_EXPECT_EQ(t, it.count, 11UL);

	log_watch log;
	iov_iter_revert(&it, MAX_RW_COUNT + 1);
	KTEST_EXPECT_EQ(t, it.count, 11UL);
	KTEST_EXPECT_EQ(t, it.iov_offset, 1UL);
	KTEST_EXPECT_EQ(t, log.count("lib/iov_iter.cpp"), 1);

	// A page vector reverts the same way.
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, page != nullptr);
	struct bio_vec bv[2] = { { page, 100, 0 }, { page, 50, 200 } };
	iov_iter_bvec(&it, ITER_DEST, bv, 2, 150);
	iov_iter_advance(&it, 120);
	KTEST_EXPECT_TRUE(t, it.bvec == &bv[1] && it.iov_offset == 20);
	iov_iter_revert(&it, 21);
	KTEST_EXPECT_TRUE(t, it.bvec == &bv[0] && it.iov_offset == 99 && it.nr_segs == 2);
	__free_page(page);
}

// Restore puts a saved position back: silently for page vectors, with a one-time warning for
// kvecs, and not at all (a warning) for the other kernel kinds.
KTEST(iov_iter, restore_by_kind)
{
	log_watch log;
	kvec_fixture f({ 3, 0, 5, 4 });
	struct iov_iter it;
	struct iov_iter_state st;
	f.init(&it, ITER_DEST);
	iov_iter_advance(&it, 1);
	iov_iter_save_state(&it, &st);
	iov_iter_advance(&it, 9);
	iov_iter_restore(&it, &st);
	KTEST_EXPECT_TRUE(t, f.seg(&it) == 0 && it.iov_offset == 1 && it.count == 11 && it.nr_segs == 4);
	iov_iter_advance(&it, 9);
	iov_iter_restore(&it, &st);
	KTEST_EXPECT_EQ(t, f.seg(&it), 0L);
	KTEST_EXPECT_EQ(t, log.count("lib/iov_iter.cpp"), 1);

	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, page != nullptr);
	struct bio_vec bv[3] = { { page, 10, 0 }, { page, 10, 10 }, { page, 10, 20 } };
	iov_iter_bvec(&it, ITER_DEST, bv, 3, 30);
	iov_iter_save_state(&it, &st);
	iov_iter_advance(&it, 25);
	iov_iter_restore(&it, &st);
	KTEST_EXPECT_TRUE(t, it.bvec == &bv[0] && it.count == 30 && it.nr_segs == 3);

	iov_iter_discard(&it, ITER_DEST, 100);
	iov_iter_save_state(&it, &st);
	iov_iter_advance(&it, 40);
	iov_iter_restore(&it, &st);
	KTEST_EXPECT_EQ(t, it.count, 60UL);
	__free_page(page);
}

// A page vector: pieces of a segment whose offset runs past its first page come from the
// right pages; empty segments are passed.
KTEST(iov_iter, bvec_copy_across_pages)
{
	struct page *pages = alloc_pages(GFP_KERNEL | __GFP_ZERO, 2);
	KTEST_ASSERT_TRUE(t, pages != nullptr);
	u8 *base = (u8 *)page_address(pages);
	struct bio_vec bv[3] = { { pages, 5000, 3000 }, { pages, 0, 0 }, { pages + 3, 300, 10 } };
	struct iov_iter it;
	iov_iter_bvec(&it, ITER_DEST, bv, 3, 5300);

	static u8 src[5300];
	fill_pattern(src, sizeof(src));
	KTEST_EXPECT_EQ(t, _copy_to_iter(src, 5300, &it), 5300UL);
	KTEST_EXPECT_TRUE(t, is_pattern(base + 3000, 5000));
	KTEST_EXPECT_TRUE(t, is_pattern(base + 3 * PAGE_SIZE + 10, 300, 5000));
	KTEST_EXPECT_TRUE(t, all_bytes(base, 3000, 0));
	KTEST_EXPECT_TRUE(t, all_bytes(base + 8000, 3 * PAGE_SIZE + 10 - 8000, 0));
	KTEST_EXPECT_EQ(t, it.nr_segs, 0UL);
	__free_pages(pages, 2);
}

// Offset 5000 of an order-1 compound page is byte 904 of its second page; a range past the
// compound page is refused with a warning.
KTEST(iov_iter, page_copy_in_compound_page)
{
	struct page *head = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
	KTEST_ASSERT_TRUE(t, head != nullptr);
	KTEST_ASSERT_TRUE(t, compound_head(head + 1) == head && compound_order(head) == 1);
	u8 *base = (u8 *)page_address(head);
	fill_pattern(base, 2 * PAGE_SIZE);

	u8 dst[4000];
	struct kvec kv = { dst, sizeof(dst) };
	struct iov_iter it;
	struct case_ {
		struct page *page;
		size_t offset, bytes, moved;
	} const cases[] = {
		{ head, 5000, 3000, 3000 },	    // all in the second page
		{ head, 3000, 2000, 2000 },	    // across the boundary
		{ head + 1, 904, 1000, 1000 },	    // the tail page named directly
		{ head, 8192, 0, 0 },
		{ head, 7000, 1193, 0 },	    // one byte past the compound page
		{ head + 1, 100, 4000, 0 },
	};
	for (const case_ &c : cases) {
		memset(dst, 0, sizeof(dst));
		iov_iter_kvec(&it, ITER_DEST, &kv, 1, sizeof(dst));
		log_watch log;
		size_t n = copy_page_to_iter(c.page, c.offset, c.bytes, &it);
		size_t abs = (size_t)(c.page - head) * PAGE_SIZE + c.offset;
		if (n != c.moved || !is_pattern(dst, n, abs) || it.count != sizeof(dst) - n)
			ktest_fail(t, __FILE__, __LINE__, "offset %zu bytes %zu: moved %zu", c.offset,
				   c.bytes, n);
		KTEST_EXPECT_EQ(t, log.count("lib/iov_iter.cpp"), c.moved || !c.bytes ? 0 : 1);
	}

	// And back into the page.
	fill_pattern(dst, sizeof(dst), 77);
	iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 3000);
	KTEST_EXPECT_EQ(t, copy_page_from_iter(head, 3000, 3000, &it), 3000UL);
	KTEST_EXPECT_TRUE(t, is_pattern(base + 3000, 3000, 77));
	iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 3000);
	KTEST_EXPECT_EQ(t, copy_page_from_iter_atomic(head, 6000, 2000, &it), 2000UL);
	KTEST_EXPECT_TRUE(t, is_pattern(base + 6000, 2000, 77));
	__free_pages(head, 1);
}

// A full folio-queue node: after its last byte the cursor stands at slot 31; once a next node
// is linked the copy continues at its slot 0. Revert walks back into the previous node, a
// NULL slot ends a copy short.
KTEST(iov_iter, folio_queue_last_slot)
{
	struct folio_queue *q = (struct folio_queue *)kzalloc(2 * sizeof(*q), GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, q != nullptr);
	folioq_init(&q[0]);
	folioq_init(&q[1]);
	struct page *pages[33] = {};
	bool ok = true;
	for (unsigned int k = 0; k < 33; k++)
		ok &= (pages[k] = alloc_page(GFP_KERNEL | __GFP_ZERO)) != nullptr;
	KTEST_ASSERT_TRUE(t, ok);
	for (unsigned int k = 0; k < 31; k++)
		folioq_append(&q[0], page_folio(pages[k]));
	KTEST_EXPECT_TRUE(t, folioq_full(&q[0]));

	static u8 src[32 * 4096];
	fill_pattern(src, sizeof(src));
	struct iov_iter it;
	iov_iter_folio_queue(&it, ITER_DEST, &q[0], 0, 0, 31 * PAGE_SIZE + 100);
	KTEST_EXPECT_EQ(t, _copy_to_iter(src, 31 * PAGE_SIZE + 100, &it), 31 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, it.folioq_slot, 31);
	KTEST_EXPECT_TRUE(t, it.folioq == &q[0] && it.iov_offset == 0 && it.count == 100);
	KTEST_EXPECT_TRUE(t, is_pattern(page_address(pages[30]), PAGE_SIZE, 30 * PAGE_SIZE));

	q[0].next = &q[1];
	q[1].prev = &q[0];
	folioq_append(&q[1], page_folio(pages[31]));
	KTEST_EXPECT_EQ(t, _copy_to_iter(src + 31 * PAGE_SIZE, 100, &it), 100UL);
	KTEST_EXPECT_TRUE(t, it.folioq == &q[1] && it.folioq_slot == 0 && it.iov_offset == 100);
	KTEST_EXPECT_TRUE(t, is_pattern(page_address(pages[31]), 100, 31 * PAGE_SIZE));

	// Back 101 bytes: the last byte of the previous node's slot 30.
	iov_iter_revert(&it, 101);
	KTEST_EXPECT_TRUE(t, it.folioq == &q[0] && it.folioq_slot == 30 &&
				     it.iov_offset == PAGE_SIZE - 1 && it.count == 101);

	// Advancing from slot 31 moves to the next node first.
	iov_iter_folio_queue(&it, ITER_DEST, &q[0], 31, 0, 50);
	KTEST_EXPECT_EQ(t, iov_iter_single_seg_count(&it), 50UL);
	iov_iter_advance(&it, 20);
	KTEST_EXPECT_TRUE(t, it.folioq == &q[1] && it.folioq_slot == 0 && it.iov_offset == 20);

	// The slot after the last folio is empty: the copy ends there.
	iov_iter_folio_queue(&it, ITER_DEST, &q[1], 0, 0, 2 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, _copy_to_iter(src, 2 * PAGE_SIZE, &it), PAGE_SIZE);
	KTEST_EXPECT_EQ(t, it.count, PAGE_SIZE);

	// Pages of the queue: referenced by the get call, bare from extraction; slot 31 with an
	// offset is refused.
	struct page *got[4] = {};
	size_t start = 99;
	iov_iter_folio_queue(&it, ITER_SOURCE, &q[0], 29, 10, 3 * PAGE_SIZE - 10);
	int before = page_ref_count(pages[29]);
	KTEST_EXPECT_EQ(t, iov_iter_get_pages2(&it, got, 3 * PAGE_SIZE, 4, &start),
			(ssize_t)(3 * PAGE_SIZE - 10));
	KTEST_EXPECT_EQ(t, start, 10UL);
	KTEST_EXPECT_TRUE(t, got[0] == pages[29] && got[1] == pages[30] && got[2] == pages[31]);
	KTEST_EXPECT_EQ(t, page_ref_count(pages[29]), before + 1);
	for (unsigned int k = 0; k < 3; k++)
		page_ref_sub_return(got[k], 1);
	KTEST_EXPECT_TRUE(t, it.folioq == &q[1] && it.folioq_slot == 0 &&
				     it.iov_offset == PAGE_SIZE && it.count == 0);

	struct page **ex = got;
	iov_iter_folio_queue(&it, ITER_SOURCE, &q[0], 30, 0, 2 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, iov_iter_extract_pages(&it, &ex, 2 * PAGE_SIZE, 4, 0, &start),
			(ssize_t)(2 * PAGE_SIZE));
	KTEST_EXPECT_TRUE(t, got[0] == pages[30] && got[1] == pages[31]);
	KTEST_EXPECT_EQ(t, page_ref_count(pages[30]), 1);

	log_watch log;
	iov_iter_folio_queue(&it, ITER_SOURCE, &q[0], 31, 5, 100);
	KTEST_EXPECT_EQ(t, iov_iter_get_pages2(&it, got, 100, 4, &start), (ssize_t)-EIO);
	KTEST_EXPECT_EQ(t, log.count("lib/iov_iter_import.cpp"), 1);

	for (struct page *p : pages)
		__free_page(p);
	kfree(q);
}

// The sink counts bytes and drops them; zeroing works in both directions.
KTEST(iov_iter, discard_and_zero)
{
	struct iov_iter it;
	u8 src[32];
	fill_pattern(src, sizeof(src));
	iov_iter_discard(&it, ITER_DEST, 20);
	KTEST_EXPECT_EQ(t, _copy_to_iter(src, 32, &it), 20UL);
	KTEST_EXPECT_EQ(t, it.count, 0UL);
	KTEST_EXPECT_TRUE(t, it.kvec == nullptr && it.nr_segs == 0);
	KTEST_EXPECT_TRUE(t, is_pattern(src, 32));
	iov_iter_discard(&it, ITER_DEST, 20);
	iov_iter_advance(&it, 5);
	iov_iter_revert(&it, 3);
	KTEST_EXPECT_EQ(t, it.count, 18UL);

	static const unsigned int dirs[] = { ITER_DEST, ITER_SOURCE };
	for (unsigned int dir : dirs) {
		kvec_fixture f({ 4, 4 });
		memset(f.buf, 0xaa, sizeof(f.buf));
		f.init(&it, dir);
		KTEST_EXPECT_EQ(t, iov_iter_zero(6, &it), 6UL);
		KTEST_EXPECT_TRUE(t, all_bytes(f.buf, 6, 0) && all_bytes(f.buf + 6, 250, 0xaa));
	}
}

// A copy against the iterator's direction warns once per call site, moves nothing and leaves
// the cursor alone.
KTEST(iov_iter, wrong_direction_warns_once)
{
	kvec_fixture f({ 8 });
	struct iov_iter it;
	u8 buf[8];
	fill_pattern(buf, sizeof(buf));
	log_watch log;
	for (int round = 0; round < 2; round++) {
		f.init(&it, ITER_SOURCE);
		KTEST_EXPECT_EQ(t, _copy_to_iter(buf, 8, &it), 0UL);
		KTEST_EXPECT_EQ(t, it.count, 8UL);
		f.init(&it, ITER_DEST);
		KTEST_EXPECT_EQ(t, _copy_from_iter(buf, 8, &it), 0UL);
		KTEST_EXPECT_EQ(t, it.count, 8UL);
	}
	KTEST_EXPECT_TRUE(t, all_bytes(f.buf, 8, 0));
	KTEST_EXPECT_TRUE(t, is_pattern(buf, 8));
	KTEST_EXPECT_EQ(t, log.count("lib/iov_iter.cpp"), 2);
}

// The XArray kind: folios at consecutive page indices, read from a byte position.
KTEST(iov_iter, xarray_kind)
{
	radix_tree_init(); // the node cache, when this runs before start-up made it
	struct xarray xa;
	xa_init(&xa);
	struct page *p0 = alloc_page(GFP_KERNEL), *p1 = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
	KTEST_ASSERT_TRUE(t, p0 && p1);
	fill_pattern(page_address(p0), PAGE_SIZE);
	fill_pattern(page_address(p1), 2 * PAGE_SIZE, PAGE_SIZE);
	// The large folio at an index aligned to its size, as the page cache keeps them.
	xa_store(&xa, 11, page_folio(p0), GFP_KERNEL);
	xa_store(&xa, 12, page_folio(p1), GFP_KERNEL);
	xa_store(&xa, 13, page_folio(p1), GFP_KERNEL);

	static u8 dst[3 * 4096];
	struct iov_iter it;
	iov_iter_xarray(&it, ITER_SOURCE, &xa, 11 * PAGE_SIZE + 100, 2 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, _copy_from_iter(dst, 2 * PAGE_SIZE, &it), 2 * PAGE_SIZE);
	KTEST_EXPECT_TRUE(t, is_pattern(dst, 2 * PAGE_SIZE, 100));
	KTEST_EXPECT_EQ(t, it.iov_offset, 2 * PAGE_SIZE);

	// Pages for indices 12 and 13: the two pages of the large folio.
	struct page *got[4] = {};
	size_t start = 0;
	iov_iter_xarray(&it, ITER_SOURCE, &xa, 12 * PAGE_SIZE + 8, 2 * PAGE_SIZE - 8);
	int before = page_ref_count(p1);
	KTEST_EXPECT_EQ(t, iov_iter_get_pages2(&it, got, 8192, 4, &start), (ssize_t)(2 * PAGE_SIZE - 8));
	KTEST_EXPECT_TRUE(t, got[0] == p1 && got[1] == p1 + 1 && start == 8);
	KTEST_EXPECT_EQ(t, page_ref_count(p1), before + 2);
	page_ref_sub_return(p1, 2);
	// Nothing stored at index 20: no pages, the iterator unmoved.
	iov_iter_xarray(&it, ITER_SOURCE, &xa, 20 * PAGE_SIZE, PAGE_SIZE);
	struct page **ex = got;
	KTEST_EXPECT_EQ(t, iov_iter_extract_pages(&it, &ex, PAGE_SIZE, 4, 0, &start), 0L);
	KTEST_EXPECT_EQ(t, it.count, PAGE_SIZE);

	// A value entry where a folio should be: a warning, and the copy stops before it.
	xa_store(&xa, 14, xa_mk_value(3), GFP_KERNEL);
	log_watch log;
	iov_iter_xarray(&it, ITER_SOURCE, &xa, 13 * PAGE_SIZE, 2 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, _copy_from_iter(dst, 2 * PAGE_SIZE, &it), PAGE_SIZE);
	KTEST_EXPECT_TRUE(t, is_pattern(dst, PAGE_SIZE, 2 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, log.count("lib/iov_iter.cpp"), 1);

	// A hugetlb folio likewise.
	unsigned int type = p1->page_type;
	p1->page_type = 0xf4U << 24;
	iov_iter_xarray(&it, ITER_SOURCE, &xa, 11 * PAGE_SIZE, 2 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, _copy_from_iter(dst, 2 * PAGE_SIZE, &it), PAGE_SIZE);
	p1->page_type = type;
	KTEST_EXPECT_EQ(t, log.count("lib/iov_iter.cpp"), 2);

	xa_destroy(&xa);
	__free_page(p0);
	__free_pages(p1, 1);
}

KTEST(iov_iter, shape_queries)
{
	// Addresses are never touched by the queries: made-up values show the arithmetic.
	struct iovec iov[4] = {
		{ (void *)0x10000, 0x200 }, { (void *)0x20000, 0 },
		{ (void *)0x30010, 0x1000 }, { (void *)0x41000, 0x30 },
	};
	struct iov_iter it;
	iov_iter_init(&it, ITER_DEST, iov, 4, 0x1230);
	KTEST_EXPECT_EQ(t, iov_iter_alignment(&it), 0x10000UL | 0x200 | 0x30010 | 0x1000 | 0x41000 | 0x30);
	KTEST_EXPECT_EQ(t, iov_iter_gap_alignment(&it), (0x10200UL | 0x30010) | (0x31010UL | 0x41000));
	KTEST_EXPECT_EQ(t, iov_iter_npages(&it, 100), 1 + 2 + 1);
	KTEST_EXPECT_EQ(t, iov_iter_npages(&it, 2), 2);
	KTEST_EXPECT_TRUE(t, iov_iter_is_aligned(&it, 0xf, 0xf));
	KTEST_EXPECT_FALSE(t, iov_iter_is_aligned(&it, 0x1f, 0x0));
	KTEST_EXPECT_FALSE(t, iov_iter_is_aligned(&it, 0x0, 0x3f));
	KTEST_EXPECT_EQ(t, iov_iter_single_seg_count(&it), 0x200UL);
	iov_iter_advance(&it, 0x100);
	KTEST_EXPECT_EQ(t, iov_iter_single_seg_count(&it), 0x100UL);
	KTEST_EXPECT_EQ(t, iov_iter_alignment(&it) & 0xfff, 0x100UL | 0x10 | 0x30);

	log_watch log;
	kvec_fixture f({ 4 });
	f.init(&it, ITER_DEST);
	KTEST_EXPECT_EQ(t, iov_iter_gap_alignment(&it), (unsigned long)~0U);
	KTEST_EXPECT_EQ(t, log.count("lib/iov_iter.cpp"), 1);

	iov_iter_discard(&it, ITER_DEST, 100);
	KTEST_EXPECT_EQ(t, iov_iter_alignment(&it), 0UL);
	KTEST_EXPECT_EQ(t, iov_iter_npages(&it, 10), 0);
	KTEST_EXPECT_TRUE(t, iov_iter_is_aligned(&it, ~0U, ~0U));

	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, page != nullptr);
	struct bio_vec bv[2] = { { page, 0x200, 0xf00 }, { page, 0x40, 0 } };
	iov_iter_bvec(&it, ITER_DEST, bv, 2, 0x240);
	KTEST_EXPECT_EQ(t, iov_iter_alignment(&it), 0xf00UL | 0x200 | 0x40);
	KTEST_EXPECT_EQ(t, iov_iter_npages(&it, 10), 2 + 1);
	KTEST_EXPECT_TRUE(t, iov_iter_is_aligned(&it, 0xff, 0x3f));
	KTEST_EXPECT_FALSE(t, iov_iter_is_aligned(&it, 0x1ff, 0x3f));
	__free_page(page);
}

KTEST(iov_iter, dup_iter_copies_remaining_segments)
{
	kvec_fixture f({ 3, 5, 4 });
	struct iov_iter it, copy;
	f.init(&it, ITER_DEST);
	iov_iter_advance(&it, 4);
	const void *dup = dup_iter(&copy, &it, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, dup != nullptr);
	KTEST_EXPECT_TRUE(t, copy.kvec == dup && copy.nr_segs == 2 && copy.iov_offset == 1);
	KTEST_EXPECT_TRUE(t, copy.kvec[0].iov_base == f.vec[1].iov_base && copy.kvec[1].iov_len == 4);
	kfree(dup);
	iov_iter_discard(&it, ITER_DEST, 10);
	KTEST_EXPECT_TRUE(t, dup_iter(&copy, &it, GFP_KERNEL) == nullptr && copy.count == 10);
}

// Kernel vectors give their pages without references, also for vmalloc memory; page vectors
// give at most one segment per call and take a reference with the get form.
KTEST(iov_iter, kernel_pages)
{
	struct page *pages = alloc_pages(GFP_KERNEL, 1);
	void *vbuf = vmalloc(2 * PAGE_SIZE);
	KTEST_ASSERT_TRUE(t, pages && vbuf);
	u8 *base = (u8 *)page_address(pages);
	struct kvec kv[3] = { { base + 100, 0 }, { base + 4000, 200 }, { (u8 *)vbuf + 4090, 20 } };
	struct iov_iter it;
	iov_iter_kvec(&it, ITER_SOURCE, kv, 3, 220);

	struct page *got[4] = {};
	struct page **p = got;
	size_t start = 0;
	KTEST_EXPECT_EQ(t, iov_iter_extract_pages(&it, &p, 1000, 4, 0, &start), 200L);
	KTEST_EXPECT_TRUE(t, got[0] == pages && got[1] == pages + 1 && start == 4000);
	KTEST_EXPECT_EQ(t, page_ref_count(pages), 1);
	KTEST_EXPECT_EQ(t, iov_iter_extract_pages(&it, &p, 1000, 4, 0, &start), 20L);
	KTEST_EXPECT_TRUE(t, got[0] == vmalloc_to_page(vbuf) &&
				     got[1] == vmalloc_to_page((u8 *)vbuf + PAGE_SIZE) && start == 4090);
	KTEST_EXPECT_EQ(t, iov_iter_extract_pages(&it, &p, 1000, 4, 0, &start), 0L);

	// The get calls do not serve kernel vectors, and the allocating form hands back NULL.
	iov_iter_kvec(&it, ITER_SOURCE, kv, 3, 220);
	struct page **alloc = got;
	KTEST_EXPECT_EQ(t, iov_iter_get_pages_alloc2(&it, &alloc, 100, &start), (ssize_t)-EFAULT);
	KTEST_EXPECT_TRUE(t, alloc == nullptr);
	KTEST_EXPECT_EQ(t, it.count, 220UL);

	struct bio_vec bv[2] = { { pages, 300, 4000 }, { pages, 100, 0 } };
	iov_iter_bvec(&it, ITER_SOURCE, bv, 2, 400);
	ssize_t n = iov_iter_get_pages_alloc2(&it, &alloc, 1000, &start);
	KTEST_EXPECT_EQ(t, n, 300L);
	KTEST_ASSERT_TRUE(t, alloc != nullptr);
	KTEST_EXPECT_TRUE(t, alloc[0] == pages && alloc[1] == pages + 1 && start == 4000);
	KTEST_EXPECT_EQ(t, page_ref_count(pages), 2);
	KTEST_EXPECT_EQ(t, page_ref_count(pages + 1), 1);
	page_ref_sub_return(pages, 1);
	page_ref_sub_return(pages + 1, 1);
	kvfree(alloc);
	KTEST_EXPECT_TRUE(t, it.bvec == &bv[1] && it.iov_offset == 0 && it.nr_segs == 1);

	// No room for a page.
	log_watch log;
	p = got;
	KTEST_EXPECT_EQ(t, iov_iter_extract_pages(&it, &p, 100, 0, 0, &start), (ssize_t)-ENOMEM);
	KTEST_EXPECT_EQ(t, log.count("lib/iov_iter_import.cpp"), 1);
	KTEST_EXPECT_EQ(t, iov_iter_get_pages2(&it, got, 100, 0, &start), 0L);

	vfree(vbuf);
	__free_pages(pages, 1);
}

// A user-buffer iterator whose ranges lie in kernel memory (a vector that was never checked)
// moves nothing in any copy: every user step checks its range.
KTEST(iov_iter, user_kinds_refuse_kernel_addresses)
{
	u8 victim[64], buf[64];
	fill_pattern(victim, sizeof(victim));
	fill_pattern(buf, sizeof(buf), 50);
	struct iovec iov[2] = { { victim, 32 }, { victim + 32, 32 } };
	struct iov_iter it;

	struct op {
		const char *name;
		unsigned int dir;
		size_t (*copy)(u8 *buf, struct iov_iter *it);
	} const ops[] = {
		{ "copy_to_iter", ITER_DEST, [](u8 *b, struct iov_iter *i) { return _copy_to_iter(b, 64, i); } },
		{ "copy_mc_to_iter", ITER_DEST,
		  [](u8 *b, struct iov_iter *i) { return _copy_mc_to_iter(b, 64, i); } },
		{ "copy_from_iter", ITER_SOURCE,
		  [](u8 *b, struct iov_iter *i) { return _copy_from_iter(b, 64, i); } },
		{ "copy_from_iter_nocache", ITER_SOURCE,
		  [](u8 *b, struct iov_iter *i) { return _copy_from_iter_nocache(b, 64, i); } },
		{ "copy_from_iter_flushcache", ITER_SOURCE,
		  [](u8 *b, struct iov_iter *i) { return _copy_from_iter_flushcache(b, 64, i); } },
		{ "zero", ITER_DEST, [](u8 *, struct iov_iter *i) { return iov_iter_zero(64, i); } },
	};
	for (const op &o : ops) {
		iov_iter_init(&it, o.dir, iov, 2, 64);
		size_t n = o.copy(buf, &it);
		if (n || it.count != 64 || !is_pattern(victim, 64) || !is_pattern(buf, 64, 50))
			ktest_fail(t, __FILE__, __LINE__, "%s moved %zu", o.name, n);
		iov_iter_ubuf(&it, o.dir, victim, 64);
		n = o.copy(buf, &it);
		if (n || it.count != 64 || !is_pattern(victim, 64) || !is_pattern(buf, 64, 50))
			ktest_fail(t, __FILE__, __LINE__, "%s on a single buffer moved %zu", o.name, n);
	}
	// Faulting-in says nothing of a kernel range can be made resident.
	iov_iter_init(&it, ITER_SOURCE, iov, 2, 64);
	KTEST_EXPECT_EQ(t, fault_in_iov_iter_readable(&it, 100), 100UL);
	kvec_fixture f({ 8 });
	f.init(&it, ITER_SOURCE);
	KTEST_EXPECT_EQ(t, fault_in_iov_iter_readable(&it, 100), 0UL);
}
