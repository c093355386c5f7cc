// A page freed in a bad state, for a whole-boot check (the report's "BUG:" line would end any
// other run): with "ktest=bad_page_boot ktest_bad_page" the case gives a page a mapping it
// must not have when freed and frees it. The report names the page's frame; the case checks
// that the page never reaches the free lists and that the kernel is tainted. Without the
// option the case does nothing.
#include <testing/ktest/ktest.h>
#include <orvex/gfp.h>
#include <orvex/init.h>
#include <orvex/mm.h>
#include <orvex/panic.h>
#include <orvex/printk.h>

#include "mm/internal.h"

KTEST_SUITE(bad_page_boot, KTEST_EARLY);

namespace {

bool bad_page_wanted;

int __init ktest_bad_page_setup(char *)
{
	bad_page_wanted = true;
	return 0;
}
early_param("ktest_bad_page", ktest_bad_page_setup);

} // namespace

KTEST(bad_page_boot, freed_with_mapping)
{
	if (!bad_page_wanted)
		return;

	bool saved_check = check_pages_enabled;
	WRITE_ONCE(check_pages_enabled, true);

	struct page *page = alloc_pages(GFP_KERNEL, 0);
	KTEST_ASSERT_TRUE(t, page != nullptr);
	pr_info("ktest_bad_page: freeing pfn:%05lx with a mapping\n", page_to_pfn(page));
	page->mapping = (struct address_space *)0x1000;
	__free_pages(page, 0);

	KTEST_EXPECT_TRUE(t, test_taint(TAINT_BAD_PAGE));
	KTEST_EXPECT_FALSE(t, PageBuddy(page));
	// Out of use for good: no allocation hands it out again.
	struct page *got[64];
	for (struct page *&p : got) {
		p = alloc_pages(GFP_KERNEL, 0);
		KTEST_EXPECT_TRUE(t, p != nullptr && p != page);
	}
	for (struct page *p : got)
		if (p)
			__free_pages(p, 0);
	WRITE_ONCE(check_pages_enabled, saved_check);
}
