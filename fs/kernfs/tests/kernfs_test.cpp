// kernfs: removal against a running show, removal of a node from its own write (once of
// two), open files of removed nodes, poll and notification, the page limit of writes, node
// ids and their generations, rename, link text, paths and the "user." attribute limit.
#include "fs/kernfs/tests/kernfs_fixture.h"
#include "fs/kernfs/kernfs_internal.h"
#include <orvex/errno.h>
#include <orvex/exportfs.h>
#include <orvex/fsnotify_backend.h>
#include <orvex/kernel.h>
#include <orvex/poll.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/seq_file.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/workqueue.h>
#include "fs/namei.h"

KTEST_SUITE(kernfs, KTEST_LATE);

using namespace kernfs_fixture;

namespace {

// A file whose show can be held inside, and whose write can remove its own node.
struct gate {
	struct completion entered, go;
	int shows, writes, releases, removals_true, inside;
	size_t last_write;
	bool hold;
};
gate g;

void gate_reset(bool hold)
{
	g = {};
	init_completion(&g.entered);
	init_completion(&g.go);
	g.hold = hold;
}

int gate_show(struct seq_file *sf, void *)
{
	g.shows++;
	if (g.hold) {
		complete(&g.entered);
		wait_for_completion(&g.go);
	}
	seq_puts(sf, "value\n");
	return 0;
}

ssize_t gate_write(struct kernfs_open_file *, char *, size_t bytes, loff_t)
{
	g.writes++;
	g.last_write = bytes;
	return (ssize_t)bytes;
}

void gate_release(struct kernfs_open_file *) { g.releases++; }

// Both writers get inside before either removes the node.
ssize_t self_remove_write(struct kernfs_open_file *of, char *, size_t bytes, loff_t)
{
	__atomic_add_fetch(&g.inside, 1, __ATOMIC_SEQ_CST);
	while (__atomic_load_n(&g.inside, __ATOMIC_SEQ_CST) < 2)
		schedule();
	if (kernfs_remove_self(of->kn))
		__atomic_add_fetch(&g.removals_true, 1, __ATOMIC_SEQ_CST);
	return (ssize_t)bytes;
}

const struct kernfs_ops gate_ops = [] {
	struct kernfs_ops o = {};
	o.release = gate_release;
	o.seq_show = gate_show;
	o.write = gate_write;
	return o;
}();

const struct kernfs_ops self_remove_ops = [] {
	struct kernfs_ops o = {};
	o.write = self_remove_write;
	return o;
}();

const struct kernfs_ops atomic_ops = [] {
	struct kernfs_ops o = {};
	o.atomic_write_len = 8192;
	o.write = gate_write;
	return o;
}();

struct kernfs_node *make_file(struct kernfs_node *parent, const char *name, const struct kernfs_ops *ops,
			      umode_t mode = 0644)
{
	return __kernfs_create_file(parent, name, mode, kuid_t{ 0 }, kgid_t{ 0 }, 4096, ops, nullptr, nullptr,
				    nullptr);
}

struct reader_args {
	const mounted *m;
	struct kernfs_node *kn;
	char buf[16];
};

int read_once(void *p)
{
	auto *a = static_cast<reader_args *>(p);
	struct file *f = a->m->open(a->kn, O_RDONLY);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	ssize_t n = read_at(f, a->buf, sizeof(a->buf) - 1);
	__fput_sync(f);
	return (int)n;
}

int remove_node(void *p)
{
	kernfs_remove(static_cast<struct kernfs_node *>(p));
	return 0;
}

struct writer_args {
	struct file *f;
};

int write_one(void *p)
{
	return (int)write_at(static_cast<writer_args *>(p)->f, "x", 1);
}

} // namespace

