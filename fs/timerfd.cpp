// Timer files: an anonymous file bound to one clock, armed with an expiry and a period.
// Each expiry adds a tick that read returns and clears; periodic timers are re-armed by the
// reader. A real-time timer may ask to be cancelled when the clock is set.
#define pr_fmt(fmt) "timerfd: " fmt
#include <orvex/anon_inodes.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/hrtimer.h>
#include <orvex/ktime.h>
#include <orvex/list.h>
#include <orvex/poll.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/syscalls.h>
#include <orvex/time_user.h>
#include <orvex/timerfd.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>
#include <orvex/workqueue.h>

__BEGIN_DECLS
int alarmtimer_clock_ready(int clockid);
__END_DECLS

namespace {

constexpr int TFD_TIMER_ABSTIME = 0x1;
constexpr int TFD_TIMER_CANCEL_ON_SET = 0x2;
constexpr int TFD_CLOEXEC = 0x80000;
constexpr int TFD_NONBLOCK = 0x800;
constexpr int TFD_SHARED_FCNTL_FLAGS = TFD_CLOEXEC | TFD_NONBLOCK;
constexpr int TFD_CREATE_FLAGS = TFD_SHARED_FCNTL_FLAGS;
constexpr int TFD_SETTIME_FLAGS = TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET;

struct timerfd_ctx {
	union {
		struct hrtimer tmr;
	} t;
	ktime_t tintv;
	ktime_t moffs;
	wait_queue_head_t wqh;
	u64 ticks;
	int clockid;
	unsigned short expired;
	unsigned short settime_flags;
	struct rcu_head rcu;
	struct list_head clist;
	spinlock_t cancel_lock;
	bool might_cancel;
};

DEFINE_SPINLOCK(cancel_lock);
struct list_head cancel_list = LIST_HEAD_INIT(cancel_list);

inline bool isalarm(const struct timerfd_ctx *ctx)
{
	return ctx->clockid == CLOCK_REALTIME_ALARM || ctx->clockid == CLOCK_BOOTTIME_ALARM;
}

inline ktime_t mono_to_real_offset(void) { return ktime_mono_to_any(0, TK_OFFS_REAL); }

void timerfd_triggered(struct timerfd_ctx *ctx)
{
	unsigned long flags;

	spin_lock_irqsave(&ctx->wqh.lock, flags);
	ctx->expired = 1;
	ctx->ticks++;
	__wake_up_locked_key(&ctx->wqh, TASK_NORMAL, (void *)(unsigned long)EVT_IN);
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
}

enum hrtimer_restart timerfd_tmrproc(struct hrtimer *htmr)
{
	timerfd_triggered(container_of(htmr, struct timerfd_ctx, t.tmr));
	return HRTIMER_NORESTART;
}

void __timerfd_remove_cancel(struct timerfd_ctx *ctx)
{
	if (ctx->might_cancel) {
		ctx->might_cancel = false;
		spin_lock(&cancel_lock);
		list_del(&ctx->clist);
		spin_unlock(&cancel_lock);
	}
}

void timerfd_remove_cancel(struct timerfd_ctx *ctx)
{
	spin_lock(&ctx->cancel_lock);
	__timerfd_remove_cancel(ctx);
	spin_unlock(&ctx->cancel_lock);
}

bool timerfd_canceled(struct timerfd_ctx *ctx)
{
	if (!ctx->might_cancel || ctx->moffs != KTIME_MAX)
		return false;
	ctx->moffs = mono_to_real_offset();
	return true;
}

void timerfd_setup_cancel(struct timerfd_ctx *ctx, int flags)
{
	spin_lock(&ctx->cancel_lock);
	if ((ctx->clockid == CLOCK_REALTIME || ctx->clockid == CLOCK_REALTIME_ALARM) &&
	    (flags & TFD_TIMER_ABSTIME) && (flags & TFD_TIMER_CANCEL_ON_SET)) {
		if (!ctx->might_cancel) {
			ctx->might_cancel = true;
			spin_lock(&cancel_lock);
			list_add(&ctx->clist, &cancel_list);
			spin_unlock(&cancel_lock);
		}
	} else {
		__timerfd_remove_cancel(ctx);
	}
	spin_unlock(&ctx->cancel_lock);
}

ktime_t timerfd_get_remaining(struct timerfd_ctx *ctx)
{
	ktime_t remaining = __hrtimer_get_remaining(&ctx->t.tmr, false);
	return remaining < 0 ? 0 : remaining;
}

int timerfd_setup(struct timerfd_ctx *ctx, int flags, const struct itimerspec64 *ktmr)
{
	enum hrtimer_mode htmode = (flags & TFD_TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
	ktime_t texp = timespec64_to_ktime(ktmr->it_value);

	ctx->expired = 0;
	ctx->ticks = 0;
	ctx->tintv = timespec64_to_ktime(ktmr->it_interval);
	hrtimer_init(&ctx->t.tmr, ctx->clockid, htmode);
	hrtimer_set_expires(&ctx->t.tmr, texp);
	ctx->t.tmr.function = timerfd_tmrproc;
	if (texp != 0) {
		hrtimer_start(&ctx->t.tmr, texp, htmode);
		if (timerfd_canceled(ctx))
			return -ECANCELED;
	}
	ctx->settime_flags = (unsigned short)(flags & TFD_SETTIME_FLAGS);
	return 0;
}

int timerfd_release(struct inode *, struct file *file)
{
	auto *ctx = (struct timerfd_ctx *)file->private_data;

	timerfd_remove_cancel(ctx);
	hrtimer_cancel(&ctx->t.tmr);
	kfree_rcu(ctx, rcu);
	return 0;
}

__poll_t timerfd_poll(struct file *file, poll_table *wait)
{
	auto *ctx = (struct timerfd_ctx *)file->private_data;
	__poll_t events = 0;
	unsigned long flags;

	poll_wait(file, &ctx->wqh, wait);
	spin_lock_irqsave(&ctx->wqh.lock, flags);
	if (ctx->ticks)
		events |= EVT_IN;
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return events;
}

// Advances an expired periodic timer past now and restarts it; the periods skipped.
u64 timerfd_rearm(struct timerfd_ctx *ctx)
{
	u64 n = hrtimer_forward_now(&ctx->t.tmr, ctx->tintv);
	hrtimer_start_expires(&ctx->t.tmr, HRTIMER_MODE_ABS);
	return n;
}

ssize_t timerfd_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	auto *ctx = (struct timerfd_ctx *)file->private_data;
	ssize_t res;
	u64 ticks = 0;

	if (iov_iter_count(to) < sizeof(ticks))
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	if ((file->f_flags & O_NONBLOCK) || (iocb->ki_flags & KIOCB_NOWAIT)) {
		res = -EAGAIN;
	} else {
		wait_queue_entry_t wait;
		init_waitqueue_entry(&wait, get_current());
		list_add_tail(&wait.entry, &ctx->wqh.head);
		res = 0;
		for (;;) {
			set_current_state(TASK_INTERRUPTIBLE);
			if (ctx->ticks)
				break;
			if (signal_pending(get_current())) {
				res = -ERESTARTSYS;
				break;
			}
			spin_unlock_irq(&ctx->wqh.lock);
			schedule();
			spin_lock_irq(&ctx->wqh.lock);
		}
		__set_current_state(TASK_RUNNING);
		list_del(&wait.entry);
	}
	// The clock was set under a cancel-on-set timer: reported once.
	if (timerfd_canceled(ctx)) {
		ctx->ticks = 0;
		ctx->expired = 0;
		res = -ECANCELED;
	}
	if (ctx->ticks) {
		ticks = ctx->ticks;
		if (ctx->expired && ctx->tintv) {
			// Periodic timers are re-armed here, not in the callback, so that a very
			// short period cannot flood the system.
			ticks += timerfd_rearm(ctx) - 1;
		}
		ctx->expired = 0;
		ctx->ticks = 0;
	}
	spin_unlock_irq(&ctx->wqh.lock);
	if (ticks) {
		res = (ssize_t)_copy_to_iter(&ticks, sizeof(ticks), to);
		if (!res)
			res = -EFAULT;
	}
	return res;
}

void timerfd_show(struct seq_file *m, struct file *file)
{
	auto *ctx = (struct timerfd_ctx *)file->private_data;
	struct timespec64 value, interval;

	spin_lock_irq(&ctx->wqh.lock);
	value = ns_to_timespec64(timerfd_get_remaining(ctx));
	interval = ns_to_timespec64(ctx->tintv);
	seq_printf(m,
		   "clockid: %d\nticks: %llu\nsettime flags: 0%o\nit_value: (%llu, %llu)\nit_interval: (%llu, %llu)\n",
		   ctx->clockid, (unsigned long long)ctx->ticks, ctx->settime_flags,
		   (unsigned long long)value.tv_sec, (unsigned long long)value.tv_nsec,
		   (unsigned long long)interval.tv_sec, (unsigned long long)interval.tv_nsec);
	spin_unlock_irq(&ctx->wqh.lock);
}

constinit const struct file_operations timerfd_fops = [] {
	struct file_operations o = {};
	o.release = timerfd_release;
	o.poll = timerfd_poll;
	o.read_iter = timerfd_read_iter;
	o.llseek = noop_llseek;
	o.show_fdinfo = timerfd_show;
	return o;
}();

int timerfd_fget(int fd, struct fd *p)
{
	struct fd f = fdget((unsigned int)fd);

	if (fd_empty(f))
		return -EBADF;
	if (fd_file(f)->f_op != &timerfd_fops) {
		fdput(f);
		return -EINVAL;
	}
	*p = f;
	return 0;
}

void timerfd_resume_work(struct work_struct *) { timerfd_clock_was_set(); }

DECLARE_WORK(timerfd_work, timerfd_resume_work);

inline bool itimerspec64_valid(const struct itimerspec64 *its)
{
	return timespec64_valid(&its->it_value) && timespec64_valid(&its->it_interval);
}

} // namespace

