// Mount objects: the two identifiers, write access and the switch to read-only, and the
// mount hash with two mounts stacked on one place.
#include "mount_fixture.h"
#include <orvex/errno.h>

KTEST_SUITE(mount, KTEST_LATE);

namespace {

using namespace mount_fixture;

struct registered_type {
	bool ok;
	registered_type() : ok(register_filesystem(&type) == 0) {}
	~registered_type()
	{
		if (ok)
			unregister_filesystem(&type);
	}
};

bool has_write_hold(struct super_block *sb)
{
	struct mount *m;
	list_for_each_entry(m, &sb->s_mounts, mnt_instance) {
		if (m->mnt.mnt_flags & MNT_WRITE_HOLD)
			return true;
	}
	return false;
}

} // namespace

// Unique ids count up from 2^31 and are never reused; small ids are the lowest free number.
KTEST(mount, ids)
{
	registered_type reg;
	KTEST_ASSERT_TRUE(t, reg.ok);
	u64 before = mnt_id_ctr;
	KTEST_EXPECT_GE(t, before, 1ULL << 31);
	struct mount *a = new_mount();
	KTEST_ASSERT_TRUE(t, a != nullptr);
	KTEST_EXPECT_EQ(t, a->mnt_id_unique, before + 1);
	if (before == 1ULL << 31) {
		// Nothing was mounted before: this is the first mount of the system.
		KTEST_EXPECT_EQ(t, a->mnt_id_unique, (1ULL << 31) + 1);
		KTEST_EXPECT_EQ(t, a->mnt_id, 0);
	}
	struct mount *b = new_mount();
	KTEST_ASSERT_TRUE(t, b != nullptr);
	KTEST_EXPECT_EQ(t, b->mnt_id_unique, a->mnt_id_unique + 1);
	KTEST_EXPECT_NE(t, a->mnt_id, b->mnt_id);
	int lower = a->mnt_id < b->mnt_id ? a->mnt_id : b->mnt_id;
	u64 b_unique = b->mnt_id_unique;
	struct mount *gone = a->mnt_id < b->mnt_id ? a : b;
	struct mount *kept = gone == a ? b : a;
	int kills = cnt.kills;
	mntput(&gone->mnt); // the only reference of a detached mount: released at once
	KTEST_EXPECT_EQ(t, cnt.kills, kills + 1);
	struct mount *c = new_mount();
	KTEST_ASSERT_TRUE(t, c != nullptr);
	KTEST_EXPECT_EQ(t, c->mnt_id, lower);
	KTEST_EXPECT_GT(t, c->mnt_id_unique, b_unique);
	KTEST_EXPECT_TRUE(t, c->mnt.mnt_idmap == &nop_mnt_idmap);
	KTEST_EXPECT_TRUE(t, c->mnt_parent == c);
	KTEST_EXPECT_TRUE(t, c->mnt_mountpoint == c->mnt.mnt_root);
	KTEST_EXPECT_STREQ(t, c->mnt_devname, "none");
	mntput(&c->mnt);
	mntput(&kept->mnt);
}

