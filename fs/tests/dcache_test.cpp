// The dentry cache: name storage, parallel lookups, splicing directory aliases, mount marks,
// the LRU through dput and the shrinker, exchanges, negative entries and unmount.
#include "../../testing/ktest/ktest.h"
#include "../../kernel/tests/console_capture.h"
#include "threads_fixture.h"
#include "vfs_fixture.h"
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/mutex.h>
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
	u64 root_ino = m.root->d_inode->i_ino;
	KTEST_EXPECT_EQ(t, d_parent_ino(x), root_ino);
	KTEST_EXPECT_EQ(t, d_parent_ino(y), (u64)50);
	d_exchange(x, y);
	// The parent's number follows the exchange.
	KTEST_EXPECT_EQ(t, d_parent_ino(x), (u64)50);
	KTEST_EXPECT_EQ(t, d_parent_ino(y), root_ino);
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
	KTEST_EXPECT_EQ(t, d_parent_ino(x), root_ino);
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

namespace {

// Two tasks looking up one missing name at once.
struct par_race {
	struct dentry *parent;
	atomic_t arrived;
	atomic_t lookups; // times a caller owned the lookup
	struct dentry *got[2];
	vfs_threads::worker *w;
};

struct par_arg {
	struct par_race *race;
	int idx;
};

int par_racer(void *data)
{
	auto *a = static_cast<struct par_arg *>(data);
	struct par_race *r = a->race;
	DECLARE_WAIT_QUEUE_HEAD(wq);
	struct qstr q = qname(r->parent, "raced");

	atomic_inc(&r->arrived);
	struct dentry *d = d_alloc_parallel(r->parent, &q, &wq);
	if (!IS_ERR(d) && d_in_lookup(d)) {
		atomic_inc(&r->lookups);
		// Let the other caller find the lookup in progress and wait on it.
		vfs_threads::wait_until_asleep(r->w[1 - a->idx].task, &r->arrived, 2);
		d_add(d, file_inode_nr(r->parent->d_sb, 77));
	}
	r->got[a->idx] = d;
	return 0;
}

} // namespace

KTEST(dcache, parallel_lookup_from_two_threads)
{
	mounted m;
	KTEST_ASSERT_TRUE(t, m.root != nullptr);
	long dentries = dcache_nr_dentry();
	static struct par_race r;
	static struct par_arg args[2];
	static vfs_threads::worker w[2];
	r.parent = m.root;
	r.w = w;
	atomic_set(&r.arrived, 0);
	atomic_set(&r.lookups, 0);
	for (int i = 0; i < 2; i++) {
		args[i] = { &r, i };
		r.got[i] = nullptr;
		vfs_threads::setup(&w[i], par_racer, &args[i]);
	}
	KTEST_ASSERT_TRUE(t, vfs_threads::start(w, 2));
	vfs_threads::finish(w, 2);
	KTEST_ASSERT_TRUE(t, !IS_ERR_OR_NULL(r.got[0]) && !IS_ERR_OR_NULL(r.got[1]));
	KTEST_EXPECT_EQ(t, atomic_read(&r.lookups), 1);
	KTEST_EXPECT_TRUE(t, r.got[0] == r.got[1]);
	KTEST_EXPECT_EQ(t, d_count(r.got[0]), 2u);
	KTEST_EXPECT_FALSE(t, d_in_lookup(r.got[0]));
	KTEST_EXPECT_FALSE(t, d_unhashed(r.got[0]));
	KTEST_EXPECT_TRUE(t, r.got[0]->d_inode && r.got[0]->d_inode->i_ino == 77);
	// The loser's own allocation is gone again: one dentry more than before.
	KTEST_EXPECT_EQ(t, dcache_nr_dentry(), dentries + 1);
	dput(r.got[0]);
	dput(r.got[1]);
}

