// Mounts as other subsystems see them: the public part of a mount, its flags, references
// and write access.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>

struct dentry;
struct super_block;
struct mnt_idmap;
struct path;
struct file;
struct fs_context;

struct vfsmount {
	struct dentry *mnt_root;
	struct super_block *mnt_sb;
	int mnt_flags;
	struct mnt_idmap *mnt_idmap;
};
static_assert(sizeof(struct vfsmount) == 32);

constexpr int MNT_NOSUID = 0x1;
constexpr int MNT_NODEV = 0x2;
constexpr int MNT_NOEXEC = 0x4;
constexpr int MNT_NOATIME = 0x8;
constexpr int MNT_NODIRATIME = 0x10;
constexpr int MNT_RELATIME = 0x20;
constexpr int MNT_READONLY = 0x40;
constexpr int MNT_NOSYMFOLLOW = 0x80;
constexpr int MNT_SHRINKABLE = 0x100;
constexpr int MNT_WRITE_HOLD = 0x200;
constexpr int MNT_SHARED = 0x1000;
constexpr int MNT_UNBINDABLE = 0x2000;
constexpr int MNT_INTERNAL = 0x4000;
constexpr int MNT_LOCK_ATIME = 0x40000;
constexpr int MNT_LOCK_NOEXEC = 0x80000;
constexpr int MNT_LOCK_NOSUID = 0x100000;
constexpr int MNT_LOCK_NODEV = 0x200000;
constexpr int MNT_LOCK_READONLY = 0x400000;
constexpr int MNT_LOCKED = 0x800000;
constexpr int MNT_DOOMED = 0x1000000;
constexpr int MNT_SYNC_UMOUNT = 0x2000000;
constexpr int MNT_MARKED = 0x4000000;
constexpr int MNT_UMOUNT = 0x8000000;
constexpr int MNT_ATIME_MASK = MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME;
static_assert(MNT_ATIME_MASK == 0x38);
// What a copy does not inherit, and what a new mount may not ask for.
constexpr int MNT_CLONE_DROP = MNT_WRITE_HOLD | MNT_MARKED | MNT_INTERNAL;
constexpr int MNT_INTERNAL_FLAGS = MNT_SHARED | MNT_WRITE_HOLD | MNT_INTERNAL | MNT_DOOMED |
				   MNT_SYNC_UMOUNT | MNT_MARKED;
static_assert(MNT_INTERNAL_FLAGS == 0x7005200);

// Flags of the umount calls.
constexpr int MNT_FORCE = 0x1;
constexpr int MNT_DETACH = 0x2;
constexpr int MNT_EXPIRE = 0x4;
constexpr int UMOUNT_NOFOLLOW = 0x8;

__BEGIN_DECLS
struct vfsmount *mntget(struct vfsmount *mnt);
void mntput(struct vfsmount *mnt);
void mnt_make_shortterm(struct vfsmount *mnt);
struct vfsmount *lookup_mnt(const struct path *path);
bool path_is_mountpoint(const struct path *path);
bool path_is_under(const struct path *path1, const struct path *path2);
bool __mnt_is_readonly(const struct vfsmount *mnt);
int mnt_get_write_access(struct vfsmount *mnt);
void mnt_put_write_access(struct vfsmount *mnt);
int mnt_want_write(struct vfsmount *mnt);
void mnt_drop_write(struct vfsmount *mnt);
struct vfsmount *vfs_create_mount(struct fs_context *fc);
struct vfsmount *fc_mount(struct fs_context *fc);
int may_umount(struct vfsmount *mnt);
int may_umount_tree(struct vfsmount *mnt);
void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list);
void mark_mounts_for_expiry(struct list_head *mounts);
void mnt_init(void);
long __x64_sys_umount(const char *name, int flags);
long __ia32_sys_oldumount(const char *name);
__END_DECLS
