// Record locks, OFD locks, leases and their listing through the kernel entries of fcntl:
// merging and splitting of one owner's ranges, range conversion, crossed waits between two
// owners (refused for POSIX locks, not detected for OFD locks), argument errors, leases
// broken by a write open, and the /proc/locks and fdinfo lines.
#include "plumbing_fixture.h"
#include <orvex/errno.h>
#include <orvex/seq_file.h>
#include <orvex/sprintf.h>
#include <orvex/kobj_map.h>

KTEST_SUITE(locks, KTEST_LATE);

using namespace plumbing;

namespace {

struct range {
	loff_t start, end;
	unsigned char type;
};

struct file_lock_context *ctx_of(struct file *f) { return (struct file_lock_context *)file_inode(f)->i_flctx; }

// The POSIX and OFD locks of the file's inode, in list order.
int posix_ranges(struct file *f, range *out, int max)
{
	struct file_lock_context *ctx = ctx_of(f);
	int n = 0;
	if (!ctx)
		return 0;
	spin_lock(&ctx->flc_lock);
	struct file_lock *fl;
	list_for_each_entry(fl, &ctx->flc_posix, c.flc_list) {
		if (n < max)
			out[n] = { fl->fl_start, fl->fl_end, fl->c.flc_type };
		n++;
	}
	spin_unlock(&ctx->flc_lock);
	return n;
}

bool no_locks(struct inode *inode)
{
	auto *ctx = (struct file_lock_context *)inode->i_flctx;
	return !ctx || (list_empty(&ctx->flc_posix) && list_empty(&ctx->flc_flock) && list_empty(&ctx->flc_lease));
}

int setlk(long fd, unsigned int cmd, short type, loff_t start, loff_t len, short whence = SEEK_SET, int pid = 0)
{
	struct file *f = files_lookup_fd_raw(get_current()->files, (unsigned int)fd);
	struct flock fl = { type, whence, start, len, pid };
	return fcntl_setlk((unsigned int)fd, f, cmd, &fl);
}

int getlk(long fd, unsigned int cmd, struct flock *fl)
{
	struct file *f = files_lookup_fd_raw(get_current()->files, (unsigned int)fd);
	return fcntl_getlk(f, cmd, fl);
}

} // namespace

// One owner: adjacent ranges of a type merge, an unlock in the middle splits, a type change
// in the middle gives three locks; negative and zero lengths.
KTEST(locks, merge_split_and_ranges)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	long fd = w.open("data", O_RDWR);
	KTEST_ASSERT_EQ(t, fd, 0L);
	struct file *f = w.file_of(fd);
	range r[4];

	KTEST_EXPECT_EQ(t, setlk(fd, F_SETLK, F_WRLCK, 0, 10), 0);
	KTEST_EXPECT_EQ(t, setlk(fd, F_SETLK, F_WRLCK, 10, 10), 0);
	KTEST_ASSERT_EQ(t, posix_ranges(f, r, 4), 1);
	KTEST_EXPECT_TRUE(t, r[0].start == 0 && r[0].end == 19);
	KTEST_EXPECT_EQ(t, setlk(fd, F_SETLK, F_UNLCK, 5, 10), 0);
	KTEST_ASSERT_EQ(t, posix_ranges(f, r, 4), 2);
	KTEST_EXPECT_TRUE(t, r[0].start == 0 && r[0].end == 4);
	KTEST_EXPECT_TRUE(t, r[1].start == 15 && r[1].end == 19);
	KTEST_EXPECT_EQ(t, setlk(fd, F_SETLK, F_UNLCK, 0, 0), 0);
	KTEST_EXPECT_EQ(t, posix_ranges(f, r, 4), 0);

	KTEST_EXPECT_EQ(t, setlk(fd, F_SETLK, F_WRLCK, 0, 30), 0);
	KTEST_EXPECT_EQ(t, setlk(fd, F_SETLK, F_RDLCK, 10, 10), 0);
	KTEST_ASSERT_EQ(t, posix_ranges(f, r, 4), 3);
	KTEST_EXPECT_TRUE(t, r[0].start == 0 && r[0].end == 9 && r[0].type == F_WRLCK);
	KTEST_EXPECT_TRUE(t, r[1].start == 10 && r[1].end == 19 && r[1].type == F_RDLCK);
	KTEST_EXPECT_TRUE(t, r[2].start == 20 && r[2].end == 29 && r[2].type == F_WRLCK);
	KTEST_EXPECT_EQ(t, setlk(fd, F_SETLK, F_UNLCK, 0, 0), 0);

	static const struct {
		loff_t start, len;
		int ret;
		loff_t first, last;
	} rows[] = {
		{ 10, -5, 0, 5, 9 },
		{ 10, -10, 0, 0, 9 },
		{ 10, -11, -EINVAL, 0, 0 },
		{ 20, 0, 0, 20, OFFSET_MAX },
		{ -1, 1, -EINVAL, 0, 0 },
		{ OFFSET_MAX, 2, -EOVERFLOW, 0, 0 },
	};
	for (const auto &row : rows) {
		int ret = setlk(fd, F_SETLK, F_WRLCK, row.start, row.len);
		int n = posix_ranges(f, r, 4);
		bool ok = ret == row.ret && (ret || (n == 1 && r[0].start == row.first && r[0].end == row.last));
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "start %lld len %lld: %d, %d locks", row.start, row.len, ret, n);
		setlk(fd, F_SETLK, F_UNLCK, 0, 0);
	}
	// A whence other than the three, and a type other than the three.
	KTEST_EXPECT_EQ(t, setlk(fd, F_SETLK, F_WRLCK, 0, 1, 3), -EINVAL);
	KTEST_EXPECT_EQ(t, setlk(fd, F_SETLK, 3, 0, 1), -EINVAL);
	sys(NR_close, (unsigned long)fd);
	KTEST_EXPECT_TRUE(t, no_locks(w.data->d_inode));
}

