// Descriptor tables: lowest-free allocation, growth past the embedded table and past 1024,
// the copy at fork, dup, dup2 and dup3 with their refusals, the process and system limits,
// close_range with its flags, F_DUPFD, and the lookups that refuse or accept path-only files.
#include "file_fixture.h"
#include <orvex/errno.h>

KTEST_SUITE(fdtable, KTEST_LATE);

using namespace file_fixture;

KTEST(fdtable, lowest_free_and_growth)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	long fd0 = w.open("data", O_RDWR);
	KTEST_ASSERT_EQ(t, fd0, 0);
	for (long want = 1; want < 70; want++)
		KTEST_ASSERT_EQ(t, sys(NR_dup, 0), want);
	// Past 64 the embedded table was replaced by one of 128.
	KTEST_EXPECT_EQ(t, w.fdt()->max_fds, 128u);
	// Freed descriptors are found again lowest first.
	KTEST_EXPECT_EQ(t, sys(NR_close, 5), 0);
	KTEST_EXPECT_EQ(t, sys(NR_close, 3), 0);
	KTEST_EXPECT_EQ(t, sys(NR_dup, 0), 3);
	KTEST_EXPECT_EQ(t, sys(NR_dup, 0), 5);
	KTEST_EXPECT_EQ(t, sys(NR_dup, 0), 70);
	// A descriptor beyond 1024 grows the table to the next power of two.
	KTEST_EXPECT_EQ(t, sys(NR_dup2, 0, 1000), 1000);
	KTEST_EXPECT_EQ(t, w.fdt()->max_fds, 1024u);
	{
		rlimit_scope lim(RLIMIT_NOFILE, 4096);
		KTEST_EXPECT_EQ(t, sys(NR_dup2, 0, 1500), 1500);
		KTEST_EXPECT_EQ(t, w.fdt()->max_fds, 2048u);
		KTEST_EXPECT_EQ(t, sys(NR_close, 1500), 0);
	}
	KTEST_EXPECT_TRUE(t, w.file_of(1000) == w.file_of(0));
	KTEST_EXPECT_EQ(t, file_count(w.file_of(0)), 72);
	KTEST_EXPECT_EQ(t, sys(NR_close_range, 0, ~0U, 0), 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
	KTEST_EXPECT_EQ(t, fc.releases, 1);
}

// A child's table is as large as the parent's highest open descriptor needs; reserved
// descriptors of the parent are not copied.
KTEST(fdtable, fork_copy)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	struct files_struct *child = dup_fd(get_current()->files, nullptr);
	KTEST_ASSERT_TRUE(t, !IS_ERR(child));
	KTEST_EXPECT_EQ(t, rcu_dereference_raw(child->fdt)->max_fds, 64u);
	put_files_struct(child);

	KTEST_ASSERT_EQ(t, w.open("data", O_RDONLY), 0);
	KTEST_ASSERT_EQ(t, sys(NR_dup2, 0, 1000), 1000);
	int reserved = get_unused_fd_flags(0);
	KTEST_ASSERT_EQ(t, reserved, 1);
	child = dup_fd(get_current()->files, nullptr);
	KTEST_ASSERT_TRUE(t, !IS_ERR(child));
	struct fdtable *cfdt = rcu_dereference_raw(child->fdt);
	KTEST_EXPECT_EQ(t, cfdt->max_fds, 1024u);
	KTEST_EXPECT_TRUE(t, cfdt->fd[1000] == w.file_of(0));
	KTEST_EXPECT_TRUE(t, test_bit(0, cfdt->open_fds) && test_bit(1000, cfdt->open_fds));
	KTEST_EXPECT_FALSE(t, test_bit(1, cfdt->open_fds));
	KTEST_EXPECT_EQ(t, file_count(w.file_of(0)), 4);
	// A punch hole over the top descriptor copies only what lies below it.
	struct fd_range hole = { 500, ~0U };
	struct files_struct *punched = dup_fd(get_current()->files, &hole);
	KTEST_ASSERT_TRUE(t, !IS_ERR(punched));
	KTEST_EXPECT_EQ(t, rcu_dereference_raw(punched->fdt)->max_fds, 64u);
	put_files_struct(punched);
	put_files_struct(child);
	put_unused_fd((unsigned int)reserved);
	KTEST_EXPECT_EQ(t, file_count(w.file_of(0)), 2);
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

