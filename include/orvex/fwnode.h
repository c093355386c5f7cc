// Firmware nodes: the handle by which firmware describes a device or controller, with the
// operations of its kind.
#pragma once
#include <orvex/types.h>

struct fwnode_handle;

struct fwnode_operations {
	const char *(*get_name)(const struct fwnode_handle *fwnode);
};

constexpr u8 FWNODE_FLAG_INITIALIZED = 0x4;

struct fwnode_handle {
	struct fwnode_handle *secondary;
	const struct fwnode_operations *ops;
	u8 flags;
};
