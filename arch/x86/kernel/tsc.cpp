// The time-stamp counter: its frequency (from CPUID, from the frequency MSRs of known
// Atom SoCs, or measured against the PIT and the HPET or PM timer), the per-CPU scale
// factors of the scheduler clock, and the "tsc-early" and "tsc" clock sources.
#define pr_fmt(fmt) "tsc: " fmt
#include <orvex/types.h>
#include <orvex/clocksource.h>
#include <orvex/compiler.h>
#include <orvex/delay.h>
#include <orvex/cpumask.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/kstrtox.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <orvex/sched_clock.h>
#include <orvex/workqueue.h>
#include <asm/apic.h>
#include <asm/apic_timer.h>
#include <asm/cpufeature.h>
#include <asm/delay.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/msr.h>
#include <asm/percpu.h>
#include <asm/processor.h>
#include <asm/topology.h>
#include <asm/tsc.h>
#include <asm/paravirt.h>
#include <asm/tsc_sync.h>
#include <orvex/acpi_pmtmr.h>
#include <asm/x86_init.h>

#define MSR_FSB_FREQ 0x000000cd
#define MSR_PLATFORM_INFO 0x000000ce
#define MSR_IA32_PERF_STATUS 0x00000198

constexpr unsigned long PIT_TICK_RATE = 1193182;
constexpr unsigned long ALL_ONES = ~0UL;

extern unsigned long loops_per_jiffy;
extern "C" unsigned long lpj_fine;

// ---- hardware access ----

namespace {

void hw_cpuid(u32 leaf, u32 *a, u32 *b, u32 *c, u32 *d) { cpuid_count(leaf, 0, a, b, c, d); }
int hw_rdmsr_safe(u32 msr, u64 *val) { return rdmsrq_safe(msr, val); }
u8 hw_inb(u16 port) { return inb(port); }
void hw_outb(u8 val, u16 port) { outb(val, port); }

bool no_hpet(void) { return false; }

const struct tsc_ref_ops no_refs = {
	.hpet_enabled = no_hpet,
	.hpet_read = nullptr,
	.hpet_period_fs = nullptr,
	.pmtmr_read = acpi_pm_ref_read,
};

} // namespace

extern "C" {

u64 rdtsc(void)
{
	u32 lo, hi;
	asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return ((u64)hi << 32) | lo;
}

unsigned int cpu_khz;
unsigned int tsc_khz;
unsigned int tsc_early_khz;
int tsc_unstable;
int tsc_clocksource_reliable;
u32 lapic_timer_period;

// Identity fields are taken from boot_cpu_data when the native table is in use.
constinit const struct tsc_hw_ops tsc_native_hw = {
	.cpuid = hw_cpuid,
	.rdmsr_safe = hw_rdmsr_safe,
	.inb = hw_inb,
	.outb = hw_outb,
	.rdtsc = rdtsc,
	.vendor = 0,
	.family = 0,
	.model = 0,
	.cpuid_level = 0,
};
constinit const struct tsc_hw_ops *tsc_hw = &tsc_native_hw;
constinit const struct tsc_ref_ops *tsc_ref = &no_refs;

} // extern "C"

