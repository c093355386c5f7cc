// Making, linking, removing and renaming names through the system calls, on ktestfs and
// ramfs: the refusals of each driver, whiteouts, the link limit, a file that outlives its
// name, and two renamers crossing two directories.
#include "../../testing/ktest/ktest.h"
#include "names_fixture.h"
#include "threads_fixture.h"
#include <orvex/rcupdate.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/string.h>

KTEST_SUITE(name_ops, KTEST_LATE);

namespace {

using namespace names_fixture;

constexpr unsigned int RENAME_NOREPLACE = 1, RENAME_EXCHANGE = 2, RENAME_WHITEOUT = 4;
constexpr int O_RDWR_ = 2, O_CREAT_ = 0100;

struct refusal {
	const char *what;
	unsigned int nr;
	const char *a, *b;
	unsigned long c;
	long expect;
};

} // namespace

// Every refusal of the table leaves the tree as it was: no inode made or lost.
KTEST(name_ops, refusals)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	KTEST_ASSERT_EQ(t, nw.mkdir("k/d/"), 0); // a trailing slash is fine for mkdir
	KTEST_ASSERT_EQ(t, nw.mkdir("k/d/sub"), 0);
	KTEST_ASSERT_EQ(t, nw.mkdir("k/a"), 0);
	KTEST_ASSERT_EQ(t, nw.mkdir("k/a/b"), 0);
	KTEST_ASSERT_EQ(t, nw.mkdir("k/a/b/c"), 0);
	KTEST_ASSERT_EQ(t, nw.touch("k/f"), 0);
	KTEST_ASSERT_EQ(t, nw.touch("k/a/b/x"), 0);
	static const refusal rows[] = {
		{ "mknod missing/", NR_mknod, "k/x/", nullptr, S_IFREG | 0644, -ENOENT },
		{ "mknod existing/", NR_mknod, "k/d/", nullptr, S_IFREG | 0644, -EEXIST },
		{ "mknod dir type", NR_mknod, "k/y", nullptr, S_IFDIR | 0755, -EPERM },
		{ "mknod bad type", NR_mknod, "k/y", nullptr, 0170000 | 0644, -EINVAL },
		{ "mkdir existing", NR_mkdir, "k/f", nullptr, 0755, -EEXIST },
		{ "mkdir dot", NR_mkdir, "k/d/.", nullptr, 0755, -EEXIST },
		{ "rmdir dot", NR_rmdir, "k/d/.", nullptr, 0, -EINVAL },
		{ "rmdir dotdot", NR_rmdir, "k/d/..", nullptr, 0, -ENOTEMPTY },
		{ "rmdir root", NR_rmdir, "/", nullptr, 0, -EBUSY },
		{ "rmdir full", NR_rmdir, "k/d", nullptr, 0, -ENOTEMPTY },
		{ "rmdir missing", NR_rmdir, "k/none", nullptr, 0, -ENOENT },
		{ "rmdir file", NR_rmdir, "k/f", nullptr, 0, -ENOTDIR },
		{ "unlink dir", NR_unlink, "k/d", nullptr, 0, -EISDIR },
		{ "unlink file/", NR_unlink, "k/f/", nullptr, 0, -ENOTDIR },
		{ "unlink missing", NR_unlink, "k/none", nullptr, 0, -ENOENT },
		{ "unlink dotdot", NR_unlink, "k/d/..", nullptr, 0, -EISDIR },
		{ "link dir", NR_link, "k/d", "k/dl", 0, -EPERM },
		{ "link across mounts", NR_link, "k/f", "k2/fl", 0, -EXDEV },
		{ "link onto existing", NR_link, "k/f", "k/d", 0, -EEXIST },
		{ "rename into own subdir", NR_rename, "k/a", "k/a/b/c/a", 0, -EINVAL },
		{ "rename onto ancestor", NR_rename, "k/a/b/c", "k/a", 0, -ENOTEMPTY },
		{ "rename across mounts", NR_rename, "k/f", "k2/g", 0, -EXDEV },
		{ "rename missing", NR_rename, "k/none", "k/g", 0, -ENOENT },
		{ "rename dot", NR_rename, "k/d/.", "k/g", 0, -EBUSY },
		{ "rename onto dot", NR_rename, "k/f", "k/d/.", 0, -EBUSY },
		{ "rename file/", NR_rename, "k/f/", "k/g", 0, -ENOTDIR },
		{ "rename dir onto file", NR_rename, "k/d", "k/f", 0, -ENOTDIR },
		{ "rename onto full dir", NR_rename, "k/a/b", "k/d", 0, -ENOTEMPTY },
	};
	// Inodes an earlier suite dropped are freed after a grace period: count from a settled
	// state.
	int inodes = atomic_read(&ktestfs::st.inodes);
	for (int i = 0; i < 50; i++) {
		synchronize_rcu();
		msleep(2);
		int now = atomic_read(&ktestfs::st.inodes);
		if (now == inodes)
			break;
		inodes = now;
	}
	for (const refusal &r : rows) {
		long ret;
		if (r.b)
			ret = nw.call(r.nr, nw.name(r.a), nw.name(r.b));
		else
			ret = nw.call(r.nr, nw.name(r.a), r.c);
		if (ret != r.expect)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", r.what, ret, r.expect);
	}
	KTEST_EXPECT_EQ(t, atomic_read(&ktestfs::st.inodes), inodes);
	KTEST_EXPECT_TRUE(t, nw.inode_of("k/a/b/c") != nullptr);
	KTEST_EXPECT_TRUE(t, nw.inode_of("k/f") != nullptr);
	KTEST_EXPECT_EQ(t, nw.inode_of("k/a")->i_nlink, 3u);
}

