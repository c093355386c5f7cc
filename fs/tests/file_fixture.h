// Open files for the descriptor, open and read/write suites: the walk tree of mount_fixture
// with files that answer reads and writes, a read-only instance mounted on "mnt", a private
// descriptor table for the test's task, user pages for names and buffers, and the system
// calls made through the 64-bit table as user mode makes them.
#pragma once
#include "mount_fixture.h"
#include "lib/tests/user_pages_fixture.h"
#include <asm/syscall.h>
#include <orvex/fdtable.h>
#include <orvex/file.h>
#include <orvex/pagemap.h>
#include <orvex/percpu_counter.h>
#include <orvex/sched/signal.h>
#include <orvex/signal.h>
#include <orvex/spinlock.h>
#include <orvex/sched/task.h>
#include <orvex/task_work.h>
#include <orvex/uio.h>
#include <uapi/openat2.h>

namespace file_fixture {

using namespace mount_fixture;

enum : unsigned int {
	NR_read = 0,
	NR_write = 1,
	NR_open = 2,
	NR_close = 3,
	NR_lseek = 8,
	NR_pread64 = 17,
	NR_pwrite64 = 18,
	NR_dup = 32,
	NR_dup2 = 33,
	NR_creat = 85,
	NR_openat = 257,
	NR_dup3 = 292,
	NR_close_range = 436,
	NR_openat2 = 437,
};

inline long sys(unsigned int nr, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0,
		unsigned long d = 0)
{
	struct pt_regs regs = {};
	regs.di = a;
	regs.si = b;
	regs.dx = c;
	regs.r10 = d;
	regs.orig_ax = nr;
	return x64_sys_call(&regs, nr);
}

// Runs the releases queued so far, as the task's return to user mode and the worker would.
inline void settle()
{
	task_work_run();
	flush_delayed_fput();
}

inline long nr_files_exact() { return (long)percpu_counter_sum(&nr_files); }

// What the files' operations saw.
struct file_counters {
	int opens, releases, flushes;
	int flush_ret; // what the flush answers
	int reads, writes; // calls of the read and write operations
	size_t last_count;
};
inline file_counters fc;

// "data": up to STORE bytes kept in memory; writes beyond are accepted and dropped.
constexpr size_t STORE = 8192;
inline char store[STORE];
inline int live_tag, dead_tag;

inline int data_open(struct inode *, struct file *f)
{
	fc.opens++;
	f->private_data = &live_tag;
	return 0;
}
inline int data_release(struct inode *, struct file *f)
{
	fc.releases++;
	f->private_data = &dead_tag;
	return 0;
}
inline int data_flush(struct file *, void *)
{
	fc.flushes++;
	return fc.flush_ret;
}
inline ssize_t data_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	fc.reads++;
	fc.last_count = iov_iter_count(to);
	if (iocb->ki_pos >= inode->i_size)
		return 0;
	size_t n = min(iov_iter_count(to), (size_t)(inode->i_size - iocb->ki_pos));
	if ((size_t)iocb->ki_pos < STORE)
		n = _copy_to_iter(store + iocb->ki_pos, min(n, STORE - (size_t)iocb->ki_pos), to);
	iocb->ki_pos += (loff_t)n;
	return (ssize_t)n;
}
inline ssize_t data_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	fc.writes++;
	fc.last_count = iov_iter_count(from);
	ssize_t ret = generic_write_checks(iocb, from);
	if (ret <= 0)
		return ret;
	size_t n = (size_t)ret;
	if ((size_t)iocb->ki_pos < STORE) {
		size_t k = min(n, STORE - (size_t)iocb->ki_pos);
		if (_copy_from_iter(store + iocb->ki_pos, k, from) != k)
			return -EFAULT;
		iov_iter_advance(from, n - k);
	} else {
		iov_iter_advance(from, n);
	}
	iocb->ki_pos += (loff_t)n;
	if (iocb->ki_pos > inode->i_size)
		inode->i_size = iocb->ki_pos;
	return (ssize_t)n;
}
inline constexpr struct file_operations data_fops = [] {
	struct file_operations o = {};
	o.llseek = generic_file_llseek;
	o.read_iter = data_read_iter;
	o.write_iter = data_write_iter;
	o.open = data_open;
	o.flush = data_flush;
	o.release = data_release;
	return o;
}();

// "any": a read answers every length without touching the buffer.
inline ssize_t any_read(struct file *, char *, size_t count, loff_t *pos)
{
	fc.reads++;
	fc.last_count = count;
	if (pos)
		*pos += (loff_t)count;
	return (ssize_t)count;
}
inline constexpr struct file_operations any_fops = [] {
	struct file_operations o = {};
	o.read = any_read;
	return o;
}();

// "stream": no positions.
inline int stream_fop_open(struct inode *inode, struct file *f) { return stream_open(inode, f); }
inline constexpr struct file_operations stream_fops = [] {
	struct file_operations o = {};
	o.llseek = noop_llseek;
	o.read = any_read;
	o.open = stream_fop_open;
	return o;
}();

// "broken": the open fails.
inline int broken_open(struct inode *, struct file *) { return -EIO; }
inline constexpr struct file_operations broken_fops = [] {
	struct file_operations o = {};
	o.open = broken_open;
	o.release = data_release;
	return o;
}();

