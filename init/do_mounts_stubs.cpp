// Stubs standing in until the root mount and the initial-archive location are built: no
// archive is known and no root is mounted.
#include <orvex/types.h>

extern "C" {

unsigned long initrd_start;
unsigned long initrd_end;
int initrd_below_start_ok;

void prepare_namespace(void) {}

} // extern "C"
