// Stubs standing in until the PCI configuration-space set-up is built: the family 0x10
// extended configuration space (MMCONFIG) is left as the firmware set it.
#include <orvex/types.h>

extern "C" {

void check_enable_amd_mmconf_dmi(void) {}
void fam10h_check_enable_mmcfg(void) {}

} // extern "C"
