// Inodes: the hash protocol (one inode per number, the new-inode wait, discarded creations,
// insertion collisions), the number generators, and the lifetime rules of the last iput,
// the LRU, the shrinker and unmount.
#include "../../testing/ktest/ktest.h"
#include "../../kernel/tests/console_capture.h"
#include "threads_fixture.h"
#include "vfs_fixture.h"
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/rcupdate.h>
#include <orvex/sort.h>
#include <orvex/spinlock.h>

KTEST_SUITE(inode, KTEST_LATE);

extern "C" {
extern spinlock_t sb_lock;
}

namespace {

using namespace vfs_fixture;

console_capture cap;

} // namespace

KTEST(inode, one_inode_per_number)
{
	mounted m;
	KTEST_ASSERT_TRUE(t, m.sb != nullptr);
	struct inode *a = iget_locked(m.sb, 100);
	KTEST_ASSERT_TRUE(t, a != nullptr);
	KTEST_EXPECT_EQ(t, a->i_state, I_NEW);
	KTEST_EXPECT_EQ(t, a->i_ino, 100u);
	KTEST_EXPECT_EQ(t, a->i_nlink, 1u);
	KTEST_EXPECT_TRUE(t, a->i_op == &empty_iops);
	a->i_mode = S_IFREG | 0600;
	// Found while new: a lookup that must not wait sees it; the creator finishes.
	KTEST_EXPECT_TRUE(t, ilookup5_nowait(m.sb, 100, [](struct inode *i, void *) { return i->i_ino == 100 ? 1 : 0; }, nullptr) == a);
	iput(a);
	unlock_new_inode(a);
	struct inode *b = iget_locked(m.sb, 100);
	KTEST_EXPECT_TRUE(t, a == b);
	KTEST_EXPECT_EQ(t, atomic_read(&a->i_count), 2);
	KTEST_EXPECT_EQ(t, b->i_state, 0u);
	KTEST_EXPECT_TRUE(t, ilookup(m.sb, 100) == a);
	KTEST_EXPECT_TRUE(t, ilookup(m.sb, 101) == nullptr);
	iput(a);
	iput(a);
	iput(b);
}

KTEST(inode, discarded_creation_is_retried_afresh)
{
	mounted m;
	KTEST_ASSERT_TRUE(t, m.sb != nullptr);
	struct inode *a = iget_locked(m.sb, 200);
	KTEST_ASSERT_TRUE(t, a != nullptr);
	remove_inode_hash(a); // the creator's error path unhashes it
	discard_new_inode(a);
	struct inode *b = iget_locked(m.sb, 200);
	KTEST_ASSERT_TRUE(t, b != nullptr);
	KTEST_EXPECT_EQ(t, b->i_state, I_NEW);
	KTEST_EXPECT_EQ(t, atomic_read(&b->i_count), 1);
	unlock_new_inode(b);
	iput(b);
}

KTEST(inode, insert_locked_collisions)
{
	mounted m;
	KTEST_ASSERT_TRUE(t, m.sb != nullptr);
	struct inode *live = file_inode_nr(m.sb, 300);
	struct inode *n = new_inode(m.sb);
	KTEST_ASSERT_TRUE(t, live && n);
	n->i_ino = 300;
	KTEST_EXPECT_EQ(t, insert_inode_locked(n), -EBUSY);
	n->i_ino = 301;
	KTEST_EXPECT_EQ(t, insert_inode_locked(n), 0);
	KTEST_EXPECT_EQ(t, n->i_state, I_NEW | I_CREATING);
	// While it is being created, lookups of its number find nothing.
	KTEST_EXPECT_TRUE(t, iget_locked(m.sb, 301) == nullptr);
	struct inode *again = new_inode(m.sb);
	again->i_ino = 301;
	KTEST_EXPECT_EQ(t, insert_inode_locked(again), -EBUSY);
	iput(again);
	unlock_new_inode(n);
	KTEST_EXPECT_TRUE(t, iget_locked(m.sb, 301) == n);
	iput(n);
	iput(n);
	iput(live);
}

