// The per-CPU allocator: the unit layout arithmetic (boot stage, pure), the allocation map on
// private chunks, the first chunk built at boot, the allocation front end and the this_cpu
// operations on the running processor's copy.
#include <testing/ktest/ktest.h>
#include <asm/cpu_init.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/head64.h>
#include <asm/msr.h>
#include <asm/page.h>
#include <orvex/bitmap.h>
#include <orvex/cpumask.h>
#include <orvex/gfp.h>
#include <orvex/kernel.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>
#include <orvex/mm.h>

#include "../percpu_internal.h"

KTEST_SUITE(percpu_layout, KTEST_BOOT);
KTEST_SUITE(percpu_map, KTEST_EARLY);
KTEST_SUITE(percpu, KTEST_EARLY);

extern "C" char gdt_page[];
extern "C" struct task_struct *current_task;

DEFINE_PER_CPU(unsigned long, percpu_test_counter);

namespace {

constexpr unsigned long MB2 = 2UL << 20;

// ---------------------------------------------------------------------------------------
// Unit layout

KTEST(percpu_layout, unit_sizes)
{
	struct case_ {
		size_t static_size, reserved, dyn, atom;
		size_t size_sum, dyn_out, alloc_size;
		int max_upa;
	};
	const case_ cases[] = {
		// The architecture's request with the static size of a full system.
		{ 176128, 8192, 28672, MB2, 212992, 28672, MB2, 8 },
		// A dynamic size below the minimum is raised to it, plus the page rounding.
		{ 66000, 8192, 4096, MB2, 98304, 24112, MB2, 16 },
		// A unit is never smaller than 32 KiB; page-sized atoms allow one unit each.
		{ 4096, 0, 0, PAGE_SIZE, 24576, 20480, 32768, 1 },
		// Nine units do not divide 2 MiB into pages: eight do.
		{ 200704, 8192, 20480, MB2, 229376, 20480, MB2, 8 },
	};
	for (const case_ &c : cases) {
		struct pcpu_unit_sizes u;
		pcpu_calc_unit_sizes(c.static_size, c.reserved, c.dyn, c.atom, &u);
		KTEST_EXPECT_EQ(t, u.size_sum, c.size_sum);
		KTEST_EXPECT_EQ(t, u.dyn_size, c.dyn_out);
		KTEST_EXPECT_EQ(t, u.alloc_size, c.alloc_size);
		KTEST_EXPECT_EQ(t, u.max_upa, c.max_upa);
	}
}

KTEST(percpu_layout, units_per_allocation)
{
	struct case_ {
		int groups[4];
		int nr_groups;
		unsigned int nr_possible;
		int max_upa;
		int upa;
	};
	const case_ cases[] = {
		// Four processors: one allocation of four units (eight would waste half).
		{ { 4 }, 1, 4, 8, 4 },
		{ { 1 }, 1, 1, 16, 1 },
		// Two groups of three: four units each waste two of six processors' worth.
		{ { 3, 3 }, 2, 6, 8, 4 },
		{ { 8 }, 1, 8, 8, 8 },
		// Waste above a third is never accepted, however few allocations it saves.
		{ { 5 }, 1, 5, 8, 2 },
	};
	for (const case_ &c : cases)
		KTEST_EXPECT_EQ(t, pcpu_choose_upa(MB2, c.max_upa, c.groups, c.nr_groups, c.nr_possible),
				c.upa);
}

// ---------------------------------------------------------------------------------------
// Allocation map on private chunks

// A chunk of its own: isolated, so that neither the slot lists nor the global page counts
// see it.
struct test_chunk {
	struct pcpu_chunk *c = nullptr;

