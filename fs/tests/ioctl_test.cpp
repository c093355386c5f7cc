// The ioctl call through the system-call table: the descriptor and file flags, FIOASYNC,
// FIONREAD on regular files, commands that fall through to the file, FIBMAP, freezing, and
// the block-size and queue-size queries.
#include "event_fixture.h"
#include <orvex/anon_inodes.h>
#include <orvex/errno.h>
#include <orvex/stat.h>

KTEST_SUITE(ioctl, KTEST_LATE);

using namespace event_fixture;

namespace {

constexpr unsigned int NR_ioctl = 16;
constexpr unsigned int FIONCLEX = 0x5450, FIOCLEX = 0x5451, FIOASYNC = 0x5452, FIONBIO = 0x5421,
		       FIONREAD = 0x541B, FIOQSIZE = 0x5460, FIFREEZE = 0xc0045877, FITHAW = 0xc0045878,
		       FIGETBSZ = 0x2, FIBMAP = 0x1;

int fasync_calls;
long own_ioctl_calls;
int count_fasync(int, struct file *f, int on)
{
	fasync_calls++;
	spin_lock(&f->f_lock);
	if (on)
		f->f_flags |= FASYNC;
	else
		f->f_flags &= ~FASYNC;
	spin_unlock(&f->f_lock);
	return 1; // a positive answer counts as success
}
long own_ioctl(struct file *, unsigned int cmd, unsigned long)
{
	own_ioctl_calls++;
	return cmd == 0x1234 ? 77 : -515;
}
constexpr struct file_operations async_fops = [] {
	struct file_operations o = {};
	o.fasync = count_fasync;
	o.unlocked_ioctl = own_ioctl;
	return o;
}();
constexpr struct file_operations bare_fops = {};

long ioc(long fd, unsigned int cmd, unsigned long arg = 0) { return sys(NR_ioctl, (unsigned long)fd, cmd, arg); }

} // namespace

// FIOCLEX and FIONCLEX flip close-on-exec; FIONBIO sets and clears O_NONBLOCK; FIOASYNC
// calls fasync only when the state changes.
KTEST(ioctl, descriptor_and_file_flags)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	int fd = anon_inode_getfd("[async]", &async_fops, nullptr, O_RDWR);
	KTEST_ASSERT_TRUE(t, fd >= 0);
	struct file *f = w.file_of(fd);
	KTEST_EXPECT_EQ(t, ioc(fd, FIOCLEX), 0L);
	KTEST_EXPECT_TRUE(t, get_close_on_exec((unsigned int)fd));
	KTEST_EXPECT_EQ(t, ioc(fd, FIONCLEX), 0L);
	KTEST_EXPECT_FALSE(t, get_close_on_exec((unsigned int)fd));

	auto *on = (int *)w.kbuf();
	*on = 5;
	KTEST_EXPECT_EQ(t, ioc(fd, FIONBIO, w.buf()), 0L);
	KTEST_EXPECT_TRUE(t, f->f_flags & O_NONBLOCK);
	*on = 0;
	KTEST_EXPECT_EQ(t, ioc(fd, FIONBIO, w.buf()), 0L);
	KTEST_EXPECT_FALSE(t, f->f_flags & O_NONBLOCK);

	fasync_calls = 0;
	KTEST_EXPECT_EQ(t, ioc(fd, FIOASYNC, w.buf()), 0L); // off already
	KTEST_EXPECT_EQ(t, fasync_calls, 0);
	*on = 1;
	KTEST_EXPECT_EQ(t, ioc(fd, FIOASYNC, w.buf()), 0L);
	KTEST_EXPECT_EQ(t, fasync_calls, 1);
	KTEST_EXPECT_TRUE(t, f->f_flags & FASYNC);
	KTEST_EXPECT_EQ(t, ioc(fd, FIOASYNC, w.buf()), 0L); // on already
	KTEST_EXPECT_EQ(t, fasync_calls, 1);
	KTEST_EXPECT_EQ(t, ioc(fd, FIONBIO, w.buf(PAGE_SIZE * 10)), (long)-EFAULT);

	// Unknown commands go to the file's handler; one without a handler is not a tty.
	own_ioctl_calls = 0;
	KTEST_EXPECT_EQ(t, ioc(fd, 0x1234), 77L);
	KTEST_EXPECT_EQ(t, ioc(fd, 0x4321), (long)-ENOTTY);
	KTEST_EXPECT_EQ(t, own_ioctl_calls, 2L);
	int bare = anon_inode_getfd("[bare]", &bare_fops, nullptr, O_RDWR);
	KTEST_ASSERT_TRUE(t, bare >= 0);
	KTEST_EXPECT_EQ(t, ioc(bare, 0x1234), (long)-ENOTTY);
	*on = 1;
	KTEST_EXPECT_EQ(t, ioc(bare, FIOASYNC, w.buf()), (long)-ENOTTY);
	KTEST_EXPECT_EQ(t, ioc(bare, FIONREAD, w.buf()), (long)-ENOTTY); // not a regular file
	KTEST_EXPECT_EQ(t, ioc(bare, FIOQSIZE, w.buf()), (long)-ENOTTY);
	KTEST_EXPECT_EQ(t, ioc(59, FIOCLEX), (long)-EBADF);
	sys(NR_close, (unsigned long)bare);
	sys(NR_close, (unsigned long)fd);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// FIONREAD on a regular file is the size less the position, negative past the end; the
