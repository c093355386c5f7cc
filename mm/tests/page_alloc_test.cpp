// The buddy allocator: counts restored by every order, merging and splitting, migrate-type
// fallback and page-block claiming on a zone the test prepares, per-CPU lists, the exact,
// bulk and fragment allocations, a random stress and the failure report.
#include "mm/page_alloc_internal.h"
#include "mm/tests/page_alloc_fixture.h"
#include "lib/tests/log_watch.h"
#include "lib/tests/test_prng.h"
#include <testing/ktest/ktest.h>

// The cases read a zone's free lists directly, while nothing else changes them, to check them:
// without the lock the analysis asks for.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

KTEST_SUITE(page_alloc, KTEST_EARLY);

namespace {

// Free pages counted from every real zone's free lists.
unsigned long listed_free_pages(void)
{
	unsigned long sum = 0;
	struct zone *zone;
	for_each_populated_zone(zone) {
		for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++)
			sum += zone->free_area[o].nr_free << o;
	}
	return sum;
}

struct zone_counts {
	long free[MAX_NR_ZONES];
	unsigned long nr_free[MAX_NR_ZONES][NR_PAGE_ORDERS];
	long global;

	void take()
	{
		drain_all_pages(nullptr);
		for (int z = 0; z < MAX_NR_ZONES; z++) {
			struct zone *zone = &NODE_DATA(0)->node_zones[z];
			free[z] = (long)zone_page_state_snapshot(zone, NR_FREE_PAGES);
			for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++)
				nr_free[z][o] = zone->free_area[o].nr_free;
		}
		global = (long)global_zone_page_state(NR_FREE_PAGES);
	}
};

bool same_counts(struct ktest *t, const zone_counts &a, const zone_counts &b)
{
	bool same = a.global == b.global;
	KTEST_EXPECT_EQ(t, a.global, b.global);
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		KTEST_EXPECT_EQ(t, a.free[z], b.free[z]);
		same = same && a.free[z] == b.free[z];
		for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++) {
			KTEST_EXPECT_EQ(t, a.nr_free[z][o], b.nr_free[z][o]);
			same = same && a.nr_free[z][o] == b.nr_free[z][o];
		}
	}
	return same;
}

} // namespace

KTEST(page_alloc, every_order_restores_counts)
{
	static const gfp_t flags[] = { GFP_KERNEL, GFP_KERNEL | __GFP_MOVABLE,
				       GFP_KERNEL | __GFP_RECLAIMABLE, GFP_KERNEL | __GFP_COMP,
				       GFP_DMA32 };
	for (gfp_t gfp : flags) {
		for (unsigned int order = 0; order <= MAX_PAGE_ORDER; order++) {
			zone_counts before, after;
			before.take();
			struct page *page = alloc_pages(gfp, order);
			KTEST_ASSERT_TRUE(t, page != nullptr);
			KTEST_EXPECT_EQ(t, page_ref_count(page), 1);
			KTEST_EXPECT_EQ(t, page_to_pfn(page) & ((1UL << order) - 1), 0UL);
			if (gfp & __GFP_DMA32)
				KTEST_EXPECT_EQ(t, (int)page_zonenum(page), (int)ZONE_DMA32);
			KTEST_EXPECT_EQ(t, (bool)PageHead(page), order > 0 && (gfp & __GFP_COMP));
			zone_counts during;
			during.take();
			KTEST_EXPECT_EQ(t, during.global, before.global - (1L << order));
			__free_pages(page, order);
			after.take();
			if (!same_counts(t, before, after))
				return;
		}
	}
	KTEST_EXPECT_EQ(t, listed_free_pages(), global_zone_page_state(NR_FREE_PAGES));
}

KTEST(page_alloc, zeroed_and_address_forms)
{
	unsigned long addr = __get_free_pages(GFP_KERNEL, 1);
	KTEST_ASSERT_TRUE(t, addr != 0);
	memset((void *)addr, 0xa5, 2 * PAGE_SIZE);
	free_pages(addr, 1);
	free_pages(0, 3); // nothing

	unsigned long z = get_zeroed_page(GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, z != 0);
	KTEST_EXPECT_TRUE(t, !memchr_inv((void *)z, 0, PAGE_SIZE));
	KTEST_EXPECT_TRUE(t, virt_to_page((void *)z) == pfn_to_page(__mm_pa((void *)z) >> PAGE_SHIFT));
	free_page(z);
}

KTEST(page_alloc, zone_of_request)
{
	// The 16 zone-bit combinations of the table 0x250015.
	static const int expected[16] = { ZONE_NORMAL, ZONE_NORMAL, ZONE_NORMAL, ZONE_DMA32,
					  ZONE_DMA32,  ZONE_DMA32,  ZONE_DMA32,  ZONE_DMA32,
					  ZONE_NORMAL, ZONE_NORMAL, ZONE_MOVABLE, ZONE_DMA32,
					  ZONE_DMA32,  ZONE_DMA32,  ZONE_DMA32,  ZONE_DMA32 };
	for (gfp_t bits = 0; bits < 16; bits++)
		KTEST_EXPECT_EQ(t, gfp_zone(bits), expected[bits]);
	KTEST_EXPECT_EQ(t, gfp_zone(__GFP_HIGHMEM), (int)ZONE_NORMAL);
	KTEST_EXPECT_EQ(t, gfp_zone(__GFP_HIGHMEM | __GFP_MOVABLE), (int)ZONE_MOVABLE);
	KTEST_EXPECT_EQ(t, gfp_zone(GFP_DMA32 | __GFP_MOVABLE), (int)ZONE_DMA32);
}

KTEST(page_alloc, zonelist_order)
{
	struct zoneref *z = NODE_DATA(0)->node_zonelists[ZONELIST_FALLBACK]._zonerefs;
	int last = MAX_NR_ZONES;
	for (; z->zone; z++) {
		KTEST_EXPECT_LT(t, z->zone_idx, last);
		KTEST_EXPECT_TRUE(t, populated_zone(z->zone));
		last = z->zone_idx;
	}
	KTEST_EXPECT_EQ(t, z->zone_idx, 0);
	struct zone *zone = &NODE_DATA(0)->node_zones[MAX_NR_ZONES - 1];
	KTEST_EXPECT_TRUE(t, next_zone(zone) == nullptr);
}

// ---------------------------------------------------------------------------------------
// Merging and splitting on a prepared zone

