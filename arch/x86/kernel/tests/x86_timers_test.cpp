// The x86 timer devices: the PIT's port sequences, the HPET's channel programming and the
// emulated CMOS clock interrupt on a fake register block, the PM timer's checks on scripted
// reads, the local APIC timer's calibration arithmetic, the CMOS clock library on a fake
// chip, and, on the machine, the tick rate and the wall time.
#include <testing/ktest/ktest.h>
#include "kernel/sched/tests/others_stopped.h"
#include <asm/apic.h>
#include <asm/apic_timer.h>
#include <asm/cmdline.h>
#include <asm/msr_access.h>
#include <asm/hpet.h>
#include <asm/i8253.h>
#include <asm/irqflags.h>
#include <asm/legacy_io.h>
#include <asm/mc146818rtc.h>
#include <asm/paravirt.h>
#include <asm/time.h>
#include <asm/tlbflush.h>
#include <asm/topology.h>
#include <asm/tsc.h>
#include <asm/tsc_sync.h>
#include <orvex/acpi_pmtmr.h>
#include <orvex/clockchips.h>
#include <orvex/clocksource.h>
#include <orvex/bitops.h>
#include <orvex/cpumask.h>
#include <orvex/percpu.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/kstrtox.h>
#include <orvex/ktime.h>
#include <orvex/mc146818rtc.h>
#include <orvex/panic.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>
#include <asm/cpufeature.h>
#include <asm/cpufeatures.h>
#include <asm/irq_vectors.h>
#include <asm/percpu.h>
#include <asm/special_insns.h>
#include "lib/tests/log_watch.h"
#include <asm/irqdomain.h>
#include <orvex/irqdomain.h>
#include <orvex/msi.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>

extern const struct ktest_suite ktest_suite_x86_time;

namespace {

// ---------------------------------------------------------------------------------------
// A recording and scripted port device.

struct port_write {
	u16 port;
	u8 val;
};

struct fake_ports {
	port_write writes[32];
	int nwrites;
	const u32 *script; // values of successive 32-bit reads
	int nscript, at;
	u32 step;          // once the script ends: the last value plus step per read
	u8 cmos[128];
	u8 index;
	bool uip_stuck;
};

fake_ports fp;

void fp_reset(void) { fp = {}; }

void fp_outb(u8 val, u16 port)
{
	if (port == RTC_PORT_INDEX)
		fp.index = val & 0x7f;
	else if (port == RTC_PORT_DATA)
		fp.cmos[fp.index] = val;
	if (fp.nwrites < 32)
		fp.writes[fp.nwrites++] = {port, val};
}

u8 fp_inb(u16 port)
{
	if (port != RTC_PORT_DATA)
		return 0xff;
	if (fp.index == RTC_REG_A && fp.uip_stuck)
		return fp.cmos[RTC_REG_A] | RTC_UIP;
	return fp.cmos[fp.index];
}

u32 fp_inl(u16)
{
	if (fp.at < fp.nscript)
		return fp.script[fp.at++];
	u32 last = fp.nscript ? fp.script[fp.nscript - 1] : 0;
	fp.at++;
	return last + fp.step * (u32)(fp.at - fp.nscript);
}

const legacy_io_ops fake_io = {fp_inb, fp_outb, fp_inl};

// Installs the fake ports in one device's port table for a scope. The table is the whole
// machine's (another processor's clock-source watchdog reads the PM timer through it): the
// other processors are stopped meanwhile.
class io_swap
{
      public:
	explicit io_swap(const legacy_io_ops **slot) : slot_(slot), saved_(*slot)
	{
		fp_reset();
		*slot_ = &fake_io;
	}
	~io_swap() { *slot_ = saved_; }
	io_swap(const io_swap &) = delete;
	io_swap &operator=(const io_swap &) = delete;

      private:
	others_stopped others_;
	const legacy_io_ops **slot_;
	const legacy_io_ops *saved_;
};

bool writes_are(const port_write *want, int n)
{
	if (fp.nwrites != n)
		return false;
	for (int i = 0; i < n; i++)
		if (fp.writes[i].port != want[i].port || fp.writes[i].val != want[i].val)
			return false;
	return true;
}

// ---------------------------------------------------------------------------------------
// A fake HPET register block in memory, with interrupts off while it stands in and the other
// processors stopped (their clock-source watchdog reads the HPET).

alignas(64) u8 fake_block[1024];

class hpet_block_swap
{
      public:
	hpet_block_swap() : saved_(hpet_virt_address)
	{
		local_irq_save(flags_);
		memset(fake_block, 0, sizeof(fake_block));
		hpet_virt_address = fake_block;
	}
	~hpet_block_swap()
	{
		hpet_virt_address = saved_;
		local_irq_restore(flags_);
	}
	hpet_block_swap(const hpet_block_swap &) = delete;
	hpet_block_swap &operator=(const hpet_block_swap &) = delete;

	static u32 &reg(unsigned int offset) { return *reinterpret_cast<u32 *>(fake_block + offset); }

      private:
	others_stopped others_;
	void __iomem *saved_;
	unsigned long flags_;
};

int rtc_flags_seen;
void rtc_handler(int flags, void *) { rtc_flags_seen = flags; }

} // namespace

