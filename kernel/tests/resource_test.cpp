// The resource trees: requests and conflicts, insertion that adopts children, regions,
// releases, the memory-tree queries, and what boot put into both trees.
#include <orvex/errno.h>
#include <orvex/ioport.h>
#include <orvex/kernel.h>
#include <orvex/mm.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <asm/e820.h>
#include <orvex/init.h>
#include <asm/processor.h>
#include "lib/tests/log_watch.h"
#include "testing/ktest/ktest.h"

KTEST_SUITE(resource, KTEST_EARLY);

namespace {

constexpr unsigned long MEM = IORES_TYPE_MEM;

struct resource make_res(u64 start, u64 end, const char *name = "t", unsigned long flags = MEM)
{
	struct resource r = {};
	r.start = start;
	r.end = end;
	r.name = name;
	r.flags = flags;
	return r;
}

// Ranges of the memory tree far above any RAM QEMU gives us, for fixtures of the global tree.
constexpr u64 HB = 0x4000000000ULL;

} // namespace

// A request outside the root or inverted conflicts with the root; an overlap names the
// resource in the way; neighbours fit.
KTEST(resource, request_conflicts)
{
	struct resource root = make_res(0x1000, 0x1fff, "root");
	struct resource a = make_res(0x1400, 0x14ff, "a");
	KTEST_ASSERT_EQ(t, (long)request_resource_conflict(&root, &a), 0L);

	static const struct {
		u64 start, end;
		int conflict; // 0 none, 1 root, 2 a
	} rows[] = {
		{ 0x1500, 0x14ff, 1 }, // end before start
		{ 0x0fff, 0x1000, 1 }, // below the root
		{ 0x1f00, 0x2000, 1 }, // past the root's end
		{ 0x1400, 0x14ff, 2 }, // the same range again
		{ 0x13ff, 0x1400, 2 }, // touching a's first byte
		{ 0x14ff, 0x1500, 2 }, // touching a's last byte
		{ 0x1000, 0x13ff, 0 }, // right below a
		{ 0x1500, 0x1fff, 0 }, // right above a, up to the root's end
	};
	for (const auto &row : rows) {
		struct resource n = make_res(row.start, row.end, "n");
		struct resource *want = row.conflict == 1 ? &root : row.conflict == 2 ? &a : nullptr;
		struct resource *got = request_resource_conflict(&root, &n);
		if (got != want)
			ktest_fail(t, __FILE__, __LINE__, "request [%#llx-%#llx]: conflict %s, want %s",
				   (unsigned long long)row.start, (unsigned long long)row.end,
				   got ? got->name : "none", want ? want->name : "none");
		if (!got) {
			KTEST_EXPECT_EQ(t, n.parent, &root);
			KTEST_EXPECT_EQ(t, release_resource(&n), 0);
		}
	}
	KTEST_EXPECT_EQ(t, root.child, &a);
	KTEST_EXPECT_EQ(t, a.sibling, (struct resource *)nullptr);
	KTEST_EXPECT_EQ(t, release_resource(&a), 0);
	// Not linked any more: releasing again is refused.
	KTEST_EXPECT_EQ(t, release_resource(&a), -EINVAL);
}

// Children stay in ascending order whatever order they are requested in.
KTEST(resource, sibling_order)
{
	struct resource root = make_res(0, 0xffff, "root");
	struct resource r[4] = { make_res(0x3000, 0x3fff), make_res(0x1000, 0x1fff),
				 make_res(0x5000, 0x5fff), make_res(0x0, 0xfff) };
	for (auto &x : r)
		KTEST_ASSERT_EQ(t, request_resource(&root, &x), 0);
	u64 last = 0;
	int n = 0;
	for (struct resource *p = root.child; p; p = p->sibling, n++) {
		if (n)
			KTEST_EXPECT_GT(t, p->start, last);
		last = p->start;
	}
	KTEST_EXPECT_EQ(t, n, 4);
	KTEST_EXPECT_EQ(t, lookup_resource(&root, 0x5000), &r[2]);
	KTEST_EXPECT_EQ(t, lookup_resource(&root, 0x5001), (struct resource *)nullptr);
	for (auto &x : r)
		release_resource(&x);
}

