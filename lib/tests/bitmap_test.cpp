// Bit operations, bit searches and whole-bitmap operations, checked against bit-by-bit
// oracles on random bitmaps whose sizes sit on and around word boundaries.
#include <orvex/bitmap.h>
#include <orvex/kernel.h>
#include <orvex/string.h>
#include <testing/ktest/ktest.h>
#include "lib/tests/test_prng.h"

extern "C" int __clzsi2(unsigned int val);
extern "C" int __clzdi2(unsigned long val);
extern "C" int __ctzsi2(unsigned int val);
extern "C" int __ctzdi2(unsigned long val);

KTEST_SUITE(bitmap, KTEST_BOOT);

namespace
{

constexpr unsigned int MAXBITS = 320;
constexpr unsigned int MAXWORDS = BITS_TO_LONGS(MAXBITS);

// Sizes around word boundaries; a volatile copy keeps them from being constants, so that the
// out-of-line bodies are what runs.
const unsigned int sizes[] = {1, 5, 63, 64, 65, 70, 127, 128, 129, 191, 192, 200, 320};

unsigned int runtime(unsigned int v)
{
	volatile unsigned int x = v;
	return x;
}

bool bit(const unsigned long *map, unsigned long n)
{
	return (map[n / 64] >> (n % 64)) & 1;
}

// The brute-force answers.
unsigned long oracle_next(const unsigned long *map, unsigned long size, unsigned long start,
			  bool want)
{
	for (unsigned long i = start; i < size; i++)
		if (bit(map, i) == want)
			return i;
	return size;
}

unsigned long oracle_nth(const unsigned long *map, unsigned long size, unsigned long n)
{
	for (unsigned long i = 0; i < size; i++)
		if (bit(map, i) && n-- == 0)
			return i;
	return size;
}

unsigned int oracle_weight(const unsigned long *map, unsigned int size)
{
	unsigned int w = 0;
	for (unsigned int i = 0; i < size; i++)
		w += bit(map, i);
	return w;
}

} // namespace

KTEST(bitmap, single_bit_operations)
{
	unsigned long map[4] = {};
	static const long bits[] = {0, 3, 63, 64, 127, 130, 255};

	for (long nr : bits) {
		long v = (long)runtime((unsigned int)nr); // register form
		set_bit(v, map);
		KTEST_EXPECT_TRUE(t, test_bit(nr, map));
		KTEST_EXPECT_TRUE(t, test_and_clear_bit(v, map));
		KTEST_EXPECT_FALSE(t, test_and_clear_bit(v, map));
		KTEST_EXPECT_FALSE(t, test_and_set_bit(v, map));
		KTEST_EXPECT_TRUE(t, test_and_change_bit(v, map));
		KTEST_EXPECT_FALSE(t, test_bit(nr, map));
		change_bit(v, map);
		KTEST_EXPECT_TRUE(t, test_bit(nr, map));
		clear_bit(v, map);
		KTEST_EXPECT_FALSE(t, test_bit(nr, map));

		__set_bit(nr, map);
		KTEST_EXPECT_TRUE(t, __test_and_clear_bit(nr, map));
		KTEST_EXPECT_FALSE(t, __test_and_set_bit(nr, map));
		KTEST_EXPECT_TRUE(t, __test_and_change_bit(nr, map));
		__change_bit(nr, map);
		__clear_bit(nr, map);
		KTEST_EXPECT_FALSE(t, test_bit(nr, map));
	}
	for (unsigned long w : map)
		KTEST_EXPECT_EQ(t, w, 0UL);

	// Constant offsets take the byte form: the right bit of the right word, and nothing else.
	set_bit(3, map);
	set_bit(64, map);
	set_bit(199, map);
	KTEST_EXPECT_EQ(t, map[0], 0x8UL);
	KTEST_EXPECT_EQ(t, map[1], 0x1UL);
	KTEST_EXPECT_EQ(t, map[3], 1UL << 7);
	change_bit(3, map);
	clear_bit(64, map);
	clear_bit(199, map);
	KTEST_EXPECT_EQ(t, map[0] | map[1] | map[2] | map[3], 0UL);

	KTEST_EXPECT_FALSE(t, test_and_set_bit_lock(70, map));
	KTEST_EXPECT_TRUE(t, test_and_set_bit_lock(70, map));
	clear_bit_unlock(70, map);
	KTEST_EXPECT_FALSE(t, test_bit_acquire(70, map));
	__set_bit(71, map);
	__clear_bit_unlock(71, map);
	KTEST_EXPECT_EQ(t, map[1], 0UL);
}

