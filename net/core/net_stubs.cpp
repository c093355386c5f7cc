// Stubs standing in until network namespaces are built.
#include <orvex/types.h>

extern "C" {

void net_ns_init(void) {}

} // extern "C"