KTEST(kernfs, removal_waits_for_a_running_show)
{
	hierarchy h;
	KTEST_ASSERT_TRUE(t, h.ok());
	int base = h.live();
	gate_reset(true);
	struct kernfs_node *kn = make_file(h.top(), "held", &gate_ops);
	KTEST_ASSERT_TRUE(t, !IS_ERR(kn));
	kernfs_get(kn);

	reader_args ra = { &h.m, kn, {} };
	runner reader, remover;
	KTEST_ASSERT_TRUE(t, reader.start(read_once, &ra));
	wait_for_completion(&g.entered);
	KTEST_ASSERT_TRUE(t, remover.start(remove_node, kn));
	// Deactivated, with the reader's active reference still counted: the remover waits.
	while (atomic_read(&kn->active) != KN_DEACTIVATED_BIAS + 1)
		schedule();
	KTEST_EXPECT_EQ(t, READ_ONCE(remover.returned), 0);
	complete(&g.go);
	KTEST_EXPECT_EQ(t, reader.wait(), 6);
	KTEST_EXPECT_STREQ(t, ra.buf, "value\n");
	remover.wait();
	KTEST_EXPECT_EQ(t, atomic_read(&kn->active), KN_DEACTIVATED_BIAS);
	KTEST_EXPECT_TRUE(t, kernfs_find_and_get(h.top(), "held") == nullptr);
	// release runs once per open: at the reader's close.
	KTEST_EXPECT_EQ(t, g.releases, 1);
	kernfs_put(kn);
	KTEST_EXPECT_EQ(t, h.live(), base);
}

KTEST(kernfs, removed_node_open_file_gives_enodev)
{
	hierarchy h;
	KTEST_ASSERT_TRUE(t, h.ok());
	int base = h.live();
	gate_reset(false);
	struct kernfs_node *kn = make_file(h.top(), "gone", &gate_ops);
	KTEST_ASSERT_TRUE(t, !IS_ERR(kn));
	struct file *f = h.m.open(kn, O_RDWR);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	char buf[16] = {};
	KTEST_EXPECT_EQ(t, read_at(f, buf, sizeof(buf)), 6);

	kernfs_remove(kn);
	// Removal drained the file: its release ran then, not at close.
	KTEST_EXPECT_EQ(t, g.releases, 1);
	KTEST_EXPECT_EQ(t, read_at(f, buf, sizeof(buf)), -ENODEV);
	KTEST_EXPECT_EQ(t, write_at(f, "1", 1), -ENODEV);
	KTEST_EXPECT_EQ(t, vfs_llseek(f, 0, SEEK_SET), -ENODEV);
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x14fu);
	__fput_sync(f);
	KTEST_EXPECT_EQ(t, g.releases, 1);
	KTEST_EXPECT_EQ(t, h.live(), base);
	// A removed node cannot be opened; removing it again does nothing.
	kernfs_remove(kn);
}

KTEST(kernfs, self_removal_from_write_once_of_two)
{
	hierarchy h;
	KTEST_ASSERT_TRUE(t, h.ok());
	int base = h.live();
	gate_reset(false);
	struct kernfs_node *kn = make_file(h.top(), "suicide", &self_remove_ops, 0200);
	KTEST_ASSERT_TRUE(t, !IS_ERR(kn));
	writer_args a = { h.m.open(kn, O_WRONLY) }, b = { h.m.open(kn, O_WRONLY) };
	KTEST_ASSERT_TRUE(t, !IS_ERR(a.f) && !IS_ERR(b.f));
	runner ra, rb;
	KTEST_ASSERT_TRUE(t, ra.start(write_one, &a));
	KTEST_ASSERT_TRUE(t, rb.start(write_one, &b));
	KTEST_EXPECT_EQ(t, ra.wait(), 1);
	KTEST_EXPECT_EQ(t, rb.wait(), 1);
	KTEST_EXPECT_EQ(t, g.removals_true, 1);
	KTEST_EXPECT_TRUE(t, kernfs_find_and_get(h.top(), "suicide") == nullptr);
	KTEST_EXPECT_EQ(t, write_at(a.f, "x", 1), -ENODEV);
	__fput_sync(a.f);
	__fput_sync(b.f);
	KTEST_EXPECT_EQ(t, h.live(), base);
}

namespace {

struct poll_watch {
	poll_table pt;
	struct wait_queue_entry entry;
	wait_queue_head_t *head;
	int woken;
};

int poll_woken(struct wait_queue_entry *e, unsigned int, int, void *)
{
	container_of(e, poll_watch, entry)->woken++;
	return 0;
}

void poll_register(struct file *, wait_queue_head_t *head, poll_table *pt)
{
	auto *w = container_of(pt, poll_watch, pt);
	w->head = head;
	add_wait_queue(head, &w->entry);
}

} // namespace