namespace {

int tsc_as_watchdog;
int no_tsc_watchdog;
int tsc_force_recalibrate;
bool use_tsc_sched_clock; // the scheduler clock reads the TSC, else jiffies
u64 cyc2ns_suspend;

struct cyc2ns {
	struct cyc2ns_data data[2];
	unsigned int seq;
};
DEFINE_PER_CPU(struct cyc2ns, cyc2ns);

u8 hw_vendor(void) { return tsc_hw == &tsc_native_hw ? boot_cpu_data.x86_vendor : tsc_hw->vendor; }
u8 hw_family(void) { return tsc_hw == &tsc_native_hw ? boot_cpu_data.x86 : tsc_hw->family; }
u8 hw_model(void) { return tsc_hw == &tsc_native_hw ? boot_cpu_data.x86_model : tsc_hw->model; }
int hw_cpuid_level(void)
{
	return tsc_hw == &tsc_native_hw ? boot_cpu_data.cpuid_level : tsc_hw->cpuid_level;
}
u32 hw_cpuid_eax(u32 leaf)
{
	u32 a, b, c, d;
	tsc_hw->cpuid(leaf, &a, &b, &c, &d);
	return a;
}

// The system has the legacy PIT and PIC wired up.
bool has_legacy_pic(void) { return true; }

// ---- the Atom SoC frequency table ----

struct muldiv {
	u32 multiplier;
	u32 divider;
};

struct freq_desc {
	bool use_msr_plat;
	struct muldiv muldiv[16];
	u32 freqs[16];
	u32 mask;
};

constexpr freq_desc freq_desc_pnw = { false, {}, { 0, 0, 0, 0, 0, 99840, 0, 83200 }, 0x07 };
constexpr freq_desc freq_desc_clv = { false, {}, { 0, 133200, 0, 0, 0, 99840, 0, 83200 }, 0x07 };
constexpr freq_desc freq_desc_byt = { true, { { 5, 6 }, { 1, 1 }, { 4, 3 }, { 7, 6 }, { 4, 5 } }, {}, 0x07 };
constexpr freq_desc freq_desc_tng = { true, { { 0, 0 }, { 1, 1 }, { 4, 3 } }, {}, 0x07 };
constexpr freq_desc freq_desc_cht = { true,
				      { { 5, 6 }, { 1, 1 }, { 4, 3 }, { 7, 6 }, { 4, 5 }, { 14, 15 },
					{ 9, 10 }, { 8, 9 }, { 7, 8 } },
				      {},
				      0x0f };
constexpr freq_desc freq_desc_ann = { true, { { 5, 6 }, { 1, 1 }, { 4, 3 }, { 1, 1 } }, {}, 0x0f };
constexpr freq_desc freq_desc_lgm = { true,
				      {},
				      { 78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000,
					78000, 78000, 78000, 78000, 78000, 78000, 78000 },
				      0x0f };

struct tsc_msr_cpu_id {
	u8 model;
	const freq_desc *desc;
};

constexpr tsc_msr_cpu_id tsc_msr_cpu_ids[] = {
	{ 0x27, &freq_desc_pnw }, { 0x35, &freq_desc_clv }, { 0x37, &freq_desc_byt },
	{ 0x4a, &freq_desc_tng }, { 0x4c, &freq_desc_cht }, { 0x5a, &freq_desc_ann },
	{ 0x75, &freq_desc_lgm },
};

const freq_desc *match_msr_cpu(void)
{
	if (hw_vendor() != X86_VENDOR_INTEL || hw_family() != 6)
		return nullptr;
	for (const auto &id : tsc_msr_cpu_ids)
		if (id.model == hw_model())
			return id.desc;
	return nullptr;
}

u64 div_round(u64 a, u64 b) { return (a + b / 2) / b; }

// ---- the PIT ----

void pit_channel2_start(u8 mode_cmd)
{
	u8 v = tsc_hw->inb(0x61);
	tsc_hw->outb((u8)((v & ~0x03) | 0x01), 0x61);
	tsc_hw->outb(mode_cmd, 0x43);
}

// Waits while the high byte of channel 2's count equals val; see quick_pit_calibrate.
bool pit_expect_msb(u8 val, u64 *tscp, u64 *deltap)
{
	int count;
	u64 tsc = 0, prev_tsc = 0;

	for (count = 0; count < 50000; count++) {
		tsc_hw->inb(0x42);
		if (tsc_hw->inb(0x42) != val)
			break;
		prev_tsc = tsc;
		tsc = tsc_hw->rdtsc();
	}
	*deltap = tsc_hw->rdtsc() - prev_tsc;
	*tscp = tsc;
	return count > 5;
}

bool pit_verify_msb(u8 val)
{
	tsc_hw->inb(0x42);
	return tsc_hw->inb(0x42) == val;
}

// Polls channel 2's output over a latch; (last - first) TSC / ms, or all-ones.
unsigned long pit_calibrate_tsc(u32 latch, unsigned long ms, int loopmin)
{
	u64 tsc, t1, t2, delta;
	unsigned long tscmin = ALL_ONES, tscmax = 0;
	int pitcnt = 0;

	if (!has_legacy_pic()) {
		for (int i = 0; i < 5; i++)
			__udelay(10000);
		return ALL_ONES;
	}
	pit_channel2_start(0xb0);
	tsc_hw->outb((u8)(latch & 0xff), 0x42);
	tsc_hw->outb((u8)(latch >> 8), 0x42);

	tsc = t1 = t2 = tsc_hw->rdtsc();
	while ((tsc_hw->inb(0x61) & 0x20) == 0) {
		t2 = tsc_hw->rdtsc();
		delta = t2 - tsc;
		tsc = t2;
		if (delta < tscmin)
			tscmin = delta;
		if (delta > tscmax)
			tscmax = delta;
		pitcnt++;
	}
	if (pitcnt < loopmin || tscmax > 10 * tscmin)
		return ALL_ONES;
	return (t2 - t1) / ms;
}

// One reference reading between two TSC reads that lie close together.
u64 tsc_read_refs(u64 *p, bool hpet)
{
	u64 thresh = tsc_khz ? tsc_khz >> 5 : 0x20000;
	for (int i = 0; i < 5; i++) {
		u64 t1 = tsc_hw->rdtsc();
		if (hpet)
			*p = tsc_ref->hpet_read() & 0xFFFFFFFF;
		else
			*p = tsc_ref->pmtmr_read() & 0xFFFFFF;
		u64 t2 = tsc_hw->rdtsc();
		if (t2 - t1 < thresh)
			return t2;
	}
	return ~0ULL;
}

// ---- scale factors ----

u64 mul_u64_u32_shr(u64 a, u32 mul, unsigned int shift)
{
	return (u64)(((unsigned __int128)a * mul) >> shift);
}

// The running processor's copy through its own base, which also works before the per-CPU
// areas exist.
struct cyc2ns *cyc2ns_of(int cpu)
{
	return cpu == smp_processor_id() ? this_cpu_ptr(&cyc2ns) : &per_cpu(cyc2ns, cpu);
}

u64 cycles_2_ns(u64 cyc, int cpu)
{
	struct cyc2ns *c = cyc2ns_of(cpu);
	unsigned int seq;
	u64 ns;
	do {
		seq = __atomic_load_n(&c->seq, __ATOMIC_ACQUIRE);
		const struct cyc2ns_data *d = &c->data[seq & 1];
		ns = d->cyc2ns_offset + mul_u64_u32_shr(cyc, d->cyc2ns_mul, d->cyc2ns_shift);
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
	} while (unlikely(seq != __atomic_load_n(&c->seq, __ATOMIC_RELAXED)));
	return ns;
}

void cyc2ns_write(struct cyc2ns *c, const struct cyc2ns_data &d)
{
	__atomic_store_n(&c->seq, c->seq + 1, __ATOMIC_RELEASE);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	c->data[0] = d;
	__atomic_store_n(&c->seq, c->seq + 1, __ATOMIC_RELEASE);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	c->data[1] = d;
}

void cyc2ns_init_boot_cpu(void)
{
	struct cyc2ns *c = this_cpu_ptr(&cyc2ns);
	*c = {};
}

// ---- the clock sources ----

u64 read_tsc(struct clocksource *) { return rdtsc(); }

int tsc_cs_enable(struct clocksource *) { return 0; }
void tsc_resume(struct clocksource *) { tsc_verify_tsc_adjust(true); }

void tsc_cs_mark_unstable(struct clocksource *)
{
	if (tsc_unstable)
		return;
	tsc_unstable = 1;
	if (using_native_sched_clock())
		clear_sched_clock_stable();
	pr_info("Marking TSC unstable due to clocksource watchdog\n");
}

// The watchdog found the counter good over another interval: the scheduler clock keeps the
// offset of its filtered form current meanwhile.
void tsc_cs_tick_stable(struct clocksource *)
{
	if (tsc_unstable)
		return;
	if (!using_native_sched_clock())
		return;
	unsigned long flags;
	local_irq_save(flags);
	sched_clock_tick_stable();
	local_irq_restore(flags);
}

constinit struct clocksource clocksource_tsc_early = {
	.read = read_tsc,
	.mask = CLOCKSOURCE_MASK(64),
	.name = "tsc-early",
	.rating = 299,
	.id = CSID_X86_TSC_EARLY,
	.vdso_clock_mode = VDSO_CLOCKMODE_TSC,
	.flags = CS_FLAG_CONTINUOUS | CS_FLAG_MUST_VERIFY,
	.enable = tsc_cs_enable,
	.resume = tsc_resume,
	.mark_unstable = tsc_cs_mark_unstable,
	.tick_stable = tsc_cs_tick_stable,
};

constinit struct clocksource clocksource_tsc = {
	.read = read_tsc,
	.mask = CLOCKSOURCE_MASK(64),
	.name = "tsc",
	.rating = 300,
	.id = CSID_X86_TSC,
	.vdso_clock_mode = VDSO_CLOCKMODE_TSC,
	.flags = CS_FLAG_CONTINUOUS | CS_FLAG_MUST_VERIFY | CS_FLAG_VALID_FOR_HRES |
		 CS_FLAG_VERIFY_PERCPU,
	.enable = tsc_cs_enable,
	.resume = tsc_resume,
	.mark_unstable = tsc_cs_mark_unstable,
	.tick_stable = tsc_cs_tick_stable,
};

bool early_registered;

void tsc_enable_sched_clock(void)
{
	// Until now the clock counted ticks: the counter's form continues from that value, so
	// that a switch made after the tick started (the early calibration failed) never steps
	// the clock back. Before the first tick the value is 0.
	u64 ns_now = native_sched_clock();
	loops_per_jiffy = (unsigned long)tsc_khz * 1000 / 250;
	use_tsc_delay();
	tsc_store_and_check_tsc_adjust(true);
	cyc2ns_init_boot_cpu();
	struct cyc2ns *c = this_cpu_ptr(&cyc2ns);
	c->data[0].cyc2ns_offset = ns_now;
	c->data[1].cyc2ns_offset = ns_now;
	set_cyc2ns_scale(tsc_khz, smp_processor_id(), rdtsc());
	use_tsc_sched_clock = true;
}

int notsc_setup(char *)
{
	mark_tsc_unstable("boot parameter notsc");
	return 1;
}
__setup("notsc", notsc_setup);

int tsc_early_khz_setup(char *buf)
{
	unsigned long v = simple_strtoul(buf, nullptr, 0);
	tsc_early_khz = (unsigned int)v;
	return 1;
}
early_param("tsc_early_khz", tsc_early_khz_setup);

__setup("tsc=", tsc_setup);

} // namespace

