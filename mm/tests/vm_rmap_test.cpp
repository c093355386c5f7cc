// Reverse mapping: anon_vma reuse across forks, walks over every mapping of a folio,
// unmapping, the referenced test and write-protecting shared file mappings for cleaning.
#include "mm/tests/vm_file_fixture.h"
#include <orvex/swap.h>

KTEST_SUITE(vm_rmap, KTEST_LATE);

namespace {

// A mapping record outside any address space, for anon_vma hierarchy tests.
struct vm_area_struct *loose_vma(struct mm_struct *mm)
{
	struct vm_area_struct *vma = vm_area_alloc(mm);
	if (vma) {
		vma->vm_start = test_mm::BASE;
		vma->vm_end = test_mm::BASE + PAGE_SIZE;
		vma->vm_pgoff = test_mm::BASE >> PAGE_SHIFT;
	}
	return vma;
}

// Gives dst a write-protected mapping at daddr of the anonymous page src maps at saddr.
bool share_anon(test_mm &src, unsigned long saddr, test_mm &dst, struct vm_area_struct *dvma,
		unsigned long daddr) __no_lock_analysis
{
	pte_t *sp = src.pte_ptr(saddr);
	if (!sp || !pte_present(*sp))
		return false;
	struct page *page = pfn_to_page(pte_pfn(*sp));
	spinlock_t *ptl;
	pte_t *dp = __get_locked_pte(dst.mm, daddr, &ptl);
	if (!dp)
		return false;
	folio_get(page_folio(page));
	ClearPageAnonExclusive(page);
	folio_add_anon_rmap_ptes(page_folio(page), page, 1, dvma, daddr, RMAP_NONE);
	pte_t e = pte_wrprotect(ptep_get(sp));
	set_pte(sp, e);
	set_pte(dp, e);
	inc_mm_counter(dst.mm, MM_ANONPAGES);
	pte_unmap_unlock(dp, ptl);
	return true;
}

struct walk_seen {
	unsigned int n;
	unsigned long addrs[4];
};

bool record_one(struct folio *, struct vm_area_struct *, unsigned long addr, void *arg)
{
	auto *s = (walk_seen *)arg;
	if (s->n < 4)
		s->addrs[s->n] = addr;
	s->n++;
	return true;
}

walk_seen walk(struct folio *folio)
{
	walk_seen seen = {};
	struct rmap_walk_control rwc = {};
	rwc.arg = &seen;
	rwc.rmap_one = record_one;
	rmap_walk(folio, &rwc);
	return seen;
}

bool seen_addr(const walk_seen &s, unsigned long addr)
{
	for (unsigned int i = 0; i < s.n && i < 4; i++)
		if (s.addrs[i] == addr)
			return true;
	return false;
}

} // namespace

// An anon_vma none of whose own mappings is left, with one child, is reused by a fork below
// it; a root, or one still serving a mapping, never is.
KTEST(vm_rmap, anon_vma_clone_reuse)
{
	test_mm tm;
	KTEST_ASSERT_TRUE(t, tm.create());
	struct vm_area_struct *p = loose_vma(tm.mm), *c = loose_vma(tm.mm), *g = loose_vma(tm.mm),
			      *h = loose_vma(tm.mm), *c2 = loose_vma(tm.mm);
	KTEST_ASSERT_TRUE(t, p && c && g && h && c2);
	long base = anon_vma_count();
	KTEST_ASSERT_EQ(t, __anon_vma_prepare(p), 0);
	struct anon_vma *root = p->anon_vma;
	KTEST_ASSERT_EQ(t, anon_vma_fork(c, p), 0);
	struct anon_vma *middle = c->anon_vma;
	KTEST_EXPECT_NE(t, middle, root);
	KTEST_EXPECT_EQ(t, middle->root, root);
	KTEST_ASSERT_EQ(t, anon_vma_fork(g, c), 0);
	KTEST_EXPECT_NE(t, g->anon_vma, middle); // middle still serves c
	KTEST_EXPECT_EQ(t, anon_vma_count(), base + 3);

	// c goes away: middle keeps g's chain, no mapping of its own and one child.
	unlink_anon_vmas(c);
	KTEST_EXPECT_EQ(t, middle->num_active_vmas, 0u);
	KTEST_EXPECT_EQ(t, middle->num_children, 1u);
	KTEST_ASSERT_EQ(t, anon_vma_fork(h, g), 0);
	KTEST_EXPECT_EQ(t, h->anon_vma, middle);
	KTEST_EXPECT_EQ(t, middle->num_active_vmas, 1u);
	KTEST_EXPECT_EQ(t, anon_vma_count(), base + 3);
	// A fork of the root's own mapping gets a new one.
	KTEST_ASSERT_EQ(t, anon_vma_fork(c2, p), 0);
	KTEST_EXPECT_NE(t, c2->anon_vma, root);
	KTEST_EXPECT_EQ(t, anon_vma_count(), base + 4);

	struct vm_area_struct *all[] = { c2, h, g, p };
	for (auto *v : all)
		unlink_anon_vmas(v);
	KTEST_EXPECT_EQ(t, anon_vma_count(), base);
	struct vm_area_struct *records[] = { c, c2, g, h, p };
	for (auto *v : records)
		vm_area_free(v);
	tm.destroy();
}

