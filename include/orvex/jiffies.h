// The tick counter and conversions between ticks and milliseconds.
#pragma once
#include <orvex/types.h>
#include <orvex/config.h>

__BEGIN_DECLS
// 250 increments per second; jiffies is the same counter read as an unsigned long.
extern u64 jiffies_64;
extern volatile unsigned long jiffies;
// Milliseconds to ticks, rounded up.
unsigned long __msecs_to_jiffies(const unsigned int m);
__END_DECLS

static inline unsigned long msecs_to_jiffies(const unsigned int m)
{
	return __msecs_to_jiffies(m);
}

// Wrap-safe comparisons of tick values.
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_is_before_jiffies(a) time_after(jiffies, a)
