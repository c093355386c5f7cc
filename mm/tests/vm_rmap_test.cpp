// Reverse mapping: anon_vma reuse across forks, walks over every mapping of a folio,
// unmapping, the referenced test and write-protecting shared file mappings for cleaning.
#include "mm/tests/vm_file_fixture.h"
#include <orvex/cpumask.h>
#include <orvex/mmu_notifier.h>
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

namespace {

// A secondary MMU that records what it is told: the ranges announced before page-table
// changes, the accessed-bit queries and the whole-TLB invalidations.
struct recording_mmu {
	struct mmu_notifier mn;
	spinlock_t lock;
	unsigned int starts;
	struct {
		int event;
		unsigned long start, end;
	} seen[8];
	unsigned int young_calls;
	unsigned long young_start, young_end;
	unsigned int tlb_calls;
	unsigned long tlb_start, tlb_end;
};

recording_mmu *as_recorder(struct mmu_notifier *mn) { return container_of(mn, recording_mmu, mn); }

int record_start(struct mmu_notifier *mn, const struct mmu_notifier_range *range)
{
	recording_mmu *r = as_recorder(mn);
	spin_lock(&r->lock);
	if (r->starts < 8)
		r->seen[r->starts] = { range->event, range->start, range->end };
	r->starts++;
	spin_unlock(&r->lock);
	return 0;
}

int record_young(struct mmu_notifier *mn, struct mm_struct *, unsigned long start,
		 unsigned long end)
{
	recording_mmu *r = as_recorder(mn);
	r->young_calls++;
	r->young_start = start;
	r->young_end = end;
	return 0;
}

void record_tlbs(struct mmu_notifier *mn, struct mm_struct *, unsigned long start,
		 unsigned long end)
{
	recording_mmu *r = as_recorder(mn);
	r->tlb_calls++;
	r->tlb_start = start;
	r->tlb_end = end;
}

constexpr struct mmu_notifier_ops recording_ops = {
	.release = nullptr,
	.clear_flush_young = record_young,
	.clear_young = nullptr,
	.test_young = nullptr,
	.invalidate_range_start = record_start,
	.invalidate_range_end = nullptr,
	.arch_invalidate_secondary_tlbs = nullptr,
	.alloc_notifier = nullptr,
	.free_notifier = nullptr,
};

// Secondary-TLB invalidation excludes the start and end operations.
constexpr struct mmu_notifier_ops tlb_recording_ops = {
	.release = nullptr,
	.clear_flush_young = nullptr,
	.clear_young = nullptr,
	.test_young = nullptr,
	.invalidate_range_start = nullptr,
	.invalidate_range_end = nullptr,
	.arch_invalidate_secondary_tlbs = record_tlbs,
	.alloc_notifier = nullptr,
	.free_notifier = nullptr,
};

void init_recorder(recording_mmu &r, const struct mmu_notifier_ops *ops)
{
	r = {};
	spin_lock_init(&r.lock);
	r.mn.ops = ops;
}

struct folio *folio_at(test_mm &tm, unsigned long addr)
{
	return page_folio(pfn_to_page(pte_pfn(tm.pte(addr))));
}

} // namespace

