// Pseudo-terminal pairs on a devpts instance of the test's own: what a ptmx open builds
// (both ttys, their drivers and settings, the ports and their limits, the counts, the lock
// and the slave's node), the room a side reports, the instance's index space, the nodes
// of other filesystems, the notifications of node changes, the slave lock taken after the
// master's, and the secure-attention key on a slave.
#include "kernel/tests/proc_fixture.h"
#include "lib/tests/log_watch.h"
#include "testing/ktest/ktest.h"
#include "fs/namei.h"
#include <orvex/cred.h>
#include <orvex/dcache.h>
#include <orvex/devpts_fs.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fcntl.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/fs_struct.h>
#include <orvex/fsnotify_backend.h>
#include <orvex/slab.h>
#include <orvex/kobj_map.h>
#include <orvex/mount.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/signal.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/tty.h>
#include <orvex/workqueue.h>

KTEST_SUITE(pty, KTEST_LATE);

namespace {

// A detached devpts instance and its ptmx node.
struct pts_world {
	char opts[64];
	struct vfsmount *mnt = nullptr;
	struct dentry *ptmx = nullptr;

	explicit pts_world(const char *options)
	{
		strscpy(opts, options);
		struct file_system_type *type = get_fs_type("devpts");
		if (!type)
			return;
		struct vfsmount *m = vfs_kern_mount(type, 0, "devpts", opts);
		put_filesystem(type);
		if (IS_ERR(m))
			return;
		mnt = m;
		struct dentry *d = lookup_one_len_unlocked("ptmx", mnt->mnt_root, 4);
		ptmx = IS_ERR(d) ? nullptr : d;
	}
	~pts_world()
	{
		dput(ptmx);
		if (mnt)
			mntput(mnt);
		flush_workqueue(system_wq);
	}
	bool ok() const { return ptmx && d_inode(ptmx); }
	struct file *open(struct dentry *d, int flags)
	{
		struct path p = { .mnt = mnt, .dentry = d };
		return dentry_open(&p, flags, current_cred());
	}
	struct file *open_ptmx() { return open(ptmx, O_RDWR | O_NOCTTY); }
	// The node named name, or NULL.
	struct dentry *node(const char *name)
	{
		struct qstr q = QSTR_INIT(name, strlen(name));
		return d_hash_and_lookup(mnt->mnt_root, &q);
	}
};

void close_file(struct file *f)
{
	__fput_sync(f);
	// The pair's ttys are freed by queued work.
	flush_workqueue(system_wq);
}

} // namespace

