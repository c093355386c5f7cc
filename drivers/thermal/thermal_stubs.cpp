// Stubs standing in until the thermal-interrupt set-up is built: the thermal interrupt stays
// off.
#include <orvex/types.h>

extern "C" {

void therm_lvt_init(void) {}

} // extern "C"
