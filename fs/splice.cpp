// Splicing: moving data between files and pipes by passing page references through the pipe
// ring. The generic read side copies through read_iter into fresh pages; the generic write
// side hands the pipe's pages to write_iter as one vector; pipe-to-pipe moves and tee pass
// buffers without copying; file-to-file transfers (sendfile, copy_file_range) go through a
// private pipe that no other task sees.
#define pr_fmt(fmt) "splice: " fmt
#include <orvex/splice.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fcntl.h>
#include <orvex/file.h>
#include <orvex/mm.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>

extern "C" int send_sig(int sig, struct task_struct *p, int priv);

namespace {

constexpr unsigned int PIPE_PAGE = 4096;
constexpr unsigned int SPLICE_F_ALL = SPLICE_F_MOVE | SPLICE_F_NONBLOCK | SPLICE_F_MORE | SPLICE_F_GIFT;
constexpr int READ = 0, WRITE = 1;
constexpr unsigned long RD_KEY = 0x41, WR_KEY = 0x104;

inline void put_page(struct page *page) { folio_put(page_folio(page)); }

inline void bvec_set_page(struct bio_vec *bv, struct page *page, unsigned int len, unsigned int offset)
{
	bv->bv_page = page;
	bv->bv_len = len;
	bv->bv_offset = offset;
}

inline void wakeup_pipe_readers(struct pipe_inode_info *pipe)
{
	if (!pipe->files)
		return;
	__wake_up_sync_key(&pipe->rd_wait, TASK_INTERRUPTIBLE, (void *)RD_KEY);
	kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
}

inline void wakeup_pipe_writers(struct pipe_inode_info *pipe)
{
	if (!pipe->files)
		return;
	__wake_up_sync_key(&pipe->wr_wait, TASK_INTERRUPTIBLE, (void *)WR_KEY);
	kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
}

inline void sigpipe() { send_sig(SIGPIPE, get_current(), 0); }

void warn_unsupported(struct file *file, const char *op)
{
	pr_debug("splice %s not supported for file %pD4 (pid: %d comm: %.20s)\n", op, file,
		 get_current()->pid, get_current()->comm);
}

// The pipe lock is held; the pipe's readers may be gone.
int splice_from_pipe_next(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
	if (signal_pending(get_current()))
		return -ERESTARTSYS;
repeat:
	while (pipe_is_empty(pipe)) {
		if (!pipe->writers)
			return 0;
		if (sd->num_spliced)
			return 0;
		if (sd->flags & SPLICE_F_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(get_current()))
			return -ERESTARTSYS;
		if (sd->need_wakeup) {
			wakeup_pipe_writers(pipe);
			sd->need_wakeup = false;
		}
		pipe_wait_readable(pipe);
	}
	struct pipe_buffer *buf = pipe_buf(pipe, pipe->tail);
	if (unlikely(!buf->len)) {
		pipe_buf_release(pipe, buf);
		pipe->tail++;
		goto repeat;
	}
	return 1;
}

// Pipe-to-pipe: the input has data or no writers.
int ipipe_prep(struct pipe_inode_info *pipe, unsigned int flags)
{
	if (!pipe_is_empty(pipe))
		return 0;
	int ret = 0;
	pipe_lock(pipe);
	while (pipe_is_empty(pipe)) {
		if (signal_pending(get_current())) {
			ret = -ERESTARTSYS;
			break;
		}
		if (!pipe->writers)
			break;
		if (flags & SPLICE_F_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		pipe_wait_readable(pipe);
	}
	pipe_unlock(pipe);
	return ret;
}

int opipe_prep(struct pipe_inode_info *pipe, unsigned int flags)
{
	if (!pipe_is_full(pipe))
		return 0;
	int ret = 0;
	pipe_lock(pipe);
	while (pipe_is_full(pipe)) {
		if (!pipe->readers) {
			sigpipe();
			ret = -EPIPE;
			break;
		}
		if (flags & SPLICE_F_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		if (signal_pending(get_current())) {
			ret = -ERESTARTSYS;
			break;
		}
		pipe_wait_writable(pipe);
	}
	pipe_unlock(pipe);
	return ret;
}

long splice_pipe_to_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len,
			 unsigned int flags)
{
	long ret = 0;
	bool input_wakeup = false;

retry:
	ret = ipipe_prep(ipipe, flags);
	if (ret)
		return ret;
	ret = opipe_prep(opipe, flags);
	if (ret)
		return ret;

	pipe_double_lock(ipipe, opipe);
	for (;;) {
		if (!opipe->readers) {
			sigpipe();
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (pipe_is_empty(ipipe) && !ipipe->writers)
			break;
		if (pipe_is_empty(ipipe) || pipe_is_full(opipe)) {
			if (ret)
				break;
			if (flags & SPLICE_F_NONBLOCK) {
				ret = -EAGAIN;
				break;
			}
			pipe_unlock(ipipe);
			pipe_unlock(opipe);
			goto retry;
		}
		struct pipe_buffer *ibuf = pipe_buf(ipipe, ipipe->tail);
		struct pipe_buffer *obuf = pipe_buf(opipe, opipe->head);
		if (len >= ibuf->len) {
			// The whole buffer moves.
			*obuf = *ibuf;
			ibuf->ops = nullptr;
			ipipe->tail++;
			opipe->head++;
			input_wakeup = true;
		} else {
			if (!pipe_buf_get(ipipe, ibuf)) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			*obuf = *ibuf;
			obuf->flags &= ~(PIPE_BUF_FLAG_GIFT | PIPE_BUF_FLAG_CAN_MERGE);
			obuf->len = (unsigned int)len;
			ibuf->offset += (unsigned int)len;
			ibuf->len -= (unsigned int)len;
			opipe->head++;
		}
		ret += obuf->len;
		len -= obuf->len;
		if (!len)
			break;
	}
	pipe_unlock(ipipe);
	pipe_unlock(opipe);
	if (ret > 0)
		wakeup_pipe_readers(opipe);
	if (input_wakeup)
		wakeup_pipe_writers(ipipe);
	return ret;
}

long splice_file_to_pipe(struct file *in, struct pipe_inode_info *opipe, loff_t *offset, size_t len,
			 unsigned int flags)
{
	pipe_lock(opipe);
	long ret = wait_for_space(opipe, flags);
	if (!ret)
		ret = do_splice_read(in, offset, opipe, len, flags);
	pipe_unlock(opipe);
	if (ret > 0)
		wakeup_pipe_readers(opipe);
	return ret;
}

// The private pipe of a direct splice: no files, so it is never locked or woken.
struct pipe_inode_info *alloc_private_pipe()
{
	struct pipe_inode_info *pipe = alloc_pipe_info();
	if (pipe) {
		pipe->readers = 1;
		pipe->files = 0;
	}
	return pipe;
}

long direct_splice_actor(struct pipe_inode_info *pipe, struct splice_desc *sd, bool freeze)
{
	struct file *file = sd->u.file;
	if (!file->f_op->splice_write) {
		warn_unsupported(file, "write");
		return -EINVAL;
	}
	bool reg = S_ISREG(file_inode(file)->i_mode);
	if (freeze && reg)
		sb_start_write(file_inode(file)->i_sb);
	long ret = file->f_op->splice_write(pipe, file, sd->opos, sd->total_len, sd->flags);
	if (freeze && reg)
		sb_end_write(file_inode(file)->i_sb);
	return ret;
}

long splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
		   unsigned int flags, bool freeze)
{
	if (!(out->f_mode & FMODE_WRITE))
		return -EBADF;
	if (unlikely(out->f_flags & O_APPEND))
		return -EINVAL;
	if (!(in->f_mode & FMODE_LSEEK))
		return -EINVAL;

	struct pipe_inode_info *pipe = alloc_private_pipe();
	if (!pipe)
		return -ENOMEM;

	struct splice_desc sd = {};
	sd.total_len = len;
	sd.flags = flags & ~SPLICE_F_NONBLOCK;
	sd.u.file = out;
	sd.pos = *ppos;
	sd.opos = opos;

	bool more = flags & SPLICE_F_MORE;
	sd.flags |= SPLICE_F_MORE;
	long ret = 0, bytes = 0;
	size_t left = len;
	while (left) {
		loff_t pos = sd.pos, prev_pos = pos;
		ret = do_splice_read(in, &pos, pipe, left, flags);
		if (unlikely(ret <= 0))
			goto read_failure;
		size_t read_len = (size_t)ret;
		sd.total_len = read_len;
		if (read_len >= left && !more)
			sd.flags &= ~SPLICE_F_MORE;
		ret = direct_splice_actor(pipe, &sd, freeze);
		if (unlikely(ret <= 0)) {
			sd.pos = prev_pos;
			goto out_release;
		}
		bytes += ret;
		left -= (size_t)ret;
		sd.pos = pos;
		if (ret < (long)read_len) {
			sd.pos = prev_pos + ret;
			goto out_release;
		}
	}
done:
	free_pipe_info(pipe);
	if (bytes > 0)
		*ppos = sd.pos;
	return bytes ? bytes : ret;

read_failure:
	if (ret == 0 && bytes && !more && left && out->f_op->splice_eof)
		out->f_op->splice_eof(out);
out_release:
	// Whatever is left in the private pipe is released with it.
	goto done;
}

} // namespace

extern "C" {

ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd)
{
	unsigned int spd_pages = (unsigned int)spd->nr_pages;
	ssize_t ret = 0;
	int page_nr = 0;

	if (!spd_pages)
		return 0;
	if (unlikely(!pipe->readers)) {
		sigpipe();
		ret = -EPIPE;
		goto out;
	}
	while (!pipe_is_full(pipe)) {
		struct pipe_buffer *buf = pipe_buf(pipe, pipe->head);
		buf->page = spd->pages[page_nr];
		buf->offset = spd->partial[page_nr].offset;
		buf->len = spd->partial[page_nr].len;
		buf->private_ = spd->partial[page_nr].private_;
		buf->ops = spd->ops;
		buf->flags = 0;
		pipe->head++;
		page_nr++;
		ret += buf->len;
		if (!--spd->nr_pages)
			break;
	}
	if (!ret)
		ret = -EAGAIN;
out:
	while (page_nr < (int)spd_pages)
		spd->spd_release(spd, (unsigned int)page_nr++);
	return ret;
}

ssize_t add_to_pipe(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	if (unlikely(!pipe->readers)) {
		sigpipe();
		pipe_buf_release(pipe, buf);
		return -EPIPE;
	}
	if (pipe_is_full(pipe)) {
		pipe_buf_release(pipe, buf);
		return -EAGAIN;
	}
	*pipe_buf(pipe, pipe->head) = *buf;
	pipe->head++;
	return buf->len;
}

int wait_for_space(struct pipe_inode_info *pipe, unsigned int flags)
{
	for (;;) {
		if (unlikely(!pipe->readers)) {
			sigpipe();
			return -EPIPE;
		}
		if (!pipe_is_full(pipe))
			return 0;
		if (flags & SPLICE_F_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(get_current()))
			return -ERESTARTSYS;
		pipe_wait_writable(pipe);
	}
}

ssize_t copy_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			 unsigned int)
{
	unsigned int used = pipe_occupancy(pipe->head, pipe->tail);
	unsigned int npages = used < pipe->max_usage ? pipe->max_usage - used : 0;
	len = min(len, (size_t)npages * PIPE_PAGE);
	npages = (unsigned int)((len + PIPE_PAGE - 1) / PIPE_PAGE);
	if (!npages)
		return 0;

	auto *bv = (struct bio_vec *)kcalloc(npages, sizeof(struct bio_vec), GFP_KERNEL);
	auto *pages = (struct page **)kcalloc(npages, sizeof(struct page *), GFP_KERNEL);
	if (!bv || !pages) {
		kfree(bv);
		kfree(pages);
		return -ENOMEM;
	}
	unsigned int got = 0;
	for (; got < npages; got++) {
		pages[got] = alloc_page(GFP_USER);
		if (!pages[got])
			break;
	}
	ssize_t ret;
	if (!got) {
		ret = -ENOMEM;
		goto out;
	}
	len = min(len, (size_t)got * PIPE_PAGE);
	{
		size_t rem = len;
		for (unsigned int i = 0; i < got; i++) {
			size_t chunk = min(rem, (size_t)PIPE_PAGE);
			bvec_set_page(&bv[i], pages[i], (unsigned int)chunk, 0);
			rem -= chunk;
		}
		struct iov_iter to;
		iov_iter_bvec(&to, ITER_DEST, bv, got, len);
		struct kiocb kiocb;
		init_sync_kiocb(&kiocb, in);
		kiocb.ki_pos = *ppos;
		ret = in->f_op->read_iter(&kiocb, &to);
		if (ret > 0)
			*ppos = kiocb.ki_pos;
	}
	{
		// The pages the read filled go into the ring; the rest are freed.
		size_t rem = ret > 0 ? (size_t)ret : 0;
		unsigned int used_pages = (unsigned int)((rem + PIPE_PAGE - 1) / PIPE_PAGE);
		for (unsigned int i = 0; i < got; i++) {
			if (i >= used_pages) {
				put_page(pages[i]);
				continue;
			}
			struct pipe_buffer *buf = pipe_buf(pipe, pipe->head);
			*buf = {};
			buf->page = pages[i];
			buf->ops = &default_pipe_buf_ops;
			buf->len = (unsigned int)min(rem, (size_t)PIPE_PAGE);
			rem -= buf->len;
			pipe->head++;
		}
	}
	// Nothing could be put in the pipe.
	if (ret == -EFAULT)
		ret = -EAGAIN;
out:
	kfree(bv);
	kfree(pages);
	return ret;
}

