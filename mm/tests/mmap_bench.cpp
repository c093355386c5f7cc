// Cost of the mapping calls: mmap and munmap of one anonymous page beside a bare lookup,
// a brk grow and shrink of one page, and a free-range search in an address space of 1,000
// mappings. Figures are TSC cycles per operation.
#include "mm/tests/vm_mmap_fixture.h"

KBENCH_SUITE(mmap_bench, KTEST_LATE);

extern "C" long __do_sys_brk(unsigned long brk);

namespace {

constexpr unsigned int ROUNDS = 1000;

} // namespace

KTEST(mmap_bench, map_unmap)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long keep = env.anon(0, 1);
	KTEST_ASSERT_TRUE(t, !IS_ERR_VALUE(keep));

	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++) {
		unsigned long r = env.anon(0, 1);
		env.unmap(r, PAGE_SIZE);
	}
	ktest_bench_report(t, "mmap_munmap_page", (ktest_cycles() - start) / ROUNDS, "cycles");

	unsigned long found = 0;
	mmap_read_lock(env.mm);
	start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++)
		found += find_vma(env.mm, keep) != nullptr;
	u64 lookups = ktest_cycles() - start;
	mmap_read_unlock(env.mm);
	ktest_bench_report(t, "find_vma", lookups / ROUNDS, "cycles");
	KTEST_EXPECT_EQ(t, found, (unsigned long)ROUNDS);
}

KTEST(mmap_bench, brk_page)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	constexpr unsigned long HEAP = 0x20000000UL;
	env.mm->start_brk = env.mm->brk = HEAP;
	__do_sys_brk(HEAP + PAGE_SIZE);
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++) {
		__do_sys_brk(HEAP + 2 * PAGE_SIZE);
		__do_sys_brk(HEAP + PAGE_SIZE);
	}
	ktest_bench_report(t, "brk_grow_shrink", (ktest_cycles() - start) / ROUNDS, "cycles");
	KTEST_EXPECT_EQ(t, env.mm->brk, HEAP + PAGE_SIZE);
}

KTEST(mmap_bench, search_1000_vmas)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	// One-page mappings with one-page holes between them: nothing merges, and the searches
	// for two pages must pass every hole.
	constexpr unsigned long BASE = 0x40000000UL;
	for (unsigned int i = 0; i < 1000; i++)
		env.anon(BASE + 2UL * i * PAGE_SIZE, 1, PROT_READ | PROT_WRITE, MAP_FIXED);
	KTEST_EXPECT_EQ(t, env.vmas(), 1000u);
	unsigned long r = 0;
	mmap_read_lock(env.mm);
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++) {
		struct vm_unmapped_area_info info = {};
		info.length = 2 * PAGE_SIZE;
		info.low_limit = BASE;
		info.high_limit = env.mm->mmap_base;
		r = vm_unmapped_area(&info);
	}
	u64 bottom_up = ktest_cycles() - start;
	start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++)
		r = __get_unmapped_area(nullptr, 0, 2 * PAGE_SIZE, 0, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	u64 topdown = ktest_cycles() - start;
	mmap_read_unlock(env.mm);
	ktest_bench_report(t, "unmapped_area_1000", bottom_up / ROUNDS, "cycles");
	ktest_bench_report(t, "get_unmapped_area_1000", topdown / ROUNDS, "cycles");
	KTEST_EXPECT_TRUE(t, !IS_ERR_VALUE(r));
}