namespace {

struct freed {
	unsigned long offset;
	unsigned int order;
	int block; // which borrowed block
};

struct expected_block {
	unsigned long offset;
	unsigned int order;
	int mt;
	int block;
};

struct merge_case {
	const char *name;
	int types[2][2]; // page-block types of the two borrowed blocks
	freed frees[4];
	int nr_frees;
	bool order10; // free block 0 whole with the order-10 free path
	expected_block result[4];
	int nr_result;
	long free_pages;     // accounted free pages afterwards
	long free_highatomic;
};

const merge_case merge_cases[] = {
	{ "order0_buddies_merge", { { MIGRATE_MOVABLE, MIGRATE_MOVABLE } }, { { 0, 0, 0 }, { 1, 0, 0 } }, 2,
	  false, { { 0, 1, MIGRATE_MOVABLE, 0 } }, 1, 2, 0 },
	{ "order0_non_buddies_stay", { { MIGRATE_MOVABLE, MIGRATE_MOVABLE } }, { { 1, 0, 0 }, { 2, 0, 0 } }, 2,
	  false, { { 1, 0, MIGRATE_MOVABLE, 0 }, { 2, 0, MIGRATE_MOVABLE, 0 } }, 2, 2, 0 },
	{ "cascade_to_order3", { { MIGRATE_UNMOVABLE, MIGRATE_UNMOVABLE } },
	  { { 4, 2, 0 }, { 0, 1, 0 }, { 2, 0, 0 }, { 3, 0, 0 } }, 4, false,
	  { { 0, 3, MIGRATE_UNMOVABLE, 0 } }, 1, 8, 0 },
	{ "mergeable_pageblocks_join", { { MIGRATE_MOVABLE, MIGRATE_RECLAIMABLE } },
	  { { 0, 9, 0 }, { 512, 9, 0 } }, 2, false, { { 0, 10, MIGRATE_RECLAIMABLE, 0 } }, 1, 1024, 0 },
	{ "highatomic_never_merges", { { MIGRATE_HIGHATOMIC, MIGRATE_MOVABLE } },
	  { { 0, 9, 0 }, { 512, 9, 0 } }, 2, false,
	  { { 0, 9, MIGRATE_HIGHATOMIC, 0 }, { 512, 9, MIGRATE_MOVABLE, 0 } }, 2, 1024, 512 },
	{ "isolated_never_merges", { { MIGRATE_MOVABLE, MIGRATE_ISOLATE } },
	  { { 0, 9, 0 }, { 512, 9, 0 } }, 2, false,
	  { { 0, 9, MIGRATE_MOVABLE, 0 }, { 512, 9, MIGRATE_ISOLATE, 0 } }, 2, 512, 0 },
	{ "order10_halves_keep_types", { { MIGRATE_MOVABLE, MIGRATE_HIGHATOMIC } }, {}, 0, true,
	  { { 0, 9, MIGRATE_MOVABLE, 0 }, { 512, 9, MIGRATE_HIGHATOMIC, 0 } }, 2, 1024, 512 },
	{ "order10_mergeable_halves_rejoin", { { MIGRATE_MOVABLE, MIGRATE_UNMOVABLE } }, {}, 0, true,
	  { { 0, 10, MIGRATE_UNMOVABLE, 0 } }, 1, 1024, 0 },
	{ "separate_blocks_never_merge", { { MIGRATE_MOVABLE, MIGRATE_MOVABLE }, { MIGRATE_MOVABLE, MIGRATE_MOVABLE } },
	  { { 0, 10, 0 }, { 0, 10, 1 } }, 2, false,
	  { { 0, 10, MIGRATE_MOVABLE, 0 }, { 0, 10, MIGRATE_MOVABLE, 1 } }, 2, 2048, 0 },
};

bool on_list(test_zone &tz, const expected_block &e)
{
	struct page *want = tz.page(e.block, e.offset);
	struct page *p;
	list_for_each_entry(p, &tz.zone.free_area[e.order].free_list[e.mt], buddy_list) {
		if (p == want)
			return PageBuddy(p) && p->private_ == e.order;
	}
	return false;
}

} // namespace

KTEST(page_alloc, buddy_merge_table)
{
	for (const merge_case &c : merge_cases) {
		test_zone tz;
		KTEST_ASSERT_TRUE(t, tz.init(2));
		for (int b = 0; b < 2; b++)
			tz.set_types(b, c.types[b][0] ? c.types[b][0] : MIGRATE_UNMOVABLE,
				     c.types[b][1] ? c.types[b][1] : MIGRATE_UNMOVABLE);
		if (c.order10) {
			for (unsigned long i = 0; i < MAX_ORDER_NR_PAGES; i++)
				test_zone::clean(tz.page(0, i));
			spin_lock(&tz.zone.lock);
			split_large_buddy(&tz.zone, tz.page(0, 0), tz.pfn(0, 0), MAX_PAGE_ORDER, FPIF_NONE);
			spin_unlock(&tz.zone.lock);
		}
		for (int i = 0; i < c.nr_frees; i++)
			tz.give(c.frees[i].block, c.frees[i].offset, c.frees[i].order);

		int listed = 0;
		for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++)
			for (int mt = 0; mt < MIGRATE_TYPES; mt++)
				listed += (int)tz.nr_listed(o, mt);
		bool ok = listed == c.nr_result;
		for (int i = 0; i < c.nr_result; i++)
			ok = ok && on_list(tz, c.result[i]);
		for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++) {
			unsigned long n = 0;
			for (int mt = 0; mt < MIGRATE_TYPES; mt++)
				n += tz.nr_listed(o, mt);
			ok = ok && n == tz.zone.free_area[o].nr_free;
		}
		ok = ok && tz.nr_free_pages() == c.free_pages &&
		     (long)tz.zone.nr_free_highatomic == c.free_highatomic;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "case %s: %d blocks listed, %ld free, %ld highatomic",
				   c.name, listed, tz.nr_free_pages(), (long)tz.zone.nr_free_highatomic);
		tz.fini();
		KTEST_EXPECT_EQ(t, tz.nr_free_pages(), 0L);
	}
}

KTEST(page_alloc, merged_type_follows_freed_block)
{
	test_zone tz;
	KTEST_ASSERT_TRUE(t, tz.init(1));
	tz.set_types(0, MIGRATE_MOVABLE, MIGRATE_RECLAIMABLE);
	tz.give(0, 512, 9);
	tz.give(0, 0, 9);
	// The buddy's page block takes the freed block's type so a later split keeps both
	// halves on one type's lists.
	KTEST_EXPECT_EQ(t, tz.type_of(0, 512), (int)MIGRATE_MOVABLE);
	KTEST_EXPECT_EQ(t, tz.nr_listed(MAX_PAGE_ORDER, MIGRATE_MOVABLE), 1UL);
	tz.fini();
}

KTEST(page_alloc, split_puts_upper_halves_back)
{
	test_zone tz;
	KTEST_ASSERT_TRUE(t, tz.init(1));
	tz.set_types(0, MIGRATE_MOVABLE, MIGRATE_MOVABLE);
	tz.give(0, 0, MAX_PAGE_ORDER);
	KTEST_EXPECT_EQ(t, tz.nr_free_pages(), 1024L);

	spin_lock(&tz.zone.lock);
	struct page *page = __rmqueue_smallest(&tz.zone, 0, MIGRATE_MOVABLE);
	spin_unlock(&tz.zone.lock);
	KTEST_ASSERT_TRUE(t, page == tz.page(0, 0));
	KTEST_EXPECT_FALSE(t, PageBuddy(page));
	for (unsigned int o = 0; o < MAX_PAGE_ORDER; o++) {
		KTEST_EXPECT_EQ(t, tz.zone.free_area[o].nr_free, 1UL);
		KTEST_EXPECT_TRUE(t, tz.first(o, MIGRATE_MOVABLE) == tz.page(0, 1UL << o));
	}
	KTEST_EXPECT_EQ(t, tz.zone.free_area[MAX_PAGE_ORDER].nr_free, 0UL);
	KTEST_EXPECT_EQ(t, tz.nr_free_pages(), 1023L);
	KTEST_EXPECT_EQ(t, (long)tz.listed_pages(), 1023L);
	tz.fini();
}

