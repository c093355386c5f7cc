// The initial-archive unpacker: the built-in archive, unpacking into the root filesystem
// and waiting for the start-up unpacking job.
#pragma once
#include <orvex/types.h>

__BEGIN_DECLS
// The archive built into the image and its length.
extern const char *const __initramfs_start;
extern const unsigned long __initramfs_size;
// Unpacks the cpio archives in buf into the current root: null, or the first error's text.
// Not re-entrant: callers other than the start-up job wait for it first.
const char *unpack_to_rootfs(const char *buf, unsigned long len);
// The "rootfs" initcall that starts the unpacking job; 0.
int populate_rootfs(void);
// Returns once the start-up unpacking is complete.
void wait_for_initramfs(void);
__END_DECLS
