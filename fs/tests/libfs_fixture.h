// Test fixture of the filesystem library: a pseudo filesystem pinned in-kernel, entries made
// and removed as a filesystem's own operations would, and directories opened in-kernel and
// listed one entry per call.
#pragma once
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs_context.h>
#include <orvex/kernel.h>
#include <orvex/libfs.h>
#include <orvex/mount.h>
#include <orvex/rwsem.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace libfs_fixture {

inline constexpr unsigned long LIBFS_TEST_MAGIC = 0x6c696274;

inline int libfs_test_init_fs_context(struct fs_context *fc)
{
	return init_pseudo(fc, LIBFS_TEST_MAGIC) ? 0 : -ENOMEM;
}

inline struct file_system_type libfs_test_type = {
	.name = "libfs_test",
	.init_fs_context = libfs_test_init_fs_context,
	// Entries stay pinned by their own references: the superblock's teardown drops them.
	.kill_sb = kill_litter_super,
};

inline constinit struct vfsmount *test_mnt;
inline constinit int test_count;

// The offset context of a test directory lives in its private pointer.
inline void *test_get_offset_ctx(struct inode *inode) { return inode->i_private; }

inline const struct inode_operations offset_dir_iops = {
	.lookup = simple_lookup,
	.get_offset_ctx = test_get_offset_ctx,
};

// The mounted test filesystem, pinned for the fixture's lifetime.
struct pseudo_mount {
	bool ok;
	pseudo_mount()
	{
		static bool registered;
		if (!registered)
			registered = register_filesystem(&libfs_test_type) == 0;
		ok = registered && simple_pin_fs(&libfs_test_type, &test_mnt, &test_count) == 0;
	}
	~pseudo_mount()
	{
		if (ok)
			simple_release_fs(&test_mnt, &test_count);
	}
	struct dentry *root() const { return test_mnt->mnt_root; }
	struct super_block *sb() const { return test_mnt->mnt_sb; }

	// A pinned entry under parent, as a filesystem's create would make it.
	struct dentry *add(struct dentry *parent, const char *name, umode_t mode)
	{
		struct dentry *d = d_alloc_name(parent, name);
		struct inode *inode = new_inode(sb());
		inode->i_ino = get_next_ino();
		inode->i_mode = mode;
		simple_inode_init_ts(inode);
		if (S_ISDIR(mode)) {
			inode->i_op = &simple_dir_inode_operations;
			inode->i_fop = &simple_dir_operations;
			set_nlink(inode, 2);
			inc_nlink(d_inode(parent));
		}
		d_add(d, inode);
		return d;
	}
	// Removes an entry as the unlink path does: the library's unlink, then the dentry.
	void remove(struct dentry *d)
	{
		struct inode *dir = d_inode(d->d_parent);
		dget(d);
		if (d_is_dir(d))
			simple_rmdir(dir, d);
		else
			simple_unlink(dir, d);
		d_delete(d);
		dput(d);
	}
};

// An open directory made in-kernel.
struct dir_file {
	struct file *file;
	dir_file(struct dentry *dentry, const struct file_operations *fops)
	{
		file = (struct file *)kzalloc(sizeof(*file), GFP_KERNEL);
		file->f_path.mnt = test_mnt;
		file->f_path.dentry = dentry;
		file->f_op = fops;
		if (fops->open)
			fops->open(d_inode(dentry), file);
	}
	~dir_file()
	{
		if (file->f_op->release)
			file->f_op->release(d_inode(file->f_path.dentry), file);
		kfree(file);
	}
	struct inode *dir() const { return d_inode(file->f_path.dentry); }

	// One call of the directory's iterator taking at most one entry: its name, or "" at
	// the end.
	struct one_entry {
		struct dir_context ctx;
		char name[64];
		loff_t offset;
		bool taken;
	};
	static bool take_one(struct dir_context *ctx, const char *name, int len, loff_t offset, u64,
			     unsigned int)
	{
		auto *e = container_of(ctx, struct one_entry, ctx);
		if (e->taken)
			return false;
		memcpy(e->name, name, (size_t)len);
		e->name[len] = '\0';
		e->offset = offset;
		e->taken = true;
		return true;
	}
	const char *next(loff_t *offset = nullptr)
	{
		static one_entry e;
		e = {};
		e.ctx.actor = take_one;
		e.ctx.pos = file->f_pos;
		down_read(&dir()->i_rwsem);
		file->f_op->iterate_shared(file, &e.ctx);
		up_read(&dir()->i_rwsem);
		file->f_pos = e.ctx.pos;
		if (offset)
			*offset = e.offset;
		return e.name;
	}

	// One pass over the whole directory from the start: the number of entries listed.
	unsigned int list_all()
	{
		struct counter {
			struct dir_context ctx;
			unsigned int n;
		} c = {};
		c.ctx.actor = [](struct dir_context *ctx, const char *, int, loff_t, u64,
				 unsigned int) {
			container_of(ctx, struct counter, ctx)->n++;
			return true;
		};
		file->f_op->llseek(file, 0, SEEK_SET);
		c.ctx.pos = file->f_pos;
		down_read(&dir()->i_rwsem);
		file->f_op->iterate_shared(file, &c.ctx);
		up_read(&dir()->i_rwsem);
		file->f_pos = c.ctx.pos;
		return c.n;
	}
};

} // namespace libfs_fixture
