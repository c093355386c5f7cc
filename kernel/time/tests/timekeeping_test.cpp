// The timekeeper on a private copy over a fake counter (one long advance against many
// ticks, a counter stepping back, the raw clock beside an NTP-raised multiplier, the latched
// fast copies), setting the time on the live timekeeper, and the unit and calendar
// conversions (the date rows were generated on the host with Python's calendar module).
#include "testing/ktest/ktest.h"
#include "kernel/time/tests/hw_clocks_aside.h"
#include <orvex/clocksource.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/ktime.h>
#include <orvex/seq_file.h>
#include <orvex/stop_machine.h>
#include <orvex/string.h>
#include <asm/irqflags.h>
#include <orvex/timekeeping.h>
#include "kernel/time/tick_internal.h"
#include "kernel/time/timekeeping_internal.h"

KTEST_SUITE(timekeeping, KTEST_LATE);

namespace {

u64 fake_count;

u64 fake_read(struct clocksource *)
{
	return fake_count;
}

// A counter of the given width and frequency with its conversion factors, not registered.
void fake_source(struct clocksource *cs, int bits, u32 hz)
{
	memset(cs, 0, sizeof(*cs));
	cs->name = "tk-fake";
	cs->read = fake_read;
	cs->mask = CLOCKSOURCE_MASK(bits);
	__clocksource_update_freq_scale(cs, 1, hz);
}

void fake_timekeeper(struct timekeeper *tk, struct clocksource *cs, u64 start)
{
	memset(tk, 0, sizeof(*tk));
	fake_count = start;
	tk_setup_internals(tk, cs);
}

} // namespace

KTEST(timekeeping, one_long_advance_equals_ticks)
{
	static struct clocksource cs;
	static struct timekeeper one, many;

	// The PIT rate: the tick interval is not a whole number of nanoseconds per cycle.
	fake_source(&cs, 64, 1193182);
	fake_timekeeper(&one, &cs, 1000);
	fake_timekeeper(&many, &cs, 1000);
	const u64 ticks = 3600ULL * HZ;

	timekeeping_accumulate(&one, ticks * one.cycle_interval);
	for (u64 i = 0; i < ticks; i++)
		timekeeping_accumulate(&many, many.cycle_interval);

	KTEST_EXPECT_EQ(t, one.xtime_sec, many.xtime_sec);
	KTEST_EXPECT_EQ(t, one.tkr_mono.xtime_nsec, many.tkr_mono.xtime_nsec);
	KTEST_EXPECT_EQ(t, one.raw_sec, many.raw_sec);
	KTEST_EXPECT_EQ(t, one.tkr_raw.xtime_nsec, many.tkr_raw.xtime_nsec);
	KTEST_EXPECT_EQ(t, one.tkr_mono.cycle_last, many.tkr_mono.cycle_last);
	KTEST_EXPECT_EQ(t, one.tkr_mono.mult, cs.mult);
	// 4773 cycles per tick at this rate are 4.000228 ms: 3600.2 s in the hour.
	KTEST_EXPECT_EQ(t, one.cycle_interval, 4773ULL);
	KTEST_EXPECT_EQ(t, one.xtime_sec, 3600ULL);
}

