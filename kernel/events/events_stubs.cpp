// Stubs standing in until performance events are built.
#include <orvex/types.h>

extern "C" {

void perf_event_init(void) {}

} // extern "C"