long do_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
		    unsigned int flags)
{
	if (unlikely(!(in->f_mode & FMODE_READ)))
		return -EBADF;
	if (!len)
		return 0;
	unsigned int used = pipe_occupancy(pipe->head, pipe->tail);
	unsigned int p_space = used < pipe->max_usage ? pipe->max_usage - used : 0;
	len = min(len, (size_t)p_space * PIPE_PAGE);
	len = min(len, MAX_RW_COUNT);
	if (unlikely(!in->f_op->splice_read)) {
		warn_unsupported(in, "read");
		return -EINVAL;
	}
	if ((in->f_flags & O_DIRECT) || (file_inode(in)->i_flags & S_DAX))
		return copy_splice_read(in, ppos, pipe, len, flags);
	return in->f_op->splice_read(in, ppos, pipe, len, flags);
}

long vfs_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
		     unsigned int flags)
{
	int ret = rw_verify_area(READ, in, ppos, len);
	if (unlikely(ret < 0))
		return ret;
	return do_splice_read(in, ppos, pipe, len, flags);
}

ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor)
{
	int ret;

	sd->num_spliced = 0;
	sd->need_wakeup = false;
	for (;;) {
		cond_resched();
		ret = splice_from_pipe_next(pipe, sd);
		if (ret <= 0)
			break;
		while (!pipe_is_empty(pipe)) {
			struct pipe_buffer *buf = pipe_buf(pipe, pipe->tail);
			sd->len = (unsigned int)min((size_t)buf->len, sd->total_len);
			ret = pipe_buf_confirm(pipe, buf);
			if (unlikely(ret)) {
				if (ret == -ENODATA)
					ret = 0;
				goto out;
			}
			ret = actor(pipe, buf, sd);
			if (ret <= 0)
				goto out;
			buf->offset += (unsigned int)ret;
			buf->len -= (unsigned int)ret;
			sd->num_spliced += (size_t)ret;
			sd->len -= (unsigned int)ret;
			sd->pos += ret;
			sd->total_len -= (size_t)ret;
			if (!buf->len) {
				pipe_buf_release(pipe, buf);
				pipe->tail++;
				if (pipe->files)
					sd->need_wakeup = true;
			}
			if (!sd->total_len)
				goto out;
		}
	}
out:
	if (sd->need_wakeup)
		wakeup_pipe_writers(pipe);
	return sd->num_spliced ? (ssize_t)sd->num_spliced : ret;
}

ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			 unsigned int flags, splice_actor *actor)
{
	struct splice_desc sd = {};
	sd.total_len = len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.file = out;
	pipe_lock(pipe);
	ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
	pipe_unlock(pipe);
	return ret;
}

ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
			       size_t len, unsigned int flags)
{
	struct splice_desc sd = {};
	sd.total_len = len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.file = out;
	unsigned int nbufs = pipe->max_usage;
	ssize_t ret = 0;

	if (!out->f_op->write_iter)
		return -EINVAL;
	auto *array = (struct bio_vec *)kcalloc(nbufs, sizeof(struct bio_vec), GFP_KERNEL);
	if (unlikely(!array))
		return -ENOMEM;

	pipe_lock(pipe);
	while (sd.total_len) {
		ret = splice_from_pipe_next(pipe, &sd);
		if (ret <= 0)
			break;
		if (unlikely(nbufs < pipe->max_usage)) {
			kfree(array);
			nbufs = pipe->max_usage;
			array = (struct bio_vec *)kcalloc(nbufs, sizeof(struct bio_vec), GFP_KERNEL);
			if (!array) {
				ret = -ENOMEM;
				break;
			}
		}

		// Gather what the pipe holds, up to what is wanted.
		size_t left = sd.total_len;
		unsigned int n = 0;
		for (unsigned int tail = pipe->tail; left && tail != pipe->head && n < nbufs; tail++) {
			struct pipe_buffer *buf = pipe_buf(pipe, tail);
			if (!buf->len)
				continue;
			ret = pipe_buf_confirm(pipe, buf);
			if (unlikely(ret)) {
				if (ret == -ENODATA)
					ret = 0;
				goto done;
			}
			size_t this_len = min((size_t)buf->len, left);
			bvec_set_page(&array[n], buf->page, (unsigned int)this_len, buf->offset);
			left -= this_len;
			n++;
		}

		struct iov_iter from;
		iov_iter_bvec(&from, ITER_SOURCE, array, n, sd.total_len - left);
		struct kiocb kiocb;
		init_sync_kiocb(&kiocb, out);
		kiocb.ki_pos = sd.pos;
		ret = out->f_op->write_iter(&kiocb, &from);
		sd.pos = kiocb.ki_pos;
		if (ret <= 0)
			break;
		if ((size_t)ret > sd.total_len - left)
			pr_warn("Splice Exceeded! ret=%zd tot=%zu left=%zu\n", ret, sd.total_len, left);

		sd.num_spliced += (size_t)ret;
		sd.total_len -= (size_t)ret;
		*ppos = sd.pos;

		// Consume what was written.
		size_t done_bytes = (size_t)ret;
		for (unsigned int tail = pipe->tail; tail != pipe->head; tail++) {
			struct pipe_buffer *buf = pipe_buf(pipe, tail);
			if (done_bytes >= buf->len) {
				done_bytes -= buf->len;
				buf->len = 0;
				pipe_buf_release(pipe, buf);
				pipe->tail = tail + 1;
				if (pipe->files)
					sd.need_wakeup = true;
			} else {
				buf->offset += (unsigned int)done_bytes;
				buf->len -= (unsigned int)done_bytes;
				break;
			}
		}
	}
done:
	kfree(array);
	if (sd.need_wakeup)
		wakeup_pipe_writers(pipe);
	pipe_unlock(pipe);
	return sd.num_spliced ? (ssize_t)sd.num_spliced : ret;
}

