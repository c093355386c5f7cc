// The I/O iterator over user memory, on hand-mapped user pages with a hole: copies that run
// into the hole stop on the first byte they could not move, single buffers and vectors are
// imported with their limits, and error rows leave no allocation behind.
#include <orvex/uaccess.h>
#include <orvex/cpumask.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/mm.h>
#include <orvex/percpu.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uio.h>
#include <orvex/vmstat.h>
#include <testing/ktest/ktest.h>
#include "lib/tests/user_pages_fixture.h"

KTEST_SUITE(iov_iter_user, KTEST_LATE);

namespace {

u8 pattern(size_t i) { return (u8)(i * 11 + 5); }

bool is_pattern(const void *p, size_t n, size_t from = 0)
{
	for (size_t i = 0; i < n; i++)
		if (((const u8 *)p)[i] != pattern(from + i))
			return false;
	return true;
}

void fill_pattern(void *p, size_t n, size_t from = 0)
{
	for (size_t i = 0; i < n; i++)
		((u8 *)p)[i] = pattern(from + i);
}

bool all_bytes(const void *p, size_t n, u8 v)
{
	for (size_t i = 0; i < n; i++)
		if (((const u8 *)p)[i] != v)
			return false;
	return true;
}

// Pages held by the slab allocator, large kmalloc blocks included, with every processor's
// pending delta.
long slab_pages(void)
{
	pg_data_t *pgdat = NODE_DATA(0);
	long x = (long)node_page_state_pages(pgdat, NR_SLAB_UNRECLAIMABLE_B);
	unsigned int cpu;
	for_each_online_cpu(cpu)
		x += per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->vm_node_stat_diff[NR_SLAB_UNRECLAIMABLE_B];
	return x;
}

// Three pages with the second one missing: 59 bytes before the hole start at 4037.
constexpr unsigned long NEAR_HOLE = 4096 - 59;

enum op_kind { TO_USER, FROM_USER, ZERO_USER };
struct user_op {
	const char *name;
	op_kind kind;
	size_t moved; // of 100 bytes that run into the hole after 59
	size_t (*run)(u8 *kbuf, size_t n, struct iov_iter *it);
};

const user_op user_ops[] = {
	{ "copy_to_iter", TO_USER, 59,
	  [](u8 *b, size_t n, struct iov_iter *i) { return _copy_to_iter(b, n, i); } },
	{ "copy_mc_to_iter", TO_USER, 59,
	  [](u8 *b, size_t n, struct iov_iter *i) { return _copy_mc_to_iter(b, n, i); } },
	{ "copy_page_to_iter", TO_USER, 59,
	  [](u8 *b, size_t n, struct iov_iter *i) {
		  return copy_page_to_iter(virt_to_page(b), (unsigned long)b % PAGE_SIZE, n, i);
	  } },
	// A fault fails the whole piece.
	{ "copy_page_to_iter_nofault", TO_USER, 0,
	  [](u8 *b, size_t n, struct iov_iter *i) {
		  return copy_page_to_iter_nofault(virt_to_page(b), (unsigned)((unsigned long)b % PAGE_SIZE), n, i);
	  } },
	{ "copy_from_iter", FROM_USER, 59,
	  [](u8 *b, size_t n, struct iov_iter *i) { return _copy_from_iter(b, n, i); } },
	// The non-temporal copies are exact only to the 4-byte load that faulted: of the 59
	// bytes before the hole they move the 56 that whole words reach.
	{ "copy_from_iter_nocache", FROM_USER, 56,
	  [](u8 *b, size_t n, struct iov_iter *i) { return _copy_from_iter_nocache(b, n, i); } },
	{ "copy_from_iter_flushcache", FROM_USER, 56,
	  [](u8 *b, size_t n, struct iov_iter *i) { return _copy_from_iter_flushcache(b, n, i); } },
	{ "copy_page_from_iter_atomic", FROM_USER, 59,
	  [](u8 *b, size_t n, struct iov_iter *i) {
		  return copy_page_from_iter_atomic(virt_to_page(b), (unsigned long)b % PAGE_SIZE, n, i);
	  } },
	{ "zero", ZERO_USER, 59, [](u8 *, size_t n, struct iov_iter *i) { return iov_iter_zero(n, i); } },
};

} // namespace

