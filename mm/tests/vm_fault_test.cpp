// The fault core on hand-made address spaces: anonymous memory (zero page, then a private
// page), copy-on-write between address spaces sharing an anon_vma hierarchy, file pages
// from a fault operation, stack growth, and the fault-around setting.
#include "mm/tests/vm_file_fixture.h"
#include <orvex/errno.h>
#include <orvex/vmstat.h>

KTEST_SUITE(vm_fault, KTEST_LATE);

namespace {

// Gives dst the write-protected mapping src has of the anonymous page at addr, as fork does.
bool share_anon_pte(test_mm &src, test_mm &dst, struct vm_area_struct *dvma, unsigned long addr)
	__no_lock_analysis
{
	pte_t *sp = src.pte_ptr(addr);
	if (!sp || !pte_present(*sp))
		return false;
	struct page *page = pfn_to_page(pte_pfn(*sp));
	struct folio *folio = page_folio(page);
	spinlock_t *ptl;
	pte_t *dp = __get_locked_pte(dst.mm, addr, &ptl);
	if (!dp)
		return false;
	folio_get(folio);
	ClearPageAnonExclusive(page);
	folio_add_anon_rmap_ptes(folio, page, 1, dvma, addr, RMAP_NONE);
	pte_t e = pte_wrprotect(ptep_get(sp));
	set_pte(sp, e);
	set_pte(dp, e);
	inc_mm_counter(dst.mm, MM_ANONPAGES);
	pte_unmap_unlock(dp, ptl);
	return true;
}

} // namespace

// The first read of each untouched page maps the zero page; the first write replaces it with
// a zeroed private page. Each fault is one minor fault of the faulting task.
KTEST(vm_fault, anonymous_zero_then_private)
{
	constexpr unsigned long N = 64;
	test_mm tm;
	KTEST_ASSERT_TRUE(t, tm.create());
	KTEST_ASSERT_TRUE(t, tm.add(test_mm::BASE, N, VM_ANON_RW) != nullptr);
	unsigned long flt = get_current()->min_flt;

	for (unsigned long i = 0; i < N; i++)
		KTEST_EXPECT_EQ(t, tm.fault(test_mm::BASE + i * PAGE_SIZE, FAULT_FLAG_USER), 0u);
	KTEST_EXPECT_EQ(t, get_current()->min_flt - flt, N);
	unsigned int zero = 0;
	for (unsigned long i = 0; i < N; i++) {
		pte_t e = tm.pte(test_mm::BASE + i * PAGE_SIZE);
		if (pte_present(e) && pte_pfn(e) == zero_pfn && !pte_write(e) &&
		    *tm.data(test_mm::BASE + i * PAGE_SIZE) == 0)
			zero++;
	}
	KTEST_EXPECT_EQ(t, zero, (unsigned int)N);
	KTEST_EXPECT_EQ(t, tm.rss(MM_ANONPAGES), 0);

	for (unsigned long i = 0; i < N; i++)
		KTEST_EXPECT_EQ(t, tm.fault(test_mm::BASE + i * PAGE_SIZE,
					    FAULT_FLAG_USER | FAULT_FLAG_WRITE), 0u);
	KTEST_EXPECT_EQ(t, get_current()->min_flt - flt, 2 * N);
	unsigned int fresh = 0;
	for (unsigned long i = 0; i < N; i++) {
		pte_t e = tm.pte(test_mm::BASE + i * PAGE_SIZE);
		const unsigned char *d = tm.data(test_mm::BASE + i * PAGE_SIZE);
		bool zeroed = d && !memchr_inv(d, 0, PAGE_SIZE);
		if (pte_pfn(e) != zero_pfn && pte_write(e) && pte_dirty(e) && zeroed)
			fresh++;
	}
	KTEST_EXPECT_EQ(t, fresh, (unsigned int)N);
	KTEST_EXPECT_EQ(t, tm.rss(MM_ANONPAGES), (long)N);
	tm.destroy();
}

