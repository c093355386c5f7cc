// Stubs standing in for what the log needs from subsystems not built yet: the terminal line
// discipline and the console sysfs attributes.
#include "kernel/printk/internal.h"

extern "C" {

void n_tty_init(void) {}
void console_sysfs_notify(void) {}

} // extern "C"
