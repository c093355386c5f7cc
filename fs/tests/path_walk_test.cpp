// The path walk over a tree with directories, files, symbolic links and a second mount:
// one table of (name, flags) -> (result, final place), the revalidation retry, and the
// single-component lookups. Every row leaves the reference counts where they were.
#include "mount_fixture.h"
#include "threads_fixture.h"
#include <orvex/mutex.h>
#include <orvex/errno.h>

KTEST_SUITE(path_walk, KTEST_LATE);

namespace {

using namespace mount_fixture;

enum place { NONE, ROOT, A, B, FILE, DOTS, FILELINK, MNT_ROOT, SUB, DIRLINK };

struct snapshot {
	unsigned int dentries[10];
	int root_mnt, child_mnt;
};

struct dentry *where(const tree &tr, place p)
{
	switch (p) {
	case ROOT: return tr.r;
	case A: return tr.a;
	case B: return tr.b;
	case FILE: return tr.file;
	case DOTS: return tr.dots;
	case FILELINK: return tr.filelink;
	case MNT_ROOT: return tr.child->mnt.mnt_root;
	case SUB: return tr.sub;
	case DIRLINK: return tr.dirlink;
	default: return nullptr;
	}
}

snapshot take(const tree &tr)
{
	snapshot s = {};
	for (int p = ROOT; p <= DIRLINK; p++)
		s.dentries[p] = d_count(where(tr, (place)p));
	s.dentries[0] = d_count(tr.mnt);
	s.root_mnt = mnt_get_count(tr.root);
	s.child_mnt = mnt_get_count(tr.child);
	return s;
}

bool same(const snapshot &a, const snapshot &b)
{
	for (int i = 0; i < 10; i++) {
		if (a.dentries[i] != b.dentries[i])
			return false;
	}
	return a.root_mnt == b.root_mnt && a.child_mnt == b.child_mnt;
}

// A dentry whose revalidation answers -ESTALE: once (then trusts the forced retry), or
// every time.
int stale_calls, stale_reval_calls;
bool stale_always;
int stale_revalidate(struct dentry *, unsigned int flags)
{
	stale_calls++;
	if (flags & LOOKUP_REVALIDATE)
		stale_reval_calls++;
	if (stale_always || !(flags & LOOKUP_REVALIDATE))
		return -ESTALE;
	return 1;
}
const struct dentry_operations stale_ops = { stale_revalidate, nullptr, nullptr, nullptr, nullptr,
					     nullptr, nullptr, nullptr, nullptr, nullptr };

} // namespace

