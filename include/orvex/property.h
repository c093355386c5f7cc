// Device properties: named values that firmware gives a device, and its interrupt lines.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>

struct device;
struct fwnode_handle;

__BEGIN_DECLS
// With values NULL, the number of u32 values of the property; else 0 once n values are
// read. A negative errno (-EINVAL) when the property is absent.
int device_property_read_u32_array(const struct device *dev, const char *propname, u32 *values,
				   size_t n);
bool device_property_present(const struct device *dev, const char *propname);
bool fwnode_property_present(const struct fwnode_handle *fwnode, const char *propname);
// The interrupt number of slot index, or a negative errno (-EINVAL without a node).
int fwnode_irq_get(const struct fwnode_handle *fwnode, unsigned int index);
__END_DECLS

static inline int device_property_read_u32(const struct device *dev, const char *propname,
					   u32 *val)
{
	return device_property_read_u32_array(dev, propname, val, 1);
}