extern "C" {

int tsc_setup(char *str)
{
	if (!strcmp(str, "reliable"))
		tsc_clocksource_reliable = 1;
	if (!strcmp(str, "unstable"))
		mark_tsc_unstable("boot parameter");
	if (!strcmp(str, "nowatchdog")) {
		no_tsc_watchdog = 1;
		if (tsc_as_watchdog)
			pr_alert("%s: Overriding earlier tsc=watchdog with tsc=nowatchdog\n", __func__);
		tsc_as_watchdog = 0;
	}
	if (!strcmp(str, "recalibrate"))
		tsc_force_recalibrate = 1;
	if (!strcmp(str, "watchdog")) {
		if (no_tsc_watchdog)
			pr_alert("%s: tsc=watchdog overridden by earlier tsc=nowatchdog\n", __func__);
		else
			tsc_as_watchdog = 1;
	}
	return 1;
}

unsigned long native_calibrate_tsc(void)
{
	u32 eax_denominator, ebx_numerator, ecx_hz, edx;
	unsigned long crystal_khz;

	if (hw_vendor() != X86_VENDOR_INTEL || hw_cpuid_level() < 0x15)
		return 0;
	tsc_hw->cpuid(0x15, &eax_denominator, &ebx_numerator, &ecx_hz, &edx);
	if (ebx_numerator == 0 || eax_denominator == 0)
		return 0;
	crystal_khz = ecx_hz / 1000;
	if (!crystal_khz && hw_family() == 6 && hw_model() == 0x5f)
		crystal_khz = 25000;
	if (crystal_khz)
		setup_force_cpu_cap(X86_FEATURE_TSC_KNOWN_FREQ);
	if (!crystal_khz && hw_cpuid_level() >= 0x16) {
		u32 base_mhz = hw_cpuid_eax(0x16);
		crystal_khz = (unsigned long)base_mhz * 1000 * eax_denominator / ebx_numerator;
	}
	if (!crystal_khz)
		return 0;
	if (hw_family() == 6 && hw_model() == 0x5c)
		setup_force_cpu_cap(X86_FEATURE_TSC_RELIABLE);
	lapic_timer_period = (u32)(crystal_khz * 1000 / 250);
	return crystal_khz * ebx_numerator / eax_denominator;
}

unsigned long cpu_khz_from_msr(void)
{
	const freq_desc *desc = match_msr_cpu();
	u64 v;
	u32 ratio, index, freq;
	unsigned long res;

	if (!desc)
		return 0;
	if (desc->use_msr_plat) {
		if (tsc_hw->rdmsr_safe(MSR_PLATFORM_INFO, &v))
			v = 0;
		ratio = ((u32)v >> 8) & 0xff;
	} else {
		if (tsc_hw->rdmsr_safe(MSR_IA32_PERF_STATUS, &v))
			v = 0;
		ratio = ((u32)(v >> 32) >> 8) & 0x1f;
	}
	if (tsc_hw->rdmsr_safe(MSR_FSB_FREQ, &v))
		v = 0;
	index = (u32)v & desc->mask;
	const muldiv &md = desc->muldiv[index];
	if (md.divider) {
		u64 ref = 100000ULL * md.multiplier;
		freq = (u32)div_round(ref, md.divider);
		res = (unsigned long)div_round(ref * ratio, md.divider);
	} else {
		freq = desc->freqs[index];
		res = (unsigned long)freq * ratio;
	}
	if (freq == 0)
		pr_err("Error MSR_FSB_FREQ index %d is unknown\n", index);
	lapic_timer_period = freq * 1000 / 250;
	setup_force_cpu_cap(X86_FEATURE_TSC_KNOWN_FREQ);
	setup_force_cpu_cap(X86_FEATURE_TSC_RELIABLE);
	return res;
}

unsigned long quick_pit_calibrate(void)
{
	u64 tsc, delta;
	unsigned long d1, d2;
	int i;

	if (!has_legacy_pic())
		return 0;
	pit_channel2_start(0xb0);
	tsc_hw->outb(0xff, 0x42);
	tsc_hw->outb(0xff, 0x42);
	tsc_hw->inb(0x42);
	tsc_hw->inb(0x42);

	if (pit_expect_msb(0xff, &tsc, &delta)) {
		d1 = (unsigned long)delta;
		for (i = 1; i <= 233; i++) {
			u64 t;
			if (!pit_expect_msb((u8)(0xff - i), &t, &delta))
				break;
			d2 = (unsigned long)delta;
			delta = t - tsc;
			if (i == 1 && d1 + d2 >= (delta * 233) >> 11)
				return 0;
			if (d1 + d2 >= delta >> 11)
				continue;
			if (!pit_verify_msb((u8)(0xfe - i)))
				break;
			delta *= PIT_TICK_RATE;
			delta /= (u64)i * 256 * 1000;
			pr_info("Fast TSC calibration using PIT\n");
			return (unsigned long)delta;
		}
	}
	pr_info("Fast TSC calibration failed\n");
	return 0;
}

unsigned long calc_hpet_ref(u64 deltatsc, u64 hpet1, u64 hpet2, u32 period_fs)
{
	if (hpet2 < hpet1)
		hpet2 += 0x100000000ULL;
	hpet2 -= hpet1;
	u64 tmp = (hpet2 * period_fs) / 1000000;
	if (!tmp)
		return ALL_ONES;
	return (unsigned long)(deltatsc * 1000000 / tmp);
}

unsigned long calc_pmtimer_ref(u64 deltatsc, u64 pm1, u64 pm2)
{
	if (!pm1 && !pm2)
		return ALL_ONES;
	if (pm2 < pm1)
		pm2 += 1ULL << 24;
	pm2 -= pm1;
	u64 tmp = pm2 * 1000000000ULL / 3579545;
	if (!tmp)
		return ALL_ONES;
	return (unsigned long)(deltatsc * 1000000 / tmp);
}

unsigned long pit_hpet_ptimer_calibrate_cpu(void)
{
	u64 tsc1 = 0, tsc2, delta, ref1 = 0, ref2 = 0;
	unsigned long tsc_pit_min = ALL_ONES, tsc_ref_min = ALL_ONES;
	unsigned long flags;
	u32 latch = 11931, ms = 10;
	int loopmin = 1000;
	bool hpet = tsc_ref->hpet_enabled();
	int i;

	for (i = 0; i < 3; i++) {
		unsigned long tsc_pit_khz;

		// Two passes without a PIT result: try a longer window.
		if (i == 2 && tsc_pit_min == ALL_ONES) {
			latch = 59659;
			ms = 50;
			loopmin = 5000;
		}
		local_irq_save(flags);
		tsc1 = tsc_read_refs(&ref1, hpet);
		tsc_pit_khz = pit_calibrate_tsc(latch, ms, loopmin);
		tsc2 = tsc_read_refs(&ref2, hpet);
		local_irq_restore(flags);

		if (tsc_pit_khz < tsc_pit_min)
			tsc_pit_min = tsc_pit_khz;

		if (ref1 == ref2)
			continue;
		if (tsc1 == ~0ULL || tsc2 == ~0ULL)
			continue;

		delta = tsc2 - tsc1;
		unsigned long r = hpet ? calc_hpet_ref(delta, ref1, ref2, tsc_ref->hpet_period_fs())
				       : calc_pmtimer_ref(delta, ref1, ref2);
		if (r < tsc_ref_min)
			tsc_ref_min = r;

		u64 ratio = (u64)tsc_pit_min * 100 / tsc_ref_min;
		if (ratio >= 90 && ratio <= 110) {
			pr_info("PIT calibration matches %s. %d loops\n", hpet ? "HPET" : "PMTIMER",
				i + 1);
			return tsc_ref_min;
		}
	}

	if (tsc_pit_min == ALL_ONES) {
		pr_warn("Unable to calibrate against PIT\n");
		if (!hpet && !ref1 && !ref2) {
			pr_notice("No reference (HPET/PMTIMER) available\n");
			return 0;
		}
		if (tsc_ref_min == ALL_ONES) {
			pr_warn("HPET/PMTIMER calibration failed\n");
			return 0;
		}
		pr_info("using %s reference calibration\n", hpet ? "HPET" : "PMTIMER");
		return tsc_ref_min;
	}
	if (!hpet && !ref1 && !ref2) {
		pr_info("Using PIT calibration value\n");
		return tsc_pit_min;
	}
	if (tsc_ref_min == ALL_ONES) {
		pr_warn("HPET/PMTIMER calibration failed. Using PIT calibration.\n");
		return tsc_pit_min;
	}
	pr_warn("PIT calibration deviates from %s: %lu %lu\n", hpet ? "HPET" : "PMTIMER",
		tsc_pit_min, tsc_ref_min);
	pr_info("Using PIT calibration value\n");
	return tsc_pit_min;
}

unsigned long native_calibrate_cpu_early(void)
{
	unsigned long flags, fast_calibrate = 0;

	if (hw_vendor() == X86_VENDOR_INTEL && hw_cpuid_level() >= 0x16)
		fast_calibrate = (unsigned long)hw_cpuid_eax(0x16) * 1000;
	if (!fast_calibrate)
		fast_calibrate = cpu_khz_from_msr();
	if (!fast_calibrate) {
		local_irq_save(flags);
		fast_calibrate = quick_pit_calibrate();
		local_irq_restore(flags);
	}
	return fast_calibrate;
}

unsigned long native_calibrate_cpu(void)
{
	unsigned long khz = native_calibrate_cpu_early();
	if (!khz)
		khz = pit_hpet_ptimer_calibrate_cpu();
	return khz;
}

void tsc_calc_cyc2ns(u32 khz, u32 *mul, u32 *shift)
{
	clocks_calc_mult_shift(mul, shift, khz, 1000000, 0);
	if (*shift == 32) {
		*shift = 31;
		*mul >>= 1;
	}
}

void set_cyc2ns_scale(unsigned long khz, int cpu, u64 tsc_now)
{
	struct cyc2ns_data data;
	u64 ns_now;

	if (!khz)
		return;
	ns_now = cycles_2_ns(tsc_now, cpu);
	tsc_calc_cyc2ns((u32)khz, &data.cyc2ns_mul, &data.cyc2ns_shift);
	data.cyc2ns_offset = ns_now - mul_u64_u32_shr(tsc_now, data.cyc2ns_mul, data.cyc2ns_shift);
	cyc2ns_write(cyc2ns_of(cpu), data);
}

void cyc2ns_read_begin(struct cyc2ns_data *data)
{
	struct cyc2ns *c = this_cpu_ptr(&cyc2ns);
	unsigned int seq;
	do {
		seq = __atomic_load_n(&c->seq, __ATOMIC_ACQUIRE);
		*data = c->data[seq & 1];
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
	} while (unlikely(seq != __atomic_load_n(&c->seq, __ATOMIC_RELAXED)));
}

void cyc2ns_read_end(void) {}

u64 native_sched_clock_from_tsc(u64 tsc)
{
	return cycles_2_ns(tsc, smp_processor_id());
}

u64 native_sched_clock(void)
{
	if (__atomic_load_n(&use_tsc_sched_clock, __ATOMIC_RELAXED))
		return cycles_2_ns(rdtsc(), smp_processor_id());
	// The tick counter starts 300 seconds before its 32-bit wrap.
	return (get_jiffies_64() - 4294892296ULL) * (1000000000 / 250);
}

// The scheduler-clock operation; a hypervisor platform may install its own.
constinit sched_clock_fn pv_sched_clock = native_sched_clock;

u64 sched_clock(void) { return pv_sched_clock(); }
u64 sched_clock_noinstr(void) { return pv_sched_clock(); }
bool using_native_sched_clock(void) { return pv_sched_clock == native_sched_clock; }
u64 trace_clock_x86_tsc(void) { return rdtsc(); }

void mark_tsc_unstable(const char *reason)
{
	if (tsc_unstable)
		return;
	tsc_unstable = 1;
	// The scheduler clock reads the counter too: it stops trusting it across processors.
	if (using_native_sched_clock())
		clear_sched_clock_stable();
	pr_info("Marking TSC unstable due to %s\n", reason);
	clocksource_mark_unstable(&clocksource_tsc_early);
	clocksource_mark_unstable(&clocksource_tsc);
}

int check_tsc_unstable(void) { return tsc_unstable; }

int unsynchronized_tsc(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || tsc_unstable)
		return 1;
	// The chassis of a multi-chassis machine run counters of their own.
	if (apic_is_clustered_box())
		return 1;
	if (boot_cpu_has(X86_FEATURE_CONSTANT_TSC) || tsc_clocksource_reliable)
		return 0;
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL && __max_logical_packages > 1)
		return 1;
	return 0;
}