KTEST(bitmap, word_scans)
{
	static const struct {
		unsigned long w;
		unsigned long ffs_, fls_;
		unsigned int weight;
	} cases[] = {
	    {1, 0, 0, 1},      {0x8000000000000000UL, 63, 63, 1}, {0x00f0, 4, 7, 4},
	    {~0UL, 0, 63, 64}, {0x8000000000000101UL, 0, 63, 3},
	};
	for (const auto &c : cases) {
		unsigned long w = runtime((unsigned int)0) + c.w;
		KTEST_EXPECT_EQ(t, __ffs(w), c.ffs_);
		KTEST_EXPECT_EQ(t, __fls(w), c.fls_);
		KTEST_EXPECT_EQ(t, hweight64(w), c.weight);
		KTEST_EXPECT_EQ(t, fls64(w), (int)c.fls_ + 1);
		KTEST_EXPECT_EQ(t, __clzdi2(w), 63 - (int)c.fls_);
		KTEST_EXPECT_EQ(t, __ctzdi2(w), (int)c.ffs_);
	}
	KTEST_EXPECT_EQ(t, ffz(0x7UL), 3UL);
	KTEST_EXPECT_EQ(t, ffs((int)runtime(0)), 0);
	KTEST_EXPECT_EQ(t, ffs((int)runtime(0x100)), 9);
	KTEST_EXPECT_EQ(t, fls(runtime(0)), 0);
	KTEST_EXPECT_EQ(t, fls(runtime(0x80000000u)), 32);
	KTEST_EXPECT_EQ(t, hweight32(runtime(0xf0f0f0f0u)), 16U);
	KTEST_EXPECT_EQ(t, hweight8(0xff), 8U);
	KTEST_EXPECT_EQ(t, __clzdi2(runtime(0)), 64);
	KTEST_EXPECT_EQ(t, __clzsi2(runtime(0)), 32);
	KTEST_EXPECT_EQ(t, __clzsi2(runtime(1)), 31);
	KTEST_EXPECT_EQ(t, __ctzsi2(runtime(0x80000000u)), 31);
}

// A 70-bit map with garbage above bit 5 of its last word: results ignore the garbage, the
// word-wise complement flips it.
KTEST(bitmap, garbage_above_nbits)
{
	unsigned long a[2] = {0x5UL, 0x21UL | (0xffUL << 6)};
	unsigned long b[2] = {0x5UL, 0x21UL};
	unsigned long dst[2];
	unsigned int n = runtime(70);

	KTEST_EXPECT_EQ(t, __bitmap_weight(a, n), 4U);
	KTEST_EXPECT_TRUE(t, __bitmap_equal(a, b, n));
	KTEST_EXPECT_TRUE(t, __bitmap_subset(a, b, n));
	KTEST_EXPECT_EQ(t, find_last_bit(a, n), 69UL);
	KTEST_EXPECT_EQ(t, find_next_bit(a, n, 70 - 1), 69UL);
	KTEST_EXPECT_EQ(t, find_next_bit(b, n, 70), 70UL);
	KTEST_EXPECT_EQ(t, find_next_zero_bit(a, n, 69), 70UL);
	KTEST_EXPECT_EQ(t, find_nth_bit(a, n, 4), 70UL);
	__bitmap_complement(dst, a, n);
	KTEST_EXPECT_EQ(t, dst[1], ~a[1]);
	KTEST_EXPECT_EQ(t, __bitmap_weight(dst, n), 66U);
	// and / andnot mask the last word of their result.
	unsigned long ones[2] = {~0UL, ~0UL};
	KTEST_EXPECT_TRUE(t, __bitmap_and(dst, a, ones, n));
	KTEST_EXPECT_EQ(t, dst[1], 0x21UL);
	KTEST_EXPECT_FALSE(t, __bitmap_andnot(dst, a, ones, n));
	KTEST_EXPECT_EQ(t, dst[1], 0UL);
}

