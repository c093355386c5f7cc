// Stubs standing in until software nodes are built: no device has one, so there is nothing to
// link when a device comes or goes.
#include "drivers/base/base.h"

extern "C" {

void software_node_notify(struct device *) {}
void software_node_notify_remove(struct device *) {}

} // extern "C"
