// The namespace filesystem: one inode and dentry per namespace, made on demand and remembered
// in the namespace's stashed slot, so that every open of a namespace shares them. Holding a
// file keeps the namespace alive; the inode's eviction puts it.
#define pr_fmt(fmt) "nsfs: " fmt
#include <orvex/proc_ns.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs_context.h>
#include <orvex/libfs.h>
#include <orvex/mount.h>
#include <orvex/init.h>
#include <orvex/panic.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/seq_file.h>
#include <orvex/sprintf.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>
#include <uapi/sched.h>
#include "fs/mount.h"

extern "C" void path_put(const struct path *path);

extern "C" {

static constinit struct vfsmount *nsfs_mnt;

long ns_ioctl(struct file *filp, unsigned int ioctl, unsigned long arg);

const struct file_operations ns_file_operations = {
	.unlocked_ioctl = ns_ioctl,
	.compat_ioctl = ns_ioctl,
};

char *ns_dname(struct dentry *dentry, char *buffer, int buflen)
{
	struct inode *inode = d_inode(dentry);
	auto *ns = (struct ns_common *)inode->i_private;

	snprintf(buffer, (size_t)buflen, "%s:[%lu]", ns->ops->name, inode->i_ino);
	return buffer;
}

const struct dentry_operations ns_dentry_operations = {
	.d_delete = always_delete_dentry,
	.d_prune = stashed_dentry_prune,
	.d_dname = ns_dname,
};

void nsfs_evict(struct inode *inode)
{
	auto *ns = (struct ns_common *)inode->i_private;

	clear_inode(inode);
	ns->ops->put(ns);
}

int nsfs_show_path(struct seq_file *seq, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	auto *ns = (struct ns_common *)inode->i_private;

	seq_printf(seq, "%s:[%lu]", ns->ops->name, inode->i_ino);
	return 0;
}

const struct super_operations nsfs_ops = {
	.evict_inode = nsfs_evict,
	.statfs = simple_statfs,
	.show_path = nsfs_show_path,
};

int nsfs_init_inode(struct inode *inode, void *data)
{
	auto *ns = (struct ns_common *)data;

	inode->i_private = data;
	inode->i_mode |= 0444;
	inode->i_fop = &ns_file_operations;
	inode->i_ino = ns->inum;
	return 0;
}

void nsfs_put_data(void *data)
{
	auto *ns = (struct ns_common *)data;
	ns->ops->put(ns);
}

const struct stashed_operations nsfs_stashed_ops = {
	.put_data = nsfs_put_data,
	.init_inode = nsfs_init_inode,
};

int nsfs_init_fs_context(struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = init_pseudo(fc, NSFS_MAGIC);

	if (!ctx)
		return -ENOMEM;
	ctx->ops = &nsfs_ops;
	ctx->dops = &ns_dentry_operations;
	fc->s_fs_info = (void *)&nsfs_stashed_ops;
	return 0;
}

static struct file_system_type nsfs = {
	.name = "nsfs",
	.init_fs_context = nsfs_init_fs_context,
	.kill_sb = kill_anon_super,
};

// The stashed path of ns; the reference on ns passes to it.
static int ns_path(struct ns_common *ns, struct path *path)
{
	return path_from_stashed(&ns->stashed, nsfs_mnt, ns, path);
}

static struct ns_common *ns_of_task(void *data)
{
	auto *args = (void **)data;
	auto *task = (struct task_struct *)args[0];
	auto *ns_ops = (const struct proc_ns_operations *)args[1];

	return ns_ops->get(task);
}

// The information record of a mount namespace: its size, mount count and id.
struct mnt_ns_info {
	u32 size;
	u32 nr_mounts;
	u64 mnt_ns_id;
};
static_assert(sizeof(struct mnt_ns_info) == 16);

// Copies min(usize, 16) bytes of the record; a size below the record's is refused.
static long copy_mnt_ns_info(struct mnt_namespace *mnt_ns, unsigned long arg, unsigned int usize)
{
	if (usize < sizeof(struct mnt_ns_info))
		return -EINVAL;
	struct mnt_ns_info info = {};
	info.size = sizeof(info);
	unsigned int mounts = READ_ONCE(mnt_ns->nr_mounts);
	info.nr_mounts = mounts ? mounts - 1 : 0;
	info.mnt_ns_id = mnt_ns->seq;
	return copy_to_user((void *)arg, &info, sizeof(info)) ? -EFAULT : 0;
}

// Opens the next (or previous) mount namespace, by id, as a new close-on-exec descriptor,
// filling the record for it at arg when arg is given.
static long open_mnt_ns_neighbour(struct mnt_namespace *mnt_ns, bool previous, unsigned long arg,
				  unsigned int usize)
{
	struct mnt_namespace *next = __lookup_next_mnt_ns(mnt_ns, previous);
	if (IS_ERR(next))
		return PTR_ERR(next);
	struct path path;
	int err = ns_path(&next->ns, &path); // the lookup's reference passes to the path
	if (err)
		return err;
	int fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0) {
		path_put(&path);
		return fd;
	}
	struct file *f = dentry_open(&path, O_RDONLY, current_cred());
	path_put(&path);
	if (IS_ERR(f)) {
		put_unused_fd((unsigned int)fd);
		return PTR_ERR(f);
	}
	if (arg) {
		long ret = copy_mnt_ns_info(next, arg, usize);
		if (ret) {
			put_unused_fd((unsigned int)fd);
			fput(f);
			return ret;
		}
	}
	fd_install((unsigned int)fd, f);
	return fd;
}