KTEST(bitmap, searches_against_oracle)
{
	test_prng rng(0x5eed0001);
	static const unsigned int densities[] = {0, 3, 40, 128, 250, 256};
	unsigned long a[MAXWORDS], b[MAXWORDS], c[MAXWORDS], tmp[MAXWORDS];

	for (unsigned int size : sizes) {
		for (unsigned int density : densities) {
			rng.fill_bits(a, MAXWORDS, density);
			rng.fill_bits(b, MAXWORDS, 128);
			rng.fill_bits(c, MAXWORDS, 128);
			unsigned long sz = runtime(size);

			KTEST_EXPECT_EQ(t, find_first_bit(a, sz), oracle_next(a, size, 0, true));
			KTEST_EXPECT_EQ(t, find_first_zero_bit(a, sz),
					oracle_next(a, size, 0, false));
			unsigned long last = size;
			for (unsigned long i = 0; i < size; i++)
				if (bit(a, i))
					last = i;
			KTEST_EXPECT_EQ(t, find_last_bit(a, sz), last);

			for (unsigned int i = 0; i < MAXWORDS; i++)
				tmp[i] = a[i] & b[i];
			KTEST_EXPECT_EQ(t, find_first_and_bit(a, b, sz),
					oracle_next(tmp, size, 0, true));
			for (unsigned int i = 0; i < MAXWORDS; i++)
				tmp[i] = a[i] & b[i] & c[i];
			KTEST_EXPECT_EQ(t, find_first_and_and_bit(a, b, c, sz),
					oracle_next(tmp, size, 0, true));

			for (unsigned long start = 0; start <= size + 1; start++) {
				KTEST_EXPECT_EQ(t, find_next_bit(a, sz, start),
						oracle_next(a, size, start, true));
				KTEST_EXPECT_EQ(t, find_next_zero_bit(a, sz, start),
						oracle_next(a, size, start, false));
				for (unsigned int i = 0; i < MAXWORDS; i++)
					tmp[i] = a[i] & b[i];
				KTEST_EXPECT_EQ(t, find_next_and_bit(a, b, sz, start),
						oracle_next(tmp, size, start, true));
				for (unsigned int i = 0; i < MAXWORDS; i++)
					tmp[i] = a[i] & ~b[i];
				KTEST_EXPECT_EQ(t, find_next_andnot_bit(a, b, sz, start),
						oracle_next(tmp, size, start, true));
				for (unsigned int i = 0; i < MAXWORDS; i++)
					tmp[i] = a[i] | b[i];
				KTEST_EXPECT_EQ(t, find_next_or_bit(a, b, sz, start),
						oracle_next(tmp, size, start, true));
			}

			// The n-th bit, for every n up to past the weight; a miss may be any value
			// from size up.
			for (unsigned long n = 0; n <= size; n++) {
				unsigned long want = oracle_nth(a, size, n);
				unsigned long got = find_nth_bit(a, sz, n);
				if (want == size)
					KTEST_EXPECT_GE(t, got, sz);
				else
					KTEST_EXPECT_EQ(t, got, want);

				for (unsigned int i = 0; i < MAXWORDS; i++)
					tmp[i] = a[i] & b[i];
				want = oracle_nth(tmp, size, n);
				got = find_nth_and_bit(a, b, sz, n);
				KTEST_EXPECT_TRUE(t, want == size ? got >= sz : got == want);
				for (unsigned int i = 0; i < MAXWORDS; i++)
					tmp[i] = a[i] & ~b[i];
				want = oracle_nth(tmp, size, n);
				got = find_nth_andnot_bit(a, b, sz, n);
				KTEST_EXPECT_TRUE(t, want == size ? got >= sz : got == want);
				for (unsigned int i = 0; i < MAXWORDS; i++)
					tmp[i] = a[i] & b[i] & ~c[i];
				want = oracle_nth(tmp, size, n);
				got = find_nth_and_andnot_bit(a, b, c, sz, n);
				KTEST_EXPECT_TRUE(t, want == size ? got >= sz : got == want);
			}
		}
	}
}

