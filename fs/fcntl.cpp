// fcntl: the command dispatch on an open descriptor, the F_SETFL rules, the owner record of a
// file (which process or group receives SIGIO and SIGURG, and with which signal), and the
// per-object lists of files that asked for asynchronous notification, walked under RCU so
// that interrupt handlers can signal them.
#define pr_fmt(fmt) "fcntl: " fmt
#include <orvex/fcntl.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/filelock.h>
#include <orvex/init.h>
#include <orvex/mount.h>
#include <orvex/pid_namespace.h>
#include <orvex/pipe_fs_i.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/security.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>

namespace {

constexpr unsigned int SETFL_MASK = O_APPEND | O_NONBLOCK | O_DIRECT | O_NOATIME;
static_assert(SETFL_MASK == 0x44c00);
constexpr unsigned long RWH_WRITE_LIFE_EXTREME = 5;

constinit struct kmem_cache *fasync_cache;
DEFINE_SPINLOCK(fasync_lock);

// The poll band of each reason, POLL_IN to POLL_HUP.
constexpr long band_table[6] = { 0x41, 0x304, 0x441, 0x8, 0x82, 0x18 };

int setfl(int fd, struct file *filp, unsigned int arg)
{
	struct inode *inode = file_inode(filp);

	if (((arg ^ filp->f_flags) & O_APPEND) && (inode->i_flags & S_APPEND))
		return -EPERM;
	if ((arg & O_NOATIME) && !(filp->f_flags & O_NOATIME) &&
	    !inode_owner_or_capable(filp->f_path.mnt->mnt_idmap, inode))
		return -EPERM;
	if ((arg & O_DIRECT) && !S_ISFIFO(inode->i_mode) && !(filp->f_mode & FMODE_CAN_ODIRECT))
		return -EINVAL;
	if (filp->f_op->check_flags) {
		int error = filp->f_op->check_flags((int)arg);
		if (error)
			return error;
	}
	// The fasync operation sets or clears FASYNC itself.
	if (((arg ^ filp->f_flags) & FASYNC) && filp->f_op->fasync) {
		int error = filp->f_op->fasync(fd, filp, (arg & FASYNC) != 0);
		if (error < 0)
			return error;
	}
	spin_lock(&filp->f_lock);
	filp->f_flags = (arg & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK);
	filp->f_iocb_flags = iocb_flags(filp);
	spin_unlock(&filp->f_lock);
	return 0;
}

long f_getown_ex(struct file *filp, unsigned long arg)
{
	struct fown_struct *f_owner = READ_ONCE(filp->f_owner);
	struct f_owner_ex owner = {};

	if (f_owner) {
		read_lock_irq(&f_owner->lock);
		rcu_read_lock();
		if (pid_task(f_owner->pid, f_owner->pid_type))
			owner.pid = pid_vnr(f_owner->pid);
		rcu_read_unlock();
		switch (f_owner->pid_type) {
		case PIDTYPE_PID:
			owner.type = F_OWNER_TID;
			break;
		case PIDTYPE_TGID:
			owner.type = F_OWNER_PID;
			break;
		case PIDTYPE_PGID:
			owner.type = F_OWNER_PGRP;
			break;
		default:
			WARN_ON(1);
			break;
		}
		read_unlock_irq(&f_owner->lock);
	}
	return copy_to_user(user_ptr<void>(arg), &owner, sizeof(owner)) ? -EFAULT : 0;
}

long f_setown_ex(struct file *filp, unsigned long arg)
{
	struct f_owner_ex owner;
	enum pid_type type;

	if (copy_from_user(&owner, user_ptr<const void>(arg), sizeof(owner)))
		return -EFAULT;
	switch (owner.type) {
	case F_OWNER_TID:
		type = PIDTYPE_PID;
		break;
	case F_OWNER_PID:
		type = PIDTYPE_TGID;
		break;
	case F_OWNER_PGRP:
		type = PIDTYPE_PGID;
		break;
	default:
		return -EINVAL;
	}
	int ret = file_f_owner_allocate(filp);
	if (ret)
		return ret;
	rcu_read_lock();
	struct pid *pid = find_vpid(owner.pid);
	if (owner.pid && !pid)
		ret = -ESRCH;
	else
		__f_setown(filp, pid, type, 1);
	rcu_read_unlock();
	return ret;
}

bool rw_hint_valid(u64 hint) { return hint <= RWH_WRITE_LIFE_EXTREME; }

long fcntl_rw_hint(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct inode *inode = file_inode(file);
	u64 hint;

	switch (cmd) {
	case F_GET_RW_HINT:
		hint = inode->i_write_hint;
		return copy_to_user(user_ptr<void>(arg), &hint, sizeof(hint)) ? -EFAULT : 0;
	case F_SET_RW_HINT:
		if (copy_from_user(&hint, user_ptr<const void>(arg), sizeof(hint)))
			return -EFAULT;
		if (!rw_hint_valid(hint))
			return -EINVAL;
		WRITE_ONCE(inode->i_write_hint, (u8)hint);
		// A block device's file writes through another inode's mapping.
		if (file->f_mapping && file->f_mapping->host != inode)
			WRITE_ONCE(file->f_mapping->host->i_write_hint, (u8)hint);
		return 0;
	default:
		return -EINVAL;
	}
}

// F_DUPFD_QUERY: whether arg names the same open file.
long f_dupfd_query(int fd, struct file *filp)
{
	struct file *other = fget_raw((unsigned int)fd);
	if (!other)
		return -EBADF;
	long ret = other == filp;
	fput(other);
	return ret;
}

bool check_fcntl_cmd(unsigned int cmd)
{
	switch (cmd) {
	case F_DUPFD:
	case F_DUPFD_CLOEXEC:
	case F_DUPFD_QUERY:
	case F_GETFD:
	case F_SETFD:
	case F_GETFL:
	case F_CREATED_QUERY:
		return true;
	}
	return false;
}

// Whether an owner record lets fown's setter signal p.
bool sigio_perm(struct task_struct *p, struct fown_struct *fown, int sig)
{
	const struct cred *cred = rcu_dereference(p->cred);
	uid_t euid = fown->euid.val, uid = fown->uid.val;
	if (!(euid == 0 || euid == cred->suid.val || euid == cred->uid.val || uid == cred->suid.val ||
	      uid == cred->uid.val))
		return false;
	return !security_file_send_sigiotask(p, fown, sig);
}

void send_sigio_to_task(struct task_struct *p, struct fown_struct *fown, int fd, int reason,
			enum pid_type type)
{
	int signum = READ_ONCE(fown->signum);

