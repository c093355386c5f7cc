// Pipes and FIFOs: a ring of page-sized buffers between a reading and a writing side. Small
// writes merge into the last page, packet mode keeps one write per buffer, both sides sleep
// exclusively and pass wake-ups on, slots are charged to the creating user against the
// "pipe-user-pages" limits, and F_SETPIPE_SZ resizes the ring. Anonymous pipes live on the
// internal "pipefs"; FIFO inodes of any filesystem share the same object through i_pipe.
#define pr_fmt(fmt) "pipe: " fmt
#include <orvex/pipe_fs_i.h>
#include <orvex/splice.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fcntl.h>
#include <orvex/file.h>
#include <orvex/fs_context.h>
#include <orvex/init.h>
#include <orvex/libfs.h>
#include <orvex/mm.h>
#include <orvex/mount.h>
#include <orvex/pagemap.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/user.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/syscalls.h>
#include <orvex/sysctl.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>

extern "C" {

constinit unsigned int pipe_max_size = 1048576;
constinit unsigned long pipe_user_pages_hard;
constinit unsigned long pipe_user_pages_soft = PIPE_DEF_BUFFERS * 1024;

} // extern "C"

namespace {

constexpr unsigned int PIPE_PAGE = 4096;
constexpr __poll_t RD_KEY = EVT_IN | EVT_RDNORM;   // 0x41
constexpr __poll_t WR_KEY = EVT_OUT | EVT_WRNORM;  // 0x104
constexpr unsigned int FIONREAD = 0x541B;

constinit struct vfsmount *pipe_mnt;

inline void put_page(struct page *page) { folio_put(page_folio(page)); }
inline void lock_page(struct page *page) { folio_lock(page_folio(page)); }

// Sleeps interruptibly on wq until cond holds; -ERESTARTSYS when a signal came first.
template <typename Cond> int wait_interruptible(wait_queue_head_t *wq, bool exclusive, Cond cond)
{
	struct wait_queue_entry w;
	int ret = 0;

	init_wait_entry(&w, exclusive ? WQ_FLAG_EXCLUSIVE : 0);
	for (;;) {
		long r = prepare_to_wait_event(wq, &w, TASK_INTERRUPTIBLE);
		if (cond())
			break;
		if (r) {
			ret = (int)r;
			break;
		}
		schedule();
	}
	finish_wait(wq, &w);
	return ret;
}

inline void wake_key(wait_queue_head_t *wq, __poll_t key, bool sync)
{
	if (sync)
		__wake_up_sync_key(wq, TASK_INTERRUPTIBLE, (void *)(unsigned long)key);
	else
		__wake_up(wq, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)key);
}

inline bool file_nowait(const struct file *f, const struct kiocb *iocb)
{
	return (f->f_flags & O_NONBLOCK) || (iocb && (iocb->ki_flags & KIOCB_NOWAIT));
}

void anon_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct page *page = buf->page;

	// A page nobody else holds is kept for the next write.
	if (page_count(page) == 1 && !pipe->tmp_page)
		pipe->tmp_page = page;
	else
		put_page(page);
}

bool anon_pipe_buf_try_steal(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	// No memory control group charge to remove: the page is only locked.
	if (page_count(buf->page) != 1)
		return false;
	lock_page(buf->page);
	return true;
}

constinit const struct pipe_buf_operations anon_pipe_buf_ops = {
	.confirm = nullptr,
	.release = anon_pipe_buf_release,
	.try_steal = anon_pipe_buf_try_steal,
	.get = generic_pipe_buf_get,
};

inline bool pipe_buf_can_merge(const struct pipe_buffer *buf)
{
	return buf->flags & PIPE_BUF_FLAG_CAN_MERGE;
}

inline bool is_packetized(const struct file *file) { return file->f_flags & O_DIRECT; }

} // namespace

extern "C" {

bool generic_pipe_buf_get(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	if (WARN_ON_ONCE(page_count(buf->page) <= 0))
		return false;
	get_page(buf->page);
	return true;
}

bool generic_pipe_buf_try_steal(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	if (page_count(buf->page) != 1)
		return false;
	lock_page(buf->page);
	return true;
}

void generic_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf) { put_page(buf->page); }

constinit const struct pipe_buf_operations default_pipe_buf_ops = {
	.confirm = nullptr,
	.release = generic_pipe_buf_release,
	.try_steal = generic_pipe_buf_try_steal,
	.get = generic_pipe_buf_get,
};

