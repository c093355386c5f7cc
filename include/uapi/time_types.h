// The time records of the system-call interface.
#pragma once
#include <orvex/types.h>

struct __kernel_timespec {
	s64 tv_sec;
	long long tv_nsec;
};
static_assert(sizeof(struct __kernel_timespec) == 16);

struct __kernel_itimerspec {
	struct __kernel_timespec it_interval;
	struct __kernel_timespec it_value;
};
static_assert(sizeof(struct __kernel_itimerspec) == 32);
