// Extended attributes through the system calls on ktestfs: name and size limits, the create
// and replace flags, empty values, listing, the rules for user. names on special files and
// the space the store charges and gives back.
#include "../../testing/ktest/ktest.h"
#include "names_fixture.h"
#include <orvex/errno.h>
#include <orvex/string.h>
#include <orvex/xattr.h>

KTEST_SUITE(xattr, KTEST_LATE);

namespace {

using namespace names_fixture;

constexpr unsigned long XC = 1, XR = 2; // XATTR_CREATE, XATTR_REPLACE

// A value in user memory at the start of the record page.
unsigned long value_of(names_world &nw, const char *text)
{
	memcpy(nw.kubuf(), text, strlen(text));
	return nw.ubuf();
}

long set(names_world &nw, const char *path, const char *name, const char *text,
	 unsigned long flags = 0, unsigned int nr = NR_setxattr)
{
	unsigned long p = nw.name(path), n = nw.name(name);
	return nw.call(nr, p, n, value_of(nw, text), strlen(text), flags);
}

// The value read back into the page after the record page, with the given buffer size.
long get(names_world &nw, const char *path, const char *name, size_t size,
	 unsigned int nr = NR_getxattr)
{
	unsigned long p = nw.name(path), n = nw.name(name);
	return nw.call(nr, p, n, nw.ubuf(PAGE_SIZE), size);
}

} // namespace

// The name must have a prefix and something after it, fit in 255 bytes and belong to a
// known name space; flags other than create and replace are refused; values are limited.
KTEST(xattr, name_and_size_limits)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	KTEST_ASSERT_EQ(t, nw.touch("k/f"), 0);
	// 255 bytes fit, 256 do not.
	static char fits[256], longname[257];
	memcpy(fits, "user.", 5);
	memset(fits + 5, 'n', 250);
	memcpy(longname, fits, 255);
	longname[255] = 'x';
	static const struct {
		const char *name;
		unsigned long flags;
		long expect;
	} rows[] = {
		{ "user.", 0, -EINVAL },
		{ "foo.bar", 0, -EOPNOTSUPP },
		{ "user.a", 4, -EINVAL },
		{ "", 0, -ERANGE },
		{ longname, 0, -ERANGE },
		{ fits, 0, 0 },
	};
	for (const auto &r : rows)
		KTEST_EXPECT_EQ(t, set(nw, "k/f", r.name, "v", r.flags), r.expect);
	unsigned long p = nw.name("k/f"), n = nw.name("user.big");
	KTEST_EXPECT_EQ(t, nw.call(NR_setxattr, p, n, nw.ubuf(), XATTR_SIZE_MAX + 1, 0), -E2BIG);
	KTEST_EXPECT_EQ(t, get(nw, "k/f", "user.big", 16), -ENODATA);
	KTEST_EXPECT_EQ(t, get(nw, "k/f", "bogus.x", 16), -EOPNOTSUPP);

	// A value larger than any caller's buffer, stored directly: the largest read gives E2BIG.
	struct inode *i = nw.inode_of("k/f");
	KTEST_ASSERT_TRUE(t, i != nullptr);
	void *huge = kvzalloc(70000, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, huge != nullptr);
	struct simple_xattr *old = simple_xattr_set(ktestfs::xattrs_of(i), "user.huge", huge, 70000, 0);
	kvfree(huge);
	KTEST_EXPECT_TRUE(t, old == nullptr);
	KTEST_EXPECT_EQ(t, get(nw, "k/f", "user.huge", 70000), -E2BIG);
	KTEST_EXPECT_EQ(t, get(nw, "k/f", "user.huge", 100), -ERANGE);
	KTEST_EXPECT_EQ(t, get(nw, "k/f", "user.huge", 0), 70000);
	KTEST_EXPECT_EQ(t, nw.call(NR_removexattr, nw.name("k/f"), nw.name("user.huge")), 0);
}

// Create on an existing name keeps the old value, replace of a missing one fails; empty
// values are real values; the size query answers the length without copying.
KTEST(xattr, flags_and_values)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	rcu_barrier(); // inodes of earlier cases are freed after a grace period
	long base = atomic_long_read(&ktestfs::st.xattr_space);
	KTEST_ASSERT_EQ(t, nw.touch("k/f"), 0);
	KTEST_EXPECT_EQ(t, set(nw, "k/f", "user.a", "one", XR), -ENODATA);
	KTEST_EXPECT_EQ(t, set(nw, "k/f", "user.a", "one", XC), 0);
	KTEST_EXPECT_EQ(t, set(nw, "k/f", "user.a", "two", XC), -EEXIST);
	KTEST_EXPECT_EQ(t, get(nw, "k/f", "user.a", 0), 3);
	KTEST_EXPECT_EQ(t, get(nw, "k/f", "user.a", 2), -ERANGE);
	KTEST_EXPECT_EQ(t, get(nw, "k/f", "user.a", 64), 3);
	KTEST_EXPECT_EQ(t, memcmp(nw.kubuf(PAGE_SIZE), "one", 3), 0);
	KTEST_EXPECT_EQ(t, set(nw, "k/f", "user.a", "three", XR), 0);
	KTEST_EXPECT_EQ(t, get(nw, "k/f", "user.a", 64), 5);
	KTEST_EXPECT_EQ(t, memcmp(nw.kubuf(PAGE_SIZE), "three", 5), 0);

	// An empty value exists and reads back as zero bytes, with or without a buffer.
	KTEST_EXPECT_EQ(t, set(nw, "k/f", "user.empty", ""), 0);
	KTEST_EXPECT_EQ(t, get(nw, "k/f", "user.empty", 0), 0);
	KTEST_EXPECT_EQ(t, get(nw, "k/f", "user.empty", 8), 0);
	KTEST_EXPECT_EQ(t, set(nw, "k/f", "user.empty", "", XC), -EEXIST);

	KTEST_EXPECT_EQ(t, nw.call(NR_removexattr, nw.name("k/f"), nw.name("user.nope")), -ENODATA);
	KTEST_EXPECT_EQ(t, nw.call(NR_removexattr, nw.name("k/f"), nw.name("user.empty")), 0);
	KTEST_EXPECT_EQ(t, get(nw, "k/f", "user.empty", 8), -ENODATA);
	KTEST_EXPECT_EQ(t, nw.call(NR_unlink, nw.name("k/f")), 0);
	file_fixture::settle();
	rcu_barrier();
	// Everything the file stored went with it.
	KTEST_EXPECT_EQ(t, atomic_long_read(&ktestfs::st.xattr_space), base);
}

