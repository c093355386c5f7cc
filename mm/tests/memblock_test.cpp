// Boot memory regions. The boot-stage cases run on an emptied instance (the live tables are
// saved and put back around each case); the early-stage cases check what set-up built from
// the E820 map.
#include <testing/ktest/ktest.h>
#include <asm/bootparam.h>
#include <asm/e820.h>
#include <asm/head64.h>
#include <orvex/config.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/memblock.h>
#include <orvex/string.h>

KTEST_SUITE(memblock, KTEST_BOOT);
KTEST_SUITE(memblock_boot_map, KTEST_EARLY);

namespace {

constexpr memblock_flags NONE = MEMBLOCK_NONE;
constexpr memblock_flags HOT = MEMBLOCK_HOTPLUG;
constexpr memblock_flags NOMAP = MEMBLOCK_NOMAP;

struct rgn {
	phys_addr_t base, size;
	memblock_flags flags;
};

// The live state while a case runs on the emptied instance.
struct snapshot {
	struct memblock mb;
	struct memblock_region memory[INIT_MEMBLOCK_REGIONS];
	struct memblock_region reserved[INIT_MEMBLOCK_RESERVED_REGIONS];
	int can_resize;
	int debug;
};
struct snapshot snap;

void enter_private(void)
{
	snap.mb = memblock;
	memcpy(snap.memory, memblock.memory.regions, sizeof(snap.memory));
	memcpy(snap.reserved, memblock.reserved.regions, sizeof(snap.reserved));
	snap.can_resize = memblock_can_resize;
	snap.debug = memblock_debug;

	memset(memblock.memory.regions, 0, sizeof(snap.memory));
	memset(memblock.reserved.regions, 0, sizeof(snap.reserved));
	memblock.memory.cnt = memblock.reserved.cnt = 0;
	memblock.memory.total_size = memblock.reserved.total_size = 0;
	memblock.bottom_up = false;
	memblock.current_limit = MEMBLOCK_ALLOC_ANYWHERE;
	memblock_can_resize = 0;
	memblock_debug = 0;
}

void leave_private(void)
{
	memblock = snap.mb;
	memcpy(memblock.memory.regions, snap.memory, sizeof(snap.memory));
	memcpy(memblock.reserved.regions, snap.reserved, sizeof(snap.reserved));
	memblock_can_resize = snap.can_resize;
	memblock_debug = snap.debug;
}

// Empties both tables of the private instance again.
void reset_private(void)
{
	memset(memblock.memory.regions, 0, memblock.memory.max * sizeof(struct memblock_region));
	memset(memblock.reserved.regions, 0,
	       memblock.reserved.max * sizeof(struct memblock_region));
	memblock.memory.cnt = memblock.reserved.cnt = 0;
	memblock.memory.total_size = memblock.reserved.total_size = 0;
	memblock.bottom_up = false;
	memblock.current_limit = MEMBLOCK_ALLOC_ANYWHERE;
}

void expect_regions(struct ktest *t, const struct memblock_type *type, const rgn *e,
		    unsigned int n, const char *what)
{
	phys_addr_t total = 0;
	for (unsigned int i = 0; i < n; i++)
		total += e[i].size;
	if (type->cnt != n || type->total_size != total) {
		ktest_fail(t, __FILE__, __LINE__, "%s: %s has %lu regions of %#llx bytes, expected %u of %#llx",
			   what, type->name, type->cnt, (unsigned long long)type->total_size, n,
			   (unsigned long long)total);
		return;
	}
	for (unsigned int i = 0; i < n; i++) {
		const struct memblock_region *r = &type->regions[i];
		if (r->base != e[i].base || r->size != e[i].size || r->flags != e[i].flags) {
			ktest_fail(t, __FILE__, __LINE__,
				   "%s: %s[%u] is [%#llx+%#llx flags %#x], expected [%#llx+%#llx flags %#x]",
				   what, type->name, i, (unsigned long long)r->base,
				   (unsigned long long)r->size, (unsigned int)r->flags,
				   (unsigned long long)e[i].base, (unsigned long long)e[i].size,
				   (unsigned int)e[i].flags);
			return;
		}
	}
	// An empty table keeps a zeroed slot 0.
	if (n == 0 && (type->regions[0].base || type->regions[0].size || type->regions[0].flags))
		ktest_fail(t, __FILE__, __LINE__, "%s: slot 0 of the empty %s is not zeroed", what,
			   type->name);
}

// The private instance for the duration of one case.
struct private_scope {
	private_scope() { enter_private(); }
	~private_scope() { leave_private(); }
};

} // namespace

