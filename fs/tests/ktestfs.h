// A tiny filesystem for the tests of the filesystem core: "ktestfs" builds a new instance per
// mount (or one per key) with a root dentry of its own and a parameter table of one row per
// value type; "ktestlegacy" has only a legacy mount operation. Counters show what is alive.
#pragma once
#include <orvex/completion.h>
#include <orvex/fs_context.h>
#include <orvex/fs_parser.h>
#include <orvex/err.h>
#include <orvex/libfs.h>
#include <orvex/posix_acl.h>
#include <orvex/xattr.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include "../attr.h"
#include "../namei.h"

namespace ktestfs {

enum opt {
	Opt_acl, Opt_size, Opt_mode, Opt_umask, Opt_order, Opt_label, Opt_uid, Opt_gid,
	Opt_offset, Opt_limit, Opt_sync, Opt_fd, Opt_old, Opt_key,
};

inline const struct constant_table order_names[] = {
	{ "first", 1 }, { "last", 2 }, { "middle", 3 }, { nullptr, 0 },
};

inline const struct fs_parameter_spec params[] = {
	fsparam_flag_no("acl", Opt_acl),
	fsparam_u32("size", Opt_size),
	__fsparam(fs_param_is_u32, "mode", Opt_mode, fs_param_can_be_empty, (const void *)8),
	fsparam_u32oct("umask", Opt_umask),
	fsparam_enum("order", Opt_order, order_names),
	fsparam_string("label", Opt_label),
	fsparam_uid("uid", Opt_uid),
	fsparam_gid("gid", Opt_gid),
	fsparam_s32("offset", Opt_offset),
	fsparam_u64("limit", Opt_limit),
	fsparam_bool("sync_all", Opt_sync),
	fsparam_fd("fd", Opt_fd),
	__fsparam(nullptr, "old", Opt_old, fs_param_deprecated, nullptr),
	fsparam_u32("key", Opt_key),
	fsparam_end,
};

// What a context collected: the tokens in the order they came, and the last results.
struct ctx {
	int order[16];
	int n;
	struct fs_parse_result last;
	unsigned int key; // nonzero: one instance per key
	int get_tree_ret;  // returned by get_tree without building a tree when nonzero
	bool no_root;      // get_tree returns 0 without setting the root
	int reconf_ret;
};

struct state {
	int contexts;   // live contexts (private state allocated and not freed)
	int supers;     // filled and not yet killed
	int fills;      // fill_super calls
	int fill_ret;   // the next fill's result
	int kills;
	int legacy_mounts;
	// When set, fill_super counts itself into filling and waits on the gate, so that other
	// mounters meet the superblock while it is still being set up.
	struct completion *fill_gate;
	atomic_t filling;
	atomic_t inodes; // allocated and not yet freed
	unsigned int max_links; // s_max_links of the next instance
	bool posix_acl;		// the next instance has POSIX ACLs
	atomic_long_t xattr_space; // bytes charged to stored attributes
};
inline struct state st;

// An inode with the attribute store it owns.
struct kt_inode {
	struct inode vfs_inode;
	struct simple_xattrs xattrs;
};

inline struct simple_xattrs *xattrs_of(struct inode *inode)
{
	return &container_of(inode, struct kt_inode, vfs_inode)->xattrs;
}

inline struct inode *alloc_inode(struct super_block *)
{
	auto *ki = static_cast<struct kt_inode *>(kzalloc(sizeof(struct kt_inode), GFP_KERNEL));
	if (!ki)
		return nullptr;
	inode_init_once(&ki->vfs_inode);
	simple_xattrs_init(&ki->xattrs);
	ki->vfs_inode.i_opflags |= IOP_XATTR;
	atomic_inc(&st.inodes);
	return &ki->vfs_inode;
}

inline void free_inode(struct inode *inode)
{
	if (S_ISLNK(inode->i_mode))
		kfree(inode->i_link);
	size_t freed;
	simple_xattrs_free(xattrs_of(inode), &freed);
	atomic_long_sub((long)freed, &st.xattr_space);
	kfree(container_of(inode, struct kt_inode, vfs_inode));
	atomic_dec(&st.inodes);
}

inline const struct super_operations sops = [] {
	struct super_operations o = {};
	o.alloc_inode = alloc_inode;
	o.free_inode = free_inode;
	o.statfs = simple_statfs;
	return o;
}();

extern const struct inode_operations dir_iops;
extern const struct inode_operations file_iops;

// The three name spaces, all kept in the inode's store.
inline int xattr_get(const struct xattr_handler *h, struct dentry *, struct inode *inode,
		     const char *name, void *buffer, size_t size)
{
	return simple_xattr_get(xattrs_of(inode), xattr_full_name(h, name), buffer, size);
}

inline int xattr_set(const struct xattr_handler *h, struct mnt_idmap *, struct dentry *,
		     struct inode *inode, const char *name, const void *value, size_t size, int flags)
{
	const char *full = xattr_full_name(h, name);
	struct simple_xattr *old = simple_xattr_set(xattrs_of(inode), full, value, size, flags);
	if (IS_ERR(old))
		return (int)PTR_ERR(old);
	if (value)
		atomic_long_add((long)simple_xattr_space(full, size), &st.xattr_space);
	if (old) {
		atomic_long_sub((long)simple_xattr_space(old->name, old->size), &st.xattr_space);
		simple_xattr_free(old);
	}
	inode_set_ctime_current(inode);
	return 0;
}

inline const struct xattr_handler user_handler = { nullptr, "user.", 0, nullptr, xattr_get, xattr_set };
inline const struct xattr_handler trusted_handler = { nullptr, "trusted.", 0, nullptr, xattr_get, xattr_set };
inline const struct xattr_handler security_handler = { nullptr, "security.", 0, nullptr, xattr_get, xattr_set };
inline const struct xattr_handler *const xattr_handlers[] = {
	&user_handler, &trusted_handler, &security_handler, nullptr,
};

inline ssize_t listxattr(struct dentry *dentry, char *buffer, size_t size)
{
	return simple_xattr_list(dentry->d_inode, xattrs_of(dentry->d_inode), buffer, size);
}

// A mode change rewrites the access ACL's mask (or its group entry).
inline int setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
	int err = simple_setattr(idmap, dentry, attr);
	if (!err && (attr->ia_valid & ATTR_MODE))
		err = posix_acl_chmod(idmap, dentry, dentry->d_inode->i_mode);
	return err;
}