KTEST(inode, numbers)
{
	mounted m;
	KTEST_ASSERT_TRUE(t, m.sb != nullptr);
	unsigned long first = iunique(m.sb, 10);
	KTEST_EXPECT_GT(t, first, 10u);
	KTEST_EXPECT_EQ(t, iunique(m.sb, 10), first + 1);
	// Numbers held by hashed inodes of the superblock are skipped.
	struct inode *used = file_inode_nr(m.sb, first + 2);
	KTEST_EXPECT_EQ(t, iunique(m.sb, 10), first + 3);
	iput(used);

	// Never 0, and never the same number twice on this or another processor's batch.
	unsigned int prev = get_next_ino();
	KTEST_EXPECT_NE(t, prev, 0u);
	for (int i = 0; i < 3000; i++) {
		unsigned int n = get_next_ino();
		KTEST_EXPECT_NE(t, n, 0u);
		KTEST_EXPECT_NE(t, n, prev);
		prev = n;
	}
}

KTEST(inode, link_counts)
{
	mounted m;
	KTEST_ASSERT_TRUE(t, m.sb != nullptr);
	struct inode *i = file_inode_nr(m.sb, 400);
	long base = atomic_long_read(&m.sb->s_remove_count);
	drop_nlink(i);
	KTEST_EXPECT_EQ(t, i->i_nlink, 0u);
	KTEST_EXPECT_EQ(t, atomic_long_read(&m.sb->s_remove_count), base + 1);
	set_nlink(i, 3);
	KTEST_EXPECT_EQ(t, atomic_long_read(&m.sb->s_remove_count), base);
	clear_nlink(i);
	KTEST_EXPECT_EQ(t, atomic_long_read(&m.sb->s_remove_count), base + 1);
	iput(i); // link-less: evicted, and no longer pending removal
	KTEST_EXPECT_EQ(t, atomic_long_read(&m.sb->s_remove_count), base);
}

KTEST(inode, last_iput_keeps_linked_and_evicts_unlinked)
{
	mounted m;
	KTEST_ASSERT_TRUE(t, m.sb != nullptr);
	struct inode *a = file_inode_nr(m.sb, 500);
	long cached = get_nr_inodes_unused();
	iput(a);
	KTEST_EXPECT_EQ(t, get_nr_inodes_unused(), cached + 1);
	KTEST_EXPECT_EQ(t, list_lru_count(&m.sb->s_inode_lru), 1u);
	struct inode *b = iget_locked(m.sb, 500);
	KTEST_EXPECT_TRUE(t, a == b);
	KTEST_EXPECT_EQ(t, b->i_state, 0u);

	// A link-less inode goes at once.
	long inodes = get_nr_inodes();
	struct inode *c = file_inode_nr(m.sb, 501);
	KTEST_EXPECT_EQ(t, get_nr_inodes(), inodes + 1);
	clear_nlink(c);
	iput(c);
	KTEST_EXPECT_EQ(t, get_nr_inodes(), inodes);
	struct inode *d = iget_locked(m.sb, 501);
	KTEST_EXPECT_EQ(t, d->i_state, I_NEW); // a fresh one
	d->i_mode = S_IFREG;
	unlock_new_inode(d);
	iput(d);

	// Lazily-dirty timestamps become metadata dirt and the inode stays off the LRU.
	b->i_state |= I_DIRTY_TIME;
	iput(b);
	KTEST_EXPECT_EQ(t, b->i_state & (I_DIRTY_TIME | I_DIRTY_SYNC), I_DIRTY_SYNC);
	b->i_state &= ~I_DIRTY_SYNC;
}

