// Stubs standing in until the E820 memory map is built: no firmware map is read, so no RAM
// is known and there is nothing to reserve or publish.
#include <orvex/types.h>

extern "C" {

void e820__memory_setup(void) {}
void e820__reserve_setup_data(void) {}
void e820__finish_early_params(void) {}
unsigned long e820__end_of_ram_pfn(void) { return 0; }
unsigned long e820__end_of_low_ram_pfn(void) { return 0; }
void e820__memblock_setup(void) {}
void e820__reserve_resources(void) {}
void e820__register_nosave_regions(unsigned long) {}
void e820__setup_pci_gap(void) {}

} // extern "C"
