// Stubs standing in until the exception tables are built: there is no table to sort.
#include <orvex/types.h>

extern "C" {

void sort_main_extable(void) {}

} // extern "C"
