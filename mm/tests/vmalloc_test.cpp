// Virtually contiguous memory: the area allocator's free tree under random use, area
// reservation with guard pages, vmalloc (small and 2 MiB granules), the lazy purge, vmap,
// vrealloc, kvmalloc's fallback, executable memory and large hash tables. Every case leaves
// the area and page counts as it found them.
#include <testing/ktest/ktest.h>
#include <orvex/cpumask.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/execmem.h>
#include <orvex/gfp.h>
#include <orvex/kernel.h>
#include <orvex/memblock.h>
#include <orvex/mm.h>
#include <orvex/printk.h>
#include <orvex/rbtree.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>
#include <orvex/workqueue.h>
#include <asm/pgtable.h>

#include "../vmalloc_internal.h"
#include "lib/tests/log_watch.h"
#include "lib/tests/test_prng.h"

KTEST_SUITE(vmalloc, KTEST_EARLY);
// The cases whose frees finish in a worker: they need the workqueues running.
KTEST_SUITE(vmalloc_worker, KTEST_LATE);

extern "C" long copy_from_kernel_nofault(void *dst, const void *src, size_t size);
extern "C" void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
					 unsigned long numentries, int scale, int flags,
					 unsigned int *_hash_shift, unsigned int *_hash_mask,
					 unsigned long low_limit, unsigned long high_limit);

namespace {

constexpr unsigned long MB = 1UL << 20;

unsigned long busy_count(void)
{
	unsigned long n = 0;
	for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
		spin_guard guard(&vmap_nodes[i].busy.lock);
		struct vmap_area *va;
		list_for_each_entry(va, &vmap_nodes[i].busy.head, list)
			n++;
	}
	return n;
}

// The counts every case returns to.
struct baseline {
	unsigned long busy = busy_count();
	unsigned long pages = vmalloc_nr_pages();
	void check(struct ktest *t) const
	{
		KTEST_EXPECT_EQ(t, busy_count(), busy);
		KTEST_EXPECT_EQ(t, vmalloc_nr_pages(), pages);
	}
};

// The free tree's invariants: areas in address order, disjoint and never touching, the list
// in tree order, and every subtree maximum equal to its recomputed value.
unsigned long check_subtree(struct ktest *t, struct rb_node *n, bool *ok)
{
	if (!n)
		return 0;
	struct vmap_area *va = rb_entry(n, struct vmap_area, rb_node);
	unsigned long m = va_size(va);
	m = max(m, check_subtree(t, n->rb_left, ok));
	m = max(m, check_subtree(t, n->rb_right, ok));
	if (va->subtree_max_size != m)
		*ok = false;
	return m;
}

bool free_tree_ok(struct ktest *t)
{
	spin_guard guard(&free_vmap_area_lock);
	bool ok = true;
	struct vmap_area *va, *prev = nullptr;
	struct rb_node *n = rb_first(&free_vmap_area_root);

	list_for_each_entry(va, &free_vmap_area_list, list) {
		if (n != &va->rb_node || va->va_start >= va->va_end)
			ok = false;
		if (prev && prev->va_end >= va->va_start)
			ok = false; // overlapping or touching (not merged)
		prev = va;
		n = n ? rb_next(n) : nullptr;
	}
	if (n)
		ok = false;
	check_subtree(t, free_vmap_area_root.rb_node, &ok);
	return ok;
}

// The leaf size mapping addr: 12, 21 or 30, or 0 when nothing is mapped.
unsigned int mapping_shift(unsigned long addr)
{
	pgd_t *pgd = pgd_offset_k(addr);
	if (pgd_none(*pgd))
		return 0;
	pud_t *pud = pud_offset(p4d_offset(pgd, addr), addr);
	if (pud_none(*pud))
		return 0;
	if (pud_leaf(*pud))
		return PUD_SHIFT;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd))
		return 0;
	if (pmd_leaf(*pmd))
		return PMD_SHIFT;
	return pte_present(ptep_get(pte_offset_kernel(pmd, addr))) ? PAGE_SHIFT : 0;
}

pteval_t pte_of(unsigned long addr)
{
	pud_t *pud = pud_offset(p4d_offset(pgd_offset_k(addr), addr), addr);
	pmd_t *pmd = pmd_offset(pud, addr);
	return pte_val(ptep_get(pte_offset_kernel(pmd, addr)));
}

// A window of its own in the middle of the vmalloc range, far from every other user.
unsigned long test_window_start(void) { return vmalloc_start() + (16UL << 40); }
constexpr unsigned long TEST_WINDOW = 256 * MB;