// Read-only mounts and superblocks refuse writers and leave no count behind.
KTEST(mount, write_access)
{
	registered_type reg;
	KTEST_ASSERT_TRUE(t, reg.ok);
	struct mount *m = new_mount();
	KTEST_ASSERT_TRUE(t, m != nullptr);
	struct super_block *sb = m->mnt.mnt_sb;
	static const struct {
		int mnt_flags;
		unsigned long sb_flags;
		int want;
	} rows[] = {
		{ 0, 0, 0 },
		{ MNT_READONLY, 0, -EROFS },
		{ 0, SB_RDONLY, -EROFS },
		{ MNT_READONLY, SB_RDONLY, -EROFS },
	};
	for (const auto &row : rows) {
		m->mnt.mnt_flags = row.mnt_flags;
		sb->s_flags = (sb->s_flags & ~SB_RDONLY) | row.sb_flags;
		KTEST_EXPECT_EQ(t, mnt_want_write(&m->mnt), row.want);
		KTEST_EXPECT_EQ(t, mnt_get_writers(m), row.want ? 0 : 1);
		if (!row.want)
			mnt_drop_write(&m->mnt);
		KTEST_EXPECT_EQ(t, mnt_get_writers(m), 0);
		KTEST_EXPECT_EQ(t, __mnt_is_readonly(&m->mnt), row.mnt_flags || row.sb_flags);
	}
	m->mnt.mnt_flags = 0;
	sb->s_flags &= ~SB_RDONLY;

	// A switch underway refuses new writers too.
	__atomic_store_n(&sb->s_readonly_remount, 1, __ATOMIC_RELAXED);
	KTEST_EXPECT_EQ(t, mnt_get_write_access(&m->mnt), -EROFS);
	KTEST_EXPECT_EQ(t, mnt_get_writers(m), 0);
	__atomic_store_n(&sb->s_readonly_remount, 0, __ATOMIC_RELAXED);
	mntput(&m->mnt);
}

// The switch to read-only fails while any writable mount of the superblock has a writer or
// inodes are pending removal, and never leaves a hold behind.
KTEST(mount, prepare_remount_readonly)
{
	registered_type reg;
	KTEST_ASSERT_TRUE(t, reg.ok);
	struct mount *m = new_mount();
	KTEST_ASSERT_TRUE(t, m != nullptr);
	struct super_block *sb = m->mnt.mnt_sb;
	struct path p = { &m->mnt, m->mnt.mnt_root };
	struct mount *second = real_mount(mnt_clone_internal(&p));
	KTEST_ASSERT_TRUE(t, !IS_ERR(second));

	KTEST_ASSERT_EQ(t, mnt_get_write_access(&second->mnt), 0);
	KTEST_EXPECT_EQ(t, sb_prepare_remount_readonly(sb), -EBUSY);
	KTEST_EXPECT_FALSE(t, has_write_hold(sb));
	KTEST_EXPECT_EQ(t, sb->s_readonly_remount, 0);
	mnt_put_write_access(&second->mnt);

	// A writer on a read-only mount does not count: that mount cannot be written through.
	m->mnt.mnt_flags |= MNT_READONLY;
	atomic_long_set(&sb->s_remove_count, 1);
	KTEST_EXPECT_EQ(t, sb_prepare_remount_readonly(sb), -EBUSY);
	atomic_long_set(&sb->s_remove_count, 0);
	KTEST_EXPECT_EQ(t, sb_prepare_remount_readonly(sb), 0);
	KTEST_EXPECT_EQ(t, sb->s_readonly_remount, 1);
	KTEST_EXPECT_FALSE(t, has_write_hold(sb));
	KTEST_EXPECT_EQ(t, mnt_get_write_access(&second->mnt), -EROFS);
	sb->s_readonly_remount = 0;
	m->mnt.mnt_flags &= ~MNT_READONLY;
	mntput(&second->mnt);
	mntput(&m->mnt);
}

