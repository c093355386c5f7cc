// The memory core after start-up: the committed-memory batch sized from the memory per
// processor, and the kernel image's bounds in its own address space.
#include <testing/ktest/ktest.h>
#include <asm/head64.h>
#include <orvex/cpumask.h>
#include <orvex/kernel.h>
#include <orvex/mm.h>
#include <orvex/mm_struct.h>

#include "mm/internal.h"

KTEST_SUITE(mm_core, KTEST_LATE);

KTEST(mm_core, committed_batch)
{
	unsigned int nr = num_present_cpus();
	long ram = (long)(totalram_pages() / nr);
	long floor = max(2L * nr, 32L);
	// Set by the start-up initcall with the default policy.
	KTEST_EXPECT_EQ(t, (long)vm_committed_as_batch, max(ram / 4, floor));

	int saved = vm_committed_as_batch;
	mm_compute_batch(2); // never overcommit: a finer batch
	KTEST_EXPECT_EQ(t, (long)vm_committed_as_batch, max(ram / 256, floor));
	vm_committed_as_batch = saved;
}

KTEST(mm_core, init_mm_image_bounds)
{
	KTEST_EXPECT_EQ(t, init_mm.start_code, (unsigned long)_text);
	KTEST_EXPECT_EQ(t, init_mm.end_code, (unsigned long)_etext);
	KTEST_EXPECT_EQ(t, init_mm.end_data, (unsigned long)_edata);
	KTEST_EXPECT_GE(t, init_mm.brk, init_mm.end_data);
}
