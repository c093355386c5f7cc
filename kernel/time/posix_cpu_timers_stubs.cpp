// Stubs standing in until CPU-time clocks and timers are built: no task has a CPU-time
// timer, so the tick finds none expired.
extern "C" {

void run_posix_cpu_timers(void) {}
void posix_cputimers_init_work(void) {}

} // extern "C"
