// Correlating device clocks with system time: snapshots of the clocks at one counter
// reading, and cross-timestamps from a device that samples the system counter.
#pragma once
#include <orvex/clocksource.h>
#include <orvex/ktime.h>

struct system_time_snapshot {
	u64 cycles;
	ktime_t real;
	ktime_t raw;
	enum clocksource_ids cs_id;
	unsigned int clock_was_set_seq;
	u8 cs_was_changed_seq;
};

// A reading of the system counter (or nanoseconds of its base clock with use_nsecs).
struct system_counterval_t {
	u64 cycles;
	enum clocksource_ids cs_id;
	bool use_nsecs;
};

struct system_device_crosststamp {
	ktime_t device;
	ktime_t sys_realtime;
	ktime_t sys_monoraw;
};

__BEGIN_DECLS
void ktime_get_snapshot(struct system_time_snapshot *systime_snapshot);
int get_device_system_crosststamp(int (*get_time_fn)(ktime_t *device_time,
						     struct system_counterval_t *system_counterval,
						     void *ctx),
				  void *ctx, struct system_time_snapshot *history_begin,
				  struct system_device_crosststamp *xtstamp);
bool ktime_real_to_base_clock(ktime_t treal, enum clocksource_ids base_id, u64 *cycles);
bool timekeeping_clocksource_has_base(enum clocksource_ids id);
__END_DECLS
