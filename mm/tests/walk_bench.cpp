// Cost of the walks over a process's memory: the page-table walk and mincore of 64 MiB of
// populated memory, process_vm_readv of 1 MiB from a child beside a bare copy of 1 MiB, and
// dropping 1,024 pages through madvise beside the zap of the same pages. Figures are TSC
// cycles per operation.
#include "mm/tests/vm_fork_fixture.h"
#include <orvex/mmu_gather.h>
#include <orvex/pagewalk.h>
#include <orvex/slab.h>
#include <orvex/uio.h>
#include <orvex/vmalloc.h>

KBENCH_SUITE(walk_bench, KTEST_LATE);

extern "C" {
long __do_sys_madvise(unsigned long start, size_t len, int behavior);
long __do_sys_mincore(unsigned long start, size_t len, unsigned char *vec);
long __do_sys_process_vm_readv(pid_t pid, const struct iovec *lvec, unsigned long liovcnt,
			       const struct iovec *rvec, unsigned long riovcnt, unsigned long flags);
}

namespace {

constexpr unsigned long BIG = 64UL << 20;
constexpr unsigned long MIB = 1UL << 20;
constexpr int ROUNDS = 4;

int count_pte(pte_t *, unsigned long, unsigned long, struct mm_walk *walk)
{
	++*static_cast<unsigned long *>(walk->private_);
	return 0;
}

constexpr struct mm_walk_ops count_ops = {
	.pgd_entry = nullptr,
	.p4d_entry = nullptr,
	.pud_entry = nullptr,
	.pmd_entry = nullptr,
	.pte_entry = count_pte,
	.pte_hole = nullptr,
	.hugetlb_entry = nullptr,
	.test_walk = nullptr,
	.pre_vma = nullptr,
	.post_vma = nullptr,
	.walk_lock = PGWALK_RDLOCK,
};

} // namespace

KTEST(walk_bench, walk_and_mincore) __no_lock_analysis
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long a = env.anon(0, BIG / PAGE_SIZE);
	unsigned long vec = env.anon(0, BIG / PAGE_SIZE / PAGE_SIZE);
	KTEST_ASSERT_TRUE(t, a < (unsigned long)-4095L && vec < (unsigned long)-4095L);
	KTEST_ASSERT_EQ(t, __do_sys_madvise(a, BIG, MADV_POPULATE_WRITE), 0L);

	u64 start = ktest_cycles();
	unsigned long n = 0;
	for (int i = 0; i < ROUNDS; i++) {
		mmap_read_lock(env.mm);
		walk_page_range(env.mm, a, a + BIG, &count_ops, &n);
		mmap_read_unlock(env.mm);
	}
	ktest_bench_report(t, "walk_64m", (ktest_cycles() - start) / ROUNDS, "cycles");
	KTEST_EXPECT_EQ(t, n, ROUNDS * (BIG / PAGE_SIZE));

	start = ktest_cycles();
	for (int i = 0; i < ROUNDS; i++)
		KTEST_ASSERT_EQ(t, __do_sys_mincore(a, BIG, (unsigned char *)vec), 0L);
	ktest_bench_report(t, "mincore_64m", (ktest_cycles() - start) / ROUNDS, "cycles");
}

KTEST(walk_bench, remote_read)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long remote = env.anon(0, MIB / PAGE_SIZE);
	unsigned long local = env.anon(0, MIB / PAGE_SIZE);
	unsigned long iovs = env.anon(0, 1);
	KTEST_ASSERT_TRUE(t, remote < (unsigned long)-4095L && local < (unsigned long)-4095L);
	KTEST_ASSERT_EQ(t, __do_sys_madvise(remote, MIB, MADV_POPULATE_WRITE), 0L);
	KTEST_ASSERT_EQ(t, __do_sys_madvise(local, MIB, MADV_POPULATE_WRITE), 0L);
	struct iovec v[2] = { { (void *)local, MIB }, { (void *)remote, MIB } };
	KTEST_ASSERT_EQ(t, copy_to_user(user_ptr<void>(iovs), v, sizeof(v)), 0UL);
	auto uv = reinterpret_cast<const struct iovec *>(iovs);

	fork_child c;
	c.step = [](fork_child *, int) {};
	KTEST_ASSERT_TRUE(t, c.start());
	u64 start = ktest_cycles();
	for (int i = 0; i < ROUNDS; i++)
		KTEST_ASSERT_EQ(t, __do_sys_process_vm_readv(c.pid, uv, 1, uv + 1, 1, 0), (long)MIB);
	ktest_bench_report(t, "process_vm_readv_1m", (ktest_cycles() - start) / ROUNDS, "cycles");
	KTEST_EXPECT_EQ(t, c.finish(), 0);

	void *src = vmalloc(MIB), *dst = vmalloc(MIB);
	KTEST_ASSERT_TRUE(t, src && dst);
	memset(src, 1, MIB);
	memset(dst, 0, MIB);
	start = ktest_cycles();
	for (int i = 0; i < ROUNDS; i++)
		memcpy(dst, src, MIB);
	ktest_bench_report(t, "memcpy_1m", (ktest_cycles() - start) / ROUNDS, "cycles");
	vfree(src);
	vfree(dst);
}

KTEST(walk_bench, dontneed) __no_lock_analysis
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	constexpr unsigned long PAGES = 1024;
	unsigned long a = env.anon(0, PAGES);
	KTEST_ASSERT_TRUE(t, a < (unsigned long)-4095L);

	u64 madv = 0, zap = 0;
	for (int i = 0; i < ROUNDS; i++) {
		KTEST_ASSERT_EQ(t, __do_sys_madvise(a, PAGES * PAGE_SIZE, MADV_POPULATE_WRITE), 0L);
		u64 start = ktest_cycles();
		KTEST_ASSERT_EQ(t, __do_sys_madvise(a, PAGES * PAGE_SIZE, MADV_DONTNEED), 0L);
		madv += ktest_cycles() - start;

		KTEST_ASSERT_EQ(t, __do_sys_madvise(a, PAGES * PAGE_SIZE, MADV_POPULATE_WRITE), 0L);
		mmap_read_lock(env.mm);
		struct vm_area_struct *vma = vma_lookup(env.mm, a);
		start = ktest_cycles();
		zap_page_range_single(vma, a, PAGES * PAGE_SIZE, nullptr);
		zap += ktest_cycles() - start;
		mmap_read_unlock(env.mm);
	}
	ktest_bench_report(t, "madv_dontneed_1024", madv / ROUNDS, "cycles");
	ktest_bench_report(t, "zap_1024", zap / ROUNDS, "cycles");
}
