// Clock sources: free-running counters that timekeeping reads between ticks, their
// conversion factors and the registry that picks the best one.
#pragma once
#include <orvex/types.h>
#include <orvex/list.h>

struct module;

enum clocksource_ids {
	CSID_GENERIC = 0,
	CSID_ARM_ARCH_COUNTER = 1,
	CSID_X86_TSC_EARLY = 2,
	CSID_X86_TSC = 3,
	CSID_X86_KVM_CLK = 4,
	CSID_X86_ART = 5,
	CSID_MAX = 6,
};

enum vdso_clock_mode {
	VDSO_CLOCKMODE_NONE = 0,
	VDSO_CLOCKMODE_TSC = 1,
	VDSO_CLOCKMODE_PVCLOCK = 2,
	VDSO_CLOCKMODE_HVCLOCK = 3,
	VDSO_CLOCKMODE_MAX = 4,
};

// The counter equals offset + base-clock cycles * numerator / denominator.
struct clocksource_base {
	enum clocksource_ids id;
	u32 freq_khz;
	u64 offset;
	u32 numerator;
	u32 denominator;
};

struct clocksource {
	u64 (*read)(struct clocksource *cs);
	u64 mask;
	u32 mult;
	u32 shift;
	u64 max_idle_ns;
	u32 maxadj;
	u32 uncertainty_margin;
	u64 max_cycles;
	u64 max_raw_delta;
	const char *name;
	struct list_head list;
	u32 freq_khz;
	int rating;
	enum clocksource_ids id;
	enum vdso_clock_mode vdso_clock_mode;
	unsigned long flags;
	struct clocksource_base *base;
	int (*enable)(struct clocksource *cs);
	void (*disable)(struct clocksource *cs);
	void (*suspend)(struct clocksource *cs);
	void (*resume)(struct clocksource *cs);
	void (*mark_unstable)(struct clocksource *cs);
	void (*tick_stable)(struct clocksource *cs);
	struct list_head wd_list;
	u64 cs_last;
	u64 wd_last;
	struct module *owner;
};

constexpr unsigned long CS_FLAG_CONTINUOUS = 0x01;
constexpr unsigned long CS_FLAG_MUST_VERIFY = 0x02;
constexpr unsigned long CS_FLAG_WATCHDOG = 0x10;
constexpr unsigned long CS_FLAG_VALID_FOR_HRES = 0x20;
constexpr unsigned long CS_FLAG_UNSTABLE = 0x40;
constexpr unsigned long CS_FLAG_SUSPEND_NONSTOP = 0x80;
constexpr unsigned long CS_FLAG_RESELECT = 0x100;
constexpr unsigned long CS_FLAG_VERIFY_PERCPU = 0x200;

constexpr u64 CLOCKSOURCE_MASK(int bits)
{
	return bits >= 64 ? ~0ULL : (1ULL << bits) - 1;
}

// The shift of the jiffies clock sources' multiplier.
constexpr u32 JIFFIES_SHIFT = 8;

__BEGIN_DECLS
int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq);
void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq);
int clocksource_unregister(struct clocksource *cs);
void clocksource_change_rating(struct clocksource *cs, int rating);
void clocksource_mark_unstable(struct clocksource *cs);
void clocksource_touch_watchdog(void);
void clocksource_verify_percpu(struct clocksource *cs);
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cycles);
void clocksource_suspend(void);
void clocksource_resume(void);
void clocksource_start_suspend_timing(struct clocksource *cs, u64 start_cycles);
u64 clocksource_stop_suspend_timing(struct clocksource *cs, u64 cycle_now);
ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt);
int register_refined_jiffies(long cycles_per_second);
struct clocksource *clocksource_default_clock(void);
int timekeeping_notify(struct clocksource *clock);
extern struct clocksource clocksource_jiffies;
__END_DECLS

static inline int clocksource_register_hz(struct clocksource *cs, u32 hz)
{
	return __clocksource_register_scale(cs, 1, hz);
}

static inline int clocksource_register_khz(struct clocksource *cs, u32 khz)
{
	return __clocksource_register_scale(cs, 1000, khz);
}

static inline int clocksource_register(struct clocksource *cs)
{
	return __clocksource_register_scale(cs, 1, 0);
}

// Cycles to nanoseconds, valid for deltas up to the clock source's max_cycles.
static inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift)
{
	return (s64)((cycles * mult) >> shift);
}
