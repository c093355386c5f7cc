// Propagation between mounts: peer groups (mounts that propagate to each other), slaves
// (mounts that receive from a master group), the walks over the propagation tree, the copies
// a new mount gets at every receiver, the busy check and the propagated unmount. Everything
// here runs with namespace_sem held for writing; the callers take mount_lock where lock-free
// walkers could see a change.
#include <orvex/dcache.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/idr.h>
#include <orvex/list.h>
#include "mount.h"

namespace {

constinit DEFINE_IDA(mnt_group_ida);

struct mount *next_peer(struct mount *p) { return list_entry(p->mnt_share.next, struct mount, mnt_share); }
struct mount *first_slave(struct mount *p)
{
	return list_entry(p->mnt_slave_list.next, struct mount, mnt_slave);
}
struct mount *last_slave(struct mount *p)
{
	return list_entry(p->mnt_slave_list.prev, struct mount, mnt_slave);
}
struct mount *next_slave(struct mount *p) { return list_entry(p->mnt_slave.next, struct mount, mnt_slave); }

bool peers(const struct mount *m1, const struct mount *m2)
{
	return m1->mnt_group_id == m2->mnt_group_id && m1->mnt_group_id;
}

// The peer of mnt with the same root, if any.
struct mount *get_peer_under_root(struct mount *mnt, struct mnt_namespace *ns,
				  const struct path *root)
{
	struct mount *m = mnt;

	do {
		if (m->mnt_ns == ns && is_path_reachable(m, m->mnt.mnt_root, root))
			return m;
		m = next_peer(m);
	} while (m != mnt);
	return nullptr;
}

int do_make_slave(struct mount *mnt)
{
	struct mount *master, *slave_mnt;

	if (list_empty(&mnt->mnt_share)) {
		if (IS_MNT_SHARED(mnt)) {
			mnt_release_group_id(mnt);
			mnt->mnt.mnt_flags &= ~MNT_SHARED;
		}
		master = mnt->mnt_master;
		if (!master) {
			struct list_head *p = &mnt->mnt_slave_list;
			while (!list_empty(p)) {
				slave_mnt = list_first_entry(p, struct mount, mnt_slave);
				list_del_init(&slave_mnt->mnt_slave);
				slave_mnt->mnt_master = nullptr;
			}
			return 0;
		}
	} else {
		struct mount *m;
		// The new master: the first peer with the same root, else the next peer.
		for (m = master = next_peer(mnt); m != mnt; m = next_peer(m)) {
			if (m->mnt.mnt_root == mnt->mnt.mnt_root) {
				master = m;
				break;
			}
		}
		list_del_init(&mnt->mnt_share);
		mnt->mnt_group_id = 0;
		mnt->mnt.mnt_flags &= ~MNT_SHARED;
	}
	list_for_each_entry(slave_mnt, &mnt->mnt_slave_list, mnt_slave)
		slave_mnt->mnt_master = master;
	list_move(&mnt->mnt_slave, &master->mnt_slave_list);
	list_splice(&mnt->mnt_slave_list, master->mnt_slave_list.prev);
	INIT_LIST_HEAD(&mnt->mnt_slave_list);
	mnt->mnt_master = master;
	return 0;
}

// Skips the slave subtree of m: the next propagation_next leaves it.
struct mount *skip_propagation_subtree(struct mount *m, struct mount *origin)
{
	if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list)) {
		(void)origin;
		return last_slave(m);
	}
	return m;
}

struct mount *next_group(struct mount *m, struct mount *origin)
{
	for (;;) {
		for (;;) {
			struct mount *next;
			if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
				return first_slave(m);
			next = next_peer(m);
			if (m->mnt_group_id == origin->mnt_group_id) {
				if (next == origin)
					return nullptr;
			} else if (m->mnt_slave.next != &next->mnt_slave) {
				break;
			}
			m = next;
		}
		// m is the last peer of its group.
		for (;;) {
			struct mount *master = m->mnt_master;
			if (m->mnt_slave.next != &master->mnt_slave_list)
				return next_slave(m);
			m = next_peer(master);
			if (master->mnt_group_id == origin->mnt_group_id)
				break;
			if (master->mnt_slave.next == &m->mnt_slave)
				break;
			m = master;
		}
		if (m == origin)
			return nullptr;
	}
}