constinit const struct pipe_buf_operations nosteal_pipe_buf_ops = {
	.confirm = nullptr,
	.release = generic_pipe_buf_release,
	.try_steal = nullptr,
	.get = generic_pipe_buf_get,
};

void pipe_lock(struct pipe_inode_info *pipe)
{
	if (pipe->files)
		mutex_lock(&pipe->mutex);
}

void pipe_unlock(struct pipe_inode_info *pipe)
{
	if (pipe->files)
		mutex_unlock(&pipe->mutex);
}

void pipe_double_lock(struct pipe_inode_info *a, struct pipe_inode_info *b)
{
	BUG_ON(a == b);
	if (a < b) {
		pipe_lock(a);
		pipe_lock(b);
	} else {
		pipe_lock(b);
		pipe_lock(a);
	}
}

void pipe_wait_readable(struct pipe_inode_info *pipe)
{
	pipe_unlock(pipe);
	wait_interruptible(&pipe->rd_wait, false, [pipe] { return pipe_readable(pipe); });
	pipe_lock(pipe);
}

void pipe_wait_writable(struct pipe_inode_info *pipe)
{
	pipe_unlock(pipe);
	wait_interruptible(&pipe->wr_wait, false, [pipe] { return pipe_writable(pipe); });
	pipe_lock(pipe);
}

unsigned long account_pipe_buffers(struct user_struct *user, unsigned long old, unsigned long new_)
{
	return (unsigned long)atomic_long_add_return((long)(new_ - old), &user->pipe_bufs);
}

bool too_many_pipe_buffers_soft(unsigned long user_bufs)
{
	unsigned long soft = READ_ONCE(pipe_user_pages_soft);
	return soft && user_bufs > soft;
}

bool too_many_pipe_buffers_hard(unsigned long user_bufs)
{
	unsigned long hard = READ_ONCE(pipe_user_pages_hard);
	return hard && user_bufs > hard;
}

bool pipe_is_unprivileged_user(void) { return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN); }

struct pipe_inode_info *alloc_pipe_info(void)
{
	unsigned long pipe_bufs = PIPE_DEF_BUFFERS;
	struct user_struct *user = get_uid(current_cred()->user);
	unsigned long max_size = READ_ONCE(pipe_max_size);

	auto *pipe = (struct pipe_inode_info *)kzalloc(sizeof(struct pipe_inode_info), GFP_KERNEL_ACCOUNT);
	if (!pipe)
		goto out_free_uid;
	if (pipe_bufs * PIPE_PAGE > max_size && !capable(CAP_SYS_RESOURCE))
		pipe_bufs = max_size >> PAGE_SHIFT;

	{
		unsigned long user_bufs = account_pipe_buffers(user, 0, pipe_bufs);
		if (too_many_pipe_buffers_soft(user_bufs) && pipe_is_unprivileged_user()) {
			user_bufs = account_pipe_buffers(user, pipe_bufs, PIPE_MIN_DEF_BUFFERS);
			pipe_bufs = PIPE_MIN_DEF_BUFFERS;
		}
		if (too_many_pipe_buffers_hard(user_bufs) && pipe_is_unprivileged_user())
			goto out_revert_acct;
	}

	pipe->bufs = (struct pipe_buffer *)kcalloc(pipe_bufs, sizeof(struct pipe_buffer),
						   GFP_KERNEL_ACCOUNT);
	if (pipe->bufs) {
		init_waitqueue_head(&pipe->rd_wait);
		init_waitqueue_head(&pipe->wr_wait);
		pipe->r_counter = pipe->w_counter = 1;
		pipe->max_usage = (unsigned int)pipe_bufs;
		pipe->ring_size = (unsigned int)pipe_bufs;
		pipe->nr_accounted = (unsigned int)pipe_bufs;
		pipe->user = user;
		mutex_init(&pipe->mutex);
		return pipe;
	}

out_revert_acct:
	account_pipe_buffers(user, pipe_bufs, 0);
	kfree(pipe);
out_free_uid:
	free_uid(user);
	return nullptr;
}

