// Event counter files: an unsigned 64-bit counter behind an anonymous file. A write adds
// to it, a read takes it whole (or one unit in semaphore mode), kernel components signal
// it, and poll reports it readable while non-zero and writable while below 2^64 - 2.
#define pr_fmt(fmt) "eventfd: " fmt
#include <orvex/anon_inodes.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/eventfd.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/idr.h>
#include <orvex/kref.h>
#include <orvex/poll.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>

struct eventfd_ctx {
	struct kref kref;
	wait_queue_head_t wqh;
	u64 count; // under wqh.lock
	unsigned int flags;
	int id;
};

namespace {

constexpr u64 ULLONG_MAX_ = ~0ULL;

DEFINE_IDA(eventfd_ida);

void eventfd_free_ctx(struct eventfd_ctx *ctx)
{
	if (ctx->id >= 0)
		ida_free(&eventfd_ida, (unsigned int)ctx->id);
	kfree(ctx);
}

void eventfd_free(struct kref *kref) { eventfd_free_ctx(container_of(kref, struct eventfd_ctx, kref)); }

inline void wake_locked(struct eventfd_ctx *ctx, __poll_t key)
{
	__wake_up_locked_key(&ctx->wqh, TASK_NORMAL, (void *)(unsigned long)key);
}

int eventfd_release(struct inode *, struct file *file)
{
	auto *ctx = (struct eventfd_ctx *)file->private_data;

	__wake_up(&ctx->wqh, TASK_NORMAL, 0, (void *)(unsigned long)EVT_HUP);
	eventfd_ctx_put(ctx);
	return 0;
}

__poll_t eventfd_poll(struct file *file, poll_table *wait)
{
	auto *ctx = (struct eventfd_ctx *)file->private_data;
	__poll_t events = 0;

	poll_wait(file, &ctx->wqh, wait);
	// Read after the registration: a write that follows it wakes the poller.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	u64 count = READ_ONCE(ctx->count);
	if (count > 0)
		events |= EVT_IN;
	if (count == ULLONG_MAX_)
		events |= EVT_ERR;
	if (ULLONG_MAX_ - 1 > count)
		events |= EVT_OUT;
	return events;
}

// Sleeps with wqh.lock held (dropped while asleep) until cond holds; -ERESTARTSYS on a signal.
template <typename Cond> int wait_locked(struct eventfd_ctx *ctx, Cond cond) __no_lock_analysis
{
	wait_queue_entry_t wait;

	init_waitqueue_entry(&wait, get_current());
	wait.flags |= WQ_FLAG_EXCLUSIVE;
	list_add_tail(&wait.entry, &ctx->wqh.head);
	int ret = 0;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (cond())
			break;
		if (signal_pending(get_current())) {
			ret = -ERESTARTSYS;
			break;
		}
		spin_unlock_irq(&ctx->wqh.lock);
		schedule();
		spin_lock_irq(&ctx->wqh.lock);
	}
	__set_current_state(TASK_RUNNING);
	list_del(&wait.entry);
	return ret;
}

ssize_t eventfd_read(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	auto *ctx = (struct eventfd_ctx *)file->private_data;
	u64 ucnt = 0;

	if (iov_iter_count(to) < sizeof(ucnt))
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	if (!ctx->count) {
		if ((file->f_flags & O_NONBLOCK) || (iocb->ki_flags & KIOCB_NOWAIT)) {
			spin_unlock_irq(&ctx->wqh.lock);
			return -EAGAIN;
		}
		int ret = wait_locked(ctx, [&]() __no_lock_analysis { return ctx->count != 0; });
		if (ret) {
			spin_unlock_irq(&ctx->wqh.lock);
			return ret;
		}
	}
	eventfd_ctx_do_read(ctx, &ucnt);
	get_current()->in_eventfd = 1;
	if (waitqueue_active(&ctx->wqh))
		wake_locked(ctx, EVT_OUT);
	get_current()->in_eventfd = 0;
	spin_unlock_irq(&ctx->wqh.lock);
	if (unlikely(_copy_to_iter(&ucnt, sizeof(ucnt), to) != sizeof(ucnt)))
		return -EFAULT;
	return sizeof(ucnt);
}

ssize_t eventfd_write(struct file *file, const char *buf, size_t count, loff_t *)
{
	auto *ctx = (struct eventfd_ctx *)file->private_data;
	u64 ucnt;

	if (count != sizeof(ucnt))
		return -EINVAL;
	if (copy_from_user(&ucnt, buf, sizeof(ucnt)))
		return -EFAULT;
	if (ucnt == ULLONG_MAX_)
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	ssize_t res = -EAGAIN;
	if (ULLONG_MAX_ - ctx->count > ucnt) {
		res = sizeof(ucnt);
	} else if (!(file->f_flags & O_NONBLOCK)) {
		int ret = wait_locked(ctx, [&]() __no_lock_analysis { return ULLONG_MAX_ - ctx->count > ucnt; });
		res = ret ? ret : (ssize_t)sizeof(ucnt);
	}
	if (res > 0) {
		ctx->count += ucnt;
		get_current()->in_eventfd = 1;
		if (waitqueue_active(&ctx->wqh))
			wake_locked(ctx, EVT_IN);
		get_current()->in_eventfd = 0;
	}
	spin_unlock_irq(&ctx->wqh.lock);
	return res;
}

