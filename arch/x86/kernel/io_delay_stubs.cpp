// Stubs standing in until the I/O-delay choice of the legacy platform settings is built: the
// default delay stays, a write to the unused diagnostic port 0x80.
#include <orvex/types.h>
#include <asm/io.h>

extern "C" {

void io_delay_init(void) {}

void native_io_delay(void) { outb(0, 0x80); }

} // extern "C"