	explicit test_chunk(int nr_pages, int populated_pages = -1)
	{
		c = (struct pcpu_chunk *)kzalloc(pcpu_chunk_size_for(nr_pages), GFP_KERNEL);
		if (!c)
			return;
		INIT_LIST_HEAD(&c->list);
		c->nr_pages = nr_pages;
		int bits = pcpu_chunk_map_bits(c);
		c->alloc_map = (unsigned long *)kcalloc(BITS_TO_LONGS(bits), sizeof(long), GFP_KERNEL);
		c->bound_map =
			(unsigned long *)kcalloc(BITS_TO_LONGS(bits + 1), sizeof(long), GFP_KERNEL);
		c->md_blocks = (struct pcpu_block_md *)kcalloc(nr_pages, sizeof(struct pcpu_block_md),
							       GFP_KERNEL);
		c->isolated = true;
		pcpu_init_md_blocks(c);
		c->free_bytes = nr_pages * (int)PAGE_SIZE;
		if (populated_pages < 0)
			populated_pages = nr_pages;
		bitmap_set(c->populated, 0, populated_pages);
		c->nr_populated = populated_pages;
		c->nr_empty_pop_pages = populated_pages;
		saved_stats = pcpu_stats;
	}
	~test_chunk()
	{
		if (c) {
			kfree(c->alloc_map);
			kfree(c->bound_map);
			kfree(c->md_blocks);
			kfree(c);
		}
		pcpu_stats = saved_stats;
	}
	bool ok() const { return c && c->alloc_map && c->bound_map && c->md_blocks; }
	// Byte offset of an allocation of bytes at align, as the front end finds it.
	int alloc(int bytes, int align = 4)
	{
		int bits = bytes / 4;
		int fit = pcpu_find_block_fit(c, bits, (size_t)align / 4, false);
		if (fit < 0)
			return -1;
		return pcpu_alloc_area(c, bits, (size_t)align / 4, fit);
	}
	struct percpu_stats saved_stats;
};

KTEST(percpu_map, first_fit_and_first_free)
{
	test_chunk tc(2);
	KTEST_ASSERT_TRUE(t, tc.ok());
	struct pcpu_chunk *c = tc.c;

	KTEST_EXPECT_EQ(t, tc.alloc(4), 0);
	KTEST_EXPECT_EQ(t, tc.alloc(4), 4);
	KTEST_EXPECT_EQ(t, c->chunk_md.first_free, 2);
	KTEST_EXPECT_EQ(t, c->free_bytes, 2 * 4096 - 8);

	KTEST_EXPECT_EQ(t, pcpu_free_area(c, 0), 4);
	KTEST_EXPECT_EQ(t, c->chunk_md.first_free, 0);
	KTEST_EXPECT_EQ(t, c->md_blocks[0].first_free, 0);
	// The freed bit is found again first.
	KTEST_EXPECT_EQ(t, tc.alloc(4), 0);
}

KTEST(percpu_map, aligned_allocation_leaves_scan_hint)
{
	test_chunk tc(2);
	KTEST_ASSERT_TRUE(t, tc.ok());
	struct pcpu_chunk *c = tc.c;

	KTEST_EXPECT_EQ(t, tc.alloc(8), 0);
	KTEST_EXPECT_EQ(t, tc.alloc(16, 16), 16);
	// The skipped bits 2 and 3 are remembered in front of the block's largest area.
	KTEST_EXPECT_EQ(t, c->md_blocks[0].scan_hint_start, 2);
	KTEST_EXPECT_EQ(t, c->md_blocks[0].scan_hint, 2);
	KTEST_EXPECT_EQ(t, c->md_blocks[0].contig_hint_start, 8);
	KTEST_EXPECT_EQ(t, c->md_blocks[0].contig_hint, 1024 - 8);
	// A small request fills the hole.
	KTEST_EXPECT_EQ(t, tc.alloc(8), 8);
}

KTEST(percpu_map, allocation_across_pages_and_back)
{
	test_chunk tc(3);
	KTEST_ASSERT_TRUE(t, tc.ok());
	struct pcpu_chunk *c = tc.c;

	KTEST_EXPECT_EQ(t, tc.alloc(4000), 0);
	struct pcpu_block_md before[3];
	memcpy(before, c->md_blocks, sizeof(before));
	struct pcpu_block_md chunk_before = c->chunk_md;
	int empty_before = c->nr_empty_pop_pages;
	KTEST_EXPECT_EQ(t, empty_before, 2);

	// 6000 bytes from byte 4000 run into the second page and the third.
	int off = tc.alloc(6000);
	KTEST_EXPECT_EQ(t, off, 4000);
	KTEST_EXPECT_EQ(t, c->nr_empty_pop_pages, 0);
	KTEST_EXPECT_EQ(t, c->md_blocks[0].right_free, 0);
	KTEST_EXPECT_EQ(t, c->md_blocks[0].contig_hint, 0);
	KTEST_EXPECT_EQ(t, c->md_blocks[1].contig_hint, 0);
	KTEST_EXPECT_EQ(t, c->md_blocks[2].left_free, 0);
	KTEST_EXPECT_EQ(t, c->md_blocks[2].first_free, (4000 + 6000) / 4 - 2048);
	KTEST_EXPECT_EQ(t, c->chunk_md.contig_hint, 3 * 1024 - 2500);

	KTEST_EXPECT_EQ(t, pcpu_free_area(c, off), 6000);
	KTEST_EXPECT_EQ(t, c->nr_empty_pop_pages, empty_before);
	KTEST_EXPECT_MEMEQ(t, c->md_blocks, before, sizeof(before));
	KTEST_EXPECT_EQ(t, c->chunk_md.contig_hint, chunk_before.contig_hint);
	KTEST_EXPECT_EQ(t, c->chunk_md.contig_hint_start, chunk_before.contig_hint_start);
	KTEST_EXPECT_EQ(t, c->chunk_md.first_free, chunk_before.first_free);
}

KTEST(percpu_map, free_merges_with_neighbours)
{
	test_chunk tc(1);
	KTEST_ASSERT_TRUE(t, tc.ok());
	struct pcpu_chunk *c = tc.c;

	int a = tc.alloc(64), b = tc.alloc(64), d = tc.alloc(64);
	KTEST_EXPECT_EQ(t, a, 0);
	KTEST_EXPECT_EQ(t, b, 64);
	KTEST_EXPECT_EQ(t, d, 128);
	// Freeing next to the block's largest area joins it without a scan.
	pcpu_free_area(c, d);
	KTEST_EXPECT_EQ(t, c->md_blocks[0].contig_hint_start, 32);
	KTEST_EXPECT_EQ(t, c->md_blocks[0].contig_hint, 1024 - 32);
	pcpu_free_area(c, a);
	pcpu_free_area(c, b);
	KTEST_EXPECT_EQ(t, c->md_blocks[0].contig_hint, 1024);
	KTEST_EXPECT_EQ(t, c->md_blocks[0].left_free, 1024);
	KTEST_EXPECT_EQ(t, c->md_blocks[0].right_free, 1024);
	KTEST_EXPECT_EQ(t, c->chunk_md.contig_hint, 1024);
	KTEST_EXPECT_EQ(t, c->nr_empty_pop_pages, 1);
	KTEST_EXPECT_EQ(t, c->free_bytes, 4096);
}

KTEST(percpu_map, populated_only_search)
{
	// Pages 0 and 1 populated, 2 not, 3 populated (as the front end sees a chunk whose
	// middle page was given back).
	test_chunk tc(4, 2);
	KTEST_ASSERT_TRUE(t, tc.ok());
	struct pcpu_chunk *c = tc.c;
	bitmap_set(c->populated, 3, 1);

	// Fill pages 0 and 1 except 16 bytes at the end of page 1.
	KTEST_EXPECT_EQ(t, tc.alloc(8192 - 16), 0);
	// 64 bytes do not fit in the populated rest of page 1; page 2 is not populated.
	KTEST_EXPECT_EQ(t, pcpu_find_block_fit(c, 16, 1, true), 3 * 1024);
	KTEST_EXPECT_EQ(t, pcpu_find_block_fit(c, 16, 1, false), 2 * 1024 - 4);
	// A request larger than the largest free area is refused at once.
	KTEST_EXPECT_EQ(t, pcpu_find_block_fit(c, 2 * 1024 + 8, 1, false), -1);
}

KTEST(percpu_map, slot_of_a_chunk)
{
	test_chunk tc(1);
	KTEST_ASSERT_TRUE(t, tc.ok());
	struct pcpu_chunk *c = tc.c;

	// Largest free area of 100 bytes: slot fls(100) - 3.
	KTEST_EXPECT_EQ(t, tc.alloc(4096 - 100), 0);
	KTEST_EXPECT_EQ(t, c->chunk_md.contig_hint, 25);
	KTEST_EXPECT_EQ(t, pcpu_chunk_slot(c), 4);
	KTEST_EXPECT_EQ(t, tc.alloc(100), 3996);
	KTEST_EXPECT_EQ(t, c->free_bytes, 0);
	KTEST_EXPECT_EQ(t, pcpu_chunk_slot(c), 0);
	KTEST_EXPECT_EQ(t, tc.alloc(4), -1);
}

// ---------------------------------------------------------------------------------------
// First chunk and front end

KTEST(percpu, first_chunk_layout)
{
	const struct pcpu_alloc_info *ai = &pcpu_stats_ai;
	size_t static_size = (size_t)(__per_cpu_end - __per_cpu_start);

	KTEST_EXPECT_EQ(t, ai->static_size, static_size);
	KTEST_EXPECT_EQ(t, ai->reserved_size, PERCPU_MODULE_RESERVE);
	// Built page by page, the chunk asks for no more than the smallest dynamic region.
	bool by_page = pcpu_chosen_fc == PCPU_FC_PAGE;
	size_t dyn_request = by_page ? PERCPU_DYNAMIC_EARLY_SIZE : PERCPU_DYNAMIC_RESERVE;
	KTEST_EXPECT_EQ(t, ai->static_size + ai->reserved_size + ai->dyn_size,
			PFN_ALIGN(static_size + PERCPU_MODULE_RESERVE + dyn_request));
	KTEST_EXPECT_EQ(t, ai->atom_size, by_page ? PAGE_SIZE : MB2);
	KTEST_EXPECT_EQ(t, (size_t)pcpu_unit_size, ai->unit_size);
	size_t units = 0;
	for (int g = 0; g < pcpu_nr_groups; g++)
		units += pcpu_group_sizes[g] / ai->unit_size;
	KTEST_EXPECT_EQ(t, (size_t)pcpu_nr_units, units);
	KTEST_ASSERT_TRUE(t, pcpu_first_chunk && pcpu_reserved_chunk);
	KTEST_EXPECT_TRUE(t, pcpu_first_chunk->immutable);
	// The reserved region follows the static image, the dynamic one the reserved region;
	// the parts of their pages outside them are hidden.
	size_t static_end = ALIGN(static_size, PCPU_MIN_ALLOC_SIZE);
	struct pcpu_chunk *rc = pcpu_reserved_chunk, *fc = pcpu_first_chunk;
	KTEST_EXPECT_EQ(t, (unsigned long)rc->base_addr + rc->start_offset,
			(unsigned long)pcpu_base_addr + static_end);
	KTEST_EXPECT_EQ(t, (unsigned long)fc->base_addr + fc->start_offset,
			(unsigned long)pcpu_base_addr + static_end + PERCPU_MODULE_RESERVE);
	KTEST_EXPECT_EQ(t, rc->nr_pages * PAGE_SIZE - rc->start_offset - rc->end_offset,
			PERCPU_MODULE_RESERVE);
	KTEST_EXPECT_EQ(t, fc->nr_pages * PAGE_SIZE - fc->start_offset - fc->end_offset,
			ai->dyn_size - (static_end - static_size));
	KTEST_EXPECT_EQ(t, rc->free_bytes, (int)PERCPU_MODULE_RESERVE);
	// The reserved chunk is on no slot list.
	KTEST_EXPECT_TRUE(t, list_empty(&pcpu_reserved_chunk->list));
	// Every possible processor has a unit, and its copy of the static image.
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		KTEST_EXPECT_EQ(t, per_cpu_offset(cpu),
				(unsigned long)pcpu_base_addr + pcpu_unit_offsets[cpu]);
		KTEST_EXPECT_EQ(t, per_cpu(this_cpu_off, cpu), per_cpu_offset(cpu));
		KTEST_EXPECT_EQ(t, (void *)per_cpu(current_task, cpu), (void *)&init_task);
	}
}