	if (!sigio_perm(p, fown, signum))
		return;
	if (signum) {
		struct kernel_siginfo si;
		clear_siginfo(&si);
		si.si_signo = signum;
		si.si_errno = 0;
		si.si_code = reason;
		// Signals with codes of their own report SI_SIGIO instead.
		switch (signum) {
		case SIGILL:
		case SIGTRAP:
		case SIGBUS:
		case SIGFPE:
		case SIGSEGV:
		case SIGCHLD:
		case SIGSYS_NR:
			si.si_code = SI_SIGIO;
			break;
		}
		BUG_ON(reason < POLL_IN || reason - POLL_IN >= 6);
		si._sifields._sigpoll._band = band_table[reason - POLL_IN];
		si._sifields._sigpoll._fd = fd;
		if (!do_send_sig_info(signum, &si, p, type))
			return;
		// A full queue: fall back to plain SIGIO.
	}
	do_send_sig_info(SIGIO, SEND_SIG_PRIV, p, type);
}

void send_sigurg_to_task(struct task_struct *p, struct fown_struct *fown, enum pid_type type)
{
	if (sigio_perm(p, fown, SIGURG))
		do_send_sig_info(SIGURG, SEND_SIG_PRIV, p, type);
}

// Calls fn for every task an owner record names.
template <typename Fn> void for_each_owner_task(struct fown_struct *fown, Fn fn)
{
	enum pid_type type = fown->pid_type;
	struct pid *pid = fown->pid;

	if (type <= PIDTYPE_TGID) {
		rcu_read_lock();
		struct task_struct *p = pid_task(pid, PIDTYPE_PID);
		if (p)
			fn(p, type);
		rcu_read_unlock();
	} else {
		read_lock(&tasklist_lock);
		struct task_struct *p;
		rcu_read_lock();
		hlist_for_each_entry(p, &pid->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID])
			fn(p, type);
		rcu_read_unlock();
		read_unlock(&tasklist_lock);
	}
}

