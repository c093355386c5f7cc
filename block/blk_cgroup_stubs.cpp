// Stub standing in until block control groups are built: no task is throttled.
extern "C" {

void blkcg_maybe_throttle_current(void) {}

} // extern "C"