KTEST(pty, ptmx_open_builds_the_pair)
{
	pts_world w("mode=0620");
	KTEST_ASSERT_TRUE(t, w.ok());
	struct file *f = w.open_ptmx();
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	struct tty_struct *m = file_tty(f);
	KTEST_ASSERT_TRUE(t, m && m->link);
	struct tty_struct *s = m->link;

	KTEST_EXPECT_EQ(t, m->index, 0);
	KTEST_EXPECT_STREQ(t, m->driver->driver_name, "pty_master");
	KTEST_EXPECT_STREQ(t, m->driver->name, "ptm");
	KTEST_EXPECT_STREQ(t, s->driver->driver_name, "pty_slave");
	KTEST_EXPECT_STREQ(t, s->driver->name, "pts");
	KTEST_EXPECT_EQ(t, m->driver->major, 128);
	KTEST_EXPECT_EQ(t, s->driver->major, 136);
	KTEST_EXPECT_EQ(t, m->driver->num, 0x100000u);
	KTEST_EXPECT_EQ(t, m->driver->flags & ~TTYDRV_INSTALLED, 0x5eul);
	KTEST_EXPECT_EQ(t, s->driver->flags & ~TTYDRV_INSTALLED, 0x5eul);
	KTEST_EXPECT_TRUE(t, m->driver->other == s->driver && s->driver->other == m->driver);
	KTEST_EXPECT_TRUE(t, s->link == m);

	// Settings: the master is raw; both are 38400 baud, 8 bits, receiver on.
	KTEST_EXPECT_EQ(t, m->termios.c_iflag, 0u);
	KTEST_EXPECT_EQ(t, m->termios.c_oflag, 0u);
	KTEST_EXPECT_EQ(t, m->termios.c_lflag, 0u);
	KTEST_EXPECT_EQ(t, m->termios.c_cflag, 0xbfu);
	KTEST_EXPECT_EQ(t, s->termios.c_cflag, 0xbfu);
	KTEST_EXPECT_EQ(t, s->termios.c_lflag, tty_std_termios.c_lflag);
	KTEST_EXPECT_EQ(t, s->termios.c_iflag, tty_std_termios.c_iflag);
	KTEST_EXPECT_EQ(t, s->termios.c_ospeed, 38400u);
	KTEST_EXPECT_EQ(t, m->termios.c_ispeed, 38400u);

	// Two ports of their own, each limited to 8192 bytes of the peer's output.
	KTEST_EXPECT_TRUE(t, m->port && s->port && m->port != s->port);
	KTEST_EXPECT_EQ(t, m->port->buf.mem_limit, 8192);
	KTEST_EXPECT_EQ(t, s->port->buf.mem_limit, 8192);
	KTEST_EXPECT_TRUE(t, s->port->itty == s && m->port->itty == m);

	// One open on each side (the slave's is the master's share); the slave is locked.
	KTEST_EXPECT_EQ(t, m->count, 1);
	KTEST_EXPECT_EQ(t, s->count, 1);
	KTEST_EXPECT_TRUE(t, test_bit(TTYF_PTY_LOCK, &m->flags));
	KTEST_EXPECT_TRUE(t, (f->f_mode & FMODE_NONOTIFY) != 0);

	// The slave's node: the tty in it, number index + 3, the mount's mode.
	auto *node = static_cast<struct dentry *>(s->driver_data);
	KTEST_ASSERT_TRUE(t, node && d_inode(node));
	KTEST_EXPECT_TRUE(t, devpts_get_priv(node) == s);
	KTEST_EXPECT_EQ(t, d_inode(node)->i_ino, 3ul);
	KTEST_EXPECT_EQ(t, d_inode(node)->i_rdev, MKDEV(136, 0));
	KTEST_EXPECT_EQ(t, d_inode(node)->i_mode, (umode_t)(S_IFCHR | 0620));
	struct dentry *found = w.node("0");
	KTEST_EXPECT_TRUE(t, found == node);
	dput(found);

	// While locked the slave does not open; unlocked it does, and counts there.
	struct file *sf = w.open(node, O_RDWR | O_NOCTTY);
	KTEST_EXPECT_TRUE(t, IS_ERR(sf) && PTR_ERR(sf) == -EIO);
	clear_bit(TTYF_PTY_LOCK, &m->flags);
	sf = w.open(node, O_RDWR | O_NOCTTY);
	KTEST_ASSERT_TRUE(t, !IS_ERR(sf));
	KTEST_EXPECT_TRUE(t, file_tty(sf) == s);
	KTEST_EXPECT_EQ(t, s->count, 2);
	close_file(sf);

	// The master's close takes the node away; the index is free again.
	close_file(f);
	found = w.node("0");
	KTEST_EXPECT_TRUE(t, found == nullptr);
	dput(found);
	f = w.open_ptmx();
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, file_tty(f)->index, 0);
	close_file(f);
}

KTEST(pty, write_room_follows_the_peer_and_the_flow)
{
	pts_world w("");
	KTEST_ASSERT_TRUE(t, w.ok());
	struct file *f = w.open_ptmx();
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	struct tty_struct *m = file_tty(f);
	KTEST_EXPECT_EQ(t, m->ops->write_room(m), 8192u);
	KTEST_EXPECT_EQ(t, m->link->ops->write_room(m->link), 8192u);
	// Nothing to write is nothing written.
	KTEST_EXPECT_EQ(t, m->ops->write(m, (const u8 *)"x", 0), 0L);

	// Stopped output has no room and takes nothing.
	m->flow.stopped = true;
	KTEST_EXPECT_EQ(t, m->ops->write_room(m), 0u);
	KTEST_EXPECT_EQ(t, m->ops->write(m, (const u8 *)"x", 1), 0L);
	m->flow.stopped = false;
	close_file(f);
}