KTEST(inode, shrinker_spares_referenced_once)
{
	mounted m;
	KTEST_ASSERT_TRUE(t, m.sb != nullptr);
	struct inode *a = file_inode_nr(m.sb, 600);
	iput(a);
	a = iget_locked(m.sb, 600); // used again while on the LRU
	iput(a);		       // marks it referenced
	KTEST_EXPECT_TRUE(t, a->i_state & I_REFERENCED);
	struct shrink_control sc = { GFP_KERNEL, 0, 100, 0, nullptr };
	KTEST_EXPECT_EQ(t, prune_icache_sb(m.sb, &sc), 0);
	KTEST_EXPECT_FALSE(t, a->i_state & I_REFERENCED);
	KTEST_EXPECT_EQ(t, list_lru_count(&m.sb->s_inode_lru), 1u);
	// An inode taken back from the LRU leaves it on the next pass without being freed.
	struct inode *b = iget_locked(m.sb, 600);
	KTEST_EXPECT_TRUE(t, a == b);
	sc.nr_to_scan = 100;
	prune_icache_sb(m.sb, &sc);
	KTEST_EXPECT_EQ(t, list_lru_count(&m.sb->s_inode_lru), 0u);
	KTEST_EXPECT_EQ(t, b->i_state, 0u);
	iput(b);
	sc.nr_to_scan = 100;
	KTEST_EXPECT_EQ(t, prune_icache_sb(m.sb, &sc), 1);
	struct inode *c = iget_locked(m.sb, 600);
	KTEST_EXPECT_EQ(t, c->i_state, I_NEW);
	c->i_mode = S_IFREG;
	unlock_new_inode(c);
	iput(c);
}

KTEST(inode, unmount_evicts_and_reports_busy)
{
	long inodes = get_nr_inodes();
	{
		mounted m;
		KTEST_ASSERT_TRUE(t, m.sb != nullptr);
		for (unsigned long i = 0; i < 20; i++)
			iput(file_inode_nr(m.sb, 700 + i));
		m.unmount();
	}
	KTEST_EXPECT_EQ(t, get_nr_inodes(), inodes);

	mounted m;
	KTEST_ASSERT_TRUE(t, m.sb != nullptr);
	struct super_block *sb = m.sb;
	struct inode *kept = file_inode_nr(sb, 800);
	{
		spin_guard guard(&sb_lock);
		sb->s_count++; // keep the superblock's memory for the late iput
	}
	capture_start(&cap);
	m.unmount();
	capture_stop();
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "VFS: Busy inodes after unmount of ktestfs (ktestfs)"));
	iput(kept);
	put_super(sb);
	KTEST_EXPECT_EQ(t, get_nr_inodes(), inodes);
}

namespace {

// Two tasks asking for one inode number at once; the one that creates it either fills it
// or discards it while the other waits.
struct iget_race {
	struct super_block *sb;
	unsigned long ino;
	bool discard;
	atomic_t arrived;
	struct inode *got[2];
	bool created[2];
	struct inode *discarded;
	vfs_threads::worker *w;
};

struct iget_arg {
	struct iget_race *race;
	int idx;
};

int iget_racer(void *data)
{
	auto *a = static_cast<struct iget_arg *>(data);
	struct iget_race *r = a->race;

	atomic_inc(&r->arrived);
	struct inode *inode = iget_locked(r->sb, r->ino);
	if (inode && (inode->i_state & I_NEW) && !r->discarded) {
		r->created[a->idx] = true;
		// Let the other caller find the new inode and sleep on it.
		vfs_threads::wait_until_asleep(r->w[1 - a->idx].task, &r->arrived, 2);
		if (r->discard) {
			r->discarded = inode;
			remove_inode_hash(inode);
			discard_new_inode(inode);
			inode = nullptr;
		} else {
			inode->i_mode = S_IFREG | 0644;
			unlock_new_inode(inode);
		}
	}
	r->got[a->idx] = inode;
	return 0;
}

// Numbers drawn by one task.
constexpr int INO_DRAWS = 3000;
constexpr int INO_WORKERS_MAX = 16;
unsigned int drawn[INO_WORKERS_MAX][INO_DRAWS];

int draw_inos(void *data)
{
	unsigned int *out = static_cast<unsigned int *>(data);
	for (int i = 0; i < INO_DRAWS; i++) {
		out[i] = get_next_ino();
		if (i % 256 == 0)
			cond_resched();
	}
	return 0;
}

int cmp_uint(const void *a, const void *b)
{
	unsigned int x = *static_cast<const unsigned int *>(a), y = *static_cast<const unsigned int *>(b);
	return x < y ? -1 : x > y;
}

} // namespace