KTEST(memblock, add_cases)
{
	struct tcase {
		const char *name;
		rgn adds[4];
		unsigned int nadds;
		rgn out[5];
		unsigned int nout;
	};
	static const tcase cases[] = {
		{ "overlapping adds merge",
		  { { 0x1000, 0x2000, NONE }, { 0x2800, 0x2000, NONE } }, 2,
		  { { 0x1000, 0x3800, NONE } }, 1 },
		{ "touching adds merge",
		  { { 0x2000, 0x1000, NONE }, { 0x1000, 0x1000, NONE } }, 2,
		  { { 0x1000, 0x2000, NONE } }, 1 },
		{ "touching adds with other flags stay apart",
		  { { 0x1000, 0x1000, NONE }, { 0x2000, 0x1000, HOT } }, 2,
		  { { 0x1000, 0x1000, NONE }, { 0x2000, 0x1000, HOT } }, 2 },
		{ "a covering add fills only the gaps",
		  { { 0x1000, 0x1000, HOT }, { 0x3000, 0x1000, HOT }, { 0, 0x5000, HOT } }, 3,
		  { { 0, 0x5000, HOT } }, 1 },
		{ "gaps take the new flags, old regions keep theirs",
		  { { 0x1000, 0x1000, HOT }, { 0x3000, 0x1000, HOT }, { 0, 0x5000, NONE } }, 3,
		  { { 0, 0x1000, NONE }, { 0x1000, 0x1000, HOT }, { 0x2000, 0x1000, NONE },
		    { 0x3000, 0x1000, HOT }, { 0x4000, 0x1000, NONE } }, 5 },
		{ "an add already present changes nothing",
		  { { 0x1000, 0x4000, NONE }, { 0x2000, 0x1000, NONE } }, 2,
		  { { 0x1000, 0x4000, NONE } }, 1 },
		{ "adds out of order are sorted",
		  { { 0x9000, 0x1000, NONE }, { 0x1000, 0x1000, NONE }, { 0x5000, 0x1000, NONE } }, 3,
		  { { 0x1000, 0x1000, NONE }, { 0x5000, 0x1000, NONE }, { 0x9000, 0x1000, NONE } }, 3 },
		{ "an empty add adds nothing",
		  { { 0x1000, 0, NONE } }, 1, {}, 0 },
		{ "a size is capped at the top of the address space",
		  { { 0xfffffffffffff000UL, 0x10000, NONE } }, 1,
		  { { 0xfffffffffffff000UL, 0xfff, NONE } }, 1 },
	};

	private_scope scope;
	for (const tcase &c : cases) {
		reset_private();
		for (unsigned int i = 0; i < c.nadds; i++)
			KTEST_EXPECT_EQ(t, memblock_add_node(c.adds[i].base, c.adds[i].size, 0,
							     c.adds[i].flags), 0);
		expect_regions(t, &memblock.memory, c.out, c.nout, c.name);
	}
}