void free_pipe_info(struct pipe_inode_info *pipe)
{
	if (pipe->user) {
		account_pipe_buffers(pipe->user, pipe->nr_accounted, 0);
		free_uid(pipe->user);
	}
	for (unsigned int i = 0; i < pipe->ring_size; i++) {
		struct pipe_buffer *buf = pipe->bufs + i;
		if (buf->ops)
			pipe_buf_release(pipe, buf);
	}
	if (pipe->tmp_page)
		__free_page(pipe->tmp_page);
	kfree(pipe->bufs);
	kfree(pipe);
}

} // extern "C"

namespace {

ssize_t pipe_read(struct kiocb *iocb, struct iov_iter *to)
{
	size_t total_len = iov_iter_count(to);
	struct file *filp = iocb->ki_filp;
	auto *pipe = (struct pipe_inode_info *)filp->private_data;
	bool was_full, wake_next_reader = false;
	ssize_t ret = 0;

	if (unlikely(total_len == 0))
		return 0;

	mutex_lock(&pipe->mutex);
	was_full = pipe_full(pipe->head, pipe->tail, pipe->max_usage);
	for (;;) {
		unsigned int head = smp_load_acquire(&pipe->head);
		unsigned int tail = pipe->tail;

		if (!pipe_empty(head, tail)) {
			struct pipe_buffer *buf = pipe_buf(pipe, tail);
			size_t chars = buf->len;

			if (chars > total_len) {
				if (buf->flags & PIPE_BUF_FLAG_WHOLE) {
					if (ret == 0)
						ret = -ENOBUFS;
					break;
				}
				chars = total_len;
			}
			int error = pipe_buf_confirm(pipe, buf);
			if (error) {
				if (!ret)
					ret = error;
				break;
			}
			size_t written = copy_page_to_iter(buf->page, buf->offset, chars, to);
			if (unlikely(written < chars)) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			ret += (ssize_t)chars;
			buf->offset += (unsigned int)chars;
			buf->len -= (unsigned int)chars;

			// A packet is read once; what did not fit is dropped.
			if (buf->flags & PIPE_BUF_FLAG_PACKET) {
				total_len = chars;
				buf->len = 0;
			}
			if (!buf->len) {
				pipe_buf_release(pipe, buf);
				tail++;
				pipe->tail = tail;
			}
			total_len -= chars;
			if (!total_len)
				break;
			if (!pipe_empty(head, tail))
				continue;
		}

		if (!pipe->writers)
			break;
		if (ret)
			break;
		if (file_nowait(filp, iocb)) {
			ret = -EAGAIN;
			break;
		}
		mutex_unlock(&pipe->mutex);

		// The writers waited for room: wake them before sleeping for data.
		if (was_full)
			wake_key(&pipe->wr_wait, WR_KEY, true);
		kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);

		if (wait_interruptible(&pipe->rd_wait, true, [pipe] { return pipe_readable(pipe); }) < 0)
			return -ERESTARTSYS;

		mutex_lock(&pipe->mutex);
		was_full = pipe_full(pipe->head, pipe->tail, pipe->max_usage);
		wake_next_reader = true;
	}
	if (pipe_empty(pipe->head, pipe->tail))
		wake_next_reader = false;
	mutex_unlock(&pipe->mutex);

	if (was_full)
		wake_key(&pipe->wr_wait, WR_KEY, true);
	if (wake_next_reader)
		wake_key(&pipe->rd_wait, RD_KEY, true);
	kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
	return ret;
}