// block size and queue size of a ramfs file; FIBMAP and freezing need privileges, and
// ramfs cannot be frozen.
KTEST(ioctl, regular_files)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	ramfs_files rf;
	KTEST_ASSERT_TRUE(t, rf.ok);
	long fd = rf.create("hundred", O_RDWR);
	KTEST_ASSERT_TRUE(t, fd >= 0);
	memset(w.kbuf(), 'x', 100);
	KTEST_ASSERT_EQ(t, sys(NR_write, (unsigned long)fd, w.buf(), 100), 100L);
	auto *n = (int *)w.kbuf(1024);
	static const struct {
		long pos;
		int unread;
	} rows[] = { { 30, 70 }, { 130, -30 }, { 0, 100 }, { 100, 0 } };
	for (const auto &r : rows) {
		KTEST_EXPECT_EQ(t, sys(NR_lseek, (unsigned long)fd, (unsigned long)r.pos, 0), r.pos);
		*n = 12345;
		KTEST_EXPECT_EQ(t, ioc(fd, FIONREAD, w.buf(1024)), 0L);
		if (*n != r.unread)
			ktest_fail(t, __FILE__, __LINE__, "position %ld: %d", r.pos, *n);
	}
	KTEST_EXPECT_EQ(t, ioc(fd, FIGETBSZ, w.buf(1024)), 0L);
	KTEST_EXPECT_EQ(t, *n, (int)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, ioc(fd, FIOQSIZE, w.buf(1024)), 0L);
	KTEST_EXPECT_EQ(t, *(loff_t *)w.kbuf(1024), inode_get_bytes(file_inode(w.file_of(fd))));

	*n = -1;
	KTEST_EXPECT_EQ(t, ioc(fd, FIBMAP, w.buf(1024)), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, ioc(fd, FIFREEZE, 0), (long)-EOPNOTSUPP);
	{
		unprivileged_scope u;
		*n = 0;
		KTEST_EXPECT_EQ(t, ioc(fd, FIBMAP, w.buf(1024)), (long)-EPERM);
		KTEST_EXPECT_EQ(t, ioc(fd, FIFREEZE, 0), (long)-EPERM);
		KTEST_EXPECT_EQ(t, ioc(fd, FITHAW, 0), (long)-EPERM);
	}
	sys(NR_close, (unsigned long)fd);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}
