// Memory advice and msync in a test address space the test task takes as its own: the
// argument rules, dropping and lazily freeing pages, the fork advice seen from a child,
// advice on another process through a pidfd, sealing, and msync over holes and locked
// memory.
#include "mm/tests/vm_fork_fixture.h"
#include <orvex/cred.h>
#include <orvex/file.h>
#include <orvex/pid.h>
#include <orvex/uio.h>
#include "fs/pidfs.h"

KTEST_SUITE(vm_madvise, KTEST_LATE);

extern "C" {
long __do_sys_madvise(unsigned long start, size_t len, int behavior);
long __do_sys_process_madvise(int pidfd, const struct iovec *vec, size_t vlen, int behavior,
			      unsigned int flags);
long __do_sys_msync(unsigned long start, size_t len, int flags);
long __do_sys_mlock(unsigned long start, size_t len);
long __do_sys_munlock(unsigned long start, size_t len);
long __do_sys_mseal(unsigned long start, size_t len, unsigned long flags);
}

namespace {

bool mapped(unsigned long r) { return r < (unsigned long)-4095L; }
constexpr int CAP_SYS_NICE = 23;

struct fork_seen {
	unsigned long wipe, dontfork, keep;
	int got_wipe, got_dontfork, got_keep;
};

void fork_seen_step(fork_child *c, int n)
{
	auto *s = static_cast<fork_seen *>(c->arg);
	if (n == 0) {
		s->got_wipe = get_ubyte(s->wipe);
		s->got_dontfork = get_ubyte(s->dontfork);
		s->got_keep = get_ubyte(s->keep);
	}
}

// A pidfd of the task, installed in the caller's table: the descriptor, or a negative errno.
int open_pidfd(struct task_struct *tsk)
{
	int fd = get_unused_fd_flags(0);
	if (fd < 0)
		return fd;
	struct pid *pid = get_task_pid(tsk, PIDTYPE_TGID);
	struct file *file = pidfs_alloc_file(pid, 0);
	put_pid(pid);
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(file);
	}
	fd_install((unsigned int)fd, file);
	return fd;
}

struct fsync_record {
	int calls;
	loff_t start, end;
} fsyncs;

int record_fsync(struct file *, loff_t start, loff_t end, int)
{
	fsyncs.calls++;
	fsyncs.start = start;
	fsyncs.end = end;
	return 0;
}

} // namespace