void fasync_free_rcu(struct rcu_head *head)
{
	kmem_cache_free(fasync_cache, container_of(head, struct fasync_struct, fa_rcu));
}

} // namespace

extern "C" {

int file_f_owner_allocate(struct file *file)
{
	if (READ_ONCE(file->f_owner))
		return 0;
	auto *f_owner = (struct fown_struct *)kzalloc(sizeof(struct fown_struct), GFP_KERNEL);
	if (!f_owner)
		return -ENOMEM;
	rwlock_init(&f_owner->lock);
	f_owner->file = file;
	struct fown_struct *expected = nullptr;
	// Concurrent first users agree on one record.
	if (!__atomic_compare_exchange_n(&file->f_owner, &expected, f_owner, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_ACQUIRE))
		kfree(f_owner);
	return 0;
}

void file_f_owner_release(struct file *file)
{
	struct fown_struct *f_owner = file->f_owner;
	if (f_owner) {
		put_pid(f_owner->pid);
		kfree(f_owner);
	}
}

void __f_setown(struct file *filp, struct pid *pid, enum pid_type type, int force)
{
	struct fown_struct *f_owner = READ_ONCE(filp->f_owner);
	if (WARN_ON_ONCE(!f_owner))
		return;
	unsigned long flags;
	write_lock_irqsave(&f_owner->lock, flags);
	if (force || !f_owner->pid) {
		put_pid(f_owner->pid);
		f_owner->pid = get_pid(pid);
		f_owner->pid_type = type;
		if (pid) {
			const struct cred *cred = current_cred();
			security_file_set_fowner(filp);
			f_owner->uid = cred->uid;
			f_owner->euid = cred->euid;
		}
	}
	write_unlock_irqrestore(&f_owner->lock, flags);
}

int f_setown(struct file *filp, int who, int force)
{
	enum pid_type type = PIDTYPE_TGID;
	struct pid *pid = nullptr;
	int ret;

	if (who < 0) {
		// The most negative int has no positive group number.
		if (who == (-2147483647 - 1))
			return -EINVAL;
		type = PIDTYPE_PGID;
		who = -who;
	}
	ret = file_f_owner_allocate(filp);
	if (ret)
		return ret;
	rcu_read_lock();
	if (who) {
		pid = find_vpid(who);
		if (!pid)
			ret = -ESRCH;
	}
	if (!ret)
		__f_setown(filp, pid, type, force);
	rcu_read_unlock();
	return ret;
}

void f_delown(struct file *filp) { __f_setown(filp, nullptr, PIDTYPE_TGID, 1); }

pid_t f_getown(struct file *filp)
{
	struct fown_struct *f_owner = READ_ONCE(filp->f_owner);
	pid_t pid = 0;

	if (!f_owner)
		return 0;
	read_lock_irq(&f_owner->lock);
	rcu_read_lock();
	if (pid_task(f_owner->pid, f_owner->pid_type)) {
		pid = pid_vnr(f_owner->pid);
		if (f_owner->pid_type == PIDTYPE_PGID)
			pid = -pid;
	}
	rcu_read_unlock();
	read_unlock_irq(&f_owner->lock);
	return pid;
}

void send_sigio(struct fown_struct *fown, int fd, int band)
{
	unsigned long flags;
	read_lock_irqsave(&fown->lock, flags);
	if (fown->pid)
		for_each_owner_task(fown, [&](struct task_struct *p, enum pid_type type) {
			send_sigio_to_task(p, fown, fd, band, type);
		});
	read_unlock_irqrestore(&fown->lock, flags);
}

int send_sigurg(struct file *file)
{
	struct fown_struct *fown = READ_ONCE(file->f_owner);
	if (!fown)
		return 0;
	int ret = 0;
	unsigned long flags;
	read_lock_irqsave(&fown->lock, flags);
	if (fown->pid) {
		ret = 1;
		for_each_owner_task(fown, [&](struct task_struct *p, enum pid_type type) {
			send_sigurg_to_task(p, fown, type);
		});
	}
	read_unlock_irqrestore(&fown->lock, flags);
	return ret;
}

int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp)
{
	struct fasync_struct *fa, **fp;
	int result = 0;

	spin_lock(&filp->f_lock);
	spin_lock(&fasync_lock);
	for (fp = fapp; (fa = *fp) != nullptr; fp = &fa->fa_next) {
		if (fa->fa_file != filp)
			continue;
		write_lock_irq(&fa->fa_lock);
		fa->fa_file = nullptr;
		write_unlock_irq(&fa->fa_lock);
		*fp = fa->fa_next;
		call_rcu(&fa->fa_rcu, fasync_free_rcu);
		filp->f_flags &= ~FASYNC;
		result = 1;
		break;
	}
	spin_unlock(&fasync_lock);
	spin_unlock(&filp->f_lock);
	return result;
}

