// Stubs standing in until softirqs and tasklets are built.
#include <orvex/types.h>

extern "C" {

void softirq_init(void) {}

} // extern "C"