KTEST(memblock, remove_and_isolate)
{
	private_scope scope;

	// Removing the middle leaves two regions.
	memblock_add(0x1000, 0x4000);
	KTEST_EXPECT_EQ(t, memblock_remove(0x2000, 0x1000), 0);
	static const rgn two[] = { { 0x1000, 0x1000, NONE }, { 0x3000, 0x2000, NONE } };
	expect_regions(t, &memblock.memory, two, 2, "remove middle");

	// Removing across both cuts each.
	KTEST_EXPECT_EQ(t, memblock_remove(0x1800, 0x2000), 0);
	static const rgn cut[] = { { 0x1000, 0x800, NONE }, { 0x3800, 0x1800, NONE } };
	expect_regions(t, &memblock.memory, cut, 2, "remove across");

	// Removing everything leaves an empty table with a zeroed slot.
	KTEST_EXPECT_EQ(t, memblock_remove(0, 0x10000), 0);
	expect_regions(t, &memblock.memory, nullptr, 0, "remove all");

	// Marking isolates: the middle gets the flag, then clearing merges again.
	memblock_add(0x10000, 0x10000);
	KTEST_EXPECT_EQ(t, memblock_mark_nomap(0x14000, 0x2000), 0);
	static const rgn iso[] = { { 0x10000, 0x4000, NONE }, { 0x14000, 0x2000, NOMAP },
				   { 0x16000, 0xa000, NONE } };
	expect_regions(t, &memblock.memory, iso, 3, "mark nomap");
	KTEST_EXPECT_FALSE(t, memblock_is_map_memory(0x15000));
	KTEST_EXPECT_TRUE(t, memblock_is_memory(0x15000));
	KTEST_EXPECT_TRUE(t, memblock_is_map_memory(0x13fff));

	KTEST_EXPECT_EQ(t, memblock_clear_nomap(0x14000, 0x2000), 0);
	static const rgn one[] = { { 0x10000, 0x10000, NONE } };
	expect_regions(t, &memblock.memory, one, 1, "clear nomap");

	// A range over a region's edge marks only what it covers.
	KTEST_EXPECT_EQ(t, memblock_mark_hotplug(0x1c000, 0x8000), 0);
	static const rgn edge[] = { { 0x10000, 0xc000, NONE }, { 0x1c000, 0x4000, HOT } };
	expect_regions(t, &memblock.memory, edge, 2, "mark over edge");

	// Freeing a reservation by physical address.
	memblock_reserve(0x11000, 0x3000);
	KTEST_EXPECT_EQ(t, memblock_phys_free(0x12000, 0x1000), 0);
	static const rgn res[] = { { 0x11000, 0x1000, NONE }, { 0x13000, 0x1000, NONE } };
	expect_regions(t, &memblock.reserved, res, 2, "phys_free");
	KTEST_EXPECT_TRUE(t, memblock_is_region_reserved(0x12fff, 2));
	KTEST_EXPECT_FALSE(t, memblock_is_region_reserved(0x12000, 0x1000));
}

KTEST(memblock, queries)
{
	private_scope scope;
	memblock_add(0x100000, 0x100000);
	memblock_add(0x400000, 0x200000);

	KTEST_EXPECT_EQ(t, memblock_start_of_DRAM(), 0x100000UL);
	KTEST_EXPECT_EQ(t, memblock_end_of_DRAM(), 0x600000UL);
	KTEST_EXPECT_EQ(t, memblock_phys_mem_size(), 0x300000UL);
	KTEST_EXPECT_TRUE(t, memblock_is_region_memory(0x400000, 0x200000));
	KTEST_EXPECT_FALSE(t, memblock_is_region_memory(0x1ff000, 0x2000));
	KTEST_EXPECT_FALSE(t, memblock_is_memory(0x200000));
	KTEST_EXPECT_TRUE(t, memblock_is_memory(0x5fffff));

	unsigned long s = 0, e = 0;
	KTEST_EXPECT_EQ(t, memblock_search_pfn_nid(0x450, &s, &e), 0);
	KTEST_EXPECT_EQ(t, s, 0x400UL);
	KTEST_EXPECT_EQ(t, e, 0x600UL);
	KTEST_EXPECT_EQ(t, memblock_search_pfn_nid(0x300, &s, &e), -1);

	memblock_reserve(0x100000, 0x1000);
	KTEST_EXPECT_EQ(t, memblock_estimated_nr_free_pages(), 0x2ffUL);
}

