// Broken-down calendar time as real-time clocks report it.
#pragma once

struct rtc_time {
	int tm_sec, tm_min, tm_hour;
	int tm_mday;
	int tm_mon;  // 0 to 11
	int tm_year; // years since 1900
	int tm_wday, tm_yday, tm_isdst;
};
