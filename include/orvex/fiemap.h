// Extent maps and inode attributes: the records of the ioctl commands and the helpers
// filesystems call from their fiemap, fileattr_get and fileattr_set operations.
#pragma once
#include <orvex/types.h>

struct dentry;
struct inode;
struct mnt_idmap;

struct fiemap_extent {
	u64 fe_logical;
	u64 fe_physical;
	u64 fe_length;
	u64 fe_reserved64[2];
	u32 fe_flags;
	u32 fe_reserved[3];
};
static_assert(sizeof(struct fiemap_extent) == 56 && __builtin_offsetof(struct fiemap_extent, fe_flags) == 40);

struct fiemap {
	u64 fm_start;
	u64 fm_length;
	u32 fm_flags;
	u32 fm_mapped_extents;
	u32 fm_extent_count;
	u32 fm_reserved;
	struct fiemap_extent fm_extents[];
};
static_assert(sizeof(struct fiemap) == 32);

struct fiemap_extent_info {
	u32 fi_flags;
	u32 fi_extents_mapped;
	u32 fi_extents_max;
	struct fiemap_extent *fi_extents_start; // user memory
};

constexpr u32 FIEMAP_FLAG_SYNC = 0x1;
constexpr u32 FIEMAP_FLAG_XATTR = 0x2;
constexpr u32 FIEMAP_FLAGS_COMPAT = FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR;
constexpr u32 FIEMAP_EXTENT_LAST = 0x1;
constexpr u32 FIEMAP_EXTENT_UNKNOWN = 0x2;
constexpr u32 FIEMAP_EXTENT_DELALLOC = 0x4;
constexpr u32 FIEMAP_EXTENT_ENCODED = 0x8;
constexpr u32 FIEMAP_EXTENT_DATA_ENCRYPTED = 0x80;
constexpr u32 FIEMAP_EXTENT_NOT_ALIGNED = 0x100;
constexpr u32 FIEMAP_EXTENT_DATA_INLINE = 0x200;
constexpr u32 FIEMAP_EXTENT_DATA_TAIL = 0x400;

// Both views of an inode's attribute flags.
struct fileattr {
	u32 flags;
	u32 fsx_xflags;
	u32 fsx_extsize;
	u32 fsx_nextents;
	u32 fsx_projid;
	u32 fsx_cowextsize;
	bool flags_valid;
	bool fsx_valid;
};

constexpr u32 FS_SYNC_FL = 0x8;
constexpr u32 FS_IMMUTABLE_FL = 0x10;
constexpr u32 FS_APPEND_FL = 0x20;
constexpr u32 FS_NODUMP_FL = 0x40;
constexpr u32 FS_NOATIME_FL = 0x80;
constexpr u32 FS_DAX_FL = 0x2000000;
constexpr u32 FS_PROJINHERIT_FL = 0x20000000;
constexpr u32 FS_XFLAG_SYNC = 0x20;
constexpr u32 FS_XFLAG_IMMUTABLE = 0x8;
constexpr u32 FS_XFLAG_APPEND = 0x10;
constexpr u32 FS_XFLAG_NODUMP = 0x80;
constexpr u32 FS_XFLAG_NOATIME = 0x40;
constexpr u32 FS_XFLAG_DAX = 0x8000;
constexpr u32 FS_XFLAG_PROJINHERIT = 0x200;
constexpr u32 FS_XFLAG_EXTSIZE = 0x800;
constexpr u32 FS_XFLAG_EXTSZINHERIT = 0x1000;
constexpr u32 FS_XFLAG_COWEXTSIZE = 0x10000;

__BEGIN_DECLS
// 1 when the caller must stop, 0 to go on, or -EFAULT.
int fiemap_fill_next_extent(struct fiemap_extent_info *info, u64 logical, u64 phys, u64 len, u32 flags);
int fiemap_prep(struct inode *inode, struct fiemap_extent_info *info, u64 start, u64 *len,
		u32 supported_flags);
void fileattr_fill_flags(struct fileattr *fa, u32 flags);
void fileattr_fill_xflags(struct fileattr *fa, u32 xflags);
int copy_fsxattr_to_user(const struct fileattr *fa, void *ufa);
int vfs_fileattr_get(struct dentry *dentry, struct fileattr *fa);
int vfs_fileattr_set(struct mnt_idmap *idmap, struct dentry *dentry, struct fileattr *fa);
__END_DECLS
