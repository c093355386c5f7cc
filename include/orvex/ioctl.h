// The ioctl dispatch that drivers and filesystems reach.
#pragma once
#include <orvex/types.h>

struct file;

__BEGIN_DECLS
// The file's own handler; -ENOTTY without one or when it declines.
long vfs_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
// A ready-made compatible handler for drivers whose commands take a pointer: the file's
// own handler with the argument zero-extended from 32 bits.
long compat_ptr_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
__END_DECLS
