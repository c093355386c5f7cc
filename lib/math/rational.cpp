// Best rational approximation within bounds, by continued fractions.
#include <orvex/math.h>
#include <orvex/kernel.h>

// Walks the continued-fraction expansion of n / d keeping the last two convergents
// n0/d0 (older) and n1/d1 (latest). When the next convergent exceeds a bound, the best
// semi-convergent between the two that fits is considered instead, and the walk ends.
void rational_best_approximation(unsigned long given_numerator,
				 unsigned long given_denominator,
				 unsigned long max_numerator, unsigned long max_denominator,
				 unsigned long *best_numerator, unsigned long *best_denominator)
{
	unsigned long n = given_numerator, d = given_denominator;
	unsigned long n0 = 0, d0 = 1, n1 = 1, d1 = 0;

	while (d) {
		unsigned long dp = d;
		unsigned long a = n / d;

		d = n % d;
		n = dp;

		unsigned long n2 = n0 + a * n1;
		unsigned long d2 = d0 + a * d1;

		if (n2 > max_numerator || d2 > max_denominator) {
			unsigned long t = ULONG_MAX;

			if (d1)
				t = (max_denominator - d0) / d1;
			if (n1)
				t = min(t, (max_numerator - n0) / n1);
			// The semi-convergent beats the last convergent when t is more than half
			// of the term (at exactly half, it depends on the remainders).
			if (!d1 || 2 * t > a || (2 * t == a && d0 * dp > d1 * d)) {
				n1 = n0 + t * n1;
				d1 = d0 + t * d1;
			}
			break;
		}
		n0 = n1;
		n1 = n2;
		d0 = d1;
		d1 = d2;
	}
	*best_numerator = n1;
	*best_denominator = d1;
}
