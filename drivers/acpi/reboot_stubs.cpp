// Stub standing in until the ACPI tables are read: without the FADT there is no reset
// register, so the restart falls through to the next method.
extern "C" void acpi_reboot(void) {}
