// The x86 timer hardware: TSC frequency from fed CPUID leaves, MSRs and PIT ports; the
// calibration against references; the scale factors; the HPET checks and parameters; the
// delay-loop estimate; the command-line search.
#include <testing/ktest/ktest.h>
#include <asm/cmdline.h>
#include <asm/cpufeature.h>
#include <asm/delay.h>
#include <asm/hpet.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/tsc.h>
#include <orvex/errno.h>
#include <orvex/string.h>
#include "kernel/time/tick_internal.h"
#include "lib/tests/log_watch.h"
#include "kernel/sched/tests/others_stopped.h"

KTEST_SUITE(x86_time, KTEST_LATE);

extern "C" unsigned long calibrate_delay_reduce(unsigned long *measured, int n);
extern "C" unsigned long loops_per_jiffy;

namespace {

// A fake processor and chipset. Every access advances a fake clock by 50 ns; the TSC and
// the PIT's channel 2 follow that clock at their own rates.
struct fake_hw {
	u32 leaf15[4];
	u32 leaf16_eax;
	u64 platform_info, perf_status, fsb_freq;
	u64 ns;
	u64 tsc_khz;
	bool pit_dead; // channel 2 output already high, count stuck
	bool msb_next; // next read of port 0x42 gives the high byte
	u32 latch;     // channel 2's reload value, written low byte first
	bool latch_hi;
};

fake_hw fake;

void fake_tick(void) { fake.ns += 50; }

void fake_cpuid(u32 leaf, u32 *a, u32 *b, u32 *c, u32 *d)
{
	fake_tick();
	*a = *b = *c = *d = 0;
	if (leaf == 0x15) {
		*a = fake.leaf15[0];
		*b = fake.leaf15[1];
		*c = fake.leaf15[2];
	} else if (leaf == 0x16) {
		*a = fake.leaf16_eax;
	}
}

int fake_rdmsr_safe(u32 msr, u64 *val)
{
	fake_tick();
	switch (msr) {
	case 0xce: *val = fake.platform_info; return 0;
	case 0x198: *val = fake.perf_status; return 0;
	case 0xcd: *val = fake.fsb_freq; return 0;
	}
	*val = 0;
	return -EIO;
}

u64 fake_pit_ticks(void) { return fake.ns * 1193182 / 1000000000; }

u64 fake_pit_count(void)
{
	// 1193182 Hz: counts down from the latch from fake time 0.
	u64 ticks = fake_pit_ticks();
	return ticks > fake.latch ? 0 : fake.latch - ticks;
}

u8 fake_inb(u16 port)
{
	fake_tick();
	if (port == 0x61)
		return fake.pit_dead || fake_pit_ticks() >= fake.latch ? 0x20 : 0;
	if (port == 0x42) {
		u64 count = fake.pit_dead ? 0 : fake_pit_count();
		bool msb = fake.msb_next;
		fake.msb_next = !fake.msb_next;
		return msb ? (u8)(count >> 8) : (u8)count;
	}
	return 0xff;
}

void fake_outb(u8 val, u16 port)
{
	fake_tick();
	if (port == 0x43) {
		fake.latch_hi = false;
		fake.latch = 0xffff;
	} else if (port == 0x42) {
		fake.latch = fake.latch_hi ? (fake.latch & 0xff) | (u32)val << 8 : val;
		fake.latch_hi = !fake.latch_hi;
		fake.ns = 0; // the count restarts
		fake.msb_next = false;
	}
}

u64 fake_rdtsc(void)
{
	fake_tick();
	return fake.ns * fake.tsc_khz / 1000000;
}

// The accessors, the references, the APIC timer period and the feature words are the whole
// machine's: the other processors are stopped while they are fakes (the frequency refinement
// work, a processor's timer set-up or a feature test elsewhere would read them).
struct fed_hw {
	others_stopped others;
	tsc_hw_ops ops;
	const tsc_hw_ops *saved_hw;
	const tsc_ref_ops *saved_ref;
	u32 saved_lapic;
	// The MSR calibration forces the known-frequency and reliable features on the real
	// processor record; the fixture puts the boot's words back.
	u32 saved_caps[NCAPINTS + NBUGINTS], saved_forced[NCAPINTS + NBUGINTS];