// Each reverse-map change is announced to the address space's secondary MMUs over the page
// it changes: a copy-on-write break and an unmap as a clear, cleaning as a protection
// change; the accessed-bit test asks them of the same page.
KTEST(vm_rmap, secondary_mmus_hear_rmap_changes)
{
	const unsigned long cow = test_mm::BASE, ro = test_mm::BASE + PAGE_SIZE,
			    shared = test_mm::BASE + 0x200000;
	test_mapping file;
	vm_file = &file;
	test_mm tm;
	KTEST_ASSERT_TRUE(t, tm.create());
	struct vm_area_struct *priv = add_file_vma(tm, cow, 2, VM_ANON_RW, 0);
	struct vm_area_struct *shr = add_file_vma(tm, shared, 1, VM_SHARED_RW, 2);
	KTEST_ASSERT_TRUE(t, priv && shr);
	KTEST_ASSERT_EQ(t, tm.fault(cow, 0), 0u);
	KTEST_ASSERT_EQ(t, tm.fault(ro, 0), 0u);
	KTEST_ASSERT_EQ(t, tm.fault(shared, FAULT_FLAG_WRITE), 0u);
	recording_mmu r;
	init_recorder(r, &recording_ops);
	KTEST_ASSERT_EQ(t, mmu_notifier_register(&r.mn, tm.mm), 0);

	// The private file page is copied on write.
	KTEST_EXPECT_EQ(t, tm.fault(cow, FAULT_FLAG_WRITE), 0u);
	KTEST_EXPECT_TRUE(t, folio_test_anon(folio_at(tm, cow)));
	// The read-only file page is unmapped.
	struct folio *f = folio_at(tm, ro);
	folio_get(f);
	folio_lock(f);
	try_to_unmap(f, TTU_SYNC);
	folio_unlock(f);
	KTEST_EXPECT_TRUE(t, pte_none(tm.pte(ro)));
	folio_put(f);
	// The dirty shared page is cleaned, then aged.
	f = folio_at(tm, shared);
	folio_lock(f);
	KTEST_EXPECT_EQ(t, folio_mkclean(f), 1);
	unsigned long flags;
	folio_referenced(f, 1, nullptr, &flags);
	folio_unlock(f);

	static const struct {
		int event;
		unsigned long start;
	} want[] = {
		{ MMU_NOTIFY_CLEAR, cow },
		{ MMU_NOTIFY_CLEAR, ro },
		{ MMU_NOTIFY_PROTECTION_PAGE, shared },
	};
	KTEST_EXPECT_EQ(t, r.starts, 3u);
	for (unsigned int i = 0; i < 3 && i < r.starts; i++) {
		KTEST_EXPECT_EQ(t, r.seen[i].event, want[i].event);
		KTEST_EXPECT_EQ(t, r.seen[i].start, want[i].start);
		KTEST_EXPECT_EQ(t, r.seen[i].end, want[i].start + PAGE_SIZE);
	}
	KTEST_EXPECT_EQ(t, r.young_calls, 1u);
	KTEST_EXPECT_EQ(t, r.young_start, shared);
	KTEST_EXPECT_EQ(t, r.young_end, shared + PAGE_SIZE);
	mmu_notifier_unregister(&r.mn, tm.mm);
	remove_file_vma(priv);
	remove_file_vma(shr);
	tm.destroy();
	vm_file = nullptr;
}

namespace {

// Another online processor than this one, or nr_cpu_ids.
unsigned int other_cpu()
{
	return cpumask_any_but(cpu_online_mask, (unsigned int)raw_smp_processor_id());
}

int batch_pending(struct mm_struct *mm) { return atomic_read(&mm->tlb_flush_batched) & 0x7fff; }
int batch_flushed(struct mm_struct *mm) { return atomic_read(&mm->tlb_flush_batched) >> 16; }

} // namespace

