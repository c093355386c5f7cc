// Stubs standing in until the module loader is built: no module init memory is pending.
#include <orvex/types.h>

extern "C" {

void flush_module_init_free_work(void) {}

} // extern "C"