ssize_t pipe_write(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *filp = iocb->ki_filp;
	auto *pipe = (struct pipe_inode_info *)filp->private_data;
	ssize_t ret = 0;
	size_t total_len = iov_iter_count(from);
	ssize_t chars;
	bool was_empty = false, wake_next_writer = false;

	if (unlikely(total_len == 0))
		return 0;

	mutex_lock(&pipe->mutex);
	if (!pipe->readers) {
		send_sig(SIGPIPE, get_current(), 0);
		ret = -EPIPE;
		goto out;
	}

	// A write whose length is not a whole number of pages first fills the last buffer.
	{
		unsigned int head = pipe->head;
		was_empty = pipe_empty(head, pipe->tail);
		chars = (ssize_t)(total_len & (PIPE_PAGE - 1));
		if (chars && !was_empty) {
			struct pipe_buffer *buf = pipe_buf(pipe, head - 1);
			unsigned int offset = buf->offset + buf->len;

			if (pipe_buf_can_merge(buf) && offset + (unsigned int)chars <= PIPE_PAGE) {
				ret = pipe_buf_confirm(pipe, buf);
				if (ret)
					goto out;
				ret = (ssize_t)copy_page_from_iter(buf->page, offset, (size_t)chars, from);
				if (unlikely(ret < chars)) {
					ret = -EFAULT;
					goto out;
				}
				buf->len += (unsigned int)ret;
				if (!iov_iter_count(from))
					goto out;
			}
		}
	}

	for (;;) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, get_current(), 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}

		unsigned int head = pipe->head;
		if (!pipe_full(head, pipe->tail, pipe->max_usage)) {
			struct page *page = pipe->tmp_page;

			if (!page) {
				page = alloc_page(GFP_HIGHUSER | __GFP_ACCOUNT);
				if (unlikely(!page)) {
					ret = ret ? ret : -ENOMEM;
					break;
				}
				pipe->tmp_page = page;
			}

			// The slot is published before it is filled: readers see a zero-length
			// buffer until then and skip it.
			pipe->head = head + 1;
			struct pipe_buffer *buf = pipe_buf(pipe, head);
			buf->page = page;
			buf->ops = &anon_pipe_buf_ops;
			buf->offset = 0;
			buf->len = 0;
			buf->flags = is_packetized(filp) ? PIPE_BUF_FLAG_PACKET : PIPE_BUF_FLAG_CAN_MERGE;
			pipe->tmp_page = nullptr;

			size_t copied = copy_page_from_iter(page, 0, PIPE_PAGE, from);
			if (unlikely(copied < PIPE_PAGE && iov_iter_count(from))) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			ret += (ssize_t)copied;
			buf->len = (unsigned int)copied;
			if (!iov_iter_count(from))
				break;
		}

		if (!pipe_full(pipe->head, pipe->tail, pipe->max_usage))
			continue;

		if (file_nowait(filp, iocb)) {
			if (!ret)
				ret = -EAGAIN;
			break;
		}
		if (signal_pending(get_current())) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}

		mutex_unlock(&pipe->mutex);
		if (was_empty)
			wake_key(&pipe->rd_wait, RD_KEY, true);
		kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
		wait_interruptible(&pipe->wr_wait, true, [pipe] { return pipe_writable(pipe); });
		mutex_lock(&pipe->mutex);
		was_empty = pipe_empty(pipe->head, pipe->tail);
		wake_next_writer = true;
	}
out:
	if (pipe_full(pipe->head, pipe->tail, pipe->max_usage))
		wake_next_writer = false;
	mutex_unlock(&pipe->mutex);

	if (was_empty || pipe->poll_usage)
		wake_key(&pipe->rd_wait, RD_KEY, true);
	kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
	if (wake_next_writer)
		wake_key(&pipe->wr_wait, WR_KEY, true);
	return ret;
}

long pipe_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	auto *pipe = (struct pipe_inode_info *)filp->private_data;

	if (cmd != FIONREAD)
		return -ENOIOCTLCMD;
	unsigned int count = 0;
	{
		mutex_lock(&pipe->mutex);
		for (unsigned int tail = pipe->tail; tail != pipe->head; tail++)
			count += pipe_buf(pipe, tail)->len;
		mutex_unlock(&pipe->mutex);
	}
	int v = (int)count;
	return copy_to_user(user_ptr<void>(arg), &v, sizeof(v)) ? -EFAULT : 0;
}

__poll_t pipe_poll(struct file *filp, poll_table *wait)
{
	auto *pipe = (struct pipe_inode_info *)filp->private_data;
	__poll_t mask = 0;

	WRITE_ONCE(pipe->poll_usage, true);
	if (filp->f_mode & FMODE_READ)
		poll_wait(filp, &pipe->rd_wait, wait);
	if (filp->f_mode & FMODE_WRITE)
		poll_wait(filp, &pipe->wr_wait, wait);

	unsigned int head = READ_ONCE(pipe->head), tail = READ_ONCE(pipe->tail);
	if (filp->f_mode & FMODE_READ) {
		if (!pipe_empty(head, tail))
			mask |= RD_KEY;
		if (!pipe->writers && filp->f_pipe != pipe->w_counter)
			mask |= EVT_HUP;
	}
	if (filp->f_mode & FMODE_WRITE) {
		if (!pipe_full(head, tail, READ_ONCE(pipe->max_usage)))
			mask |= WR_KEY;
		if (!pipe->readers)
			mask |= EVT_ERR;
	}
	return mask;
}

