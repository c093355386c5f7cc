// The time records of the system-call interface.
#pragma once
#include <orvex/types.h>

struct __kernel_timespec {
	s64 tv_sec;
	long long tv_nsec;
};
static_assert(sizeof(struct __kernel_timespec) == 16);
