// The sync calls and freezing: sync_file_range's checks, fsync without the operation,
// writeback errors reported once per descriptor by syncfs, user and kernel freezes and
// their nesting, writers held while frozen, pins killed once, and the emergency actions.
#include "plumbing_fixture.h"
#include "kernel/tests/console_capture.h"
#include <orvex/errno.h>
#include <orvex/errseq.h>
#include <orvex/fs_pin.h>
#include <orvex/workqueue.h>

KTEST_SUITE(sync, KTEST_LATE);

using namespace plumbing;

namespace {
constexpr unsigned int NR_fsync = 74, NR_fdatasync = 75, NR_sync = 162, NR_sync_file_range = 277,
		       NR_syncfs = 306;
constexpr loff_t LLMAX = 0x7fffffffffffffffLL;
} // namespace

// sync_file_range refuses pipes, unknown flags and ranges that overflow (the test files
// have no page cache, so only the checks run); fsync and fdatasync need the operation.
KTEST(sync, range_and_fsync_checks)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	long fd = w.open("data", O_RDWR);
	KTEST_ASSERT_EQ(t, fd, 0L);
	pipe_ends p;
	KTEST_ASSERT_EQ(t, make_pipe(w, p), 0);

	static const struct {
		long fd;
		loff_t off, n;
		unsigned int flags;
		long ret;
	} rows[] = {
		{ 1, 0, 0, 0, -ESPIPE },
		{ 0, 0, 0, 8, -EINVAL },
		{ 0, LLMAX, 1, 0, -EINVAL },
		{ 0, -1, 1, 0, -EINVAL },
		{ 0, 0, -2, 0, -EINVAL },
		{ 0, 0, 0, 0, 0 },
		{ 40, 0, 0, 0, -EBADF },
	};
	for (const auto &r : rows) {
		long got = sys(NR_sync_file_range, (unsigned long)r.fd, (unsigned long)r.off, (unsigned long)r.n, r.flags);
		if (got != r.ret)
			ktest_fail(t, __FILE__, __LINE__, "fd %ld off %lld n %lld flags %u: %ld, expected %ld",
				   r.fd, r.off, r.n, r.flags, got, r.ret);
	}
	// The test files have no fsync operation.
	KTEST_EXPECT_EQ(t, sys(NR_fsync, 0), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, sys(NR_fdatasync, 0), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, sys(NR_fsync, 40), (long)-EBADF);
	KTEST_EXPECT_EQ(t, sys(NR_sync), 0L);
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// A writeback error of the filesystem is reported once per descriptor: the descriptor that
// saw it gets 0 next time, and one opened before the error still sees it once.
KTEST(sync, syncfs_error_once_per_descriptor)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	long a = w.open("data", O_RDONLY), b = w.open("data", O_RDONLY);
	KTEST_ASSERT_TRUE(t, a == 0 && b == 1);
	struct super_block *sb = w.data->d_sb;
	KTEST_EXPECT_EQ(t, sys(NR_syncfs, 0), 0L);
	errseq_set(&sb->s_wb_err, -EIO);
	KTEST_EXPECT_EQ(t, sys(NR_syncfs, 0), (long)-EIO);
	KTEST_EXPECT_EQ(t, sys(NR_syncfs, 0), 0L);
	KTEST_EXPECT_EQ(t, sys(NR_syncfs, 1), (long)-EIO);
	KTEST_EXPECT_EQ(t, sys(NR_syncfs, 1), 0L);
	// A descriptor opened after the error does not see it.
	long c = w.open("data", O_RDONLY);
	KTEST_EXPECT_EQ(t, sys(NR_syncfs, (unsigned long)c), 0L);
	KTEST_EXPECT_EQ(t, sys(NR_syncfs, 40), (long)-EBADF);
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// Holders: a second user freeze without nesting is busy, with nesting it needs two thaws; a
// kernel and a user freeze nest and the superblock stays frozen until both thaw.
KTEST(sync, freeze_holders)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	struct super_block *sb = w.data->d_sb;
	int active = atomic_read(&sb->s_active);

	KTEST_EXPECT_EQ(t, thaw_super(sb, FREEZE_HOLDER_USERSPACE), -EINVAL);
	KTEST_EXPECT_EQ(t, freeze_super(sb, FREEZE_HOLDER_USERSPACE), 0);
	KTEST_EXPECT_EQ(t, sb->s_writers.frozen, (unsigned short)SB_FREEZE_COMPLETE);
	KTEST_EXPECT_EQ(t, atomic_read(&sb->s_active), active + 1);
	KTEST_EXPECT_EQ(t, freeze_super(sb, FREEZE_HOLDER_USERSPACE), -EBUSY);
	KTEST_EXPECT_EQ(t, freeze_super(sb, FREEZE_HOLDER_USERSPACE | FREEZE_MAY_NEST), 0);
	KTEST_EXPECT_EQ(t, thaw_super(sb, FREEZE_HOLDER_USERSPACE), -EINVAL);
	KTEST_EXPECT_EQ(t, sb->s_writers.frozen, (unsigned short)SB_FREEZE_COMPLETE);
	KTEST_EXPECT_EQ(t, thaw_super(sb, FREEZE_HOLDER_USERSPACE), 0);
	KTEST_EXPECT_EQ(t, sb->s_writers.frozen, (unsigned short)SB_UNFROZEN);
	KTEST_EXPECT_EQ(t, atomic_read(&sb->s_active), active);

	KTEST_EXPECT_EQ(t, freeze_super(sb, FREEZE_HOLDER_KERNEL), 0);
	KTEST_EXPECT_EQ(t, freeze_super(sb, FREEZE_HOLDER_USERSPACE), 0);
	KTEST_EXPECT_EQ(t, thaw_super(sb, FREEZE_HOLDER_USERSPACE), -EINVAL);
	KTEST_EXPECT_EQ(t, sb->s_writers.frozen, (unsigned short)SB_FREEZE_COMPLETE);
	KTEST_EXPECT_EQ(t, thaw_super(sb, FREEZE_HOLDER_USERSPACE), -EINVAL);
	KTEST_EXPECT_EQ(t, thaw_super(sb, FREEZE_HOLDER_KERNEL), 0);
	KTEST_EXPECT_EQ(t, sb->s_writers.frozen, (unsigned short)SB_UNFROZEN);
	KTEST_EXPECT_EQ(t, sb->s_writers.freeze_kcount + sb->s_writers.freeze_ucount, 0);
	KTEST_EXPECT_EQ(t, atomic_read(&sb->s_active), active);
}