KTEST(timekeeping, counter_readings)
{
	static struct clocksource cs;
	static struct timekeeper tk;

	// 1 MHz on 64 bits: exactly 1000 ns per cycle, max_cycles far below the mask.
	fake_source(&cs, 64, 1000000);
	KTEST_ASSERT_EQ(t, cs.mult >> cs.shift, 1000U);
	fake_timekeeper(&tk, &cs, 5000);
	timekeeping_accumulate(&tk, 3 * tk.cycle_interval + 17); // nanoseconds pending
	u64 last = tk.tkr_mono.xtime_nsec >> tk.tkr_mono.shift;
	u64 at = tk.tkr_mono.cycle_last;

	const struct {
		u64 delta; // counter movement since the last accumulation
		u64 ns;	   // expected reading less the last update's nanoseconds
	} cases[] = {
		{ 0, 0 },
		{ 1, 1000 },
		{ 4000, 4000000 },
		{ cs.max_cycles, cs.max_cycles * 1000 },
		{ cs.max_cycles + 1, (cs.max_cycles + 1) * 1000 }, // the wide product
		{ 1ULL << 40, (1ULL << 40) * 1000 },
		{ ~0ULL, 0 }, // one cycle back: no progress, not a jump of centuries
		{ 1ULL << 63, 0 },
	};
	for (const auto &c : cases) {
		u64 got = timekeeping_cycles_to_ns(&tk.tkr_mono, at + c.delta);
		if (got != last + c.ns)
			ktest_fail(t, __FILE__, __LINE__, "delta %#lx: %lu ns, expected %lu", c.delta,
				   got, last + c.ns);
	}
}

KTEST(timekeeping, raw_ignores_ntp_multiplier)
{
	static struct clocksource cs;
	static struct timekeeper tk;

	fake_source(&cs, 64, 1000000);
	fake_timekeeper(&tk, &cs, 0);
	// NTP time is ahead of the clock: the multiplier rises by one until it catches up.
	tk.ntp_error = 1;
	timekeeping_accumulate(&tk, tk.cycle_interval);
	KTEST_EXPECT_EQ(t, tk.tkr_mono.mult, cs.mult + 1);
	KTEST_EXPECT_EQ(t, tk.tkr_raw.mult, cs.mult);

	u64 raw_before = tk.raw_sec * NSEC_PER_SEC + (tk.tkr_raw.xtime_nsec >> tk.tkr_raw.shift);
	u64 mono_before = tk.xtime_sec * NSEC_PER_SEC + (tk.tkr_mono.xtime_nsec >> tk.tkr_mono.shift);
	tk.ntp_error = 1 << 30;
	const u64 n = 10 * HZ;
	for (u64 i = 0; i < n; i++) {
		tk.ntp_error = 1 << 30;
		timekeeping_accumulate(&tk, tk.cycle_interval);
	}
	u64 raw = tk.raw_sec * NSEC_PER_SEC + (tk.tkr_raw.xtime_nsec >> tk.tkr_raw.shift);
	u64 mono = tk.xtime_sec * NSEC_PER_SEC + (tk.tkr_mono.xtime_nsec >> tk.tkr_mono.shift);
	// Raw time advances at the nominal rate: exactly the cycles at the clock's own factors.
	KTEST_EXPECT_EQ(t, raw - raw_before, (n * tk.cycle_interval * cs.mult) >> cs.shift);
	KTEST_EXPECT_GT(t, mono - mono_before, raw - raw_before);
}

KTEST(timekeeping, fast_reader_inside_write_section)
{
	static struct clocksource cs;
	static struct timekeeper old_tk, new_tk;
	static struct tk_fast fast;

	fake_source(&cs, 64, 1000000);
	fake_timekeeper(&old_tk, &cs, 500);
	old_tk.tkr_mono.base = 7 * NSEC_PER_SEC;
	new_tk = old_tk;
	new_tk.tkr_mono.base = 9 * NSEC_PER_SEC;
	update_fast_timekeeper(&old_tk.tkr_mono, &fast);
	fake_count = 1500; // 1000 cycles of 1 us after the last accumulation

	// The writer has moved readers to the second copy and is halfway through the first.
	raw_write_seqcount_latch(&fast.seq);
	memset(&fast.base[0], 0x5a, sizeof(fast.base[0]) / 2);
	KTEST_EXPECT_EQ(t, __ktime_get_fast_ns(&fast), 7 * (u64)NSEC_PER_SEC + 1000000);

	memcpy(&fast.base[0], &new_tk.tkr_mono, sizeof(fast.base[0]));
	raw_write_seqcount_latch(&fast.seq);
	KTEST_EXPECT_EQ(t, __ktime_get_fast_ns(&fast), 9 * (u64)NSEC_PER_SEC + 1000000);
	memcpy(&fast.base[1], &fast.base[0], sizeof(fast.base[0]));
	KTEST_EXPECT_EQ(t, __ktime_get_fast_ns(&fast), 9 * (u64)NSEC_PER_SEC + 1000000);
}