KTEST(bitmap, search_edges)
{
	unsigned long map[2] = {(1UL << 3) | (1UL << 9), 0};
	unsigned long size = runtime(100);

	KTEST_EXPECT_EQ(t, find_next_bit(map, size, size), size);
	KTEST_EXPECT_EQ(t, find_first_bit(map, runtime(0)), 0UL);
	KTEST_EXPECT_EQ(t, find_last_bit(map, runtime(0)), 0UL);
	KTEST_EXPECT_EQ(t, find_nth_bit(map, size, 0), 3UL);
	KTEST_EXPECT_EQ(t, find_nth_bit(map, size, 1), 9UL);
	KTEST_EXPECT_GE(t, find_nth_bit(map, size, 2), size);
	// The same through the inline one-word forms.
	KTEST_EXPECT_EQ(t, find_nth_bit(map, 64, 1), 9UL);
	KTEST_EXPECT_GE(t, find_nth_bit(map, 64, 2), 64UL);
	KTEST_EXPECT_EQ(t, find_next_bit(map, 64, 4), 9UL);
	KTEST_EXPECT_EQ(t, find_next_bit(map, 8, 4), 8UL);
	KTEST_EXPECT_EQ(t, find_last_bit(map, 9), 3UL);
	KTEST_EXPECT_EQ(t, find_first_zero_bit(map, 4), 0UL);

	// Wrapping search: from 5 the next is 9, from 10 it wraps to 3.
	KTEST_EXPECT_EQ(t, find_next_bit_wrap(map, size, 5), 9UL);
	KTEST_EXPECT_EQ(t, find_next_bit_wrap(map, size, 10), 3UL);
	unsigned long empty[2] = {};
	KTEST_EXPECT_EQ(t, find_next_bit_wrap(empty, size, 10), size);

	unsigned long clump;
	unsigned long c8[2] = {(1UL << 13) | (1UL << 15) | (1UL << 40), 0};
	KTEST_EXPECT_EQ(t, find_next_clump8(&clump, c8, size, 9), 8UL);
	KTEST_EXPECT_EQ(t, clump, 0xa0UL);
	KTEST_EXPECT_EQ(t, find_next_clump8(&clump, c8, size, 16), 40UL);
	KTEST_EXPECT_EQ(t, clump, 0x01UL);
	KTEST_EXPECT_EQ(t, find_next_clump8(&clump, c8, size, 41), size);
}

