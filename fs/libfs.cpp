// The filesystem library: directories that live entirely in the dentry cache, superblock
// builders for simple and pseudo filesystems, internal mounts pinned by a count, attribute
// and transaction files, bounded copies, page caches of memory-only files, 32-bit file
// handles, the change counter, stashed dentries, anonymous inodes, and operations that do
// nothing or refuse.
#define pr_fmt(fmt) "libfs: " fmt
#include <orvex/libfs.h>
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs_context.h>
#include <orvex/kstrtox.h>
#include <orvex/mm.h>
#include <orvex/mnt_idmapping.h>
#include <orvex/mount.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/rwsem.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/stat.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>
#include <orvex/user_namespace.h>
#include <orvex/writeback.h>
#include "internal.h"
#include "namei.h"

extern "C" {

constexpr unsigned int NAME_MAX = 255;
constexpr unsigned int RENAME_NOREPLACE = 1;
constexpr unsigned int RENAME_EXCHANGE = 2;

constinit DEFINE_SPINLOCK(pin_fs_lock);
constinit DEFINE_SPINLOCK(simple_transaction_lock);

// The count-th positive child of parent, skipping cursors, counted from the first child
// (after NULL), from after (at true) or from the child after it. after stays in the list
// meanwhile: the caller holds a reference on it, or it is the caller's own cursor. A
// reference is taken on the one returned and dropped on last.
struct dentry *scan_positives(struct dentry *parent, struct dentry *after, bool at, loff_t count,
			      struct dentry *last)
{
	struct dentry *found = nullptr;

	{
		spin_guard guard(&dcache_lock);
		struct hlist_node *from = !after ? parent->d_children.first
					  : at	 ? &after->d_sib
						 : after->d_sib.next;
		for (struct hlist_node *n = from; n; n = n->next) {
			struct dentry *d = hlist_entry(n, struct dentry, d_sib);
			if (d->d_flags & DCACHE_DENTRY_CURSOR)
				continue;
			if (simple_positive(d) && !--count) {
				found = dget(d);
				break;
			}
		}
	}
	dput(last);
	return found;
}

// Moves the cursor to just before next, or out of the list when next is NULL.
static void place_cursor(struct dentry *cursor, struct dentry *next, bool before)
{
	spin_guard guard(&dcache_lock);
	hlist_del_init(&cursor->d_sib);
	if (!next)
		return;
	if (before)
		hlist_add_before(&cursor->d_sib, &next->d_sib);
	else
		hlist_add_behind(&cursor->d_sib, &next->d_sib);
}

// The target of a directory seek: from the start or the current position, never negative;
// -EINVAL otherwise.
static loff_t dir_seek_target(struct file *file, loff_t offset, int whence)
{
	if (whence == SEEK_CUR)
		offset += file->f_pos;
	else if (whence != SEEK_SET)
		return -EINVAL;
	return offset < 0 ? -EINVAL : offset;
}

} // extern "C"

bool dir_emit_dots(struct file *file, struct dir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;

	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, d_inode(dentry)->i_ino, DT_DIR))
			return false;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		if (!dir_emit(ctx, "..", 2, d_inode(dentry->d_parent)->i_ino, DT_DIR))
			return false;
		ctx->pos = 2;
	}
	return true;
}

extern "C" {

// ---- Directories in the dentry cache ----

int always_delete_dentry(const struct dentry *) { return 1; }

constinit const struct dentry_operations simple_dentry_operations = {
	.d_delete = always_delete_dentry,
};

struct dentry *simple_lookup(struct inode *, struct dentry *dentry, unsigned int)
{
	if (dentry->d_name.len > NAME_MAX)
		return (struct dentry *)ERR_PTR(-ENAMETOOLONG);
	if (!dentry->d_sb->s_d_op)
		d_set_d_op(dentry, &simple_dentry_operations);
	d_add(dentry, nullptr);
	return nullptr;
}

struct timespec64 simple_inode_init_ts(struct inode *inode)
{
	struct timespec64 ts = inode_set_ctime_current(inode);

	inode_set_atime_to_ts(inode, ts);
	inode_set_mtime_to_ts(inode, ts);
	return ts;
}

int simple_open(struct inode *inode, struct file *file)
{
	if (inode->i_private)
		file->private_data = inode->i_private;
	return 0;
}

int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(old_dentry);
	struct timespec64 ts = inode_set_ctime_current(inode);

	inode_set_mtime_to_ts(dir, inode_set_ctime_to_ts(dir, ts));
	inc_nlink(inode);
	ihold(inode);
	dget(dentry);
	d_instantiate(dentry, inode);
	return 0;
}

int simple_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	struct timespec64 ts = inode_set_ctime_current(inode);

	inode_set_mtime_to_ts(dir, inode_set_ctime_to_ts(dir, ts));
	drop_nlink(inode);
	dput(dentry);
	return 0;
}

int simple_empty(struct dentry *dentry)
{
	spin_guard guard(&dcache_lock);
	for (struct hlist_node *n = dentry->d_children.first; n; n = n->next) {
		struct dentry *child = hlist_entry(n, struct dentry, d_sib);
		if (!(child->d_flags & DCACHE_DENTRY_CURSOR) && simple_positive(child))
			return 0;
	}
	return 1;
}