bool tsc_clocksource_watchdog_disabled(void)
{
	return !(clocksource_tsc.flags & CS_FLAG_MUST_VERIFY) && tsc_as_watchdog &&
	       !no_tsc_watchdog;
}

bool determine_cpu_tsc_frequencies(bool early)
{
	if (cpu_khz || tsc_khz)
		pr_warn("frequencies already set: cpu %u kHz, tsc %u kHz\n", cpu_khz, tsc_khz);

	if (early) {
		cpu_khz = (unsigned int)x86_platform.calibrate_cpu();
		if (tsc_early_khz)
			tsc_khz = tsc_early_khz;
		else
			tsc_khz = (unsigned int)x86_platform.calibrate_tsc();
		clocksource_tsc.freq_khz = tsc_khz;
	} else {
		if (x86_platform.calibrate_cpu != native_calibrate_cpu)
			pr_warn("late calibration without the native processor calibration\n");
		cpu_khz = (unsigned int)pit_hpet_ptimer_calibrate_cpu();
	}

	if (tsc_khz == 0)
		tsc_khz = cpu_khz;
	else if ((cpu_khz > tsc_khz ? cpu_khz - tsc_khz : tsc_khz - cpu_khz) * 10ULL > tsc_khz)
		cpu_khz = tsc_khz;

	if (tsc_khz == 0)
		return false;

	pr_info("Detected %lu.%03lu MHz processor\n", (unsigned long)cpu_khz / 1000,
		(unsigned long)cpu_khz % 1000);
	if (cpu_khz != tsc_khz)
		pr_info("Detected %lu.%03lu MHz TSC", (unsigned long)tsc_khz / 1000,
			(unsigned long)tsc_khz % 1000);
	return true;
}

