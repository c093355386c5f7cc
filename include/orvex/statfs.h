// The kernel's record of filesystem statistics, filled by a superblock's statfs operation.
#pragma once
#include <orvex/types.h>

typedef struct {
	int val[2];
} __kernel_fsid_t;

struct kstatfs {
	long f_type;
	long f_bsize;
	u64 f_blocks;
	u64 f_bfree;
	u64 f_bavail;
	u64 f_files;
	u64 f_ffree;
	__kernel_fsid_t f_fsid;
	long f_namelen;
	long f_frsize;
	long f_flags;
	long f_spare[4];
};
static_assert(sizeof(struct kstatfs) == 120);

// The flags field of the record: the mount's and the superblock's flags as user space names them.
constexpr long ST_RDONLY = 1;
constexpr long ST_NOSUID = 2;
constexpr long ST_NODEV = 4;
constexpr long ST_NOEXEC = 8;
constexpr long ST_SYNCHRONOUS = 16;
constexpr long ST_VALID = 32; // the flags field is meaningful
constexpr long ST_MANDLOCK = 64;
constexpr long ST_NOATIME = 1024;
constexpr long ST_NODIRATIME = 2048;
constexpr long ST_RELATIME = 4096;
constexpr long ST_NOSYMFOLLOW = 8192;

// The records of the 32-bit interface.
struct compat_statfs {
	u32 f_type;
	u32 f_bsize;
	u32 f_blocks;
	u32 f_bfree;
	u32 f_bavail;
	u32 f_files;
	u32 f_ffree;
	int f_fsid[2];
	u32 f_namelen;
	u32 f_frsize;
	u32 f_flags;
	u32 f_spare[4];
};
static_assert(sizeof(struct compat_statfs) == 64);

struct __attribute__((packed, aligned(4))) compat_statfs64 {
	u32 f_type;
	u32 f_bsize;
	u64 f_blocks;
	u64 f_bfree;
	u64 f_bavail;
	u64 f_files;
	u64 f_ffree;
	int f_fsid[2];
	u32 f_namelen;
	u32 f_frsize;
	u32 f_flags;
	u32 f_spare[4];
};
static_assert(sizeof(struct compat_statfs64) == 84);

struct dentry;
struct path;

extern "C" {
int vfs_statfs(const struct path *path, struct kstatfs *buf);
int vfs_get_fsid(struct dentry *dentry, __kernel_fsid_t *fsid);
int user_statfs(const char *pathname, struct kstatfs *st);
int fd_statfs(int fd, struct kstatfs *st);
int vfs_ustat(dev_t dev, struct kstatfs *sbuf);
// The old device-number call, with the 64-bit or the 32-bit record.
int do_ustat(unsigned int dev, void *ubuf, bool compat);
int kernel_statfs64(const char *pathname, unsigned long size, void *buf);
int kernel_fstatfs64(unsigned int fd, unsigned long size, void *buf);
// The conversions of the 32-bit interface: -EOVERFLOW where a value does not fit.
int put_compat_statfs(const struct kstatfs *st, void *ubuf);
int put_compat_statfs64(unsigned long size, const struct kstatfs *st, void *ubuf);
}
