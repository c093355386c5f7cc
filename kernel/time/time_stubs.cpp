// Stubs standing in until the tick, the timer wheel, high-resolution timers and timekeeping
// are built: no clock runs, so the monotonic and real times read 0.
#include <orvex/types.h>

extern "C" {

void tick_init(void) {}
void init_timers(void) {}
void hrtimers_init(void) {}
void timekeeping_init(void) {}
s64 ktime_get(void) { return 0; }
s64 ktime_get_real(void) { return 0; }
int register_refined_jiffies(long) { return 0; }
// No tick is stopped in idle, so none has to catch up or be re-evaluated.
void tick_irq_enter(void) {}
void tick_nohz_irq_exit(void) {}
// The tick is never stopped.
bool tick_nohz_tick_stopped(void) { return false; }

// No clock-event device: the tick cannot be switched to broadcast mode.
void tick_broadcast_control(int) {}

} // extern "C"