// Two address spaces sharing an anon_vma hierarchy, each with the page write-protected: the
// writer gets a private copy of the old bytes, the other keeps the old page; the last
// mapper then reuses its page without copying.
KTEST(vm_fault, cow_between_address_spaces)
{
	const unsigned long addr = test_mm::BASE;
	test_mm a, b;
	KTEST_ASSERT_TRUE(t, a.create() && b.create());
	struct vm_area_struct *va = a.add(addr, 1, VM_ANON_RW);
	struct vm_area_struct *vb = b.add(addr, 1, VM_ANON_RW);
	KTEST_ASSERT_TRUE(t, va && vb);
	KTEST_ASSERT_EQ(t, a.fault(addr, FAULT_FLAG_WRITE), 0u);
	memset(a.data(addr), 0xaa, PAGE_SIZE);
	KTEST_ASSERT_EQ(t, anon_vma_fork(vb, va), 0);
	KTEST_EXPECT_EQ(t, vb->anon_vma->root, va->anon_vma);
	KTEST_ASSERT_TRUE(t, share_anon_pte(a, b, vb, addr));
	unsigned long old_pfn = pte_pfn(a.pte(addr));

	KTEST_EXPECT_EQ(t, b.fault(addr, FAULT_FLAG_WRITE), 0u);
	KTEST_EXPECT_NE(t, pte_pfn(b.pte(addr)), old_pfn);
	KTEST_EXPECT_TRUE(t, pte_write(b.pte(addr)));
	KTEST_EXPECT_EQ(t, memchr_inv(b.data(addr), 0xaa, PAGE_SIZE), nullptr);
	memset(b.data(addr), 0xbb, PAGE_SIZE);
	KTEST_EXPECT_EQ(t, pte_pfn(a.pte(addr)), old_pfn);
	KTEST_EXPECT_EQ(t, memchr_inv(a.data(addr), 0xaa, PAGE_SIZE), nullptr);
	// The copy went to the writer's own anon_vma.
	struct folio *copy = page_folio(pfn_to_page(pte_pfn(b.pte(addr))));
	KTEST_EXPECT_EQ(t, folio_anon_vma(copy), vb->anon_vma);

	// Only a still maps the old page: its write reuses it (once no per-CPU LRU batch holds
	// a reference).
	lru_add_drain_all();
	unsigned long reuse = *__vm_event_slot(PGREUSE);
	KTEST_EXPECT_EQ(t, a.fault(addr, FAULT_FLAG_WRITE), 0u);
	KTEST_EXPECT_EQ(t, pte_pfn(a.pte(addr)), old_pfn);
	KTEST_EXPECT_TRUE(t, pte_write(a.pte(addr)));
	KTEST_EXPECT_EQ(t, *__vm_event_slot(PGREUSE), reuse + 1);
	b.destroy();
	a.destroy();
}

