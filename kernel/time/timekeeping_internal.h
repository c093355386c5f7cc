// The timekeeper's state and the steps the test suites drive on a private copy.
#pragma once
#include <orvex/clocksource.h>
#include <orvex/ktime.h>
#include "seqcount.h"

// One clock read from the counter.
struct tk_read_base {
	struct clocksource *clock;
	u64 mask;
	u64 cycle_last;
	u32 mult;
	u32 shift;
	u64 xtime_nsec; // nanoseconds of the current second, shifted left by shift
	ktime_t base;
	u64 base_real;
};

struct timekeeper {
	struct tk_read_base tkr_mono;
	struct tk_read_base tkr_raw;
	u64 xtime_sec;
	unsigned long ktime_sec;
	struct timespec64 wall_to_monotonic;
	ktime_t offs_real;
	ktime_t offs_boot;
	ktime_t offs_tai;
	s32 tai_offset;
	unsigned int clock_was_set_seq;
	u8 cs_was_changed_seq;
	ktime_t next_leap_ktime;
	u64 raw_sec;
	struct timespec64 monotonic_to_boot;
	u64 cycle_interval;
	u64 xtime_interval;
	s64 xtime_remainder;
	u64 raw_interval;
	u64 ntp_tick;
	s64 ntp_error;
	u32 ntp_error_shift;
	u32 ntp_err_mult;
	u32 skip_second_overflow;
};

// Two latched copies for readers that may interrupt the writer.
struct tk_fast {
	seqcount_t seq;
	struct tk_read_base base[2];
};

enum timekeeping_adv_mode {
	TK_ADV_TICK = 0,
	TK_ADV_FREQ = 1,
};

constexpr unsigned int TK_ACT_CLEAR_NTP = 1;
constexpr unsigned int TK_ACT_MIRROR = 2;
constexpr unsigned int TK_ACT_CLOCK_WAS_SET = 4;

extern "C" {
// Sets a timekeeper up for a clock source (the first one when tk holds no clock).
void tk_setup_internals(struct timekeeper *tk, struct clocksource *clock);
// Accumulates offset counter cycles into tk as one tick advance does; returns the actions
// collected (TK_ACT_CLOCK_WAS_SET on a leap).
unsigned int timekeeping_accumulate(struct timekeeper *tk, u64 offset);
// Nanoseconds since the last accumulation at counter value cycles.
u64 timekeeping_cycles_to_ns(const struct tk_read_base *tkr, u64 cycles);
void update_fast_timekeeper(const struct tk_read_base *tkr, struct tk_fast *tkf);
u64 __ktime_get_fast_ns(struct tk_fast *tkf);
struct seq_file;
int tk_debug_sleep_time_show(struct seq_file *s, void *unused);
}
