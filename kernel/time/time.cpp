// Units of time and their conversions (ticks, milliseconds, microseconds, user clock ticks,
// nanoseconds, seconds-and-nanoseconds records), the calendar conversions, the counter
// extension drivers use, and the kernel's time zone. The rounding of every conversion is
// part of its contract: timeouts round up, elapsed times round down.
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/ktime.h>
#include <orvex/security.h>
#include <orvex/syscalls.h>
#include <orvex/time_user.h>
#include <orvex/uaccess.h>
#include <orvex/vdso_datapage.h>

namespace {

constexpr u64 NSEC_PER_CLOCK_T = NSEC_PER_SEC / USER_HZ;
// ceil(2^53 / TICK_NSEC): nanoseconds to ticks in fixed point, rounding up.
constexpr u64 NSEC_TO_TICK_MULT = 2251799814ULL;
constexpr u64 MAX_SEC_IN_JIFFIES = 2199023255ULL;

} // namespace

extern "C" {

struct timezone sys_tz;

unsigned int jiffies_to_msecs(const unsigned long j)
{
	return (unsigned int)(MSEC_PER_TICK * j);
}

unsigned int jiffies_to_usecs(const unsigned long j)
{
	return (unsigned int)(TICK_USEC * j);
}

u64 jiffies64_to_nsecs(u64 j)
{
	return j * TICK_NSEC;
}

u64 jiffies64_to_msecs(u64 j)
{
	return j * MSEC_PER_TICK;
}

unsigned long __msecs_to_jiffies(const unsigned int m)
{
	if ((int)m < 0)
		return MAX_JIFFY_OFFSET;
	return ((unsigned long)m + MSEC_PER_TICK - 1) / MSEC_PER_TICK;
}

unsigned long __usecs_to_jiffies(const unsigned int u)
{
	// TICK_USEC times MAX_JIFFY_OFFSET, truncated to 32 bits.
	if (u > (unsigned int)((unsigned long)MAX_JIFFY_OFFSET * TICK_USEC))
		return MAX_JIFFY_OFFSET;
	return ((unsigned long)u + TICK_USEC - 1) / TICK_USEC;
}

u64 nsecs_to_jiffies64(u64 n)
{
	return n / TICK_NSEC;
}

unsigned long nsecs_to_jiffies(u64 n)
{
	return (unsigned long)nsecs_to_jiffies64(n);
}

long jiffies_to_clock_t(unsigned long x)
{
	return (long)(x * TICK_NSEC / NSEC_PER_CLOCK_T);
}

unsigned long clock_t_to_jiffies(unsigned long x)
{
	if (x >= ~0UL / HZ * USER_HZ)
		return ~0UL;
	return x * HZ / USER_HZ;
}

u64 jiffies_64_to_clock_t(u64 x)
{
	return x * TICK_NSEC / NSEC_PER_CLOCK_T;
}

u64 nsec_to_clock_t(u64 x)
{
	return x / NSEC_PER_CLOCK_T;
}

void jiffies_to_timespec64(const unsigned long j, struct timespec64 *value)
{
	u64 ns = (u64)j * TICK_NSEC;

	value->tv_sec = (time64_t)(ns / NSEC_PER_SEC);
	value->tv_nsec = (long)(ns % NSEC_PER_SEC);
}

unsigned long timespec64_to_jiffies(const struct timespec64 *value)
{
	u64 sec = (u64)value->tv_sec;

	if (sec >= MAX_SEC_IN_JIFFIES)
		return MAX_SEC_IN_JIFFIES * HZ;
	u64 nsec = (u64)value->tv_nsec + TICK_NSEC - 1;
	return (unsigned long)((sec * ((u64)HZ << 24) + ((nsec * NSEC_TO_TICK_MULT) >> 29)) >>
			       24);
}

struct timespec64 ns_to_timespec64(s64 nsec)
{
	struct timespec64 ts = { 0, 0 };

	if (nsec > 0) {
		ts.tv_sec = nsec / NSEC_PER_SEC;
		ts.tv_nsec = (long)(nsec % NSEC_PER_SEC);
	} else if (nsec < 0) {
		// Seconds towards minus infinity, a non-negative nanosecond part.
		u64 m = (u64)(-(nsec + 1));
		ts.tv_sec = -(time64_t)(m / NSEC_PER_SEC) - 1;
		ts.tv_nsec = (long)(NSEC_PER_SEC - (s64)(m % NSEC_PER_SEC) - 1);
	}
	return ts;
}

int get_timespec64(struct timespec64 *ts, user_ptr<const struct __kernel_timespec> uts)
{
	struct __kernel_timespec kts;

	if (copy_from_user(&kts, uts.cast<const void>(), sizeof(kts)))
		return -EFAULT;
	ts->tv_sec = kts.tv_sec;
	ts->tv_nsec = (long)kts.tv_nsec;
	return 0;
}

int put_timespec64(const struct timespec64 *ts, user_ptr<struct __kernel_timespec> uts)
{
	struct __kernel_timespec kts = { ts->tv_sec, ts->tv_nsec };

	return copy_to_user(uts.cast<void>(), &kts, sizeof(kts)) ? -EFAULT : 0;
}

int get_itimerspec64(struct itimerspec64 *it, user_ptr<const struct __kernel_itimerspec> uit)
{
	struct __kernel_itimerspec k;

	if (copy_from_user(&k, uit.cast<const void>(), sizeof(k)))
		return -EFAULT;
	*it = { { k.it_interval.tv_sec, (long)k.it_interval.tv_nsec },
		{ k.it_value.tv_sec, (long)k.it_value.tv_nsec } };
	return 0;
}

int put_itimerspec64(const struct itimerspec64 *it, user_ptr<struct __kernel_itimerspec> uit)
{
	struct __kernel_itimerspec k = { { it->it_interval.tv_sec, it->it_interval.tv_nsec },
					 { it->it_value.tv_sec, it->it_value.tv_nsec } };

	return copy_to_user(uit.cast<void>(), &k, sizeof(k)) ? -EFAULT : 0;
}

struct __kernel_old_timeval ns_to_kernel_old_timeval(s64 nsec)
{
	struct timespec64 ts = ns_to_timespec64(nsec);

	return { ts.tv_sec, ts.tv_nsec / NSEC_PER_USEC };
}

void set_normalized_timespec64(struct timespec64 *ts, time64_t sec, s64 nsec)
{
	while (nsec >= NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		++sec;
	}
	while (nsec < 0) {
		nsec += NSEC_PER_SEC;
		--sec;
	}
	ts->tv_sec = sec;
	ts->tv_nsec = (long)nsec;
}

struct timespec64 timespec64_add_safe(const struct timespec64 lhs, const struct timespec64 rhs)
{
	struct timespec64 res;

	set_normalized_timespec64(&res, (time64_t)((u64)lhs.tv_sec + (u64)rhs.tv_sec),
				  (s64)lhs.tv_nsec + rhs.tv_nsec);
	if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec) {
		res.tv_sec = TIME64_MAX;
		res.tv_nsec = 0;
	}
	return res;
}

