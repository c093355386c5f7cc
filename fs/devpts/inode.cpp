// devpts: one character node per open pseudo-terminal pair, named by its index, and the
// instance's own "ptmx" node. Every mount is a new instance with its own index space; all
// instances share the system-wide limit of the "kernel/pty" sysctls.
#define pr_fmt(fmt) "devpts: " fmt
#include <orvex/atomic.h>
#include <orvex/cred.h>
#include <orvex/dcache.h>
#include <orvex/devpts_fs.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/fsnotify_backend.h>
#include <orvex/idr.h>
#include <orvex/init.h>
#include <orvex/kdev_t.h>
#include <orvex/kobj_map.h>
#include <orvex/sprintf.h>
#include <orvex/libfs.h>
#include <orvex/mount.h>
#include <orvex/nsproxy.h>
#include <orvex/parser.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/user_namespace.h>
#include "fs/attr.h"
#include "fs/devpts/internal.h"
#include "fs/namei.h"

extern "C" {

constexpr unsigned int DEVPTS_DEFAULT_MODE = 0600;
// ptmx nodes of an instance start closed: the shared /dev/ptmx is the usual way in.
constexpr unsigned int DEVPTS_DEFAULT_PTMX_MODE = 0000;
constexpr unsigned int PTMX_MINOR = 2;
constexpr unsigned int PTS_MAJOR = 136;
constexpr unsigned int TTYAUX_MAJOR_NR = 5;

struct pts_fs_info {
	struct ida allocated_ptys;
	struct pts_mount_opts mount_opts;
	struct super_block *sb;
	struct dentry *ptmx_dentry;
};

static constinit int pty_limit = PTY_LIMIT_DEFAULT;
static constinit int pty_reserve = PTY_RESERVE_DEFAULT;
static constinit int pty_limit_min = 0;
static constinit int pty_limit_max = 0x7fffffff;
static constinit atomic_t pty_count = ATOMIC_INIT(0);

static const struct ctl_table pty_table[] = {
	{
		.procname = "max",
		.data = &pty_limit,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &pty_limit_min,
		.extra2 = &pty_limit_max,
	},
	{
		.procname = "reserve",
		.data = &pty_reserve,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &pty_limit_min,
		.extra2 = &pty_limit_max,
	},
	{
		.procname = "nr",
		.data = &pty_count.counter,
		.maxlen = sizeof(int),
		.mode = 0444,
		.proc_handler = proc_dointvec,
	},
};

enum { Opt_uid, Opt_gid, Opt_mode, Opt_ptmxmode, Opt_newinstance, Opt_max, Opt_err };

static const match_table_t tokens = {
	{ Opt_uid, "uid=%u" },
	{ Opt_gid, "gid=%u" },
	{ Opt_mode, "mode=%o" },
	{ Opt_ptmxmode, "ptmxmode=%o" },
	{ Opt_newinstance, "newinstance" },
	{ Opt_max, "max=%d" },
	{ Opt_err, nullptr },
};

static struct pts_fs_info *DEVPTS_SB(struct super_block *sb)
{
	return static_cast<struct pts_fs_info *>(sb->s_fs_info);
}

// The options of a mount or remount, from the defaults; a remount keeps the reserve right.
int parse_mount_options(char *data, int op, struct pts_mount_opts *opts)
{
	opts->setuid = 0;
	opts->setgid = 0;
	opts->uid = KUIDT_INIT(0);
	opts->gid = KGIDT_INIT(0);
	opts->mode = DEVPTS_DEFAULT_MODE;
	opts->ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
	opts->max = PTY_INDEX_MAX;
	// Only the initial mount namespace may dip into the reserve.
	if (op == PARSE_MOUNT)
		opts->reserve = get_current()->nsproxy->mnt_ns == init_task.nsproxy->mnt_ns;

	char *p;
	while ((p = strsep(&data, ",")) != nullptr) {
		substring_t args[MAX_OPT_ARGS];
		int option;

		if (!*p)
			continue;
		int token = match_token(p, tokens, args);
		switch (token) {
		case Opt_uid: {
			unsigned int id;
			if (match_uint(&args[0], &id))
				return -EINVAL;
			kuid_t uid = make_kuid(current_user_ns(), (uid_t)id);
			if (!uid_valid(uid))
				return -EINVAL;
			opts->uid = uid;
			opts->setuid = 1;
			break;
		}
		case Opt_gid: {
			unsigned int id;
			if (match_uint(&args[0], &id))
				return -EINVAL;
			kgid_t gid = make_kgid(current_user_ns(), (gid_t)id);
			if (!gid_valid(gid))
				return -EINVAL;
			opts->gid = gid;
			opts->setgid = 1;
			break;
		}
		case Opt_mode:
			if (match_octal(&args[0], &option))
				return -EINVAL;
			opts->mode = (umode_t)(option & S_IALLUGO);
			break;
		case Opt_ptmxmode:
			if (match_octal(&args[0], &option))
				return -EINVAL;
			opts->ptmxmode = (umode_t)(option & S_IALLUGO);
			break;
		case Opt_newinstance:
			break;
		case Opt_max:
			if (match_int(&args[0], &option) || option < 0 || option > PTY_INDEX_MAX)
				return -EINVAL;
			opts->max = option;
			break;
		default:
			pr_err("called with bogus options\n");
			return -EINVAL;
		}
	}
	return 0;
}

static int mknod_ptmx(struct super_block *sb)
{
	struct dentry *root = sb->s_root;
	struct pts_fs_info *fsi = DEVPTS_SB(sb);
	struct pts_mount_opts *opts = &fsi->mount_opts;
	int rc = 0;

	inode_lock(d_inode(root));
	if (fsi->ptmx_dentry)
		goto out;
	{
		struct dentry *dentry = d_alloc_name(root, "ptmx");
		if (!dentry) {
			pr_err("Unable to alloc dentry for ptmx node\n");
			rc = -ENOMEM;
			goto out;
		}
		struct inode *inode = new_inode(sb);
		if (!inode) {
			pr_err("Unable to alloc inode for ptmx node\n");
			dput(dentry);
			rc = -ENOMEM;
			goto out;
		}
		inode->i_ino = 2;
		simple_inode_init_ts(inode);
		init_special_inode(inode, (umode_t)(S_IFCHR | opts->ptmxmode),
				   MKDEV(TTYAUX_MAJOR_NR, PTMX_MINOR));
		inode->i_uid = current_cred()->fsuid;
		inode->i_gid = current_cred()->fsgid;
		d_add(dentry, inode);
		fsi->ptmx_dentry = dentry;
	}
out:
	inode_unlock(d_inode(root));
	return rc;
}

static void update_ptmx_mode(struct pts_fs_info *fsi)
{
	if (fsi->ptmx_dentry) {
		struct inode *inode = d_inode(fsi->ptmx_dentry);
		inode->i_mode = (umode_t)(S_IFCHR | fsi->mount_opts.ptmxmode);
	}
}

static int devpts_remount(struct super_block *sb, int *, char *data)
{
	struct pts_fs_info *fsi = DEVPTS_SB(sb);
	int err = parse_mount_options(data, PARSE_REMOUNT, &fsi->mount_opts);

	// The ptmx node follows the new ptmxmode at once.
	update_ptmx_mode(fsi);
	return err;
}

static int devpts_show_options(struct seq_file *seq, struct dentry *root)
{
	struct pts_fs_info *fsi = DEVPTS_SB(root->d_sb);
	struct pts_mount_opts *opts = &fsi->mount_opts;

	if (opts->setuid)
		seq_printf(seq, ",uid=%u", from_kuid_munged(&init_user_ns, opts->uid));
	if (opts->setgid)
		seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, opts->gid));
	seq_printf(seq, ",mode=%03o", opts->mode);
	seq_printf(seq, ",ptmxmode=%03o", opts->ptmxmode);
	if (opts->max < PTY_INDEX_MAX)
		seq_printf(seq, ",max=%d", opts->max);
	return 0;
}

