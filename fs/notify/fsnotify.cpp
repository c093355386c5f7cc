// Dispatch of filesystem events: the parent hook that reports an event on a child to its
// watching directory, the lock-free fast exit, the merge walk over the mark lists of the
// objects involved in group order, and delivery to each group.
#include <orvex/bug.h>
#include <orvex/dcache.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/fsnotify_backend.h>
#include <orvex/init.h>
#include <orvex/panic.h>
#include <orvex/path.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/srcu.h>
#include "fs/internal.h"
#include "fs/mount.h"
#include "fsnotify.h"

// Set up by fsnotify_init, before any mark exists.
constinit struct srcu_struct fsnotify_mark_srcu = {};
constinit struct kmem_cache *fsnotify_mark_connector_cachep = nullptr;
static constinit u32 fsnotify_sync_cookie = 0;
constinit unsigned long fsnotify_srcu_entries = 0;

namespace {

struct inode *data_inode(const void *data, int data_type)
{
	switch (data_type) {
	case FSNOTIFY_EVENT_PATH:
		return ((const struct path *)data)->dentry->d_inode;
	case FSNOTIFY_EVENT_INODE:
		return (struct inode *)data;
	case FSNOTIFY_EVENT_DENTRY:
		return ((const struct dentry *)data)->d_inode;
	case FSNOTIFY_EVENT_ERROR:
		return ((const struct fs_error_report *)data)->inode;
	default:
		return nullptr;
	}
}

const struct path *data_path(const void *data, int data_type)
{
	return data_type == FSNOTIFY_EVENT_PATH ? (const struct path *)data : nullptr;
}

struct super_block *data_sb(const void *data, int data_type)
{
	switch (data_type) {
	case FSNOTIFY_EVENT_PATH:
		return ((const struct path *)data)->dentry->d_sb;
	case FSNOTIFY_EVENT_INODE:
		return ((struct inode *)data)->i_sb;
	case FSNOTIFY_EVENT_DENTRY:
		return ((const struct dentry *)data)->d_sb;
	case FSNOTIFY_EVENT_ERROR:
		return ((const struct fs_error_report *)data)->sb;
	default:
		return nullptr;
	}
}

struct dentry *data_dentry(const void *data, int data_type)
{
	switch (data_type) {
	case FSNOTIFY_EVENT_PATH:
		return ((const struct path *)data)->dentry;
	case FSNOTIFY_EVENT_DENTRY:
		return (struct dentry *)data;
	default:
		return nullptr;
	}
}

struct fsnotify_mark *first_mark(struct fsnotify_mark_connector *conn)
{
	if (!conn)
		return nullptr;
	struct list_head *n = __atomic_load_n(&conn->list.next, __ATOMIC_ACQUIRE);
	return n == &conn->list ? nullptr : list_entry(n, struct fsnotify_mark, obj_list);
}

struct fsnotify_mark *next_mark(struct fsnotify_mark *mark)
{
	struct list_head *n = __atomic_load_n(&mark->obj_list.next, __ATOMIC_ACQUIRE);
	struct fsnotify_mark_connector *conn = mark->connector;
	// A mark unlinked under the walker keeps its forward link; the list head ends the walk.
	if (!conn || n == &conn->list)
		return nullptr;
	return list_entry(n, struct fsnotify_mark, obj_list);
}

// The ignore mask a mark applies for an event of mask seen through slot type.
u32 effective_ignore_mask(struct fsnotify_mark *mark, bool is_dir, int type)
{
	u32 ignore = mark->ignore_mask;

	if (!(ignore & ALL_FSNOTIFY_EVENTS))
		return 0;
	if (!is_dir && type != FSNOTIFY_ITER_TYPE_PARENT)
		return ignore;
	if (!(mark->flags & FSNOTIFY_MARK_FLAG_HAS_IGNORE_FLAGS))
		ignore = (ignore & ~FS_EVENT_ON_CHILD) | FS_ISDIR | (mark->mask & FS_EVENT_ON_CHILD);
	if (is_dir && !(ignore & FS_ISDIR))
		return 0;
	if (type == FSNOTIFY_ITER_TYPE_PARENT && !(ignore & FS_EVENT_ON_CHILD))
		return 0;
	return ignore & ALL_FSNOTIFY_EVENTS;
}

int send_to_group(u32 mask, const void *data, int data_type, struct inode *dir,
		  const struct qstr *file_name, u32 cookie, struct fsnotify_iter_info *iter_info)
{
	struct fsnotify_group *group = iter_info->current_group;
	u32 marks_mask = 0, marks_ignore_mask = 0;
	bool is_dir = mask & FS_ISDIR;

	if (!iter_info->report_mask)
		return 0;
	for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
		struct fsnotify_mark *mark = iter_info->marks[type];
		if (!(iter_info->report_mask & (1u << type)) || !mark)
			continue;
		// A modification clears the ignore masks that do not survive it.
		if ((mask & FS_MODIFY) && !(mark->flags & FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY))
			mark->ignore_mask = 0;
		marks_mask |= mark->mask;
		marks_ignore_mask |= effective_ignore_mask(mark, is_dir, type);
	}
	if (!(mask & marks_mask & ~marks_ignore_mask & ALL_FSNOTIFY_EVENTS))
		return 0;
	if (group->ops->handle_event)
		return group->ops->handle_event(group, mask, data, data_type, dir, file_name, cookie,
						iter_info);