// An unmap asked to batch its flush, in an address space another processor may hold,
// clears the entry and leaves the flush owed: the task's batch names that processor, the
// address space counts one pending flush, its secondary MMUs drop everything; the batch's
// flush settles it, and a page-table change catches up on the count. A dirty entry makes
// the batch one that must be flushed before writeback. Alone on this processor the unmap
// flushes at once.
KTEST(vm_rmap, batched_unmap_flush)
{
	unsigned int other = other_cpu();
	KTEST_ASSERT_TRUE(t, other < nr_cpu_ids);
	const unsigned long addr = test_mm::BASE;
	test_mapping file;
	vm_file = &file;
	test_mm tm;
	KTEST_ASSERT_TRUE(t, tm.create());
	struct vm_area_struct *vma = add_file_vma(tm, addr, 3, VM_SHARED_RW, 0);
	KTEST_ASSERT_TRUE(t, vma != nullptr);
	for (unsigned long i = 0; i < 3; i++)
		KTEST_ASSERT_EQ(t, tm.fault(addr + i * PAGE_SIZE, i == 1 ? (unsigned int)FAULT_FLAG_WRITE : 0u), 0u);
	recording_mmu r;
	init_recorder(r, &tlb_recording_ops);
	KTEST_ASSERT_EQ(t, mmu_notifier_register(&r.mn, tm.mm), 0);
	struct tlbflush_unmap_batch *ubc = &get_current()->tlb_ubc;
	KTEST_ASSERT_TRUE(t, !ubc->flush_required);

	auto unmap = [&](unsigned long a) {
		struct folio *f = folio_at(tm, a);
		folio_get(f);
		folio_lock(f);
		try_to_unmap(f, TTU_BATCH_FLUSH);
		folio_unlock(f);
		folio_put(f);
	};

	// Only this processor: nothing deferred.
	cpumask_clear(mm_cpumask(tm.mm));
	unmap(addr + 2 * PAGE_SIZE);
	KTEST_EXPECT_TRUE(t, pte_none(tm.pte(addr + 2 * PAGE_SIZE)));
	KTEST_EXPECT_FALSE(t, ubc->flush_required);
	KTEST_EXPECT_EQ(t, atomic_read(&tm.mm->tlb_flush_batched), 0);

	cpumask_set_cpu(other, mm_cpumask(tm.mm));
	unmap(addr);
	KTEST_EXPECT_TRUE(t, pte_none(tm.pte(addr)));
	KTEST_EXPECT_TRUE(t, ubc->flush_required);
	KTEST_EXPECT_FALSE(t, ubc->writable);
	KTEST_EXPECT_TRUE(t, cpumask_test_cpu(other, &ubc->arch.cpumask));
	KTEST_EXPECT_EQ(t, batch_pending(tm.mm), 1);
	KTEST_EXPECT_EQ(t, batch_flushed(tm.mm), 0);
	KTEST_EXPECT_EQ(t, r.tlb_calls, 1u);
	KTEST_EXPECT_EQ(t, r.tlb_start, 0UL);
	KTEST_EXPECT_EQ(t, r.tlb_end, -1UL);
	// A clean batch need not be flushed before writeback.
	try_to_unmap_flush_dirty();
	KTEST_EXPECT_TRUE(t, ubc->flush_required);

	unmap(addr + PAGE_SIZE); // the dirty one
	KTEST_EXPECT_TRUE(t, ubc->writable);
	KTEST_EXPECT_EQ(t, batch_pending(tm.mm), 2);
	try_to_unmap_flush_dirty();
	KTEST_EXPECT_FALSE(t, ubc->flush_required);
	KTEST_EXPECT_FALSE(t, ubc->writable);
	KTEST_EXPECT_TRUE(t, cpumask_empty(&ubc->arch.cpumask));
	flush_tlb_batched_pending(tm.mm);
	KTEST_EXPECT_EQ(t, batch_pending(tm.mm), 2);
	KTEST_EXPECT_EQ(t, batch_flushed(tm.mm), 2);
	flush_tlb_batched_pending(tm.mm); // caught up: nothing changes
	KTEST_EXPECT_EQ(t, batch_flushed(tm.mm), 2);

	// A pending count far past the flushed one starts again from one pending.
	KTEST_ASSERT_EQ(t, tm.fault(addr, 0), 0u);
	atomic_set(&tm.mm->tlb_flush_batched, 16384);
	unmap(addr);
	KTEST_EXPECT_EQ(t, atomic_read(&tm.mm->tlb_flush_batched), 1);
	try_to_unmap_flush();
	KTEST_EXPECT_FALSE(t, ubc->flush_required);

	cpumask_clear(mm_cpumask(tm.mm));
	mmu_notifier_unregister(&r.mn, tm.mm);
	remove_file_vma(vma);
	tm.destroy();
	vm_file = nullptr;
}

namespace {

// The order a file's mappings over page offset 4 are met in.
unsigned int tree_order(struct rb_root_cached *root, struct vm_area_struct **out, unsigned int max)
{
	unsigned int n = 0;
	for (struct vm_area_struct *v = vma_interval_tree_iter_first(root, 4, 4); v;
	     v = vma_interval_tree_iter_next(v, 4, 4))
		if (n < max)
			out[n++] = v;
	return n;
}

} // namespace

