// Stubs standing in until the rest of the memory core, virtual memory and the page cache are
// built. Each does nothing.
#include <orvex/types.h>

extern "C" {

void *high_memory;

bool movable_node_is_enabled(void) { return false; }

// The buffer-head cache of the filesystem services.
void buffer_init(void) {}

} // extern "C"