time64_t mktime64(const unsigned int year0, const unsigned int mon0, const unsigned int day,
		  const unsigned int hour, const unsigned int min, const unsigned int sec)
{
	unsigned int mon = mon0, year = year0;

	// The year starts in March, so that the leap day ends it.
	if ((int)(mon -= 2) <= 0) {
		mon += 12;
		year -= 1;
	}
	time64_t days = (time64_t)(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) +
			(time64_t)year * 365 - 719499;
	return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

void time64_to_tm(time64_t totalsecs, int offset, struct tm *result)
{
	s64 days = totalsecs / 86400;
	s64 rem = totalsecs % 86400 + offset;

	while (rem < 0) {
		rem += 86400;
		--days;
	}
	while (rem >= 86400) {
		rem -= 86400;
		++days;
	}
	result->tm_hour = (int)(rem / 3600);
	rem %= 3600;
	result->tm_min = (int)(rem / 60);
	result->tm_sec = (int)(rem % 60);

	int wday = (int)((4 + days) % 7);
	if (wday < 0)
		wday += 7;
	result->tm_wday = wday;

	// Days counted from March of a shifted era, so that every intermediate is unsigned.
	u64 udays = (u64)days + 2305843009213814918ULL;
	u64 n = 4 * udays + 3;
	u64 century = n / 146097;
	u32 day_of_century = (u32)(n % 146097 / 4);

	u64 m = 2939745ULL * (4 * (u64)day_of_century + 3);
	u32 year_of_century = (u32)(m >> 32);
	u32 day_of_year = (u32)m / 2939745 / 4;

	u64 year = 100 * century + year_of_century;
	bool is_leap = year_of_century ? !(year_of_century % 4) : !(century % 4);

	u32 t = 2141 * day_of_year + 132377;
	u32 month = t >> 16;
	u32 day = (t & 0xffff) / 2141;

	// January and February belong to the next calendar year.
	u32 is_jan_or_feb = day_of_year >= 306;
	year += is_jan_or_feb;
	month -= 12 * is_jan_or_feb;

	result->tm_mon = (int)month;
	result->tm_mday = (int)day + 1;
	result->tm_year = (long)(year - 6313183731941900ULL);
	result->tm_yday = is_jan_or_feb ? (int)day_of_year - 306 : (int)(day_of_year + 59 + is_leap);
}

void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp)
{
	tc->cc = cc;
	tc->cycle_last = cc->read(cc);
	tc->nsec = start_tstamp;
	tc->mask = (1ULL << cc->shift) - 1;
	tc->frac = 0;
}