// Names come out in the order they were set, each with its terminator; a short buffer
// gets ERANGE and a size query the full length.
KTEST(xattr, listing)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	KTEST_ASSERT_EQ(t, nw.touch("k/f"), 0);
	KTEST_EXPECT_EQ(t, set(nw, "k/f", "user.b", "1"), 0);
	KTEST_EXPECT_EQ(t, set(nw, "k/f", "user.a", "2"), 0);
	static const char want[] = "user.b\0user.a";
	unsigned long p = nw.name("k/f");
	KTEST_EXPECT_EQ(t, nw.call(NR_listxattr, p, 0, 0), (long)sizeof(want));
	KTEST_EXPECT_EQ(t, nw.call(NR_listxattr, p, nw.ubuf(PAGE_SIZE), 5), -ERANGE);
	KTEST_EXPECT_EQ(t, nw.call(NR_listxattr, p, nw.ubuf(PAGE_SIZE), 64), (long)sizeof(want));
	KTEST_EXPECT_EQ(t, memcmp(nw.kubuf(PAGE_SIZE), want, sizeof(want)), 0);
}

// user. names belong to regular files and directories only: on a link, reading finds
// nothing and writing is refused; through the link the target's store is used.
KTEST(xattr, user_names_on_special_files)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	KTEST_ASSERT_EQ(t, nw.touch("k/f"), 0);
	KTEST_ASSERT_EQ(t, nw.call(NR_symlink, nw.name("f"), nw.name("k/l")), 0);
	KTEST_EXPECT_EQ(t, set(nw, "k/l", "user.x", "v", 0, NR_lsetxattr), -EPERM);
	KTEST_EXPECT_EQ(t, get(nw, "k/l", "user.x", 8, NR_lgetxattr), -ENODATA);
	KTEST_EXPECT_EQ(t, set(nw, "k/l", "user.x", "v"), 0);
	KTEST_EXPECT_EQ(t, get(nw, "k/f", "user.x", 8), 1);
	KTEST_ASSERT_EQ(t, nw.mknod("k/fifo", S_IFIFO | 0644), 0);
	KTEST_EXPECT_EQ(t, set(nw, "k/fifo", "user.x", "v"), -EPERM);
	KTEST_EXPECT_EQ(t, set(nw, "k/fifo", "trusted.x", "v"), 0);
	// A sticky directory of someone else's refuses user. writes to others.
	KTEST_ASSERT_EQ(t, nw.mkdir("k/d", 01777), 0);
	struct inode *d = nw.inode_of("k/d");
	d->i_uid = KUIDT_INIT(1000);
	vfs_fixture::capable_as nobody(false);
	KTEST_EXPECT_EQ(t, set(nw, "k/d", "user.x", "v"), -EPERM);
}

// An inode that could not be read keeps no attributes: every call on it fails with -EIO,
// the names the permission checks let through included.
KTEST(xattr, bad_inode)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	KTEST_ASSERT_EQ(t, nw.touch("k/bad"), 0);
	struct inode *inode = nw.inode_of("k/bad");
	KTEST_ASSERT_TRUE(t, inode != nullptr);
	make_bad_inode(inode);
	// An ACL value of the three base entries.
	static const u8 acl[28] = { 2, 0, 0, 0, 1, 0, 6, 0, 0xff, 0xff, 0xff, 0xff, 4, 0, 4, 0,
				    0xff, 0xff, 0xff, 0xff, 0x20, 0, 4, 0, 0xff, 0xff, 0xff, 0xff };
	memcpy(nw.kubuf(512), acl, sizeof(acl));
	KTEST_EXPECT_EQ(t, set(nw, "k/bad", "user.a", "v"), (long)-EIO);
	KTEST_EXPECT_EQ(t, set(nw, "k/bad", "security.a", "v"), (long)-EIO);
	KTEST_EXPECT_EQ(t, get(nw, "k/bad", "security.a", 16), (long)-EIO);
	KTEST_EXPECT_EQ(t, nw.call(NR_listxattr, nw.name("k/bad"), nw.ubuf(PAGE_SIZE), 100), (long)-EIO);
	KTEST_EXPECT_EQ(t, nw.call(NR_removexattr, nw.name("k/bad"), nw.name("security.a")), (long)-EIO);
	KTEST_EXPECT_EQ(t, nw.call(NR_setxattr, nw.name("k/bad"), nw.name("system.posix_acl_access"),
				   nw.ubuf(512), sizeof(acl), 0),
			(long)-EIO);
	KTEST_EXPECT_EQ(t, xattr_supports_user_prefix(inode), -EIO);
}
