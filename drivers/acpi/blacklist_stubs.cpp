// Stub standing in until the ACPI blacklist is built: no firmware is on it.
#include <orvex/acpi.h>

extern "C" int acpi_blacklisted(void) { return 0; }
