// The local APIC timer: each processor's clock-event device. It counts down from an initial
// count at the bus clock divided by 16, whose rate is measured at boot against the TSC or
// the tick and cross-checked with the PM timer; with the TSC-deadline feature the interrupt
// fires at an absolute TSC value instead and nothing is measured.
#include <asm/apic.h>
#include <asm/apic_timer.h>
#include <asm/cpufeature.h>
#include <asm/cpufeatures.h>
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <asm/irq_vectors.h>
#include <asm/irqflags.h>
#include <asm/msr.h>
#include <asm/percpu.h>
#include <orvex/percpu.h>
#include <asm/process.h>
#include <asm/time.h>
#include <asm/tsc.h>
#include <orvex/acpi_pmtmr.h>
#include <orvex/atomic.h>
#include <orvex/clockchips.h>
#include <orvex/cpumask.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/printk.h>
#include <orvex/panic.h>
#include <orvex/smp.h>
#include <orvex/string.h>

namespace {

constexpr unsigned int LAPIC_FEATURES =
	CE_FEAT_PERIODIC | CE_FEAT_ONESHOT | CE_FEAT_C3STOP | CE_FEAT_DUMMY;
static_assert(LAPIC_FEATURES == 0x1B);
constexpr u64 TICK_NS = 1000000000ULL / 250;
// A tenth of a second of the PM timer, and the 1 % it may be off.
constexpr long PMTMR_EXPECTED_RATE = PMTMR_TICKS_PER_SEC / 10;
constexpr long PMTMR_RATE_SLACK = PMTMR_TICKS_PER_SEC / 1000;
// Polls of the tick counter after which the tick is taken as not running.
constexpr unsigned long TICK_WAIT_POLLS = 100000000;

#define apic_printk_verbose(fmt, ...)                                                        \
	do {                                                                                 \
		if (apic_verbosity >= 1)                                                     \
			pr_info(fmt, ##__VA_ARGS__);                                         \
	} while (0)

// Calibration samples, written by lapic_cal_handler.
int lapic_cal_loops = -1;
long lapic_cal_t1, lapic_cal_t2;
unsigned long long lapic_cal_tsc1, lapic_cal_tsc2;
long lapic_cal_pm1, lapic_cal_pm2;
unsigned long lapic_cal_j1, lapic_cal_j2;

bool lapic_is_dummy(const struct clock_event_device *evt) { return evt->features & CE_FEAT_DUMMY; }

void __setup_APIC_LVTT(unsigned int clocks, bool oneshot, bool irqen)
{
	u32 lvtt = LOCAL_TIMER_VECTOR;

	if (!oneshot)
		lvtt |= APIC_LVT_TIMER_PERIODIC;
	if (!irqen)
		lvtt |= APIC_LVT_MASKED;
	apic_write(APIC_LVTT, lvtt);
	apic_write(APIC_TDCR, (apic_read(APIC_TDCR) & ~0xFu) | APIC_TDR_DIV_16);
	if (!oneshot)
		apic_write(APIC_TMICT, clocks / APIC_DIVISOR);
}

u32 pm_sample(void) { return pmtmr_ioport ? acpi_pm_read_verified() & ACPI_PM_MASK : 0; }

void lapic_cal_handler(struct clock_event_device *)
{
	unsigned long long tsc = boot_cpu_has(X86_FEATURE_TSC) ? rdtsc() : 0;
	long tapic = (long)apic_read(APIC_TMCCT);
	u32 pm = pm_sample();

	if (lapic_cal_loops == 0) {
		lapic_cal_t1 = tapic;
		lapic_cal_tsc1 = tsc;
		lapic_cal_pm1 = pm;
		lapic_cal_j1 = (unsigned long)get_jiffies_64();
	} else if (lapic_cal_loops == LAPIC_CAL_LOOPS) {
		lapic_cal_t2 = tapic;
		lapic_cal_tsc2 = tsc;
		if (pm < lapic_cal_pm1)
			pm += ACPI_PM_MASK + 1;
		lapic_cal_pm2 = pm;
		lapic_cal_j2 = (unsigned long)get_jiffies_64();
	}
	lapic_cal_loops++;
}

// Waits for the next tick of the calibration's pace: a tick's worth of TSC cycles past the
// start, or a move of the tick counter. False when the tick counter never moves (no tick
// runs yet): nothing can be measured then.
bool lapic_cal_wait(u64 tsc_perj, u64 *start)
{
	if (tsc_perj) {
		while (rdtsc() - *start < tsc_perj)
			cpu_relax();
		*start += tsc_perj;
		return true;
	}
	for (unsigned long polls = 0; get_jiffies_64() == *start; polls++) {
		if (polls == TICK_WAIT_POLLS)
			return false;
		cpu_relax();
	}
	*start = get_jiffies_64();
	return true;
}

} // namespace

extern "C" {

int disable_apic_timer;
int local_apic_timer_c2_ok;

constinit struct clock_event_device lapic_clockevent = {
	.set_next_event = lapic_next_event,
	.mult = 1, // replaced by the calibration; non-zero so the template is never divided by 0
	.shift = 32,
	.features = LAPIC_FEATURES,
	.set_state_periodic = lapic_timer_set_periodic,
	.set_state_oneshot = lapic_timer_set_oneshot,
	.set_state_oneshot_stopped = lapic_timer_shutdown,
	.set_state_shutdown = lapic_timer_shutdown,
	.broadcast = lapic_timer_broadcast,
	.name = "lapic",
	.rating = 100,
	.irq = -1,
};

DEFINE_PER_CPU(struct clock_event_device, lapic_events);

int lapic_next_event(unsigned long delta, struct clock_event_device *)
{
	apic_write(APIC_TMICT, (u32)delta);
	return 0;
}

int lapic_next_deadline(unsigned long delta, struct clock_event_device *)
{
	// The deadline MSR write is not ordered against earlier memory accesses otherwise.
	mb();
	rmb();
	wrmsrq(MSR_IA32_TSC_DEADLINE, rdtsc() + (u64)delta * TSC_DIVISOR);
	return 0;
}

int lapic_timer_shutdown(struct clock_event_device *evt)
{
	if (lapic_is_dummy(evt))
		return 0;
	u32 v = apic_read(APIC_LVTT);
	v |= APIC_LVT_MASKED | LOCAL_TIMER_VECTOR;
	apic_write(APIC_LVTT, v);
	if (v & APIC_LVT_TIMER_TSCDEADLINE)
		wrmsrq(MSR_IA32_TSC_DEADLINE, 0);
	else
		apic_write(APIC_TMICT, 0);
	return 0;
}

int lapic_timer_set_periodic(struct clock_event_device *evt)
{
	if (lapic_is_dummy(evt))
		return 0;
	__setup_APIC_LVTT(lapic_timer_period, false, true);
	return 0;
}

int lapic_timer_set_oneshot(struct clock_event_device *evt)
{
	if (lapic_is_dummy(evt))
		return 0;
	if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER)) {
		apic_write(APIC_LVTT, LOCAL_TIMER_VECTOR | APIC_LVT_TIMER_TSCDEADLINE);
		// An xAPIC LVT write and a later deadline MSR write are not ordered otherwise.
		mb();
		return 0;
	}
	__setup_APIC_LVTT(lapic_timer_period, true, true);
	return 0;
}

