// A device's physical location, copied from its firmware description when it is added, and
// shown as one word per file in its "physical_location" directory. Only ACPI device nodes
// carry a location descriptor; no node of that kind exists before the ACPI namespace, so no
// device has a location yet.
#include "drivers/base/base.h"
#include <orvex/physical_location.h>
#include <orvex/sysfs.h>

namespace {

const char *const panel_names[] = { "top", "bottom", "left", "right", "front", "back" };
const char *const vertical_names[] = { "upper", "center", "lower" };
const char *const horizontal_names[] = { "left", "center", "right" };

template <size_t N> const char *location_word(const char *const (&names)[N], unsigned int v)
{
	return v < N ? names[v] : "unknown";
}

ssize_t panel_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%s\n", location_word(panel_names, dev->physical_location->panel));
}

ssize_t vertical_position_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%s\n", location_word(vertical_names, dev->physical_location->vertical_position));
}

ssize_t horizontal_position_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%s\n", location_word(horizontal_names, dev->physical_location->horizontal_position));
}

ssize_t dock_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%s\n", dev->physical_location->dock ? "yes" : "no");
}

ssize_t lid_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%s\n", dev->physical_location->lid ? "yes" : "no");
}

DEVICE_ATTR_RO(panel);
DEVICE_ATTR_RO(vertical_position);
DEVICE_ATTR_RO(horizontal_position);
DEVICE_ATTR_RO(dock);
DEVICE_ATTR_RO(lid);

struct attribute *dev_attr_physical_location[] = {
	&dev_attr_panel.attr,
	&dev_attr_vertical_position.attr,
	&dev_attr_horizontal_position.attr,
	&dev_attr_dock.attr,
	&dev_attr_lid.attr,
	nullptr,
};

} // namespace

extern "C" {

const struct attribute_group dev_attr_physical_location_group = {
	.name = "physical_location",
	.attrs = dev_attr_physical_location,
};

bool dev_add_physical_location(struct device *) { return false; }

} // extern "C"