KTEST(page_alloc, list_end_of_freed_block)
{
	test_zone tz;
	KTEST_ASSERT_TRUE(t, tz.init(2));
	tz.set_types(0, MIGRATE_MOVABLE, MIGRATE_MOVABLE);
	tz.set_types(1, MIGRATE_MOVABLE, MIGRATE_MOVABLE);

	// An order-3 block whose order-4 buddy is free goes to the tail; one whose is not goes
	// to the head.
	tz.give(0, 40, 3);
	tz.give(0, 16, 4);
	tz.give(0, 8, 3);
	KTEST_EXPECT_TRUE(t, tz.first(3, MIGRATE_MOVABLE) == tz.page(0, 40));
	KTEST_EXPECT_TRUE(t, tz.last(3, MIGRATE_MOVABLE) == tz.page(0, 8));
	tz.give(0, 104, 3);
	KTEST_EXPECT_TRUE(t, tz.first(3, MIGRATE_MOVABLE) == tz.page(0, 104));

	// At page-block order the head is used unless the tail is asked for.
	tz.give(0, 512, 9);
	tz.give(1, 0, 9);
	KTEST_EXPECT_TRUE(t, tz.first(9, MIGRATE_MOVABLE) == tz.page(1, 0));
	tz.give(1, 512, 8, FPIF_TO_TAIL);
	tz.give(1, 768, 8, FPIF_TO_TAIL); // merges with its buddy, then with 1:0 into order 10
	KTEST_EXPECT_TRUE(t, tz.first(10, MIGRATE_MOVABLE) == tz.page(1, 0));
	KTEST_EXPECT_TRUE(t, tz.first(9, MIGRATE_MOVABLE) == tz.page(0, 512));
	tz.fini();
}

// A top-order block the host has not handed over waits on the zone's list, counted free and
// unaccepted; with lazy acceptance off it is not parked.
KTEST(page_alloc, unaccepted_block_parks)
{
	struct page *head = alloc_pages(GFP_KERNEL, MAX_PAGE_ORDER);
	KTEST_ASSERT_TRUE(t, head != nullptr);
	struct zone *zone = page_zone(head);
	long free0 = (long)zone_page_state_snapshot(zone, NR_FREE_PAGES);
	long unaccepted0 = (long)zone_page_state_snapshot(zone, NR_UNACCEPTED);
	set_page_count(head, 0);

	bool saved = lazy_accept;
	lazy_accept = false;
	KTEST_EXPECT_FALSE(t, __free_unaccepted(head));
	KTEST_EXPECT_FALSE(t, PageUnaccepted(head));
	lazy_accept = true;
	KTEST_EXPECT_TRUE(t, __free_unaccepted(head));
	lazy_accept = saved;
	KTEST_EXPECT_TRUE(t, PageUnaccepted(head));
	KTEST_EXPECT_TRUE(t, list_last_entry(&zone->unaccepted_pages, struct page, lru) == head);
	KTEST_EXPECT_EQ(t, (long)zone_page_state_snapshot(zone, NR_FREE_PAGES),
			free0 + (long)MAX_ORDER_NR_PAGES);
	KTEST_EXPECT_EQ(t, (long)zone_page_state_snapshot(zone, NR_UNACCEPTED),
			unaccepted0 + (long)MAX_ORDER_NR_PAGES);

	// Taken back out by hand (acceptance is not built) and returned.
	{
		spin_irqsave_guard guard(&zone->lock);
		list_del(&head->lru);
		__mod_zone_page_state(zone, NR_FREE_PAGES, -(long)MAX_ORDER_NR_PAGES);
		__mod_zone_page_state(zone, NR_UNACCEPTED, -(long)MAX_ORDER_NR_PAGES);
	}
	head->page_type = PAGE_TYPE_NONE;
	set_page_count(head, 1);
	__free_pages(head, MAX_PAGE_ORDER);
}

// A bulk return starts with the list it is given, then goes round the others.
KTEST(page_alloc, pcp_bulk_return_starts_at_given_list)
{
	test_zone tz;
	KTEST_ASSERT_TRUE(t, tz.init(1));
	tz.set_types(0, MIGRATE_MOVABLE, MIGRATE_MOVABLE);
	const int lists[] = { order_to_pindex(MIGRATE_UNMOVABLE, 0),
			      order_to_pindex(MIGRATE_MOVABLE, 0),
			      order_to_pindex(MIGRATE_RECLAIMABLE, 0) };
	for (int i = 0; i < 3; i++) {
		struct page *p = tz.page(0, (unsigned long)i);
		test_zone::clean(p);
		list_add(&p->pcp_list, &tz.pcp.lists[lists[i]]);
		tz.pcp.count++;
	}
	// Each call takes one page: from the given list, then from the next one with pages.
	const struct {
		int pindex, emptied;
	} steps[] = { { lists[1], lists[1] }, { lists[1], lists[2] }, { lists[2], lists[0] } };
	for (const auto &st : steps) {
		free_pcppages_bulk(&tz.zone, 1, &tz.pcp, st.pindex);
		KTEST_EXPECT_TRUE(t, list_empty(&tz.pcp.lists[st.emptied]));
	}
	KTEST_EXPECT_EQ(t, tz.pcp.count, 0);
	KTEST_EXPECT_EQ(t, tz.nr_free_pages(), 3L);
	tz.fini();
}

// ---------------------------------------------------------------------------------------
// Fallback between migrate types

KTEST(page_alloc, unmovable_claims_highest_fallback_block)
{
	test_zone tz;
	KTEST_ASSERT_TRUE(t, tz.init(2));
	tz.set_types(0, MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE);
	tz.set_types(1, MIGRATE_MOVABLE, MIGRATE_UNMOVABLE);
	tz.give(0, 0, 9); // reclaimable page block, free whole
	tz.give(1, 0, 9); // movable page block, free whole

	LIST_HEAD(list);
	KTEST_ASSERT_EQ(t, rmqueue_bulk(&tz.zone, 0, 1, &list, MIGRATE_UNMOVABLE, 0), 1);
	struct page *page = list_first_entry(&list, struct page, pcp_list);
	// Reclaimable is preferred over movable at the same order; the block is retyped.
	KTEST_EXPECT_TRUE(t, page == tz.page(0, 0));
	KTEST_EXPECT_EQ(t, tz.type_of(0, 0), (int)MIGRATE_UNMOVABLE);
	KTEST_EXPECT_EQ(t, tz.type_of(1, 0), (int)MIGRATE_MOVABLE);
	unsigned long unmovable = 0;
	for (unsigned int o = 0; o < 9; o++) {
		KTEST_EXPECT_EQ(t, tz.nr_listed(o, MIGRATE_UNMOVABLE), 1UL);
		unmovable += tz.nr_listed(o, MIGRATE_UNMOVABLE) << o;
	}
	KTEST_EXPECT_EQ(t, unmovable, 511UL);
	KTEST_EXPECT_EQ(t, tz.nr_listed(9, MIGRATE_MOVABLE), 1UL);
	KTEST_EXPECT_EQ(t, tz.nr_listed(9, MIGRATE_RECLAIMABLE), 0UL);
	KTEST_EXPECT_EQ(t, tz.nr_free_pages(), 1023L);
	tz.fini();
}