KTEST(x86_time, pit_port_sequences)
{
	static const port_write periodic[] = {{PIT_MODE, 0x34}, {PIT_CH0, 0xa5}, {PIT_CH0, 0x12}};
	static const port_write oneshot[] = {{PIT_MODE, 0x38}};
	static const port_write next[] = {{PIT_CH0, 0x34}, {PIT_CH0, 0x12}};
	static const port_write disable[] = {
		{PIT_MODE, 0x30}, {PIT_CH0, 0}, {PIT_CH0, 0}, {PIT_MODE, 0x30}};
	static const port_write shutdown[] = {{PIT_MODE, 0x30}, {PIT_CH0, 0}, {PIT_CH0, 0}};
	io_swap swap(&i8253_io);
	struct clock_event_device dev = i8253_clockevent;

	KTEST_EXPECT_EQ(t, PIT_LATCH, 4773u);
	KTEST_EXPECT_EQ(t, i8253_clockevent.set_state_periodic(&dev), 0);
	KTEST_EXPECT_TRUE(t, writes_are(periodic, 3));
	fp_reset();
	KTEST_EXPECT_EQ(t, i8253_clockevent.set_next_event(0x1234, &dev), 0);
	KTEST_EXPECT_TRUE(t, writes_are(next, 2));
	fp_reset();
	clockevent_i8253_disable();
	KTEST_EXPECT_TRUE(t, writes_are(disable, 4));

	// Shutting down touches the chip only from a running state.
	fp_reset();
	clockevent_set_state(&dev, CLOCK_EVT_STATE_DETACHED);
	KTEST_EXPECT_EQ(t, i8253_clockevent.set_state_shutdown(&dev), 0);
	KTEST_EXPECT_EQ(t, fp.nwrites, 0);
	clockevent_set_state(&dev, CLOCK_EVT_STATE_PERIODIC);
	KTEST_EXPECT_EQ(t, i8253_clockevent.set_state_shutdown(&dev), 0);
	KTEST_EXPECT_TRUE(t, writes_are(shutdown, 3));
	if (i8253_clockevent.set_state_oneshot) {
		fp_reset();
		KTEST_EXPECT_EQ(t, i8253_clockevent.set_state_oneshot(&dev), 0);
		KTEST_EXPECT_TRUE(t, writes_are(oneshot, 1));
	}
}

KTEST(x86_time, hpet_channel_programming)
{
	static const struct {
		unsigned long delta;
		int ret;
	} rows[] = {
		{100, -ETIME}, // below 128 ticks: may already have passed
		{127, -ETIME},
		{128, 0},
		{1000, 0},
	};
	static struct hpet_channel hc;
	hc = {};
	hc.num = 2;
	hc.evt.mult = 429496730; // 100 MHz at shift 32
	hc.evt.shift = 32;
	hpet_block_swap block;

	for (const auto &r : rows) {
		hpet_block_swap::reg(HPET_COUNTER) = 5000;
		int ret = hpet_clkevt_set_next_event(r.delta, &hc.evt);
		if (ret != r.ret)
			ktest_fail(t, __FILE__, __LINE__, "delta %lu: %d", r.delta, ret);
		KTEST_EXPECT_EQ(t, hpet_block_swap::reg(HPET_Tn_CMP(2)), (u32)(5000 + r.delta));
	}

	// Periodic: enabled, periodic, accumulator set and 32-bit; the period is the last
	// comparator write, one jiffy of 100 MHz ticks.
	KTEST_EXPECT_EQ(t, hpet_clkevt_set_state_periodic(&hc.evt), 0);
	u32 cfg = hpet_block_swap::reg(HPET_Tn_CFG(2));
	KTEST_EXPECT_EQ(t, cfg & (HPET_TN_ENABLE | HPET_TN_PERIODIC | HPET_TN_SETVAL | HPET_TN_32BIT),
			(u32)(HPET_TN_ENABLE | HPET_TN_PERIODIC | HPET_TN_SETVAL | HPET_TN_32BIT));
	KTEST_EXPECT_EQ(t, hpet_block_swap::reg(HPET_Tn_CMP(2)), 400000u);
	KTEST_EXPECT_TRUE(t, hpet_block_swap::reg(HPET_CFG) & HPET_CFG_ENABLE);

	KTEST_EXPECT_EQ(t, hpet_clkevt_set_state_oneshot(&hc.evt), 0);
	cfg = hpet_block_swap::reg(HPET_Tn_CFG(2));
	KTEST_EXPECT_FALSE(t, cfg & HPET_TN_PERIODIC);
	KTEST_EXPECT_TRUE(t, cfg & HPET_TN_ENABLE);
	KTEST_EXPECT_EQ(t, hpet_clkevt_set_state_shutdown(&hc.evt), 0);
	KTEST_EXPECT_FALSE(t, hpet_block_swap::reg(HPET_Tn_CFG(2)) & HPET_TN_ENABLE);
}

KTEST(x86_time, hpet_rtc_emulation)
{
	if (!is_hpet_enabled() || !hpet_base.channels)
		return; // no legacy HPET on this machine
	u32 default_delta = (u32)(((u64)hpet_base.channels[0].evt.mult * NSEC_PER_SEC) >>
				  (hpet_base.channels[0].evt.shift + 6));
	hpet_block_swap block;

	KTEST_EXPECT_EQ(t, hpet_register_irq_handler(rtc_handler), 0);
	KTEST_EXPECT_EQ(t, hpet_register_irq_handler(rtc_handler), -EBUSY);

	// At 8 Hz every 8th 64 Hz interrupt is periodic; above 64 Hz each one is.
	KTEST_EXPECT_EQ(t, hpet_set_periodic_freq(8), 1);
	KTEST_EXPECT_EQ(t, hpet_set_periodic_freq(1024), 1);
	KTEST_EXPECT_EQ(t, hpet_set_periodic_freq(64), 1);

	hpet_block_swap::reg(HPET_COUNTER) = 1000;
	KTEST_EXPECT_EQ(t, hpet_set_rtc_irq_bit(RTC_PIE), 1);
	u32 cmp = hpet_block_swap::reg(HPET_Tn_CMP(1));
	KTEST_EXPECT_EQ(t, cmp, 1000 + default_delta);
	KTEST_EXPECT_TRUE(t, hpet_block_swap::reg(HPET_Tn_CFG(1)) & HPET_TN_ENABLE);

	// Two and a half periods late: three steps, two of them lost interrupts.
	log_watch log;
	rtc_flags_seen = 0;
	hpet_block_swap::reg(HPET_COUNTER) = cmp + default_delta * 5 / 2;
	KTEST_EXPECT_EQ(t, hpet_rtc_interrupt(8, nullptr), IRQ_HANDLED);
	KTEST_EXPECT_EQ(t, hpet_block_swap::reg(HPET_Tn_CMP(1)), cmp + 3 * default_delta);
	KTEST_EXPECT_EQ(t, log.count("hpet: Lost 2 RTC interrupts"), 1);
	KTEST_EXPECT_EQ(t, rtc_flags_seen, RTC_PIE | RTC_IRQF | 0x100);

	// 8 Hz: the periodic flag only every 8th interrupt.
	KTEST_EXPECT_EQ(t, hpet_set_periodic_freq(8), 1);
	int periodic = 0;
	for (int i = 0; i < 16; i++) {
		rtc_flags_seen = 0;
		hpet_block_swap::reg(HPET_COUNTER) = hpet_block_swap::reg(HPET_Tn_CMP(1)) + 1;
		hpet_rtc_interrupt(8, nullptr);
		periodic += (rtc_flags_seen & RTC_PIE) != 0;
	}
	KTEST_EXPECT_EQ(t, periodic, 2);

	KTEST_EXPECT_EQ(t, hpet_mask_rtc_irq_bit(RTC_PIE), 1);
	KTEST_EXPECT_FALSE(t, hpet_block_swap::reg(HPET_Tn_CFG(1)) & HPET_TN_ENABLE);
	hpet_unregister_irq_handler(rtc_handler);
	KTEST_EXPECT_EQ(t, hpet_register_irq_handler(rtc_handler), 0);
	hpet_unregister_irq_handler(rtc_handler);
}