KTEST(path_walk, table)
{
	tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	static const struct {
		const char *name;
		unsigned int flags;
		int want;
		place at;
		bool in_child; // the result lies on the second mount
	} rows[] = {
		{ ".", 0, 0, ROOT, false },
		{ "..", 0, 0, ROOT, false },		// ".." at the walk's root stays there
		{ "../../a/..", 0, 0, ROOT, false },
		{ "a/b/../..", 0, 0, ROOT, false },
		{ "a/...", 0, 0, DOTS, false },		// "..." is an ordinary name
		{ "///", 0, 0, ROOT, false },
		{ "/a//b/", 0, 0, B, false },
		{ "dirlink", 0, 0, DIRLINK, false },	// a trailing link is not followed by default
		{ "dirlink", LOOKUP_FOLLOW_TRAILING, 0, A, false },
		{ "dirlink/", 0, 0, A, false },		// a trailing slash follows and wants a directory
		{ "dirlink/b/file", 0, 0, FILE, false },
		{ "filelink", 0, 0, FILELINK, false },
		{ "filelink", LOOKUP_FOLLOW_TRAILING, 0, FILE, false },
		{ "filelink/", 0, -ENOTDIR, NONE, false },
		{ "a/b/file/", 0, -ENOTDIR, NONE, false },
		{ "a/b/file/x", 0, -ENOTDIR, NONE, false },
		{ "a/b/file", LOOKUP_REQUIRE_DIR, -ENOTDIR, NONE, false },
		{ "dangling", LOOKUP_FOLLOW_TRAILING, -ENOENT, NONE, false },
		{ "missing", 0, -ENOENT, NONE, false },
		{ "l0", LOOKUP_FOLLOW_TRAILING, 0, A, false },	// forty links
		{ "l0/b", 0, 0, B, false },
		{ "l-extra", LOOKUP_FOLLOW_TRAILING, -ELOOP, NONE, false }, // forty-one
		{ "l-extra/b", 0, -ELOOP, NONE, false },
		{ "dirlink", LOOKUP_FOLLOW_TRAILING | LOOKUP_DENY_SYMLINKS, -ELOOP, NONE, false },
		{ "mnt", 0, 0, MNT_ROOT, true },		// crossing into the second mount
		{ "mnt/sub", 0, 0, SUB, true },
		{ "mnt/sub/..", 0, 0, MNT_ROOT, true },
		{ "mnt/..", 0, 0, ROOT, false },		// from a mount root to the parent mount
		{ "mnt/sub/../../a", 0, 0, A, false },
		{ "mnt", LOOKUP_DENY_XDEV, -EXDEV, NONE, false },
		{ "..", LOOKUP_STAY_BENEATH, -EXDEV, NONE, false },
		{ "a/../..", LOOKUP_STAY_BENEATH, -EXDEV, NONE, false },
		{ "abs", LOOKUP_FOLLOW_TRAILING | LOOKUP_STAY_BENEATH, -EXDEV, NONE, false },
		{ "up", LOOKUP_FOLLOW_TRAILING | LOOKUP_STAY_BENEATH, -EXDEV, NONE, false },
		{ "abs", LOOKUP_FOLLOW_TRAILING | LOOKUP_DIRFD_IS_ROOT, 0, A, false },
		{ "a/../..", LOOKUP_DIRFD_IS_ROOT, 0, ROOT, false },
		{ "a/b", LOOKUP_CACHED_ONLY, 0, B, false },
		{ "mnt/sub", LOOKUP_CACHED_ONLY, 0, SUB, true },
		{ "a/never-seen", LOOKUP_CACHED_ONLY, -EAGAIN, NONE, false },
		{ "never-seen/x", LOOKUP_CACHED_ONLY, -EAGAIN, NONE, false },
	};
	struct path root = tr.root_path();
	// The first pass meets cold names (a miss leaves a negative entry, which pins its
	// parent); the second finds everything cached and must leave every count as it was.
	for (int pass = 0; pass < 2; pass++)
	for (const auto &row : rows) {
		snapshot before = take(tr);
		int lookups = cnt.lookups;
		struct path p = {};
		int err = vfs_path_lookup(root.dentry, root.mnt, row.name, row.flags, &p);
		if (err != row.want)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\" flags %#x: %d, want %d", row.name,
				   row.flags, err, row.want);
		if (!err) {
			struct vfsmount *want_mnt = row.in_child ? &tr.child->mnt : &tr.root->mnt;
			if (p.dentry != where(tr, row.at) || p.mnt != want_mnt)
				ktest_fail(t, __FILE__, __LINE__, "\"%s\" flags %#x ended on \"%s\"",
					   row.name, row.flags, (const char *)p.dentry->d_name.name);
			path_put(&p);
		}
		if (row.flags & LOOKUP_CACHED_ONLY)
			KTEST_EXPECT_EQ(t, cnt.lookups, lookups); // never asked the filesystem
		if (pass && !same(before, take(tr)))
			ktest_fail(t, __FILE__, __LINE__, "\"%s\" flags %#x changed the counts",
				   row.name, row.flags);
	}
}

// Names relative to the task's root and working directory (the initial namespace's root).
KTEST(path_walk, kern_path)
{
	tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	static const struct {
		const char *name;
		int want;
		place at;
	} rows[] = {
		{ "/a/b", 0, B },
		{ "a/b/file", 0, FILE },
		{ "/../a", 0, A },
		{ "/mnt/sub", 0, SUB },
		{ "/missing/x", -ENOENT, NONE },
	};
	for (const auto &row : rows) {
		struct path p = {};
		KTEST_EXPECT_EQ(t, kern_path(row.name, 0, &p), row.want);
		if (!row.want) {
			KTEST_EXPECT_TRUE(t, p.dentry == where(tr, row.at));
			path_put(&p);
		}
	}
	struct path p = {};
	KTEST_EXPECT_EQ(t, kern_path("mnt", LOOKUP_MOUNTS_AT_END, &p), 0);
	KTEST_EXPECT_TRUE(t, p.mnt == &tr.child->mnt && p.dentry == tr.child->mnt.mnt_root);
	path_put(&p);
}