struct fasync_struct *fasync_alloc(void)
{
	return (struct fasync_struct *)kmem_cache_alloc(fasync_cache, GFP_KERNEL);
}

void fasync_free(struct fasync_struct *new_) { kmem_cache_free(fasync_cache, new_); }

struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
					  struct fasync_struct *new_)
{
	struct fasync_struct *fa, **fp;

	spin_lock(&filp->f_lock);
	spin_lock(&fasync_lock);
	for (fp = fapp; (fa = *fp) != nullptr; fp = &fa->fa_next) {
		if (fa->fa_file != filp)
			continue;
		write_lock_irq(&fa->fa_lock);
		fa->fa_fd = fd;
		write_unlock_irq(&fa->fa_lock);
		goto out;
	}
	rwlock_init(&new_->fa_lock);
	new_->magic = FASYNC_MAGIC;
	new_->fa_file = filp;
	new_->fa_fd = fd;
	new_->fa_next = *fapp;
	rcu_assign_pointer(*fapp, new_);
	filp->f_flags |= FASYNC;
out:
	spin_unlock(&fasync_lock);
	spin_unlock(&filp->f_lock);
	return fa;
}

int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp)
{
	if (!on)
		return fasync_remove_entry(filp, fapp);
	struct fasync_struct *new_ = fasync_alloc();
	if (!new_)
		return -ENOMEM;
	if (fasync_insert_entry(fd, filp, fapp, new_)) {
		fasync_free(new_);
		return 0;
	}
	return 1;
}

void kill_fasync(struct fasync_struct **fp, int sig, int band)
{
	// Most lists are empty: no lock at all then.
	if (!READ_ONCE(*fp))
		return;
	rcu_read_lock();
	for (struct fasync_struct *fa = rcu_dereference(*fp); fa; fa = rcu_dereference(fa->fa_next)) {
		if (fa->magic != FASYNC_MAGIC) {
			pr_err("kill_fasync: bad magic number in fasync_struct!\n");
			break;
		}
		unsigned long flags;
		read_lock_irqsave(&fa->fa_lock, flags);
		if (fa->fa_file) {
			struct fown_struct *fown = READ_ONCE(fa->fa_file->f_owner);
			// SIGURG has its own delivery unless a signal was chosen.
			if (fown && !(sig == SIGURG && fown->signum == 0))
				send_sigio(fown, fa->fa_fd, band);
		}
		read_unlock_irqrestore(&fa->fa_lock, flags);
	}
	rcu_read_unlock();
}

