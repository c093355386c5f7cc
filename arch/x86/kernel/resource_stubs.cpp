// Stub standing in until the platform reservations are built: the allocator's candidate
// windows are not trimmed (no ROM window or firmware-map entry is cut out).
#include <orvex/ioport.h>

extern "C" void arch_remove_reservations(struct resource *) {}
