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

// Names and their hash (fs/namei_names.cpp).
extern struct kmem_cache *names_cachep;
void names_cache_init(void);
struct filename *__getname_copy(const char *filename, int flags,
				long (*copy)(char *dst, const char *src, long count));
// Scan one path component: its hash and length into *last, the end ('/' or NUL) returned,
// and its bytes in *lastword when it fits in the first word (0 otherwise).
const char *hash_name(const void *salt, const char *name, struct qstr *last, u64 *lastword);
constexpr u64 DOT_WORD = 0x2e;
constexpr u64 DOTDOT_WORD = 0x2e2e;

// Inodes and dentries (fs/inode.cpp, fs/dcache.cpp, fs/inode_time.cpp).
// The dentry cache's one lock: the hash, the tree links and the inode bindings.
extern spinlock_t dcache_lock;
// A cursor dentry in parent's child list, skipped by every walk of the children.
extern "C" struct dentry *d_alloc_cursor(struct dentry *parent);
void inode_cache_init(void);
void dcache_cache_init(void);
void inode_init_early(void);
void dcache_init_early(void);
long get_nr_inodes(void);
long get_nr_inodes_unused(void);
long dcache_nr_dentry(void);
void fill_dentry_stat(struct dentry_stat_t *st);
extern "C" void free_inode_nonrcu(struct inode *inode);
extern "C" void dput_to_list(struct dentry *dentry, struct list_head *list);
// Releases every dentry that dput_to_list gathered.
extern "C" void release_dentry_list(struct list_head *list);
// Clears the mounted mark when a dentry's last mount point record goes.
extern "C" void d_clear_mounted(struct dentry *dentry);
// A hashed, live dentry of the name under parent and its sequence count, without a
// reference: for walkers that validate it later with that count.
extern "C" struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name,
					 unsigned int *seqp);

// Mount flags read by the access-time rule, and request and attribute flags of the write
// path, until mounts, requests and attribute changes are built.
constexpr int MNT_NOATIME_FLAG = 0x8;
constexpr int MNT_NODIRATIME_FLAG = 0x10;
constexpr int MNT_RELATIME_FLAG = 0x20;
constexpr int IOCB_NOWAIT_FLAG = 0x8;
constexpr int ATTR_KILL_SUID_FLAG = 0x800;
constexpr int ATTR_KILL_SGID_FLAG = 0x1000;
extern bool (*vfs_capable_wrt_inode)(struct mnt_idmap *idmap, const struct inode *inode, int cap);
bool relatime_need_update(struct inode *inode, struct timespec64 now);
bool atime_needs_update_mnt(int mnt_flags, struct mnt_idmap *idmap, struct inode *inode);
extern "C" void touch_atime(const struct path *path);
int file_remove_privs_idmap(struct mnt_idmap *idmap, struct dentry *dentry, int flags);

// Directory reading (fs/readdir.cpp).
extern "C" {
int iterate_dir(struct file *file, struct dir_context *ctx);
int wrap_directory_iterator(struct file *file, struct dir_context *ctx,
			    int (*iter)(struct file *, struct dir_context *));
int verify_dirent_name(const char *name, int len);
// getdents with the 32-bit compatible records, for that entry when it comes.
long compat_getdents(unsigned int fd, char *dirent, unsigned int count);
}