// Drops one file's hold of an inode's pipe; the last frees it.
void put_pipe_info(struct inode *inode, struct pipe_inode_info *pipe)
{
	bool kill = false;

	spin_lock(&inode->i_lock);
	if (!--pipe->files) {
		inode->i_pipe = nullptr;
		kill = true;
	}
	spin_unlock(&inode->i_lock);
	if (kill)
		free_pipe_info(pipe);
}

int pipe_release(struct inode *inode, struct file *file)
{
	auto *pipe = (struct pipe_inode_info *)file->private_data;

	mutex_lock(&pipe->mutex);
	if (file->f_mode & FMODE_READ)
		pipe->readers--;
	if (file->f_mode & FMODE_WRITE)
		pipe->writers--;
	// Exactly one side gone: the other learns of it.
	if (!pipe->readers != !pipe->writers) {
		__wake_up(&pipe->rd_wait, TASK_INTERRUPTIBLE, 0, (void *)(unsigned long)(RD_KEY | EVT_HUP));
		__wake_up(&pipe->wr_wait, TASK_INTERRUPTIBLE, 0, (void *)(unsigned long)(WR_KEY | EVT_ERR));
		kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
		kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
	}
	mutex_unlock(&pipe->mutex);
	put_pipe_info(inode, pipe);
	return 0;
}

int pipe_fasync(int fd, struct file *filp, int on)
{
	auto *pipe = (struct pipe_inode_info *)filp->private_data;
	int retval = 0;

	mutex_lock(&pipe->mutex);
	if (filp->f_mode & FMODE_READ)
		retval = fasync_helper(fd, filp, on, &pipe->fasync_readers);
	if ((filp->f_mode & FMODE_WRITE) && retval >= 0) {
		retval = fasync_helper(fd, filp, on, &pipe->fasync_writers);
		if (retval < 0 && (filp->f_mode & FMODE_READ))
			fasync_helper(-1, filp, 0, &pipe->fasync_readers);
	}
	mutex_unlock(&pipe->mutex);
	return retval;
}

// Waits for the counter of the other side to move: a partner opened.
// Called and returns with pipe->mutex held; drops it while sleeping.
__no_lock_analysis int wait_for_partner(struct pipe_inode_info *pipe, unsigned int *cnt)
{
	unsigned int cur = *cnt;

	while (cur == *cnt) {
		mutex_unlock(&pipe->mutex);
		wait_interruptible(&pipe->rd_wait, false, [&] { return cur != READ_ONCE(*cnt); });
		mutex_lock(&pipe->mutex);
		if (signal_pending(get_current()))
			break;
	}
	return cur == *cnt ? -ERESTARTSYS : 0;
}

void wake_up_partner(struct pipe_inode_info *pipe) { wake_up_interruptible_all(&pipe->rd_wait); }

} // namespace

