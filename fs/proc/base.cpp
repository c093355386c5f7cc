// The per-process directories of /proc: /proc/<tgid> and /proc/<tgid>/task/<tid>, built from
// two fixed tables of entries; the owner and visibility rules every per-process object
// follows; the "task" directory; the "cwd", "root" and "exe" links; the "attr" directories;
// and the flushing of a dead process's dentries.
#define pr_fmt(fmt) "proc: " fmt
#include "internal.h"
#include "../namei.h"
#include "../attr.h"
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/dcache.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs_struct.h>
#include <orvex/init.h>
#include <orvex/mm.h>
#include <orvex/mm_fault.h>
#include <orvex/mm_remote.h>
#include <orvex/mman.h>
#include <orvex/mmap_lock.h>
#include <orvex/mutex.h>
#include <orvex/uaccess.h>
#include <orvex/capability.h>
#include <orvex/libfs.h>
#include <orvex/mm_struct.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/security.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/stat.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>

namespace {

// Root positions: "self", "thread-self", then group N at N + TGID_OFFSET.
constexpr loff_t TGID_OFFSET = FIRST_PROCESS_ENTRY + 2;
constexpr loff_t PROC_PID_END = PID_MAX_LIMIT + TGID_OFFSET;
static_assert(PROC_PID_END == 4194562);

constexpr umode_t S_IFLNK_ALL = S_IFLNK | S_IRWXUGO;

u8 nlink_tgid;
u8 nlink_tid;

constexpr kuid_t ROOT_UID = { 0 };
constexpr kgid_t ROOT_GID = { 0 };

bool pid_alive(const struct task_struct *p) { return p->thread_pid != nullptr; }

} // namespace

extern "C" {

struct task_struct *get_proc_task(const struct inode *inode)
{
	return get_pid_task(PROC_I(inode)->pid, PIDTYPE_PID);
}

// ---- Owner and visibility ----

void task_dump_owner(struct task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid)
{
	if (unlikely(task->flags & PF_KTHREAD)) {
		*ruid = ROOT_UID;
		*rgid = ROOT_GID;
		return;
	}
	{
		rcu_read_guard rcu;
		const struct cred *cred = __task_cred(task);
		*ruid = cred->euid;
		*rgid = cred->egid;
	}
	// A world-readable and -searchable directory keeps the effective ids: listing what a
	// process has is harmless, its contents follow the dumpable rule.
	if (mode == (S_IFDIR | S_IRUGO | S_IXUGO))
		return;
	task_lock(task);
	struct mm_struct *mm = task->mm;
	if (!mm) {
		*ruid = ROOT_UID;
		*rgid = ROOT_GID;
	} else if ((READ_ONCE(mm->flags) & 3) != 1) {
		struct user_namespace *user_ns = mm->user_ns ? mm->user_ns : &init_user_ns;
		kuid_t uid = make_kuid(user_ns, 0);
		kgid_t gid = make_kgid(user_ns, 0);
		*ruid = uid_valid(uid) ? uid : ROOT_UID;
		*rgid = gid_valid(gid) ? gid : ROOT_GID;
	}
	task_unlock(task);
}

void pid_update_inode(struct task_struct *task, struct inode *inode)
{
	task_dump_owner(task, inode->i_mode, &inode->i_uid, &inode->i_gid);
	inode->i_mode &= ~(S_ISUID | S_ISGID);
}

struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task, umode_t mode)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	struct proc_inode *ei = PROC_I(inode);
	inode->i_mode = mode;
	inode->i_ino = get_next_ino();
	simple_inode_init_ts(inode);
	inode->i_op = &proc_def_inode_operations;
	ei->pid = get_task_pid(task, PIDTYPE_PID);
	if (!ei->pid) {
		iput(inode);
		return nullptr;
	}
	task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
	return inode;
}

} // extern "C"

namespace {

// Whether the caller may see task on a mount with these options, at this minimum level.
bool has_pid_permissions(struct proc_fs_info *fs_info, struct task_struct *task,
			 enum proc_hidepid hide_pid_min)
{
	if (fs_info->hide_pid == HIDEPID_NOT_PTRACEABLE)
		return ptrace_may_access(task, PROC_ACCESS_READ);
	if (fs_info->hide_pid < hide_pid_min)
		return true;
	if (in_group_p(fs_info->pid_gid))
		return true;
	return ptrace_may_access(task, PROC_ACCESS_READ);
}

int proc_pid_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	struct proc_fs_info *fs_info = proc_sb_info(inode->i_sb);
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	bool has_perms = has_pid_permissions(fs_info, task, HIDEPID_NO_ACCESS);
	put_task_struct(task);
	if (!has_perms)
		return fs_info->hide_pid == HIDEPID_INVISIBLE ? -ENOENT : -EPERM;
	return generic_permission(idmap, inode, mask);
}

} // namespace

extern "C" {

int pid_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
		u32 request_mask, unsigned int)
{
	struct inode *inode = d_inode(path->dentry);
	struct proc_fs_info *fs_info = proc_sb_info(inode->i_sb);

	generic_fillattr(idmap, request_mask, inode, stat);
	stat->uid = ROOT_UID;
	stat->gid = ROOT_GID;
	rcu_read_guard rcu;
	struct task_struct *task = pid_task(PROC_I(inode)->pid, PIDTYPE_PID);
	if (task) {
		if (!has_pid_permissions(fs_info, task, HIDEPID_INVISIBLE))
			return -ENOENT;
		task_dump_owner(task, inode->i_mode, &stat->uid, &stat->gid);
	}
	return 0;
}

int proc_setattr(struct mnt_idmap *, struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);

	if (attr->ia_valid & ATTR_MODE)
		return -EPERM;
	int error = setattr_prepare(&nop_mnt_idmap, dentry, attr);
	if (error)
		return error;
	setattr_copy(&nop_mnt_idmap, inode, attr);
	return 0;
}

int pid_revalidate(struct dentry *dentry, unsigned int)
{
	struct inode *inode = READ_ONCE(dentry->d_inode);
	if (!inode)
		return 0;
	rcu_read_guard rcu;
	struct task_struct *task = pid_task(PROC_I(inode)->pid, PIDTYPE_PID);
	if (!task)
		return 0;
	pid_update_inode(task, inode);
	return 1;
}

int pid_delete_dentry(const struct dentry *dentry)
{
	return !pid_task(PROC_I(d_inode(dentry))->pid, PIDTYPE_PID);
}

constexpr struct dentry_operations pid_dentry_operations = [] {
	struct dentry_operations o = {};
	o.d_revalidate = pid_revalidate;
	o.d_delete = pid_delete_dentry;
	return o;
}();

constexpr struct inode_operations proc_def_inode_operations = [] {
	struct inode_operations o = {};
	o.setattr = proc_setattr;
	return o;
}();

// ---- Directory entries ----

bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name,
		     unsigned int len, instantiate_t instantiate, struct task_struct *task,
		     const void *ptr)
{
	struct dentry *child, *dir = file->f_path.dentry;
	struct qstr qname = QSTR_INIT(name, len);
	struct inode *inode;
	unsigned int type = DT_UNKNOWN;
	u64 ino = 1;

	child = d_hash_and_lookup(dir, &qname);
	if (!child) {
		struct wait_queue_head wq;
		init_waitqueue_head(&wq);
		child = d_alloc_parallel(dir, &qname, &wq);
		if (IS_ERR(child))
			goto end_instantiate;
		if (d_in_lookup(child)) {
			struct dentry *res = instantiate(child, task, ptr);
			d_lookup_done(child);
			if (unlikely(res)) {
				dput(child);
				child = res;
				if (IS_ERR(child))
					goto end_instantiate;
			}
		}
	}
	inode = d_inode(child);
	ino = inode->i_ino;
	type = inode->i_mode >> 12;
	dput(child);
end_instantiate:
	return dir_emit(ctx, name, (int)len, ino, type);
}

