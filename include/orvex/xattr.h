// One extended attribute as the security hooks hand it to a filesystem for a new inode.
#pragma once
#include <orvex/types.h>

struct xattr {
	const char *name;
	void *value;
	size_t value_len;
};
