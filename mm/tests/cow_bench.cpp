// Cost of the address-space copy and its neighbours: fork and exit of a task with 16 MiB of
// touched private memory beside the page-table copy alone, a copy-on-write break after
// fork, the lock-free pin and unpin of 64 pages beside the slow pin, and mprotect of one page
// among 1,000 mappings. Figures are TSC cycles per operation (per page where it says so).
#include "mm/tests/vm_fork_fixture.h"
#include <orvex/mm.h>
#include <orvex/mman.h>
#include "mm/vma.h"

KBENCH_SUITE(cow_bench, KTEST_LATE);

namespace {

constexpr unsigned long BIG = 16UL << 20;
constexpr int ROUNDS = 4;

void idle_step(fork_child *, int) {}

long pin_slow(struct mm_struct *mm, unsigned long a, unsigned long n, struct page **pages)
	__no_lock_analysis
{
	mmap_read_lock(mm);
	long ret = pin_user_pages(a, n, FOLL_WRITE, pages);
	mmap_read_unlock(mm);
	return ret;
}

} // namespace

KTEST(cow_bench, fork_and_cow)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long a = env.anon(0, BIG / PAGE_SIZE);
	KTEST_ASSERT_TRUE(t, a < (unsigned long)-4095L);
	for (unsigned long off = 0; off < BIG; off += PAGE_SIZE)
		KTEST_ASSERT_TRUE(t, put_ubyte(a + off, 7));

	u64 start = ktest_cycles();
	for (int i = 0; i < ROUNDS; i++) {
		fork_child c;
		c.step = idle_step;
		KTEST_ASSERT_TRUE(t, c.start());
		KTEST_ASSERT_EQ(t, c.finish(), 0);
	}
	ktest_bench_report(t, "fork_exit_16m", (ktest_cycles() - start) / ROUNDS, "cycles");

	// The page-table copy alone, into a bare address space.
	u64 copy = 0;
	for (int i = 0; i < ROUNDS; i++) {
		struct mm_struct *child = mm_alloc();
		KTEST_ASSERT_TRUE(t, child != nullptr);
		mmap_write_lock(env.mm);
		struct vm_area_struct *pv = vma_lookup(env.mm, a);
		struct vm_area_struct *cv = vm_area_dup(pv);
		KTEST_ASSERT_TRUE(t, cv != nullptr);
		cv->vm_mm = child;
		KTEST_ASSERT_EQ(t, anon_vma_fork(cv, pv), 0);
		KTEST_ASSERT_EQ(t, vma_link(child, cv), 0);
		start = ktest_cycles();
		int ret = copy_page_range(cv, pv);
		copy += ktest_cycles() - start;
		mmap_write_unlock(env.mm);
		KTEST_ASSERT_EQ(t, ret, 0);
		mmput(child);
	}
	ktest_bench_report(t, "copy_page_range_16m", copy / ROUNDS, "cycles");

	// One copy-on-write break in the parent while a child still maps the page.
	fork_child c;
	c.step = idle_step;
	KTEST_ASSERT_TRUE(t, c.start());
	start = ktest_cycles();
	for (unsigned long off = 0; off < 256 * PAGE_SIZE; off += PAGE_SIZE)
		(void)put_ubyte(a + off, 8);
	ktest_bench_report(t, "cow_break", (ktest_cycles() - start) / 256, "cycles");
	KTEST_EXPECT_EQ(t, c.finish(), 0);
}

KTEST(cow_bench, pins)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	constexpr int N = 64;
	unsigned long a = env.anon(0, N);
	for (int i = 0; i < N; i++)
		KTEST_ASSERT_TRUE(t, put_ubyte(a + (unsigned long)i * PAGE_SIZE, 1));
	struct page *pages[N];
	u64 start = ktest_cycles();
	for (int r = 0; r < 100; r++) {
		KTEST_ASSERT_EQ(t, pin_user_pages_fast(a, N, FOLL_WRITE, pages), N);
		unpin_user_pages(pages, N);
	}
	ktest_bench_report(t, "pin_fast_64", (ktest_cycles() - start) / 100, "cycles");
	start = ktest_cycles();
	for (int r = 0; r < 100; r++) {
		KTEST_ASSERT_EQ(t, pin_slow(env.mm, a, N, pages), (long)N);
		unpin_user_pages(pages, N);
	}
	ktest_bench_report(t, "pin_slow_64", (ktest_cycles() - start) / 100, "cycles");
}

KTEST(cow_bench, mprotect_among_1000)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	// Alternating protections keep neighbours from merging.
	unsigned long base = 0x50000000UL;
	for (unsigned long i = 0; i < 1000; i++)
		KTEST_ASSERT_EQ(t, env.anon(base + i * PAGE_SIZE, 1,
					    (i & 1) ? PROT_READ : PROT_READ | PROT_WRITE, MAP_FIXED),
				base + i * PAGE_SIZE);
	unsigned long target = base + 500 * PAGE_SIZE; // read-write
	u64 start = ktest_cycles();
	for (int r = 0; r < 100; r++) {
		KTEST_ASSERT_EQ(t, do_mprotect_pkey(target, PAGE_SIZE, PROT_READ | PROT_EXEC, -1), 0);
		KTEST_ASSERT_EQ(t, do_mprotect_pkey(target, PAGE_SIZE, PROT_READ | PROT_WRITE, -1), 0);
	}
	ktest_bench_report(t, "mprotect_one_page", (ktest_cycles() - start) / 200, "cycles");
}