	explicit fed_hw(u8 vendor, u8 family, u8 model, int level)
		: ops{ fake_cpuid, fake_rdmsr_safe, fake_inb, fake_outb, fake_rdtsc, vendor, family,
		       model, level },
		  saved_hw(tsc_hw), saved_ref(tsc_ref), saved_lapic(lapic_timer_period)
	{
		memcpy(saved_caps, boot_cpu_data.x86_capability, sizeof(saved_caps));
		memcpy(saved_forced, cpu_caps_set, sizeof(saved_forced));
		fake = {};
		tsc_hw = &ops;
		lapic_timer_period = 0;
	}
	~fed_hw()
	{
		tsc_hw = saved_hw;
		tsc_ref = saved_ref;
		lapic_timer_period = saved_lapic;
		memcpy(boot_cpu_data.x86_capability, saved_caps, sizeof(saved_caps));
		memcpy(cpu_caps_set, saved_forced, sizeof(saved_forced));
	}
};

bool no_hpet(void) { return false; }
u32 no_pm(void) { return 0; }
const tsc_ref_ops no_refs = { no_hpet, nullptr, nullptr, no_pm };

} // namespace

KTEST(x86_time, cpuid_crystal)
{
	struct row {
		u8 vendor, model;
		int level;
		u32 den, num, hz, leaf16;
		unsigned long khz;
		u32 lapic;
	} rows[] = {
		{ X86_VENDOR_INTEL, 0x8e, 0x16, 2, 200, 24000000, 0, 2400000, 96000 },
		{ X86_VENDOR_INTEL, 0x8e, 0x16, 0, 200, 24000000, 0, 0, 0 },	   // no ratio
		{ X86_VENDOR_INTEL, 0x8e, 0x16, 2, 0, 24000000, 0, 0, 0 },
		{ X86_VENDOR_INTEL, 0x8e, 0x14, 2, 200, 24000000, 0, 0, 0 },	   // leaf absent
		{ 2 /* AMD */, 0x8e, 0x16, 2, 200, 24000000, 0, 0, 0 },
		{ X86_VENDOR_INTEL, 0x5f, 0x15, 2, 100, 0, 0, 1250000, 100000 },  // 25 MHz crystal
		{ X86_VENDOR_INTEL, 0x8e, 0x16, 2, 200, 0, 2000, 2000000, 80000 }, // from leaf 0x16
		{ X86_VENDOR_INTEL, 0x8e, 0x15, 2, 200, 0, 2000, 0, 0 },	   // no crystal at all
	};
	for (const auto &r : rows) {
		fed_hw hw(r.vendor, 6, r.model, r.level);
		fake.leaf15[0] = r.den;
		fake.leaf15[1] = r.num;
		fake.leaf15[2] = r.hz;
		fake.leaf16_eax = r.leaf16;
		KTEST_EXPECT_EQ(t, native_calibrate_tsc(), r.khz);
		KTEST_EXPECT_EQ(t, lapic_timer_period, r.lapic);
	}
}

KTEST(x86_time, atom_msr_table)
{
	struct row {
		u8 model;
		u64 platform_info, perf_status, fsb;
		unsigned long khz;
		u32 lapic;
	} rows[] = {
		{ 0x37, 20 << 8, 0, 1, 2000000, 400000 },	  // 100 MHz x 20
		{ 0x37, 20 << 8, 0, 0, 1666667, 333332 },	  // 83.333 MHz x 20, rounded
		{ 0x27, 0, 16ULL << 40, 5, 1597440, 399360 },	  // table frequency x ratio
		{ 0x4c, 10 << 8, 0, 5, 933333, 373332 },	  // 14/15 of 100 MHz
		{ 0x75, 0, 0, 9, 0, 312000 },			  // ratio 0
		{ 0x3c, 20 << 8, 0, 1, 0, 0 },			  // not an Atom of the table
	};
	for (const auto &r : rows) {
		fed_hw hw(X86_VENDOR_INTEL, 6, r.model, 0x0d);
		fake.platform_info = r.platform_info;
		fake.perf_status = r.perf_status;
		fake.fsb_freq = r.fsb;
		KTEST_EXPECT_EQ(t, cpu_khz_from_msr(), r.khz);
		KTEST_EXPECT_EQ(t, lapic_timer_period, r.lapic);
	}
	// An index without a frequency is reported.
	fed_hw hw(X86_VENDOR_INTEL, 6, 0x27, 0x0d);
	fake.perf_status = 16ULL << 40;
	fake.fsb_freq = 2;
	log_watch log;
	KTEST_EXPECT_EQ(t, cpu_khz_from_msr(), 0UL);
	KTEST_EXPECT_EQ(t, log.count("Error MSR_FSB_FREQ index 2 is unknown"), 1);
}

