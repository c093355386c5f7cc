// Stubs standing in until disks are built: the "block" class and the partition type exist
// as records only. The class is never registered, so no device belongs to it, and no device
// is a partition.
#include <orvex/device.h>

extern "C" {

const struct class_ block_class = { .name = "block" };
const struct device_type part_type = { .name = "partition" };

} // extern "C"