// Argument rules: F_GETLK with F_UNLCK, OFD commands with a pid, the file's access mode; an
// OFD lock reports pid -1 and F_OFD_GETLK with F_UNLCK finds the caller's own lock.
KTEST(locks, argument_rules_and_ofd_pid)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	long a = w.open("data", O_RDWR), b = w.open("data", O_RDWR), ro = w.open("data", O_RDONLY);
	KTEST_ASSERT_TRUE(t, a == 0 && b == 1 && ro == 2);
	struct flock fl = { F_UNLCK, SEEK_SET, 0, 0, 0 };
	KTEST_EXPECT_EQ(t, getlk(a, F_GETLK, &fl), -EINVAL);
	KTEST_EXPECT_EQ(t, setlk(a, F_OFD_SETLK, F_WRLCK, 0, 10, SEEK_SET, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, setlk(ro, F_SETLK, F_WRLCK, 0, 10), -EBADF);

	KTEST_EXPECT_EQ(t, setlk(a, F_OFD_SETLK, F_WRLCK, 0, 10), 0);
	// The same process through another open file conflicts with an OFD lock.
	KTEST_EXPECT_EQ(t, setlk(b, F_OFD_SETLK, F_RDLCK, 5, 1), -EAGAIN);
	fl = { F_RDLCK, SEEK_SET, 0, 0, 0 };
	KTEST_EXPECT_EQ(t, getlk(b, F_GETLK, &fl), 0);
	KTEST_EXPECT_EQ(t, fl.l_type, (short)F_WRLCK);
	KTEST_EXPECT_EQ(t, fl.l_pid, -1);
	KTEST_EXPECT_TRUE(t, fl.l_start == 0 && fl.l_len == 10);
	fl = { F_UNLCK, SEEK_SET, 0, 0, 0 };
	KTEST_EXPECT_EQ(t, getlk(a, F_OFD_GETLK, &fl), 0);
	KTEST_EXPECT_EQ(t, fl.l_type, (short)F_WRLCK);
	fl = { F_UNLCK, SEEK_SET, 0, 0, 1 };
	KTEST_EXPECT_EQ(t, getlk(a, F_OFD_GETLK, &fl), -EINVAL);

	// Closing another descriptor drops POSIX locks but not OFD locks of another open file.
	KTEST_EXPECT_EQ(t, setlk(b, F_SETLK, F_RDLCK, 100, 10), 0);
	range r[4];
	KTEST_EXPECT_EQ(t, posix_ranges(w.file_of(a), r, 4), 2);
	struct file *fa = w.file_of(a);
	sys(NR_close, (unsigned long)ro);
	KTEST_EXPECT_EQ(t, posix_ranges(fa, r, 4), 1);
	sys(NR_close_range, 0, ~0U, 0);
	settle();
	KTEST_EXPECT_TRUE(t, no_locks(w.data->d_inode));
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

namespace {

struct waiter {
	struct files_struct *table; // the second owner's table, or null: the thread's own
	long fd;
	unsigned int cmd;
	loff_t start, len;
	int ret;
};

int waiter_fn(void *arg)
{
	auto *wt = static_cast<waiter *>(arg);
	if (wt->table) {
		use_table u(wt->table);
		wt->ret = setlk(wt->fd, wt->cmd, F_WRLCK, wt->start, wt->len);
		setlk(wt->fd, F_SETLK, F_UNLCK, 0, 0);
		return 0;
	}
	wt->ret = setlk(wt->fd, wt->cmd, F_WRLCK, wt->start, wt->len);
	return 0;
}

// A second descriptor table: a copy of the current one.
struct second_owner {
	struct files_struct *files;
	second_owner() : files(dup_fd(get_current()->files, nullptr)) {}
	~second_owner()
	{
		if (!IS_ERR(files))
			put_files_struct(files);
	}
	bool ok() const { return !IS_ERR(files); }
};

bool blocked_on(struct file *f)
{
	struct file_lock_context *ctx = ctx_of(f);
	bool any = false;
	spin_lock(&ctx->flc_lock);
	struct file_lock *fl;
	list_for_each_entry(fl, &ctx->flc_posix, c.flc_list)
		any |= !list_empty(&fl->c.flc_blocked_requests);
	spin_unlock(&ctx->flc_lock);
	return any;
}

} // namespace

// Crossed F_SETLKW between two owners: the second waiter gets -EDEADLK; the first gets its
// lock once the range is free.
KTEST(locks, posix_deadlock)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	long fd = w.open("data", O_RDWR);
	KTEST_ASSERT_EQ(t, fd, 0L);
	struct file *f = w.file_of(fd);
	KTEST_EXPECT_EQ(t, setlk(fd, F_SETLK, F_WRLCK, 0, 10), 0);

	// The second owner takes 10-19 and then waits for 0-9.
	{
		second_owner b;
		KTEST_ASSERT_TRUE(t, b.ok());
		{
			use_table u(b.files);
			KTEST_EXPECT_EQ(t, setlk(fd, F_SETLK, F_WRLCK, 10, 10), 0);
		}
		struct waiter second = { b.files, fd, F_SETLKW, 0, 10, 1 };
		vfs_threads::worker wk[1];
		vfs_threads::setup(&wk[0], waiter_fn, &second);
		KTEST_ASSERT_TRUE(t, vfs_threads::start(wk, 1));
		KTEST_EXPECT_TRUE(t, eventually([&] { return blocked_on(f); }));
		// Now this owner waits for 10-19: a cycle.
		KTEST_EXPECT_EQ(t, setlk(fd, F_SETLKW, F_WRLCK, 10, 10), -EDEADLK);
		KTEST_EXPECT_EQ(t, setlk(fd, F_SETLK, F_UNLCK, 0, 10), 0);
		vfs_threads::finish(wk, 1);
		KTEST_EXPECT_EQ(t, second.ret, 0);
	}
	sys(NR_close, (unsigned long)fd);
	settle();
	KTEST_EXPECT_TRUE(t, no_locks(w.data->d_inode));
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// The same crossing with OFD locks is not detected: both wait, and both go on once the
// ranges are released.
KTEST(locks, ofd_no_deadlock_detection)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	long x = w.open("data", O_RDWR), y = w.open("data", O_RDWR);
	KTEST_ASSERT_TRUE(t, x == 0 && y == 1);
	struct file *fx = w.file_of(x);
	KTEST_EXPECT_EQ(t, setlk(x, F_OFD_SETLK, F_WRLCK, 0, 10), 0);
	KTEST_EXPECT_EQ(t, setlk(y, F_OFD_SETLK, F_WRLCK, 10, 10), 0);
	struct files_struct *mine = get_current()->files;
	struct waiter wy = { mine, y, F_OFD_SETLKW, 0, 10, 1 };
	struct waiter wx = { mine, x, F_OFD_SETLKW, 10, 10, 1 };
	vfs_threads::worker wk[2];
	vfs_threads::setup(&wk[0], waiter_fn, &wy);
	vfs_threads::setup(&wk[1], waiter_fn, &wx);
	KTEST_ASSERT_TRUE(t, vfs_threads::start(wk, 2));
	KTEST_EXPECT_TRUE(t, eventually([&] {
		struct file_lock_context *ctx = ctx_of(fx);
		int blocked = 0;
		spin_lock(&ctx->flc_lock);
		struct file_lock *fl;
		list_for_each_entry(fl, &ctx->flc_posix, c.flc_list)
			blocked += (int)list_count_nodes(&fl->c.flc_blocked_requests);
		spin_unlock(&ctx->flc_lock);
		return blocked == 2;
	}));
	KTEST_EXPECT_EQ(t, wy.ret, 1);
	KTEST_EXPECT_EQ(t, wx.ret, 1);
	KTEST_EXPECT_EQ(t, setlk(x, F_OFD_SETLK, F_UNLCK, 0, 10), 0);
	KTEST_EXPECT_TRUE(t, eventually([&] { return wy.ret != 1; }));
	KTEST_EXPECT_EQ(t, setlk(y, F_OFD_SETLK, F_UNLCK, 0, 0), 0);
	vfs_threads::finish(wk, 2);
	KTEST_EXPECT_EQ(t, wy.ret, 0);
	KTEST_EXPECT_EQ(t, wx.ret, 0);
	sys(NR_close_range, 0, ~0U, 0);
	settle();
	KTEST_EXPECT_TRUE(t, no_locks(w.data->d_inode));
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// Leases: a write lease needs the file open nowhere else; a write open breaks a read lease
// (SIGIO to the holder, F_GETLEASE then F_UNLCK); a non-blocking opener is refused, a
// blocking one goes on when the break time runs out.
KTEST(locks, leases)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	signal_scope s;
	long a = w.open("data", O_RDONLY), b = w.open("data", O_RDONLY);
	KTEST_ASSERT_TRUE(t, a == 0 && b == 1);
	struct file *fa = w.file_of(a);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, (unsigned long)a, F_SETLEASE, F_WRLCK), (long)-EAGAIN);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, (unsigned long)a, F_SETLEASE, 3), (long)-EINVAL);
	sys(NR_close, (unsigned long)b);
	settle();
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, (unsigned long)a, F_SETLEASE, F_RDLCK), 0L);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, (unsigned long)a, F_GETLEASE), (long)F_RDLCK);
	// Another reader does not break a read lease.
	b = w.open("data", O_RDONLY | O_NONBLOCK);
	KTEST_EXPECT_EQ(t, b, 1L);
	KTEST_EXPECT_FALSE(t, signal_scope::take(get_current(), SIGIO));

	int saved = lease_break_time;
	lease_break_time = 1;
	KTEST_EXPECT_EQ(t, w.open("data", O_WRONLY | O_NONBLOCK), (long)-EWOULDBLOCK);
	KTEST_EXPECT_TRUE(t, signal_scope::take(get_current(), SIGIO));
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, (unsigned long)a, F_GETLEASE), (long)F_UNLCK);
	// A blocking writer waits out the break time; the lease is gone afterwards.
	long c = w.open("data", O_WRONLY);
	KTEST_EXPECT_EQ(t, c, 2L);
	lease_break_time = saved;
	KTEST_EXPECT_TRUE(t, list_empty(&ctx_of(fa)->flc_lease));
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, (unsigned long)a, F_SETLEASE, F_UNLCK), (long)-EAGAIN);
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
	KTEST_EXPECT_TRUE(t, no_locks(w.data->d_inode));
}