int simple_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (!simple_empty(dentry))
		return -ENOTEMPTY;
	drop_nlink(d_inode(dentry));
	simple_unlink(dir, dentry);
	drop_nlink(dir);
	return 0;
}

void simple_rename_timestamp(struct inode *old_dir, struct dentry *old_dentry,
			     struct inode *new_dir, struct dentry *new_dentry)
{
	inode_set_mtime_to_ts(old_dir, inode_set_ctime_current(old_dir));
	if (new_dir != old_dir)
		inode_set_mtime_to_ts(new_dir, inode_set_ctime_current(new_dir));
	inode_set_ctime_current(d_inode(old_dentry));
	if (d_inode(new_dentry))
		inode_set_ctime_current(d_inode(new_dentry));
}

int simple_rename_exchange(struct inode *old_dir, struct dentry *old_dentry,
			   struct inode *new_dir, struct dentry *new_dentry)
{
	bool old_is_dir = d_is_dir(old_dentry);
	bool new_is_dir = d_is_dir(new_dentry);

	if (old_dir != new_dir && old_is_dir != new_is_dir) {
		if (old_is_dir) {
			drop_nlink(old_dir);
			inc_nlink(new_dir);
		} else {
			drop_nlink(new_dir);
			inc_nlink(old_dir);
		}
	}
	simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
	return 0;
}

int simple_rename(struct mnt_idmap *, struct inode *old_dir, struct dentry *old_dentry,
		  struct inode *new_dir, struct dentry *new_dentry, unsigned int flags)
{
	bool they_are_dirs = d_is_dir(old_dentry);

	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE))
		return -EINVAL;
	if (flags & RENAME_EXCHANGE)
		return simple_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;
	if (d_really_is_positive(new_dentry)) {
		simple_unlink(new_dir, new_dentry);
		if (they_are_dirs) {
			drop_nlink(d_inode(new_dentry));
			drop_nlink(old_dir);
		}
	} else if (they_are_dirs) {
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}
	simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
	return 0;
}

int simple_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	dev_t dev = dentry->d_sb->s_dev;
	unsigned int major = dev >> 20, minor = dev & 0xfffff;
	u64 id = (minor & 0xff) | ((u64)(major & 0xfff) << 8) | ((u64)(minor & ~0xffu) << 12);

	*buf = {};
	buf->f_type = (long)dentry->d_sb->s_magic;
	buf->f_bsize = PAGE_SIZE;
	buf->f_namelen = NAME_MAX;
	buf->f_fsid.val[0] = (int)(u32)id;
	buf->f_fsid.val[1] = (int)(u32)(id >> 32);
	return 0;
}

void simple_recursive_removal(struct dentry *dentry, void (*callback)(struct dentry *))
{
	struct dentry *self = dget(dentry);
	struct dentry *current_dir = self;
	struct dentry *victim = nullptr;

	for (;;) {
		struct inode *inode = d_inode(current_dir);

		down_write(&inode->i_rwsem);
		if (d_is_dir(current_dir))
			inode->i_flags |= S_DEAD;
		// Descend into the next positive child after the one last visited.
		for (;;) {
			struct dentry *child = scan_positives(current_dir, victim, false, 1, victim);
			victim = child;
			if (!child)
				break;
			up_write(&inode->i_rwsem);
			current_dir = child;
			victim = nullptr;
			inode = d_inode(current_dir);
			down_write(&inode->i_rwsem);
			if (d_is_dir(current_dir))
				inode->i_flags |= S_DEAD;
		}
		// current_dir has no positive child left: finish it and go back up.
		struct dentry *done = current_dir;
		inode_set_ctime_current(inode);
		clear_nlink(inode);
		up_write(&inode->i_rwsem);
		struct dentry *parent = done->d_parent;
		struct inode *pinode = d_inode(parent);
		down_write(&pinode->i_rwsem);
		if (simple_positive(done)) {
			// Unhashed: no lookup finds it again.
			d_drop(done);
			if (callback)
				callback(done);
			dput(done); // the pinning reference
		}
		if (done == self) {
			inode_set_mtime_to_ts(pinode, inode_set_ctime_current(pinode));
			if (d_is_dir(done))
				drop_nlink(pinode);
			up_write(&pinode->i_rwsem);
			dput(self);
			return;
		}
		up_write(&pinode->i_rwsem);
		// Continue the search in the parent after the finished child; the reference
		// taken when descending into it goes with it.
		victim = done;
		current_dir = parent;
	}
}

// ---- Cursor directories ----

int dcache_dir_open(struct inode *, struct file *file)
{
	file->private_data = d_alloc_cursor(file->f_path.dentry);
	return file->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(struct inode *, struct file *file)
{
	dput((struct dentry *)file->private_data);
	return 0;
}

loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence)
{
	struct dentry *dentry = file->f_path.dentry;

	offset = dir_seek_target(file, offset, whence);
	if (offset < 0)
		return offset;
	if (offset == file->f_pos)
		return offset;

	struct dentry *cursor = (struct dentry *)file->private_data;
	struct inode *dir = d_inode(dentry);
	down_read(&dir->i_rwsem);
	struct dentry *to = nullptr;
	if (offset > 2)
		to = scan_positives(dentry, nullptr, false, offset - 2, nullptr);
	place_cursor(cursor, to, false);
	up_read(&dir->i_rwsem);
	dput(to);
	file->f_pos = offset;
	return offset;
}