// A folio mapped by a parent and two forked children is found at exactly those three
// addresses; after one child's teardown, at two.
KTEST(vm_rmap, walk_parent_and_children)
{
	const unsigned long pa = test_mm::BASE, ba = test_mm::BASE + 0x200000,
			    ca = test_mm::BASE + 0x400000;
	test_mm a, b, c;
	KTEST_ASSERT_TRUE(t, a.create() && b.create() && c.create());
	struct vm_area_struct *va = a.add(pa, 1, VM_ANON_RW);
	struct vm_area_struct *vb = b.add(ba, 1, VM_ANON_RW);
	struct vm_area_struct *vc = c.add(ca, 1, VM_ANON_RW);
	KTEST_ASSERT_TRUE(t, va && vb && vc);
	vb->vm_pgoff = vc->vm_pgoff = va->vm_pgoff;
	KTEST_ASSERT_EQ(t, a.fault(pa, FAULT_FLAG_WRITE), 0u);
	KTEST_ASSERT_EQ(t, anon_vma_fork(vb, va), 0);
	KTEST_ASSERT_EQ(t, anon_vma_fork(vc, va), 0);
	KTEST_ASSERT_TRUE(t, share_anon(a, pa, b, vb, ba) && share_anon(a, pa, c, vc, ca));
	struct folio *folio = page_folio(pfn_to_page(pte_pfn(a.pte(pa))));
	folio_get(folio);
	KTEST_EXPECT_EQ(t, folio_mapcount(folio), 3);

	walk_seen s = walk(folio);
	KTEST_EXPECT_EQ(t, s.n, 3u);
	KTEST_EXPECT_TRUE(t, seen_addr(s, pa) && seen_addr(s, ba) && seen_addr(s, ca));
	c.destroy();
	s = walk(folio);
	KTEST_EXPECT_EQ(t, s.n, 2u);
	KTEST_EXPECT_TRUE(t, seen_addr(s, pa) && seen_addr(s, ba));
	KTEST_EXPECT_EQ(t, folio_mapcount(folio), 2);
	folio_put(folio);
	b.destroy();
	a.destroy();
}

// Unmapping a lazily freed anonymous folio drops it; written again, it is kept mapped and
// made swap-backed again.
KTEST(vm_rmap, try_to_unmap_lazy_free)
{
	const unsigned long addr = test_mm::BASE;
	test_mm tm;
	KTEST_ASSERT_TRUE(t, tm.create());
	KTEST_ASSERT_TRUE(t, tm.add(addr, 2, VM_ANON_RW) != nullptr);
	for (unsigned long i = 0; i < 2; i++) {
		unsigned long a = addr + i * PAGE_SIZE;
		KTEST_ASSERT_EQ(t, tm.fault(a, FAULT_FLAG_WRITE), 0u);
		lru_add_drain_all();
		pte_t *p = tm.pte_ptr(a);
		struct folio *folio = page_folio(pfn_to_page(pte_pfn(*p)));
		// What lazy freeing leaves: a clean entry of a folio that is not swap-backed.
		set_pte(p, pte_mkclean(*p));
		folio_clear_swapbacked(folio);
		folio_clear_dirty(folio);
		bool written_again = i == 1;
		if (written_again)
			set_pte(p, pte_mkdirty(*p));
		folio_get(folio);
		folio_lock(folio);
		try_to_unmap(folio, TTU_BATCH_FLUSH);
		try_to_unmap_flush();
		folio_unlock(folio);
		if (written_again) {
			KTEST_EXPECT_TRUE(t, pte_present(tm.pte(a)));
			KTEST_EXPECT_TRUE(t, folio_test_swapbacked(folio));
			KTEST_EXPECT_EQ(t, folio_mapcount(folio), 1);
		} else {
			KTEST_EXPECT_TRUE(t, pte_none(tm.pte(a)));
			KTEST_EXPECT_FALSE(t, folio_mapped(folio));
			KTEST_EXPECT_EQ(t, folio_ref_count(folio), 1);
		}
		folio_put(folio);
	}
	KTEST_EXPECT_EQ(t, tm.rss(MM_ANONPAGES), 1);
	tm.destroy();
}