long do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
		      unsigned int flags)
{
	return splice_direct(in, ppos, out, opos, len, flags, true);
}

long splice_file_range(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len)
{
	return splice_direct(in, ppos, out, opos, min(len, MAX_RW_COUNT), 0, false);
}

long do_splice(struct file *in, loff_t *off_in, struct file *out, loff_t *off_out, size_t len,
	       unsigned int flags)
{
	if (unlikely(!(in->f_mode & FMODE_READ) || !(out->f_mode & FMODE_WRITE)))
		return -EBADF;

	struct pipe_inode_info *ipipe = get_pipe_info(in, true);
	struct pipe_inode_info *opipe = get_pipe_info(out, true);
	loff_t offset;
	long ret;

	if (ipipe && opipe) {
		if (off_in || off_out)
			return -ESPIPE;
		if (ipipe == opipe)
			return -EINVAL;
		if ((in->f_flags | out->f_flags) & O_NONBLOCK)
			flags |= SPLICE_F_NONBLOCK;
		ret = splice_pipe_to_pipe(ipipe, opipe, len, flags);
	} else if (ipipe) {
		if (off_in)
			return -ESPIPE;
		if (off_out) {
			if (!(out->f_mode & FMODE_PWRITE))
				return -EINVAL;
			offset = *off_out;
		} else {
			offset = out->f_pos;
		}
		if (unlikely(out->f_flags & O_APPEND))
			return -EINVAL;
		ret = rw_verify_area(WRITE, out, &offset, len);
		if (unlikely(ret < 0))
			return ret;
		if (in->f_flags & O_NONBLOCK)
			flags |= SPLICE_F_NONBLOCK;
		if (!out->f_op->splice_write) {
			warn_unsupported(out, "write");
			return -EINVAL;
		}
		bool reg = S_ISREG(file_inode(out)->i_mode);
		if (reg)
			sb_start_write(file_inode(out)->i_sb);
		ret = out->f_op->splice_write(ipipe, out, &offset, len, flags);
		if (reg)
			sb_end_write(file_inode(out)->i_sb);
		if (!off_out)
			out->f_pos = offset;
		else
			*off_out = offset;
	} else if (opipe) {
		if (off_out)
			return -ESPIPE;
		if (off_in) {
			if (!(in->f_mode & FMODE_PREAD))
				return -EINVAL;
			offset = *off_in;
		} else {
			offset = in->f_pos;
		}
		ret = rw_verify_area(READ, in, &offset, len);
		if (unlikely(ret < 0))
			return ret;
		if (out->f_flags & O_NONBLOCK)
			flags |= SPLICE_F_NONBLOCK;
		ret = splice_file_to_pipe(in, opipe, &offset, len, flags);
		if (!off_in)
			in->f_pos = offset;
		else
			*off_in = offset;
	} else {
		ret = -EINVAL;
	}
	return ret;
}

