// Sorting and binary search against brute-force models, and exception-table ordering.
#include <orvex/extable.h>
#include <orvex/kernel.h>
#include <orvex/sort.h>
#include <orvex/string.h>
#include "lib/tests/test_prng.h"
#include <testing/ktest/ktest.h>

KTEST_SUITE(sort, KTEST_BOOT);

namespace {

unsigned long compares;

// Elements compare as unsigned bytes, first byte most significant; the size rides in the
// private pointer for sort_r and in a global for sort.
size_t elem_size;

int cmp_bytes(const void *a, const void *b)
{
	compares++;
	return memcmp(a, b, elem_size);
}

int cmp_bytes_r(const void *a, const void *b, const void *priv)
{
	compares++;
	return memcmp(a, b, *static_cast<const size_t *>(priv));
}

int cmp_bytes_desc_r(const void *a, const void *b, const void *priv)
{
	return -cmp_bytes_r(a, b, priv);
}

// Insertion sort: the model the heapsort is checked against.
void model_sort(u8 *base, size_t num, size_t size, bool descending)
{
	u8 tmp[32];

	for (size_t i = 1; i < num; i++) {
		memcpy(tmp, base + i * size, size);
		size_t j = i;
		while (j > 0) {
			int c = memcmp(base + (j - 1) * size, tmp, size);
			if (descending ? c >= 0 : c <= 0)
				break;
			memcpy(base + j * size, base + (j - 1) * size, size);
			j--;
		}
		memcpy(base + j * size, tmp, size);
	}
}

// Random elements; with a small key range many are equal.
void fill(test_prng &rng, u8 *base, size_t bytes, unsigned int range)
{
	for (size_t i = 0; i < bytes; i++)
		base[i] = (u8)(rng.next() % range);
}

unsigned int ceil_log2(size_t n)
{
	unsigned int l = 0;

	while ((1UL << l) < n)
		l++;
	return l;
}

u8 data[1000 * 24 + 1], model[1000 * 24];

} // namespace

KTEST(sort, matches_model)
{
	static const size_t sizes[] = { 1, 3, 4, 6, 8, 12, 16, 24 };
	static const size_t counts[] = { 0, 1, 2, 3, 4, 5, 7, 8, 16, 31, 100, 257, 1000 };
	static const unsigned int ranges[] = { 3, 256 };
	test_prng rng(0x2545f4914f6cdd1dULL);

	for (size_t size : sizes) {
		for (size_t num : counts) {
			for (unsigned int range : ranges) {
				// An odd start address: the word swaps must not need alignment.
				u8 *base = data + (num & 1);

				fill(rng, base, num * size, range);
				memcpy(model, base, num * size);
				model_sort(model, num, size, false);
				elem_size = size;
				sort(base, num, size, cmp_bytes, nullptr);
				if (memcmp(base, model, num * size))
					ktest_fail(t, __FILE__, __LINE__,
						   "sort of %zu elements of %zu bytes", num, size);

				// sort_r, descending, with the size in the private pointer.
				fill(rng, base, num * size, range);
				memcpy(model, base, num * size);
				model_sort(model, num, size, true);
				sort_r(base, num, size, cmp_bytes_desc_r, nullptr, &size);
				if (memcmp(base, model, num * size))
					ktest_fail(t, __FILE__, __LINE__,
						   "sort_r of %zu elements of %zu bytes", num, size);
			}
		}
	}
}

KTEST(sort, small_counts)
{
	int v[3];

	// 0 or 1 elements, or elements of size 0: no callback at all.
	compares = 0;
	elem_size = 4;
	sort(v, 0, 4, cmp_bytes, nullptr);
	sort(v, 1, 4, cmp_bytes, nullptr);
	sort(v, 3, 0, cmp_bytes, nullptr);
	KTEST_EXPECT_EQ(t, compares, 0UL);

	// 2 elements: one comparison, and a swap when the first is greater.
	u8 two[2] = { 9, 4 };
	elem_size = 1;
	compares = 0;
	sort(two, 2, 1, cmp_bytes, nullptr);
	KTEST_EXPECT_EQ(t, compares, 1UL);
	KTEST_EXPECT_EQ(t, two[0], 4);
	KTEST_EXPECT_EQ(t, two[1], 9);
	compares = 0;
	sort(two, 2, 1, cmp_bytes, nullptr);
	KTEST_EXPECT_EQ(t, compares, 1UL);
	KTEST_EXPECT_EQ(t, two[0], 4);

	u8 three[3] = { 3, 2, 1 };
	sort(three, 3, 1, cmp_bytes, nullptr);
	KTEST_EXPECT_EQ(t, three[0], 1);
	KTEST_EXPECT_EQ(t, three[1], 2);
	KTEST_EXPECT_EQ(t, three[2], 3);
}

namespace {

struct swap_log {
	unsigned long calls;
	int size;
};
swap_log sort_swaps;

void count_swap(void *a, void *b, int size)
{
	u8 tmp[32];

	sort_swaps.calls++;
	sort_swaps.size = size;
	memcpy(tmp, a, size);
	memcpy(a, b, size);
	memcpy(b, tmp, size);
}

void count_swap_r(void *a, void *b, int size, const void *priv)
{
	auto *log = static_cast<swap_log *>(const_cast<void *>(priv));
	u8 tmp[32];

	log->calls++;
	log->size = size;
	memcpy(tmp, a, size);
	memcpy(a, b, size);
	memcpy(b, tmp, size);
}

// sort_r's private pointer carries the swap log; the comparison reads the size from it.
int cmp_log_r(const void *a, const void *b, const void *priv)
{
	return memcmp(a, b, static_cast<const swap_log *>(priv)->size);
}

} // namespace