KTEST(x86_time, pm_timer_checks)
{
	static const u32 backwards[] = {0x800000, 0x700000};
	static const u32 wraps[] = {0xfffffe, 0x000010};
	static const u32 stuck[] = {0xffffffff};
	static const u32 glitch[] = {10, 0x900000, 12, 13, 14, 15};
	static const struct {
		const u32 *script;
		int n;
		u32 step;
		int ret;
		const char *msg;
	} rows[] = {
		{backwards, 2, 1, -EINVAL, "PM-Timer had inconsistent results: 0x800000, 0x700000 - aborting."},
		{wraps, 2, 1, 0, nullptr},
		{stuck, 1, 0, -ENODEV, "PM-Timer failed consistency check  (0xffffff) - aborting."},
	};
	unsigned long flags;
	local_irq_save(flags);
	u32 port = pmtmr_ioport;
	{
		io_swap swap(&acpi_pm_io);
		pmtmr_ioport = 0x808;
		for (const auto &r : rows) {
			log_watch log;
			fp_reset();
			fp.script = r.script;
			fp.nscript = r.n;
			fp.step = r.step;
			int ret = acpi_pm_verify();
			if (ret != r.ret)
				ktest_fail(t, __FILE__, __LINE__, "script %#x: %d", r.script[0], ret);
			if (r.msg)
				KTEST_EXPECT_EQ(t, log.count(r.msg), 1);
		}
		// Three reads out of order are read again: the middle of the next ordered triple.
		fp_reset();
		fp.script = glitch;
		fp.nscript = 6;
		fp.step = 1;
		KTEST_EXPECT_EQ(t, acpi_pm_read_verified(), 14u);
	}
	pmtmr_ioport = port;
	local_irq_restore(flags);
}

KTEST(x86_time, pm_timer_parameters_and_chipsets)
{
	static const struct {
		u16 vendor, device;
		u8 rev;
		bool good;
		int rating;
	} rows[] = {
		{0x8086, 0x7113, 2, false, 120},
		{0x8086, 0x7113, 3, false, 200},
		{0x8086, 0x24c0, 0, false, 120},
		{0x1166, 0x0009, 1, false, 120},
		{0x1166, 0x0009, 1, true, 200}, // acpi_pm_good keeps the fast read
		{0x8086, 0x2918, 2, false, 200},
	};
	u32 port = pmtmr_ioport;
	char bad[] = "xyz", good[] = "808";
	log_watch log;

	KTEST_EXPECT_EQ(t, parse_pmtmr(bad), 1);
	KTEST_EXPECT_EQ(t, pmtmr_ioport, port);
	KTEST_EXPECT_EQ(t, log.count("PMTMR: invalid 'pmtmr=' value: 'xyz'"), 1);
	KTEST_EXPECT_EQ(t, parse_pmtmr(good), 1);
	KTEST_EXPECT_EQ(t, pmtmr_ioport, 0x808u);
	pmtmr_ioport = port;

	int good_flag = acpi_pm_good;
	for (const auto &r : rows) {
		unsigned long flags;
		local_irq_save(flags);
		auto read = clocksource_acpi_pm.read;
		int rating = clocksource_acpi_pm.rating;
		clocksource_acpi_pm.rating = 200;
		acpi_pm_good = r.good;
		acpi_pm_check_chipset(r.vendor, r.device, r.rev);
		int got = clocksource_acpi_pm.rating;
		bool slowed = clocksource_acpi_pm.read != read;
		clocksource_acpi_pm.read = read;
		clocksource_acpi_pm.rating = rating;
		local_irq_restore(flags);
		if (got != r.rating || slowed != (r.rating == 120))
			ktest_fail(t, __FILE__, __LINE__, "%04x:%04x rev %u: rating %d", r.vendor,
				   r.device, r.rev, got);
	}
	acpi_pm_good = good_flag;
}

KTEST(x86_time, lapic_calibration_arithmetic)
{
	static const struct {
		u32 pm;
		bool referenced;
		long delta_after;
	} rows[] = {
		{0, false, 6250000},       // no PM timer
		{354375, true, 6313121},   // 1 % slow: corrected to the PM timer
		{354376, true, 6250000},   // within 1 %: kept
		{357954, true, 6250000},
		{361532, true, 6250000},
		{361533, true, 6188128},   // 1 % fast: corrected
	};
	for (const auto &r : rows) {
		long delta = 6250000, deltatsc = 250000000;
		bool ref = calibrate_by_pmtimer(r.pm, &delta, &deltatsc);
		if (ref != r.referenced || delta != r.delta_after)
			ktest_fail(t, __FILE__, __LINE__, "PM delta %u: %d, %ld", r.pm, ref, delta);
	}
	// Below 4,000 input clocks per tick the timer is too slow to use.
	KTEST_EXPECT_EQ(t, lapic_period_from_delta(6249), 0u);   // 3,999
	KTEST_EXPECT_EQ(t, lapic_period_from_delta(6250), 4000u);
	KTEST_EXPECT_EQ(t, lapic_period_from_delta(6250000), 4000000u);

	u32 period = lapic_timer_period;
	struct clock_event_device saved = lapic_clockevent;
	lapic_timer_period = 0;
	KTEST_EXPECT_EQ(t, lapic_init_clockevent(), -1);
	lapic_timer_period = 4000000; // 1 GHz input: 250,000 counts of the divided clock per tick
	KTEST_EXPECT_EQ(t, lapic_init_clockevent(), 0);
	KTEST_EXPECT_EQ(t, lapic_clockevent.mult, 268435456u);
	KTEST_EXPECT_EQ(t, lapic_clockevent.max_delta_ticks, 0x7FFFFFFFUL);
	KTEST_EXPECT_EQ(t, lapic_clockevent.min_delta_ticks, 0xFUL);
	// 15 counts are 240 ns, below the clock-event layer's floor of 1 us.
	KTEST_EXPECT_EQ(t, lapic_clockevent.min_delta_ns, 1000ULL);
	lapic_clockevent = saved;
	lapic_timer_period = period;
}

