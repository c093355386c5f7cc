// Driver insertion: kernel pages into mixed mappings, raw frames into frame mappings.
#include "mm/tests/vm_fixture.h"
#include <orvex/errno.h>
#include <orvex/mm_insert.h>

KTEST_SUITE(vm_insert, KTEST_LATE);

namespace {

constexpr unsigned long VM_SHARED_RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_SHARED |
				       VM_MAYSHARE;

struct kpages {
	static constexpr unsigned int MAX = 20;
	struct page *p[MAX] = {};
	bool alloc(unsigned int n)
	{
		for (unsigned int i = 0; i < n; i++)
			if (!(p[i] = alloc_page(GFP_KERNEL | __GFP_ZERO)))
				return false;
		return true;
	}
	~kpages()
	{
		for (auto *pg : p)
			if (pg)
				__free_pages(pg, 0);
	}
};

} // namespace

// A page goes in once: a second insertion at the same address is refused and an address
// outside the mapping faults.
KTEST(vm_insert, insert_page_once)
{
	const unsigned long addr = test_mm::BASE;
	kpages kp;
	test_mm tm;
	KTEST_ASSERT_TRUE(t, kp.alloc(2) && tm.create());
	struct vm_area_struct *vma = tm.add(addr, 2, VM_SHARED_RW);
	KTEST_ASSERT_TRUE(t, vma != nullptr);
	mmap_write_lock(tm.mm);
	KTEST_EXPECT_EQ(t, vm_insert_page(vma, addr, kp.p[0]), 0);
	KTEST_EXPECT_TRUE(t, vma->vm_flags & VM_MIXEDMAP);
	KTEST_EXPECT_EQ(t, vm_insert_page(vma, addr, kp.p[1]), -EBUSY);
	KTEST_EXPECT_EQ(t, vm_insert_page(vma, addr + 2 * PAGE_SIZE, kp.p[1]), -EFAULT);
	mmap_write_unlock(tm.mm);
	KTEST_EXPECT_EQ(t, pte_pfn(tm.pte(addr)), page_to_pfn(kp.p[0]));
	KTEST_EXPECT_EQ(t, page_count(kp.p[0]), 2);
	KTEST_EXPECT_EQ(t, tm.rss(MM_FILEPAGES), 1);
	tm.destroy();
	KTEST_EXPECT_EQ(t, page_count(kp.p[0]), 1);
}

// 20 pages starting 3 before a 2 MiB boundary fill two page tables; an anonymous 10th page
// stops the batch with -EINVAL and 11 pages left.
KTEST(vm_insert, insert_pages_across_tables)
{
	const unsigned long boundary = test_mm::BASE + PMD_SIZE;
	const unsigned long start = boundary - 3 * PAGE_SIZE;
	kpages kp;
	test_mm tm;
	KTEST_ASSERT_TRUE(t, kp.alloc(20) && tm.create());
	struct vm_area_struct *vma = tm.add(start, 20, VM_SHARED_RW);
	struct vm_area_struct *anon = tm.add(test_mm::BASE, 1, VM_ANON_RW);
	KTEST_ASSERT_TRUE(t, vma && anon);
	KTEST_ASSERT_EQ(t, tm.fault(test_mm::BASE, FAULT_FLAG_WRITE), 0u);
	struct page *anon_page = pfn_to_page(pte_pfn(tm.pte(test_mm::BASE)));

	struct page *pages[20];
	for (unsigned int i = 0; i < 20; i++)
		pages[i] = kp.p[i];
	pages[9] = anon_page;
	unsigned long num = 20;
	mmap_write_lock(tm.mm);
	KTEST_EXPECT_EQ(t, vm_insert_pages(vma, start, pages, &num), -EINVAL);
	mmap_write_unlock(tm.mm);
	KTEST_EXPECT_EQ(t, num, 11u);
	unsigned int mapped = 0;
	for (unsigned long i = 0; i < 20; i++)
		if (pte_present(tm.pte(start + i * PAGE_SIZE)))
			mapped++;
	KTEST_EXPECT_EQ(t, mapped, 9u);
	// Two page tables: the boundary starts the second.
	KTEST_EXPECT_NE(t, virt_to_page(tm.pte_ptr(start)), virt_to_page(tm.pte_ptr(boundary)));
	KTEST_EXPECT_EQ(t, pte_index(boundary), 0u);

	zap_page_range_single(vma, start, 20 * PAGE_SIZE, nullptr);
	pages[9] = kp.p[9];
	num = 20;
	mmap_write_lock(tm.mm);
	KTEST_EXPECT_EQ(t, vm_insert_pages(vma, start, pages, &num), 0);
	mmap_write_unlock(tm.mm);
	KTEST_EXPECT_EQ(t, num, 0u);
	mapped = 0;
	for (unsigned long i = 0; i < 20; i++)
		if (pte_pfn(tm.pte(start + i * PAGE_SIZE)) == page_to_pfn(kp.p[i]))
			mapped++;
	KTEST_EXPECT_EQ(t, mapped, 20u);
	tm.destroy();
}

