// Unmounting: flag checks before any lookup, expiry on the second call and its re-arming by
// an access, busy mounts, lazy unmounts with a reference left, and the mount-count limit.
#include "mount_fixture.h"
#include <orvex/errno.h>
#include <orvex/sprintf.h>

KTEST_SUITE(umount, KTEST_LATE);

namespace {

using namespace mount_fixture;

// A referenced path on the root of mnt, as the umount call resolves it.
struct path root_of(struct mount *mnt)
{
	struct path p = { mntget(&mnt->mnt), dget(mnt->mnt.mnt_root) };
	return p;
}

bool mounted_on(struct mount *parent, struct dentry *dentry, struct mount *want)
{
	struct path p = { &parent->mnt, dentry };
	struct vfsmount *m = lookup_mnt(&p);
	mntput(m);
	return m == (want ? &want->mnt : nullptr);
}

// A fresh mount on a new directory "name" of the tree's root.
struct mount *mount_dir(tree &tr, const char *name)
{
	struct dentry *d = add(tr.r, name, S_IFDIR | 0755);
	struct mount *m = d ? new_mount() : nullptr;
	if (m && attach_at(tr.root, d, m)) {
		mntput(&m->mnt);
		m = nullptr;
	}
	return m;
}

} // namespace

// Bad flags are refused before the name is even looked at.
KTEST(umount, bad_flags_first)
{
	static const int flags[] = { 0x10, 0x20, 0x100, (int)0x80000000, MNT_FORCE | 0x40 };
	for (int f : flags)
		KTEST_EXPECT_EQ(t, __do_sys_umount(nullptr, f), -EINVAL);
}

// The first expiring call marks, the second unmounts; an access in between re-arms it.
KTEST(umount, expire)
{
	tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	struct mount *m = mount_dir(tr, "exp");
	KTEST_ASSERT_TRUE(t, m != nullptr);
	struct dentry *place = m->mnt_mountpoint;
	struct path p = root_of(m);
	KTEST_EXPECT_EQ(t, path_umount(&p, MNT_EXPIRE), -EAGAIN);
	KTEST_EXPECT_EQ(t, m->mnt_expiry_mark, 1);
	// Any use of the mount between the calls clears the mark.
	mntput(mntget(&m->mnt));
	KTEST_EXPECT_EQ(t, m->mnt_expiry_mark, 0);
	p = root_of(m);
	KTEST_EXPECT_EQ(t, path_umount(&p, MNT_EXPIRE), -EAGAIN);
	KTEST_EXPECT_TRUE(t, m->mnt_ns == tr.ns); // still mounted (looking would be a use)
	p = root_of(m);
	KTEST_EXPECT_EQ(t, path_umount(&p, MNT_DETACH | MNT_EXPIRE), -EINVAL);
	p = root_of(m);
	KTEST_EXPECT_EQ(t, path_umount(&p, MNT_FORCE | MNT_EXPIRE), -EINVAL);
	int kills = cnt.kills;
	p = root_of(m);
	KTEST_EXPECT_EQ(t, path_umount(&p, MNT_EXPIRE), 0);
	KTEST_EXPECT_TRUE(t, mounted_on(tr.root, place, nullptr));
	KTEST_EXPECT_EQ(t, cnt.kills, kills + 1);
	KTEST_EXPECT_FALSE(t, place->d_flags & DCACHE_MOUNTED);
	KTEST_EXPECT_EQ(t, d_count(place), 0u);
}

// A busy mount stays; a lazy unmount detaches it at once and frees it at the last put.
KTEST(umount, busy_and_lazy)
{
	tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	struct mount *m = mount_dir(tr, "busy");
	KTEST_ASSERT_TRUE(t, m != nullptr);
	struct dentry *place = m->mnt_mountpoint;
	unsigned int nr = tr.ns->nr_mounts;
	// An open file would hold this.
	struct path held = root_of(m);
	struct path p = root_of(m);
	KTEST_EXPECT_EQ(t, path_umount(&p, 0), -EBUSY);
	KTEST_EXPECT_TRUE(t, mounted_on(tr.root, place, m));
	KTEST_EXPECT_EQ(t, tr.ns->nr_mounts, nr);
	KTEST_EXPECT_EQ(t, mnt_get_count(m), 2);
	// Not the root of its mount, and not in the caller's namespace.
	struct path inner = { mntget(&tr.root->mnt), dget(tr.a) };
	KTEST_EXPECT_EQ(t, path_umount(&inner, 0), -EINVAL);

	int kills = cnt.kills;
	p = root_of(m);
	KTEST_EXPECT_EQ(t, path_umount(&p, MNT_DETACH), 0);
	KTEST_EXPECT_TRUE(t, mounted_on(tr.root, place, nullptr));
	KTEST_EXPECT_EQ(t, tr.ns->nr_mounts, nr - 1);
	KTEST_EXPECT_TRUE(t, m->mnt_ns == nullptr);
	KTEST_EXPECT_EQ(t, cnt.kills, kills);	 // still in use
	KTEST_EXPECT_EQ(t, mnt_get_count(m), 1); // only the held reference is left
	KTEST_EXPECT_FALSE(t, place->d_flags & DCACHE_MOUNTED);
	path_put(&held);
	KTEST_EXPECT_EQ(t, cnt.kills, kills + 1);
}

