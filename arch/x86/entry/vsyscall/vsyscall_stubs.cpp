// Stubs standing in until the vsyscall page is built: nothing is mapped for it.
#include <orvex/types.h>

extern "C" {

void map_vsyscall(void) {}

} // extern "C"