void tsc_early_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC))
		return;
	if (!determine_cpu_tsc_frequencies(true))
		return;
	tsc_enable_sched_clock();
}

void tsc_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC)) {
		setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
		return;
	}
	if (x86_platform.calibrate_cpu == native_calibrate_cpu_early)
		x86_platform.calibrate_cpu = native_calibrate_cpu;

	if (!tsc_khz) {
		if (!determine_cpu_tsc_frequencies(false)) {
			mark_tsc_unstable("could not calculate TSC khz");
			setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
			return;
		}
		tsc_enable_sched_clock();
	}

	// Every other processor starts from the boot processor's scale.
	struct cyc2ns *boot = this_cpu_ptr(&cyc2ns);
	int cpu;
	for_each_possible_cpu(cpu) {
		if (cpu == smp_processor_id())
			continue;
		struct cyc2ns *c = &per_cpu(cyc2ns, cpu);
		c->data[0] = boot->data[0];
		c->data[1] = boot->data[1];
		c->seq = 0;
	}
	lpj_fine = (unsigned long)tsc_khz * 1000 / 250;

	if (boot_cpu_has(X86_FEATURE_TSC_RELIABLE))
		tsc_clocksource_reliable = 1;
	if (boot_cpu_has(X86_FEATURE_CONSTANT_TSC) && boot_cpu_has(X86_FEATURE_NONSTOP_TSC) &&
	    boot_cpu_has(X86_FEATURE_TSC_ADJUST) && __max_logical_packages <= 4) {
		clocksource_tsc_early.flags &= ~CS_FLAG_MUST_VERIFY;
		clocksource_tsc.flags &= ~CS_FLAG_MUST_VERIFY;
	}
	if (unsynchronized_tsc()) {
		mark_tsc_unstable("TSCs unsynchronized");
		return;
	}
	if (tsc_clocksource_reliable || no_tsc_watchdog) {
		clocksource_tsc_early.flags &= ~CS_FLAG_MUST_VERIFY;
		clocksource_tsc.flags &= ~CS_FLAG_MUST_VERIFY;
	}
	clocksource_register_khz(&clocksource_tsc_early, tsc_khz);
	early_registered = true;
}

