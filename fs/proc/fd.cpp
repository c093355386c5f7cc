// /proc/<pid>/fd and /proc/<pid>/fdinfo: one link per open descriptor, reaching the very
// file it holds, and one text per descriptor with its position, flags, mount and inode.
#include "internal.h"
#include "../mount.h"
#include "../namei.h"
#include <orvex/bitmap.h>
#include <orvex/dcache.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fcntl.h>
#include <orvex/fdtable.h>
#include <orvex/file.h>
#include <orvex/filelock.h>
#include <orvex/libfs.h>
#include <orvex/seq_file.h>
#include <orvex/sprintf.h>
#include <orvex/stat.h>
#include <orvex/sched/task.h>

namespace {

struct fd_data {
	fmode_t mode;
	unsigned int fd;
};

int seq_show(struct seq_file *m, void *)
{
	struct inode *inode = (struct inode *)m->private_;
	struct files_struct *files = nullptr;
	unsigned int f_flags = 0;
	struct file *file = nullptr;

	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ENOENT;
	task_lock(task);
	files = task->files;
	if (files) {
		unsigned int fd = PROC_I(inode)->fd;
		spin_lock(&files->file_lock);
		struct fdtable *fdt = rcu_dereference_protected(files->fdt, true);
		if (fd < fdt->max_fds) {
			file = fdt->fd[fd];
			if (file) {
				get_file(file);
				f_flags = file->f_flags;
				if (test_bit(fd, fdt->close_on_exec))
					f_flags |= O_CLOEXEC;
			}
		}
		spin_unlock(&files->file_lock);
	}
	task_unlock(task);
	put_task_struct(task);
	if (!file)
		return -ENOENT;

	seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\nino:\t%lu\n", (long long)file->f_pos,
		   f_flags, real_mount(file->f_path.mnt)->mnt_id, file_inode(file)->i_ino);
	show_fd_locks(m, file, files);
	if (!seq_has_overflowed(m) && file->f_op->show_fdinfo)
		file->f_op->show_fdinfo(m, file);
	fput(file);
	return 0;
}

int seq_fdinfo_open(struct inode *inode, struct file *file)
{
	return single_open(file, seq_show, inode);
}

// The link's permission bits follow the descriptor's open mode.
void tid_fd_update_inode(struct task_struct *task, struct inode *inode, fmode_t f_mode)
{
	task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
	if (S_ISLNK(inode->i_mode)) {
		inode->i_mode = S_IFLNK;
		if (f_mode & FMODE_READ)
			inode->i_mode |= S_IRUSR | S_IXUSR;
		if (f_mode & FMODE_WRITE)
			inode->i_mode |= S_IWUSR | S_IXUSR;
	}
}

int tid_fd_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (flags & LOOKUP_RCU_WALK)
		return -ECHILD;
	struct inode *inode = d_inode(dentry);
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return 0;
	struct file *file = fget_task(task, PROC_I(inode)->fd);
	int ret = 0;
	if (file) {
		tid_fd_update_inode(task, inode, file->f_mode);
		fput(file);
		ret = 1;
	}
	put_task_struct(task);
	return ret;
}

constexpr struct dentry_operations tid_fd_dentry_operations = [] {
	struct dentry_operations o = {};
	o.d_revalidate = tid_fd_revalidate;
	o.d_delete = pid_delete_dentry;
	return o;
}();

int proc_fd_link(struct dentry *dentry, struct path *path)
{
	struct task_struct *task = get_proc_task(d_inode(dentry));
	int ret = -ENOENT;

	if (task) {
		struct file *fd_file = fget_task(task, PROC_I(d_inode(dentry))->fd);
		if (fd_file) {
			*path = fd_file->f_path;
			path_get(&fd_file->f_path);
			ret = 0;
			fput(fd_file);
		}
		put_task_struct(task);
	}
	return ret;
}

struct dentry *proc_fd_instantiate(struct dentry *dentry, struct task_struct *task,
				   const void *ptr)
{
	const struct fd_data *data = (const struct fd_data *)ptr;
	struct inode *inode = proc_pid_make_inode(dentry->d_sb, task, S_IFLNK);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	struct proc_inode *ei = PROC_I(inode);
	ei->fd = data->fd;
	inode->i_op = &proc_pid_link_inode_operations;
	inode->i_size = 64;
	ei->op.proc_get_link = proc_fd_link;
	tid_fd_update_inode(task, inode, data->mode);
	d_set_d_op(dentry, &tid_fd_dentry_operations);
	dont_mount(dentry);
	return d_splice_alias(inode, dentry);
}

struct dentry *proc_lookupfd_common(struct inode *dir, struct dentry *dentry,
				    instantiate_t instantiate)
{
	struct task_struct *task = get_proc_task(dir);
	struct fd_data data = { 0, name_to_int(&dentry->d_name) };
	struct dentry *result = (struct dentry *)ERR_PTR(-ENOENT);

	if (!task)
		return result;
	if (data.fd != ~0U) {
		struct file *file;
		{
			rcu_read_guard rcu;
			file = task_lookup_fdget_rcu(task, data.fd);
		}
		if (file) {
			data.mode = file->f_mode;
			fput(file);
			result = instantiate(dentry, task, &data);
		}
	}
	put_task_struct(task);
	return result;
}

