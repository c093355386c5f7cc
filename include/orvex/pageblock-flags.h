// Per-page-block flags: each block of 512 pages carries its migrate type and compaction's
// skip hint in four bits of its memory section's usage record.
#pragma once
#include <orvex/types.h>

enum pageblock_bits {
	PB_migrate = 0,
	PB_migrate_end = PB_migrate + 3 - 1, // three bits of migrate type
	PB_migrate_skip = 3,		     // compaction's skip hint
	NR_PAGEBLOCK_BITS = 4,
};

constexpr unsigned int pageblock_order = 9;
constexpr unsigned long pageblock_nr_pages = 1UL << pageblock_order;
constexpr unsigned long MIGRATETYPE_MASK = (1UL << (PB_migrate_end + 1)) - 1;

constexpr unsigned long pageblock_start_pfn(unsigned long pfn)
{
	return pfn & ~(pageblock_nr_pages - 1);
}
constexpr unsigned long pageblock_end_pfn(unsigned long pfn)
{
	return pageblock_start_pfn(pfn) + pageblock_nr_pages;
}
constexpr bool pageblock_aligned(unsigned long pfn)
{
	return !(pfn & (pageblock_nr_pages - 1));
}

struct page;

__BEGIN_DECLS
unsigned long get_pfnblock_flags_mask(const struct page *page, unsigned long pfn,
				      unsigned long mask);
void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn,
			     unsigned long mask);
__END_DECLS