KTEST(x86_time, lapic_timer_on_the_machine)
{
	// The boot processor's timer is calibrated and ticks this processor.
	if (!boot_cpu_has(X86_FEATURE_APIC) || boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		return;
	struct clock_event_device *levt = this_cpu_ptr(&lapic_events);
	KTEST_EXPECT_GE(t, lapic_timer_period, 4000u);
	KTEST_EXPECT_STREQ(t, levt->name, "lapic");
	KTEST_EXPECT_FALSE(t, levt->features & CE_FEAT_DUMMY);
	KTEST_EXPECT_TRUE(t, tick_get_device(0)->evtdev == levt);
	// Periodic until the tick becomes a timer, then one-shot.
	unsigned long flags;
	local_irq_save(flags);
	bool oneshot = tick_get_device(0)->mode == TICKDEV_MODE_ONESHOT;
	u32 lvtt = apic_read(APIC_LVTT);
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, (bool)(lvtt & APIC_LVT_TIMER_PERIODIC), !oneshot);
	KTEST_EXPECT_EQ(t, lvtt & 0xff, (u32)LOCAL_TIMER_VECTOR);
}

KTEST(x86_time, cmos_library)
{
	io_swap swap(&rtc_cmos_io);
	struct rtc_time tm;

	// 2024-05-06 07:08:09 in BCD.
	fp.cmos[RTC_SECONDS] = 0x09;
	fp.cmos[RTC_MINUTES] = 0x08;
	fp.cmos[RTC_HOURS] = 0x07;
	fp.cmos[RTC_DAY_OF_MONTH] = 0x06;
	fp.cmos[RTC_MONTH] = 0x05;
	fp.cmos[RTC_YEAR] = 0x24;
	fp.cmos[RTC_REG_B] = 0x02;
	KTEST_EXPECT_EQ(t, mc146818_get_time(&tm, 1000), 0);
	KTEST_EXPECT_EQ(t, tm.tm_year + 1900, 2024);
	KTEST_EXPECT_EQ(t, tm.tm_mon, 4);
	KTEST_EXPECT_EQ(t, tm.tm_mday, 6);
	KTEST_EXPECT_EQ(t, tm.tm_hour, 7);
	KTEST_EXPECT_EQ(t, tm.tm_min, 8);
	KTEST_EXPECT_EQ(t, tm.tm_sec, 9);
	fp.cmos[RTC_YEAR] = 0x99; // two-digit 99 is 1999
	KTEST_EXPECT_EQ(t, mc146818_get_time(&tm, 1000), 0);
	KTEST_EXPECT_EQ(t, tm.tm_year, 99);

	struct timespec64 ts;
	fp.cmos[RTC_YEAR] = 0x24;
	mach_get_cmos_time(&ts);
	KTEST_EXPECT_EQ(t, ts.tv_sec, 1714979289LL);

	// Writing: the year must fit the chip; updates are halted around the write and the
	// control and rate registers come back as they were.
	struct rtc_time w = {};
	// Without a century register the chip holds 1970 to 2069; with one, up to 2155.
	w.tm_year = mc146818_century_index() ? 256 : 170;
	w.tm_mon = 0;
	w.tm_mday = 1;
	fp.nwrites = 0;
	KTEST_EXPECT_EQ(t, mc146818_set_time(&w), -EINVAL);
	KTEST_EXPECT_EQ(t, fp.nwrites, 0);
	w = {};
	w.tm_year = 125; // 2025
	w.tm_mon = 11;
	w.tm_mday = 31;
	w.tm_hour = 23;
	w.tm_min = 59;
	w.tm_sec = 58;
	fp.cmos[RTC_REG_A] = 0x26;
	KTEST_EXPECT_EQ(t, mc146818_set_time(&w), 0);
	KTEST_EXPECT_EQ(t, fp.cmos[RTC_YEAR], 0x25);
	KTEST_EXPECT_EQ(t, fp.cmos[RTC_MONTH], 0x12);
	KTEST_EXPECT_EQ(t, fp.cmos[RTC_DAY_OF_MONTH], 0x31);
	KTEST_EXPECT_EQ(t, fp.cmos[RTC_HOURS], 0x23);
	KTEST_EXPECT_EQ(t, fp.cmos[RTC_SECONDS], 0x58);
	KTEST_EXPECT_EQ(t, fp.cmos[RTC_REG_B], 0x02);
	KTEST_EXPECT_EQ(t, fp.cmos[RTC_REG_A], 0x26);

	// A time before 1970 has no calendar form the chip takes: nothing is written.
	log_watch log;
	fp.nwrites = 0;
	struct timespec64 before = {-1, 0};
	KTEST_EXPECT_EQ(t, mach_set_cmos_time(&before), -EINVAL);
	KTEST_EXPECT_EQ(t, fp.nwrites, 0);
	KTEST_EXPECT_EQ(t, log.count("mach_set_cmos_time: Invalid RTC value: write of ffffffffffffffff"), 1);

	// An update that never ends: the read gives up with the time zeroed.
	fp.uip_stuck = true;
	tm.tm_year = 5;
	KTEST_EXPECT_EQ(t, mc146818_get_time(&tm, 10), -ETIMEDOUT);
	KTEST_EXPECT_EQ(t, tm.tm_year, 0);
	fp.uip_stuck = false;
	KTEST_EXPECT_TRUE(t, mc146818_does_rtc_work());
}