KTEST(page_alloc, small_movable_request_steals_without_claiming)
{
	test_zone tz;
	KTEST_ASSERT_TRUE(t, tz.init(1));
	tz.set_types(0, MIGRATE_UNMOVABLE, MIGRATE_UNMOVABLE);
	tz.give(0, 4, 2); // only small unmovable blocks are free
	tz.give(0, 16, 1);

	bool can_steal = true;
	KTEST_EXPECT_EQ(t, find_suitable_fallback(&tz.zone.free_area[2], 2, MIGRATE_MOVABLE, false,
						  &can_steal), (int)MIGRATE_UNMOVABLE);
	KTEST_EXPECT_FALSE(t, can_steal);
	KTEST_EXPECT_EQ(t, find_suitable_fallback(&tz.zone.free_area[2], 2, MIGRATE_MOVABLE, true,
						  &can_steal), -1);

	LIST_HEAD(list);
	KTEST_ASSERT_EQ(t, rmqueue_bulk(&tz.zone, 0, 1, &list, MIGRATE_MOVABLE, 0), 1);
	struct page *page = list_first_entry(&list, struct page, pcp_list);
	// The smallest fallback block is split and its halves keep their type.
	KTEST_EXPECT_TRUE(t, page == tz.page(0, 16));
	KTEST_EXPECT_EQ(t, tz.type_of(0, 0), (int)MIGRATE_UNMOVABLE);
	KTEST_EXPECT_EQ(t, tz.nr_listed(0, MIGRATE_UNMOVABLE), 1UL);
	KTEST_EXPECT_EQ(t, tz.nr_listed(2, MIGRATE_UNMOVABLE), 1UL);
	KTEST_EXPECT_EQ(t, tz.nr_listed(0, MIGRATE_MOVABLE), 0UL);

	// Without fragmentation allowed nothing foreign below page-block order is taken.
	LIST_HEAD(list2);
	KTEST_EXPECT_EQ(t, rmqueue_bulk(&tz.zone, 0, 1, &list2, MIGRATE_MOVABLE, ALLOCF_NOFRAGMENT), 0);
	tz.fini();
}

KTEST(page_alloc, fragmenting_claim_retypes_and_boosts)
{
	test_zone tz;
	KTEST_ASSERT_TRUE(t, tz.init(4));
	for (int b = 0; b < 4; b++)
		tz.set_types(b, MIGRATE_MOVABLE, MIGRATE_MOVABLE);
	tz.zone._watermark[WMARK_HIGH] = 1000; // boost limit 1000 * 15000 / 10000 = 1500
	// A movable page block with 300 free pages, among them an order-7 block.
	tz.give(0, 0, 7);
	tz.give(0, 256, 5);
	tz.give(0, 288, 3);
	tz.give(0, 296, 2);
	tz.give(0, 384, 7);
	KTEST_ASSERT_EQ(t, tz.nr_free_pages(), 300L);

	LIST_HEAD(list);
	KTEST_ASSERT_EQ(t, rmqueue_bulk(&tz.zone, 5, 1, &list, MIGRATE_UNMOVABLE, ALLOCF_KSWAPD), 1);
	struct page *page = list_first_entry(&list, struct page, pcp_list);
	KTEST_EXPECT_TRUE(t, page == tz.page(0, 256));
	KTEST_EXPECT_EQ(t, tz.type_of(0, 0), (int)MIGRATE_UNMOVABLE);
	KTEST_EXPECT_EQ(t, tz.zone.watermark_boost, 512UL);
	KTEST_EXPECT_TRUE(t, test_bit(ZONE_BOOSTED_WATERMARK, &tz.zone.flags));
	unsigned long movable = 0, unmovable = 0;
	for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++) {
		movable += tz.nr_listed(o, MIGRATE_MOVABLE) << o;
		unmovable += tz.nr_listed(o, MIGRATE_UNMOVABLE) << o;
	}
	KTEST_EXPECT_EQ(t, movable, 0UL);
	KTEST_EXPECT_EQ(t, unmovable, 268UL);

	// Boosting stops at the factor's maximum.
	tz.zone.watermark_boost = 1400;
	tz.give(1, 0, 4);
	LIST_HEAD(list3);
	KTEST_ASSERT_EQ(t, rmqueue_bulk(&tz.zone, 9, 1, &list3, MIGRATE_UNMOVABLE, 0), 0);
	KTEST_EXPECT_EQ(t, tz.zone.watermark_boost, 1400UL);
	struct page *p = try_to_steal_block(&tz.zone, tz.page(1, 0), 4, 0, MIGRATE_UNMOVABLE,
					    MIGRATE_MOVABLE, 0);
	KTEST_EXPECT_EQ(t, tz.zone.watermark_boost, 1500UL);
	// 16 free pages plus 496 used non-movable ones make the block alike enough to take.
	KTEST_EXPECT_TRUE(t, p != nullptr);
	KTEST_EXPECT_EQ(t, tz.type_of(1, 0), (int)MIGRATE_UNMOVABLE);
	tz.fini();
}

KTEST(page_alloc, highatomic_blocks_are_never_claimed)
{
	test_zone tz;
	KTEST_ASSERT_TRUE(t, tz.init(1));
	tz.set_types(0, MIGRATE_HIGHATOMIC, MIGRATE_HIGHATOMIC);
	tz.give(0, 0, 9);
	KTEST_EXPECT_TRUE(t, try_to_steal_block(&tz.zone, tz.page(0, 0), 9, 0, MIGRATE_UNMOVABLE,
						MIGRATE_HIGHATOMIC, 0) == nullptr);
	KTEST_EXPECT_EQ(t, (long)tz.zone.nr_free_highatomic, 512L);
	LIST_HEAD(list);
	KTEST_EXPECT_EQ(t, rmqueue_bulk(&tz.zone, 0, 1, &list, MIGRATE_UNMOVABLE, 0), 0);
	// Out-of-memory victims and non-blocking requests may still take it as a last resort.
	struct page *page = rmqueue(&tz.zone, 1, ALLOCF_NON_BLOCK, MIGRATE_UNMOVABLE);
	KTEST_EXPECT_TRUE(t, page == tz.page(0, 0));
	KTEST_EXPECT_EQ(t, (long)tz.zone.nr_free_highatomic, 510L);
	tz.fini();
}