// insert_resource: an equal range adopts the existing one; a covering range adopts two
// siblings in order; a partial overlap fails with that sibling; a range inside an existing
// one goes one level down.
KTEST(resource, insert_adopts)
{
	struct resource root = make_res(0, 0xffff, "root");
	struct resource a = make_res(0x1000, 0x1fff, "a"), b = make_res(0x2000, 0x2fff, "b");
	KTEST_ASSERT_EQ(t, request_resource(&root, &a), 0);
	KTEST_ASSERT_EQ(t, request_resource(&root, &b), 0);

	struct resource same = make_res(0x1000, 0x1fff, "same");
	KTEST_EXPECT_EQ(t, insert_resource(&root, &same), 0);
	KTEST_EXPECT_EQ(t, same.parent, &root);
	KTEST_EXPECT_EQ(t, same.child, &a);
	KTEST_EXPECT_EQ(t, a.parent, &same);
	KTEST_EXPECT_EQ(t, a.sibling, (struct resource *)nullptr);
	KTEST_EXPECT_EQ(t, same.sibling, &b);
	KTEST_EXPECT_EQ(t, remove_resource(&same), 0); // a takes its place again
	KTEST_EXPECT_EQ(t, a.parent, &root);
	KTEST_EXPECT_EQ(t, a.sibling, &b);

	struct resource cover = make_res(0x0800, 0x37ff, "cover");
	KTEST_EXPECT_EQ(t, insert_resource(&root, &cover), 0);
	KTEST_EXPECT_EQ(t, root.child, &cover);
	KTEST_EXPECT_EQ(t, cover.child, &a);
	KTEST_EXPECT_EQ(t, a.sibling, &b);
	KTEST_EXPECT_EQ(t, b.parent, &cover);

	struct resource inner = make_res(0x1100, 0x11ff, "inner");
	KTEST_EXPECT_EQ(t, insert_resource(&root, &inner), 0);
	KTEST_EXPECT_EQ(t, inner.parent, &a);

	struct resource partial = make_res(0x1800, 0x27ff, "partial");
	KTEST_EXPECT_EQ(t, insert_resource_conflict(&root, &partial), &a);
	KTEST_EXPECT_EQ(t, partial.parent, (struct resource *)nullptr);

	// Expanding to fit grows over the partial conflicts and logs each.
	log_watch w;
	insert_resource_expand_to_fit(&cover, &partial);
	KTEST_EXPECT_EQ(t, partial.start, 0x1000ULL);
	KTEST_EXPECT_EQ(t, partial.end, 0x2fffULL);
	KTEST_EXPECT_EQ(t, partial.child, &a);
	KTEST_EXPECT_GE(t, w.count("Expanded resource partial due to conflict with"), 1);

	KTEST_EXPECT_EQ(t, release_resource(&cover), 0);
	KTEST_EXPECT_EQ(t, root.child, (struct resource *)nullptr);
}

// adjust_resource keeps a resource inside its parent, clear of its siblings and around
// its children.
KTEST(resource, adjust)
{
	struct resource root = make_res(0, 0xffff, "root");
	struct resource a = make_res(0x1000, 0x1fff, "a"), b = make_res(0x3000, 0x3fff, "b");
	struct resource c = make_res(0x3400, 0x34ff, "c");
	request_resource(&root, &a);
	request_resource(&root, &b);
	request_resource(&b, &c);
	static const struct {
		int which; // 0 a, 1 b
		u64 start, size;
		int ret;
	} rows[] = {
		{ 0, 0x1000, 0x2000, 0 },      // a grows up to b
		{ 0, 0x1000, 0x2001, -EBUSY }, // one byte into b
		{ 1, 0x2fff, 0x1001, -EBUSY }, // one byte into a (now up to 0x2fff)
		{ 1, 0x3400, 0x100, 0 },       // shrinks onto its child
		{ 1, 0x3401, 0x100, -EBUSY },  // would cut its child
		{ 1, 0xff00, 0x101, -EBUSY },  // past the root
	};
	for (const auto &row : rows) {
		struct resource *r = row.which ? &b : &a;
		int ret = adjust_resource(r, row.start, row.size);
		if (ret != row.ret)
			ktest_fail(t, __FILE__, __LINE__, "adjust %s to %#llx+%#llx: %d, want %d", r->name,
				   (unsigned long long)row.start, (unsigned long long)row.size, ret, row.ret);
	}
	KTEST_EXPECT_EQ(t, b.start, 0x3400ULL);
	KTEST_EXPECT_EQ(t, b.end, 0x34ffULL);
	release_resource(&a);
	release_resource(&b);
}

