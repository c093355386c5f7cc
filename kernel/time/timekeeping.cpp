// The timekeeper: real, monotonic, raw, boot and TAI time, advanced from the current clock
// source on every tick. Ordinary readers retry under a sequence count; readers that may
// interrupt the writer (NMIs, tracing) use two latched copies. Each tick's accumulation is
// computed on a shadow copy and published in one write section.
#define pr_fmt(fmt) "timekeeping: " fmt
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/clocksource.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/ktime.h>
#include <orvex/notifier.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/seq_file.h>
#include <orvex/sched_clock.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>
#include <orvex/vdso_datapage.h>
#include "tick_internal.h"
#include "timekeeping_internal.h"

struct module;

extern "C" {
bool try_module_get(struct module *mod);
void module_put(struct module *mod);
void calc_global_load(void);
void clock_was_set(unsigned int bases);
void clock_was_set_delayed(void);
}

namespace {

constexpr int NTP_SCALE_SHIFT = 32;
constexpr u64 NTP_INTERVAL_LENGTH = TICK_NSEC;
// The real-time and TAI timer bases, hard and soft, told of a jump of the clock.
constexpr unsigned int CLOCK_SET_WALL = 0x1 | 0x8 | 0x10 | 0x80;

struct tk_core_t {
	seqcount_t seq;
	struct timekeeper timekeeper;
};

tk_core_t tk_core __aligned(64);
struct timekeeper shadow_timekeeper;
DEFINE_RAW_SPINLOCK(timekeeper_lock);
struct tk_fast tk_fast_mono;
struct tk_fast tk_fast_raw;
u64 cycles_at_suspend;
int timekeeping_suspended;
bool persistent_clock_exists;
struct timespec64 timekeeping_suspend_time;
struct timespec64 old_delta; // persistent clock less real time at the last suspend
RAW_NOTIFIER_HEAD(pvclock_gtod_chain);

u64 dummy_clock_read(struct clocksource *)
{
	if (timekeeping_suspended)
		return cycles_at_suspend;
	return local_clock();
}

struct clocksource dummy_clock = {
	.read = dummy_clock_read,
};

constexpr int ilog2(u64 v)
{
	return fls64(v) - 1;
}

constexpr s64 abs(s64 v)
{
	return v < 0 ? -v : v;
}

constexpr ktime_t ktime_add_ns_safe(ktime_t a, s64 b)
{
	ktime_t r;
	if (__builtin_add_overflow(a, b, &r))
		return KTIME_MAX;
	return r;
}

void timekeeping_check_suspended(void)
{
	WARN_ON_ONCE(timekeeping_suspended);
}

u64 tk_clock_read(const struct tk_read_base *tkr)
{
	struct clocksource *clock = __atomic_load_n(&tkr->clock, __ATOMIC_RELAXED);
	return clock->read(clock);
}

struct timespec64 tk_xtime(const struct timekeeper *tk)
{
	return { (time64_t)tk->xtime_sec, (long)(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift) };
}

void tk_set_xtime(struct timekeeper *tk, const struct timespec64 *ts)
{
	tk->xtime_sec = (u64)ts->tv_sec;
	tk->tkr_mono.xtime_nsec = (u64)ts->tv_nsec << tk->tkr_mono.shift;
}

void tk_xtime_add(struct timekeeper *tk, const struct timespec64 *ts)
{
	tk->xtime_sec += (u64)ts->tv_sec;
	tk->tkr_mono.xtime_nsec += (u64)ts->tv_nsec << tk->tkr_mono.shift;
	while (tk->tkr_mono.xtime_nsec >= ((u64)NSEC_PER_SEC << tk->tkr_mono.shift)) {
		tk->tkr_mono.xtime_nsec -= (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
		tk->xtime_sec++;
	}
}

struct timespec64 timespec64_sub(struct timespec64 a, struct timespec64 b)
{
	struct timespec64 r;
	set_normalized_timespec64(&r, a.tv_sec - b.tv_sec, (s64)a.tv_nsec - b.tv_nsec);
	return r;
}

struct timespec64 timespec64_add(struct timespec64 a, struct timespec64 b)
{
	struct timespec64 r;
	set_normalized_timespec64(&r, a.tv_sec + b.tv_sec, (s64)a.tv_nsec + b.tv_nsec);
	return r;
}

void tk_set_wall_to_mono(struct timekeeper *tk, struct timespec64 wtm)
{
	// The real offset must be the negation of wall-to-monotonic.
	struct timespec64 tmp;
	set_normalized_timespec64(&tmp, -tk->wall_to_monotonic.tv_sec,
				  -(s64)tk->wall_to_monotonic.tv_nsec);
	WARN_ON_ONCE(tk->offs_real != timespec64_to_ktime(tmp));
	tk->wall_to_monotonic = wtm;
	set_normalized_timespec64(&tmp, -wtm.tv_sec, -(s64)wtm.tv_nsec);
	tk->offs_real = timespec64_to_ktime(tmp);
	tk->offs_tai = ktime_add_ns_safe(tk->offs_real, (s64)tk->tai_offset * NSEC_PER_SEC);
}

void tk_update_sleep_time(struct timekeeper *tk, ktime_t delta)
{
	tk->offs_boot = ktime_add_ns_safe(tk->offs_boot, delta);
	tk->monotonic_to_boot = ns_to_timespec64(tk->offs_boot);
}

u64 timekeeping_delta_to_ns(const struct tk_read_base *tkr, u64 delta)
{
	return (delta * tkr->mult + tkr->xtime_nsec) >> tkr->shift;
}

u64 clocksource_delta(u64 now, u64 last, u64 mask, u64 max_delta)
{
	u64 delta = (now - last) & mask;
	// Backwards movement counts as none.
	return delta > max_delta ? 0 : delta;
}

u64 timekeeping_get_ns(const struct tk_read_base *tkr)
{
	return timekeeping_cycles_to_ns(tkr, tk_clock_read(tkr));
}

} // namespace

extern "C" void vdso_data_seq_begin(void);
extern "C" void vdso_data_seq_end(void);

// Writers of the vvar page other than the timekeeper take its lock and keep both records odd.
extern "C" unsigned long vdso_update_begin(void) __no_lock_analysis
{
	unsigned long flags;
	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	vdso_data_seq_begin();
	return flags;
}

extern "C" void vdso_update_end(unsigned long flags) __no_lock_analysis
{
	vdso_data_seq_end();
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
}

namespace {

void update_pvclock_gtod(struct timekeeper *tk, bool was_set)
{
	raw_notifier_call_chain(&pvclock_gtod_chain, was_set, tk);
}

void tk_update_leap_state(struct timekeeper *tk)
{
	tk->next_leap_ktime = ntp_get_next_leap();
	if (tk->next_leap_ktime != KTIME_MAX)
		tk->next_leap_ktime -= tk->offs_real;
}

void tk_update_ktime_data(struct timekeeper *tk)
{
	u64 seconds = tk->xtime_sec + (u64)tk->wall_to_monotonic.tv_sec;
	u32 nsec = (u32)tk->wall_to_monotonic.tv_nsec;

	tk->tkr_mono.base = (ktime_t)(seconds * NSEC_PER_SEC + nsec);
	nsec += (u32)(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
	if (nsec >= NSEC_PER_SEC)
		seconds++;
	tk->ktime_sec = seconds;
	tk->tkr_raw.base = (ktime_t)(tk->raw_sec * NSEC_PER_SEC);
}

void timekeeping_update(tk_core_t *core, struct timekeeper *tk, unsigned int action)
{
	if (action & TK_ACT_CLEAR_NTP) {
		tk->ntp_error = 0;
		ntp_clear();
	}
	tk_update_leap_state(tk);
	tk_update_ktime_data(tk);
	update_vsyscall(tk);
	update_pvclock_gtod(tk, action & TK_ACT_CLOCK_WAS_SET);
	tk->tkr_mono.base_real = (u64)(tk->tkr_mono.base + tk->offs_real);
	update_fast_timekeeper(&tk->tkr_mono, &tk_fast_mono);
	update_fast_timekeeper(&tk->tkr_raw, &tk_fast_raw);
	if (action & TK_ACT_CLOCK_WAS_SET)
		tk->clock_was_set_seq++;
	if (action & TK_ACT_MIRROR)
		memcpy(&shadow_timekeeper, &core->timekeeper, sizeof(core->timekeeper));
}

// Moves the elapsed cycles into both clocks, before any change of the timekeeper.
void timekeeping_forward_now(struct timekeeper *tk)
{
	u64 cycle_now = tk_clock_read(&tk->tkr_mono);
	u64 delta = clocksource_delta(cycle_now, tk->tkr_mono.cycle_last, tk->tkr_mono.mask,
				      tk->tkr_mono.clock->max_raw_delta);

	tk->tkr_mono.cycle_last = cycle_now;
	tk->tkr_raw.cycle_last = cycle_now;
	while (delta > 0) {
		u64 max = tk->tkr_mono.clock->max_cycles;
		u64 incr = delta < max ? delta : max;

		tk->tkr_mono.xtime_nsec += incr * tk->tkr_mono.mult;
		tk->tkr_raw.xtime_nsec += incr * tk->tkr_raw.mult;
		while (tk->tkr_mono.xtime_nsec >= ((u64)NSEC_PER_SEC << tk->tkr_mono.shift)) {
			tk->tkr_mono.xtime_nsec -= (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
			tk->xtime_sec++;
		}
		while (tk->tkr_raw.xtime_nsec >= ((u64)NSEC_PER_SEC << tk->tkr_raw.shift)) {
			tk->tkr_raw.xtime_nsec -= (u64)NSEC_PER_SEC << tk->tkr_raw.shift;
			tk->raw_sec++;
		}
		delta -= incr;
	}
}

// Whole seconds out of the nanosecond accumulator, with NTP's leap handling.
unsigned int accumulate_nsecs_to_secs(struct timekeeper *tk)
{
	u64 nsecps = (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
	unsigned int action = 0;

	while (tk->tkr_mono.xtime_nsec >= nsecps) {
		tk->tkr_mono.xtime_nsec -= nsecps;
		tk->xtime_sec++;
		// This boundary was already handed to NTP before a downward adjustment.
		if (unlikely(tk->skip_second_overflow)) {
			tk->skip_second_overflow = 0;
			continue;
		}
		int leap = second_overflow((time64_t)tk->xtime_sec);
		if (unlikely(leap)) {
			tk->xtime_sec += (u64)(s64)leap;
			struct timespec64 ts = { leap, 0 };
			tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, ts));
			tk->tai_offset -= leap;
			tk->offs_tai = ktime_add_ns_safe(tk->offs_real,
							 (s64)tk->tai_offset * NSEC_PER_SEC);
			action = TK_ACT_CLOCK_WAS_SET;
			break;
		}
	}
	return action;
}

u64 logarithmic_accumulation(struct timekeeper *tk, u64 offset, u32 shift,
			     unsigned int *clock_set)
{
	u64 interval = tk->cycle_interval << shift;

	if (offset < interval)
		return offset;
	offset -= interval;
	tk->tkr_mono.cycle_last += interval;
	tk->tkr_raw.cycle_last += interval;

	tk->tkr_mono.xtime_nsec += tk->xtime_interval << shift;
	*clock_set |= accumulate_nsecs_to_secs(tk);

	tk->tkr_raw.xtime_nsec += tk->raw_interval << shift;
	u64 snsec_per_sec = (u64)NSEC_PER_SEC << tk->tkr_raw.shift;
	while (tk->tkr_raw.xtime_nsec >= snsec_per_sec) {
		tk->tkr_raw.xtime_nsec -= snsec_per_sec;
		tk->raw_sec++;
	}

	tk->ntp_error += (s64)(tk->ntp_tick << shift);
	tk->ntp_error -= (s64)((tk->xtime_interval + (u64)tk->xtime_remainder)
			       << (tk->ntp_error_shift + shift));
	return offset;
}

void timekeeping_apply_adjustment(struct timekeeper *tk, s64 offset, s32 mult_adj)
{
	s64 interval = (s64)tk->cycle_interval;

	if (mult_adj == 0) {
		return;
	} else if (mult_adj == -1) {
		interval = -interval;
		offset = -offset;
	} else if (mult_adj != 1) {
		interval *= mult_adj;
		offset *= mult_adj;
	}
	if ((mult_adj > 0) && (tk->tkr_mono.mult + (u32)mult_adj < (u32)mult_adj)) {
		WARN_ON_ONCE(1); // the multiplier would overflow
		return;
	}
	tk->tkr_mono.mult += (u32)mult_adj;
	tk->xtime_interval += (u64)interval;
	tk->tkr_mono.xtime_nsec -= (u64)offset;
}

void timekeeping_adjust(struct timekeeper *tk, s64 offset)
{
	u32 mult;

	if (likely(tk->ntp_tick == ntp_tick_length())) {
		mult = tk->tkr_mono.mult - tk->ntp_err_mult;
	} else {
		tk->ntp_tick = ntp_tick_length();
		mult = (u32)(((tk->ntp_tick >> tk->ntp_error_shift) - (u64)tk->xtime_remainder) /
			     tk->cycle_interval);
	}
	// Running slow against NTP: one more unit until it catches up.
	tk->ntp_err_mult = tk->ntp_error > 0 ? 1 : 0;
	mult += tk->ntp_err_mult;
	timekeeping_apply_adjustment(tk, offset, (s32)(mult - tk->tkr_mono.mult));

	struct clocksource *clock = tk->tkr_mono.clock;
	if (unlikely(clock->maxadj && (abs((s64)tk->tkr_mono.mult - (s64)clock->mult) >
				       (s64)clock->maxadj)))
		printk_once(KERN_WARNING "Adjusting %s more than 11%% (%ld vs %ld)\n", clock->name,
			    (long)tk->tkr_mono.mult, (long)clock->mult + (long)clock->maxadj);

	// The adjustment may have taken the accumulator below zero: borrow a second.
	if (unlikely((s64)tk->tkr_mono.xtime_nsec < 0)) {
		tk->tkr_mono.xtime_nsec += (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
		tk->xtime_sec--;
		tk->skip_second_overflow = 1;
	}
}

bool timekeeping_advance(enum timekeeping_adv_mode mode)
{
	struct timekeeper *real_tk = &tk_core.timekeeper;
	struct timekeeper *tk = &shadow_timekeeper;
	unsigned int clock_set = 0;
	unsigned long flags;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	if (unlikely(timekeeping_suspended))
		goto out;

	{
		u64 offset = clocksource_delta(tk_clock_read(&tk->tkr_mono),
					       tk->tkr_mono.cycle_last, tk->tkr_mono.mask,
					       tk->tkr_mono.clock->max_raw_delta);
		if (offset < real_tk->cycle_interval && mode == TK_ADV_TICK)
			goto out;
		clock_set = timekeeping_accumulate(tk, offset);
	}

	write_seqcount_begin(&tk_core.seq);
	timekeeping_update(&tk_core, tk, clock_set);
	memcpy(real_tk, tk, sizeof(*tk));
	write_seqcount_end(&tk_core.seq);
out:
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	return clock_set & TK_ACT_CLOCK_WAS_SET;
}

void change_clocksource_on_tk(struct clocksource *new_cs)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct clocksource *old = nullptr;
	bool change = false;
	unsigned long flags;

	if (try_module_get(new_cs->owner)) {
		if (!new_cs->enable || new_cs->enable(new_cs) == 0)
			change = true;
		else
			module_put(new_cs->owner);
	}

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	timekeeping_forward_now(tk);
	if (change) {
		old = tk->tkr_mono.clock;
		tk_setup_internals(tk, new_cs);
	}
	timekeeping_update(&tk_core, tk, TK_ACT_CLEAR_NTP | TK_ACT_MIRROR | TK_ACT_CLOCK_WAS_SET);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	if (old) {
		if (old->disable)
			old->disable(old);
		module_put(old->owner);
	}
}

int change_clocksource(void *data)
{
	change_clocksource_on_tk((struct clocksource *)data);
	return 0;
}

void halt_fast_timekeeper(const struct timekeeper *tk)
{
	static struct tk_read_base tkr_dummy;
	const struct tk_read_base *tkr = &tk->tkr_mono;

	memcpy(&tkr_dummy, tkr, sizeof(tkr_dummy));
	cycles_at_suspend = tk_clock_read(tkr);
	tkr_dummy.clock = &dummy_clock;
	tkr_dummy.base_real = (u64)(tkr->base + tk->offs_real);
	update_fast_timekeeper(&tkr_dummy, &tk_fast_mono);

	tkr = &tk->tkr_raw;
	memcpy(&tkr_dummy, tkr, sizeof(tkr_dummy));
	tkr_dummy.clock = &dummy_clock;
	update_fast_timekeeper(&tkr_dummy, &tk_fast_raw);
}

bool timespec64_valid_strict(const struct timespec64 *ts)
{
	return timespec64_valid(ts) && ts->tv_sec < KTIME_SEC_MAX;
}

// Sleep lengths by power of two of their seconds: bin n holds 2^(n-1) <= s < 2^n.
constexpr int NUM_BINS = 32;
unsigned int sleep_time_bin[NUM_BINS];

void tk_debug_account_sleep_time(const struct timespec64 *t)
{
	int bin = fls((u32)t->tv_sec);

	sleep_time_bin[bin < NUM_BINS - 1 ? bin : NUM_BINS - 1]++;
}

void __timekeeping_inject_sleeptime(struct timekeeper *tk, const struct timespec64 *delta)
{
	if (!timespec64_valid_strict(delta)) {
		printk_deferred(KERN_WARNING "__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
		return;
	}
	tk_xtime_add(tk, delta);
	tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, *delta));
	tk_update_sleep_time(tk, timespec64_to_ktime(*delta));
	tk_debug_account_sleep_time(delta);
}

} // namespace

extern "C" {

void tk_setup_internals(struct timekeeper *tk, struct clocksource *clock)
{
	struct clocksource *old_clock = tk->tkr_mono.clock;

	tk->cs_was_changed_seq++;
	tk->tkr_mono.clock = clock;
	tk->tkr_mono.mask = clock->mask;
	tk->tkr_mono.cycle_last = tk_clock_read(&tk->tkr_mono);
	tk->tkr_raw.clock = clock;
	tk->tkr_raw.mask = clock->mask;
	tk->tkr_raw.cycle_last = tk->tkr_mono.cycle_last;

	// The counter cycles of one NTP interval, rounded to nearest.
	u64 ntpinterval = NTP_INTERVAL_LENGTH << clock->shift;
	u64 interval = (ntpinterval + clock->mult / 2) / clock->mult;
	if (interval == 0)
		interval = 1;
	tk->cycle_interval = interval;
	tk->xtime_interval = interval * clock->mult;
	tk->xtime_remainder = (s64)(ntpinterval - tk->xtime_interval);
	tk->raw_interval = interval * clock->mult;

	if (old_clock) {
		int shift_change = (int)clock->shift - (int)old_clock->shift;
		if (shift_change < 0) {
			tk->tkr_mono.xtime_nsec >>= -shift_change;
			tk->tkr_raw.xtime_nsec >>= -shift_change;
		} else {
			tk->tkr_mono.xtime_nsec <<= shift_change;
			tk->tkr_raw.xtime_nsec <<= shift_change;
		}
	}
	tk->tkr_mono.shift = clock->shift;
	tk->tkr_raw.shift = clock->shift;
	tk->ntp_error = 0;
	tk->ntp_error_shift = NTP_SCALE_SHIFT - clock->shift;
	tk->ntp_tick = ntpinterval << tk->ntp_error_shift;
	tk->tkr_mono.mult = clock->mult;
	tk->tkr_raw.mult = clock->mult;
	tk->ntp_err_mult = 0;
	tk->skip_second_overflow = 0;
}

unsigned int timekeeping_accumulate(struct timekeeper *tk, u64 offset)
{
	unsigned int clock_set = 0;

	// Chunks of power-of-two multiples of the interval: a long sleep costs log steps.
	int shift = ilog2(offset) - ilog2(tk->cycle_interval);
	if (shift < 0)
		shift = 0;
	int maxshift = (64 - (ilog2(ntp_tick_length()) + 1)) - 1;
	if (shift > maxshift)
		shift = maxshift;
	while (offset >= tk->cycle_interval) {
		offset = logarithmic_accumulation(tk, offset, (u32)shift, &clock_set);
		if (offset < tk->cycle_interval << shift)
			shift--;
	}
	timekeeping_adjust(tk, (s64)offset);
	clock_set |= accumulate_nsecs_to_secs(tk);
	return clock_set;
}

u64 timekeeping_cycles_to_ns(const struct tk_read_base *tkr, u64 cycles)
{
	u64 delta = (cycles - tkr->cycle_last) & tkr->mask;

	if (likely(delta <= tkr->clock->max_cycles))
		return timekeeping_delta_to_ns(tkr, delta);
	// A counter that stepped back shows no progress.
	if (delta & ~(tkr->mask >> 1))
		return tkr->xtime_nsec >> tkr->shift;
	return (u64)(((u128)delta * tkr->mult + tkr->xtime_nsec) >> tkr->shift);
}

void update_fast_timekeeper(const struct tk_read_base *tkr, struct tk_fast *tkf)
{
	struct tk_read_base *base = tkf->base;

	raw_write_seqcount_latch(&tkf->seq);
	memcpy(base, tkr, sizeof(*base));
	raw_write_seqcount_latch(&tkf->seq);
	memcpy(base + 1, base, sizeof(*base));
}

u64 __ktime_get_fast_ns(struct tk_fast *tkf)
{
	unsigned int seq;
	u64 now;

	do {
		seq = raw_read_seqcount_latch(&tkf->seq);
		const struct tk_read_base *tkr = tkf->base + (seq & 1);
		now = (u64)tkr->base + timekeeping_get_ns(tkr);
	} while (raw_read_seqcount_latch_retry(&tkf->seq, seq));
	return now;
}

ktime_t ktime_get(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base;
	u64 nsecs;

	timekeeping_check_suspended();
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = tk->tkr_mono.base;
		nsecs = timekeeping_get_ns(&tk->tkr_mono);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return base + (ktime_t)nsecs;
}

ktime_t ktime_get_raw(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base;
	u64 nsecs;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = tk->tkr_raw.base;
		nsecs = timekeeping_get_ns(&tk->tkr_raw);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return base + (ktime_t)nsecs;
}

namespace {
ktime_t *tk_offset(struct timekeeper *tk, enum tk_offsets offs)
{
	switch (offs) {
	case TK_OFFS_BOOT:
		return &tk->offs_boot;
	case TK_OFFS_TAI:
		return &tk->offs_tai;
	default:
		return &tk->offs_real;
	}
}
} // namespace

ktime_t ktime_get_with_offset(enum tk_offsets offs)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base;
	u64 nsecs;

	timekeeping_check_suspended();
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = tk->tkr_mono.base + *tk_offset(tk, offs);
		nsecs = timekeeping_get_ns(&tk->tkr_mono);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return base + (ktime_t)nsecs;
}

ktime_t ktime_get_real(void)
{
	return ktime_get_with_offset(TK_OFFS_REAL);
}

ktime_t ktime_get_coarse_with_offset(enum tk_offsets offs)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base;
	u64 nsecs;

