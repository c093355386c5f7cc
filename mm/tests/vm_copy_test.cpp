// Page-table copy at fork, between two test address spaces: private pages end up read-only
// on both sides and the first write on either copies or reuses; a page the parent may have
// pinned is copied at once; file pages are shared with their counts; shared file mappings
// without anonymous memory are not copied at all.
#include "mm/tests/vm_file_fixture.h"
#include <orvex/swap.h>
#include <orvex/vmstat.h>

KTEST_SUITE(vm_copy, KTEST_LATE);

namespace {

// The child's record of parent mapping pv, linked into its anon_vma tree and address
// space as fork would make it.
struct vm_area_struct *child_vma(test_mm &child, struct vm_area_struct *pv)
{
	struct vm_area_struct *cv =
		child.add(pv->vm_start, (pv->vm_end - pv->vm_start) / PAGE_SIZE, pv->vm_flags,
			  pv->vm_ops, pv->vm_pgoff);
	if (cv && anon_vma_fork(cv, pv))
		return nullptr;
	return cv;
}

int copy_locked(struct vm_area_struct *cv, struct vm_area_struct *pv) __no_lock_analysis
{
	mmap_write_lock(pv->vm_mm);
	int ret = copy_page_range(cv, pv);
	mmap_write_unlock(pv->vm_mm);
	return ret;
}

struct folio *folio_at(test_mm &tm, unsigned long addr)
{
	pte_t e = tm.pte(addr);
	return pte_present(e) ? page_folio(pfn_to_page(pte_pfn(e))) : nullptr;
}

} // namespace

KTEST(vm_copy, private_pages_become_copy_on_write)
{
	const unsigned long addr = test_mm::BASE;
	test_mm parent, child;
	KTEST_ASSERT_TRUE(t, parent.create() && child.create());
	struct vm_area_struct *pv = parent.add(addr, 4, VM_ANON_RW);
	KTEST_ASSERT_TRUE(t, pv != nullptr);
	for (int i = 0; i < 3; i++) {
		KTEST_ASSERT_EQ(t, parent.fault(addr + i * PAGE_SIZE, FAULT_FLAG_WRITE), 0u);
		memset(parent.data(addr + i * PAGE_SIZE), 0x10 + i, PAGE_SIZE);
	}
	struct vm_area_struct *cv = child_vma(child, pv);
	KTEST_ASSERT_TRUE(t, cv != nullptr);
	unsigned int seq = parent.mm->write_protect_seq.sequence;

	KTEST_ASSERT_EQ(t, copy_locked(cv, pv), 0);
	// Odd only while the copy ran.
	KTEST_EXPECT_EQ(t, parent.mm->write_protect_seq.sequence, seq + 2);
	KTEST_EXPECT_EQ(t, child.rss(MM_ANONPAGES), 3);
	KTEST_EXPECT_EQ(t, parent.rss(MM_ANONPAGES), 3);
	for (int i = 0; i < 3; i++) {
		unsigned long a = addr + i * PAGE_SIZE;
		pte_t pe = parent.pte(a), ce = child.pte(a);
		KTEST_EXPECT_EQ(t, pte_pfn(pe), pte_pfn(ce));
		KTEST_EXPECT_FALSE(t, pte_write(pe));
		KTEST_EXPECT_FALSE(t, pte_write(ce));
		KTEST_EXPECT_FALSE(t, pte_young(ce));
		struct folio *f = folio_at(parent, a);
		KTEST_EXPECT_EQ(t, folio_mapcount(f), 2);
		KTEST_EXPECT_FALSE(t, PageAnonExclusive(&f->page));
	}
	// The untouched page stays untouched in both.
	KTEST_EXPECT_TRUE(t, pte_none(child.pte(addr + 3 * PAGE_SIZE)));

	// The child's first write copies; the parent, left alone with its page, reuses it.
	unsigned long old_pfn = pte_pfn(parent.pte(addr));
	KTEST_EXPECT_EQ(t, child.fault(addr, FAULT_FLAG_WRITE), 0u);
	KTEST_EXPECT_NE(t, pte_pfn(child.pte(addr)), old_pfn);
	KTEST_EXPECT_EQ(t, memchr_inv(child.data(addr), 0x10, PAGE_SIZE), nullptr);
	memset(child.data(addr), 0x99, PAGE_SIZE);
	KTEST_EXPECT_EQ(t, memchr_inv(parent.data(addr), 0x10, PAGE_SIZE), nullptr);
	lru_add_drain_all();
	KTEST_EXPECT_EQ(t, parent.fault(addr, FAULT_FLAG_WRITE), 0u);
	KTEST_EXPECT_EQ(t, pte_pfn(parent.pte(addr)), old_pfn);
	KTEST_EXPECT_TRUE(t, pte_write(parent.pte(addr)));
	child.destroy();
	parent.destroy();
}

