// Stubs standing in until the I/O-delay choice of the legacy platform settings is built:
// there is no "io_delay" parameter and no board table, so the type stays as set.
#include <orvex/types.h>

extern "C" {

void io_delay_init(void) {}

} // extern "C"