// The work state of propagate_mnt: its callers hold namespace_sem.
constinit struct mount *last_dest = nullptr, *first_source = nullptr, *last_source = nullptr;
constinit struct mount *dest_master = nullptr;
constinit struct hlist_head *list = nullptr;

int propagate_one(struct mount *m, struct mountpoint *dest_mp)
{
	struct mount *child;
	int type;

	if (IS_MNT_NEW(m))
		return 0;
	if (!is_subdir(dest_mp->m_dentry, m->mnt.mnt_root))
		return 0;
	if (peers(m, last_dest)) {
		type = CL_MAKE_SHARED;
	} else {
		struct mount *n, *p;
		bool done;
		for (n = m;; n = p) {
			p = n->mnt_master;
			if (p == dest_master || IS_MNT_MARKED(p))
				break;
		}
		do {
			struct mount *parent = last_source->mnt_parent;
			if (peers(last_source, first_source))
				break;
			done = parent->mnt_master == p;
			if (done && peers(n, parent))
				break;
			last_source = last_source->mnt_master;
		} while (!done);
		type = CL_SLAVE;
		// The first copy in a shared slave group starts a new group.
		if (IS_MNT_SHARED(m))
			type |= CL_MAKE_SHARED;
	}

	child = copy_tree(last_source, last_source->mnt.mnt_root, type);
	if (IS_ERR(child))
		return (int)PTR_ERR(child);
	read_seqlock_mount();
	mnt_set_mountpoint(m, dest_mp, child);
	if (m->mnt_master != dest_master)
		m->mnt_master->mnt.mnt_flags |= MNT_MARKED;
	read_sequnlock_mount();
	last_dest = m;
	last_source = child;
	hlist_add_head(&child->mnt_hash, list);
	return count_mounts(m->mnt_ns, child);
}

// Whether a mount has just one child mount, sitting on its root.
struct mount *find_topper(struct mount *mnt)
{
	struct mount *child;

	if (!list_is_singular(&mnt->mnt_mounts))
		return nullptr;
	child = list_first_entry(&mnt->mnt_mounts, struct mount, mnt_child);
	if (child->mnt_mountpoint != mnt->mnt.mnt_root)
		return nullptr;
	return child;
}

} // namespace

int invent_group_ids(struct mount *mnt, bool recurse)
{
	for (struct mount *p = mnt; p; p = recurse ? next_mnt(p, mnt) : nullptr) {
		if (!p->mnt_group_id && !IS_MNT_SHARED(p)) {
			int id = ida_alloc_min(&mnt_group_ida, 1, GFP_KERNEL);
			if (id < 0) {
				cleanup_group_ids(mnt, p);
				return id;
			}
			p->mnt_group_id = id;
		}
	}
	return 0;
}

void cleanup_group_ids(struct mount *mnt, struct mount *end)
{
	for (struct mount *p = mnt; p != end; p = next_mnt(p, mnt)) {
		if (p->mnt_group_id && !IS_MNT_SHARED(p))
			mnt_release_group_id(p);
		if (!end && !next_mnt(p, mnt))
			break;
	}
}

void mnt_release_group_id(struct mount *mnt)
{
	ida_free(&mnt_group_ida, (unsigned int)mnt->mnt_group_id);
	mnt->mnt_group_id = 0;
}

int mnt_alloc_group_id(struct mount *mnt)
{
	int res = ida_alloc_min(&mnt_group_ida, 1, GFP_KERNEL);

	if (res < 0)
		return res;
	mnt->mnt_group_id = res;
	return 0;
}

int get_dominating_id(struct mount *mnt, const struct path *root)
{
	for (struct mount *m = mnt->mnt_master; m; m = m->mnt_master) {
		struct mount *d = get_peer_under_root(m, mnt->mnt_ns, root);
		if (d)
			return d->mnt_group_id;
	}
	return 0;
}

