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
struct file_system_type;
struct mnt_namespace;
struct user_namespace;
struct fs_struct;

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

// Flags of the mount call.
constexpr unsigned long MS_RDONLY = 0x1;
constexpr unsigned long MS_NOSUID = 0x2;
constexpr unsigned long MS_NODEV = 0x4;
constexpr unsigned long MS_NOEXEC = 0x8;
constexpr unsigned long MS_SYNCHRONOUS = 0x10;
constexpr unsigned long MS_REMOUNT = 0x20;
constexpr unsigned long MS_MANDLOCK = 0x40;
constexpr unsigned long MS_DIRSYNC = 0x80;
constexpr unsigned long MS_NOSYMFOLLOW = 0x100;
constexpr unsigned long MS_NOATIME = 0x400;
constexpr unsigned long MS_NODIRATIME = 0x800;
constexpr unsigned long MS_BIND = 0x1000;
constexpr unsigned long MS_MOVE = 0x2000;
constexpr unsigned long MS_REC = 0x4000;
constexpr unsigned long MS_SILENT = 0x8000;
constexpr unsigned long MS_POSIXACL = 0x10000;
constexpr unsigned long MS_UNBINDABLE = 0x20000;
constexpr unsigned long MS_PRIVATE = 0x40000;
constexpr unsigned long MS_SLAVE = 0x80000;
constexpr unsigned long MS_SHARED = 0x100000;
constexpr unsigned long MS_RELATIME = 0x200000;
constexpr unsigned long MS_I_VERSION = 0x800000;
constexpr unsigned long MS_STRICTATIME = 0x1000000;
constexpr unsigned long MS_LAZYTIME = 0x2000000;
constexpr unsigned long MS_MGC_VAL = 0xC0ED0000;
constexpr unsigned long MS_MGC_MSK = 0xffff0000;
constexpr unsigned long MS_PROPAGATION = MS_SHARED | MS_SLAVE | MS_UNBINDABLE | MS_PRIVATE;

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
// Internal mounts: detached (no parent, no namespace).
struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name, void *data);
struct vfsmount *kern_mount(struct file_system_type *type);
void kern_unmount(struct vfsmount *mnt);
void kern_unmount_array(struct vfsmount *mnt[], unsigned int num);
struct vfsmount *vfs_submount(const struct dentry *mountpoint, struct file_system_type *type,
			      const char *name, void *data);
int finish_automount(struct vfsmount *m, const struct path *path);
struct vfsmount *clone_private_mount(const struct path *path);
bool may_mount(void);
int path_mount(const char *dev_name, struct path *path, const char *type_page, unsigned long flags,
	       void *data_page);
int do_mount(const char *dev_name, const char *dir_name, const char *type_page,
	     unsigned long flags, void *data_page);
void *copy_mount_options(const void *data);
struct dentry *mount_subtree(struct vfsmount *m, const char *name);
long __do_sys_mount(const char *dev_name, const char *dir_name, const char *type,
		    unsigned long flags, void *data);
long __do_sys_pivot_root(const char *new_root, const char *put_old);
// The namespace a task gets at clone or unshare: ns itself (one more user) unless flags ask
// for a new mount namespace, then a copy of ns's tree.
struct mnt_namespace *copy_mnt_ns(u64 flags, struct mnt_namespace *ns,
				  struct user_namespace *user_ns, struct fs_struct *new_fs);
void put_mnt_ns(struct mnt_namespace *ns);
long __do_sys_umount(const char *name, int flags);
long __ia32_sys_oldumount(const char *name);
__END_DECLS