// The argument rules and the advice that drops pages: holes are reported after the mapped
// parts are done; locked memory keeps its pages unless the advice says locked too.
KTEST(vm_madvise, dontneed)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long a = env.anon(0, 3);
	unsigned long l = env.anon(0, 1);
	KTEST_ASSERT_TRUE(t, mapped(a) && mapped(l));
	static const struct {
		const char *what;
		unsigned long off;
		size_t len;
		int advice;
		long expect;
	} rows[] = {
		{ "advice 5", 0, PAGE_SIZE, 5, -EINVAL },
		{ "advice 6", 0, PAGE_SIZE, 6, -EINVAL },
		{ "advice 7", 0, PAGE_SIZE, 7, -EINVAL },
		{ "advice 26", 0, PAGE_SIZE, 26, -EINVAL },
		{ "length 0", 0, 0, MADV_DONTNEED, 0 },
		{ "unaligned start", 1, PAGE_SIZE, MADV_DONTNEED, -EINVAL },
		{ "length rounding to 0", 0, (size_t)-1, MADV_DONTNEED, -EINVAL },
	};
	for (const auto &r : rows) {
		long got = __do_sys_madvise(a + r.off, r.len, r.advice);
		if (got != r.expect)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", r.what, got, r.expect);
	}

	put_ubyte(a, 1);
	put_ubyte(a + 2 * PAGE_SIZE, 3);
	KTEST_ASSERT_EQ(t, env.unmap(a + PAGE_SIZE, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, __do_sys_madvise(a, 3 * PAGE_SIZE, MADV_DONTNEED), (long)-ENOMEM);
	KTEST_EXPECT_EQ(t, get_ubyte(a), 0);
	KTEST_EXPECT_EQ(t, get_ubyte(a + 2 * PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, get_mm_counter(env.mm, MM_ANONPAGES), 0L);

	put_ubyte(l, 7);
	KTEST_ASSERT_EQ(t, __do_sys_mlock(l, PAGE_SIZE), 0L);
	KTEST_EXPECT_EQ(t, __do_sys_madvise(l, PAGE_SIZE, MADV_DONTNEED), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, get_ubyte(l), 7);
	KTEST_EXPECT_EQ(t, __do_sys_madvise(l, PAGE_SIZE, MADV_DONTNEED_LOCKED), 0L);
	KTEST_EXPECT_EQ(t, get_ubyte(l), 0);
	KTEST_EXPECT_EQ(t, __do_sys_munlock(l, PAGE_SIZE), 0L);
}

// Lazy free: refused on file mappings; the old data reads back while nothing reclaims it,
// and a write keeps the page.
KTEST(vm_madvise, free)
{
	mmap_file f(FMODE_READ | FMODE_WRITE);
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long a = env.anon(0, 2);
	unsigned long fm = env.map(0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE, &f.file);
	KTEST_ASSERT_TRUE(t, mapped(a) && mapped(fm));
	KTEST_EXPECT_EQ(t, __do_sys_madvise(fm, PAGE_SIZE, MADV_FREE), (long)-EINVAL);

	put_ubyte(a, 0x11);
	put_ubyte(a + PAGE_SIZE, 0x22);
	struct page *p0 = user_page(env.mm, a);
	KTEST_EXPECT_EQ(t, __do_sys_madvise(a, 2 * PAGE_SIZE, MADV_FREE), 0L);
	KTEST_EXPECT_FALSE(t, pte_dirty(user_pte(env.mm, a)));
	KTEST_EXPECT_FALSE(t, folio_test_dirty(page_folio(p0)));
	KTEST_EXPECT_EQ(t, get_ubyte(a), 0x11);
	KTEST_EXPECT_EQ(t, get_ubyte(a + PAGE_SIZE), 0x22);
	KTEST_EXPECT_TRUE(t, put_ubyte(a, 0x33));
	KTEST_EXPECT_TRUE(t, user_page(env.mm, a) == p0);
	KTEST_EXPECT_TRUE(t, pte_dirty(user_pte(env.mm, a)));
	KTEST_EXPECT_EQ(t, get_ubyte(a), 0x33);
}

// The fork advice as a child sees it: wiped private memory reads zeroes, a range left out
// is not mapped, a range kept reads the parent's bytes; wiping is refused on shared and
// file mappings.
KTEST(vm_madvise, fork_advice)
{
	mmap_file f(FMODE_READ | FMODE_WRITE);
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	fork_seen s = {};
	s.wipe = env.anon(0, 1);
	s.dontfork = env.anon(0, 1);
	s.keep = env.anon(0, 1);
	// Shared anonymous memory needs shared memory files, not built yet: a shared file
	// mapping stands for the shared row.
	unsigned long shared = env.map(0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, &f.file);
	unsigned long fm = env.map(0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE, &f.file);
	KTEST_ASSERT_TRUE(t, mapped(s.wipe) && mapped(s.dontfork) && mapped(s.keep));
	KTEST_ASSERT_TRUE(t, mapped(fm) && mapped(shared));
	KTEST_EXPECT_EQ(t, __do_sys_madvise(shared, PAGE_SIZE, MADV_WIPEONFORK), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_madvise(fm, PAGE_SIZE, MADV_WIPEONFORK), (long)-EINVAL);

	put_ubyte(s.wipe, 1);
	put_ubyte(s.dontfork, 2);
	put_ubyte(s.keep, 3);
	KTEST_EXPECT_EQ(t, __do_sys_madvise(s.wipe, PAGE_SIZE, MADV_WIPEONFORK), 0L);
	KTEST_EXPECT_EQ(t, __do_sys_madvise(s.dontfork, PAGE_SIZE, MADV_DONTFORK), 0L);
	fork_child c;
	c.step = fork_seen_step;
	c.arg = &s;
	KTEST_ASSERT_TRUE(t, c.start());
	KTEST_EXPECT_EQ(t, c.finish(), 0);
	KTEST_EXPECT_EQ(t, s.got_wipe, 0);
	KTEST_EXPECT_EQ(t, s.got_dontfork, -1);
	KTEST_EXPECT_EQ(t, s.got_keep, 3);
	KTEST_EXPECT_EQ(t, get_ubyte(s.wipe), 1);
}

// Advice through a pidfd: only the four remote advices, another process only with the
// scheduling privilege, and a failing second range ends the call with the first's length.
KTEST(vm_madvise, process_madvise)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long a = env.anon(0, 4);
	unsigned long iovs = env.anon(0, 1);
	KTEST_ASSERT_TRUE(t, mapped(a) && mapped(iovs));
	KTEST_ASSERT_EQ(t, env.unmap(a + PAGE_SIZE, PAGE_SIZE), 0);
	struct iovec v[3] = {
		{ (void *)a, PAGE_SIZE },
		{ (void *)(a + PAGE_SIZE), PAGE_SIZE },
		{ (void *)(a + 2 * PAGE_SIZE), 2 * PAGE_SIZE },
	};
	KTEST_ASSERT_EQ(t, copy_to_user(user_ptr<void>(iovs), v, sizeof(v)), 0UL);
	auto uv = reinterpret_cast<const struct iovec *>(iovs);

	int self = open_pidfd(get_current());
	KTEST_ASSERT_TRUE(t, self >= 0);
	KTEST_EXPECT_EQ(t, __do_sys_process_madvise(self, uv, 1, MADV_DONTNEED, 0), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_process_madvise(self, uv, 1, MADV_WILLNEED, 1), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_process_madvise(self, uv, 1, MADV_COLD, 0), (long)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, __do_sys_process_madvise(self, uv, 3, MADV_WILLNEED, 0), (long)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, __do_sys_process_madvise(self, uv + 2, 1, MADV_PAGEOUT, 0),
			(long)(2 * PAGE_SIZE));
	close_fd((unsigned int)self);

	fork_child c;
	c.step = [](fork_child *, int) {};
	KTEST_ASSERT_TRUE(t, c.start());
	struct task_struct *tsk = find_get_task_by_vpid(c.pid);
	KTEST_ASSERT_TRUE(t, tsk != nullptr);
	int other = open_pidfd(tsk);
	put_task_struct(tsk);
	KTEST_ASSERT_TRUE(t, other >= 0);
	KTEST_EXPECT_EQ(t, __do_sys_process_madvise(other, uv, 1, MADV_WILLNEED, 0), (long)PAGE_SIZE);
	{
		struct cred *saved = prepare_creds();
		struct cred *n = prepare_creds();
		n->cap_effective.val &= ~(1ULL << CAP_SYS_NICE);
		commit_creds(n);
		long got = __do_sys_process_madvise(other, uv, 1, MADV_WILLNEED, 0);
		commit_creds(saved);
		KTEST_EXPECT_EQ(t, got, (long)-EPERM);
	}
	close_fd((unsigned int)other);
	KTEST_EXPECT_EQ(t, c.finish(), 0);
}

