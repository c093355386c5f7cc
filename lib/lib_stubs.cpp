// Stubs standing in until the radix tree and the maple tree are built: their node caches are
// not created.
#include <orvex/types.h>

extern "C" {

void maple_tree_init(void) {}

} // extern "C"
