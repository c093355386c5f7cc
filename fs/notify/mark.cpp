// Marks and connectors: a group's interest in an object, all marks of one object on a
// connector sorted in group order, the object's cached mask, the per-superblock counts of
// watched objects, and freeing after an SRCU grace period by two reapers.
#include <orvex/bug.h>
#include <orvex/dcache.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fsnotify_backend.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/srcu.h>
#include <orvex/wait_bit.h>
#include <orvex/workqueue.h>
#include "fs/mount.h"
#include "fsnotify.h"

namespace {

constinit DEFINE_SPINLOCK(destroy_lock);
constinit LIST_HEAD(destroy_list);
constinit struct fsnotify_mark_connector *connector_destroy_list = nullptr;

void fsnotify_mark_destroy_workfn(struct work_struct *work);
void fsnotify_connector_destroy_workfn(struct work_struct *work);
constinit DECLARE_DELAYED_WORK(reaper_work, fsnotify_mark_destroy_workfn);
constinit DECLARE_WORK(connector_reaper_work, fsnotify_connector_destroy_workfn);

struct super_block *conn_sb(struct fsnotify_mark_connector *conn)
{
	switch (conn->type) {
	case FSNOTIFY_OBJ_TYPE_INODE:
		return ((struct inode *)conn->obj)->i_sb;
	case FSNOTIFY_OBJ_TYPE_VFSMOUNT:
		return ((struct mount *)conn->obj)->mnt.mnt_sb;
	case FSNOTIFY_OBJ_TYPE_SB:
		return (struct super_block *)conn->obj;
	default:
		return nullptr;
	}
}

u32 *conn_mask_p(struct fsnotify_mark_connector *conn)
{
	switch (conn->type) {
	case FSNOTIFY_OBJ_TYPE_INODE:
		return &((struct inode *)conn->obj)->i_fsnotify_mask;
	case FSNOTIFY_OBJ_TYPE_VFSMOUNT:
		return &((struct mount *)conn->obj)->mnt_fsnotify_mask;
	case FSNOTIFY_OBJ_TYPE_SB:
		return &((struct super_block *)conn->obj)->s_fsnotify_mask;
	default:
		return nullptr;
	}
}

// Where an object keeps its connector pointer, or null.
struct fsnotify_mark_connector **object_connp(void *obj, unsigned int type)
{
	switch (type) {
	case FSNOTIFY_OBJ_TYPE_INODE:
		return (struct fsnotify_mark_connector **)&((struct inode *)obj)->i_fsnotify_marks;
	case FSNOTIFY_OBJ_TYPE_VFSMOUNT:
		return (struct fsnotify_mark_connector **)&real_mount((struct vfsmount *)obj)->mnt_fsnotify_marks;
	case FSNOTIFY_OBJ_TYPE_SB: {
		struct fsnotify_sb_info *info = fsnotify_sb_info((struct super_block *)obj);
		return info ? &info->sb_marks : nullptr;
	}
	default:
		return nullptr;
	}
}

struct super_block *object_sb(void *obj, unsigned int type)
{
	switch (type) {
	case FSNOTIFY_OBJ_TYPE_INODE:
		return ((struct inode *)obj)->i_sb;
	case FSNOTIFY_OBJ_TYPE_VFSMOUNT:
		return ((struct vfsmount *)obj)->mnt_sb;
	case FSNOTIFY_OBJ_TYPE_SB:
		return (struct super_block *)obj;
	default:
		return nullptr;
	}
}

// The object the connector records: the mount record for a mount.
void *conn_object(void *obj, unsigned int type)
{
	return type == FSNOTIFY_OBJ_TYPE_VFSMOUNT ? (void *)real_mount((struct vfsmount *)obj) : obj;
}

void counter_dec(struct fsnotify_sb_info *info, int p)
{
	if (!__atomic_sub_fetch(&info->watched_objects[p], 1L, __ATOMIC_ACQ_REL))
		wake_up_var(&info->watched_objects[p]);
}

void update_sb_watchers(struct super_block *sb, struct fsnotify_mark_connector *conn)
{
	struct fsnotify_sb_info *info = fsnotify_sb_info(sb);
	struct fsnotify_mark *first = nullptr;
	int prio = 0;

	if (conn->type != FSNOTIFY_OBJ_TYPE_DETACHED && !list_empty(&conn->list)) {
		first = list_first_entry(&conn->list, struct fsnotify_mark, obj_list);
		prio = first->group->priority;
		if (WARN_ON(prio >= __FSNOTIFY_PRIO_NUM))
			prio = 0;
	}
	for (int p = conn->prio + 1; p <= prio; p++)
		__atomic_add_fetch(&info->watched_objects[p], 1L, __ATOMIC_ACQ_REL);
	for (int p = conn->prio; p > prio; p--)
		counter_dec(info, p);
	conn->prio = (unsigned char)prio;
	if (first && !(conn->flags & FSNOTIFY_CONN_FLAG_IS_WATCHED)) {
		conn->flags |= FSNOTIFY_CONN_FLAG_IS_WATCHED;
		__atomic_add_fetch(&info->watched_objects[0], 1L, __ATOMIC_ACQ_REL);
	} else if (!first && (conn->flags & FSNOTIFY_CONN_FLAG_IS_WATCHED)) {
		conn->flags &= ~FSNOTIFY_CONN_FLAG_IS_WATCHED;
		counter_dec(info, 0);
	}
}

bool watches_children(struct fsnotify_mark_connector *conn)
{
	if (conn->type != FSNOTIFY_OBJ_TYPE_INODE)
		return false;
	u32 mask = *conn_mask_p(conn);
	struct inode *inode = (struct inode *)conn->obj;
	return S_ISDIR(inode->i_mode) && (mask & FS_EVENT_ON_CHILD) && (mask & FS_EVENTS_POSS_ON_CHILD);
}

// Releases an inode reference a connector gave up, and its count in the superblock.
void drop_inode_ref(struct inode *inode)
{
	if (!inode)
		return;
	struct super_block *sb = inode->i_sb;
	iput(inode);
	counter_dec(fsnotify_sb_info(sb), 0);
}

// The object's connector, locked; none when it has none or it is detached.
struct fsnotify_mark_connector *grab_connector(struct fsnotify_mark_connector **connp)
	__no_lock_analysis
{
	struct fsnotify_mark_connector *conn;
	int idx = srcu_read_lock(&fsnotify_mark_srcu);

	conn = __atomic_load_n(connp, __ATOMIC_ACQUIRE);
	if (conn) {
		spin_lock(&conn->lock);
		if (conn->type == FSNOTIFY_OBJ_TYPE_DETACHED) {
			spin_unlock(&conn->lock);
			conn = nullptr;
		}
	}
	srcu_read_unlock(&fsnotify_mark_srcu, idx);
	return conn;
}

// Detaches a locked connector from its object; the inode whose reference it gave up.
struct inode *detach_connector_from_object(struct fsnotify_mark_connector *conn)
{
	struct inode *inode = nullptr;
	struct fsnotify_mark_connector **connp;
	struct super_block *sb;

