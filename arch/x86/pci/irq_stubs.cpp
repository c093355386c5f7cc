// Stub standing in until PCI interrupt routing is built: the edge/level control registers
// keep the firmware's setting.
extern "C" void elcr_set_level_irq(unsigned int) {}
