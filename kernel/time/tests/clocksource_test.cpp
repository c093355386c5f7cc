// Clock sources with fake counters: conversion factors and limits, selection by rating and
// by override (deferred while the tick runs one-shot, cleared once the override is found
// unstable), unbinding the only candidate, and the watchdog's skew judgement.
#include "testing/ktest/ktest.h"
#include "kernel/time/tests/hw_clocks_aside.h"
#include <orvex/clockchips.h>
#include <orvex/clocksource.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/string.h>
#include "kernel/tests/console_capture.h"
#include "kernel/time/tick_internal.h"

KTEST_SUITE(clocksource, KTEST_LATE);

namespace {

struct fake_cs {
	struct clocksource cs;
	u64 count;
};

u64 fake_read(struct clocksource *cs)
{
	return container_of(cs, struct fake_cs, cs)->count;
}

void fake_init(struct fake_cs *f, const char *name, int bits, int rating, unsigned long flags)
{
	memset(f, 0, sizeof(*f));
	f->cs.name = name;
	f->cs.read = fake_read;
	f->cs.mask = CLOCKSOURCE_MASK(bits);
	f->cs.rating = rating;
	f->cs.flags = flags;
	INIT_LIST_HEAD(&f->cs.list);
	INIT_LIST_HEAD(&f->cs.wd_list);
}

// The tick device's mode decides whether selection wants one-shot capable sources.
// The mode of this processor's tick device, the one the selection looks at (the case's
// fixture holds the task on its processor).
void set_oneshot(bool on)
{
	tick_get_device(raw_smp_processor_id())->mode = on ? TICKDEV_MODE_ONESHOT : TICKDEV_MODE_PERIODIC;
}

} // namespace

KTEST(clocksource, conversion_factors)
{
	hw_clocks_aside aside;
	static const struct {
		int bits;
		u32 scale, freq;
		u32 mult, shift, maxadj, margin;
		u64 max_cycles, max_idle_ns, max_raw_delta;
	} cases[] = {
		// 1 MHz on 32 bits: mult 4,194,304,000 at shift 22 is halved for the 11 % room.
		{ 32, 1, 1000000, 2097152000, 21, 230686720, 200000, 0xffffffffULL,
		  1911260446275ULL, 0xdffffffdULL },
		// 3 GHz in kHz on 64 bits: the conversion range is clamped to 600 s.
		{ 64, 1000, 3000000, 5592405, 24, 615164, 200000, 2971653488460ULL,
		  440795289890ULL, 0xdffffffffffffffdULL },
	};
	for (const auto &c : cases) {
		static struct fake_cs f;
		fake_init(&f, "cs-fake", c.bits, 1, 0);
		__clocksource_update_freq_scale(&f.cs, c.scale, c.freq);
		if (f.cs.mult != c.mult || f.cs.shift != c.shift || f.cs.maxadj != c.maxadj ||
		    f.cs.uncertainty_margin != c.margin || f.cs.max_cycles != c.max_cycles ||
		    f.cs.max_idle_ns != c.max_idle_ns)
			ktest_fail(t, __FILE__, __LINE__,
				   "%u x %u Hz: mult %u shift %u maxadj %u margin %u max_cycles %lu idle %lu",
				   c.scale, c.freq, f.cs.mult, f.cs.shift, f.cs.maxadj,
				   f.cs.uncertainty_margin, f.cs.max_cycles, f.cs.max_idle_ns);
		KTEST_EXPECT_EQ(t, f.cs.max_raw_delta, c.max_raw_delta);
	}

	// The tick counters: 4 ms per tick shifted by 8, and 4,000,250 ns with the PIT rate.
	KTEST_EXPECT_EQ(t, clocksource_jiffies.mult, 1024000000U);
	KTEST_EXPECT_EQ(t, clocksource_jiffies.max_idle_ns, 7645041785100000ULL);
	KTEST_ASSERT_TRUE(t, curr_clocksource != nullptr);
	KTEST_EXPECT_STREQ(t, curr_clocksource->name, "refined-jiffies");
	KTEST_EXPECT_EQ(t, curr_clocksource->mult, 1024064000U);
	KTEST_EXPECT_EQ(t, curr_clocksource->rating, 2);
}