KTEST(dcache, case_insensitive_add_and_tmpfile)
{
	mounted m;
	KTEST_ASSERT_TRUE(t, m.root != nullptr);
	// Cached under the exact name already: that dentry, and the inode reference dropped.
	struct dentry *exact = make_entry(m.root, "Readme", 90);
	struct dentry *asked = d_alloc_name(m.root, "README");
	struct qstr q = qname(m.root, "Readme");
	struct inode *i90 = igrab(exact->d_inode);
	struct dentry *res = d_add_ci(asked, i90, &q);
	KTEST_EXPECT_TRUE(t, res == exact);
	KTEST_EXPECT_EQ(t, atomic_read(&i90->i_count), 1);
	dput(res);
	dput(asked);
	// Not cached: a new dentry with the exact name bound to the inode.
	asked = d_alloc_name(m.root, "NOTES");
	struct qstr q2 = qname(m.root, "Notes");
	struct inode *i91 = file_inode_nr(m.sb, 91);
	res = d_add_ci(asked, i91, &q2);
	KTEST_ASSERT_TRUE(t, !IS_ERR_OR_NULL(res));
	KTEST_EXPECT_TRUE(t, res != asked);
	KTEST_EXPECT_STREQ(t, (const char *)res->d_name.name, "Notes");
	KTEST_EXPECT_TRUE(t, res->d_inode == i91);
	KTEST_EXPECT_FALSE(t, d_unhashed(res));
	KTEST_EXPECT_TRUE(t, d_unhashed(asked));
	dput(res);
	dput(asked);
	dput(exact);

	// A temporary file: named after its inode, unlinked and never hashed.
	long inodes = get_nr_inodes();
	struct inode *tmp = file_inode_nr(m.sb, 4242);
	struct dentry *d = d_alloc_name(m.root, "placeholder");
	static struct file f;
	memset(&f, 0, sizeof(f));
	f.f_path.dentry = d;
	d_tmpfile(&f, tmp);
	KTEST_EXPECT_STREQ(t, (const char *)d->d_name.name, "#4242");
	KTEST_EXPECT_EQ(t, d->d_name.len, 5u);
	KTEST_EXPECT_EQ(t, tmp->i_nlink, 0u);
	KTEST_EXPECT_TRUE(t, d->d_inode == tmp);
	KTEST_EXPECT_TRUE(t, d_unhashed(d));
	dput(d); // unhashed and link-less: dentry and inode go at once
	KTEST_EXPECT_EQ(t, get_nr_inodes(), inodes);
}

namespace {

// The stress case: creators, a renamer moving entries between two directories, a remover
// and the shrinker at once, with the directory locks the callers of these operations hold
// (lookups shared, renames and removals exclusive).
constexpr int STRESS_NAMES = 24;
constexpr int STRESS_ROUNDS = 300;

struct stress {
	struct dentry *dir[2];
	struct super_block *sb;
	atomic_t ops;
	atomic_t bad_parent; // d_parent_ino answers naming neither directory
};

void stress_name(char *buf, size_t len, int dir, int k) { snprintf(buf, len, "%c%d", dir ? 'm' : 'n', k); }

// A cached entry of the name, or a new one bound to the name's inode.
struct dentry *lookup_or_create(struct dentry *dir, const char *name, unsigned long ino)
{
	struct qstr q = qname(dir, name);
	struct dentry *d = d_lookup(dir, &q);
	if (d)
		return d;
	DECLARE_WAIT_QUEUE_HEAD(wq);
	down_read(&dir->d_inode->i_rwsem);
	d = d_alloc_parallel(dir, &q, &wq);
	if (!IS_ERR(d) && d_in_lookup(d))
		d_add(d, file_inode_nr(dir->d_sb, ino));
	up_read(&dir->d_inode->i_rwsem);
	return IS_ERR(d) ? nullptr : d;
}

int stress_creator(void *data)
{
	auto *s = static_cast<struct stress *>(data);
	for (int i = 0; i < STRESS_ROUNDS; i++) {
		int k = (i * 7) % STRESS_NAMES;
		char name[8];
		stress_name(name, sizeof(name), 0, k);
		struct dentry *d = lookup_or_create(s->dir[0], name, 8000 + (unsigned long)k);
		if (d && !d->d_inode) {
			// Removed meanwhile: created again over the negative entry.
			down_write(&s->dir[0]->d_inode->i_rwsem);
			if (!d->d_inode && !d_unhashed(d))
				d_instantiate(d, file_inode_nr(s->sb, 8000 + (unsigned long)k));
			up_write(&s->dir[0]->d_inode->i_rwsem);
		}
		dput(d);
		atomic_inc(&s->ops);
		cond_resched();
	}
	return 0;
}

// Moves an entry of one directory onto the other's name for it, both directories locked
// as a rename locks them.
int stress_renamer(void *data)
{
	auto *s = static_cast<struct stress *>(data);
	for (int i = 0; i < STRESS_ROUNDS; i++) {
		int k = (i * 5) % STRESS_NAMES, from = i & 1;
		char fname[8], tname[8];
		stress_name(fname, sizeof(fname), from, k);
		stress_name(tname, sizeof(tname), !from, k);
		struct dentry *src = s->dir[from], *dst = s->dir[!from];
		mutex_lock(&s->sb->s_vfs_rename_mutex);
		down_write(&s->dir[0]->d_inode->i_rwsem);
		down_write(&s->dir[1]->d_inode->i_rwsem);
		struct qstr fq = qname(src, fname), tq = qname(dst, tname);
		struct dentry *d = d_lookup(src, &fq);
		if (d && d->d_inode) {
			struct dentry *target = d_lookup(dst, &tq);
			if (!target)
				target = d_alloc(dst, &tq);
			if (target) {
				d_move(d, target);
				dput(target);
			}
		}
		dput(d);
		up_write(&s->dir[1]->d_inode->i_rwsem);
		up_write(&s->dir[0]->d_inode->i_rwsem);
		mutex_unlock(&s->sb->s_vfs_rename_mutex);
		atomic_inc(&s->ops);
		cond_resched();
	}
	return 0;
}

int stress_remover(void *data)
{
	auto *s = static_cast<struct stress *>(data);
	for (int i = 0; i < STRESS_ROUNDS; i++) {
		int k = (i * 11) % STRESS_NAMES, dir = (i / 3) & 1;
		char name[8];
		stress_name(name, sizeof(name), dir, k);
		struct qstr q = qname(s->dir[dir], name);
		struct dentry *d = d_lookup(s->dir[dir], &q);
		if (d) {
			// Read while the renamer may be moving it between the two directories.
			u64 p = d_parent_ino(d);
			if (p != 7001 && p != 7002)
				atomic_inc(&s->bad_parent);
			down_write(&s->dir[dir]->d_inode->i_rwsem);
			if (i % 4)
				d_delete(d);
			else
				d_drop(d);
			up_write(&s->dir[dir]->d_inode->i_rwsem);
			dput(d);
		}
		atomic_inc(&s->ops);
		cond_resched();
	}
	return 0;
}

int stress_shrinker(void *data)
{
	auto *s = static_cast<struct stress *>(data);
	for (int i = 0; i < STRESS_ROUNDS / 4; i++) {
		shrink_pass(s->sb);
		atomic_inc(&s->ops);
		cond_resched();
	}
	return 0;
}

} // namespace