KTEST(pty, instance_index_space)
{
	pts_world w("max=2");
	KTEST_ASSERT_TRUE(t, w.ok());
	struct file *a = w.open_ptmx();
	struct file *b = w.open_ptmx();
	KTEST_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b));
	KTEST_EXPECT_EQ(t, file_tty(a)->index, 0);
	KTEST_EXPECT_EQ(t, file_tty(b)->index, 1);
	struct file *c = w.open_ptmx();
	KTEST_EXPECT_TRUE(t, IS_ERR(c) && PTR_ERR(c) == -ENOSPC);

	// Another instance counts on its own.
	pts_world other("");
	KTEST_ASSERT_TRUE(t, other.ok());
	struct file *o = other.open_ptmx();
	KTEST_ASSERT_TRUE(t, !IS_ERR(o));
	KTEST_EXPECT_EQ(t, file_tty(o)->index, 0);
	close_file(o);

	// The lowest free index comes first.
	close_file(a);
	a = w.open_ptmx();
	KTEST_ASSERT_TRUE(t, !IS_ERR(a));
	KTEST_EXPECT_EQ(t, file_tty(a)->index, 0);
	close_file(a);
	close_file(b);
}

KTEST(pty, private_pointer_only_on_devpts)
{
	pts_world w("");
	KTEST_ASSERT_TRUE(t, w.ok());
	// The ptmx node holds none; a dentry of another filesystem gives none either.
	KTEST_EXPECT_TRUE(t, devpts_get_priv(w.ptmx) == nullptr);
	struct dentry *root = get_current()->fs->root.dentry;
	KTEST_EXPECT_NE(t, root->d_sb->s_magic, DEVPTS_SUPER_MAGIC);
	void *saved = root->d_fsdata;
	root->d_fsdata = (void *)0x1;
	KTEST_EXPECT_TRUE(t, devpts_get_priv(root) == nullptr);
	root->d_fsdata = saved;
}

KTEST(pty, slave_lock_follows_the_master)
{
	pts_world w("");
	KTEST_ASSERT_TRUE(t, w.ok());
	struct file *f = w.open_ptmx();
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	struct tty_struct *m = file_tty(f);
	tty_lock(m);
	tty_lock_slave(m->link);
	KTEST_EXPECT_TRUE(t, mutex_is_locked(&m->link->legacy_mutex));
	tty_unlock_slave(m->link);
	KTEST_EXPECT_FALSE(t, mutex_is_locked(&m->link->legacy_mutex));
	tty_lock_slave(nullptr);
	tty_unlock_slave(nullptr);
	tty_unlock(m);
	close_file(f);
}

extern "C" long __do_sys_setsid(void);

namespace {

// The processes a secure-attention key on a slave meets: the leader of the session the
// slave controls, and one that holds the master at a descriptor.
struct pty_sak_scene {
	pts_world *w;
	struct file *master;
	struct dentry *node;
	loop_child leader, holder;
	int leader_fd, holder_fd;
};
constinit pty_sak_scene *pty_sak_now;

} // namespace