// From a directory to the "pts" beside it and what is mounted there.
KTEST(path_walk, sibling_pts)
{
	tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	unsigned int b_refs = d_count(tr.b), a_refs = d_count(tr.a);
	struct path p = {};
	KTEST_ASSERT_EQ(t, kern_path("/a/b", 0, &p), 0);
	// No "pts" beside b: the path is left on the parent, still held.
	KTEST_EXPECT_EQ(t, path_pts(&p), -ENOENT);
	KTEST_EXPECT_TRUE(t, p.mnt == &tr.root->mnt && p.dentry == tr.a);
	path_put(&p);
	KTEST_EXPECT_EQ(t, d_count(tr.b), b_refs);
	KTEST_EXPECT_EQ(t, d_count(tr.a), a_refs);

	struct dentry *pts = add(tr.r, "pts", S_IFDIR | 0755);
	KTEST_ASSERT_TRUE(t, pts != nullptr);
	KTEST_ASSERT_EQ(t, kern_path("/a", 0, &p), 0);
	KTEST_EXPECT_EQ(t, path_pts(&p), 0);
	KTEST_EXPECT_TRUE(t, p.mnt == &tr.root->mnt && p.dentry == pts);
	path_put(&p);

	struct mount *devpts = new_mount();
	KTEST_ASSERT_TRUE(t, devpts != nullptr);
	struct path at = { &tr.root->mnt, pts };
	KTEST_ASSERT_EQ(t, mount_on(&at, devpts), 0);
	KTEST_ASSERT_EQ(t, kern_path("/dirlink", 0, &p), 0); // the link's target, "a"
	KTEST_EXPECT_EQ(t, path_pts(&p), 0);
	KTEST_EXPECT_TRUE(t, p.mnt == &devpts->mnt && p.dentry == devpts->mnt.mnt_root);
	path_put(&p);
	KTEST_EXPECT_EQ(t, d_count(tr.a), a_refs);
}

namespace {

int automounts;
struct vfsmount *automount_result;

// Hands out the prepared mount with the extra reference the walk gives back once the
// mount is attached.
struct vfsmount *test_automount(struct path *)
{
	automounts++;
	if (!IS_ERR_OR_NULL(automount_result))
		mntget(automount_result);
	return automount_result;
}

const struct dentry_operations automount_dops = { .d_automount = test_automount };

} // namespace

// An automount point: looked at, it stays; walked through, the filesystem's mount is
// attached once (shrinkable) and crossed; the filesystem's error is the walk's.
KTEST(path_walk, automount_point)
{
	tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	struct inode *inode = make_inode(tr.r->d_sb, S_IFDIR | 0755);
	KTEST_ASSERT_TRUE(t, inode != nullptr);
	inode->i_flags |= S_AUTOMOUNT;
	struct dentry *point = d_alloc_name(tr.r, "auto");
	KTEST_ASSERT_TRUE(t, point && !point->d_op);
	d_set_d_op(point, &automount_dops);
	d_add(point, inode);
	dput(point);
	KTEST_EXPECT_TRUE(t, point->d_flags & DCACHE_NEED_AUTOMOUNT);

	struct path p = {};
	automounts = 0;
	automount_result = (struct vfsmount *)ERR_PTR(-ENOMEM);
	KTEST_EXPECT_EQ(t, kern_path("/auto/inside", 0, &p), -ENOMEM);
	KTEST_EXPECT_EQ(t, automounts, 1);
	KTEST_EXPECT_EQ(t, kern_path("/auto", 0, &p), 0);
	KTEST_EXPECT_TRUE(t, p.dentry == point && p.mnt == &tr.root->mnt);
	path_put(&p);
	KTEST_EXPECT_EQ(t, automounts, 1);

	struct mount *m = new_mount();
	KTEST_ASSERT_TRUE(t, m != nullptr);
	struct dentry *inside = add(m->mnt.mnt_root, "inside", S_IFREG | 0644);
	KTEST_ASSERT_TRUE(t, inside != nullptr);
	automount_result = &m->mnt;
	for (int i = 0; i < 2; i++) {
		KTEST_EXPECT_EQ(t, kern_path("/auto/inside", 0, &p), 0);
		KTEST_EXPECT_TRUE(t, p.dentry == inside && p.mnt == &m->mnt);
		path_put(&p);
	}
	KTEST_EXPECT_EQ(t, automounts, 2); // attached by the first walk only
	KTEST_EXPECT_TRUE(t, m->mnt.mnt_flags & MNT_SHRINKABLE);
	KTEST_EXPECT_TRUE(t, m->mnt_parent == tr.root && m->mnt_mountpoint == point);
	automount_result = nullptr;
}

