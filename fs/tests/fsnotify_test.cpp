// The notification core with test groups on a ramfs: delivery order by priority, one
// delivery for several marks of a group, the queue with its overflow event, duplicate
// marks, the masks and inode references that marks keep, events on children reported to
// a watching directory, and the fast path that never enters the read section.
#include "ns_fixture.h"
#include "plumbing_fixture.h"
#include <orvex/fcntl.h>
#include <orvex/pid.h>
#include <orvex/errno.h>
#include <orvex/fsnotify_backend.h>
#include <orvex/mount.h>
#include <orvex/slab.h>

KTEST_SUITE(fsnotify, KTEST_LATE);

namespace {

using namespace ns_fixture;

// What the test groups saw, in order.
struct seen {
	struct fsnotify_group *group;
	u32 mask;
	struct inode *inode, *dir;
	char name[16];
	unsigned int report_mask;
};
seen log[8];
int nlog;

void record(struct fsnotify_group *g, u32 mask, struct inode *inode, struct inode *dir,
	    const struct qstr *name, unsigned int report)
{
	if (nlog >= 8)
		return;
	seen &s = log[nlog++];
	s = {};
	s.group = g;
	s.mask = mask;
	s.inode = inode;
	s.dir = dir;
	s.report_mask = report;
	if (name)
		strscpy(s.name, (const char *)name->name, sizeof(s.name));
}

int inode_event(struct fsnotify_mark *mark, u32 mask, struct inode *inode, struct inode *dir,
		const struct qstr *name, u32)
{
	record(mark->group, mask, inode, dir, name, 0);
	return 0;
}

int full_event(struct fsnotify_group *group, u32 mask, const void *, int, struct inode *dir,
	       const struct qstr *name, u32, struct fsnotify_iter_info *iter)
{
	record(group, mask, nullptr, dir, name, iter->report_mask);
	return 0;
}

struct test_mark {
	struct fsnotify_mark mark;
};
int marks_freed;
void free_mark(struct fsnotify_mark *m)
{
	marks_freed++;
	kfree(container_of(m, struct test_mark, mark));
}
void free_event(struct fsnotify_group *, struct fsnotify_event *e) { kfree(e); }
// The back end's own reference goes when the mark is being freed.
void freeing_mark(struct fsnotify_mark *m, struct fsnotify_group *) { fsnotify_put_mark(m); }

const struct fsnotify_ops inode_ops = [] {
	struct fsnotify_ops o = {};
	o.handle_inode_event = inode_event;
	o.freeing_mark = freeing_mark;
	o.free_event = free_event;
	o.free_mark = free_mark;
	return o;
}();
const struct fsnotify_ops full_ops = [] {
	struct fsnotify_ops o = {};
	o.handle_event = full_event;
	o.freeing_mark = freeing_mark;
	o.free_event = free_event;
	o.free_mark = free_mark;
	return o;
}();

struct fsnotify_mark *add(struct fsnotify_group *g, void *obj, unsigned int type, u32 mask, int *err = nullptr)
{
	auto *m = (struct test_mark *)kzalloc(sizeof(struct test_mark), GFP_KERNEL);
	if (!m)
		return nullptr;
	fsnotify_init_mark(&m->mark, g);
	m->mark.mask = mask;
	int e = fsnotify_add_mark(&m->mark, obj, type, 0);
	if (err)
		*err = e;
	if (e) {
		fsnotify_put_mark(&m->mark);
		return nullptr;
	}
	return &m->mark;
}

void remove(struct fsnotify_mark *m) { fsnotify_destroy_mark(m, m->group); }

// A detached ramfs with a directory and a file in it.
struct fs_world {
	struct vfsmount *mnt = nullptr;
	struct dentry *dir = nullptr, *file = nullptr;
	bool ok = false;
	fs_world()
	{
		mnt = vfs_kern_mount(&ramfs_fs_type, 0, "ktest", nullptr);
		if (IS_ERR(mnt)) {
			mnt = nullptr;
			return;
		}
		dir = make(mnt->mnt_root, "dir", S_IFDIR | 0755);
		file = dir ? make(dir, "file", S_IFREG | 0644) : nullptr;
		ok = file != nullptr;
	}
	~fs_world()
	{
		if (mnt)
			mntput(mnt);
		fsnotify_wait_marks_destroyed();
	}
};

int notify_inode(struct inode *inode, u32 mask)
{
	return fsnotify(mask, inode, FSNOTIFY_EVENT_INODE, nullptr, nullptr, inode, 0);
}

KTEST(fsnotify, priority_orders_delivery)
{
	fs_world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	struct inode *inode = w.file->d_inode;
	struct fsnotify_group *g[3];
	for (auto &x : g) {
		x = fsnotify_alloc_group(&inode_ops, 0);
		KTEST_ASSERT_TRUE(t, !IS_ERR(x));
	}
	g[1]->priority = FSNOTIFY_PRIO_PRE_CONTENT;
	for (auto *x : g)
		KTEST_ASSERT_TRUE(t, add(x, inode, FSNOTIFY_OBJ_TYPE_INODE, FS_MODIFY) != nullptr);
	nlog = 0;
	KTEST_EXPECT_EQ(t, notify_inode(inode, FS_MODIFY), 0);
	KTEST_ASSERT_EQ(t, nlog, 3);
	// The high-priority group first, then the two others by falling address.
	KTEST_EXPECT_TRUE(t, log[0].group == g[1]);
	struct fsnotify_group *hi = g[0] > g[2] ? g[0] : g[2], *lo = hi == g[0] ? g[2] : g[0];
	KTEST_EXPECT_TRUE(t, log[1].group == hi && log[2].group == lo);
	KTEST_EXPECT_TRUE(t, log[0].inode == inode && log[0].mask == FS_MODIFY);
	// An event nobody asked for reaches nobody.
	nlog = 0;
	KTEST_EXPECT_EQ(t, notify_inode(inode, FS_ATTRIB), 0);
	KTEST_EXPECT_EQ(t, nlog, 0);
	for (auto *x : g)
		fsnotify_destroy_group(x);
}

KTEST(fsnotify, inode_and_mount_marks_deliver_once)
{
	fs_world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	struct fsnotify_group *g = fsnotify_alloc_group(&full_ops, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(g));
	struct fsnotify_mark *im = add(g, w.file->d_inode, FSNOTIFY_OBJ_TYPE_INODE, FS_ACCESS);
	struct fsnotify_mark *mm = add(g, w.mnt, FSNOTIFY_OBJ_TYPE_VFSMOUNT, FS_ACCESS);
	KTEST_ASSERT_TRUE(t, im && mm);
	KTEST_EXPECT_EQ(t, real_mount(w.mnt)->mnt_fsnotify_mask, FS_ACCESS);
	struct path p = { w.mnt, w.file };
	nlog = 0;
	KTEST_EXPECT_EQ(t, fsnotify(FS_ACCESS, &p, FSNOTIFY_EVENT_PATH, nullptr, nullptr, w.file->d_inode, 0), 0);
	KTEST_ASSERT_EQ(t, nlog, 1);
	KTEST_EXPECT_EQ(t, log[0].report_mask, (1u << FSNOTIFY_ITER_TYPE_INODE) | (1u << FSNOTIFY_ITER_TYPE_VFSMOUNT));
	// The inode mark's ignore mask silences the mount mark too.
	im->ignore_mask = FS_ACCESS;
	im->flags |= FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY;
	nlog = 0;
	fsnotify(FS_ACCESS, &p, FSNOTIFY_EVENT_PATH, nullptr, nullptr, w.file->d_inode, 0);
	KTEST_EXPECT_EQ(t, nlog, 0);
	fsnotify_destroy_group(g);
	KTEST_EXPECT_TRUE(t, real_mount(w.mnt)->mnt_fsnotify_marks == nullptr);
	KTEST_EXPECT_EQ(t, real_mount(w.mnt)->mnt_fsnotify_mask, 0u);
}

KTEST(fsnotify, queue_overflow)
{
	struct fsnotify_group *g = fsnotify_alloc_group(&inode_ops, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(g));
	g->max_events = 2;
	g->overflow_event = (struct fsnotify_event *)kzalloc(sizeof(struct fsnotify_event), GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, g->overflow_event != nullptr);
	INIT_LIST_HEAD(&g->overflow_event->list);
	int results[4];
	for (int &r : results) {
		auto *e = (struct fsnotify_event *)kzalloc(sizeof(struct fsnotify_event), GFP_KERNEL);
		INIT_LIST_HEAD(&e->list);
		r = fsnotify_add_inode_event(g, e);
		if (r)
			fsnotify_destroy_event(g, e);
	}
	KTEST_EXPECT_EQ(t, results[0], 0);
	KTEST_EXPECT_EQ(t, results[1], 0);
	KTEST_EXPECT_EQ(t, results[2], 2); // the overflow event went in its place
	KTEST_EXPECT_EQ(t, results[3], 2); // and nothing more
	KTEST_EXPECT_EQ(t, g->q_len, 3u);
	spin_lock(&g->notification_lock);
	struct fsnotify_event *first = fsnotify_peek_first_event(g);
	struct fsnotify_event *last = list_last_entry(&g->notification_list, struct fsnotify_event, list);
	spin_unlock(&g->notification_lock);
	KTEST_EXPECT_TRUE(t, first != g->overflow_event && last == g->overflow_event);
	// After shutdown nothing is queued.
	fsnotify_group_stop_queueing(g);
	auto *e = (struct fsnotify_event *)kzalloc(sizeof(struct fsnotify_event), GFP_KERNEL);
	INIT_LIST_HEAD(&e->list);
	KTEST_EXPECT_EQ(t, fsnotify_add_inode_event(g, e), 2);
	kfree(e);
	fsnotify_destroy_group(g);
}

// A group's file with an owner on its asynchronous list: each queued event sends SIGIO, a
// full queue does not; off again, nothing is sent.
KTEST(fsnotify, queued_events_send_sigio)
{
	fs_world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	struct fsnotify_group *g = fsnotify_alloc_group(&inode_ops, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(g));
	g->max_events = 1;
	struct path p = { w.mnt, w.file };
	struct file *f = dentry_open(&p, O_RDONLY, current_cred());
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	f->private_data = g;
	plumbing::signal_scope s;
	KTEST_ASSERT_EQ(t, f_setown(f, pid_vnr(get_current()->signal->pids[PIDTYPE_TGID]), 1), 0);
	KTEST_ASSERT_EQ(t, fsnotify_fasync(3, f, 1), 0);
	KTEST_EXPECT_TRUE(t, g->fsn_fa != nullptr && (f->f_flags & FASYNC));

	struct fsnotify_event *e[3];
	int r[3];
	for (int i = 0; i < 3; i++) {
		e[i] = (struct fsnotify_event *)kzalloc(sizeof(struct fsnotify_event), GFP_KERNEL);
		KTEST_ASSERT_TRUE(t, e[i] != nullptr);
		INIT_LIST_HEAD(&e[i]->list);
	}
	r[0] = fsnotify_add_inode_event(g, e[0]);
	KTEST_EXPECT_EQ(t, r[0], 0);
	KTEST_EXPECT_TRUE(t, plumbing::signal_scope::take(get_current(), SIGIO));
	// No overflow event: a full queue takes nothing and signals nothing.
	r[1] = fsnotify_add_inode_event(g, e[1]);
	KTEST_EXPECT_EQ(t, r[1], 2);
	KTEST_EXPECT_FALSE(t, plumbing::signal_scope::take(get_current(), SIGIO));
	KTEST_EXPECT_EQ(t, fsnotify_fasync(3, f, 0), 0);
	KTEST_EXPECT_TRUE(t, g->fsn_fa == nullptr && !(f->f_flags & FASYNC));
	g->max_events = 2;
	r[2] = fsnotify_add_inode_event(g, e[2]);
	KTEST_EXPECT_EQ(t, r[2], 0);
	KTEST_EXPECT_FALSE(t, plumbing::signal_scope::take(get_current(), SIGIO));
	for (int i = 0; i < 3; i++)
		if (r[i])
			fsnotify_destroy_event(g, e[i]);
	f->private_data = nullptr;
	fput(f);
	fsnotify_destroy_group(g);
}

KTEST(fsnotify, marks_duplicates_masks_and_references)
{
	fs_world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	struct inode *inode = w.file->d_inode;
	struct fsnotify_group *g = fsnotify_alloc_group(&inode_ops, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(g));
	int count = atomic_read(&inode->i_count);
	// A find on a superblock that was never marked allocates nothing.
	KTEST_EXPECT_TRUE(t, fsnotify_find_mark(w.mnt->mnt_sb, FSNOTIFY_OBJ_TYPE_SB, g) == nullptr);
	KTEST_EXPECT_TRUE(t, w.mnt->mnt_sb->s_fsnotify_info == nullptr);

	struct fsnotify_mark *m = add(g, inode, FSNOTIFY_OBJ_TYPE_INODE, FS_OPEN);
	KTEST_ASSERT_TRUE(t, m != nullptr);
	KTEST_EXPECT_EQ(t, inode->i_fsnotify_mask, FS_OPEN);
	KTEST_EXPECT_EQ(t, atomic_read(&inode->i_count), count + 1); // the connector pins it
	auto *info = (struct fsnotify_sb_info *)w.mnt->mnt_sb->s_fsnotify_info;
	KTEST_ASSERT_TRUE(t, info != nullptr);
	KTEST_EXPECT_EQ(t, info->watched_objects[0], 2L); // the connector and its inode reference
	int err = 0;
	KTEST_EXPECT_TRUE(t, add(g, inode, FSNOTIFY_OBJ_TYPE_INODE, FS_CLOSE_WRITE, &err) == nullptr);
	KTEST_EXPECT_EQ(t, err, -EEXIST);
	struct fsnotify_mark *found = fsnotify_find_mark(inode, FSNOTIFY_OBJ_TYPE_INODE, g);
	KTEST_EXPECT_TRUE(t, found == m);
	if (found)
		fsnotify_put_mark(found);
	// A group that allows duplicates lists the new mark before the old.
	g->flags |= FSNOTIFY_GROUP_DUPS;
	struct fsnotify_mark *m2 = add(g, inode, FSNOTIFY_OBJ_TYPE_INODE, FS_CLOSE_WRITE);
	KTEST_ASSERT_TRUE(t, m2 != nullptr);
	auto *conn = (struct fsnotify_mark_connector *)inode->i_fsnotify_marks;
	KTEST_EXPECT_TRUE(t, list_first_entry(&conn->list, struct fsnotify_mark, obj_list) == m2);
	KTEST_EXPECT_EQ(t, inode->i_fsnotify_mask, FS_OPEN | FS_CLOSE_WRITE);
	remove(m2);
	KTEST_EXPECT_EQ(t, inode->i_fsnotify_mask, FS_OPEN);

	// The last mark: the mask goes to 0, the connector and the inode reference go.
	fsnotify_wait_marks_destroyed();
	marks_freed = 0;
	remove(m);
	KTEST_EXPECT_EQ(t, inode->i_fsnotify_mask, 0u);
	KTEST_EXPECT_TRUE(t, inode->i_fsnotify_marks == nullptr);
	KTEST_EXPECT_EQ(t, atomic_read(&inode->i_count), count);
	KTEST_EXPECT_EQ(t, info->watched_objects[0], 0L);
	fsnotify_wait_marks_destroyed();
	KTEST_EXPECT_EQ(t, marks_freed, 1);
	// Removing every mark keeps the superblock's record.
	KTEST_EXPECT_TRUE(t, w.mnt->mnt_sb->s_fsnotify_info == info);
	fsnotify_destroy_group(g);
}

KTEST(fsnotify, child_events_reach_watching_directory)
{
	fs_world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	struct fsnotify_group *g = fsnotify_alloc_group(&inode_ops, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(g));
	struct inode *dir = w.dir->d_inode, *file = w.file->d_inode;
	struct fsnotify_mark *m = add(g, dir, FSNOTIFY_OBJ_TYPE_INODE, FS_MODIFY | FS_EVENT_ON_CHILD);
	KTEST_ASSERT_TRUE(t, m != nullptr);
	// Watching children flags them.
	KTEST_EXPECT_TRUE(t, w.file->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED);
	nlog = 0;
	KTEST_EXPECT_EQ(t, __fsnotify_parent(w.file, FS_MODIFY, w.file, FSNOTIFY_EVENT_DENTRY), 0);
	KTEST_ASSERT_EQ(t, nlog, 1);
	KTEST_EXPECT_EQ(t, log[0].mask, FS_MODIFY | FS_EVENT_ON_CHILD);
	KTEST_EXPECT_TRUE(t, log[0].dir == dir && log[0].inode == file);
	KTEST_EXPECT_STREQ(t, log[0].name, "file");
	// Another event the directory does not watch goes nowhere.
	nlog = 0;
	__fsnotify_parent(w.file, FS_ATTRIB, w.file, FSNOTIFY_EVENT_DENTRY);
	KTEST_EXPECT_EQ(t, nlog, 0);
	// Once the directory stops watching, the next event clears the child's flag.
	remove(m);
	__fsnotify_parent(w.file, FS_MODIFY, w.file, FSNOTIFY_EVENT_DENTRY);
	KTEST_EXPECT_FALSE(t, w.file->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED);
	KTEST_EXPECT_EQ(t, nlog, 0);
	fsnotify_destroy_group(g);
}

KTEST(fsnotify, unwatched_events_skip_the_read_section)
{
	fs_world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	unsigned long before = fsnotify_srcu_entries;
	// Nothing watched anywhere.
	notify_inode(w.file->d_inode, FS_ACCESS);
	KTEST_EXPECT_EQ(t, fsnotify_srcu_entries, before);
	// A watched inode, but not for this event.
	struct fsnotify_group *g = fsnotify_alloc_group(&inode_ops, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(g));
	KTEST_ASSERT_TRUE(t, add(g, w.file->d_inode, FSNOTIFY_OBJ_TYPE_INODE, FS_OPEN) != nullptr);
	notify_inode(w.file->d_inode, FS_ACCESS);
	notify_inode(w.dir->d_inode, FS_OPEN);
	KTEST_EXPECT_EQ(t, fsnotify_srcu_entries, before);
	notify_inode(w.file->d_inode, FS_OPEN);
	KTEST_EXPECT_EQ(t, fsnotify_srcu_entries, before + 1);
	fsnotify_destroy_group(g);
}

} // namespace
