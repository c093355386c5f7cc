// Multipliers and shifts for division by a divisor known in advance.
#include <orvex/math.h>
#include <orvex/bug.h>
#include <orvex/kernel.h>

namespace {

// ceil(log2(d)): the number of bits of d - 1.
inline int ceil_log2(u32 d)
{
	return d > 1 ? 32 - __builtin_clz(d - 1) : 0;
}

} // namespace

struct reciprocal_value reciprocal_value(u32 d)
{
	struct reciprocal_value R;
	int l = ceil_log2(d);
	u64 m = ((1ULL << 32) * ((1ULL << l) - d)) / d + 1;

	R.m = (u32)m;
	R.sh1 = (u8)min(l, 1);
	R.sh2 = (u8)max(l - 1, 0);
	return R;
}

struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec)
{
	struct reciprocal_value_adv R;
	int l = ceil_log2(d);

	WARN(l == 32, "ceil(log2(0x%08x)) == 32, %s doesn't support such divisor", d, __func__);

	u64 mlow, mhigh;
	if (l < 32) {
		mlow = (1ULL << (32 + l)) / d;
		mhigh = ((1ULL << (32 + l)) + (1ULL << (32 + l - prec))) / d;
	} else {
		// 2^64 does not fit: keep the arithmetic defined; the result is of no use.
		mlow = mhigh = U64_MAX / d;
	}
	int post_shift = l;

	for (; post_shift > 0; post_shift--) {
		u64 lo = mlow >> 1, hi = mhigh >> 1;

		if (lo >= hi)
			break;
		mlow = lo;
		mhigh = hi;
	}

	R.m = (u32)mhigh;
	R.sh = (u8)post_shift;
	R.exp = (u8)l;
	R.is_wide_m = mhigh > U32_MAX;
	return R;
}