	if (conn->type == FSNOTIFY_OBJ_TYPE_DETACHED)
		return nullptr;
	sb = conn_sb(conn);
	*conn_mask_p(conn) = 0;
	if (conn->type == FSNOTIFY_OBJ_TYPE_INODE) {
		struct inode *i = (struct inode *)conn->obj;
		if (conn->flags & FSNOTIFY_CONN_FLAG_HAS_IREF) {
			conn->flags &= ~FSNOTIFY_CONN_FLAG_HAS_IREF;
			inode = i;
		}
		connp = (struct fsnotify_mark_connector **)&i->i_fsnotify_marks;
	} else if (conn->type == FSNOTIFY_OBJ_TYPE_VFSMOUNT) {
		connp = (struct fsnotify_mark_connector **)&((struct mount *)conn->obj)->mnt_fsnotify_marks;
	} else {
		connp = &fsnotify_sb_info(sb)->sb_marks;
	}
	__atomic_store_n(connp, nullptr, __ATOMIC_RELEASE);
	conn->obj = nullptr;
	conn->type = FSNOTIFY_OBJ_TYPE_DETACHED;
	// With the type detached the counters drop this object.
	update_sb_watchers(sb, conn);
	return inode;
}

} // namespace

extern "C" {

struct inode *__fsnotify_recalc_mask(struct fsnotify_mark_connector *conn)
{
	struct fsnotify_mark *mark;
	u32 new_mask = 0;
	bool want_iref = false;

	if (conn->type >= FSNOTIFY_OBJ_TYPE_COUNT)
		return nullptr;
	list_for_each_entry(mark, &conn->list, obj_list) {
		if (!(mark->flags & FSNOTIFY_MARK_FLAG_ATTACHED))
			continue;
		u32 m = mark->mask;
		// Ignoring events needs them seen; a modification must be seen to clear the
		// ignore mask unless it survives modification.
		if (mark->ignore_mask & ALL_FSNOTIFY_EVENTS) {
			m |= mark->ignore_mask;
			if (!(mark->flags & FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY))
				m |= FS_MODIFY;
		}
		new_mask |= m;
		if (conn->type == FSNOTIFY_OBJ_TYPE_INODE && !(mark->flags & FSNOTIFY_MARK_FLAG_NO_IREF))
			want_iref = true;
	}
	__atomic_store_n(conn_mask_p(conn), new_mask, __ATOMIC_RELAXED);
	if (conn->type != FSNOTIFY_OBJ_TYPE_INODE)
		return nullptr;
	struct inode *inode = (struct inode *)conn->obj;
	bool has_iref = conn->flags & FSNOTIFY_CONN_FLAG_HAS_IREF;
	if (want_iref == has_iref)
		return nullptr;
	if (want_iref) {
		ihold(inode);
		__atomic_add_fetch(&fsnotify_sb_info(inode->i_sb)->watched_objects[0], 1L, __ATOMIC_ACQ_REL);
		conn->flags |= FSNOTIFY_CONN_FLAG_HAS_IREF;
		return nullptr;
	}
	conn->flags &= ~FSNOTIFY_CONN_FLAG_HAS_IREF;
	return inode;
}

void fsnotify_recalc_mask(struct fsnotify_mark_connector *conn)
{
	bool watched_before, watched_after;
	struct inode *inode, *dir = nullptr;

	if (!conn)
		return;
	spin_lock(&conn->lock);
	watched_before = watches_children(conn);
	inode = __fsnotify_recalc_mask(conn);
	watched_after = watches_children(conn);
	if (!watched_before && watched_after)
		dir = (struct inode *)conn->obj;
	spin_unlock(&conn->lock);
	drop_inode_ref(inode);
	if (dir)
		fsnotify_set_children_dentry_flags(dir);
}

u32 fsnotify_conn_mask(struct fsnotify_mark_connector *conn)
{
	if (WARN_ON(conn->type >= FSNOTIFY_OBJ_TYPE_COUNT))
		return 0;
	return __atomic_load_n(conn_mask_p(conn), __ATOMIC_RELAXED);
}

void fsnotify_init_mark(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
	memset(mark, 0, sizeof(*mark));
	spin_lock_init(&mark->lock);
	refcount_set(&mark->refcnt, 1);
	INIT_LIST_HEAD(&mark->g_list);
	INIT_LIST_HEAD(&mark->obj_list);
	fsnotify_get_group(group);
	mark->group = group;
	mark->connector = nullptr;
}

void fsnotify_get_mark(struct fsnotify_mark *mark)
{
	WARN_ON_ONCE(!refcount_read(&mark->refcnt));
	refcount_inc(&mark->refcnt);
}

static void final_free(struct fsnotify_mark *mark)
{
	struct fsnotify_group *group = mark->group;

	if (group->ops->free_mark)
		group->ops->free_mark(mark);
	fsnotify_put_group(group);
}

void fsnotify_put_mark(struct fsnotify_mark *mark) __no_lock_analysis
{
	struct fsnotify_mark_connector *conn = __atomic_load_n(&mark->connector, __ATOMIC_ACQUIRE);
	struct inode *inode = nullptr;
	struct super_block *sb;
	bool free_conn = false;

	if (!conn) {
		if (refcount_dec_and_test(&mark->refcnt))
			final_free(mark);
		return;
	}
	if (!refcount_dec_and_lock(&mark->refcnt, &conn->lock))
		return;
	sb = conn_sb(conn);
	// The walker standing on the mark can still step to its successor.
	mark->obj_list.prev->next = mark->obj_list.next;
	mark->obj_list.next->prev = mark->obj_list.prev;
	mark->obj_list.prev = nullptr;
	if (list_empty(&conn->list)) {
		inode = detach_connector_from_object(conn);
		free_conn = true;
	} else {
		update_sb_watchers(sb, conn);
		inode = __fsnotify_recalc_mask(conn);
	}
	__atomic_store_n(&mark->connector, nullptr, __ATOMIC_RELEASE);
	spin_unlock(&conn->lock);
	drop_inode_ref(inode);

	if (free_conn) {
		spin_lock(&destroy_lock);
		conn->destroy_next = connector_destroy_list;
		connector_destroy_list = conn;
		spin_unlock(&destroy_lock);
		queue_work(system_unbound_wq, &connector_reaper_work);
	}
	spin_lock(&destroy_lock);
	list_add(&mark->g_list, &destroy_list);
	spin_unlock(&destroy_lock);
	queue_delayed_work(system_unbound_wq, &reaper_work, 1);
}

void fsnotify_detach_mark(struct fsnotify_mark *mark)
{
	spin_lock(&mark->lock);
	if (!(mark->flags & FSNOTIFY_MARK_FLAG_ATTACHED)) {
		spin_unlock(&mark->lock);
		return;
	}
	mark->flags &= ~FSNOTIFY_MARK_FLAG_ATTACHED;
	list_del_init(&mark->g_list);
	spin_unlock(&mark->lock);
	// The group list's reference.
	fsnotify_put_mark(mark);
}

void fsnotify_free_mark(struct fsnotify_mark *mark)
{
	struct fsnotify_group *group = mark->group;

	spin_lock(&mark->lock);
	if (!(mark->flags & FSNOTIFY_MARK_FLAG_ALIVE)) {
		spin_unlock(&mark->lock);
		return;
	}
	mark->flags &= ~FSNOTIFY_MARK_FLAG_ALIVE;
	spin_unlock(&mark->lock);
	if (group->ops->freeing_mark)
		group->ops->freeing_mark(mark, group);
}

void fsnotify_destroy_mark(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
	mutex_lock(&group->mark_mutex);
	fsnotify_detach_mark(mark);
	mutex_unlock(&group->mark_mutex);
	fsnotify_free_mark(mark);
}

static int add_mark_list(struct fsnotify_mark *mark, void *obj, unsigned int obj_type, int)
	__no_lock_analysis
{
	struct fsnotify_mark *lmark, *last = nullptr;
	struct fsnotify_mark_connector *conn, **connp;
	struct super_block *sb;
	int err = 0;

	if (WARN_ON(obj_type >= FSNOTIFY_OBJ_TYPE_COUNT))
		return -EINVAL;
	sb = object_sb(obj, obj_type);
	if (!fsnotify_sb_info(sb)) {
		auto *info = static_cast<struct fsnotify_sb_info *>(kzalloc(sizeof(struct fsnotify_sb_info), GFP_KERNEL));
		if (!info)
			return -ENOMEM;
		void *expected = nullptr;
		if (!__atomic_compare_exchange_n(&sb->s_fsnotify_info, &expected, (void *)info, false,
						 __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
			kfree(info);
	}
	connp = object_connp(obj, obj_type);
retry:
	spin_lock(&mark->lock);
	conn = grab_connector(connp);
	if (!conn) {
		spin_unlock(&mark->lock);
		auto *fresh = static_cast<struct fsnotify_mark_connector *>(
			kmem_cache_alloc(fsnotify_mark_connector_cachep, GFP_KERNEL));
		if (!fresh)
			return -ENOMEM;
		spin_lock_init(&fresh->lock);
		INIT_LIST_HEAD(&fresh->list);
		fresh->type = (unsigned char)obj_type;
		fresh->prio = 0;
		fresh->flags = 0;
		fresh->obj = conn_object(obj, obj_type);
		struct fsnotify_mark_connector *expected = nullptr;
		if (!__atomic_compare_exchange_n(connp, &expected, fresh, false, __ATOMIC_ACQ_REL,
						 __ATOMIC_ACQUIRE))
			kmem_cache_free(fsnotify_mark_connector_cachep, fresh);
		goto retry;
	}
	if (list_empty(&conn->list)) {
		list_add(&mark->obj_list, &conn->list);
		goto added;
	}
	list_for_each_entry(lmark, &conn->list, obj_list) {
		last = lmark;
		if (lmark->group == mark->group && (lmark->flags & FSNOTIFY_MARK_FLAG_ATTACHED) &&
		    !(mark->group->flags & FSNOTIFY_GROUP_DUPS)) {
			err = -EEXIST;
			goto out_err;
		}
		if (fsnotify_compare_groups(lmark->group, mark->group) >= 0) {
			list_add_tail(&mark->obj_list, &lmark->obj_list);
			goto added;
		}
	}
	list_add(&mark->obj_list, &last->obj_list);
added:
	update_sb_watchers(sb, conn);
	__atomic_store_n(&mark->connector, conn, __ATOMIC_RELEASE);
out_err:
	spin_unlock(&conn->lock);
	spin_unlock(&mark->lock);
	return err;
}

int fsnotify_add_mark_locked(struct fsnotify_mark *mark, void *obj, unsigned int obj_type,
			     int add_flags)
{
	struct fsnotify_group *group = mark->group;
	int ret;

	spin_lock(&mark->lock);
	mark->flags |= FSNOTIFY_MARK_FLAG_ALIVE | FSNOTIFY_MARK_FLAG_ATTACHED;
	list_add(&mark->g_list, &group->marks_list);
	fsnotify_get_mark(mark); // for the group list
	spin_unlock(&mark->lock);

	ret = add_mark_list(mark, obj, obj_type, add_flags);
	if (ret) {
		spin_lock(&mark->lock);
		mark->flags &= ~(FSNOTIFY_MARK_FLAG_ALIVE | FSNOTIFY_MARK_FLAG_ATTACHED);
		list_del_init(&mark->g_list);
		spin_unlock(&mark->lock);
		fsnotify_put_mark(mark);
		return ret;
	}
	fsnotify_recalc_mask(mark->connector);
	return 0;
}

int fsnotify_add_mark(struct fsnotify_mark *mark, void *obj, unsigned int obj_type, int add_flags)
{
	struct fsnotify_group *group = mark->group;
	int ret;

	mutex_lock(&group->mark_mutex);
	ret = fsnotify_add_mark_locked(mark, obj, obj_type, add_flags);
	mutex_unlock(&group->mark_mutex);
	return ret;
}

struct fsnotify_mark *fsnotify_find_mark(void *obj, unsigned int obj_type,
					 struct fsnotify_group *group) __no_lock_analysis
{
	struct fsnotify_mark_connector **connp = object_connp(obj, obj_type);
	struct fsnotify_mark_connector *conn;
	struct fsnotify_mark *mark;

	if (!connp)
		return nullptr;
	conn = grab_connector(connp);
	if (!conn)
		return nullptr;
	list_for_each_entry(mark, &conn->list, obj_list) {
		if (mark->group == group && (mark->flags & FSNOTIFY_MARK_FLAG_ATTACHED)) {
			fsnotify_get_mark(mark);
			spin_unlock(&conn->lock);
			return mark;
		}
	}
	spin_unlock(&conn->lock);
	return nullptr;
}

void fsnotify_clear_marks_by_group(struct fsnotify_group *group, int obj_type)
{
	struct fsnotify_mark *lmark, *mark;
	LIST_HEAD(to_free);
	struct list_head *head = &to_free;

	if (obj_type == FSNOTIFY_OBJ_TYPE_ANY) {
		head = &group->marks_list;
	} else {
		mutex_lock(&group->mark_mutex);
		list_for_each_entry_safe(mark, lmark, &group->marks_list, g_list) {
			if (mark->connector && mark->connector->type == obj_type)
				list_move(&mark->g_list, &to_free);
		}
		mutex_unlock(&group->mark_mutex);
	}
	// One mark per pass: the group lock is dropped while it is freed.
	for (;;) {
		mutex_lock(&group->mark_mutex);
		if (list_empty(head)) {
			mutex_unlock(&group->mark_mutex);
			break;
		}
		mark = list_first_entry(head, struct fsnotify_mark, g_list);
		fsnotify_get_mark(mark);
		fsnotify_detach_mark(mark);
		mutex_unlock(&group->mark_mutex);
		fsnotify_free_mark(mark);
		fsnotify_put_mark(mark);
	}
}

void fsnotify_destroy_marks(struct fsnotify_mark_connector **connp) __no_lock_analysis
{
	struct fsnotify_mark_connector *conn;
	struct fsnotify_mark *mark, *old_mark = nullptr;
	struct inode *inode;

	conn = grab_connector(connp);
	if (!conn)
		return;
	// Each mark is referenced before the lock goes, so that its successor stays reachable.
	list_for_each_entry(mark, &conn->list, obj_list) {
		fsnotify_get_mark(mark);
		spin_unlock(&conn->lock);
		if (old_mark)
			fsnotify_put_mark(old_mark);
		old_mark = mark;
		fsnotify_destroy_mark(mark, mark->group);
		spin_lock(&conn->lock);
	}
	struct super_block *sb = conn_sb(conn);
	inode = sb ? detach_connector_from_object(conn) : nullptr;
	spin_unlock(&conn->lock);
	if (old_mark)
		fsnotify_put_mark(old_mark);
	drop_inode_ref(inode);
}

bool fsnotify_prepare_user_wait(struct fsnotify_iter_info *iter_info)
{
	int type;

	for (type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
		struct fsnotify_mark *mark = iter_info->marks[type];
		if (!mark)
			continue;
		if (!refcount_inc_not_zero(&mark->refcnt))
			goto fail;
		spin_lock(&mark->lock);
		bool attached = mark->flags & FSNOTIFY_MARK_FLAG_ATTACHED;
		if (attached)
			atomic_inc(&mark->group->user_waits);
		spin_unlock(&mark->lock);
		if (!attached) {
			fsnotify_put_mark(mark);
			goto fail;
		}
	}
	srcu_read_unlock(&fsnotify_mark_srcu, iter_info->srcu_idx);
	return true;
fail:
	while (--type >= 0) {
		struct fsnotify_mark *mark = iter_info->marks[type];
		if (!mark)
			continue;
		atomic_dec(&mark->group->user_waits);
		fsnotify_put_mark(mark);
	}
	return false;
}

void fsnotify_finish_user_wait(struct fsnotify_iter_info *iter_info)
{
	iter_info->srcu_idx = srcu_read_lock(&fsnotify_mark_srcu);
	for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
		struct fsnotify_mark *mark = iter_info->marks[type];
		if (!mark)
			continue;
		struct fsnotify_group *group = mark->group;
		fsnotify_put_mark(mark);
		if (atomic_dec_and_test(&group->user_waits) && group->shutdown)
			wake_up(&group->notification_waitq);
	}
}

void fsnotify_wait_marks_destroyed(void) { flush_delayed_work(&reaper_work); }

} // extern "C"

namespace {

void fsnotify_mark_destroy_workfn(struct work_struct *)
{
	LIST_HEAD(private_destroy_list);
	struct fsnotify_mark *mark, *next;

	spin_lock(&destroy_lock);
	list_splice_init(&destroy_list, &private_destroy_list);
	spin_unlock(&destroy_lock);
	synchronize_srcu(&fsnotify_mark_srcu);
	list_for_each_entry_safe(mark, next, &private_destroy_list, g_list) {
		list_del_init(&mark->g_list);
		struct fsnotify_group *group = mark->group;
		if (group->ops->free_mark)
			group->ops->free_mark(mark);
		fsnotify_put_group(group);
	}
}

void fsnotify_connector_destroy_workfn(struct work_struct *)
{
	struct fsnotify_mark_connector *conn, *free;

	spin_lock(&destroy_lock);
	conn = connector_destroy_list;
	connector_destroy_list = nullptr;
	spin_unlock(&destroy_lock);
	synchronize_srcu(&fsnotify_mark_srcu);
	while (conn) {
		free = conn;
		conn = conn->destroy_next;
		kmem_cache_free(fsnotify_mark_connector_cachep, free);
	}
}

} // namespace
