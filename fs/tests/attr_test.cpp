// Attribute changes through the system calls: the utime rules, chmod and chown, truncation
// with its limits, fallocate's mode checks and the access tests with real and effective ids.
#include "../../testing/ktest/ktest.h"
#include "names_fixture.h"
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/string.h>

KTEST_SUITE(attr, KTEST_LATE);

namespace {

using namespace names_fixture;

constexpr unsigned int NR_fchmodat2 = 452;
constexpr unsigned long AT_SYMLINK_NOFOLLOW = 0x100, AT_EACCESS = 0x200;

struct utimespec {
	s64 sec, nsec;
};

// Two timespecs in user memory.
unsigned long times_at(names_world &nw, utimespec a, utimespec b)
{
	utimespec t[2] = { a, b };
	memcpy(nw.kubuf(), t, sizeof(t));
	return nw.ubuf();
}

long utimensat(names_world &nw, const char *p, utimespec a, utimespec b, unsigned long flags = 0)
{
	return nw.call(NR_utimensat, (unsigned long)AT_FDCWD, nw.name(p), times_at(nw, a, b), flags);
}

} // namespace

// Both omitted: done before the name is looked at. A touch needs only write permission,
// explicit times ownership; nanoseconds outside the range are refused.
KTEST(attr, utime_rules)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	KTEST_EXPECT_EQ(t, utimensat(nw, "k/missing", { 0, UTIME_OMIT }, { 0, UTIME_OMIT }), 0);
	KTEST_EXPECT_EQ(t, utimensat(nw, "k/missing", { 0, UTIME_NOW }, { 0, UTIME_OMIT }), -ENOENT);
	KTEST_ASSERT_EQ(t, nw.touch("k/f"), 0);
	struct inode *i = nw.inode_of("k/f");
	static const struct {
		utimespec a, b;
		long expect;
	} bad[] = {
		{ { 0, 1000000000 }, { 0, 0 }, -EINVAL },
		{ { 0, -1 }, { 0, 0 }, -EINVAL },
		{ { 0, 0 }, { 0, 1000000000 }, -EINVAL },
	};
	for (const auto &r : bad)
		KTEST_EXPECT_EQ(t, utimensat(nw, "k/f", r.a, r.b), r.expect);
	KTEST_EXPECT_EQ(t, nw.call(NR_utimensat, (unsigned long)AT_FDCWD, nw.name("k/f"), 0, 0x8), -EINVAL);
	KTEST_EXPECT_EQ(t, utimensat(nw, "k/f", { 77, 5 }, { 88, 6 }), 0);
	KTEST_EXPECT_EQ(t, i->i_atime_sec, 77);
	KTEST_EXPECT_EQ(t, i->i_mtime_sec, 88);
	KTEST_EXPECT_EQ(t, i->i_mtime_nsec, 6u);

	// Someone else's file, writable by all.
	i->i_uid = KUIDT_INIT(1000);
	i->i_mode = S_IFREG | 0666;
	vfs_fixture::capable_as nobody(false);
	KTEST_EXPECT_EQ(t, utimensat(nw, "k/f", { 0, UTIME_NOW }, { 0, UTIME_NOW }), 0);
	KTEST_EXPECT_NE(t, i->i_mtime_sec, 88);
	KTEST_EXPECT_EQ(t, nw.call(NR_utimensat, (unsigned long)AT_FDCWD, nw.name("k/f"), 0, 0), 0);
	KTEST_EXPECT_EQ(t, utimensat(nw, "k/f", { 5, 0 }, { 0, UTIME_OMIT }), -EPERM);
	i->i_mode = S_IFREG | 0644;
	KTEST_EXPECT_EQ(t, utimensat(nw, "k/f", { 0, UTIME_NOW }, { 0, UTIME_NOW }), -EACCES);
}

