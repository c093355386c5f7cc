// The misc character devices: drivers share major 10 and take a fixed or a dynamic minor.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>
#include <orvex/list.h>

struct device;
struct file_operations;
struct attribute_group;

constexpr int MISC_MAJOR = 10;
// A minor of 255 asks misc_register for a dynamic one (256 and above).
constexpr int MISC_DYNAMIC_MINOR = 255;

struct miscdevice {
	int minor;
	const char *name;
	const struct file_operations *fops;
	struct list_head list; // in misc_list while registered, empty otherwise
	struct device *parent;
	struct device *this_device;
	const struct attribute_group **groups;
	const char *nodename;
	umode_t mode;
};

__BEGIN_DECLS
// 0, -EBUSY when the minor is taken or none is free, or the device-creation error.
int misc_register(struct miscdevice *misc);
void misc_deregister(struct miscdevice *misc);
__END_DECLS
