// The task's filesystem context: a shared context split off before a change leaves the other
// sharers where they were, chroot_fs_refs moves whoever stood on the old root, and the
// start-up operations by name build and take apart a tree the ordinary way.
#include "../../testing/ktest/ktest.h"
#include "names_fixture.h"
#include <orvex/errno.h>
#include <orvex/fs_struct.h>
#include <orvex/init_syscalls.h>
#include <orvex/sched.h>
#include <orvex/stat.h>


constexpr int AT_SYMLINK_NOFOLLOW = 0x100;

KTEST_SUITE(fs_struct, KTEST_LATE);

namespace {

using namespace names_fixture;

bool at(const struct path &p, const char *name)
{
	struct path q;
	if (kern_path(name, LOOKUP_FOLLOW_TRAILING, &q))
		return false;
	bool same = p.mnt == q.mnt && p.dentry == q.dentry;
	path_put(&q);
	return same;
}

} // namespace

// With the context shared, unsharing gives this task a copy: its chdir moves only the copy.
KTEST(fs_struct, unshare_then_chdir)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	struct task_struct *me = get_current();
	struct fs_struct *shared = me->fs;
	spin_lock(&shared->lock);
	shared->users++; // a second sharer
	int users = shared->users;
	spin_unlock(&shared->lock);

	KTEST_ASSERT_EQ(t, unshare_fs_struct(), 0);
	struct fs_struct *mine = me->fs;
	KTEST_EXPECT_TRUE(t, mine != shared);
	KTEST_EXPECT_EQ(t, shared->users, users - 1);
	KTEST_EXPECT_EQ(t, mine->users, 1);
	KTEST_EXPECT_EQ(t, mine->umask, shared->umask);
	KTEST_EXPECT_TRUE(t, mine->pwd.dentry == shared->pwd.dentry);
	KTEST_EXPECT_EQ(t, nw.call(NR_chdir, nw.name("k")), 0);
	KTEST_EXPECT_TRUE(t, at(mine->pwd, "."));
	KTEST_EXPECT_TRUE(t, mine->pwd.mnt == &nw.k->mnt);
	KTEST_EXPECT_TRUE(t, shared->pwd.mnt != &nw.k->mnt);
	KTEST_EXPECT_EQ(t, nw.call(NR_chdir, nw.name("missing")), -ENOENT);
	KTEST_EXPECT_EQ(t, nw.touch("f"), 0);
	KTEST_EXPECT_EQ(t, nw.call(NR_chdir, nw.name("f")), -ENOTDIR);

	// Back to the shared context, taking the place of the second sharer.
	task_lock(me);
	me->fs = shared;
	task_unlock(me);
	free_fs_struct(mine);
}

// Every context whose root or working directory is the old root moves to the new one.
KTEST(fs_struct, chroot_fs_refs_moves_both)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	struct fs_struct *fs = get_current()->fs;
	struct path root, pwd, k, k2;
	get_fs_root(fs, &root);
	get_fs_pwd(fs, &pwd);
	KTEST_ASSERT_EQ(t, kern_path("k", LOOKUP_FOLLOW_TRAILING, &k), 0);
	KTEST_ASSERT_EQ(t, kern_path("k2", LOOKUP_FOLLOW_TRAILING, &k2), 0);
	KTEST_ASSERT_TRUE(t, k.mnt != k2.mnt);
	set_fs_pwd(fs, &k);
	set_fs_root(fs, &k);
	unsigned int refs = d_count(k.dentry);
	chroot_fs_refs(&k, &k2);
	KTEST_EXPECT_TRUE(t, fs->root.mnt == k2.mnt && fs->root.dentry == k2.dentry);
	KTEST_EXPECT_TRUE(t, fs->pwd.mnt == k2.mnt && fs->pwd.dentry == k2.dentry);
	// k and k2 share the root dentry: two references moved, none gained or lost.
	KTEST_EXPECT_EQ(t, d_count(k.dentry), refs);
	set_fs_root(fs, &root);
	set_fs_pwd(fs, &pwd);
	path_put(&root);
	path_put(&pwd);
	path_put(&k);
	path_put(&k2);
}