// ---- Links ----

const char *proc_pid_get_link(struct dentry *dentry, struct inode *inode,
			      struct delayed_call *)
{
	struct path path;
	int error = -EACCES;

	if (!dentry)
		return (const char *)ERR_PTR(-ECHILD);
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return (const char *)ERR_PTR(error);
	bool allowed = ptrace_may_access(task, PROC_ACCESS_READ);
	put_task_struct(task);
	if (!allowed)
		return (const char *)ERR_PTR(error);
	error = PROC_I(inode)->op.proc_get_link(dentry, &path);
	if (error)
		return (const char *)ERR_PTR(error);
	error = nd_jump_link(&path);
	return error ? (const char *)ERR_PTR(error) : nullptr;
}

int proc_pid_readlink(struct dentry *dentry, char *buffer, int buflen)
{
	struct inode *inode = d_inode(dentry);
	struct path path;

	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -EACCES;
	bool allowed = ptrace_may_access(task, PROC_ACCESS_READ);
	put_task_struct(task);
	if (!allowed)
		return -EACCES;
	int error = PROC_I(inode)->op.proc_get_link(dentry, &path);
	if (error)
		return error;
	char *tmp = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	if (!tmp) {
		path_put(&path);
		return -ENOMEM;
	}
	char *pathname = d_path(&path, tmp, PATH_MAX);
	int len = (int)PTR_ERR(pathname);
	if (!IS_ERR(pathname)) {
		len = (int)(tmp + PATH_MAX - 1 - pathname);
		if (len > buflen)
			len = buflen;
		if (copy_to_user(buffer, pathname, (unsigned long)len))
			len = -EFAULT;
	}
	kfree(tmp);
	path_put(&path);
	return len;
}

constexpr struct inode_operations proc_pid_link_inode_operations = [] {
	struct inode_operations o = {};
	o.get_link = proc_pid_get_link;
	o.readlink = proc_pid_readlink;
	o.setattr = proc_setattr;
	return o;
}();

} // extern "C"

namespace {

// The task's working directory (pwd) or root, referenced.
int get_task_fs_path(struct dentry *dentry, struct path *path, bool pwd)
{
	struct task_struct *task = get_proc_task(d_inode(dentry));
	int result = -ENOENT;

	if (!task)
		return result;
	task_lock(task);
	if (task->fs) {
		if (pwd)
			get_fs_pwd(task->fs, path);
		else
			get_fs_root(task->fs, path);
		result = 0;
	}
	task_unlock(task);
	put_task_struct(task);
	return result;
}

int proc_cwd_link(struct dentry *dentry, struct path *path)
{
	return get_task_fs_path(dentry, path, true);
}

int proc_root_link(struct dentry *dentry, struct path *path)
{
	return get_task_fs_path(dentry, path, false);
}

int proc_exe_link(struct dentry *dentry, struct path *exe_path)
{
	struct task_struct *task = get_proc_task(d_inode(dentry));
	if (!task)
		return -ENOENT;
	struct file *exe_file = get_task_exe_file(task);
	put_task_struct(task);
	if (!exe_file)
		return -ENOENT;
	*exe_path = exe_file->f_path;
	path_get(exe_path);
	fput(exe_file);
	return 0;
}

// ---- Show rows ----

int proc_single_show(struct seq_file *m, void *)
{
	struct inode *inode = (struct inode *)m->private_;
	struct pid_namespace *ns = proc_sb_info(inode->i_sb)->pid_ns;
	struct pid *pid = PROC_I(inode)->pid;

	struct task_struct *task = get_pid_task(pid, PIDTYPE_PID);
	if (!task)
		return -ESRCH;
	int ret = PROC_I(inode)->op.proc_show(m, ns, pid, task);
	put_task_struct(task);
	return ret;
}

int proc_single_open(struct inode *inode, struct file *filp)
{
	return single_open(filp, proc_single_show, inode);
}

constexpr struct file_operations proc_single_file_operations = [] {
	struct file_operations o = {};
	o.open = proc_single_open;
	o.read_iter = seq_read_iter; // kernel readers too
	o.llseek = seq_lseek;
	o.release = single_release;
	return o;
}();

// ---- Memory access files ----

bool emit_dots(struct file *file, struct dir_context *ctx);

enum proc_mem_force {
	PROC_MEM_FORCE_ALWAYS = 0,
	PROC_MEM_FORCE_PTRACE = 1,
	PROC_MEM_FORCE_NEVER = 2,
};

enum proc_mem_force proc_mem_force_override __ro_after_init = PROC_MEM_FORCE_ALWAYS;

struct proc_mem_force_name {
	const char *name;
	enum proc_mem_force value;
};

constexpr struct proc_mem_force_name proc_mem_force_table[] = {
	{ "always", PROC_MEM_FORCE_ALWAYS },
	{ "ptrace", PROC_MEM_FORCE_PTRACE },
	{ "never", PROC_MEM_FORCE_NEVER },
};

int early_proc_mem_force_override(char *buf)
{
	if (!buf)
		return -EINVAL;
	// A value not in the table keeps the current setting.
	for (const auto &entry : proc_mem_force_table) {
		if (!strcmp(buf, entry.name)) {
			proc_mem_force_override = entry.value;
			break;
		}
	}
	return 0;
}
early_param("proc_mem.force_override", early_proc_mem_force_override);

bool mmget_not_zero(struct mm_struct *mm) { return atomic_inc_not_zero(&mm->mm_users); }

// The readable argument text: the strings up to arg_end, or the rewritten title.
ssize_t get_mm_proctitle(struct mm_struct *mm, char *buf, size_t count, unsigned long pos,
			 unsigned long arg_start)
{
	if (pos >= PAGE_SIZE)
		return 0;
	char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	ssize_t ret = 0;
	int got = access_remote_vm(mm, arg_start, page, PAGE_SIZE, FOLL_ANON);
	if (got > 0) {
		int len = (int)strnlen(page, (size_t)got);
		// The title includes its NUL when there is one.
		if (len < got)
			len++;
		if ((unsigned long)len > pos) {
			len -= (int)pos;
			if ((size_t)len > count)
				len = (int)count;
			len -= (int)copy_to_user(buf, page + pos, (unsigned long)len);
			ret = len ? len : -EFAULT;
		}
	}
	kfree(page);
	return ret;
}

ssize_t get_mm_cmdline(struct mm_struct *mm, char *buf, size_t count, loff_t *ppos)
{
	unsigned long arg_start, arg_end, env_start, env_end;
	unsigned long pos = (unsigned long)*ppos;
	unsigned long len;

	if (!mm->env_end)
		return 0;
	spin_lock(&mm->arg_lock);
	arg_start = mm->arg_start;
	arg_end = mm->arg_end;
	env_start = mm->env_start;
	env_end = mm->env_end;
	spin_unlock(&mm->arg_lock);
	if (arg_start >= arg_end)
		return 0;

	// The environment directly behind the arguments counts as their room.
	if (env_start != arg_end || env_end < env_start)
		env_start = env_end = arg_end;
	len = env_end - arg_start;
	if (pos >= len)
		return 0;
	if (count > len - pos)
		count = len - pos;
	if (!count)
		return 0;

	// A last argument byte that is not NUL means the process rewrote its title.
	char c;
	if (access_remote_vm(mm, arg_end - 1, &c, 1, FOLL_ANON) == 1 && c)
		return get_mm_proctitle(mm, buf, count, pos, arg_start);

	len = arg_end - arg_start;
	if (pos >= len)
		return 0;
	if (count > len - pos)
		count = len - pos;

	char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	ssize_t len_done = 0;
	while (count) {
		size_t size = min_t(size_t, PAGE_SIZE, count);
		int got = access_remote_vm(mm, arg_start + pos, page, (int)size, FOLL_ANON);
		if (got <= 0)
			break;
		unsigned long left = copy_to_user(buf, page, (unsigned long)got);
		got -= (int)left;
		if (got <= 0) {
			if (!len_done)
				len_done = -EFAULT;
			break;
		}
		pos += (unsigned long)got;
		buf += got;
		len_done += got;
		count -= (size_t)got;
	}
	kfree(page);
	return len_done;
}

ssize_t proc_pid_cmdline_read(struct file *file, char *buf, size_t count, loff_t *pos)
{
	struct task_struct *tsk = get_proc_task(file_inode(file));
	if (!tsk)
		return -ESRCH;
	struct mm_struct *mm = get_task_mm(tsk);
	put_task_struct(tsk);
	if (!mm)
		return 0;
	ssize_t ret = get_mm_cmdline(mm, buf, count, pos);
	mmput(mm);
	if (ret > 0)
		*pos += ret;
	return ret;
}

int __mem_open(struct inode *inode, struct file *file, unsigned int mode)
{
	struct mm_struct *mm = proc_mem_open(inode, mode);
	if (IS_ERR(mm))
		return (int)PTR_ERR(mm);
	if (!mm)
		return -ESRCH;
	file->private_data = mm;
	return 0;
}

int mem_open(struct inode *inode, struct file *file)
{
	if (WARN_ON_ONCE(!(file->f_op->fop_flags & FOP_UNSIGNED_OFFSET)))
		return -EINVAL;
	return __mem_open(inode, file, PTRACE_MODE_ATTACH);
}

// Whether a "mem" access may pass the target's page protections.
bool proc_mem_foll_force(struct file *file, struct mm_struct *mm)
{
	switch (proc_mem_force_override) {
	case PROC_MEM_FORCE_NEVER:
		return false;
	case PROC_MEM_FORCE_PTRACE: {
		bool ptrace_active = false;
		struct task_struct *task = get_proc_task(file_inode(file));
		if (task) {
			rcu_read_guard rcu;
			ptrace_active = (task->ptrace & 1) && task->mm == mm &&
					task->parent == get_current();
		}
		if (task)
			put_task_struct(task);
		return ptrace_active;
	}
	default:
		return true;
	}
}

ssize_t mem_rw(struct file *file, char *buf, size_t count, loff_t *ppos, bool write)
{
	struct mm_struct *mm = (struct mm_struct *)file->private_data;
	unsigned long addr = (unsigned long)*ppos;
	ssize_t copied = 0;

	if (!mm)
		return 0;
	char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	if (!mmget_not_zero(mm)) {
		kfree(page);
		return 0;
	}
	unsigned int flags = write ? FOLL_WRITE : 0;
	if (proc_mem_foll_force(file, mm))
		flags |= FOLL_FORCE;
	while (count > 0) {
		size_t this_len = min_t(size_t, count, PAGE_SIZE);
		if (write && copy_from_user(page, buf, this_len)) {
			copied = -EFAULT;
			break;
		}
		int got = access_remote_vm(mm, addr, page, (int)this_len, flags);
		if (got <= 0) {
			if (!copied)
				copied = -EIO;
			break;
		}
		if (!write && copy_to_user(buf, page, (unsigned long)got)) {
			copied = -EFAULT;
			break;
		}
		buf += got;
		addr += (unsigned long)got;
		copied += got;
		count -= (size_t)got;
	}
	*ppos = (loff_t)addr;
	mmput(mm);
	kfree(page);
	return copied;
}

ssize_t mem_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	return mem_rw(file, buf, count, ppos, false);
}

