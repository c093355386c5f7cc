// Stub standing in until parallel data processing is built: there is nothing to set up.
#include <orvex/types.h>

extern "C" int padata_init(void) { return 0; }