// Two mounts on one place: the one attached last is found; unmounting it uncovers the other.
KTEST(mount, stacked_lookup)
{
	tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	struct mount *first = new_mount(), *second = new_mount();
	KTEST_ASSERT_TRUE(t, first && second);
	struct dentry *place = add(tr.r, "stack", S_IFDIR | 0755);
	KTEST_ASSERT_TRUE(t, place != nullptr);
	unsigned int before = tr.ns->nr_mounts;
	KTEST_ASSERT_EQ(t, attach_at(tr.root, place, first), 0);
	KTEST_ASSERT_EQ(t, attach_at(tr.root, place, second), 0);
	KTEST_EXPECT_EQ(t, tr.ns->nr_mounts, before + 2);
	KTEST_EXPECT_TRUE(t, place->d_flags & DCACHE_MOUNTED);
	struct path p = { &tr.root->mnt, place };
	KTEST_EXPECT_TRUE(t, path_is_mountpoint(&p));
	struct vfsmount *found = lookup_mnt(&p);
	KTEST_EXPECT_TRUE(t, found == &second->mnt);
	mntput(found);
	dissolve(second);
	found = lookup_mnt(&p);
	KTEST_EXPECT_TRUE(t, found == &first->mnt);
	mntput(found);
	dissolve(first);
	KTEST_EXPECT_TRUE(t, lookup_mnt(&p) == nullptr);
	KTEST_EXPECT_FALSE(t, place->d_flags & DCACHE_MOUNTED);
	KTEST_EXPECT_EQ(t, tr.ns->nr_mounts, before);
	KTEST_EXPECT_EQ(t, d_count(place), 0u);
}

// Moving up to the mount point and down onto what is mounted there.
KTEST(mount, follow_up_and_down)
{
	tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	struct path p = { mntget(&tr.child->mnt), dget(tr.child->mnt.mnt_root) };
	KTEST_EXPECT_EQ(t, follow_up(&p), 1);
	KTEST_EXPECT_TRUE(t, p.mnt == &tr.root->mnt && p.dentry == tr.mnt);
	KTEST_EXPECT_EQ(t, follow_up(&p), 0); // the namespace root has no parent
	KTEST_EXPECT_EQ(t, follow_down_one(&p), 1);
	KTEST_EXPECT_TRUE(t, p.mnt == &tr.child->mnt && p.dentry == tr.child->mnt.mnt_root);
	KTEST_EXPECT_EQ(t, follow_down_one(&p), 0);
	path_put(&p);
	KTEST_EXPECT_EQ(t, mnt_get_count(tr.child), 1);
}

// Copies of a tree: everything below the copied place, except unbindable mounts, and an
// unbindable mount that is locked to its parent stops the copy.
KTEST(mount, copy_tree) __no_lock_analysis
{
	tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	down_write(&namespace_sem);
	struct mount *copy = copy_tree(tr.root, tr.r, CL_PRIVATE);
	namespace_unlock();
	KTEST_ASSERT_TRUE(t, !IS_ERR(copy));
	KTEST_EXPECT_TRUE(t, copy->mnt.mnt_sb == tr.root->mnt.mnt_sb && copy->mnt_ns == nullptr);
	struct path p = { &copy->mnt, tr.mnt };
	struct vfsmount *m = lookup_mnt(&p);
	KTEST_EXPECT_TRUE(t, m != nullptr && m != &tr.child->mnt && m->mnt_sb == tr.child->mnt.mnt_sb);
	mntput(m);
	dissolve(copy);

	tr.child->mnt.mnt_flags |= MNT_UNBINDABLE;
	down_write(&namespace_sem);
	copy = copy_tree(tr.root, tr.r, CL_PRIVATE);
	namespace_unlock();
	KTEST_ASSERT_TRUE(t, !IS_ERR(copy));
	KTEST_EXPECT_TRUE(t, list_empty(&copy->mnt_mounts)); // the unbindable child was skipped
	dissolve(copy);

	tr.child->mnt.mnt_flags |= MNT_LOCKED;
	int kills = cnt.kills;
	down_write(&namespace_sem);
	copy = copy_tree(tr.root, tr.r, CL_PRIVATE);
	namespace_unlock();
	KTEST_EXPECT_EQ(t, IS_ERR(copy) ? (int)PTR_ERR(copy) : 0, -EPERM);
	KTEST_EXPECT_EQ(t, cnt.kills, kills); // the partial copy shared the superblock and went
	tr.child->mnt.mnt_flags &= ~(MNT_UNBINDABLE | MNT_LOCKED);
	// The tree, its child, and the task's root and working directory.
	KTEST_EXPECT_EQ(t, mnt_get_count(tr.root), 4);
}
