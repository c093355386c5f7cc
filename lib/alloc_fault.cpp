// Failure points of the library's allocating containers (see alloc_fault.h).
#include "lib/alloc_fault.h"

extern "C" {
constinit struct lib_fault lib_faults[LIB_FAULT_NR] = {};
}