extern "C" {

void timerfd_clock_was_set(void)
{
	ktime_t moffs = mono_to_real_offset();
	struct timerfd_ctx *ctx;
	unsigned long flags;

	spin_lock(&cancel_lock);
	list_for_each_entry(ctx, &cancel_list, clist) {
		if (!ctx->might_cancel)
			continue;
		spin_lock_irqsave(&ctx->wqh.lock, flags);
		if (ctx->moffs != moffs) {
			ctx->moffs = KTIME_MAX;
			ctx->ticks++;
			__wake_up_locked_key(&ctx->wqh, TASK_NORMAL, (void *)(unsigned long)EVT_IN);
		}
		spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	}
	spin_unlock(&cancel_lock);
}

void timerfd_resume(void) { schedule_work(&timerfd_work); }

SYSCALL_DEFINE2(timerfd_create, int, clockid, int, flags)
{
	int ufd;
	struct timerfd_ctx *ctx;
	struct file *file;

	if ((flags & ~TFD_CREATE_FLAGS) ||
	    (clockid != CLOCK_MONOTONIC && clockid != CLOCK_REALTIME && clockid != CLOCK_REALTIME_ALARM &&
	     clockid != CLOCK_BOOTTIME && clockid != CLOCK_BOOTTIME_ALARM))
		return -EINVAL;
	if ((clockid == CLOCK_REALTIME_ALARM || clockid == CLOCK_BOOTTIME_ALARM) && !capable(CAP_WAKE_ALARM))
		return -EPERM;
	if (clockid == CLOCK_REALTIME_ALARM || clockid == CLOCK_BOOTTIME_ALARM) {
		int err = alarmtimer_clock_ready(clockid);
		if (err)
			return err;
	}

	ctx = (struct timerfd_ctx *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	init_waitqueue_head(&ctx->wqh);
	spin_lock_init(&ctx->cancel_lock);
	ctx->clockid = clockid;
	hrtimer_init(&ctx->t.tmr, clockid, HRTIMER_MODE_ABS);
	ctx->moffs = mono_to_real_offset();

	ufd = get_unused_fd_flags((unsigned int)(flags & TFD_SHARED_FCNTL_FLAGS));
	if (ufd < 0) {
		kfree(ctx);
		return ufd;
	}
	file = anon_inode_getfile("[timerfd]", &timerfd_fops, ctx,
				  (int)O_RDWR | (flags & TFD_SHARED_FCNTL_FLAGS));
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)ufd);
		kfree(ctx);
		return (int)PTR_ERR(file);
	}
	file->f_mode |= FMODE_NOWAIT;
	fd_install((unsigned int)ufd, file);
	return ufd;
}

