// Stubs standing in until softirqs and tasklets are built. No interrupt raises a softirq
// yet, so disabling and enabling bottom halves changes nothing.
#include <orvex/types.h>

extern "C" {

void softirq_init(void) {}
void __local_bh_disable_ip(unsigned long, unsigned int) {}
void __local_bh_enable_ip(unsigned long, unsigned int) {}

} // extern "C"