KTEST(timekeeping, settimeofday_limits)
{
	hw_clocks_aside aside;
	struct timespec64 now;

	// The offset of real time from monotonic time, put back at the end.
	s64 offs_real = ktime_get_real() - ktime_get();
	// Monotonic time must have passed for a time before boot to exist: one second of ticks.
	unsigned long flags;
	local_irq_save(flags);
	jiffies_64 += HZ;
	local_irq_restore(flags);

	static const struct {
		time64_t sec;
		long nsec;
		int rc;
	} cases[] = {
		{ 8277292035LL, 0, 0 },
		{ 8277292036LL, 0, -EINVAL },
		{ 1000, NSEC_PER_SEC, -EINVAL },
		{ 1000, -1, -EINVAL },
		{ -1, 0, -EINVAL },
		{ 0, 0, -EINVAL }, // before boot
		{ 1000000, 5, 0 },
	};
	for (const auto &c : cases) {
		struct timespec64 before, ts = { c.sec, c.nsec };
		ktime_get_real_ts64(&before);
		int rc = do_settimeofday64(&ts);
		ktime_get_real_ts64(&now);
		if (rc != c.rc)
			ktest_fail(t, __FILE__, __LINE__, "%ld.%09ld: %d, expected %d", c.sec, c.nsec,
				   rc, c.rc);
		// No counter moves during the call: the clock reads exactly what was set, or
		// exactly what it read before.
		const struct timespec64 &want = c.rc ? before : ts;
		if (now.tv_sec != want.tv_sec || now.tv_nsec != want.tv_nsec)
			ktest_fail(t, __FILE__, __LINE__, "%ld.%09ld: clock %ld.%09ld", c.sec, c.nsec,
				   now.tv_sec, now.tv_nsec);
	}
	KTEST_EXPECT_EQ(t, ktime_get_real_seconds(), 1000000LL);
	struct timespec64 saved = ns_to_timespec64(ktime_get() + offs_real);
	KTEST_EXPECT_EQ(t, do_settimeofday64(&saved), 0);
	KTEST_EXPECT_EQ(t, ktime_get_real() - ktime_get(), offs_real);
}

