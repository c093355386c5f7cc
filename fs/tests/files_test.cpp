// Open file objects: the file-max limit and its message, the mode of access value 3, the
// release rules (never for a failed open, deferred for a kernel thread until a worker or
// flush_delayed_fput runs it), get_file on a dead count, and the lock-free lookup racing
// close and reuse of the object.
#include "file_fixture.h"
#include "lib/tests/log_watch.h"
#include <orvex/completion.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/kthread.h>

KTEST_SUITE(files, KTEST_LATE);

using namespace file_fixture;

namespace {

// Counts files that stand for a system with that many files open.
struct extra_files {
	long n;
	explicit extra_files(long k) : n(k) { percpu_counter_add(&nr_files, k); }
	~extra_files() { percpu_counter_add(&nr_files, -n); }
};

} // namespace

// At the limit an unprivileged opener gets -ENFILE, with one message per new high-water
// mark; a caller with CAP_SYS_ADMIN still opens.
KTEST(files, max_files_limit)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	KTEST_EXPECT_GE(t, get_max_files(), 8192ul);
	unsigned long old_max = files_stat.max_files;
	{
		extra_files extra(100000);
		// Well below the count: its quick reading may run ahead of the exact sum while
		// other processors hold closes they have not folded in yet.
		files_stat.max_files = (unsigned long)get_nr_files() / 2;

		struct cred *plain = prepare_creds();
		KTEST_ASSERT_TRUE(t, plain != nullptr);
		plain->cap_effective.val &= ~(1ULL << CAP_SYS_ADMIN);
		const struct cred *old = override_creds(plain);
		bool privileged = capable(CAP_SYS_ADMIN);
		log_watch log;
		long first = w.open("data", O_RDONLY), second = w.open("data", O_RDONLY);
		char msg[64];
		snprintf(msg, sizeof(msg), "VFS: file-max limit %lu reached", files_stat.max_files);
		if (!privileged) {
			KTEST_EXPECT_EQ(t, first, -ENFILE);
			KTEST_EXPECT_EQ(t, second, -ENFILE);
			KTEST_EXPECT_EQ(t, log.count(msg), 1);
			// A failed open gives its reserved descriptor back.
			KTEST_EXPECT_EQ(t, w.open_mask(), 0ul);
		}
		revert_creds(old);
		put_cred(plain);

		KTEST_EXPECT_TRUE(t, capable(CAP_SYS_ADMIN));
		long fd = w.open("data", O_RDONLY);
		KTEST_EXPECT_TRUE(t, fd >= 0);
		if (privileged)
			KTEST_EXPECT_EQ(t, log.count(msg), 0);
		files_stat.max_files = old_max;
		sys(NR_close_range, 0, ~0U, 0);
	}
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// The open flags' access mode decides the read and write bits; 3 gives neither.
KTEST(files, access_modes)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	static const struct {
		unsigned int flags;
		fmode_t mode;
	} rows[] = {
		{ O_RDONLY, FMODE_READ | FMODE_CAN_READ },
		{ O_WRONLY, FMODE_WRITE | FMODE_CAN_WRITE },
		{ O_RDWR, FMODE_READ | FMODE_WRITE | FMODE_CAN_READ | FMODE_CAN_WRITE },
		{ 3, 0 },
	};
	const fmode_t rw = FMODE_READ | FMODE_WRITE | FMODE_CAN_READ | FMODE_CAN_WRITE;
	for (const auto &r : rows) {
		long fd = w.open("data", r.flags);
		KTEST_ASSERT_TRUE(t, fd >= 0);
		struct file *f = w.file_of(fd);
		if ((f->f_mode & rw) != r.mode)
			ktest_fail(t, __FILE__, __LINE__, "flags %u: mode %#x", r.flags, f->f_mode);
		KTEST_EXPECT_TRUE(t, f->f_mode & FMODE_OPENED);
		KTEST_EXPECT_EQ(t, sys(NR_close, (unsigned long)fd), 0);
	}
	KTEST_EXPECT_EQ(t, fc.releases, 4);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// A failed open releases its file without the release operation; an object that was never
// opened is freed by the fput itself.
KTEST(files, failed_open_runs_no_release)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	KTEST_EXPECT_EQ(t, w.open("broken", O_RDONLY), -EIO);
	KTEST_EXPECT_EQ(t, w.open_mask(), 0ul);
	KTEST_EXPECT_EQ(t, nr_files_exact(), w.files_before);
	settle();
	KTEST_EXPECT_EQ(t, fc.releases, 0);
	struct file *f = alloc_empty_file(O_RDONLY, current_cred());
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, nr_files_exact(), w.files_before + 1);
	fput(f);
	KTEST_EXPECT_EQ(t, nr_files_exact(), w.files_before);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

namespace {

struct dropper {
	struct file *file;
	struct completion done;
};

int drop_last_ref(void *arg)
{
	dropper *d = (dropper *)arg;
	fput(d->file);
	complete(&d->done);
	return 0;
}

} // namespace

