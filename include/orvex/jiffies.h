// The tick counter and the conversions between ticks and other units of time.
#pragma once
#include <orvex/types.h>
#include <orvex/config.h>

struct timespec64;

// One tick in nanoseconds, microseconds and milliseconds.
constexpr u64 TICK_NSEC = 1000000000ULL / HZ;
constexpr unsigned int TICK_USEC = 1000000 / HZ;
constexpr unsigned int MSEC_PER_TICK = 1000 / HZ;
// The user-visible clock tick rate.
constexpr int USER_HZ = 100;
// The largest relative timeout in ticks.
constexpr long MAX_JIFFY_OFFSET = ((0x7fffffffffffffffL >> 1) - 1);

__BEGIN_DECLS
// 250 increments per second; jiffies is the same counter read as an unsigned long.
extern u64 jiffies_64;
extern volatile unsigned long jiffies;

u64 get_jiffies_64(void);
unsigned int jiffies_to_msecs(const unsigned long j);
unsigned int jiffies_to_usecs(const unsigned long j);
u64 jiffies64_to_nsecs(u64 j);
u64 jiffies64_to_msecs(u64 j);
unsigned long __msecs_to_jiffies(const unsigned int m);
unsigned long __usecs_to_jiffies(const unsigned int u);
u64 nsecs_to_jiffies64(u64 n);
unsigned long nsecs_to_jiffies(u64 n);
long jiffies_to_clock_t(unsigned long x);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 jiffies_64_to_clock_t(u64 x);
u64 nsec_to_clock_t(u64 x);
void jiffies_to_timespec64(const unsigned long jiffies, struct timespec64 *value);
unsigned long timespec64_to_jiffies(const struct timespec64 *value);
__END_DECLS

static inline unsigned long msecs_to_jiffies(const unsigned int m)
{
	return __msecs_to_jiffies(m);
}

static inline unsigned long usecs_to_jiffies(const unsigned int u)
{
	return __usecs_to_jiffies(u);
}

// Wrap-safe comparisons of tick values.
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)
