// In-place sorting and binary search of arrays of fixed-size elements, and the ordering and
// lookup of exception tables.
#pragma once
#include <orvex/types.h>

typedef int (*cmp_func_t)(const void *a, const void *b);
typedef int (*cmp_r_func_t)(const void *a, const void *b, const void *priv);
typedef void (*swap_func_t)(void *a, void *b, int size);
typedef void (*swap_r_func_t)(void *a, void *b, int size, const void *priv);

struct exception_table_entry;

__BEGIN_DECLS

// Ascending order of cmp_func; not stable. Without a swap function the elements are swapped
// in 64-bit words, 32-bit words or bytes, by the largest that divides size. Allocates
// nothing, never recurses, O(n log n) in the worst case.
void sort_r(void *base, size_t num, size_t size, cmp_r_func_t cmp_func, swap_r_func_t swap_func,
	    const void *priv);
void sort(void *base, size_t num, size_t size, cmp_func_t cmp_func, swap_func_t swap_func);

// An element for which cmp(key, element) is 0, or NULL; cmp must agree with the order of the
// array.
void *bsearch(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp);

// Sorts the exception-table entries from start up to finish by instruction address; every
// entry keeps its own instruction and fix-up.
void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish);
// The entry of a sorted table whose instruction address is value, or NULL.
const struct exception_table_entry *search_extable(const struct exception_table_entry *base,
						   size_t num, unsigned long value);

__END_DECLS
