// Cost of allocate-and-free pairs of order 0 and 3, through a per-CPU list sized like a
// real one and through the buddy lists alone (the list set locked, as an interrupt would
// find it). Figures are TSC cycles per pair.
#include "mm/tests/page_alloc_fixture.h"
#include <testing/ktest/ktest.h>

KBENCH_SUITE(page_alloc_bench, KTEST_EARLY);

namespace {

constexpr int PAIRS = 2000;

u64 pairs(unsigned int order)
{
	u64 start = ktest_cycles();
	for (int i = 0; i < PAIRS; i++) {
		struct page *page = alloc_pages(GFP_KERNEL, order);
		if (!page)
			return 0;
		__free_pages(page, order);
	}
	return (ktest_cycles() - start) / PAIRS;
}

struct zone *first_zone(void)
{
	return NODE_DATA(0)->node_zonelists[0]._zonerefs[0].zone;
}

} // namespace

KTEST(page_alloc_bench, pcp_lists)
{
	pcp_swap swap(first_zone(), 63, 1000, 1000);
	ktest_bench_report(t, "order0_pcp", pairs(0), "cycles");
	ktest_bench_report(t, "order3_pcp", pairs(3), "cycles");
}

KTEST(page_alloc_bench, buddy_lists)
{
	pcp_swap swap(first_zone(), 63, 1000, 1000);
	spin_lock(&swap.pcp.lock);
	ktest_bench_report(t, "order0_buddy", pairs(0), "cycles");
	ktest_bench_report(t, "order3_buddy", pairs(3), "cycles");
	spin_unlock(&swap.pcp.lock);
}