KTEST(kernfs, poll_reports_changes_until_read)
{
	hierarchy h;
	KTEST_ASSERT_TRUE(t, h.ok());
	gate_reset(false);
	struct kernfs_node *kn = make_file(h.top(), "polled", &gate_ops);
	KTEST_ASSERT_TRUE(t, !IS_ERR(kn));
	struct file *f = h.m.open(kn, O_RDONLY);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));

	// Never read: the node's count (1) differs from the file's (0).
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x14fu);
	char buf[16];
	KTEST_EXPECT_EQ(t, read_at(f, buf, sizeof(buf)), 6);
	poll_watch w = {};
	w.pt._qproc = poll_register;
	init_waitqueue_func_entry(&w.entry, poll_woken);
	INIT_LIST_HEAD(&w.entry.entry);
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, &w.pt), 0x145u);
	KTEST_ASSERT_TRUE(t, w.head != nullptr);
	kernfs_notify(kn);
	kernfs_notify(kn); // queued once; both wake the poller
	KTEST_EXPECT_EQ(t, w.woken, 2);
	remove_wait_queue(w.head, &w.entry);
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x14fu);
	// Reading again rearms it.
	KTEST_EXPECT_EQ(t, read_at(f, buf, sizeof(buf)), 6);
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x145u);
	__fput_sync(f);
	__flush_workqueue(system_wq);
}

namespace {

// What a watcher of the notification test saw.
struct notify_seen {
	int events;
	u32 mask;
	struct inode *inode, *dir;
	char name[16];
};
notify_seen ns_seen;

int notify_event(struct fsnotify_mark *, u32 mask, struct inode *inode, struct inode *dir,
		 const struct qstr *name, u32)
{
	ns_seen.events++;
	ns_seen.mask = mask;
	ns_seen.inode = inode;
	ns_seen.dir = dir;
	ns_seen.name[0] = '\0';
	if (name)
		strscpy(ns_seen.name, (const char *)name->name, sizeof(ns_seen.name));
	return 0;
}

void notify_free_mark(struct fsnotify_mark *m) { kfree(m); }
void notify_free_event(struct fsnotify_group *, struct fsnotify_event *e) { kfree(e); }
void notify_freeing_mark(struct fsnotify_mark *m, struct fsnotify_group *) { fsnotify_put_mark(m); }

const struct fsnotify_ops notify_ops = [] {
	struct fsnotify_ops o = {};
	o.handle_inode_event = notify_event;
	o.freeing_mark = notify_freeing_mark;
	o.free_event = notify_free_event;
	o.free_mark = notify_free_mark;
	return o;
}();

bool watch(struct fsnotify_group *g, struct inode *inode, u32 mask)
{
	auto *m = (struct fsnotify_mark *)kzalloc(sizeof(struct fsnotify_mark), GFP_KERNEL);
	if (!m)
		return false;
	fsnotify_init_mark(m, g);
	m->mask = mask;
	if (fsnotify_add_mark(m, inode, FSNOTIFY_OBJ_TYPE_INODE, 0)) {
		fsnotify_put_mark(m);
		return false;
	}
	return true;
}

} // namespace

// The notification's work item reports a modify event: to a watched directory on its child
// while the directory's inode is cached, else on the file's own inode.
KTEST(kernfs, notify_reports_a_modify_event)
{
	hierarchy h;
	KTEST_ASSERT_TRUE(t, h.ok());
	gate_reset(false);
	struct kernfs_node *kn = make_file(h.top(), "watched", &gate_ops);
	KTEST_ASSERT_TRUE(t, !IS_ERR(kn));
	struct file *f = h.m.open(kn, O_RDONLY);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	struct inode *inode = file_inode(f);
	struct inode *dir = h.m.mnt->mnt_sb->s_root->d_inode;
	struct fsnotify_group *g = fsnotify_alloc_group(&notify_ops, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(g));

	KTEST_ASSERT_TRUE(t, watch(g, dir, FS_MODIFY | FS_EVENT_ON_CHILD));
	ns_seen = {};
	kernfs_notify(kn);
	__flush_workqueue(system_wq);
	KTEST_EXPECT_EQ(t, ns_seen.events, 1);
	KTEST_EXPECT_EQ(t, ns_seen.mask, FS_MODIFY | FS_EVENT_ON_CHILD);
	KTEST_EXPECT_TRUE(t, ns_seen.dir == dir && ns_seen.inode == inode);
	KTEST_EXPECT_EQ(t, strcmp(ns_seen.name, "watched"), 0);
	fsnotify_destroy_group(g);

	// A watch on the file itself; the directory is not watched.
	g = fsnotify_alloc_group(&notify_ops, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(g));
	KTEST_ASSERT_TRUE(t, watch(g, inode, FS_MODIFY));
	ns_seen = {};
	kernfs_notify(kn);
	__flush_workqueue(system_wq);
	KTEST_EXPECT_EQ(t, ns_seen.events, 1);
	KTEST_EXPECT_TRUE(t, ns_seen.inode == inode && ns_seen.mask == FS_MODIFY);
	// An event nobody asked for: a notification of another node.
	struct kernfs_node *other = make_file(h.top(), "other", &gate_ops);
	KTEST_ASSERT_TRUE(t, !IS_ERR(other));
	ns_seen = {};
	kernfs_notify(other);
	__flush_workqueue(system_wq);
	KTEST_EXPECT_EQ(t, ns_seen.events, 0);
	fsnotify_destroy_group(g);
	fsnotify_wait_marks_destroyed();
	__fput_sync(f);
}