// Attaching ten mounts where only five more fit fails and leaves no reservation behind;
// with room for ten the same tree goes in.
KTEST(umount, mount_limit) __no_lock_analysis
{
	tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	char name[8];
	for (int i = 0; i < 8; i++) {
		snprintf(name, sizeof(name), "m%d", i);
		KTEST_ASSERT_TRUE(t, mount_dir(tr, name) != nullptr);
	}
	struct dentry *target = add(tr.r, "target", S_IFDIR | 0755);
	KTEST_ASSERT_TRUE(t, target != nullptr);
	unsigned int nr = tr.ns->nr_mounts;
	KTEST_ASSERT_EQ(t, nr, 10u); // the root, "mnt" and the eight above

	down_write(&namespace_sem);
	struct mount *copy = copy_tree(tr.root, tr.r, CL_COPY_ALL | CL_PRIVATE);
	struct mountpoint *mp = IS_ERR(copy) ? nullptr : get_mountpoint(target);
	int saved_max = sysctl_mount_max;
	int first = -1, second = -1;
	if (mp && !IS_ERR(mp)) {
		sysctl_mount_max = (int)nr + 5;
		first = attach_recursive_mnt(copy, tr.root, mp, 0);
		KTEST_EXPECT_EQ(t, tr.ns->pending_mounts, 0u);
		KTEST_EXPECT_EQ(t, tr.ns->nr_mounts, nr);
		sysctl_mount_max = (int)nr + 10;
		second = attach_recursive_mnt(copy, tr.root, mp, 0);
		KTEST_EXPECT_EQ(t, tr.ns->pending_mounts, 0u);
		read_seqlock_mount();
		put_mountpoint(mp);
		read_sequnlock_mount();
	}
	sysctl_mount_max = saved_max;
	namespace_unlock();
	KTEST_ASSERT_TRUE(t, !IS_ERR(copy));
	KTEST_EXPECT_EQ(t, first, -ENOSPC);
	KTEST_EXPECT_EQ(t, second, 0);
	KTEST_EXPECT_EQ(t, tr.ns->nr_mounts, nr + 10);
	KTEST_EXPECT_TRUE(t, mounted_on(tr.root, target, copy));
	// The copy of "mnt" sits on the copy of the root at the same place.
	struct path p = { &copy->mnt, tr.mnt };
	struct vfsmount *m = lookup_mnt(&p);
	KTEST_EXPECT_TRUE(t, m != nullptr && m->mnt_sb == tr.child->mnt.mnt_sb);
	mntput(m);
}

// A list of automount-like mounts: each pass marks, the second pass after the last use
// unmounts; a busy one stays.
KTEST(umount, expiry_list)
{
	tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	struct mount *idle = mount_dir(tr, "idle"), *used = mount_dir(tr, "used");
	KTEST_ASSERT_TRUE(t, idle && used);
	struct dentry *idle_place = idle->mnt_mountpoint, *used_place = used->mnt_mountpoint;
	LIST_HEAD(expiry);
	mnt_set_expiry(&idle->mnt, &expiry);
	mnt_set_expiry(&used->mnt, &expiry);
	struct vfsmount *held = mntget(&used->mnt);

	mark_mounts_for_expiry(&expiry);
	KTEST_EXPECT_EQ(t, idle->mnt_expiry_mark, 1);
	KTEST_EXPECT_TRUE(t, idle->mnt_ns == tr.ns);
	int kills = cnt.kills;
	mark_mounts_for_expiry(&expiry);
	KTEST_EXPECT_EQ(t, cnt.kills, kills + 1); // the idle one went
	KTEST_EXPECT_TRUE(t, mounted_on(tr.root, idle_place, nullptr));
	KTEST_EXPECT_TRUE(t, used->mnt_ns == tr.ns); // held: busy
	mntput(held);
	mark_mounts_for_expiry(&expiry);
	KTEST_EXPECT_TRUE(t, used->mnt_ns == tr.ns); // the put cleared its mark
	mark_mounts_for_expiry(&expiry);
	KTEST_EXPECT_TRUE(t, mounted_on(tr.root, used_place, nullptr));
	KTEST_EXPECT_TRUE(t, list_empty(&expiry));
}

