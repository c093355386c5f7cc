// devpts: the filesystem of pseudo-terminal slave nodes, as the terminal layer uses it.
#pragma once
#include <orvex/types.h>

struct dentry;
struct file;
struct vfsmount;
struct pts_fs_info;

constexpr unsigned long DEVPTS_SUPER_MAGIC = 0x1cd1;
// Largest number of indices of one instance, and the upper bound of "max=".
constexpr int PTY_INDEX_MAX = 1 << 20;
constexpr int PTY_LIMIT_DEFAULT = 4096;
constexpr int PTY_RESERVE_DEFAULT = 1024;

__BEGIN_DECLS
// The instance that an opened ptmx file belongs to, with a reference; an error pointer.
struct pts_fs_info *devpts_acquire(struct file *filp);
void devpts_release(struct pts_fs_info *fsi);
// A referenced mount of the instance, reached from the ptmx file; -ENODEV.
struct vfsmount *devpts_mntget(struct file *filp, struct pts_fs_info *fsi);
int devpts_new_index(struct pts_fs_info *fsi);
void devpts_kill_index(struct pts_fs_info *fsi, int idx);
struct dentry *devpts_pty_new(struct pts_fs_info *fsi, int index, void *priv);
void *devpts_get_priv(struct dentry *dentry);
void devpts_pty_kill(struct dentry *dentry);
int init_devpts_fs(void);
__END_DECLS
