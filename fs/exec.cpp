// Program execution: the exec block with its new address space and provisional stack, the
// argument and environment copy under the size limits, the registry of executable formats
// and the loop that asks them in turn, the set-id decision, and the commit that replaces the
// calling process's image (other threads, address space, credentials, name).
#include "attr.h"
#include "internal.h"
#include "mount.h"
#include "namei.h"
#include <asm/mmu_context.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/switch_to.h>
#include <asm/tlbflush.h>
#include <orvex/binfmts.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/dcache.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fdtable.h>
#include <orvex/file.h>
#include <orvex/fs_struct.h>
#include <orvex/init.h>
#include <orvex/mm.h>
#include <orvex/mman.h>
#include <orvex/mmu_gather.h>
#include <orvex/mmap_lock.h>
#include <orvex/pagemap.h>
#include <orvex/module.h>
#include <orvex/nsproxy.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/rwlock.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/user.h>
#include <orvex/sched/task.h>
#include <orvex/security.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/syscalls.h>
#include <orvex/sysctl.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>
#include <uapi/mman.h>
#include "../kernel/fork_internal.h"

#undef pr_fmt
#define pr_fmt(fmt) fmt

extern "C" {
void sched_exec(void);
extern unsigned long mmap_min_addr;
}

namespace {

constexpr unsigned long STACK_TOP_MAX = TASK_SIZE_64;
// The extra room the stack gets beyond its argument pages at set-up.
constexpr unsigned long STACK_EXPAND_EXTRA = 0x20000;
constexpr unsigned int PFA_NO_NEW_PRIVS = 0;
constexpr unsigned int PT_PTRACED = 1;
constexpr unsigned int PT_SEIZED = 0x10000;
constexpr unsigned int __FMODE_EXEC = 0x20;
constexpr int SIGSEGV_NR = 11;
constexpr int SIGCHLD_NR = 17;

constinit struct list_head formats = LIST_HEAD_INIT(formats);
constinit DEFINE_RWLOCK(binfmt_lock);

// Puts new in old's place on an RCU-walked list: new's links are complete before readers
// can reach it.
void list_replace_tasks(struct list_head *old, struct list_head *new_)
{
	new_->next = old->next;
	new_->prev = old->prev;
	__atomic_store_n(&new_->prev->next, new_, __ATOMIC_RELEASE);
	new_->next->prev = new_;
}

// Copies at most size - 1 bytes of src and zero-fills the rest of dst.
void strscpy_pad(char *dst, const char *src, size_t size)
{
	memset(dst, 0, size);
	strscpy(dst, src, size);
}

bool task_no_new_privs(const struct task_struct *p)
{
	return (__atomic_load_n(&p->atomic_flags, __ATOMIC_RELAXED) >> PFA_NO_NEW_PRIVS) & 1;
}

// ---- Argument pages ----

// The page at addr of mm with a reference, faulted in (for writing when write), or NULL.
// The caller holds mm's lock.
struct page *fetch_remote_page(struct mm_struct *mm, unsigned long addr, int write)
{
	struct page *page;
	if (get_user_pages_remote(mm, addr, 1, write ? FOLL_WRITE : 0, &page, nullptr) <= 0)
		return nullptr;
	return page;
}

void put_page(struct page *page) { folio_put(page_folio(page)); }
void put_arg_page(struct page *page) { put_page(page); }

// Charges the provisional stack's pages to the process doing the exec.
void acct_arg_size(struct orvex_binprm *bprm, unsigned long pages)
{
	struct mm_struct *mm = get_current()->mm;
	long diff = (long)(pages - bprm->vma_pages);
	if (!mm || !diff)
		return;
	bprm->vma_pages = pages;
	atomic_long_add(diff, &mm->rss_stat[MM_ANONPAGES]);
}

// ---- The block ----

int __bprm_mm_init(struct orvex_binprm *bprm) __no_lock_analysis
{
	struct mm_struct *mm = bprm->mm;
	struct vm_area_struct *vma = vm_area_alloc(mm);
	if (!vma)
		return -ENOMEM;
	vma->vm_ops = nullptr;
	if (mmap_write_lock_killable(mm)) {
		vm_area_free(vma);
		return -EINTR;
	}
	vma->vm_end = STACK_TOP_MAX;
	vma->vm_start = vma->vm_end - PAGE_SIZE;
	vma->vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_GROWSDOWN |
			VM_ACCOUNT | VM_STACK_INCOMPLETE_SETUP;
	if (get_current()->personality & READ_IMPLIES_EXEC)
		vma->vm_flags |= VM_EXEC;
	vma->vm_pgoff = vma->vm_start >> PAGE_SHIFT;
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	int err = insert_vm_struct(mm, vma);
	if (err) {
		mmap_write_unlock(mm);
		vm_area_free(vma);
		return err;
	}
	mm->stack_vm = mm->total_vm = 1;
	mmap_write_unlock(mm);
	bprm->vma = vma;
	bprm->p = vma->vm_end - sizeof(void *);
	return 0;
}

void free_bprm(struct orvex_binprm *bprm) __no_lock_analysis
{
	if (bprm->mm) {
		acct_arg_size(bprm, 0);
		mmput(bprm->mm);
	}
	if (bprm->cred) {
		struct task_struct *cur = get_current();
		spin_lock(&cur->fs->lock);
		cur->fs->in_exec = 0;
		spin_unlock(&cur->fs->lock);
		mutex_unlock(&cur->signal->cred_guard_mutex);
		abort_creds(bprm->cred);
	}
	if (bprm->file) {
		allow_write_access(file_inode(bprm->file));
		fput(bprm->file);
	}
	if (bprm->executable)
		fput(bprm->executable);
	if (bprm->interp != bprm->filename)
		kfree(bprm->interp);
	kfree(bprm->fdpath);
	kfree(bprm);
}

struct orvex_binprm *alloc_bprm(int fd, struct filename *filename, int flags)
{
	struct file *file = do_open_execat(fd, filename, flags);
	if (IS_ERR(file))
		return (struct orvex_binprm *)file;

