// Per-CPU chunks beyond the first: the group areas found top-down in the vmalloc range, chunk
// creation when the first chunk is full, population on demand, and the balance work (run
// here directly: there are no worker threads yet).
#include <testing/ktest/ktest.h>
#include <orvex/cpumask.h>
#include <orvex/gfp.h>
#include <orvex/kernel.h>
#include <orvex/mm.h>
#include <orvex/percpu.h>
#include <orvex/slab.h>
#include <orvex/vmalloc.h>
#include <asm/pgtable.h>

#include "../percpu_internal.h"
#include "../vmalloc_internal.h"
#include "lib/tests/log_watch.h"

KTEST_SUITE(percpu_vm, KTEST_EARLY);

namespace {

constexpr unsigned long KB64 = 64UL << 10;
constexpr unsigned long GB = 1UL << 30;

int list_length(struct list_head *head)
{
	int n = 0;
	struct list_head *pos;
	list_for_each(pos, head)
		n++;
	return n;
}

unsigned long free_area_count(void)
{
	spin_guard guard(&free_vmap_area_lock);
	return (unsigned long)list_length(&free_vmap_area_list);
}

KTEST(percpu_vm, group_areas_share_one_base_near_the_top)
{
	const unsigned long offsets[] = { 0, GB };
	const size_t sizes[] = { KB64, KB64 };

	struct vm_struct **vms = pcpu_get_vm_areas(offsets, sizes, 2, KB64);
	KTEST_ASSERT_TRUE(t, vms != nullptr);
	unsigned long a0 = (unsigned long)vms[0]->addr, a1 = (unsigned long)vms[1]->addr;
	KTEST_EXPECT_EQ(t, a1 - a0, GB);
	KTEST_EXPECT_TRUE(t, IS_ALIGNED(a0, KB64));
	KTEST_EXPECT_LE(t, a1 + KB64 - 1, vmalloc_end());
	// Found top-down: within a few areas' worth of the range end.
	KTEST_EXPECT_GT(t, a0, vmalloc_end() - 2 * GB);
	for (int i = 0; i < 2; i++) {
		KTEST_EXPECT_EQ(t, vms[i]->size, KB64);
		KTEST_EXPECT_EQ(t, vms[i]->flags, VM_VMALLOC);
		KTEST_EXPECT_TRUE(t, vms[i]->caller == (const void *)pcpu_get_vm_areas);
		KTEST_EXPECT_TRUE(t, find_vm_area(vms[i]->addr) == vms[i]);
	}
	pcpu_free_vm_areas(vms, 2);
	KTEST_EXPECT_TRUE(t, find_vm_area((void *)a0) == nullptr);
	vm_unmap_aliases();
}

// Built page by page (percpu_alloc=page), the first chunk's units are 4 KiB pages mapped
// in the vmalloc range; embedded, they are in the direct map.
KTEST(percpu_vm, first_chunk_mapping_follows_the_method)
{
	bool by_page = pcpu_chosen_fc == PCPU_FC_PAGE;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		for (int i = 0; i < pcpu_unit_pages; i++) {
			unsigned long a = (unsigned long)pcpu_base_addr + pcpu_unit_offsets[cpu] +
					  ((unsigned long)i << PAGE_SHIFT);
			KTEST_EXPECT_EQ(t, is_vmalloc_addr((void *)a), by_page);
			if (!by_page)
				continue;
			pmd_t *pmd = pmd_offset(pud_offset(p4d_offset(pgd_offset_k(a), a), a), a);
			KTEST_ASSERT_TRUE(t, !pmd_none(*pmd) && !pmd_leaf(*pmd));
			KTEST_EXPECT_TRUE(t, pte_present(ptep_get(pte_offset_kernel(pmd, a))));
			KTEST_EXPECT_TRUE(t, vmalloc_to_page((void *)a) != nullptr);
		}
	}
	if (by_page) {
		struct vm_struct *vm = find_vm_area(pcpu_base_addr);
		KTEST_ASSERT_TRUE(t, vm != nullptr);
		KTEST_EXPECT_EQ(t, vm->size, (unsigned long)num_possible_cpus() * pcpu_unit_size);
	}
}