int dcache_readdir(struct file *file, struct dir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;
	struct dentry *cursor = (struct dentry *)file->private_data;
	struct dentry *next = nullptr;

	if (!dir_emit_dots(file, ctx))
		return 0;
	struct dentry *after = ctx->pos == 2 ? nullptr : cursor;
	while ((next = scan_positives(dentry, after, false, 1, next)) != nullptr) {
		struct inode *inode = d_inode(next);
		if (!dir_emit(ctx, (const char *)next->d_name.name, (int)next->d_name.len,
			      inode->i_ino, fs_umode_to_dtype(inode->i_mode)))
			break;
		ctx->pos++;
		after = next;
	}
	// The cursor goes before the first child not returned: removing earlier children
	// cannot move it.
	place_cursor(cursor, next, true);
	dput(next);
	return 0;
}

ssize_t generic_read_dir(struct file *, char *, size_t, loff_t *) { return -EISDIR; }

int noop_fsync(struct file *, loff_t, loff_t, int) { return 0; }

// The generic attributes, with the blocks the file's cached pages take in 512-byte units.
int simple_getattr(struct mnt_idmap *, const struct path *path, struct kstat *stat,
		   u32 request_mask, unsigned int)
{
	struct inode *inode = d_inode(path->dentry);

	generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
	// Inodes of filesystems without a page cache have no mapping: no blocks.
	stat->blocks = inode->i_mapping ? inode->i_mapping->nrpages << (PAGE_SHIFT - 9) : 0;
	return 0;
}

// Writes the range and waits for it, then the inode's own record when it is dirty in a way
// the kind of sync asks for. The first error wins; a writeback error recorded on the file
// since the last check counts too.
int __generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct inode *inode = file->f_mapping->host;
	int err = file_write_and_wait_range(file, start, end);
	if (err)
		return err;
	down_write(&inode->i_rwsem);
	unsigned long state = READ_ONCE(inode->i_state);
	if ((state & I_DIRTY_ALL) && (!datasync || (state & I_DIRTY_DATASYNC)))
		err = sync_inode_metadata(inode, 1);
	up_write(&inode->i_rwsem);
	int err2 = file_check_and_advance_wb_err(file);
	return err ? err : err2;
}

// As above, then the device's volatile write cache is flushed.
int generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct inode *inode = file->f_mapping->host;
	int err = __generic_file_fsync(file, start, end, datasync);
	if (err)
		return err;
	return inode->i_sb->s_bdev ? blkdev_issue_flush(inode->i_sb->s_bdev) : 0;
}

ssize_t noop_direct_IO(struct kiocb *, struct iov_iter *) { return -EINVAL; }

int simple_nosetlease(struct file *, int, struct file_lease **, void **) { return -EINVAL; }

const char *simple_get_link(struct dentry *, struct inode *inode, struct delayed_call *)
{
	return inode->i_link;
}

void kfree_link(void *p) { kfree(p); }

constinit const struct file_operations simple_dir_operations = {
	.llseek = dcache_dir_lseek,
	.read = generic_read_dir,
	.iterate_shared = dcache_readdir,
	.open = dcache_dir_open,
	.release = dcache_dir_close,
	.fsync = noop_fsync,
};

constinit const struct inode_operations simple_dir_inode_operations = {
	.lookup = simple_lookup,
};

constinit const struct super_operations simple_super_operations = {
	.statfs = simple_statfs,
};

constinit const struct inode_operations simple_symlink_inode_operations = {
	.get_link = simple_get_link,
};

// ---- Superblocks and internal mounts ----

int simple_fill_super(struct super_block *s, unsigned long magic, const struct tree_descr *files)
{
	s->s_blocksize = PAGE_SIZE;
	s->s_blocksize_bits = PAGE_SHIFT;
	s->s_magic = magic;
	s->s_op = &simple_super_operations;
	s->s_time_gran = 1;

	struct inode *inode = new_inode(s);
	if (!inode)
		return -ENOMEM;
	// The root takes number 1, so the files of the array are numbered from 2.
	inode->i_ino = 1;
	inode->i_mode = S_IFDIR | 0755;
	simple_inode_init_ts(inode);
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	set_nlink(inode, 2);
	struct dentry *root = d_make_root(inode);
	if (!root)
		return -ENOMEM;
	// A NULL name leaves its number unused; "" ends the array.
	for (int i = 0; !files->name || files->name[0]; i++, files++) {
		if (!files->name)
			continue;
		// An entry at index 1 collides with the root's number: still created, but said.
		if (i == 1)
			pr_warn("%s: %s passed in a files arraywith an index of 1!\n", "simple_fill_super",
				s->s_type->name);
		struct dentry *dentry = d_alloc_name(root, files->name);
		if (!dentry)
			goto out;
		inode = new_inode(s);
		if (!inode) {
			dput(dentry);
			goto out;
		}
		inode->i_mode = S_IFREG | (umode_t)files->mode;
		simple_inode_init_ts(inode);
		inode->i_fop = files->ops;
		inode->i_ino = (unsigned long)i;
		d_add(dentry, inode);
	}
	s->s_root = root;
	return 0;
out:
	// What was created goes with the superblock.
	s->s_root = root;
	return -ENOMEM;
}

} // extern "C"

