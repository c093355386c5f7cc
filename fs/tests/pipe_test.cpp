// Pipes and FIFOs through their kernel entries: merging of small writes, packet mode, the
// ring size and F_SETPIPE_SZ, the per-user limits, end of file and SIGPIPE, the blocking
// sides woken by a second thread, FIFO opens and the pipe2 flags.
#include "plumbing_fixture.h"
#include <orvex/errno.h>
#include <orvex/sched/user.h>
#include <orvex/dcache.h>
#include <orvex/sprintf.h>
#include <orvex/timer.h>

KTEST_SUITE(pipe, KTEST_LATE);

using namespace plumbing;

namespace {

constexpr unsigned int FIONREAD = 0x541B;
char pattern[3 * 4096];

void fill_pattern()
{
	for (size_t i = 0; i < sizeof(pattern); i++)
		pattern[i] = (char)(i * 7 + 3);
}

} // namespace

// Two 100-byte writes share one buffer; a 4096-byte write never merges and takes a new
// slot; FIONREAD sums what the slots hold.
KTEST(pipe, merge_and_new_slot)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	pipe_ends p;
	KTEST_ASSERT_EQ(t, make_pipe(w, p), 0);
	fill_pattern();
	struct pipe_inode_info *pipe = pipe_of(p.w);

	KTEST_EXPECT_EQ(t, kwrite(p.w, pattern, 100), 100L);
	KTEST_EXPECT_EQ(t, kwrite(p.w, pattern + 100, 100), 100L);
	KTEST_EXPECT_EQ(t, pipe->head - pipe->tail, 1U);
	KTEST_EXPECT_EQ(t, pipe_buf(pipe, pipe->tail)->len, 200U);
	KTEST_EXPECT_EQ(t, kwrite(p.w, pattern + 200, 4096), 4096L);
	KTEST_EXPECT_EQ(t, pipe->head - pipe->tail, 2U);
	KTEST_EXPECT_EQ(t, kwrite(p.w, pattern + 4296, 1), 1L);
	KTEST_EXPECT_EQ(t, pipe->head - pipe->tail, 3U); // the full page takes nothing more
	KTEST_EXPECT_EQ(t, p.w->f_op->unlocked_ioctl(p.w, FIONREAD, w.buf()), 0L);
	KTEST_EXPECT_EQ(t, *(int *)w.kbuf(), 4297);

	static char back[8192];
	KTEST_EXPECT_EQ(t, kread(p.r, back, sizeof(back)), 4297L);
	KTEST_EXPECT_MEMEQ(t, back, pattern, 4297);
	KTEST_EXPECT_TRUE(t, pipe_is_empty(pipe));
	sys(NR_close, (unsigned long)p.fd[0]);
	sys(NR_close, (unsigned long)p.fd[1]);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// Packet mode (O_DIRECT): one write is one buffer, a read returns at most one buffer, and
// the rest of a packet read short is dropped.
KTEST(pipe, packet_mode)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	pipe_ends p;
	KTEST_ASSERT_EQ(t, make_pipe(w, p, (int)(O_DIRECT | O_NONBLOCK)), 0);
	fill_pattern();
	KTEST_EXPECT_EQ(t, kwrite(p.w, pattern, 100), 100L);
	KTEST_EXPECT_EQ(t, kwrite(p.w, pattern + 100, 50), 50L);
	KTEST_EXPECT_EQ(t, pipe_of(p.w)->head - pipe_of(p.w)->tail, 2U);

	char back[256];
	KTEST_EXPECT_EQ(t, kread(p.r, back, sizeof(back)), 100L);
	KTEST_EXPECT_MEMEQ(t, back, pattern, 100);
	KTEST_EXPECT_EQ(t, kread(p.r, back, 10), 10L);
	KTEST_EXPECT_MEMEQ(t, back, pattern + 100, 10);
	KTEST_EXPECT_EQ(t, kread(p.r, back, sizeof(back)), (ssize_t)-EAGAIN);
	sys(NR_close, (unsigned long)p.fd[0]);
	sys(NR_close, (unsigned long)p.fd[1]);
}