// Discarding advice on sealed read-only private anonymous memory is refused; the same
// advice on a sealed writable range is not.
KTEST(vm_madvise, sealed)
{
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long ro = env.anon(0, 1, PROT_READ);
	unsigned long rw = env.anon(0, 1);
	KTEST_ASSERT_TRUE(t, mapped(ro) && mapped(rw));
	KTEST_ASSERT_EQ(t, __do_sys_mseal(ro, PAGE_SIZE, 0), 0L);
	KTEST_ASSERT_EQ(t, __do_sys_mseal(rw, PAGE_SIZE, 0), 0L);
	KTEST_EXPECT_EQ(t, __do_sys_madvise(ro, PAGE_SIZE, MADV_DONTNEED), (long)-EPERM);
	KTEST_EXPECT_EQ(t, __do_sys_madvise(ro, PAGE_SIZE, MADV_WILLNEED), 0L);
	KTEST_EXPECT_EQ(t, __do_sys_madvise(rw, PAGE_SIZE, MADV_DONTNEED), 0L);
}

// msync: an asynchronous request over a hole fails at once; a synchronous one writes the
// shared file part back and then reports the hole; invalidating locked memory is busy.
KTEST(vm_madvise, msync)
{
	mmap_file f(FMODE_READ | FMODE_WRITE);
	f.fops.fsync = record_fsync;
	fsyncs = {};
	mmap_env env;
	KTEST_ASSERT_TRUE(t, env.create());
	unsigned long a = env.map(0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, &f.file, 0);
	unsigned long l = env.anon(0, 1);
	KTEST_ASSERT_TRUE(t, mapped(a) && mapped(l));
	KTEST_ASSERT_EQ(t, env.unmap(a, PAGE_SIZE), 0);
	put_ubyte(a + PAGE_SIZE, 1);

	static const struct {
		const char *what;
		unsigned long off;
		size_t len;
		int flags;
		long expect;
		int fsync_calls;
	} rows[] = {
		{ "unknown flag", PAGE_SIZE, PAGE_SIZE, 8, -EINVAL, 0 },
		{ "async and sync", PAGE_SIZE, PAGE_SIZE, MS_ASYNC | MS_SYNC, -EINVAL, 0 },
		{ "unaligned", PAGE_SIZE + 1, PAGE_SIZE, MS_SYNC, -EINVAL, 0 },
		{ "empty", PAGE_SIZE, 0, MS_SYNC, 0, 0 },
		{ "async over the hole", 0, 4 * PAGE_SIZE, MS_ASYNC, -ENOMEM, 0 },
		{ "sync over the hole", 0, 4 * PAGE_SIZE, MS_SYNC, -ENOMEM, 1 },
		{ "sync of the mapping", PAGE_SIZE, 3 * PAGE_SIZE, MS_SYNC, 0, 1 },
	};
	for (const auto &r : rows) {
		fsyncs.calls = 0;
		long got = __do_sys_msync(a + r.off, r.len, r.flags);
		if (got != r.expect || fsyncs.calls != r.fsync_calls)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld and %d write-backs, expected %ld and %d",
				   r.what, got, fsyncs.calls, r.expect, r.fsync_calls);
	}
	// The file range of the mapped part: pages 1 to 3 of the file.
	KTEST_EXPECT_EQ(t, fsyncs.start, (loff_t)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, fsyncs.end, (loff_t)(4 * PAGE_SIZE - 1));

	KTEST_ASSERT_EQ(t, __do_sys_mlock(l, PAGE_SIZE), 0L);
	KTEST_EXPECT_EQ(t, __do_sys_msync(l, PAGE_SIZE, MS_INVALIDATE), (long)-EBUSY);
	KTEST_EXPECT_EQ(t, __do_sys_msync(l, PAGE_SIZE, MS_ASYNC), 0L);
	KTEST_EXPECT_EQ(t, __do_sys_munlock(l, PAGE_SIZE), 0L);
	KTEST_EXPECT_EQ(t, env.unmap(a + PAGE_SIZE, 3 * PAGE_SIZE), 0);
}
