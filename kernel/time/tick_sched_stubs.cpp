// Stubs standing in until tickless idle and the high-resolution tick are built: the tick
// stays periodic, so nothing re-evaluates a switch to one-shot mode.
extern "C" {

void tick_oneshot_notify(void) {}
void tick_clock_notify(void) {}
void tick_sched_timer_dying(int) {}
bool tick_nohz_active;
// No tick is stopped in idle, so none has to catch up on interrupt entry or be re-evaluated
// on interrupt exit.
void tick_irq_enter(void) {}
void tick_nohz_irq_exit(void) {}
// The tick never stops.
bool tick_nohz_tick_stopped(void) { return false; }

} // extern "C"
