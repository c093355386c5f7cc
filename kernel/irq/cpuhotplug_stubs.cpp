// Stub standing in until interrupts follow processors going offline: no processor goes
// offline yet, so no interrupt needs moving.
extern "C" void irq_migrate_all_off_this_cpu(void) {}