KTEST(kernfs, writes_are_cut_to_a_page)
{
	hierarchy h;
	KTEST_ASSERT_TRUE(t, h.ok());
	gate_reset(false);
	struct kernfs_node *plain = make_file(h.top(), "plain", &gate_ops);
	struct kernfs_node *atomic = make_file(h.top(), "atomic", &atomic_ops, 0200);
	KTEST_ASSERT_TRUE(t, !IS_ERR(plain) && !IS_ERR(atomic));
	char *big = static_cast<char *>(kzalloc(10000, GFP_KERNEL));
	KTEST_ASSERT_TRUE(t, big);
	memset(big, 'a', 10000);

	struct file *f = h.m.open(plain, O_WRONLY);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, write_at(f, big, 10000), 4096);
	KTEST_EXPECT_EQ(t, g.writes, 1);
	KTEST_EXPECT_EQ(t, g.last_write, 4096u);
	__fput_sync(f);

	f = h.m.open(atomic, O_WRONLY);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, write_at(f, big, 10000), -E2BIG);
	KTEST_EXPECT_EQ(t, write_at(f, big, 8192), 8192);
	KTEST_EXPECT_EQ(t, g.last_write, 8192u);
	__fput_sync(f);
	kfree(big);

	// The open checks mode bits against the operations when the root asks for it.
	hierarchy strict(KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK);
	KTEST_ASSERT_TRUE(t, strict.ok());
	struct kernfs_node *wo = make_file(strict.top(), "wo", &atomic_ops, 0200);
	KTEST_ASSERT_TRUE(t, !IS_ERR(wo));
	KTEST_EXPECT_EQ(t, PTR_ERR(strict.m.open(wo, O_RDONLY)), -EACCES);
}

KTEST(kernfs, node_ids_and_generations)
{
	hierarchy h;
	KTEST_ASSERT_TRUE(t, h.ok());
	struct kernfs_node *top = h.top();
	KTEST_EXPECT_EQ(t, top->id, 1ull); // generation 0, index 1
	struct kernfs_node *d = kernfs_create_dir(top, "d", 0755, nullptr);
	KTEST_ASSERT_TRUE(t, !IS_ERR(d));
	struct kernfs_node *f = make_file(d, "f", &gate_ops);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, kernfs_id_gen(f->id), h.root->id_highbits);
	KTEST_EXPECT_EQ(t, kernfs_ino(f), kernfs_ino(d) + 1);

	struct kernfs_node *found = kernfs_find_and_get_node_by_id(h.root, f->id);
	KTEST_EXPECT_TRUE(t, found == f);
	kernfs_put(found);
	// The right index with another generation is a different node.
	KTEST_EXPECT_TRUE(t, kernfs_find_and_get_node_by_id(h.root, f->id + (1ULL << 32)) == nullptr);
	// A hidden (deactivated) node is not found either.
	kernfs_show(f, false);
	KTEST_EXPECT_TRUE(t, kernfs_find_and_get_node_by_id(h.root, f->id) == nullptr);
	kernfs_show(f, true);
	found = kernfs_find_and_get_node_by_id(h.root, f->id);
	KTEST_EXPECT_TRUE(t, found == f);
	kernfs_put(found);

	// The inode number is the id.
	struct dentry *dent = kernfs_node_dentry(f, h.m.mnt->mnt_sb);
	KTEST_ASSERT_TRUE(t, !IS_ERR(dent));
	KTEST_EXPECT_EQ(t, (u64)d_inode(dent)->i_ino, f->id);
	dput(dent);

	u64 id = f->id;
	kernfs_remove(d);
	KTEST_EXPECT_TRUE(t, kernfs_find_and_get_node_by_id(h.root, id) == nullptr);
	KTEST_EXPECT_EQ(t, h.live(), 1);
}