KTEST(bitmap, iteration_macros)
{
	unsigned long map[3] = {0x1UL | (1UL << 63), 0x6UL, 1UL << 1};
	unsigned int size = runtime(140);
	unsigned int bit, end, seen[8], n = 0;

	for_each_set_bit(bit, map, size) seen[n++] = bit;
	KTEST_ASSERT_EQ(t, n, 5U);
	KTEST_EXPECT_EQ(t, seen[0], 0U);
	KTEST_EXPECT_EQ(t, seen[1], 63U);
	KTEST_EXPECT_EQ(t, seen[2], 65U);
	KTEST_EXPECT_EQ(t, seen[3], 66U);
	KTEST_EXPECT_EQ(t, seen[4], 129U);

	// Starting at 64 and wrapping around once.
	n = 0;
	for_each_set_bit_wrap(bit, map, size, 64) seen[n++] = bit;
	KTEST_ASSERT_EQ(t, n, 5U);
	KTEST_EXPECT_EQ(t, seen[0], 65U);
	KTEST_EXPECT_EQ(t, seen[2], 129U);
	KTEST_EXPECT_EQ(t, seen[3], 0U);
	KTEST_EXPECT_EQ(t, seen[4], 63U);

	// Runs of set bits: [0,1) [63,64) [65,67) [129,130).
	n = 0;
	for_each_set_bitrange(bit, end, map, size)
	{
		seen[n++] = bit;
		seen[n++] = end;
	}
	KTEST_ASSERT_EQ(t, n, 8U);
	KTEST_EXPECT_EQ(t, seen[4], 65U);
	KTEST_EXPECT_EQ(t, seen[5], 67U);
	KTEST_EXPECT_EQ(t, seen[7], 130U);

	unsigned int clears = 0;
	int ibit; // signed loop variables work as well
	for_each_clear_bit(ibit, map, size) clears++;
	KTEST_EXPECT_EQ(t, clears, 135U);
}

KTEST(bitmap, whole_map_operations)
{
	test_prng rng(0x5eed0002);
	unsigned long a[MAXWORDS], b[MAXWORDS], c[MAXWORDS], m[MAXWORDS], dst[MAXWORDS];

	for (unsigned int size : sizes) {
		for (int round = 0; round < 20; round++) {
			unsigned int n = runtime(size);
			unsigned int dens = (unsigned int)rng.below(257);
			rng.fill_bits(a, MAXWORDS, dens);
			rng.fill_bits(b, MAXWORDS, (unsigned int)rng.below(257));
			rng.fill_bits(m, MAXWORDS, 128);
			if (round % 4 == 0)
				memcpy(b, a, sizeof(a)); // equal maps
			if (round % 4 == 1)
				for (unsigned int i = 0; i < MAXWORDS; i++)
					b[i] |= a[i]; // a is a subset of b

			bool eq = true, sub = true, inter = false;
			unsigned int wand = 0, wandnot = 0;
			for (unsigned int i = 0; i < size; i++) {
				eq &= bit(a, i) == bit(b, i);
				sub &= !bit(a, i) || bit(b, i);
				inter |= bit(a, i) && bit(b, i);
				wand += bit(a, i) && bit(b, i);
				wandnot += bit(a, i) && !bit(b, i);
			}
			KTEST_EXPECT_EQ(t, __bitmap_equal(a, b, n), eq);
			KTEST_EXPECT_EQ(t, __bitmap_subset(a, b, n), sub);
			KTEST_EXPECT_EQ(t, __bitmap_intersects(a, b, n), inter);
			KTEST_EXPECT_EQ(t, __bitmap_weight(a, n), oracle_weight(a, size));
			KTEST_EXPECT_EQ(t, __bitmap_weight_and(a, b, n), wand);
			KTEST_EXPECT_EQ(t, __bitmap_weight_andnot(a, b, n), wandnot);
			KTEST_EXPECT_EQ(t, bitmap_empty(a, n), oracle_weight(a, size) == 0);
			KTEST_EXPECT_EQ(t, bitmap_full(a, n), oracle_weight(a, size) == size);

			KTEST_EXPECT_EQ(t, __bitmap_and(dst, a, b, n), wand != 0);
			KTEST_EXPECT_EQ(t, __bitmap_weight(dst, n), wand);
			KTEST_EXPECT_EQ(t, __bitmap_andnot(dst, a, b, n), wandnot != 0);
			KTEST_EXPECT_EQ(t, __bitmap_weight(dst, n), wandnot);

			__bitmap_or(c, a, b, n);
			KTEST_EXPECT_TRUE(t, __bitmap_or_equal(a, b, c, n));
			c[0] ^= 1;
			KTEST_EXPECT_FALSE(t, __bitmap_or_equal(a, b, c, n));

			__bitmap_xor(dst, a, b, n);
			__bitmap_replace(c, a, b, m, n);
			bool ok = true;
			for (unsigned int i = 0; i < size; i++) {
				ok &= bit(dst, i) == (bit(a, i) != bit(b, i));
				ok &= bit(c, i) == (bit(m, i) ? bit(b, i) : bit(a, i));
			}
			KTEST_EXPECT_TRUE(t, ok);
		}
	}
}

