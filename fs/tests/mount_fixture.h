// A mounted tree for the mount, unmount, walk and permission suites: "walkfs" instances
// whose directories look names up (a miss becomes a negative entry) and whose symbolic links
// carry their bodies inline. One instance is the root of a mount namespace of the test's
// own, which the test's task enters (with its root and working directory) for the time of
// the tree; more can be mounted on its directories.
#pragma once
#include "../../testing/ktest/ktest.h"
#include "../internal.h"
#include "../mount.h"
#include "../namei.h"
#include <orvex/dcache.h>
#include <orvex/err.h>
#include <orvex/fs_context.h>
#include <orvex/fs_struct.h>
#include <orvex/nsproxy.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/slab.h>
#include <orvex/user_namespace.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

namespace mount_fixture {

struct counters {
	int lookups; // calls of the directory lookup
	int kills;   // superblocks killed
	int opens;   // calls of the files' open
	int creates; // files made by the directory's create
};
inline counters cnt;

inline int count_open(struct inode *, struct file *)
{
	cnt.opens++;
	return 0;
}
inline constexpr struct file_operations counting_fops = { .open = count_open };

struct inode *make_inode(struct super_block *sb, umode_t mode);

inline int dir_create(struct mnt_idmap *, struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
	struct inode *inode = make_inode(dir->i_sb, mode);
	if (!inode)
		return -ENOMEM;
	cnt.creates++;
	d_instantiate(dentry, inode);
	return 0;
}

inline struct dentry *dir_lookup(struct inode *, struct dentry *dentry, unsigned int)
{
	cnt.lookups++;
	d_add(dentry, nullptr);
	return nullptr;
}

inline const char *link_body(struct dentry *, struct inode *inode, struct delayed_call *)
{
	return inode->i_link;
}

inline constexpr struct inode_operations dir_iops = [] {
	struct inode_operations o = {};
	o.lookup = dir_lookup;
	o.create = dir_create;
	return o;
}();

inline constexpr struct inode_operations link_iops = [] {
	struct inode_operations o = {};
	o.get_link = link_body;
	return o;
}();

inline char bodies[1024];
inline size_t body_used;

inline struct inode *make_inode(struct super_block *sb, umode_t mode)
{
	struct inode *inode = new_inode(sb);

	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	inode->i_mode = mode;
	inode->i_fop = &counting_fops;
	if (S_ISDIR(mode)) {
		inode->i_op = &dir_iops;
		set_nlink(inode, 2);
	}
	return inode;
}

inline int fill(struct super_block *sb, struct fs_context *)
{
	sb->s_time_gran = 1;
	struct inode *inode = make_inode(sb, S_IFDIR | 0755);
	if (!inode)
		return -ENOMEM;
	sb->s_root = d_make_root(inode);
	return sb->s_root ? 0 : -ENOMEM;
}

inline int get_tree(struct fs_context *fc) { return get_tree_nodev(fc, fill); }

inline const struct fs_context_operations ctx_ops = {
	.free = nullptr,
	.dup = nullptr,
	.parse_param = nullptr,
	.parse_monolithic = nullptr,
	.get_tree = get_tree,
	.reconfigure = nullptr,
};

inline int init_ctx(struct fs_context *fc)
{
	fc->ops = &ctx_ops;
	return 0;
}

inline void kill_sb(struct super_block *sb)
{
	cnt.kills++;
	kill_anon_super(sb);
}

inline struct file_system_type type = {
	.name = "walkfs",
	.fs_flags = 0,
	.init_fs_context = init_ctx,
	.parameters = nullptr,
	.mount = nullptr,
	.kill_sb = kill_sb,
	.owner = nullptr,
	.next = nullptr,
	.fs_supers = {},
};

// A new detached mount of a fresh instance, or null.
inline struct mount *new_mount()
{
	struct fs_context *fc = fs_context_for_mount(&type, 0);
	if (IS_ERR(fc))
		return nullptr;
	struct vfsmount *m = fc_mount(fc);
	put_fs_context(fc);
	return IS_ERR(m) ? nullptr : real_mount(m);
}

// A child entry under parent: a directory, a file of the given mode, or a symbolic link
// with the given body. The tree keeps it cached (hashed and unused).
inline struct dentry *add(struct dentry *parent, const char *name, umode_t mode, const char *body = nullptr)
{
	struct inode *inode = make_inode(parent->d_sb, mode);
	if (!inode)
		return nullptr;
	if (S_ISLNK(mode)) {
		// Bodies live in a pool of the fixture, which outlives every inode of the tree.
		size_t n = strlen(body) + 1;
		if (body_used + n > sizeof(bodies)) {
			iput(inode);
			return nullptr;
		}
		memcpy(bodies + body_used, body, n);
		inode->i_op = &link_iops;
		inode->i_link = bodies + body_used;
		body_used += n;
	}
	struct dentry *d = d_alloc_name(parent, name);
	if (!d) {
		iput(inode);
		return nullptr;
	}
	d_add(d, inode);
	dput(d);
	return d;
}

// Attaches mnt on (parent, dentry) at exactly that place, as the topmost mount there.
inline int attach_at(struct mount *parent, struct dentry *dentry, struct mount *mnt) __no_lock_analysis
{
	down_write(&namespace_sem);
	struct mountpoint *mp = get_mountpoint(dentry);
	int err = IS_ERR(mp) ? (int)PTR_ERR(mp) : graft_tree(mnt, parent, mp);
	if (!IS_ERR(mp)) {
		read_seqlock_mount();
		put_mountpoint(mp);
		read_sequnlock_mount();
	}
	namespace_unlock();
	return err;
}

// Attaches mnt on the topmost place at path, as a mount call does.
inline int mount_on(struct path *where, struct mount *mnt) __no_lock_analysis
{
	struct path p = *where;
	path_get(&p);
	struct mountpoint *mp = do_lock_mount(&p, false);
	int err = IS_ERR(mp) ? (int)PTR_ERR(mp) : graft_tree(mnt, real_mount(p.mnt), mp);
	if (!IS_ERR(mp))
		unlock_mount(mp);
	path_put(&p);
	return err;
}

// Unmounts the tree under mnt at once, as a failed mount or the namespace's end does.
inline void dissolve(struct mount *mnt) __no_lock_analysis
{
	down_write(&namespace_sem);
	lock_mount_hash();
	umount_tree(mnt, UMOUNT_SYNC);
	unlock_mount_hash();
	namespace_unlock();
}

// The tree: the root of the test's namespace with directories, files, links, a chain of
// 40 links and a second instance mounted on "mnt".
struct tree {
	bool ok = false;
	bool registered = false;
	bool child_attached = false;
	struct mount *root = nullptr, *child = nullptr;
	struct mnt_namespace *ns = nullptr;
	struct nsproxy *saved_nsproxy = nullptr;
	struct path saved_root = {}, saved_pwd = {};
	struct dentry *r = nullptr, *a = nullptr, *b = nullptr, *file = nullptr, *dots = nullptr;
	struct dentry *dirlink = nullptr, *filelink = nullptr, *mnt = nullptr, *sub = nullptr;
	struct dentry *chain0 = nullptr, *dangling = nullptr;

