// The MC146818 library: reading and setting the clock between its once-a-second updates.
// The chip's values are taken as BCD on this platform whatever its data-mode bit says.
#include <acpi/acpixf.h>
#include <asm/mc146818rtc.h>
#include <asm/delay.h>
#include <asm/processor.h>
#include <orvex/errno.h>
#include <orvex/math.h>
#include <orvex/mc146818rtc.h>
#include <orvex/printk.h>
#include <orvex/spinlock.h>

namespace {

struct get_time_param {
	struct rtc_time *time;
	unsigned char ctrl;
	unsigned char century;
};

void get_time_callback(unsigned char seconds, void *param_in)
{
	struct get_time_param *p = static_cast<struct get_time_param *>(param_in);
	u8 century = mc146818_century_index();

	p->time->tm_sec = seconds;
	p->time->tm_min = rtc_cmos_read(RTC_MINUTES);
	p->time->tm_hour = rtc_cmos_read(RTC_HOURS);
	p->time->tm_mday = rtc_cmos_read(RTC_DAY_OF_MONTH);
	p->time->tm_mon = rtc_cmos_read(RTC_MONTH);
	p->time->tm_year = rtc_cmos_read(RTC_YEAR);
	p->century = century ? rtc_cmos_read(century) : 0;
	p->ctrl = rtc_cmos_read(RTC_REG_B);
}

enum uip_state { UIP_SETTLED, UIP_IN_PROGRESS, UIP_SECOND_CHANGED };

// Whether the clock is between updates with the seconds read still current.
enum uip_state uip_check(unsigned char seconds)
{
	if (rtc_cmos_read(RTC_REG_A) & RTC_UIP)
		return UIP_IN_PROGRESS;
	if (seconds != rtc_cmos_read(RTC_SECONDS))
		return UIP_SECOND_CHANGED;
	return UIP_SETTLED;
}

bool is_leap_year(unsigned int year) { return (!(year % 4) && (year % 100)) || !(year % 400); }

} // namespace

extern "C" {

DEFINE_RAW_SPINLOCK(rtc_lock);

// The firmware names the century register from FADT revision 3 on.
u8 mc146818_century_index(void)
{
	return acpi_gbl_FADT.header.revision >= 3 ? acpi_gbl_FADT.century : 0;
}

bool mc146818_avoid_UIP(void (*callback)(unsigned char seconds, void *param), int timeout,
			void *param)
{
	for (int i = 0; i / 10 < timeout; i++) {
		unsigned long flags;

		raw_spin_lock_irqsave(&rtc_lock, flags);
		// The seconds are read before UIP is looked at: an interruption after the check
		// cannot hide an update then.
		unsigned char seconds = rtc_cmos_read(RTC_SECONDS);
		enum uip_state st = uip_check(seconds);
		if (st == UIP_SETTLED) {
			if (callback)
				callback(seconds, param);
			st = uip_check(seconds);
		}
		raw_spin_unlock_irqrestore(&rtc_lock, flags);
		if (st == UIP_IN_PROGRESS)
			__udelay(100);
		if (st != UIP_SETTLED)
			continue;
		if (i / 10 >= 100)
			pr_warn("Reading current time from RTC took around %li ms\n", (long)(i / 10));
		return true;
	}
	return false;
}

bool mc146818_does_rtc_work(void) { return mc146818_avoid_UIP(nullptr, 1000, nullptr); }

int mc146818_get_time(struct rtc_time *time, int timeout)
{
	struct get_time_param p = {time, 0, 0};

	if (!mc146818_avoid_UIP(get_time_callback, timeout, &p)) {
		*time = {};
		return -ETIMEDOUT;
	}
	time->tm_sec = (int)_bcd2bin((unsigned char)time->tm_sec);
	time->tm_min = (int)_bcd2bin((unsigned char)time->tm_min);
	time->tm_hour = (int)_bcd2bin((unsigned char)time->tm_hour);
	time->tm_mday = (int)_bcd2bin((unsigned char)time->tm_mday);
	time->tm_mon = (int)_bcd2bin((unsigned char)time->tm_mon);
	time->tm_year = (int)_bcd2bin((unsigned char)time->tm_year);
	unsigned int century = _bcd2bin(p.century);

	if (century > 19)
		time->tm_year += (int)(century - 19) * 100;
	// Two-digit years 00 to 69 are 2000 to 2069.
	if (time->tm_year <= 69)
		time->tm_year += 100;
	time->tm_mon -= 1;
	return 0;
}

int mc146818_set_time(struct rtc_time *time)
{
	unsigned int yrs = (unsigned int)time->tm_year;
	unsigned char century = 0;
	u8 century_reg = mc146818_century_index();

	if (yrs > 255)
		return -EINVAL;
	if (century_reg) {
		century = (unsigned char)((yrs + 1900) / 100);
		yrs %= 100;
	} else {
		if (yrs > 169)
			return -EINVAL;
		if (yrs >= 100)
			yrs -= 100;
	}
	unsigned char sec = _bin2bcd((unsigned int)time->tm_sec);
	unsigned char min = _bin2bcd((unsigned int)time->tm_min);
	unsigned char hrs = _bin2bcd((unsigned int)time->tm_hour);
	unsigned char day = _bin2bcd((unsigned int)time->tm_mday);
	unsigned char mon = _bin2bcd((unsigned int)time->tm_mon + 1);
	unsigned char yr = _bin2bcd(yrs);
	century = _bin2bcd(century);

	raw_spin_irqsave_guard guard(&rtc_lock);
	unsigned char save_control = rtc_cmos_read(RTC_REG_B);
	rtc_cmos_write(save_control | RTC_SET, RTC_REG_B);
	unsigned char save_freq_select = rtc_cmos_read(RTC_REG_A);
	u8 vendor = boot_cpu_data.x86_vendor;
	if (vendor == X86_VENDOR_AMD || vendor == X86_VENDOR_HYGON)
		rtc_cmos_write(save_freq_select & ~RTC_AMD_BANK_SELECT, RTC_REG_A);
	else
		rtc_cmos_write(save_freq_select | RTC_DIV_CTL, RTC_REG_A);
	rtc_cmos_write(yr, RTC_YEAR);
	rtc_cmos_write(mon, RTC_MONTH);
	rtc_cmos_write(day, RTC_DAY_OF_MONTH);
	rtc_cmos_write(hrs, RTC_HOURS);
	rtc_cmos_write(min, RTC_MINUTES);
	rtc_cmos_write(sec, RTC_SECONDS);
	if (century_reg)
		rtc_cmos_write(century, century_reg);
	rtc_cmos_write(save_control, RTC_REG_B);
	rtc_cmos_write(save_freq_select, RTC_REG_A);
	return 0;
}

int rtc_month_days(unsigned int month, unsigned int year)
{
	static const unsigned char days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	return days[month] + (is_leap_year(year) && month == 1);
}

int rtc_valid_tm(struct rtc_time *tm)
{
	if (tm->tm_year < 70 || tm->tm_year > 2147483647 - 1900 || (unsigned int)tm->tm_mon >= 12 ||
	    tm->tm_mday < 1 ||
	    tm->tm_mday > rtc_month_days((unsigned int)tm->tm_mon, (unsigned int)tm->tm_year + 1900) ||
	    (unsigned int)tm->tm_hour >= 24 || (unsigned int)tm->tm_min >= 60 ||
	    (unsigned int)tm->tm_sec >= 60)
		return -EINVAL;
	return 0;
}

} // extern "C"
