// Stub standing in until the PCI interrupt links are built: no link avoids any line yet.
#include <orvex/acpi.h>

extern "C" void acpi_penalize_sci_irq(int, int, int) {}