	timekeeping_check_suspended();
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = tk->tkr_mono.base + *tk_offset(tk, offs);
		nsecs = tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return base + (ktime_t)nsecs;
}

ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t tconv;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		tconv = tmono + *tk_offset(tk, offs);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return tconv;
}

u32 ktime_get_resolution_ns(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	u32 nsecs;

	timekeeping_check_suspended();
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		nsecs = tk->tkr_mono.mult >> tk->tkr_mono.shift;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return nsecs;
}

time64_t ktime_get_seconds(void)
{
	timekeeping_check_suspended();
	return (time64_t)__atomic_load_n(&tk_core.timekeeper.ktime_sec, __ATOMIC_RELAXED);
}

time64_t ktime_get_real_seconds(void)
{
	return (time64_t)__atomic_load_n(&tk_core.timekeeper.xtime_sec, __ATOMIC_RELAXED);
}

time64_t __ktime_get_real_seconds(void)
{
	return (time64_t)tk_core.timekeeper.xtime_sec;
}

void ktime_get_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 tomono;
	unsigned int seq;
	u64 nsec;

	timekeeping_check_suspended();
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ts->tv_sec = (time64_t)tk->xtime_sec;
		nsec = timekeeping_get_ns(&tk->tkr_mono);
		tomono = tk->wall_to_monotonic;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	set_normalized_timespec64(ts, ts->tv_sec + tomono.tv_sec, (s64)nsec + tomono.tv_nsec);
}

