// Costs of the pipe paths in time-stamp counter cycles: 64 KiB sent to a thread on another
// processor and back through two pipes beside a bare copy of 64 KiB, a 1 MiB ramfs file
// spliced through a pipe into another file beside a read and write copy of it, and an
// uncontended POSIX lock and unlock.
#include "plumbing_fixture.h"
#include <orvex/errno.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>

KBENCH_SUITE(pipe_bench, KTEST_LATE);

using namespace plumbing;

namespace {

constexpr unsigned int NR_splice = 275;
constexpr size_t CHUNK = 64 * 1024, FILE_SIZE = 1024 * 1024;
constexpr unsigned int ROUNDS = 200, LOCK_ROUNDS = 2000;

// Reads exactly n bytes (fewer only on an error or the end).
ssize_t read_full(struct file *f, char *buf, size_t n)
{
	size_t done = 0;
	while (done < n) {
		ssize_t r = kread(f, buf + done, n - done);
		if (r <= 0)
			return r;
		done += (size_t)r;
	}
	return (ssize_t)done;
}

struct echo {
	struct file *in, *out;
	char *buf;
	unsigned int rounds;
};

// Sends back every 64 KiB it is sent.
int echo_fn(void *arg)
{
	auto *e = static_cast<echo *>(arg);
	for (unsigned int i = 0; i < e->rounds; i++) {
		if (read_full(e->in, e->buf, CHUNK) != (ssize_t)CHUNK)
			return -EIO;
		if (kwrite(e->out, e->buf, CHUNK) != (ssize_t)CHUNK)
			return -EIO;
	}
	return 0;
}

} // namespace

KTEST(pipe_bench, round_trip_64k)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	pipe_ends to, back;
	KTEST_ASSERT_EQ(t, make_pipe(w, to), 0);
	KTEST_ASSERT_EQ(t, make_pipe(w, back), 0);
	auto *src = static_cast<char *>(vmalloc(CHUNK));
	auto *dst = static_cast<char *>(vmalloc(CHUNK));
	auto *mid = static_cast<char *>(vmalloc(CHUNK));
	KTEST_ASSERT_TRUE(t, src && dst && mid);
	memset(src, 0x6b, CHUNK);

	echo e = { to.r, back.w, mid, ROUNDS };
	vfs_threads::worker wk[1];
	vfs_threads::setup(&wk[0], echo_fn, &e);
	KTEST_ASSERT_TRUE(t, vfs_threads::start(wk, 1));
	bool ok = true;
	u64 start = ktest_cycles();
	for (unsigned int r = 0; r < ROUNDS && ok; r++)
		ok = kwrite(to.w, src, CHUNK) == (ssize_t)CHUNK && read_full(back.r, dst, CHUNK) == (ssize_t)CHUNK;
	u64 cycles = ktest_cycles() - start;
	// On a failure the thread may wait for data: closing the only writer ends its read.
	if (!ok)
		sys(NR_close, (unsigned long)to.fd[1]);
	vfs_threads::finish(wk, 1);
	KTEST_EXPECT_TRUE(t, ok);
	KTEST_EXPECT_EQ(t, wk[0].result, 0);
	KTEST_EXPECT_MEMEQ(t, dst, src, CHUNK);
	if (ok)
		ktest_bench_report(t, "round_trip_64k", cycles / ROUNDS, "cycles/op");

	start = ktest_cycles();
	for (unsigned int r = 0; r < ROUNDS; r++) {
		memcpy(dst, src, CHUNK);
		barrier();
	}
	ktest_bench_report(t, "memcpy_64k", (ktest_cycles() - start) / ROUNDS, "cycles/op");
	vfree(src);
	vfree(dst);
	vfree(mid);
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// 1 MiB in pipe-sized steps through splice, then the same through a buffer; the source is
// cached before either is timed.
KTEST(pipe_bench, splice_file_1m)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	ramfs_files fs;
	KTEST_ASSERT_TRUE(t, fs.ok);
	long src = fs.create("src", O_RDWR), dst = fs.create("dst", O_RDWR);
	KTEST_ASSERT_TRUE(t, src >= 0 && dst >= 0);
	auto *buf = static_cast<char *>(vmalloc(CHUNK));
	KTEST_ASSERT_TRUE(t, buf != nullptr);
	memset(buf, 0x2d, CHUNK);
	struct file *fsrc = w.file_of(src), *fdst = w.file_of(dst);
	for (loff_t pos = 0; pos < (loff_t)FILE_SIZE;)
		KTEST_ASSERT_EQ(t, kernel_write(fsrc, buf, CHUNK, &pos), (ssize_t)CHUNK);
	pipe_ends p;
	KTEST_ASSERT_EQ(t, make_pipe(w, p), 0);

	fsrc->f_pos = fdst->f_pos = 0;
	bool ok = true;
	u64 start = ktest_cycles();
	for (size_t done = 0; done < FILE_SIZE && ok; done += CHUNK)
		ok = sys6(NR_splice, (unsigned long)src, 0, (unsigned long)p.fd[1], 0, CHUNK, 0) == (long)CHUNK &&
		     sys6(NR_splice, (unsigned long)p.fd[0], 0, (unsigned long)dst, 0, CHUNK, 0) == (long)CHUNK;
	u64 cycles = ktest_cycles() - start;
	KTEST_EXPECT_TRUE(t, ok);
	KTEST_EXPECT_EQ(t, file_inode(fdst)->i_size, (loff_t)FILE_SIZE);
	if (ok)
		ktest_bench_report(t, "splice_1m", cycles, "cycles");

	loff_t rpos = 0, wpos = 0;
	ok = true;
	start = ktest_cycles();
	for (size_t done = 0; done < FILE_SIZE && ok; done += CHUNK)
		ok = kernel_read(fsrc, buf, CHUNK, &rpos) == (ssize_t)CHUNK &&
		     kernel_write(fdst, buf, CHUNK, &wpos) == (ssize_t)CHUNK;
	cycles = ktest_cycles() - start;
	KTEST_EXPECT_TRUE(t, ok);
	if (ok)
		ktest_bench_report(t, "read_write_1m", cycles, "cycles");
	vfree(buf);
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

KTEST(pipe_bench, setlk_unlock)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	long fd = w.open("data", O_RDWR);
	KTEST_ASSERT_TRUE(t, fd >= 0);
	struct file *f = w.file_of(fd);
	struct flock lk = { F_WRLCK, SEEK_SET, 0, 100, 0 }, un = { F_UNLCK, SEEK_SET, 0, 0, 0 };
	bool ok = true;
	u64 start = ktest_cycles();
	for (unsigned int r = 0; r < LOCK_ROUNDS && ok; r++) {
		struct flock a = lk, b = un;
		ok = !fcntl_setlk((unsigned int)fd, f, F_SETLK, &a) && !fcntl_setlk((unsigned int)fd, f, F_SETLK, &b);
	}
	u64 cycles = ktest_cycles() - start;
	KTEST_EXPECT_TRUE(t, ok);
	if (ok)
		ktest_bench_report(t, "setlk_unlock", cycles / LOCK_ROUNDS, "cycles/op");
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}