KTEST(percpu, boot_cpu_runs_on_its_unit)
{
	unsigned long gs = rdmsrq(0xc0000101);
	KTEST_EXPECT_EQ(t, gs, per_cpu_offset(0));
	KTEST_EXPECT_EQ(t, this_cpu_read(this_cpu_off), per_cpu_offset(0));
	// The descriptor table in use is the unit's copy or its read-only alias, never the
	// load-time image's.
	struct desc_ptr gdt;
	native_store_gdt(&gdt);
	KTEST_EXPECT_TRUE(t, gdt.address == (unsigned long)per_cpu_ptr(&gdt_page[0], 0) ||
				     gdt.address == (unsigned long)get_cpu_gdt_ro(0));
	KTEST_EXPECT_NE(t, gdt.address, (unsigned long)__per_cpu_load + (unsigned long)gdt_page);

	this_cpu_write(percpu_test_counter, 41UL);
	this_cpu_inc(percpu_test_counter);
	KTEST_EXPECT_EQ(t, per_cpu(percpu_test_counter, 0), 42UL);
	KTEST_EXPECT_EQ(t, *this_cpu_ptr(&percpu_test_counter), 42UL);
}

KTEST(percpu, every_cpu_has_its_own_copy)
{
	unsigned long *p = alloc_percpu(unsigned long);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		*per_cpu_ptr(p, cpu) = 0x1000 + cpu;
	for_each_possible_cpu(cpu)
		KTEST_EXPECT_EQ(t, *per_cpu_ptr(p, cpu), 0x1000UL + cpu);
	KTEST_EXPECT_EQ(t, this_cpu_read(*p), 0x1000UL + (unsigned long)smp_processor_id());

	// The copies are pcpu_unit_size apart in the embedded first chunk.
	for_each_possible_cpu(cpu)
		KTEST_EXPECT_EQ(t, (unsigned long)per_cpu_ptr(p, cpu) - (unsigned long)per_cpu_ptr(p, 0),
				pcpu_unit_offsets[cpu] - pcpu_unit_offsets[0]);
	free_percpu(p);
}

