// Integer math helpers, against small brute-force models where one exists.
#include <orvex/kernel.h>
#include <orvex/math.h>
#include "lib/tests/test_prng.h"
#include <testing/ktest/ktest.h>

KTEST_SUITE(math, KTEST_BOOT);

namespace {

unsigned long euclid(unsigned long a, unsigned long b)
{
	while (b) {
		unsigned long r = a % b;
		a = b;
		b = r;
	}
	return a;
}

} // namespace

KTEST(math, gcd_lcm)
{
	static const struct {
		unsigned long a, b, gcd, lcm;
	} cases[] = {
		{ 12, 18, 6, 36 },
		{ 0, 7, 7, 0 },
		{ 7, 0, 7, 0 },
		{ 0, 0, 0, 0 },
		{ 1UL << 40, 1UL << 20, 1UL << 20, 1UL << 40 },
		{ 17, 5, 1, 85 },
		{ 4, 6, 2, 12 },
		{ 21, 6, 3, 42 },
		{ 1, 1, 1, 1 },
		{ ~0UL, ~0UL, ~0UL, ~0UL },
		{ 3UL << 62, 1UL << 63, 1UL << 62, 3UL << 63 },
	};
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, gcd(c.a, c.b), c.gcd);
		KTEST_EXPECT_EQ(t, lcm(c.a, c.b), c.lcm);
	}
	KTEST_EXPECT_EQ(t, lcm_not_zero(0, 5), 5UL);
	KTEST_EXPECT_EQ(t, lcm_not_zero(5, 0), 5UL);
	KTEST_EXPECT_EQ(t, lcm_not_zero(0, 0), 0UL);
	KTEST_EXPECT_EQ(t, lcm_not_zero(4, 6), 12UL);

	test_prng rng(31337);
	for (int i = 0; i < 2000; i++) {
		// Shared factors of two and of small odd numbers, so the answers are not all 1.
		unsigned long f = (rng.next() % 1000 + 1) << (rng.next() % 20);
		unsigned long a = (rng.next() >> (rng.next() % 50 + 14)) * f;
		unsigned long b = (rng.next() >> (rng.next() % 50 + 14)) * f;

		if (gcd(a, b) != euclid(a, b))
			ktest_fail(t, __FILE__, __LINE__, "gcd(%lu, %lu) is %lu, not %lu", a, b,
				   gcd(a, b), euclid(a, b));
	}
}

KTEST(math, int_sqrt_floor)
{
	static const struct {
		unsigned long x, root;
	} cases[] = {
		{ 0, 0 },	   { 1, 1 },	       { 2, 1 },	   { 3, 1 },
		{ 4, 2 },	   { 15, 3 },	       { 16, 4 },	   { 17, 4 },
		{ 99, 9 },	   { 100, 10 },	       { ~0UL, 0xffffffffUL },
		{ 0xfffffffe00000001UL, 0xffffffffUL }, // (2^32 - 1)^2
		{ 0xfffffffe00000000UL, 0xfffffffeUL },
		{ 1UL << 62, 1UL << 31 },
	};
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, int_sqrt(c.x), c.root);

	test_prng rng(2718);
	for (int i = 0; i < 3000; i++) {
		unsigned long x = rng.next() >> (rng.next() % 64);
		u128 y = int_sqrt(x);

		if (!(y * y <= x && (y + 1) * (y + 1) > x))
			ktest_fail(t, __FILE__, __LINE__, "int_sqrt(%lu) is %lu", x, (unsigned long)y);
	}
}

KTEST(math, int_pow_wraps)
{
	static const struct {
		u64 base;
		unsigned int exp;
		u64 want;
	} cases[] = {
		{ 2, 10, 1024 },
		{ 5, 0, 1 },
		{ 0, 0, 1 },
		{ 0, 5, 0 },
		{ 1, 1000000, 1 },
		{ 3, 40, 12157665459056928801ULL },
		{ 10, 19, 10000000000000000000ULL },
		{ 2, 63, 1ULL << 63 },
		{ 2, 64, 0 }, // modulo 2^64
		{ ~0ULL, 2, 1 },
		{ ~0ULL, 3, ~0ULL },
	};
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, int_pow(c.base, c.exp), c.want);

	test_prng rng(1618);
	for (int i = 0; i < 200; i++) {
		u64 base = rng.next();
		unsigned int exp = (unsigned int)(rng.next() % 200);
		u64 want = 1;

		for (unsigned int e = 0; e < exp; e++)
			want *= base;
		KTEST_EXPECT_EQ(t, int_pow(base, exp), want);
	}
}

