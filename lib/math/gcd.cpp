// Greatest common divisor by the binary (subtract and shift) method: no division.
#include <orvex/math.h>
#include <orvex/kernel.h>

unsigned long gcd(unsigned long a, unsigned long b)
{
	unsigned long r = a | b;

	if (!a || !b)
		return r;

	// The common power of two is the lowest set bit of a | b; strip it from both.
	b >>= __builtin_ctzl(b);
	if (b == 1)
		return r & -r;

	for (;;) {
		a >>= __builtin_ctzl(a);
		if (a == 1)
			return r & -r;
		if (a == b)
			return a << __builtin_ctzl(r);
		if (a < b)
			swap(a, b);
		a -= b;
	}
}
