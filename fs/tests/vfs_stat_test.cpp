// The cache statistics as their files print them, and the drop-caches control.
#include "../../testing/ktest/ktest.h"
#include "../../kernel/tests/console_capture.h"
#include "vfs_fixture.h"
#include <orvex/errno.h>
#include <orvex/kstrtox.h>
#include <orvex/string.h>

KTEST_SUITE(vfs_stat, KTEST_LATE);

namespace {

using namespace vfs_fixture;

console_capture cap;

// Splits the printed numbers; their count.
int numbers(char *buf, unsigned long *out, int max)
{
	int n = 0;
	char *p = buf;
	while (*p && n < max) {
		char *end = p;
		while (*end >= '0' && *end <= '9')
			end++;
		if (end == p)
			break;
		char c = *end;
		*end = 0;
		if (kstrtoul(p, 10, &out[n]))
			break;
		n++;
		if (!c)
			break;
		p = end + 1;
	}
	return n;
}

} // namespace

KTEST(vfs_stat, state_files)
{
	mounted m;
	KTEST_ASSERT_TRUE(t, m.root != nullptr);
	char buf[256];
	unsigned long v[10];
	nr_dentry_text(buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, numbers(buf, v, 10), 6);
	KTEST_EXPECT_EQ(t, v[2], 45u);
	KTEST_EXPECT_EQ(t, v[3], 0u);
	KTEST_EXPECT_EQ(t, v[5], 0u);
	nr_inodes_text(buf, sizeof(buf), true);
	KTEST_EXPECT_EQ(t, numbers(buf, v, 10), 7);
	for (int i = 2; i < 7; i++)
		KTEST_EXPECT_EQ(t, v[i], 0u);
	KTEST_EXPECT_GT(t, v[0], 0u); // the mounted root's inode
	nr_inodes_text(buf, sizeof(buf), false);
	KTEST_EXPECT_EQ(t, numbers(buf, v, 10), 2);
}

KTEST(vfs_stat, drop_caches_values)
{
	mounted m;
	KTEST_ASSERT_TRUE(t, m.root != nullptr);
	dput(make_entry(m.root, "kept", 10));
	KTEST_EXPECT_EQ(t, list_lru_count(&m.sb->s_dentry_lru), 1u);
	static const int bad_values[] = { 0, 5, -1 };
	for (int bad : bad_values) {
		KTEST_EXPECT_EQ(t, drop_caches_sysctl_handler(bad, true), -EINVAL);
		KTEST_EXPECT_EQ(t, list_lru_count(&m.sb->s_dentry_lru), 1u);
	}
	capture_start(&cap);
	KTEST_EXPECT_EQ(t, drop_caches_sysctl_handler(1, true), 0);
	capture_stop();
	KTEST_EXPECT_EQ(t, list_lru_count(&m.sb->s_dentry_lru), 1u); // page cache only
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "drop_caches: 1"));
	capture_start(&cap);
	KTEST_EXPECT_EQ(t, drop_caches_sysctl_handler(2, true), 0);
	capture_stop();
	KTEST_EXPECT_EQ(t, list_lru_count(&m.sb->s_dentry_lru), 0u);
	KTEST_EXPECT_EQ(t, list_lru_count(&m.sb->s_inode_lru), 0u);
	// 4 still logs, then silences every later write.
	capture_start(&cap);
	KTEST_EXPECT_EQ(t, drop_caches_sysctl_handler(4, true), 0);
	KTEST_EXPECT_EQ(t, drop_caches_sysctl_handler(3, true), 0);
	capture_stop();
	KTEST_EXPECT_EQ(t, capture_count(&cap, "drop_caches:"), 1);
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "drop_caches: 4"));
}