KTEST(x86_time, calendar_checks)
{
	static const struct {
		int year, mon, mday, hour, min, sec;
		int ret;
	} rows[] = {
		{124, 1, 29, 0, 0, 0, 0},        // 29 February 2024
		{100, 1, 29, 0, 0, 0, 0},        // 29 February 2000
		{200, 1, 29, 0, 0, 0, -EINVAL},  // 2100 is no leap year
		{124, 3, 31, 0, 0, 0, -EINVAL},  // 31 April
		{69, 0, 1, 0, 0, 0, -EINVAL},    // 1969
		{124, 12, 1, 0, 0, 0, -EINVAL},  // month 13
		{124, 0, 1, 24, 0, 0, -EINVAL},
		{124, 0, 1, 23, 59, 59, 0},
	};
	for (const auto &r : rows) {
		struct rtc_time tm = {};
		tm.tm_year = r.year;
		tm.tm_mon = r.mon;
		tm.tm_mday = r.mday;
		tm.tm_hour = r.hour;
		tm.tm_min = r.min;
		tm.tm_sec = r.sec;
		if (rtc_valid_tm(&tm) != r.ret)
			ktest_fail(t, __FILE__, __LINE__, "%d-%d-%d %d:%d:%d", r.year + 1900,
				   r.mon + 1, r.mday, r.hour, r.min, r.sec);
	}
}

// The machine's tick and wall clock. ktest_tick_rate (given under -icount, where guest time
// follows the instruction count) makes the tick rate exact; ktest_rtc_base=<seconds> is the
// epoch time QEMU's clock was started at.
namespace {
bool tick_rate_exact;
long long rtc_base = -1;

int __init ktest_tick_rate_setup(char *)
{
	tick_rate_exact = true;
	return 1;
}
__setup("ktest_tick_rate", ktest_tick_rate_setup);

int __init ktest_rtc_base_setup(char *str)
{
	if (kstrtoll(str, 10, &rtc_base))
		rtc_base = -1;
	return 1;
}
__setup("ktest_rtc_base=", ktest_rtc_base_setup);
} // namespace

KTEST(x86_time, tick_rate)
{
	// The boot tick device: HPET channel 0 in legacy replacement, else the PIT.
	KTEST_ASSERT_TRUE(t, global_clock_event != nullptr);
	KTEST_EXPECT_STREQ(t, global_clock_event->name, is_hpet_enabled() ? "hpet" : "pit");

	u64 j0 = get_jiffies_64(), ticks;
	if (is_hpet_enabled()) {
		// 10^8 HPET counts: one second at QEMU's 100 MHz. Plain instructions between the
		// register reads: under -icount they advance guest time far faster than the
		// emulated reads do.
		u32 start = hpet_readl(HPET_COUNTER);
		while (hpet_readl(HPET_COUNTER) - start < 100000000u)
			for (int i = 0; i < 20000; i++)
				asm volatile("" ::: "memory");
		ticks = get_jiffies_64() - j0;
		if (tick_rate_exact) {
			KTEST_EXPECT_GE(t, ticks, 249ULL);
			KTEST_EXPECT_LE(t, ticks, 251ULL);
		}
	} else {
		if (!tsc_khz)
			return;
		u64 t0 = rdtsc();
		while (rdtsc() - t0 < (u64)tsc_khz * 1000)
			cpu_relax();
		ticks = get_jiffies_64() - j0;
	}
	// The tick runs.
	KTEST_EXPECT_GT(t, ticks, 0ULL);
}

KTEST(x86_time, wallclock)
{
	struct timespec64 ts;
	mach_get_cmos_time(&ts);
	KTEST_EXPECT_GT(t, ts.tv_sec, 0LL);
	s64 real = ktime_get_real_seconds();
	if (rtc_base >= 0) {
		KTEST_EXPECT_GE(t, ts.tv_sec, rtc_base);
		KTEST_EXPECT_LT(t, ts.tv_sec, rtc_base + 60);
		KTEST_EXPECT_GE(t, real, rtc_base);
		KTEST_EXPECT_LT(t, real, rtc_base + 60);
	}
}

// The small architecture routines the timer code stands on.
extern "C" unsigned int x86_family(unsigned int sig);
extern "C" unsigned int x86_model(unsigned int sig);
extern "C" unsigned int x86_stepping(unsigned int sig);
extern "C" int num_digits(int val);
extern "C" unsigned int __sw_hweight32(unsigned int w);
extern "C" unsigned long __sw_hweight64(unsigned long w);
extern "C" unsigned long kaslr_get_random_long(const char *purpose);