// The start-up operations: modes lose the umask, links count, and removal refuses a
// directory that is not empty.
KTEST(fs_struct, init_operations)
{
	names_world nw;
	KTEST_ASSERT_TRUE(t, nw.ok);
	struct kstat st;
	KTEST_EXPECT_EQ(t, init_mkdir("k/im", 0777), 0);
	KTEST_EXPECT_EQ(t, init_mkdir("k/im", 0777), -EEXIST);
	KTEST_ASSERT_EQ(t, init_stat("k/im", &st, 0), 0);
	KTEST_EXPECT_EQ(t, st.mode, (umode_t)(S_IFDIR | 0755));
	KTEST_EXPECT_EQ(t, init_mknod("k/im/f", S_IFREG | 0644, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, init_mknod("k/im/c", S_IFCHR | 0600, (5 << 8) | 1), 0);
	KTEST_ASSERT_EQ(t, init_stat("k/im/c", &st, 0), 0);
	KTEST_EXPECT_EQ(t, st.rdev, (dev_t)((5u << 20) | 1));
	KTEST_EXPECT_EQ(t, init_mknod("k/im/p", S_IFIFO | 0666, 77), 0);
	KTEST_ASSERT_EQ(t, init_stat("k/im/p", &st, 0), 0);
	KTEST_EXPECT_EQ(t, st.mode, (umode_t)(S_IFIFO | 0644));
	KTEST_EXPECT_EQ(t, st.rdev, (dev_t)0);
	KTEST_EXPECT_EQ(t, init_link("k/im/c", "k/im/c2"), 0);
	KTEST_ASSERT_EQ(t, init_stat("k/im/c", &st, 0), 0);
	KTEST_EXPECT_EQ(t, st.nlink, 2u);
	KTEST_EXPECT_EQ(t, init_symlink("c", "k/im/l"), 0);
	KTEST_ASSERT_EQ(t, init_stat("k/im/l", &st, AT_SYMLINK_NOFOLLOW), 0);
	KTEST_EXPECT_TRUE(t, S_ISLNK(st.mode));
	KTEST_ASSERT_EQ(t, init_stat("k/im/l", &st, 0), 0);
	KTEST_EXPECT_TRUE(t, S_ISCHR(st.mode));
	KTEST_EXPECT_EQ(t, init_chmod("k/im/c", 0640), 0);
	KTEST_EXPECT_EQ(t, init_chown("k/im/c", 7, 8, 0), 0);
	struct timespec64 ts[2] = { { 11, 0 }, { 22, 0 } };
	KTEST_EXPECT_EQ(t, init_utimes((char *)"k/im/c", ts), 0);
	KTEST_ASSERT_EQ(t, init_stat("k/im/c2", &st, 0), 0);
	KTEST_EXPECT_EQ(t, st.mode, (umode_t)(S_IFCHR | 0640));
	KTEST_EXPECT_EQ(t, st.uid.val, 7u);
	KTEST_EXPECT_EQ(t, st.gid.val, 8u);
	KTEST_EXPECT_EQ(t, st.mtime.tv_sec, 22);
	KTEST_EXPECT_EQ(t, init_eaccess("k/im/c"), 0);

	// Relative names follow init_chdir; init_chroot confines them.
	KTEST_EXPECT_EQ(t, init_chdir("k/im/c"), -ENOTDIR);
	KTEST_EXPECT_EQ(t, init_chdir("k"), 0);
	KTEST_EXPECT_EQ(t, init_stat("im/c", &st, 0), 0);
	KTEST_EXPECT_EQ(t, init_chroot("im"), 0);
	KTEST_EXPECT_EQ(t, init_stat("/c2", &st, 0), 0);
	KTEST_EXPECT_EQ(t, init_stat("/im", &st, 0), -ENOENT);
	KTEST_EXPECT_EQ(t, init_stat("/../../c2", &st, 0), 0);
	// Put root and working directory back on the tree's root.
	struct path top = { &nw.w.tr.root->mnt, nw.w.tr.root->mnt.mnt_root };
	set_fs_root(get_current()->fs, &top);
	set_fs_pwd(get_current()->fs, &top);

	KTEST_EXPECT_EQ(t, init_rmdir("k/im"), -ENOTEMPTY);
	KTEST_EXPECT_EQ(t, init_unlink("k/im"), -EISDIR);
	static const char *const names[] = { "k/im/c", "k/im/c2", "k/im/p", "k/im/l" };
	for (const char *n : names)
		KTEST_EXPECT_EQ(t, init_unlink(n), 0);
	KTEST_EXPECT_EQ(t, init_unlink("k/im/c"), -ENOENT);
	KTEST_EXPECT_EQ(t, init_rmdir("k/im"), 0);
}