// The renameat2 flags: refused combinations, no-replace, exchange and the whiteout left at
// the old name (a character device numbered 0, made without any device privilege).
KTEST(name_ops, renameat2_flags)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	KTEST_ASSERT_EQ(t, nw.touch("k/p"), 0);
	KTEST_ASSERT_EQ(t, nw.mkdir("k/q"), 0);
	auto r2 = [&](const char *a, const char *b, unsigned long flags) {
		return nw.call(NR_renameat2, (unsigned long)AT_FDCWD, nw.name(a), (unsigned long)AT_FDCWD,
			       nw.name(b), flags);
	};
	KTEST_EXPECT_EQ(t, r2("k/p", "k/q", RENAME_EXCHANGE | RENAME_NOREPLACE), -EINVAL);
	KTEST_EXPECT_EQ(t, r2("k/p", "k/q", RENAME_EXCHANGE | RENAME_WHITEOUT), -EINVAL);
	KTEST_EXPECT_EQ(t, r2("k/p", "k/q", 8), -EINVAL);
	KTEST_EXPECT_EQ(t, r2("k/p", "k/none", RENAME_EXCHANGE), -ENOENT);
	KTEST_EXPECT_EQ(t, r2("k/p", "k/q", RENAME_NOREPLACE), -EEXIST);
	KTEST_EXPECT_EQ(t, r2("k/q", "k/p/", RENAME_EXCHANGE), -ENOTDIR);
	KTEST_EXPECT_EQ(t, r2("k/p/", "k/q", RENAME_EXCHANGE), -ENOTDIR);

	struct inode *p = nw.inode_of("k/p"), *q = nw.inode_of("k/q");
	KTEST_EXPECT_EQ(t, r2("k/p", "k/q", RENAME_EXCHANGE), 0);
	KTEST_EXPECT_TRUE(t, nw.inode_of("k/p") == q);
	KTEST_EXPECT_TRUE(t, nw.inode_of("k/q") == p);

	KTEST_EXPECT_EQ(t, r2("k/q", "k/moved", RENAME_WHITEOUT), 0);
	KTEST_EXPECT_TRUE(t, nw.inode_of("k/moved") == p);
	struct kstat st;
	KTEST_ASSERT_EQ(t, nw.stat_of("k/q", &st), 0);
	KTEST_EXPECT_EQ(t, st.mode & S_IFMT, S_IFCHR);
	KTEST_EXPECT_EQ(t, st.rdev, 0u);
	// A whiteout made directly is a plain node of the same kind.
	KTEST_EXPECT_EQ(t, nw.mknod("k/wh", S_IFCHR | 0600, 0), 0);
	KTEST_ASSERT_EQ(t, nw.stat_of("k/wh", &st), 0);
	KTEST_EXPECT_EQ(t, st.mode & S_IFMT, S_IFCHR);
}