// Deleting a mount point's dentry detaches what is mounted there, children included.
KTEST(umount, detach_on_delete)
{
	tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	struct mount *m = mount_dir(tr, "doomed");
	KTEST_ASSERT_TRUE(t, m != nullptr);
	struct dentry *place = m->mnt_mountpoint;
	struct dentry *inner_dir = add(m->mnt.mnt_root, "in", S_IFDIR | 0755);
	struct mount *inner = new_mount();
	KTEST_ASSERT_TRUE(t, inner_dir && inner);
	KTEST_ASSERT_EQ(t, attach_at(m, inner_dir, inner), 0);
	unsigned int nr = tr.ns->nr_mounts;
	int kills = cnt.kills;
	__detach_mounts(place);
	KTEST_EXPECT_EQ(t, tr.ns->nr_mounts, nr - 2);
	KTEST_EXPECT_EQ(t, cnt.kills, kills + 2);
	KTEST_EXPECT_FALSE(t, place->d_flags & DCACHE_MOUNTED);
	KTEST_EXPECT_TRUE(t, mounted_on(tr.root, place, nullptr));
	KTEST_EXPECT_EQ(t, d_count(place), 0u);
}

// A stale directory found by a lookup: unhashed, and everything mounted below it (through
// any depth of directories) detached; path_has_submounts sees those mounts until then, and
// never one going away through a synchronous unmount.
KTEST(umount, invalidate_detaches_submounts)
{
	tree tr;
	KTEST_ASSERT_TRUE(t, tr.ok);
	struct dentry *top = add(tr.r, "stale", S_IFDIR | 0755);
	struct dentry *mid = top ? add(top, "mid", S_IFDIR | 0755) : nullptr;
	struct dentry *place = mid ? add(mid, "place", S_IFDIR | 0755) : nullptr;
	struct mount *m = new_mount();
	KTEST_ASSERT_TRUE(t, place && m);
	KTEST_ASSERT_EQ(t, attach_at(tr.root, place, m), 0);
	struct path at_top = { &tr.root->mnt, top }, at_a = { &tr.root->mnt, tr.a };
	struct path in_child = { &m->mnt, m->mnt.mnt_root };
	KTEST_EXPECT_TRUE(t, path_has_submounts(&at_top));
	KTEST_EXPECT_FALSE(t, path_has_submounts(&at_a));
	KTEST_EXPECT_FALSE(t, path_has_submounts(&in_child)); // nothing is mounted inside the child
	m->mnt.mnt_flags |= MNT_SYNC_UMOUNT;
	KTEST_EXPECT_FALSE(t, path_has_submounts(&at_top));
	m->mnt.mnt_flags &= ~MNT_SYNC_UMOUNT;

	unsigned int nr = tr.ns->nr_mounts;
	int kills = cnt.kills;
	dget(top);
	d_invalidate(top);
	KTEST_EXPECT_TRUE(t, d_unhashed(top));
	KTEST_EXPECT_EQ(t, tr.ns->nr_mounts, nr - 1);
	KTEST_EXPECT_EQ(t, cnt.kills, kills + 1);
	KTEST_EXPECT_FALSE(t, path_has_submounts(&at_top));
	// The unused subtree went with it: only the held top is left.
	KTEST_EXPECT_TRUE(t, hlist_empty(&top->d_children));
	dput(top);
	// Stale and unhashed already: nothing more happens.
	struct dentry *gone = add(tr.r, "gone", S_IFDIR | 0755);
	KTEST_ASSERT_TRUE(t, gone != nullptr);
	dget(gone);
	d_drop(gone);
	d_invalidate(gone);
	KTEST_EXPECT_EQ(t, tr.ns->nr_mounts, nr - 1);
	dput(gone);
}