long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp)
{
	struct flock flock;
	long err = -EINVAL;

	switch (cmd) {
	case F_DUPFD_QUERY:
		return f_dupfd_query((int)arg, filp);
	case F_CREATED_QUERY:
		return (filp->f_mode & FMODE_CREATED) ? 1 : 0;
	case F_DUPFD:
		return f_dupfd((unsigned int)arg, filp, 0);
	case F_DUPFD_CLOEXEC:
		return f_dupfd((unsigned int)arg, filp, O_CLOEXEC);
	case F_GETFD:
		return get_close_on_exec((unsigned int)fd) ? FD_CLOEXEC : 0;
	case F_SETFD:
		set_close_on_exec((unsigned int)fd, arg & FD_CLOEXEC);
		return 0;
	case F_GETFL:
		return filp->f_flags;
	case F_SETFL:
		return setfl(fd, filp, (unsigned int)arg);
	case F_OFD_GETLK:
	case F_GETLK:
		if (copy_from_user(&flock, user_ptr<const void>(arg), sizeof(flock)))
			return -EFAULT;
		err = fcntl_getlk(filp, cmd, &flock);
		if (!err && copy_to_user(user_ptr<void>(arg), &flock, sizeof(flock)))
			return -EFAULT;
		return err;
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
	case F_SETLK:
	case F_SETLKW:
		if (copy_from_user(&flock, user_ptr<const void>(arg), sizeof(flock)))
			return -EFAULT;
		return fcntl_setlk((unsigned int)fd, filp, cmd, &flock);
	case F_GETOWN:
		// A group owner comes back negative; the result is never taken for an error.
		return f_getown(filp);
	case F_SETOWN:
		return f_setown(filp, (int)arg, 1);
	case F_GETOWN_EX:
		return f_getown_ex(filp, arg);
	case F_SETOWN_EX:
		return f_setown_ex(filp, arg);
	case F_GETSIG: {
		struct fown_struct *f_owner = READ_ONCE(filp->f_owner);
		return f_owner ? f_owner->signum : 0;
	}
	case F_SETSIG:
		if (!valid_signal(arg))
			return -EINVAL;
		err = file_f_owner_allocate(filp);
		if (err)
			return err;
		WRITE_ONCE(filp->f_owner->signum, (int)arg);
		return 0;
	case F_GETLEASE:
		return fcntl_getlease(filp);
	case F_SETLEASE:
		return fcntl_setlease((unsigned int)fd, filp, (int)arg);
	case F_SETPIPE_SZ:
	case F_GETPIPE_SZ:
		return pipe_fcntl(filp, cmd, (unsigned int)arg);
	case F_GET_RW_HINT:
	case F_SET_RW_HINT:
		return fcntl_rw_hint(filp, cmd, arg);
	default:
		// Directory notification and seals belong to subsystems not built yet.
		return -EINVAL;
	}
}

SYSCALL_DEFINE3(fcntl, unsigned int, fd, unsigned int, cmd, unsigned long, arg)
{
	struct fd f = fdget_raw(fd);
	if (fd_empty(f))
		return -EBADF;
	fd_guard g(f);
	struct file *filp = g.file();
	if (unlikely(filp->f_mode & FMODE_PATH) && !check_fcntl_cmd(cmd))
		return -EBADF;
	long err = security_file_fcntl(filp, cmd, arg);
	if (err)
		return err;
	return do_fcntl((int)fd, cmd, arg, filp);
}

int fcntl_init(void)
{
	fasync_cache = kmem_cache_create("fasync_cache", sizeof(struct fasync_struct), 0,
					 SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	return 0;
}

} // extern "C"

core_initcall(fcntl_init);

static_assert(sizeof(struct fasync_struct) == 48);