long do_tee(struct file *in, struct file *out, size_t len, unsigned int flags)
{
	struct pipe_inode_info *ipipe = get_pipe_info(in, true);
	struct pipe_inode_info *opipe = get_pipe_info(out, true);
	long ret = -EINVAL;

	if (unlikely(!(in->f_mode & FMODE_READ) || !(out->f_mode & FMODE_WRITE)))
		return -EBADF;
	if (!ipipe || !opipe || ipipe == opipe)
		return -EINVAL;
	if ((in->f_flags | out->f_flags) & O_NONBLOCK)
		flags |= SPLICE_F_NONBLOCK;
	ret = ipipe_prep(ipipe, flags);
	if (ret)
		return ret;
	ret = opipe_prep(opipe, flags);
	if (ret)
		return ret;

	pipe_double_lock(ipipe, opipe);
	ret = 0;
	for (unsigned int i_tail = ipipe->tail; len;) {
		if (!opipe->readers) {
			sigpipe();
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (i_tail == ipipe->head || pipe_is_full(opipe))
			break;
		struct pipe_buffer *ibuf = pipe_buf(ipipe, i_tail);
		if (!pipe_buf_get(ipipe, ibuf)) {
			if (!ret)
				ret = -EFAULT;
			break;
		}
		struct pipe_buffer *obuf = pipe_buf(opipe, opipe->head);
		*obuf = *ibuf;
		obuf->flags &= ~(PIPE_BUF_FLAG_GIFT | PIPE_BUF_FLAG_CAN_MERGE);
		if (obuf->len > len)
			obuf->len = (unsigned int)len;
		opipe->head++;
		ret += obuf->len;
		len -= obuf->len;
		i_tail++;
	}
	pipe_unlock(ipipe);
	pipe_unlock(opipe);
	if (ret > 0)
		wakeup_pipe_readers(opipe);
	return ret;
}

SYSCALL_DEFINE6(splice, int, fd_in, loff_t *, off_in, int, fd_out, loff_t *, off_out, size_t, len,
		unsigned int, flags)
{
	if (unlikely(!len))
		return 0;
	if (unlikely(flags & ~SPLICE_F_ALL))
		return -EINVAL;
	fd_pair fds(fd_in, fd_out);
	if (!fds.ok())
		return -EBADF;

	struct file *fin = fds.in.file(), *fout = fds.out.file();
	if ((get_pipe_info(fin, true) && off_in) || (get_pipe_info(fout, true) && off_out))
		return -ESPIPE;
	loff_t oin = 0, oout = 0;
	if (off_in && copy_from_user(&oin, user_ptr<const void>((unsigned long)off_in), sizeof(oin)))
		return -EFAULT;
	if (off_out && copy_from_user(&oout, user_ptr<const void>((unsigned long)off_out), sizeof(oout)))
		return -EFAULT;
	long ret = do_splice(fin, off_in ? &oin : nullptr, fout, off_out ? &oout : nullptr, len, flags);
	if (ret < 0)
		return ret;
	if (off_in && copy_to_user(user_ptr<void>((unsigned long)off_in), &oin, sizeof(oin)))
		return -EFAULT;
	if (off_out && copy_to_user(user_ptr<void>((unsigned long)off_out), &oout, sizeof(oout)))
		return -EFAULT;
	return ret;
}

SYSCALL_DEFINE4(tee, int, fdin, int, fdout, size_t, len, unsigned int, flags)
{
	if (unlikely(flags & ~SPLICE_F_ALL))
		return -EINVAL;
	if (unlikely(!len))
		return 0;
	fd_pair fds(fdin, fdout);
	if (!fds.ok())
		return -EBADF;
	return do_tee(fds.in.file(), fds.out.file(), len, flags);
}

long do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max)
{
	struct fd in = fdget((unsigned int)in_fd);
	if (fd_empty(in))
		return -EBADF;
	fd_guard gin(in);
	struct file *fin = gin.file();
	if (!(fin->f_mode & FMODE_READ))
		return -EBADF;
	loff_t pos;
	if (!ppos) {
		pos = fin->f_pos;
	} else {
		pos = *ppos;
		if (!(fin->f_mode & FMODE_PREAD))
			return -ESPIPE;
	}
	long retval = rw_verify_area(READ, fin, &pos, count);
	if (retval < 0)
		return retval;
	count = min(count, MAX_RW_COUNT);

	struct fd out = fdget((unsigned int)out_fd);
	if (fd_empty(out))
		return -EBADF;
	fd_guard gout(out);
	struct file *fout = gout.file();
	if (!(fout->f_mode & FMODE_WRITE))
		return -EBADF;
	struct inode *in_inode = file_inode(fin), *out_inode = file_inode(fout);
	loff_t out_pos = fout->f_pos;

	if (!max)
		max = min(in_inode->i_sb->s_maxbytes, out_inode->i_sb->s_maxbytes);
	if (unlikely(pos + (loff_t)count > max)) {
		if (pos >= max)
			return -EOVERFLOW;
		count = (size_t)(max - pos);
	}

	struct pipe_inode_info *opipe = get_pipe_info(fout, true);
	if (opipe) {
		unsigned int fl = (fout->f_flags & O_NONBLOCK) ? SPLICE_F_NONBLOCK : 0;
		retval = splice_file_to_pipe(fin, opipe, &pos, count, fl);
	} else {
		retval = rw_verify_area(WRITE, fout, &out_pos, count);
		if (unlikely(retval < 0))
			goto fput;
		retval = do_splice_direct(fin, &pos, fout, &out_pos, count, 0);
	}
	if (retval > 0) {
		get_current()->ioac.rchar += (u64)retval;
		get_current()->ioac.wchar += (u64)retval;
		fout->f_pos = out_pos;
		if (ppos)
			*ppos = pos;
		else
			fin->f_pos = pos;
	}
fput:
	get_current()->ioac.syscr++;
	get_current()->ioac.syscw++;
	if (pos > max)
		retval = -EOVERFLOW;
	return retval;
}