	struct fsnotify_mark *inode_mark = (iter_info->report_mask & (1u << FSNOTIFY_ITER_TYPE_INODE))
						   ? iter_info->marks[FSNOTIFY_ITER_TYPE_INODE] : nullptr;
	struct fsnotify_mark *parent_mark = (iter_info->report_mask & (1u << FSNOTIFY_ITER_TYPE_PARENT))
						    ? iter_info->marks[FSNOTIFY_ITER_TYPE_PARENT] : nullptr;
	if (WARN_ON_ONCE(iter_info->report_mask &
			 ((1u << FSNOTIFY_ITER_TYPE_SB) | (1u << FSNOTIFY_ITER_TYPE_VFSMOUNT))))
		return 0;
	if (mask & FS_RENAME) {
		struct dentry *moved = data_dentry(data, data_type);
		if (!moved || dir != moved->d_parent->d_inode)
			return 0;
	}
	if (parent_mark) {
		int ret = fsnotify_handle_inode_event(group, parent_mark, mask, data, data_type, dir,
						      file_name, 0);
		if (ret)
			return ret;
	}
	if (!inode_mark)
		return 0;
	mask &= ~FS_EVENT_ON_CHILD;
	if (!(mask & ALL_FSNOTIFY_DIRENT_EVENTS)) {
		dir = nullptr;
		file_name = nullptr;
	}
	return fsnotify_handle_inode_event(group, inode_mark, mask, data, data_type, dir, file_name,
					   cookie);
}

} // namespace