KTEST(x86_time, quick_pit_calibration)
{
	static const u64 rates[] = { 2400000, 1000000, 3100000 };
	for (u64 khz : rates) {
		fed_hw hw(X86_VENDOR_INTEL, 6, 0x8e, 0x0d);
		fake.tsc_khz = khz;
		log_watch log;
		unsigned long got = quick_pit_calibrate();
		KTEST_EXPECT_GE(t, got * 1000, khz * 999);
		KTEST_EXPECT_LE(t, got * 1000, khz * 1001);
		KTEST_EXPECT_EQ(t, log.count("Fast TSC calibration using PIT"), 1);
	}
	fed_hw hw(X86_VENDOR_INTEL, 6, 0x8e, 0x0d);
	fake.tsc_khz = 2400000;
	fake.pit_dead = true;
	log_watch log;
	KTEST_EXPECT_EQ(t, quick_pit_calibrate(), 0UL);
	KTEST_EXPECT_EQ(t, log.count("Fast TSC calibration failed"), 1);
}

KTEST(x86_time, no_reference_and_failing_pit)
{
	fed_hw hw(X86_VENDOR_INTEL, 6, 0x8e, 0x0d);
	tsc_ref = &no_refs;
	fake.tsc_khz = 2400000;
	fake.pit_dead = true;
	log_watch log;
	KTEST_EXPECT_EQ(t, pit_hpet_ptimer_calibrate_cpu(), 0UL);
	KTEST_EXPECT_EQ(t, log.count("tsc: Unable to calibrate against PIT"), 1);
	KTEST_EXPECT_EQ(t, log.count("tsc: No reference (HPET/PMTIMER) available"), 1);

	// A working PIT alone gives its own value.
	fake.pit_dead = false;
	log.reset();
	unsigned long got = pit_hpet_ptimer_calibrate_cpu();
	KTEST_EXPECT_GE(t, got * 100, 2400000UL * 99);
	KTEST_EXPECT_LE(t, got * 100, 2400000UL * 101);
	KTEST_EXPECT_EQ(t, log.count("tsc: Using PIT calibration value"), 1);
}

KTEST(x86_time, reference_arithmetic)
{
	// 10 ms of QEMU's 100 MHz HPET (10^6 counts) over 24,000,000 cycles: 2.4 GHz, also
	// across the 32-bit wrap.
	KTEST_EXPECT_EQ(t, calc_hpet_ref(24000000, 1000, 1001000, 10000000), 2400000UL);
	KTEST_EXPECT_EQ(t, calc_hpet_ref(24000000, 0xFFFFFFFFULL - 499999, 500000, 10000000),
			2400000UL);
	// 35,795 PM counts (across the 24-bit wrap) are 9,999,873 ns.
	KTEST_EXPECT_EQ(t, calc_pmtimer_ref(24000000, 0xFFFFFF - 10000, 35795 - 10001),
			2400030UL);
	KTEST_EXPECT_EQ(t, calc_pmtimer_ref(24000000, 0, 0), ~0UL);
}

KTEST(x86_time, scale_factors)
{
	struct row {
		u32 khz, shift;
	} rows[] = { { 2400000, 31 }, { 1000000, 31 }, { 500000, 30 }, { 3700000, 31 } };
	for (const auto &r : rows) {
		u32 mul, shift;
		tsc_calc_cyc2ns(r.khz, &mul, &shift);
		KTEST_EXPECT_EQ(t, shift, r.shift);
		// One millisecond of cycles converts to 10^6 ns within a part per million.
		u64 ns = (u64)(((unsigned __int128)r.khz * mul) >> shift);
		KTEST_EXPECT_GE(t, ns, 999999ULL);
		KTEST_EXPECT_LE(t, ns, 1000001ULL);
	}
}

KTEST(x86_time, sched_clock_follows_tsc)
{
	KTEST_ASSERT_TRUE(t, tsc_khz != 0);
	KTEST_EXPECT_TRUE(t, using_native_sched_clock());
	u64 base = rdtsc();
	u64 a = native_sched_clock_from_tsc(base);
	u64 b = native_sched_clock_from_tsc(base + (u64)tsc_khz * 1000);
	KTEST_EXPECT_GE(t, b - a, 999999000ULL);
	KTEST_EXPECT_LE(t, b - a, 1000001000ULL);
	u64 s1 = sched_clock(), s2 = sched_clock();
	KTEST_EXPECT_LE(t, s1, s2);
}

