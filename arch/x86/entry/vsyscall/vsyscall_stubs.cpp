// Stubs standing in until the vsyscall page is built: nothing is mapped for it.
#include <orvex/types.h>

struct pt_regs;
typedef struct { unsigned long pgd; } pgd_t;

extern "C" {

void map_vsyscall(void) {}
// No page is mapped there, so no access to it is emulated.
void set_vsyscall_pgtable_user_bits(pgd_t *) {}
bool emulate_vsyscall(unsigned long, struct pt_regs *, unsigned long) { return false; }

} // extern "C"