KTEST(vm_copy, possibly_pinned_page_is_copied_at_once)
{
	const unsigned long addr = test_mm::BASE;
	test_mm parent, child;
	KTEST_ASSERT_TRUE(t, parent.create() && child.create());
	struct vm_area_struct *pv = parent.add(addr, 2, VM_ANON_RW);
	KTEST_ASSERT_TRUE(t, pv != nullptr);
	KTEST_ASSERT_EQ(t, parent.fault(addr, FAULT_FLAG_WRITE), 0u);
	KTEST_ASSERT_EQ(t, parent.fault(addr + PAGE_SIZE, FAULT_FLAG_WRITE), 0u);
	memset(parent.data(addr), 0x5a, PAGE_SIZE);
	struct vm_area_struct *cv = child_vma(child, pv);
	KTEST_ASSERT_TRUE(t, cv != nullptr);

	// The first page looks pinned (a reference count at the pin bias) in an address space
	// that has pinned pages; the second does not.
	struct folio *pinned = folio_at(parent, addr);
	folio_ref_add(pinned, GUP_PIN_COUNTING_BIAS);
	__set_bit(MMF_HAS_PINNED, &parent.mm->flags);
	int ret = copy_locked(cv, pv);
	folio_ref_sub(pinned, GUP_PIN_COUNTING_BIAS);
	KTEST_ASSERT_EQ(t, ret, 0);

	pte_t pe = parent.pte(addr), ce = child.pte(addr);
	KTEST_EXPECT_NE(t, pte_pfn(pe), pte_pfn(ce));
	KTEST_EXPECT_TRUE(t, pte_write(pe));
	KTEST_EXPECT_TRUE(t, pte_write(ce));
	KTEST_EXPECT_EQ(t, memchr_inv(child.data(addr), 0x5a, PAGE_SIZE), nullptr);
	KTEST_EXPECT_EQ(t, folio_mapcount(pinned), 1);
	KTEST_EXPECT_TRUE(t, PageAnonExclusive(&pinned->page));
	struct folio *copy = folio_at(child, addr);
	KTEST_EXPECT_TRUE(t, PageAnonExclusive(&copy->page));
	KTEST_EXPECT_EQ(t, folio_anon_vma(copy), cv->anon_vma);
	// The page that is not pinned is shared as usual.
	KTEST_EXPECT_EQ(t, pte_pfn(parent.pte(addr + PAGE_SIZE)), pte_pfn(child.pte(addr + PAGE_SIZE)));
	KTEST_EXPECT_FALSE(t, pte_write(parent.pte(addr + PAGE_SIZE)));
	KTEST_EXPECT_EQ(t, child.rss(MM_ANONPAGES), 2);
	child.destroy();
	parent.destroy();
}

KTEST(vm_copy, file_pages_shared_and_shared_mappings_skipped)
{
	const unsigned long addr = test_mm::BASE;
	test_mapping file;
	vm_file = &file;
	test_mm parent, child;
	KTEST_ASSERT_TRUE(t, parent.create() && child.create());

	// A private file mapping with one page read from the cache and one written (copied):
	// both reach the child, the cache page as a file page.
	struct vm_area_struct *pv = add_file_vma(parent, addr, 4, VM_ANON_RW, 0);
	KTEST_ASSERT_TRUE(t, pv != nullptr);
	KTEST_ASSERT_EQ(t, parent.fault(addr, 0), 0u);
	KTEST_ASSERT_EQ(t, parent.fault(addr + PAGE_SIZE, FAULT_FLAG_WRITE), 0u);
	KTEST_ASSERT_TRUE(t, pv->anon_vma != nullptr);
	struct vm_area_struct *cv = child_vma(child, pv);
	KTEST_ASSERT_TRUE(t, cv != nullptr);
	struct folio *cached = folio_at(parent, addr);
	KTEST_ASSERT_EQ(t, copy_locked(cv, pv), 0);
	KTEST_EXPECT_EQ(t, folio_at(child, addr), cached);
	KTEST_EXPECT_EQ(t, folio_mapcount(cached), 2);
	KTEST_EXPECT_EQ(t, child.rss(MM_FILEPAGES), 1);
	KTEST_EXPECT_EQ(t, child.rss(MM_ANONPAGES), 1);
	KTEST_EXPECT_EQ(t, memcmp(child.data(addr + PAGE_SIZE), parent.data(addr + PAGE_SIZE), PAGE_SIZE), 0);

	// A shared file mapping without anonymous memory: its pages fault in again in the child.
	const unsigned long shared = addr + 16 * PAGE_SIZE;
	struct vm_area_struct *ps = add_file_vma(parent, shared, 2,
						 VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD |
							 VM_MAYWRITE | VM_MAYSHARE,
						 0);
	KTEST_ASSERT_TRUE(t, ps != nullptr);
	KTEST_ASSERT_EQ(t, parent.fault(shared, 0), 0u);
	KTEST_ASSERT_TRUE(t, ps->anon_vma == nullptr);
	struct vm_area_struct *cs = child_vma(child, ps);
	KTEST_ASSERT_TRUE(t, cs != nullptr);
	KTEST_ASSERT_EQ(t, copy_locked(cs, ps), 0);
	KTEST_EXPECT_TRUE(t, pte_none(child.pte(shared)));
	KTEST_EXPECT_EQ(t, child.rss(MM_FILEPAGES), 1);

	remove_file_vma(cs);
	remove_file_vma(cv);
	child.destroy();
	remove_file_vma(ps);
	remove_file_vma(pv);
	parent.destroy();
	vm_file = nullptr;
}