KTEST(fdtable, dup_refusals)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	KTEST_ASSERT_EQ(t, w.open("data", O_RDONLY), 0);
	KTEST_ASSERT_EQ(t, w.open("a", O_PATH), 1);
	int reserved = get_unused_fd_flags(0);
	KTEST_ASSERT_EQ(t, reserved, 2);
	static const struct {
		unsigned int nr;
		unsigned long a, b, c;
		long want;
	} rows[] = {
		{ NR_dup2, 0, 0, 0, 0 },
		{ NR_dup2, 1, 1, 0, 1 }, // a path-only descriptor names a file too
		{ NR_dup2, 9, 9, 0, -EBADF },
		{ NR_dup3, 0, 0, 0, -EINVAL },
		{ NR_dup3, 0, 4, 0x1, -EINVAL }, // flags other than O_CLOEXEC
		{ NR_dup3, 0, 2, 0, -EBUSY },	 // reserved, not installed
		{ NR_dup3, 0, 1024, 0, -EBADF }, // at RLIMIT_NOFILE
		{ NR_dup3, 9, 8, 0, -EBADF },
		{ NR_dup, 9, 0, 0, -EBADF },
		{ NR_dup3, 0, 7, O_CLOEXEC, 7 },
	};
	for (const auto &r : rows) {
		unsigned long open_before = w.open_mask();
		long got = sys(r.nr, r.a, r.b, r.c);
		if (got != r.want)
			ktest_fail(t, __FILE__, __LINE__, "call %u (%lu, %lu, %#lx): %ld, want %ld", r.nr,
				   r.a, r.b, r.c, got, r.want);
		if (got < 0 || got == (long)r.a)
			KTEST_EXPECT_EQ(t, w.open_mask(), open_before);
	}
	KTEST_EXPECT_TRUE(t, get_close_on_exec(7));
	KTEST_EXPECT_FALSE(t, get_close_on_exec(0));
	// dup3 over an installed descriptor closes what was there.
	KTEST_EXPECT_EQ(t, sys(NR_dup3, 1, 7, 0), 7);
	KTEST_EXPECT_FALSE(t, get_close_on_exec(7));
	KTEST_EXPECT_EQ(t, file_count(w.file_of(0)), 1);
	KTEST_EXPECT_EQ(t, file_count(w.file_of(1)), 2);
	put_unused_fd((unsigned int)reserved);
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// -EMFILE at the process limit, and beyond the system ceiling whatever the limit says.
KTEST(fdtable, limits)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	KTEST_ASSERT_EQ(t, w.open("data", O_RDONLY), 0);
	{
		rlimit_scope lim(RLIMIT_NOFILE, 4);
		for (long want = 1; want < 4; want++)
			KTEST_EXPECT_EQ(t, sys(NR_dup, 0), want);
		KTEST_EXPECT_EQ(t, sys(NR_dup, 0), -EMFILE);
		KTEST_EXPECT_EQ(t, w.open("data", O_RDONLY), -EMFILE);
		KTEST_EXPECT_EQ(t, f_dupfd(4, w.file_of(0), 0), -EINVAL);
		KTEST_EXPECT_EQ(t, f_dupfd(2, w.file_of(0), 0), -EMFILE);
		KTEST_EXPECT_EQ(t, sys(NR_close, 2), 0);
		KTEST_EXPECT_EQ(t, f_dupfd(1, w.file_of(0), 0), 2);
	}
	{
		rlimit_scope lim(RLIMIT_NOFILE, 1 << 20);
		unsigned int old_nr_open = sysctl_nr_open;
		sysctl_nr_open = 128;
		long fd = 0;
		while (fd >= 0 && fd < 200)
			fd = sys(NR_dup, 0);
		KTEST_EXPECT_EQ(t, fd, -EMFILE);
		KTEST_EXPECT_EQ(t, w.fdt()->max_fds, 128u);
		KTEST_EXPECT_EQ(t, sys(NR_dup3, 0, 300, 0), -EBADF); // expansion refused
		KTEST_EXPECT_EQ(t, sys(NR_dup3, 9999, 300, 0), -EBADF);
		sysctl_nr_open = old_nr_open;
	}
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