KTEST(pty, secure_attention_key_on_a_slave)
{
	pts_world w("");
	KTEST_ASSERT_TRUE(t, w.ok());
	static pty_sak_scene sak;
	pty_sak_now = &sak;
	sak.w = &w;
	sak.master = w.open_ptmx();
	KTEST_ASSERT_TRUE(t, !IS_ERR(sak.master));
	struct tty_struct *m = file_tty(sak.master), *s = m->link;
	clear_bit(TTYF_PTY_LOCK, &m->flags);
	sak.node = static_cast<struct dentry *>(s->driver_data);
	sak.leader = {};
	sak.holder = {};
	sak.leader.setup = [](loop_child *) {
		// A new session whose leader takes the slave as its terminal.
		__do_sys_setsid();
		pty_sak_now->leader_fd = install_fd(pty_sak_now->w->open(pty_sak_now->node, O_RDWR));
	};
	sak.holder.setup = [](loop_child *) { pty_sak_now->holder_fd = install_fd(get_file(pty_sak_now->master)); };
	pid_t leader = sak.leader.start(), holder = sak.holder.start();
	KTEST_ASSERT_TRUE(t, leader > 0 && holder > 0);
	KTEST_EXPECT_TRUE(t, sak.leader_fd >= 0 && sak.holder_fd >= 0);
	KTEST_EXPECT_TRUE(t, sak.leader.task->signal->tty == s);
	char comm[sizeof(sak.leader.task->comm)];
	memcpy(comm, sak.leader.task->comm, sizeof(comm));
	char line[96];
	log_watch lw;

	// The slave's session goes; the master's holder stays.
	__do_SAK(s);
	KTEST_EXPECT_TRUE(t, sak.leader.killed());
	KTEST_EXPECT_FALSE(t, sak.holder.killed());
	KTEST_EXPECT_EQ(t, sak.leader.finish(leader), SIGKILL);
	sprintf(line, "SAK: killed process %d (%s): by session", (int)leader, comm);
	KTEST_EXPECT_EQ(t, lw.count(line), 1);
	KTEST_EXPECT_EQ(t, sak.holder.finish(holder), 0);
	close_file(sak.master);
}

namespace {

// What a watcher of the instance saw, in order.
struct pts_event {
	u32 mask;
	char name[16];
};
pts_event events[8];
int nevents;

int record_event(struct fsnotify_mark *, u32 mask, struct inode *, struct inode *,
		 const struct qstr *name, u32)
{
	if (nevents < 8) {
		events[nevents].mask = mask;
		strscpy(events[nevents].name, name ? (const char *)name->name : "");
		nevents++;
	}
	return 0;
}
void free_watch_mark(struct fsnotify_mark *m) { kfree(m); }
void free_watch_event(struct fsnotify_group *, struct fsnotify_event *e) { kfree(e); }
void freeing_watch_mark(struct fsnotify_mark *m, struct fsnotify_group *) { fsnotify_put_mark(m); }

const struct fsnotify_ops watch_ops = [] {
	struct fsnotify_ops o = {};
	o.handle_inode_event = record_event;
	o.freeing_mark = freeing_watch_mark;
	o.free_event = free_watch_event;
	o.free_mark = free_watch_mark;
	return o;
}();

struct fsnotify_mark *watch(struct fsnotify_group *g, struct inode *inode, u32 mask)
{
	auto *m = static_cast<struct fsnotify_mark *>(kzalloc(sizeof(struct fsnotify_mark), GFP_KERNEL));
	if (!m)
		return nullptr;
	fsnotify_init_mark(m, g);
	m->mask = mask;
	if (fsnotify_add_mark(m, inode, FSNOTIFY_OBJ_TYPE_INODE, 0)) {
		fsnotify_put_mark(m);
		return nullptr;
	}
	return m;
}

} // namespace

KTEST(pty, node_changes_are_notified_ptmx_files_are_not)
{
	pts_world w("");
	KTEST_ASSERT_TRUE(t, w.ok());
	nevents = 0;
	struct fsnotify_group *g = fsnotify_alloc_group(&watch_ops, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(g));
	struct fsnotify_mark *dir = watch(g, d_inode(w.mnt->mnt_root), FS_CREATE | FS_DELETE);
	struct fsnotify_mark *node =
		watch(g, d_inode(w.ptmx), FS_OPEN | FS_ACCESS | FS_MODIFY | FS_CLOSE_WRITE | FS_CLOSE_NOWRITE);
	KTEST_ASSERT_TRUE(t, dir && node);

	struct file *f = w.open_ptmx();
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	close_file(f);
	KTEST_ASSERT_EQ(t, nevents, 2);
	KTEST_EXPECT_EQ(t, events[0].mask, FS_CREATE);
	KTEST_EXPECT_STREQ(t, events[0].name, "0");
	KTEST_EXPECT_EQ(t, events[1].mask, FS_DELETE);
	KTEST_EXPECT_STREQ(t, events[1].name, "0");

	fsnotify_destroy_mark(dir, g);
	fsnotify_destroy_mark(node, g);
	fsnotify_destroy_group(g);
}