KTEST(clocksource, safe_conversion)
{
	static struct fake_cs f;
	fake_init(&f, "cs-fake", 64, 1, 0);
	__clocksource_update_freq_scale(&f.cs, 1, 1000000); // 1000 ns per cycle

	const struct {
		u64 start, end, ns;
	} cases[] = {
		{ 10, 10, 0 },
		{ 10, 11, 1000 },
		{ 0, f.cs.max_cycles, f.cs.max_cycles * 1000 }, // the wide product
		{ 11, 10, 0 }, // stepped back: no time, not 584,000 years
		{ 0, f.cs.max_raw_delta + 1, 0 },
	};
	for (const auto &c : cases) {
		u64 ns = cycles_to_nsec_safe(&f.cs, c.start, c.end);
		if (ns != c.ns)
			ktest_fail(t, __FILE__, __LINE__, "%lu..%lu: %lu ns", c.start, c.end, ns);
	}
}

KTEST(clocksource, equal_rating_keeps_older)
{
	hw_clocks_aside aside;
	static struct fake_cs a, b;
	fake_init(&a, "cs-older", 64, 50, 0);
	fake_init(&b, "cs-newer", 64, 50, 0);
	struct clocksource *before = curr_clocksource;

	clocksource_register_hz(&a.cs, 1000000);
	KTEST_EXPECT_TRUE(t, curr_clocksource == &a.cs);
	clocksource_register_hz(&b.cs, 1000000);
	KTEST_EXPECT_TRUE(t, curr_clocksource == &a.cs);
	KTEST_EXPECT_TRUE(t, a.cs.list.next == &b.cs.list); // the newer one after the older

	KTEST_EXPECT_EQ(t, clocksource_unregister(&b.cs), 0);
	KTEST_EXPECT_EQ(t, clocksource_unregister(&a.cs), 0);
	KTEST_EXPECT_TRUE(t, curr_clocksource == before);
}

KTEST(clocksource, override_in_oneshot_mode)
{
	hw_clocks_aside aside;
	static struct fake_cs hres, plain;
	static console_capture cap;
	struct clocksource *before = curr_clocksource;

	fake_init(&hres, "cs-hres", 64, 10, CS_FLAG_CONTINUOUS);
	fake_init(&plain, "cs-plain", 64, 5, 0);
	clocksource_register_hz(&hres.cs, 1000000);
	clocksource_register_hz(&plain.cs, 1000000);
	KTEST_ASSERT_TRUE(t, curr_clocksource == &hres.cs);
	KTEST_EXPECT_TRUE(t, hres.cs.flags & CS_FLAG_VALID_FOR_HRES);

	set_oneshot(true);
	boot_override_clocksource((char *)"cs-plain");
	capture_start(&cap);
	clocksource_select_for_test();
	capture_stop();
	KTEST_EXPECT_TRUE(t, curr_clocksource == &hres.cs);
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "clocksource: Override clocksource cs-plain is not currently HRT compatible - deferring"));

	// Found unstable, the override is given up for good.
	clocksource_mark_unstable(&plain.cs);
	capture_start(&cap);
	clocksource_select_for_test();
	capture_stop();
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "clocksource: Override clocksource cs-plain is unstable and not HRT compatible - cannot switch while in HRT/NOHZ mode"));
	set_oneshot(false);
	capture_start(&cap);
	clocksource_select_for_test();
	capture_stop();
	KTEST_EXPECT_TRUE(t, curr_clocksource == &hres.cs);
	KTEST_EXPECT_FALSE(t, capture_has(&cap, "Override"));

	// The watchdog thread's pass rates the unstable source down to 0.
	clocksource_watchdog_kthread(nullptr);
	KTEST_EXPECT_EQ(t, plain.cs.rating, 0);
	KTEST_EXPECT_TRUE(t, list_empty(&plain.cs.wd_list));

	// In one-shot mode only the current source can serve: it cannot be unbound.
	set_oneshot(true);
	KTEST_EXPECT_EQ(t, clocksource_unregister(&hres.cs), -EBUSY);
	KTEST_EXPECT_TRUE(t, curr_clocksource == &hres.cs);
	KTEST_EXPECT_FALSE(t, list_empty(&hres.cs.list));
	set_oneshot(false);

	KTEST_EXPECT_EQ(t, clocksource_unregister(&plain.cs), 0);
	KTEST_EXPECT_EQ(t, clocksource_unregister(&hres.cs), 0);
	KTEST_EXPECT_TRUE(t, curr_clocksource == before);
}

