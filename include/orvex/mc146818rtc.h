// The MC146818-compatible battery-backed clock: its registers and the library that reads
// and sets the time between its updates.
#pragma once
#include <orvex/types.h>
#include <orvex/rtc.h>
#include <orvex/spinlock_types.h>

#define RTC_SECONDS 0
#define RTC_SECONDS_ALARM 1
#define RTC_MINUTES 2
#define RTC_MINUTES_ALARM 3
#define RTC_HOURS 4
#define RTC_HOURS_ALARM 5
#define RTC_DAY_OF_MONTH 7
#define RTC_MONTH 8
#define RTC_YEAR 9
#define RTC_REG_A 10
#define RTC_REG_B 11
#define RTC_REG_C 12
#define RTC_REG_D 13
#define RTC_UIP 0x80
#define RTC_DIV_CTL 0x70
#define RTC_SET 0x80
#define RTC_AMD_BANK_SELECT 0x10

__BEGIN_DECLS
// Serialises every access sequence to the chip's index and data ports.
extern raw_spinlock_t rtc_lock;
// Runs callback(seconds, param) at a moment when no update is in progress, under
// rtc_lock; true on success, false when none came within timeout milliseconds.
bool mc146818_avoid_UIP(void (*callback)(unsigned char seconds, void *param),
			int timeout, void *param);
bool mc146818_does_rtc_work(void);
// 0, or -ETIMEDOUT with tm zeroed.
int mc146818_get_time(struct rtc_time *tm, int timeout);
// 0, or -EINVAL for a year the chip cannot hold.
int mc146818_set_time(struct rtc_time *tm);
// The firmware's century register index, 0 when there is none.
u8 mc146818_century_index(void);

int rtc_month_days(unsigned int month, unsigned int year);
int rtc_valid_tm(struct rtc_time *tm);
__END_DECLS
