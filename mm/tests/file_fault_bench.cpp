// Cost of read faults over a cached 64 KiB stretch of a tmpfs file, in time-stamp counter
// cycles per stretch: with fault-around (one fault maps the 16 pages) beside one-page faults.
#include "mm/tests/file_fault_fixture.h"
#include "mm/memory_internal.h"
#include <orvex/mmu_gather.h>

KBENCH_SUITE(file_fault_bench, KTEST_LATE);

namespace {

constexpr unsigned int ROUNDS = 200;
constexpr unsigned long STRETCH = 16;

// Faults the stretch in page by page where a page is not mapped yet, then unmaps it again;
// only the faults are timed.
unsigned long long fault_stretch(space &a, unsigned long addr)
{
	u64 spent = 0;
	for (unsigned int r = 0; r < ROUNDS; r++) {
		u64 start = ktest_cycles();
		for (unsigned long i = 0; i < STRETCH; i++)
			if (!a.present(addr + i * PAGE_SIZE))
				a.tm.fault(addr + i * PAGE_SIZE, 0);
		spent += ktest_cycles() - start;
		mmap_read_lock(a.tm.mm);
		zap_page_range_single(vma_lookup(a.tm.mm, addr), addr, STRETCH * PAGE_SIZE, nullptr);
		mmap_read_unlock(a.tm.mm);
	}
	return spent / ROUNDS;
}

} // namespace

KTEST(file_fault_bench, read_faults_64k)
{
	ff_fs fs;
	space a;
	KTEST_ASSERT_TRUE(t, fs.mount(true) && a.create());
	struct file *f = fs.create("bench");
	KTEST_ASSERT_TRUE(t, f != nullptr);
	KTEST_ASSERT_TRUE(t, fill(f, 0, STRETCH * PAGE_SIZE, 'b'));
	unsigned long addr = a.map(f, STRETCH * PAGE_SIZE, PROT_READ, MAP_SHARED, 0x40000000UL);
	KTEST_ASSERT_EQ(t, addr, 0x40000000UL);

	unsigned long saved = fault_around_bytes_get();
	fault_around_bytes_set(STRETCH * PAGE_SIZE);
	ktest_bench_report(t, "fault_around", fault_stretch(a, addr), "cycles");
	fault_around_bytes_set(PAGE_SIZE);
	ktest_bench_report(t, "one_page_faults", fault_stretch(a, addr), "cycles");
	fault_around_bytes_set(saved);
	fput(f);
}
