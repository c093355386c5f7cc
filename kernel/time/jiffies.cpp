// The tick counter and the clock sources that count ticks: "jiffies", which every system
// has, and "refined-jiffies", which corrects the tick length for a known oscillator.
#include <orvex/clocksource.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/string.h>
#include "tick_internal.h"

namespace {

// The counter starts 300 seconds of ticks before its low 32 bits wrap, so that wrap
// handling is exercised early.
constexpr u64 INITIAL_JIFFIES = (u64)(u32)(-300 * HZ);
// Nanoseconds per tick, shifted.
constexpr u32 NSEC_PER_JIFFY = (u32)(TICK_NSEC << JIFFIES_SHIFT);

u64 jiffies_read(struct clocksource *)
{
	return (u64)jiffies;
}

struct clocksource refined_jiffies;

} // namespace

extern "C" {

u64 jiffies_64 __aligned(64) = INITIAL_JIFFIES;
extern volatile unsigned long jiffies __attribute__((alias("jiffies_64")));

DEFINE_RAW_SPINLOCK(jiffies_lock);
seqcount_t jiffies_seq;

// The last-resort clock source: one count per tick, never good enough for one-shot mode.
struct clocksource clocksource_jiffies = {
	.read = jiffies_read,
	.mask = CLOCKSOURCE_MASK(32),
	.mult = NSEC_PER_JIFFY,
	.shift = JIFFIES_SHIFT,
	.uncertainty_margin = 32 * NSEC_PER_MSEC,
	.max_cycles = 10,
	.name = "jiffies",
	.rating = 1,
};

u64 get_jiffies_64(void)
{
	unsigned int seq;
	u64 ret;

	do {
		seq = read_seqcount_begin(&jiffies_seq);
		ret = jiffies_64;
	} while (read_seqcount_retry(&jiffies_seq, seq));
	return ret;
}

// No hypervisor clock under this platform: timekeeping starts on the tick counter.
struct clocksource *clocksource_default_clock(void)
{
	return &clocksource_jiffies;
}

int register_refined_jiffies(long cycles_per_second)
{
	refined_jiffies = clocksource_jiffies;
	refined_jiffies.name = "refined-jiffies";
	refined_jiffies.rating++;

	u64 cycles_per_tick = ((u64)cycles_per_second + HZ / 2) / HZ;
	u64 shift_hz = (((u64)cycles_per_second << 8) + cycles_per_tick / 2) / cycles_per_tick;
	u64 nsec_per_tick = (((u64)NSEC_PER_SEC << 8) + (u32)shift_hz / 2) / (u32)shift_hz;

	refined_jiffies.mult = (u32)nsec_per_tick << JIFFIES_SHIFT;
	__clocksource_register_scale(&refined_jiffies, 1, 0);
	return 0;
}

int __init init_jiffies_clocksource(void)
{
	return __clocksource_register_scale(&clocksource_jiffies, 1, 0);
}

} // extern "C"

core_initcall(init_jiffies_clocksource);