// allocate_resource finds the first aligned gap inside the window.
KTEST(resource, allocate)
{
	struct resource root = make_res(0, 0xffff, "root");
	struct resource a = make_res(0x0, 0xfff, "a"), b = make_res(0x1800, 0x1fff, "b");
	request_resource(&root, &a);
	request_resource(&root, &b);
	struct resource n = make_res(0, 0, "n");
	KTEST_EXPECT_EQ(t, allocate_resource(&root, &n, 0x800, 0, 0xffff, 0x800, nullptr, nullptr), 0);
	KTEST_EXPECT_EQ(t, n.start, 0x1000ULL);
	KTEST_EXPECT_EQ(t, n.parent, &root);
	struct resource m = make_res(0, 0, "m");
	// Needs 4 KiB alignment: the gap after b starts at 0x2000.
	KTEST_EXPECT_EQ(t, allocate_resource(&root, &m, 0x1000, 0, 0xffff, 0x1000, nullptr, nullptr), 0);
	KTEST_EXPECT_EQ(t, m.start, 0x2000ULL);
	struct resource big = make_res(0, 0, "big");
	KTEST_EXPECT_EQ(t, allocate_resource(&root, &big, 0x10000, 0, 0xffff, 1, nullptr, nullptr), -EBUSY);
	struct resource win = make_res(0, 0, "win");
	KTEST_EXPECT_EQ(t, allocate_resource(&root, &win, 0x100, 0x8000, 0x80ff, 1, nullptr, nullptr), 0);
	KTEST_EXPECT_EQ(t, win.start, 0x8000ULL);
	struct resource *made[] = { &a, &b, &n, &m, &win };
	for (struct resource *r : made)
		release_resource(r);

	struct resource al = make_res(0x1000, 0x1fff, "al", MEM | IORES_F_SIZEALIGN);
	KTEST_EXPECT_EQ(t, resource_alignment(&al), 0x1000ULL);
	al.flags = MEM | IORES_F_STARTALIGN;
	KTEST_EXPECT_EQ(t, resource_alignment(&al), 0x1000ULL);
	al.flags = MEM | IORES_F_STARTALIGN | IORES_F_SIZEALIGN;
	KTEST_EXPECT_EQ(t, resource_alignment(&al), 0ULL);
}

// A region request descends into non-busy windows and takes the window's type; a busy
// region refuses it; releasing a sub-range of a busy region warns and keeps it.
KTEST(resource, regions)
{
	struct resource root = make_res(0, 0xffff, "root", IORES_TYPE_IO);
	struct resource win = make_res(0x100, 0x1ff, "win", IORES_TYPE_IO | IORES_F_SYSRAM);
	win.desc = IORES_DESC_RESERVED;
	KTEST_ASSERT_EQ(t, request_resource(&root, &win), 0);

	struct resource *r = __request_region(&root, 0x110, 0x10, "drv", 0);
	KTEST_ASSERT_TRUE(t, r != nullptr);
	KTEST_EXPECT_EQ(t, r->parent, &win);
	KTEST_EXPECT_EQ(t, r->flags, IORES_TYPE_IO | IORES_F_SYSRAM | IORES_F_BUSY);
	KTEST_EXPECT_EQ(t, r->desc, (unsigned long)IORES_DESC_RESERVED);
	KTEST_EXPECT_EQ(t, r->end, 0x11fULL);

	KTEST_EXPECT_TRUE(t, __request_region(&root, 0x118, 4, "other", 0) == nullptr);
	KTEST_EXPECT_TRUE(t, __request_region(&root, 0x1f0, 0x20, "straddle", 0) == nullptr);

	log_watch w;
	__release_region(&root, 0x110, 8);
	KTEST_EXPECT_EQ(t, w.count("Trying to free nonexistent resource"), 1);
	KTEST_EXPECT_EQ(t, win.child, r);

	w.reset();
	__release_region(&root, 0x110, 0x10);
	KTEST_EXPECT_EQ(t, w.count("Trying to free nonexistent resource"), 0);
	KTEST_EXPECT_EQ(t, win.child, (struct resource *)nullptr);
	release_resource(&win);
}

