// Stub standing in until the radix tree is built: its node cache is not created.
#include <orvex/types.h>

extern "C" {

void radix_tree_init(void) {}

} // extern "C"