KTEST(bitmap, set_and_clear_ranges)
{
	test_prng rng(0x5eed0003);
	unsigned long map[MAXWORDS], want[MAXWORDS];

	for (int round = 0; round < 300; round++) {
		rng.fill_bits(map, MAXWORDS, 128);
		memcpy(want, map, sizeof(map));
		unsigned int start = (unsigned int)rng.below(MAXBITS);
		unsigned int len = (unsigned int)rng.below(MAXBITS - start + 1);
		bool set = round & 1;

		for (unsigned int i = start; i < start + len; i++) {
			if (set)
				want[i / 64] |= 1UL << (i % 64);
			else
				want[i / 64] &= ~(1UL << (i % 64));
		}
		if (set)
			bitmap_set(map, runtime(start), runtime(len));
		else
			bitmap_clear(map, runtime(start), runtime(len));
		KTEST_EXPECT_MEMEQ(t, map, want, sizeof(map));
	}
}

// Shifts within nbits at and around word boundaries, out of place and in place.
KTEST(bitmap, shifts_at_word_boundaries)
{
	test_prng rng(0x5eed0004);
	static const unsigned int nbits_list[] = {64, 65, 127, 128, 129, 192, 200};
	static const unsigned int shifts[] = {0,   1,	7,   63,  64,  65, 127,
					      128, 129, 191, 199, 200, 250};
	unsigned long src[MAXWORDS], dst[MAXWORDS];

	for (unsigned int nbits : nbits_list) {
		for (unsigned int shift : shifts) {
			for (int in_place = 0; in_place < 2; in_place++) {
				rng.fill_bits(src, MAXWORDS, 160);
				unsigned long orig[MAXWORDS];
				memcpy(orig, src, sizeof(src));
				unsigned long *out = in_place ? src : dst;
				memset(dst, 0xa5, sizeof(dst));

				__bitmap_shift_right(out, src, runtime(shift), runtime(nbits));
				bool ok = true;
				for (unsigned int i = 0; i < nbits; i++) {
					bool want = i + shift < nbits && bit(orig, i + shift);
					ok &= bit(out, i) == want;
				}
				KTEST_EXPECT_TRUE(t, ok);
				if (!ok)
					ktest_fail(t, __FILE__, __LINE__,
						   "shift_right %u of %u bits", shift, nbits);

				memcpy(src, orig, sizeof(src));
				__bitmap_shift_left(out, src, runtime(shift), runtime(nbits));
				ok = true;
				for (unsigned int i = 0; i < nbits; i++) {
					bool want = i >= shift && bit(orig, i - shift);
					ok &= bit(out, i) == want;
				}
				KTEST_EXPECT_TRUE(t, ok);
				if (!ok)
					ktest_fail(t, __FILE__, __LINE__,
						   "shift_left %u of %u bits", shift, nbits);
			}
		}
	}

	// The inline one-word forms.
	unsigned long w = 0xf00000000000000fUL, r;
	bitmap_shift_right(&r, &w, 4, 64);
	KTEST_EXPECT_EQ(t, r, 0x0f00000000000000UL);
	bitmap_shift_left(&r, &w, 4, 60);
	KTEST_EXPECT_EQ(t, r, 0xf0UL);
}

