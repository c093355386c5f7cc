// POSIX ACLs on a ktestfs instance mounted with them ("ka"): the value format and its
// checks, the mode an access ACL sets, the order in which entries decide, inheritance of
// default ACLs at creation and the chmod rewrite.
#include "../../testing/ktest/ktest.h"
#include "names_fixture.h"
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/posix_acl.h>
#include <orvex/string.h>

KTEST_SUITE(posix_acl, KTEST_LATE);

namespace {

using namespace names_fixture;

constexpr u32 NOID = 0xffffffff;
const char ACCESS[] = "system.posix_acl_access";
const char DEFAULT[] = "system.posix_acl_default";

struct ent {
	u16 tag, perm;
	u32 id;
};

// The value of an ACL as it travels: le32 version, then le16 tag, le16 perm, le32 id each.
size_t encode(u8 *out, const ent *e, size_t n, u32 version = 2)
{
	memcpy(out, &version, 4);
	for (size_t i = 0; i < n; i++)
		memcpy(out + 4 + 8 * i, &e[i], 8);
	return 4 + 8 * n;
}

template <size_t N>
long set_acl(names_world &nw, const char *path, const char *xname, const ent (&e)[N],
	     u32 version = 2)
{
	size_t len = encode(nw.kubuf(), e, N, version);
	unsigned long p = nw.name(path), n = nw.name(xname);
	return nw.call(NR_setxattr, p, n, nw.ubuf(), len, 0);
}

long set_raw(names_world &nw, const char *path, const char *xname, size_t len)
{
	unsigned long p = nw.name(path), n = nw.name(xname);
	return nw.call(NR_setxattr, p, n, nw.ubuf(), len, 0);
}

// Reads an ACL back and compares it with the entries expected.
template <size_t N>
bool acl_is(names_world &nw, const char *path, const char *xname, const ent (&e)[N])
{
	unsigned long p = nw.name(path), n = nw.name(xname);
	long got = nw.call(NR_getxattr, p, n, nw.ubuf(PAGE_SIZE), 512);
	static u8 want[4 + 8 * 16];
	size_t len = encode(want, e, N);
	return got == (long)len && !memcmp(nw.kubuf(PAGE_SIZE), want, len);
}

long get_len(names_world &nw, const char *path, const char *xname)
{
	unsigned long p = nw.name(path), n = nw.name(xname);
	return nw.call(NR_getxattr, p, n, 0, 0);
}

constexpr u16 UO = 0x01, U = 0x02, GO = 0x04, G = 0x08, M = 0x10, O = 0x20;

// Runs with the given filesystem user and group and no capabilities.
struct as_user {
	struct cred *c;
	const struct cred *old;
	vfs_fixture::capable_as nobody{ false };
	as_user(u32 uid, u32 gid)
	{
		c = prepare_creds();
		if (c) {
			c->uid = c->euid = c->fsuid = KUIDT_INIT(uid);
			c->gid = c->egid = c->fsgid = KGIDT_INIT(gid);
			old = override_creds(c);
		}
	}
	~as_user()
	{
		if (c) {
			revert_creds(old);
			put_cred(c);
		}
	}
};

} // namespace