ssize_t mem_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	return mem_rw(file, const_cast<char *>(buf), count, ppos, true);
}

int environ_open(struct inode *inode, struct file *file)
{
	return __mem_open(inode, file, PTRACE_MODE_READ);
}

ssize_t environ_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	struct mm_struct *mm = (struct mm_struct *)file->private_data;
	unsigned long src = (unsigned long)*ppos;
	unsigned long env_start, env_end;
	ssize_t ret = 0;

	if (!mm || !mm->env_end)
		return 0;
	char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	if (!mmget_not_zero(mm))
		goto free;
	spin_lock(&mm->arg_lock);
	env_start = mm->env_start;
	env_end = mm->env_end;
	spin_unlock(&mm->arg_lock);
	while (count > 0) {
		unsigned long this_len;
		if (src >= env_end - env_start)
			break;
		this_len = env_end - (env_start + src);
		this_len = min_t(unsigned long, this_len, min_t(size_t, PAGE_SIZE, count));
		int got = access_remote_vm(mm, env_start + src, page, (int)this_len, FOLL_ANON);
		if (got <= 0) {
			ret = got;
			break;
		}
		if (copy_to_user(buf, page, (unsigned long)got)) {
			ret = -EFAULT;
			break;
		}
		ret += got;
		buf += got;
		src += (unsigned long)got;
		count -= (size_t)got;
	}
	*ppos = (loff_t)src;
	mmput(mm);
free:
	kfree(page);
	return ret;
}

int auxv_open(struct inode *inode, struct file *file)
{
	return __mem_open(inode, file, PROC_ACCESS_READ);
}

ssize_t auxv_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	struct mm_struct *mm = (struct mm_struct *)file->private_data;
	unsigned int nwords = 0;

	if (!mm)
		return 0;
	// Pairs up to and including the one whose key is 0.
	do {
		nwords += 2;
	} while (mm->saved_auxv[nwords - 2] != 0 && nwords < ARRAY_SIZE(mm->saved_auxv));
	return simple_read_from_buffer(buf, count, ppos, mm->saved_auxv,
				       nwords * sizeof(mm->saved_auxv[0]));
}

} // namespace

extern "C" {

struct mm_struct *proc_mem_open(struct inode *inode, unsigned int mode)
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return (struct mm_struct *)ERR_PTR(-ESRCH);
	struct mm_struct *mm = mm_access(task, mode | PTRACE_MODE_FSCREDS);
	put_task_struct(task);
	if (!IS_ERR_OR_NULL(mm)) {
		// Pin the record, not the contents: reads find nothing once the process is gone.
		mmgrab(mm);
		mmput(mm);
	}
	return mm;
}

int mem_release(struct inode *, struct file *file)
{
	struct mm_struct *mm = (struct mm_struct *)file->private_data;
	if (mm)
		mmdrop(mm);
	return 0;
}

loff_t mem_lseek(struct file *file, loff_t offset, int orig)
{
	switch (orig) {
	case SEEK_SET:
		file->f_pos = offset;
		break;
	case SEEK_CUR:
		file->f_pos = (loff_t)((u64)file->f_pos + (u64)offset);
		break;
	default:
		return -EINVAL;
	}
	return file->f_pos;
}

constexpr struct file_operations proc_pid_cmdline_ops = [] {
	struct file_operations o = {};
	o.read = proc_pid_cmdline_read;
	o.llseek = generic_file_llseek;
	return o;
}();

constexpr struct file_operations proc_mem_operations = [] {
	struct file_operations o = {};
	o.llseek = mem_lseek;
	o.read = mem_read;
	o.write = mem_write;
	o.open = mem_open;
	o.release = mem_release;
	o.fop_flags = FOP_UNSIGNED_OFFSET;
	return o;
}();