// The timer vector to the processors of the mask. Only this processor can be reached until
// the other processors' interrupt delivery exists.
void lapic_timer_broadcast(const struct cpumask *mask)
{
	if (cpumask_test_cpu(smp_processor_id(), mask))
		apic_send_self_ipi(LOCAL_TIMER_VECTOR);
}

void __sysvec_apic_timer_interrupt(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	struct clock_event_device *evt = this_cpu_ptr(&lapic_events);

	apic_eoi();
	if (!evt->event_handler) {
		pr_warn("Spurious LAPIC timer interrupt on cpu %d\n", smp_processor_id());
		lapic_timer_shutdown(evt);
	} else {
		this_cpu_inc(irq_stat.apic_timer_irqs);
		evt->event_handler(evt);
	}
	set_irq_regs(old_regs);
}

void sysvec_apic_timer_interrupt(struct pt_regs *regs)
{
	sysvec_run(regs, __sysvec_apic_timer_interrupt);
}

int lapic_init_clockevent(void)
{
	if (!lapic_timer_period)
		return -1;
	lapic_clockevent.mult =
		(u32)((((u64)lapic_timer_period / APIC_DIVISOR) << lapic_clockevent.shift) / TICK_NS);
	lapic_clockevent.max_delta_ns = clockevent_delta2ns(0x7FFFFFFF, &lapic_clockevent);
	lapic_clockevent.max_delta_ticks = 0x7FFFFFFF;
	lapic_clockevent.min_delta_ns = clockevent_delta2ns(0xF, &lapic_clockevent);
	lapic_clockevent.min_delta_ticks = 0xF;
	return 0;
}