void change_mnt_propagation(struct mount *mnt, int type)
{
	if (type == (int)MS_SHARED) {
		mnt->mnt.mnt_flags &= ~MNT_UNBINDABLE;
		mnt->mnt.mnt_flags |= MNT_SHARED;
		return;
	}
	do_make_slave(mnt);
	if (type != (int)MS_SLAVE) {
		list_del_init(&mnt->mnt_slave);
		mnt->mnt_master = nullptr;
		if (type == (int)MS_UNBINDABLE)
			mnt->mnt.mnt_flags |= MNT_UNBINDABLE;
		else
			mnt->mnt.mnt_flags &= ~MNT_UNBINDABLE;
	}
}

struct mount *propagation_next(struct mount *m, struct mount *origin)
{
	// Are there slaves of this mount?
	if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
		return first_slave(m);
	for (;;) {
		struct mount *master = m->mnt_master;
		if (master == origin->mnt_master) {
			struct mount *next = next_peer(m);
			return (next == origin) ? nullptr : next;
		} else if (m->mnt_slave.next != &master->mnt_slave_list) {
			return next_slave(m);
		}
		// Back at master.
		m = master;
	}
}

int propagate_mnt(struct mount *dest_mnt, struct mountpoint *dest_mp, struct mount *source_mnt,
		  struct hlist_head *tree_list)
{
	struct mount *m, *n;
	int ret = 0;

	last_dest = dest_mnt;
	first_source = source_mnt;
	last_source = source_mnt;
	dest_master = dest_mnt->mnt_master;
	list = tree_list;

	// All peers of dest_mnt, except dest_mnt itself.
	for (n = next_peer(dest_mnt); n != dest_mnt; n = next_peer(n)) {
		ret = propagate_one(n, dest_mp);
		if (ret)
			goto out;
	}
	// All slave groups, each member of each.
	for (m = next_group(dest_mnt, dest_mnt); m; m = next_group(m, dest_mnt)) {
		n = m;
		do {
			ret = propagate_one(n, dest_mp);
			if (ret)
				goto out;
			n = next_peer(n);
		} while (n != m);
	}
out:
	read_seqlock_mount();
	struct hlist_node *node;
	for (node = tree_list->first; node; node = node->next) {
		struct mount *child = hlist_entry(node, struct mount, mnt_hash);
		m = child->mnt_parent;
		if (m->mnt_master != dest_mnt->mnt_master)
			m->mnt_master->mnt.mnt_flags &= ~MNT_MARKED;
	}
	read_sequnlock_mount();
	return ret;
}

int propagate_mount_busy(struct mount *mnt, int refcnt)
{
	struct mount *m, *child, *topper;
	struct mount *parent = mnt->mnt_parent;

	if (mnt == parent)
		return mnt_get_count(mnt) > refcnt;
	// A mount with children is busy: they hold references on it.
	if (!list_empty(&mnt->mnt_mounts) || mnt_get_count(mnt) > refcnt)
		return 1;
	for (m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		int count = 1;
		child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
		if (!child)
			continue;
		// A topper on the copy's root keeps one more reference on it.
		topper = find_topper(child);
		if (topper)
			count += 1;
		else if (!list_empty(&child->mnt_mounts))
			continue;
		if (mnt_get_count(child) > count)
			return 1;
	}
	return 0;
}

void propagate_mount_unlock(struct mount *mnt)
{
	struct mount *parent = mnt->mnt_parent;
	struct mount *m, *child;

	BUG_ON(parent == mnt);
	for (m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
		if (child)
			child->mnt.mnt_flags &= ~MNT_LOCKED;
	}
}

bool propagation_would_overmount(const struct mount *from, const struct mount *to,
				 const struct mountpoint *place)
{
	if (!IS_MNT_SHARED(from))
		return false;
	if (IS_MNT_NEW(to))
		return false;
	if (to->mnt.mnt_root != place->m_dentry)
		return false;
	for (const struct mount *m = to; m; m = m->mnt_master)
		if (peers(from, m))
			return true;
	return false;
}

// ---- Propagated unmount ----