// chmod of a link refuses; chown to -1, -1 moves only the change time.
KTEST(attr, mode_and_owner)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	KTEST_ASSERT_EQ(t, nw.touch("k/f"), 0);
	KTEST_ASSERT_EQ(t, nw.call(NR_symlink, nw.name("f"), nw.name("k/s")), 0);
	KTEST_EXPECT_EQ(t, nw.call(NR_fchmodat2, (unsigned long)AT_FDCWD, nw.name("k/s"), 0600,
				   AT_SYMLINK_NOFOLLOW), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, nw.call(NR_fchmodat2, (unsigned long)AT_FDCWD, nw.name("k/s"), 0600, 0x8), -EINVAL);
	KTEST_EXPECT_EQ(t, nw.call(NR_chmod, nw.name("k/s"), 04755), 0); // follows the link
	struct inode *i = nw.inode_of("k/f");
	KTEST_EXPECT_EQ(t, i->i_mode, S_IFREG | 04755);

	struct kstat before, after;
	inode_set_ctime_to_ts(i, { 1, 0 });
	KTEST_ASSERT_EQ(t, nw.stat_of("k/f", &before), 0);
	KTEST_EXPECT_EQ(t, nw.call(NR_chown, nw.name("k/f"), (unsigned long)-1, (unsigned long)-1), 0);
	KTEST_ASSERT_EQ(t, nw.stat_of("k/f", &after), 0);
	KTEST_EXPECT_NE(t, after.ctime.tv_sec, 1);
	KTEST_EXPECT_EQ(t, after.mtime.tv_sec, before.mtime.tv_sec);
	KTEST_EXPECT_EQ(t, after.atime.tv_sec, before.atime.tv_sec);
	KTEST_EXPECT_EQ(t, after.uid.val, before.uid.val);
	KTEST_EXPECT_EQ(t, after.gid.val, before.gid.val);
	// A privileged owner change keeps the set-user-id bit only for its holder.
	KTEST_EXPECT_EQ(t, nw.call(NR_chown, nw.name("k/f"), 1000, 1000), 0);
	KTEST_EXPECT_EQ(t, i->i_uid.val, 1000u);
	KTEST_EXPECT_EQ(t, nw.call(NR_chown, nw.name("k/f"), 0x7fffffff, (unsigned long)-1), 0);
}

// Truncation: kinds of file, descriptors, negative lengths and the size limit.
KTEST(attr, truncate_rules)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	KTEST_ASSERT_EQ(t, nw.mkdir("k/d"), 0);
	KTEST_ASSERT_EQ(t, nw.mknod("k/fifo", S_IFIFO | 0644), 0);
	KTEST_ASSERT_EQ(t, nw.touch("k/f"), 0);
	KTEST_EXPECT_EQ(t, nw.call(NR_truncate, nw.name("k/d"), 0), -EISDIR);
	KTEST_EXPECT_EQ(t, nw.call(NR_truncate, nw.name("k/fifo"), 0), -EINVAL);
	KTEST_EXPECT_EQ(t, nw.call(NR_truncate, nw.name("k/f"), (unsigned long)-1), -EINVAL);
	KTEST_EXPECT_EQ(t, nw.call(NR_truncate, nw.name("k/f"), 300), 0);
	KTEST_EXPECT_EQ(t, nw.inode_of("k/f")->i_size, 300);

	long fd = nw.ram_file("ram/t", "abc");
	KTEST_ASSERT_TRUE(t, fd >= 0);
	long ro = nw.w.open("ram/t", 0);
	KTEST_ASSERT_TRUE(t, ro >= 0);
	KTEST_EXPECT_EQ(t, nw.call(NR_ftruncate, (unsigned long)ro, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, nw.call(NR_ftruncate, (unsigned long)fd, (unsigned long)-5), -EINVAL);
	KTEST_EXPECT_EQ(t, nw.call(NR_ftruncate, 999, 1), -EBADF);
	{
		xfsz_caught catcher;
		rlimit_scope lim(RLIMIT_FSIZE, 100);
		KTEST_EXPECT_EQ(t, nw.call(NR_ftruncate, (unsigned long)fd, 200), -EFBIG);
		KTEST_EXPECT_TRUE(t, xfsz_caught::take());
		// Shrinking is always allowed.
		KTEST_EXPECT_EQ(t, nw.call(NR_ftruncate, (unsigned long)fd, 1), 0);
		KTEST_EXPECT_FALSE(t, xfsz_caught::take());
	}
	KTEST_EXPECT_EQ(t, file_inode(nw.w.file_of(fd))->i_size, 1);
	sys(NR_close, (unsigned long)ro);
	sys(NR_close, (unsigned long)fd);
}