void ktime_get_real_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	u64 nsecs;

	timekeeping_check_suspended();
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ts->tv_sec = (time64_t)tk->xtime_sec;
		nsecs = timekeeping_get_ns(&tk->tkr_mono);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	ts->tv_nsec = 0;
	set_normalized_timespec64(ts, ts->tv_sec, (s64)nsecs);
}

void ktime_get_raw_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	u64 nsecs;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ts->tv_sec = (time64_t)tk->raw_sec;
		nsecs = timekeeping_get_ns(&tk->tkr_raw);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	ts->tv_nsec = 0;
	set_normalized_timespec64(ts, ts->tv_sec, (s64)nsecs);
}

void ktime_get_coarse_real_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		*ts = tk_xtime(tk);
	} while (read_seqcount_retry(&tk_core.seq, seq));
}

void ktime_get_coarse_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 now, mono;
	unsigned int seq;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		now = tk_xtime(tk);
		mono = tk->wall_to_monotonic;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	set_normalized_timespec64(ts, now.tv_sec + mono.tv_sec, (s64)now.tv_nsec + mono.tv_nsec);
}

void getboottime64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	*ts = ns_to_timespec64(tk->offs_real - tk->offs_boot);
}

u64 ktime_get_mono_fast_ns(void)
{
	return __ktime_get_fast_ns(&tk_fast_mono);
}