KTEST(kernfs, rename_and_paths)
{
	hierarchy h;
	KTEST_ASSERT_TRUE(t, h.ok());
	struct kernfs_node *top = h.top();
	struct kernfs_node *a = kernfs_create_dir(top, "a", 0755, nullptr);
	struct kernfs_node *b = make_file(a, "b", &gate_ops);
	struct kernfs_node *c = kernfs_create_dir(a, "c", 0755, nullptr);
	KTEST_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c));

	unsigned long rev = a->dir.rev;
	KTEST_EXPECT_EQ(t, kernfs_rename_ns(b, a, "b", nullptr), 0);
	KTEST_EXPECT_EQ(t, a->dir.rev, rev);
	KTEST_EXPECT_EQ(t, kernfs_rename_ns(b, a, "c", nullptr), -EEXIST);
	KTEST_EXPECT_EQ(t, kernfs_rename_ns(top, a, "x", nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, kernfs_rename_ns(b, c, "moved", nullptr), 0);
	KTEST_EXPECT_TRUE(t, b->parent == c);
	struct kernfs_node *found = kernfs_walk_and_get_ns(top, "a//c/moved/", nullptr);
	KTEST_EXPECT_TRUE(t, found == b);
	kernfs_put(found);

	static const struct {
		struct kernfs_node **to, **from;
		const char *path;
	} paths[] = {
		{ &b, nullptr, "/a/c/moved" },
		{ &b, &c, "/moved" },
		{ &c, &b, "/.." },
		{ &b, &b, "/" },
	};
	char buf[64];
	for (const auto &p : paths) {
		kernfs_path_from_node(*p.to, p.from ? *p.from : nullptr, buf, sizeof(buf));
		if (strcmp(buf, p.path))
			ktest_fail(t, __FILE__, __LINE__, "expected %s, got %s", p.path, buf);
	}
	kernfs_path_from_node(nullptr, top, buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "(null)");

	// A link in x/y to a/c/moved reads as a path relative to its directory.
	struct kernfs_node *x = kernfs_create_dir(top, "x", 0755, nullptr);
	struct kernfs_node *y = kernfs_create_dir(x, "y", 0755, nullptr);
	struct kernfs_node *l = kernfs_create_link(y, "l", b);
	struct kernfs_node *l2 = kernfs_create_link(a, "l2", b);
	KTEST_ASSERT_TRUE(t, !IS_ERR(l) && !IS_ERR(l2));
	struct {
		struct kernfs_node *link;
		const char *text;
	} links[] = { { l, "../../a/c/moved" }, { l2, "c/moved" } };
	for (const auto &lk : links) {
		struct dentry *dent = kernfs_node_dentry(lk.link, h.m.mnt->mnt_sb);
		KTEST_ASSERT_TRUE(t, !IS_ERR(dent));
		struct delayed_call done = {};
		const char *text = d_inode(dent)->i_op->get_link(dent, d_inode(dent), &done);
		if (IS_ERR(text) || strcmp(text, lk.text))
			ktest_fail(t, __FILE__, __LINE__, "link %s: %s", lk.link->name, IS_ERR(text) ? "error" : text);
		do_delayed_call(&done);
		dput(dent);
	}
	kernfs_remove(x);
	kernfs_remove(a);
	KTEST_EXPECT_EQ(t, h.live(), 1);
}