namespace {

// The /proc/locks lines of one inode, with their ordinals cut off, joined.
size_t proc_locks_of(struct inode *inode, char *out, size_t size)
{
	static char buf[8192];
	struct seq_file m = { .buf = buf, .size = sizeof(buf) };
	struct locks_iterator iter = {};
	m.private_ = &iter;
	loff_t pos = 0;
	for (void *v = locks_seq_operations.start(&m, &pos); v; v = locks_seq_operations.next(&m, v, &pos))
		locks_seq_operations.show(&m, v);
	locks_seq_operations.stop(&m, nullptr);
	buf[m.count] = '\0';

	char key[48];
	snprintf(key, sizeof(key), ":%lu ", inode->i_ino);
	size_t len = 0;
	out[0] = '\0';
	for (char *line = buf; *line;) {
		char *nl = strchr(line, '\n');
		size_t n = nl ? (size_t)(nl - line) + 1 : strlen(line);
		char save = line[n];
		line[n] = '\0';
		if (strstr(line, key)) {
			const char *body = strchr(line, ' ') + 1; // after "N:"
			size_t k = strlen(body);
			if (len + k < size) {
				memcpy(out + len, body, k + 1);
				len += k;
			}
		}
		line[n] = save;
		line += n;
	}
	return len;
}

} // namespace