KTEST(timekeeping, unit_conversions)
{
	KTEST_EXPECT_EQ(t, __msecs_to_jiffies(1), 1UL);
	KTEST_EXPECT_EQ(t, __msecs_to_jiffies(4), 1UL);
	KTEST_EXPECT_EQ(t, __msecs_to_jiffies(5), 2UL);
	KTEST_EXPECT_EQ(t, __msecs_to_jiffies(0x80000000U), (unsigned long)MAX_JIFFY_OFFSET);
	KTEST_EXPECT_EQ(t, __usecs_to_jiffies(4001), 2UL);
	KTEST_EXPECT_EQ(t, __usecs_to_jiffies(4294959296U), 1073740UL);
	KTEST_EXPECT_EQ(t, __usecs_to_jiffies(4294959297U), (unsigned long)MAX_JIFFY_OFFSET);
	KTEST_EXPECT_EQ(t, jiffies_to_clock_t(3), 1L);
	KTEST_EXPECT_EQ(t, clock_t_to_jiffies(3), 7UL);
	KTEST_EXPECT_EQ(t, clock_t_to_jiffies(~0UL / HZ * USER_HZ), ~0UL);
	KTEST_EXPECT_EQ(t, jiffies_to_msecs(3), 12U);
	KTEST_EXPECT_EQ(t, nsecs_to_jiffies(7999999), 1UL);

	static const struct {
		time64_t sec;
		long nsec;
		unsigned long jiffies;
	} ts_cases[] = {
		{ 0, 0, 0 },
		{ 0, 1, 1 },
		{ 0, 4000000, 1 },
		{ 0, 4000001, 2 },
		{ 1, 0, 250 },
		{ 2199023254LL, 999999999, 549755813750UL },
		{ 2199023255LL, 0, 549755813750UL },
		{ 5000000000LL, 0, 549755813750UL },
	};
	for (const auto &c : ts_cases) {
		struct timespec64 ts = { c.sec, c.nsec };
		unsigned long got = timespec64_to_jiffies(&ts);
		if (got != c.jiffies)
			ktest_fail(t, __FILE__, __LINE__, "%ld.%09ld: %lu jiffies, expected %lu", c.sec,
				   c.nsec, got, c.jiffies);
	}

	static const struct {
		s64 ns;
		time64_t sec;
		long nsec;
	} ns_cases[] = {
		{ -1, -1, 999999999 },
		{ 0, 0, 0 },
		{ -1000000000LL, -1, 0 },
		{ -1000000001LL, -2, 999999999 },
		{ 1500000000LL, 1, 500000000 },
	};
	for (const auto &c : ns_cases) {
		struct timespec64 ts = ns_to_timespec64(c.ns);
		if (ts.tv_sec != c.sec || ts.tv_nsec != c.nsec)
			ktest_fail(t, __FILE__, __LINE__, "%ld ns: %ld.%09ld", c.ns, ts.tv_sec,
				   ts.tv_nsec);
	}
	struct timespec64 big = { TIME64_MAX - 1, 0 }, one = { 2, 0 };
	KTEST_EXPECT_EQ(t, timespec64_add_safe(big, one).tv_sec, TIME64_MAX);
}

KTEST(timekeeping, calendar)
{
	// seconds, year, month (1-12), day, hour, minute, second, weekday, day of year
	static const struct {
		s64 secs;
		int year, mon, mday, hour, min, sec, wday, yday;
	} cases[] = {
		{ -1LL, 1969, 12, 31, 23, 59, 59, 3, 364 },
		{ 0LL, 1970, 1, 1, 0, 0, 0, 4, 0 },
		{ 1LL, 1970, 1, 1, 0, 0, 1, 4, 0 },
		{ 5140800LL, 1970, 3, 1, 12, 0, 0, 0, 59 },
		{ -58037400LL, 1968, 2, 29, 6, 30, 0, 4, 59 },
		{ 94694399LL, 1972, 12, 31, 23, 59, 59, 0, 365 },
		{ 2147483647LL, 2038, 1, 19, 3, 14, 7, 2, 18 },
		{ 2147483648LL, 2038, 1, 19, 3, 14, 8, 2, 18 },
		{ 2145916799LL, 2037, 12, 31, 23, 59, 59, 4, 364 },
		{ 2150928000LL, 2038, 2, 28, 0, 0, 0, 0, 58 },
		{ 4107542399LL, 2100, 2, 28, 23, 59, 59, 0, 58 },
		{ 4107542400LL, 2100, 3, 1, 0, 0, 0, 1, 59 },
		{ 4102444799LL, 2099, 12, 31, 23, 59, 59, 4, 364 },
		{ 4133937600LL, 2100, 12, 31, 12, 0, 0, 5, 364 },
		{ 951782400LL, 2000, 2, 29, 0, 0, 0, 2, 59 },
		{ -2203891200LL, 1900, 3, 1, 0, 0, 0, 4, 59 },
	};
	for (const auto &c : cases) {
		struct tm tm;
		time64_to_tm(c.secs, 0, &tm);
		if (tm.tm_year + 1900 != c.year || tm.tm_mon + 1 != c.mon || tm.tm_mday != c.mday ||
		    tm.tm_hour != c.hour || tm.tm_min != c.min || tm.tm_sec != c.sec ||
		    tm.tm_wday != c.wday || tm.tm_yday != c.yday)
			ktest_fail(t, __FILE__, __LINE__,
				   "%ld: %ld-%d-%d %d:%d:%d wday %d yday %d", c.secs, tm.tm_year + 1900,
				   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
				   tm.tm_wday, tm.tm_yday);
		time64_t back = mktime64((unsigned int)c.year, (unsigned int)c.mon,
					 (unsigned int)c.mday, (unsigned int)c.hour,
					 (unsigned int)c.min, (unsigned int)c.sec);
		if (back != c.secs)
			ktest_fail(t, __FILE__, __LINE__, "mktime64 %d-%d-%d: %ld", c.year, c.mon,
				   c.mday, back);
	}
	KTEST_EXPECT_EQ(t, mktime64(2000, 3, 1, 0, 0, 0), 951868800LL);
	KTEST_EXPECT_EQ(t, mktime64(1970, 1, 1, 24, 0, 0), 86400LL);

	// A zone offset moves the broken-down time across the day and year boundary.
	struct tm tm;
	time64_to_tm(0, -3600, &tm);
	KTEST_EXPECT_EQ(t, tm.tm_year, 69L);
	KTEST_EXPECT_EQ(t, tm.tm_hour, 23);
	KTEST_EXPECT_EQ(t, tm.tm_yday, 364);
}