// Releasing the children of a resource detaches the whole subtree and moves each former
// descendant to address 0, keeping its size.
KTEST(resource, release_children)
{
	struct resource root = make_res(0x10000, 0x1ffff, "root");
	struct resource a = make_res(0x10000, 0x10fff, "a"), b = make_res(0x12000, 0x127ff, "b");
	struct resource c = make_res(0x12100, 0x121ff, "c");
	request_resource(&root, &a);
	request_resource(&root, &b);
	request_resource(&b, &c);
	release_child_resources(&root);
	KTEST_EXPECT_EQ(t, root.child, (struct resource *)nullptr);
	static const struct {
		struct resource *r;
		u64 end;
	} rows[] = { { &a, 0xfff }, { &b, 0x7ff }, { &c, 0xff } };
	for (const auto &row : rows) {
		KTEST_EXPECT_EQ(t, row.r->start, 0ULL);
		KTEST_EXPECT_EQ(t, row.r->end, row.end);
		KTEST_EXPECT_EQ(t, row.r->parent, (struct resource *)nullptr);
		KTEST_EXPECT_EQ(t, row.r->sibling, (struct resource *)nullptr);
		KTEST_EXPECT_EQ(t, row.r->child, (struct resource *)nullptr);
	}
}

namespace {

struct pfn_run {
	unsigned long pfn, n;
};
struct pfn_runs {
	pfn_run runs[8];
	int count;
};

int record_run(unsigned long pfn, unsigned long n, void *arg)
{
	auto *r = (pfn_runs *)arg;
	if (r->count < 8)
		r->runs[r->count] = { pfn, n };
	r->count++;
	return 0;
}

// System RAM fixtures high in the memory tree, removed again by the destructor.
struct ram_fixture {
	struct resource res[4];
	int n = 0;
	void add(u64 start, u64 end, unsigned long flags = IORES_SYSTEM_RAM | IORES_F_BUSY)
	{
		res[n] = make_res(HB + start, HB + end, "fixture", flags);
		insert_resource(&iomem_resource, &res[n]);
		n++;
	}
	~ram_fixture()
	{
		for (int i = 0; i < n; i++)
			release_resource(&res[i]);
	}
};

} // namespace

// Only whole pages count: a first match without one ends the walk before any call; after
// a call such a match is passed over.
KTEST(resource, walk_ram_range_whole_pages)
{
	constexpr unsigned long BASE = HB >> PAGE_SHIFT;
	{
		ram_fixture f;
		f.add(0x0800, 0x0fff);  // half a page
		f.add(0x2000, 0x3fff);  // two pages
		pfn_runs r = {};
		KTEST_EXPECT_EQ(t, walk_system_ram_range(BASE, 16, &r, record_run), -EINVAL);
		KTEST_EXPECT_EQ(t, r.count, 0);
	}
	{
		ram_fixture f;
		f.add(0x1000, 0x1fff);  // one page
		f.add(0x2800, 0x2bff);  // no whole page
		f.add(0x4800, 0x6fff);  // pages 5 and 6
		pfn_runs r = {};
		KTEST_EXPECT_EQ(t, walk_system_ram_range(BASE, 16, &r, record_run), 0);
		KTEST_ASSERT_EQ(t, r.count, 2);
		KTEST_EXPECT_EQ(t, r.runs[0].pfn, BASE + 1);
		KTEST_EXPECT_EQ(t, r.runs[0].n, 1UL);
		KTEST_EXPECT_EQ(t, r.runs[1].pfn, BASE + 5);
		KTEST_EXPECT_EQ(t, r.runs[1].n, 2UL);
		KTEST_EXPECT_EQ(t, page_is_ram(BASE + 1), 1);
		KTEST_EXPECT_EQ(t, page_is_ram(BASE + 2), 0);
		KTEST_EXPECT_EQ(t, page_is_ram(BASE + 4), 0);
	}
}

namespace {
struct res_list {
	u64 starts[8];
	int n;
};
int record_res(struct resource *r, void *arg)
{
	auto *l = (res_list *)arg;
	if (l->n < 8)
		l->starts[l->n] = r->start;
	l->n++;
	return 0;
}
} // namespace