// User pages in a pipe: stolen only when their owner gave them away with SPLICE_F_GIFT.
void page_cache_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	put_page(buf->page);
	buf->flags &= ~PIPE_BUF_FLAG_LRU;
}

bool user_page_pipe_buf_try_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	if (!(buf->flags & PIPE_BUF_FLAG_GIFT))
		return false;
	buf->flags |= PIPE_BUF_FLAG_LRU;
	return generic_pipe_buf_try_steal(pipe, buf);
}

constinit const struct pipe_buf_operations user_page_pipe_buf_ops = {
	.confirm = nullptr,
	.release = page_cache_pipe_buf_release,
	.try_steal = user_page_pipe_buf_try_steal,
	.get = generic_pipe_buf_get,
};

// vmsplice's read actor: the buffer's bytes into the user iterator kept in the descriptor.
int pipe_to_user(struct pipe_inode_info *, struct pipe_buffer *buf, struct splice_desc *sd)
{
	size_t n = copy_page_to_iter(buf->page, buf->offset, sd->len, (struct iov_iter *)sd->u.data);
	return n == sd->len ? (int)n : -EFAULT;
}

// The iterator's user pages into the pipe, one buffer per page, referenced and not copied.
// The pipe lock is held. Returns the bytes placed, or the error when none were.
static ssize_t iter_to_pipe(struct iov_iter *from, struct pipe_inode_info *pipe, unsigned int buf_flags)
{
	struct pipe_buffer buf = {};
	buf.ops = &user_page_pipe_buf_ops;
	buf.flags = buf_flags;
	size_t total = 0;
	ssize_t ret = 0;

	while (iov_iter_count(from)) {
		struct page *pages[16];
		size_t start;
		ssize_t left = iov_iter_get_pages2(from, pages, ~0UL, 16, &start);
		if (left <= 0) {
			ret = left;
			break;
		}
		int n = (int)((left + start + PAGE_SIZE - 1) / PAGE_SIZE);
		for (int i = 0; i < n; i++) {
			size_t size = min((size_t)left, PAGE_SIZE - start);
			buf.page = pages[i];
			buf.offset = (unsigned int)start;
			buf.len = (unsigned int)size;
			ret = add_to_pipe(pipe, &buf); // releases the page on failure
			if (unlikely(ret < 0)) {
				iov_iter_revert(from, (size_t)left);
				while (++i < n)
					put_page(pages[i]);
				return total ? (ssize_t)total : ret;
			}
			total += (size_t)ret;
			left -= (ssize_t)size;
			start = 0;
		}
	}
	return total ? (ssize_t)total : ret;
}