KTEST(dcache, stress_with_shrinker)
{
	long dentries = dcache_nr_dentry(), inodes = get_nr_inodes();
	{
		mounted m;
		KTEST_ASSERT_TRUE(t, m.root != nullptr);
		static struct stress s;
		s.sb = m.sb;
		s.dir[0] = make_entry(m.root, "from", 7001, S_IFDIR | 0755);
		s.dir[1] = make_entry(m.root, "to", 7002, S_IFDIR | 0755);
		atomic_set(&s.ops, 0);
		atomic_set(&s.bad_parent, 0);
		KTEST_ASSERT_TRUE(t, s.dir[0] && s.dir[1]);
		static int (*const fns[])(void *) = { stress_creator, stress_creator, stress_renamer,
						      stress_remover, stress_shrinker, stress_shrinker };
		constexpr int n = sizeof(fns) / sizeof(fns[0]);
		static vfs_threads::worker w[n];
		for (int i = 0; i < n; i++)
			vfs_threads::setup(&w[i], fns[i], &s);
		KTEST_ASSERT_TRUE(t, vfs_threads::start(w, n));
		vfs_threads::finish(w, n);
		KTEST_EXPECT_EQ(t, atomic_read(&s.ops), 4 * STRESS_ROUNDS + 2 * (STRESS_ROUNDS / 4));
		KTEST_EXPECT_EQ(t, atomic_read(&s.bad_parent), 0);
		// Every hashed name is found under its own parent, and only once.
		for (int d = 0; d < 2; d++) {
			for (int k = 0; k < STRESS_NAMES; k++) {
				char name[8];
				stress_name(name, sizeof(name), d, k);
				struct qstr q = qname(s.dir[d], name);
				struct dentry *e = d_lookup(s.dir[d], &q);
				if (e) {
					KTEST_EXPECT_TRUE(t, e->d_parent == s.dir[d]);
					KTEST_EXPECT_STREQ(t, (const char *)e->d_name.name, name);
					dput(e);
				}
			}
		}
		dput(s.dir[0]);
		dput(s.dir[1]);
		capture_start(&cap);
		m.unmount();
		capture_stop();
		KTEST_EXPECT_FALSE(t, capture_has(&cap, "Busy inodes"));
		KTEST_EXPECT_FALSE(t, capture_has(&cap, "still in use"));
	}
	KTEST_EXPECT_EQ(t, dcache_nr_dentry(), dentries);
	KTEST_EXPECT_EQ(t, get_nr_inodes(), inodes);
}