KTEST(memblock, find_and_alloc)
{
	private_scope scope;
	memblock_add(0, 0x100000);
	memblock_add(0x200000, 0x100000);
	memblock_reserve(0x2f0000, 0x10000);

	struct tcase {
		bool bottom_up;
		phys_addr_t size, align, start, end, want;
	};
	static const tcase cases[] = {
		// Top-down: the highest aligned block below the end.
		{ false, 0x1000, 0x1000, 0, 0, 0x2ef000 },
		{ false, 0x1000, 0x100000, 0, 0, 0x200000 },
		{ false, 0x100, 0x10, 0, 0x1800, 0x1700 },
		// Never below 4096, whatever the range and alignment.
		{ false, 0x1000, 0x10, 0, 0x1800, 0 },
		{ false, 0x800, 0x1000, 0, 0x1800, 0x1000 },
		{ false, 0x200000, 0x1000, 0, 0, 0 },
		// Bottom-up: the lowest aligned block at or above the start.
		{ true, 0x1000, 0x1000, 0, 0, 0x1000 },
		{ true, 0x1000, 0x10, 0, 0, 0x1000 },
		{ true, 0x1000, 0x100000, 0x1000, 0, 0x200000 },
		{ true, 0x10000, 0x1000, 0x2e8000, 0, 0 },
		{ true, 0xff000, 0x1000, 0, 0, 0x1000 },
		{ true, 0xff001, 0x1000, 0, 0, 0 },
	};
	for (const tcase &c : cases) {
		memblock.bottom_up = c.bottom_up;
		phys_addr_t got = memblock_find_in_range_node(c.size, c.align, c.start, c.end,
							      NUMA_NO_NODE, MEMBLOCK_NONE);
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__,
				   "%s size %#lx align %#lx [%#lx, %#lx): got %#lx, expected %#lx",
				   c.bottom_up ? "bottom-up" : "top-down", c.size, c.align, c.start,
				   c.end, got, c.want);
	}
	memblock.bottom_up = false;

	// An allocation reserves what it found; the next one goes below it.
	KTEST_EXPECT_EQ(t, memblock_phys_alloc_range(0x1000, 0x1000, 0, 0), 0x2ef000UL);
	KTEST_EXPECT_TRUE(t, memblock_is_reserved(0x2ef000));
	KTEST_EXPECT_EQ(t, memblock_phys_alloc_range(0x1000, 0x1000, 0, 0), 0x2ee000UL);
	static const rgn res[] = { { 0x2ee000, 0x12000, NONE } };
	expect_regions(t, &memblock.reserved, res, 1, "after two allocations");

	// The current limit caps where an allocation may end.
	memblock_set_current_limit(0x200800);
	KTEST_EXPECT_EQ(t, memblock_phys_alloc_range(0x1000, 0x1000, 0, 0), 0xff000UL);
	// A zero alignment becomes the cache-line size.
	phys_addr_t a = memblock_phys_alloc_range(0x10, 0, 0, 0);
	KTEST_EXPECT_EQ(t, a, 0x2007c0UL);
	// A range with no room returns 0 and reserves nothing.
	phys_addr_t before = memblock_reserved_size();
	KTEST_EXPECT_EQ(t, memblock_phys_alloc_range(0x1000, 0x1000, 0x2f0000, 0x300000), 0UL);
	KTEST_EXPECT_EQ(t, memblock_reserved_size(), before);
}

