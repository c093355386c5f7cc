// Integer arithmetic helpers: divisors and multiples, roots and powers, fixed-point
// logarithms, rational approximation, division by invariant divisors, binary-coded decimal.
#pragma once
#include <orvex/types.h>

// Precomputed divisor for 32-bit division by multiplication (see reciprocal_divide()).
struct reciprocal_value {
	u32 m;
	u8 sh1, sh2;
};

// Divisor for a wanted precision; is_wide_m says the exact multiplier needs 33 bits, of which
// m holds the low 32.
struct reciprocal_value_adv {
	u32 m;
	u8 sh, exp;
	bool is_wide_m;
};

__BEGIN_DECLS

// Greatest common divisor; a | b when either is 0.
unsigned long gcd(unsigned long a, unsigned long b);
// Least common multiple; 0 when either is 0.
unsigned long lcm(unsigned long a, unsigned long b);
// lcm(), or the non-zero one of a and b when that is 0.
unsigned long lcm_not_zero(unsigned long a, unsigned long b);

// Floor of the square root.
unsigned long int_sqrt(unsigned long x);
// base to the power exp, modulo 2^64.
u64 int_pow(u64 base, unsigned int exp);

// Logarithms in unsigned 8.24 fixed point (integer part in the top 8 bits); 0 for 0.
unsigned int intlog2(u32 value);
unsigned int intlog10(u32 value);

// Quotient and remainder by repeated subtraction, for quotients known to be small.
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);

// The fraction closest to given_numerator / given_denominator whose numerator and
// denominator stay within the maxima.
void rational_best_approximation(unsigned long given_numerator,
				 unsigned long given_denominator,
				 unsigned long max_numerator, unsigned long max_denominator,
				 unsigned long *best_numerator, unsigned long *best_denominator);

// d must not be 0. reciprocal_value_adv() takes d up to 2^31 and prec from 1 to 32.
struct reciprocal_value reciprocal_value(u32 d);
struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec);

unsigned int _bcd2bin(unsigned char val);
// For val 0 to 99.
unsigned char _bin2bcd(unsigned int val);

__END_DECLS

// a / d for the divisor that reciprocal_value() prepared.
static inline u32 reciprocal_divide(u32 a, struct reciprocal_value R)
{
	u32 t = (u32)(((u64)a * R.m) >> 32);
	return (t + ((a - t) >> R.sh1)) >> R.sh2;
}
