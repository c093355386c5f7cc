// Stubs standing in for what the log needs from subsystems not built yet, and for its own
// dumpers: the terminal line discipline and the kmsg dumpers (none can register yet, so a
// dump reaches nobody).
#include "kernel/printk/internal.h"

extern "C" {

void n_tty_init(void) {}

void kmsg_dump_desc(int, const char *) {}

} // extern "C"
