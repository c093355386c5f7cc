// Stubs standing in until the I/O-delay choice of the legacy platform settings is built: the
// default delay stays.
#include <orvex/types.h>

extern "C" {

void io_delay_init(void) {}

} // extern "C"