	// Enters a new namespace whose root is root, with root as root and working directory.
	bool enter()
	{
		struct task_struct *me = get_current();
		ns = alloc_mnt_ns(&init_user_ns, false);
		if (IS_ERR(ns)) {
			ns = nullptr;
			return false;
		}
		struct nsproxy *nsp = create_new_namespaces(0, me, &init_user_ns, me->fs);
		if (IS_ERR(nsp)) {
			mnt_ns_release(ns);
			ns = nullptr;
			return false;
		}
		if (nsp->mnt_ns)
			put_mnt_ns(nsp->mnt_ns);
		nsp->mnt_ns = ns;
		mnt_ns_set_root(ns, root);
		mnt_ns_tree_add(ns);
		get_nsproxy(me->nsproxy);
		saved_nsproxy = me->nsproxy;
		switch_task_namespaces(me, nsp);
		get_fs_root(me->fs, &saved_root);
		get_fs_pwd(me->fs, &saved_pwd);
		struct path p = root_path();
		set_fs_root(me->fs, &p);
		set_fs_pwd(me->fs, &p);
		return true;
	}

	tree()
	{
		if (register_filesystem(&type))
			return;
		registered = true;
		body_used = 0;
		root = new_mount();
		if (!root)
			return;
		r = root->mnt.mnt_root;
		if (!enter())
			return;
		r = root->mnt.mnt_root;
		a = add(r, "a", S_IFDIR | 0755);
		b = a ? add(a, "b", S_IFDIR | 0755) : nullptr;
		file = b ? add(b, "file", S_IFREG | 0644) : nullptr;
		dots = a ? add(a, "...", S_IFREG | 0644) : nullptr;
		dirlink = add(r, "dirlink", S_IFLNK | 0777, "a");
		filelink = add(r, "filelink", S_IFLNK | 0777, "a/b/file");
		dangling = add(r, "dangling", S_IFLNK | 0777, "nowhere");
		add(r, "abs", S_IFLNK | 0777, "/a");
		add(r, "up", S_IFLNK | 0777, "..");
		// l0 -> l1 -> ... -> l39 -> a: forty links; "l-extra" -> l0 makes forty-one.
		char name[16], body[16];
		for (int i = 0; i < 40; i++) {
			snprintf(name, sizeof(name), "l%d", i);
			if (i == 39)
				strscpy(body, "a");
			else
				snprintf(body, sizeof(body), "l%d", i + 1);
			if (!add(r, name, S_IFLNK | 0777, body))
				return;
		}
		add(r, "l-extra", S_IFLNK | 0777, "l0");
		mnt = add(r, "mnt", S_IFDIR | 0755);
		child = new_mount();
		if (!mnt || !child || !file || !dots || !dirlink || !filelink || !dangling)
			return;
		sub = add(child->mnt.mnt_root, "sub", S_IFDIR | 0755);
		struct path p = { &root->mnt, mnt };
		if (!sub || mount_on(&p, child))
			return;
		child_attached = true;
		ok = true;
	}
	~tree()
	{
		if (child && !child_attached)
			mntput(&child->mnt);
		if (saved_nsproxy) {
			struct task_struct *me = get_current();
			set_fs_root(me->fs, &saved_root);
			set_fs_pwd(me->fs, &saved_pwd);
			path_put(&saved_root);
			path_put(&saved_pwd);
			// The namespace's last user goes: its tree is unmounted.
			switch_task_namespaces(me, saved_nsproxy);
		} else if (root) {
			if (ns) {
				put_mnt_ns(ns);
			} else {
				mntput(&root->mnt);
			}
		}
		if (registered)
			unregister_filesystem(&type);
	}
	struct path root_path() const { return { &root->mnt, r }; }
};

} // namespace mount_fixture
