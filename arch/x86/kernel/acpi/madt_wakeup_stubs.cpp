// Stub standing in until the multiprocessor wake-up mailbox is built: no mailbox is used.
extern "C" int acpi_parse_mp_wake(void) { return 0; }