KTEST(percpu, new_areas_are_zeroed)
{
	int free_before = pcpu_first_chunk->free_bytes;
	unsigned int cpu;

	for (int round = 0; round < 3; round++) {
		u8 *p = (u8 *)__alloc_percpu(200, 8);
		KTEST_ASSERT_TRUE(t, p != nullptr);
		for_each_possible_cpu(cpu) {
			u8 *q = per_cpu_ptr(p, cpu);
			bool zero = true;
			for (int i = 0; i < 200; i++)
				zero &= q[i] == 0;
			KTEST_EXPECT_TRUE(t, zero);
			memset(q, 0xa5, 200);
		}
		free_percpu(p);
	}
	KTEST_EXPECT_EQ(t, pcpu_first_chunk->free_bytes, free_before);
}

KTEST(percpu, refused_requests)
{
	struct case_ {
		size_t size, align;
	} const refused[] = { { 0, 4 }, { 32769, 4 }, { 16, 8192 }, { 16, 24 }, { SIZE_MAX - 1, 4 } };
	for (const case_ &c : refused)
		KTEST_EXPECT_TRUE(t, !pcpu_alloc_noprof(c.size, c.align, false,
							GFP_KERNEL | __GFP_NOWARN));
	// Alignments below 4 become 4; every size becomes a multiple of 4.
	void *p = pcpu_alloc_noprof(3, 1, false, GFP_KERNEL);
	void *q = pcpu_alloc_noprof(3, 2, false, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, p && q);
	KTEST_EXPECT_EQ(t, (unsigned long)p % 4, 0UL);
	KTEST_EXPECT_EQ(t, (unsigned long)q - (unsigned long)p, 4UL);
	free_percpu(q);
	free_percpu(p);
	// More than the first chunk's dynamic region: an atomic request cannot populate a new
	// chunk's pages, a sleeping one makes a chunk and populates what it touches.
	KTEST_EXPECT_TRUE(t, !pcpu_alloc_noprof(32768, 4096, false, GFP_NOWAIT | __GFP_NOWARN));
	void *big = pcpu_alloc_noprof(32768, 4096, false, GFP_KERNEL | __GFP_NOWARN);
	KTEST_EXPECT_TRUE(t, big != nullptr);
	free_percpu(big);
	free_percpu(nullptr);
}