static const struct super_operations devpts_sops = {
	.statfs = simple_statfs,
	.remount_fs = devpts_remount,
	.show_options = devpts_show_options,
};

static struct pts_fs_info *new_pts_fs_info(struct super_block *sb)
{
	auto *fsi = static_cast<struct pts_fs_info *>(kzalloc(sizeof(struct pts_fs_info), GFP_KERNEL));
	if (!fsi)
		return nullptr;
	ida_init(&fsi->allocated_ptys);
	fsi->mount_opts.mode = DEVPTS_DEFAULT_MODE;
	fsi->mount_opts.ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
	fsi->sb = sb;
	return fsi;
}

static int devpts_fill_super(struct super_block *s, void *data, int)
{
	s->s_iflags &= ~SB_I_NODEV;
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = DEVPTS_SUPER_MAGIC;
	s->s_op = &devpts_sops;
	s->s_d_op = &simple_dentry_operations;
	s->s_time_gran = 1;

	struct pts_fs_info *fsi = new_pts_fs_info(s);
	if (!fsi)
		return -ENOMEM;
	int error = parse_mount_options(static_cast<char *>(data), PARSE_MOUNT, &fsi->mount_opts);
	if (error) {
		kfree(fsi);
		return error;
	}
	s->s_fs_info = fsi;

	struct inode *inode = new_inode(s);
	if (!inode)
		goto fail;
	inode->i_ino = 1;
	simple_inode_init_ts(inode);
	inode->i_mode = S_IFDIR | 0755;
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	set_nlink(inode, 2);
	s->s_root = d_make_root(inode);
	if (!s->s_root)
		goto fail;
	return mknod_ptmx(s);

fail:
	pr_err("get root dentry failed\n");
	return -ENOMEM;
}