extern "C" {

int fsnotify_compare_groups(struct fsnotify_group *a, struct fsnotify_group *b)
{
	if (a == b)
		return 0;
	if (!a)
		return 1;
	if (!b)
		return -1;
	if (a->priority < b->priority)
		return 1;
	if (a->priority > b->priority)
		return -1;
	if (a < b)
		return 1;
	return -1;
}

int fsnotify_handle_inode_event(struct fsnotify_group *group, struct fsnotify_mark *inode_mark,
				u32 mask, const void *data, int data_type, struct inode *dir,
				const struct qstr *name, u32 cookie)
{
	const struct path *path = data_path(data, data_type);
	struct inode *inode = data_inode(data, data_type);
	const struct fsnotify_ops *ops = group->ops;

	if (WARN_ON_ONCE(!ops->handle_inode_event))
		return 0;
	if (WARN_ON_ONCE(!inode && !dir))
		return 0;
	if ((inode_mark->flags & FSNOTIFY_MARK_FLAG_EXCL_UNLINK) && path &&
	    d_unhashed(path->dentry) && !IS_ROOT(path->dentry))
		return 0;
	if (!(mask & inode_mark->mask & ALL_FSNOTIFY_EVENTS))
		return 0;
	return ops->handle_inode_event(inode_mark, mask, inode, dir, name, cookie);
}

int fsnotify(u32 mask, const void *data, int data_type, struct inode *dir,
	     const struct qstr *file_name, struct inode *inode, u32 cookie)
{
	const struct path *path = data_path(data, data_type);
	struct super_block *sb = data_sb(data, data_type);
	struct fsnotify_sb_info *sbinfo = sb ? fsnotify_sb_info(sb) : nullptr;
	struct fsnotify_iter_info iter_info = {};
	struct mount *mnt = nullptr;
	struct inode *inode2 = nullptr;
	int inode2_type = FSNOTIFY_ITER_TYPE_INODE2;
	u32 marks_mask;
	int ret = 0;

	if (path)
		mnt = real_mount(path->mnt);
	if (!inode) {
		// An entry event is reported on the directory.
		inode = dir;
	} else if (mask & FS_RENAME) {
		struct dentry *moved = data_dentry(data, data_type);
		inode2 = moved ? moved->d_parent->d_inode : nullptr;
		inode2_type = FSNOTIFY_ITER_TYPE_INODE2;
	} else if (mask & FS_EVENT_ON_CHILD) {
		inode2 = dir;
		inode2_type = FSNOTIFY_ITER_TYPE_PARENT;
	}

	// Nothing watched on any object involved: done, without a lock or a read section.
	if ((!sbinfo || !__atomic_load_n(&sbinfo->sb_marks, __ATOMIC_RELAXED)) &&
	    (!mnt || !__atomic_load_n(&mnt->mnt_fsnotify_marks, __ATOMIC_RELAXED)) &&
	    (!inode || !__atomic_load_n(&inode->i_fsnotify_marks, __ATOMIC_RELAXED)) &&
	    (!inode2 || !__atomic_load_n(&inode2->i_fsnotify_marks, __ATOMIC_RELAXED)))
		return 0;
	marks_mask = sb ? __atomic_load_n(&sb->s_fsnotify_mask, __ATOMIC_RELAXED) : 0;
	if (mnt)
		marks_mask |= __atomic_load_n(&mnt->mnt_fsnotify_mask, __ATOMIC_RELAXED);
	if (inode)
		marks_mask |= __atomic_load_n(&inode->i_fsnotify_mask, __ATOMIC_RELAXED);
	if (inode2)
		marks_mask |= __atomic_load_n(&inode2->i_fsnotify_mask, __ATOMIC_RELAXED);
	if (!(mask & marks_mask & ALL_FSNOTIFY_EVENTS))
		return 0;

	__atomic_fetch_add(&fsnotify_srcu_entries, 1UL, __ATOMIC_RELAXED);
	iter_info.srcu_idx = srcu_read_lock(&fsnotify_mark_srcu);
	if (sbinfo)
		iter_info.marks[FSNOTIFY_ITER_TYPE_SB] =
			first_mark(__atomic_load_n(&sbinfo->sb_marks, __ATOMIC_ACQUIRE));
	if (mnt)
		iter_info.marks[FSNOTIFY_ITER_TYPE_VFSMOUNT] = first_mark(
			(struct fsnotify_mark_connector *)__atomic_load_n(&mnt->mnt_fsnotify_marks, __ATOMIC_ACQUIRE));
	if (inode)
		iter_info.marks[FSNOTIFY_ITER_TYPE_INODE] = first_mark(
			(struct fsnotify_mark_connector *)__atomic_load_n(&inode->i_fsnotify_marks, __ATOMIC_ACQUIRE));
	if (inode2)
		iter_info.marks[inode2_type] = first_mark(
			(struct fsnotify_mark_connector *)__atomic_load_n(&inode2->i_fsnotify_marks, __ATOMIC_ACQUIRE));

	for (;;) {
		struct fsnotify_group *max_prio_group = nullptr;
		for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
			struct fsnotify_mark *m = iter_info.marks[type];
			if (m && fsnotify_compare_groups(max_prio_group, m->group) > 0)
				max_prio_group = m->group;
		}
		if (!max_prio_group)
			break;
		iter_info.current_group = max_prio_group;
		iter_info.report_mask = 0;
		for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
			struct fsnotify_mark *m = iter_info.marks[type];
			if (!m || m->group != max_prio_group)
				continue;
			// A parent's mark reports only when it watches children.
			if (type == FSNOTIFY_ITER_TYPE_PARENT && !(m->mask & FS_EVENT_ON_CHILD) &&
			    !(effective_ignore_mask(m, mask & FS_ISDIR, type) & FS_EVENT_ON_CHILD))
				continue;
			iter_info.report_mask |= 1u << type;
		}
		ret = send_to_group(mask, data, data_type, dir, file_name, cookie, &iter_info);
		if (ret && (mask & ALL_FSNOTIFY_PERM_EVENTS))
			goto out;
		ret = 0;
		for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
			struct fsnotify_mark *m = iter_info.marks[type];
			if (m && m->group == max_prio_group)
				iter_info.marks[type] = next_mark(m);
		}
	}