// Page-cache folios are mapped read-only and counted as file pages; a private write copies
// the page, leaving the cache untouched.
KTEST(vm_fault, file_read_then_private_write)
{
	const unsigned long addr = test_mm::BASE;
	test_mapping file;
	vm_file = &file;
	test_mm tm;
	KTEST_ASSERT_TRUE(t, tm.create());
	KTEST_ASSERT_TRUE(t, tm.add(addr, 4, VM_ANON_RW, &vm_file_ops, 0) != nullptr);

	KTEST_EXPECT_EQ(t, tm.fault(addr + PAGE_SIZE, 0), 0u);
	pte_t e = tm.pte(addr + PAGE_SIZE);
	struct folio *cached = __filemap_get_folio(&file.mapping, 1, 0, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR_OR_NULL(cached));
	KTEST_EXPECT_EQ(t, pte_pfn(e), folio_pfn(cached));
	KTEST_EXPECT_FALSE(t, pte_write(e));
	KTEST_EXPECT_EQ(t, folio_mapcount(cached), 1);
	KTEST_EXPECT_EQ(t, tm.rss(MM_FILEPAGES), 1);

	KTEST_EXPECT_EQ(t, tm.fault(addr + PAGE_SIZE, FAULT_FLAG_WRITE), 0u);
	e = tm.pte(addr + PAGE_SIZE);
	KTEST_EXPECT_NE(t, pte_pfn(e), folio_pfn(cached));
	KTEST_EXPECT_TRUE(t, pte_write(e));
	KTEST_EXPECT_EQ(t, memcmp(tm.data(addr + PAGE_SIZE), folio_address(cached), PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, folio_mapcount(cached), 0);
	KTEST_EXPECT_EQ(t, tm.rss(MM_FILEPAGES), 0);
	KTEST_EXPECT_EQ(t, tm.rss(MM_ANONPAGES), 1);

	// A first write to an untouched page copies straight from the cache.
	KTEST_EXPECT_EQ(t, tm.fault(addr + 2 * PAGE_SIZE, FAULT_FLAG_WRITE), 0u);
	struct folio *second = __filemap_get_folio(&file.mapping, 2, 0, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR_OR_NULL(second));
	KTEST_EXPECT_EQ(t, memcmp(tm.data(addr + 2 * PAGE_SIZE), folio_address(second), PAGE_SIZE),
			0);
	KTEST_EXPECT_EQ(t, tm.rss(MM_ANONPAGES), 2);
	folio_put(second);
	folio_put(cached);
	tm.destroy();
	vm_file = nullptr;
}

// A fault just below a stack mapping grows it and returns it with the lock held for
// reading; a fault below an ordinary mapping finds nothing. The ordinary mapping sits more
// than the stack's guard gap below.
KTEST(vm_fault, stack_grows_down) __no_lock_analysis
{
	const unsigned long top = test_mm::BASE + 1024 * PAGE_SIZE;
	test_mm tm;
	KTEST_ASSERT_TRUE(t, tm.create());
	struct vm_area_struct *stack = tm.add(top - 4 * PAGE_SIZE, 4, VM_ANON_RW | VM_GROWSDOWN);
	KTEST_ASSERT_TRUE(t, tm.add(test_mm::BASE, 4, VM_ANON_RW) != nullptr);
	KTEST_ASSERT_TRUE(t, stack != nullptr);

	struct vm_area_struct *vma = lock_mm_and_find_vma(tm.mm, top - 6 * PAGE_SIZE + 8, nullptr);
	KTEST_EXPECT_EQ(t, vma, stack);
	KTEST_EXPECT_EQ(t, stack->vm_start, top - 6 * PAGE_SIZE);
	if (vma) {
		KTEST_EXPECT_EQ(t, handle_mm_fault(vma, top - 6 * PAGE_SIZE, FAULT_FLAG_WRITE, nullptr), 0u);
		mmap_read_unlock(tm.mm);
	}
	KTEST_EXPECT_EQ(t, lock_mm_and_find_vma(tm.mm, test_mm::BASE - PAGE_SIZE, nullptr), nullptr);
	tm.destroy();
}

// The lock-free lookup refuses a mapping that the mmap_lock writer marked.
KTEST(vm_fault, vma_lock_refuses_marked_mapping) __no_lock_analysis
{
	test_mm tm;
	KTEST_ASSERT_TRUE(t, tm.create());
	struct vm_area_struct *vma = tm.add(test_mm::BASE, 2, VM_ANON_RW);
	KTEST_ASSERT_TRUE(t, vma != nullptr);
	struct vm_area_struct *got = lock_vma_under_rcu(tm.mm, test_mm::BASE + 100);
	KTEST_EXPECT_EQ(t, got, vma);
	if (got) {
		KTEST_EXPECT_EQ(t, handle_mm_fault(got, test_mm::BASE, FAULT_FLAG_VMA_LOCK | FAULT_FLAG_WRITE,
						   nullptr), 0u);
		vma_end_read(got);
	}
	KTEST_EXPECT_EQ(t, lock_vma_under_rcu(tm.mm, test_mm::BASE + 2 * PAGE_SIZE), nullptr);
	mmap_write_lock(tm.mm);
	vma_start_write(vma);
	KTEST_EXPECT_EQ(t, lock_vma_under_rcu(tm.mm, test_mm::BASE), nullptr);
	mmap_write_unlock(tm.mm);
	got = lock_vma_under_rcu(tm.mm, test_mm::BASE);
	KTEST_EXPECT_EQ(t, got, vma);
	if (got)
		vma_end_read(got);
	tm.destroy();
}

// Writes to the fault-around setting: byte counts round down to a power of two of pages, at
// least one, at most 512.
KTEST(vm_fault, fault_around_bytes_setter)
{
	static const struct {
		unsigned long bytes;
		int ret;
		unsigned long pages;
	} cases[] = {
		{ 8192, 0, 2 },
		{ 12288, 0, 2 },
		{ 0, 0, 1 },
		{ 2UL << 20, 0, 512 },
		{ (2UL << 20) + 4096, -EINVAL, 512 },
		{ 65536, 0, 16 },
	};
	unsigned long saved = fault_around_bytes_get();
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, fault_around_bytes_set(c.bytes), c.ret);
		KTEST_EXPECT_EQ(t, fault_around_bytes_get(), c.pages * PAGE_SIZE);
	}
	fault_around_bytes_set(saved);
}

// The saved-dirty shift: a dirty value without the writable bit moves its dirty bit to bit
// 58; writable or clean values, and every other bit, stay as they are; making the value
// writable again gives the dirty bit back.
KTEST(vm_fault, saved_dirty_shift)
{
	constexpr pteval_t frame = 0x123456000UL, P = _PAGE_PRESENT, A = _PAGE_ACCESSED;
	static const struct {
		pteval_t in, out;
	} cases[] = {
		{ frame | P | A | _PAGE_DIRTY, frame | P | A | _PAGE_SAVED_DIRTY },
		{ frame | P | _PAGE_RW | _PAGE_DIRTY, frame | P | _PAGE_RW | _PAGE_DIRTY },
		{ frame | P | A, frame | P | A },
		{ frame | P | _PAGE_DIRTY | _PAGE_SAVED_DIRTY, frame | P | _PAGE_SAVED_DIRTY },
	};
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, mksaveddirty_shift(c.in), c.out);
		pteval_t back = pte_val(pte_mkwrite_novma(__pte(c.out)));
		pteval_t dirty = c.in & (_PAGE_DIRTY | _PAGE_SAVED_DIRTY) ? _PAGE_DIRTY : 0;
		KTEST_EXPECT_EQ(t, __clear_saveddirty(back),
				(c.in & ~_PAGE_SAVED_DIRTY) | _PAGE_RW | dirty);
	}
}
