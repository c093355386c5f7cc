// The timer wheel's per-CPU bases, shared with the test suites that drive the expiry.
#pragma once
#include <orvex/bitmap.h>
#include <orvex/spinlock.h>
#include <orvex/timer.h>

constexpr unsigned int LVL_BITS = 6;
constexpr unsigned int LVL_SIZE = 1U << LVL_BITS;
constexpr unsigned int LVL_DEPTH = 9;
constexpr unsigned int WHEEL_SIZE = LVL_SIZE * LVL_DEPTH;
// The next expiry of an empty base: this far after its clock.
constexpr unsigned long NEXT_TIMER_MAX_DELTA = (1UL << 30) - 1;

enum {
	BASE_LOCAL = 0,
	BASE_GLOBAL = 1,
	BASE_DEF = 2,
	NR_BASES = 3,
};

struct timer_base {
	raw_spinlock_t lock;
	struct timer_list *running_timer;
	unsigned long clk;
	unsigned long next_expiry;
	unsigned int cpu;
	bool next_expiry_recalc;
	bool is_idle;
	bool timers_pending;
	DECLARE_BITMAP(pending_map, WHEEL_SIZE);
	struct hlist_head vectors[WHEEL_SIZE];
};

extern "C" {
extern int sysctl_timer_migration;
extern bool timers_nohz_active;
extern bool timers_migration_enabled;
unsigned int calc_wheel_index(unsigned long expires, unsigned long clk,
			      unsigned long *bucket_expiry);
void timer_recalc_next_expiry(struct timer_base *base);
struct timer_base *timer_get_base(unsigned int cpu, int index);
// Runs a base's expired timers now, as the timer softirq does.
void timer_run_base(struct timer_base *base);
}