KTEST(inode, concurrent_iget_locked)
{
	mounted m;
	KTEST_ASSERT_TRUE(t, m.sb != nullptr);
	static const struct {
		unsigned long ino;
		bool discard;
	} rows[] = { { 900, false }, { 901, true } };
	for (const auto &row : rows) {
		long inodes = get_nr_inodes();
		static struct iget_race r;
		static struct iget_arg args[2];
		static vfs_threads::worker w[2];
		memset(&r, 0, sizeof(r));
		r.sb = m.sb;
		r.ino = row.ino;
		r.discard = row.discard;
		r.w = w;
		for (int i = 0; i < 2; i++) {
			args[i] = { &r, i };
			vfs_threads::setup(&w[i], iget_racer, &args[i]);
		}
		KTEST_ASSERT_TRUE(t, vfs_threads::start(w, 2));
		vfs_threads::finish(w, 2);
		KTEST_EXPECT_EQ(t, (int)r.created[0] + (int)r.created[1], 1);
		int waiter = r.created[0] ? 1 : 0;
		struct inode *got = r.got[waiter];
		KTEST_ASSERT_TRUE(t, got != nullptr);
		if (!row.discard) {
			KTEST_EXPECT_TRUE(t, r.got[0] == r.got[1]);
			KTEST_EXPECT_EQ(t, atomic_read(&got->i_count), 2);
			KTEST_EXPECT_EQ(t, got->i_state, 0u);
			iput(got);
			iput(got);
		} else {
			// The waiter saw its inode discarded and made a fresh one of its own.
			KTEST_EXPECT_TRUE(t, r.got[1 - waiter] == nullptr);
			KTEST_EXPECT_EQ(t, got->i_state, I_NEW);
			KTEST_EXPECT_EQ(t, atomic_read(&got->i_count), 1);
			got->i_mode = S_IFREG | 0644;
			unlock_new_inode(got);
			iput(got);
		}
		// Both kept (one inode cached, nothing leaked by the loser's allocation).
		KTEST_EXPECT_EQ(t, get_nr_inodes(), inodes + 1);
	}
}

KTEST(inode, next_ino_across_cpus)
{
	int n = (int)num_online_cpus() * 2;
	if (n < 4)
		n = 4;
	if (n > INO_WORKERS_MAX)
		n = INO_WORKERS_MAX;
	static vfs_threads::worker w[INO_WORKERS_MAX];
	for (int i = 0; i < n; i++)
		vfs_threads::setup(&w[i], draw_inos, drawn[i]);
	KTEST_ASSERT_TRUE(t, vfs_threads::start(w, n));
	vfs_threads::finish(w, n);
	static unsigned int all[INO_WORKERS_MAX * INO_DRAWS];
	size_t total = 0;
	for (int i = 0; i < n; i++)
		for (int j = 0; j < INO_DRAWS; j++)
			all[total++] = drawn[i][j];
	sort(all, total, sizeof(all[0]), cmp_uint, nullptr);
	int zeros = 0, dups = 0;
	for (size_t i = 0; i < total; i++) {
		zeros += all[i] == 0;
		dups += i && all[i] == all[i - 1];
	}
	KTEST_EXPECT_EQ(t, zeros, 0);
	KTEST_EXPECT_EQ(t, dups, 0);
}