int do_timerfd_settime(int ufd, int flags, const struct itimerspec64 *new_, struct itimerspec64 *old)
{
	struct fd f;
	struct timerfd_ctx *ctx;
	int ret;

	if ((flags & ~TFD_SETTIME_FLAGS) || !itimerspec64_valid(new_))
		return -EINVAL;
	ret = timerfd_fget(ufd, &f);
	if (ret)
		return ret;
	ctx = (struct timerfd_ctx *)fd_file(f)->private_data;
	if (isalarm(ctx) && !capable(CAP_WAKE_ALARM)) {
		fdput(f);
		return -EPERM;
	}
	timerfd_setup_cancel(ctx, flags);

	// Stopped first; a running callback is waited out with the lock dropped.
	for (;;) {
		spin_lock_irq(&ctx->wqh.lock);
		if (hrtimer_try_to_cancel(&ctx->t.tmr) >= 0)
			break;
		spin_unlock_irq(&ctx->wqh.lock);
		cpu_relax();
	}
	// An expired periodic timer is advanced first, so that the old value is right.
	if (ctx->expired && ctx->tintv)
		hrtimer_forward_now(&ctx->t.tmr, ctx->tintv);
	old->it_value = ns_to_timespec64(timerfd_get_remaining(ctx));
	old->it_interval = ns_to_timespec64(ctx->tintv);

	ret = timerfd_setup(ctx, flags, new_);
	spin_unlock_irq(&ctx->wqh.lock);
	fdput(f);
	return ret;
}

