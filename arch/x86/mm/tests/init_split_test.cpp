// Splitting a physical range into pieces of one page size for the direct map, with and
// without the boot-time widening to larger pages over RAM.
#include "testing/ktest/ktest.h"
#include "arch/x86/mm/mm_internal.h"
#include <asm/pgtable.h>
#include <orvex/memblock.h>
#include <orvex/string.h>

KTEST_SUITE(x86_init_split, KTEST_BOOT);

namespace {

constexpr unsigned long K4 = 4096, M1 = 1UL << 20, M2 = 2UL << 20, G1 = 1UL << 30;
constexpr unsigned int S2M = 1U << PG_LEVEL_2M, S1G = 1U << PG_LEVEL_1G;

// Runs one case with the given sizes allowed, page allocator state and boot memory,
// putting everything back afterwards.
struct split_env {
	unsigned int saved_mask = page_size_mask;
	int saved_after = after_bootmem;
	struct memblock_type saved_memory = memblock.memory;
	struct memblock_region regions[4] = {};

	split_env(unsigned int mask, bool allocator_up)
	{
		page_size_mask = mask;
		after_bootmem = allocator_up;
	}
	void add_memory(phys_addr_t base, phys_addr_t size)
	{
		struct memblock_type &m = memblock.memory;
		if (m.regions != regions) {
			m.regions = regions;
			m.cnt = 0;
			m.max = 4;
			m.total_size = 0;
		}
		regions[m.cnt++] = { base, size, MEMBLOCK_NONE };
		m.total_size += size;
	}
	~split_env()
	{
		page_size_mask = saved_mask;
		after_bootmem = saved_after;
		memblock.memory = saved_memory;
	}
};

struct piece {
	unsigned long start, end;
	unsigned int mask;
};

void expect_pieces(struct ktest *t, unsigned long start, unsigned long end, const piece *want,
		   int n)
{
	struct map_range mr[5] = {};
	int got = split_mem_range(mr, 0, start, end);
	KTEST_EXPECT_EQ(t, got, n);
	for (int i = 0; i < n && i < got; i++) {
		KTEST_EXPECT_EQ(t, mr[i].start, want[i].start);
		KTEST_EXPECT_EQ(t, mr[i].end, want[i].end);
		KTEST_EXPECT_EQ(t, mr[i].page_size_mask, want[i].mask);
	}
}

} // namespace

// Once the page allocator runs no piece is widened: the part before the first gigabyte
// gets 2 MiB pages, whole gigabytes both sizes.
KTEST(x86_init_split, after_bootmem)
{
	split_env env(S2M | S1G, true);
	static const piece want[] = { { M2, G1, S2M }, { G1, 3 * G1, S2M | S1G } };
	expect_pieces(t, M2, 3 * G1, want, 2);
}

// Head, 2 MiB middle and 4 KiB tail; a range ending 4 KiB past a 2 MiB boundary ends in a
// 4 KiB piece.
KTEST(x86_init_split, head_and_tail)
{
	split_env env(S2M | S1G, true);
	static const piece want[] = { { M1, M2, 0 }, { M2, 2 * M2, S2M }, { 2 * M2, 2 * M2 + K4, 0 } };
	expect_pieces(t, M1, 2 * M2 + K4, want, 3);

	// [0, 1 MiB + 4 KiB): the head step reaches the end.
	static const piece isa[] = { { 0, M1 + K4, 0 } };
	expect_pieces(t, 0, M1 + K4, isa, 1);
	// An unaligned end is rounded down to a page.
	static const piece cut[] = { { 0, M1, 0 } };
	expect_pieces(t, 0, M1 + 100, cut, 1);
}

// Without 1 GiB pages the 2 MiB pieces on both sides of a gigabyte boundary merge.
KTEST(x86_init_split, no_gbpages)
{
	split_env env(S2M, true);
	static const piece want[] = { { M2, 3 * G1, S2M } };
	expect_pieces(t, M2, 3 * G1, want, 1);
}

// During boot a piece whose aligned surroundings are all RAM gets the larger size too:
// with [0, 4 GiB) RAM the two pieces of [2 MiB, 3 GiB) both allow 1 GiB and merge.
KTEST(x86_init_split, boot_widening)
{
	split_env env(S2M | S1G, false);
	env.add_memory(0, 4 * G1);
	static const piece want[] = { { M2, 3 * G1, S2M | S1G } };
	expect_pieces(t, M2, 3 * G1, want, 1);

	// A 4 KiB head inside a 2 MiB page that is all RAM becomes a 2 MiB piece.
	static const piece head[] = { { M1, 2 * M2, S2M | S1G } };
	expect_pieces(t, M1, 2 * M2, head, 1);
}

// A hole keeps the pieces around it at their own sizes.
KTEST(x86_init_split, boot_widening_hole)
{
	split_env env(S2M | S1G, false);
	env.add_memory(K4, 0x9f000 - K4);
	env.add_memory(M1, 4 * G1 - M1);
	static const piece isa[] = { { 0, M1, 0 } };
	expect_pieces(t, 0, M1, isa, 1);
	// The first gigabyte is not all RAM: no 1 GiB page there.
	static const piece want[] = { { M2, G1, S2M }, { G1, 3 * G1, S2M | S1G } };
	expect_pieces(t, M2, 3 * G1, want, 2);
}
