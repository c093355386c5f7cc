// Time values: nanosecond counts, seconds-and-nanoseconds records, broken-down dates, the
// clock identifiers and the readers of the system's clocks.
#pragma once
#include <orvex/types.h>

typedef s64 ktime_t;
typedef s64 time64_t;

constexpr ktime_t KTIME_MAX = 0x7fffffffffffffffLL; // as an expiry: never
constexpr s64 NSEC_PER_USEC = 1000;
constexpr s64 NSEC_PER_MSEC = 1000000;
constexpr s64 NSEC_PER_SEC = 1000000000;
constexpr s64 USEC_PER_SEC = 1000000;
constexpr s64 MSEC_PER_SEC = 1000;
// Seconds below this convert to nanoseconds without overflow.
constexpr s64 KTIME_SEC_MAX = KTIME_MAX / NSEC_PER_SEC;
// Times of day stay below the conversion limit less 30 years of uptime.
constexpr s64 TIME_UPTIME_SEC_MAX = 30LL * 365 * 24 * 3600;
constexpr s64 TIME_SETTOD_SEC_MAX = KTIME_SEC_MAX - TIME_UPTIME_SEC_MAX;
constexpr s64 TIME64_MAX = 0x7fffffffffffffffLL;

struct timespec64 {
	time64_t tv_sec;
	long tv_nsec;
};

struct itimerspec64 {
	struct timespec64 it_interval;
	struct timespec64 it_value;
};

struct __kernel_old_timeval {
	s64 tv_sec;
	s64 tv_usec;
};

// A broken-down date.
struct tm {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday; // 1..31
	int tm_mon;  // 0..11
	long tm_year; // years since 1900
	int tm_wday; // 0 = Sunday
	int tm_yday; // 0..365
};

struct timezone {
	int tz_minuteswest;
	int tz_dsttime;
};

// A free-running counter read by drivers, and its extension to nanoseconds.
struct cyclecounter {
	u64 (*read)(const struct cyclecounter *cc);
	u64 mask;
	u32 mult;
	u32 shift;
};

struct timecounter {
	const struct cyclecounter *cc;
	u64 cycle_last;
	u64 nsec;
	u64 mask; // fractional nanoseconds: 2^shift - 1
	u64 frac;
};

enum {
	CLOCK_REALTIME = 0,
	CLOCK_MONOTONIC = 1,
	CLOCK_PROCESS_CPUTIME_ID = 2,
	CLOCK_THREAD_CPUTIME_ID = 3,
	CLOCK_MONOTONIC_RAW = 4,
	CLOCK_REALTIME_COARSE = 5,
	CLOCK_MONOTONIC_COARSE = 6,
	CLOCK_BOOTTIME = 7,
	CLOCK_REALTIME_ALARM = 8,
	CLOCK_BOOTTIME_ALARM = 9,
	CLOCK_TAI = 11,
};

enum tk_offsets {
	TK_OFFS_REAL = 0,
	TK_OFFS_BOOT = 1,
	TK_OFFS_TAI = 2,
	TK_OFFS_MAX = 3,
};

struct ktime_timestamps {
	u64 mono;
	u64 boot;
	u64 real;
};

static inline ktime_t ktime_set(s64 secs, unsigned long nsecs)
{
	if (secs >= KTIME_SEC_MAX)
		return KTIME_MAX;
	return secs * NSEC_PER_SEC + (s64)nsecs;
}

static inline ktime_t timespec64_to_ktime(struct timespec64 ts)
{
	return ktime_set(ts.tv_sec, (unsigned long)ts.tv_nsec);
}

