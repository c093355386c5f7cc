// The time-stamp counter: its frequency, the scale factors of the scheduler clock and the
// two clock sources built on it.
#pragma once
#include <orvex/types.h>

// How the TSC code reaches the hardware. Tests install their own table to feed CPUID
// leaves, MSR values and PIT port reads that the emulated processor does not offer.
struct tsc_hw_ops {
	void (*cpuid)(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
	int (*rdmsr_safe)(u32 msr, u64 *val);
	u8 (*inb)(u16 port);
	void (*outb)(u8 val, u16 port);
	u64 (*rdtsc)(void);
	// The processor identity the calibration matches on.
	u8 vendor, family, model;
	int cpuid_level;
};

struct cyc2ns_data {
	u32 cyc2ns_mul;
	u32 cyc2ns_shift;
	u64 cyc2ns_offset;
};
static_assert(sizeof(struct cyc2ns_data) == 16);

// A reference timer read beside the TSC by the calibration: HPET or PM timer.
struct tsc_ref_ops {
	bool (*hpet_enabled)(void);
	u64 (*hpet_read)(void);      // main counter, low 32 bits
	u32 (*hpet_period_fs)(void); // femtoseconds per count
	u32 (*pmtmr_read)(void);     // 24-bit count, 0 when there is no PM timer
};

// The refinement's readings between its two runs, one second apart.
struct tsc_refine_state {
	u64 tsc_start; // all ones: no start reading yet
	u64 ref_start;
	u64 tsc_end;
	bool hpet;       // the reference: HPET, else PM timer (chosen once)
	bool ref_chosen;
};

// What one run of the refinement asks for.
enum tsc_refine_action {
	TSC_REFINE_REQUEUE,    // run again in one second
	TSC_REFINE_APPLY,      // take the measured frequency, then register "tsc"
	TSC_REFINE_REGISTER,   // keep the boot frequency, register "tsc"
	TSC_REFINE_UNREGISTER, // the TSC is unstable: only drop "tsc-early"
	TSC_REFINE_DONE,       // "tsc" is registered already: nothing to do
};

__BEGIN_DECLS
extern unsigned int cpu_khz;
extern unsigned int tsc_khz;
extern unsigned int tsc_early_khz;
extern int tsc_unstable;
extern int tsc_clocksource_reliable;
extern u32 lapic_timer_period;
extern const struct tsc_hw_ops tsc_native_hw;
extern const struct tsc_hw_ops *tsc_hw;
extern const struct tsc_ref_ops *tsc_ref;

u64 rdtsc(void);
unsigned long native_calibrate_tsc(void);
unsigned long native_calibrate_cpu_early(void);
unsigned long native_calibrate_cpu(void);
unsigned long cpu_khz_from_msr(void);
unsigned long quick_pit_calibrate(void);
unsigned long pit_hpet_ptimer_calibrate_cpu(void);
unsigned long calc_hpet_ref(u64 deltatsc, u64 hpet1, u64 hpet2, u32 period_fs);
unsigned long calc_pmtimer_ref(u64 deltatsc, u64 pm1, u64 pm2);
void tsc_calc_cyc2ns(u32 khz, u32 *mul, u32 *shift);
void set_cyc2ns_scale(unsigned long khz, int cpu, u64 tsc_now);
u64 native_sched_clock(void);
u64 native_sched_clock_from_tsc(u64 tsc);
u64 sched_clock(void);
u64 sched_clock_noinstr(void);
bool using_native_sched_clock(void);
void cyc2ns_read_begin(struct cyc2ns_data *data);
void cyc2ns_read_end(void);
void mark_tsc_unstable(const char *reason);
int check_tsc_unstable(void);
int unsynchronized_tsc(void);
bool tsc_clocksource_watchdog_disabled(void);
void tsc_early_init(void);
void tsc_init(void);
bool determine_cpu_tsc_frequencies(bool early);
unsigned long calibrate_delay_is_known(void);
void recalibrate_cpu_khz(void);
void tsc_save_sched_clock_state(void);
void tsc_restore_sched_clock_state(void);
u64 trace_clock_x86_tsc(void);
int tsc_setup(char *str);
// One run of the refinement over `st`; the measured frequency goes to *freq.
enum tsc_refine_action tsc_refine_step(struct tsc_refine_state *st, unsigned long *freq);
// Waits until the refinement queued at start-up has run to its end.
void tsc_refine_flush(void);
__END_DECLS