u64 ktime_get_raw_fast_ns(void)
{
	return __ktime_get_fast_ns(&tk_fast_raw);
}

u64 ktime_get_boot_fast_ns(void)
{
	return ktime_get_mono_fast_ns() +
	       (u64)__atomic_load_n(&tk_core.timekeeper.offs_boot, __ATOMIC_RELAXED);
}

u64 ktime_get_tai_fast_ns(void)
{
	return ktime_get_mono_fast_ns() +
	       (u64)__atomic_load_n(&tk_core.timekeeper.offs_tai, __ATOMIC_RELAXED);
}

namespace {
u64 __ktime_get_real_fast(struct tk_fast *tkf, u64 *mono)
{
	unsigned int seq;
	u64 basem, baser, delta;

	do {
		seq = raw_read_seqcount_latch(&tkf->seq);
		const struct tk_read_base *tkr = tkf->base + (seq & 1);
		basem = (u64)tkr->base;
		baser = tkr->base_real;
		delta = timekeeping_get_ns(tkr);
	} while (raw_read_seqcount_latch_retry(&tkf->seq, seq));
	if (mono)
		*mono = basem + delta;
	return baser + delta;
}
} // namespace

u64 ktime_get_real_fast_ns(void)
{
	return __ktime_get_real_fast(&tk_fast_mono, nullptr);
}

