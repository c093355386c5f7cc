// Signal files: a descriptor carrying a signal mask; reading it dequeues the reader's
// pending signals in the mask (its own first, then its process's) as 128-byte records.
#define pr_fmt(fmt) "signalfd: " fmt
#include <orvex/anon_inodes.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/poll.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/seq_file.h>
#include <orvex/signal.h>
#include <orvex/signalfd.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>

namespace {

constexpr int SFD_CLOEXEC = 0x80000;
constexpr int SFD_NONBLOCK = 0x800;

struct signalfd_ctx {
	sigset_t sigmask; // the signals not taken: the complement of what the file accepts
};

struct signalfd_siginfo {
	u32 ssi_signo;
	s32 ssi_errno;
	s32 ssi_code;
	u32 ssi_pid;
	u32 ssi_uid;
	s32 ssi_fd;
	u32 ssi_tid;
	u32 ssi_band;
	u32 ssi_overrun;
	u32 ssi_trapno;
	s32 ssi_status;
	s32 ssi_int;
	u64 ssi_ptr;
	u64 ssi_utime;
	u64 ssi_stime;
	u64 ssi_addr;
	u16 ssi_addr_lsb;
	u16 __pad2;
	s32 ssi_syscall;
	u64 ssi_call_addr;
	u32 ssi_arch;
	u8 __pad[28];
} __attribute__((packed));
static_assert(sizeof(struct signalfd_siginfo) == 128);
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_ptr) == 48 &&
	      __builtin_offsetof(struct signalfd_siginfo, ssi_addr_lsb) == 80 &&
	      __builtin_offsetof(struct signalfd_siginfo, ssi_syscall) == 84 &&
	      __builtin_offsetof(struct signalfd_siginfo, ssi_call_addr) == 88 &&
	      __builtin_offsetof(struct signalfd_siginfo, ssi_arch) == 96);

int signalfd_release(struct inode *, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

__poll_t signalfd_poll(struct file *file, poll_table *wait)
{
	auto *ctx = (struct signalfd_ctx *)file->private_data;
	struct task_struct *cur = get_current();
	__poll_t events = 0;

	poll_wait(file, &cur->sighand->signalfd_wqh, wait);
	spin_lock_irq(&cur->sighand->siglock);
	if (next_signal(&cur->pending, &ctx->sigmask) || next_signal(&cur->signal->shared_pending, &ctx->sigmask))
		events |= EVT_IN;
	spin_unlock_irq(&cur->sighand->siglock);
	return events;
}

// The record of one signal, written to the destination: 128 bytes or -EFAULT.
ssize_t signalfd_copyinfo(struct iov_iter *to, const struct kernel_siginfo *kinfo)
{
	struct signalfd_siginfo new_;

	memset(&new_, 0, sizeof(new_));
	new_.ssi_signo = (u32)kinfo->si_signo;
	new_.ssi_errno = kinfo->si_errno;
	new_.ssi_code = kinfo->si_code;
	const auto &f = kinfo->_sifields;
	switch (siginfo_layout((unsigned int)kinfo->si_signo, kinfo->si_code)) {
	case SIL_KILL:
		new_.ssi_pid = (u32)f._kill._pid;
		new_.ssi_uid = (u32)f._kill._uid;
		break;
	case SIL_TIMER:
		new_.ssi_tid = (u32)f._timer._tid;
		new_.ssi_overrun = (u32)f._timer._overrun;
		new_.ssi_ptr = f._timer._sigval;
		new_.ssi_int = (s32)f._timer._sigval;
		break;
	case SIL_POLL:
		new_.ssi_band = (u32)f._sigpoll._band;
		new_.ssi_fd = f._sigpoll._fd;
		break;
	case SIL_FAULT_BNDERR:
	case SIL_FAULT_PKUERR:
	case SIL_FAULT_PERF_EVENT:
	case SIL_FAULT:
		new_.ssi_addr = f._sigfault._addr;
		break;
	case SIL_FAULT_TRAPNO:
		new_.ssi_addr = f._sigfault._addr;
		new_.ssi_trapno = (u32)f._sigfault._trapno;
		break;
	case SIL_FAULT_MCEERR:
		new_.ssi_addr = f._sigfault._addr;
		new_.ssi_addr_lsb = (u16)f._sigfault._addr_lsb;
		break;
	case SIL_CHLD:
		new_.ssi_pid = (u32)f._sigchld._pid;
		new_.ssi_uid = (u32)f._sigchld._uid;
		new_.ssi_status = f._sigchld._status;
		new_.ssi_utime = (u64)f._sigchld._utime;
		new_.ssi_stime = (u64)f._sigchld._stime;
		break;
	case SIL_RT:
		new_.ssi_pid = (u32)f._rt._pid;
		new_.ssi_uid = (u32)f._rt._uid;
		new_.ssi_ptr = f._rt._sigval;
		new_.ssi_int = (s32)f._rt._sigval;
		break;
	case SIL_SYS:
		new_.ssi_call_addr = f._sigsys._call_addr;
		new_.ssi_syscall = f._sigsys._syscall;
		new_.ssi_arch = f._sigsys._arch;
		break;
	}
	size_t n = _copy_to_iter(&new_, sizeof(new_), to);
	if (n != sizeof(new_)) {
		iov_iter_revert(to, n);
		return -EFAULT;
	}
	return sizeof(new_);
}

ssize_t signalfd_dequeue(struct signalfd_ctx *ctx, struct kernel_siginfo *info, bool nonblock)
{
	struct task_struct *cur = get_current();
	enum pid_type type;
	ssize_t ret;
	wait_queue_entry_t wait;

	spin_lock_irq(&cur->sighand->siglock);
	ret = dequeue_signal(&ctx->sigmask, info, &type);
	switch (ret) {
	case 0:
		if (!nonblock)
			break;
		ret = -EAGAIN;
		[[fallthrough]];
	default:
		spin_unlock_irq(&cur->sighand->siglock);
		return ret;
	}

	init_waitqueue_entry(&wait, cur);
	add_wait_queue(&cur->sighand->signalfd_wqh, &wait);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		ret = dequeue_signal(&ctx->sigmask, info, &type);
		if (ret != 0)
			break;
		// A signal outside the mask interrupts the read.
		if (signal_pending(cur)) {
			ret = -ERESTARTSYS;
			break;
		}
		spin_unlock_irq(&cur->sighand->siglock);
		schedule();
		spin_lock_irq(&cur->sighand->siglock);
	}
	spin_unlock_irq(&cur->sighand->siglock);
	remove_wait_queue(&cur->sighand->signalfd_wqh, &wait);
	__set_current_state(TASK_RUNNING);
	return ret;
}