constexpr struct file_operations proc_environ_operations = [] {
	struct file_operations o = {};
	o.open = environ_open;
	o.read = environ_read;
	o.llseek = generic_file_llseek;
	o.release = mem_release;
	return o;
}();

constexpr struct file_operations proc_auxv_operations = [] {
	struct file_operations o = {};
	o.open = auxv_open;
	o.read = auxv_read;
	o.llseek = generic_file_llseek;
	o.release = mem_release;
	return o;
}();

} // extern "C"

namespace {

// ---- map_files ----

// Parses "start-end" as written by the listing: hexadecimal without leading zeros.
int dname_to_vma_addr(struct dentry *dentry, unsigned long *start, unsigned long *end)
{
	const char *str = (const char *)dentry->d_name.name;
	auto parse = [&](unsigned long *out) -> bool {
		unsigned long v = 0;
		if (str[0] == '0' && str[1] != '-' && str[1] != '\0')
			return false;
		for (;; str++) {
			int d = hex_to_bin(*str);
			if (d < 0)
				break;
			if (v > (ULONG_MAX >> 4))
				return false;
			v = (v << 4) | (unsigned long)d;
		}
		*out = v;
		return true;
	};
	if (!parse(start) || *str++ != '-')
		return -EINVAL;
	if (!parse(end) || *str)
		return -EINVAL;
	return 0;
}

// The mapping that covers exactly [start, end), or NULL.
struct vm_area_struct *find_exact_vma(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	struct vm_area_struct *vma = find_vma(mm, start);
	if (vma && vma->vm_start == start && vma->vm_end == end)
		return vma;
	return nullptr;
}

int map_files_d_revalidate(struct dentry *dentry, unsigned int flags)
{
	unsigned long vm_start, vm_end;
	bool exact_vma_exists = false;
	int status = -ENOENT;

	if (flags & LOOKUP_RCU_WALK)
		return -ECHILD;
	struct inode *inode = d_inode(dentry);
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return 0;
	struct mm_struct *mm = mm_access(task, PROC_ACCESS_READ);
	if (IS_ERR_OR_NULL(mm)) {
		put_task_struct(task);
		return 0;
	}
	if (!dname_to_vma_addr(dentry, &vm_start, &vm_end)) {
		status = mmap_read_lock_killable(mm);
		if (!status) {
			exact_vma_exists = !!find_exact_vma(mm, vm_start, vm_end);
			mmap_read_unlock(mm);
		}
	}
	mmput(mm);
	if (exact_vma_exists) {
		task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
		status = 1;
	} else if (status != -EINTR) {
		status = 0;
	}
	put_task_struct(task);
	return status;
}

constexpr struct dentry_operations tid_map_files_dentry_operations = [] {
	struct dentry_operations o = {};
	o.d_revalidate = map_files_d_revalidate;
	o.d_delete = pid_delete_dentry;
	return o;
}();

int map_files_get_link(struct dentry *dentry, struct path *path)
{
	unsigned long vm_start, vm_end;
	struct task_struct *task = get_proc_task(d_inode(dentry));
	int rc = -ENOENT;

	if (!task)
		return rc;
	struct mm_struct *mm = get_task_mm(task);
	put_task_struct(task);
	if (!mm)
		return rc;
	rc = dname_to_vma_addr(dentry, &vm_start, &vm_end);
	if (!rc) {
		rc = mmap_read_lock_killable(mm);
		if (!rc) {
			rc = -ENOENT;
			struct vm_area_struct *vma = find_exact_vma(mm, vm_start, vm_end);
			if (vma && vma->vm_file) {
				*path = vma->vm_file->f_path;
				path_get(path);
				rc = 0;
			}
			mmap_read_unlock(mm);
		}
	}
	mmput(mm);
	return rc;
}

constexpr int CAP_SYS_ADMIN = 21;
constexpr int CAP_CHECKPOINT_RESTORE = 40;

const char *proc_map_files_get_link(struct dentry *dentry, struct inode *inode,
				    struct delayed_call *done)
{
	if (!capable(CAP_CHECKPOINT_RESTORE) && !capable(CAP_SYS_ADMIN))
		return (const char *)ERR_PTR(-EPERM);
	return proc_pid_get_link(dentry, inode, done);
}

constexpr struct inode_operations proc_map_files_link_inode_operations = [] {
	struct inode_operations o = {};
	o.readlink = proc_pid_readlink;
	o.get_link = proc_map_files_get_link;
	o.setattr = proc_setattr;
	return o;
}();

struct map_files_info {
	unsigned long start;
	unsigned long end;
	fmode_t mode;
};

struct dentry *proc_map_files_instantiate(struct dentry *dentry, struct task_struct *task,
					  const void *ptr)
{
	fmode_t mode = (fmode_t)(unsigned long)ptr;
	struct inode *inode = proc_pid_make_inode(
		dentry->d_sb, task,
		(umode_t)(S_IFLNK | ((mode & FMODE_READ) ? S_IRUSR : 0) |
			  ((mode & FMODE_WRITE) ? S_IWUSR : 0)));
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	struct proc_inode *ei = PROC_I(inode);
	ei->op.proc_get_link = map_files_get_link;
	inode->i_op = &proc_map_files_link_inode_operations;
	inode->i_size = 64;
	d_set_d_op(dentry, &tid_map_files_dentry_operations);
	dont_mount(dentry);
	return d_splice_alias(inode, dentry);
}

struct dentry *proc_map_files_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	unsigned long vm_start, vm_end;
	struct dentry *result = (struct dentry *)ERR_PTR(-ENOENT);

	struct task_struct *task = get_proc_task(dir);
	if (!task)
		return result;
	result = (struct dentry *)ERR_PTR(-EACCES);
	if (!ptrace_may_access(task, PROC_ACCESS_READ))
		goto out_put_task;
	result = (struct dentry *)ERR_PTR(-ENOENT);
	if (dname_to_vma_addr(dentry, &vm_start, &vm_end))
		goto out_put_task;
	{
		struct mm_struct *mm = get_task_mm(task);
		if (!mm)
			goto out_put_task;
		if (mmap_read_lock_killable(mm)) {
			result = (struct dentry *)ERR_PTR(-EINTR);
		} else {
			struct vm_area_struct *vma = find_exact_vma(mm, vm_start, vm_end);
			if (vma && vma->vm_file)
				result = proc_map_files_instantiate(
					dentry, task, (const void *)(unsigned long)vma->vm_file->f_mode);
			mmap_read_unlock(mm);
		}
		mmput(mm);
	}
out_put_task:
	put_task_struct(task);
	return result;
}

int proc_map_files_readdir(struct file *file, struct dir_context *ctx)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	struct map_files_info *info = nullptr;
	unsigned long nr_files = 0, cap = 0;
	int ret = -ENOENT;

	if (!task)
		return ret;
	ret = -EACCES;
	if (!ptrace_may_access(task, PROC_ACCESS_READ))
		goto out_put_task;
	ret = 0;
	if (!emit_dots(file, ctx))
		goto out_put_task;
	{
		struct mm_struct *mm = get_task_mm(task);
		if (!mm)
			goto out_put_task;
		ret = mmap_read_lock_killable(mm);
		if (ret) {
			mmput(mm);
			goto out_put_task;
		}
		// Collect under the lock; emitting may fault on the reader's own memory.
		loff_t pos = 2;
		struct vm_area_struct *vma;
		VMA_ITERATOR(vmi, mm, 0);
		for_each_vma(vmi, vma) {
			if (!vma->vm_file)
				continue;
			if (++pos <= ctx->pos)
				continue;
			if (nr_files == cap) {
				unsigned long ncap = cap ? cap * 2 : 16;
				auto *n = (struct map_files_info *)krealloc(info, ncap * sizeof(*info),
									    GFP_KERNEL);
				if (!n) {
					ret = -ENOMEM;
					break;
				}
				info = n;
				cap = ncap;
			}
			info[nr_files++] = { vma->vm_start, vma->vm_end, vma->vm_file->f_mode };
		}
		mmap_read_unlock(mm);
		mmput(mm);
		if (ret)
			goto out_free;
	}
	for (unsigned long i = 0; i < nr_files; i++) {
		char buf[4 * sizeof(long) + 2]; // "%lx-%lx" of two 64-bit numbers and a NUL
		struct map_files_info *p = &info[i];
		unsigned int len = (unsigned int)snprintf(buf, sizeof(buf), "%lx-%lx", p->start, p->end);
		if (!proc_fill_cache(file, ctx, buf, len, proc_map_files_instantiate, task,
				     (const void *)(unsigned long)p->mode))
			break;
		ctx->pos++;
	}
