// The device model's small services: memory remapping of RAM and of other ranges, the range
// arrays, the ISA DMA channel registry with /proc/dma, and the physical-location files.
#include "drivers/base/base.h"
#include "fs/proc/tests/proc_fixture.h"
#include "kernel/tests/console_capture.h"
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/ioport.h>
#include <orvex/isa_dma.h>
#include <orvex/memremap.h>
#include <orvex/mm.h>
#include <orvex/physical_location.h>
#include <orvex/range.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>
#include <orvex/vmalloc.h>

KTEST_SUITE(dev_services, KTEST_LATE);

namespace {

console_capture capture;

// The first RAM range of the memory tree.
const struct resource *first_ram()
{
	for (const struct resource *r = iomem_resource.child; r; r = r->sibling)
		if ((r->flags & IORES_SYSTEM_RAM) == IORES_SYSTEM_RAM)
			return r;
	return nullptr;
}

template <size_t N> bool ranges_are(const struct range *r, const struct range (&want)[N])
{
	for (size_t i = 0; i < N; i++)
		if (r[i].start != want[i].start || r[i].end != want[i].end)
			return false;
	return true;
}

} // namespace

KTEST(dev_services, memremap_uses_the_linear_map_for_ram_and_refuses_aliases)
{
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, page);
	resource_size_t phys = page_to_phys(page);

	KTEST_EXPECT_TRUE(t, memremap(phys, PAGE_SIZE, MEMREMAP_WB) == page_address(page));
	KTEST_EXPECT_FALSE(t, memremap(phys, PAGE_SIZE, 0));
	capture_start(&capture);
	void *wc = memremap(phys, PAGE_SIZE, MEMREMAP_WC);
	void *wc_again = memremap(phys, PAGE_SIZE, MEMREMAP_WC);
	capture_stop();
	KTEST_EXPECT_FALSE(t, wc);
	KTEST_EXPECT_FALSE(t, wc_again);
	// Warned once, with the address and size.
	KTEST_EXPECT_EQ(t, capture_count(&capture, "memremap attempted on ram 0x"), 1);
	KTEST_EXPECT_TRUE(t, capture_has(&capture, "size: 0x1000"));
	__free_pages(page, 0);

	// Across the end of a RAM range into what follows it.
	const struct resource *ram = first_ram();
	KTEST_ASSERT_TRUE(t, ram);
	capture_start(&capture);
	void *mixed = memremap(ram->end + 1 - PAGE_SIZE, 2 * PAGE_SIZE, MEMREMAP_WB);
	capture_stop();
	KTEST_EXPECT_FALSE(t, mixed);
	KTEST_EXPECT_TRUE(t, capture_has(&capture, "memremap attempted on mixed range"));

	// A range that is not RAM gets a cached mapping of its own.
	void *dev = memremap(0x7f00000000ULL, PAGE_SIZE, MEMREMAP_WB | MEMREMAP_WC);
	KTEST_EXPECT_TRUE(t, dev && is_vmalloc_addr(dev));
	memunmap(dev);
}

KTEST(dev_services, range_arrays_merge_cut_and_pack)
{
	struct range r[4] = { { 0, 10 }, { 20, 30 } };
	KTEST_EXPECT_EQ(t, add_range_with_merge(r, 4, 2, 10, 20), 1);
	KTEST_EXPECT_TRUE(t, ranges_are(r, { { 0, 30 }, { 0, 0 } }));
	// An empty range is never added; a full array takes nothing.
	KTEST_EXPECT_EQ(t, add_range(r, 4, 1, 40, 40), 1);
	KTEST_EXPECT_EQ(t, add_range(r, 1, 1, 40, 50), 1);

	struct range cut[2] = { { 0, 10 } };
	subtract_range(cut, 2, 5, 6);
	KTEST_EXPECT_TRUE(t, ranges_are(cut, { { 0, 5 }, { 6, 10 } }));

	struct range full[1] = { { 0, 10 } };
	capture_start(&capture);
	subtract_range(full, 1, 5, 6);
	capture_stop();
	KTEST_EXPECT_TRUE(t, capture_has(&capture, "subtract_range: run out of slot in ranges"));
	KTEST_EXPECT_TRUE(t, ranges_are(full, { { 0, 5 } }));

	struct range ends[3] = { { 0, 10 }, { 20, 30 }, { 40, 50 } };
	subtract_range(ends, 3, 5, 25); // the top of one and the bottom of the next
	subtract_range(ends, 3, 40, 50); // all of the last
	KTEST_EXPECT_TRUE(t, ranges_are(ends, { { 0, 5 }, { 25, 30 }, { 0, 0 } }));

	struct range loose[5] = { { 0, 0 }, { 30, 40 }, { 0, 0 }, { 5, 8 }, { 0, 0 } };
	KTEST_EXPECT_EQ(t, clean_sort_range(loose, 5), 2);
	KTEST_EXPECT_TRUE(t, ranges_are(loose, { { 5, 8 }, { 30, 40 }, { 0, 0 } }));
}