KTEST(x86_time, msr_access)
{
	// The GS base holds each processor's own per-CPU offset. (The emulated processor reads
	// every unknown MSR as 0 instead of faulting: the -EIO path is covered by the fed
	// readers of the TSC cases.)
	constexpr u32 GS_BASE = 0xc0000101;
	struct msr m = {};

	KTEST_EXPECT_EQ(t, msr_read(GS_BASE, &m), 0);
	KTEST_EXPECT_EQ(t, m.q, rdmsrq(GS_BASE));

	// The register-block form: EDX:EAX filled, the other registers (EBP's slot included)
	// carried through.
	u32 regs[8] = {0, GS_BASE, 0, 0x1111, 0x9999, 0x2222, 0x3333, 0x4444};
	KTEST_EXPECT_EQ(t, rdmsr_safe_regs(regs), 0);
	KTEST_EXPECT_EQ(t, ((u64)regs[2] << 32 | regs[0]), rdmsrq(GS_BASE));
	KTEST_EXPECT_EQ(t, regs[1], GS_BASE);
	KTEST_EXPECT_EQ(t, regs[3], 0x1111u);
	KTEST_EXPECT_EQ(t, regs[4], 0x9999u);
	KTEST_EXPECT_EQ(t, regs[5], 0x2222u);
	KTEST_EXPECT_EQ(t, regs[6], 0x3333u);
	KTEST_EXPECT_EQ(t, regs[7], 0x4444u);

	// Each processor answers with its own value.
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		u32 l = 0, h = 0;
		u64 q = 0;
		KTEST_EXPECT_EQ(t, rdmsr_safe_on_cpu(cpu, GS_BASE, &l, &h), 0);
		KTEST_EXPECT_EQ(t, ((u64)h << 32 | l), (u64)__per_cpu_offset[cpu]);
		KTEST_EXPECT_EQ(t, rdmsrl_on_cpu(cpu, GS_BASE, &q), 0);
		KTEST_EXPECT_EQ(t, q, (u64)__per_cpu_offset[cpu]);
		u32 r[8] = {0, GS_BASE, 0, 0, 0, 0, 0, 0};
		KTEST_EXPECT_EQ(t, rdmsr_safe_regs_on_cpu(cpu, r), 0);
	}
	struct msr *msrs = msrs_alloc();
	KTEST_ASSERT_TRUE(t, msrs != nullptr);
	rdmsr_on_cpus(cpu_online_mask, GS_BASE, msrs);
	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, per_cpu_ptr(msrs, cpu)->q, (u64)__per_cpu_offset[cpu]);
	msrs_free(msrs);

	// A processor that is not online never runs the access: the call's error comes back.
	for (cpu = 0; cpu < nr_cpu_ids && cpu_online(cpu); cpu++)
		;
	if (cpu < nr_cpu_ids) {
		u32 l, h, r[8] = {0, GS_BASE, 0, 0, 0, 0, 0, 0};
		KTEST_EXPECT_LT(t, rdmsr_safe_on_cpu(cpu, GS_BASE, &l, &h), 0);
		KTEST_EXPECT_LT(t, wrmsr_safe_on_cpu(cpu, GS_BASE, 0, 0), 0);
		KTEST_EXPECT_LT(t, rdmsr_safe_regs_on_cpu(cpu, r), 0);
	}
	KTEST_EXPECT_EQ(t, wbinvd_on_all_cpus(), 0);
}

KTEST(x86_time, small_routines)
{
	static const struct {
		unsigned int sig, family, model, stepping;
	} sigs[] = {
		{0x00a20f12, 0x19, 0x21, 2}, // base family 15 + extended 10: 25
		{0x000906ea, 6, 0x9e, 0xa},  // family 6 takes the extended model
		{0x00010543, 5, 4, 3},       // family 5 does not
	};
	for (const auto &r : sigs)
		if (x86_family(r.sig) != r.family || x86_model(r.sig) != r.model ||
		    x86_stepping(r.sig) != r.stepping)
			ktest_fail(t, __FILE__, __LINE__, "signature %#x", r.sig);

	static const struct {
		int val, digits;
	} nums[] = {{0, 1}, {9, 1}, {10, 2}, {-15, 3}, {999999, 6}, {2147483647, 10}, {-2147483647, 11}};
	for (const auto &r : nums)
		if (num_digits(r.val) != r.digits)
			ktest_fail(t, __FILE__, __LINE__, "num_digits(%d) = %d", r.val, num_digits(r.val));

	static const u64 words[] = {0, 1, 0xffffffffffffffffULL, 0x8000000000000001ULL,
				    0x123456789abcdef0ULL, 0x00000000ffffffffULL};
	for (u64 w : words) {
		if (__sw_hweight64(w) != (unsigned long)hweight64(w) ||
		    __sw_hweight32((u32)w) != hweight32((u32)w))
			ktest_fail(t, __FILE__, __LINE__, "hweight of %#llx", (unsigned long long)w);
	}

	static const struct {
		const char *line, *opt;
		int pos;
	} bools[] = {
		{"quiet splash", "quiet", 1},
		{"quiet splash", "splash", 7},
		{"quiet splash", "spla", 0},
		{"cart car", "car", 6}, // whole words only
		{nullptr, "quiet", -1},
	};
	for (const auto &r : bools)
		if (cmdline_find_option_bool(r.line, r.opt) != r.pos)
			ktest_fail(t, __FILE__, __LINE__, "'%s' in '%s'", r.opt, r.line ? r.line : "(null)");
	// A line without a terminating zero is read no further than 2048 bytes.
	static char unterminated[2048 + 16];
	memset(unterminated, 'x', sizeof(unterminated));
	memcpy(unterminated + 2048, " opt", 4);
	KTEST_EXPECT_EQ(t, cmdline_find_option_bool(unterminated, "opt"), 0);

	KTEST_EXPECT_NE(t, kaslr_get_random_long(nullptr), kaslr_get_random_long(nullptr));
}

// The TSC adjust checks on a fed register.
namespace {
struct fake_adjust_reg {
	bool present;
	s64 value;
	int writes;
};
fake_adjust_reg adj_reg;
bool fa_has(void) { return adj_reg.present; }
s64 fa_read(void) { return adj_reg.value; }
void fa_write(s64 v)
{
	adj_reg.value = v;
	adj_reg.writes++;
}
const tsc_adjust_hw_ops fake_adjust_hw = {fa_has, fa_read, fa_write};

// The fed register, this processor's record and its package mask for one scope.
class adjust_fixture
{
      public:
	// The register accessors are the whole machine's: the other processors' periodic checks
	// of their own register would go to the fake, so they are stopped meanwhile.
	adjust_fixture()
	    : saved_hw_(tsc_adjust_hw), saved_(*this_cpu_ptr(&tsc_adjust)),
	      saved_async_(tsc_async_resets), saved_mask_(cpu_core_masks[0])
	{
		local_irq_save(flags_);
		tsc_adjust_hw = &fake_adjust_hw;
		adj_reg = {true, 0, 0};
		tsc_async_resets = false;
		cpumask_clear(&cpu_core_masks[0]);
		cpumask_set_cpu(0, &cpu_core_masks[0]);
	}
	~adjust_fixture()
	{
		cpu_core_masks[0] = saved_mask_;
		tsc_async_resets = saved_async_;
		*this_cpu_ptr(&tsc_adjust) = saved_;
		tsc_adjust_hw = saved_hw_;
		local_irq_restore(flags_);
	}
	adjust_fixture(const adjust_fixture &) = delete;
	adjust_fixture &operator=(const adjust_fixture &) = delete;