KTEST(percpu, reserved_requests_use_the_reserved_chunk)
{
	struct pcpu_chunk *rc = pcpu_reserved_chunk;
	int free_before = rc->free_bytes;
	void *p = __alloc_reserved_percpu(64, 16);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	KTEST_EXPECT_EQ(t, rc->free_bytes, free_before - 64);
	unsigned long addr = (unsigned long)p + (unsigned long)pcpu_base_addr;
	unsigned long start = (unsigned long)rc->base_addr + rc->start_offset;
	KTEST_EXPECT_GE(t, addr, start);
	KTEST_EXPECT_LT(t, addr, start + PERCPU_MODULE_RESERVE);
	KTEST_EXPECT_EQ(t, addr % 16, 0UL);
	// Nothing larger than the reserve fits.
	KTEST_EXPECT_TRUE(t, !pcpu_alloc_noprof(PERCPU_MODULE_RESERVE + 4, 4, true,
						GFP_KERNEL | __GFP_NOWARN));
	free_percpu(p);
	KTEST_EXPECT_EQ(t, rc->free_bytes, free_before);
}

KTEST(percpu, static_addresses)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		void *copy = per_cpu_ptr(&percpu_test_counter, cpu);
		unsigned long can = 0;
		KTEST_EXPECT_TRUE(t, __is_kernel_percpu_address((unsigned long)copy, &can));
		KTEST_EXPECT_EQ(t, can, (unsigned long)per_cpu_ptr(&percpu_test_counter, 0));
		// A first chunk built page by page lies in vmalloc space.
		phys_addr_t phys = is_vmalloc_addr(copy)
					   ? page_to_phys(vmalloc_to_page(copy)) +
						     ((unsigned long)copy & ~PAGE_MASK)
					   : __pa(copy);
		KTEST_EXPECT_EQ(t, per_cpu_ptr_to_phys(copy), phys);
	}
	// The load-time image and dynamic areas are not the static section of any processor.
	KTEST_EXPECT_FALSE(t, is_kernel_percpu_address((unsigned long)__per_cpu_load));
	void *p = alloc_percpu(int);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	KTEST_EXPECT_FALSE(t, is_kernel_percpu_address((unsigned long)per_cpu_ptr(p, 0)));
	free_percpu(p);
}