static struct dentry *devpts_mount(struct file_system_type *fs_type, int flags, const char *,
				   void *data)
{
	return mount_nodev(fs_type, flags, data, devpts_fill_super);
}

static void devpts_kill_sb(struct super_block *sb)
{
	struct pts_fs_info *fsi = DEVPTS_SB(sb);

	if (fsi) {
		ida_destroy(&fsi->allocated_ptys);
		kfree(fsi);
		sb->s_fs_info = nullptr;
	}
	kill_litter_super(sb);
}

static struct file_system_type devpts_fs_type = {
	.name = "devpts",
	.fs_flags = FS_USERNS_MOUNT,
	.mount = devpts_mount,
	.kill_sb = devpts_kill_sb,
};

static bool devpts_sb_root(const struct path *path)
{
	return path->mnt->mnt_sb->s_magic == DEVPTS_SUPER_MAGIC &&
	       path->dentry == path->mnt->mnt_root;
}

struct vfsmount *devpts_mntget(struct file *filp, struct pts_fs_info *fsi)
{
	struct path path = filp->f_path;
	int err = 0;

	path_get(&path);
	// A ptmx node bind-mounted elsewhere is seen from where it is mounted.
	while (path.dentry == path.mnt->mnt_root) {
		if (follow_up(&path) == 0)
			break;
	}
	if (path.mnt->mnt_sb->s_magic != DEVPTS_SUPER_MAGIC || DEVPTS_SB(path.mnt->mnt_sb) != fsi) {
		err = path_pts(&path);
		if (!err && !devpts_sb_root(&path))
			err = -ENODEV;
	}
	if (!err && DEVPTS_SB(path.mnt->mnt_sb) != fsi)
		err = -ENODEV;
	if (err) {
		path_put(&path);
		return static_cast<struct vfsmount *>(ERR_PTR(err));
	}
	struct vfsmount *mnt = mntget(path.mnt);
	path_put(&path);
	return mnt;
}

struct pts_fs_info *devpts_acquire(struct file *filp)
{
	struct path path = filp->f_path;
	struct pts_fs_info *result;
	int err;

