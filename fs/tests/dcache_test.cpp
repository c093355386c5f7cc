// The dentry cache: name storage, parallel lookups, splicing directory aliases, mount marks,
// the LRU through dput and the shrinker, exchanges, negative entries and unmount.
#include "../../testing/ktest/ktest.h"
#include "../../kernel/tests/console_capture.h"
#include "vfs_fixture.h"
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/spinlock.h>
#include <orvex/sprintf.h>
#include <orvex/wait.h>

KTEST_SUITE(dcache, KTEST_LATE);

extern "C" {
extern spinlock_t sb_lock;
}

namespace {

using namespace vfs_fixture;

console_capture cap;

// A name of n letters.
void letters(char *buf, size_t n, char c)
{
	for (size_t i = 0; i < n; i++)
		buf[i] = (char)(c + i % 26);
	buf[n] = 0;
}

} // namespace

KTEST(dcache, inline_and_external_names)
{
	mounted m;
	KTEST_ASSERT_TRUE(t, m.root != nullptr);
	static const struct {
		size_t len;
		bool inline_name;
	} rows[] = { { 1, true }, { 39, true }, { 40, false }, { 200, false } };
	for (const auto &row : rows) {
		char name[256];
		letters(name, row.len, 'a');
		struct dentry *d = d_alloc_name(m.root, name);
		KTEST_ASSERT_TRUE(t, d != nullptr);
		KTEST_EXPECT_EQ(t, d->d_name.name == d->d_iname, row.inline_name);
		KTEST_EXPECT_STREQ(t, (const char *)d->d_name.name, name);
		KTEST_EXPECT_EQ(t, d->d_name.len, row.len);
		KTEST_EXPECT_TRUE(t, d->d_parent == m.root);
		dput(d); // unhashed: killed at once
	}
}

KTEST(dcache, lookup_and_parallel_lookup)
{
	mounted m;
	KTEST_ASSERT_TRUE(t, m.root != nullptr);
	struct qstr q = qname(m.root, "missing");
	KTEST_EXPECT_TRUE(t, d_lookup(m.root, &q) == nullptr);
	DECLARE_WAIT_QUEUE_HEAD(wq);
	struct dentry *first = d_alloc_parallel(m.root, &q, &wq);
	KTEST_ASSERT_TRUE(t, !IS_ERR(first));
	KTEST_EXPECT_TRUE(t, d_in_lookup(first));
	KTEST_EXPECT_TRUE(t, d_lookup(m.root, &q) == nullptr); // not hashed while looked up
	d_add(first, file_inode_nr(m.sb, 10));
	KTEST_EXPECT_FALSE(t, d_in_lookup(first));
	// The next caller finds the result instead of owning a lookup of its own.
	struct dentry *second = d_alloc_parallel(m.root, &q, &wq);
	KTEST_EXPECT_TRUE(t, second == first);
	KTEST_EXPECT_EQ(t, d_count(first), 2u);
	struct dentry *hit = d_lookup(m.root, &q);
	KTEST_EXPECT_TRUE(t, hit == first);
	struct qstr q2 = { { { 0, 7 } }, (const unsigned char *)"missing" };
	struct dentry *hashed = d_hash_and_lookup(m.root, &q2);
	KTEST_EXPECT_TRUE(t, hashed == first);
	KTEST_EXPECT_EQ(t, q2.hash, q.hash);
	dput(hashed);
	dput(hit);
	dput(second);
	dput(first);
}

