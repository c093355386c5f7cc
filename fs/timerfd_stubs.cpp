// Stubs standing in until timer files are built: no timer file exists, so none has to be
// told that the clock was set.
extern "C" {

void timerfd_clock_was_set(void) {}

} // extern "C"