int proc_readfd_common(struct file *file, struct dir_context *ctx, instantiate_t instantiate)
{
	struct task_struct *p = get_proc_task(file_inode(file));

	if (!p)
		return -ENOENT;
	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR))
			goto out;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		struct dentry *parent = dget_parent(file->f_path.dentry);
		bool ok = dir_emit(ctx, "..", 2, d_inode(parent)->i_ino, DT_DIR);
		dput(parent);
		if (!ok)
			goto out;
		ctx->pos = 2;
	}
	for (unsigned int fd = (unsigned int)(ctx->pos - 2);; fd++) {
		struct file *f;
		{
			rcu_read_guard rcu;
			f = task_lookup_next_fdget_rcu(p, &fd);
		}
		// Past the last descriptor the position stays beyond every one listed.
		ctx->pos = (loff_t)fd + 2;
		if (!f)
			break;
		struct fd_data data = { f->f_mode, fd };
		fput(f);
		char name[10 + 1];
		unsigned int len = (unsigned int)snprintf(name, sizeof(name), "%u", fd);
		if (!proc_fill_cache(file, ctx, name, len, instantiate, p, &data))
			goto out;
		cond_resched();
	}
out:
	put_task_struct(p);
	return 0;
}

int proc_readfd(struct file *file, struct dir_context *ctx)
{
	return proc_readfd_common(file, ctx, proc_fd_instantiate);
}

struct dentry *proc_lookupfd(struct inode *dir, struct dentry *dentry, unsigned int)
{
	return proc_lookupfd_common(dir, dentry, proc_fd_instantiate);
}

} // namespace

extern "C" {

// A process keeps access to its own descriptors after changing identity.
int proc_fd_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	int rv = generic_permission(idmap, inode, mask);
	if (rv == 0)
		return rv;
	rcu_read_guard rcu;
	struct task_struct *p = pid_task(PROC_I(inode)->pid, PIDTYPE_PID);
	if (p && p->signal == get_current()->signal)
		rv = 0;
	return rv;
}

// The number of open descriptors, or -ENOENT.
int proc_readfd_count(struct inode *inode, loff_t *count)
{
	struct task_struct *p = get_proc_task(inode);
	if (!p)
		return -ENOENT;
	task_lock(p);
	if (p->files) {
		rcu_read_guard rcu;
		struct fdtable *fdt = files_fdtable(p->files);
		*count = __bitmap_weight(fdt->open_fds, fdt->max_fds);
	}
	task_unlock(p);
	put_task_struct(p);
	return 0;
}

int proc_fd_getattr(struct mnt_idmap *, const struct path *path, struct kstat *stat,
		    u32 request_mask, unsigned int)
{
	struct inode *inode = d_inode(path->dentry);

	generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
	if (S_ISDIR(inode->i_mode)) {
		stat->size = 0;
		return proc_readfd_count(inode, &stat->size);
	}
	return 0;
}

constexpr struct file_operations proc_fd_operations = [] {
	struct file_operations o = {};
	o.read = generic_read_dir;
	o.iterate_shared = proc_readfd;
	o.llseek = generic_file_llseek;
	return o;
}();

constexpr struct inode_operations proc_fd_inode_operations = [] {
	struct inode_operations o = {};
	o.lookup = proc_lookupfd;
	o.permission = proc_fd_permission;
	o.getattr = proc_fd_getattr;
	o.setattr = proc_setattr;
	return o;
}();

int proc_fdinfo_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	bool allowed = ptrace_may_access(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS);
	put_task_struct(task);
	if (!allowed)
		return -EACCES;
	return generic_permission(idmap, inode, mask);
}

} // extern "C"

namespace {

constexpr struct inode_operations proc_fdinfo_file_inode_operations = [] {
	struct inode_operations o = {};
	o.permission = proc_fdinfo_permission;
	o.setattr = proc_setattr;
	return o;
}();

constexpr struct file_operations proc_fdinfo_file_operations = [] {
	struct file_operations o = {};
	o.open = seq_fdinfo_open;
	o.read = seq_read;
	o.llseek = seq_lseek;
	o.release = single_release;
	return o;
}();

struct dentry *proc_fdinfo_instantiate(struct dentry *dentry, struct task_struct *task,
				       const void *ptr)
{
	const struct fd_data *data = (const struct fd_data *)ptr;
	struct inode *inode = proc_pid_make_inode(dentry->d_sb, task, S_IFREG | S_IRUGO);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	struct proc_inode *ei = PROC_I(inode);
	ei->fd = data->fd;
	inode->i_op = &proc_fdinfo_file_inode_operations;
	inode->i_fop = &proc_fdinfo_file_operations;
	tid_fd_update_inode(task, inode, 0);
	d_set_d_op(dentry, &tid_fd_dentry_operations);
	dont_mount(dentry);
	return d_splice_alias(inode, dentry);
}

struct dentry *proc_lookupfdinfo(struct inode *dir, struct dentry *dentry, unsigned int)
{
	return proc_lookupfd_common(dir, dentry, proc_fdinfo_instantiate);
}

int proc_readfdinfo(struct file *file, struct dir_context *ctx)
{
	return proc_readfd_common(file, ctx, proc_fdinfo_instantiate);
}

} // namespace

extern "C" {

constexpr struct inode_operations proc_fdinfo_inode_operations = [] {
	struct inode_operations o = {};
	o.lookup = proc_lookupfdinfo;
	o.permission = proc_fdinfo_permission;
	o.setattr = proc_setattr;
	return o;
}();

constexpr struct file_operations proc_fdinfo_operations = [] {
	struct file_operations o = {};
	o.read = generic_read_dir;
	o.iterate_shared = proc_readfdinfo;
	o.llseek = generic_file_llseek;
	return o;
}();

} // extern "C"