KTEST(dcache, splice_alias_rules)
{
	mounted m;
	KTEST_ASSERT_TRUE(t, m.root != nullptr);
	KTEST_EXPECT_TRUE(t, PTR_ERR(d_obtain_alias(nullptr)) == -ESTALE);
	struct dentry *negative = d_alloc_name(m.root, "neg");
	KTEST_EXPECT_TRUE(t, d_splice_alias(nullptr, negative) == nullptr);
	dput(negative);
	struct dentry *a = make_entry(m.root, "a", 20, S_IFDIR | 0755);
	struct dentry *b = make_entry(a, "b", 21, S_IFDIR | 0755);
	KTEST_ASSERT_TRUE(t, a && b);
	// The directory inode of "a" found again below its own alias: a loop.
	struct dentry *c = d_alloc_name(b, "c");
	struct inode *dir = igrab(a->d_inode);
	capture_start(&cap);
	struct dentry *res = d_splice_alias(dir, c);
	capture_stop();
	KTEST_EXPECT_TRUE(t, PTR_ERR(res) == -ELOOP);
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "VFS: Lookup of 'c' in ktestfs ktestfs would have caused loop"));
	dput(c);
	// Elsewhere, the one alias of a directory moves to the looked-up name.
	struct dentry *elsewhere = d_alloc_name(m.root, "moved");
	res = d_splice_alias(igrab(b->d_inode), elsewhere);
	KTEST_EXPECT_TRUE(t, res == b);
	KTEST_EXPECT_STREQ(t, (const char *)b->d_name.name, "moved");
	KTEST_EXPECT_TRUE(t, b->d_parent == m.root);
	dput(res);
	dput(elsewhere);
	dput(b);
	dput(a);
	struct dentry *neg = d_lookup(m.root, &(const struct qstr &)qname(m.root, "neg"));
	KTEST_EXPECT_TRUE(t, neg && !neg->d_inode);
	dput(neg);
}

KTEST(dcache, set_mounted)
{
	mounted m;
	KTEST_ASSERT_TRUE(t, m.root != nullptr);
	struct dentry *dir = make_entry(m.root, "dir", 30, S_IFDIR | 0755);
	struct dentry *sub = make_entry(dir, "sub", 31, S_IFDIR | 0755);
	KTEST_EXPECT_EQ(t, d_set_mounted(sub), 0);
	KTEST_EXPECT_EQ(t, d_set_mounted(sub), -EBUSY);
	struct dentry *other = make_entry(dir, "other", 32, S_IFDIR | 0755);
	d_drop(dir); // the directory was removed
	KTEST_EXPECT_EQ(t, d_set_mounted(other), -ENOENT);
	sub->d_flags &= ~DCACHE_MOUNTED;
	dput(other);
	dput(sub);
	dput(dir);
}

KTEST(dcache, lru_cycle)
{
	mounted m;
	KTEST_ASSERT_TRUE(t, m.root != nullptr);
	struct dentry *d = make_entry(m.root, "cached", 40);
	struct qstr q = qname(m.root, "cached");
	dput(d);
	KTEST_EXPECT_TRUE(t, d->d_flags & DCACHE_LRU_LIST);
	KTEST_EXPECT_FALSE(t, d->d_flags & DCACHE_REFERENCED);
	KTEST_EXPECT_EQ(t, list_lru_count(&m.sb->s_dentry_lru), 1u);
	KTEST_EXPECT_TRUE(t, d_lookup(m.root, &q) == d);
	dput(d);
	KTEST_EXPECT_TRUE(t, d->d_flags & DCACHE_REFERENCED);
	struct shrink_control sc = { GFP_KERNEL, 0, 100, 0, nullptr };
	KTEST_EXPECT_EQ(t, prune_dcache_sb(m.sb, &sc), 0);
	KTEST_EXPECT_TRUE(t, d_lookup(m.root, &q) == d); // survived one pass
	dput(d);
	sc.nr_to_scan = 100;
	KTEST_EXPECT_EQ(t, prune_dcache_sb(m.sb, &sc), 0); // that take set the mark again
	sc.nr_to_scan = 100;
	KTEST_EXPECT_EQ(t, prune_dcache_sb(m.sb, &sc), 1);
	KTEST_EXPECT_TRUE(t, d_lookup(m.root, &q) == nullptr);
	// The inode went to its own LRU and the inode shrinker takes it.
	KTEST_EXPECT_EQ(t, list_lru_count(&m.sb->s_inode_lru), 1u);
}