KTEST(inode, dump_mapping_reports)
{
	mounted m;
	KTEST_ASSERT_TRUE(t, m.root != nullptr);
	struct inode *lone = file_inode_nr(m.sb, 0xab1);
	struct dentry *named = make_entry(m.root, "mapped-file", 0xab2);
	KTEST_ASSERT_TRUE(t, lone && named);
	static struct address_space no_host, bare, aliased;
	memset(&no_host, 0, sizeof(no_host));
	bare = no_host;
	aliased = no_host;
	bare.host = lone;
	aliased.host = named->d_inode;
	static const struct {
		const struct address_space *mapping;
		const char *expect;
		const char *absent;
	} rows[] = {
		{ (const struct address_space *)0x10, "invalid mapping:", "aops:" },
		{ &no_host, "aops:", "ino:" },
		{ &bare, "ino:ab1\n", "dentry" },
		{ &aliased, "ino:ab2 dentry name(?):\"mapped-file\"\n", "invalid" },
	};
	for (const auto &row : rows) {
		capture_start(&cap);
		dump_mapping(row.mapping);
		capture_stop();
		if (!capture_has(&cap, row.expect) || capture_has(&cap, row.absent))
			ktest_fail(t, __FILE__, __LINE__, "want \"%s\" without \"%s\" in \"%s\"", row.expect,
				   row.absent, cap.buf);
	}
	iput(lone);
	dput(named);
}

namespace {

int ino_is(struct inode *inode, void *data) { return inode->i_ino == *static_cast<unsigned long *>(data); }
int set_ino(struct inode *inode, void *data)
{
	inode->i_ino = *static_cast<unsigned long *>(data);
	return 0;
}

} // namespace

// The searches for callers under RCU: no reference taken, dying inodes passed over; and the
// iget5 form whose first search runs under RCU.
KTEST(inode, rcu_searches)
{
	mounted m;
	KTEST_ASSERT_TRUE(t, m.sb != nullptr);
	struct inode *live = file_inode_nr(m.sb, 1100);
	KTEST_ASSERT_TRUE(t, live != nullptr);
	unsigned long want = 1100, absent = 1101;
	{
		rcu_read_guard rcu;
		KTEST_EXPECT_TRUE(t, find_inode_by_ino_rcu(m.sb, 1100) == live);
		KTEST_EXPECT_TRUE(t, find_inode_rcu(m.sb, 1100, ino_is, &want) == live);
		KTEST_EXPECT_TRUE(t, find_inode_by_ino_rcu(m.sb, 1101) == nullptr);
		KTEST_EXPECT_TRUE(t, find_inode_rcu(m.sb, 1101, ino_is, &absent) == nullptr);
	}
	KTEST_EXPECT_EQ(t, atomic_read(&live->i_count), 1);
	live->i_state |= I_FREEING;
	KTEST_EXPECT_TRUE(t, find_inode_by_ino_rcu(m.sb, 1100) == nullptr);
	KTEST_EXPECT_TRUE(t, find_inode_rcu(m.sb, 1100, ino_is, &want) == nullptr);
	live->i_state &= ~I_FREEING;

	struct inode *found = iget5_locked_rcu(m.sb, 1100, ino_is, set_ino, &want);
	KTEST_EXPECT_TRUE(t, found == live);
	KTEST_EXPECT_EQ(t, atomic_read(&live->i_count), 2);
	iput(found);
	long inodes = get_nr_inodes();
	struct inode *fresh = iget5_locked_rcu(m.sb, 1101, ino_is, set_ino, &absent);
	KTEST_ASSERT_TRUE(t, fresh != nullptr);
	KTEST_EXPECT_EQ(t, fresh->i_state, I_NEW);
	KTEST_EXPECT_EQ(t, fresh->i_ino, 1101u);
	KTEST_EXPECT_EQ(t, get_nr_inodes(), inodes + 1);
	fresh->i_mode = S_IFREG | 0644;
	unlock_new_inode(fresh);
	iput(fresh);
	iput(live);
}
