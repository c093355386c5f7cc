// What the filesystem-core files share among themselves, and the services of the dentry and
// inode caches and the mount layer that they call.
#pragma once
#include <orvex/fs.h>
#include <stdarg.h>

// Publishes a superblock state bit (SB_BORN, SB_DYING or SB_DEAD): a store, a full barrier
// and a wake-up of everyone waiting on s_flags.
void super_wake(struct super_block *sb, unsigned long flag);

extern "C" {
extern struct backing_dev_info noop_backing_dev_info;
void wake_up_var(void *var);
struct dentry *dget(struct dentry *dentry);
void dput(struct dentry *dentry);
void shrink_dcache_for_umount(struct super_block *sb);
void shrink_dcache_sb(struct super_block *sb);
void d_genocide(struct dentry *root);
void evict_inodes(struct super_block *sb);
void fsnotify_sb_delete(struct super_block *sb);
int sync_filesystem(struct super_block *sb);
int sb_prepare_remount_readonly(struct super_block *sb);
long prune_dcache_sb(struct super_block *sb, struct shrink_control *sc);
long prune_icache_sb(struct super_block *sb, struct shrink_control *sc);
struct backing_dev_info *bdi_get(struct backing_dev_info *bdi);
void bdi_put(struct backing_dev_info *bdi);
struct backing_dev_info *bdi_alloc(int node_id);
int bdi_register_va(struct backing_dev_info *bdi, const char *fmt, va_list args);
void bdi_unregister(struct backing_dev_info *bdi);
struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...);
void destroy_workqueue(struct workqueue_struct *wq);
void cgroup_writeback_umount(struct super_block *sb);
void group_pin_kill(struct hlist_head *p);
struct filename *getname_kernel(const char *name);
int filename_lookup(int dfd, struct filename *name, unsigned int flags, struct path *path,
		    struct path *root);
void path_put(const struct path *path);
bool d_is_block(const struct dentry *dentry);
// The holder operations through which the block layer tells a superblock about its device.
extern const struct blk_holder_ops fs_holder_ops;
}
