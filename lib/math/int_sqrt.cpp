// Integer square root, digit by digit in base 4.
#include <orvex/math.h>

unsigned long int_sqrt(unsigned long x)
{
	unsigned long b, m, y = 0;

	if (x <= 1)
		return x;

	// The largest power of 4 not above x.
	m = 1UL << ((63 - __builtin_clzl(x)) & ~1);
	while (m) {
		b = y + m;
		y >>= 1;
		if (x >= b) {
			x -= b;
			y += m;
		}
		m >>= 2;
	}
	return y;
}