out_free:
	kfree(info);
out_put_task:
	put_task_struct(task);
	return ret;
}

} // namespace

extern "C" {

int proc_fd_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);

constexpr struct inode_operations proc_map_files_inode_operations = [] {
	struct inode_operations o = {};
	o.lookup = proc_map_files_lookup;
	o.permission = proc_fd_permission;
	o.setattr = proc_setattr;
	return o;
}();

constexpr struct file_operations proc_map_files_operations = [] {
	struct file_operations o = {};
	o.read = generic_read_dir;
	o.iterate_shared = proc_map_files_readdir;
	o.llseek = generic_file_llseek;
	return o;
}();

} // extern "C"

namespace {

// ---- Tables ----

constexpr unsigned int str_len(const char *s)
{
	unsigned int n = 0;
	while (s[n])
		n++;
	return n;
}

constexpr struct pid_entry NOD(const char *name, umode_t mode, const struct inode_operations *iop,
			       const struct file_operations *fop, union proc_op op)
{
	return { name, str_len(name), mode, iop, fop, op };
}

constexpr struct pid_entry DIR(const char *name, umode_t mode, const struct inode_operations *iop,
			       const struct file_operations *fop)
{
	return NOD(name, (umode_t)(S_IFDIR | mode), iop, fop, {});
}

constexpr struct pid_entry REG(const char *name, umode_t mode, const struct file_operations *fop)
{
	return NOD(name, (umode_t)(S_IFREG | mode), nullptr, fop, {});
}

constexpr struct pid_entry ONE(const char *name, umode_t mode,
			       int (*show)(struct seq_file *, struct pid_namespace *, struct pid *,
					   struct task_struct *))
{
	union proc_op op = {};
	op.proc_show = show;
	return NOD(name, (umode_t)(S_IFREG | mode), nullptr, &proc_single_file_operations, op);
}

constexpr struct pid_entry LNK(const char *name, int (*get_link)(struct dentry *, struct path *))
{
	union proc_op op = {};
	op.proc_get_link = get_link;
	return NOD(name, S_IFLNK_ALL, &proc_pid_link_inode_operations, nullptr, op);
}

constexpr struct pid_entry ATTR(const char *name, umode_t mode, int lsmid);

struct dentry *proc_pident_instantiate(struct dentry *dentry, struct task_struct *task,
				       const void *ptr)
{
	const struct pid_entry *p = (const struct pid_entry *)ptr;
	struct inode *inode = proc_pid_make_inode(dentry->d_sb, task, p->mode);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	struct proc_inode *ei = PROC_I(inode);
	if (S_ISDIR(inode->i_mode))
		set_nlink(inode, 2);
	if (p->iop)
		inode->i_op = p->iop;
	if (p->fop)
		inode->i_fop = p->fop;
	ei->op = p->op;
	pid_update_inode(task, inode);
	d_set_d_op(dentry, &pid_dentry_operations);
	return d_splice_alias(inode, dentry);
}

struct dentry *proc_pident_lookup(struct inode *dir, struct dentry *dentry,
				  const struct pid_entry *p, const struct pid_entry *end)
{
	struct task_struct *task = get_proc_task(dir);
	struct dentry *res = (struct dentry *)ERR_PTR(-ENOENT);

	if (!task)
		return res;
	for (; p < end; p++) {
		if (p->len != dentry->d_name.len)
			continue;
		if (!memcmp(dentry->d_name.name, p->name, p->len)) {
			res = proc_pident_instantiate(dentry, task, p);
			break;
		}
	}
	put_task_struct(task);
	return res;
}

// "." and ".." at positions 0 and 1; false when the reader's buffer is full.
bool emit_dots(struct file *file, struct dir_context *ctx)
{
	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR))
			return false;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		if (!dir_emit(ctx, "..", 2, d_parent_ino(file->f_path.dentry), DT_DIR))
			return false;
		ctx->pos = 2;
	}
	return true;
}

int proc_pident_readdir(struct file *file, struct dir_context *ctx, const struct pid_entry *ents,
			unsigned int nents)
{
	struct task_struct *task = get_proc_task(file_inode(file));

	if (!task)
		return -ENOENT;
	if (emit_dots(file, ctx) && ctx->pos < (loff_t)nents + 2) {
		for (const struct pid_entry *p = ents + (ctx->pos - 2); p < ents + nents; p++) {
			if (!proc_fill_cache(file, ctx, p->name, p->len, proc_pident_instantiate, task, p))
				break;
			ctx->pos++;
		}
	}
	put_task_struct(task);
	return 0;
}

// ---- attr ----

int proc_pid_attr_open(struct inode *inode, struct file *file)
{
	// The check at open only decides whether later writes are possible.
	struct mm_struct *mm = proc_mem_open(inode, PROC_ACCESS_READ);
	file->private_data = IS_ERR(mm) ? nullptr : mm;
	return 0;
}

ssize_t proc_pid_attr_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	struct inode *inode = file_inode(file);
	char *p = nullptr;

	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	int length = security_getprocattr(task, (u64)PROC_I(inode)->op.lsmid,
					  (const char *)file->f_path.dentry->d_name.name, &p);
	put_task_struct(task);
	if (length > 0)
		length = (int)simple_read_from_buffer(buf, count, ppos, p, (size_t)length);
	kfree(p);
	return length;
}

ssize_t proc_pid_attr_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	struct inode *inode = file_inode(file);
	struct task_struct *cur = get_current();

	// Attributes are set by the task itself, from the address space it had at open.
	if (file->private_data != cur->mm)
		return -EPERM;
	{
		rcu_read_guard rcu;
		struct task_struct *task = pid_task(PROC_I(inode)->pid, PIDTYPE_PID);
		if (!task)
			return -ESRCH;
		if (task != cur)
			return -EACCES;
		// Not while the task acts under borrowed credentials.
		if (cur->cred != cur->real_cred)
			return -EBUSY;
	}
	if (count > PAGE_SIZE)
		count = PAGE_SIZE;
	if (*ppos != 0)
		return -EINVAL;
	void *page = memdup_user(buf, count);
	if (IS_ERR(page))
		return PTR_ERR(page);
	if (mutex_lock_interruptible(&cur->signal->cred_guard_mutex)) {
		kfree(page);
		return -EINTR;
	}
	int rv = security_setprocattr((u64)PROC_I(inode)->op.lsmid,
				      (const char *)file->f_path.dentry->d_name.name, page, count);
	mutex_unlock(&cur->signal->cred_guard_mutex);
	kfree(page);
	return rv;
}