extern "C" {

int pseudo_fs_fill_super(struct super_block *s, struct fs_context *fc)
{
	auto *ctx = (struct pseudo_fs_context *)fc->fs_private;

	s->s_maxbytes = 0x7fffffffffffffffLL;
	s->s_blocksize = PAGE_SIZE;
	s->s_blocksize_bits = PAGE_SHIFT;
	s->s_magic = ctx->magic;
	s->s_op = ctx->ops ? ctx->ops : &simple_super_operations;
	s->s_xattr = ctx->xattr;
	s->s_time_gran = 1;
	struct inode *root = new_inode(s);
	if (!root)
		return -ENOMEM;
	// A root that nobody can reach by a path: mode bits for the owner only.
	root->i_ino = 1;
	root->i_mode = S_IFDIR | 0600;
	simple_inode_init_ts(root);
	s->s_root = d_make_root(root);
	if (!s->s_root)
		return -ENOMEM;
	s->s_d_op = ctx->dops;
	return 0;
}

int pseudo_fs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, pseudo_fs_fill_super); }

void pseudo_fs_free(struct fs_context *fc) { kfree(fc->fs_private); }

constinit const struct fs_context_operations pseudo_fs_context_ops = {
	.free = pseudo_fs_free,
	.get_tree = pseudo_fs_get_tree,
};

// An internal mount of type: the type's name as the source, no data.
static struct vfsmount *kern_mount_type(struct file_system_type *type)
{
	return vfs_kern_mount(type, (int)SB_KERNMOUNT, type->name, nullptr);
}

} // extern "C"

extern "C" {

struct pseudo_fs_context *init_pseudo(struct fs_context *fc, unsigned long magic)
{
	auto *ctx = (struct pseudo_fs_context *)kzalloc(sizeof(struct pseudo_fs_context), GFP_KERNEL);

	if (likely(ctx)) {
		ctx->magic = magic;
		fc->fs_private = ctx;
		fc->ops = &pseudo_fs_context_ops;
		fc->sb_flags |= (unsigned int)SB_NOUSER;
		fc->global = true;
	}
	return ctx;
}

int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count)
{
	struct vfsmount *mnt = nullptr;

	spin_lock(&pin_fs_lock);
	if (unlikely(!*mount)) {
		spin_unlock(&pin_fs_lock);
		mnt = kern_mount_type(type);
		if (IS_ERR(mnt))
			return (int)PTR_ERR(mnt);
		spin_lock(&pin_fs_lock);
		if (!*mount)
			*mount = mnt;
	}
	mntget(*mount);
	++*count;
	spin_unlock(&pin_fs_lock);
	// A mount made meanwhile by another caller wins; ours is dropped.
	mntput(mnt);
	return 0;
}

void simple_release_fs(struct vfsmount **mount, int *count)
{
	struct vfsmount *mnt;

	{
		spin_guard guard(&pin_fs_lock);
		mnt = *mount;
		if (!--*count)
			*mount = nullptr;
	}
	mntput(mnt);
}

void generic_set_sb_d_ops(struct super_block *) {}

// ---- Attribute files ----

int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *),
		     int (*set)(void *, u64), const char *fmt)
{
	auto *attr = (struct simple_attr *)kzalloc(sizeof(struct simple_attr), GFP_KERNEL);

	if (!attr)
		return -ENOMEM;
	attr->get = get;
	attr->set = set;
	attr->data = inode->i_private;
	attr->fmt = fmt;
	mutex_init(&attr->mutex);
	file->private_data = attr;
	// Not seekable: the value is read and written whole.
	return nonseekable_open(inode, file);
}

int simple_attr_release(struct inode *, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

ssize_t simple_attr_read(struct file *file, char *buf, size_t len, loff_t *ppos)
{
	auto *attr = (struct simple_attr *)file->private_data;

	if (!attr->get)
		return -EACCES;
	int ret = mutex_lock_interruptible(&attr->mutex);
	if (ret)
		return ret;
	size_t size;
	if (*ppos && attr->get_buf[0]) {
		// A later piece of a value already read: the cached text keeps it consistent.
		size = strlen(attr->get_buf);
	} else {
		u64 val;
		ret = attr->get(attr->data, &val);
		if (ret) {
			mutex_unlock(&attr->mutex);
			return ret;
		}
		size = (size_t)scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt,
					 (unsigned long long)val);
	}
	ssize_t n = simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
	mutex_unlock(&attr->mutex);
	return n;
}

} // extern "C"

namespace {

ssize_t attr_write(struct file *file, const char *buf, size_t len, bool is_signed)
{
	auto *attr = (struct simple_attr *)file->private_data;

	if (!attr->set)
		return -EACCES;
	int ret = mutex_lock_interruptible(&attr->mutex);
	if (ret)
		return ret;
	// Longer input is cut to what the buffer holds.
	size_t size = min(sizeof(attr->set_buf) - 1, len);
	ssize_t result;
	if (copy_from_user(attr->set_buf, buf, size)) {
		result = -EFAULT;
	} else {
		attr->set_buf[size] = '\0';
		u64 val;
		if (is_signed)
			ret = kstrtoll(attr->set_buf, 0, (long long *)&val);
		else
			ret = kstrtoull(attr->set_buf, 0, (unsigned long long *)&val);
		if (!ret)
			ret = attr->set(attr->data, val);
		result = ret ? ret : (ssize_t)len;
	}
	mutex_unlock(&attr->mutex);
	return result;
}

// The bounded copy shared by the three buffer functions: copy moves n bytes and returns how
// many it could not.
template <typename Copy>
ssize_t bounded_copy(loff_t *ppos, size_t count, size_t available, Copy copy)
{
	loff_t pos = *ppos;

	if (pos < 0)
		return -EINVAL;
	if ((size_t)pos >= available || !count)
		return 0;
	size_t n = min(count, available - (size_t)pos);
	size_t moved = n - copy((size_t)pos, n);
	if (!moved)
		return -EFAULT;
	*ppos = pos + (loff_t)moved;
	return (ssize_t)moved;
}

} // namespace