u64 timecounter_read(struct timecounter *tc)
{
	const struct cyclecounter *cc = tc->cc;
	u64 now = cc->read(cc);
	u64 delta = (now - tc->cycle_last) & cc->mask;
	u64 ns = delta * cc->mult + tc->frac;

	tc->frac = ns & tc->mask;
	tc->nsec += ns >> cc->shift;
	tc->cycle_last = now;
	return tc->nsec;
}

u64 timecounter_cyc2time(const struct timecounter *tc, u64 cycle_tstamp)
{
	const struct cyclecounter *cc = tc->cc;
	u64 delta = (cycle_tstamp - tc->cycle_last) & cc->mask;

	// A stamp more than half the counter's range ahead lies in the past.
	if (delta > cc->mask / 2) {
		delta = (tc->cycle_last - cycle_tstamp) & cc->mask;
		return tc->nsec - ((delta * cc->mult - tc->frac) >> cc->shift);
	}
	return tc->nsec + ((delta * cc->mult + tc->frac) >> cc->shift);
}

int do_sys_settimeofday64(const struct timespec64 *tv, const struct timezone *tz)
{
	static bool firsttime = true;

	if (tv && !timespec64_valid_settod(tv))
		return -EINVAL;
	int error = security_settime64(tv, tz);
	if (error)
		return error;
	if (tz) {
		if (tz->tz_minuteswest > 15 * 60 || tz->tz_minuteswest < -15 * 60)
			return -EINVAL;
		sys_tz = *tz;
		update_vsyscall_tz();
		// The first zone set since boot, without a time: the battery clock kept local time.
		if (firsttime) {
			firsttime = false;
			if (!tv)
				timekeeping_warp_clock();
		}
	}
	if (tv)
		return do_settimeofday64(tv);
	return 0;
}

SYSCALL_DEFINE1(time, s64 *, tloc)
{
	s64 i = ktime_get_real_seconds();

	if (tloc && copy_to_user(user_ptr<void>((unsigned long)tloc), &i, sizeof(i)))
		return -EFAULT;
	return i;
}

SYSCALL_DEFINE2(gettimeofday, struct __kernel_old_timeval *, tv, struct timezone *, tz)
{
	if (tv) {
		struct timespec64 ts;
		ktime_get_real_ts64(&ts);
		struct __kernel_old_timeval v = { ts.tv_sec, ts.tv_nsec / NSEC_PER_USEC };
		if (copy_to_user(user_ptr<void>((unsigned long)tv), &v, sizeof(v)))
			return -EFAULT;
	}
	if (tz && copy_to_user(user_ptr<void>((unsigned long)tz), &sys_tz, sizeof(sys_tz)))
		return -EFAULT;
	return 0;
}

} // extern "C"