constexpr struct file_operations proc_pid_attr_operations = [] {
	struct file_operations o = {};
	o.open = proc_pid_attr_open;
	o.read = proc_pid_attr_read;
	o.write = proc_pid_attr_write;
	o.llseek = generic_file_llseek;
	o.release = mem_release;
	return o;
}();

constexpr struct pid_entry ATTR(const char *name, umode_t mode, int lsmid)
{
	union proc_op op = {};
	op.lsmid = lsmid;
	return NOD(name, (umode_t)(S_IFREG | mode), nullptr, &proc_pid_attr_operations, op);
}

constexpr int LSM_ID_APPARMOR = 104;

int proc_apparmor_attr_dir_iterate(struct file *filp, struct dir_context *ctx);
struct dentry *proc_apparmor_attr_dir_lookup(struct inode *dir, struct dentry *dentry,
					     unsigned int flags);

const struct pid_entry apparmor_attr_dir_stuff[] = {
	ATTR("current", 0666, LSM_ID_APPARMOR),
	ATTR("prev", 0444, LSM_ID_APPARMOR),
	ATTR("exec", 0666, LSM_ID_APPARMOR),
};

int proc_apparmor_attr_dir_iterate(struct file *filp, struct dir_context *ctx)
{
	return proc_pident_readdir(filp, ctx, apparmor_attr_dir_stuff,
				   ARRAY_SIZE(apparmor_attr_dir_stuff));
}

struct dentry *proc_apparmor_attr_dir_lookup(struct inode *dir, struct dentry *dentry,
					     unsigned int)
{
	return proc_pident_lookup(dir, dentry, apparmor_attr_dir_stuff,
				  apparmor_attr_dir_stuff + ARRAY_SIZE(apparmor_attr_dir_stuff));
}

constexpr struct file_operations proc_apparmor_attr_dir_ops = [] {
	struct file_operations o = {};
	o.llseek = default_llseek;
	o.read = generic_read_dir;
	o.iterate_shared = proc_apparmor_attr_dir_iterate;
	return o;
}();

constexpr struct inode_operations proc_apparmor_attr_dir_inode_ops = [] {
	struct inode_operations o = {};
	o.lookup = proc_apparmor_attr_dir_lookup;
	o.getattr = pid_getattr;
	o.setattr = proc_setattr;
	return o;
}();

const struct pid_entry attr_dir_stuff[] = {
	ATTR("current", 0666, 0),
	ATTR("prev", 0444, 0),
	ATTR("exec", 0666, 0),
	ATTR("fscreate", 0666, 0),
	ATTR("keycreate", 0666, 0),
	ATTR("sockcreate", 0666, 0),
	DIR("apparmor", 0555, &proc_apparmor_attr_dir_inode_ops, &proc_apparmor_attr_dir_ops),
};

int proc_attr_dir_readdir(struct file *file, struct dir_context *ctx)
{
	return proc_pident_readdir(file, ctx, attr_dir_stuff, ARRAY_SIZE(attr_dir_stuff));
}

struct dentry *proc_attr_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	return proc_pident_lookup(dir, dentry, attr_dir_stuff,
				  attr_dir_stuff + ARRAY_SIZE(attr_dir_stuff));
}

constexpr struct file_operations proc_attr_dir_operations = [] {
	struct file_operations o = {};
	o.llseek = generic_file_llseek;
	o.read = generic_read_dir;
	o.iterate_shared = proc_attr_dir_readdir;
	return o;
}();

constexpr struct inode_operations proc_attr_dir_inode_operations = [] {
	struct inode_operations o = {};
	o.lookup = proc_attr_dir_lookup;
	o.getattr = pid_getattr;
	o.setattr = proc_setattr;
	return o;
}();

// ---- The task directory ----

struct dentry *proc_task_instantiate(struct dentry *dentry, struct task_struct *task,
				     const void *);
int proc_task_readdir(struct file *file, struct dir_context *ctx);
struct dentry *proc_task_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int proc_task_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
		      u32 request_mask, unsigned int query_flags);
loff_t proc_dir_llseek(struct file *file, loff_t offset, int whence);

constexpr struct file_operations proc_task_operations = [] {
	struct file_operations o = {};
	o.llseek = proc_dir_llseek;
	o.read = generic_read_dir;
	o.iterate_shared = proc_task_readdir;
	return o;
}();

constexpr struct inode_operations proc_task_inode_operations = [] {
	struct inode_operations o = {};
	o.lookup = proc_task_lookup;
	o.getattr = proc_task_getattr;
	o.setattr = proc_setattr;
	o.permission = proc_pid_permission;
	return o;
}();

// ---- The group and thread tables ----

// The rows whose files exist here, in directory order.
const struct pid_entry tgid_base_stuff[] = {
	DIR("task", 0555, &proc_task_inode_operations, &proc_task_operations),
	DIR("fd", 0500, &proc_fd_inode_operations, &proc_fd_operations),
	DIR("map_files", 0500, &proc_map_files_inode_operations, &proc_map_files_operations),
	DIR("fdinfo", 0555, &proc_fdinfo_inode_operations, &proc_fdinfo_operations),
	DIR("net", 0555, &proc_net_inode_operations, &proc_net_operations),
	REG("environ", 0400, &proc_environ_operations),
	REG("auxv", 0400, &proc_auxv_operations),
	ONE("status", 0444, proc_pid_status),
	ONE("personality", 0400, proc_pid_personality),
	ONE("limits", 0444, proc_pid_limits),
	REG("sched", 0644, &proc_pid_sched_operations),
	REG("timens_offsets", 0644, &proc_timens_offsets_operations),
	REG("comm", 0644, &proc_pid_set_comm_operations),
	ONE("syscall", 0400, proc_pid_syscall),
	REG("cmdline", 0444, &proc_pid_cmdline_ops),
	ONE("stat", 0444, proc_tgid_stat),
	ONE("statm", 0444, proc_pid_statm),
	REG("maps", 0444, &proc_pid_maps_operations),
	REG("mem", 0600, &proc_mem_operations),
	LNK("cwd", proc_cwd_link),
	LNK("root", proc_root_link),
	LNK("exe", proc_exe_link),
	REG("mounts", 0444, &proc_mounts_operations),
	REG("mountinfo", 0444, &proc_mountinfo_operations),
	REG("mountstats", 0400, &proc_mountstats_operations),
	REG("clear_refs", 0200, &proc_clear_refs_operations),
	REG("smaps", 0444, &proc_pid_smaps_operations),
	REG("smaps_rollup", 0444, &proc_pid_smaps_rollup_operations),
	REG("pagemap", 0400, &proc_pagemap_operations),
	DIR("attr", 0555, &proc_attr_dir_inode_operations, &proc_attr_dir_operations),
	ONE("wchan", 0444, proc_pid_wchan),
	ONE("stack", 0400, proc_pid_stack),
	ONE("schedstat", 0444, proc_pid_schedstat),
	ONE("oom_score", 0444, proc_oom_score),
	REG("oom_adj", 0644, &proc_oom_adj_operations),
	REG("oom_score_adj", 0644, &proc_oom_score_adj_operations),
	REG("loginuid", 0644, &proc_loginuid_operations),
	REG("sessionid", 0444, &proc_sessionid_operations),
	REG("coredump_filter", 0644, &proc_coredump_filter_operations),
	ONE("io", 0400, proc_tgid_io_accounting),
	REG("uid_map", 0644, &proc_uid_map_operations),
	REG("gid_map", 0644, &proc_gid_map_operations),
	REG("projid_map", 0644, &proc_projid_map_operations),
	REG("setgroups", 0644, &proc_setgroups_operations),
	REG("timerslack_ns", 0666, &proc_pid_set_timerslack_ns_operations),
	ONE("ksm_merging_pages", 0400, proc_pid_ksm_merging_pages),
	ONE("ksm_stat", 0400, proc_pid_ksm_stat),
	// Namespace links.
	DIR("ns", 0511, &proc_ns_dir_inode_operations, &proc_ns_dir_operations),
};

