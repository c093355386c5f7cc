// Crashes on purpose for a boot check: with "ktest=fs_traps ktest_trap=fs_get_tree_no_root"
// the test filesystem's get_tree reports success without a root, which vfs_get_tree logs
// and then treats as a fatal error. Without that word the case does nothing.
#include "../../testing/ktest/ktest.h"
#include "ktestfs.h"
#include <orvex/init.h>

KTEST_SUITE(fs_traps, KTEST_LATE);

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
