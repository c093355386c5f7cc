// Folios as a whole: copies and comparisons of their pages, the mapping a folio names, and
// the description of addresses of every kind.
#include <testing/ktest/ktest.h>
#include <orvex/gfp.h>
#include <orvex/mm.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "arch/x86/mm/tests/log_records.h"

KTEST_SUITE(folio_util, KTEST_EARLY);

KTEST(folio_util, copy_and_compare)
{
	struct page *src = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
	struct page *dst = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
	KTEST_ASSERT_TRUE(t, src && dst);
	for (int i = 0; i < 4; i++) {
		memset(page_address(src + i), 0x10 + i, PAGE_SIZE);
		memset(page_address(dst + i), 0, PAGE_SIZE);
	}
	folio_copy(page_folio(dst), page_folio(src));
	for (int i = 0; i < 4; i++)
		KTEST_EXPECT_EQ(t, memcmp_pages(dst + i, src + i), 0);

	// The comparison is a byte order: the first differing byte decides.
	((u8 *)page_address(dst + 3))[4095] = 0x00;
	KTEST_EXPECT_LT(t, memcmp_pages(dst + 3, src + 3), 0);
	KTEST_EXPECT_GT(t, memcmp_pages(src + 3, dst + 3), 0);
	KTEST_EXPECT_NE(t, memcmp_pages(dst + 0, dst + 1), 0);

	memset(page_address(dst + 3), 0, PAGE_SIZE);
	KTEST_EXPECT_EQ(t, folio_mc_copy(page_folio(dst), page_folio(src)), 0);
	KTEST_EXPECT_EQ(t, memcmp_pages(dst + 3, src + 3), 0);
	__free_pages(src, 2);
	__free_pages(dst, 2);
}

KTEST(folio_util, mapping_and_anon_vma)
{
	const struct {
		unsigned long mapping;
		unsigned long address_space, anon_vma;
	} cases[] = {
		{ 0, 0, 0 },
		{ 0x10000, 0x10000, 0 },	 // a file's address space
		{ 0x10001, 0, 0x10000 },	 // anonymous: the mapping object without its mark
		{ 0x10002, 0, 0 },		 // movable: neither
		{ 0x10003, 0, 0 },
	};
	struct page *page = alloc_pages(GFP_KERNEL, 0);
	KTEST_ASSERT_TRUE(t, page);
	struct folio *folio = page_folio(page);
	for (const auto &c : cases) {
		folio->mapping = (struct address_space *)c.mapping;
		KTEST_EXPECT_EQ(t, (unsigned long)folio_mapping(folio), c.address_space);
		KTEST_EXPECT_EQ(t, (unsigned long)folio_anon_vma(folio), c.anon_vma);
	}
	folio->mapping = nullptr;
	__free_pages(page, 0);

	// A slab page names no address space.
	void *obj = kmalloc(64, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, obj);
	KTEST_EXPECT_TRUE(t, folio_mapping(virt_to_folio(obj)) == nullptr);
	kfree(obj);
}

KTEST(folio_util, describing_addresses)
{
	u8 *obj = (u8 *)kmalloc(64, GFP_KERNEL);
	struct page *page = alloc_pages(GFP_KERNEL, 0);
	KTEST_ASSERT_TRUE(t, obj && page);
	const struct {
		void *address;
		const char *text;
	} cases[] = {
		{ obj + 8, " slab kmalloc-64 start " },
		{ obj + 8, " pointer offset 8 size 64" },
		{ page_address(page), " non-slab/vmalloc memory" },
		{ nullptr, " NULL pointer" },
		{ ZERO_SIZE_PTR, " zero-size pointer" },
		{ (void *)0x1234, " non-paged memory" },
	};
	for (const auto &c : cases) {
		u64 seq = prb_next_seq(prb);
		pr_info("folio_util: the address is");
		mem_dump_obj(c.address);
		KTEST_EXPECT_EQ(t, count_log_records(seq, c.text), 1U);
		if (count_log_records(seq, c.text) != 1)
			ktest_fail(t, __FILE__, __LINE__, "no \"%s\"", c.text);
	}
	kfree(obj);
	__free_pages(page, 0);
}
