// The ACPI power-management timer: a 24-bit counter at 3,579,545 Hz read from one I/O port,
// as clock source "acpi_pm" once it has shown that it counts and never runs backwards, and
// as the verified reference reader of the boot calibrations.
#include <asm/delay.h>
#include <asm/legacy_io.h>
#include <asm/tsc.h>
#include <orvex/acpi_pmtmr.h>
#include <orvex/clocksource.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/printk.h>

namespace {

void (*suspend_resume_callback)(void *data, bool suspend);
void *suspend_resume_cb_data;

u32 read_pmtmr(void) { return acpi_pm_io->inl((u16)pmtmr_ioport) & ACPI_PM_MASK; }

u64 acpi_pm_read(struct clocksource *) { return read_pmtmr(); }

// Some chipsets latch the counter badly: a read may return garbage between two good ones.
// Three reads in a row must be in order (modulo the wrap).
u64 acpi_pm_read_slow(struct clocksource *) { return acpi_pm_read_verified(); }

void acpi_pm_suspend(struct clocksource *)
{
	if (suspend_resume_callback)
		suspend_resume_callback(suspend_resume_cb_data, true);
}

void acpi_pm_resume(struct clocksource *)
{
	if (suspend_resume_callback)
		suspend_resume_callback(suspend_resume_cb_data, false);
}

int acpi_pm_good_setup(char *)
{
	acpi_pm_good = 1;
	return 1;
}
__setup("acpi_pm_good", acpi_pm_good_setup);
__setup("pmtmr=", parse_pmtmr);

void acpi_pm_need_workaround(void)
{
	clocksource_acpi_pm.read = acpi_pm_read_slow;
	clocksource_acpi_pm.rating = 120;
}

} // namespace

// The counting and monotonicity checks: 0, -EINVAL when the counter ran backwards, -ENODEV
// when it did not move.
int acpi_pm_verify(void)
{
	for (int j = 0; j < 10; j++) {
		__udelay(100 * (unsigned long)j);
		u64 value1 = clocksource_acpi_pm.read(&clocksource_acpi_pm), value2 = value1;
		int i;
		for (i = 0; i < 10000; i++) {
			value2 = clocksource_acpi_pm.read(&clocksource_acpi_pm);
			if (value2 == value1)
				continue;
			if (value2 > value1)
				break;
			if (value2 < value1 && value2 < 0xfff)
				break;
			pr_info("PM-Timer had inconsistent results: %#llx, %#llx - aborting.\n",
				(unsigned long long)value1, (unsigned long long)value2);
			return -EINVAL;
		}
		if (i == 10000) {
			pr_info("PM-Timer failed consistency check  (%#llx) - aborting.\n",
				(unsigned long long)value1);
			return -ENODEV;
		}
	}
	return 0;
}

u32 acpi_pm_ref_read(void) { return pmtmr_ioport ? acpi_pm_read_verified() : 0; }

extern "C" {

u32 pmtmr_ioport;
int acpi_pm_good;
constinit const struct legacy_io_ops *acpi_pm_io = &legacy_native_io;

constinit struct clocksource clocksource_acpi_pm = {
	.read = acpi_pm_read,
	.mask = CLOCKSOURCE_MASK(24),
	.name = "acpi_pm",
	.rating = 200,
	.flags = CS_FLAG_CONTINUOUS,
	.suspend = acpi_pm_suspend,
	.resume = acpi_pm_resume,
};

u32 acpi_pm_read_verified(void)
{
	u32 v1, v2, v3;

	do {
		v1 = read_pmtmr();
		v2 = read_pmtmr();
		v3 = read_pmtmr();
	} while ((v1 > v2 && v1 < v3) || (v2 > v3 && v2 < v1) || (v3 > v1 && v3 < v2));
	return v2;
}

void acpi_pm_check_chipset(u16 vendor, u16 device, u8 revision)
{
	if (acpi_pm_good)
		return;
	if (vendor == 0x8086 && device == 0x7113) {
		if (revision >= 3)
			return;
		pr_warn("* Found PM-Timer Bug on the chipset. Due to workarounds for a bug,\n"
			"* this clock source is slow. Consider trying other clock sources\n");
	} else if ((vendor == 0x8086 && device == 0x24c0) || (vendor == 0x1166 && device == 0x0009)) {
		pr_warn("* The chipset may have PM-Timer Bug. Due to workarounds for a bug,\n"
			"* this clock source is slow. If you are sure your timer does not have\n"
			"* this bug, please use \"acpi_pm_good\" to disable the workaround\n");
	} else {
		return;
	}
	acpi_pm_need_workaround();
}

int init_acpi_pm_clocksource(void)
{
	if (!pmtmr_ioport)
		return -ENODEV;
	int ret = acpi_pm_verify();
	if (ret) {
		pmtmr_ioport = 0;
		return ret;
	}
	if (tsc_clocksource_watchdog_disabled())
		clocksource_acpi_pm.flags |= CS_FLAG_MUST_VERIFY;
	return clocksource_register_hz(&clocksource_acpi_pm, PMTMR_TICKS_PER_SEC);
}
fs_initcall(init_acpi_pm_clocksource);

int parse_pmtmr(char *arg)
{
	unsigned int base;

	if (kstrtouint(arg, 16, &base)) {
		pr_warn("PMTMR: invalid 'pmtmr=' value: '%s'\n", arg);
		return 1;
	}
	pr_info("PMTMR IOPort override: 0x%04x -> 0x%04x\n", pmtmr_ioport, base);
	pmtmr_ioport = base;
	return 1;
}

void acpi_pmtmr_register_suspend_resume_callback(void (*cb)(void *data, bool suspend), void *data)
{
	suspend_resume_callback = cb;
	suspend_resume_cb_data = data;
}

void acpi_pmtmr_unregister_suspend_resume_callback(void)
{
	suspend_resume_callback = nullptr;
	suspend_resume_cb_data = nullptr;
}

} // extern "C"