// s_max_links bounds both subdirectories and hard links.
KTEST(name_ops, link_limit)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	KTEST_EXPECT_EQ(t, nw.mkdir("kl/d1"), 0); // the root now has 3 links
	KTEST_EXPECT_EQ(t, nw.mkdir("kl/d2"), -EMLINK);
	KTEST_EXPECT_EQ(t, nw.touch("kl/f"), 0);
	KTEST_EXPECT_EQ(t, nw.call(NR_link, nw.name("kl/f"), nw.name("kl/f2")), 0);
	KTEST_EXPECT_EQ(t, nw.call(NR_link, nw.name("kl/f"), nw.name("kl/f3")), 0);
	KTEST_EXPECT_EQ(t, nw.call(NR_link, nw.name("kl/f"), nw.name("kl/f4")), -EMLINK);
	KTEST_EXPECT_EQ(t, nw.inode_of("kl/f")->i_nlink, 3u);
	// A directory may not move into a full parent.
	KTEST_EXPECT_EQ(t, nw.mkdir("kl/d1/e"), 0);
	KTEST_EXPECT_EQ(t, nw.call(NR_rename, nw.name("kl/d1/e"), nw.name("kl/e")), -EMLINK);
	KTEST_EXPECT_EQ(t, nw.call(NR_rmdir, nw.name("kl/d1/e")), 0);
	KTEST_EXPECT_EQ(t, nw.call(NR_rmdir, nw.name("kl/d1")), 0);
	KTEST_EXPECT_EQ(t, nw.mkdir("kl/d2"), 0);
}

// An open file keeps its data after its last name goes, until its last close.
KTEST(name_ops, unlinked_file_stays_readable)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	long fd = nw.w.open("ram/f", O_RDWR_ | O_CREAT_, 0644);
	KTEST_ASSERT_TRUE(t, fd >= 0);
	memcpy(nw.w.kbuf(), "hello", 5);
	KTEST_EXPECT_EQ(t, sys(NR_pwrite64, (unsigned long)fd, nw.w.buf(), 5, 0), 5);
	KTEST_EXPECT_EQ(t, nw.call(NR_unlink, nw.name("ram/f")), 0);
	KTEST_EXPECT_EQ(t, nw.call(NR_unlink, nw.name("ram/f")), -ENOENT);
	memset(nw.w.kbuf(100), 0, 8);
	KTEST_EXPECT_EQ(t, sys(NR_pread64, (unsigned long)fd, nw.w.buf(100), 8, 0), 5);
	KTEST_EXPECT_EQ(t, memcmp(nw.w.kbuf(100), "hello", 5), 0);
	struct inode *inode = file_inode(nw.w.file_of(fd));
	KTEST_EXPECT_EQ(t, inode->i_nlink, 0u);
	KTEST_EXPECT_EQ(t, sys(NR_close, (unsigned long)fd), 0);
	KTEST_EXPECT_EQ(t, nw.w.files_leaked(), 0);
}