// ---------------------------------------------------------------------------------------
// The area allocator

KTEST(vmalloc, alloc_vmap_area_refusals)
{
	struct case_ {
		unsigned long size, align;
		long err;
	};
	const case_ cases[] = {
		{ 0, PAGE_SIZE, -EINVAL },
		{ 4097, PAGE_SIZE, -EINVAL },
		{ PAGE_SIZE, 3, -EINVAL },
		{ PAGE_SIZE, 0, -EINVAL },
	};
	baseline b;
	unsigned long s = test_window_start();
	for (const case_ &c : cases) {
		struct vmap_area *va =
			alloc_vmap_area(c.size, c.align, s, s + TEST_WINDOW, NUMA_NO_NODE, GFP_KERNEL, 0,
					nullptr);
		KTEST_EXPECT_TRUE(t, IS_ERR(va));
		KTEST_EXPECT_EQ(t, PTR_ERR(va), c.err);
	}

	// Before start-up nothing can be had.
	vmap_initialized = false;
	struct vmap_area *va = alloc_vmap_area(PAGE_SIZE, PAGE_SIZE, s, s + TEST_WINDOW,
					       NUMA_NO_NODE, GFP_KERNEL, 0, nullptr);
	KTEST_EXPECT_TRUE(t, find_vmap_area(vmalloc_start()) == nullptr);
	vmap_initialized = true;
	KTEST_EXPECT_EQ(t, PTR_ERR(va), -EBUSY);
	b.check(t);
}

KTEST(vmalloc, random_alloc_free_keeps_free_tree)
{
	constexpr int NR = 48;
	struct vmap_area *held[NR] = {};
	const unsigned long aligns[] = { PAGE_SIZE, 2 * PAGE_SIZE, 16 * PAGE_SIZE, 2 * MB };
	unsigned long s = test_window_start();
	test_prng rng(0x5eed17);
	baseline b;

	KTEST_ASSERT_TRUE(t, free_tree_ok(t));
	for (int step = 0; step < 600; step++) {
		int i = (int)rng.below(NR);
		if (held[i]) {
			free_vmap_area(held[i]);
			held[i] = nullptr;
		} else {
			unsigned long size = (1 + rng.below(24)) * PAGE_SIZE;
			unsigned long align = aligns[rng.below(4)];
			struct vmap_area *va = alloc_vmap_area(size, align, s, s + TEST_WINDOW,
							       NUMA_NO_NODE, GFP_KERNEL, 0, nullptr);
			KTEST_ASSERT_TRUE(t, !IS_ERR(va));
			KTEST_EXPECT_TRUE(t, IS_ALIGNED(va->va_start, align));
			KTEST_EXPECT_GE(t, va->va_start, s);
			KTEST_EXPECT_LE(t, va->va_end, s + TEST_WINDOW);
			KTEST_EXPECT_EQ(t, va_size(va), size);
			KTEST_EXPECT_TRUE(t, find_vmap_area(va->va_end - 1) == va);
			held[i] = va;
		}
		if (!free_tree_ok(t)) {
			KTEST_EXPECT_TRUE(t, !"free tree broken");
			break;
		}
	}
	for (struct vmap_area *va : held)
		if (va)
			free_vmap_area(va);
	KTEST_EXPECT_TRUE(t, free_tree_ok(t));

	// Everything went back: the whole window is one free area again.
	{
		spin_guard guard(&free_vmap_area_lock);
		struct vmap_area *va;
		bool whole = false;
		list_for_each_entry(va, &free_vmap_area_list, list)
			if (va->va_start <= s && va->va_end >= s + TEST_WINDOW)
				whole = true;
		KTEST_EXPECT_TRUE(t, whole);
	}
	b.check(t);
}