KTEST(bitmap, cut)
{
	// Removing 4 bits at 2 from {0, 3, 6, 7} leaves {0, 2, 3}.
	unsigned long m = (1UL << 0) | (1UL << 3) | (1UL << 6) | (1UL << 7), d = ~0UL;
	bitmap_cut(&d, &m, 2, 4, runtime(8));
	KTEST_EXPECT_EQ(t, d & 0xff, 0xdUL);

	test_prng rng(0x5eed0005);
	unsigned long src[MAXWORDS], dst[MAXWORDS];
	for (int round = 0; round < 200; round++) {
		unsigned int nbits = sizes[rng.below(ARRAY_SIZE(sizes))];
		unsigned int first = (unsigned int)rng.below(nbits);
		unsigned int cut = (unsigned int)rng.below(nbits - first + 2);
		bool in_place = round & 1;
		rng.fill_bits(src, MAXWORDS, 128);
		unsigned long orig[MAXWORDS];
		memcpy(orig, src, sizeof(src));
		unsigned long *out = in_place ? src : dst;

		bitmap_cut(out, src, runtime(first), runtime(cut), runtime(nbits));
		bool ok = true;
		for (unsigned int i = 0; i < nbits; i++) {
			bool want =
			    i < first ? bit(orig, i) : (i + cut < nbits && bit(orig, i + cut));
			ok &= bit(out, i) == want;
		}
		KTEST_EXPECT_TRUE(t, ok);
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "cut %u at %u of %u bits", cut, first,
				   nbits);
	}
}

KTEST(bitmap, find_next_zero_area)
{
	// Bits 0-2 set in 16: a run of 4 aligned to 4 starts at 4.
	unsigned long m = 0x7;
	KTEST_EXPECT_EQ(t, bitmap_find_next_zero_area_off(&m, runtime(16), 0, 4, 3, 0), 4UL);
	m = 0x7fff;
	KTEST_EXPECT_GT(t, bitmap_find_next_zero_area_off(&m, runtime(16), 0, 4, 3, 0), 16UL);
	m = 0;
	KTEST_EXPECT_EQ(t, bitmap_find_next_zero_area(&m, runtime(16), 0, 16, 0), 0UL);
	KTEST_EXPECT_GT(t, bitmap_find_next_zero_area(&m, runtime(16), 1, 16, 0), 16UL);

	test_prng rng(0x5eed0006);
	unsigned long map[MAXWORDS];
	for (int round = 0; round < 400; round++) {
		unsigned long size = 1 + rng.below(MAXBITS);
		rng.fill_bits(map, MAXWORDS, (unsigned int)rng.below(200));
		unsigned long start = rng.below(size);
		unsigned int nr = 1 + (unsigned int)rng.below(12);
		unsigned long align_mask = (1UL << rng.below(4)) - 1;
		unsigned long align_offset = rng.below(8);

		// The smallest aligned position at or after start with nr clear bits in range.
		unsigned long want = ~0UL;
		for (unsigned long p = start; p + nr <= size && want == ~0UL; p++) {
			if ((p + align_offset) & align_mask)
				continue;
			bool clear = true;
			for (unsigned long i = p; i < p + nr; i++)
				clear &= !bit(map, i);
			if (clear)
				want = p;
		}
		unsigned long got =
		    bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, align_offset);
		if (want == ~0UL)
			KTEST_EXPECT_GT(t, got, size);
		else
			KTEST_EXPECT_EQ(t, got, want);
	}
}

