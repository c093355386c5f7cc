// The kernel's file-status record, filled by vfs_getattr and copied out in each user layout.
#pragma once
#include <orvex/ktime.h>
#include <orvex/types.h>
#include <orvex/uidgid_types.h>
#include <uapi/stat.h>

struct path;
struct inode;
struct mnt_idmap;

struct kstat {
	u32 result_mask;
	umode_t mode;
	unsigned int nlink;
	u32 blksize;
	u64 attributes;
	u64 attributes_mask;
	u64 ino;
	dev_t dev;
	dev_t rdev;
	kuid_t uid;
	kgid_t gid;
	loff_t size;
	struct timespec64 atime;
	struct timespec64 mtime;
	struct timespec64 ctime;
	struct timespec64 btime;
	u64 blocks;
	u64 mnt_id;
	u32 dio_mem_align;
	u32 dio_offset_align;
	u64 change_cookie;
	u64 subvol;
	u32 atomic_write_unit_min;
	u32 atomic_write_unit_max;
	u32 atomic_write_segments_max;
};

constexpr unsigned int AT_GETATTR_NOSEC = 0x80000000;

__BEGIN_DECLS
int vfs_getattr(const struct path *path, struct kstat *stat, u32 request_mask,
		unsigned int query_flags);
int vfs_getattr_nosec(const struct path *path, struct kstat *stat, u32 request_mask,
		      unsigned int query_flags);
void generic_fillattr(struct mnt_idmap *idmap, u32 request_mask, struct inode *inode,
		      struct kstat *stat);
void generic_fill_statx_attr(struct inode *inode, struct kstat *stat);
void generic_fill_statx_atomic_writes(struct kstat *stat, unsigned int unit_min,
				      unsigned int unit_max);
int vfs_fstat(int fd, struct kstat *stat);
int vfs_fstatat(int dfd, const char *filename, struct kstat *stat, int flags);
int cp_new_stat(struct kstat *stat, struct orvex_stat *statbuf);
int cp_compat_stat(struct kstat *stat, struct compat_stat *ubuf);
int cp_old_stat(struct kstat *stat, struct __old_kernel_stat *statbuf);
int cp_statx(const struct kstat *stat, struct statx *buffer);
void __inode_add_bytes(struct inode *inode, loff_t bytes);
void inode_add_bytes(struct inode *inode, loff_t bytes);
void __inode_sub_bytes(struct inode *inode, loff_t bytes);
void inode_sub_bytes(struct inode *inode, loff_t bytes);
loff_t inode_get_bytes(struct inode *inode);
void inode_set_bytes(struct inode *inode, loff_t bytes);
__END_DECLS