KTEST(vmalloc, lowest_fit_and_exact_window)
{
	unsigned long s = test_window_start();
	baseline b;

	// Lowest fit: consecutive requests come in address order from the window start.
	struct vmap_area *a = alloc_vmap_area(PAGE_SIZE, PAGE_SIZE, s, s + TEST_WINDOW,
					      NUMA_NO_NODE, GFP_KERNEL, 0, nullptr);
	struct vmap_area *c = alloc_vmap_area(3 * PAGE_SIZE, PAGE_SIZE, s, s + TEST_WINDOW,
					      NUMA_NO_NODE, GFP_KERNEL, 0, nullptr);
	KTEST_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(c));
	KTEST_EXPECT_EQ(t, a->va_start, s);
	KTEST_EXPECT_EQ(t, c->va_start, s + PAGE_SIZE);
	free_vmap_area(a);
	free_vmap_area(c);

	// An aligned request whose window is exactly its size still fits.
	unsigned long w = s + 2 * MB;
	struct vmap_area *e = alloc_vmap_area(2 * PAGE_SIZE, 2 * PAGE_SIZE, w, w + 2 * PAGE_SIZE,
					      NUMA_NO_NODE, GFP_KERNEL, 0, nullptr);
	KTEST_ASSERT_TRUE(t, !IS_ERR(e));
	KTEST_EXPECT_EQ(t, e->va_start, w);
	free_vmap_area(e);
	KTEST_EXPECT_TRUE(t, free_tree_ok(t));
	b.check(t);
}

KTEST(vmalloc, overlapping_insert_warns_and_changes_nothing)
{
	unsigned long s = test_window_start();
	struct vmap_area *va = alloc_vmap_area(4 * PAGE_SIZE, PAGE_SIZE, s, s + TEST_WINDOW,
					       NUMA_NO_NODE, GFP_KERNEL, 0, nullptr);
	KTEST_ASSERT_TRUE(t, !IS_ERR(va));
	baseline b;

	struct vmap_area bad = {};
	bad.va_start = va->va_start + PAGE_SIZE;
	bad.va_end = va->va_end + PAGE_SIZE;
	RB_CLEAR_NODE(&bad.rb_node);
	INIT_LIST_HEAD(&bad.list);

	log_watch log;
	struct vmap_node *vn = addr_to_node(va->va_start);
	{
		spin_guard guard(&vn->busy.lock);
		insert_vmap_area(&bad, &vn->busy.root, &vn->busy.head);
	}
	KTEST_EXPECT_EQ(t, log.count("vmalloc bug: 0x"), 1);
	KTEST_EXPECT_EQ(t, log.count("overlaps with 0x"), 1);
	KTEST_EXPECT_TRUE(t, RB_EMPTY_NODE(&bad.rb_node));
	KTEST_EXPECT_TRUE(t, list_empty(&bad.list));
	b.check(t);
	free_vmap_area(va);
}

// ---------------------------------------------------------------------------------------
// vmalloc

KTEST(vmalloc, small_area_has_guard_page)
{
	baseline b;
	char *p = (char *)vmalloc_noprof(4097);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	struct vm_struct *vm = find_vm_area(p);
	KTEST_ASSERT_TRUE(t, vm != nullptr);
	KTEST_EXPECT_EQ(t, vm->nr_pages, 2U);
	KTEST_EXPECT_EQ(t, vm->size, 3 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, get_vm_area_size(vm), 2 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, vm->requested_size, 4097UL);
	KTEST_EXPECT_TRUE(t, is_vmalloc_addr(p));

	// Each page maps its own descriptor; the guard page maps nothing and faults.
	for (int i = 0; i < 2; i++) {
		KTEST_EXPECT_TRUE(t, vmalloc_to_page(p + i * PAGE_SIZE) == vm->pages[i]);
		memset(p + i * PAGE_SIZE, 0x5a, PAGE_SIZE);
	}
	char buf[8];
	KTEST_EXPECT_EQ(t, copy_from_kernel_nofault(buf, p + 2 * PAGE_SIZE, sizeof(buf)), -EFAULT);
	KTEST_EXPECT_EQ(t, copy_from_kernel_nofault(buf, p + PAGE_SIZE, sizeof(buf)), 0L);
	KTEST_EXPECT_EQ(t, (unsigned char)buf[0], 0x5a);
	// The guard page belongs to the area.
	KTEST_EXPECT_TRUE(t, find_vm_area(p + 2 * PAGE_SIZE + 100) == vm);
	KTEST_EXPECT_EQ(t, vmalloc_nr_pages(), b.pages + 2);

	vfree(p);
	KTEST_EXPECT_TRUE(t, vmalloc_to_page(p) == nullptr);
	b.check(t);
}

KTEST(vmalloc, page_array_of_large_areas_comes_from_vmalloc)
{
	struct case_ {
		unsigned long pages;
		bool array_vmalloc;
	};
	// One array page holds 512 entries; more come from vmalloc itself.
	const case_ cases[] = { { 1, false }, { 512, false }, { 513, true }, { 600, true } };
	for (const case_ &c : cases) {
		baseline b;
		void *p = vmalloc_noprof(c.pages << PAGE_SHIFT);
		KTEST_ASSERT_TRUE(t, p != nullptr);
		struct vm_struct *vm = find_vm_area(p);
		KTEST_EXPECT_EQ(t, vm->nr_pages, (unsigned int)c.pages);
		KTEST_EXPECT_EQ(t, is_vmalloc_addr(vm->pages), c.array_vmalloc);
		if (c.array_vmalloc)
			KTEST_EXPECT_EQ(t, find_vm_area(vm->pages)->requested_size, c.pages * 8);
		vfree(p);
		b.check(t);
	}
}

