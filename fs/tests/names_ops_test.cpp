// Making, linking, removing and renaming names through the system calls, on ktestfs and
// ramfs: the refusals of each driver, whiteouts, the link limit, a file that outlives its
// name, two renamers crossing two directories, and the wait for a delegation's return.
#include "../../testing/ktest/ktest.h"
#include "names_fixture.h"
#include "threads_fixture.h"
#include <orvex/rcupdate.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/filelock.h>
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

namespace {

int deleg_breaks;

// The holder's side of a delegation: told of each break, it gives the delegation back
// through the test.
bool note_break(struct file_lease *)
{
	__atomic_add_fetch(&deleg_breaks, 1, __ATOMIC_SEQ_CST);
	return false;
}

constinit const struct lease_manager_operations deleg_ops = {
	.lm_break = note_break,
	.lm_change = lease_modify,
	.lm_setup = nullptr,
	.lm_breaker_owns_lease = nullptr,
};

// A read delegation on the open file, as a file server would hold one.
int set_deleg(struct file *f)
{
	struct file_lease *fl = locks_alloc_lease();
	if (!fl)
		return -ENOMEM;
	fl->c.flc_file = f;
	fl->c.flc_owner = f;
	fl->c.flc_pid = get_current()->tgid;
	fl->c.flc_flags = FL_DELEG;
	fl->c.flc_type = F_RDLCK;
	fl->fl_lmops = &deleg_ops;
	int err = vfs_setlease(f, F_RDLCK, &fl, nullptr);
	if (fl)
		locks_free_lease(fl);
	return err;
}

bool unlocked(struct inode *inode)
{
	if (!down_write_trylock(&inode->i_rwsem))
		return false;
	up_write(&inode->i_rwsem);
	return true;
}

struct holder {
	struct file *file;
	struct inode *dir;
	int breaks_before;
	bool locks_free;
};

// Waits (a bounded number of ticks) until cond holds.
template <typename C> bool within_ticks(C cond)
{
	for (int i = 0; i < 5000; i++) {
		if (cond())
			return true;
		schedule_timeout_uninterruptible(1);
	}
	return cond();
}

// Once the break arrives and the breaker has let go of the directory and the inode, the
// delegation is given back.
int give_back(void *arg)
{
	auto *h = static_cast<holder *>(arg);
	if (!within_ticks([&] { return __atomic_load_n(&deleg_breaks, __ATOMIC_SEQ_CST) > h->breaks_before; }))
		return -ETIMEDOUT;
	h->locks_free = within_ticks([&] { return unlocked(h->dir) && unlocked(file_inode(h->file)); });
	void *owner = h->file;
	return vfs_setlease(h->file, F_UNLCK, nullptr, &owner);
}

} // namespace

// A change to a file another party holds a delegation on breaks the delegation, waits with
// no directory or inode lock held until it is given back, and then goes through.
KTEST(name_ops, delegation_retry)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	long rf = nw.ram_file("ram/f", "data");
	KTEST_ASSERT_TRUE(t, rf >= 0);
	// A ktestfs file, for its attribute store, opened with ramfs's file operations: it has
	// none of its own.
	KTEST_ASSERT_EQ(t, nw.touch("k/f"), 0L);
	struct inode *kinode = nw.inode_of("k/f");
	KTEST_ASSERT_TRUE(t, kinode != nullptr);
	kinode->i_fop = nw.w.file_of(rf)->f_op;
	long kf = nw.w.open("k/f", O_RDWR_);
	KTEST_ASSERT_TRUE(t, kf >= 0);
	struct file *ram = nw.w.file_of(rf), *kt = nw.w.file_of(kf);
	memcpy(nw.kubuf(), "v", 1);
	const struct {
		const char *what;
		struct file *held;
		unsigned int nr;
		const char *a, *b;
		unsigned long c, d;
	} rows[] = {
		{ "link", ram, NR_link, "ram/f", "ram/l", 0, 0 },
		{ "unlink", ram, NR_unlink, "ram/l", nullptr, 0, 0 },
		{ "rename", ram, NR_rename, "ram/f", "ram/g", 0, 0 },
		{ "rename back", ram, NR_rename, "ram/g", "ram/f", 0, 0 },
		{ "chmod", ram, NR_chmod, "ram/f", nullptr, 0600, 0 },
		{ "chown", ram, NR_chown, "ram/f", nullptr, 0, 0 },
		{ "setxattr", kt, NR_setxattr, "k/f", "user.d", nw.ubuf(), 1 },
		{ "removexattr", kt, NR_removexattr, "k/f", "user.d", 0, 0 },
	};
	for (const auto &r : rows) {
		struct path dir;
		KTEST_ASSERT_EQ(t, kern_path(r.held == ram ? "ram" : "k", 0, &dir), 0);
		KTEST_ASSERT_EQ(t, set_deleg(r.held), 0);
		holder h = { r.held, dir.dentry->d_inode, __atomic_load_n(&deleg_breaks, __ATOMIC_SEQ_CST), false };
		vfs_threads::worker wk[1];
		vfs_threads::setup(&wk[0], give_back, &h);
		KTEST_ASSERT_TRUE(t, vfs_threads::start(wk, 1));
		unsigned long b = r.b ? nw.name(r.b) : r.c, c = r.b ? r.c : r.d;
		long ret = nw.call(r.nr, nw.name(r.a), b, c, r.b ? r.d : 0, 0);
		vfs_threads::finish(wk, 1);
		path_put(&dir);
		if (ret != 0 || wk[0].result != 0 || !h.locks_free)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, holder %d, locks free %d", r.what, ret,
				   wk[0].result, h.locks_free);
		KTEST_EXPECT_EQ(t, __atomic_load_n(&deleg_breaks, __ATOMIC_SEQ_CST), h.breaks_before + 1);
	}
	// utimensat with no times: the change time and both others become now.
	{
		KTEST_ASSERT_EQ(t, set_deleg(ram), 0);
		struct path dir;
		KTEST_ASSERT_EQ(t, kern_path("ram", 0, &dir), 0);
		holder h = { ram, dir.dentry->d_inode, __atomic_load_n(&deleg_breaks, __ATOMIC_SEQ_CST), false };
		vfs_threads::worker wk[1];
		vfs_threads::setup(&wk[0], give_back, &h);
		KTEST_ASSERT_TRUE(t, vfs_threads::start(wk, 1));
		KTEST_EXPECT_EQ(t, nw.call(NR_utimensat, (unsigned long)-100, nw.name("ram/f"), 0, 0), 0L);
		vfs_threads::finish(wk, 1);
		path_put(&dir);
		KTEST_EXPECT_EQ(t, wk[0].result, 0);
		KTEST_EXPECT_TRUE(t, h.locks_free);
	}
	// A change with no delegation to break does not ask anyone.
	int before = __atomic_load_n(&deleg_breaks, __ATOMIC_SEQ_CST);
	KTEST_EXPECT_EQ(t, nw.call(NR_chmod, nw.name("ram/f"), 0644), 0L);
	KTEST_EXPECT_EQ(t, __atomic_load_n(&deleg_breaks, __ATOMIC_SEQ_CST), before);
	KTEST_EXPECT_TRUE(t, list_empty(&((struct file_lock_context *)file_inode(ram)->i_flctx)->flc_lease));
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, nw.w.files_leaked(), 0);
}
