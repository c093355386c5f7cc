// read, write, the positioned forms and lseek through the system-call table: the transfer
// ceiling, zero counts, appends, the position rules, the seek family, the file-size limits,
// wrong modes, the per-task counters, and refusals that leave the position alone.
#include "file_fixture.h"
#include <orvex/errno.h>
#include <orvex/sched/signal.h>
#include <orvex/signal.h>
#include <orvex/spinlock.h>

KTEST_SUITE(rw, KTEST_LATE);

using namespace file_fixture;

// One call never passes more than 0x7ffff000 bytes; a zero count still reaches the file.
KTEST(rw, ceiling_and_zero_count)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	long fd = w.open("any", O_RDONLY);
	KTEST_ASSERT_EQ(t, fd, 0);
	KTEST_EXPECT_EQ(t, sys(NR_read, 0, w.buf(), 4UL << 30), 0x7ffff000L);
	KTEST_EXPECT_EQ(t, fc.last_count, 0x7ffff000UL);
	KTEST_EXPECT_EQ(t, w.file_of(0)->f_pos, 0x7ffff000LL);
	KTEST_EXPECT_EQ(t, sys(NR_read, 0, w.buf(), 0), 0);
	KTEST_EXPECT_EQ(t, fc.reads, 2);
	KTEST_EXPECT_EQ(t, fc.last_count, 0UL);
	// A range that leaves user space is refused before the file sees it.
	KTEST_EXPECT_EQ(t, sys(NR_read, 0, 0xffff800000000000UL, 16), -EFAULT);
	KTEST_EXPECT_EQ(t, sys(NR_read, 0, w.buf(), ~0UL), -EFAULT);
	KTEST_EXPECT_EQ(t, fc.reads, 2);
	sys(NR_close, 0);

	fd = w.open("data", O_RDWR);
	KTEST_ASSERT_EQ(t, fd, 0);
	KTEST_EXPECT_EQ(t, sys(NR_write, 0, w.buf(), 0), 0);
	KTEST_EXPECT_EQ(t, fc.writes, 1);
	sys(NR_close, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// Data written comes back; O_APPEND writes land at the end whatever the position.
KTEST(rw, write_read_append)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	long fd = w.open("data", O_RDWR);
	KTEST_ASSERT_EQ(t, fd, 0);
	memcpy(w.kbuf(), "hello", 5);
	KTEST_EXPECT_EQ(t, sys(NR_write, 0, w.buf(), 5), 5);
	KTEST_EXPECT_EQ(t, w.file_of(0)->f_pos, 5);
	long ap = w.open("data", O_WRONLY | O_APPEND);
	KTEST_ASSERT_EQ(t, ap, 1);
	memcpy(w.kbuf(), "world", 5);
	KTEST_EXPECT_EQ(t, sys(NR_lseek, 1, 0, SEEK_SET), 0);
	KTEST_EXPECT_EQ(t, sys(NR_write, 1, w.buf(), 5), 5);
	KTEST_EXPECT_EQ(t, w.file_of(1)->f_pos, 10);
	KTEST_EXPECT_EQ(t, w.data->d_inode->i_size, 10);
	// Positioned calls leave f_pos alone.
	memset(w.kbuf(), 0, 16);
	KTEST_EXPECT_EQ(t, sys(NR_pread64, 0, w.buf(), 16, 0), 10);
	KTEST_EXPECT_MEMEQ(t, w.kbuf(), "helloworld", 10);
	KTEST_EXPECT_EQ(t, w.file_of(0)->f_pos, 5);
	KTEST_EXPECT_EQ(t, sys(NR_read, 0, w.buf(), 16), 5);
	KTEST_EXPECT_MEMEQ(t, w.kbuf(), "world", 5);
	KTEST_EXPECT_EQ(t, sys(NR_read, 0, w.buf(), 16), 0);
	memcpy(w.kbuf(), "HE", 2);
	KTEST_EXPECT_EQ(t, sys(NR_pwrite64, 0, w.buf(), 2, 0), 2);
	KTEST_EXPECT_EQ(t, w.file_of(0)->f_pos, 10);
	KTEST_EXPECT_EQ(t, (char)store[1], 'E');
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

KTEST(rw, positions_and_seeks)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	w.data->d_inode->i_size = 100;
	KTEST_ASSERT_EQ(t, w.open("data", O_RDWR), 0);
	KTEST_ASSERT_EQ(t, w.open("stream", O_RDONLY), 1);
	KTEST_EXPECT_EQ(t, sys(NR_lseek, 0, 40, SEEK_SET), 40);
	static const struct {
		unsigned int nr;
		unsigned long fd;
		long off;
		unsigned long whence;
		long want;
	} rows[] = {
		{ NR_lseek, 0, 0, SEEK_CUR, 40 },
		{ NR_lseek, 0, 0, 5, -EINVAL },
		{ NR_lseek, 0, -50, SEEK_CUR, -EINVAL },
		{ NR_lseek, 0, 100, SEEK_DATA, -ENXIO },
		{ NR_lseek, 0, -1, SEEK_DATA, -ENXIO }, // unsigned against the end
		{ NR_lseek, 0, 150, SEEK_HOLE, -ENXIO },
		{ NR_lseek, 1, 0, SEEK_SET, -ESPIPE },
		{ NR_lseek, 9, 0, SEEK_SET, -EBADF },
		{ NR_pread64, 9, -1, 0, -EINVAL }, // before the descriptor is looked up
		{ NR_pread64, 9, 0, 0, -EBADF },
		{ NR_pread64, 1, 0, 0, -ESPIPE },
		{ NR_pwrite64, 0, -1, 0, -EINVAL },
		{ NR_lseek, 0, 7, SEEK_DATA, 7 },
		{ NR_lseek, 0, 7, SEEK_HOLE, 100 },
		{ NR_lseek, 0, -10, SEEK_END, 90 },
		{ NR_lseek, 0, 5, SEEK_CUR, 95 },
	};
	for (const auto &r : rows) {
		loff_t before = w.file_of(0)->f_pos;
		long got = r.nr == NR_lseek ? sys(NR_lseek, r.fd, (unsigned long)r.off, r.whence) :
					     sys(r.nr, r.fd, w.buf(), 1, (unsigned long)r.off);
		if (got != r.want)
			ktest_fail(t, __FILE__, __LINE__, "call %u fd %lu off %ld whence %lu: %ld, want %ld",
				   r.nr, r.fd, r.off, r.whence, got, r.want);
		if (got < 0)
			KTEST_EXPECT_EQ(t, w.file_of(0)->f_pos, before);
	}
	// A stream file reads without a position.
	KTEST_EXPECT_EQ(t, sys(NR_read, 1, w.buf(), 8), 8);
	KTEST_EXPECT_EQ(t, w.file_of(1)->f_pos, 0);
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// RLIMIT_FSIZE refuses a write at the limit with SIGXFSZ and shortens one across it without
// a signal; without O_LARGEFILE a file ends at 2 GiB - 1, refused with no signal.
KTEST(rw, size_limits)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	KTEST_ASSERT_EQ(t, w.open("data", O_RDWR), 0);
	xfsz_caught caught;
	{
		rlimit_scope lim(RLIMIT_FSIZE, 100);
		KTEST_EXPECT_EQ(t, sys(NR_pwrite64, 0, w.buf(), 10, 100), -EFBIG);
		KTEST_EXPECT_TRUE(t, xfsz_caught::take());
		KTEST_EXPECT_EQ(t, sys(NR_pwrite64, 0, w.buf(), 50, 80), 20);
		KTEST_EXPECT_FALSE(t, xfsz_caught::take());
		KTEST_EXPECT_EQ(t, w.data->d_inode->i_size, 100);
	}
	KTEST_EXPECT_EQ(t, sys(NR_pwrite64, 0, w.buf(), 4, 0x7fffffff), 4);
	long small = do_sys_open(AT_FDCWD, (const char *)w.name("data"), O_RDWR, 0);
	KTEST_ASSERT_EQ(t, small, 1);
	KTEST_EXPECT_EQ(t, sys(NR_pwrite64, 1, w.buf(), 4, 0x7fffffff), -EFBIG);
	KTEST_EXPECT_FALSE(t, xfsz_caught::take());
	KTEST_EXPECT_EQ(t, sys(NR_pwrite64, 1, w.buf(), 4, 0x7ffffffd), 2);
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// Reads and writes in the wrong mode; the task's counters count only calls that reached the
// file's operation.
KTEST(rw, modes_and_counters)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	w.data->d_inode->i_size = 8;
	KTEST_ASSERT_EQ(t, w.open("data", O_RDONLY), 0);
	KTEST_ASSERT_EQ(t, w.open("data", O_WRONLY), 1);
	KTEST_ASSERT_EQ(t, w.open("data", O_PATH), 2);
	struct task_io_accounting before = get_current()->ioac;
	static const struct {
		unsigned int nr;
		unsigned long fd;
		long want;
	} refused[] = {
		{ NR_write, 0, -EBADF }, { NR_read, 1, -EBADF },      { NR_read, 2, -EBADF },
		{ NR_write, 2, -EBADF }, { NR_pread64, 1, -EBADF },   { NR_pwrite64, 0, -EBADF },
		{ NR_read, 3, -EBADF },  { NR_pread64, 2, -EBADF },
	};
	for (const auto &r : refused) {
		long got = sys(r.nr, r.fd, w.buf(), 4, 0);
		if (got != r.want)
			ktest_fail(t, __FILE__, __LINE__, "call %u fd %lu: %ld, want %ld", r.nr, r.fd, got, r.want);
	}
	KTEST_EXPECT_EQ(t, get_current()->ioac.syscr, before.syscr);
	KTEST_EXPECT_EQ(t, get_current()->ioac.syscw, before.syscw);
	KTEST_EXPECT_EQ(t, sys(NR_read, 0, w.buf(), 6), 6);
	KTEST_EXPECT_EQ(t, sys(NR_read, 0, w.buf(), 6), 2);
	KTEST_EXPECT_EQ(t, sys(NR_read, 0, w.buf(), 6), 0);
	KTEST_EXPECT_EQ(t, sys(NR_write, 1, w.buf(), 3), 3);
	KTEST_EXPECT_EQ(t, get_current()->ioac.syscr, before.syscr + 3);
	KTEST_EXPECT_EQ(t, get_current()->ioac.rchar, before.rchar + 8);
	KTEST_EXPECT_EQ(t, get_current()->ioac.syscw, before.syscw + 1);
	KTEST_EXPECT_EQ(t, get_current()->ioac.wchar, before.wchar + 3);
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}