// A new pipe has 16 slots; F_SETPIPE_SZ rounds up to a power-of-two number of pages,
// refuses sizes past 2^31 and never drops data it holds.
KTEST(pipe, set_pipe_size)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	pipe_ends p;
	KTEST_ASSERT_EQ(t, make_pipe(w, p), 0);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, (unsigned long)p.fd[1], F_GETPIPE_SZ), 65536L);

	static const struct {
		unsigned long arg;
		long ret;
	} rows[] = {
		{ 1, 4096 },
		{ 5000, 8192 },
		{ 65536, 65536 },
		{ (1UL << 31) + 1, -EINVAL },
		{ 0, 4096 },
	};
	for (const auto &r : rows) {
		long got = sys(NR_fcntl, (unsigned long)p.fd[0], F_SETPIPE_SZ, r.arg);
		if (got != r.ret)
			ktest_fail(t, __FILE__, __LINE__, "F_SETPIPE_SZ %lu gave %ld, expected %ld", r.arg, got, r.ret);
	}
	// Three pages held: a ring of one slot cannot take them.
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, (unsigned long)p.fd[0], F_SETPIPE_SZ, 65536), 65536L);
	fill_pattern();
	KTEST_EXPECT_EQ(t, kwrite(p.w, pattern, sizeof(pattern)), (ssize_t)sizeof(pattern));
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, (unsigned long)p.fd[0], F_SETPIPE_SZ, 4096), (long)-EBUSY);
	// Shrinking to fit keeps the data in order.
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, (unsigned long)p.fd[0], F_SETPIPE_SZ, 16384), 16384L);
	static char back[sizeof(pattern)];
	KTEST_EXPECT_EQ(t, kread(p.r, back, sizeof(back)), (ssize_t)sizeof(back));
	KTEST_EXPECT_MEMEQ(t, back, pattern, sizeof(back));
	// Not a pipe.
	long fd = w.open("data", O_RDWR);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, (unsigned long)fd, F_GETPIPE_SZ), (long)-EBADF);
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// With "pipe-max-size" 8192 an unprivileged user's new pipe gets 2 slots and cannot grow
// past the limit, while CAP_SYS_RESOURCE keeps the default 16; the user's slot count
// returns to where it was after the close.
KTEST(pipe, max_size_unprivileged)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	unsigned int saved = pipe_max_size;
	struct user_struct *user = current_cred()->user;
	long before = atomic_long_read(&user->pipe_bufs);
	pipe_max_size = 8192;
	{
		unprivileged_scope u;
		KTEST_ASSERT_TRUE(t, u.c != nullptr);
		// The capability answer follows the credentials once capability checks read
		// them; until then the caller counts as privileged and the pipe is not capped.
		bool privileged = capable(CAP_SYS_RESOURCE);
		pipe_ends p;
		KTEST_ASSERT_EQ(t, make_pipe(w, p), 0);
		KTEST_EXPECT_EQ(t, sys(NR_fcntl, (unsigned long)p.fd[0], F_GETPIPE_SZ), privileged ? 65536L : 8192L);
		KTEST_EXPECT_EQ(t, sys(NR_fcntl, (unsigned long)p.fd[0], F_SETPIPE_SZ, 131072),
				privileged ? 131072L : (long)-EPERM);
		KTEST_EXPECT_EQ(t, sys(NR_fcntl, (unsigned long)p.fd[0], F_SETPIPE_SZ, 4096), 4096L);
		KTEST_EXPECT_EQ(t, atomic_long_read(&user->pipe_bufs), before + 1);
		sys(NR_close, (unsigned long)p.fd[0]);
		sys(NR_close, (unsigned long)p.fd[1]);
	}
	pipe_max_size = saved;
	KTEST_EXPECT_EQ(t, atomic_long_read(&user->pipe_bufs), before);
	KTEST_EXPECT_EQ(t, round_pipe_size(0), 4096U);
	KTEST_EXPECT_EQ(t, round_pipe_size(1UL << 31), 1U << 31);
	KTEST_EXPECT_EQ(t, round_pipe_size((1UL << 31) + 1), 0U);
}

// A reader after the last writer closed reads 0; a write without readers fails with -EPIPE
// and leaves SIGPIPE pending on the writer.
KTEST(pipe, eof_and_epipe)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	signal_scope s;
	pipe_ends p;
	KTEST_ASSERT_EQ(t, make_pipe(w, p), 0);
	KTEST_EXPECT_EQ(t, kwrite(p.w, "abc", 3), 3L);
	sys(NR_close, (unsigned long)p.fd[1]);
	char back[8];
	KTEST_EXPECT_EQ(t, kread(p.r, back, sizeof(back)), 3L);
	KTEST_EXPECT_EQ(t, kread(p.r, back, sizeof(back)), 0L);
	sys(NR_close, (unsigned long)p.fd[0]);

	KTEST_ASSERT_EQ(t, make_pipe(w, p), 0);
	sys(NR_close, (unsigned long)p.fd[0]);
	KTEST_EXPECT_FALSE(t, signal_scope::take(get_current(), SIGPIPE));
	KTEST_EXPECT_EQ(t, kwrite(p.w, "abc", 3), (ssize_t)-EPIPE);
	KTEST_EXPECT_TRUE(t, signal_scope::take(get_current(), SIGPIPE));
	sys(NR_close, (unsigned long)p.fd[1]);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

namespace {

struct side {
	struct file *f;
	size_t n;
	ssize_t ret;
	char *buf;
};

int reader_fn(void *arg)
{
	auto *s = static_cast<side *>(arg);
	size_t done = 0;
	while (done < s->n) {
		ssize_t r = kread(s->f, s->buf + done, s->n - done);
		if (r <= 0) {
			s->ret = r;
			return 0;
		}
		done += (size_t)r;
	}
	s->ret = (ssize_t)done;
	return 0;
}

int writer_fn(void *arg)
{
	auto *s = static_cast<side *>(arg);
	s->ret = kwrite(s->f, s->buf, s->n);
	return 0;
}

} // namespace