// The walkers clip to the range, go in address order (or reverse) and answer -EINVAL or
// -1 when nothing matched.
KTEST(resource, walkers)
{
	ram_fixture f;
	f.add(0x0000, 0x0fff);
	f.add(0x2000, 0x2fff);
	f.add(0x4000, 0x4fff, IORES_TYPE_MEM | IORES_F_BUSY);
	res_list l = {};
	KTEST_EXPECT_EQ(t, walk_system_ram_res(HB + 0x800, HB + 0x5fff, &l, record_res), 0);
	KTEST_ASSERT_EQ(t, l.n, 2);
	KTEST_EXPECT_EQ(t, l.starts[0], HB + 0x800); // clipped to the walk's start
	KTEST_EXPECT_EQ(t, l.starts[1], HB + 0x2000);
	l = {};
	KTEST_EXPECT_EQ(t, walk_mem_res(HB, HB + 0x5fff, &l, record_res), 0);
	KTEST_EXPECT_EQ(t, l.n, 3);
	l = {};
	KTEST_EXPECT_EQ(t, walk_system_ram_res_rev(HB, HB + 0x5fff, &l, record_res), 0);
	KTEST_ASSERT_EQ(t, l.n, 2);
	KTEST_EXPECT_EQ(t, l.starts[0], HB + 0x2000);
	KTEST_EXPECT_EQ(t, l.starts[1], HB);
	l = {};
	KTEST_EXPECT_EQ(t, walk_system_ram_res(HB + 0x1000, HB + 0x1fff, &l, record_res), -EINVAL);
	KTEST_EXPECT_EQ(t, walk_system_ram_res_rev(HB + 0x1000, HB + 0x1fff, &l, record_res), -1);
	KTEST_EXPECT_EQ(t, l.n, 0);
}

// region_intersects: RAM, a window wholly covered by RAM children, a partly covered
// window, and a gap.
KTEST(resource, region_intersects)
{
	struct resource ram = make_res(HB + 0x0000, HB + 0x0fff, "ram", IORES_SYSTEM_RAM | IORES_F_BUSY);
	struct resource win = make_res(HB + 0x2000, HB + 0x3fff, "win", MEM);
	struct resource w1 = make_res(HB + 0x2000, HB + 0x2fff, "w1", IORES_SYSTEM_RAM | IORES_F_BUSY);
	struct resource w2 = make_res(HB + 0x3000, HB + 0x37ff, "w2", IORES_SYSTEM_RAM | IORES_F_BUSY);
	struct resource dev = make_res(HB + 0x5000, HB + 0x5fff, "dev", MEM | IORES_F_BUSY);
	struct resource *tops[] = { &ram, &win, &dev };
	for (struct resource *r : tops)
		KTEST_ASSERT_EQ(t, insert_resource(&iomem_resource, r), 0);
	insert_resource(&iomem_resource, &w1);
	insert_resource(&iomem_resource, &w2);

	static const struct {
		u64 start;
		size_t size;
		int want;
	} rows[] = {
		{ 0x0000, 0x1000, REGION_INTERSECTS }, // RAM itself
		{ 0x2000, 0x1800, REGION_INTERSECTS }, // window covered by its RAM children
		{ 0x2000, 0x2000, REGION_MIXED },      // window's tail is not RAM
		{ 0x0800, 0x5000, REGION_MIXED },      // RAM and a device
		{ 0x5000, 0x1000, REGION_DISJOINT },   // the device only
		{ 0x1000, 0x1000, REGION_DISJOINT },   // a gap
		{ 0x3800, 0x800, REGION_DISJOINT },    // the uncovered tail of the window
	};
	for (const auto &row : rows) {
		int got = region_intersects(HB + row.start, row.size, IORES_SYSTEM_RAM, IORES_DESC_NONE);
		if (got != row.want)
			ktest_fail(t, __FILE__, __LINE__, "region_intersects(+%#llx, %#zx): %d, want %d",
				   (unsigned long long)row.start, row.size, got, row.want);
	}
	for (struct resource *r : tops)
		release_resource(r);
}

