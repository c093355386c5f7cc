// Stubs standing in until device properties and firmware nodes are built: no device has a
// property, and no firmware node describes an interrupt.
#include <orvex/property.h>
#include <orvex/errno.h>

extern "C" {

int device_property_read_u32_array(const struct device *, const char *, u32 *, size_t)
{
	return -EINVAL;
}

bool device_property_present(const struct device *, const char *) { return false; }
bool fwnode_property_present(const struct fwnode_handle *, const char *) { return false; }
int fwnode_irq_get(const struct fwnode_handle *, unsigned int) { return -EINVAL; }

} // extern "C"