KTEST(clocksource, watchdog_skew)
{
	hw_clocks_aside aside;
	static const struct {
		s64 skew_ns; // how far the watched counter runs ahead of the watchdog
		bool unstable;
	} cases[] = {
		{ 0, false },
		{ 399000, false },  // within the two margins of 200,000 ns each
		{ -399000, false },
		{ 401000, true },
		{ -401000, true },
	};
	for (const auto &c : cases) {
		static struct fake_cs wd, cs;
		static console_capture cap;
		struct clocksource *before = curr_clocksource;

		fake_init(&wd, "cs-watchdog", 64, 30, CS_FLAG_CONTINUOUS);
		fake_init(&cs, "cs-watched", 64, 20, CS_FLAG_CONTINUOUS | CS_FLAG_MUST_VERIFY);
		clocksource_register_hz(&wd.cs, 1000000);
		clocksource_register_hz(&cs.cs, 1000000);

		capture_start(&cap);
		clocksource_watchdog_pass(); // the first sample
		wd.count += 500000;	     // half a second of 1 us cycles on both
		cs.count += (u64)(500000 + c.skew_ns / 1000);
		clocksource_watchdog_pass();
		capture_stop();

		bool unstable = cs.cs.flags & CS_FLAG_UNSTABLE;
		if (unstable != c.unstable)
			ktest_fail(t, __FILE__, __LINE__, "skew %ld ns: unstable %d", c.skew_ns, unstable);
		if (c.unstable) {
			KTEST_EXPECT_TRUE(t, capture_has(&cap, "Marking clocksource 'cs-watched' as unstable because the skew is too large:"));
			KTEST_EXPECT_FALSE(t, cs.cs.flags & CS_FLAG_VALID_FOR_HRES);
		} else {
			// A continuous counter checked against a continuous watchdog may serve one-shot.
			KTEST_EXPECT_TRUE(t, cs.cs.flags & CS_FLAG_VALID_FOR_HRES);
		}
		KTEST_EXPECT_EQ(t, clocksource_unregister(&cs.cs), 0);
		KTEST_EXPECT_EQ(t, clocksource_unregister(&wd.cs), 0);
		KTEST_EXPECT_TRUE(t, curr_clocksource == before);
	}
}

KTEST(clocksource, resume_only_resamples)
{
	hw_clocks_aside aside;
	static struct fake_cs wd, cs;
	struct clocksource *before = curr_clocksource;

	fake_init(&wd, "cs-watchdog", 64, 30, CS_FLAG_CONTINUOUS);
	fake_init(&cs, "cs-watched", 64, 20, CS_FLAG_CONTINUOUS | CS_FLAG_MUST_VERIFY);
	clocksource_register_hz(&wd.cs, 1000000);
	clocksource_register_hz(&cs.cs, 1000000);
	clocksource_watchdog_pass();

	// Across a suspend the counters disagree wildly; the next pass only takes new samples.
	cs.count += 90000000;
	wd.count += 1000;
	clocksource_touch_watchdog();
	clocksource_watchdog_pass();
	KTEST_EXPECT_FALSE(t, cs.cs.flags & CS_FLAG_UNSTABLE);
	wd.count += 500000;
	cs.count += 500000;
	clocksource_watchdog_pass();
	KTEST_EXPECT_FALSE(t, cs.cs.flags & CS_FLAG_UNSTABLE);

	KTEST_EXPECT_EQ(t, clocksource_unregister(&cs.cs), 0);
	KTEST_EXPECT_EQ(t, clocksource_unregister(&wd.cs), 0);
	KTEST_EXPECT_TRUE(t, curr_clocksource == before);
}

KTEST(clocksource, unstable_before_registration)
{
	static struct fake_cs f;
	struct clocksource *before = curr_clocksource;

	// A driver's zeroed clock source, demoted before it was ever registered.
	memset(&f, 0, sizeof(f));
	f.cs.name = "cs-early-unstable";
	f.cs.read = fake_read;
	f.cs.mask = CLOCKSOURCE_MASK(64);
	f.cs.rating = 300;
	clocksource_mark_unstable(&f.cs);
	KTEST_EXPECT_EQ(t, f.cs.rating, 0);
	KTEST_EXPECT_TRUE(t, f.cs.flags & CS_FLAG_UNSTABLE);

	clocksource_register_hz(&f.cs, 1000000);
	KTEST_EXPECT_TRUE(t, curr_clocksource == before);
	KTEST_EXPECT_EQ(t, clocksource_unregister(&f.cs), 0);
	KTEST_EXPECT_EQ(t, clocksource_unregister(&f.cs), 0); // no longer registered: nothing to do
}