KTEST(page_alloc, highatomic_reserve_needs_one_percent)
{
	static const struct {
		long managed;
		unsigned long reserved;
	} cases[] = { { 40000, 0 }, { 60000, 512 } };

	for (const auto &c : cases) {
		test_zone tz;
		KTEST_ASSERT_TRUE(t, tz.init(1));
		tz.set_types(0, MIGRATE_UNMOVABLE, MIGRATE_UNMOVABLE);
		tz.give(0, 0, 10);
		__atomic_store_n(&tz.zone.managed_pages.counter, c.managed, __ATOMIC_RELAXED);

		struct zonelist zl = {};
		zl._zonerefs[0] = { &tz.zone, ZONE_NORMAL };
		struct alloc_context ac = {};
		ac.zonelist = &zl;
		ac.preferred_zoneref = zl._zonerefs;
		ac.highest_zoneidx = ZONE_NORMAL;
		ac.migratetype = MIGRATE_UNMOVABLE;
		struct page *page = get_page_from_freelist(GFP_ATOMIC, 1, ALLOCF_WMARK_MIN | ALLOCF_HIGHATOMIC |
								       ALLOCF_NON_BLOCK | ALLOCF_MIN_RESERVE, &ac);
		KTEST_ASSERT_TRUE(t, page != nullptr);
		KTEST_EXPECT_EQ(t, tz.zone.nr_reserved_highatomic, c.reserved);
		KTEST_EXPECT_EQ(t, tz.type_of(0, 0) == MIGRATE_HIGHATOMIC, c.reserved != 0);
		tz.fini();
	}
}

// ---------------------------------------------------------------------------------------
// Watermark checks

// The slow path on a zone of 1024 free pages whose watermarks no ordinary request meets:
// nothing reclaims and no out-of-memory victim is found, so only what may dig below the
// watermarks gets a page.
KTEST(page_alloc, slow_path_edge_table)
{
	static const struct {
		gfp_t gfp;
		unsigned int order;
		unsigned long min, boost;
		bool page;
	} cases[] = {
		// No reclaim possible: the request fails at once.
		{ GFP_NOWAIT, 0, 2000, 0, false },
		// Reclaim that frees nothing: no second round.
		{ GFP_KERNEL | __GFP_NORETRY, 0, 2000, 0, false },
		// Retries without progress end in failure.
		{ GFP_KERNEL, 0, 2000, 0, false },
		// A request that must not fail digs below the watermarks, up to order 1.
		{ GFP_KERNEL | __GFP_NOFAIL, 0, 2000, 0, true },
		{ GFP_KERNEL | __GFP_NOFAIL, 1, 2000, 0, true },
		// A boost does not fail atomic order-0 requests that meet the bare minimum...
		{ GFP_ATOMIC, 0, 1500, 1500, true },
		// ...but counts for higher orders.
		{ GFP_ATOMIC, 1, 1500, 1500, false },
		{ GFP_ATOMIC, 0, 1500, 0, true },
	};
	for (const auto &c : cases) {
		test_zone tz;
		KTEST_ASSERT_TRUE(t, tz.init(1));
		tz.set_types(0, MIGRATE_UNMOVABLE, MIGRATE_UNMOVABLE);
		tz.give(0, 0, 10);
		tz.zone._watermark[WMARK_MIN] = c.min;
		tz.zone._watermark[WMARK_LOW] = c.min * 5 / 4;
		tz.zone._watermark[WMARK_HIGH] = c.min * 3 / 2;
		tz.zone.watermark_boost = c.boost;

		struct zonelist zl = {};
		zl._zonerefs[0] = { &tz.zone, ZONE_NORMAL };
		struct alloc_context ac = {};
		ac.zonelist = &zl;
		ac.preferred_zoneref = zl._zonerefs;
		ac.highest_zoneidx = ZONE_NORMAL;
		ac.migratetype = MIGRATE_UNMOVABLE;
		struct page *page = __alloc_pages_slowpath(c.gfp | __GFP_NOWARN, c.order, &ac);
		KTEST_EXPECT_EQ(t, page != nullptr, c.page);
		if ((page != nullptr) != c.page)
			ktest_fail(t, __FILE__, __LINE__, "gfp %#x order %u", c.gfp, c.order);
		if (page)
			tz.give(0, page_to_pfn(page) - tz.pfn(0, 0), c.order);
		free_pcppages_bulk(&tz.zone, tz.pcp.count, &tz.pcp, 0);
		tz.fini();
	}
}

KTEST(page_alloc, watermark_check_table)
{
	test_zone tz;
	KTEST_ASSERT_TRUE(t, tz.init(1));
	tz.set_types(0, MIGRATE_MOVABLE, MIGRATE_MOVABLE);
	tz.give(0, 0, 9); // 512 free pages at order 9

	static const struct {
		unsigned int order;
		unsigned long mark;
		unsigned int alloc_flags;
		long free;
		bool ok;
	} cases[] = {
		{ 0, 400, 0, 401, true },	     // free above the mark
		{ 0, 400, 0, 400, false },	     // at the mark fails
		{ 0, 800, ALLOCF_MIN_RESERVE, 401, true }, // half the mark
		{ 0, 800, ALLOCF_MIN_RESERVE | ALLOCF_NON_BLOCK, 301, true }, // 800 - 400 - 100
		{ 0, 800, ALLOCF_MIN_RESERVE | ALLOCF_NON_BLOCK, 300, false },
		{ 0, 800, ALLOCF_OOM, 401, true },
		{ 3, 100, 0, 108, true },	     // 108 - 7 > 100, and an order-9 block exists
		{ 3, 100, 0, 107, false },
		{ 10, 0, 0, 2000, false },	     // no block of order 10
	};
	for (const auto &c : cases) {
		bool ok = __zone_watermark_ok(&tz.zone, c.order, c.mark, 0, c.alloc_flags, c.free);
		if (ok != c.ok)
			ktest_fail(t, __FILE__, __LINE__, "order %u mark %lu flags %#x free %ld: %d",
				   c.order, c.mark, c.alloc_flags, c.free, ok);
	}
	// Free high-atomic pages do not count for ordinary requests.
	tz.zone.nr_free_highatomic = 10;
	KTEST_EXPECT_FALSE(t, __zone_watermark_ok(&tz.zone, 0, 400, 0, 0, 405));
	KTEST_EXPECT_TRUE(t, __zone_watermark_ok(&tz.zone, 0, 400, 0, ALLOCF_OOM, 405));
	tz.zone.nr_free_highatomic = 0;
	// The lowmem reserve of the request's highest zone is kept free too.
	tz.zone.lowmem_reserve[ZONE_NORMAL] = 100;
	KTEST_EXPECT_FALSE(t, __zone_watermark_ok(&tz.zone, 0, 400, ZONE_NORMAL, 0, 450));
	KTEST_EXPECT_TRUE(t, __zone_watermark_ok(&tz.zone, 0, 400, ZONE_DMA32, 0, 450));
	tz.fini();
}

// ---------------------------------------------------------------------------------------
// Per-CPU lists