KTEST(kernfs, user_xattr_limits)
{
	hierarchy h(KERNFS_ROOT_SUPPORT_USER_XATTR);
	KTEST_ASSERT_TRUE(t, h.ok());
	struct kernfs_node *kn = make_file(h.top(), "x", &gate_ops);
	KTEST_ASSERT_TRUE(t, !IS_ERR(kn));
	char name[32];
	KTEST_EXPECT_EQ(t, kernfs_xattr_get(kn, "user.none", nullptr, 0), -ENODATA);
	for (int i = 0; i < 128; i++) {
		snprintf(name, sizeof(name), "user.a%d", i);
		int rc = kernfs_user_xattr_set(kn, name, "v", 1, 0);
		if (rc)
			ktest_fail(t, __FILE__, __LINE__, "attribute %d: %d", i, rc);
	}
	KTEST_EXPECT_EQ(t, kernfs_user_xattr_set(kn, "user.one_more", "v", 1, 0), -ENOSPC);
	KTEST_EXPECT_EQ(t, atomic_read(&kn->iattr->nr_user_xattrs), 128);
	// Replacing stays within the limits; removing frees a slot.
	KTEST_EXPECT_EQ(t, kernfs_user_xattr_set(kn, "user.a0", "longer", 6, 0), 0);
	char val[8] = {};
	KTEST_EXPECT_EQ(t, kernfs_xattr_get(kn, "user.a0", val, sizeof(val)), 6);
	KTEST_EXPECT_STREQ(t, val, "longer");
	KTEST_EXPECT_EQ(t, kernfs_xattr_get(kn, "user.a0", val, 2), -ERANGE);
	KTEST_EXPECT_EQ(t, kernfs_user_xattr_set(kn, "user.a1", nullptr, 0, 0), 0);
	KTEST_EXPECT_EQ(t, kernfs_user_xattr_set(kn, "user.one_more", "v", 1, 0), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&kn->iattr->user_xattr_size), 128 + 5);

	hierarchy plain;
	KTEST_ASSERT_TRUE(t, plain.ok());
	struct kernfs_node *p = make_file(plain.top(), "x", &gate_ops);
	KTEST_EXPECT_EQ(t, kernfs_user_xattr_set(p, "user.a", "v", 1, 0), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, kernfs_xattr_set(p, "trusted.a", "v", 1, 0), 0);
}

namespace {

// Collects the names a directory read emits, refusing after limit entries.
struct listing {
	struct dir_context ctx;
	int limit;
	int emitted;
	char names[128];
};

bool collect(struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned int)
{
	auto *l = container_of(ctx, listing, ctx);
	if (l->emitted == l->limit)
		return false;
	l->emitted++;
	size_t used = strlen(l->names);
	snprintf(l->names + used, sizeof(l->names) - used, "%.*s ", len, name);
	return true;
}

void list_some(struct file *f, listing *l, int limit)
{
	l->limit = limit;
	l->emitted = 0;
	l->ctx.actor = collect;
	l->ctx.pos = f->f_pos;
	f->f_op->iterate_shared(f, &l->ctx);
	f->f_pos = l->ctx.pos;
}

} // namespace

KTEST(kernfs, directory_reading_resumes)
{
	hierarchy h;
	KTEST_ASSERT_TRUE(t, h.ok());
	struct kernfs_node *d = kernfs_create_dir(h.top(), "dir", 0755, nullptr);
	KTEST_ASSERT_TRUE(t, !IS_ERR(d));
	const char *names[] = { "one", "two", "three" };
	for (const char *n : names)
		KTEST_ASSERT_TRUE(t, !IS_ERR(kernfs_create_dir(d, n, 0755, nullptr)));
	struct file *f = h.m.open(d, O_RDONLY | O_DIRECTORY);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	listing l = {};
	// ".", "..", then one child; the refused entry is the first of the next read.
	list_some(f, &l, 3);
	KTEST_EXPECT_EQ(t, l.emitted, 3);
	list_some(f, &l, 10);
	KTEST_EXPECT_EQ(t, l.emitted, 2);
	KTEST_EXPECT_EQ(t, f->f_pos, 0x7fffffff);
	// Every child exactly once, after "." and "..".
	KTEST_EXPECT_EQ(t, strncmp(l.names, ". .. ", 5), 0);
	for (const char *n : names) {
		char word[16];
		snprintf(word, sizeof(word), " %s ", n);
		KTEST_EXPECT_TRUE(t, strstr(l.names, word) != nullptr);
	}
	// The link count of a directory counts its child directories.
	KTEST_EXPECT_EQ(t, f->f_inode->i_nlink, 5u);
	__fput_sync(f);
	kernfs_remove(d);
	KTEST_EXPECT_EQ(t, h.live(), 1);
}

