// Stubs standing in until performance events are built.
#include <orvex/percpu.h>
#include <orvex/types.h>

extern "C" {

void perf_event_init(void) {}

// No hardware breakpoint is installed: no processor's DR7 copy enables one.
DEFINE_PER_CPU(unsigned long, cpu_dr7);

} // extern "C"