void ktime_get_fast_timestamps(struct ktime_timestamps *snapshot)
{
	snapshot->real = __ktime_get_real_fast(&tk_fast_mono, &snapshot->mono);
	snapshot->boot = snapshot->mono +
			 (u64)__atomic_load_n(&tk_core.timekeeper.offs_boot, __ATOMIC_RELAXED);
}

ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real,
				     ktime_t *offs_boot, ktime_t *offs_tai)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base;
	u64 nsecs;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = tk->tkr_mono.base;
		nsecs = timekeeping_get_ns(&tk->tkr_mono);
		base += (ktime_t)nsecs;
		if (*cwsseq != tk->clock_was_set_seq) {
			*cwsseq = tk->clock_was_set_seq;
			*offs_real = tk->offs_real;
			*offs_boot = tk->offs_boot;
			*offs_tai = tk->offs_tai;
		}
		// The leap second applies from its instant on.
		if (unlikely(base >= tk->next_leap_ktime))
			*offs_real = *offs_real - NSEC_PER_SEC;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return base;
}

u64 random_get_entropy_fallback(void)
{
	struct tk_read_base *tkr = &tk_core.timekeeper.tkr_mono;
	struct clocksource *clock = __atomic_load_n(&tkr->clock, __ATOMIC_RELAXED);

	if (unlikely(timekeeping_suspended || !clock))
		return 0;
	return clock->read(clock);
}