extern "C" {

int fifo_open(struct inode *inode, struct file *filp)
{
	struct pipe_inode_info *pipe;
	bool is_pipe = inode->i_sb->s_magic == PIPEFS_MAGIC;
	int ret;

	filp->f_pipe = 0;

	spin_lock(&inode->i_lock);
	if (inode->i_pipe) {
		pipe = (struct pipe_inode_info *)inode->i_pipe;
		pipe->files++;
		spin_unlock(&inode->i_lock);
	} else {
		spin_unlock(&inode->i_lock);
		pipe = alloc_pipe_info();
		if (!pipe)
			return -ENOMEM;
		pipe->files = 1;
		spin_lock(&inode->i_lock);
		if (unlikely(inode->i_pipe)) {
			auto *other = (struct pipe_inode_info *)inode->i_pipe;
			other->files++;
			spin_unlock(&inode->i_lock);
			free_pipe_info(pipe);
			pipe = other;
		} else {
			inode->i_pipe = pipe;
			spin_unlock(&inode->i_lock);
		}
	}
	filp->private_data = pipe;

	mutex_lock(&pipe->mutex);
	stream_open(inode, filp);

	switch (filp->f_mode & (FMODE_READ | FMODE_WRITE)) {
	case FMODE_READ:
		pipe->r_counter++;
		if (pipe->readers++ == 0)
			wake_up_partner(pipe);
		if (!is_pipe && !pipe->writers) {
			if (filp->f_flags & O_NONBLOCK) {
				// No hang-up until a writer has come and gone.
				filp->f_pipe = pipe->w_counter;
			} else if (wait_for_partner(pipe, &pipe->w_counter)) {
				if (!--pipe->readers)
					wake_up_interruptible(&pipe->wr_wait);
				ret = -ERESTARTSYS;
				goto err;
			}
		}
		break;
	case FMODE_WRITE:
		ret = -ENXIO;
		if (!is_pipe && (filp->f_flags & O_NONBLOCK) && !pipe->readers)
			goto err;
		pipe->w_counter++;
		if (!pipe->writers++)
			wake_up_partner(pipe);
		if (!is_pipe && !pipe->readers && wait_for_partner(pipe, &pipe->r_counter)) {
			if (!--pipe->writers)
				wake_up_partner(pipe);
			ret = -ERESTARTSYS;
			goto err;
		}
		break;
	case FMODE_READ | FMODE_WRITE:
		pipe->readers++;
		pipe->writers++;
		pipe->r_counter++;
		pipe->w_counter++;
		if (pipe->readers == 1 || pipe->writers == 1)
			wake_up_partner(pipe);
		break;
	default:
		ret = -EINVAL;
		goto err;
	}
	mutex_unlock(&pipe->mutex);
	return 0;

err:
	mutex_unlock(&pipe->mutex);
	put_pipe_info(inode, pipe);
	return ret;
}

constinit const struct file_operations pipefifo_fops = {
	.read_iter = pipe_read,
	.write_iter = pipe_write,
	.poll = pipe_poll,
	.unlocked_ioctl = pipe_ioctl,
	.open = fifo_open,
	.release = pipe_release,
	.fasync = pipe_fasync,
	.splice_write = iter_file_splice_write,
};

struct pipe_inode_info *get_pipe_info(struct file *file, bool)
{
	if (file->f_op != &pipefifo_fops)
		return nullptr;
	return (struct pipe_inode_info *)file->private_data;
}

unsigned int round_pipe_size(unsigned long size)
{
	if (size > (1UL << 31))
		return 0;
	if (size < PIPE_PAGE)
		return PIPE_PAGE;
	return (unsigned int)(1UL << fls_long(size - 1));
}

int pipe_resize_ring(struct pipe_inode_info *pipe, unsigned int nr_slots)
{
	auto *bufs = (struct pipe_buffer *)kcalloc(nr_slots, sizeof(struct pipe_buffer),
						   GFP_KERNEL_ACCOUNT);
	if (unlikely(!bufs))
		return -ENOMEM;

	spin_lock_irq(&pipe->rd_wait.lock);
	unsigned int head = pipe->head, tail = pipe->tail;
	unsigned int n = pipe_occupancy(head, tail);
	if (nr_slots < n) {
		spin_unlock_irq(&pipe->rd_wait.lock);
		kfree(bufs);
		return -EBUSY;
	}
	// The occupied buffers move, in order, to the start of the new ring.
	if (n > 0) {
		unsigned int mask = pipe->ring_size - 1;
		unsigned int h = head & mask, t = tail & mask;
		if (h > t) {
			memcpy(bufs, pipe->bufs + t, n * sizeof(struct pipe_buffer));
		} else {
			unsigned int tsize = pipe->ring_size - t;
			memcpy(bufs, pipe->bufs + t, tsize * sizeof(struct pipe_buffer));
			memcpy(bufs + tsize, pipe->bufs, h * sizeof(struct pipe_buffer));
		}
	}
	kfree(pipe->bufs);
	pipe->bufs = bufs;
	pipe->tail = 0;
	pipe->head = n;
	pipe->ring_size = nr_slots;
	pipe->max_usage = nr_slots;
	pipe->nr_accounted = nr_slots;
	spin_unlock_irq(&pipe->rd_wait.lock);

	wake_up_interruptible(&pipe->wr_wait);
	return 0;
}

} // extern "C"