KTEST(page_alloc, pcp_refill_batches_and_drains)
{
	struct zone *zone = NODE_DATA(0)->node_zonelists[0]._zonerefs[0].zone;
	KTEST_ASSERT_TRUE(t, zone != nullptr);
	gfp_t gfp = GFP_KERNEL;
	if (zone_idx(zone) == ZONE_DMA32)
		gfp |= GFP_DMA32;
	long free0 = (long)zone_page_state_snapshot(zone, NR_FREE_PAGES);
	{
		pcp_swap swap(zone, 4, 16, 16);
		struct per_cpu_pages *pcp = &swap.pcp;

		// An empty list is refilled by one batch; one page goes out.
		struct page *page = alloc_pages(gfp, 0);
		KTEST_ASSERT_TRUE(t, page != nullptr);
		KTEST_EXPECT_EQ(t, pcp->count, 3);
		KTEST_EXPECT_EQ(t, (int)pcp->alloc_factor, 1);
		KTEST_EXPECT_EQ(t, (long)zone_page_state_snapshot(zone, NR_FREE_PAGES), free0 - 4);

		// The most recently freed page is reused first.
		__free_pages(page, 0);
		KTEST_EXPECT_EQ(t, pcp->count, 4);
		KTEST_EXPECT_EQ(t, (int)pcp->alloc_factor, 0);
		KTEST_EXPECT_TRUE(t, alloc_pages(gfp, 0) == page);

		// Frees past the high mark drain a batch back to the buddy lists.
		struct page *pages[20];
		int n = 0;
		for (; n < 20; n++) {
			pages[n] = alloc_pages(gfp, 0);
			KTEST_ASSERT_TRUE(t, pages[n] != nullptr);
		}
		__free_pages(page, 0);
		for (int i = 0; i < n; i++) {
			__free_pages(pages[i], 0);
			KTEST_EXPECT_LT(t, pcp->count, 16);
		}
		KTEST_EXPECT_GT(t, pcp->count, 0);

		// While the list is locked (by interrupted code, say) a free goes straight to the
		// buddy lists.
		page = alloc_pages(gfp, 0);
		KTEST_ASSERT_TRUE(t, page != nullptr);
		int count = pcp->count;
		long free_before = (long)zone_page_state_snapshot(zone, NR_FREE_PAGES);
		spin_lock(&pcp->lock);
		__free_pages(page, 0);
		KTEST_EXPECT_EQ(t, pcp->count, count);
		KTEST_EXPECT_EQ(t, (long)zone_page_state_snapshot(zone, NR_FREE_PAGES), free_before + 1);
		// ...and an allocation comes from them too.
		page = alloc_pages(gfp, 0);
		KTEST_EXPECT_TRUE(t, page != nullptr);
		KTEST_EXPECT_EQ(t, pcp->count, count);
		spin_unlock(&pcp->lock);
		__free_pages(page, 0);

		// A drain empties the list.
		drain_local_pages(zone);
		KTEST_EXPECT_EQ(t, pcp->count, 0);
	}
	KTEST_EXPECT_EQ(t, (long)zone_page_state_snapshot(zone, NR_FREE_PAGES), free0);
}

KTEST(page_alloc, pcp_high_order_burst_drains)
{
	struct zone *zone = NODE_DATA(0)->node_zonelists[0]._zonerefs[0].zone;
	gfp_t gfp = GFP_KERNEL | (zone_idx(zone) == ZONE_DMA32 ? GFP_DMA32 : 0);
	pcp_swap swap(zone, 4, 64, 64);
	struct per_cpu_pages *pcp = &swap.pcp;
	struct page *pages[8];
	for (auto &p : pages) {
		p = alloc_pages(gfp, 2);
		KTEST_ASSERT_TRUE(t, p != nullptr);
	}
	drain_local_pages(zone);
	// Order-2 frees in a row past one batch: the list keeps nothing of order 1 to 3.
	for (auto p : pages)
		__free_pages(p, 2);
	KTEST_EXPECT_EQ(t, pcp->count, 0);
}

KTEST(page_alloc, pcp_sizing)
{
	test_zone tz;
	KTEST_ASSERT_TRUE(t, tz.init(1));
	static const struct {
		long managed;
		int batch;
	} cases[] = { { 3000, 0 }, { 4095, 0 }, { 4096, 0 }, { 8192, 1 }, { 65536, 15 }, { 262144, 63 }, { 1048576, 63 } };
	for (const auto &c : cases) {
		__atomic_store_n(&tz.zone.managed_pages.counter, c.managed, __ATOMIC_RELAXED);
		KTEST_EXPECT_EQ(t, zone_batchsize(&tz.zone), c.batch);
	}
	// The high mark from the low watermark, shared among online processors, at least four
	// batches.
	tz.zone._watermark[WMARK_LOW] = 8000;
	KTEST_EXPECT_EQ(t, zone_highsize(&tz.zone, 63, 0, 0), (int)(8000 / num_online_cpus()));
	KTEST_EXPECT_EQ(t, zone_highsize(&tz.zone, 3000, 0, 0), 12000);
	__atomic_store_n(&tz.zone.managed_pages.counter, 1048576L, __ATOMIC_RELAXED);
	KTEST_EXPECT_EQ(t, zone_highsize(&tz.zone, 63, 0, 8), (int)(131072 / num_online_cpus()));
	tz.fini();
}

// ---------------------------------------------------------------------------------------
// Exact, bulk and fragment allocations