bool timekeeping_valid_for_hres(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	bool ret;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ret = tk->tkr_mono.clock && (tk->tkr_mono.clock->flags & CS_FLAG_VALID_FOR_HRES);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return ret;
}

u64 timekeeping_max_deferment(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	u64 ret;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ret = tk->tkr_mono.clock->max_idle_ns;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return ret;
}

int pvclock_gtod_register_notifier(struct notifier_block *nb)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;
	int ret;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	ret = raw_notifier_chain_register(&pvclock_gtod_chain, nb);
	update_pvclock_gtod(tk, true);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	return ret;
}

int pvclock_gtod_unregister_notifier(struct notifier_block *nb)
{
	unsigned long flags;
	int ret;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	ret = raw_notifier_chain_unregister(&pvclock_gtod_chain, nb);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	return ret;
}

void update_wall_time(void)
{
	if (timekeeping_advance(TK_ADV_TICK))
		clock_was_set_delayed();
}

void do_timer(unsigned long ticks)
{
	jiffies_64 += ticks;
	calc_global_load();
}

int do_settimeofday64(const struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 ts_delta, xt;
	unsigned long flags;
	int ret = 0;

	if (!timespec64_valid_settod(ts))
		return -EINVAL;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	timekeeping_forward_now(tk);
	xt = tk_xtime(tk);
	ts_delta = timespec64_sub(*ts, xt);
	// The new time would lie before boot in monotonic terms.
	if (timespec64_compare(&tk->wall_to_monotonic, &ts_delta) > 0) {
		ret = -EINVAL;
	} else {
		tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, ts_delta));
		tk_set_xtime(tk, ts);
	}
	timekeeping_update(&tk_core, tk, TK_ACT_CLEAR_NTP | TK_ACT_MIRROR | TK_ACT_CLOCK_WAS_SET);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	clock_was_set(CLOCK_SET_WALL);
	if (!ret)
		add_device_randomness(ts, sizeof(*ts));
	return ret;
}

int timekeeping_inject_offset(const struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;
	struct timespec64 tmp;
	int ret = 0;

	if (ts->tv_nsec < 0 || ts->tv_nsec >= NSEC_PER_SEC)
		return -EINVAL;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	timekeeping_forward_now(tk);
	tmp = timespec64_add(tk_xtime(tk), *ts);
	if (timespec64_compare(&tk->wall_to_monotonic, ts) > 0 || !timespec64_valid_settod(&tmp)) {
		ret = -EINVAL;
	} else {
		tk_xtime_add(tk, ts);
		tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, *ts));
	}
	timekeeping_update(&tk_core, tk, TK_ACT_CLEAR_NTP | TK_ACT_MIRROR | TK_ACT_CLOCK_WAS_SET);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	clock_was_set(CLOCK_SET_WALL);
	return ret;
}

// The text of the sleep-time histogram: only bins that counted a sleep are shown.
int tk_debug_sleep_time_show(struct seq_file *s, void *)
{
	seq_puts(s, "      time (secs)        count\n");
	seq_puts(s, "------------------------------\n");
	for (int bin = 0; bin < NUM_BINS; bin++) {
		if (!sleep_time_bin[bin])
			continue;
		seq_printf(s, "%10u - %-10u %4u\n", bin ? 1U << (bin - 1) : 0, 1U << bin,
			   sleep_time_bin[bin]);
	}
	return 0;
}

int persistent_clock_is_local;

void timekeeping_warp_clock(void)
{
	if (sys_tz.tz_minuteswest != 0) {
		persistent_clock_is_local = 1;
		struct timespec64 adjust = { (time64_t)sys_tz.tz_minuteswest * 60, 0 };
		timekeeping_inject_offset(&adjust);
	}
}

int timekeeping_notify(struct clocksource *clock)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;

	if (tk->tkr_mono.clock == clock)
		return 0;
	// All other processors stopped: only this one runs, with interrupts off.
	local_irq_save(flags);
	change_clocksource(clock);
	local_irq_restore(flags);
	tick_clock_notify();
	return tk->tkr_mono.clock == clock ? 0 : -1;
}

void read_persistent_wall_and_boot_offset(struct timespec64 *wall_time,
					  struct timespec64 *boot_offset)
{
	read_persistent_clock64(wall_time);
	*boot_offset = ns_to_timespec64((s64)local_clock());
}

int timekeeping_suspend(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 delta, delta_delta;
	unsigned long flags;

	read_persistent_clock64(&timekeeping_suspend_time);
	if (timekeeping_suspend_time.tv_sec || timekeeping_suspend_time.tv_nsec)
		persistent_clock_exists = true;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	timekeeping_forward_now(tk);
	timekeeping_suspended = 1;
	clocksource_start_suspend_timing(tk->tkr_mono.clock, tk->tkr_mono.cycle_last);

	if (persistent_clock_exists) {
		// Repeated suspends must not add up the persistent clock's coarse granularity.
		delta = timespec64_sub(tk_xtime(tk), timekeeping_suspend_time);
		delta_delta = timespec64_sub(delta, old_delta);
		if (abs(delta_delta.tv_sec) >= 2)
			old_delta = delta;
		else
			timekeeping_suspend_time = timespec64_add(timekeeping_suspend_time,
								  delta_delta);
	}
	timekeeping_update(&tk_core, tk, TK_ACT_MIRROR);
	halt_fast_timekeeper(tk);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	tick_suspend();
	clocksource_suspend();
	clockevents_suspend();
	return 0;
}

