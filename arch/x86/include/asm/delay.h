// Busy-wait delays and the choice of their time source.
#pragma once
#include <orvex/types.h>

__BEGIN_DECLS
void __delay(unsigned long loops);
void __const_udelay(unsigned long xloops);
void __udelay(unsigned long usecs);
void __ndelay(unsigned long nsecs);
// Stores the time-stamp counter and returns 0 while delays run on it; -1 otherwise.
int read_current_timer(unsigned long *timer_val);
void use_tsc_delay(void);
void use_tpause_delay(void);
void use_mwaitx_delay(void);
// True while the raw delay is still the counting loop.
bool delay_uses_loop(void);
__END_DECLS
