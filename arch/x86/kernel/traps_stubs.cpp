// Stubs standing in until the exception handlers and the full descriptor-table set-up are
// built: the early handler installed at entry stays in place for every vector.
#include <orvex/types.h>

extern "C" {

void idt_setup_early_traps(void) {}
void idt_setup_early_pf(void) {}
void trap_init(void) {}

} // extern "C"
