// Stubs standing in until reboot and power-off are built: there is no Ctrl-Alt-Del receiver.
#include <orvex/types.h>

extern "C" {

// Records the current task as the receiver of the Ctrl-Alt-Del signal.
void set_cad_pid_to_current(void) {}

} // extern "C"
