// Stubs standing in until the DMI scanner is built: no DMI tables are read.
#include <orvex/types.h>

extern "C" {

void dmi_setup(void) {}

} // extern "C"