long vmsplice_to_pipe(struct file *file, struct iov_iter *iter, unsigned int flags)
{
	struct pipe_inode_info *pipe = get_pipe_info(file, true);
	if (!pipe)
		return -EBADF;
	file->f_mode &= ~FMODE_NOWAIT;
	pipe_lock(pipe);
	long ret = wait_for_space(pipe, flags);
	if (!ret)
		ret = iter_to_pipe(iter, pipe, (flags & SPLICE_F_GIFT) ? PIPE_BUF_FLAG_GIFT : 0);
	pipe_unlock(pipe);
	if (ret > 0)
		wakeup_pipe_readers(pipe);
	return ret;
}

// The pipe's bytes out to user memory, as a read would copy them.
static long vmsplice_to_user(struct file *file, struct iov_iter *iter, unsigned int flags)
{
	struct pipe_inode_info *pipe = get_pipe_info(file, true);
	if (!pipe)
		return -EBADF;
	file->f_mode &= ~FMODE_NOWAIT;
	struct splice_desc sd = {};
	sd.total_len = iov_iter_count(iter);
	sd.flags = flags;
	sd.u.data = iter;
	pipe_lock(pipe);
	long ret = __splice_from_pipe(pipe, &sd, pipe_to_user);
	pipe_unlock(pipe);
	return ret;
}