KTEST(math, logarithms)
{
	// Exact at powers of two; elsewhere within 2^-16 of the true value (in 8.24 units: 256).
	static const struct {
		u32 value;
		unsigned int log2; // round(log2(value) * 2^24)
	} cases[] = {
		{ 1, 0 },
		{ 2, 1 << 24 },
		{ 8, 3 << 24 },
		{ 1U << 31, 31U << 24 },
		{ 3, 26591258 },
		{ 10, 55732705 },
		{ 1000, 167198116 },
		{ 0xffffffffU, 536870912 },
		{ 0x80000001U, 520093696 },
		{ 12345, 228029867 },
		{ 255, 134122994 },
		{ 257, 134312092 },
	};
	for (const auto &c : cases) {
		unsigned int got = intlog2(c.value);
		unsigned int diff = got > c.log2 ? got - c.log2 : c.log2 - got;

		if ((c.value & (c.value - 1)) == 0)
			KTEST_EXPECT_EQ(t, got, c.log2);
		else if (diff > 256)
			ktest_fail(t, __FILE__, __LINE__, "intlog2(%u) is %u, about %u", c.value, got,
				   c.log2);
	}

	// intlog2 never decreases.
	unsigned int prev = 0;
	for (u32 v = 1; v < 70000; v++) {
		unsigned int l = intlog2(v);
		KTEST_ASSERT_TRUE(t, l >= prev);
		prev = l;
	}

	static const struct {
		u32 value;
		unsigned int log10; // round(log10(value) * 2^24)
	} tens[] = {
		{ 1, 0 },
		{ 10, 16777216 },
		{ 1000, 50331648 },
		{ 2, 5050445 },
		{ 1000000000, 150994944 },
	};
	for (const auto &c : tens) {
		unsigned int got = intlog10(c.value);
		unsigned int diff = got > c.log10 ? got - c.log10 : c.log10 - got;

		if (diff > 256)
			ktest_fail(t, __FILE__, __LINE__, "intlog10(%u) is %u, about %u", c.value,
				   got, c.log10);
	}
}

KTEST(math, iter_div)
{
	u64 rem = 99;

	KTEST_EXPECT_EQ(t, iter_div_u64_rem(10, 3, &rem), 3U);
	KTEST_EXPECT_EQ(t, rem, 1ULL);
	KTEST_EXPECT_EQ(t, iter_div_u64_rem(0, 5, &rem), 0U);
	KTEST_EXPECT_EQ(t, rem, 0ULL);
	KTEST_EXPECT_EQ(t, iter_div_u64_rem(4, 5, &rem), 0U);
	KTEST_EXPECT_EQ(t, rem, 4ULL);
	KTEST_EXPECT_EQ(t, iter_div_u64_rem(3000000007ULL, 1000000000U, &rem), 3U);
	KTEST_EXPECT_EQ(t, rem, 7ULL);
	KTEST_EXPECT_EQ(t, iter_div_u64_rem((1ULL << 40) + 5, 1U << 30, &rem), 1024U);
	KTEST_EXPECT_EQ(t, rem, 5ULL);
}

namespace {

// |p/q - n/d| compared by cross-multiplication (all values are small).
u64 distance_num(u64 p, u64 q, u64 n, u64 d)
{
	u64 a = p * d, b = n * q;
	return a > b ? a - b : b - a;
}

} // namespace