// A map request that spans more than a non-busy resource at page granularity is reported.
KTEST(resource, sanity_check_and_exclusive)
{
	struct resource win = make_res(HB + 0x1000, HB + 0x2fff, "win", MEM);
	KTEST_ASSERT_EQ(t, insert_resource(&iomem_resource, &win), 0);
	log_watch w;
	KTEST_EXPECT_EQ(t, iomem_map_sanity_check(HB + 0x1000, 0x2000), 0);
	KTEST_EXPECT_EQ(t, iomem_map_sanity_check(HB + 0x1800, 0x1000), 0);
	KTEST_EXPECT_EQ(t, iomem_map_sanity_check(HB + 0x0000, 0x2000), -1);
	KTEST_EXPECT_EQ(t, w.count("which spans more than win"), 1);
	release_resource(&win);

	struct resource ram = make_res(HB, HB + 0xfff, "ram", IORES_SYSTEM_RAM | IORES_F_EXCLUSIVE);
	struct resource dev = make_res(HB + 0x1000, HB + 0x1fff, "dev", MEM | IORES_F_BUSY | IORES_F_EXCLUSIVE);
	insert_resource(&iomem_resource, &ram);
	insert_resource(&iomem_resource, &dev);
	KTEST_EXPECT_TRUE(t, iomem_is_exclusive(HB + 0x10));
	KTEST_EXPECT_FALSE(t, iomem_is_exclusive(HB + 0x1010)); // relaxed by default
	strict_iomem_checks = 1;
	KTEST_EXPECT_TRUE(t, iomem_is_exclusive(HB + 0x1010));
	strict_iomem_checks = 0;
	KTEST_EXPECT_FALSE(t, iomem_is_exclusive(HB + 0x2010));
	release_resource(&ram);
	release_resource(&dev);
}

// Hot-plug helpers: equal alike RAM neighbours merge; a partial release trims or splits.
KTEST(resource, hotplug_ram)
{
	const char *name = "System RAM";
	auto *a = (struct resource *)kzalloc(sizeof(struct resource), GFP_KERNEL);
	auto *b = (struct resource *)kzalloc(sizeof(struct resource), GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, a && b);
	*a = make_res(HB, HB + 0xffff, name, IORES_SYSTEM_RAM | IORES_F_BUSY | IORES_F_SYSRAM_MERGEABLE);
	*b = make_res(HB + 0x10000, HB + 0x1ffff, name, IORES_SYSTEM_RAM | IORES_F_BUSY);
	KTEST_ASSERT_EQ(t, insert_resource(&iomem_resource, a), 0);
	KTEST_ASSERT_EQ(t, insert_resource(&iomem_resource, b), 0);
	merge_system_ram_resource(b); // b joins a and is freed
	KTEST_EXPECT_EQ(t, a->end, HB + 0x1ffff);
	KTEST_EXPECT_EQ(t, lookup_resource(&iomem_resource, HB + 0x10000), (struct resource *)nullptr);

	release_mem_region_adjustable(HB + 0x8000, 0x1000); // split
	struct resource *upper = lookup_resource(&iomem_resource, HB + 0x9000);
	KTEST_ASSERT_TRUE(t, upper != nullptr);
	KTEST_EXPECT_EQ(t, upper->end, HB + 0x1ffff);
	KTEST_EXPECT_EQ(t, a->end, HB + 0x7fff);
	release_mem_region_adjustable(HB, 0x1000); // same start
	KTEST_EXPECT_EQ(t, a->start, HB + 0x1000);
	release_mem_region_adjustable(HB + 0x1f000, 0x1000); // same end
	KTEST_EXPECT_EQ(t, upper->end, HB + 0x1efff);
	release_mem_region_adjustable(HB + 0x1000, 0x7000); // exactly a
	KTEST_EXPECT_EQ(t, lookup_resource(&iomem_resource, HB + 0x1000), (struct resource *)nullptr);
	release_mem_region_adjustable(upper->start, resource_size(upper));
	KTEST_EXPECT_EQ(t, lookup_resource(&iomem_resource, HB + 0x9000), (struct resource *)nullptr);
}

// Boot reservations split around what is already there.
KTEST(resource, reserve_with_split)
{
	struct resource root = make_res(0, 0xffff, "root", MEM);
	struct resource mid = make_res(0x4000, 0x4fff, "mid");
	request_resource(&root, &mid);
	reserve_region_with_split(&root, 0x2000, 0x7fff, "split");
	struct resource *lo = lookup_resource(&root, 0x2000), *hi = lookup_resource(&root, 0x5000);
	KTEST_ASSERT_TRUE(t, lo && hi);
	KTEST_EXPECT_EQ(t, lo->end, 0x3fffULL);
	KTEST_EXPECT_EQ(t, hi->end, 0x7fffULL);
	KTEST_EXPECT_EQ(t, lo->flags, MEM | IORES_F_BUSY);
	KTEST_EXPECT_STREQ(t, hi->name, "split");
	release_resource(lo);
	release_resource(hi);
	kfree(lo);
	kfree(hi);
	release_resource(&mid);

	// Partly outside the root: clipped, with the two error lines; wholly outside: nothing.
	struct resource small = make_res(0x1000, 0x1fff, "small", MEM);
	log_watch w;
	reserve_region_with_split(&small, 0x800, 0x17ff, "clip");
	KTEST_EXPECT_EQ(t, w.count("requested range [0x800-0x17ff] not in root"), 1);
	KTEST_EXPECT_EQ(t, w.count("fixing request to [0x1000-0x17ff]"), 1);
	struct resource *c = small.child;
	KTEST_ASSERT_TRUE(t, c != nullptr);
	KTEST_EXPECT_EQ(t, c->start, 0x1000ULL);
	KTEST_EXPECT_EQ(t, c->end, 0x17ffULL);
	release_resource(c);
	kfree(c);
	reserve_region_with_split(&small, 0x3000, 0x3fff, "outside");
	KTEST_EXPECT_EQ(t, small.child, (struct resource *)nullptr);
}