	auto *bprm = (struct orvex_binprm *)kzalloc(sizeof(struct orvex_binprm), GFP_KERNEL);
	if (!bprm) {
		allow_write_access(file_inode(file));
		fput(file);
		return (struct orvex_binprm *)ERR_PTR(-ENOMEM);
	}
	bprm->file = file;

	int retval = -ENOMEM;
	if (fd == AT_FDCWD || filename->name[0] == '/') {
		bprm->filename = filename->name;
	} else {
		if (filename->name[0] == '\0') {
			bprm->fdpath = kasprintf(GFP_KERNEL, "/dev/fd/%d", fd);
			bprm->comm_from_dentry = 1;
		} else {
			bprm->fdpath = kasprintf(GFP_KERNEL, "/dev/fd/%d/%s", fd, filename->name);
		}
		if (!bprm->fdpath)
			goto out_free;
		// A close-on-exec descriptor is gone once the program runs: its name can not be
		// opened again by an interpreter.
		if (get_close_on_exec((unsigned int)fd))
			bprm->interp_flags |= BINPRM_FLAGS_PATH_INACCESSIBLE;
		bprm->filename = bprm->fdpath;
	}
	bprm->interp = bprm->filename;

	bprm->mm = mm_alloc();
	if (!bprm->mm)
		goto out_free;
	{
		struct task_struct *leader = get_current()->group_leader;
		task_lock(leader);
		bprm->rlim_stack = leader->signal->rlim[RLIMIT_STACK];
		task_unlock(leader);
	}
	retval = __bprm_mm_init(bprm);
	if (!retval)
		return bprm;
	mmput(bprm->mm);
	bprm->mm = nullptr;
out_free:
	free_bprm(bprm);
	return (struct orvex_binprm *)ERR_PTR(retval);
}

// ---- Counting and copying strings ----

// The n-th pointer of a user array of 64-bit or 32-bit pointers, or an error pointer.
const char *get_user_arg_ptr(const char *const *argv, int nr, bool compat)
{
	if (compat) {
		u32 p;
		if (copy_from_user(&p, (const u32 *)argv + nr, sizeof(p)))
			return (const char *)ERR_PTR(-EFAULT);
		return (const char *)(unsigned long)p;
	}
	unsigned long p;
	if (copy_from_user(&p, argv + nr, sizeof(p)))
		return (const char *)ERR_PTR(-EFAULT);
	return (const char *)p;
}

int count(const char *const *argv, bool compat, int max)
{
	int i = 0;
	if (!argv)
		return 0;
	for (;;) {
		const char *p = get_user_arg_ptr(argv, i, compat);
		if (!p)
			break;
		if (IS_ERR(p))
			return -EFAULT;
		if (i >= max)
			return -E2BIG;
		++i;
		if (fatal_signal_pending(get_current()))
			return -ERESTARTNOHAND;
		cond_resched();
	}
	return i;
}

int count_strings_kernel(const char *const *argv)
{
	int i;
	if (!argv)
		return 0;
	for (i = 0; argv[i]; ++i) {
		if (i >= MAX_ARG_STRINGS)
			return -E2BIG;
		if (fatal_signal_pending(get_current()))
			return -ERESTARTNOHAND;
		cond_resched();
	}
	return i;
}

int bprm_stack_limits(struct orvex_binprm *bprm)
{
	if (bprm->argc < 0 || bprm->envc < 0)
		return -E2BIG;
	unsigned long limit = min(ARG_MAX_LIMIT, bprm->rlim_stack.rlim_cur / 4);
	limit = max(limit, ARG_MIN_LIMIT);
	// An empty argv gets one empty string later: its pointer is counted now.
	unsigned long ptr_size =
		((unsigned long)max(bprm->argc, 1) + (unsigned long)bprm->envc) * sizeof(void *);
	if (limit <= ptr_size)
		return -E2BIG;
	limit -= ptr_size;
	if (bprm->p < limit)
		return -E2BIG;
	bprm->argmin = bprm->p - limit;
	return 0;
}

// Copies len bytes, ending at pos, into the new stack from kernel or user memory, last page
// first. One page is kept across chunks.
struct arg_cursor {
	struct page *page = nullptr;
	unsigned long page_pos = 0;