KTEST(memblock, free_range_walks)
{
	private_scope scope;
	memblock_add(0x1000, 0x4000);
	memblock_add(0x8000, 0x1000);
	memblock_reserve(0x2000, 0x1000);
	memblock_reserve(0x8800, 0x1000);

	static const rgn want[] = { { 0x1000, 0x1000, NONE }, { 0x3000, 0x2000, NONE },
				    { 0x8000, 0x800, NONE } };
	phys_addr_t s, e;
	u64 i;
	unsigned int n = 0;
	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, nullptr) {
		if (n < 3) {
			KTEST_EXPECT_EQ(t, s, want[n].base);
			KTEST_EXPECT_EQ(t, e, want[n].base + want[n].size);
		}
		n++;
	}
	KTEST_EXPECT_EQ(t, n, 3U);

	n = 0;
	for_each_free_mem_range_reverse(i, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, nullptr) {
		if (n < 3) {
			KTEST_EXPECT_EQ(t, s, want[2 - n].base);
			KTEST_EXPECT_EQ(t, e, want[2 - n].base + want[2 - n].size);
		}
		n++;
	}
	KTEST_EXPECT_EQ(t, n, 3U);

	// A no-map region is left out of walks that do not ask for it.
	memblock_mark_nomap(0x3000, 0x1000);
	n = 0;
	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, nullptr)
		n += s == 0x3000;
	KTEST_EXPECT_EQ(t, n, 0U);

	// Page-frame walk: regions holding at least one whole page.
	reset_private();
	memblock_add(0x1800, 0x1000);
	memblock_add(0x4000, 0x2800);
	int idx;
	unsigned long sp, ep;
	n = 0;
	for_each_mem_pfn_range(idx, NUMA_NO_NODE, &sp, &ep, nullptr) {
		KTEST_EXPECT_EQ(t, sp, 4UL);
		KTEST_EXPECT_EQ(t, ep, 6UL);
		n++;
	}
	KTEST_EXPECT_EQ(t, n, 1U);
}

namespace {

// Memory the doubled tables can live in: reached through the direct map at its physical
// address.
alignas(4096) u8 resize_area[4 * 4096];

} // namespace

KTEST(memblock, resize_doubles_once_allowed)
{
	private_scope scope;
	phys_addr_t area = __pa_symbol(resize_area);
	memblock_can_resize = 1;

	// The area, then 128 one-page regions far above it: the 129th region doubles the table.
	memblock_add(area, sizeof(resize_area));
	for (unsigned long i = 0; i < 127; i++)
		memblock_add((1UL << 44) + i * 0x2000, 0x1000);
	KTEST_EXPECT_EQ(t, memblock.memory.cnt, 128UL);
	KTEST_EXPECT_EQ(t, memblock.memory.max, 128UL);
	KTEST_EXPECT_EQ(t, memblock_add((1UL << 44) + 127 * 0x2000, 0x1000), 0);
	KTEST_EXPECT_EQ(t, memblock.memory.cnt, 129UL);
	KTEST_EXPECT_EQ(t, memblock.memory.max, 256UL);

	// The new array (256 regions, two pages) is the top of the only free range big enough,
	// and is reserved there.
	phys_addr_t array = area + sizeof(resize_area) - 2 * 4096;
	KTEST_EXPECT_EQ(t, (unsigned long)memblock.memory.regions, (unsigned long)__va(array));
	KTEST_EXPECT_TRUE(t, memblock_is_reserved(array));
	KTEST_EXPECT_TRUE(t, memblock_is_reserved(array + 2 * 4096 - 1));
	KTEST_EXPECT_EQ(t, memblock.memory.regions[0].base, area);
	KTEST_EXPECT_EQ(t, memblock.memory.regions[128].base, (1UL << 44) + 127 * 0x2000);

	// The 129th reservation doubles the reserved table, keeping clear of what is being
	// reserved.
	memblock.memory.regions = snap.mb.memory.regions;
	memblock.memory.max = INIT_MEMBLOCK_REGIONS;
	reset_private();
	memblock_add(area, sizeof(resize_area));
	for (unsigned long i = 0; i < 128; i++)
		memblock_reserve((1UL << 44) + i * 0x2000, 0x1000);
	KTEST_EXPECT_EQ(t, memblock.reserved.max, 128UL);
	KTEST_EXPECT_EQ(t, memblock_reserve((1UL << 45), 0x1000), 0);
	KTEST_EXPECT_EQ(t, memblock.reserved.max, 256UL);
	// The 128, the new array's own reservation and the 129th.
	KTEST_EXPECT_EQ(t, memblock.reserved.cnt, 130UL);
	KTEST_EXPECT_EQ(t, (unsigned long)memblock.reserved.regions, (unsigned long)__va(array));
	KTEST_EXPECT_EQ(t, memblock.reserved.regions[0].base, array);

	memblock.reserved.regions = snap.mb.reserved.regions;
	memblock.reserved.max = INIT_MEMBLOCK_RESERVED_REGIONS;
}