KTEST(timekeeping, timecounter)
{
	static u64 cycles;
	static const struct cyclecounter cc = {
		[](const struct cyclecounter *) { return cycles; }, CLOCKSOURCE_MASK(32), 3, 1
	};
	struct timecounter tc;

	cycles = 0xfffffff0;
	timecounter_init(&tc, &cc, 1000);
	cycles = 0x10; // wrapped: 0x20 cycles of 1.5 ns
	KTEST_EXPECT_EQ(t, timecounter_read(&tc), 1048ULL);
	cycles = 0x11; // half a nanosecond carried from the last read
	KTEST_EXPECT_EQ(t, timecounter_read(&tc), 1049ULL);
	KTEST_EXPECT_EQ(t, timecounter_cyc2time(&tc, 0x15), 1055ULL);
	KTEST_EXPECT_EQ(t, timecounter_cyc2time(&tc, 0x0d), 1044ULL); // a stamp in the past
}

namespace {

struct xts_device {
	int rc;
	struct system_counterval_t scv;
};

int xts_get_time(ktime_t *device_time, struct system_counterval_t *scv, void *ctx)
{
	struct xts_device *d = (struct xts_device *)ctx;

	*device_time = 12345;
	*scv = d->scv;
	return d->rc;
}

u64 xts_count;

u64 xts_read(struct clocksource *)
{
	return xts_count;
}

} // namespace