namespace {

struct writer_arg {
	struct file *f;
	ssize_t ret;
};

int frozen_writer(void *arg)
{
	auto *wa = static_cast<writer_arg *>(arg);
	wa->ret = kwrite(wa->f, "frozen", 6);
	return 0;
}

} // namespace

// A writer blocks while the superblock is frozen and goes on after the thaw.
KTEST(sync, writers_wait_for_thaw)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	long fd = w.open("data", O_RDWR);
	KTEST_ASSERT_EQ(t, fd, 0L);
	struct super_block *sb = w.data->d_sb;
	KTEST_ASSERT_EQ(t, freeze_super(sb, FREEZE_HOLDER_USERSPACE), 0);

	writer_arg wa = { w.file_of(fd), 1 };
	vfs_threads::worker wk[1];
	vfs_threads::setup(&wk[0], frozen_writer, &wa);
	KTEST_ASSERT_TRUE(t, vfs_threads::start(wk, 1));
	KTEST_EXPECT_TRUE(t, eventually([&] { return READ_ONCE(wk[0].task->__state) != TASK_RUNNING; }));
	schedule_timeout_uninterruptible(5);
	KTEST_EXPECT_EQ(t, wa.ret, 1L);
	KTEST_EXPECT_EQ(t, w.data->d_inode->i_size, 0LL);
	KTEST_EXPECT_EQ(t, thaw_super(sb, FREEZE_HOLDER_USERSPACE), 0);
	vfs_threads::finish(wk, 1);
	KTEST_EXPECT_EQ(t, wa.ret, 6L);
	KTEST_EXPECT_EQ(t, w.data->d_inode->i_size, 6LL);
	sys(NR_close, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

namespace {

struct test_pin {
	struct fs_pin pin;
	atomic_t kills;
};

void test_pin_kill(struct fs_pin *p)
{
	auto *tp = container_of(p, struct test_pin, pin);
	atomic_inc(&tp->kills);
	pin_remove(p);
}

} // namespace

// A pin on a superblock is killed once by the group kill, which empties the list.
KTEST(sync, pins)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	static test_pin a, b;
	init_fs_pin(&a.pin, test_pin_kill);
	init_fs_pin(&b.pin, test_pin_kill);
	atomic_set(&a.kills, 0);
	atomic_set(&b.kills, 0);
	struct vfsmount *mnt = &w.tr.root->mnt;
	pin_insert(&a.pin, mnt);
	pin_insert(&b.pin, mnt);
	group_pin_kill(&mnt->mnt_sb->s_pins);
	KTEST_EXPECT_TRUE(t, hlist_empty(&mnt->mnt_sb->s_pins));
	KTEST_EXPECT_EQ(t, atomic_read(&a.kills), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&b.kills), 1);
	// A released pin is not killed again.
	pin_kill(&a.pin);
	KTEST_EXPECT_EQ(t, atomic_read(&a.kills), 1);
}

// The emergency actions run in the background and log their completion.
KTEST(sync, emergency_actions)
{
	static console_capture cap;
	capture_start(&cap);
	emergency_sync();
	emergency_remount();
	emergency_thaw_all();
	flush_workqueue(system_wq);
	capture_stop();
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "Emergency Sync complete"));
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "Emergency Remount complete"));
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "Emergency Thaw complete"));
}