      private:
	others_stopped others_;
	const tsc_adjust_hw_ops *saved_hw_;
	struct tsc_adjust saved_;
	bool saved_async_;
	struct cpumask saved_mask_;
	unsigned long flags_;
};
} // namespace

KTEST(x86_time, tsc_adjust_at_bring_up)
{
	if (smp_processor_id() != 0)
		return;
	static const struct {
		s64 boot;
		bool bootcpu, async;
		s64 adjusted, reg;
		int writes;
		const char *msg;
	} rows[] = {
		{5000, true, false, 0, 0, 1, "[Firmware Bug]: TSC ADJUST: CPU0: 5000 force to 0"},
		{5000, true, true, 5000, 5000, 0, "TSC ADJUST: CPU0: 5000 NOT forced to 0"},
		{5000, false, false, 5000, 5000, 0, nullptr}, // a later package's first processor
		{0, true, false, 0, 0, 0, nullptr},
	};
	adjust_fixture fx;
	struct tsc_adjust *adj = this_cpu_ptr(&tsc_adjust);

	for (const auto &r : rows) {
		log_watch log;
		adj_reg = {true, r.boot, 0};
		tsc_async_resets = r.async;
		bool synced = tsc_store_and_check_tsc_adjust(r.bootcpu);
		if (synced || adj->bootval != r.boot || adj->adjusted != r.adjusted ||
		    adj_reg.value != r.reg || adj_reg.writes != r.writes ||
		    (r.msg && log.count(r.msg) != 1))
			ktest_fail(t, __FILE__, __LINE__, "boot value %lld (boot cpu %d, async %d)",
				   (long long)r.boot, r.bootcpu, r.async);
	}
	adj_reg.present = false;
	KTEST_EXPECT_FALSE(t, tsc_store_and_check_tsc_adjust(true));

	// A second processor of the package takes the first one's adjusted value, and the
	// firmware-bug line comes once however many differ.
	if (nr_cpu_ids > 1 && cpu_possible(1)) {
		struct tsc_adjust *ref = per_cpu_ptr(&tsc_adjust, 1);
		struct tsc_adjust saved_ref = *ref;
		ref->bootval = 100;
		ref->adjusted = 0;
		cpumask_set_cpu(1, &cpu_core_masks[0]);
		log_watch log;
		static const s64 boots[] = {300, 400};
		for (s64 boot : boots) {
			adj_reg = {true, boot, 0};
			KTEST_EXPECT_TRUE(t, tsc_store_and_check_tsc_adjust(false));
			KTEST_EXPECT_EQ(t, adj->adjusted, 0LL);
			KTEST_EXPECT_EQ(t, adj_reg.value, 0LL);
		}
		KTEST_EXPECT_LE(t, log.count("TSC ADJUST differs within socket(s), fixing all errors"), 1);
		*ref = saved_ref;
	}
}

KTEST(x86_time, tsc_adjust_restored)
{
	adjust_fixture fx;
	struct tsc_adjust *adj = this_cpu_ptr(&tsc_adjust);
	if (check_tsc_unstable())
		return;
	*adj = {0, 0, jiffies - 1, false};

	// Firmware moved the register: restored, with one warning per processor.
	log_watch log;
	adj_reg.value = 777;
	KTEST_EXPECT_TRUE(t, tsc_verify_tsc_adjust(false));
	KTEST_EXPECT_EQ(t, adj_reg.value, 0LL);
	KTEST_EXPECT_EQ(t, log.count("TSC ADJUST differs: CPU0 0 --> 777. Restoring"), 1);
	// Not again before the next check is due.
	adj_reg.value = 778;
	KTEST_EXPECT_FALSE(t, tsc_verify_tsc_adjust(false));
	adj->nextcheck = jiffies - 1;
	KTEST_EXPECT_TRUE(t, tsc_verify_tsc_adjust(false));
	KTEST_EXPECT_EQ(t, log.count("TSC ADJUST differs: CPU0 0 --> 778"), 0);
	// A resume checks at once and always warns.
	adj_reg.value = 779;
	KTEST_EXPECT_TRUE(t, tsc_verify_tsc_adjust(true));
	KTEST_EXPECT_EQ(t, log.count("TSC ADJUST differs: CPU0 0 --> 779. Restoring"), 1);
	KTEST_EXPECT_FALSE(t, tsc_verify_tsc_adjust(true));
	adj_reg.present = false;
	adj_reg.value = 5;
	KTEST_EXPECT_FALSE(t, tsc_verify_tsc_adjust(true));
}

KTEST(x86_time, paravirt_defaults)
{
	KTEST_EXPECT_STREQ(t, pv_info.name, "bare hardware");
	KTEST_EXPECT_TRUE(t, pv_ops.cpu.io_delay == native_io_delay);
	KTEST_EXPECT_TRUE(t, pv_ops.irq.safe_halt == pv_native_safe_halt);
	KTEST_EXPECT_TRUE(t, pv_ops.mmu.flush_tlb_user == native_flush_tlb_local);
	KTEST_EXPECT_TRUE(t, pv_ops.mmu.flush_tlb_kernel == native_flush_tlb_global);
	KTEST_EXPECT_EQ(t, native_steal_clock(0), 0ULL);
	KTEST_EXPECT_EQ(t, pv_steal_clock(1), 0ULL);

	log_watch log;
	default_banner();
	KTEST_EXPECT_EQ(t, log.count("Booting paravirtualized kernel on bare hardware"), 1);

	// The scheduler clock follows the installed operation.
	sched_clock_fn saved = pv_sched_clock;
	paravirt_set_sched_clock([]() -> u64 { return 4242; });
	KTEST_EXPECT_EQ(t, sched_clock(), 4242ULL);
	paravirt_set_sched_clock(saved);
	KTEST_EXPECT_TRUE(t, using_native_sched_clock());
}