// The page array must cover the mapping from its offset on.
KTEST(vm_insert, map_pages_bounds)
{
	kpages kp;
	test_mm tm;
	KTEST_ASSERT_TRUE(t, kp.alloc(5) && tm.create());
	struct vm_area_struct *vma = tm.add(test_mm::BASE, 4, VM_SHARED_RW, nullptr);
	KTEST_ASSERT_TRUE(t, vma != nullptr);
	vma->vm_pgoff = 2;
	mmap_write_lock(tm.mm);
	KTEST_EXPECT_EQ(t, vm_map_pages(vma, kp.p, 5), -ENXIO);
	KTEST_EXPECT_EQ(t, vm_map_pages_zero(vma, kp.p, 5), 0);
	mmap_write_unlock(tm.mm);
	KTEST_EXPECT_TRUE(t, pte_none(tm.pte(test_mm::BASE + 4 * PAGE_SIZE)));
	KTEST_EXPECT_EQ(t, pte_pfn(tm.pte(test_mm::BASE + 3 * PAGE_SIZE)), page_to_pfn(kp.p[3]));
	tm.destroy();
}

// A private writable mapping is remapped only whole; frames go in as special entries that no
// page lookup returns.
KTEST(vm_insert, remap_pfn_range_private)
{
	const unsigned long addr = test_mm::BASE;
	kpages kp;
	test_mm tm;
	KTEST_ASSERT_TRUE(t, kp.alloc(4) && tm.create());
	struct vm_area_struct *vma = tm.add(addr, 4, VM_ANON_RW);
	KTEST_ASSERT_TRUE(t, vma != nullptr);
	unsigned long pfn = page_to_pfn(kp.p[0]);
	mmap_write_lock(tm.mm);
	KTEST_EXPECT_EQ(t, remap_pfn_range(vma, addr, pfn, 2 * PAGE_SIZE, vma->vm_page_prot),
			-EINVAL);
	KTEST_EXPECT_TRUE(t, pte_none(tm.pte(addr)));
	KTEST_EXPECT_FALSE(t, vma->vm_flags & VM_PFNMAP);
	KTEST_EXPECT_EQ(t, remap_pfn_range(vma, addr, pfn, PAGE_SIZE, vma->vm_page_prot), -EINVAL);
	KTEST_EXPECT_EQ(t, remap_pfn_range(vma, addr, pfn, 4 * PAGE_SIZE, vma->vm_page_prot), 0);
	mmap_write_unlock(tm.mm);
	KTEST_EXPECT_TRUE(t, vma->vm_flags & VM_PFNMAP);
	KTEST_EXPECT_EQ(t, vma->vm_pgoff, pfn);
	pte_t e = tm.pte(addr + PAGE_SIZE);
	KTEST_EXPECT_TRUE(t, pte_special(e));
	KTEST_EXPECT_EQ(t, pte_pfn(e), pfn + 1);
	KTEST_EXPECT_EQ(t, vm_normal_page(vma, addr + PAGE_SIZE, e), nullptr);
	KTEST_EXPECT_EQ(t, page_count(kp.p[1]), 1);
	tm.destroy();
}

// Frame insertion: raw frames into a frame mapping; the zero page into a mixed mapping only
// for reading.
KTEST(vm_insert, insert_pfn_and_mixed)
{
	const unsigned long addr = test_mm::BASE;
	test_mm tm;
	KTEST_ASSERT_TRUE(t, tm.create());
	struct vm_area_struct *pfnmap = tm.add(addr, 2, VM_SHARED_RW | VM_PFNMAP | VM_IO);
	struct vm_area_struct *mixed = tm.add(addr + 0x100000, 2, VM_ANON_RW | VM_MIXEDMAP);
	KTEST_ASSERT_TRUE(t, pfnmap && mixed);
	// A frame past the memory map: no descriptor.
	unsigned long frame = highest_memmap_pfn + 16;
	KTEST_EXPECT_EQ(t, vmf_insert_pfn(pfnmap, addr, frame), (vm_fault_t)VM_FAULT_NOPAGE);
	KTEST_EXPECT_EQ(t, pte_pfn(tm.pte(addr)), frame);
	KTEST_EXPECT_TRUE(t, pte_special(tm.pte(addr)));
	KTEST_EXPECT_EQ(t, vmf_insert_pfn(pfnmap, addr + 2 * PAGE_SIZE, frame),
			(vm_fault_t)VM_FAULT_SIGBUS);

	pfn_t zero = { zero_pfn };
	KTEST_EXPECT_EQ(t, vmf_insert_mixed_mkwrite(mixed, addr + 0x100000, zero),
			(vm_fault_t)VM_FAULT_SIGBUS);
	KTEST_EXPECT_TRUE(t, pte_none(tm.pte(addr + 0x100000)));
	KTEST_EXPECT_EQ(t, vmf_insert_mixed(mixed, addr + 0x100000, zero),
			(vm_fault_t)VM_FAULT_NOPAGE);
	KTEST_EXPECT_EQ(t, pte_pfn(tm.pte(addr + 0x100000)), zero_pfn);
	KTEST_EXPECT_FALSE(t, pte_write(tm.pte(addr + 0x100000)));
	tm.destroy();
}