bool apic_needs_pit(void)
{
	if (!tsc_khz || !cpu_khz)
		return true;
	if (!boot_cpu_has(X86_FEATURE_APIC) || apic_is_disabled)
		return true;
	if (apic_intr_mode == APIC_PIC || apic_intr_mode == APIC_VIRTUAL_WIRE_NO_CONFIG)
		return true;
	if (!boot_cpu_has(X86_FEATURE_ARAT))
		return true;
	if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		return false;
	if (disable_apic_timer)
		return true;
	return lapic_timer_period == 0;
}

int calibrate_APIC_clock(void)
{
	struct clock_event_device *levt = this_cpu_ptr(&lapic_events);
	u64 tsc_perj = 0, start;
	long delta, deltatsc;
	bool pm_referenced;

	if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		return 0;

	if (lapic_timer_period) {
		lapic_init_clockevent();
		apic_printk_verbose("lapic timer already calibrated %d\n", (int)lapic_timer_period);
		lapic_clockevent.features &= ~CE_FEAT_DUMMY;
		return 0;
	}

	apic_printk_verbose("Using local APIC timer interrupts. Calibrating APIC timer ...\n");
	local_irq_disable();
	// Free-running and masked: the counter is only read.
	__setup_APIC_LVTT(0xffffffff, false, false);

	if (tsc_khz) {
		tsc_perj = (u64)tsc_khz * 1000 / 250;
		start = rdtsc();
	} else {
		start = get_jiffies_64();
	}
	lapic_cal_loops = 0;
	while (lapic_cal_loops <= LAPIC_CAL_LOOPS) {
		local_irq_enable();
		bool ticked = lapic_cal_wait(tsc_perj, &start);
		local_irq_disable();
		if (!ticked) {
			local_irq_enable();
			pr_warn("APIC timer disabled due to verification failure\n");
			return -1;
		}
		lapic_cal_handler(nullptr);
	}
	local_irq_disable();

	delta = lapic_cal_t1 - lapic_cal_t2;
	apic_printk_verbose("... lapic delta = %ld\n", delta);
	deltatsc = (long)(lapic_cal_tsc2 - lapic_cal_tsc1);
	u32 deltapm = (u32)(lapic_cal_pm2 - lapic_cal_pm1);
	apic_printk_verbose("... PM-Timer delta = %u\n", deltapm);
	pm_referenced = calibrate_by_pmtimer(deltapm, &delta, &deltatsc);

	lapic_timer_period = (u32)(delta * APIC_DIVISOR / LAPIC_CAL_LOOPS);
	lapic_init_clockevent();
	apic_printk_verbose("..... delta %ld\n", delta);
	apic_printk_verbose("..... mult: %u\n", lapic_clockevent.mult);
	apic_printk_verbose("..... calibration result: %u\n", lapic_timer_period);
	if (boot_cpu_has(X86_FEATURE_TSC))
		apic_printk_verbose("..... CPU clock speed is %ld.%04ld MHz.\n", deltatsc / 100000,
				    (deltatsc / LAPIC_CAL_LOOPS) % 4000);
	apic_printk_verbose("..... host bus clock speed is %u.%04u MHz.\n",
			    lapic_timer_period / 4000, lapic_timer_period % 4000);

	if (!lapic_period_from_delta(delta)) {
		local_irq_enable();
		pr_warn("APIC frequency too slow, disabling apic timer\n");
		return -1;
	}

	levt->features &= ~CE_FEAT_DUMMY;

	// Without the PM timer as witness, the result is checked against the running tick.
	if (!pm_referenced && global_clock_event) {
		apic_printk_verbose("... verify APIC timer\n");
		levt->event_handler = lapic_cal_handler;
		lapic_timer_set_periodic(levt);
		lapic_cal_loops = -1;
		local_irq_enable();
		while (READ_ONCE(lapic_cal_loops) <= LAPIC_CAL_LOOPS)
			cpu_relax();
		local_irq_disable();
		lapic_timer_shutdown(levt);

		unsigned long jif_delta = lapic_cal_j2 - lapic_cal_j1;
		apic_printk_verbose("... jiffies delta = %lu\n", jif_delta);
		if (jif_delta >= LAPIC_CAL_LOOPS - 2 && jif_delta <= LAPIC_CAL_LOOPS + 2)
			apic_printk_verbose("... jiffies result ok\n");
		else
			levt->features |= CE_FEAT_DUMMY;
	}
	local_irq_enable();

	if (levt->features & CE_FEAT_DUMMY) {
		pr_warn("APIC timer disabled due to verification failure\n");
		return -1;
	}
	return 0;
}