// A single buffer that runs into the hole after 59 bytes: every copy moves 59, the cursor
// stands on the first byte not moved, and a second attempt moves nothing.
KTEST(iov_iter_user, ubuf_stops_at_hole)
{
	user_test_pages up;
	KTEST_ASSERT_TRUE(t, up.create(3, 1));
	u8 *kbuf = (u8 *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, kbuf != nullptr);

	for (const user_op &op : user_ops) {
		fill_pattern(kbuf, 100, 1000);
		memset(up.kaddr(0), 0xee, PAGE_SIZE);
		fill_pattern(up.kaddr(NEAR_HOLE), 59);
		struct iov_iter it;
		int dir = op.kind == FROM_USER ? ITER_SOURCE : ITER_DEST;
		KTEST_ASSERT_EQ(t, import_ubuf(dir, up.uaddr(NEAR_HOLE), 100, &it), 0);
		size_t n = op.run(kbuf, 100, &it);
		size_t again = op.run(kbuf, 100, &it);
		size_t m = op.moved;
		bool data_ok;
		if (op.kind == FROM_USER)
			data_ok = is_pattern(kbuf, m) && is_pattern(kbuf + m, 100 - m, 1000 + m);
		else if (op.kind == ZERO_USER)
			data_ok = all_bytes(up.kaddr(NEAR_HOLE), m, 0) && is_pattern(up.kaddr(NEAR_HOLE + m), 59 - m, m);
		else if (m)
			data_ok = is_pattern(up.kaddr(NEAR_HOLE), m, 1000);
		else
			data_ok = true; // what reached user memory before the fault is not reported
		if (n != m || again != 0 || it.iov_offset != m || it.count != 100 - m || !data_ok ||
		    !all_bytes(up.kaddr(0), NEAR_HOLE, 0xee))
			ktest_fail(t, __FILE__, __LINE__, "%s: moved %zu then %zu, offset %zu count %zu%s",
				   op.name, n, again, it.iov_offset, it.count, data_ok ? "" : ", data wrong");
	}
	kfree(kbuf);
}

// A vector whose second entry runs into the hole: the cursor stands in that entry on the
// first byte not moved; faulting in reports the bytes from the hole on.
KTEST(iov_iter_user, iovec_stops_at_hole)
{
	user_test_pages up;
	KTEST_ASSERT_TRUE(t, up.create(3, 1));
	struct iovec iov[3] = {
		{ up.uaddr(100), 50 }, { up.uaddr(4090), 100 }, { up.uaddr(2 * PAGE_SIZE), 10 },
	};
	u8 src[160];
	fill_pattern(src, sizeof(src));
	struct iov_iter it;
	iov_iter_init(&it, ITER_DEST, iov, 3, 160);
	KTEST_EXPECT_EQ(t, _copy_to_iter(src, 160, &it), 56UL);
	KTEST_EXPECT_TRUE(t, it.__iov == &iov[1] && it.iov_offset == 6 && it.nr_segs == 2);
	KTEST_EXPECT_EQ(t, it.count, 104UL);
	KTEST_EXPECT_TRUE(t, is_pattern(up.kaddr(100), 50) && is_pattern(up.kaddr(4090), 6, 50));
	KTEST_EXPECT_EQ(t, _copy_to_iter(src, 160, &it), 0UL);
	KTEST_EXPECT_EQ(t, it.count, 104UL);

	iov_iter_init(&it, ITER_SOURCE, iov, 3, 160);
	KTEST_EXPECT_EQ(t, fault_in_iov_iter_readable(&it, 160), 104UL);
	KTEST_EXPECT_EQ(t, fault_in_iov_iter_readable(&it, 200), 144UL);
	iov_iter_advance(&it, 150);
	KTEST_EXPECT_EQ(t, fault_in_iov_iter_writeable(&it, 10), 0UL);

	struct iov_iter ub;
	KTEST_ASSERT_EQ(t, import_ubuf(ITER_SOURCE, up.uaddr(NEAR_HOLE), 100, &ub), 0);
	KTEST_EXPECT_EQ(t, fault_in_iov_iter_readable(&ub, 100), 41UL);
	KTEST_EXPECT_EQ(t, fault_in_iov_iter_readable(&ub, 50), 0UL);
}