KTEST(memblock, trims)
{
	private_scope scope;

	// Whole pages only; a region without one goes; the total follows.
	memblock_add(0x1000, 0x9ec00);
	memblock_add(0x100800, 0x400);
	memblock_add(0x200100, 0x2000);
	memblock_trim_memory(PAGE_SIZE);
	static const rgn trimmed[] = { { 0x1000, 0x9e000, NONE }, { 0x201000, 0x1000, NONE } };
	expect_regions(t, &memblock.memory, trimmed, 2, "trim");

	// A limit on the amount of memory cuts both tables at the address it ends at.
	reset_private();
	memblock_add(0x100000, 0x100000);
	memblock_add(0x400000, 0x100000);
	memblock_reserve(0x480000, 0x100000);
	memblock_enforce_memory_limit(0x180000);
	static const rgn mem[] = { { 0x100000, 0x100000, NONE }, { 0x400000, 0x80000, NONE } };
	expect_regions(t, &memblock.memory, mem, 2, "limit memory");
	expect_regions(t, &memblock.reserved, nullptr, 0, "limit reserved");

	// A cap keeps no-map regions outside it.
	reset_private();
	memblock_add(0x100000, 0x100000);
	memblock_add(0x400000, 0x100000);
	memblock_mark_nomap(0x400000, 0x100000);
	memblock_reserve(0x300000, 0x1000);
	memblock_cap_memory_range(0x100000, 0x80000);
	static const rgn cap[] = { { 0x100000, 0x80000, NONE }, { 0x400000, 0x100000, NOMAP } };
	expect_regions(t, &memblock.memory, cap, 2, "cap");
	expect_regions(t, &memblock.reserved, nullptr, 0, "cap reserved");
}

KTEST(memblock, reserve_mem_option)
{
	private_scope scope;
	static struct reserve_mem_table saved[RESERVE_MEM_MAX_ENTRIES];
	memcpy(saved, reserve_mem_table, sizeof(saved));
	int saved_count = reserved_mem_count;
	memset(reserve_mem_table, 0, sizeof(saved));
	reserved_mem_count = 0;
	memblock_add(0x100000, 0x1000000);

	struct tcase {
		const char *arg;
		int ret;
	};
	static const tcase cases[] = {
		{ "1M:4K:ok", 1 },
		{ "64:0:tiny", 1 },
		{ "1G:4K:big", -ENOMEM },
		{ "0:4K:zero", -EINVAL },
		{ "1M", -EINVAL },
		{ "1M:4K", -EINVAL },
		{ "1M4K:x", -EINVAL },
		{ "1M:4K:", -EINVAL },
		{ "1M:4K:   ", -EINVAL },
		{ "1M:4K:0123456789abcdef", -EINVAL },
		{ "1M:4K:0123456789abcde", 1 },
		{ "4K:4K:ok", -EBUSY },
	};
	for (const tcase &c : cases) {
		static char buf[64];
		strscpy(buf, c.arg);
		int ret = reserve_mem(buf);
		if (ret != c.ret)
			ktest_fail(t, __FILE__, __LINE__, "reserve_mem=%s: %d, expected %d", c.arg, ret,
				   c.ret);
	}
	KTEST_EXPECT_EQ(t, reserve_mem(nullptr), -EINVAL);

	phys_addr_t start = 0, size = 0;
	KTEST_EXPECT_TRUE(t, reserve_mem_find_by_name("ok", &start, &size));
	KTEST_EXPECT_EQ(t, size, 0x100000UL);
	KTEST_EXPECT_EQ(t, start % 4096, 0UL);
	KTEST_EXPECT_TRUE(t, memblock_is_region_reserved(start, size));
	// An alignment below 64 becomes 64.
	KTEST_EXPECT_TRUE(t, reserve_mem_find_by_name("tiny", &start, &size));
	KTEST_EXPECT_EQ(t, start % 64, 0UL);
	KTEST_EXPECT_FALSE(t, reserve_mem_find_by_name("big", &start, &size));

	// Eight entries at most.
	static char names[5][8] = { "a:x", "b:x", "c:x", "d:x", "e:x" };
	static char buf[32];
	for (int i = 0; i < 5; i++) {
		strscpy(buf, "4K:4K:");
		strlcat(buf, names[i], sizeof(buf));
		KTEST_EXPECT_EQ(t, reserve_mem(buf), 1);
	}
	KTEST_EXPECT_EQ(t, reserved_mem_count, RESERVE_MEM_MAX_ENTRIES);
	strscpy(buf, "4K:4K:ninth");
	KTEST_EXPECT_EQ(t, reserve_mem(buf), -EBUSY);

	memcpy(reserve_mem_table, saved, sizeof(saved));
	reserved_mem_count = saved_count;
}