// -ESTALE earns one walk with forced revalidation; a second -ESTALE is the answer.
KTEST(path_walk, stale_retry)
{
	tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	struct dentry *d = d_alloc_name(tr.a, "stale");
	KTEST_ASSERT_TRUE(t, d != nullptr);
	d_set_d_op(d, &stale_ops);
	d_add(d, make_inode(tr.root->mnt.mnt_sb, S_IFREG | 0644));
	dput(d);
	struct path root = tr.root_path(), p;
	static const bool modes[] = { false, true };
	for (bool always : modes) {
		stale_always = always;
		stale_calls = stale_reval_calls = 0;
		int err = vfs_path_lookup(root.dentry, root.mnt, "a/stale", 0, &p);
		KTEST_EXPECT_EQ(t, err, always ? -ESTALE : 0);
		KTEST_EXPECT_EQ(t, stale_calls, 2);
		KTEST_EXPECT_EQ(t, stale_reval_calls, 1);
		if (!err) {
			KTEST_EXPECT_TRUE(t, p.dentry == d);
			path_put(&p);
		}
		KTEST_EXPECT_EQ(t, d_count(d), 0u);
	}
}

// Lookups of one component refuse names that are not one component.
KTEST(path_walk, single_component)
{
	tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	static const struct {
		const char *name;
		int len;
		int want;
	} rows[] = {
		{ "", 0, -EACCES },
		{ ".", 1, -EACCES },
		{ "..", 2, -EACCES },
		{ "a/b", 3, -EACCES },
		{ "a\0b", 3, -EACCES },
		{ "a", 1, 0 },
		{ "...", 3, -ENOENT },
		{ "missing", 7, -ENOENT },
	};
	for (const auto &row : rows) {
		struct dentry *d = lookup_positive_unlocked(row.name, tr.r, row.len);
		KTEST_EXPECT_EQ(t, IS_ERR(d) ? (int)PTR_ERR(d) : 0, row.want);
		if (!IS_ERR(d)) {
			KTEST_EXPECT_TRUE(t, d == tr.a);
			dput(d);
		}
		d = try_lookup_one_len(row.name, tr.r, row.len);
		if (row.want == -EACCES)
			KTEST_EXPECT_EQ(t, IS_ERR(d) ? (int)PTR_ERR(d) : 0, -EACCES);
		else if (!IS_ERR_OR_NULL(d))
			dput(d);
	}
	unsigned int a_refs = d_count(tr.a);
	struct dentry *d = lookup_one_len_unlocked("a", tr.a, 1);
	KTEST_ASSERT_TRUE(t, !IS_ERR(d));
	KTEST_EXPECT_TRUE(t, d_is_negative(d)); // a/a does not exist: a negative entry
	dput(d);
	KTEST_EXPECT_EQ(t, d_count(tr.a), a_refs + 1); // the cached negative child pins its parent
}