extern "C" {

ssize_t simple_attr_write(struct file *file, const char *buf, size_t len, loff_t *)
{
	return attr_write(file, buf, len, false);
}

ssize_t simple_attr_write_signed(struct file *file, const char *buf, size_t len, loff_t *)
{
	return attr_write(file, buf, len, true);
}

ssize_t simple_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
				size_t available)
{
	return bounded_copy(ppos, count, available, [&](size_t pos, size_t n) {
		return (size_t)copy_to_user(to, (const char *)from + pos, n);
	});
}

ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void *from,
			       size_t count)
{
	return bounded_copy(ppos, count, available, [&](size_t pos, size_t n) {
		return (size_t)copy_from_user((char *)to + pos, from, n);
	});
}

ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
				size_t available)
{
	return bounded_copy(ppos, count, available, [&](size_t pos, size_t n) {
		memcpy(to, (const char *)from + pos, n);
		return (size_t)0;
	});
}

// ---- Transaction files ----

char *simple_transaction_get(struct file *file, const char *buf, size_t size)
{
	if (size > SIMPLE_TRANSACTION_LIMIT - 1)
		return (char *)ERR_PTR(-EFBIG);
	auto *ar = (struct simple_transaction_argresp *)get_zeroed_page(GFP_KERNEL);
	if (!ar)
		return (char *)ERR_PTR(-ENOMEM);
	{
		spin_guard guard(&simple_transaction_lock);
		// Only one transaction per open file.
		if (file->private_data) {
			free_page((unsigned long)ar);
			return (char *)ERR_PTR(-EBUSY);
		}
		file->private_data = ar;
	}
	if (copy_from_user(ar->data, buf, size))
		return (char *)ERR_PTR(-EFAULT);
	return ar->data;
}

void simple_transaction_set(struct file *file, size_t n)
{
	auto *ar = (struct simple_transaction_argresp *)file->private_data;

	BUG_ON(n > SIMPLE_TRANSACTION_LIMIT);
	// The answer's bytes are visible before its size.
	smp_mb();
	ar->size = (ssize_t)n;
}

ssize_t simple_transaction_read(struct file *file, char *buf, size_t size, loff_t *pos)
{
	auto *ar = (struct simple_transaction_argresp *)file->private_data;

	if (!ar)
		return 0;
	return simple_read_from_buffer(buf, size, pos, ar->data, (size_t)ar->size);
}

int simple_transaction_release(struct inode *, struct file *file)
{
	free_page((unsigned long)file->private_data);
	return 0;
}

// ---- Page caches of memory-only files ----

int simple_read_folio(struct file *, struct folio *folio)
{
	// A page never written reads as zeros.
	memset(folio_address(folio), 0, folio_size(folio));
	folio_mark_uptodate(folio);
	folio_unlock(folio);
	return 0;
}

int simple_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned int len,
		       struct folio **foliop, void **)
{
	struct folio *folio = __filemap_get_folio(mapping, (unsigned long)(pos / PAGE_SIZE),
						  PCGET_WRITEBEGIN, mapping_gfp_mask(mapping));
	if (IS_ERR(folio))
		return (int)PTR_ERR(folio);
	*foliop = folio;
	if (!folio_test_uptodate(folio) && len != folio_size(folio)) {
		size_t from = (size_t)(pos & (loff_t)(folio_size(folio) - 1));
		char *kaddr = (char *)folio_address(folio);
		memset(kaddr, 0, from);
		memset(kaddr + from + len, 0, folio_size(folio) - from - len);
	}
	return 0;
}

int simple_write_end(struct file *, struct address_space *mapping, loff_t pos, unsigned int len,
		     unsigned int copied, struct folio *folio, void *)
{
	struct inode *inode = mapping->host;
	loff_t last_pos = pos + copied;

	if (!folio_test_uptodate(folio)) {
		if (copied < len) {
			size_t from = (size_t)(pos & (loff_t)(folio_size(folio) - 1));
			memset((char *)folio_address(folio) + from + copied, 0, len - copied);
		}
		folio_mark_uptodate(folio);
	}
	// Growing the size needs no lock beyond the folio's: the writer holds the inode lock.
	if (last_pos > inode->i_size)
		inode->i_size = last_pos;
	folio_mark_dirty(folio);
	folio_unlock(folio);
	folio_put(folio);
	return (int)copied;
}

void zero_user_segments(struct page *page, unsigned int start1, unsigned int end1,
			unsigned int start2, unsigned int end2)
{
	struct folio *folio = page_folio(page);
	size_t room = folio_size(folio) - (size_t)(page - &folio->page) * PAGE_SIZE;
	char *kaddr = (char *)page_address(page);

	BUG_ON(end1 > room || end2 > room);
	if (end1 > start1)
		memset(kaddr + start1, 0, end1 - start1);
	if (end2 > start2)
		memset(kaddr + start2, 0, end2 - start2);
}