KTEST(x86_time, hpet_checks_and_parameters)
{
	struct row {
		u32 period;
		bool ok;
	} rows[] = { { 99999, false }, { 100000, true }, { 10000000, true },
		     { 100000000, true }, { 100000001, false }, { 0xFFFFFFFF, false } };
	for (const auto &r : rows)
		KTEST_EXPECT_EQ(t, hpet_period_valid(r.period), r.ok);

	bool d = boot_hpet_disable, f = hpet_force_user, v = hpet_verbose;
	boot_hpet_disable = hpet_force_user = hpet_verbose = false;
	char arg[] = "disable,verbose";
	KTEST_EXPECT_EQ(t, hpet_setup(arg), 1);
	KTEST_EXPECT_TRUE(t, boot_hpet_disable);
	KTEST_EXPECT_TRUE(t, hpet_verbose);
	KTEST_EXPECT_FALSE(t, hpet_force_user);
	boot_hpet_disable = d;
	hpet_force_user = f;
	hpet_verbose = v;
}

KTEST(x86_time, hpet_counts_on_qemu)
{
	if (!is_hpet_enabled())
		return; // -machine hpet=off or "nohpet"
	KTEST_EXPECT_EQ(t, hpet_freq, 100000000ULL);
	u32 a = hpet_readl(HPET_COUNTER);
	u32 b = a;
	for (int i = 0; i < 1000000 && b == a; i++)
		b = hpet_readl(HPET_COUNTER);
	KTEST_EXPECT_NE(t, a, b);
}

KTEST(x86_time, delay_estimate)
{
	struct row {
		unsigned long m[5];
		unsigned long expect;
	} rows[] = {
		{ { 1000, 1000, 1000, 1000, 1000 }, 1000 },
		{ { 1000, 1010, 990, 1000, 5000 }, 1000 }, // one disturbed trial dropped
		{ { 0, 0, 0, 0, 1000 }, 0 },		     // one good trial is not enough
		{ { 0, 0, 0, 0, 0 }, 0 },
		{ { 100, 1000, 1002, 998, 1000 }, 1000 },  // a low outlier dropped
	};
	for (auto &r : rows) {
		unsigned long m[5];
		memcpy(m, r.m, sizeof(m));
		KTEST_EXPECT_EQ(t, calibrate_delay_reduce(m, 5), r.expect);
	}
}

KTEST(x86_time, delay_on_tsc)
{
	unsigned long v = 0;
	KTEST_ASSERT_EQ(t, read_current_timer(&v), 0);
	KTEST_EXPECT_NE(t, v, 0UL);
	// The delay lasts at least the loops its arithmetic gives, in counter cycles: 100 us
	// times 4295 (2^32 / 10^6 rounded up), times 4, times loops_per_jiffy times 62 (the tick
	// rate 250 / 4, rounded down), the upper 32 bits plus one.
	unsigned long lpj = cpu_data(0).loops_per_jiffy;
	if (!lpj)
		lpj = loops_per_jiffy;
	u64 loops = ((u64)(u32)(100 * 4295 * 4) * (u32)(lpj * 62) >> 32) + 1;
	u64 t0 = rdtsc();
	__udelay(100);
	u64 spent = rdtsc() - t0;
	KTEST_EXPECT_GE(t, spent, loops);
}

