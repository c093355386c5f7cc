// Stubs standing in until the dynamic log buffer and the console set-up are built: the log
// stays in the static ring and only consoles registered directly (the early console) print.
#include <orvex/types.h>

extern "C" {

void setup_log_buf(int) {}
void console_init(void) {}

} // extern "C"