// Get-pages on user memory that cannot be looked up fails, and the allocating form hands
// back no array; the iterator does not move.
KTEST(iov_iter_user, get_pages_failure_leaves_null)
{
	user_test_pages up;
	KTEST_ASSERT_TRUE(t, up.create(3, 1));
	struct iov_iter it;
	KTEST_ASSERT_EQ(t, import_ubuf(ITER_DEST, up.uaddr(up.hole_start() + 8), 100, &it), 0);
	struct page **pages = (struct page **)0x1;
	size_t start = 0;
	ssize_t n = iov_iter_get_pages_alloc2(&it, &pages, 100, &start);
	KTEST_EXPECT_LT(t, n, 0L);
	KTEST_EXPECT_TRUE(t, pages == nullptr);
	KTEST_EXPECT_EQ(t, start, 8UL);
	KTEST_EXPECT_EQ(t, it.count, 100UL);
	KTEST_EXPECT_EQ(t, it.iov_offset, 0UL);

	// A vector cursor at the very end of its entry: the lookup starts at the next non-empty
	// entry, and extraction fails the same way.
	struct iovec iov[3] = {
		{ up.uaddr(0), 10 }, { up.uaddr(50), 0 }, { up.uaddr(up.hole_start() + 123), 50 },
	};
	iov_iter_init(&it, ITER_SOURCE, iov, 3, 60);
	iov_iter_advance(&it, 10);
	it.__iov = iov; // back on entry 0, at its end
	it.iov_offset = 10;
	it.nr_segs = 3;
	pages = (struct page **)0x1;
	KTEST_EXPECT_LT(t, iov_iter_get_pages_alloc2(&it, &pages, 100, &start), 0L);
	KTEST_EXPECT_TRUE(t, pages == nullptr && start == 123 && it.count == 50);
	struct page *one[2];
	pages = one;
	start = 0;
	KTEST_EXPECT_LT(t, iov_iter_extract_pages(&it, &pages, 100, 2, 0, &start), 0L);
	KTEST_EXPECT_TRUE(t, start == 123 && it.count == 50 && it.iov_offset == 10);
}

KTEST(iov_iter_user, import_ubuf_limits)
{
	struct case_ {
		unsigned long addr;
		size_t len;
		int ret;
		size_t count;
	} const cases[] = {
		{ 0x10000, 100, 0, 100 },
		{ 0x10000, MAX_RW_COUNT + 1, 0, MAX_RW_COUNT },
		{ 0x10000, ~0UL, 0, MAX_RW_COUNT }, // cut before the range check
		{ USER_PTR_MAX - 100, 100, 0, 100 },
		{ USER_PTR_MAX - 100, 101, -EFAULT, 0 },
		{ 0xffff888000000000UL, 16, -EFAULT, 0 },
		{ ~0UL - 4, 16, -EFAULT, 0 }, // wraps
	};
	for (const case_ &c : cases) {
		struct iov_iter it = {};
		int ret = import_ubuf(ITER_DEST, (void *)c.addr, c.len, &it);
		if (ret != c.ret || (ret == 0 && (!iter_is_ubuf(&it) || it.count != c.count ||
						  it.ubuf != (void *)c.addr || it.nr_segs != 1)))
			ktest_fail(t, __FILE__, __LINE__, "import %#lx+%zu: %d count %zu", c.addr, c.len,
				   ret, it.count);
	}
}