KTEST(page_alloc, exact_allocation_trims_tail)
{
	long free0 = (long)global_zone_page_state(NR_FREE_PAGES);
	void *p = alloc_pages_exact(5 * PAGE_SIZE, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	struct page *page = virt_to_page(p);
	KTEST_EXPECT_EQ(t, page_to_pfn(page) & 7, 0UL);
	for (int i = 0; i < 5; i++) {
		KTEST_EXPECT_EQ(t, page_ref_count(page + i), 1);
		KTEST_EXPECT_FALSE(t, is_free_buddy_page(page + i));
	}
	for (int i = 5; i < 8; i++)
		KTEST_EXPECT_TRUE(t, is_free_buddy_page(page + i));
	KTEST_EXPECT_EQ(t, (long)global_zone_page_state(NR_FREE_PAGES), free0 - 5);
	free_pages_exact(p, 5 * PAGE_SIZE);
	drain_all_pages(nullptr);
	KTEST_EXPECT_EQ(t, (long)global_zone_page_state(NR_FREE_PAGES), free0);
}

KTEST(page_alloc, bulk_fills_array)
{
	long free0 = (long)global_zone_page_state(NR_FREE_PAGES);
	struct page *array[8] = {};
	for (int i = 0; i < 3; i++)
		array[i] = alloc_page(GFP_KERNEL);
	struct page *kept[3] = { array[0], array[1], array[2] };

	KTEST_EXPECT_EQ(t, alloc_pages_bulk_array(GFP_KERNEL, 8, array), 8UL);
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_TRUE(t, array[i] == kept[i]);
	for (int i = 0; i < 8; i++) {
		KTEST_ASSERT_TRUE(t, array[i] != nullptr);
		KTEST_EXPECT_EQ(t, page_ref_count(array[i]), 1);
		for (int j = 0; j < i; j++)
			KTEST_EXPECT_TRUE(t, array[i] != array[j]);
	}
	KTEST_EXPECT_EQ(t, (long)global_zone_page_state(NR_FREE_PAGES), free0 - 8);
	// A full array needs nothing.
	KTEST_EXPECT_EQ(t, alloc_pages_bulk_array(GFP_KERNEL, 8, array), 8UL);
	KTEST_EXPECT_EQ(t, (long)global_zone_page_state(NR_FREE_PAGES), free0 - 8);
	for (auto &p : array) {
		__free_page(p);
		p = nullptr;
	}

	// List form, and the single-page fallback when the list set is locked.
	LIST_HEAD(list);
	KTEST_EXPECT_EQ(t, alloc_pages_bulk_list(GFP_KERNEL, 5, &list), 5UL);
	KTEST_EXPECT_EQ(t, list_count_nodes(&list), 5UL);
	struct page *page, *next;
	list_for_each_entry_safe(page, next, &list, lru) {
		list_del(&page->lru);
		__free_page(page);
	}

	struct zone *zone = NODE_DATA(0)->node_zonelists[0]._zonerefs[0].zone;
	struct per_cpu_pages *pcp = this_cpu_ptr(zone->per_cpu_pageset);
	spin_lock(&pcp->lock);
	unsigned long got = alloc_pages_bulk_array(GFP_KERNEL, 8, array);
	spin_unlock(&pcp->lock);
	KTEST_EXPECT_EQ(t, got, 1UL);
	KTEST_EXPECT_TRUE(t, array[0] != nullptr && array[1] == nullptr);
	if (array[0])
		__free_page(array[0]);
	drain_all_pages(nullptr);
	KTEST_EXPECT_EQ(t, (long)global_zone_page_state(NR_FREE_PAGES), free0);
}

KTEST(page_alloc, fragments_share_one_page)
{
	long free0 = (long)global_zone_page_state(NR_FREE_PAGES);
	struct page_frag_cache nc = {};
	void *frags[16];
	for (int i = 0; i < 16; i++) {
		frags[i] = __page_frag_alloc_align(&nc, 2048, GFP_KERNEL, ~0u);
		KTEST_ASSERT_TRUE(t, frags[i] != nullptr);
		KTEST_EXPECT_TRUE(t, frags[i] == (char *)nc.va + 32768 - 2048 * (i + 1));
	}
	KTEST_EXPECT_EQ(t, (unsigned int)nc.size, 32768u);
	void *old_va = nc.va;
	struct page *old = virt_to_page(old_va);
	KTEST_EXPECT_EQ(t, compound_order(old), 3u);

	// Every fragment still in use: the next one comes from a new page.
	void *f = __page_frag_alloc_align(&nc, 2048, GFP_KERNEL, ~0u);
	KTEST_ASSERT_TRUE(t, f != nullptr);
	KTEST_EXPECT_TRUE(t, nc.va != old_va);
	KTEST_EXPECT_EQ(t, page_ref_count(old), 16);
	for (void *p : frags)
		page_frag_free(p); // the last one frees the old page
	page_frag_free(f);
	page_frag_cache_drain(&nc);
	KTEST_EXPECT_TRUE(t, nc.va == nullptr);

	// Alignment masks round the offset down.
	void *a = __page_frag_alloc_align(&nc, 100, GFP_KERNEL, ~63u);
	KTEST_ASSERT_TRUE(t, a != nullptr);
	KTEST_EXPECT_EQ(t, (unsigned long)a & 63, 0UL);
	page_frag_free(a);
	page_frag_cache_drain(&nc);

	// A request larger than the single-page fallback fails and the cache keeps its page.
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, page != nullptr);
	page_ref_add(page, 32768);
	nc.va = page_address(page);
	nc.size = 4096;
	nc.offset = 4096;
	nc.pagecnt_bias = 32769;
	nc.pfmemalloc = false;
	KTEST_EXPECT_TRUE(t, __page_frag_alloc_align(&nc, 5000, GFP_KERNEL, ~0u) == nullptr);
	KTEST_EXPECT_TRUE(t, nc.va == page_address(page));
	page_frag_cache_drain(&nc);

	drain_all_pages(nullptr);
	KTEST_EXPECT_EQ(t, (long)global_zone_page_state(NR_FREE_PAGES), free0);
}

KTEST(page_alloc, shared_block_frees_upper_halves)
{
	long free0 = (long)global_zone_page_state(NR_FREE_PAGES);
	struct page *page = alloc_pages(GFP_KERNEL, 2);
	KTEST_ASSERT_TRUE(t, page != nullptr);
	get_page(page);
	__free_pages(page, 2); // another owner remains: pages 1 to 3 go back
	drain_all_pages(nullptr);
	KTEST_EXPECT_EQ(t, (long)global_zone_page_state(NR_FREE_PAGES), free0 - 1);
	KTEST_EXPECT_TRUE(t, is_free_buddy_page(page + 1) && is_free_buddy_page(page + 3));
	KTEST_EXPECT_FALSE(t, is_free_buddy_page(page));
	__free_pages(page, 0);
	drain_all_pages(nullptr);
	KTEST_EXPECT_EQ(t, (long)global_zone_page_state(NR_FREE_PAGES), free0);
}

// ---------------------------------------------------------------------------------------
// Stress

KTEST(page_alloc, random_orders_keep_counts)
{
	constexpr int SLOTS = 64;
	struct page *pages[SLOTS] = {};
	unsigned int orders[SLOTS] = {};
	test_prng rng(0x5eed0fa11ULL);
	long free0 = (long)global_zone_page_state(NR_FREE_PAGES);

	for (int step = 0; step < 4000; step++) {
		int slot = (int)rng.below(SLOTS);
		if (pages[slot]) {
			__free_pages(pages[slot], orders[slot]);
			pages[slot] = nullptr;
			continue;
		}
		unsigned int order = (unsigned int)rng.below(NR_PAGE_ORDERS);
		static const gfp_t kinds[] = { GFP_KERNEL, GFP_KERNEL | __GFP_MOVABLE,
					       GFP_KERNEL | __GFP_RECLAIMABLE, GFP_ATOMIC,
					       GFP_KERNEL | __GFP_COMP };
		pages[slot] = alloc_pages(kinds[rng.below(ARRAY_SIZE(kinds))] | __GFP_NOWARN, order);
		orders[slot] = order;
	}
	for (int i = 0; i < SLOTS; i++)
		if (pages[i])
			__free_pages(pages[i], orders[i]);
	drain_all_pages(nullptr);

	struct zone *zone;
	for_each_populated_zone(zone) {
		unsigned long sum = 0;
		for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++) {
			unsigned long n = 0;
			for (int mt = 0; mt < MIGRATE_TYPES; mt++)
				n += list_count_nodes(&zone->free_area[o].free_list[mt]);
			KTEST_EXPECT_EQ(t, n, zone->free_area[o].nr_free);
			sum += n << o;
		}
		KTEST_EXPECT_EQ(t, sum, zone_page_state_snapshot(zone, NR_FREE_PAGES));
	}
	KTEST_EXPECT_EQ(t, listed_free_pages(), global_zone_page_state(NR_FREE_PAGES));
	KTEST_EXPECT_EQ(t, (long)global_zone_page_state(NR_FREE_PAGES), free0);
}