// A new inode of the directory's filesystem, owned by the caller.
inline struct inode *make_inode(struct mnt_idmap *idmap, struct inode *dir, umode_t mode, dev_t dev)
{
	struct inode *inode = new_inode(dir->i_sb);
	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	inode_init_owner(idmap, inode, dir, mode);
	simple_inode_init_ts(inode);
	inode->i_rdev = dev;
	if (S_ISDIR(mode)) {
		inode->i_op = &dir_iops;
		inode->i_fop = &simple_dir_operations;
		inc_nlink(inode);
	} else if (S_ISLNK(mode)) {
		inode->i_op = &simple_symlink_inode_operations;
	} else {
		inode->i_op = &file_iops;
	}
	if (dir->i_sb->s_flags & SB_POSIXACL) {
		int err = simple_acl_create(dir, inode);
		if (err) {
			iput(inode);
			return nullptr;
		}
	}
	return inode;
}

// Names made through the directory operations are pinned by a reference of the tree's own,
// marked so that the unmount drops exactly those.
inline char pin_mark;
inline void pin(struct dentry *dentry)
{
	dget(dentry);
	dentry->d_fsdata = &pin_mark;
}

inline enum d_walk_ret unpin_one(void *root, struct dentry *d)
{
	if (d != root && d->d_fsdata == &pin_mark && d->d_inode && !d_unhashed(d)) {
		d->d_fsdata = nullptr;
		raw_spin_lock(&d->d_lock);
		d->d_lockref.count--;
		raw_spin_unlock(&d->d_lock);
	}
	return D_WALK_CONTINUE;
}

inline int dir_unlink(struct inode *dir, struct dentry *dentry)
{
	dentry->d_fsdata = nullptr;
	return simple_unlink(dir, dentry);
}

inline int dir_rmdir(struct inode *dir, struct dentry *dentry)
{
	int err = simple_rmdir(dir, dentry);
	if (!err)
		dentry->d_fsdata = nullptr;
	return err;
}

inline int dir_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	int err = simple_link(old_dentry, dir, dentry);
	if (!err)
		dentry->d_fsdata = &pin_mark;
	return err;
}

inline int dir_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	struct inode *inode = make_inode(idmap, dir, mode, dev);
	if (!inode)
		return -ENOMEM;
	d_instantiate(dentry, inode);
	pin(dentry);
	inode_set_mtime_to_ts(dir, inode_set_ctime_current(dir));
	return 0;
}

