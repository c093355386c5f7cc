// Stub standing in until the ACPI PM timer driver is built: the port the FADT names is kept,
// nothing reads the timer.
#include <orvex/types.h>

extern "C" u32 pmtmr_ioport;
u32 pmtmr_ioport;