void timekeeping_resume(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct clocksource *clock = tk->tkr_mono.clock;
	struct timespec64 ts_new, ts_delta = { 0, 0 };
	bool inject_sleeptime = false;
	unsigned long flags;

	read_persistent_clock64(&ts_new);
	clockevents_resume();
	clocksource_resume();

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);

	u64 cycle_now = tk_clock_read(&tk->tkr_mono);
	u64 nsec = clocksource_stop_suspend_timing(clock, cycle_now);
	if (nsec > 0) {
		ts_delta = ns_to_timespec64((s64)nsec);
		inject_sleeptime = true;
	} else if (timespec64_compare(&ts_new, &timekeeping_suspend_time) > 0) {
		ts_delta = timespec64_sub(ts_new, timekeeping_suspend_time);
		inject_sleeptime = true;
	}
	if (inject_sleeptime)
		__timekeeping_inject_sleeptime(tk, &ts_delta);

	tk->tkr_mono.cycle_last = cycle_now;
	tk->tkr_raw.cycle_last = cycle_now;
	tk->ntp_error = 0;
	timekeeping_suspended = 0;
	timekeeping_update(&tk_core, tk, TK_ACT_MIRROR | TK_ACT_CLOCK_WAS_SET);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	tick_resume();
}

void __init timekeeping_init(void)
{
	struct timespec64 wall_time, boot_offset, wall_to_mono;
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;

	read_persistent_wall_and_boot_offset(&wall_time, &boot_offset);
	if (timespec64_valid_settod(&wall_time) &&
	    (wall_time.tv_sec > 0 || wall_time.tv_nsec > 0)) {
		persistent_clock_exists = true;
	} else if (wall_time.tv_sec || wall_time.tv_nsec) {
		pr_warn("Persistent clock returned invalid value");
		wall_time = { 0, 0 };
	}
	if (timespec64_compare(&wall_time, &boot_offset) < 0)
		boot_offset = { 0, 0 };
	wall_to_mono = timespec64_sub(boot_offset, wall_time);

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	ntp_init();

	struct clocksource *clock = clocksource_default_clock();
	if (clock->enable)
		clock->enable(clock);
	tk_setup_internals(tk, clock);
	tk_set_xtime(tk, &wall_time);
	tk->raw_sec = 0;
	tk_set_wall_to_mono(tk, wall_to_mono);
	timekeeping_update(&tk_core, tk, TK_ACT_MIRROR | TK_ACT_CLOCK_WAS_SET);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
}

} // extern "C"

namespace {

// Scales num by mult / div without overflow; false when a part would not fit in 64 bits.
bool scale64_check_overflow(u64 mult, u64 div, u64 *base)
{
	u64 tmp = *base / div, rem = *base % div;

	if ((tmp && fls64(mult) + fls64(tmp) > 64) || fls64(mult) + fls64(rem) > 64)
		return false;
	*base = tmp * mult + rem * mult / div;
	return true;
}

// Corrects a cross-timestamp taken before the last accumulation by interpolating between
// the history snapshot and the start of the current interval.
int adjust_historical_crosststamp(struct system_time_snapshot *history, u64 cycles,
				  u64 total_history_cycles, bool discontinuity,
				  struct system_device_crosststamp *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	u64 corr_raw, corr_real;
	bool interp_forward;

	if (total_history_cycles == 0 || cycles == 0)
		return 0;
	// Interpolate from the nearer end of the interval.
	interp_forward = cycles > total_history_cycles / 2;
	if (interp_forward)
		cycles = total_history_cycles - cycles;

	corr_raw = (u64)(ts->sys_monoraw - history->raw);
	if (!scale64_check_overflow(cycles, total_history_cycles, &corr_raw))
		return -EOVERFLOW;
	if (discontinuity) {
		u64 raw_mult = tk->tkr_raw.mult, mono_mult = tk->tkr_mono.mult;
		corr_real = corr_raw / raw_mult * mono_mult + corr_raw % raw_mult * mono_mult / raw_mult;
	} else {
		corr_real = (u64)(ts->sys_realtime - history->real);
		if (!scale64_check_overflow(cycles, total_history_cycles, &corr_real))
			return -EOVERFLOW;
	}
	if (interp_forward) {
		ts->sys_monoraw = history->raw + (ktime_t)corr_raw;
		ts->sys_realtime = history->real + (ktime_t)corr_real;
	} else {
		ts->sys_monoraw -= (ktime_t)corr_raw;
		ts->sys_realtime -= (ktime_t)corr_real;
	}
	return 0;
}

// Whether ts lies in the counter interval start..end, which may wrap.
bool timestamp_in_interval(u64 start, u64 end, u64 ts)
{
	if (ts >= start && ts <= end)
		return true;
	return start > end && (ts >= start || ts <= end);
}

bool convert_clock(u64 *val, u32 numerator, u32 denominator)
{
	u64 rem, res;

	if (!numerator || !denominator)
		return false;
	res = *val / denominator;
	rem = *val % denominator;
	*val = res * numerator + rem * numerator / denominator;
	return true;
}

// A reading of the current clock source's base clock in the current clock's cycles.
bool convert_base_to_cs(struct system_counterval_t *scv)
{
	struct clocksource *cs = tk_core.timekeeper.tkr_mono.clock;
	struct clocksource_base *base = cs->base;
	u32 num, den;

	if (!base || base->id != scv->cs_id)
		return false;
	num = scv->use_nsecs ? cs->freq_khz : base->numerator;
	den = scv->use_nsecs ? (u32)USEC_PER_SEC : base->denominator;
	if (!convert_clock(&scv->cycles, num, den))
		return false;
	scv->cycles += base->offset;
	return true;
}

bool convert_cs_to_base(u64 *cycles, enum clocksource_ids base_id)
{
	struct clocksource *cs = tk_core.timekeeper.tkr_mono.clock;
	struct clocksource_base *base = cs->base;

	if (!base || base->id != base_id)
		return false;
	*cycles -= base->offset;
	return convert_clock(cycles, base->denominator, base->numerator);
}

u64 convert_ns_to_cs(u64 delta)
{
	struct tk_read_base *tkr = &tk_core.timekeeper.tkr_mono;

	if (fls64(delta) + (int)tkr->shift >= 57)
		return 0;
	return ((delta << tkr->shift) - tkr->xtime_nsec) / tkr->mult;
}

} // namespace

