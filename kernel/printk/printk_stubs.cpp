// Stubs standing in for what the log needs from subsystems not built yet: the terminal line
// discipline.
#include "kernel/printk/internal.h"

extern "C" {

void n_tty_init(void) {}

} // extern "C"