// Vector import: one entry is a single buffer, 1024 entries work, 1025 do not, the total is
// cut at the transfer limit, bad lengths and ranges are refused.
KTEST(iov_iter_user, import_iovec_limits)
{
	user_test_pages up;
	// 1024 native entries fill pages 0 to 3; page 5 is the hole.
	KTEST_ASSERT_TRUE(t, up.create(7, 5));
	struct iovec *uvec = (struct iovec *)up.uaddr(0);
	struct iovec *kvec = (struct iovec *)up.kaddr(0);
	struct iovec fast[UIO_FASTIOV];
	struct iovec *iov;
	struct iov_iter it;

	auto set = [&](unsigned int k, unsigned long base, size_t len) {
		struct iovec *e = (struct iovec *)up.kaddr(k * sizeof(struct iovec));
		e->iov_base = (void *)base;
		e->iov_len = len;
	};

	// One entry.
	set(0, 0x20000, 300);
	iov = fast;
	KTEST_EXPECT_EQ(t, import_iovec(ITER_DEST, uvec, 1, UIO_FASTIOV, &iov, &it), 300L);
	KTEST_EXPECT_TRUE(t, iter_is_ubuf(&it) && it.ubuf == (void *)0x20000 && iov == nullptr);

	// No entries.
	iov = fast;
	KTEST_EXPECT_EQ(t, import_iovec(ITER_DEST, uvec, 0, UIO_FASTIOV, &iov, &it), 0L);
	KTEST_EXPECT_TRUE(t, iter_is_iovec(&it) && it.count == 0 && iov == nullptr);

	// Up to the fast array's size: no allocation is handed back.
	for (unsigned int k = 0; k < 8; k++)
		set(k, 0x20000 + k * 0x1000, 10 + k);
	iov = fast;
	KTEST_EXPECT_EQ(t, import_iovec(ITER_SOURCE, uvec, 8, UIO_FASTIOV, &iov, &it), 108L);
	KTEST_EXPECT_TRUE(t, iter_is_iovec(&it) && it.__iov == fast && iov == nullptr);
	KTEST_EXPECT_TRUE(t, fast[7].iov_len == 17 && it.nr_segs == 8 && it.data_source);

	// 1024 entries: an allocated copy for the caller to free.
	for (unsigned int k = 0; k < UIO_MAXIOV; k++)
		set(k, 0x20000, 1);
	iov = fast;
	KTEST_EXPECT_EQ(t, import_iovec(ITER_DEST, uvec, UIO_MAXIOV, UIO_FASTIOV, &iov, &it), 1024L);
	KTEST_EXPECT_TRUE(t, iov != nullptr && iov != fast && it.__iov == iov && it.nr_segs == 1024);
	kfree(iov);
	iov = fast;
	KTEST_EXPECT_EQ(t, import_iovec(ITER_DEST, uvec, UIO_MAXIOV + 1, UIO_FASTIOV, &iov, &it),
			(ssize_t)-EINVAL);
	KTEST_EXPECT_TRUE(t, iov == nullptr);

	// Past the transfer limit: the crossing entry is shortened, the later ones emptied.
	set(0, 0x20000, 0x70000000);
	set(1, 0x20000, 0x10000000);
	set(2, 0x20000, 5);
	iov = fast;
	KTEST_EXPECT_EQ(t, import_iovec(ITER_DEST, uvec, 3, UIO_FASTIOV, &iov, &it),
			(ssize_t)MAX_RW_COUNT);
	KTEST_EXPECT_EQ(t, fast[1].iov_len, MAX_RW_COUNT - 0x70000000);
	KTEST_EXPECT_EQ(t, fast[2].iov_len, 0UL);
	KTEST_EXPECT_EQ(t, it.count, MAX_RW_COUNT);

	struct case_ {
		const char *what;
		unsigned long base;
		size_t len;
		bool compat;
		ssize_t ret;
	} const bad[] = {
		{ "native negative length", 0x20000, 0x8000000000000000UL, false, -EINVAL },
		{ "compat negative length", 0x20000, 0x80000000UL, true, -EINVAL },
		{ "kernel base", 0xffff888000000000UL, 8, false, -EFAULT },
		{ "range past the user limit", USER_PTR_MAX - 4, 8, false, -EFAULT },
	};
	for (const case_ &c : bad) {
		if (c.compat) {
			u32 *e = (u32 *)up.kaddr(0);
			e[0] = e[2] = 0x20000; // base, then length, per entry
			e[1] = 4;
			e[3] = (u32)c.len;
		} else {
			set(0, 0x20000, 4);
			set(1, c.base, c.len);
		}
		iov = fast;
		ssize_t ret = __import_iovec(ITER_DEST, uvec, 2, UIO_FASTIOV, &iov, &it, c.compat);
		if (ret != c.ret || iov != nullptr)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld", c.what, ret);
	}
	// The vector itself in the hole, or in kernel memory.
	iov = fast;
	KTEST_EXPECT_EQ(t, import_iovec(ITER_DEST, (struct iovec *)up.uaddr(up.hole_start() - 16), 2,
					UIO_FASTIOV, &iov, &it),
			(ssize_t)-EFAULT);
	KTEST_EXPECT_TRUE(t, iov == nullptr);
	iov = fast;
	KTEST_EXPECT_EQ(t, import_iovec(ITER_DEST, kvec, 2, UIO_FASTIOV, &iov, &it), (ssize_t)-EFAULT);

	// A compat vector's entries are zero-extended.
	u32 *e = (u32 *)up.kaddr(0);
	e[0] = 0x30000;
	e[1] = 7;
	e[2] = 0x40000;
	e[3] = 9;
	iov = fast;
	KTEST_EXPECT_EQ(t, __import_iovec(ITER_DEST, uvec, 2, UIO_FASTIOV, &iov, &it, true), 16L);
	KTEST_EXPECT_TRUE(t, fast[0].iov_base == (void *)0x30000 && fast[1].iov_len == 9);
}