const struct pid_entry tid_base_stuff[] = {
	DIR("fd", 0500, &proc_fd_inode_operations, &proc_fd_operations),
	DIR("fdinfo", 0555, &proc_fdinfo_inode_operations, &proc_fdinfo_operations),
	DIR("net", 0555, &proc_net_inode_operations, &proc_net_operations),
	REG("environ", 0400, &proc_environ_operations),
	REG("auxv", 0400, &proc_auxv_operations),
	ONE("status", 0444, proc_pid_status),
	ONE("personality", 0400, proc_pid_personality),
	ONE("limits", 0444, proc_pid_limits),
	REG("sched", 0644, &proc_pid_sched_operations),
	NOD("comm", S_IFREG | 0644, &proc_tid_comm_inode_operations,
	    &proc_pid_set_comm_operations, {}),
	ONE("syscall", 0400, proc_pid_syscall),
	REG("cmdline", 0444, &proc_pid_cmdline_ops),
	ONE("stat", 0444, proc_tid_stat),
	ONE("statm", 0444, proc_pid_statm),
	REG("maps", 0444, &proc_pid_maps_operations),
	REG("children", 0444, &proc_tid_children_operations),
	REG("mem", 0600, &proc_mem_operations),
	LNK("cwd", proc_cwd_link),
	LNK("root", proc_root_link),
	LNK("exe", proc_exe_link),
	REG("mounts", 0444, &proc_mounts_operations),
	REG("mountinfo", 0444, &proc_mountinfo_operations),
	REG("clear_refs", 0200, &proc_clear_refs_operations),
	REG("smaps", 0444, &proc_pid_smaps_operations),
	REG("smaps_rollup", 0444, &proc_pid_smaps_rollup_operations),
	REG("pagemap", 0400, &proc_pagemap_operations),
	DIR("attr", 0555, &proc_attr_dir_inode_operations, &proc_attr_dir_operations),
	ONE("wchan", 0444, proc_pid_wchan),
	ONE("stack", 0400, proc_pid_stack),
	ONE("schedstat", 0444, proc_pid_schedstat),
	ONE("oom_score", 0444, proc_oom_score),
	REG("oom_adj", 0644, &proc_oom_adj_operations),
	REG("oom_score_adj", 0644, &proc_oom_score_adj_operations),
	REG("loginuid", 0644, &proc_loginuid_operations),
	REG("sessionid", 0444, &proc_sessionid_operations),
	ONE("io", 0400, proc_tid_io_accounting),
	REG("uid_map", 0644, &proc_uid_map_operations),
	REG("gid_map", 0644, &proc_gid_map_operations),
	REG("projid_map", 0644, &proc_projid_map_operations),
	REG("setgroups", 0644, &proc_setgroups_operations),
	ONE("ksm_merging_pages", 0400, proc_pid_ksm_merging_pages),
	ONE("ksm_stat", 0400, proc_pid_ksm_stat),
	// Namespace links.
	DIR("ns", 0511, &proc_ns_dir_inode_operations, &proc_ns_dir_operations),
};

int proc_tgid_base_readdir(struct file *file, struct dir_context *ctx)
{
	return proc_pident_readdir(file, ctx, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}

struct dentry *proc_tgid_base_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	return proc_pident_lookup(dir, dentry, tgid_base_stuff,
				  tgid_base_stuff + ARRAY_SIZE(tgid_base_stuff));
}

int proc_tid_base_readdir(struct file *file, struct dir_context *ctx)
{
	return proc_pident_readdir(file, ctx, tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}

struct dentry *proc_tid_base_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	return proc_pident_lookup(dir, dentry, tid_base_stuff,
				  tid_base_stuff + ARRAY_SIZE(tid_base_stuff));
}

} // namespace

extern "C" {

constexpr struct file_operations proc_tgid_base_operations = [] {
	struct file_operations o = {};
	o.llseek = generic_file_llseek;
	o.read = generic_read_dir;
	o.iterate_shared = proc_tgid_base_readdir;
	return o;
}();

} // extern "C"

namespace {

constexpr struct inode_operations proc_tgid_base_inode_operations = [] {
	struct inode_operations o = {};
	o.lookup = proc_tgid_base_lookup;
	o.getattr = pid_getattr;
	o.setattr = proc_setattr;
	o.permission = proc_pid_permission;
	return o;
}();

constexpr struct file_operations proc_tid_base_operations = [] {
	struct file_operations o = {};
	o.llseek = generic_file_llseek;
	o.read = generic_read_dir;
	o.iterate_shared = proc_tid_base_readdir;
	return o;
}();

constexpr struct inode_operations proc_tid_base_inode_operations = [] {
	struct inode_operations o = {};
	o.lookup = proc_tid_base_lookup;
	o.getattr = pid_getattr;
	o.setattr = proc_setattr;
	return o;
}();

// A process or thread directory: its inode goes on the pid's list, so that the pid's release
// can drop the dentries.
struct dentry *proc_base_instantiate(struct dentry *dentry, struct task_struct *task,
				     const struct inode_operations *iop,
				     const struct file_operations *fop, unsigned int nlink)
{
	struct inode *inode = proc_pid_make_inode(dentry->d_sb, task, S_IFDIR | S_IRUGO | S_IXUGO);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	struct proc_inode *ei = PROC_I(inode);
	struct pid *pid = ei->pid;
	spin_lock(&pid->lock);
	hlist_add_head_rcu(&ei->sibling_inodes, &pid->inodes);
	spin_unlock(&pid->lock);

	inode->i_flags |= S_IMMUTABLE;
	inode->i_op = iop;
	inode->i_fop = fop;
	set_nlink(inode, nlink);
	pid_update_inode(task, inode);
	d_set_d_op(dentry, &pid_dentry_operations);
	return d_splice_alias(inode, dentry);
}

struct dentry *proc_pid_instantiate(struct dentry *dentry, struct task_struct *task, const void *)
{
	return proc_base_instantiate(dentry, task, &proc_tgid_base_inode_operations,
				     &proc_tgid_base_operations, nlink_tgid);
}

struct dentry *proc_task_instantiate(struct dentry *dentry, struct task_struct *task, const void *)
{
	return proc_base_instantiate(dentry, task, &proc_tid_base_inode_operations,
				     &proc_tid_base_operations, nlink_tid);
}

struct dentry *proc_task_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct task_struct *leader = get_proc_task(dir);
	struct dentry *result = (struct dentry *)ERR_PTR(-ENOENT);

	if (!leader)
		return result;
	unsigned int tid = name_to_int(&dentry->d_name);
	if (tid != ~0U) {
		struct pid_namespace *ns = proc_sb_info(dentry->d_sb)->pid_ns;
		struct task_struct *task = nullptr;
		{
			rcu_read_guard rcu;
			task = find_task_by_pid_ns((pid_t)tid, ns);
			if (task && task->signal == leader->signal)
				get_task_struct(task);
			else
				task = nullptr;
		}
		if (task) {
			result = proc_task_instantiate(dentry, task, nullptr);
			put_task_struct(task);
		}
	}
	put_task_struct(leader);
	return result;
}

struct task_struct *first_thread_of(struct task_struct *task)
{
	struct list_head *first = rcu_dereference(task->signal->thread_head.next);
	if (first == &task->signal->thread_head)
		return nullptr;
	return list_entry(first, struct task_struct, thread_node);
}