// ---------------------------------------------------------------------------------------
// Failure

KTEST(page_alloc, failure_returns_null_with_one_report)
{
	// An order above 10 is refused at once.
	KTEST_EXPECT_TRUE(t, alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_PAGE_ORDER + 1) == nullptr);

	// Make every zone look exhausted: watermarks above anything free.
	struct saved_marks {
		unsigned long wm[NR_WMARK];
		unsigned long flags;
	} saved[MAX_NR_ZONES];
	struct zone *zone;
	for_each_zone(zone) {
		saved_marks &s = saved[zone_idx(zone)];
		memcpy(s.wm, zone->_watermark, sizeof(s.wm));
		s.flags = zone->flags;
		for (auto &w : zone->_watermark)
			w = 1UL << 40;
	}

	log_watch log;
	KTEST_EXPECT_TRUE(t, alloc_pages(GFP_KERNEL, 0) == nullptr);
	KTEST_EXPECT_TRUE(t, alloc_pages(GFP_KERNEL, 2) == nullptr);
	KTEST_EXPECT_TRUE(t, alloc_pages(GFP_KERNEL | __GFP_NOWARN, 0) == nullptr);
	// A request allowed to ignore the watermarks still gets memory.
	struct page *page = alloc_pages(GFP_KERNEL | __GFP_MEMALLOC, 0);
	KTEST_EXPECT_TRUE(t, page != nullptr);

	for_each_zone(zone) {
		saved_marks &s = saved[zone_idx(zone)];
		memcpy(zone->_watermark, s.wm, sizeof(s.wm));
		zone->flags = s.flags;
	}
	if (page)
		__free_page(page);

	// Two failures within ten seconds give one report.
	KTEST_EXPECT_EQ(t, log.count("page allocation failure: order:"), 1);
	KTEST_EXPECT_EQ(t, log.count(": page allocation failure: order:0, mode:0x"), 1);
	// The flags by name, through the pointer format's table: during start-up GFP_KERNEL
	// keeps only its waking of the reclaim thread, which reads as GFP_NOWAIT.
	KTEST_EXPECT_EQ(t, log.count("mode:0x800(GFP_NOWAIT), nodemask="), 1);
}

// ---------------------------------------------------------------------------------------
// Watermarks computed for prepared node descriptions

namespace {

pg_data_t wm_node;

struct wmark_case {
	const char *name;
	long managed[MAX_NR_ZONES];
	int min_free_kbytes;
	unsigned long wmarks[MAX_NR_ZONES][NR_WMARK];
	long dma32_reserve_normal;
};

// 512 MiB: one DMA32 zone. 6 GiB: 2 GiB below the PCI hole in DMA32, 4 GiB in Normal.
const wmark_case wmark_cases[] = {
	{ "512M", { 126976, 0, 0, 0 }, 2850,
	  { { 712, 890, 1068, 1246 }, { 0, 0, 0, 0 }, { 32, 32, 32, 32 }, { 0, 0, 0, 0 } }, 0 },
	{ "6G", { 520000, 1048576, 0, 0 }, 10019,
	  { { 830, 1350, 1870, 2390 }, { 1673, 2721, 3769, 4817 }, { 32, 32, 32, 32 }, { 0, 0, 0, 0 } },
	  4096 },
	{ "6G_movable", { 520000, 1048576, 20000, 0 }, 10019,
	  { { 830, 1350, 1870, 2390 }, { 1673, 2721, 3769, 4817 }, { 32, 52, 72, 92 }, { 0, 0, 0, 0 } },
	  4096 },
	{ "normal_1M_movable_200k", { 0, 1000000, 200000, 0 }, 8000,
	  { { 0, 0, 0, 0 }, { 2000, 3000, 4000, 5000 }, { 128, 328, 528, 728 }, { 0, 0, 0, 0 } }, 0 },
};

void prepare_node(const long *managed)
{
	memset(&wm_node, 0, sizeof(wm_node));
	for (int z = 0; z < MAX_NR_ZONES; z++)
		__atomic_store_n(&wm_node.node_zones[z].managed_pages.counter, managed[z],
				 __ATOMIC_RELAXED);
}

} // namespace

KTEST(page_alloc, watermarks_of_prepared_nodes)
{
	for (const wmark_case &c : wmark_cases) {
		prepare_node(c.managed);
		int kbytes = clamp(compute_min_free_kbytes(pgdat_free_zone_pages(&wm_node, ZONE_NORMAL)),
				   128, 262144);
		if (kbytes != c.min_free_kbytes)
			ktest_fail(t, __FILE__, __LINE__, "%s: min_free_kbytes %d", c.name, kbytes);
		setup_pgdat_wmarks(&wm_node, kbytes);
		for (int z = 0; z < MAX_NR_ZONES; z++)
			for (int w = 0; w < NR_WMARK; w++)
				if (wm_node.node_zones[z]._watermark[w] != c.wmarks[z][w])
					ktest_fail(t, __FILE__, __LINE__, "%s: zone %d mark %d is %lu",
						   c.name, z, w, wm_node.node_zones[z]._watermark[w]);
		setup_pgdat_lowmem_reserve(&wm_node);
		KTEST_EXPECT_EQ(t, wm_node.node_zones[ZONE_DMA32].lowmem_reserve[ZONE_NORMAL],
				c.dma32_reserve_normal);
	}
}

KTEST(page_alloc, min_free_kbytes_curve)
{
	static const struct {
		unsigned long pages;
		int kbytes;
	} cases[] = { { 1048576, 8192 }, { 4096, 512 }, { 255, 127 }, { 1UL << 30, 262144 } };
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, compute_min_free_kbytes(c.pages), c.kbytes);
}

KTEST(page_alloc, lowmem_reserve_ratio)
{
	static const long managed[MAX_NR_ZONES] = { 500000, 3000000, 0, 0 };
	prepare_node(managed);
	setup_pgdat_lowmem_reserve(&wm_node);
	KTEST_EXPECT_EQ(t, wm_node.node_zones[ZONE_DMA32].lowmem_reserve[ZONE_NORMAL], 11718L);
	KTEST_EXPECT_EQ(t, wm_node.node_zones[ZONE_DMA32].lowmem_reserve[ZONE_DMA32], 0L);
	KTEST_EXPECT_EQ(t, wm_node.node_zones[ZONE_NORMAL].lowmem_reserve[ZONE_MOVABLE], 0L);
	int saved = sysctl_lowmem_reserve_ratio[ZONE_DMA32];
	sysctl_lowmem_reserve_ratio[ZONE_DMA32] = 0;
	setup_pgdat_lowmem_reserve(&wm_node);
	KTEST_EXPECT_EQ(t, wm_node.node_zones[ZONE_DMA32].lowmem_reserve[ZONE_NORMAL], 0L);
	sysctl_lowmem_reserve_ratio[ZONE_DMA32] = saved;
}