SYSCALL_DEFINE4(vmsplice, int, fd, const struct iovec *, uiov, unsigned long, nr_segs,
		unsigned int, flags)
{
	struct iovec iovstack[UIO_FASTIOV];
	struct iovec *iov = iovstack;
	struct iov_iter iter;

	if (unlikely(flags & ~SPLICE_F_ALL))
		return -EINVAL;
	fd_guard f(fdget((unsigned int)fd));
	if (f.empty())
		return -EBADF;
	struct file *file = f.file();
	// A file open for writing is written into from user memory; one open only for reading
	// is read out to it.
	int type;
	if (file->f_mode & FMODE_WRITE)
		type = ITER_SOURCE;
	else if (file->f_mode & FMODE_READ)
		type = ITER_DEST;
	else
		return -EBADF;
	long ret = import_iovec(type, uiov, (unsigned int)nr_segs, UIO_FASTIOV, &iov, &iter);
	if (ret < 0)
		return ret;
	if (!iov_iter_count(&iter))
		ret = 0;
	else if (type == ITER_SOURCE)
		ret = vmsplice_to_pipe(file, &iter, flags);
	else
		ret = vmsplice_to_user(file, &iter, flags);
	kfree(iov);
	return ret;
}

SYSCALL_DEFINE4(sendfile64, int, out_fd, int, in_fd, loff_t *, offset, size_t, count)
{
	if (offset) {
		loff_t pos;
		if (copy_from_user(&pos, user_ptr<const void>((unsigned long)offset), sizeof(pos)))
			return -EFAULT;
		long ret = do_sendfile(out_fd, in_fd, &pos, count, 0);
		if (ret >= 0 && copy_to_user(user_ptr<void>((unsigned long)offset), &pos, sizeof(pos)))
			return -EFAULT;
		return ret;
	}
	return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}

} // extern "C"
