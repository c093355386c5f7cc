// Stubs standing in until devtmpfs comes with tmpfs: there is no device-node filesystem, so
// no node is made or removed, which is not an error.
#include "drivers/base/base.h"

extern "C" {

int devtmpfs_init(void) { return 0; }
int devtmpfs_create_node(struct device *) { return 0; }
int devtmpfs_delete_node(struct device *) { return 0; }

} // extern "C"