KTEST(x86_time, cmdline_last_value_wins)
{
	char buf[8];
	KTEST_EXPECT_EQ(t, cmdline_find_option("a=1 a=22", "a", buf, sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, "22");
	char small[2];
	KTEST_EXPECT_EQ(t, cmdline_find_option("a=1 a=22", "a", small, sizeof(small)), 2);
	KTEST_EXPECT_STREQ(t, small, "2");
}

KTEST(x86_time, tsc_parameter_order)
{
	// "nowatchdog" first: a later "watchdog" is refused with an alert and the TSC does not
	// become a watchdog. (Both stay in force afterwards; the clock sources are registered.)
	log_watch log;
	char now[] = "nowatchdog", wd[] = "watchdog", other[] = "bogus";
	KTEST_EXPECT_EQ(t, tsc_setup(now), 1);
	KTEST_EXPECT_EQ(t, tsc_setup(wd), 1);
	KTEST_EXPECT_EQ(t, tsc_setup(other), 1);
	KTEST_EXPECT_EQ(t, log.count("tsc=watchdog overridden by earlier tsc=nowatchdog"), 1);
	KTEST_EXPECT_FALSE(t, tsc_clocksource_watchdog_disabled());
}

namespace {

// A 100 MHz HPET (QEMU's 10,000,000 fs period) on the fake clock; `frozen` stops it.
bool fake_hpet_frozen;
bool fake_hpet_on(void) { return true; }
u64 fake_hpet_read(void) { return fake_hpet_frozen ? 12345 : fake.ns / 10; }
u32 fake_hpet_period(void) { return 10000000; }
// The PM timer's 3,579,545 Hz on the fake clock.
u32 fake_pm_read(void) { return (u32)(fake.ns * 3579545 / 1000000000) & 0xFFFFFF; }
const tsc_ref_ops fake_hpet_refs = { fake_hpet_on, fake_hpet_read, fake_hpet_period, fake_pm_read };
const tsc_ref_ops fake_pm_refs = { no_hpet, nullptr, nullptr, fake_pm_read };

} // namespace

KTEST(x86_time, refinement_decisions)
{
	// The boot value is 2 GHz; the fake TSC really runs at `real_khz`. The first run only
	// reads, the second, one fake second later, decides.
	struct row {
		const char *what;
		const tsc_ref_ops *refs;
		bool frozen;
		u64 real_khz;
		tsc_refine_action want;
	} rows[] = {
		{ "0.5 % fast, HPET", &fake_hpet_refs, false, 2010000, TSC_REFINE_APPLY },
		{ "0.5 % slow, PM timer", &fake_pm_refs, false, 1990000, TSC_REFINE_APPLY },
		{ "exact", &fake_hpet_refs, false, 2000000, TSC_REFINE_APPLY },
		{ "1.5 % fast keeps the boot value", &fake_hpet_refs, false, 2030000,
		  TSC_REFINE_REGISTER },
		{ "1.5 % slow keeps the boot value", &fake_pm_refs, false, 1970000,
		  TSC_REFINE_REGISTER },
		{ "reference stands still", &fake_hpet_refs, true, 2010000, TSC_REFINE_REGISTER },
	};
	unsigned int saved_khz = tsc_khz;
	// The rows decide on fake clocks: a real TSC that the watchdog gave up on meanwhile (a
	// loaded host skews it against the HPET) would only make every step unregister.
	int saved_unstable = tsc_unstable;
	tsc_unstable = 0;
	for (const auto &r : rows) {
		fed_hw hw(X86_VENDOR_INTEL, 6, 0x55, 0x16);
		fake.tsc_khz = r.real_khz;
		fake_hpet_frozen = r.frozen;
		tsc_ref = r.refs;
		tsc_khz = 2000000;

		tsc_refine_state st = { .tsc_start = ~0ULL };
		unsigned long freq = 0;
		tsc_refine_action first = tsc_refine_step(&st, &freq);
		fake.ns += 1000000000;
		tsc_refine_action second = tsc_refine_step(&st, &freq);
		unsigned int khz_after = tsc_khz;
		tsc_khz = saved_khz;

		if (first != TSC_REFINE_REQUEUE || second != r.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: actions %d then %d, expected %d then %d",
				   r.what, first, second, TSC_REFINE_REQUEUE, r.want);
		KTEST_EXPECT_EQ(t, st.hpet, r.refs == &fake_hpet_refs);
		// The step only measures: the frequency changes when the work applies it.
		KTEST_EXPECT_EQ(t, khz_after, 2000000U);
		if (r.want == TSC_REFINE_APPLY) {
			KTEST_EXPECT_GE(t, (u64)freq, r.real_khz - r.real_khz / 10000);
			KTEST_EXPECT_LE(t, (u64)freq, r.real_khz + r.real_khz / 10000);
		}
	}
	tsc_unstable = saved_unstable;
	fake_hpet_frozen = false;
}

KTEST(x86_time, refinement_on_the_machine)
{
	// The refinement queued at start-up ends with "tsc" as the clock source (the emulated
	// processor does not report its TSC frequency, so the work measures it).
	tsc_refine_flush();
	KTEST_ASSERT_TRUE(t, curr_clocksource != nullptr);
	// Under a loaded emulator the clock-source watchdog may find the TSC skewed against
	// the HPET and give it up; then neither TSC clock source is used.
	if (check_tsc_unstable())
		KTEST_EXPECT_TRUE(t, strcmp(curr_clocksource->name, "tsc") &&
					     strcmp(curr_clocksource->name, "tsc-early"));
	else
		KTEST_EXPECT_STREQ(t, curr_clocksource->name, "tsc");
	u64 base = rdtsc();
	u64 a = native_sched_clock_from_tsc(base);
	u64 b = native_sched_clock_from_tsc(base + (u64)tsc_khz * 1000);
	KTEST_EXPECT_GE(t, b - a, 999999000ULL);
	KTEST_EXPECT_LE(t, b - a, 1000001000ULL);
}
