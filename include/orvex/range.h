// Address ranges and fixed-size arrays of them that platform code fills, merges, cuts and sorts.
#pragma once
#include <orvex/types.h>

// A range [start, end]; in an array an entry whose end is 0 is a free slot.
struct range {
	u64 start;
	u64 end;
};

__BEGIN_DECLS
// The new number of used entries.
int add_range(struct range *range, int az, int nr_range, u64 start, u64 end);
int add_range_with_merge(struct range *range, int az, int nr_range, u64 start, u64 end);
void subtract_range(struct range *range, int az, u64 start, u64 end);
// Packs the used entries to the front, sorts them by start and gives their number.
int clean_sort_range(struct range *range, int az);
void sort_range(struct range *range, int nr_range);
__END_DECLS