namespace {

long pipe_set_size(struct pipe_inode_info *pipe, unsigned int arg)
{
	unsigned int size = round_pipe_size(arg);
	unsigned int nr_slots = size >> PAGE_SHIFT;
	if (!nr_slots)
		return -EINVAL;

	// Growing past the limit needs CAP_SYS_RESOURCE; shrinking is always allowed.
	if (nr_slots > pipe->max_usage && size > READ_ONCE(pipe_max_size) && !capable(CAP_SYS_RESOURCE))
		return -EPERM;

	unsigned long user_bufs = account_pipe_buffers(pipe->user, pipe->nr_accounted, nr_slots);
	long ret;
	if (nr_slots > pipe->max_usage &&
	    (too_many_pipe_buffers_hard(user_bufs) || too_many_pipe_buffers_soft(user_bufs)) &&
	    pipe_is_unprivileged_user()) {
		ret = -EPERM;
		goto out_revert_acct;
	}
	{
		unsigned int old = pipe->nr_accounted;
		ret = pipe_resize_ring(pipe, nr_slots);
		if (ret < 0) {
			account_pipe_buffers(pipe->user, nr_slots, old);
			return ret;
		}
	}
	return (long)pipe->max_usage * PIPE_PAGE;

out_revert_acct:
	account_pipe_buffers(pipe->user, nr_slots, pipe->nr_accounted);
	return ret;
}

} // namespace

extern "C" long pipe_fcntl(struct file *file, unsigned int cmd, unsigned int arg)
{
	struct pipe_inode_info *pipe = get_pipe_info(file, false);
	long ret;

	if (!pipe)
		return -EBADF;
	mutex_lock(&pipe->mutex);
	switch (cmd) {
	case F_SETPIPE_SZ:
		ret = pipe_set_size(pipe, arg);
		break;
	case F_GETPIPE_SZ:
		ret = (long)pipe->max_usage * PIPE_PAGE;
		break;
	default:
		ret = -EINVAL;
		break;
	}
	mutex_unlock(&pipe->mutex);
	return ret;
}

// ---- pipefs and the pipe calls ----

namespace {

char *pipefs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	return dynamic_dname(buffer, buflen, "pipe:[%lu]", d_inode(dentry)->i_ino);
}

constinit const struct dentry_operations pipefs_dentry_operations = {
	.d_dname = pipefs_dname,
};

constinit const struct super_operations pipefs_ops = {
	.statfs = simple_statfs,
};

struct inode *get_pipe_inode(void)
{
	struct inode *inode = new_inode_pseudo(pipe_mnt->mnt_sb);
	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();

	struct pipe_inode_info *pipe = alloc_pipe_info();
	if (!pipe) {
		iput(inode);
		return nullptr;
	}
	inode->i_pipe = pipe;
	pipe->files = 2;
	pipe->readers = pipe->writers = 1;
	inode->i_fop = &pipefifo_fops;

	// Never put on a dirty list: the dirty bits keep writeback away from it.
	inode->i_state = I_DIRTY;
	inode->i_mode = S_IFIFO | 0600;
	inode->i_uid = current_cred()->fsuid;
	inode->i_gid = current_cred()->fsgid;
	struct timespec64 now = current_time(inode);
	inode_set_atime_to_ts(inode, now);
	inode_set_mtime_to_ts(inode, now);
	inode_set_ctime_to_ts(inode, now);
	return inode;
}

} // namespace

extern "C" {

int pipefs_init_fs_context(struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = init_pseudo(fc, PIPEFS_MAGIC);
	if (!ctx)
		return -ENOMEM;
	ctx->ops = &pipefs_ops;
	ctx->dops = &pipefs_dentry_operations;
	return 0;
}

static struct file_system_type pipe_fs_type = {
	.name = "pipefs",
	.init_fs_context = pipefs_init_fs_context,
	.kill_sb = kill_anon_super,
};

int create_pipe_files(struct file **res, int flags)
{
	struct inode *inode = get_pipe_inode();
	if (!inode)
		return -ENFILE;

	if (flags & O_EXCL) {
		// Notification pipes are not part of this system.
		free_pipe_info((struct pipe_inode_info *)inode->i_pipe);
		inode->i_pipe = nullptr;
		iput(inode);
		return -ENOPKG;
	}

	struct file *f = alloc_file_pseudo(inode, pipe_mnt, "", O_WRONLY | (flags & (O_NONBLOCK | O_DIRECT)),
					   &pipefifo_fops);
	if (IS_ERR(f)) {
		free_pipe_info((struct pipe_inode_info *)inode->i_pipe);
		inode->i_pipe = nullptr;
		iput(inode);
		return (int)PTR_ERR(f);
	}
	f->private_data = inode->i_pipe;
	f->f_pipe = 0;

	res[0] = alloc_file_clone(f, O_RDONLY | (flags & O_NONBLOCK), &pipefifo_fops);
	if (IS_ERR(res[0])) {
		put_pipe_info(inode, (struct pipe_inode_info *)inode->i_pipe);
		fput(f);
		return (int)PTR_ERR(res[0]);
	}
	res[0]->private_data = inode->i_pipe;
	res[0]->f_pipe = 0;
	res[1] = f;
	stream_open(inode, res[0]);
	stream_open(inode, res[1]);
	return 0;
}

} // extern "C"

