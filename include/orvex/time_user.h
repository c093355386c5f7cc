// Time records copied to and from user space.
#pragma once
#include <orvex/ktime.h>
#include <orvex/uaccess.h>
#include <uapi/posix_timers.h>
#include <uapi/time_types.h>

__BEGIN_DECLS
// 0 or -EFAULT.
int get_timespec64(struct timespec64 *ts, user_ptr<const struct __kernel_timespec> uts);
int put_timespec64(const struct timespec64 *ts, user_ptr<struct __kernel_timespec> uts);
int get_itimerspec64(struct itimerspec64 *it, user_ptr<const struct __kernel_itimerspec> uit);
int put_itimerspec64(const struct itimerspec64 *it, user_ptr<struct __kernel_itimerspec> uit);
__END_DECLS
