// Stubs standing in until the timer migration hierarchy is built: no other processor
// expires this one's timers, so every next event stays what the caller found.
#include <orvex/types.h>

extern "C" {

u64 tmigr_cpu_deactivate(u64 nextexp) { return nextexp; }
u64 tmigr_cpu_new_timer(u64 nextexp) { return nextexp; }
u64 tmigr_quick_check(u64 nextevt) { return nextevt; }
void tmigr_cpu_activate(void) {}
bool tmigr_requires_handle_remote(void) { return false; }
void tmigr_handle_remote(void) {}

} // extern "C"
