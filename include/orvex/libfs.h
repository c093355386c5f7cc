// The filesystem library: the pieces small in-memory and pseudo filesystems are built from
// (dentry-cache directories, superblock builders, pinned internal mounts, attribute and
// transaction files, bounded copies, memory-only page caches, stashed dentries, 32-bit file
// handles, the change counter), offset and empty directories, and anonymous inodes.
#pragma once
#include <orvex/fs.h>
#include <orvex/maple_tree.h>
#include <orvex/mutex.h>
#include <orvex/statfs.h>

struct fs_context;
struct fs_context_operations;
struct file_system_type;
struct vfsmount;
struct iattr;
struct kstat;
struct mnt_idmap;
struct delayed_call;
struct page;

// One file of simple_fill_super: the array ends with an entry whose name is "".
struct tree_descr {
	const char *name;
	const struct file_operations *ops;
	int mode;
};

// The private part of a pseudo filesystem's mount context.
struct pseudo_fs_context {
	const struct super_operations *ops;
	const struct xattr_handler *const *xattr;
	const struct dentry_operations *dops;
	unsigned long magic;
};

// What a filesystem with stashed dentries keeps in s_fs_info.
struct stashed_operations {
	void (*put_data)(void *data);
	int (*init_inode)(struct inode *inode, void *data);
};

// One open attribute file, in private_data.
struct simple_attr {
	int (*get)(void *data, u64 *val);
	int (*set)(void *data, u64 val);
	char get_buf[24];
	char set_buf[24];
	void *data;
	const char *fmt;
	struct mutex mutex;
};

// One open transaction file: the page in private_data.
struct simple_transaction_argresp {
	ssize_t size;
	char data[];
};
constexpr size_t SIMPLE_TRANSACTION_LIMIT = 4096 - sizeof(struct simple_transaction_argresp);
static_assert(SIMPLE_TRANSACTION_LIMIT == 4088);

// An offset directory's positions.
struct offset_ctx {
	struct maple_tree mt;
	unsigned long next_offset;
};
constexpr long DIR_OFFSET_FIRST = 2;
constexpr long DIR_OFFSET_MIN = 3;
constexpr long DIR_OFFSET_MAX = 0x7ffffffe;
constexpr long DIR_OFFSET_EOD = 0x7fffffff;

// Handle types of the 32-bit export operations.
constexpr int FILEID_ROOT = 0;
constexpr int FILEID_INO32_GEN = 1;
constexpr int FILEID_INO32_GEN_PARENT = 2;
constexpr int FILEID_INVALID = 255;

// Whether a dentry is a live entry: bound to an inode and hashed.
static inline bool simple_positive(const struct dentry *dentry)
{
	return d_really_is_positive(dentry) && !d_unhashed(dentry);
}

// "." at position 0 and ".." at 1, advancing the position after each; false when the
// caller's buffer refused one.
bool dir_emit_dots(struct file *file, struct dir_context *ctx);

__BEGIN_DECLS
extern const struct file_operations simple_dir_operations;
extern const struct inode_operations simple_dir_inode_operations;
extern const struct super_operations simple_super_operations;
extern const struct dentry_operations simple_dentry_operations;
extern const struct inode_operations simple_symlink_inode_operations;
extern const struct address_space_operations ram_aops;
extern const struct file_operations simple_offset_dir_operations;
extern const struct inode_operations empty_dir_inode_operations;
extern const struct file_operations empty_dir_operations;

// Directories that live in the dentry cache.
struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
int simple_unlink(struct inode *dir, struct dentry *dentry);
int simple_rmdir(struct inode *dir, struct dentry *dentry);
int simple_empty(struct dentry *dentry);
int simple_rename(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry,
		  struct inode *new_dir, struct dentry *new_dentry, unsigned int flags);
int simple_rename_exchange(struct inode *old_dir, struct dentry *old_dentry,
			   struct inode *new_dir, struct dentry *new_dentry);
void simple_rename_timestamp(struct inode *old_dir, struct dentry *old_dentry,
			     struct inode *new_dir, struct dentry *new_dentry);
void simple_recursive_removal(struct dentry *dentry, void (*callback)(struct dentry *));
int simple_statfs(struct dentry *dentry, struct kstatfs *buf);
struct timespec64 simple_inode_init_ts(struct inode *inode);
int simple_open(struct inode *inode, struct file *file);
int simple_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
		   u32 request_mask, unsigned int query_flags);