// Walks to the parent: the last component and its kind, and the locked form that refuses
// a last component other than a plain name.
KTEST(path_walk, parent_and_locked) __no_lock_analysis
{
	tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	static const struct {
		const char *name;
		int want;
		int type;
		place parent;
		const char *last;
	} rows[] = {
		{ "/a/b/file", 0, LAST_NORM, B, "file" },
		{ "/a/b/new", 0, LAST_NORM, B, "new" },
		{ "/a/..", 0, LAST_DOTDOT, A, ".." },
		{ "/a/.", 0, LAST_DOT, A, "." },
		{ "/", 0, LAST_ROOT, ROOT, "" },
		{ "/a/missing/x", -ENOENT, 0, NONE, nullptr },
		{ "/a/b/file/x", -ENOTDIR, 0, NONE, nullptr },
	};
	for (const auto &row : rows) {
		struct filename *name = getname_kernel(row.name);
		KTEST_ASSERT_TRUE(t, !IS_ERR(name));
		struct path parent = {};
		struct qstr last = {};
		int type = -1;
		int err = __filename_parentat(AT_FDCWD, name, 0, &parent, &last, &type, nullptr);
		KTEST_EXPECT_EQ(t, err, row.want);
		if (!err) {
			KTEST_EXPECT_EQ(t, type, row.type);
			KTEST_EXPECT_TRUE(t, parent.dentry == where(tr, row.parent));
			if (row.type == LAST_NORM)
				KTEST_EXPECT_MEMEQ(t, last.name, row.last, last.len);
			path_put(&parent);
		}
		putname(name);

		struct path p = {};
		struct dentry *d = kern_path_locked(row.name, &p);
		int want = row.want ? row.want : row.type != LAST_NORM ? -EINVAL : 0;
		KTEST_EXPECT_EQ(t, IS_ERR(d) ? (int)PTR_ERR(d) : 0, want);
		if (!IS_ERR(d)) {
			KTEST_EXPECT_TRUE(t, p.dentry == where(tr, row.parent));
			int free_lock = down_write_trylock(&p.dentry->d_inode->i_rwsem);
			KTEST_EXPECT_EQ(t, free_lock, 0); // the parent is held locked
			if (free_lock)
				up_write(&p.dentry->d_inode->i_rwsem);
			KTEST_EXPECT_EQ(t, d_is_negative(d), strcmp(row.last, "new") == 0);
			up_write(&p.dentry->d_inode->i_rwsem);
			dput(d);
			path_put(&p);
		}
	}
}

namespace {

// A directory that, when the walk checks it under RCU, is moved elsewhere at that moment:
// what the lock-free walk saw is stale, and the answer must be the one for the tree as it
// is after the move.
struct dentry *move_me, *move_to;
int moves;
int move_on_revalidate(struct dentry *dentry, unsigned int flags)
{
	if ((flags & LOOKUP_RCU_WALK) && dentry == move_me && move_to) {
		struct dentry *target = move_to;
		move_to = nullptr;
		moves++;
		d_move(dentry, target);
		dput(target);
	}
	return 1;
}
const struct dentry_operations move_ops = { move_on_revalidate, nullptr, nullptr, nullptr, nullptr,
					    nullptr, nullptr, nullptr, nullptr, nullptr };

} // namespace

KTEST(path_walk, moved_during_rcu_walk)
{
	tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	struct dentry *p = add(tr.r, "p", S_IFDIR | 0755);
	struct dentry *r = add(tr.r, "r", S_IFDIR | 0755);
	KTEST_ASSERT_TRUE(t, p && r);
	struct dentry *q = d_alloc_name(p, "q");
	KTEST_ASSERT_TRUE(t, q != nullptr);
	d_set_d_op(q, &move_ops);
	d_add(q, make_inode(tr.root->mnt.mnt_sb, S_IFDIR | 0755));
	dput(q);
	struct dentry *leaf = add(q, "leaf", S_IFREG | 0644);
	struct dentry *target = d_alloc_name(r, "q2");
	KTEST_ASSERT_TRUE(t, leaf && target);
	d_add(target, nullptr);
	move_me = q;
	move_to = target;
	moves = 0;
	dget(p); // a rename holds the directory it moves a name out of

	struct path root = tr.root_path(), res;
	int err = vfs_path_lookup(root.dentry, root.mnt, "p/q/leaf", 0, &res);
	KTEST_EXPECT_EQ(t, moves, 1);
	KTEST_EXPECT_EQ(t, err, -ENOENT); // p/q is gone once the move is done
	if (!err)
		path_put(&res);
	KTEST_EXPECT_EQ(t, vfs_path_lookup(root.dentry, root.mnt, "r/q2/leaf", 0, &res), 0);
	KTEST_EXPECT_TRUE(t, res.dentry == leaf);
	path_put(&res);
	move_me = nullptr;
	dput(p);
	KTEST_EXPECT_EQ(t, d_count(leaf), 0u);
}