KTEST(timekeeping, cross_timestamps)
{
	hw_clocks_aside aside;
	// A counter derived from a base clock: counter = 100 + base cycles * 2.
	static struct clocksource_base art = { CSID_X86_ART, 0, 100, 2, 1 };
	static struct clocksource cs;
	struct clocksource *before = curr_clocksource;

	memset(&cs, 0, sizeof(cs));
	cs.name = "xts-counter";
	cs.read = xts_read;
	cs.mask = CLOCKSOURCE_MASK(64);
	cs.rating = 60;
	cs.id = CSID_X86_TSC;
	cs.base = &art;
	INIT_LIST_HEAD(&cs.list);
	INIT_LIST_HEAD(&cs.wd_list);
	xts_count = 1000000;
	clocksource_register_hz(&cs, 1000000);
	KTEST_ASSERT_TRUE(t, curr_clocksource == &cs);
	KTEST_EXPECT_TRUE(t, timekeeping_clocksource_has_base(CSID_X86_ART));
	KTEST_EXPECT_FALSE(t, timekeeping_clocksource_has_base(CSID_X86_KVM_CLK));

	xts_count += 1000; // 1 ms since the switch
	struct system_time_snapshot now;
	ktime_get_snapshot(&now);
	KTEST_EXPECT_EQ(t, now.cycles, 1001000ULL);
	KTEST_EXPECT_EQ(t, (int)now.cs_id, (int)CSID_X86_TSC);

	static const struct {
		int rc;
		enum clocksource_ids id;
		u64 cycles;
		int result;
		s64 before_now_ns; // how long before the snapshot the stamp was taken
	} cases[] = {
		{ -EIO, CSID_X86_TSC, 1000500, -EIO, 0 },	 // the driver's error as is
		{ 0, CSID_GENERIC, 1000500, -ENODEV, 0 },
		{ 0, CSID_X86_KVM_CLK, 1000500, -ENODEV, 0 }, // neither the counter nor its base
		{ 0, CSID_X86_TSC, 1000500, 0, 500000 },
		{ 0, CSID_X86_TSC, 1001000, 0, 0 },
		{ 0, CSID_X86_ART, (1000600 - 100) / 2, 0, 400000 }, // converted through the base
		{ 0, CSID_X86_TSC, 999990, -EINVAL, 0 }, // before the interval, no history
	};
	for (const auto &c : cases) {
		struct xts_device dev = { c.rc, { c.cycles, c.id, false } };
		struct system_device_crosststamp xt = {};
		int rc = get_device_system_crosststamp(xts_get_time, &dev, nullptr, &xt);
		if (rc != c.result)
			ktest_fail(t, __FILE__, __LINE__, "id %d cycles %lu: %d", (int)c.id, c.cycles, rc);
		if (rc || c.result)
			continue;
		KTEST_EXPECT_EQ(t, xt.device, 12345LL);
		KTEST_EXPECT_EQ(t, xt.sys_realtime, now.real - c.before_now_ns);
		KTEST_EXPECT_EQ(t, xt.sys_monoraw, now.raw - c.before_now_ns);
	}

	// Back from a real time to base-clock cycles: 0.4 ms before the snapshot.
	u64 base_cycles = 0;
	KTEST_EXPECT_TRUE(t, ktime_real_to_base_clock(now.real - 400000, CSID_X86_ART, &base_cycles));
	s64 err = (s64)base_cycles - (1000600 - 100) / 2;
	KTEST_EXPECT_LE(t, err < 0 ? -err : err, 1L);
	KTEST_EXPECT_FALSE(t, ktime_real_to_base_clock(now.real, CSID_X86_KVM_CLK, &base_cycles));

	KTEST_EXPECT_EQ(t, clocksource_unregister(&cs), 0);
	KTEST_EXPECT_TRUE(t, curr_clocksource == before);
}

KTEST(timekeeping, time_zone_and_offsets)
{
	hw_clocks_aside aside;
	struct timezone saved = sys_tz;
	struct timespec64 before, after;

	// 15 hours west at most; a refused zone changes nothing.
	struct timezone bad = { 901, 0 };
	KTEST_EXPECT_EQ(t, do_sys_settimeofday64(nullptr, &bad), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_tz.tz_minuteswest, saved.tz_minuteswest);

	// Only the first zone set since boot warps the clock; later ones leave it alone.
	struct timezone utc = { 0, 0 }, west = { 60, 0 };
	KTEST_EXPECT_EQ(t, do_sys_settimeofday64(nullptr, &utc), 0);
	ktime_get_real_ts64(&before);
	KTEST_EXPECT_EQ(t, do_sys_settimeofday64(nullptr, &west), 0);
	ktime_get_real_ts64(&after);
	KTEST_EXPECT_EQ(t, sys_tz.tz_minuteswest, 60);
	KTEST_EXPECT_EQ(t, after.tv_sec, before.tv_sec);
	sys_tz = saved;

	// Offsets: forward, then back; a negative nanosecond part or a time before boot is refused.
	s64 real = ktime_get_real();
	struct timespec64 plus = { 100, 250 }, minus = { -101, 999999750 }, bad_ns = { 1, -1 };
	KTEST_EXPECT_EQ(t, timekeeping_inject_offset(&plus), 0);
	KTEST_EXPECT_EQ(t, ktime_get_real() - real, 100 * NSEC_PER_SEC + 250);
	KTEST_EXPECT_EQ(t, timekeeping_inject_offset(&bad_ns), -EINVAL);
	KTEST_EXPECT_EQ(t, timekeeping_inject_offset(&minus), 0);
	KTEST_EXPECT_EQ(t, ktime_get_real(), real);
	struct timespec64 far_back = { -(ktime_get_real_seconds() + 10), 0 };
	KTEST_EXPECT_EQ(t, timekeeping_inject_offset(&far_back), -EINVAL);
	KTEST_EXPECT_EQ(t, ktime_get_real(), real);
}