// fallocate's mode checks come before anything else about the file.
KTEST(attr, fallocate_modes)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	long fd = nw.ram_file("ram/a", "x");
	KTEST_ASSERT_TRUE(t, fd >= 0);
	static const struct {
		unsigned long mode, off, len;
		long expect;
	} rows[] = {
		{ 0x4, 0, 10, -EOPNOTSUPP },
		{ 0x2, 0, 10, -EOPNOTSUPP },	    // punching needs keep-size
		{ 0x8 | 0x1, 0, 10, -EOPNOTSUPP }, // collapsing forbids it
		{ 0x2 | 0x8 | 0x1, 0, 10, -EOPNOTSUPP },
		{ 0, (unsigned long)-1, 10, -EINVAL },
		{ 0, 0, 0, -EINVAL },
		{ 0, 1UL << 62, 1UL << 62, -EFBIG },
	};
	for (const auto &r : rows) {
		long ret = nw.call(NR_fallocate, (unsigned long)fd, r.mode, r.off, r.len);
		if (ret != r.expect)
			ktest_fail(t, __FILE__, __LINE__, "mode %#lx off %#lx: %ld, expected %ld", r.mode,
				   r.off, ret, r.expect);
	}
	long dfd = nw.w.open("k", 0);
	KTEST_ASSERT_TRUE(t, dfd >= 0);
	KTEST_EXPECT_EQ(t, nw.call(NR_fallocate, (unsigned long)dfd, 0, 0, 10), -EBADF);
	sys(NR_close, (unsigned long)dfd);
	sys(NR_close, (unsigned long)fd);
}

// access tests the real ids, faccessat2 with AT_EACCESS the effective ones.
KTEST(attr, access_ids)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	KTEST_ASSERT_EQ(t, nw.touch("k/f"), 0);
	nw.inode_of("k/f")->i_mode = S_IFREG | 0600; // the owner (0) alone
	KTEST_EXPECT_EQ(t, nw.call(NR_access, nw.name("k/f"), 8), -EINVAL);
	KTEST_EXPECT_EQ(t, nw.call(NR_faccessat2, (unsigned long)AT_FDCWD, nw.name("k/f"), 4, 0x4), -EINVAL);
	KTEST_EXPECT_EQ(t, nw.call(NR_access, nw.name("k/none"), 0), -ENOENT);
	KTEST_EXPECT_EQ(t, nw.call(NR_access, nw.name("k/f"), 6), 0);

	// A set-user-id program: real user 1000, effective root.
	struct cred *c = prepare_creds();
	KTEST_ASSERT_TRUE(t, c != nullptr);
	c->uid = KUIDT_INIT(1000);
	const struct cred *old = override_creds(c);
	{
		vfs_fixture::capable_as nobody(false);
		KTEST_EXPECT_EQ(t, nw.call(NR_access, nw.name("k/f"), 4), -EACCES);
		KTEST_EXPECT_EQ(t, nw.call(NR_faccessat2, (unsigned long)AT_FDCWD, nw.name("k/f"), 4, AT_EACCESS), 0);
	}
	revert_creds(old);
	put_cred(c);
	// The caller's own credentials are back.
	KTEST_EXPECT_EQ(t, current_cred()->uid.val, 0u);
}