KTEST(math, rational_best)
{
	unsigned long bn, bd;

	rational_best_approximation(31415, 10000, 255, 255, &bn, &bd);
	KTEST_EXPECT_EQ(t, bn, 245UL);
	KTEST_EXPECT_EQ(t, bd, 78UL);
	rational_best_approximation(1, 3, 10, 10, &bn, &bd);
	KTEST_EXPECT_EQ(t, bn, 1UL);
	KTEST_EXPECT_EQ(t, bd, 3UL);
	rational_best_approximation(0, 5, 10, 10, &bn, &bd);
	KTEST_EXPECT_EQ(t, bn, 0UL);
	KTEST_EXPECT_EQ(t, bd, 1UL);
	rational_best_approximation(1000, 1, 100, 100, &bn, &bd);
	KTEST_EXPECT_EQ(t, bn, 100UL);
	KTEST_EXPECT_EQ(t, bd, 1UL);
	rational_best_approximation(1, 1000, 100, 100, &bn, &bd);
	KTEST_EXPECT_EQ(t, bn, 0UL);
	KTEST_EXPECT_EQ(t, bd, 1UL);

	// Against every fraction within the limits: none is strictly closer.
	test_prng rng(577);
	for (int i = 0; i < 300; i++) {
		u64 n = rng.next() % 300, d = rng.next() % 300 + 1;
		u64 max_n = rng.next() % 40 + 1, max_d = rng.next() % 40 + 1;

		rational_best_approximation(n, d, max_n, max_d, &bn, &bd);
		KTEST_ASSERT_TRUE(t, bn <= max_n && bd <= max_d && bd > 0);
		// Distances compared over the common denominator d * q1 * q2.
		u64 got = distance_num(bn, bd, n, d);
		for (u64 q = 1; q <= max_d; q++) {
			for (u64 p = 0; p <= max_n; p++) {
				if (distance_num(p, q, n, d) * bd < got * q)
					ktest_fail(t, __FILE__, __LINE__,
						   "%llu/%llu within %llu/%llu: %lu/%lu, but %llu/%llu is closer",
						   (unsigned long long)n, (unsigned long long)d,
						   (unsigned long long)max_n, (unsigned long long)max_d, bn,
						   bd, (unsigned long long)p, (unsigned long long)q);
			}
		}
	}
}

KTEST(math, reciprocals)
{
	struct reciprocal_value r1 = reciprocal_value(1);
	KTEST_EXPECT_EQ(t, r1.sh1, 0);
	KTEST_EXPECT_EQ(t, r1.sh2, 0);
	struct reciprocal_value r7 = reciprocal_value(7);
	KTEST_EXPECT_EQ(t, r7.sh1, 1);
	KTEST_EXPECT_EQ(t, r7.sh2, 2);

	static const u32 divisors[] = { 1, 2, 3, 5, 7, 10, 641, 1000, 65535, 65536, 65537,
					0x7fffffff, 0x80000000, 0x80000001, 0xfffffffe, 0xffffffff };
	test_prng rng(8128);
	for (u32 d : divisors) {
		struct reciprocal_value r = reciprocal_value(d);

		for (int i = 0; i < 200; i++) {
			const u32 edges[] = { 0, d - 1, d, 0xffffffff };
			u32 a = i < 4 ? edges[i] : (u32)rng.next();
			if (reciprocal_divide(a, r) != a / d)
				ktest_fail(t, __FILE__, __LINE__, "%u / %u gave %u", a, d,
					   reciprocal_divide(a, r));
		}
	}

	// The wide multiplier: with full precision the caller's quotient (a * m) >> 32 >> sh,
	// or with the 33rd bit (t + ((a - t) >> 1)) >> (sh - 1), is exact.
	static const u32 adv_divisors[] = { 2, 3, 5, 6, 7, 10, 641, 1000, 65537, 0x7fffffff,
					    0x80000000 };
	for (u32 d : adv_divisors) {
		struct reciprocal_value_adv r = reciprocal_value_adv(d, 32);
		unsigned int l = 32 - __builtin_clz(d - 1);

		KTEST_EXPECT_EQ(t, r.exp, l);
		for (int i = 0; i < 200; i++) {
			const u32 edges[] = { d - 1, d, 0xffffffff };
			u32 a = i < 3 ? edges[i] : (u32)rng.next();
			u32 q;

			if (!r.is_wide_m) {
				q = (u32)(((u64)a * r.m) >> 32 >> r.sh);
			} else {
				u32 tq = (u32)(((u64)a * r.m) >> 32);
				q = (tq + ((a - tq) >> 1)) >> (r.sh - 1);
			}
			if (q != a / d)
				ktest_fail(t, __FILE__, __LINE__, "adv %u / %u gave %u", a, d, q);
		}
	}
}

KTEST(math, bcd)
{
	for (unsigned int v = 0; v < 100; v++) {
		unsigned char b = _bin2bcd(v);

		KTEST_EXPECT_EQ(t, b, (unsigned char)(((v / 10) << 4) | (v % 10)));
		KTEST_EXPECT_EQ(t, _bcd2bin(b), v);
	}
	KTEST_EXPECT_EQ(t, _bin2bcd(59), 0x59);
	KTEST_EXPECT_EQ(t, _bcd2bin(0x59), 59U);
	KTEST_EXPECT_EQ(t, _bcd2bin(0x0f), 15U); // not a BCD digit: taken as is
}