KTEST(dcache, negative_entries_stay_cached)
{
	mounted m;
	KTEST_ASSERT_TRUE(t, m.root != nullptr);
	struct dentry *d = d_alloc_name(m.root, "absent");
	d_add(d, nullptr);
	struct dentry_stat_t before;
	fill_dentry_stat(&before);
	dput(d);
	struct dentry_stat_t after;
	fill_dentry_stat(&after);
	KTEST_EXPECT_EQ(t, after.nr_negative, before.nr_negative + 1);
	struct qstr q = qname(m.root, "absent");
	struct dentry *again = d_lookup(m.root, &q);
	KTEST_EXPECT_TRUE(t, again == d);
	KTEST_EXPECT_TRUE(t, d_is_negative(again));
	dput(again);
}

KTEST(dcache, move_and_exchange)
{
	mounted m;
	KTEST_ASSERT_TRUE(t, m.root != nullptr);
	char short_name[40], long_name[61];
	letters(short_name, 39, 'a');
	letters(long_name, 60, 'k');
	struct dentry *dir = make_entry(m.root, "dir", 50, S_IFDIR | 0755);
	struct dentry *x = make_entry(m.root, short_name, 51);
	struct dentry *y = make_entry(dir, long_name, 52);
	struct inode *xi = x->d_inode, *yi = y->d_inode;
	d_exchange(x, y);
	KTEST_EXPECT_STREQ(t, (const char *)x->d_name.name, long_name);
	KTEST_EXPECT_STREQ(t, (const char *)y->d_name.name, short_name);
	KTEST_EXPECT_TRUE(t, x->d_name.name != x->d_iname);
	KTEST_EXPECT_TRUE(t, y->d_name.name == y->d_iname);
	KTEST_EXPECT_TRUE(t, x->d_parent == dir && y->d_parent == m.root);
	KTEST_EXPECT_TRUE(t, x->d_inode == xi && y->d_inode == yi);
	struct qstr qx = qname(dir, long_name), qy = qname(m.root, short_name);
	struct dentry *fx = d_lookup(dir, &qx), *fy = d_lookup(m.root, &qy);
	KTEST_EXPECT_TRUE(t, fx == x && fy == y);
	dput(fx);
	dput(fy);
	// A plain move takes the target's name; the target stays unhashed.
	struct dentry *target = d_alloc_name(m.root, "renamed");
	d_move(x, target);
	KTEST_EXPECT_STREQ(t, (const char *)x->d_name.name, "renamed");
	KTEST_EXPECT_TRUE(t, x->d_parent == m.root);
	KTEST_EXPECT_TRUE(t, d_unhashed(target));
	dput(target);
	dput(x);
	dput(y);
	dput(dir);
}

KTEST(dcache, churn_returns_to_baseline)
{
	long dentries = dcache_nr_dentry(), inodes = get_nr_inodes();
	{
		mounted m;
		KTEST_ASSERT_TRUE(t, m.root != nullptr);
		for (int round = 0; round < 200; round++) {
			char name[32];
			snprintf(name, sizeof(name), "f%d", round % 37);
			struct qstr q = qname(m.root, name);
			struct dentry *d = d_lookup(m.root, &q);
			if (!d)
				d = make_entry(m.root, name, 1000 + (unsigned long)(round % 37));
			if (round % 5 == 0) {
				char to[32];
				snprintf(to, sizeof(to), "g%d", round);
				struct dentry *target = d_alloc_name(m.root, to);
				d_move(d, target);
				dput(target);
			}
			if (round % 7 == 0)
				d_drop(d);
			dput(d);
			if (round % 11 == 0)
				shrink_pass(m.sb);
		}
		m.unmount();
	}
	KTEST_EXPECT_EQ(t, dcache_nr_dentry(), dentries);
	KTEST_EXPECT_EQ(t, get_nr_inodes(), inodes);
}