	char *at(struct orvex_binprm *bprm, unsigned long pos)
	{
		if (!page || (pos & PAGE_MASK) != page_pos) {
			if (page)
				put_arg_page(page);
			page = get_arg_page(bprm, pos, 1);
			if (!page)
				return nullptr;
			page_pos = pos & PAGE_MASK;
		}
		return (char *)page_address(page) + (pos & ~PAGE_MASK);
	}
	~arg_cursor()
	{
		if (page)
			put_arg_page(page);
	}
};

int copy_strings(int argc, const char *const *argv, bool compat, struct orvex_binprm *bprm)
{
	arg_cursor cur;
	while (argc-- > 0) {
		const char *str = get_user_arg_ptr(argv, argc, compat);
		if (IS_ERR(str))
			return -EFAULT;
		long len = strnlen_user(str, MAX_ARG_STRLEN);
		if (!len)
			return -EFAULT;
		if ((unsigned long)len > MAX_ARG_STRLEN)
			return -E2BIG;
		bprm->p -= (unsigned long)len;
		if (bprm->p < bprm->argmin)
			return -E2BIG;
		unsigned long pos = bprm->p + (unsigned long)len;
		str += len;
		while (len > 0) {
			if (fatal_signal_pending(get_current()))
				return -ERESTARTNOHAND;
			cond_resched();
			unsigned long offset = pos % PAGE_SIZE;
			if (offset == 0)
				offset = PAGE_SIZE;
			long bytes_to_copy = min((long)offset, len);
			offset -= (unsigned long)bytes_to_copy;
			pos -= (unsigned long)bytes_to_copy;
			str -= bytes_to_copy;
			len -= bytes_to_copy;
			char *dst = cur.at(bprm, pos);
			if (!dst)
				return -E2BIG;
			if (copy_from_user(dst, str, (unsigned long)bytes_to_copy))
				return -EFAULT;
		}
	}
	return 0;
}

int copy_strings_kernel(int argc, const char *const *argv, struct orvex_binprm *bprm)
{
	while (argc-- > 0) {
		int ret = copy_string_kernel(argv[argc], bprm);
		if (ret < 0)
			return ret;
		if (fatal_signal_pending(get_current()))
			return -ERESTARTNOHAND;
		cond_resched();
	}
	return 0;
}

// ---- Credentials ----

} // namespace

extern "C" bool mnt_may_suid(struct vfsmount *mnt)
{
	struct task_struct *cur = get_current();
	return !(mnt->mnt_flags & MNT_NOSUID) && real_mount(mnt)->mnt_ns == cur->nsproxy->mnt_ns &&
	       current_in_userns(mnt->mnt_sb->s_user_ns);
}

namespace {

void bprm_fill_uid(struct orvex_binprm *bprm, struct file *file)
{
	struct mnt_idmap *idmap = file->f_path.mnt->mnt_idmap;
	struct inode *inode = file_inode(file);

	if (!mnt_may_suid(file->f_path.mnt) || task_no_new_privs(get_current()))
		return;
	umode_t mode = READ_ONCE(inode->i_mode);
	if (!(mode & (S_ISUID | S_ISGID)))
		return;

	inode_lock(inode);
	mode = inode->i_mode;
	vfsuid_t vfsuid = make_vfsuid(idmap, inode->i_sb->s_user_ns, inode->i_uid);
	vfsgid_t vfsgid = make_vfsgid(idmap, inode->i_sb->s_user_ns, inode->i_gid);
	int err = inode_permission(idmap, inode, MAY_EXEC);
	inode_unlock(inode);
	if (err)
		return;

	kuid_t uid = from_vfsuid(idmap, bprm->cred->user_ns, vfsuid);
	kgid_t gid = from_vfsgid(idmap, bprm->cred->user_ns, vfsgid);
	if (!uid_valid(uid) || !gid_valid(gid) ||
	    from_kuid(bprm->cred->user_ns, uid) == (uid_t)-1 ||
	    from_kgid(bprm->cred->user_ns, gid) == (gid_t)-1)
		return;

	if (mode & S_ISUID) {
		bprm->per_clear |= PER_CLEAR_ON_SETID;
		bprm->cred->euid = uid;
	}
	if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
		bprm->per_clear |= PER_CLEAR_ON_SETID;
		bprm->cred->egid = gid;
	}
}

void check_unsafe_exec(struct orvex_binprm *bprm)
{
	struct task_struct *p = get_current();
	if (p->ptrace)
		bprm->unsafe |= LSM_UNSAFE_PTRACE;
	if (task_no_new_privs(p))
		bprm->unsafe |= LSM_UNSAFE_NO_NEW_PRIVS;

	int n_fs = 1;
	spin_lock(&p->fs->lock);
	rcu_read_lock();
	struct task_struct *t;
	list_for_each_entry(t, &p->signal->thread_head, thread_node)
		if (t != p && t->fs == p->fs)
			n_fs++;
	rcu_read_unlock();
	if (p->fs->users > n_fs)
		bprm->unsafe |= LSM_UNSAFE_SHARE;
	else
		p->fs->in_exec = 1;
	spin_unlock(&p->fs->lock);
}

// ---- The commit ----

