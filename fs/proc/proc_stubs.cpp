// Stubs standing in until the proc filesystem and sysctl are built.
#include <orvex/types.h>

extern "C" {

void proc_root_init(void) {}
void do_sysctl_args(void) {}

} // extern "C"
