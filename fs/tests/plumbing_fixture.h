// Shared pieces of the pipe, splice, sync, lock and fcntl suites: the descriptor world of
// file_fixture, pipes made through the kernel entry, kernel reads and writes of open files,
// the signals a kernel thread must un-ignore to see SIGPIPE and SIGIO queued, a second
// descriptor table for a second lock owner, and credentials without privileges.
#pragma once
#include "file_fixture.h"
#include "threads_fixture.h"
#include <orvex/cred.h>
#include <orvex/fcntl.h>
#include <orvex/fs_context.h>
#include <orvex/mount.h>
#include <orvex/filelock.h>
#include <orvex/pipe_fs_i.h>
#include <orvex/signal.h>
#include "fs/ramfs/internal.h"

namespace plumbing {

using namespace file_fixture;

constexpr unsigned int NR_fcntl = 72;

// A call with six arguments through the 64-bit table.
inline long sys6(unsigned int nr, unsigned long a, unsigned long b, unsigned long c, unsigned long d,
		 unsigned long e, unsigned long f)
{
	struct pt_regs regs = {};
	regs.di = a;
	regs.si = b;
	regs.dx = c;
	regs.r10 = d;
	regs.r8 = e;
	regs.r9 = f;
	regs.orig_ax = nr;
	return x64_sys_call(&regs, nr);
}

// Kernel threads start with every signal ignored, so nothing a call sends would stay
// pending: SIGPIPE and SIGIO get a (never run) handler for the scope. A kernel thread never
// delivers them; they are dropped at the end so that later sleeps are not cut short.
struct signal_scope {
	static constexpr unsigned long CAUGHT = 0x1000;
	unsigned long old_pipe, old_io;
	static unsigned long &handler(int sig) { return get_current()->sighand->action[sig - 1].sa.sa_handler; }
	signal_scope()
	{
		spin_lock_irq(&get_current()->sighand->siglock);
		old_pipe = handler(SIGPIPE);
		old_io = handler(SIGIO);
		handler(SIGPIPE) = CAUGHT;
		handler(SIGIO) = CAUGHT;
		spin_unlock_irq(&get_current()->sighand->siglock);
	}
	~signal_scope()
	{
		flush_signals(get_current());
		spin_lock_irq(&get_current()->sighand->siglock);
		handler(SIGPIPE) = old_pipe;
		handler(SIGIO) = old_io;
		spin_unlock_irq(&get_current()->sighand->siglock);
	}
	// Whether sig is pending on the task (then dropped with every other pending signal).
	static bool take(struct task_struct *p, int sig)
	{
		spin_lock_irq(&p->sighand->siglock);
		bool on = sigismember(&p->pending.signal, sig) || sigismember(&p->signal->shared_pending.signal, sig);
		spin_unlock_irq(&p->sighand->siglock);
		if (p == get_current())
			flush_signals(p);
		return on;
	}
};

struct pipe_ends {
	int fd[2] = { -1, -1 };
	struct file *r = nullptr, *w = nullptr;
};

// A pipe in the current descriptor table; 0 or the error of the kernel entry.
inline int make_pipe(world &wd, pipe_ends &p, int flags = 0)
{
	int err = do_pipe_flags(p.fd, flags);
	if (err)
		return err;
	p.r = wd.file_of(p.fd[0]);
	p.w = wd.file_of(p.fd[1]);
	return 0;
}

inline ssize_t kwrite(struct file *f, const void *buf, size_t n)
{
	loff_t pos = 0;
	return kernel_write(f, buf, n, &pos);
}
inline ssize_t kread(struct file *f, void *buf, size_t n)
{
	loff_t pos = 0;
	return kernel_read(f, buf, n, &pos);
}

inline struct pipe_inode_info *pipe_of(struct file *f) { return (struct pipe_inode_info *)f->private_data; }

// Credentials without any capability for the scope: an unprivileged user.
struct unprivileged_scope {
	struct cred *c = nullptr;
	const struct cred *old = nullptr;
	unprivileged_scope()
	{
		c = prepare_creds();
		if (!c)
			return;
		c->cap_effective = {};
		c->cap_permitted = {};
		old = override_creds(c);
	}
	~unprivileged_scope()
	{
		if (!c)
			return;
		revert_creds(old);
		put_cred(c);
	}
};

// Runs the calling thread on the descriptor table t for the scope (a copy made with dup_fd
// has the same files at the same numbers): a second owner of POSIX locks.
struct use_table {
	struct files_struct *saved;
	explicit use_table(struct files_struct *t)
	{
		struct task_struct *me = get_current();
		task_lock(me);
		saved = me->files;
		me->files = t;
		task_unlock(me);
	}
	~use_table()
	{
		struct task_struct *me = get_current();
		task_lock(me);
		me->files = saved;
		task_unlock(me);
	}
};

// A private ramfs mount whose files are opened into the current descriptor table.
struct ramfs_files {
	struct vfsmount *mnt = nullptr;
	bool ok = false;

	ramfs_files()
	{
		struct fs_context *fc = fs_context_for_mount(&ramfs_fs_type, 0);
		if (IS_ERR(fc))
			return;
		mnt = fc_mount(fc);
		put_fs_context(fc);
		if (IS_ERR(mnt)) {
			mnt = nullptr;
			return;
		}
		ok = true;
	}
	~ramfs_files()
	{
		if (mnt)
			mntput(mnt);
	}
	// A new file opened with flags, installed at a descriptor; the descriptor or -1.
	long create(const char *name, unsigned int flags)
	{
		struct dentry *root = mnt->mnt_root;
		struct inode *dir = d_inode(root);
		struct dentry *d = d_alloc_name(root, name);
		if (!d)
			return -1;
		down_write(&dir->i_rwsem);
		dir->i_op->lookup(dir, d, 0);
		int err = dir->i_op->create(nullptr, dir, d, S_IFREG | 0644, true);
		up_write(&dir->i_rwsem);
		if (err) {
			dput(d);
			return -1;
		}
		long fd = open_again(d, flags);
		dput(d);
		return fd;
	}
	long open_again(struct dentry *d, unsigned int flags)
	{
		struct path p = { mnt, d };
		struct file *f = dentry_open(&p, (int)flags, current_cred());
		if (IS_ERR(f))
			return -1;
		int fd = get_unused_fd_flags(0);
		if (fd < 0) {
			fput(f);
			return -1;
		}
		fd_install((unsigned int)fd, f);
		return fd;
	}
};

// Waits (a bounded number of yields) until cond holds.
template <typename C> bool eventually(C cond)
{
	for (long i = 0; i < (1L << 20); i++) {
		if (cond())
			return true;
		schedule_timeout_uninterruptible(1);
		if (i > 2000)
			return cond();
	}
	return cond();
}

// Whether task k is asleep (for a case that must see a waiter block before it wakes it).
inline bool sleeping(struct task_struct *k) { return READ_ONCE(k->__state) & TASK_INTERRUPTIBLE; }

} // namespace plumbing