void eventfd_show_fdinfo(struct seq_file *m, struct file *f)
{
	auto *ctx = (struct eventfd_ctx *)f->private_data;
	u64 cnt;

	spin_lock_irq(&ctx->wqh.lock);
	cnt = ctx->count;
	spin_unlock_irq(&ctx->wqh.lock);
	seq_printf(m, "eventfd-count: %16llx\neventfd-id: %d\neventfd-semaphore: %d\n",
		   (unsigned long long)cnt, ctx->id, !!(ctx->flags & EFD_SEMAPHORE));
}

constinit const struct file_operations eventfd_fops = [] {
	struct file_operations o = {};
	o.show_fdinfo = eventfd_show_fdinfo;
	o.release = eventfd_release;
	o.poll = eventfd_poll;
	o.read_iter = eventfd_read;
	o.write = eventfd_write;
	o.llseek = noop_llseek;
	return o;
}();

} // namespace

extern "C" {

void eventfd_signal_mask(struct eventfd_ctx *ctx, unsigned int mask)
{
	unsigned long flags;

	// A wake-up handler of a counter that signals a counter again would take the lock
	// twice, or recurse without bound: refused.
	if (WARN_ON_ONCE(get_current()->in_eventfd))
		return;
	spin_lock_irqsave(&ctx->wqh.lock, flags);
	get_current()->in_eventfd = 1;
	if (ctx->count != ULLONG_MAX_)
		ctx->count++;
	if (waitqueue_active(&ctx->wqh))
		wake_locked(ctx, EVT_IN | mask);
	get_current()->in_eventfd = 0;
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
}

void eventfd_ctx_put(struct eventfd_ctx *ctx) { kref_put(&ctx->kref, eventfd_free); }

void eventfd_ctx_do_read(struct eventfd_ctx *ctx, u64 *cnt) __no_lock_analysis
{
	*cnt = ((ctx->flags & EFD_SEMAPHORE) && ctx->count) ? 1 : ctx->count;
	ctx->count -= *cnt;
}

int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, wait_queue_entry_t *wait, u64 *cnt)
{
	unsigned long flags;

	spin_lock_irqsave(&ctx->wqh.lock, flags);
	eventfd_ctx_do_read(ctx, cnt);
	list_del_init(&wait->entry);
	if (*cnt != 0 && waitqueue_active(&ctx->wqh))
		wake_locked(ctx, EVT_OUT);
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return *cnt != 0 ? 0 : -EAGAIN;
}

struct file *eventfd_fget(int fd)
{
	struct file *file = fget((unsigned int)fd);

	if (!file)
		return (struct file *)ERR_PTR(-EBADF);
	if (file->f_op != &eventfd_fops) {
		fput(file);
		return (struct file *)ERR_PTR(-EINVAL);
	}
	return file;
}

struct eventfd_ctx *eventfd_ctx_fileget(struct file *file)
{
	if (file->f_op != &eventfd_fops)
		return (struct eventfd_ctx *)ERR_PTR(-EINVAL);
	auto *ctx = (struct eventfd_ctx *)file->private_data;
	kref_get(&ctx->kref);
	return ctx;
}

struct eventfd_ctx *eventfd_ctx_fdget(int fd)
{
	struct fd f = fdget((unsigned int)fd);

	if (fd_empty(f))
		return (struct eventfd_ctx *)ERR_PTR(-EBADF);
	struct eventfd_ctx *ctx = eventfd_ctx_fileget(fd_file(f));
	fdput(f);
	return ctx;
}

int do_eventfd(unsigned int count, int flags)
{
	if ((unsigned int)flags & ~EFD_FLAGS_SET)
		return -EINVAL;
	auto *ctx = (struct eventfd_ctx *)kmalloc(sizeof(struct eventfd_ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	kref_init(&ctx->kref);
	init_waitqueue_head(&ctx->wqh);
	ctx->count = count;
	ctx->flags = (unsigned int)flags;
	ctx->id = ida_alloc(&eventfd_ida, GFP_KERNEL);

	flags &= (int)EFD_SHARED_FCNTL_FLAGS;
	flags |= O_RDWR;
	int fd = get_unused_fd_flags((unsigned int)flags);
	if (fd < 0) {
		eventfd_free_ctx(ctx);
		return fd;
	}
	struct file *file = anon_inode_getfile("[eventfd]", &eventfd_fops, ctx, flags);
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)fd);
		eventfd_free_ctx(ctx);
		return (int)PTR_ERR(file);
	}
	file->f_mode |= FMODE_NOWAIT;
	fd_install((unsigned int)fd, file);
	return fd;
}

SYSCALL_DEFINE2(eventfd2, unsigned int, count, int, flags) { return do_eventfd(count, flags); }
SYSCALL_DEFINE1(eventfd, unsigned int, count) { return do_eventfd(count, 0); }

} // extern "C"