KTEST(fdtable, close_range)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	KTEST_ASSERT_EQ(t, w.open("data", O_RDONLY), 0);
	for (int i = 1; i < 8; i++)
		KTEST_ASSERT_EQ(t, sys(NR_dup, 0), i);
	KTEST_EXPECT_EQ(t, sys(NR_close_range, 5, 4, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, sys(NR_close_range, 0, ~0U, 0x1), -EINVAL);
	KTEST_EXPECT_EQ(t, w.open_mask(), 0xffUL);
	// Marking closes nothing.
	KTEST_EXPECT_EQ(t, sys(NR_close_range, 0, ~0U, CLOSE_RANGE_CLOEXEC), 0);
	KTEST_EXPECT_EQ(t, w.open_mask(), 0xffUL);
	for (unsigned int fd = 0; fd < 8; fd++)
		KTEST_EXPECT_TRUE(t, get_close_on_exec(fd));
	KTEST_EXPECT_EQ(t, sys(NR_close_range, 3, ~0U, 0), 0);
	KTEST_EXPECT_EQ(t, w.open_mask(), 0x7UL);
	// Unsharing: the other sharer keeps every descriptor.
	struct files_struct *shared = get_current()->files;
	atomic_inc(&shared->count);
	KTEST_EXPECT_EQ(t, sys(NR_close_range, 1, ~0U, CLOSE_RANGE_UNSHARE), 0);
	KTEST_EXPECT_TRUE(t, get_current()->files != shared);
	KTEST_EXPECT_EQ(t, w.open_mask(), 0x1UL);
	KTEST_EXPECT_EQ(t, rcu_dereference_raw(shared->fdt)->open_fds[0], 0x7UL);
	KTEST_EXPECT_EQ(t, file_count(w.file_of(0)), 4);
	// The fixture puts back the table it made: that is now the other sharer's.
	struct files_struct *copy = get_current()->files;
	task_lock(get_current());
	get_current()->files = shared;
	task_unlock(get_current());
	put_files_struct(copy);
	KTEST_EXPECT_EQ(t, atomic_read(&shared->count), 1);
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// fget refuses path-only files, fget_raw takes them; a reference stays valid after close.
KTEST(fdtable, lookups)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	KTEST_ASSERT_EQ(t, w.open("a", O_PATH), 0);
	KTEST_ASSERT_EQ(t, w.open("data", O_RDONLY), 1);
	KTEST_EXPECT_TRUE(t, fget(0) == nullptr);
	struct file *raw = fget_raw(0);
	KTEST_EXPECT_TRUE(t, raw != nullptr && raw == w.file_of(0));
	KTEST_EXPECT_TRUE(t, fget(2) == nullptr && fget_raw(1u << 30) == nullptr);
	struct file *f = fget(1);
	KTEST_ASSERT_TRUE(t, f == w.file_of(1));
	KTEST_EXPECT_EQ(t, sys(NR_close, 1), 0);
	KTEST_EXPECT_EQ(t, fc.releases, 0);
	KTEST_EXPECT_TRUE(t, f->private_data == &live_tag);
	__fput_sync(f);
	KTEST_EXPECT_EQ(t, fc.releases, 1);
	fput(raw);
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}
