// Stub standing in until the timer list dump is built: there are no timers to list.
extern "C" void sysrq_timer_list_show(void) {}