KTEST(bitmap, remap)
{
	// old {4, 5, 6}, new {0, 1}: 4 -> 0, 5 -> 1, 6 -> 0; 9 is not in old and stays.
	unsigned long old = 0x70, new_ = 0x3, src = (1UL << 4) | (1UL << 5) | (1UL << 9), dst;
	unsigned int n = runtime(16);
	bitmap_remap(&dst, &src, &old, &new_, n);
	KTEST_EXPECT_EQ(t, dst, 0x203UL);
	KTEST_EXPECT_EQ(t, bitmap_bitremap(6, &old, &new_, (int)n), 0);
	KTEST_EXPECT_EQ(t, bitmap_bitremap(9, &old, &new_, (int)n), 9);
	// An empty new map maps every bit to itself; dst == src does nothing.
	unsigned long none = 0;
	bitmap_remap(&dst, &src, &old, &none, n);
	KTEST_EXPECT_EQ(t, dst, src);
	unsigned long same = src;
	bitmap_remap(&same, &same, &old, &new_, n);
	KTEST_EXPECT_EQ(t, same, src);

	KTEST_EXPECT_EQ(t, bitmap_pos_to_ord(&old, 5, n), 1);
	KTEST_EXPECT_EQ(t, bitmap_pos_to_ord(&old, 3, n), -1);
	KTEST_EXPECT_EQ(t, bitmap_pos_to_ord(&old, 6, 6), -1);

	test_prng rng(0x5eed0007);
	unsigned long s[MAXWORDS], o[MAXWORDS], nw[MAXWORDS], d[MAXWORDS], want[MAXWORDS];
	for (int round = 0; round < 60; round++) {
		unsigned int nbits = sizes[rng.below(ARRAY_SIZE(sizes))];
		rng.fill_bits(s, MAXWORDS, 100);
		rng.fill_bits(o, MAXWORDS, (unsigned int)rng.below(257));
		rng.fill_bits(nw, MAXWORDS, (unsigned int)rng.below(100));
		memset(want, 0, sizeof(want));

		unsigned int w = oracle_weight(nw, nbits);
		for (unsigned int i = 0; i < nbits; i++) {
			if (!bit(s, i))
				continue;
			unsigned long target = i;
			if (bit(o, i) && w) {
				unsigned int ord = 0;
				for (unsigned int j = 0; j < i; j++)
					ord += bit(o, j);
				target = oracle_nth(nw, nbits, ord % w);
			}
			want[target / 64] |= 1UL << (target % 64);
			KTEST_EXPECT_EQ(t, bitmap_bitremap((int)i, o, nw, (int)nbits), (int)target);
		}
		bitmap_remap(d, s, o, nw, runtime(nbits));
		KTEST_EXPECT_MEMEQ(t, d, want, BITS_TO_LONGS(nbits) * sizeof(long));
	}
}

KTEST(bitmap, arr32_round_trip)
{
	static const unsigned int nbits_list[] = {1, 31, 32, 33, 63, 64, 65, 100, 128};
	for (unsigned int nbits : nbits_list) {
		u32 buf[5] = {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff};
		unsigned long map[3] = {~0UL, ~0UL, ~0UL};
		unsigned int n = runtime(nbits);

		bitmap_from_arr32(map, buf, n);
		// The last word is masked to nbits.
		KTEST_EXPECT_EQ(t, __bitmap_weight(map, runtime(BITS_TO_LONGS(nbits) * 64)), nbits);
		map[0] = 0x123456789abcdef0UL;
		map[1] = 0x0fedcba987654321UL;
		bitmap_to_arr32(buf, map, n);
		for (unsigned int i = 0; i < BITS_TO_U32(nbits); i++) {
			u32 want = (u32)(map[i / 2] >> (32 * (i % 2)));
			if (i == BITS_TO_U32(nbits) - 1 && nbits % 32)
				want &= (1U << (nbits % 32)) - 1;
			KTEST_EXPECT_EQ(t, buf[i], want);
		}
		KTEST_EXPECT_EQ(t, buf[BITS_TO_U32(nbits)], 0xffffffffU); // untouched
	}
}

KTEST(bitmap, memweight)
{
	static u8 buf[128] __aligned(8) = {0, 0xff, 0x01, 0x80};
	KTEST_EXPECT_EQ(t, memweight(buf + 1, runtime(3)), 10UL);
	KTEST_EXPECT_EQ(t, memweight(buf, runtime(0)), 0UL);

	test_prng rng(0x5eed0008);
	for (unsigned int i = 0; i < sizeof(buf); i++)
		buf[i] = (u8)rng.next();
	for (int round = 0; round < 100; round++) {
		unsigned int off = (unsigned int)rng.below(16);
		unsigned int len = (unsigned int)rng.below(sizeof(buf) - off);
		size_t want = 0;
		for (unsigned int i = off; i < off + len; i++)
			want += hweight8(buf[i]);
		KTEST_EXPECT_EQ(t, memweight(buf + off, len), want);
	}
}
