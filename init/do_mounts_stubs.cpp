// Stubs standing in until the root mount and the initial-archive location are built: no
// archive is known and no root is mounted. The start-up root filesystem is ramfs until
// tmpfs exists.
#include <orvex/fs.h>
#include <orvex/types.h>
#include "fs/ramfs/internal.h"

extern "C" {

unsigned long initrd_start;
unsigned long initrd_end;
int initrd_below_start_ok;

void prepare_namespace(void) {}

struct file_system_type rootfs_fs_type = {
	.name = "rootfs",
	.fs_flags = 0,
	.init_fs_context = ramfs_init_fs_context,
	.parameters = nullptr,
	.mount = nullptr,
	.kill_sb = ramfs_kill_sb,
	.owner = nullptr,
	.next = nullptr,
	.fs_supers = {},
};

void init_rootfs(void) { ramfs_init_inode_cache(); }

} // extern "C"