inline int dir_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
	return dir_mknod(idmap, dir, dentry, mode | S_IFREG, 0);
}

inline int dir_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int err = dir_mknod(idmap, dir, dentry, mode | S_IFDIR, 0);
	if (!err)
		inc_nlink(dir);
	return err;
}

inline int dir_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, const char *body)
{
	struct inode *inode = make_inode(idmap, dir, S_IFLNK | 0777, 0);
	if (!inode)
		return -ENOMEM;
	inode->i_link = kstrdup(body, GFP_KERNEL);
	if (!inode->i_link) {
		iput(inode);
		return -ENOMEM;
	}
	inode->i_size = (loff_t)strlen(body);
	d_instantiate(dentry, inode);
	pin(dentry);
	return 0;
}

constexpr unsigned int RENAME_EXCHANGE_FLAG = 0x2;
constexpr unsigned int RENAME_WHITEOUT_FLAG = 0x4;

// Rename with exchange and whiteout: the whiteout is a character device numbered 0 hashed
// under the old name while the moved entry still sits there.
inline int dir_rename(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry,
		      struct inode *new_dir, struct dentry *new_dentry, unsigned int flags)
{
	if (flags & RENAME_EXCHANGE_FLAG)
		return simple_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
	struct dentry *whiteout = nullptr;
	if (flags & RENAME_WHITEOUT_FLAG) {
		whiteout = d_alloc(old_dentry->d_parent, &old_dentry->d_name);
		if (!whiteout)
			return -ENOMEM;
		int err = dir_mknod(idmap, old_dir, whiteout, S_IFCHR | 0, WHITEOUT_DEV);
		if (err) {
			dput(whiteout);
			return err;
		}
		flags &= ~RENAME_WHITEOUT_FLAG;
	}
	int err = simple_rename(idmap, old_dir, old_dentry, new_dir, new_dentry, flags);
	if (whiteout) {
		if (err)
			dir_unlink(old_dir, whiteout);
		else
			d_rehash(whiteout);
		dput(whiteout);
	}
	return err;
}

inline constexpr struct inode_operations dir_iops = [] {
	struct inode_operations o = {};
	o.lookup = simple_lookup;
	o.create = dir_create;
	o.link = dir_link;
	o.unlink = dir_unlink;
	o.symlink = dir_symlink;
	o.mkdir = dir_mkdir;
	o.rmdir = dir_rmdir;
	o.mknod = dir_mknod;
	o.rename = dir_rename;
	o.setattr = setattr;
	o.listxattr = listxattr;
	o.set_acl = simple_set_acl;
	return o;
}();

inline constexpr struct inode_operations file_iops = [] {
	struct inode_operations o = {};
	o.setattr = setattr;
	o.listxattr = listxattr;
	o.set_acl = simple_set_acl;
	return o;
}();

inline int fill_super(struct super_block *sb, struct fs_context *)
{
	st.fills++;
	if (st.fill_gate) {
		atomic_inc(&st.filling);
		wait_for_completion(st.fill_gate);
	}
	if (st.fill_ret)
		return st.fill_ret;
	sb->s_time_gran = 1;
	sb->s_time_min = -(1LL << 62);
	sb->s_time_max = 1LL << 62;
	sb->s_op = &sops;
	sb->s_xattr = xattr_handlers;
	sb->s_max_links = st.max_links;
	sb->s_maxbytes = 1LL << 40;
	if (st.posix_acl)
		sb->s_flags |= SB_POSIXACL;
	struct inode *inode = iget_locked(sb, 1);
	if (!inode)
		return -ENOMEM;
	inode->i_mode = S_IFDIR | 0755;
	inode->i_op = &dir_iops;
	inode->i_fop = &simple_dir_operations;
	set_nlink(inode, 2);
	unlock_new_inode(inode);
	struct dentry *root = d_make_root(inode);
	if (!root)
		return -ENOMEM;
	sb->s_root = root;
	st.supers++;
	return 0;
}

inline void kill_sb(struct super_block *sb)
{
	bool had_root = sb->s_root;

	st.kills++;
	if (sb->s_root)
		d_walk(sb->s_root, sb->s_root, unpin_one);
	kill_anon_super(sb);
	if (had_root)
		st.supers--;
}