int do_timerfd_gettime(int ufd, struct itimerspec64 *t)
{
	struct fd f;
	int ret = timerfd_fget(ufd, &f);

	if (ret)
		return ret;
	auto *ctx = (struct timerfd_ctx *)fd_file(f)->private_data;
	spin_lock_irq(&ctx->wqh.lock);
	if (ctx->expired && ctx->tintv) {
		ctx->expired = 0;
		ctx->ticks += timerfd_rearm(ctx) - 1;
	}
	t->it_value = ns_to_timespec64(timerfd_get_remaining(ctx));
	t->it_interval = ns_to_timespec64(ctx->tintv);
	spin_unlock_irq(&ctx->wqh.lock);
	fdput(f);
	return 0;
}

SYSCALL_DEFINE4(timerfd_settime, int, ufd, int, flags, const struct __kernel_itimerspec *, utmr,
		struct __kernel_itimerspec *, otmr)
{
	struct __kernel_itimerspec k;
	struct itimerspec64 new_, old;

	if (copy_from_user(&k, utmr, sizeof(k)))
		return -EFAULT;
	new_.it_interval = { k.it_interval.tv_sec, (long)k.it_interval.tv_nsec };
	new_.it_value = { k.it_value.tv_sec, (long)k.it_value.tv_nsec };
	int ret = do_timerfd_settime(ufd, flags, &new_, &old);
	if (ret)
		return ret;
	if (otmr) {
		k.it_interval = { old.it_interval.tv_sec, old.it_interval.tv_nsec };
		k.it_value = { old.it_value.tv_sec, old.it_value.tv_nsec };
		if (copy_to_user(otmr, &k, sizeof(k)))
			return -EFAULT;
	}
	return ret;
}

SYSCALL_DEFINE2(timerfd_gettime, int, ufd, struct __kernel_itimerspec *, otmr)
{
	struct itimerspec64 kotmr;
	int ret = do_timerfd_gettime(ufd, &kotmr);

	if (ret)
		return ret;
	struct __kernel_itimerspec k;
	k.it_interval = { kotmr.it_interval.tv_sec, kotmr.it_interval.tv_nsec };
	k.it_value = { kotmr.it_value.tv_sec, kotmr.it_value.tv_nsec };
	return copy_to_user(otmr, &k, sizeof(k)) ? -EFAULT : 0;
}

} // extern "C"