// What set-up handed over: every usable E820 range, cut to whole pages.
KTEST(memblock_boot_map, ram_matches_e820)
{
	phys_addr_t sum = 0;
	unsigned long n = 0;
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *e = &e820_table->entries[i];
		if (e->type != E820_TYPE_RAM && e->type != E820_TYPE_RESERVED_KERN)
			continue;
		phys_addr_t start = ALIGN((phys_addr_t)e->addr, PAGE_SIZE);
		phys_addr_t end = ALIGN_DOWN((phys_addr_t)(e->addr + e->size), PAGE_SIZE);
		if (start >= end)
			continue;
		sum += end - start;
		KTEST_EXPECT_TRUE(t, memblock_is_region_memory(start, end - start));
		n++;
	}
	KTEST_EXPECT_GT(t, n, 0UL);
	KTEST_EXPECT_EQ(t, memblock_phys_mem_size(), sum);

	// The table's total is the sum of its regions.
	phys_addr_t regions = 0;
	for (unsigned long i = 0; i < memblock.memory.cnt; i++)
		regions += memblock.memory.regions[i].size;
	KTEST_EXPECT_EQ(t, regions, memblock.memory.total_size);

	// Set-up trimmed the first page and the legacy area out of RAM.
	KTEST_EXPECT_FALSE(t, memblock_is_memory(0));
	KTEST_EXPECT_FALSE(t, memblock_is_memory(0xa0000));
	KTEST_EXPECT_FALSE(t, memblock_is_memory(0xfffff));
	KTEST_EXPECT_EQ(t, max_pfn, e820__end_of_ram_pfn());
}

KTEST(memblock_boot_map, reservations)
{
	KTEST_EXPECT_TRUE(t, memblock_is_region_reserved(0, 1));
	KTEST_EXPECT_TRUE(t, memblock_is_reserved(0xffff));
	KTEST_EXPECT_TRUE(t, memblock_is_reserved(__pa_symbol(_text)));
	KTEST_EXPECT_TRUE(t, memblock_is_reserved(__pa_symbol(__bss_stop) - 1));

	u64 image = boot_params.hdr.ramdisk_image | ((u64)boot_params.ext_ramdisk_image << 32);
	u64 size = boot_params.hdr.ramdisk_size | ((u64)boot_params.ext_ramdisk_size << 32);
	if (boot_params.hdr.type_of_loader && image && size) {
		for (u64 p = image; p < image + size; p += 0x100000)
			KTEST_EXPECT_TRUE(t, memblock_is_reserved(p));
		KTEST_EXPECT_TRUE(t, memblock_is_reserved(image + size - 1));
	}

	// The boot allocations of start-up came from memory that is reserved now.
	if (saved_command_line)
		KTEST_EXPECT_TRUE(t, memblock_is_reserved((unsigned long)saved_command_line -
							  page_offset_base));
}