// File handles name a node by its id: the kernfs type holds the id's two halves, the generic
// types 1 and 2 are read as the same words; a removed node or another generation is stale.
KTEST(kernfs, file_handles_carry_node_ids)
{
	hierarchy plain;
	KTEST_ASSERT_TRUE(t, plain.ok());
	KTEST_EXPECT_TRUE(t, plain.m.mnt->mnt_sb->s_export_op == nullptr);

	hierarchy h(KERNFS_ROOT_SUPPORT_EXPORTOP);
	KTEST_ASSERT_TRUE(t, h.ok());
	struct super_block *sb = h.m.mnt->mnt_sb;
	const struct export_operations *ops = sb->s_export_op;
	KTEST_ASSERT_TRUE(t, ops != nullptr);
	struct kernfs_node *d = kernfs_create_dir(h.top(), "d", 0755, nullptr);
	KTEST_ASSERT_TRUE(t, !IS_ERR(d));
	struct kernfs_node *f = make_file(d, "f", &gate_ops);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	struct dentry *fd = kernfs_node_dentry(f, sb);
	KTEST_ASSERT_TRUE(t, !IS_ERR(fd));

	// Encoding: one word is too short and asks for two.
	struct fid fid = {};
	int len = 1;
	KTEST_EXPECT_EQ(t, ops->encode_fh(d_inode(fd), fid.raw, &len, nullptr), 0xff);
	KTEST_EXPECT_EQ(t, len, 2);
	len = 3;
	KTEST_EXPECT_EQ(t, ops->encode_fh(d_inode(fd), fid.raw, &len, nullptr), 0xfe);
	KTEST_EXPECT_EQ(t, len, 2);
	KTEST_EXPECT_EQ(t, (u64)fid.raw[1] << 32 | fid.raw[0], f->id);

	// Decoding, by type and length: the node, its parent, or nothing.
	struct fid gen = {};
	gen.raw[0] = (u32)kernfs_id_ino(f->id);
	gen.raw[1] = kernfs_id_gen(f->id);
	const struct {
		struct fid *fid;
		int len, type;
		bool parent;
		struct kernfs_node *want; // nullptr: no result
	} rows[] = {
		{ &fid, 2, 0xfe, false, f }, { &gen, 2, 1, false, f }, { &gen, 2, 2, false, f },
		{ &fid, 2, 0xfe, true, d },  { &gen, 2, 1, true, d },  { &fid, 1, 0xfe, false, nullptr },
		{ &fid, 2, 3, false, nullptr }, { &fid, 2, 0xff, true, nullptr },
	};
	for (const auto &r : rows) {
		struct dentry *got = r.parent ? ops->fh_to_parent(sb, r.fid, r.len, r.type)
					      : ops->fh_to_dentry(sb, r.fid, r.len, r.type);
		if (!r.want) {
			KTEST_EXPECT_TRUE(t, got == nullptr);
			continue;
		}
		KTEST_ASSERT_TRUE(t, got && !IS_ERR(got));
		KTEST_EXPECT_TRUE(t, kernfs_dentry_node(got) == r.want);
		dput(got);
	}
	struct dentry *up = ops->get_parent(fd);
	KTEST_ASSERT_TRUE(t, !IS_ERR(up));
	KTEST_EXPECT_TRUE(t, kernfs_dentry_node(up) == d);
	dput(up);
	dput(fd);

	// Another generation of the same index is stale, and so is the node once removed.
	struct fid other = fid;
	other.raw[1] += 1;
	KTEST_EXPECT_EQ(t, PTR_ERR(ops->fh_to_dentry(sb, &other, 2, 0xfe)), -ESTALE);
	kernfs_remove(f);
	KTEST_EXPECT_EQ(t, PTR_ERR(ops->fh_to_dentry(sb, &fid, 2, 0xfe)), -ESTALE);
	KTEST_EXPECT_EQ(t, PTR_ERR(ops->fh_to_parent(sb, &gen, 2, 1)), -ESTALE);
	kernfs_remove(d);
	KTEST_EXPECT_EQ(t, h.live(), 1);
}
