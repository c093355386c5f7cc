// The records of the process clock and timer calls.
#pragma once
#include <orvex/types.h>
#include <uapi/time_types.h>

typedef int __kernel_timer_t;
typedef int __kernel_clockid_t;

union sigval {
	int sival_int;
	unsigned long sival_ptr;
};

// What a timer does on expiry (the timer_create argument).
struct sigevent {
	union sigval sigev_value;
	int sigev_signo;
	int sigev_notify;
	union {
		int _pad[12];
		int _tid; // the target thread of SIGEV_THREAD_ID
		struct {
			unsigned long _function;
			unsigned long _attribute;
		} _sigev_thread;
	} _sigev_un;
};

// The 64-bit interval-timer record: microsecond timevals.
struct __kernel_old_itimerval {
	struct {
		s64 tv_sec;
		s64 tv_usec;
	} it_interval, it_value;
};

// The clock-adjustment record; its fields are read by the clock-discipline calls.
struct __kernel_timex {
	unsigned int modes;
	int _pad0;
	long long fields[25];
};