out:
	srcu_read_unlock(&fsnotify_mark_srcu, iter_info.srcu_idx);
	return ret;
}

int __fsnotify_parent(struct dentry *dentry, u32 mask, const void *data, int data_type)
{
	const struct path *path = data_path(data, data_type);
	struct inode *inode = dentry->d_inode;
	u32 mnt_mask = path ? __atomic_load_n(&real_mount(path->mnt)->mnt_fsnotify_mask, __ATOMIC_RELAXED) : 0;
	u32 inode_mask = __atomic_load_n(&inode->i_fsnotify_mask, __ATOMIC_RELAXED);
	u32 sb_mask = __atomic_load_n(&inode->i_sb->s_fsnotify_mask, __ATOMIC_RELAXED);
	bool parent_watched = dentry->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED;
	struct name_snapshot name;
	struct dentry *parent;
	bool parent_needed, parent_interested;
	u32 p_mask;
	int ret;

	if (!parent_watched && !(mask & (inode_mask | mnt_mask | sb_mask) & ALL_FSNOTIFY_EVENTS))
		return 0;
	parent_needed = false;
	if (!(mask & FS_ISDIR)) {
		const u32 masks[3] = { inode_mask, sb_mask, mnt_mask };
		for (u32 m : masks)
			if ((m & FS_EVENT_ON_CHILD) && (m & mask & FS_EVENTS_POSS_ON_CHILD))
				parent_needed = true;
	}
	if (!parent_watched && !parent_needed)
		return fsnotify(mask, data, data_type, nullptr, nullptr, inode, 0);

	parent = dget_parent(dentry);
	struct inode *p_inode = parent->d_inode;
	u32 pim = __atomic_load_n(&p_inode->i_fsnotify_mask, __ATOMIC_RELAXED);
	p_mask = (pim & FS_EVENT_ON_CHILD) ? (pim & FS_EVENTS_POSS_ON_CHILD) : 0;
	if (unlikely(parent_watched && !p_mask)) {
		// The parent stopped watching: clear the flag, checking again under the lock
		// that guards dentry flags.
		spin_lock(&dcache_lock);
		pim = __atomic_load_n(&p_inode->i_fsnotify_mask, __ATOMIC_RELAXED);
		if (!((pim & FS_EVENT_ON_CHILD) && (pim & FS_EVENTS_POSS_ON_CHILD)))
			dentry->d_flags &= ~DCACHE_FSNOTIFY_PARENT_WATCHED;
		spin_unlock(&dcache_lock);
	}
	parent_interested = mask & p_mask & ALL_FSNOTIFY_EVENTS;
	// Reads and writes of a device, FIFO or socket do not interest its directory.
	if (path && (mask & (FS_ACCESS | FS_MODIFY)) &&
	    !(S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode) || S_ISLNK(inode->i_mode)))
		parent_interested = false;
	if (parent_needed || parent_interested) {
		WARN_ON_ONCE(inode != data_inode(data, data_type));
		take_dentry_name_snapshot(&name, dentry);
		if (parent_interested)
			mask |= FS_EVENT_ON_CHILD;
		ret = fsnotify(mask, data, data_type, p_inode, &name.name, inode, 0);
		release_dentry_name_snapshot(&name);
	} else {
		ret = fsnotify(mask, data, data_type, p_inode, nullptr, inode, 0);
	}
	dput(parent);
	return ret;
}

