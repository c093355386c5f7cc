// Stub standing in until the DMI scanner is built: no DMI strings are known, so no row of a
// machine table matches.
#include <orvex/dmi.h>

extern "C" int dmi_check_system(const struct dmi_system_id *) { return 0; }