inline struct dentry *add_file(struct dentry *dir, const char *name, const struct file_operations *fops)
{
	struct dentry *d = add(dir, name, S_IFREG | 0644);
	if (d)
		d->d_inode->i_fop = fops;
	return d;
}

// The tree with the test files in the root, "ro" on a read-only mount at "mnt", user pages
// (page 0 for names, the rest for buffers) and a private, empty descriptor table.
struct world {
	tree tr;
	user_test_pages up;
	bool ok = false;
	struct dentry *data = nullptr;
	struct files_struct *saved = nullptr, *mine = nullptr;
	long files_before = 0;
	unsigned int name_off = 0;

	world()
	{
		if (!tr.ok || !up.create(8, ~0U))
			return;
		data = add_file(tr.r, "data", &data_fops);
		if (!data || !add_file(tr.r, "any", &any_fops) || !add_file(tr.r, "stream", &stream_fops) ||
		    !add_file(tr.r, "broken", &broken_fops) || !add_file(tr.sub, "ro", &data_fops))
			return;
		tr.r->d_sb->s_maxbytes = 0x7fffffffffffffffLL;
		tr.child->mnt.mnt_flags |= MNT_READONLY;
		data->d_inode->i_size = 0;
		fc = {};
		files_before = nr_files_exact();
		struct task_struct *me = get_current();
		mine = dup_fd(me->files, nullptr);
		if (IS_ERR(mine)) {
			mine = nullptr;
			return;
		}
		task_lock(me);
		saved = me->files;
		me->files = mine;
		task_unlock(me);
		sys(NR_close_range, 0, ~0U, 0);
		settle();
		files_before = nr_files_exact();
		ok = true;
	}
	~world()
	{
		if (mine) {
			struct task_struct *me = get_current();
			task_lock(me);
			me->files = saved;
			task_unlock(me);
			put_files_struct(mine);
		}
		settle();
		// Credentials and tasks the test dropped are freed by callbacks after a grace
		// period: wait for those callbacks here, so that the next suite starts from settled
		// counts.
		rcu_barrier();
		if (tr.child)
			tr.child->mnt.mnt_flags &= ~MNT_READONLY;
	}

	// A name in user memory.
	unsigned long name(const char *s)
	{
		size_t n = strlen(s) + 1;
		if (name_off + n > PAGE_SIZE)
			name_off = 0;
		memcpy(up.kaddr(name_off), s, n);
		unsigned long u = (unsigned long)up.uaddr(name_off);
		name_off += (unsigned int)ALIGN(n, 8);
		return u;
	}
	// A buffer of user memory: page 1 on.
	unsigned long buf(unsigned long off = 0) const { return (unsigned long)up.uaddr(PAGE_SIZE + off); }
	u8 *kbuf(unsigned long off = 0) const { return up.kaddr(PAGE_SIZE + off); }

	long open(const char *path, unsigned int flags, unsigned int mode = 0)
	{
		return sys(NR_open, name(path), flags, mode);
	}
	struct fdtable *fdt() const { return rcu_dereference_raw(get_current()->files->fdt); }
	// The descriptor's file, without a reference (the table holds one).
	struct file *file_of(long fd) const
	{
		return files_lookup_fd_raw(get_current()->files, (unsigned int)fd);
	}
	// Whether the descriptors in use are exactly those of mask (descriptors 0 to 63).
	unsigned long open_mask() const { return fdt()->open_fds[0]; }
	// The file count after every queued release ran, against the count at the start.
	long files_leaked()
	{
		settle();
		return nr_files_exact() - files_before;
	}
};

// Sets one resource limit of the task for a scope.
struct rlimit_scope {
	int which;
	struct rlimit old;
	rlimit_scope(int w, unsigned long cur) : which(w)
	{
		old = get_current()->signal->rlim[w];
		get_current()->signal->rlim[w].rlim_cur = cur;
	}
	~rlimit_scope() { get_current()->signal->rlim[which] = old; }
};

// The calling task catches SIGXFSZ for one scope (the start-up task would otherwise drop a
// signal it has no handler for), so that the size-limit signal can be seen pending; whatever
// the scope queued is taken back at its end.
struct xfsz_caught {
	unsigned long old;
	xfsz_caught()
	{
		old = get_current()->sighand->action[SIGXFSZ - 1].sa.sa_handler;
		get_current()->sighand->action[SIGXFSZ - 1].sa.sa_handler = 0x1000;
		take();
	}
	~xfsz_caught()
	{
		take();
		get_current()->sighand->action[SIGXFSZ - 1].sa.sa_handler = old;
	}
	// True when SIGXFSZ was pending; it no longer is.
	static bool take()
	{
		struct task_struct *me = get_current();
		sigset_t mask = {};
		sigaddset(&mask, SIGXFSZ);
		spin_lock_irq(&me->sighand->siglock);
		bool was = sigismember(&me->pending.signal, SIGXFSZ);
		flush_sigqueue_mask(&mask, &me->pending);
		recalc_sigpending();
		spin_unlock_irq(&me->sighand->siglock);
		return was;
	}
};

} // namespace file_fixture