unsigned long calibrate_delay_is_known(void)
{
	int cpu = smp_processor_id();
	if (!cpu_has(&cpu_data(cpu), X86_FEATURE_CONSTANT_TSC))
		return 0;
	if (!tsc_unstable)
		return cpu_data(0).loops_per_jiffy;
	return 0;
}

void recalibrate_cpu_khz(void) {}

void tsc_save_sched_clock_state(void)
{
	if (!tsc_unstable)
		cyc2ns_suspend = sched_clock();
}

void tsc_restore_sched_clock_state(void)
{
	unsigned long flags;
	if (tsc_unstable)
		return;
	local_irq_save(flags);
	struct cyc2ns *self = this_cpu_ptr(&cyc2ns);
	self->data[0].cyc2ns_offset = 0;
	self->data[1].cyc2ns_offset = 0;
	u64 offset = cyc2ns_suspend - sched_clock();
	int cpu;
	for_each_possible_cpu(cpu) {
		per_cpu(cyc2ns, cpu).data[0].cyc2ns_offset = offset;
		per_cpu(cyc2ns, cpu).data[1].cyc2ns_offset = offset;
	}
	local_irq_restore(flags);
}

} // extern "C"

// ---- the refinement ----

namespace {

struct tsc_refine_state refine = { .tsc_start = ~0ULL };

void tsc_refine_calibration_work(struct work_struct *work);
DECLARE_DELAYED_WORK(tsc_irqwork, tsc_refine_calibration_work);

u64 khz_diff(u64 a, u64 b) { return a > b ? a - b : b - a; }

void refine_apply(unsigned long freq, u64 tsc_end)
{
	tsc_khz = (unsigned int)freq;
	pr_info("Refined TSC clocksource calibration: %lu.%03lu MHz\n", freq / 1000, freq % 1000);
	lapic_update_tsc_freq();
	int cpu;
	for_each_possible_cpu(cpu) {
		unsigned long flags;
		local_irq_save(flags);
		sched_clock_idle_sleep_event();
		set_cyc2ns_scale(tsc_khz, cpu, tsc_end);
		sched_clock_idle_wakeup_event();
		local_irq_restore(flags);
	}
}

// A second measurement of the TSC against the HPET or PM timer over one second, after
// start-up has settled: a close enough result replaces the boot value, then "tsc" takes
// over from "tsc-early".
void tsc_refine_calibration_work(struct work_struct *)
{
	unsigned long freq = 0;
	switch (tsc_refine_step(&refine, &freq)) {
	case TSC_REFINE_REQUEUE:
		schedule_delayed_work(&tsc_irqwork, HZ);
		return;
	case TSC_REFINE_DONE:
		return;
	case TSC_REFINE_APPLY:
		refine_apply(freq, refine.tsc_end);
		[[fallthrough]];
	case TSC_REFINE_REGISTER:
		if (!tsc_unstable)
			clocksource_register_khz(&clocksource_tsc, tsc_khz);
		[[fallthrough]];
	case TSC_REFINE_UNREGISTER:
		if (early_registered)
			clocksource_unregister(&clocksource_tsc_early);
		early_registered = false;
		return;
	}
}

} // namespace