// An ACL of the three base entries is the mode and nothing more; a header alone removes the
// ACL; malformed values are refused without changing anything.
KTEST(posix_acl, value_format)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	KTEST_ASSERT_EQ(t, nw.touch("ka/f"), 0);
	struct inode *i = nw.inode_of("ka/f");
	KTEST_ASSERT_TRUE(t, i != nullptr);
	KTEST_EXPECT_EQ(t, get_len(nw, "ka/f", ACCESS), -ENODATA);

	static const ent base[] = { { UO, 6, NOID }, { GO, 4, NOID }, { O, 0, NOID } };
	KTEST_EXPECT_EQ(t, set_acl(nw, "ka/f", ACCESS, base), 0);
	KTEST_EXPECT_EQ(t, i->i_mode, (umode_t)(S_IFREG | 0640));
	KTEST_EXPECT_EQ(t, get_len(nw, "ka/f", ACCESS), -ENODATA);

	static const ent full[] = { { UO, 7, NOID }, { U, 6, 1000 }, { GO, 4, NOID },
				    { M, 4, NOID }, { O, 1, NOID } };
	KTEST_EXPECT_EQ(t, set_acl(nw, "ka/f", ACCESS, full), 0);
	// The group bits of the mode show the mask.
	KTEST_EXPECT_EQ(t, i->i_mode, (umode_t)(S_IFREG | 0741));
	KTEST_EXPECT_TRUE(t, acl_is(nw, "ka/f", ACCESS, full));
	KTEST_EXPECT_EQ(t, get_len(nw, "ka/f", ACCESS), 44);

	static const ent no_mask[] = { { UO, 7, NOID }, { U, 6, 1000 }, { GO, 4, NOID }, { O, 0, NOID } };
	static const ent twice[] = { { UO, 7, NOID }, { UO, 6, NOID }, { GO, 4, NOID }, { O, 0, NOID } };
	static const ent bad_tag[] = { { UO, 7, NOID }, { GO, 4, NOID }, { 0x40, 0, NOID }, { O, 0, NOID } };
	static const ent bad_perm[] = { { UO, 8, NOID }, { GO, 4, NOID }, { O, 0, NOID } };
	static const ent no_other[] = { { UO, 7, NOID }, { GO, 4, NOID } };
	static const ent bad_id[] = { { UO, 7, NOID }, { U, 6, NOID }, { GO, 4, NOID }, { M, 7, NOID }, { O, 0, NOID } };
	KTEST_EXPECT_EQ(t, set_acl(nw, "ka/f", ACCESS, no_mask), -EINVAL);
	KTEST_EXPECT_EQ(t, set_acl(nw, "ka/f", ACCESS, twice), -EINVAL);
	KTEST_EXPECT_EQ(t, set_acl(nw, "ka/f", ACCESS, bad_tag), -EINVAL);
	KTEST_EXPECT_EQ(t, set_acl(nw, "ka/f", ACCESS, bad_perm), -EINVAL);
	KTEST_EXPECT_EQ(t, set_acl(nw, "ka/f", ACCESS, no_other), -EINVAL);
	KTEST_EXPECT_EQ(t, set_acl(nw, "ka/f", ACCESS, bad_id), -EINVAL);
	KTEST_EXPECT_EQ(t, set_acl(nw, "ka/f", ACCESS, base, 1), -EOPNOTSUPP);
	encode(nw.kubuf(), base, 3);
	KTEST_EXPECT_EQ(t, set_raw(nw, "ka/f", ACCESS, 4 + 8 * 3 - 1), -EINVAL);
	KTEST_EXPECT_EQ(t, set_raw(nw, "ka/f", ACCESS, 3), -EINVAL);
	// A default ACL belongs to directories only.
	KTEST_EXPECT_EQ(t, set_acl(nw, "ka/f", DEFAULT, base), -EACCES);
	KTEST_EXPECT_TRUE(t, acl_is(nw, "ka/f", ACCESS, full));
	KTEST_EXPECT_EQ(t, i->i_mode, (umode_t)(S_IFREG | 0741));

	KTEST_EXPECT_EQ(t, set_raw(nw, "ka/f", ACCESS, 4), 0);
	KTEST_EXPECT_EQ(t, get_len(nw, "ka/f", ACCESS), -ENODATA);
	// Without ACLs on the mount the names are not supported.
	KTEST_ASSERT_EQ(t, nw.touch("k/f"), 0);
	KTEST_EXPECT_EQ(t, set_acl(nw, "k/f", ACCESS, base), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, get_len(nw, "k/f", ACCESS), -EOPNOTSUPP);
}

// The owner entry decides for the owner, a named user entry for that user, then every
// matching group entry may grant; if groups match but none grants, OTHER is not consulted.
// The mask limits named entries and the owning group.
KTEST(posix_acl, entry_order)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	KTEST_ASSERT_EQ(t, nw.touch("ka/f"), 0);
	struct inode *i = nw.inode_of("ka/f");
	KTEST_ASSERT_TRUE(t, i != nullptr);
	i->i_gid = KGIDT_INIT(500);
	static const ent acl[] = {
		{ UO, 0, NOID }, { U, 7, 1000 }, { U, 6, 1001 }, { GO, 4, NOID },
		{ G, 6, 2000 }, { G, 4, 3000 }, { G, 0, 5000 }, { M, 6, NOID }, { O, 6, NOID },
	};
	KTEST_ASSERT_EQ(t, set_acl(nw, "ka/f", ACCESS, acl), 0);
	static const struct {
		u32 uid, gid;
		int mask;
		int expect;
	} rows[] = {
		{ 0, 0, MAY_READ, -EACCES },	   // owner with no bits, though OTHER would allow
		{ 1000, 9, MAY_READ | MAY_WRITE, 0 },
		{ 1000, 9, MAY_EXEC, -EACCES },	   // named user rwx, mask rw-
		{ 1001, 9, MAY_WRITE, 0 },
		{ 1002, 2000, MAY_WRITE, 0 },
		{ 1002, 3000, MAY_READ, 0 },
		{ 1002, 3000, MAY_WRITE, -EACCES }, // matching group r--, OTHER rw- not used
		{ 1002, 5000, MAY_READ, -EACCES },  // a group entry with nothing denies
		{ 1002, 500, MAY_READ, 0 },
		{ 1002, 500, MAY_WRITE, -EACCES },
		{ 1002, 9, MAY_READ | MAY_WRITE, 0 }, // nobody matching: OTHER
	};
	for (const auto &r : rows) {
		as_user u(r.uid, r.gid);
		KTEST_EXPECT_EQ(t, inode_permission(&nop_mnt_idmap, i, r.mask), r.expect);
	}
}

