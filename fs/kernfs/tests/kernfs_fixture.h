// Test helpers for kernfs and sysfs: a private hierarchy mounted through a test filesystem
// type, opening a node's file through the VFS, counting a hierarchy's live nodes, and a
// kernel thread that reports when its work returned.
#pragma once
#include "testing/ktest/ktest.h"
#include <orvex/completion.h>
#include <orvex/cred.h>
#include <orvex/dcache.h>
#include <orvex/err.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/fs_context.h>
#include <orvex/kernfs.h>
#include <orvex/kthread.h>
#include <orvex/mount.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/sysfs.h>

namespace kernfs_fixture {

// The nodes a hierarchy still holds (freed nodes leave its id table at once).
inline int count_nodes(struct kernfs_root *root)
{
	int n = 0;
	idr_for_each(&root->ino_idr, [](int, void *, void *data) {
		++*static_cast<int *>(data);
		return 0;
	}, &n);
	return n;
}

// The hierarchy a test filesystem mount shows next.
inline struct kernfs_root *mount_root;

inline int test_init_fs_context(struct fs_context *fc);
inline void test_fc_free(struct fs_context *fc)
{
	kernfs_free_fs_context(fc);
	kfree(fc->fs_private);
}
inline constexpr struct fs_context_operations test_fc_ops = {
	.free = test_fc_free,
	.get_tree = kernfs_get_tree,
};
inline int test_init_fs_context(struct fs_context *fc)
{
	auto *kfc = static_cast<struct kernfs_fs_context *>(kzalloc(sizeof(struct kernfs_fs_context), GFP_KERNEL));
	if (!kfc)
		return -ENOMEM;
	kfc->root = mount_root;
	kfc->magic = 0x6b746673;
	fc->fs_private = kfc;
	fc->ops = &test_fc_ops;
	fc->global = true;
	return 0;
}
inline struct file_system_type test_type = {
	.name = "kernfs_test",
	.init_fs_context = test_init_fs_context,
	.kill_sb = kernfs_kill_sb,
};

// A mount of a filesystem type over the hierarchy it picks.
struct mounted {
	struct vfsmount *mnt = nullptr;

	mounted() = default;
	explicit mounted(struct file_system_type *type) { mount(type); }
	bool mount(struct file_system_type *type)
	{
		struct fs_context *fc = fs_context_for_mount(type, SB_KERNMOUNT);
		if (IS_ERR(fc))
			return false;
		struct vfsmount *m = fc_mount(fc);
		put_fs_context(fc);
		if (!IS_ERR(m))
			mnt = m;
		return mnt;
	}
	void unmount()
	{
		if (mnt)
			mntput(mnt);
		mnt = nullptr;
	}
	~mounted() { unmount(); }

	// The node's file opened with flags, or an error pointer.
	struct file *open(struct kernfs_node *kn, int flags) const
	{
		struct dentry *d = kernfs_node_dentry(kn, mnt->mnt_sb);
		if (IS_ERR(d))
			return (struct file *)d;
		struct path p = { mnt, d };
		struct file *f = dentry_open(&p, flags, current_cred());
		dput(d);
		return f;
	}
};

// A private hierarchy, mounted; the destructor removes it and runs the deferred frees.
struct hierarchy {
	struct kernfs_root *root = nullptr;
	mounted m;

	explicit hierarchy(unsigned int flags = 0, struct kernfs_syscall_ops *scops = nullptr)
	{
		static bool registered;
		if (!registered)
			registered = register_filesystem(&test_type) == 0;
		root = kernfs_create_root(scops, flags, nullptr);
		if (IS_ERR(root)) {
			root = nullptr;
			return;
		}
		mount_root = root;
		m.mount(&test_type);
	}
	bool ok() const { return root && m.mnt; }
	// The nodes still held once unused dentries (and with them inodes) are gone.
	int live()
	{
		shrink_dcache_sb(m.mnt->mnt_sb);
		return count_nodes(root);
	}
	struct kernfs_node *top() const { return kernfs_root_to_node(root); }
	~hierarchy()
	{
		m.unmount();
		if (root)
			kernfs_destroy_root(root);
		rcu_barrier();
	}
};

// Reads up to n bytes at *pos through the VFS.
inline ssize_t read_at(struct file *f, char *buf, size_t n, loff_t pos = 0)
{
	return kernel_read(f, buf, n, &pos);
}

inline ssize_t write_at(struct file *f, const void *buf, size_t n, loff_t pos = 0)
{
	return kernel_write(f, buf, n, &pos);
}

// A kernel thread running fn(arg) once; done completes after fn returned.
struct runner {
	int (*fn)(void *);
	void *arg;
	long result = 0;
	int returned = 0;
	struct completion done;

	static int body(void *p)
	{
		auto *r = static_cast<runner *>(p);
		r->result = r->fn(r->arg);
		WRITE_ONCE(r->returned, 1);
		complete(&r->done);
		return 0;
	}
	bool start(int (*f)(void *), void *a)
	{
		fn = f;
		arg = a;
		init_completion(&done);
		return !IS_ERR(kthread_run(body, this, "kernfs_test"));
	}
	long wait()
	{
		wait_for_completion(&done);
		return result;
	}
};

} // namespace kernfs_fixture
