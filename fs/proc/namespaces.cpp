// /proc/<pid>/ns: one symbolic link per namespace kind of the process. Reading a link gives
// "kind:[inode]"; following it opens the namespace's nsfs file, so that the link can be
// handed to setns or bind-mounted to keep the namespace alive. Both need read-trace access
// to the process.
#include "internal.h"
#include "../namei.h"
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/dcache.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/libfs.h>
#include <orvex/mount.h>
#include <orvex/pid_namespace.h>
#include <orvex/proc_ns.h>
#include <orvex/sched/task.h>
#include <orvex/stat.h>
#include <orvex/string.h>

extern "C" {
extern const struct proc_ns_operations netns_operations;
extern const struct proc_ns_operations ipcns_operations;
extern const struct proc_ns_operations cgroupns_operations;
extern const struct proc_ns_operations timens_operations;
extern const struct proc_ns_operations timens_for_children_operations;
void path_put(const struct path *path);
}

namespace {

// The links in directory order.
const struct proc_ns_operations *const ns_entries[] = {
	&netns_operations,
	&utsns_operations,
	&ipcns_operations,
	&pidns_operations,
	&pidns_for_children_operations,
	&userns_operations,
	&mntns_operations,
	&cgroupns_operations,
	&timens_operations,
	&timens_for_children_operations,
};

constexpr unsigned int NS_NAME_SIZE = 50;

// The task behind the link, when the caller may read-trace it with its filesystem
// credentials: a referenced task, or nullptr with *err set.
struct task_struct *ns_link_task(struct inode *inode, int *err)
{
	struct task_struct *task = get_proc_task(inode);

	*err = -EACCES;
	if (!task)
		return nullptr;
	if (!ptrace_may_access(task, PROC_ACCESS_READ)) {
		put_task_struct(task);
		return nullptr;
	}
	*err = 0;
	return task;
}

const char *proc_ns_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *)
{
	auto *ns_ops = (const struct proc_ns_operations *)PROC_I(inode)->ns_ops;
	struct path ns_path;
	int error;

	if (!dentry)
		return (const char *)ERR_PTR(-ECHILD);
	struct task_struct *task = ns_link_task(inode, &error);
	if (!task)
		return (const char *)ERR_PTR(error);
	error = ns_get_path(&ns_path, task, ns_ops);
	put_task_struct(task);
	if (!error)
		error = nd_jump_link(&ns_path);
	return error ? (const char *)ERR_PTR(error) : nullptr;
}

int proc_ns_readlink(struct dentry *dentry, char *buffer, int buflen)
{
	struct inode *inode = d_inode(dentry);
	auto *ns_ops = (const struct proc_ns_operations *)PROC_I(inode)->ns_ops;
	char name[NS_NAME_SIZE];
	int res;

	struct task_struct *task = ns_link_task(inode, &res);
	if (!task)
		return res;
	res = ns_get_name(name, sizeof(name), task, ns_ops);
	put_task_struct(task);
	if (res >= 0)
		res = readlink_copy(buffer, buflen, name);
	return res;
}

constexpr struct inode_operations proc_ns_link_inode_operations = [] {
	struct inode_operations o = {};
	o.get_link = proc_ns_get_link;
	o.readlink = proc_ns_readlink;
	o.setattr = proc_setattr;
	return o;
}();

struct dentry *proc_ns_instantiate(struct dentry *dentry, struct task_struct *task,
				   const void *ptr)
{
	auto *ns_ops = (const struct proc_ns_operations *)ptr;
	struct inode *inode = proc_pid_make_inode(dentry->d_sb, task, S_IFLNK | 0777);

	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	inode->i_op = &proc_ns_link_inode_operations;
	PROC_I(inode)->ns_ops = ns_ops;
	pid_update_inode(task, inode);
	d_set_d_op(dentry, &pid_dentry_operations);
	return d_splice_alias(inode, dentry);
}

int proc_ns_dir_readdir(struct file *file, struct dir_context *ctx)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	constexpr loff_t nents = (loff_t)ARRAY_SIZE(ns_entries);

	if (!task)
		return -ENOENT;
	if (!dir_emit_dots(file, ctx))
		goto out;
	while (ctx->pos >= 2 && ctx->pos < nents + 2) {
		const struct proc_ns_operations *ops = ns_entries[ctx->pos - 2];
		if (!proc_fill_cache(file, ctx, ops->name, (unsigned int)strlen(ops->name),
				     proc_ns_instantiate, task, ops))
			break;
		ctx->pos++;
	}
out:
	put_task_struct(task);
	return 0;
}

struct dentry *proc_ns_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct task_struct *task = get_proc_task(dir);
	struct dentry *res = (struct dentry *)ERR_PTR(-ENOENT);

	if (!task)
		return res;
	for (const struct proc_ns_operations *ops : ns_entries) {
		size_t len = strlen(ops->name);
		if (len == dentry->d_name.len && !memcmp(dentry->d_name.name, ops->name, len)) {
			res = proc_ns_instantiate(dentry, task, ops);
			break;
		}
	}
	put_task_struct(task);
	return res;
}

} // namespace

extern "C" {

constexpr struct file_operations proc_ns_dir_operations = [] {
	struct file_operations o = {};
	o.llseek = generic_file_llseek;
	o.read = generic_read_dir;
	o.iterate_shared = proc_ns_dir_readdir;
	return o;
}();

constexpr struct inode_operations proc_ns_dir_inode_operations = [] {
	struct inode_operations o = {};
	o.lookup = proc_ns_dir_lookup;
	o.setattr = proc_setattr;
	o.getattr = pid_getattr;
	return o;
}();

} // extern "C"