constinit const struct address_space_operations ram_aops = {
	.read_folio = simple_read_folio,
	.dirty_folio = noop_dirty_folio,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

// ---- File handles of 32-bit inode numbers ----

int generic_encode_ino32_fh(struct inode *inode, u32 *fh, int *max_len, struct inode *parent)
{
	if (parent && *max_len < 4) {
		*max_len = 4;
		return FILEID_INVALID;
	}
	if (*max_len < 2) {
		*max_len = 2;
		return FILEID_INVALID;
	}
	fh[0] = (u32)inode->i_ino;
	fh[1] = inode->i_generation;
	if (!parent) {
		*max_len = 2;
		return FILEID_INO32_GEN;
	}
	fh[2] = (u32)parent->i_ino;
	fh[3] = parent->i_generation;
	*max_len = 4;
	return FILEID_INO32_GEN_PARENT;
}

// Handles of types 1 and 2 name the inode in words 0 and 1, type 2 its parent in words 2
// and 3; an inode the filesystem no longer has turns into -ESTALE.
struct dentry *generic_fh_to_dentry(struct super_block *sb, const u32 *fid, int fh_len,
				    int fh_type,
				    struct inode *(*get_inode)(struct super_block *sb, u64 ino,
							       u32 gen))
{
	struct inode *inode = nullptr;

	if (fh_len < 2)
		return nullptr;
	if (fh_type == FILEID_INO32_GEN || fh_type == FILEID_INO32_GEN_PARENT)
		inode = get_inode(sb, fid[0], fid[1]);
	return d_obtain_alias(inode);
}

struct dentry *generic_fh_to_parent(struct super_block *sb, const u32 *fid, int fh_len,
				    int fh_type,
				    struct inode *(*get_inode)(struct super_block *sb, u64 ino,
							       u32 gen))
{
	struct inode *inode = nullptr;

	if (fh_len <= 2)
		return nullptr;
	if (fh_type == FILEID_INO32_GEN_PARENT)
		inode = get_inode(sb, fid[2], fh_len > 3 ? fid[3] : 0);
	return d_obtain_alias(inode);
}

int generic_check_addressable(unsigned int blocksize_bits, u64 num_blocks)
{
	if (!num_blocks)
		return 0;
	if (blocksize_bits < 9 || blocksize_bits > PAGE_SHIFT)
		return -EINVAL;
	u64 last_fs_block = num_blocks - 1;
	if (last_fs_block > (~0ULL >> (blocksize_bits - 9)))
		return -EFBIG;
	return 0;
}

// ---- The change counter ----

bool inode_maybe_inc_iversion(struct inode *inode, bool force)
{
	u64 cur = (u64)atomic64_read(&inode->i_version);

	// Nobody looked since the last increment: no need to count this change.
	if (!force && !(cur & 1)) {
		smp_mb();
		cur = (u64)atomic64_read(&inode->i_version);
	}
	for (;;) {
		if (!force && !(cur & 1))
			return false;
		u64 next = (cur & ~1ULL) + 2;
		s64 old = (s64)cur;
		if (atomic64_try_cmpxchg(&inode->i_version, &old, (s64)next))
			return true;
		cur = (u64)old;
	}
}

u64 inode_query_iversion(struct inode *inode)
{
	u64 cur = (u64)atomic64_read(&inode->i_version);

	for (;;) {
		if (cur & 1) {
			smp_mb();
			break;
		}
		s64 old = (s64)cur;
		if (atomic64_try_cmpxchg(&inode->i_version, &old, (s64)(cur | 1)))
			break;
		cur = (u64)old;
	}
	return cur >> 1;
}

// ---- Anonymous inodes ----

struct inode *alloc_anon_inode(struct super_block *s)
{
	struct inode *inode = new_inode_pseudo(s);

	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	inode->i_ino = get_next_ino();
	// Already fully dirty, so that it is never queued for writeback.
	inode->i_state = I_DIRTY;
	// No file type: user space sees it as anonymous.
	inode->i_mode = 0600;
	inode->i_uid = current_cred()->fsuid;
	inode->i_gid = current_cred()->fsgid;
	inode->i_flags |= S_PRIVATE;
	simple_inode_init_ts(inode);
	return inode;
}

// ---- Stashed dentries ----

void stashed_dentry_prune(struct dentry *dentry)
{
	auto **stashed = (struct dentry **)dentry->d_fsdata;

	if (WARN_ON_ONCE(!stashed))
		return;
	if (!dentry->d_inode)
		return;
	// Another dentry may have been stashed meanwhile: only ours is cleared.
	struct dentry *expected = dentry;
	__atomic_compare_exchange_n(stashed, &expected, nullptr, false, __ATOMIC_SEQ_CST,
				    __ATOMIC_SEQ_CST);
}

} // extern "C"

namespace {

// The stashed dentry with a new reference, or NULL when there is none or it is dying.
struct dentry *get_stashed_dentry(struct dentry **stashed)
{
	rcu_read_lock();
	struct dentry *dentry = __atomic_load_n(stashed, __ATOMIC_ACQUIRE);
	if (dentry && !lockref_get_not_dead(&dentry->d_lockref))
		dentry = nullptr;
	rcu_read_unlock();
	return dentry;
}

struct dentry *prepare_anon_dentry(struct dentry **stashed, struct super_block *sb, void *data)
{
	const auto *sops = (const struct stashed_operations *)sb->s_fs_info;
	struct inode *inode = new_inode_pseudo(sb);