KTEST(percpu_vm, layout_wider_than_the_range_is_refused)
{
	const unsigned long offsets[] = { 0, VMALLOC_SIZE };
	const size_t sizes[] = { KB64, KB64 };
	unsigned long before = free_area_count();
	KTEST_EXPECT_TRUE(t, pcpu_get_vm_areas(offsets, sizes, 2, KB64) == nullptr);
	KTEST_EXPECT_EQ(t, free_area_count(), before);
}

KTEST(percpu_vm, full_first_chunk_grows_a_chunk_and_balance_keeps_one)
{
	constexpr int NR = 2000;
	void **ptrs = (void **)kcalloc(NR, sizeof(void *), GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, ptrs != nullptr);
	u32 chunks = pcpu_stats.nr_chunks;

	bool all = true;
	for (int i = 0; i < NR; i++) {
		ptrs[i] = __alloc_percpu(64, 8);
		all &= ptrs[i] != nullptr;
	}
	KTEST_ASSERT_TRUE(t, all);
	KTEST_EXPECT_GE(t, pcpu_stats.nr_chunks, max(chunks, 2U));

	// The last ones live in a chunk in vmalloc space, each CPU's copy on its own page.
	void *last = ptrs[NR - 1];
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		unsigned long *v = (unsigned long *)per_cpu_ptr(last, cpu);
		KTEST_EXPECT_TRUE(t, is_vmalloc_addr(v));
		KTEST_EXPECT_EQ(t, *v, 0UL);
		*v = 0xc0ffee00UL + cpu;
		KTEST_EXPECT_EQ(t, per_cpu_ptr_to_phys(v),
				page_to_phys(vmalloc_to_page(v)) + ((unsigned long)v & ~PAGE_MASK));
	}
	for_each_possible_cpu(cpu)
		KTEST_EXPECT_EQ(t, *(unsigned long *)per_cpu_ptr(last, cpu), 0xc0ffee00UL + cpu);

	for (int i = 0; i < NR; i++)
		free_percpu(ptrs[i]);
	kfree(ptrs);

	pcpu_balance_workfn(nullptr);
	KTEST_EXPECT_EQ(t, list_length(&pcpu_chunk_lists[pcpu_free_slot]), 1);
	KTEST_EXPECT_FALSE(t, pcpu_balance_pending);
	vm_unmap_aliases();
}

KTEST(percpu_vm, atomic_failure_is_reported_and_balance_populates)
{
	// A chunk beyond the first exists (a sleeping request that does not fit the first
	// chunk makes one).
	void *p = __alloc_percpu(32768, 4096);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	free_percpu(p);
	pcpu_balance_workfn(nullptr);

	// Atomic requests take populated room until there is none left.
	bool async = pcpu_async_enabled;
	pcpu_async_enabled = true;
	pcpu_balance_pending = false;
	void *held[64];
	int n = 0;
	log_watch log;
	void *a;
	while (n < 64 && (a = __alloc_percpu_gfp(32768, 4096, GFP_NOWAIT)) != nullptr)
		held[n++] = a;
	KTEST_ASSERT_TRUE(t, n < 64);
	KTEST_EXPECT_EQ(t, log.count("percpu: allocation failed, size=32768 align=4096 atomic=1, "
				     "atomic alloc failed, no space left"),
			1);
	KTEST_EXPECT_TRUE(t, pcpu_atomic_alloc_failed);
	// The work is queued (the tests run it: there are no workers yet).
	KTEST_EXPECT_TRUE(t, pcpu_balance_pending);
	pcpu_async_enabled = async;

	// The next run populates a full reserve of pages.
	int populated = pcpu_nr_populated;
	pcpu_balance_workfn(nullptr);
	KTEST_EXPECT_FALSE(t, pcpu_atomic_alloc_failed);
	KTEST_EXPECT_EQ(t, pcpu_nr_populated, populated + 4);

	for (int i = 0; i < n; i++)
		free_percpu(held[i]);
	pcpu_balance_workfn(nullptr);
	vm_unmap_aliases();
}

} // namespace
