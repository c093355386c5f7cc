// Stubs standing in until performance events are built.
#include <orvex/types.h>

struct pt_regs;

extern "C" {

void perf_event_init(void) {}
// No software event is counted.
void perf_sw_event(unsigned int, u64, struct pt_regs *, u64) {}

} // extern "C"