KTEST(sort, caller_swaps)
{
	test_prng rng(77);

	fill(rng, data, 100 * 6, 256);
	memcpy(model, data, 100 * 6);
	model_sort(model, 100, 6, false);
	sort_swaps = {};
	elem_size = 6;
	sort(data, 100, 6, cmp_bytes, count_swap);
	KTEST_EXPECT_TRUE(t, !memcmp(data, model, 100 * 6));
	KTEST_EXPECT_GT(t, sort_swaps.calls, 0UL);
	KTEST_EXPECT_EQ(t, sort_swaps.size, 6);

	fill(rng, data, 50 * 12, 256);
	memcpy(model, data, 50 * 12);
	model_sort(model, 50, 12, false);
	swap_log log = { 0, 12 };
	sort_r(data, 50, 12, cmp_log_r, count_swap_r, &log);
	KTEST_EXPECT_TRUE(t, !memcmp(data, model, 50 * 12));
	KTEST_EXPECT_GT(t, log.calls, 0UL);
	KTEST_EXPECT_EQ(t, log.size, 12);
}

KTEST(sort, comparison_count)
{
	// About n log2 n comparisons on distinct keys; even all-equal keys stay below what a
	// plain heapsort needs (2 n log2 n).
	static const size_t counts[] = { 100, 1000 };
	test_prng rng(12345);

	for (size_t n : counts) {
		u32 *keys = (u32 *)data;
		unsigned long bound = n * ceil_log2(n);

		for (size_t i = 0; i < n; i++)
			keys[i] = (u32)(rng.next() >> 8) | 1;
		elem_size = 4;
		compares = 0;
		sort(keys, n, 4, cmp_bytes, nullptr);
		KTEST_EXPECT_LE(t, compares, bound + 2 * n);

		memset(keys, 7, n * 4);
		compares = 0;
		sort(keys, n, 4, cmp_bytes, nullptr);
		KTEST_EXPECT_LE(t, compares, 2 * bound);
	}
}

namespace {

int cmp_int(const void *a, const void *b)
{
	compares++;
	int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
	return (x > y) - (x < y);
}

} // namespace

KTEST(sort, bsearch_model)
{
	int arr[300] = {};
	test_prng rng(99);

	compares = 0;
	int key = 1;
	KTEST_EXPECT_TRUE(t, bsearch(&key, arr, 0, sizeof(int), cmp_int) == nullptr);
	KTEST_EXPECT_EQ(t, compares, 0UL);

	static const size_t counts[] = { 1, 2, 3, 10, 64, 255, 300 };
	static const int spreads[] = { 2, 1000 }; // many duplicates, or mostly misses
	for (size_t num : counts) {
		for (int spread : spreads) {
			for (size_t i = 0; i < num; i++)
				arr[i] = (int)(rng.next() % (spread * num)) - (int)num;
			sort(arr, num, sizeof(int), cmp_int, nullptr);

			// Every value in the range for the dense arrays; for the sparse ones every
			// element and its neighbours.
			for (size_t probe = 0; probe < 3 * num + 4; probe++) {
				int k = spread == 2 ? (int)probe - (int)num - 2
						    : arr[probe / 3 % num] + (int)(probe % 3) - 1;
				bool present = false;
				for (size_t i = 0; i < num; i++)
					present |= arr[i] == k;
				const int *hit = (const int *)bsearch(&k, arr, num, sizeof(int), cmp_int);

				if (present != (hit != nullptr) || (hit && *hit != k) ||
				    (hit && (hit < arr || hit >= arr + num)))
					ktest_fail(t, __FILE__, __LINE__,
						   "bsearch of %d in %zu elements", k, num);
			}
		}
	}
}

namespace {

// A table whose entries point at their own instruction and fix-up bytes.
u8 insns[64], fixups[64];
exception_table_entry table[40];

void set_entry(exception_table_entry *e, int n)
{
	e->insn = (int)((long)&insns[n] - (long)&e->insn);
	e->fixup = (int)((long)&fixups[n] - (long)&e->fixup);
	e->data = 1000 + n;
}

} // namespace

KTEST(sort, extable_pairs)
{
	test_prng rng(4242);
	int order[40];

	// A shuffled set of distinct instructions.
	for (int i = 0; i < 40; i++)
		order[i] = i + (i >= 20) * 10; // leaves 20..29 out, to search for
	for (int i = 39; i > 0; i--)
		swap(order[i], order[rng.next() % (i + 1)]);
	for (int i = 0; i < 40; i++)
		set_entry(&table[i], order[i]);

	sort_extable(table, table + 40);

	for (int i = 0; i < 40; i++) {
		unsigned long insn = ex_insn_addr(&table[i]);
		unsigned long fixup = ex_fixup_addr(&table[i]);
		long n = (long)(insn - (unsigned long)insns);

		KTEST_EXPECT_TRUE(t, n >= 0 && n < 64);
		if (i)
			KTEST_EXPECT_GT(t, insn, ex_insn_addr(&table[i - 1]));
		// Each entry still pairs its instruction with its own fix-up and data.
		KTEST_EXPECT_EQ(t, fixup, (unsigned long)&fixups[n]);
		KTEST_EXPECT_EQ(t, table[i].data, 1000 + (int)n);
	}

	for (int n = 0; n < 50; n++) {
		const exception_table_entry *e =
			search_extable(table, 40, (unsigned long)&insns[n]);
		bool in_table = n < 20 || n >= 30;

		KTEST_EXPECT_EQ(t, e != nullptr, in_table);
		if (e)
			KTEST_EXPECT_EQ(t, ex_insn_addr(e), (unsigned long)&insns[n]);
	}
	KTEST_EXPECT_TRUE(t, search_extable(table, 0, (unsigned long)&insns[0]) == nullptr);
}