namespace {

int __do_pipe_flags(int *fd, struct file **files, int flags)
{
	if (flags & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT | O_EXCL))
		return -EINVAL;
	int error = create_pipe_files(files, flags);
	if (error)
		return error;

	error = get_unused_fd_flags((unsigned int)flags);
	if (error < 0)
		goto err_read_pipe;
	fd[0] = error;
	error = get_unused_fd_flags((unsigned int)flags);
	if (error < 0)
		goto err_fdr;
	fd[1] = error;
	files[0]->f_mode |= FMODE_NOWAIT;
	files[1]->f_mode |= FMODE_NOWAIT;
	return 0;

err_fdr:
	put_unused_fd((unsigned int)fd[0]);
err_read_pipe:
	fput(files[0]);
	fput(files[1]);
	return error;
}

int do_pipe2(int *fildes, int flags)
{
	struct file *files[2];
	int fd[2];
	int error = __do_pipe_flags(fd, files, flags);
	if (error)
		return error;
	if (unlikely(copy_to_user(fildes, fd, sizeof(fd)))) {
		fput(files[0]);
		fput(files[1]);
		put_unused_fd((unsigned int)fd[0]);
		put_unused_fd((unsigned int)fd[1]);
		return -EFAULT;
	}
	fd_install((unsigned int)fd[0], files[0]);
	fd_install((unsigned int)fd[1], files[1]);
	return 0;
}

} // namespace

extern "C" {

int do_pipe_flags(int *fd, int flags)
{
	struct file *files[2];
	int error = __do_pipe_flags(fd, files, flags);
	if (!error) {
		fd_install((unsigned int)fd[0], files[0]);
		fd_install((unsigned int)fd[1], files[1]);
	}
	return error;
}

SYSCALL_DEFINE2(pipe2, int *, fildes, int, flags) { return do_pipe2(fildes, flags); }
SYSCALL_DEFINE1(pipe, int *, fildes) { return do_pipe2(fildes, 0); }

} // extern "C"

// ---- Limits ----

namespace {

int proc_dopipe_max_size(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			 loff_t *ppos)
{
	if (!write)
		return proc_douintvec(table, write, buffer, lenp, ppos);
	unsigned long val = 0;
	struct ctl_table t = *table;
	t.data = &val;
	t.maxlen = sizeof(val);
	int ret = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
	if (ret)
		return ret;
	unsigned int size = round_pipe_size(val);
	if (!size)
		return -EINVAL;
	WRITE_ONCE(pipe_max_size, size);
	return 0;
}

constinit const struct ctl_table fs_pipe_sysctls[] = {
	{ .procname = "pipe-max-size", .data = &pipe_max_size, .maxlen = sizeof(pipe_max_size),
	  .mode = 0644, .proc_handler = proc_dopipe_max_size },
	{ .procname = "pipe-user-pages-hard", .data = &pipe_user_pages_hard,
	  .maxlen = sizeof(pipe_user_pages_hard), .mode = 0644, .proc_handler = proc_doulongvec_minmax },
	{ .procname = "pipe-user-pages-soft", .data = &pipe_user_pages_soft,
	  .maxlen = sizeof(pipe_user_pages_soft), .mode = 0644, .proc_handler = proc_doulongvec_minmax },
};

} // namespace

extern "C" int init_pipe_fs(void)
{
	int err = register_filesystem(&pipe_fs_type);
	if (err)
		return err;
	pipe_mnt = kern_mount(&pipe_fs_type);
	if (IS_ERR(pipe_mnt)) {
		err = (int)PTR_ERR(pipe_mnt);
		pipe_mnt = nullptr;
		unregister_filesystem(&pipe_fs_type);
		pr_err("cannot mount pipefs: %d\n", err);
		return err;
	}
	register_sysctl_init("fs", fs_pipe_sysctls);
	return 0;
}

fs_initcall(init_pipe_fs);
