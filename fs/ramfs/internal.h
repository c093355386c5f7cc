// ramfs: the per-superblock information and the calls its tests and users make.
#pragma once
#include <orvex/fs.h>

constexpr unsigned long RAMFS_MAGIC = 0x858458f6;

struct ramfs_mount_opts {
	umode_t mode; // permission bits of the root directory
};

struct ramfs_fs_info {
	struct ramfs_mount_opts mount_opts;
};

extern "C" {
extern struct file_system_type ramfs_fs_type;
struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode,
			      dev_t dev);
int ramfs_init_fs_context(struct fs_context *fc);
void ramfs_kill_sb(struct super_block *sb);
void ramfs_init_inode_cache(void);
}