extern "C" {

void ktime_get_snapshot(struct system_time_snapshot *systime_snapshot)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base_raw, base_real;
	u64 nsec_raw, nsec_real, now;

	timekeeping_check_suspended();
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		now = tk_clock_read(&tk->tkr_mono);
		systime_snapshot->cs_id = tk->tkr_mono.clock->id;
		systime_snapshot->cs_was_changed_seq = tk->cs_was_changed_seq;
		systime_snapshot->clock_was_set_seq = tk->clock_was_set_seq;
		base_real = tk->tkr_mono.base + tk->offs_real;
		base_raw = tk->tkr_raw.base;
		nsec_real = timekeeping_cycles_to_ns(&tk->tkr_mono, now);
		nsec_raw = timekeeping_cycles_to_ns(&tk->tkr_raw, now);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	systime_snapshot->cycles = now;
	systime_snapshot->real = base_real + (ktime_t)nsec_real;
	systime_snapshot->raw = base_raw + (ktime_t)nsec_raw;
}

bool timekeeping_clocksource_has_base(enum clocksource_ids id)
{
	struct clocksource *cs = __atomic_load_n(&tk_core.timekeeper.tkr_mono.clock,
						 __ATOMIC_RELAXED);
	return cs && cs->base && cs->base->id == id;
}

int get_device_system_crosststamp(int (*get_time_fn)(ktime_t *device_time,
						     struct system_counterval_t *sys_counterval,
						     void *ctx),
				  void *ctx, struct system_time_snapshot *history_begin,
				  struct system_device_crosststamp *xtstamp)
{
	struct system_counterval_t system_counterval = {};
	struct timekeeper *tk = &tk_core.timekeeper;
	u64 cycles, now, interval_start;
	unsigned int clock_was_set_seq = 0;
	ktime_t base_real, base_raw;
	u64 nsec_real, nsec_raw;
	u8 cs_was_changed_seq = 0;
	unsigned int seq;
	bool do_interp;
	int ret;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ret = get_time_fn(&xtstamp->device, &system_counterval, ctx);
		if (ret)
			return ret;
		if (system_counterval.cs_id == CSID_GENERIC)
			return -ENODEV;
		if (tk->tkr_mono.clock->id != system_counterval.cs_id &&
		    !convert_base_to_cs(&system_counterval))
			return -ENODEV;
		cycles = system_counterval.cycles;

		// A stamp before the last accumulation is interpolated from the history.
		now = tk_clock_read(&tk->tkr_mono);
		interval_start = tk->tkr_mono.cycle_last;
		if (!timestamp_in_interval(interval_start, now, cycles)) {
			clock_was_set_seq = tk->clock_was_set_seq;
			cs_was_changed_seq = tk->cs_was_changed_seq;
			cycles = interval_start;
			do_interp = true;
		} else {
			do_interp = false;
		}
		base_real = tk->tkr_mono.base + tk->offs_real;
		base_raw = tk->tkr_raw.base;
		nsec_real = timekeeping_cycles_to_ns(&tk->tkr_mono, cycles);
		nsec_raw = timekeeping_cycles_to_ns(&tk->tkr_raw, cycles);
	} while (read_seqcount_retry(&tk_core.seq, seq));

	xtstamp->sys_realtime = base_real + (ktime_t)nsec_real;
	xtstamp->sys_monoraw = base_raw + (ktime_t)nsec_raw;

	if (do_interp) {
		if (!history_begin ||
		    !timestamp_in_interval(history_begin->cycles, interval_start,
					   system_counterval.cycles) ||
		    history_begin->cs_was_changed_seq != cs_was_changed_seq)
			return -EINVAL;
		u64 partial = (interval_start - system_counterval.cycles) & tk->tkr_mono.mask;
		u64 total = (interval_start - history_begin->cycles) & tk->tkr_mono.mask;
		bool discontinuity = history_begin->clock_was_set_seq != clock_was_set_seq;
		ret = adjust_historical_crosststamp(history_begin, partial, total, discontinuity,
						    xtstamp);
		if (ret)
			return ret;
	}
	return 0;
}

bool ktime_real_to_base_clock(ktime_t treal, enum clocksource_ids base_id, u64 *cycles)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	u64 delta;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		if ((u64)treal < tk->tkr_mono.base_real)
			return false;
		delta = (u64)treal - tk->tkr_mono.base_real;
		if (fls64(delta) + (int)tk->tkr_mono.shift >= 57)
			return false;
		*cycles = tk->tkr_mono.cycle_last + convert_ns_to_cs(delta);
		if (!convert_cs_to_base(cycles, base_id))
			return false;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return true;
}

} // extern "C"