// Mappings of the same file range are met in the order they were added; a copy added after
// the mapping it was made from comes right behind it, even in a tree that has grown a right
// subtree there; mappings of other ranges stay out of the walk.
KTEST(vm_rmap, file_tree_keeps_copies_behind_their_source)
{
	test_mm tm;
	KTEST_ASSERT_TRUE(t, tm.create());
	struct rb_root_cached root = RB_ROOT_CACHED;
	struct vm_area_struct *v[8];
	for (int i = 0; i < 8; i++) {
		v[i] = loose_vma(tm.mm);
		KTEST_ASSERT_TRUE(t, v[i] != nullptr);
		v[i]->vm_end = v[i]->vm_start + 4 * PAGE_SIZE;
		v[i]->vm_pgoff = 2; // offsets 2 to 5
	}
	v[7]->vm_pgoff = 100; // elsewhere in the file
	static const int first[] = { 0, 1, 2, 3, 7 };
	for (int i : first)
		vma_interval_tree_insert(v[i], &root);
	vma_interval_tree_insert_after(v[4], v[1], &root); // 1 has a right neighbour
	vma_interval_tree_insert_after(v[5], v[3], &root); // 3 is the last one
	vma_interval_tree_insert_after(v[6], v[0], &root);
	struct vm_area_struct *seen[8];
	unsigned int n = tree_order(&root, seen, 8);
	struct vm_area_struct *want[] = { v[0], v[6], v[1], v[4], v[2], v[3], v[5] };
	KTEST_EXPECT_EQ(t, n, 7u);
	for (unsigned int i = 0; i < 7 && i < n; i++)
		KTEST_EXPECT_EQ(t, seen[i], want[i]);
	// Each removal keeps the others' order and their overlap search.
	vma_interval_tree_remove(v[1], &root);
	vma_interval_tree_remove(v[0], &root);
	n = tree_order(&root, seen, 8);
	struct vm_area_struct *after[] = { v[6], v[4], v[2], v[3], v[5] };
	KTEST_EXPECT_EQ(t, n, 5u);
	for (unsigned int i = 0; i < 5 && i < n; i++)
		KTEST_EXPECT_EQ(t, seen[i], after[i]);
	KTEST_EXPECT_EQ(t, vma_interval_tree_iter_first(&root, 100, 100), v[7]);
	KTEST_EXPECT_EQ(t, vma_interval_tree_iter_first(&root, 6, 99), nullptr);
	static const int rest[] = { 2, 3, 4, 5, 6, 7 };
	for (int i : rest)
		vma_interval_tree_remove(v[i], &root);
	for (auto *x : v)
		vm_area_free(x);
	tm.destroy();
}

