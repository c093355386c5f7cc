// Cost of vmalloc and vfree pairs beside the floor of a bulk page allocation and free of the
// same pages, of area reservation pairs, and of one lazy purge. Figures are TSC cycles.
#include <testing/ktest/ktest.h>
#include <orvex/err.h>
#include <orvex/gfp.h>
#include <orvex/memblock.h>
#include <orvex/mm.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>

#include "../vmalloc_internal.h"

KBENCH_SUITE(vmalloc_bench, KTEST_EARLY);

namespace {

constexpr int PAIRS = 200;

u64 vmalloc_pairs(unsigned long size)
{
	// The lazy lists start empty, so each run purges at the same points.
	vm_unmap_aliases();
	u64 start = ktest_cycles();
	for (int i = 0; i < PAIRS; i++) {
		void *p = vmalloc_noprof(size);
		if (!p)
			return 0;
		vfree(p);
	}
	u64 cycles = (ktest_cycles() - start) / PAIRS;
	vm_unmap_aliases();
	return cycles;
}

u64 bulk_pairs(unsigned long nr)
{
	struct page **pages = (struct page **)kvmalloc(nr * sizeof(*pages), GFP_KERNEL);
	if (!pages)
		return 0;
	u64 start = ktest_cycles();
	for (int i = 0; i < PAIRS; i++) {
		memset(pages, 0, nr * sizeof(*pages));
		unsigned long got = 0;
		while (got < nr) {
			unsigned long n = alloc_pages_bulk_array(GFP_KERNEL, nr, pages);
			if (n == got)
				break;
			got = n;
		}
		for (unsigned long j = 0; j < got; j++)
			__free_pages(pages[j], 0);
	}
	u64 cycles = (ktest_cycles() - start) / PAIRS;
	kvfree(pages);
	return cycles;
}

} // namespace

KTEST(vmalloc_bench, vmalloc_vfree)
{
	ktest_bench_report(t, "vmalloc_16k", vmalloc_pairs(16 << 10), "cycles");
	ktest_bench_report(t, "bulk_pages_4", bulk_pairs(4), "cycles");
	ktest_bench_report(t, "vmalloc_2m", vmalloc_pairs(2 << 20), "cycles");
	ktest_bench_report(t, "bulk_pages_512", bulk_pairs(512), "cycles");
}

KTEST(vmalloc_bench, area_pairs)
{
	unsigned long s = vmalloc_start() + (16UL << 40);
	u64 start = ktest_cycles();
	for (int i = 0; i < PAIRS * 10; i++) {
		struct vmap_area *va = alloc_vmap_area(4 * PAGE_SIZE, PAGE_SIZE, s, s + (256UL << 20),
						       NUMA_NO_NODE, GFP_KERNEL, 0, nullptr);
		if (IS_ERR(va))
			return;
		free_vmap_area(va);
	}
	ktest_bench_report(t, "alloc_vmap_area_pair", (ktest_cycles() - start) / (PAIRS * 10),
			   "cycles");
}

KTEST(vmalloc_bench, lazy_purge)
{
	// 8192 one-page ranges parked, then purged at once.
	constexpr int NR = 8192;
	unsigned long s = vmalloc_start() + (16UL << 40);
	vm_unmap_aliases();
	for (int i = 0; i < NR; i++) {
		struct vmap_area *va = alloc_vmap_area(PAGE_SIZE, PAGE_SIZE, s, s + (256UL << 20),
						       NUMA_NO_NODE, GFP_KERNEL, 0, nullptr);
		if (IS_ERR(va) || find_unlink_vmap_area(va->va_start) != va)
			return;
		free_vmap_area_noflush(va);
	}
	u64 start = ktest_cycles();
	vm_unmap_aliases();
	ktest_bench_report(t, "purge_8192_pages", ktest_cycles() - start, "cycles");
}