// Symbolic links and hard links made through the calls read back.
KTEST(name_ops, links_and_symlinks)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	KTEST_ASSERT_EQ(t, nw.touch("k/f"), 0);
	KTEST_EXPECT_EQ(t, nw.call(NR_symlink, nw.name("f"), nw.name("k/s")), 0);
	KTEST_EXPECT_EQ(t, nw.call(NR_symlink, nw.name("f"), nw.name("k/s")), -EEXIST);
	KTEST_EXPECT_TRUE(t, nw.inode_of("k/s", LOOKUP_FOLLOW_TRAILING) == nw.inode_of("k/f"));
	KTEST_EXPECT_EQ(t, nw.call(NR_link, nw.name("k/f"), nw.name("k/h")), 0);
	KTEST_EXPECT_EQ(t, nw.inode_of("k/f")->i_nlink, 2u);
	KTEST_EXPECT_EQ(t, nw.call(NR_unlink, nw.name("k/f")), 0);
	KTEST_EXPECT_EQ(t, nw.inode_of("k/h")->i_nlink, 1u);
	KTEST_EXPECT_TRUE(t, nw.inode_of("k/s", LOOKUP_FOLLOW_TRAILING) == nullptr);
}

namespace {

struct crossing {
	struct dentry *from, *to;
	const char *name;
	int rounds;
};

// Moves name from one directory to the other and back, rounds times.
int cross(void *arg)
{
	auto *c = static_cast<crossing *>(arg);
	for (int i = 0; i < c->rounds * 2; i++) {
		struct dentry *a = (i & 1) ? c->to : c->from, *b = (i & 1) ? c->from : c->to;
		// The hash of a name is salted with its parent.
		struct qstr qa = vfs_fixture::qname(a, c->name), qb = vfs_fixture::qname(b, c->name);
		struct dentry *trap = lock_rename(b, a);
		if (IS_ERR(trap))
			return (int)PTR_ERR(trap);
		struct dentry *old = lookup_one_qstr_excl(&qa, a, 0);
		struct dentry *new_ = lookup_one_qstr_excl(&qb, b, 0);
		int err = -ENOENT;
		if (!IS_ERR(old) && !IS_ERR(new_) && old->d_inode) {
			struct renamedata rd = { &nop_mnt_idmap, a->d_inode, old, &nop_mnt_idmap,
						 b->d_inode, new_, nullptr, 0 };
			err = vfs_rename(&rd);
		}
		if (!IS_ERR(new_))
			dput(new_);
		if (!IS_ERR(old))
			dput(old);
		unlock_rename(b, a);
		if (err)
			return err;
	}
	return 0;
}

} // namespace

// Two threads move names between two directories in opposite directions: the rename lock
// orders the directories, so both finish.
KTEST(name_ops, opposite_renames_end)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	KTEST_ASSERT_EQ(t, nw.mkdir("k/p1"), 0);
	KTEST_ASSERT_EQ(t, nw.mkdir("k/p2"), 0);
	KTEST_ASSERT_EQ(t, nw.touch("k/p1/x"), 0);
	KTEST_ASSERT_EQ(t, nw.touch("k/p2/y"), 0);
	struct path p1, p2;
	KTEST_ASSERT_EQ(t, kern_path("k/p1", 0, &p1), 0);
	KTEST_ASSERT_EQ(t, kern_path("k/p2", 0, &p2), 0);
	crossing a = { p1.dentry, p2.dentry, "x", 300 }, b = { p2.dentry, p1.dentry, "y", 300 };
	vfs_threads::worker w[2];
	vfs_threads::setup(&w[0], cross, &a);
	vfs_threads::setup(&w[1], cross, &b);
	KTEST_ASSERT_TRUE(t, vfs_threads::start(w, 2));
	vfs_threads::finish(w, 2);
	KTEST_EXPECT_EQ(t, w[0].result, 0);
	KTEST_EXPECT_EQ(t, w[1].result, 0);
	KTEST_EXPECT_TRUE(t, nw.inode_of("k/p1/x") != nullptr);
	KTEST_EXPECT_TRUE(t, nw.inode_of("k/p2/y") != nullptr);
	path_put(&p1);
	path_put(&p2);
}