static inline s64 timespec64_to_ns(const struct timespec64 *ts)
{
	if (ts->tv_sec >= KTIME_SEC_MAX)
		return KTIME_MAX;
	return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

static inline bool timespec64_valid(const struct timespec64 *ts)
{
	return ts->tv_sec >= 0 && ts->tv_nsec >= 0 && ts->tv_nsec < NSEC_PER_SEC;
}

static inline bool timespec64_valid_settod(const struct timespec64 *ts)
{
	return timespec64_valid(ts) && ts->tv_sec < TIME_SETTOD_SEC_MAX;
}

static inline int timespec64_compare(const struct timespec64 *a, const struct timespec64 *b)
{
	if (a->tv_sec != b->tv_sec)
		return a->tv_sec < b->tv_sec ? -1 : 1;
	return a->tv_nsec < b->tv_nsec ? -1 : a->tv_nsec > b->tv_nsec ? 1 : 0;
}

__BEGIN_DECLS
extern struct timezone sys_tz;

// Conversions.
struct timespec64 ns_to_timespec64(s64 nsec);
struct __kernel_old_timeval ns_to_kernel_old_timeval(s64 nsec);
void set_normalized_timespec64(struct timespec64 *ts, time64_t sec, s64 nsec);
struct timespec64 timespec64_add_safe(const struct timespec64 lhs, const struct timespec64 rhs);
time64_t mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
		  unsigned int min, unsigned int sec);
void time64_to_tm(time64_t totalsecs, int offset, struct tm *result);

void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp);
u64 timecounter_read(struct timecounter *tc);
u64 timecounter_cyc2time(const struct timecounter *tc, u64 cycle_tstamp);

// Readers of the system's clocks.
ktime_t ktime_get(void);
ktime_t ktime_get_raw(void);
ktime_t ktime_get_real(void); // real time: monotonic plus the real offset
ktime_t ktime_get_with_offset(enum tk_offsets offs);
ktime_t ktime_get_coarse_with_offset(enum tk_offsets offs);
ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs);
u32 ktime_get_resolution_ns(void);
time64_t ktime_get_seconds(void);
time64_t ktime_get_real_seconds(void);
time64_t __ktime_get_real_seconds(void);
void ktime_get_ts64(struct timespec64 *ts);
void ktime_get_real_ts64(struct timespec64 *ts);
void ktime_get_raw_ts64(struct timespec64 *ts);
void ktime_get_coarse_real_ts64(struct timespec64 *ts);
void ktime_get_coarse_ts64(struct timespec64 *ts);
void getboottime64(struct timespec64 *ts);
u64 ktime_get_mono_fast_ns(void);
u64 ktime_get_raw_fast_ns(void);
u64 ktime_get_boot_fast_ns(void);
u64 ktime_get_tai_fast_ns(void);
u64 ktime_get_real_fast_ns(void);
void ktime_get_fast_timestamps(struct ktime_timestamps *snap);
ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real,
				     ktime_t *offs_boot, ktime_t *offs_tai);
u64 random_get_entropy_fallback(void);
bool timekeeping_valid_for_hres(void);
u64 timekeeping_max_deferment(void);

// Changing the time.
int do_settimeofday64(const struct timespec64 *ts);
int timekeeping_inject_offset(const struct timespec64 *ts);
void timekeeping_warp_clock(void);
int do_sys_settimeofday64(const struct timespec64 *tv, const struct timezone *tz);
void update_wall_time(void);
void do_timer(unsigned long ticks);
int timekeeping_suspend(void);
void timekeeping_resume(void);
void timekeeping_init(void);
void read_persistent_wall_and_boot_offset(struct timespec64 *wall_time,
					  struct timespec64 *boot_offset);
void read_persistent_clock64(struct timespec64 *ts);
__END_DECLS

static inline ktime_t ktime_get_boottime(void) { return ktime_get_with_offset(TK_OFFS_BOOT); }
static inline ktime_t ktime_get_clocktai(void) { return ktime_get_with_offset(TK_OFFS_TAI); }
static inline u64 ktime_get_ns(void) { return (u64)ktime_get(); }
static inline u64 ktime_get_real_ns(void) { return (u64)ktime_get_real(); }
static inline u64 ktime_get_raw_ns(void) { return (u64)ktime_get_raw(); }
