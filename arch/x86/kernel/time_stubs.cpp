// Stubs standing in until the TSC synchronisation checks are built.
#include <orvex/types.h>

extern "C" bool tsc_verify_tsc_adjust(bool) { return false; }