namespace {

// The stress case: a task exchanging two directories of the tree while others walk deep
// names through them. A walk during which no exchange ran must end on the leaf the tree
// then held under that name; one that overlapped an exchange may end on either leaf or
// fail, never anywhere else.
constexpr int WALK_ROUNDS = 400;

struct walk_stress {
	struct path root;
	struct dentry *side[2]; // "s0" and "s1", each holding x/y/z/f
	struct dentry *x[2];
	struct dentry *leaf[2];
	atomic_t seq;		// odd while an exchange is in progress
	atomic_t wrong, failed_quiet, walks, exchanges;
};

int stress_exchanger(void *data)
{
	auto *s = static_cast<struct walk_stress *>(data);
	struct super_block *sb = s->side[0]->d_sb;
	for (int i = 0; i < WALK_ROUNDS / 4; i++) {
		mutex_lock(&sb->s_vfs_rename_mutex);
		down_write(&s->side[0]->d_inode->i_rwsem);
		down_write(&s->side[1]->d_inode->i_rwsem);
		atomic_inc(&s->seq);
		d_exchange(s->x[0], s->x[1]);
		atomic_inc(&s->seq);
		up_write(&s->side[1]->d_inode->i_rwsem);
		up_write(&s->side[0]->d_inode->i_rwsem);
		mutex_unlock(&sb->s_vfs_rename_mutex);
		atomic_inc(&s->exchanges);
		cond_resched();
	}
	return 0;
}

int stress_walker(void *data)
{
	auto *s = static_cast<struct walk_stress *>(data);
	static const char *const names[2] = { "s0/x/y/z/f", "s1/x/y/z/f" };
	for (int i = 0; i < WALK_ROUNDS; i++) {
		int side = i & 1;
		struct path res;
		int before = atomic_read(&s->seq);
		int err = vfs_path_lookup(s->root.dentry, s->root.mnt, names[side], 0, &res);
		int after = atomic_read(&s->seq);
		bool quiet = before == after && !(before & 1);
		if (err) {
			if (quiet)
				atomic_inc(&s->failed_quiet);
		} else {
			// After an even number of exchanges s0 holds the first subtree.
			int expect = side ^ ((before / 2) & 1);
			if (res.dentry != s->leaf[0] && res.dentry != s->leaf[1])
				atomic_inc(&s->wrong);
			else if (quiet && res.dentry != s->leaf[expect])
				atomic_inc(&s->wrong);
			path_put(&res);
		}
		atomic_inc(&s->walks);
		if (i % 8 == 0)
			cond_resched();
	}
	return 0;
}

} // namespace

KTEST(path_walk, stress_moves_during_walks)
{
	tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	static struct walk_stress s;
	memset(&s, 0, sizeof(s));
	s.root = tr.root_path();
	for (int i = 0; i < 2; i++) {
		s.side[i] = add(tr.r, i ? "s1" : "s0", S_IFDIR | 0755);
		s.x[i] = s.side[i] ? add(s.side[i], "x", S_IFDIR | 0755) : nullptr;
		struct dentry *y = s.x[i] ? add(s.x[i], "y", S_IFDIR | 0755) : nullptr;
		struct dentry *z = y ? add(y, "z", S_IFDIR | 0755) : nullptr;
		s.leaf[i] = z ? add(z, "f", S_IFREG | 0644) : nullptr;
		KTEST_ASSERT_TRUE(t, s.leaf[i] != nullptr);
	}
	snapshot base = take(tr);
	int lookups = cnt.lookups;
	static vfs_threads::worker w[4];
	vfs_threads::setup(&w[0], stress_exchanger, &s);
	for (int i = 1; i < 4; i++)
		vfs_threads::setup(&w[i], stress_walker, &s);
	KTEST_ASSERT_TRUE(t, vfs_threads::start(w, 4));
	vfs_threads::finish(w, 4);
	KTEST_EXPECT_EQ(t, atomic_read(&s.walks), 3 * WALK_ROUNDS);
	KTEST_EXPECT_EQ(t, atomic_read(&s.exchanges), WALK_ROUNDS / 4);
	KTEST_EXPECT_EQ(t, atomic_read(&s.wrong), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&s.failed_quiet), 0);
	// No name was ever missed into the filesystem's lookup, and nothing stays referenced.
	KTEST_EXPECT_EQ(t, cnt.lookups, lookups);
	KTEST_EXPECT_TRUE(t, same(base, take(tr)));
	KTEST_EXPECT_EQ(t, d_count(s.leaf[0]), 0u);
	KTEST_EXPECT_EQ(t, d_count(s.leaf[1]), 0u);
}