inline int parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct ctx *c = static_cast<struct ctx *>(fc->fs_private);
	struct fs_parse_result result;
	int opt = fs_parse(fc, params, param, &result);

	if (opt < 0)
		return opt;
	if (c->n < 16)
		c->order[c->n++] = opt;
	c->last = result;
	if (opt == Opt_key)
		c->key = result.uint_32;
	return 0;
}

inline int get_tree(struct fs_context *fc)
{
	struct ctx *c = static_cast<struct ctx *>(fc->fs_private);

	if (c->no_root)
		return 0;
	if (c->get_tree_ret)
		return c->get_tree_ret;
	if (c->key)
		return get_tree_keyed(fc, fill_super, (void *)(unsigned long)c->key);
	return get_tree_nodev(fc, fill_super);
}

inline int reconfigure(struct fs_context *fc)
{
	return static_cast<struct ctx *>(fc->fs_private)->reconf_ret;
}

inline void free_ctx(struct fs_context *fc)
{
	if (fc->fs_private)
		st.contexts--;
	kfree(fc->fs_private);
}

inline int dup_ctx(struct fs_context *fc, struct fs_context *src)
{
	fc->fs_private = kmemdup(src->fs_private, sizeof(struct ctx), GFP_KERNEL);
	if (!fc->fs_private)
		return -ENOMEM;
	st.contexts++;
	return 0;
}

inline const struct fs_context_operations ops = {
	.free = free_ctx,
	.dup = dup_ctx,
	.parse_param = parse_param,
	.parse_monolithic = nullptr,
	.get_tree = get_tree,
	.reconfigure = reconfigure,
};

inline int init_fs_context(struct fs_context *fc)
{
	fc->fs_private = kzalloc(sizeof(struct ctx), GFP_KERNEL);
	if (!fc->fs_private)
		return -ENOMEM;
	st.contexts++;
	fc->ops = &ops;
	return 0;
}

inline struct file_system_type type = {
	.name = "ktestfs",
	.fs_flags = 0,
	.init_fs_context = init_fs_context,
	.parameters = params,
	.mount = nullptr,
	.kill_sb = kill_sb,
	.owner = nullptr,
	.next = nullptr,
	.fs_supers = {},
};

inline int legacy_fill(struct super_block *sb, void *, int)
{
	return fill_super(sb, nullptr);
}

inline struct dentry *legacy_mount(struct file_system_type *t, int flags, const char *, void *data)
{
	st.legacy_mounts++;
	return mount_nodev(t, flags, data, legacy_fill);
}

inline struct file_system_type legacy_type = {
	.name = "ktestlegacy",
	.fs_flags = 0,
	.init_fs_context = nullptr,
	.parameters = nullptr,
	.mount = legacy_mount,
	.kill_sb = kill_sb,
	.owner = nullptr,
	.next = nullptr,
	.fs_supers = {},
};

// Both types registered for the span of one case.
struct registered {
	registered()
	{
		ok = register_filesystem(&type) == 0 && register_filesystem(&legacy_type) == 0;
	}
	~registered()
	{
		unregister_filesystem(&legacy_type);
		unregister_filesystem(&type);
	}
	bool ok;
};

inline struct ctx *ctx_of(struct fs_context *fc) { return static_cast<struct ctx *>(fc->fs_private); }

// Superblocks of a type still on its list.
inline int count_instances(struct file_system_type *t)
{
	int n = 0;
	struct super_block *sb;

	hlist_for_each_entry(sb, &t->fs_supers, s_instances)
		n++;
	return n;
}

// A new mount of ktestfs with an option string: the context, its tree built, or an error.
inline struct fs_context *mount(const char *options, int *err)
{
	struct fs_context *fc = fs_context_for_mount(&type, 0);
	char buf[256];

	if (IS_ERR(fc)) {
		*err = (int)PTR_ERR(fc);
		return nullptr;
	}
	strscpy(buf, options ? options : "");
	*err = generic_parse_monolithic(fc, buf);
	if (!*err)
		*err = vfs_get_tree(fc);
	if (*err) {
		put_fs_context(fc);
		return nullptr;
	}
	// The mount code releases the superblock's lock once the tree is built.
	up_write(&fc->root->d_sb->s_umount);
	return fc;
}

// A message log attached to a context, as the user-space interface attaches one.
inline struct fc_log *attach_log(struct fs_context *fc)
{
	struct fc_log *log = static_cast<struct fc_log *>(kzalloc(sizeof(*log), GFP_KERNEL));

	if (log) {
		atomic_set(&log->usage, 1);
		fc->log.log = log;
	}
	return log;
}

} // namespace ktestfs
