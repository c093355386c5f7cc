// The PC's battery-backed clock as the wall-clock source at boot and its update from the
// running time: the CMOS index and data ports and the platform's get and set operations.
#include <asm/legacy_io.h>
#include <asm/mc146818rtc.h>
#include <asm/x86_init.h>
#include <orvex/errno.h>
#include <orvex/ktime.h>
#include <orvex/mc146818rtc.h>
#include <orvex/printk.h>

extern "C" {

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