	path_get(&path);
	// A ptmx node outside devpts reaches the instance mounted on the "pts" beside it.
	if (path.mnt->mnt_sb->s_magic != DEVPTS_SUPER_MAGIC) {
		err = path_pts(&path);
		if (err) {
			result = static_cast<struct pts_fs_info *>(ERR_PTR(err));
			goto out;
		}
		if (!devpts_sb_root(&path)) {
			result = static_cast<struct pts_fs_info *>(ERR_PTR(-ENODEV));
			goto out;
		}
	}
	atomic_inc(&path.mnt->mnt_sb->s_active);
	result = DEVPTS_SB(path.mnt->mnt_sb);
out:
	path_put(&path);
	return result;
}

void devpts_release(struct pts_fs_info *fsi) { deactivate_super(fsi->sb); }

int devpts_new_index(struct pts_fs_info *fsi)
{
	int index = -ENOSPC;
	int limit = pty_limit - (fsi->mount_opts.reserve ? 0 : pty_reserve);

	if (atomic_inc_return(&pty_count) >= limit)
		goto out;
	if (fsi->mount_opts.max > 0)
		index = ida_alloc_max(&fsi->allocated_ptys, (unsigned int)fsi->mount_opts.max - 1,
				      GFP_KERNEL);
out:
	if (index < 0)
		atomic_dec(&pty_count);
	return index;
}

void devpts_kill_index(struct pts_fs_info *fsi, int idx)
{
	ida_free(&fsi->allocated_ptys, (unsigned int)idx);
	atomic_dec(&pty_count);
}

struct dentry *devpts_pty_new(struct pts_fs_info *fsi, int index, void *priv)
{
	struct super_block *sb = fsi->sb;
	struct dentry *root = sb->s_root;
	struct pts_mount_opts *opts = &fsi->mount_opts;
	char s[12];

	struct inode *inode = new_inode(sb);
	if (!inode)
		return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
	inode->i_ino = (unsigned long)index + 3;
	inode->i_uid = opts->setuid ? opts->uid : current_cred()->fsuid;
	inode->i_gid = opts->setgid ? opts->gid : current_cred()->fsgid;
	simple_inode_init_ts(inode);
	init_special_inode(inode, (umode_t)(S_IFCHR | opts->mode),
			   MKDEV(PTS_MAJOR, (unsigned int)index));
	sprintf(s, "%d", index);

	inode_lock(d_inode(root));
	struct dentry *dentry = d_alloc_name(root, s);
	if (dentry) {
		dentry->d_fsdata = priv;
		d_add(dentry, inode);
		fsnotify(FS_CREATE, dentry, FSNOTIFY_EVENT_DENTRY, d_inode(root), &dentry->d_name,
			 nullptr, 0);
	} else {
		iput(inode);
		dentry = static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
	}
	inode_unlock(d_inode(root));
	return dentry;
}

void *devpts_get_priv(struct dentry *dentry)
{
	if (dentry->d_sb->s_magic != DEVPTS_SUPER_MAGIC)
		return nullptr;
	return dentry->d_fsdata;
}

void devpts_pty_kill(struct dentry *dentry)
{
	WARN_ON_ONCE(dentry->d_sb->s_magic != DEVPTS_SUPER_MAGIC);
	struct inode *dir = d_inode(dentry->d_sb->s_root);

	inode_lock(dir);
	dentry->d_fsdata = nullptr;
	drop_nlink(d_inode(dentry));
	d_drop(dentry);
	fsnotify(FS_DELETE, dentry, FSNOTIFY_EVENT_DENTRY, dir, &dentry->d_name, nullptr, 0);
	inode_unlock(dir);
	// The node's own reference, taken when it was made.
	dput(dentry);
}

int __init init_devpts_fs(void)
{
	int err = register_filesystem(&devpts_fs_type);
	if (!err)
		register_sysctl("kernel/pty", pty_table);
	return err;
}

} // extern "C"

fs_initcall(init_devpts_fs);