// The listing: POSIX lines with a range and with EOF, a waiter under its blocker with "-> ",
// an OFD lock, a lease active and then breaking; and the fdinfo "lock:" lines.
KTEST(locks, listing)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	signal_scope s;
	long fd = w.open("data", O_RDWR);
	KTEST_ASSERT_EQ(t, fd, 0L);
	struct file *f = w.file_of(fd);
	struct inode *inode = file_inode(f);
	char dev[48], expect[1024];
	static char got[2048];
	snprintf(dev, sizeof(dev), "%d %02x:%02x:%lu", get_current()->tgid, MAJOR(inode->i_sb->s_dev),
		 MINOR(inode->i_sb->s_dev), inode->i_ino);

	KTEST_EXPECT_EQ(t, setlk(fd, F_SETLK, F_WRLCK, 5, 5), 0);
	KTEST_EXPECT_EQ(t, setlk(fd, F_SETLK, F_RDLCK, 20, 0), 0);
	proc_locks_of(inode, got, sizeof(got));
	snprintf(expect, sizeof(expect), "POSIX  ADVISORY  WRITE %s 5 9\n", dev);
	KTEST_EXPECT_TRUE(t, strstr(got, "POSIX  ADVISORY  WRITE ") && strstr(got, " 5 9\n"));
	snprintf(expect, sizeof(expect), "POSIX  ADVISORY  READ %s 20 EOF\n", dev);
	KTEST_EXPECT_TRUE(t, strstr(got, expect) != nullptr);
	char line[256];
	snprintf(line, sizeof(line), "POSIX  ADVISORY  WRITE %s 5 9\n", dev);
	KTEST_EXPECT_TRUE(t, strstr(got, line) != nullptr);

	// fdinfo: the descriptor's locks numbered from 1.
	{
		static char buf[1024];
		struct seq_file m = { .buf = buf, .size = sizeof(buf) };
		show_fd_locks(&m, f, get_current()->files);
		buf[m.count] = '\0';
		KTEST_EXPECT_TRUE(t, strstr(buf, "lock:\t1: POSIX  ADVISORY  ") == buf);
		KTEST_EXPECT_TRUE(t, strstr(buf, "\nlock:\t2: POSIX  ADVISORY  ") != nullptr);
	}

	// A waiter from another owner prints under its blocker.
	{
		second_owner b;
		KTEST_ASSERT_TRUE(t, b.ok());
		struct waiter second = { b.files, fd, F_SETLKW, 5, 1, 1 };
		vfs_threads::worker wk[1];
		vfs_threads::setup(&wk[0], waiter_fn, &second);
		KTEST_ASSERT_TRUE(t, vfs_threads::start(wk, 1));
		KTEST_EXPECT_TRUE(t, eventually([&] { return blocked_on(f); }));
		proc_locks_of(inode, got, sizeof(got));
		KTEST_EXPECT_TRUE(t, strstr(got, "-> POSIX  ADVISORY  WRITE ") != nullptr);
		KTEST_EXPECT_TRUE(t, strstr(got, " 5 5\n") != nullptr);
		KTEST_EXPECT_EQ(t, setlk(fd, F_SETLK, F_UNLCK, 0, 0), 0);
		vfs_threads::finish(wk, 1);
		KTEST_EXPECT_EQ(t, second.ret, 0);
	}

	// An OFD lock and a lease.
	KTEST_EXPECT_EQ(t, setlk(fd, F_OFD_SETLK, F_WRLCK, 0, 0), 0);
	proc_locks_of(inode, got, sizeof(got));
	snprintf(line, sizeof(line), "OFDLCK ADVISORY  WRITE %s 0 EOF\n", dev);
	KTEST_EXPECT_STREQ(t, got, line);
	KTEST_EXPECT_EQ(t, setlk(fd, F_OFD_SETLK, F_UNLCK, 0, 0), 0);
	sys(NR_close, (unsigned long)fd);
	settle();

	fd = w.open("data", O_RDONLY);
	KTEST_ASSERT_EQ(t, fd, 0L);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, (unsigned long)fd, F_SETLEASE, F_RDLCK), 0L);
	proc_locks_of(inode, got, sizeof(got));
	snprintf(line, sizeof(line), "LEASE  ACTIVE    READ %s 0 EOF\n", dev);
	KTEST_EXPECT_STREQ(t, got, line);
	KTEST_EXPECT_EQ(t, w.open("data", O_WRONLY | O_NONBLOCK), (long)-EWOULDBLOCK);
	proc_locks_of(inode, got, sizeof(got));
	snprintf(line, sizeof(line), "LEASE  BREAKING  UNLCK %s 0 EOF\n", dev);
	KTEST_EXPECT_STREQ(t, got, line);
	sys(NR_close_range, 0, ~0U, 0);
	settle();
	KTEST_EXPECT_TRUE(t, no_locks(w.data->d_inode));
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}