namespace {

void umount_one(struct mount *mnt, struct list_head *to_umount)
{
	mnt->mnt.mnt_flags &= ~MNT_MARKED;
	mnt->mnt.mnt_flags |= MNT_UMOUNT;
	list_del_init(&mnt->mnt_child);
	list_del_init(&mnt->mnt_umounting);
	mnt_ns_remove_mount(mnt);
	list_move_tail(&mnt->mnt_list, to_umount);
}

// Checks one mount; whether the check made progress.
bool __propagate_umount(struct mount *mnt, struct list_head *to_umount,
			struct list_head *to_restore)
{
	bool progress = false;
	struct mount *child;

	if (mnt->mnt.mnt_flags & (MNT_UMOUNT | MNT_MARKED))
		goto out;
	// Children that stay (other than a topper on the root, or mounts being checked) keep it.
	list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
		if (child->mnt_mountpoint == mnt->mnt.mnt_root)
			continue;
		if (!list_empty(&child->mnt_umounting) && IS_MNT_MARKED(child))
			continue;
		goto children;
	}
	mnt->mnt.mnt_flags |= MNT_MARKED;
	progress = true;
	if (!(mnt->mnt.mnt_flags & MNT_LOCKED))
		umount_one(mnt, to_umount);
	else {
children:
		list_move_tail(&mnt->mnt_umounting, to_restore);
	}
out:
	return progress;
}

void umount_list(struct list_head *to_umount, struct list_head *to_restore)
{
	struct mount *mnt, *child, *tmp;

	list_for_each_entry(mnt, to_umount, mnt_list) {
		list_for_each_entry_safe(child, tmp, &mnt->mnt_mounts, mnt_child) {
			// A topper on the root is moved down instead of unmounted.
			if (child->mnt_mountpoint == mnt->mnt.mnt_root)
				list_move_tail(&child->mnt_umounting, to_restore);
			else
				umount_one(child, to_umount);
		}
	}
}

void restore_mounts(struct list_head *to_restore)
{
	while (!list_empty(to_restore)) {
		struct mount *mnt, *parent;
		struct mountpoint *where;

		mnt = list_first_entry(to_restore, struct mount, mnt_umounting);
		mnt->mnt.mnt_flags &= ~MNT_MARKED;
		list_del_init(&mnt->mnt_umounting);

		// Climb to the first ancestor that stays: the mount goes in its place.
		where = mnt->mnt_mp;
		parent = mnt->mnt_parent;
		while (parent->mnt.mnt_flags & MNT_UMOUNT) {
			where = parent->mnt_mp;
			parent = parent->mnt_parent;
		}
		if (parent != mnt->mnt_parent)
			mnt_change_mountpoint(parent, where, mnt);
	}
}

void cleanup_umount_visitations(struct list_head *visited)
{
	while (!list_empty(visited)) {
		struct mount *mnt = list_first_entry(visited, struct mount, mnt_umounting);
		list_del_init(&mnt->mnt_umounting);
	}
}

} // namespace

void propagate_umount(struct list_head *list_head)
{
	struct mount *mnt;
	LIST_HEAD(to_restore);
	LIST_HEAD(to_umount);
	LIST_HEAD(visited);

	// Children first, so that a parent is checked after what sits on it.
	list_for_each_entry_reverse(mnt, list_head, mnt_list) {
		struct mount *parent = mnt->mnt_parent;
		struct mount *m;

		if (!list_empty(&mnt->mnt_umounting))
			continue;
		list_add_tail(&mnt->mnt_umounting, &visited);
		for (m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
			struct mount *child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
			if (!child)
				continue;
			if (!list_empty(&child->mnt_umounting)) {
				// Visited already: so was everything it propagates to.
				m = skip_propagation_subtree(m, parent);
				continue;
			} else if (child->mnt.mnt_flags & MNT_UMOUNT) {
				// On the unmount list and not visited yet.
				list_add_tail(&child->mnt_umounting, &visited);
				continue;
			}
			// Check the child and its parents while that makes progress.
			while (__propagate_umount(child, &to_umount, &to_restore)) {
				child = child->mnt_parent;
				if (list_empty(&child->mnt_umounting))
					break;
			}
		}
	}
	umount_list(&to_umount, &to_restore);
	restore_mounts(&to_restore);
	cleanup_umount_visitations(&visited);
	list_splice_tail(&to_umount, list_head);
}
