// The PC's battery-backed clock as the wall-clock source at boot and its update from the
// running time: the CMOS index and data ports, the platform's get and set operations, and
// the platform device the CMOS RTC driver binds when no PnP device describes the chip.
#include <asm/legacy_io.h>
#include <asm/mc146818rtc.h>
#include <asm/x86_init.h>
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/ioport.h>
#include <orvex/ktime.h>
#include <orvex/mc146818rtc.h>
#include <orvex/platform_device.h>
#include <orvex/pnp.h>
#include <orvex/printk.h>

namespace {

constexpr unsigned int RTC_IRQ = 8;

struct resource rtc_resources[] = {
	{ RTC_PORT_INDEX, RTC_PORT_DATA, nullptr, IORESOURCE_IO, 0, nullptr, nullptr, nullptr },
	{ RTC_IRQ, RTC_IRQ, nullptr, IORESOURCE_IRQ, 0, nullptr, nullptr, nullptr },
};

struct platform_device rtc_device = [] {
	struct platform_device d = {};
	d.name = "rtc_cmos";
	d.id = PLATFORM_DEVID_NONE;
	d.num_resources = ARRAY_SIZE(rtc_resources);
	d.resource = rtc_resources;
	return d;
}();

// The ids under which firmware describes a CMOS-compatible clock as a PnP device.
constexpr const char *rtc_pnp_ids[] = { "PNP0b00", "PNP0b01", "PNP0b02" };

} // namespace

extern "C" {

// The RTC's platform device, unless a PnP device already describes the chip (the PnP driver
// then binds it) or the platform has no legacy RTC.
int add_rtc_cmos(void)
{
	for (const char *id : rtc_pnp_ids)
		if (pnp_device_with_id(id))
			return 0;
	if (!x86_platform.legacy.rtc)
		return -ENODEV;

	int ret = platform_device_register(&rtc_device);
	if (ret)
		return ret;
	dev_info(&rtc_device.dev, "registered platform RTC device (no PNP device found)\n");
	return 0;
}
device_initcall(add_rtc_cmos);

constinit const struct legacy_io_ops *rtc_cmos_io = &legacy_native_io;

unsigned char rtc_cmos_read(unsigned char addr)
{
	rtc_cmos_io->outb(addr, RTC_PORT_INDEX);
	return rtc_cmos_io->inb(RTC_PORT_DATA);
}

void rtc_cmos_write(unsigned char val, unsigned char addr)
{
	rtc_cmos_io->outb(addr, RTC_PORT_INDEX);
	rtc_cmos_io->outb(val, RTC_PORT_DATA);
}

void mach_get_cmos_time(struct timespec64 *now)
{
	struct rtc_time tm;

	if (mc146818_get_time(&tm, 1000)) {
		pr_err("Unable to read current time from RTC\n");
		now->tv_sec = now->tv_nsec = 0;
		return;
	}
	now->tv_sec = mktime64((unsigned int)tm.tm_year + 1900, (unsigned int)tm.tm_mon + 1,
			       (unsigned int)tm.tm_mday, (unsigned int)tm.tm_hour,
			       (unsigned int)tm.tm_min, (unsigned int)tm.tm_sec);
	now->tv_nsec = 0;
}

int mach_set_cmos_time(const struct timespec64 *now)
{
	struct tm t;
	struct rtc_time tm = {};

	time64_to_tm(now->tv_sec, 0, &t);
	tm.tm_sec = t.tm_sec;
	tm.tm_min = t.tm_min;
	tm.tm_hour = t.tm_hour;
	tm.tm_mday = t.tm_mday;
	tm.tm_mon = t.tm_mon;
	tm.tm_year = t.tm_year > 0x7fffffff || t.tm_year < 0 ? -1 : (int)t.tm_year;
	tm.tm_wday = t.tm_wday;
	tm.tm_yday = t.tm_yday;
	if (rtc_valid_tm(&tm)) {
		pr_err("%s: Invalid RTC value: write of %llx to RTC failed\n", "mach_set_cmos_time",
		       (unsigned long long)now->tv_sec);
		return -EINVAL;
	}
	int retval = mc146818_set_time(&tm);
	if (retval)
		pr_err("%s: RTC write failed with error %d\n", "mach_set_cmos_time", retval);
	return retval;
}

void read_persistent_clock64(struct timespec64 *ts)
{
	x86_platform.get_wallclock(ts);
}

int update_persistent_clock64(struct timespec64 now)
{
	return x86_platform.set_wallclock(&now);
}

} // extern "C"
