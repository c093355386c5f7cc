// Stubs standing in until the thermal-interrupt set-up is built: the thermal interrupt stays
// off, and no processor's thermal monitoring is set up.
#include <orvex/types.h>

struct cpuinfo_x86;

extern "C" {

void therm_lvt_init(void) {}
void intel_init_thermal(struct cpuinfo_x86 *) {}

} // extern "C"