// Where a page sits in a mapping: an anonymous page only in mappings of its own hierarchy,
// a file page only in mappings of its file; the middle-level entry of a mapped address, none
// where no upper level exists; cleaning a frame range writes shared mappings only.
KTEST(vm_rmap, page_lookups_and_frame_cleaning)
{
	const unsigned long pa = test_mm::BASE, ba = test_mm::BASE + 0x200000,
			    fa = test_mm::BASE + 0x400000, sa = test_mm::BASE + 0x600000;
	test_mapping file;
	vm_file = &file;
	test_mm a, b, c;
	KTEST_ASSERT_TRUE(t, a.create() && b.create() && c.create());
	struct vm_area_struct *va = a.add(pa, 1, VM_ANON_RW);
	struct vm_area_struct *vb = b.add(ba, 1, VM_ANON_RW);
	struct vm_area_struct *vc = c.add(pa, 1, VM_ANON_RW);
	struct vm_area_struct *vf = add_file_vma(a, fa, 3, VM_ANON_RW, 0);
	struct vm_area_struct *vs = add_file_vma(a, sa, 1, VM_SHARED_RW, 2);
	KTEST_ASSERT_TRUE(t, va && vb && vc && vf && vs);
	vb->vm_pgoff = va->vm_pgoff;
	KTEST_ASSERT_EQ(t, a.fault(pa, FAULT_FLAG_WRITE), 0u);
	KTEST_ASSERT_EQ(t, c.fault(pa, FAULT_FLAG_WRITE), 0u);
	KTEST_ASSERT_EQ(t, anon_vma_fork(vb, va), 0);
	KTEST_ASSERT_TRUE(t, share_anon(a, pa, b, vb, ba));
	KTEST_ASSERT_EQ(t, a.fault(fa + 2 * PAGE_SIZE, 0), 0u);
	KTEST_ASSERT_EQ(t, a.fault(sa, FAULT_FLAG_WRITE), 0u);

	// The file the two file mappings map, for the lookups only.
	struct file f = {};
	f.f_mapping = &file.mapping;
	vf->vm_file = vs->vm_file = &f;
	struct page *anon = pfn_to_page(pte_pfn(a.pte(pa)));
	struct page *fpage = pfn_to_page(pte_pfn(a.pte(fa + 2 * PAGE_SIZE)));
	static const unsigned long EFAULT_ADDR = (unsigned long)-EFAULT;
	const struct {
		struct page *page;
		struct vm_area_struct *vma;
		unsigned long want;
	} rows[] = {
		{ anon, va, pa },
		{ anon, vb, ba },	      // forked from it
		{ anon, vc, EFAULT_ADDR },    // another hierarchy
		{ anon, vf, EFAULT_ADDR },    // a file mapping
		{ fpage, vf, fa + 2 * PAGE_SIZE },
		{ fpage, vs, sa },	      // the same file offset, shared
		{ fpage, va, EFAULT_ADDR },   // no file
	};
	for (const auto &r : rows)
		KTEST_EXPECT_EQ(t, page_address_in_vma(r.page, r.vma), r.want);
	vf->vm_file = vs->vm_file = nullptr;

	pmd_t *pmd = mm_find_pmd(a.mm, pa);
	KTEST_EXPECT_TRUE(t, pmd && pte_offset_kernel(pmd, pa) == a.pte_ptr(pa));
	KTEST_EXPECT_EQ(t, mm_find_pmd(a.mm, 0x7f0000000000UL), nullptr);

	unsigned long spfn = pte_pfn(a.pte(sa));
	KTEST_EXPECT_TRUE(t, pte_dirty(a.pte(sa)) && pte_write(a.pte(sa)));
	KTEST_EXPECT_EQ(t, pfn_mkclean_range(spfn, 1, 2, vf), 0); // private: left alone
	KTEST_EXPECT_EQ(t, pfn_mkclean_range(spfn, 1, 2, vs), 1);
	KTEST_EXPECT_FALSE(t, pte_dirty(a.pte(sa)) || pte_write(a.pte(sa)));
	KTEST_EXPECT_EQ(t, pfn_mkclean_range(spfn, 1, 2, vs), 0);

	remove_file_vma(vf);
	remove_file_vma(vs);
	c.destroy();
	b.destroy();
	a.destroy();
	vm_file = nullptr;
}

// The referenced walk of an anonymous folio: young in an ordinary mapping counts once; in a
// locked mapping the walk stops with "locked" reported, whatever the accessed bit; in an
// address space being torn down it answers -1 (reclaim there is pointless).
KTEST(vm_rmap, folio_referenced_anon_cases)
{
	const unsigned long addr = test_mm::BASE;
	static const struct {
		unsigned long extra_flags;
		bool unstable;
		int want;
		unsigned long want_flags;
	} rows[] = {
		{ 0, false, 1, VM_READ },	   // young
		{ VM_LOCKED, false, 0, VM_LOCKED }, // locked
		{ 0, true, -1, 0 },		   // dying
	};
	for (const auto &r : rows) {
		test_mm tm;
		KTEST_ASSERT_TRUE(t, tm.create());
		KTEST_ASSERT_TRUE(t, tm.add(addr, 1, VM_ANON_RW | r.extra_flags) != nullptr);
		KTEST_ASSERT_EQ(t, tm.fault(addr, FAULT_FLAG_WRITE), 0u);
		pte_t *p = tm.pte_ptr(addr);
		set_pte(p, pte_mkyoung(*p));
		struct folio *folio = folio_at(tm, addr);
		if (r.unstable)
			tm.mm->flags |= 1UL << MMF_UNSTABLE;
		unsigned long flags = 0;
		int got = folio_referenced(folio, 0, nullptr, &flags);
		tm.mm->flags &= ~(1UL << MMF_UNSTABLE);
		KTEST_EXPECT_EQ(t, got, r.want);
		KTEST_EXPECT_EQ(t, flags & r.want_flags, r.want_flags);
		tm.destroy();
	}
}