KTEST(dev_services, isa_dma_channels_and_proc_dma)
{
	KTEST_EXPECT_EQ(t, request_dma(4, "dev-svc"), -EBUSY);
	KTEST_EXPECT_EQ(t, request_dma(8, "dev-svc"), -EINVAL);
	KTEST_ASSERT_EQ(t, request_dma(3, "dev-svc"), 0);
	KTEST_EXPECT_EQ(t, request_dma(3, "other"), -EBUSY);

	struct vfsmount *mnt = proc_fixture::mount();
	KTEST_ASSERT_TRUE(t, !IS_ERR(mnt));
	char buf[256];
	KTEST_EXPECT_GT(t, proc_fixture::read_file(mnt, "dma", buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, " 3: dev-svc\n 4: cascade\n");

	capture_start(&capture);
	free_dma(3);
	free_dma(3);
	free_dma(9);
	capture_stop();
	KTEST_EXPECT_EQ(t, capture_count(&capture, "Trying to free free DMA3"), 1);
	KTEST_EXPECT_TRUE(t, capture_has(&capture, "Trying to free DMA9"));
	KTEST_EXPECT_GT(t, proc_fixture::read_file(mnt, "dma", buf, sizeof(buf)), 0);
	KTEST_EXPECT_STREQ(t, buf, " 4: cascade\n");
	kern_unmount(mnt);
}

KTEST(dev_services, physical_location_words)
{
	struct device dev = {};
	device_initialize(&dev);
	dev.release = [](struct device *) {};
	dev_set_name(&dev, "located");
	auto *loc = static_cast<struct device_physical_location *>(kzalloc(sizeof(struct device_physical_location), GFP_KERNEL));
	KTEST_ASSERT_TRUE(t, loc);
	loc->panel = static_cast<enum device_physical_location_panel>(7);
	loc->vertical_position = DEVICE_VERT_POS_CENTER;
	loc->horizontal_position = static_cast<enum device_physical_location_horizontal_position>(3);
	loc->dock = true;
	dev.physical_location = loc;

	static const char *const want[][2] = {
		{ "panel", "unknown\n" }, { "vertical_position", "center\n" }, { "horizontal_position", "unknown\n" },
		{ "dock", "yes\n" },      { "lid", "no\n" },
	};
	char *buf = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KTEST_ASSERT_TRUE(t, buf);
	int i = 0;
	for (struct attribute **a = dev_attr_physical_location_group.attrs; *a; a++, i++) {
		auto *da = container_of(*a, struct device_attribute, attr);
		KTEST_ASSERT_TRUE(t, i < 5);
		KTEST_EXPECT_STREQ(t, (*a)->name, want[i][0]);
		da->show(&dev, da, buf);
		if (strcmp(buf, want[i][1]))
			ktest_fail(t, __FILE__, __LINE__, "%s shows \"%s\"", (*a)->name, buf);
	}
	KTEST_EXPECT_EQ(t, i, 5);
	kfree(buf);
	kfree(loc);
	dev.physical_location = nullptr;
	put_device(&dev);
}