KTEST(vmalloc, huge_granules_unless_disabled)
{
	baseline b;
	char *p = (char *)vmalloc_huge_noprof(4 * MB, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	struct vm_struct *vm = find_vm_area(p);
	KTEST_ASSERT_TRUE(t, vm != nullptr);
	KTEST_EXPECT_EQ(t, vm->nr_pages, 1024U);
	if (vmap_allow_huge) {
		KTEST_EXPECT_TRUE(t, IS_ALIGNED((unsigned long)p, 2 * MB));
		KTEST_EXPECT_EQ(t, vm->page_order, 9U);
		KTEST_EXPECT_EQ(t, mapping_shift((unsigned long)p), (unsigned int)PMD_SHIFT);
		KTEST_EXPECT_EQ(t, mapping_shift((unsigned long)p + 2 * MB), (unsigned int)PMD_SHIFT);
		// Inside a leaf the page is the leaf's first plus the offset.
		KTEST_EXPECT_TRUE(t, vmalloc_to_page(p + 0x5000) == vm->pages[0] + 5);
	} else {
		KTEST_EXPECT_EQ(t, vm->page_order, 0U);
		for (unsigned long off = 0; off < 4 * MB; off += 512 * 1024)
			KTEST_EXPECT_EQ(t, mapping_shift((unsigned long)p + off), (unsigned int)PAGE_SHIFT);
	}
	memset(p, 1, 4 * MB);
	vfree(p);
	KTEST_EXPECT_EQ(t, mapping_shift((unsigned long)p), 0U);
	b.check(t);
}

KTEST(vmalloc, larger_than_memory_fails_with_report)
{
	baseline b;
	log_watch log;
	void *p = vmalloc_noprof((totalram_pages() + 1) << PAGE_SHIFT);
	KTEST_EXPECT_TRUE(t, p == nullptr);
	KTEST_EXPECT_EQ(t, log.count("vmalloc error: size "), 1);
	KTEST_EXPECT_EQ(t, log.count("exceeds total pages"), 1);
	KTEST_EXPECT_EQ(t, log.count("Mem-Info:"), 1);
	KTEST_EXPECT_GE(t, log.count("*4kB "), 1);
	KTEST_EXPECT_GE(t, log.count("pages RAM"), 1);
	KTEST_EXPECT_GE(t, log.count("pages reserved"), 1);
	b.check(t);
}

KTEST(vmalloc, vrealloc_in_place_and_moving)
{
	baseline b;
	char *p = (char *)vmalloc_noprof(3 * PAGE_SIZE);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	for (unsigned long i = 0; i < 3 * PAGE_SIZE; i++)
		p[i] = (char)(i * 7);

	struct case_ {
		size_t size;
		bool same;
	};
	// Shrinking and growing back within the usable size keep the address; growing past
	// it moves the data.
	const case_ cases[] = {
		{ PAGE_SIZE, true },
		{ 3 * PAGE_SIZE, true },
		{ 2 * PAGE_SIZE + 1, true },
		{ 5 * PAGE_SIZE, false },
	};
	size_t kept = 3 * PAGE_SIZE;
	for (const case_ &c : cases) {
		char *q = (char *)vrealloc_noprof(p, c.size, GFP_KERNEL);
		KTEST_ASSERT_TRUE(t, q != nullptr);
		KTEST_EXPECT_EQ(t, q == p, c.same);
		KTEST_EXPECT_EQ(t, find_vm_area(q)->requested_size, c.size);
		kept = min(kept, c.size);
		bool intact = true;
		for (unsigned long i = 0; i < kept; i++)
			intact &= q[i] == (char)(i * 7);
		KTEST_EXPECT_TRUE(t, intact);
		p = q;
	}

	// Growing in place with zeroing asked for clears what the shrink left behind.
	char *z = (char *)vrealloc_noprof(p, 100, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, z == p);
	z[200] = 'x';
	z = (char *)vrealloc_noprof(p, 300, GFP_KERNEL | __GFP_ZERO);
	KTEST_EXPECT_TRUE(t, z == p);
	KTEST_EXPECT_EQ(t, z[200], 0);
	KTEST_EXPECT_TRUE(t, vrealloc_noprof(p, 0, GFP_KERNEL) == nullptr);
	b.check(t);
}

KTEST(vmalloc, vfree_of_interior_address_frees_nothing)
{
	baseline b;
	char *p = (char *)vmalloc_noprof(2 * PAGE_SIZE);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	log_watch log;
	vfree(p + 1);
	KTEST_EXPECT_EQ(t, log.count("Trying to vfree() bad address ("), 1);
	KTEST_EXPECT_TRUE(t, find_vm_area(p) != nullptr);
	KTEST_EXPECT_EQ(t, vmalloc_nr_pages(), b.pages + 2);
	vfree(p);
	vfree(nullptr);
	b.check(t);
}

KTEST(vmalloc, remove_leaves_areas_of_other_owners)
{
	baseline b;
	unsigned long s = test_window_start();
	// An area without a vm_struct (as vm_map_ram makes them) is not this layer's to free.
	struct vmap_area *va = alloc_vmap_area(2 * PAGE_SIZE, PAGE_SIZE, s, s + TEST_WINDOW,
					       NUMA_NO_NODE, GFP_KERNEL, VA_RAM, nullptr);
	KTEST_ASSERT_TRUE(t, !IS_ERR(va));
	log_watch log;
	vfree((void *)va->va_start);
	KTEST_EXPECT_EQ(t, log.count("Trying to vfree() nonexistent vm area ("), 1);
	KTEST_EXPECT_TRUE(t, find_vmap_area(va->va_start) == va);
	free_vmap_area(va);
	b.check(t);
}

namespace {

void nothing(struct work_struct *) {}

// Runs an item on system_wq first, so that its pool has made the spare worker it keeps
// (whose stack is a vmalloc area) before a case takes its baseline.
void settle_system_wq(void)
{
	struct work_struct w;
	INIT_WORK(&w, nothing);
	queue_work(system_wq, &w);
	flush_work(&w);
}

} // namespace

KTEST(vmalloc_worker, vfree_atomic_frees_through_the_worker)
{
	settle_system_wq();
	baseline b;
	void *p = vmalloc_noprof(PAGE_SIZE);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	vfree_atomic(p);
	flush_workqueue(system_wq);
	KTEST_EXPECT_TRUE(t, find_vm_area(p) == nullptr);
	b.check(t);
}

// ---------------------------------------------------------------------------------------
// The lazy purge

KTEST(vmalloc, threshold_follows_online_cpus)
{
	KTEST_EXPECT_EQ(t, lazy_max_pages(), (unsigned long)fls(num_online_cpus()) * 8192);
}

KTEST(vmalloc, one_flush_covers_the_parked_ranges)
{
	baseline b;
	vm_unmap_aliases();
	KTEST_EXPECT_EQ(t, atomic_long_read(&vmap_lazy_nr), 0L);

	// Nothing parked: no flush at all.
	unsigned long flushes = vmap_nr_flushes;
	vm_unmap_aliases();
	KTEST_EXPECT_EQ(t, vmap_nr_flushes, flushes);

	void *p[3];
	unsigned long lo = ULONG_MAX, hi = 0;
	for (void *&x : p) {
		x = vmalloc_noprof(3 * PAGE_SIZE);
		KTEST_ASSERT_TRUE(t, x != nullptr);
		lo = min(lo, (unsigned long)x);
		hi = max(hi, (unsigned long)x + 4 * PAGE_SIZE);
	}
	vfree(p[0]);
	vfree(p[2]);
	vfree(p[1]);
	KTEST_EXPECT_EQ(t, atomic_long_read(&vmap_lazy_nr), 12L);
	// Parked ranges are still reserved: a lookup finds nothing, yet they are not free.
	KTEST_EXPECT_TRUE(t, find_vmap_area(lo) == nullptr);

	vm_unmap_aliases();
	KTEST_EXPECT_EQ(t, vmap_nr_flushes, flushes + 1);
	KTEST_EXPECT_EQ(t, vmap_last_flush_start, lo);
	KTEST_EXPECT_EQ(t, vmap_last_flush_end, hi);
	KTEST_EXPECT_EQ(t, atomic_long_read(&vmap_lazy_nr), 0L);
	reclaim_and_purge_vmap_areas();
	KTEST_EXPECT_TRUE(t, free_tree_ok(t));
	b.check(t);
}

KTEST(vmalloc_worker, drain_starts_above_the_threshold)
{
	settle_system_wq();
	baseline b;
	unsigned long s = test_window_start();
	unsigned long max_pages = lazy_max_pages();
	vm_unmap_aliases();

	// Ranges alone (no pages): exactly the threshold stays parked, one page more drains.
	struct vmap_area *big = alloc_vmap_area(max_pages << PAGE_SHIFT, PAGE_SIZE, s,
						s + TEST_WINDOW, NUMA_NO_NODE, GFP_KERNEL, 0, nullptr);
	struct vmap_area *one = alloc_vmap_area(PAGE_SIZE, PAGE_SIZE, s, s + TEST_WINDOW,
						NUMA_NO_NODE, GFP_KERNEL, 0, nullptr);
	KTEST_ASSERT_TRUE(t, !IS_ERR(big) && !IS_ERR(one));
	unsigned long flushes = vmap_nr_flushes;

	KTEST_ASSERT_TRUE(t, find_unlink_vmap_area(big->va_start) == big);
	free_vmap_area_noflush(big);
	KTEST_EXPECT_EQ(t, (unsigned long)atomic_long_read(&vmap_lazy_nr), max_pages);
	KTEST_EXPECT_EQ(t, vmap_nr_flushes, flushes);

	KTEST_ASSERT_TRUE(t, find_unlink_vmap_area(one->va_start) == one);
	free_vmap_area_noflush(one);
	flush_workqueue(system_wq);
	KTEST_EXPECT_EQ(t, vmap_nr_flushes, flushes + 1);
	KTEST_EXPECT_EQ(t, atomic_long_read(&vmap_lazy_nr), 0L);
	reclaim_and_purge_vmap_areas();
	KTEST_EXPECT_TRUE(t, free_tree_ok(t));
	b.check(t);
}

KTEST(vmalloc, pool_decay_takes_a_quarter)
{
	struct case_ {
		unsigned int pooled;
		bool full;
		unsigned long left;
	};
	// A quarter of a pool goes per purge; fewer than four go entirely; a full decay
	// empties it.
	const case_ cases[] = {
		{ 3, false, 0 },
		{ 8, false, 6 },
		{ 4, false, 3 },
		{ 8, true, 0 },
	};
	unsigned long s = test_window_start();
	struct vmap_node *vn = &vmap_nodes[0];
	struct vmap_pool *vp = &vn->pool[0];
	baseline b;

	for (const case_ &c : cases) {
		KTEST_ASSERT_TRUE(t, list_empty(&vp->head));
		for (unsigned int i = 0; i < c.pooled; i++) {
			// Every other page, so that no two pooled areas merge.
			struct vmap_area *va = alloc_vmap_area(PAGE_SIZE, 2 * PAGE_SIZE, s,
							       s + TEST_WINDOW, NUMA_NO_NODE,
							       GFP_KERNEL, 0, nullptr);
			KTEST_ASSERT_TRUE(t, !IS_ERR(va));
			KTEST_ASSERT_TRUE(t, find_unlink_vmap_area(va->va_start) == va);
			spin_guard guard(&vn->pool_lock);
			list_add_tail(&va->list, &vp->head);
			vp->len++;
		}
		decay_va_pool_node(vn, c.full);
		KTEST_EXPECT_EQ(t, vp->len, c.left);
		unsigned long listed = 0;
		struct vmap_area *va, *n;
		list_for_each_entry(va, &vp->head, list)
			listed++;
		KTEST_EXPECT_EQ(t, listed, c.left);
		// What stays pooled is still reserved; the rest is free again.
		list_for_each_entry_safe(va, n, &vp->head, list) {
			list_del_init(&va->list);
			vp->len--;
			spin_guard guard(&free_vmap_area_lock);
			merge_or_add_vmap_area_augment(va, &free_vmap_area_root, &free_vmap_area_list);
		}
		KTEST_EXPECT_TRUE(t, free_tree_ok(t));
	}

	// The shrinker's view: nothing pooled is the framework's empty marker; a scan decays
	// every pool fully.
	KTEST_EXPECT_EQ(t, vmap_node_shrink_count(), (unsigned long)-2);
	struct vmap_area *va = alloc_vmap_area(PAGE_SIZE, PAGE_SIZE, s, s + TEST_WINDOW,
					       NUMA_NO_NODE, GFP_KERNEL, 0, nullptr);
	KTEST_ASSERT_TRUE(t, !IS_ERR(va) && find_unlink_vmap_area(va->va_start) == va);
	{
		spin_guard guard(&vn->pool_lock);
		list_add_tail(&va->list, &vp->head);
		vp->len++;
	}
	KTEST_EXPECT_EQ(t, vmap_node_shrink_count(), 1UL);
	KTEST_EXPECT_EQ(t, vmap_node_shrink_scan(), (unsigned long)-1);
	KTEST_EXPECT_EQ(t, vp->len, 0UL);
	KTEST_EXPECT_TRUE(t, list_empty(&vp->head));
	KTEST_EXPECT_TRUE(t, free_tree_ok(t));
	b.check(t);
}

// ---------------------------------------------------------------------------------------
// vmap and address predicates

KTEST(vmalloc, vmap_keeps_or_puts_the_pages)
{
	baseline b;
	struct page *pages[3];
	for (struct page *&pg : pages) {
		pg = alloc_pages(GFP_KERNEL, 0);
		KTEST_ASSERT_TRUE(t, pg != nullptr);
	}

	char *p = (char *)vmap(pages, 3, VM_VMAP, PAGE_KERNEL);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	struct vm_struct *vm = find_vm_area(p);
	KTEST_EXPECT_EQ(t, vm->size, 16 * 1024UL);
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_TRUE(t, vmalloc_to_page(p + i * PAGE_SIZE) == pages[i]);
	KTEST_EXPECT_EQ(t, mapping_shift((unsigned long)p + 3 * PAGE_SIZE), 0U);
	// The kernel's mapping is never executable.
	KTEST_EXPECT_TRUE(t, pte_of((unsigned long)p) & _PAGE_NX);
	p[5] = 'v';
	KTEST_EXPECT_EQ(t, ((char *)page_address(pages[0]))[5], 'v');
	vunmap(p);

	// A vmap area always has its guard page; permission resets are not for vmap.
	p = (char *)vmap(pages, 1, VM_NO_TAIL_GUARD, PAGE_KERNEL);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	KTEST_EXPECT_EQ(t, find_vm_area(p)->size, 2 * PAGE_SIZE);
	vunmap(p);
	KTEST_EXPECT_TRUE(t, vmap(pages, 1, VM_RESET_PERMS, PAGE_KERNEL) == nullptr);
	// The pages stay the caller's.
	for (struct page *pg : pages)
		KTEST_EXPECT_EQ(t, page_ref_count(pg), 1);

	// With VM_PUT_PAGES the area owns them: vfree frees the pages and the array.
	struct page **owned = (struct page **)kmalloc(3 * sizeof(*owned), GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, owned != nullptr);
	memcpy(owned, pages, sizeof(pages));
	p = (char *)vmap(owned, 3, VM_VMAP | VM_PUT_PAGES, PAGE_KERNEL);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	vfree(p);
	for (struct page *pg : pages)
		KTEST_EXPECT_EQ(t, page_ref_count(pg), 0);
	b.check(t);
}

KTEST(vmalloc, vmap_pfn_refuses_ram)
{
	baseline b;
	struct page *pg = alloc_pages(GFP_KERNEL, 0);
	KTEST_ASSERT_TRUE(t, pg != nullptr);
	unsigned long pfn = page_to_pfn(pg);
	KTEST_EXPECT_TRUE(t, vmap_pfn(&pfn, 1, PAGE_KERNEL) == nullptr);
	vm_unmap_aliases();
	b.check(t);
	__free_pages(pg, 0);
}

KTEST(vmalloc, address_predicates_at_the_range_edges)
{
	struct case_ {
		unsigned long addr;
		bool vmalloc, vmalloc_or_module;
	};
	const case_ cases[] = {
		{ vmalloc_start() - 1, false, false },
		{ vmalloc_start(), true, true },
		{ vmalloc_end() - 1, true, true },
		{ vmalloc_end(), false, false },
		{ MODULES_VADDR, false, true },
		{ MODULES_END - 1, false, true },
		{ MODULES_END, false, false },
	};
	for (const case_ &c : cases) {
		KTEST_EXPECT_EQ(t, is_vmalloc_addr((void *)c.addr), c.vmalloc);
		KTEST_EXPECT_EQ(t, is_vmalloc_or_module_addr((void *)c.addr), c.vmalloc_or_module);
	}
}

// ---------------------------------------------------------------------------------------
// kvmalloc, executable memory, hash tables

KTEST(vmalloc, kvmalloc_falls_back_only_when_it_may_sleep)
{
	baseline b;
	void *small = kvmalloc(8192, GFP_NOWAIT);
	KTEST_EXPECT_FALSE(t, is_vmalloc_addr(small));
	void *large = kvmalloc(8 * MB, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, large != nullptr);
	KTEST_EXPECT_TRUE(t, is_vmalloc_addr(large));
	KTEST_EXPECT_GT(t, vmalloc_nr_pages(), b.pages);
	memset(large, 0, 8 * MB);
	kvfree(small);
	kvfree(large);
	b.check(t);
}

KTEST(vmalloc, execmem_stays_in_the_module_window)
{
	baseline b;
	KTEST_ASSERT_TRUE(t, execmem_info != nullptr);
	// Without the loader's randomisation flag the window starts at its very start.
	KTEST_EXPECT_EQ(t, execmem_info->ranges[EXECMEM_DEFAULT].start, MODULES_VADDR);

	const enum execmem_type types[] = { EXECMEM_MODULE_TEXT, EXECMEM_KPROBES, EXECMEM_FTRACE,
					    EXECMEM_BPF, EXECMEM_MODULE_DATA };
	for (enum execmem_type type : types) {
		unsigned long p = (unsigned long)execmem_alloc(type, 3 * PAGE_SIZE);
		KTEST_ASSERT_TRUE(t, p != 0);
		KTEST_EXPECT_GE(t, p, MODULES_VADDR);
		KTEST_EXPECT_LE(t, p + 3 * PAGE_SIZE, MODULES_END);
		KTEST_EXPECT_TRUE(t, find_vm_area((void *)p)->flags & VM_RESET_PERMS);
		if (type == EXECMEM_MODULE_DATA)
			KTEST_EXPECT_TRUE(t, pte_of(p) & _PAGE_NX);
		execmem_free((void *)p);
	}
	KTEST_EXPECT_FALSE(t, pgprot_val(execmem_info->ranges[EXECMEM_MODULE_DATA].pgprot) == 0);
	b.check(t);
}

KTEST(vmalloc, execmem_invalid_table_leaves_nothing_to_allocate)
{
	struct execmem_info *saved = execmem_info;
	static struct execmem_info bad;
	bad.ranges[EXECMEM_DEFAULT].start = vmalloc_start();
	bad.ranges[EXECMEM_DEFAULT].end = vmalloc_end();
	bad.ranges[EXECMEM_DEFAULT].pgprot = PAGE_KERNEL_EXEC;
	bad.ranges[EXECMEM_DEFAULT].alignment = 0;

	log_watch log;
	KTEST_EXPECT_TRUE(t, execmem_publish(&bad) == nullptr);
	// The message has no newline of its own: the next record completes it.
	pr_info("vmalloc test: invalid execmem table given\n");
	KTEST_EXPECT_EQ(t, log.count("Invalid parameters for execmem allocator, module loading will fail"), 1);
	KTEST_EXPECT_TRUE(t, execmem_alloc(EXECMEM_BPF, PAGE_SIZE) == nullptr);

	// A table without its own kinds: every kind inherits, module data never executable.
	static struct execmem_info good;
	good.ranges[EXECMEM_DEFAULT] = bad.ranges[EXECMEM_DEFAULT];
	good.ranges[EXECMEM_DEFAULT].alignment = 1;
	KTEST_EXPECT_TRUE(t, execmem_publish(&good) == &good);
	KTEST_EXPECT_EQ(t, good.ranges[EXECMEM_BPF].start, vmalloc_start());
	KTEST_EXPECT_EQ(t, pgprot_val(good.ranges[EXECMEM_BPF].pgprot) & _PAGE_NX, 0UL);
	KTEST_EXPECT_NE(t, pgprot_val(good.ranges[EXECMEM_MODULE_DATA].pgprot) & _PAGE_NX, 0UL);
	execmem_info = saved;
}

KTEST(vmalloc, large_hash_table_comes_from_vmalloc)
{
	baseline b;
	log_watch log;
	unsigned int shift = 0;
	// 8 MiB of 8-byte buckets: above one order-10 block.
	void *table = alloc_large_system_hash("vmalloc-test", 8, 1UL << 20, 0, 0, &shift,
					      nullptr, 0, 1UL << 20);
	KTEST_ASSERT_TRUE(t, table != nullptr);
	KTEST_EXPECT_EQ(t, shift, 20U);
	KTEST_EXPECT_TRUE(t, is_vmalloc_addr(table));
	KTEST_EXPECT_EQ(t, log.count("vmalloc-test hash table entries: 1048576 (order: 11, 8388608 bytes, vmalloc"), 1);
	vfree(table);
	b.check(t);
}

} // namespace