int de_thread(struct task_struct *tsk) __no_lock_analysis
{
	struct signal_struct *sig = tsk->signal;
	struct sighand_struct *oldsighand = tsk->sighand;
	spinlock_t *lock = &oldsighand->siglock;

	if (thread_group_empty(tsk))
		goto no_thread_group;

	spin_lock_irq(lock);
	if ((sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exec_task) {
		spin_unlock_irq(lock);
		return -EAGAIN;
	}
	sig->group_exec_task = tsk;
	sig->notify_count = zap_other_threads(tsk);
	if (!thread_group_leader(tsk))
		sig->notify_count--;
	while (sig->notify_count) {
		__set_current_state(TASK_KILLABLE);
		spin_unlock_irq(lock);
		schedule();
		if (__fatal_signal_pending(tsk))
			goto killed;
		spin_lock_irq(lock);
	}
	spin_unlock_irq(lock);

	// The leader is the last to go: this thread takes its place and its identity.
	if (!thread_group_leader(tsk)) {
		struct task_struct *leader = tsk->group_leader;
		for (;;) {
			write_lock_irq(&tasklist_lock);
			sig->notify_count = -1;
			if (leader->exit_state)
				break;
			__set_current_state(TASK_KILLABLE);
			write_unlock_irq(&tasklist_lock);
			schedule();
			if (__fatal_signal_pending(tsk))
				goto killed;
		}
		tsk->start_time = leader->start_time;
		tsk->start_boottime = leader->start_boottime;

		exchange_tids(tsk, leader);
		transfer_pid(leader, tsk, PIDTYPE_TGID);
		transfer_pid(leader, tsk, PIDTYPE_PGID);
		transfer_pid(leader, tsk, PIDTYPE_SID);
		list_replace_tasks(&leader->tasks, &tsk->tasks);
		list_replace_init(&leader->sibling, &tsk->sibling);

		tsk->group_leader = tsk;
		leader->group_leader = tsk;
		tsk->exit_signal = SIGCHLD_NR;
		leader->exit_signal = -1;
		BUG_ON(leader->exit_state != EXIT_ZOMBIE);
		leader->exit_state = EXIT_DEAD;
		write_unlock_irq(&tasklist_lock);
		release_task(leader);
	}

	sig->group_exec_task = nullptr;
	sig->notify_count = 0;
no_thread_group:
	tsk->exit_signal = SIGCHLD_NR;
	return 0;

killed:
	read_lock(&tasklist_lock);
	sig->group_exec_task = nullptr;
	sig->notify_count = 0;
	read_unlock(&tasklist_lock);
	return -EAGAIN;
}

void set_mm_exe_file(struct mm_struct *mm, struct file *file)
{
	if (file)
		get_file(file);
	struct file *old = mm->exe_file;
	mm->exe_file = file;
	if (old)
		fput(old);
}

int exec_mmap(struct mm_struct *mm) __no_lock_analysis
{
	struct task_struct *tsk = get_current();
	struct mm_struct *old_mm = tsk->mm;

	exec_mm_release(tsk, old_mm);
	int ret = down_write_killable(&tsk->signal->exec_update_lock);
	if (ret)
		return ret;
	if (old_mm) {
		ret = mmap_read_lock_killable(old_mm);
		if (ret) {
			up_write(&tsk->signal->exec_update_lock);
			return ret;
		}
	}

	task_lock(tsk);
	local_irq_disable();
	struct mm_struct *active_mm = tsk->active_mm;
	tsk->active_mm = mm;
	tsk->mm = mm;
	switch_mm_irqs_off(active_mm, mm, tsk);
	local_irq_enable();
	task_unlock(tsk);

	if (!old_mm) {
		mmdrop(active_mm);
		return 0;
	}
	mmap_read_unlock(old_mm);
	mm_update_next_owner(old_mm);
	mmput(old_mm);
	return 0;
}

int unshare_sighand(struct task_struct *me)
{
	struct sighand_struct *oldsighand = me->sighand;
	if (refcount_read(&oldsighand->count) == 1)
		return 0;
	auto *newsighand = (struct sighand_struct *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
	if (!newsighand)
		return -ENOMEM;
	refcount_set(&newsighand->count, 1);
	write_lock_irq(&tasklist_lock);
	spin_lock(&oldsighand->siglock);
	memcpy(newsighand->action, oldsighand->action, sizeof(newsighand->action));
	rcu_assign_pointer(me->sighand, newsighand);
	spin_unlock(&oldsighand->siglock);
	write_unlock_irq(&tasklist_lock);
	__cleanup_sighand(oldsighand);
	return 0;
}

// The last component of a path: the whole name when it has no "/".
const char *kbasename(const char *path)
{
	const char *tail = strrchr(path, '/');
	return tail ? tail + 1 : path;
}

int proc_dointvec_minmax_coredump(const struct ctl_table *table, int write, void *buffer,
				  size_t *lenp, loff_t *ppos)
{
	return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

constinit const struct ctl_table fs_exec_sysctls[] = {
	{ "suid_dumpable", &suid_dumpable, sizeof(int), 0644, proc_dointvec_minmax_coredump,
	  nullptr, SYSCTL_ZERO, SYSCTL_TWO },
};

} // namespace

extern "C" {

int suid_dumpable = 0;

// ---- Registry ----

void __register_binfmt(struct orvex_binfmt *fmt, int insert)
{
	write_lock(&binfmt_lock);
	if (insert)
		list_add(&fmt->lh, &formats);
	else
		list_add_tail(&fmt->lh, &formats);
	write_unlock(&binfmt_lock);
}

void unregister_binfmt(struct orvex_binfmt *fmt)
{
	write_lock(&binfmt_lock);
	list_del(&fmt->lh);
	write_unlock(&binfmt_lock);
}

void set_binfmt(struct orvex_binfmt *fmt)
{
	struct mm_struct *mm = get_current()->mm;
	if (mm->binfmt)
		module_put(mm->binfmt->module);
	mm->binfmt = fmt;
	if (fmt)
		__module_get(fmt->module);
}

// ---- Opening ----

bool path_noexec(const struct path *path)
{
	return (path->mnt->mnt_flags & MNT_NOEXEC) || (path->mnt->mnt_sb->s_iflags & SB_I_NOEXEC);
}

// A file made without a mount (an internal one) is on no no-exec mount.
bool file_path_noexec(const struct file *file)
{
	return file->f_path.mnt && path_noexec(&file->f_path);
}

struct file *do_open_execat(int fd, struct filename *name, int flags)
{
	struct open_flags open_exec_flags = {
		O_LARGEFILE | O_RDONLY | __FMODE_EXEC, 0, MAY_EXEC, LOOKUP_INTENT_OPEN,
		LOOKUP_FOLLOW_TRAILING,
	};
	if ((flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0)
		return (struct file *)ERR_PTR(-EINVAL);
	if (flags & AT_SYMLINK_NOFOLLOW)
		open_exec_flags.lookup_flags &= ~LOOKUP_FOLLOW_TRAILING;
	if (flags & AT_EMPTY_PATH)
		open_exec_flags.lookup_flags |= LOOKUP_ALLOW_EMPTY;

	struct file *file = do_filp_open(fd, name, &open_exec_flags);
	if (IS_ERR(file))
		return file;
	if (WARN_ON_ONCE(!S_ISREG(file_inode(file)->i_mode)) || path_noexec(&file->f_path)) {
		fput(file);
		return (struct file *)ERR_PTR(-EACCES);
	}
	int err = deny_write_access(file_inode(file));
	if (err) {
		fput(file);
		return (struct file *)ERR_PTR(err);
	}
	return file;
}

struct file *open_exec(const char *name)
{
	struct filename *filename = getname_kernel(name);
	if (IS_ERR(filename))
		return (struct file *)filename;
	struct file *f = do_open_execat(AT_FDCWD, filename, 0);
	putname(filename);
	return f;
}

// ---- Argument pages ----

struct page *get_arg_page(struct orvex_binprm *bprm, unsigned long pos, int write)
	__no_lock_analysis
{
	struct mm_struct *mm = bprm->mm;
	struct page *page;

	if (write && pos < bprm->vma->vm_start) {
		mmap_write_lock(mm);
		if (expand_downwards(bprm->vma, pos) < 0) {
			mmap_write_unlock(mm);
			return nullptr;
		}
		mmap_write_downgrade(mm);
	} else {
		mmap_read_lock(mm);
	}
	page = fetch_remote_page(mm, pos, write);
	mmap_read_unlock(mm);
	if (page && write)
		acct_arg_size(bprm, vma_pages(bprm->vma));
	return page;
}

int copy_string_kernel(const char *arg, struct orvex_binprm *bprm)
{
	unsigned long len = strnlen(arg, MAX_ARG_STRLEN) + 1;
	if (len > MAX_ARG_STRLEN)
		return -E2BIG;
	bprm->p -= len;
	if (bprm->p < bprm->argmin)
		return -E2BIG;
	unsigned long pos = bprm->p;
	arg += len;
	arg_cursor cur;
	while (len > 0) {
		unsigned long bytes_to_copy = min(len, PAGE_SIZE - (pos & ~PAGE_MASK));
		char *dst = cur.at(bprm, pos);
		if (!dst)
			return -E2BIG;
		memcpy(dst, arg - len, bytes_to_copy);
		pos += bytes_to_copy;
		len -= bytes_to_copy;
	}
	return 0;
}

int remove_arg_zero(struct orvex_binprm *bprm)
{
	if (!bprm->argc)
		return 0;
	for (;;) {
		struct page *page = get_arg_page(bprm, bprm->p, 0);
		if (!page)
			return -EFAULT;
		const char *kaddr = (const char *)page_address(page);
		unsigned long offset = bprm->p & ~PAGE_MASK;
		bool found = false;
		for (; offset < PAGE_SIZE; offset++, bprm->p++) {
			if (!kaddr[offset]) {
				found = true;
				break;
			}
		}
		put_arg_page(page);
		if (found)
			break;
	}
	bprm->p++;
	bprm->argc--;
	return 0;
}

int bprm_change_interp(const char *interp, struct orvex_binprm *bprm)
{
	if (bprm->interp != bprm->filename)
		kfree(bprm->interp);
	bprm->interp = kstrdup(interp, GFP_KERNEL);
	if (!bprm->interp)
		return -ENOMEM;
	return 0;
}

// ---- Format selection ----

int search_binary_handler(struct orvex_binprm *bprm)
{
	loff_t pos = 0;
	memset(bprm->buf, 0, BINPRM_BUF_SIZE);
	ssize_t n = kernel_read(bprm->file, bprm->buf, BINPRM_BUF_SIZE, &pos);
	if (n < 0)
		return (int)n;

	int retval = security_bprm_check(bprm);
	if (retval)
		return retval;

	retval = -ENOENT;
	for (int pass = 0; pass < 2; pass++) {
		read_lock(&binfmt_lock);
		struct orvex_binfmt *fmt;
		list_for_each_entry(fmt, &formats, lh) {
			if (!try_module_get(fmt->module))
				continue;
			read_unlock(&binfmt_lock);
			retval = fmt->load_binary(bprm);
			read_lock(&binfmt_lock);
			module_put(fmt->module);
			if (bprm->point_of_no_return || retval != -ENOEXEC) {
				read_unlock(&binfmt_lock);
				return retval;
			}
		}
		read_unlock(&binfmt_lock);
		if (pass)
			break;
		// Text is not worth a format request.
		bool printable = true;
		for (int i = 0; i < 4; i++) {
			unsigned char c = (unsigned char)bprm->buf[i];
			if (!(c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7e)))
				printable = false;
		}
		if (printable)
			break;
		unsigned int magic = (unsigned char)bprm->buf[2] | ((unsigned char)bprm->buf[3] << 8);
		if (request_module("binfmt-%04x", magic) < 0)
			break;
	}
	return retval;
}

static int exec_binprm(struct orvex_binprm *bprm)
{
	for (int depth = 0;; depth++) {
		if (depth == MAX_BINPRM_PASSES)
			return -ELOOP;
		int ret = search_binary_handler(bprm);
		if (ret < 0)
			return ret;
		if (!bprm->interpreter)
			return 0;
		struct file *exec = bprm->file;
		bprm->file = bprm->interpreter;
		bprm->interpreter = nullptr;
		allow_write_access(file_inode(exec));
		if (bprm->have_execfd && !bprm->executable) {
			bprm->executable = exec;
		} else if (bprm->executable) {
			fput(exec);
			return -ENOEXEC;
		} else {
			fput(exec);
		}
	}
}

static int bprm_execve(struct orvex_binprm *bprm) __no_lock_analysis
{
	struct task_struct *cur = get_current();
	if (mutex_lock_interruptible(&cur->signal->cred_guard_mutex))
		return -ERESTARTNOINTR;
	bprm->cred = prepare_exec_creds();
	if (!bprm->cred) {
		mutex_unlock(&cur->signal->cred_guard_mutex);
		return -ENOMEM;
	}
	check_unsafe_exec(bprm);
	sched_exec();

	int retval = security_bprm_creds_for_exec(bprm);
	if (!retval)
		retval = exec_binprm(bprm);
	if (retval >= 0) {
		if (cur->ptrace & PT_PTRACED && !(cur->ptrace & PT_SEIZED))
			send_sig(5, cur, 0);
		cur->rseq = nullptr;
		return retval;
	}
	if (bprm->point_of_no_return && !fatal_signal_pending(cur))
		force_fatal_sig(SIGSEGV_NR);
	return retval;
}

// ---- The exec paths ----

int do_execveat_common(int fd, struct filename *filename, const char *const *argv,
		       const char *const *envp, int flags)
{
	if (IS_ERR(filename))
		return (int)PTR_ERR(filename);

	struct task_struct *cur = get_current();
	if ((cur->flags & PF_NPROC_EXCEEDED) &&
	    is_rlimit_overlimit(cur->cred->ucounts, UCOUNT_RLIMIT_NPROC, rlimit(RLIMIT_NPROC))) {
		putname(filename);
		return -EAGAIN;
	}
	cur->flags &= ~PF_NPROC_EXCEEDED;

	struct orvex_binprm *bprm = alloc_bprm(fd, filename, flags);
	int retval;
	if (IS_ERR(bprm)) {
		retval = (int)PTR_ERR(bprm);
		goto out_ret;
	}
	retval = count(argv, false, MAX_ARG_STRINGS);
	if (retval < 0)
		goto out_free;
	if (retval == 0)
		pr_warn_once("process '%s' launched '%s' with NULL argv: empty string added\n",
			     cur->comm, bprm->filename);
	bprm->argc = retval;
	retval = count(envp, false, MAX_ARG_STRINGS);
	if (retval < 0)
		goto out_free;
	bprm->envc = retval;
	retval = bprm_stack_limits(bprm);
	if (retval < 0)
		goto out_free;
	retval = copy_string_kernel(bprm->filename, bprm);
	if (retval < 0)
		goto out_free;
	bprm->exec = bprm->p;
	retval = copy_strings(bprm->envc, envp, false, bprm);
	if (retval < 0)
		goto out_free;
	retval = copy_strings(bprm->argc, argv, false, bprm);
	if (retval < 0)
		goto out_free;
	// Programs take argv[0] for granted: an empty argv gets one empty string.
	if (bprm->argc == 0) {
		retval = copy_string_kernel("", bprm);
		if (retval < 0)
			goto out_free;
		bprm->argc = 1;
	}
	retval = bprm_execve(bprm);
out_free:
	free_bprm(bprm);
out_ret:
	putname(filename);
	return retval;
}

int kernel_execve(const char *kernel_filename, const char *const *argv, const char *const *envp)
{
	if (WARN_ON_ONCE(get_current()->flags & PF_KTHREAD))
		return -EINVAL;
	struct filename *filename = getname_kernel(kernel_filename);
	if (IS_ERR(filename))
		return (int)PTR_ERR(filename);

	struct orvex_binprm *bprm = alloc_bprm(AT_FDCWD, filename, 0);
	int retval;
	if (IS_ERR(bprm)) {
		retval = (int)PTR_ERR(bprm);
		goto out_ret;
	}
	retval = count_strings_kernel(argv);
	if (WARN_ON_ONCE(retval == 0))
		retval = -EINVAL;
	if (retval < 0)
		goto out_free;
	bprm->argc = retval;
	retval = count_strings_kernel(envp);
	if (retval < 0)
		goto out_free;
	bprm->envc = retval;
	retval = bprm_stack_limits(bprm);
	if (retval < 0)
		goto out_free;
	retval = copy_string_kernel(bprm->filename, bprm);
	if (retval < 0)
		goto out_free;
	bprm->exec = bprm->p;
	retval = copy_strings_kernel(bprm->envc, envp, bprm);
	if (retval < 0)
		goto out_free;
	retval = copy_strings_kernel(bprm->argc, argv, bprm);
	if (retval < 0)
		goto out_free;
	retval = bprm_execve(bprm);
out_free:
	free_bprm(bprm);
out_ret:
	putname(filename);
	return retval;
}

// ---- The commit helpers ----

void would_dump(struct orvex_binprm *bprm, struct file *file)
{
	struct inode *inode = file_inode(file);
	struct mnt_idmap *idmap = file->f_path.mnt->mnt_idmap;
	if (inode_permission(idmap, inode, MAY_READ) < 0) {
		bprm->interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
		struct user_namespace *old = bprm->mm->user_ns, *user_ns = old;
		while (user_ns != &init_user_ns &&
		       !privileged_wrt_inode_uidgid(user_ns, idmap, inode))
			user_ns = user_ns->parent;
		if (old != user_ns) {
			bprm->mm->user_ns = get_user_ns(user_ns);
			put_user_ns(old);
		}
	}
}

void set_dumpable(struct mm_struct *mm, int value)
{
	if (WARN_ON((unsigned int)value > SUID_DUMP_ROOT))
		return;
	unsigned long old = __atomic_load_n(&mm->flags, __ATOMIC_RELAXED);
	unsigned long val;
	do {
		val = (old & ~3UL) | (unsigned long)value;
	} while (!__atomic_compare_exchange_n(&mm->flags, &old, val, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));
}

int get_dumpable(struct mm_struct *mm) { return (int)(READ_ONCE(mm->flags) & 3); }

void __set_task_comm(struct task_struct *tsk, const char *buf, bool exec)
{
	(void)exec;
	task_lock(tsk);
	strscpy_pad(tsk->comm, buf, sizeof(tsk->comm));
	task_unlock(tsk);
}

char *__get_task_comm(char *buf, size_t buf_size, struct task_struct *tsk)
{
	task_lock(tsk);
	strscpy_pad(buf, tsk->comm, buf_size);
	task_unlock(tsk);
	return buf;
}

int begin_new_exec(struct orvex_binprm *bprm) __no_lock_analysis
{
	struct task_struct *me = get_current();
	int retval;

	bprm_fill_uid(bprm, bprm->execfd_creds ? bprm->executable : bprm->file);
	retval = security_bprm_creds_from_file(bprm, bprm->execfd_creds ? bprm->executable
									  : bprm->file);
	if (retval)
		return retval;

	// From here a failure can no longer return to the old program.
	bprm->point_of_no_return = 1;

	retval = de_thread(me);
	if (retval)
		return retval;
	spin_lock(&me->fs->lock);
	me->fs->in_exec = 0;
	spin_unlock(&me->fs->lock);

	retval = unshare_files();
	if (retval)
		return retval;

	set_mm_exe_file(bprm->mm, bprm->file);
	would_dump(bprm, bprm->file);
	if (bprm->have_execfd)
		would_dump(bprm, bprm->executable);

	acct_arg_size(bprm, 0);
	retval = exec_mmap(bprm->mm);
	if (retval)
		return retval;
	bprm->mm = nullptr;

	retval = exec_task_namespaces();
	if (retval)
		goto out_unlock;

	// Interval-timer signals queued for the old image are not the new one's.
	flush_itimer_signals();

	retval = unshare_sighand(me);
	if (retval)
		goto out_unlock;

	me->flags &= ~(PF_RANDOMIZE | PF_FORKNOEXEC | PF_NOFREEZE | PF_NO_SETAFFINITY);
	flush_thread();
	me->personality &= ~bprm->per_clear;

	// Close-on-exec descriptors go before the dumpable mode changes, so that no
	// descriptor is reachable from a privileged image.
	do_close_on_exec(me->files);

	if (bprm->secureexec) {
		me->pdeath_signal = 0;
		if (bprm->rlim_stack.rlim_cur > 0x800000)
			bprm->rlim_stack.rlim_cur = 0x800000;
	}
	me->sas_ss_sp = me->sas_ss_size = 0;

	if ((bprm->interp_flags & BINPRM_FLAGS_ENFORCE_NONDUMP) ||
	    !uid_eq(bprm->cred->uid, bprm->cred->euid) || !gid_eq(bprm->cred->gid, bprm->cred->egid))
		set_dumpable(me->mm, suid_dumpable);
	else
		set_dumpable(me->mm, SUID_DUMP_USER);

	if (bprm->comm_from_dentry)
		__set_task_comm(me, (const char *)bprm->file->f_path.dentry->d_name.name, true);
	else
		__set_task_comm(me, kbasename(bprm->filename), true);

	WRITE_ONCE(me->self_exec_id, me->self_exec_id + 1);
	flush_signal_handlers(me, 0);

	retval = set_cred_ucounts(bprm->cred);
	if (retval < 0)
		goto out_unlock;

	security_bprm_committing_creds(bprm);
	commit_creds(bprm->cred);
	bprm->cred = nullptr;
	security_bprm_committed_creds(bprm);

	if (bprm->have_execfd) {
		retval = get_unused_fd_flags(0);
		if (retval < 0)
			goto out_unlock;
		fd_install((unsigned int)retval, bprm->executable);
		bprm->executable = nullptr;
		bprm->execfd = retval;
	}
	return 0;

out_unlock:
	up_write(&me->signal->exec_update_lock);
	if (!bprm->cred)
		mutex_unlock(&me->signal->cred_guard_mutex);
	return retval;
}

void setup_new_exec(struct orvex_binprm *bprm) __no_lock_analysis
{
	struct task_struct *me = get_current();
	arch_pick_mmap_layout(me->mm, &bprm->rlim_stack);
	arch_setup_new_exec();
	me->mm->task_size = TASK_SIZE_64;
	up_write(&me->signal->exec_update_lock);
	mutex_unlock(&me->signal->cred_guard_mutex);
}

int setup_arg_pages(struct orvex_binprm *bprm, unsigned long stack_top, int executable_stack)
	__no_lock_analysis
{
	struct task_struct *me = get_current();
	struct mm_struct *mm = me->mm;
	struct vm_area_struct *vma = bprm->vma;

	stack_top = PAGE_ALIGN(arch_align_stack(stack_top));
	if (stack_top < mmap_min_addr || vma->vm_end - vma->vm_start >= stack_top - mmap_min_addr)
		return -ENOMEM;
	unsigned long stack_shift = vma->vm_end - stack_top;
	bprm->p -= stack_shift;
	mm->arg_start = bprm->p;
	if (bprm->loader)
		bprm->loader -= stack_shift;
	bprm->exec -= stack_shift;

	if (mmap_write_lock_killable(mm))
		return -EINTR;

	unsigned long vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC |
				 VM_GROWSDOWN | VM_ACCOUNT;
	if (me->personality & READ_IMPLIES_EXEC)
		vm_flags |= VM_EXEC;
	if (executable_stack == 2)
		vm_flags |= VM_EXEC;
	else if (executable_stack == 1)
		vm_flags &= ~VM_EXEC;
	vm_flags |= mm->def_flags;
	if (vm_flags & VM_EXEC)
		pr_warn_once("process '%pD4' started with executable stack\n", bprm->file);

	// The final flags, still marked as a stack being set up, then the move to the top.
	struct vm_area_struct *prev = nullptr;
	VMA_ITERATOR(vmi, mm, vma->vm_start);
	struct mmu_gather tlb;
	tlb_gather_mmu(&tlb, mm);
	int ret = mprotect_fixup(&vmi, &tlb, vma, &prev, vma->vm_start, vma->vm_end,
				 vm_flags | VM_STACK_INCOMPLETE_SETUP);
	tlb_finish_mmu(&tlb);
	if (!ret) {
		vma = bprm->vma = prev;
		if (stack_shift)
			ret = relocate_vma_down(vma, stack_shift);
	}
	if (!ret) {
		vma->vm_flags &= ~VM_STACK_INCOMPLETE_SETUP;
		mm->start_stack = bprm->p;
		unsigned long stack_size = vma->vm_end - vma->vm_start;
		unsigned long rlim_stack = bprm->rlim_stack.rlim_cur & PAGE_MASK;
		unsigned long stack_base;
		if (stack_size + STACK_EXPAND_EXTRA > rlim_stack)
			stack_base = vma->vm_end - rlim_stack;
		else
			stack_base = vma->vm_start - STACK_EXPAND_EXTRA;
		if (stack_base < vma->vm_start && expand_stack_locked(vma, stack_base))
			ret = -EFAULT;
	}
	mmap_write_unlock(mm);
	return ret;
}

void finalize_exec(struct orvex_binprm *bprm)
{
	struct task_struct *leader = get_current()->group_leader;
	task_lock(leader);
	leader->signal->rlim[RLIMIT_STACK] = bprm->rlim_stack;
	task_unlock(leader);
}

SYSCALL_DEFINE3(execve, const char *, filename, const char *const *, argv, const char *const *,
		envp)
{
	return do_execveat_common(AT_FDCWD, getname(filename), argv, envp, 0);
}

SYSCALL_DEFINE5(execveat, int, fd, const char *, filename, const char *const *, argv,
		const char *const *, envp, int, flags)
{
	return do_execveat_common(fd, getname_uflags(filename, flags), argv, envp, flags);
}

int __init init_fs_exec_sysctls(void)
{
	register_sysctl_init("fs", fs_exec_sysctls);
	return 0;
}

} // extern "C"

fs_initcall(init_fs_exec_sysctls);
