// Stub standing in until the scheduler and its timers are built: there is nothing else to
// run, so a short sleep returns at once with no time left.
extern "C" {

long schedule_timeout_uninterruptible(long) { return 0; }
long schedule_timeout(long) { return 0; }

} // extern "C"