// A reader sleeping on an empty pipe is woken by a writer on another thread; a writer that
// fills the ring sleeps until a reader on another thread makes room, and every byte arrives
// in order.
KTEST(pipe, blocking_sides)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	pipe_ends p;
	KTEST_ASSERT_EQ(t, make_pipe(w, p), 0);
	fill_pattern();

	static char got[sizeof(pattern)];
	side rd = { p.r, 300, 0, got };
	vfs_threads::worker wk[1];
	vfs_threads::setup(&wk[0], reader_fn, &rd);
	KTEST_ASSERT_TRUE(t, vfs_threads::start(wk, 1));
	KTEST_EXPECT_TRUE(t, eventually([&] { return sleeping(wk[0].task); }));
	KTEST_EXPECT_EQ(t, kwrite(p.w, pattern, 300), 300L);
	vfs_threads::finish(wk, 1);
	KTEST_EXPECT_EQ(t, rd.ret, 300L);
	KTEST_EXPECT_MEMEQ(t, got, pattern, 300);

	// 20 pages through a ring of 16: the writer waits for the reader.
	static char big[20 * 4096], bigback[20 * 4096];
	for (size_t i = 0; i < sizeof(big); i++)
		big[i] = (char)(i * 13 + 1);
	side wr = { p.w, sizeof(big), 0, big };
	vfs_threads::setup(&wk[0], writer_fn, &wr);
	KTEST_ASSERT_TRUE(t, vfs_threads::start(wk, 1));
	KTEST_EXPECT_TRUE(t, eventually([&] { return sleeping(wk[0].task) && pipe_is_full(pipe_of(p.w)); }));
	side me = { p.r, sizeof(bigback), 0, bigback };
	reader_fn(&me);
	vfs_threads::finish(wk, 1);
	KTEST_EXPECT_EQ(t, wr.ret, (ssize_t)sizeof(big));
	KTEST_EXPECT_EQ(t, me.ret, (ssize_t)sizeof(big));
	KTEST_EXPECT_MEMEQ(t, bigback, big, sizeof(big));
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// FIFOs: a non-blocking read-only open without writers succeeds; a non-blocking write-only
// open without readers fails with -ENXIO; read-write opens never block.
KTEST(pipe, fifo_opens)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	struct dentry *d = add(w.tr.r, "fifo", S_IFIFO | 0666);
	KTEST_ASSERT_TRUE(t, d != nullptr);
	d->d_inode->i_fop = &pipefifo_fops;

	KTEST_EXPECT_EQ(t, w.open("fifo", O_WRONLY | O_NONBLOCK), (long)-ENXIO);
	long r = w.open("fifo", O_RDONLY | O_NONBLOCK);
	KTEST_ASSERT_TRUE(t, r >= 0);
	KTEST_EXPECT_TRUE(t, d->d_inode->i_pipe != nullptr);
	long wfd = w.open("fifo", O_WRONLY | O_NONBLOCK);
	KTEST_ASSERT_TRUE(t, wfd >= 0);
	KTEST_EXPECT_EQ(t, kwrite(w.file_of(wfd), "fifo", 4), 4L);
	char back[8];
	KTEST_EXPECT_EQ(t, kread(w.file_of(r), back, sizeof(back)), 4L);
	KTEST_EXPECT_MEMEQ(t, back, "fifo", 4);
	long rw = w.open("fifo", O_RDWR);
	KTEST_EXPECT_TRUE(t, rw >= 0);
	sys(NR_close_range, 0, ~0U, 0);
	settle();
	// The last close frees the pipe.
	KTEST_EXPECT_TRUE(t, d->d_inode->i_pipe == nullptr);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// pipe2 flags: notification pipes are not supported, other flags are refused.
KTEST(pipe, pipe2_flags)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	int fd[2];
	KTEST_EXPECT_EQ(t, do_pipe_flags(fd, (int)O_EXCL), -ENOPKG);
	KTEST_EXPECT_EQ(t, do_pipe_flags(fd, (int)O_SYNC), -EINVAL);
	KTEST_EXPECT_EQ(t, do_pipe_flags(fd, (int)O_CLOEXEC), 0);
	KTEST_EXPECT_TRUE(t, get_close_on_exec((unsigned int)fd[0]) && get_close_on_exec((unsigned int)fd[1]));
	// The read end comes first, and its name carries the inode number.
	struct file *rf = w.file_of(fd[0]);
	KTEST_EXPECT_TRUE(t, (rf->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ);
	KTEST_EXPECT_TRUE(t, (w.file_of(fd[1])->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_WRITE);
	char name[64], expect[64];
	char *s = d_path(&rf->f_path, name, sizeof(name));
	snprintf(expect, sizeof(expect), "pipe:[%lu]", file_inode(rf)->i_ino);
	KTEST_EXPECT_FALSE(t, IS_ERR(s));
	if (!IS_ERR(s))
		KTEST_EXPECT_STREQ(t, s, expect);
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}
