// The process-descriptor filesystem: every pidfd is a file of pidfs whose inode stands for one
// pid. Holding the file keeps the pid alive (not the task); the file polls readable when the
// process exits and opens the process's namespaces. One inode and dentry exist per pid at a
// time, remembered in the pid's stashed slot.
#define pr_fmt(fmt) "pidfs: " fmt
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs_context.h>
#include <orvex/libfs.h>
#include <orvex/mount.h>
#include <orvex/nsproxy.h>
#include <orvex/init.h>
#include <orvex/panic.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/poll.h>
#include <orvex/proc_ns.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/seq_file.h>
#include <orvex/stat.h>
#include <orvex/user_namespace.h>
#include <orvex/utsname.h>
#include "fs/pidfs.h"

extern "C" {
void path_put(const struct path *path);
bool ptrace_may_access(struct task_struct *task, unsigned int mode);
}

extern "C" {

constexpr unsigned long PIDFS_MAGIC = 0x50494446;
constexpr unsigned int PTRACE_MODE_READ_FSCREDS = 0x09;

static constinit struct vfsmount *pidfs_mnt;

static struct pid *pid_of(struct file *file) { return (struct pid *)file->f_inode->i_private; }

// Whether the pid's process is gone: no task at all, or an exited task that is not a group
// leader still waiting for the rest of its threads.
__poll_t pidfd_poll(struct file *file, struct poll_table_struct *pts)
{
	struct pid *pid = pid_of(file);
	__poll_t poll_flags = 0;

	poll_wait(file, &pid->wait_pidfd, pts);
	rcu_read_lock();
	struct task_struct *task = pid_task(pid, PIDTYPE_PID);
	if (!task)
		poll_flags = EVT_IN | EVT_RDNORM | EVT_HUP;
	else if (task->exit_state && !(thread_group_leader(task) && !thread_group_empty(task)))
		poll_flags = EVT_IN | EVT_RDNORM;
	rcu_read_unlock();
	return poll_flags;
}

void pidfd_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct pid *pid = pid_of(f);
	// No proc instance shows fdinfo yet: ids are given as the reader's namespace sees them.
	struct pid_namespace *ns = task_active_pid_ns(get_current());
	pid_t nr = -1;

	if (READ_ONCE(pid->tasks[PIDTYPE_PID].first))
		nr = pid_nr_ns(pid, ns);
	seq_put_decimal_ll(m, "Pid:\t", nr);
	seq_put_decimal_ll(m, "\nNSpid:\t", nr);
	if (nr > 0) {
		for (unsigned int i = ns->level + 1; i <= pid->level; i++)
			seq_put_decimal_ll(m, "\t", pid->numbers[i].nr);
	}
	seq_putc(m, '\n');
}

long pidfd_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	if (arg)
		return -EINVAL;
	struct task_struct *task = get_pid_task(pid_of(file), PIDTYPE_PID);
	if (!task)
		return -ESRCH;

	struct nsproxy *nsp;
	task_lock(task);
	nsp = task->nsproxy;
	if (nsp)
		get_nsproxy(nsp);
	task_unlock(task);
	long ret;
	struct ns_common *ns = nullptr;
	if (!nsp) {
		ret = -ESRCH;
		goto out_task;
	}
	if (!ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
		ret = -EACCES;
		goto out;
	}
	switch (cmd) {
	case PIDFD_GET_PID_NAMESPACE:
		ns = &get_pid_ns(task_active_pid_ns(task))->ns;
		break;
	case PIDFD_GET_PID_FOR_CHILDREN_NAMESPACE:
		ns = nsp->pid_ns_for_children ? &get_pid_ns(nsp->pid_ns_for_children)->ns : nullptr;
		break;
	case PIDFD_GET_USER_NAMESPACE:
		ns = userns_operations.get(task);
		break;
	case PIDFD_GET_UTS_NAMESPACE:
		ns = utsns_operations.get(task);
		break;
	case PIDFD_GET_CGROUP_NAMESPACE:
	case PIDFD_GET_IPC_NAMESPACE:
	case PIDFD_GET_MNT_NAMESPACE:
	case PIDFD_GET_NET_NAMESPACE:
	case PIDFD_GET_TIME_NAMESPACE:
	case PIDFD_GET_TIME_FOR_CHILDREN_NAMESPACE:
		// These namespaces are not files of the namespace filesystem yet.
		break;
	default:
		ret = -ENOIOCTLCMD;
		goto out;
	}
	ret = ns ? open_namespace(ns) : -EOPNOTSUPP;