// Error rows that allocated a vector free it: the slab allocator's page count is back where it
// was, for arrays from the page allocator (600 entries) and from a size class (9 entries,
// repeated so that a leak would need new slabs).
KTEST(iov_iter_user, import_errors_leak_nothing)
{
	user_test_pages up;
	KTEST_ASSERT_TRUE(t, up.create(7, 5));
	struct iovec *uvec = (struct iovec *)up.uaddr(0);
	struct iovec fast[UIO_FASTIOV];
	struct iov_iter it;
	auto set = [&](unsigned int k, unsigned long base, size_t len) {
		struct iovec *e = (struct iovec *)up.kaddr(k * sizeof(struct iovec));
		e->iov_base = (void *)base;
		e->iov_len = len;
	};
	for (unsigned int k = 0; k < UIO_MAXIOV; k++)
		set(k, 0x20000, 1);

	struct row {
		unsigned int nr, bad;
		unsigned long base;
		size_t len;
		ssize_t ret;
	} const rows[] = {
		{ 600, 599, 0x20000, 0x8000000000000000UL, -EINVAL },
		{ 600, 599, 0xffff888000000000UL, 8, -EFAULT },
		{ 9, 8, 0x20000, ~0UL, -EINVAL },
		{ 9, 8, USER_PTR_MAX, 1, -EFAULT },
	};
	for (const row &r : rows) {
		set(r.bad, r.base, r.len);
		struct iovec *iov = fast;
		(void)import_iovec(ITER_DEST, uvec, r.nr, UIO_FASTIOV, &iov, &it); // warm the caches
		long before = slab_pages();
		bool ok = true;
		for (int round = 0; round < 64; round++) {
			iov = fast;
			ok &= import_iovec(ITER_DEST, uvec, r.nr, UIO_FASTIOV, &iov, &it) == r.ret;
			ok &= iov == nullptr;
		}
		long after = slab_pages();
		if (!ok || after != before)
			ktest_fail(t, __FILE__, __LINE__, "%u entries, %ld: slab pages %ld then %ld",
				   r.nr, r.ret, before, after);
		set(r.bad, 0x20000, 1);
	}
	// A vector that faults half-way through reading it.
	struct iovec *iov = fast;
	struct iovec *tail = (struct iovec *)up.uaddr(up.hole_start() - 8 * sizeof(struct iovec));
	long before = slab_pages();
	KTEST_EXPECT_EQ(t, import_iovec(ITER_DEST, tail, 600, UIO_FASTIOV, &iov, &it), (ssize_t)-EFAULT);
	KTEST_EXPECT_TRUE(t, iov == nullptr);
	KTEST_EXPECT_EQ(t, slab_pages(), before);
}