// A pid-namespace lookup of the four pid requests.
static long ns_pid_request(struct pid_namespace *target, unsigned int ioctl, unsigned long arg)
{
	struct pid_namespace *caller_ns = task_active_pid_ns(get_current());
	bool look_in_target = ioctl == NS_GET_PID_FROM_PIDNS || ioctl == NS_GET_TGID_FROM_PIDNS;
	bool want_tgid = ioctl == NS_GET_TGID_FROM_PIDNS || ioctl == NS_GET_TGID_IN_PIDNS;
	long ret;

	rcu_read_lock();
	struct task_struct *tsk =
		find_task_by_pid_ns((pid_t)arg, look_in_target ? target : caller_ns);
	if (!tsk) {
		ret = -ESRCH;
	} else {
		struct pid_namespace *in = look_in_target ? caller_ns : target;
		ret = __task_pid_nr_ns(tsk, want_tgid ? PIDTYPE_TGID : PIDTYPE_PID, in);
		if (!ret)
			ret = -ESRCH;
	}
	rcu_read_unlock();
	return ret;
}

long ns_ioctl(struct file *filp, unsigned int ioctl, unsigned long arg)
{
	auto *ns = get_proc_ns(filp->f_inode);

	switch (ioctl) {
	case NS_GET_USERNS:
		return open_related_ns(ns, ns_get_owner);
	case NS_GET_PARENT:
		if (!ns->ops->get_parent)
			return -EINVAL;
		return open_related_ns(ns, ns->ops->get_parent);
	case NS_GET_NSTYPE:
		return ns->ops->type;
	case NS_GET_OWNER_UID: {
		if (ns->ops->type != (int)CLONE_NEW_USER)
			return -EINVAL;
		// User namespaces record no owner yet: each one here belongs to root.
		uid_t uid = from_kuid(current_user_ns(), KUIDT_INIT(0));
		return copy_to_user((void *)arg, &uid, sizeof(uid)) ? -EFAULT : 0;
	}
	case NS_GET_MNTNS_ID: {
		if (ns->ops->type != (int)CLONE_NEW_MOUNT)
			return -EINVAL;
		u64 id = to_mnt_ns(ns)->seq;
		return copy_to_user((void *)arg, &id, sizeof(id)) ? -EFAULT : 0;
	}
	case NS_GET_PID_FROM_PIDNS:
	case NS_GET_TGID_FROM_PIDNS:
	case NS_GET_PID_IN_PIDNS:
	case NS_GET_TGID_IN_PIDNS:
		if (ns->ops->type != (int)CLONE_NEW_PID)
			return -EINVAL;
		return ns_pid_request(container_of(ns, struct pid_namespace, ns), ioctl, arg);
	default:
		break;
	}
	// The mount-namespace requests are matched on their number field; the size field is
	// the caller's record size.
	switch (ioctl & 0xff) {
	case 10:
	case 11:
	case 12:
		break;
	default:
		return -ENOTTY;
	}
	if (ns->ops->type != (int)CLONE_NEW_MOUNT)
		return -EINVAL;
	unsigned int usize = (ioctl >> 16) & 0x3fff;
	struct mnt_namespace *mnt_ns = to_mnt_ns(ns);
	if ((ioctl & 0xff) == 10)
		return arg ? copy_mnt_ns_info(mnt_ns, arg, usize) : -EINVAL;
	return open_mnt_ns_neighbour(mnt_ns, (ioctl & 0xff) == 12, arg, usize);
}

} // extern "C"

