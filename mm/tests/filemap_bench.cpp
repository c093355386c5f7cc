// Costs of the page cache in time-stamp counter cycles: a cached lookup, an uncontended
// folio lock and unlock, copying 1 MiB out of cached folios beside a bare copy of 1 MiB, and
// buffered reads and writes of cached data through an I/O iterator.
#include <testing/ktest/ktest.h>
#include <orvex/pagemap.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>
#include <orvex/readahead.h>
#include <orvex/uio.h>

#include "mm/tests/filemap_fixture.h"

KBENCH_SUITE(filemap_bench, KTEST_LATE);

namespace {

constexpr unsigned long FILE_PAGES = 256; // 1 MiB
constexpr unsigned int ROUNDS = 2000;

} // namespace

KTEST(filemap_bench, cached_lookup_and_lock)
{
	test_mapping tm;
	for (unsigned long i = 0; i < FILE_PAGES; i++)
		KTEST_ASSERT_TRUE(t, cache_folio(&tm.mapping, i) != nullptr);

	u64 start = ktest_cycles();
	for (unsigned int r = 0; r < ROUNDS; r++) {
		struct folio *folio = filemap_get_folio(&tm.mapping, r % FILE_PAGES);
		folio_put(folio);
	}
	ktest_bench_report(t, "get_folio", (ktest_cycles() - start) / ROUNDS, "cycles/op");

	struct folio *folio = filemap_get_folio(&tm.mapping, 7);
	KTEST_ASSERT_TRUE(t, !IS_ERR(folio));
	start = ktest_cycles();
	for (unsigned int r = 0; r < ROUNDS; r++) {
		folio_lock(folio);
		folio_unlock(folio);
	}
	ktest_bench_report(t, "lock_unlock", (ktest_cycles() - start) / ROUNDS, "cycles/op");
	folio_put(folio);
}

// A cached 1 MiB read: one lookup per page and its copy, beside the copy alone.
KTEST(filemap_bench, cached_copy_1m)
{
	test_mapping tm;
	for (unsigned long i = 0; i < FILE_PAGES; i++)
		KTEST_ASSERT_TRUE(t, cache_folio(&tm.mapping, i) != nullptr);
	auto *dst = static_cast<char *>(vmalloc(FILE_PAGES * PAGE_SIZE));
	auto *src = static_cast<char *>(vmalloc(FILE_PAGES * PAGE_SIZE));
	KTEST_ASSERT_TRUE(t, dst && src);
	memset(src, 0x3c, FILE_PAGES * PAGE_SIZE);

	u64 start = ktest_cycles();
	for (unsigned long i = 0; i < FILE_PAGES; i++) {
		struct folio *folio = filemap_get_folio(&tm.mapping, i);
		memcpy(dst + i * PAGE_SIZE, folio_address(folio), PAGE_SIZE);
		folio_put(folio);
	}
	ktest_bench_report(t, "cached_read_1m", ktest_cycles() - start, "cycles");

	start = ktest_cycles();
	memcpy(dst, src, FILE_PAGES * PAGE_SIZE);
	ktest_bench_report(t, "memcpy_1m", ktest_cycles() - start, "cycles");
	vfree(dst);
	vfree(src);
}

// A buffered read of a cached 1 MiB into a kernel vector, and a buffered 4 KiB write over
// a cached page.
KTEST(filemap_bench, buffered_read_write)
{
	test_mapping tm;
	for (unsigned long i = 0; i < FILE_PAGES; i++)
		KTEST_ASSERT_TRUE(t, cache_folio(&tm.mapping, i) != nullptr);
	tm.host()->i_size = (loff_t)(FILE_PAGES * PAGE_SIZE);
	struct file file = {};
	file.f_inode = tm.host();
	file.f_mapping = &tm.mapping;
	file_ra_state_init(&file.f_ra, &tm.mapping);
	auto *buf = static_cast<char *>(vmalloc(FILE_PAGES * PAGE_SIZE));
	KTEST_ASSERT_TRUE(t, buf != nullptr);

	struct kvec kv = { buf, FILE_PAGES * PAGE_SIZE };
	struct iov_iter it;
	struct kiocb kiocb;
	iov_iter_kvec(&it, ITER_DEST, &kv, 1, kv.iov_len);
	init_sync_kiocb(&kiocb, &file);
	u64 start = ktest_cycles();
	ssize_t n = filemap_read(&kiocb, &it, 0);
	ktest_bench_report(t, "buffered_read_1m", ktest_cycles() - start, "cycles");
	KTEST_EXPECT_EQ(t, n, (ssize_t)(FILE_PAGES * PAGE_SIZE));

	start = ktest_cycles();
	for (unsigned int r = 0; r < ROUNDS; r++) {
		struct kvec wkv = { buf, PAGE_SIZE };
		iov_iter_kvec(&it, ITER_SOURCE, &wkv, 1, PAGE_SIZE);
		init_sync_kiocb(&kiocb, &file);
		kiocb.ki_pos = (loff_t)((r % FILE_PAGES) * PAGE_SIZE);
		generic_perform_write(&kiocb, &it);
	}
	ktest_bench_report(t, "buffered_write_4k", (ktest_cycles() - start) / ROUNDS, "cycles/op");
	vfree(buf);
}