// The last reference dropped by a kernel thread: the release waits for the worker, and
// flush_delayed_fput runs it before it returns. A task's own last fput runs as its task work.
KTEST(files, deferred_release)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	long fd = w.open("data", O_RDONLY);
	KTEST_ASSERT_TRUE(t, fd >= 0);
	struct file *f = fget((unsigned int)fd);
	KTEST_ASSERT_TRUE(t, f != nullptr);
	KTEST_EXPECT_EQ(t, sys(NR_close, (unsigned long)fd), 0);
	KTEST_EXPECT_EQ(t, fc.releases, 0);
	dropper d = { f, {} };
	init_completion(&d.done);
	struct task_struct *k = kthread_run(drop_last_ref, &d, "fput_test");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	get_task_struct(k);
	wait_for_completion(&d.done);
	kthread_stop(k);
	put_task_struct(k);
	task_work_run();
	// Not task work: the delayed release runs in a worker, which may already have run.
	KTEST_EXPECT_LE(t, fc.releases, 1);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, fc.releases, 1);

	fd = w.open("data", O_RDONLY);
	f = fget((unsigned int)fd);
	sys(NR_close, (unsigned long)fd);
	fput(f);
	KTEST_EXPECT_EQ(t, fc.releases, 1);
	KTEST_EXPECT_TRUE(t, get_current()->task_works != nullptr);
	task_work_run();
	KTEST_EXPECT_EQ(t, fc.releases, 2);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// A count already at 0 is a use-after-free: warned about once, then the count goes on.
KTEST(files, get_file_from_zero)
{
	static struct file f;
	f = {};
	log_watch log;
	get_file(&f);
	KTEST_EXPECT_EQ(t, file_count(&f), 1);
	atomic_long_set(&f.f_count, 0);
	get_file(&f);
	KTEST_EXPECT_EQ(t, log.count("struct file::f_count incremented from zero; use-after-free condition present!"), 1);
}

namespace {

struct race {
	unsigned int fd;
	int iterations;
	int got, bad;
	struct files_struct *files;
	struct completion done;
};

// Looks the descriptor up over and over while the test closes and reopens it.
int race_reader(void *arg)
{
	race *r = (race *)arg;
	struct task_struct *me = get_current();
	task_lock(me);
	struct files_struct *own = me->files;
	me->files = r->files;
	task_unlock(me);
	for (int i = 0; i < r->iterations; i++) {
		struct file *f = fget(r->fd);
		if (!f)
			continue;
		r->got++;
		// Holding a reference: the file is installed and its release cannot have run.
		if (!(f->f_mode & FMODE_OPENED) || f->private_data != &live_tag)
			r->bad++;
		__fput_sync(f);
	}
	task_lock(me);
	me->files = own;
	task_unlock(me);
	complete(&r->done);
	return 0;
}

} // namespace

KTEST(files, rcu_lookup_races_close_and_reuse)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	struct files_struct *files = get_current()->files;
	atomic_inc(&files->count); // shared: lookups take references
	race r = { 0, 20000, 0, 0, files, {} };
	init_completion(&r.done);
	struct task_struct *k = kthread_run(race_reader, &r, "fget_race");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	get_task_struct(k);
	for (int i = 0; i < 20000; i++) {
		long fd = w.open("data", O_RDONLY);
		if (fd != 0) {
			ktest_fail(t, __FILE__, __LINE__, "open: %ld", fd);
			break;
		}
		sys(NR_close, 0);
		cond_resched();
	}
	wait_for_completion(&r.done);
	kthread_stop(k);
	put_task_struct(k);
	atomic_dec(&files->count);
	KTEST_EXPECT_EQ(t, r.bad, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// Files on a new unhashed dentry and clones of them: opened without the open method, released
// with the release; references taken from a slot refuse a dead count and a null slot.
KTEST(files, pseudo_clone_and_slot_refs)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	struct inode *inode = make_inode(w.tr.r->d_sb, S_IFREG | 0600);
	KTEST_ASSERT_TRUE(t, inode != nullptr);
	struct file *f = alloc_file_pseudo(inode, &w.tr.root->mnt, "[pseudo]", O_RDWR, &data_fops);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, f->f_mode & (FMODE_OPENED | FMODE_CAN_READ | FMODE_CAN_WRITE | FMODE_LSEEK),
			FMODE_OPENED | FMODE_CAN_READ | FMODE_CAN_WRITE | FMODE_LSEEK);
	KTEST_EXPECT_STREQ(t, (const char *)f->f_path.dentry->d_name.name, "[pseudo]");
	KTEST_EXPECT_TRUE(t, d_unhashed(f->f_path.dentry) && f->f_inode == inode);
	KTEST_EXPECT_EQ(t, fc.opens, 0);
	struct file *c = alloc_file_clone(f, O_RDONLY, &data_fops);
	KTEST_ASSERT_TRUE(t, !IS_ERR(c));
	KTEST_EXPECT_TRUE(t, c->f_path.dentry == f->f_path.dentry && c->f_mapping == f->f_mapping);
	KTEST_EXPECT_EQ(t, atomic_read(&inode->i_readcount), 1);

	struct file *slot = c;
	struct file *got = get_file_active(&slot);
	KTEST_EXPECT_TRUE(t, got == c && file_count(c) == 2);
	fput(got);
	slot = nullptr;
	KTEST_EXPECT_TRUE(t, get_file_active(&slot) == nullptr);
	KTEST_EXPECT_TRUE(t, get_file_rcu(&slot) == nullptr);
	static struct file dead;
	dead = {};
	slot = &dead; // a count of 0: being released
	KTEST_EXPECT_TRUE(t, get_file_active(&slot) == nullptr);
	KTEST_EXPECT_EQ(t, file_count(&dead), 0);

	__fput_sync(c);
	__fput_sync(f);
	KTEST_EXPECT_EQ(t, fc.releases, 2);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}