// A directory's default ACL becomes the access ACL of what is made in it, the umask
// unused; subdirectories inherit the default too. Without one the umask applies.
KTEST(posix_acl, inheritance)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	struct fs_struct *fs = get_current()->fs;
	unsigned int saved = fs->umask;
	fs->umask = 022;
	KTEST_ASSERT_EQ(t, nw.mkdir("ka/d", 0777), 0);
	KTEST_EXPECT_EQ(t, nw.inode_of("ka/d")->i_mode, (umode_t)(S_IFDIR | 0755));
	static const ent all[] = { { UO, 7, NOID }, { GO, 7, NOID }, { O, 7, NOID } };
	KTEST_ASSERT_EQ(t, set_acl(nw, "ka/d", DEFAULT, all), 0);
	KTEST_EXPECT_TRUE(t, acl_is(nw, "ka/d", DEFAULT, all));
	KTEST_EXPECT_EQ(t, nw.touch("ka/d/f"), 0); // asks 0644
	KTEST_EXPECT_EQ(t, nw.mknod("ka/d/g", S_IFREG | 0666), 0);
	KTEST_EXPECT_EQ(t, nw.inode_of("ka/d/f")->i_mode, (umode_t)(S_IFREG | 0644));
	KTEST_EXPECT_EQ(t, nw.inode_of("ka/d/g")->i_mode, (umode_t)(S_IFREG | 0666));
	KTEST_EXPECT_EQ(t, nw.mkdir("ka/d/sub", 0777), 0);
	KTEST_EXPECT_EQ(t, nw.inode_of("ka/d/sub")->i_mode, (umode_t)(S_IFDIR | 0777));
	KTEST_EXPECT_TRUE(t, acl_is(nw, "ka/d/sub", DEFAULT, all));

	// A default with a named user: the new file's access ACL carries it, the mask is
	// narrowed by the requested mode.
	static const ent named[] = { { UO, 7, NOID }, { U, 7, 1000 }, { GO, 5, NOID },
				     { M, 7, NOID }, { O, 5, NOID } };
	KTEST_ASSERT_EQ(t, set_acl(nw, "ka/d", DEFAULT, named), 0);
	KTEST_EXPECT_EQ(t, nw.mknod("ka/d/h", S_IFREG | 0640), 0);
	static const ent got[] = { { UO, 6, NOID }, { U, 7, 1000 }, { GO, 5, NOID },
				   { M, 4, NOID }, { O, 0, NOID } };
	KTEST_EXPECT_TRUE(t, acl_is(nw, "ka/d/h", ACCESS, got));
	KTEST_EXPECT_EQ(t, nw.inode_of("ka/d/h")->i_mode, (umode_t)(S_IFREG | 0640));
	fs->umask = saved;
}

// chmod rewrites the owner, mask and other entries and leaves named entries and the owning
// group's own entry alone.
KTEST(posix_acl, chmod_rewrites_mask)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	KTEST_ASSERT_EQ(t, nw.touch("ka/f"), 0);
	static const ent acl[] = { { UO, 6, NOID }, { U, 6, 1000 }, { GO, 6, NOID },
				   { M, 6, NOID }, { O, 4, NOID } };
	KTEST_ASSERT_EQ(t, set_acl(nw, "ka/f", ACCESS, acl), 0);
	KTEST_EXPECT_EQ(t, nw.call(NR_chmod, nw.name("ka/f"), 0710), 0);
	static const ent after[] = { { UO, 7, NOID }, { U, 6, 1000 }, { GO, 6, NOID },
				     { M, 1, NOID }, { O, 0, NOID } };
	KTEST_EXPECT_TRUE(t, acl_is(nw, "ka/f", ACCESS, after));
	KTEST_EXPECT_EQ(t, nw.inode_of("ka/f")->i_mode, (umode_t)(S_IFREG | 0710));
	// The mask now denies the named user what its entry grants.
	struct inode *i = nw.inode_of("ka/f");
	as_user u(1000, 9);
	KTEST_EXPECT_EQ(t, inode_permission(&nop_mnt_idmap, i, MAY_READ), -EACCES);
}