	if (!inode) {
		sops->put_data(data);
		return (struct dentry *)ERR_PTR(-ENOMEM);
	}
	inode->i_flags |= S_IMMUTABLE;
	inode->i_mode = S_IFREG;
	simple_inode_init_ts(inode);
	int ret = sops->init_inode(inode, data);
	if (ret < 0) {
		iput(inode);
		return (struct dentry *)ERR_PTR(ret);
	}
	// From here on data belongs to the inode.
	WARN_ON_ONCE(!S_ISREG(inode->i_mode) || !(inode->i_flags & S_IMMUTABLE));
	struct dentry *dentry = d_alloc_anon(sb);
	if (!dentry) {
		iput(inode);
		return (struct dentry *)ERR_PTR(-ENOMEM);
	}
	dentry->d_fsdata = stashed;
	d_instantiate(dentry, inode);
	return dentry;
}

// Installs dentry in the slot unless a live one is there: the dentry to use.
struct dentry *stash_dentry(struct dentry **stashed, struct dentry *dentry)
{
	struct dentry *old = nullptr;
	bool alive = false;

	rcu_read_lock();
	for (;;) {
		if (__atomic_compare_exchange_n(stashed, &old, dentry, false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST))
			break;
		// The slot holds old: use it when it is alive, else replace it.
		if (lockref_get_not_dead(&old->d_lockref)) {
			alive = true;
			break;
		}
	}
	rcu_read_unlock();
	if (!alive)
		return dentry;
	dput(dentry);
	return old;
}

} // namespace

extern "C" {

int path_from_stashed(struct dentry **stashed, struct vfsmount *mnt, void *data, struct path *path)
{
	const auto *sops = (const struct stashed_operations *)mnt->mnt_sb->s_fs_info;
	struct dentry *dentry = get_stashed_dentry(stashed);

	if (dentry) {
		sops->put_data(data);
	} else {
		dentry = prepare_anon_dentry(stashed, mnt->mnt_sb, data);
		if (IS_ERR(dentry))
			return (int)PTR_ERR(dentry);
		dentry = stash_dentry(stashed, dentry);
	}
	WARN_ON_ONCE(dentry->d_fsdata != stashed);
	WARN_ON_ONCE(d_inode(dentry)->i_private != data);
	path->dentry = dentry;
	path->mnt = mntget(mnt);
	return 0;
}

} // extern "C"

// ---- Offset directories ----
//
// Every entry keeps its offset in d_fsdata (0: none). Offsets are handed out increasing and
// children are kept newest first, so a listing runs from higher to lower offsets, and a
// search downwards from the position finds where an interrupted listing stopped.

namespace {

long dentry2offset(const struct dentry *dentry) { return (long)dentry->d_fsdata; }
void offset_set(struct dentry *dentry, long offset) { dentry->d_fsdata = (void *)offset; }

struct offset_ctx *octx_of(struct inode *dir)
{
	return (struct offset_ctx *)dir->i_op->get_offset_ctx(dir);
}

// The first positive child at or after start in the child list (from the first child when
// start is NULL), with a reference.
struct dentry *offset_next_positive(struct dentry *dir, struct dentry *start)
{
	return scan_positives(dir, start, true, 1, nullptr);
}

// Where a listing at position pos continues.
struct dentry *offset_find_start(struct dentry *dir, struct offset_ctx *octx, loff_t pos)
{
	if (pos == DIR_OFFSET_FIRST)
		return offset_next_positive(dir, nullptr);
	struct dentry *found;
	{
		MA_STATE(mas, &octx->mt, (unsigned long)pos, (unsigned long)pos);
		rcu_read_lock();
		found = (struct dentry *)mas_find_rev(&mas, DIR_OFFSET_MIN);
		rcu_read_unlock();
	}
	return offset_next_positive(dir, found);
}

} // namespace

extern "C" {

void simple_offset_init(struct offset_ctx *octx)
{
	mt_init_flags(&octx->mt, MT_FLAGS_ALLOC_RANGE);
	octx->next_offset = DIR_OFFSET_MIN;
}

int simple_offset_add(struct offset_ctx *octx, struct dentry *dentry)
{
	unsigned long offset;

	if (dentry2offset(dentry) != 0)
		return -EBUSY;
	int ret = mtree_alloc_cyclic(&octx->mt, &offset, dentry, DIR_OFFSET_MIN, DIR_OFFSET_MAX,
				     &octx->next_offset, GFP_KERNEL);
	if (ret == -EBUSY)
		return -ENOSPC;
	if (ret < 0)
		return ret;
	offset_set(dentry, (long)offset);
	return 0;
}

void simple_offset_remove(struct offset_ctx *octx, struct dentry *dentry)
{
	long offset = dentry2offset(dentry);

	if (!offset)
		return;
	mtree_erase(&octx->mt, (unsigned long)offset);
	offset_set(dentry, 0);
}

void simple_offset_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			  struct dentry *new_dentry)
{
	struct offset_ctx *old_ctx = octx_of(old_dir);
	struct offset_ctx *new_ctx = octx_of(new_dir);
	long new_offset = dentry2offset(new_dentry);

	if (WARN_ON(!new_offset))
		return;
	simple_offset_remove(old_ctx, old_dentry);
	offset_set(new_dentry, 0);
	// The moved entry takes over the position of the one it replaces.
	if (WARN_ON(mtree_store(&new_ctx->mt, (unsigned long)new_offset, old_dentry, GFP_KERNEL)))
		return;
	offset_set(old_dentry, new_offset);
}

