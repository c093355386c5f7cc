// Stubs standing in until the vsyscall page is built: nothing is mapped for it.
#include <orvex/types.h>

struct pt_regs;

extern "C" {

void map_vsyscall(void) {}
// No page is mapped there, so no access to it is emulated.
bool emulate_vsyscall(unsigned long, struct pt_regs *, unsigned long) { return false; }

} // extern "C"