// The calling convention of every event source, for a path.
int fsnotify_file(struct file *file, u32 mask)
{
	const struct path *path = &file->f_path;
	struct dentry *dentry = path->dentry;
	struct inode *inode = dentry->d_inode;
	struct fsnotify_sb_info *sbinfo;

	if (file->f_mode & FMODE_NONOTIFY)
		return 0;
	sbinfo = fsnotify_sb_info(inode->i_sb);
	if (!sbinfo || !__atomic_load_n(&sbinfo->watched_objects[0], __ATOMIC_RELAXED))
		return 0;
	if (S_ISDIR(inode->i_mode)) {
		mask |= FS_ISDIR;
		if (!(dentry->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED))
			return fsnotify(mask, path, FSNOTIFY_EVENT_PATH, nullptr, nullptr, inode, 0);
	}
	if (IS_ROOT(dentry))
		return fsnotify(mask, path, FSNOTIFY_EVENT_PATH, nullptr, nullptr, inode, 0);
	return __fsnotify_parent(dentry, mask, path, FSNOTIFY_EVENT_PATH);
}

u32 fsnotify_get_cookie(void) { return __atomic_add_fetch(&fsnotify_sync_cookie, 1u, __ATOMIC_RELAXED); }

void __fsnotify_inode_delete(struct inode *inode)
{
	fsnotify_destroy_marks((struct fsnotify_mark_connector **)&inode->i_fsnotify_marks);
}

void __fsnotify_vfsmount_delete(struct vfsmount *mnt)
{
	fsnotify_destroy_marks((struct fsnotify_mark_connector **)&real_mount(mnt)->mnt_fsnotify_marks);
}

void fsnotify_set_children_dentry_flags(struct inode *inode)
{
	struct dentry *alias, *child;

	if (!S_ISDIR(inode->i_mode))
		return;
	// dcache_lock covers the alias lists, the tree links and the dentry flags.
	spin_lock(&dcache_lock);
	hlist_for_each_entry(alias, &inode->i_dentry, d_u.d_alias) {
		hlist_for_each_entry(child, &alias->d_children, d_sib) {
			if (child->d_inode)
				child->d_flags |= DCACHE_FSNOTIFY_PARENT_WATCHED;
		}
	}
	spin_unlock(&dcache_lock);
}

void fsnotify_sb_delete(struct super_block *sb)
{
	struct fsnotify_sb_info *sbinfo = fsnotify_sb_info(sb);
	struct inode *inode, *iput_inode = nullptr;

	if (!sbinfo)
		return;
	spin_lock(&sb->s_inode_list_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		spin_lock(&inode->i_lock);
		if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) || !atomic_read(&inode->i_count)) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		atomic_inc(&inode->i_count);
		spin_unlock(&inode->i_lock);
		spin_unlock(&sb->s_inode_list_lock);
		iput(iput_inode);
		if (__atomic_load_n(&sbinfo->watched_objects[0], __ATOMIC_RELAXED))
			fsnotify(FS_UNMOUNT | (S_ISDIR(inode->i_mode) ? FS_ISDIR : 0), inode,
				 FSNOTIFY_EVENT_INODE, nullptr, nullptr, inode, 0);
		fsnotify_destroy_marks((struct fsnotify_mark_connector **)&inode->i_fsnotify_marks);
		iput_inode = inode;
		cond_resched();
		spin_lock(&sb->s_inode_list_lock);
	}
	spin_unlock(&sb->s_inode_list_lock);
	iput(iput_inode);
	fsnotify_destroy_marks(&sbinfo->sb_marks);
	fsnotify_wait_counter_zero(&sbinfo->watched_objects[0]);
	WARN_ON(__atomic_load_n(&sbinfo->watched_objects[1], __ATOMIC_RELAXED));
	WARN_ON(__atomic_load_n(&sbinfo->watched_objects[2], __ATOMIC_RELAXED));
}

void fsnotify_sb_free(struct super_block *sb)
{
	kfree(sb->s_fsnotify_info);
	sb->s_fsnotify_info = nullptr;
}

} // extern "C"

extern "C" int __init fsnotify_init(void)
{
	if (init_srcu_struct(&fsnotify_mark_srcu))
		panic("initializing fsnotify_mark_srcu");
	fsnotify_mark_connector_cachep = kmem_cache_create("fsnotify_mark_connector",
							   sizeof(struct fsnotify_mark_connector), 0,
							   SLAB_PANIC, nullptr);
	return 0;
}
core_initcall(fsnotify_init);