extern "C" {

struct ns_common *get_proc_ns(const struct inode *inode) { return (struct ns_common *)inode->i_private; }

bool proc_ns_file(const struct file *file) { return file->f_op == &ns_file_operations; }

int ns_get_path_cb(struct path *path, ns_get_path_helper_t *ns_get_cb, void *private_data)
{
	struct ns_common *ns = ns_get_cb(private_data);

	if (!ns)
		return -ENOENT;
	return ns_path(ns, path);
}

int ns_get_path(struct path *path, struct task_struct *task, const struct proc_ns_operations *ns_ops)
{
	void *args[2] = { task, (void *)ns_ops };
	return ns_get_path_cb(path, ns_of_task, args);
}

int open_namespace(struct ns_common *ns)
{
	struct path path;
	int err = ns_path(ns, &path);

	if (err)
		return err;
	int fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0) {
		path_put(&path);
		return fd;
	}
	struct file *f = dentry_open(&path, O_RDONLY, current_cred());
	path_put(&path);
	if (IS_ERR(f)) {
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(f);
	}
	fd_install((unsigned int)fd, f);
	return fd;
}

int open_related_ns(struct ns_common *ns, struct ns_common *(*get_ns)(struct ns_common *ns))
{
	struct ns_common *relative = get_ns(ns);

	if (IS_ERR(relative))
		return (int)PTR_ERR(relative);
	return open_namespace(relative);
}

int ns_get_name(char *buf, size_t size, struct task_struct *task,
		const struct proc_ns_operations *ns_ops)
{
	struct ns_common *ns = ns_ops->get(task);

	if (!ns)
		return -ENOENT;
	const char *name = ns_ops->real_ns_name ? ns_ops->real_ns_name : ns_ops->name;
	int res = snprintf(buf, size, "%s:[%u]", name, ns->inum);
	ns_ops->put(ns);
	return res;
}

bool ns_match(const struct ns_common *ns, dev_t dev, u64 ino)
{
	return ns->inum == ino && nsfs_mnt->mnt_sb->s_dev == dev;
}

void __init nsfs_init(void)
{
	nsfs_mnt = nullptr;
	struct fs_context *fc = fs_context_for_mount(&nsfs, SB_KERNMOUNT);
	struct vfsmount *mnt = IS_ERR(fc) ? (struct vfsmount *)fc : fc_mount(fc);
	if (!IS_ERR(fc))
		put_fs_context(fc);
	if (IS_ERR(mnt))
		panic("can't set nsfs up\n");
	// nsfs files may be bind-mounted to keep their namespaces alive.
	mnt->mnt_sb->s_flags &= ~SB_NOUSER;
	nsfs_mnt = mnt;
}

} // extern "C"