// Resource entries point at the caller's record or their own.
KTEST(resource, entry_list)
{
	LIST_HEAD(head);
	struct resource r = make_res(0, 0xff);
	struct resource_entry *e1 = resource_list_create_entry(&r, 0);
	struct resource_entry *e2 = resource_list_create_entry(nullptr, 16);
	KTEST_ASSERT_TRUE(t, e1 && e2);
	KTEST_EXPECT_EQ(t, e1->res, &r);
	KTEST_EXPECT_EQ(t, e2->res, &e2->__res);
	list_add_tail(&e1->node, &head);
	list_add_tail(&e2->node, &head);
	resource_list_free(&head);
	KTEST_EXPECT_TRUE(t, list_empty(&head));
}

namespace {
char seq_text[4096];
size_t render(struct resource *root, bool hide)
{
	struct resource_seq st = { root, hide };
	struct seq_file m = { .buf = seq_text, .size = sizeof(seq_text), .private_ = &st };
	loff_t pos = 0;
	void *v = resource_op.start(&m, &pos);
	while (v) {
		resource_op.show(&m, v);
		v = resource_op.next(&m, v, &pos);
	}
	resource_op.stop(&m, v);
	seq_text[min(m.count, sizeof(seq_text) - 1)] = '\0';
	return m.count;
}
} // namespace

// The /proc text: pre-order, two spaces a level up to ten, four digits under a port root,
// eight under a memory root, zeros for a reader who may not see addresses.
KTEST(resource, proc_text)
{
	struct resource root = make_res(0, 0xffff, "root", IORES_TYPE_IO);
	struct resource lv[7] = {};
	for (int i = 0; i < 7; i++) {
		lv[i] = make_res(0x100 + i, 0x1ff - i, "lv", IORES_TYPE_IO);
		request_resource(i ? &lv[i - 1] : &root, &lv[i]);
	}
	struct resource next = make_res(0x200, 0x2ff, nullptr, IORES_TYPE_IO);
	request_resource(&root, &next);
	render(&root, false);
	KTEST_EXPECT_STREQ(t, seq_text,
			   "0100-01ff : lv\n"
			   "  0101-01fe : lv\n"
			   "    0102-01fd : lv\n"
			   "      0103-01fc : lv\n"
			   "        0104-01fb : lv\n"
			   "          0105-01fa : lv\n"
			   "          0106-01f9 : lv\n"
			   "0200-02ff : <BAD>\n");
	render(&root, true);
	KTEST_EXPECT_EQ(t, strncmp(seq_text, "0000-0000 : lv\n  0000-0000 : lv\n", 32), 0);

	struct resource mroot = make_res(0, ~0ULL, "m", MEM);
	struct resource a = make_res(0x1000, 0x123456789ULL, "a");
	request_resource(&mroot, &a);
	render(&mroot, false);
	KTEST_EXPECT_STREQ(t, seq_text, "00001000-123456789 : a\n");
	render(&mroot, true);
	KTEST_EXPECT_STREQ(t, seq_text, "00000000-00000000 : a\n");
}

// What set-up put into the trees: every E820 entry (the held-back ones after the late
// pass), the kernel image inside System RAM, and the ten standard port ranges.
KTEST_SUITE(resource_boot, KTEST_LATE);