ssize_t signalfd_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	auto *ctx = (struct signalfd_ctx *)file->private_data;
	size_t count = iov_iter_count(to) / sizeof(struct signalfd_siginfo);
	ssize_t ret, total = 0;
	struct kernel_siginfo info;
	bool nonblock;

	if (!count)
		return -EINVAL;
	nonblock = (file->f_flags & O_NONBLOCK) || (iocb->ki_flags & KIOCB_NOWAIT);
	do {
		ret = signalfd_dequeue(ctx, &info, nonblock);
		if (unlikely(ret <= 0))
			break;
		ret = signalfd_copyinfo(to, &info);
		if (ret < 0)
			break;
		total += ret;
		nonblock = true;
	} while (--count);
	return total ? total : ret;
}

void signalfd_show_fdinfo(struct seq_file *m, struct file *f)
{
	auto *ctx = (struct signalfd_ctx *)f->private_data;
	sigset_t sigmask;

	sigmask.sig[0] = ~ctx->sigmask.sig[0];
	seq_printf(m, "sigmask:\t%016llx\n", (unsigned long long)sigmask.sig[0]);
}

constinit const struct file_operations signalfd_fops = [] {
	struct file_operations o = {};
	o.show_fdinfo = signalfd_show_fdinfo;
	o.release = signalfd_release;
	o.poll = signalfd_poll;
	o.read_iter = signalfd_read_iter;
	o.llseek = noop_llseek;
	return o;
}();

} // namespace

extern "C" {

void signalfd_cleanup(struct sighand_struct *sighand)
{
	wait_queue_head_t *wqh = &sighand->signalfd_wqh;

	// Pollers of the dying queue (epoll) unhook themselves on the freeing key.
	if (likely(!waitqueue_active(wqh)))
		return;
	__wake_up_pollfree(wqh);
}

int do_signalfd4(int ufd, sigset_t *mask, int flags)
{
	struct task_struct *cur = get_current();

	if (flags & ~(SFD_CLOEXEC | SFD_NONBLOCK))
		return -EINVAL;
	sigdelset(mask, SIGKILL);
	sigdelset(mask, SIGSTOP_NR);
	mask->sig[0] = ~mask->sig[0];

	if (ufd == -1) {
		auto *ctx = (struct signalfd_ctx *)kmalloc(sizeof(struct signalfd_ctx), GFP_KERNEL);
		if (!ctx)
			return -ENOMEM;
		ctx->sigmask = *mask;
		ufd = get_unused_fd_flags((unsigned int)(flags & O_CLOEXEC));
		if (ufd < 0) {
			kfree(ctx);
			return ufd;
		}
		struct file *file = anon_inode_getfile("[signalfd]", &signalfd_fops, ctx,
						       (int)O_RDWR | (flags & (int)O_NONBLOCK));
		if (IS_ERR(file)) {
			put_unused_fd((unsigned int)ufd);
			kfree(ctx);
			return (int)PTR_ERR(file);
		}
		file->f_mode |= FMODE_NOWAIT;
		fd_install((unsigned int)ufd, file);
		return ufd;
	}

	struct fd f = fdget((unsigned int)ufd);
	if (fd_empty(f))
		return -EBADF;
	if (fd_file(f)->f_op != &signalfd_fops) {
		fdput(f);
		return -EINVAL;
	}
	auto *ctx = (struct signalfd_ctx *)fd_file(f)->private_data;
	spin_lock_irq(&cur->sighand->siglock);
	ctx->sigmask = *mask;
	spin_unlock_irq(&cur->sighand->siglock);
	wake_up(&cur->sighand->signalfd_wqh);
	fdput(f);
	return ufd;
}

SYSCALL_DEFINE4(signalfd4, int, ufd, const sigset_t *, user_mask, size_t, sizemask, int, flags)
{
	sigset_t mask;

	if (sizemask != sizeof(sigset_t))
		return -EINVAL;
	if (copy_from_user(&mask, user_mask, sizeof(mask)))
		return -EFAULT;
	return do_signalfd4(ufd, &mask, flags);
}

SYSCALL_DEFINE3(signalfd, int, ufd, const sigset_t *, user_mask, size_t, sizemask)
{
	sigset_t mask;

	if (sizemask != sizeof(sigset_t))
		return -EINVAL;
	if (copy_from_user(&mask, user_mask, sizeof(mask)))
		return -EFAULT;
	return do_signalfd4(ufd, &mask, 0);
}

} // extern "C"