int empty_dir_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
		      u32 request_mask, unsigned int query_flags);
int __generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync);
int generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync);
int always_delete_dentry(const struct dentry *dentry);

int dcache_dir_open(struct inode *inode, struct file *file);
int dcache_dir_close(struct inode *inode, struct file *file);
loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence);
int dcache_readdir(struct file *file, struct dir_context *ctx);

// Superblocks and internal mounts.
int simple_fill_super(struct super_block *s, unsigned long magic, const struct tree_descr *files);
struct pseudo_fs_context *init_pseudo(struct fs_context *fc, unsigned long magic);
int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count);
void simple_release_fs(struct vfsmount **mount, int *count);
void generic_set_sb_d_ops(struct super_block *sb);

// Files.
int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *),
		     int (*set)(void *, u64), const char *fmt);
int simple_attr_release(struct inode *inode, struct file *file);
ssize_t simple_attr_read(struct file *file, char *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write(struct file *file, const char *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write_signed(struct file *file, const char *buf, size_t len, loff_t *ppos);
ssize_t simple_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
				size_t available);
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void *from,
			       size_t count);
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
				size_t available);
char *simple_transaction_get(struct file *file, const char *buf, size_t size);
void simple_transaction_set(struct file *file, size_t n);
ssize_t simple_transaction_read(struct file *file, char *buf, size_t size, loff_t *pos);
int simple_transaction_release(struct inode *inode, struct file *file);
int simple_nosetlease(struct file *file, int arg, struct file_lease **lease, void **priv);
ssize_t generic_read_dir(struct file *file, char *buf, size_t size, loff_t *ppos);
int noop_fsync(struct file *file, loff_t start, loff_t end, int datasync);
ssize_t noop_direct_IO(struct kiocb *iocb, struct iov_iter *iter);
const char *simple_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done);
void kfree_link(void *p);

// Page caches of memory-only files.
int simple_read_folio(struct file *file, struct folio *folio);
int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos,
		       unsigned int len, struct folio **foliop, void **fsdata);
int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos,
		     unsigned int len, unsigned int copied, struct folio *folio, void *fsdata);
// Zeroes [start1, end1) and [start2, end2) of a page (or of a page and those after it in its
// folio).
void zero_user_segments(struct page *page, unsigned int start1, unsigned int end1,
			unsigned int start2, unsigned int end2);

// File handles of 32-bit inode numbers: an array of 32-bit words.
int generic_encode_ino32_fh(struct inode *inode, u32 *fh, int *max_len, struct inode *parent);
struct dentry *generic_fh_to_dentry(struct super_block *sb, const u32 *fid, int fh_len,
				    int fh_type,
				    struct inode *(*get_inode)(struct super_block *sb, u64 ino,
							       u32 gen));
struct dentry *generic_fh_to_parent(struct super_block *sb, const u32 *fid, int fh_len,
				    int fh_type,
				    struct inode *(*get_inode)(struct super_block *sb, u64 ino,
							       u32 gen));
int generic_check_addressable(unsigned int blocksize_bits, u64 num_blocks);

// The change counter: the value is i_version >> 1, bit 0 says it was queried.
bool inode_maybe_inc_iversion(struct inode *inode, bool force);
u64 inode_query_iversion(struct inode *inode);

// Stashed dentries: one dentry per object, remembered in a slot the object owns.
int path_from_stashed(struct dentry **stashed, struct vfsmount *mnt, void *data,
		      struct path *path);
void stashed_dentry_prune(struct dentry *dentry);

// Offset directories.
void simple_offset_init(struct offset_ctx *octx);
int simple_offset_add(struct offset_ctx *octx, struct dentry *dentry);
void simple_offset_remove(struct offset_ctx *octx, struct dentry *dentry);
void simple_offset_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			  struct dentry *new_dentry);
int simple_offset_rename_exchange(struct inode *old_dir, struct dentry *old_dentry,
				  struct inode *new_dir, struct dentry *new_dentry);
void simple_offset_destroy(struct offset_ctx *octx);
loff_t offset_dir_llseek(struct file *file, loff_t offset, int whence);
int offset_readdir(struct file *file, struct dir_context *ctx);

// Empty directories.
void make_empty_dir_inode(struct inode *inode);
bool is_empty_dir_inode(struct inode *inode);

// Anonymous inodes.
struct inode *alloc_anon_inode(struct super_block *sb);
__END_DECLS
