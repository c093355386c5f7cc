// Crashes on purpose for a boot check: with "ktest=fs_traps ktest_trap=fs_get_tree_no_root"
// the test filesystem's get_tree reports success without a root, which vfs_get_tree logs
// and then treats as a fatal error; with "ktest_trap=dcache_busy_umount" a dentry kept open
// across unmount is reported as busy and unmount completes. Without a word the cases do
// nothing.
#include "../../testing/ktest/ktest.h"
#include "vfs_fixture.h"
#include <orvex/spinlock.h>
#include <orvex/init.h>

KTEST_SUITE(fs_traps, KTEST_LATE);

extern "C" {
extern spinlock_t sb_lock;
}

namespace {

char trap_kind[32];

int __init fs_trap_setup(char *arg)
{
	if (arg)
		strscpy(trap_kind, arg, sizeof(trap_kind));
	return 0;
}
early_param("ktest_trap", fs_trap_setup);

} // namespace

KTEST(fs_traps, trigger)
{
	if (strcmp(trap_kind, "fs_get_tree_no_root") != 0)
		return;
	ktestfs::registered reg;
	KTEST_ASSERT_TRUE(t, reg.ok);
	struct fs_context *fc = fs_context_for_mount(&ktestfs::type, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(fc));
	ktestfs::ctx_of(fc)->no_root = true;
	vfs_get_tree(fc);
	KTEST_EXPECT_TRUE(t, !"vfs_get_tree returned after a get_tree without a root");
}

KTEST(fs_traps, busy_dentry_at_unmount)
{
	if (strcmp(trap_kind, "dcache_busy_umount") != 0)
		return;
	vfs_fixture::mounted m;
	KTEST_ASSERT_TRUE(t, m.root != nullptr);
	struct super_block *sb = m.sb;
	struct dentry *dir = vfs_fixture::make_entry(m.root, "dir", 60, S_IFDIR | 0755);
	dput(vfs_fixture::make_entry(dir, "idle", 61));
	struct dentry *open = vfs_fixture::make_entry(dir, "open", 62);
	dput(dir);
	{
		spin_guard guard(&sb_lock);
		sb->s_count++; // keep the superblock's memory for the late dput
	}
	m.unmount();
	d_drop(open);
	dput(open);
	put_super(sb);
}

