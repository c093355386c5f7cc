// Stubs standing in until tickless idle and the high-resolution tick are built: the tick
// stays periodic, so nothing re-evaluates a switch to one-shot mode.
extern "C" {

void tick_oneshot_notify(void) {}
void tick_clock_notify(void) {}
void tick_sched_timer_dying(int) {}
bool tick_nohz_active;

} // extern "C"