namespace {

// An 8-channel block whose channels 2 to 7 can deliver MSI, in place of the machine's;
// the processor's always-running APIC timer hidden. Everything made is given back.
struct hpet_msi_block {
	struct hpet_base saved = hpet_base;
	struct hpet_channel channels[8] = {};
	bool arat = boot_cpu_has(X86_FEATURE_ARAT);

	hpet_msi_block()
	{
		for (unsigned int i = 0; i < 8; i++) {
			channels[i].num = i;
			channels[i].mode = i < 2 ? HPET_MODE_LEGACY : HPET_MODE_UNUSED;
			channels[i].boot_cfg = i < 2 ? 0 : HPET_TN_FSB_CAP;
		}
		hpet_base.nr_channels = 8;
		hpet_base.channels = channels;
		set_arat(false);
	}
	~hpet_msi_block()
	{
		for (auto &hc : channels) {
			if (hc.mode == HPET_MODE_CLOCKEVT)
				irq_domain_free_irqs(hc.irq, 1);
		}
		if (hpet_domain) {
			void *info = hpet_domain->host_data;
			struct fwnode_handle *fn = hpet_domain->fwnode;
			irq_domain_remove(hpet_domain);
			irq_domain_free_fwnode(fn);
			kfree(info);
			hpet_domain = nullptr;
		}
		hpet_base = saved;
		set_arat(arat);
	}
	static void set_arat(bool on)
	{
		u32 bit = 1U << (X86_FEATURE_ARAT % 32);
		if (on)
			boot_cpu_data.x86_capability[X86_FEATURE_ARAT / 32] |= bit;
		else
			boot_cpu_data.x86_capability[X86_FEATURE_ARAT / 32] &= ~bit;
	}
};

} // namespace

KTEST(x86_time, hpet_msi_channels_for_each_possible_cpu)
{
	KTEST_ASSERT_TRUE(t, hpet_domain == nullptr);
	{
		// An always-running APIC timer, or MSI turned off: no channel is taken.
		hpet_msi_block block;
		hpet_msi_block::set_arat(true);
		hpet_select_clockevents();
		KTEST_EXPECT_EQ(t, hpet_base.nr_clockevents, 0U);
		hpet_msi_block::set_arat(false);
		hpet_msi_disable = true;
		hpet_select_clockevents();
		hpet_msi_disable = false;
		KTEST_EXPECT_EQ(t, hpet_base.nr_clockevents, 0U);
		KTEST_EXPECT_TRUE(t, hpet_domain == nullptr);
	}

	hpet_msi_block block;
	log_watch log;
	hpet_select_clockevents();
	unsigned int want = min(6U, num_possible_cpus());
	KTEST_EXPECT_EQ(t, hpet_base.nr_clockevents, want);
	char line[64];
	snprintf(line, sizeof(line), "hpet: 8 channels of %u reserved for per-cpu timers", want);
	KTEST_EXPECT_EQ(t, log.count(line), 1);
	KTEST_ASSERT_TRUE(t, hpet_domain != nullptr);
	KTEST_EXPECT_TRUE(t, hpet_domain->parent == x86_vector_domain);
	KTEST_EXPECT_TRUE(t, hpet_domain->flags & IRQ_DOMAIN_FLAG_MSI);
	KTEST_EXPECT_EQ(t, (long)msi_get_domain_info(hpet_domain)->data, (long)hpet_blockid);

	for (unsigned int i = 0; i < 8; i++) {
		struct hpet_channel *hc = &block.channels[i];
		bool taken = i >= 2 && i < 2 + want;
		KTEST_EXPECT_EQ(t, hc->mode, taken ? HPET_MODE_CLOCKEVT : (i < 2 ? HPET_MODE_LEGACY : HPET_MODE_UNUSED));
		if (!taken)
			continue;
		char name[10];
		snprintf(name, sizeof(name), "hpet%u", i);
		KTEST_EXPECT_STREQ(t, hc->name, name);
		struct irq_data *irqd = irq_get_irq_data(hc->irq);
		KTEST_ASSERT_TRUE(t, irqd != nullptr);
		KTEST_EXPECT_TRUE(t, irqd->domain == hpet_domain);
		KTEST_EXPECT_EQ(t, irqd->hwirq, (unsigned long)i);
		KTEST_EXPECT_STREQ(t, irqd->chip->name, "HPET-MSI");
		KTEST_EXPECT_TRUE(t, irqd->common->handler_data == hc);
		KTEST_EXPECT_TRUE(t, irq_check_status_bit(hc->irq, IRQ_MOVE_PCNTXT));
	}

	// Activation writes the vector domain's message into channel 2's route registers;
	// unmasking turns on the channel and its message delivery.
	struct irq_data *irqd = irq_get_irq_data(block.channels[2].irq);
	{
		hpet_block_swap regs;
		KTEST_ASSERT_EQ(t, irq_domain_activate_irq(irqd, false), 0);
		struct irq_cfg *cfg = irqd_cfg(irqd);
		KTEST_EXPECT_EQ(t, hpet_block_swap::reg(HPET_Tn_ROUTE(2)) & 0xff, cfg->vector);
		KTEST_EXPECT_EQ(t, hpet_block_swap::reg(HPET_Tn_ROUTE(2) + 4) & 0xfff00000, 0xfee00000U);
		irqd->chip->irq_unmask(irqd);
		KTEST_EXPECT_EQ(t, hpet_block_swap::reg(HPET_Tn_CFG(2)) & (HPET_TN_ENABLE | HPET_TN_FSB),
				(u32)(HPET_TN_ENABLE | HPET_TN_FSB));
		irqd->chip->irq_mask(irqd);
		KTEST_EXPECT_EQ(t, hpet_block_swap::reg(HPET_Tn_CFG(2)) & (HPET_TN_ENABLE | HPET_TN_FSB), 0U);
		irq_domain_deactivate_irq(irqd);
		KTEST_EXPECT_EQ(t, hpet_block_swap::reg(HPET_Tn_ROUTE(2)), 0U);
	}
	// A processor without a channel has nothing to give back.
	KTEST_EXPECT_EQ(t, hpet_cpuhp_dead(0), 0);
}