int simple_offset_rename_exchange(struct inode *old_dir, struct dentry *old_dentry,
				  struct inode *new_dir, struct dentry *new_dentry)
{
	struct offset_ctx *old_ctx = octx_of(old_dir);
	struct offset_ctx *new_ctx = octx_of(new_dir);
	long old_index = dentry2offset(old_dentry);
	long new_index = dentry2offset(new_dentry);

	if (WARN_ON(!old_index || !new_index))
		return -EINVAL;
	int ret = mtree_store(&new_ctx->mt, (unsigned long)new_index, old_dentry, GFP_KERNEL);
	if (WARN_ON(ret))
		return ret;
	ret = mtree_store(&old_ctx->mt, (unsigned long)old_index, new_dentry, GFP_KERNEL);
	if (WARN_ON(ret)) {
		mtree_store(&new_ctx->mt, (unsigned long)new_index, new_dentry, GFP_KERNEL);
		return ret;
	}
	offset_set(old_dentry, new_index);
	offset_set(new_dentry, old_index);
	simple_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
	return 0;
}

void simple_offset_destroy(struct offset_ctx *octx) { mtree_destroy(&octx->mt); }

loff_t offset_dir_llseek(struct file *file, loff_t offset, int whence)
{
	offset = dir_seek_target(file, offset, whence);
	if (offset < 0)
		return offset;
	return vfs_setpos(file, offset, 0x7fffffffffffffffLL);
}

int offset_readdir(struct file *file, struct dir_context *ctx)
{
	struct dentry *dir = file->f_path.dentry;

	if (!dir_emit_dots(file, ctx))
		return 0;
	if (ctx->pos == DIR_OFFSET_EOD)
		return 0;
	struct dentry *dentry = offset_find_start(dir, octx_of(d_inode(dir)), ctx->pos);
	while (dentry) {
		struct inode *inode = d_inode(dentry);
		ctx->pos = dentry2offset(dentry);
		if (!ctx->actor(ctx, (const char *)dentry->d_name.name, (int)dentry->d_name.len,
				ctx->pos, inode->i_ino, fs_umode_to_dtype(inode->i_mode))) {
			// The position names this entry: the next call starts with it.
			dput(dentry);
			return 0;
		}
		// The next positive child after this one, which our reference keeps listed.
		dentry = scan_positives(dir, dentry, false, 1, dentry);
	}
	ctx->pos = DIR_OFFSET_EOD;
	return 0;
}

constinit const struct file_operations simple_offset_dir_operations = {
	.llseek = offset_dir_llseek,
	.read = generic_read_dir,
	.iterate_shared = offset_readdir,
	.fsync = noop_fsync,
};

// ---- Empty directories ----

} // extern "C"

extern "C" {

struct dentry *empty_dir_lookup(struct inode *, struct dentry *, unsigned int)
{
	return (struct dentry *)ERR_PTR(-ENOENT);
}

int empty_dir_setattr(struct mnt_idmap *, struct dentry *, struct iattr *) { return -EPERM; }

int empty_dir_getattr(struct mnt_idmap *, const struct path *path, struct kstat *stat,
		      u32 request_mask, unsigned int)
{
	generic_fillattr(&nop_mnt_idmap, request_mask, d_inode(path->dentry), stat);
	return 0;
}

ssize_t empty_dir_listxattr(struct dentry *, char *, size_t) { return -EOPNOTSUPP; }

loff_t empty_dir_llseek(struct file *file, loff_t offset, int whence)
{
	return generic_file_llseek_size(file, offset, whence, 2, 2);
}

int empty_dir_readdir(struct file *file, struct dir_context *ctx)
{
	dir_emit_dots(file, ctx);
	return 0;
}

} // extern "C"

extern "C" {

constinit const struct inode_operations empty_dir_inode_operations = {
	.lookup = empty_dir_lookup,
	.permission = generic_permission,
	.setattr = empty_dir_setattr,
	.getattr = empty_dir_getattr,
	.listxattr = empty_dir_listxattr,
};

constinit const struct file_operations empty_dir_operations = {
	.llseek = empty_dir_llseek,
	.read = generic_read_dir,
	.iterate_shared = empty_dir_readdir,
	.fsync = noop_fsync,
};

void make_empty_dir_inode(struct inode *inode)
{
	set_nlink(inode, 2);
	inode->i_mode = S_IFDIR | 0555;
	inode->i_uid = KUIDT_INIT(0);
	inode->i_gid = KGIDT_INIT(0);
	inode->i_rdev = 0;
	inode->i_size = 0;
	inode->i_blkbits = PAGE_SHIFT;
	inode->i_blocks = 0;
	inode->i_op = &empty_dir_inode_operations;
	inode->i_opflags &= (unsigned short)~IOP_XATTR;
	inode->i_fop = &empty_dir_operations;
}

bool is_empty_dir_inode(struct inode *inode)
{
	return inode->i_fop == &empty_dir_operations && inode->i_op == &empty_dir_inode_operations;
}

} // extern "C"