out:
	put_nsproxy(nsp);
out_task:
	put_task_struct(task);
	return ret;
}

static long pidfd_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	long ret = pidfd_ioctl(file, cmd, arg);
	return ret == -ENOIOCTLCMD ? -ENOTTY : ret;
}

const struct file_operations pidfs_file_operations = {
	.poll = pidfd_poll,
	.unlocked_ioctl = pidfd_unlocked_ioctl,
	.compat_ioctl = pidfd_unlocked_ioctl,
	.show_fdinfo = pidfd_show_fdinfo,
};

int pidfs_setattr(struct mnt_idmap *, struct dentry *, struct iattr *) { return -EOPNOTSUPP; }

// The generic attributes without the file-type bits: a pidfd shows no type.
int pidfs_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
		  u32 request_mask, unsigned int)
{
	generic_fillattr(idmap, request_mask, d_inode(path->dentry), stat);
	stat->mode &= (umode_t)~S_IFMT;
	return 0;
}

const struct inode_operations pidfs_inode_operations = {
	.setattr = pidfs_setattr,
	.getattr = pidfs_getattr,
};

void pidfs_evict_inode(struct inode *inode)
{
	auto *pid = (struct pid *)inode->i_private;

	clear_inode(inode);
	put_pid(pid);
}

const struct super_operations pidfs_sops = {
	.drop_inode = generic_delete_inode,
	.evict_inode = pidfs_evict_inode,
	.statfs = simple_statfs,
};

char *pidfs_dname(struct dentry *, char *buffer, int buflen)
{
	static const char name[] = "anon_inode:[pidfd]";

	if ((size_t)buflen < sizeof(name))
		return (char *)ERR_PTR(-ENAMETOOLONG);
	memcpy(buffer, name, sizeof(name));
	return buffer;
}

const struct dentry_operations pidfs_dentry_operations = {
	.d_delete = always_delete_dentry,
	.d_prune = stashed_dentry_prune,
	.d_dname = pidfs_dname,
};

int pidfs_init_inode(struct inode *inode, void *data)
{
	auto *pid = (struct pid *)data;

	inode->i_private = data;
	inode->i_flags |= S_PRIVATE;
	inode->i_mode |= 0700;
	inode->i_op = &pidfs_inode_operations;
	inode->i_fop = &pidfs_file_operations;
	inode->i_ino = (unsigned long)pid->ino;
	return 0;
}

void pidfs_put_data(void *data) { put_pid((struct pid *)data); }

const struct stashed_operations pidfs_stashed_ops = {
	.put_data = pidfs_put_data,
	.init_inode = pidfs_init_inode,
};

int pidfs_init_fs_context(struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = init_pseudo(fc, PIDFS_MAGIC);

	if (!ctx)
		return -ENOMEM;
	ctx->ops = &pidfs_sops;
	ctx->dops = &pidfs_dentry_operations;
	fc->s_iflags |= (unsigned int)(SB_I_NOEXEC | SB_I_NODEV);
	fc->s_fs_info = (void *)&pidfs_stashed_ops;
	return 0;
}

static struct file_system_type pidfs_type = {
	.name = "pidfs",
	.init_fs_context = pidfs_init_fs_context,
	.kill_sb = kill_anon_super,
};

} // extern "C"

extern "C" {

struct file *pidfs_alloc_file(struct pid *pid, unsigned int flags)
{
	struct path path;
	int ret = path_from_stashed(&pid->stashed, pidfs_mnt, get_pid(pid), &path);

	if (ret < 0)
		return (struct file *)ERR_PTR(ret);
	struct file *pidfd_file = dentry_open(&path, (int)flags, current_cred());
	path_put(&path);
	return pidfd_file;
}

struct pid *pidfd_pid(const struct file *file)
{
	if (file->f_op != &pidfs_file_operations)
		return (struct pid *)ERR_PTR(-EBADF);
	return (struct pid *)file->f_inode->i_private;
}

void __init pidfs_init(void)
{
	struct fs_context *fc = fs_context_for_mount(&pidfs_type, SB_KERNMOUNT);
	struct vfsmount *mnt = IS_ERR(fc) ? (struct vfsmount *)fc : fc_mount(fc);

	if (!IS_ERR(fc))
		put_fs_context(fc);
	if (IS_ERR(mnt))
		panic("Failed to mount pidfs pseudo filesystem");
	pidfs_mnt = mnt;
}

} // extern "C"