namespace {

constexpr unsigned long VM_SHARED_RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_SHARED |
				       VM_MAYSHARE;

} // namespace

// A file folio locked by someone else counts as referenced without a walk; unlocked, the walk
// finds the accessed bit once and clears it.
KTEST(vm_rmap, folio_referenced_file)
{
	const unsigned long addr = test_mm::BASE;
	test_mapping file;
	vm_file = &file;
	test_mm tm;
	KTEST_ASSERT_TRUE(t, tm.create());
	struct vm_area_struct *vma = add_file_vma(tm, addr, 1, VM_ANON_RW, 0);
	KTEST_ASSERT_TRUE(t, vma != nullptr);
	KTEST_ASSERT_EQ(t, tm.fault(addr, 0), 0u);
	pte_t *p = tm.pte_ptr(addr);
	set_pte(p, pte_mkyoung(*p));
	struct folio *folio = page_folio(pfn_to_page(pte_pfn(*p)));
	unsigned long flags = 0;

	folio_lock(folio);
	KTEST_EXPECT_EQ(t, folio_referenced(folio, 0, nullptr, &flags), 1);
	KTEST_EXPECT_TRUE(t, pte_young(*p)); // not walked
	folio_unlock(folio);
	KTEST_EXPECT_EQ(t, folio_referenced(folio, 0, nullptr, &flags), 1);
	KTEST_EXPECT_FALSE(t, pte_young(*p));
	KTEST_EXPECT_EQ(t, flags & VM_READ, VM_READ);
	KTEST_EXPECT_EQ(t, folio_referenced(folio, 0, nullptr, &flags), 0);
	remove_file_vma(vma);
	tm.destroy();
	vm_file = nullptr;
}

// Cleaning a dirty folio write-protects and cleans every shared mapping of it, and leaves a
// private one alone.
KTEST(vm_rmap, folio_mkclean_shared)
{
	const unsigned long addr = test_mm::BASE;
	test_mapping file;
	vm_file = &file;
	test_mm a, b, c;
	KTEST_ASSERT_TRUE(t, a.create() && b.create() && c.create());
	struct vm_area_struct *va = add_file_vma(a, addr, 1, VM_SHARED_RW, 0);
	struct vm_area_struct *vb = add_file_vma(b, addr, 1, VM_SHARED_RW, 0);
	struct vm_area_struct *vc = add_file_vma(c, addr, 1, VM_ANON_RW, 0);
	KTEST_ASSERT_TRUE(t, va && vb && vc);
	KTEST_ASSERT_EQ(t, a.fault(addr, FAULT_FLAG_WRITE), 0u);
	KTEST_ASSERT_EQ(t, b.fault(addr, FAULT_FLAG_WRITE), 0u);
	KTEST_ASSERT_EQ(t, c.fault(addr, 0), 0u);
	KTEST_EXPECT_TRUE(t, pte_write(a.pte(addr)) && pte_dirty(a.pte(addr)));
	struct folio *folio = page_folio(pfn_to_page(pte_pfn(a.pte(addr))));
	KTEST_EXPECT_EQ(t, pte_pfn(b.pte(addr)), folio_pfn(folio));
	KTEST_EXPECT_TRUE(t, folio_test_dirty(folio));

	folio_lock(folio);
	KTEST_EXPECT_EQ(t, folio_mkclean(folio), 2);
	folio_unlock(folio);
	test_mm *shared[] = { &a, &b };
	for (test_mm *m : shared) {
		KTEST_EXPECT_FALSE(t, pte_write(m->pte(addr)));
		KTEST_EXPECT_FALSE(t, pte_dirty(m->pte(addr)));
	}
	KTEST_EXPECT_TRUE(t, pte_present(c.pte(addr)));
	struct vm_area_struct *vmas[] = { va, vb, vc };
	for (auto *v : vmas)
		remove_file_vma(v);
	c.destroy();
	b.destroy();
	a.destroy();
	vm_file = nullptr;
}
