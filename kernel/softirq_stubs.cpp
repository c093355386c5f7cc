// Stubs standing in until softirqs and tasklets are built. No interrupt raises a softirq
// yet, so disabling and enabling bottom halves changes nothing.
#include <orvex/types.h>

extern "C" {

void softirq_init(void) {}
void __local_bh_disable_ip(unsigned long, unsigned int) {}
void __local_bh_enable_ip(unsigned long, unsigned int) {}
// No softirq runs yet: handlers are not recorded and a raised vector stays unserved (the
// timer wheel's expiry is driven directly until then).
void open_softirq(int, void (*)(void)) {}
void raise_softirq(unsigned int) {}

} // extern "C"
