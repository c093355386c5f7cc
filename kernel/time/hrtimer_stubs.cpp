// Stubs standing in until high-resolution timers are built: no hrtimer exists, so there is
// nothing to run, reprogram or tell of a clock change, and a high-resolution sleep ends at
// once as if its time had passed.
#include <orvex/clockchips.h>
#include <orvex/ktime.h>
#include <orvex/sched.h>

extern "C" {

void hrtimers_init(void) {}
void hrtimer_run_queues(void) {}
void clock_was_set(unsigned int) {}
void clock_was_set_delayed(void) {}
void hrtimers_resume_local(void) {}
void hrtimer_interrupt(struct clock_event_device *) {}
u64 hrtimer_get_next_event(void) { return (u64)KTIME_MAX; }
int schedule_hrtimeout_range(ktime_t *, u64, int)
{
	__atomic_store_n(&get_current()->__state, 0U, __ATOMIC_SEQ_CST);
	return 0;
}

} // extern "C"
