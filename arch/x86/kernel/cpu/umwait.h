// UMWAIT/TPAUSE control: the system-wide UMWAIT_CONTROL value and its control files' text.
#pragma once
#include <orvex/types.h>

__BEGIN_DECLS
extern u32 umwait_control_cached;
extern u32 orig_umwait_control_cached;
int umwait_init(void);
// "enable_c02": 1 when C0.2 is allowed; writes take the boolean forms.
ssize_t umwait_enable_c02_show(char *buf);
ssize_t umwait_enable_c02_store(const char *buf, size_t count);
// "max_time": the longest wait in TSC cycles (a multiple of 4; 0 means no limit).
ssize_t umwait_max_time_show(char *buf);
ssize_t umwait_max_time_store(const char *buf, size_t count);
__END_DECLS