struct task_struct *next_thread_of(struct task_struct *p)
{
	struct list_head *next = rcu_dereference(p->thread_node.next);
	if (next == &p->signal->thread_head)
		return nullptr;
	return list_entry(next, struct task_struct, thread_node);
}

// The thread at index nr of the group, preferring the one remembered by tid.
struct task_struct *first_tid(struct pid *pid, int tid, loff_t f_pos, struct pid_namespace *ns)
{
	struct task_struct *pos, *task;
	unsigned long nr = (unsigned long)f_pos;

	if (nr != (unsigned long)f_pos)
		return nullptr;
	rcu_read_guard rcu;
	task = pid_task(pid, PIDTYPE_PID);
	if (!task)
		return nullptr;
	if (tid && nr) {
		pos = find_task_by_pid_ns(tid, ns);
		if (pos && pos->signal == task->signal) {
			get_task_struct(pos);
			return pos;
		}
	}
	if (nr >= (unsigned long)READ_ONCE(task->signal->nr_threads))
		return nullptr;
	for (pos = first_thread_of(task); pos; pos = next_thread_of(pos)) {
		if (!nr--) {
			get_task_struct(pos);
			return pos;
		}
	}
	return nullptr;
}

struct task_struct *next_tid(struct task_struct *start)
{
	struct task_struct *pos = nullptr;
	{
		rcu_read_guard rcu;
		if (pid_alive(start)) {
			pos = next_thread_of(start);
			if (pos)
				get_task_struct(pos);
		}
	}
	put_task_struct(start);
	return pos;
}

bool proc_inode_is_dead(struct inode *inode)
{
	rcu_read_guard rcu;
	return !pid_task(PROC_I(inode)->pid, PIDTYPE_PID);
}

int proc_task_readdir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);

	if (proc_inode_is_dead(inode))
		return -ENOENT;
	if (!emit_dots(file, ctx))
		return 0;
	struct pid_namespace *ns = proc_sb_info(inode->i_sb)->pid_ns;
	int tid = (int)(unsigned long)file->private_data;
	file->private_data = nullptr;
	for (struct task_struct *task = first_tid(PROC_I(inode)->pid, tid, ctx->pos - 2, ns); task;
	     task = next_tid(task), ctx->pos++) {
		char name[10 + 1];
		tid = __task_pid_nr_ns(task, PIDTYPE_PID, ns);
		if (!tid)
			continue; // exiting
		unsigned int len = (unsigned int)snprintf(name, sizeof(name), "%u", tid);
		if (!proc_fill_cache(file, ctx, name, len, proc_task_instantiate, task, nullptr)) {
			file->private_data = (void *)(unsigned long)tid;
			put_task_struct(task);
			break;
		}
	}
	return 0;
}

loff_t proc_dir_llseek(struct file *file, loff_t offset, int whence)
{
	u64 cookie = (u64)(unsigned long)file->private_data;
	loff_t off = generic_llseek_cookie(file, offset, whence, &cookie);

	WARN_ON_ONCE(cookie > INT_MAX);
	file->private_data = (void *)(unsigned long)cookie;
	return off;
}

int proc_task_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
		      u32 request_mask, unsigned int)
{
	struct inode *inode = d_inode(path->dentry);

	generic_fillattr(idmap, request_mask, inode, stat);
	rcu_read_guard rcu;
	struct task_struct *p = pid_task(PROC_I(inode)->pid, PIDTYPE_PID);
	if (p)
		stat->nlink += (unsigned int)READ_ONCE(p->signal->nr_threads);
	return 0;
}

// The first thread group at or above tgid in ns, referenced, with its number.
struct task_struct *next_tgid(struct pid_namespace *ns, unsigned int *tgid)
{
	rcu_read_guard rcu;
	for (;;) {
		struct pid *pid = find_ge_pid((int)*tgid, ns);
		if (!pid)
			return nullptr;
		*tgid = (unsigned int)pid_nr_ns(pid, ns);
		struct task_struct *task = pid_task(pid, PIDTYPE_TGID);
		if (task) {
			get_task_struct(task);
			return task;
		}
		(*tgid)++;
	}
}

} // namespace

extern "C" {

struct dentry *proc_pid_lookup(struct dentry *dentry, unsigned int)
{
	struct dentry *result = (struct dentry *)ERR_PTR(-ENOENT);
	unsigned int tgid = name_to_int(&dentry->d_name);

	if (tgid == ~0U)
		return result;
	struct proc_fs_info *fs_info = proc_sb_info(dentry->d_sb);
	struct task_struct *task;
	{
		rcu_read_guard rcu;
		task = find_task_by_pid_ns((pid_t)tgid, fs_info->pid_ns);
		if (task)
			get_task_struct(task);
	}
	if (!task)
		return result;
	if (fs_info->hide_pid == HIDEPID_NOT_PTRACEABLE &&
	    !has_pid_permissions(fs_info, task, HIDEPID_NO_ACCESS)) {
		put_task_struct(task);
		return result;
	}
	result = proc_pid_instantiate(dentry, task, nullptr);
	put_task_struct(task);
	return result;
}

int proc_pid_readdir(struct file *file, struct dir_context *ctx)
{
	struct proc_fs_info *fs_info = proc_sb_info(file_inode(file)->i_sb);
	struct pid_namespace *ns = fs_info->pid_ns;
	loff_t pos = ctx->pos;

	if (pos >= PROC_PID_END)
		return 0;
	if (pos == TGID_OFFSET - 2) {
		if (!dir_emit(ctx, "self", 4, self_inum, DT_LNK))
			return 0;
		ctx->pos = pos = pos + 1;
	}
	if (pos == TGID_OFFSET - 1) {
		if (!dir_emit(ctx, "thread-self", 11, thread_self_inum, DT_LNK))
			return 0;
		ctx->pos = pos = pos + 1;
	}
	unsigned int tgid = (unsigned int)(pos - TGID_OFFSET);
	for (struct task_struct *task = next_tgid(ns, &tgid); task;
	     put_task_struct(task), tgid++, task = next_tgid(ns, &tgid)) {
		cond_resched();
		if (!has_pid_permissions(fs_info, task, HIDEPID_INVISIBLE))
			continue;
		char name[10 + 1];
		unsigned int len = (unsigned int)snprintf(name, sizeof(name), "%u", tgid);
		ctx->pos = tgid + TGID_OFFSET;
		if (!proc_fill_cache(file, ctx, name, len, proc_pid_instantiate, task, nullptr)) {
			put_task_struct(task);
			return 0;
		}
	}
	ctx->pos = PROC_PID_END;
	return 0;
}

void set_proc_pid_nlink(void)
{
	auto dirs = [](const struct pid_entry *p, unsigned int n) {
		unsigned int count = 0;
		for (unsigned int i = 0; i < n; i++)
			count += S_ISDIR(p[i].mode);
		return (u8)(2 + count);
	};
	nlink_tgid = dirs(tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
	nlink_tid = dirs(tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}

void proc_flush_pid(struct pid *pid)
{
	proc_invalidate_siblings_dcache(&pid->inodes, &pid->lock);
}

void proc_pid_evict_inode(struct proc_inode *ei)
{
	struct pid *pid = ei->pid;

	if (S_ISDIR(ei->vfs_inode.i_mode)) {
		spin_lock(&pid->lock);
		hlist_del_init_rcu(&ei->sibling_inodes);
		spin_unlock(&pid->lock);
	}
}

struct pid *tgid_pidfd_to_pid(const struct file *file)
{
	if (file->f_op != &proc_tgid_base_operations)
		return (struct pid *)ERR_PTR(-EBADF);
	return PROC_I(file_inode(file))->pid;
}

} // extern "C"