extern "C" {

enum tsc_refine_action tsc_refine_step(struct tsc_refine_state *st, unsigned long *freq)
{
	if (tsc_unstable)
		return TSC_REFINE_UNREGISTER;

	// The first run, and a run after a disturbed reading, takes the start readings.
	if (st->tsc_start == ~0ULL) {
		if (!st->ref_chosen) {
			st->hpet = tsc_ref->hpet_enabled();
			st->ref_chosen = true;
		}
		st->tsc_start = tsc_read_refs(&st->ref_start, st->hpet);
		return TSC_REFINE_REQUEUE;
	}

	u64 ref_end;
	u64 tsc_end = tsc_read_refs(&ref_end, st->hpet);
	if (st->ref_start == ref_end)
		return TSC_REFINE_REGISTER; // no reference counted: keep the boot value
	if (tsc_end == ~0ULL) {
		st->tsc_start = ~0ULL;
		return tsc_refine_step(st, freq);
	}
	st->tsc_end = tsc_end;

	u64 delta = tsc_end - st->tsc_start;
	unsigned long khz = st->hpet ? calc_hpet_ref(delta, st->ref_start, ref_end,
						      tsc_ref->hpet_period_fs())
				     : calc_pmtimer_ref(delta, st->ref_start, ref_end);
	*freq = khz;

	if (boot_cpu_has(X86_FEATURE_TSC_KNOWN_FREQ)) {
		// Reached only with "tsc=recalibrate": report, change nothing.
		if (khz_diff(tsc_khz, khz) > (tsc_khz >> 11)) {
			pr_warn("Warning: TSC freq calibrated by CPUID/MSR differs from what is "
				"calibrated by HW timer, please check with vendor!!\n");
			pr_info("Previous calibrated TSC freq:\t %lu.%03lu MHz\n",
				(unsigned long)tsc_khz / 1000, (unsigned long)tsc_khz % 1000);
		}
		pr_info("TSC freq recalibrated by [%s]:\t %lu.%03lu MHz\n",
			st->hpet ? "HPET" : "PM_TIMER", khz / 1000, khz % 1000);
		return TSC_REFINE_DONE;
	}

	// More than 1 % away from the boot value: the measurement is not trusted.
	if (khz_diff(tsc_khz, khz) > tsc_khz / 100)
		return TSC_REFINE_REGISTER;
	return TSC_REFINE_APPLY;
}

void tsc_refine_flush(void)
{
	// Waits out the one-second interval rather than cutting it short: flushing a delayed
	// item would run its second reading at once.
	do {
		while (delayed_work_pending(&tsc_irqwork))
			msleep(20);
		flush_work(&tsc_irqwork.work);
	} while (delayed_work_pending(&tsc_irqwork));
}

} // extern "C"

extern "C" int init_tsc_clocksource(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || !tsc_khz)
		return 0;
	if (tsc_unstable) {
		if (early_registered)
			clocksource_unregister(&clocksource_tsc_early);
		early_registered = false;
		return 0;
	}
	if (boot_cpu_has(X86_FEATURE_TSC_KNOWN_FREQ)) {
		clocksource_register_khz(&clocksource_tsc, tsc_khz);
		if (early_registered)
			clocksource_unregister(&clocksource_tsc_early);
		early_registered = false;
		if (!tsc_force_recalibrate)
			return 0;
	}
	schedule_delayed_work(&tsc_irqwork, 0);
	return 0;
}

device_initcall(init_tsc_clocksource);