static void setup_APIC_timer(void)
{
	struct clock_event_device *levt = this_cpu_ptr(&lapic_events);

	if (boot_cpu_has(X86_FEATURE_ARAT)) {
		lapic_clockevent.features &= ~CE_FEAT_C3STOP;
		lapic_clockevent.rating = 150;
	}
	memcpy(levt, &lapic_clockevent, sizeof(*levt));
	levt->cpumask = cpumask_of(smp_processor_id());

	if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER)) {
		levt->name = "lapic-deadline";
		levt->features &= ~(CE_FEAT_PERIODIC | CE_FEAT_DUMMY);
		levt->set_next_event = lapic_next_deadline;
		clockevents_config_and_register(levt, tsc_khz * (1000 / TSC_DIVISOR), 0xF, ~0UL);
	} else {
		clockevents_register_device(levt);
	}
}

void setup_boot_APIC_clock(void)
{
	if (disable_apic_timer) {
		pr_info("Disabling APIC timer\n");
		// A dummy device stands in as a placeholder for the broadcast tick.
		if (num_possible_cpus() > 1) {
			lapic_clockevent.mult = 1;
			setup_APIC_timer();
		}
		return;
	}
	if (calibrate_APIC_clock()) {
		if (num_possible_cpus() > 1)
			setup_APIC_timer();
		return;
	}
	lapic_clockevent.features &= ~CE_FEAT_DUMMY;
	setup_APIC_timer();
	amd_e400_c1e_apic_setup();
}

void setup_secondary_APIC_clock(void)
{
	setup_APIC_timer();
	amd_e400_c1e_apic_setup();
}

void lapic_update_tsc_freq(void)
{
	on_each_cpu(
		[](void *) {
			if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
				clockevents_update_freq(this_cpu_ptr(&lapic_events),
							tsc_khz * (1000 / TSC_DIVISOR));
		},
		nullptr, 0);
}

} // extern "C"

bool calibrate_by_pmtimer(u32 deltapm, long *delta, long *deltatsc)
{
	if (!deltapm)
		return false;
	if ((long)deltapm > PMTMR_EXPECTED_RATE - PMTMR_RATE_SLACK &&
	    (long)deltapm < PMTMR_EXPECTED_RATE + PMTMR_RATE_SLACK) {
		apic_printk_verbose("... PM-Timer result ok\n");
		return true;
	}
	// PM ticks to nanoseconds: 10^9 / 3,579,545 as a fraction of 2^22.
	long res = (long)(((u64)deltapm * 1171742219ULL) >> 22);
	pr_warn("APIC calibration not consistent with PM-Timer: %ldms instead of 100ms\n",
		res / 1000000);
	res = (long)(((u64)*delta * PMTMR_EXPECTED_RATE) / deltapm);
	pr_info("APIC delta adjusted to PM-Timer: %lu (%ld)\n", (unsigned long)res, *delta);
	*delta = res;
	if (boot_cpu_has(X86_FEATURE_TSC)) {
		res = (long)(((u64)*deltatsc * PMTMR_EXPECTED_RATE) / deltapm);
		apic_printk_verbose("TSC delta adjusted to PM-Timer: %lu (%ld)\n",
				    (unsigned long)res, *deltatsc);
		*deltatsc = res;
	}
	return true;
}

u32 lapic_period_from_delta(long delta)
{
	long period = delta * APIC_DIVISOR / LAPIC_CAL_LOOPS;
	return period < 1000000 / 250 ? 0 : (u32)period;
}