struct __aligned(16) pair {
	unsigned long a, b;
};
struct ops {
	int i;
	u8 b;
	unsigned long l;
	struct pair pr;
};

// The paired compare-and-exchange with and without the processor's instruction; the other
// operations on every width.
void check_this_cpu_ops(struct ktest *t, struct ops *p)
{
	this_cpu_write(p->i, 5);
	this_cpu_add(p->i, 10);
	this_cpu_sub(p->i, 3);
	this_cpu_dec(p->i);
	KTEST_EXPECT_EQ(t, this_cpu_read(p->i), 11);
	KTEST_EXPECT_EQ(t, this_cpu_add_return(p->i, 4), 15);
	KTEST_EXPECT_EQ(t, this_cpu_xchg(p->i, 7), 15);
	KTEST_EXPECT_EQ(t, this_cpu_cmpxchg(p->i, 6, 9), 7);
	KTEST_EXPECT_EQ(t, this_cpu_cmpxchg(p->i, 7, 9), 7);
	KTEST_EXPECT_EQ(t, per_cpu_ptr(p, 0)->i, 9);

	this_cpu_write(p->b, (u8)0xff);
	this_cpu_inc(p->b);
	KTEST_EXPECT_EQ(t, this_cpu_read(p->b), 0);
	this_cpu_write(p->l, 1UL << 40);
	this_cpu_add(p->l, 1UL << 40);
	KTEST_EXPECT_EQ(t, this_cpu_read(p->l), 2UL << 40);

	struct pair old = { 1, 2 }, nw = { 3, 4 };
	this_cpu_write(p->pr.a, 1UL);
	this_cpu_write(p->pr.b, 2UL);
	KTEST_EXPECT_TRUE(t, this_cpu_try_cmpxchg128(p->pr, &old, nw));
	KTEST_EXPECT_EQ(t, per_cpu_ptr(p, 0)->pr.a, 3UL);
	KTEST_EXPECT_EQ(t, per_cpu_ptr(p, 0)->pr.b, 4UL);
	// A stale expectation fails and reports what was found.
	struct pair stale = { 3, 5 };
	KTEST_EXPECT_FALSE(t, this_cpu_try_cmpxchg128(p->pr, &stale, old));
	KTEST_EXPECT_EQ(t, stale.b, 4UL);
	KTEST_EXPECT_EQ(t, per_cpu_ptr(p, 0)->pr.a, 3UL);
}

KTEST(percpu, this_cpu_operations)
{
	struct ops *p = alloc_percpu(struct ops);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	check_this_cpu_ops(t, p);

	// The same without the 16-byte instruction. Interrupts are off while start-up runs the
	// cases, so nothing looks at the feature bit meanwhile.
	u32 *word = &boot_cpu_data.x86_capability[X86_FEATURE_CX16 / 32];
	u32 saved = *word;
	*word &= ~(1U << (X86_FEATURE_CX16 % 32));
	check_this_cpu_ops(t, p);
	*word = saved;
	free_percpu(p);
}

} // namespace