KTEST(resource_boot, e820_entries)
{
	e820__reserve_resources_late();
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *e = &e820_table->entries[i];
		struct resource *r = lookup_resource(&iomem_resource, e->addr);
		if (!r || r->end != e->addr + e->size - 1) {
			ktest_fail(t, __FILE__, __LINE__, "no resource for e820 entry [%#llx-%#llx] type %u",
				   (unsigned long long)e->addr, (unsigned long long)(e->addr + e->size - 1),
				   (unsigned int)e->type);
			continue;
		}
		bool ram = e->type == E820_TYPE_RAM || e->type == E820_TYPE_RESERVED_KERN;
		if (ram) {
			KTEST_EXPECT_STREQ(t, r->name, "System RAM");
			KTEST_EXPECT_EQ(t, r->flags, IORES_SYSTEM_RAM | IORES_F_BUSY);
		} else if (e->type == E820_TYPE_RESERVED) {
			KTEST_EXPECT_STREQ(t, r->name, "Reserved");
			KTEST_EXPECT_EQ(t, r->desc, (unsigned long)IORES_DESC_RESERVED);
			// Held back above 1 MiB: not busy.
			KTEST_EXPECT_EQ(t, !!(r->flags & IORES_F_BUSY), e->addr < (1ULL << 20));
		}
	}
	// Top-level resources stay sorted and apart after the late pass.
	for (struct resource *r = iomem_resource.child; r && r->sibling; r = r->sibling)
		KTEST_EXPECT_LT(t, r->end, r->sibling->start);
}

KTEST(resource_boot, kernel_in_ram)
{
	static const char *const names[] = { "Kernel code", "Kernel rodata", "Kernel data", "Kernel bss" };
	for (const char *name : names) {
		struct resource *found = nullptr;
		for (struct resource *r = iomem_resource.child; r && !found; r = r->sibling)
			for (struct resource *c = r->child; c; c = c->sibling)
				if (!strcmp(c->name, name))
					found = c;
		if (!found) {
			ktest_fail(t, __FILE__, __LINE__, "%s not below a top-level resource", name);
			continue;
		}
		KTEST_EXPECT_STREQ(t, found->parent->name, "System RAM");
		KTEST_EXPECT_EQ(t, found->flags, IORES_SYSTEM_RAM | IORES_F_BUSY);
		KTEST_EXPECT_LE(t, found->start, found->end);
	}
}

KTEST(resource_boot, standard_ports)
{
	static const struct {
		u64 start, end;
		const char *name;
	} want[] = {
		{ 0x00, 0x1f, "dma1" },	       { 0x20, 0x21, "pic1" },	{ 0x40, 0x43, "timer0" },
		{ 0x50, 0x53, "timer1" },      { 0x60, 0x60, "keyboard" }, { 0x64, 0x64, "keyboard" },
		{ 0x80, 0x8f, "dma page reg" }, { 0xa0, 0xa1, "pic2" },	{ 0xc0, 0xdf, "dma2" },
		{ 0xf0, 0xff, "fpu" },
	};
	for (const auto &w : want) {
		struct resource *r = lookup_resource(&ioport_resource, w.start);
		if (!r || r->end != w.end || strcmp(r->name, w.name) ||
		    r->flags != (IORES_TYPE_IO | IORES_F_BUSY))
			ktest_fail(t, __FILE__, __LINE__, "port range %#llx-%#llx %s missing",
				   (unsigned long long)w.start, (unsigned long long)w.end, w.name);
	}
	KTEST_EXPECT_EQ(t, ioport_resource.end, 0xffffULL);
	KTEST_EXPECT_EQ(t, iomem_resource.end, (1ULL << boot_cpu_data.x86_phys_bits) - 1);
}

// With "reserve=" on the command line (the boot check gives five pairs), the first four
// are claimed as "reserved" and the fifth is ignored.
KTEST(resource_boot, reserve_param)
{
	if (!strstr(boot_command_line, " reserve="))
		return;
	static const struct {
		u64 start, end;
		bool present;
	} rows[] = {
		{ 0x3f8, 0x3ff, true }, { 0x2f8, 0x2ff, true }, { 0x3e8, 0x3ef, true },
		{ 0x2e8, 0x2ef, true }, { 0x278, 0x27a, false },
	};
	for (const auto &row : rows) {
		struct resource *r = lookup_resource(&ioport_resource, row.start);
		bool ok = r && r->end == row.end && !strcmp(r->name, "reserved") &&
			  r->flags == (IORES_TYPE_IO | IORES_F_BUSY);
		if (ok != row.present)
			ktest_fail(t, __FILE__, __LINE__, "reserve %#llx: %s", (unsigned long long)row.start,
				   row.present ? "missing" : "claimed past the fourth pair");
	}
}