KTEST(timekeeping, suspend_with_nonstop_counter)
{
	hw_clocks_aside aside;
	static struct clocksource cs;
	struct clocksource *before = curr_clocksource;

	memset(&cs, 0, sizeof(cs));
	cs.name = "nonstop-counter";
	cs.read = xts_read;
	cs.mask = CLOCKSOURCE_MASK(64);
	cs.rating = 70;
	cs.flags = CS_FLAG_CONTINUOUS | CS_FLAG_SUSPEND_NONSTOP;
	INIT_LIST_HEAD(&cs.list);
	INIT_LIST_HEAD(&cs.wd_list);
	xts_count = 5000000;
	clocksource_register_hz(&cs, 1000000);
	KTEST_ASSERT_TRUE(t, curr_clocksource == &cs);

	s64 mono = ktime_get(), real = ktime_get_real(), boot = ktime_get_boottime();
	u64 fast = ktime_get_mono_fast_ns();
	KTEST_EXPECT_EQ(t, fast, (u64)mono);

	// Suspend and resume run as the system's last steps do: on one processor with
	// interrupts off and every other processor held, so that nobody reads the clock while
	// it is suspended.
	struct sleep_stretch {
		struct ktest *t;
		hw_clocks_aside *aside;
		u64 fast;
	} stretch = { t, &aside, fast };
	auto sleep = [](void *arg) -> int {
		auto *s = static_cast<sleep_stretch *>(arg);
		struct ktest *t = s->t;
		s->aside->own_tick_mode(true);
		KTEST_EXPECT_EQ(t, timekeeping_suspend(), 0);
		// Five seconds asleep, measured by the counter that kept running.
		xts_count += 5 * 1000000;
		KTEST_EXPECT_EQ(t, ktime_get_mono_fast_ns(), s->fast); // frozen while suspended
		KTEST_EXPECT_EQ(t, random_get_entropy_fallback(), 0ULL);
		timekeeping_resume();
		s->aside->own_tick_mode(false);
		return 0;
	};
	KTEST_EXPECT_EQ(t, stop_machine(sleep, &stretch, cpumask_of(aside.cpu())), 0);

	KTEST_EXPECT_EQ(t, ktime_get(), mono); // monotonic time does not count the sleep
	KTEST_EXPECT_EQ(t, ktime_get_real() - real, 5 * NSEC_PER_SEC);
	KTEST_EXPECT_EQ(t, ktime_get_boottime() - boot, 5 * NSEC_PER_SEC);
	KTEST_EXPECT_EQ(t, ktime_get_mono_fast_ns(), (u64)mono);

	// The five seconds count in the bin of 4 to 8 seconds.
	static char text[512];
	struct seq_file m = {};
	m.buf = text;
	m.size = sizeof(text);
	tk_debug_sleep_time_show(&m, nullptr);
	text[m.count < sizeof(text) ? m.count : sizeof(text) - 1] = 0;
	KTEST_EXPECT_TRUE(t, strstr(text, "      time (secs)        count\n"
					  "------------------------------\n") == text);
	KTEST_EXPECT_TRUE(t, strstr(text, "\n         4 - 8             1\n") != nullptr);

	KTEST_EXPECT_EQ(t, clocksource_unregister(&cs), 0);
	KTEST_EXPECT_TRUE(t, curr_clocksource == before);
}
