// Epoll through the system-call table: level, edge and one-shot delivery over a pipe, the
// self, loop and depth checks, the exclusive rules, targets without poll, maxevents bounds,
// fairness across waits, watches that outlive a closed duplicate and go with the last
// reference (also against a concurrent delete), nesting, fdinfo, and the watch count.
#include "event_fixture.h"
#include <orvex/errno.h>
#include <orvex/eventpoll.h>
#include <orvex/sched/user.h>
#include <orvex/percpu_counter.h>
#include <orvex/rcupdate.h>
#include "mm/slab.h"

KTEST_SUITE(epoll, KTEST_LATE);

using namespace event_fixture;

namespace {

constexpr unsigned int NR_epoll_create = 213, NR_epoll_wait = 232, NR_epoll_ctl = 233,
		       NR_epoll_pwait = 281, NR_epoll_create1 = 291, NR_epoll_pwait2 = 441;

s64 watches() { return percpu_counter_sum(&current_cred()->user->epoll_watches); }

long ctl(world &w, long epfd, int op, long fd, u32 events, u64 data = 0)
{
	auto *ev = (struct epoll_event *)w.kbuf(3072);
	*ev = { events, data };
	return sys(NR_epoll_ctl, (unsigned long)epfd, (unsigned long)op, (unsigned long)fd, w.buf(3072));
}

long wait(world &w, long epfd, int maxevents, int timeout = 0)
{
	return sys(NR_epoll_wait, (unsigned long)epfd, w.buf(), (unsigned long)maxevents, (unsigned long)(long)timeout);
}

struct epoll_event *events(world &w) { return (struct epoll_event *)w.kbuf(); }

// The epoll caches by name; a cache merged into another one is not found under its own.
struct kmem_cache *cache_named(const char *name)
{
	struct kmem_cache *s, *found = nullptr;
	mutex_lock(&slab_mutex);
	list_for_each_entry(s, &slab_caches, list)
		if (!strcmp(s->name, name))
			found = s;
	mutex_unlock(&slab_mutex);
	return found;
}

// The objects allocated from the cache: once every processor's slabs are back on the node
// lists, all of its objects less the free ones of the partial slabs.
long objects_in_use(struct kmem_cache *s)
{
	kmem_cache_shrink(s);
	long n = 0;
	int node;
	struct kmem_cache_node *kn;
	for_each_kmem_cache_node(s, node, kn) {
		spin_irqsave_guard guard(&kn->list_lock);
		n += atomic_long_read(&kn->total_objects) - (long)count_partial_free_approx(kn);
	}
	return n;
}

constexpr const char *EPOLL_CACHES[] = { "eventpoll_epi", "eventpoll_pwq", "ep_head" };

} // namespace

// Level-triggered items are reported while ready, edge-triggered ones only after a new
// wake-up, one-shot ones once until modified.
KTEST(epoll, trigger_modes)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	static const struct {
		const char *name;
		u32 mode;
		long again, after_write, after_mod;
	} rows[] = {
		{ "level", 0, 1, 1, 1 },
		{ "edge", EPOLLET, 0, 1, 1 },
		{ "oneshot", EPOLLONESHOT, 0, 0, 1 },
	};
	s64 base = watches();
	for (const auto &r : rows) {
		long ep = sys(NR_epoll_create1, 0);
		pipe_ends p;
		KTEST_ASSERT_TRUE(t, ep >= 0 && make_pipe(w, p) == 0);
		KTEST_EXPECT_EQ(t, kwrite(p.w, "a", 1), 1L);
		KTEST_EXPECT_EQ(t, ctl(w, ep, EPOLL_CTL_ADD, p.fd[0], EPOLLIN | r.mode, 0x1234), 0L);
		long first = wait(w, ep, 4);
		bool data_ok = first == 1 && events(w)[0].data == 0x1234 && events(w)[0].events == EPOLLIN;
		long again = wait(w, ep, 4);
		KTEST_EXPECT_EQ(t, kwrite(p.w, "b", 1), 1L);
		long after_write = wait(w, ep, 4);
		KTEST_EXPECT_EQ(t, ctl(w, ep, EPOLL_CTL_MOD, p.fd[0], EPOLLIN | r.mode, 0x1234), 0L);
		long after_mod = wait(w, ep, 4);
		if (!data_ok || again != r.again || after_write != r.after_write || after_mod != r.after_mod)
			ktest_fail(t, __FILE__, __LINE__, "%s: first %ld again %ld after write %ld after mod %ld", r.name,
				   first, again, after_write, after_mod);
		KTEST_EXPECT_EQ(t, ctl(w, ep, EPOLL_CTL_DEL, p.fd[0], 0), 0L);
		KTEST_EXPECT_EQ(t, ctl(w, ep, EPOLL_CTL_DEL, p.fd[0], 0), (long)-ENOENT);
		sys(NR_close, (unsigned long)ep);
		sys(NR_close, (unsigned long)p.fd[0]);
		sys(NR_close, (unsigned long)p.fd[1]);
	}
	KTEST_EXPECT_EQ(t, watches(), base);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// An instance in itself, A in B then B in A, and chains of five and six instances.
KTEST(epoll, loops_and_depth)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	s64 base = watches();
	long e[6];
	for (long &x : e) {
		x = sys(NR_epoll_create, 1);
		KTEST_ASSERT_TRUE(t, x >= 0);
	}
	KTEST_EXPECT_EQ(t, ctl(w, e[0], EPOLL_CTL_ADD, e[0], EPOLLIN), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, ctl(w, e[0], EPOLL_CTL_ADD, e[1], EPOLLIN), 0L);
	KTEST_EXPECT_EQ(t, ctl(w, e[1], EPOLL_CTL_ADD, e[0], EPOLLIN), (long)-ELOOP);
	// e[0] watches e[1] watches ... e[4]: five instances in a chain.
	for (int i = 1; i < 4; i++)
		KTEST_EXPECT_EQ(t, ctl(w, e[i], EPOLL_CTL_ADD, e[i + 1], EPOLLIN), 0L);
	KTEST_EXPECT_EQ(t, ctl(w, e[4], EPOLL_CTL_ADD, e[5], EPOLLIN), (long)-ELOOP);
	// A pipe at the bottom wakes the whole chain.
	pipe_ends p;
	KTEST_ASSERT_EQ(t, make_pipe(w, p), 0);
	KTEST_EXPECT_EQ(t, ctl(w, e[4], EPOLL_CTL_ADD, p.fd[0], EPOLLIN), 0L);
	KTEST_EXPECT_EQ(t, wait(w, e[0], 4), 0L);
	KTEST_EXPECT_EQ(t, kwrite(p.w, "x", 1), 1L);
	KTEST_EXPECT_EQ(t, wait(w, e[0], 4), 1L);
	KTEST_EXPECT_EQ(t, events(w)[0].events, EPOLLIN);
	KTEST_EXPECT_EQ(t, sys(NR_epoll_create, 0), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, sys(NR_epoll_create1, 1), (long)-EINVAL);
	for (long x : e)
		sys(NR_close, (unsigned long)x);
	sys(NR_close, (unsigned long)p.fd[0]);
	sys(NR_close, (unsigned long)p.fd[1]);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
	KTEST_EXPECT_EQ(t, watches(), base);
}

// Wake-up paths: a pipe under a chain of four instances (A to D), and instances on top of
// D, each one more path of depth four to the pipe. Ten such paths are allowed; the
// eleventh add is refused and leaves nothing behind.
KTEST(epoll, wakeup_path_limits)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	s64 base = watches();
	pipe_ends p;
	KTEST_ASSERT_EQ(t, make_pipe(w, p), 0);
	long chain[4], top[11];
	for (long &x : chain) {
		x = sys(NR_epoll_create1, 0);
		KTEST_ASSERT_TRUE(t, x >= 0);
	}
	KTEST_EXPECT_EQ(t, ctl(w, chain[0], EPOLL_CTL_ADD, p.fd[0], EPOLLIN), 0L);
	for (int i = 1; i < 4; i++)
		KTEST_EXPECT_EQ(t, ctl(w, chain[i], EPOLL_CTL_ADD, chain[i - 1], EPOLLIN), 0L);
	for (int i = 0; i < 11; i++) {
		top[i] = sys(NR_epoll_create1, 0);
		KTEST_ASSERT_TRUE(t, top[i] >= 0);
		long r = ctl(w, top[i], EPOLL_CTL_ADD, chain[3], EPOLLIN);
		if (r != (i < 10 ? 0L : (long)-EINVAL))
			ktest_fail(t, __FILE__, __LINE__, "path %d: %ld", i + 1, r);
	}
	KTEST_EXPECT_EQ(t, watches(), base + 4 + 10);
	// The refused item is gone: deleting it finds nothing; the pipe still wakes the top.
	KTEST_EXPECT_EQ(t, ctl(w, top[10], EPOLL_CTL_DEL, chain[3], 0), (long)-ENOENT);
	KTEST_EXPECT_EQ(t, kwrite(p.w, "x", 1), 1L);
	KTEST_EXPECT_EQ(t, wait(w, top[9], 4), 1L);
	for (long x : top)
		sys(NR_close, (unsigned long)x);
	for (long x : chain)
		sys(NR_close, (unsigned long)x);
	sys(NR_close, (unsigned long)p.fd[0]);
	sys(NR_close, (unsigned long)p.fd[1]);
	settle();
	KTEST_EXPECT_EQ(t, watches(), base);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// The exclusive rules, a target without poll, unknown operations, and maxevents bounds.
KTEST(epoll, control_errors)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	ramfs_files rf;
	KTEST_ASSERT_TRUE(t, rf.ok);
	s64 base = watches();
	long ep = sys(NR_epoll_create1, EPOLL_CLOEXEC);
	long ep2 = sys(NR_epoll_create1, 0);
	pipe_ends p;
	KTEST_ASSERT_TRUE(t, ep >= 0 && ep2 >= 0 && make_pipe(w, p) == 0);
	long reg = rf.create("plain", O_RDWR);
	KTEST_ASSERT_TRUE(t, reg >= 0);

	static const struct {
		int op;
		int target; // 0: the pipe's reader, 1: another instance, 2: a ramfs file, 3: closed
		u32 events;
		long ret;
	} rows[] = {
		{ EPOLL_CTL_ADD, 0, EPOLLIN | EPOLLEXCLUSIVE | EPOLLONESHOT, -EINVAL },
		{ EPOLL_CTL_ADD, 0, EPOLLIN | EPOLLEXCLUSIVE | EPOLLPRI, -EINVAL },
		{ EPOLL_CTL_ADD, 0, EPOLLIN | EPOLLEXCLUSIVE | EPOLLRDHUP, -EINVAL },
		{ EPOLL_CTL_ADD, 1, EPOLLIN | EPOLLEXCLUSIVE, -EINVAL },
		{ EPOLL_CTL_MOD, 0, EPOLLIN | EPOLLEXCLUSIVE, -EINVAL },
		{ EPOLL_CTL_ADD, 2, EPOLLIN, -EPERM },
		{ EPOLL_CTL_ADD, 3, EPOLLIN, -EBADF },
		{ EPOLL_CTL_MOD, 0, EPOLLIN, -ENOENT },
		{ 4, 0, EPOLLIN, -EINVAL },
		{ EPOLL_CTL_ADD, 0, EPOLLIN | EPOLLEXCLUSIVE | EPOLLWAKEUP, 0 },
		{ EPOLL_CTL_ADD, 0, EPOLLIN, -EEXIST },
		{ EPOLL_CTL_MOD, 0, EPOLLIN, -EINVAL }, // added exclusive: never modified
	};
	const long targets[] = { p.fd[0], ep2, reg, 50 };
	for (const auto &r : rows) {
		long got = ctl(w, ep, r.op, targets[r.target], r.events);
		if (got != r.ret)
			ktest_fail(t, __FILE__, __LINE__, "op %d target %d events %#x: %ld, expected %ld", r.op, r.target,
				   r.events, got, r.ret);
	}
	// Not an epoll file.
	KTEST_EXPECT_EQ(t, ctl(w, p.fd[1], EPOLL_CTL_ADD, p.fd[0], EPOLLIN), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, sys(NR_epoll_ctl, (unsigned long)ep, EPOLL_CTL_DEL, (unsigned long)p.fd[0], 0), 0L);
	KTEST_EXPECT_EQ(t, wait(w, ep, 0), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, wait(w, ep, 178956971), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, wait(w, p.fd[0], 1), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, wait(w, 55, 1), (long)-EBADF);
	// The pwait forms: a wrong set size, a bad time, a zero time that returns at once.
	*(unsigned long *)w.kbuf(2048) = 0;
	KTEST_EXPECT_EQ(t, sys6(NR_epoll_pwait, (unsigned long)ep, w.buf(), 1, 0, w.buf(2048), 16), (long)-EINVAL);
	auto *ts = (s64 *)w.kbuf(2560);
	ts[0] = 0;
	ts[1] = 1000000000;
	KTEST_EXPECT_EQ(t, sys6(NR_epoll_pwait2, (unsigned long)ep, w.buf(), 1, w.buf(2560), 0, 8), (long)-EINVAL);
	ts[1] = 0;
	KTEST_EXPECT_EQ(t, sys6(NR_epoll_pwait2, (unsigned long)ep, w.buf(), 1, w.buf(2560), 0, 8), 0L);
	KTEST_EXPECT_TRUE(t, get_close_on_exec((unsigned int)ep));

	sys(NR_close, (unsigned long)ep);
	sys(NR_close, (unsigned long)ep2);
	sys(NR_close, (unsigned long)reg);
	sys(NR_close, (unsigned long)p.fd[0]);
	sys(NR_close, (unsigned long)p.fd[1]);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
	KTEST_EXPECT_EQ(t, watches(), base);
}

// With more ready items than maxevents, the ones left over come first in the next wait.
KTEST(epoll, overflow_goes_first)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	long ep = sys(NR_epoll_create1, 0);
	pipe_ends p[3];
	for (int i = 0; i < 3; i++) {
		KTEST_ASSERT_EQ(t, make_pipe(w, p[i]), 0);
		KTEST_EXPECT_EQ(t, kwrite(p[i].w, "x", 1), 1L);
		KTEST_EXPECT_EQ(t, ctl(w, ep, EPOLL_CTL_ADD, p[i].fd[0], EPOLLIN, (u64)i), 0L);
	}
	KTEST_EXPECT_EQ(t, wait(w, ep, 2), 2L);
	u64 seen = (1ULL << events(w)[0].data) | (1ULL << events(w)[1].data);
	KTEST_EXPECT_EQ(t, wait(w, ep, 1), 1L);
	KTEST_EXPECT_EQ(t, seen | (1ULL << events(w)[0].data), 7ULL);
	sys(NR_close, (unsigned long)ep);
	for (auto &x : p) {
		sys(NR_close, (unsigned long)x.fd[0]);
		sys(NR_close, (unsigned long)x.fd[1]);
	}
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// A watch stays while a duplicate of its descriptor keeps the file open and goes, exactly
// once, with the last reference.
KTEST(epoll, watch_lives_with_file)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	s64 base = watches();
	long ep = sys(NR_epoll_create1, 0);
	pipe_ends p;
	KTEST_ASSERT_TRUE(t, ep >= 0 && make_pipe(w, p) == 0);
	KTEST_EXPECT_EQ(t, ctl(w, ep, EPOLL_CTL_ADD, p.fd[0], EPOLLIN, 7), 0L);
	KTEST_EXPECT_EQ(t, watches(), base + 1);
	long dup = sys(NR_dup, (unsigned long)p.fd[0]);
	KTEST_ASSERT_TRUE(t, dup >= 0);
	sys(NR_close, (unsigned long)p.fd[0]);
	settle();
	KTEST_EXPECT_EQ(t, kwrite(p.w, "x", 1), 1L);
	KTEST_EXPECT_EQ(t, wait(w, ep, 4), 1L);
	KTEST_EXPECT_EQ(t, events(w)[0].data, 7ULL);
	KTEST_EXPECT_EQ(t, watches(), base + 1);
	sys(NR_close, (unsigned long)dup);
	settle();
	KTEST_EXPECT_EQ(t, watches(), base);
	KTEST_EXPECT_EQ(t, wait(w, ep, 4), 0L);
	sys(NR_close, (unsigned long)ep);
	sys(NR_close, (unsigned long)p.fd[1]);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

namespace {

struct race {
	struct files_struct *table;
	long fd;
	long result;
};

// Closes the descriptor in the test's table from another processor.
int close_in_table(void *arg)
{
	auto *r = static_cast<race *>(arg);
	use_table ut(r->table);
	r->result = sys(NR_close, (unsigned long)r->fd);
	return 0;
}
int idle(void *) { return 0; }

struct waker {
	struct task_struct *waiter;
	struct file *w;
};

// Writes one byte once the waiter sleeps.
int write_when_asleep(void *arg)
{
	auto *k = static_cast<waker *>(arg);
	for (long i = 0; i < (1L << 24) && !(READ_ONCE(k->waiter->__state) & TASK_INTERRUPTIBLE); i++)
		cond_resched();
	return kwrite(k->w, "x", 1) == 1 ? 0 : -EIO;
}

} // namespace

// The last close of a watched file against a concurrent EPOLL_CTL_DEL, and the close of
// the instance against the release of its target: each watch goes exactly once.
KTEST(epoll, removal_races)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	s64 base = watches();
	for (int round = 0; round < 40; round++) {
		long ep = sys(NR_epoll_create1, 0);
		pipe_ends p;
		KTEST_ASSERT_TRUE(t, ep >= 0 && make_pipe(w, p) == 0);
		KTEST_ASSERT_EQ(t, ctl(w, ep, EPOLL_CTL_ADD, p.fd[0], EPOLLIN), 0L);
		race r = { get_current()->files, p.fd[0], 1 };
		vfs_threads::worker wk[2];
		vfs_threads::setup(&wk[0], idle, nullptr);
		vfs_threads::setup(&wk[1], close_in_table, &r);
		KTEST_ASSERT_TRUE(t, vfs_threads::start(wk, 2));
		long del = sys(NR_epoll_ctl, (unsigned long)ep, EPOLL_CTL_DEL, (unsigned long)p.fd[0], 0);
		vfs_threads::finish(wk, 2);
		settle();
		if (!(del == 0 || del == -EBADF || del == -ENOENT) || r.result != 0)
			ktest_fail(t, __FILE__, __LINE__, "round %d: del %ld close %ld", round, del, r.result);
		KTEST_EXPECT_EQ(t, watches(), base);

		// The instance closed while the target's last reference goes elsewhere.
		pipe_ends q;
		KTEST_ASSERT_EQ(t, make_pipe(w, q), 0);
		KTEST_ASSERT_EQ(t, ctl(w, ep, EPOLL_CTL_ADD, q.fd[0], EPOLLIN), 0L);
		race r2 = { get_current()->files, q.fd[0], 1 };
		vfs_threads::setup(&wk[0], idle, nullptr);
		vfs_threads::setup(&wk[1], close_in_table, &r2);
		KTEST_ASSERT_TRUE(t, vfs_threads::start(wk, 2));
		sys(NR_close, (unsigned long)ep);
		vfs_threads::finish(wk, 2);
		settle();
		KTEST_EXPECT_EQ(t, watches(), base);
		sys(NR_close, (unsigned long)p.fd[1]);
		sys(NR_close, (unsigned long)q.fd[1]);
	}
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// One line per watch in tree order, in the fixed layout.
KTEST(epoll, fdinfo)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	long ep = sys(NR_epoll_create1, 0);
	pipe_ends p;
	KTEST_ASSERT_TRUE(t, ep >= 0 && make_pipe(w, p) == 0);
	KTEST_EXPECT_EQ(t, ctl(w, ep, EPOLL_CTL_ADD, p.fd[0], EPOLLIN, 0xabcdef), 0L);
	struct inode *inode = file_inode(p.r);
	char expect[160];
	snprintf(expect, sizeof(expect), "tfd: %8d events: %8x data: %16llx  pos:%lli ino:%lx sdev:%x\n", p.fd[0],
		 EPOLLIN | EPOLLERR | EPOLLHUP, 0xabcdefULL, 0LL, inode->i_ino, inode->i_sb->s_dev);
	fdinfo_text info(w.file_of(ep));
	KTEST_EXPECT_STREQ(t, info.text, expect);
	sys(NR_close, (unsigned long)ep);
	sys(NR_close, (unsigned long)p.fd[0]);
	sys(NR_close, (unsigned long)p.fd[1]);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// A waiter blocked with no limit is woken by a writer on another processor.
KTEST(epoll, blocking_wait)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	long ep = sys(NR_epoll_create1, 0);
	pipe_ends p;
	KTEST_ASSERT_TRUE(t, ep >= 0 && make_pipe(w, p) == 0);
	KTEST_EXPECT_EQ(t, ctl(w, ep, EPOLL_CTL_ADD, p.fd[0], EPOLLIN, 5), 0L);
	waker k = { get_current(), p.w };
	vfs_threads::worker wk[2];
	vfs_threads::setup(&wk[0], idle, nullptr);
	vfs_threads::setup(&wk[1], write_when_asleep, &k);
	KTEST_ASSERT_TRUE(t, vfs_threads::start(wk, 2));
	long r = wait(w, ep, 1, -1);
	vfs_threads::finish(wk, 2);
	KTEST_EXPECT_EQ(t, r, 1L);
	KTEST_EXPECT_EQ(t, events(w)[0].data, 5ULL);
	sys(NR_close, (unsigned long)ep);
	sys(NR_close, (unsigned long)p.fd[0]);
	sys(NR_close, (unsigned long)p.fd[1]);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// Bad input leaks nothing: rounds of refused and accepted controls, nested instances and
// closes leave the user's watch count, the objects of the epoll caches and the open files
// where they were.
KTEST(epoll, nothing_leaks)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	ramfs_files rf;
	KTEST_ASSERT_TRUE(t, rf.ok);
	long reg = rf.create("plain", O_RDWR);
	KTEST_ASSERT_TRUE(t, reg >= 0);
	struct kmem_cache *caches[ARRAY_SIZE(EPOLL_CACHES)];
	long in_use[ARRAY_SIZE(EPOLL_CACHES)];
	rcu_barrier();
	for (size_t i = 0; i < ARRAY_SIZE(EPOLL_CACHES); i++) {
		caches[i] = cache_named(EPOLL_CACHES[i]);
		if (!caches[i]) {
			ktest_fail(t, __FILE__, __LINE__, "no cache \"%s\"", EPOLL_CACHES[i]);
			return;
		}
		in_use[i] = objects_in_use(caches[i]);
	}
	// The count sees one watch on a pipe: its item, its hook and the pipe's list head.
	{
		long ep = sys(NR_epoll_create1, 0);
		pipe_ends p;
		KTEST_ASSERT_TRUE(t, ep >= 0 && make_pipe(w, p) == 0);
		KTEST_EXPECT_EQ(t, ctl(w, ep, EPOLL_CTL_ADD, p.fd[0], EPOLLIN), 0L);
		for (size_t i = 0; i < ARRAY_SIZE(EPOLL_CACHES); i++)
			KTEST_EXPECT_EQ(t, objects_in_use(caches[i]), in_use[i] + 1);
		sys(NR_close, (unsigned long)ep);
		sys(NR_close, (unsigned long)p.fd[0]);
		sys(NR_close, (unsigned long)p.fd[1]);
		settle();
	}
	s64 base = watches();
	for (int round = 0; round < 400; round++) {
		long a = sys(NR_epoll_create1, 0), b = sys(NR_epoll_create1, 0);
		pipe_ends p;
		if (a < 0 || b < 0 || make_pipe(w, p)) {
			ktest_fail(t, __FILE__, __LINE__, "round %d: no instance or pipe", round);
			break;
		}
		ctl(w, a, EPOLL_CTL_ADD, p.fd[0], EPOLLIN | EPOLLEXCLUSIVE | EPOLLONESHOT);
		ctl(w, a, EPOLL_CTL_ADD, reg, EPOLLIN);
		ctl(w, a, EPOLL_CTL_ADD, a, EPOLLIN);
		ctl(w, a, EPOLL_CTL_ADD, p.fd[0], EPOLLIN);
		ctl(w, a, EPOLL_CTL_ADD, p.fd[0], EPOLLIN); // -EEXIST
		ctl(w, b, EPOLL_CTL_ADD, p.fd[1], EPOLLOUT);
		ctl(w, a, EPOLL_CTL_ADD, b, EPOLLIN);
		ctl(w, b, EPOLL_CTL_ADD, a, EPOLLIN); // -ELOOP
		wait(w, a, 0);
		wait(w, a, 4);
		if (round & 1)
			sys(NR_close, (unsigned long)p.fd[0]); // the watched file goes before the instance
		sys(NR_close, (unsigned long)a);
		sys(NR_close, (unsigned long)b);
		sys(NR_close, (unsigned long)p.fd[0]);
		sys(NR_close, (unsigned long)p.fd[1]);
		settle();
	}
	rcu_barrier();
	KTEST_EXPECT_EQ(t, watches(), base);
	for (size_t i = 0; i < ARRAY_SIZE(EPOLL_CACHES); i++) {
		long now = objects_in_use(caches[i]);
		if (now != in_use[i])
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld objects, %ld before", EPOLL_CACHES[i], now,
				   in_use[i]);
	}
	sys(NR_close, (unsigned long)reg);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// The busy-poll parameters: bounds, the budget above 64 for the privileged only, and the
// values read back; other commands and other files are refused.
KTEST(epoll, busy_poll_parameters)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	constexpr unsigned int NR_ioctl = 16, EPIOCSPARAMS = 0x40088a01, EPIOCGPARAMS = 0x80088a02;
	long ep = sys(NR_epoll_create1, 0);
	long efd = sys(284, 0);
	KTEST_ASSERT_TRUE(t, ep >= 0 && efd >= 0);
	auto *prm = (struct epoll_params *)w.kbuf(1024);
	static const struct {
		u32 usecs;
		u16 budget;
		u8 prefer, pad;
		bool privileged;
		long ret;
	} rows[] = {
		{ 10, 65, 0, 0, false, -EPERM }, { 10, 8, 2, 0, true, -EINVAL },  { 0x80000000U, 8, 0, 0, true, -EINVAL },
		{ 10, 8, 0, 1, true, -EINVAL },	 { 100, 64, 1, 0, false, 0 },	  { 200, 65, 0, 0, true, 0 },
	};
	for (const auto &r : rows) {
		*prm = { r.usecs, r.budget, r.prefer, r.pad };
		long got;
		if (r.privileged) {
			got = sys(NR_ioctl, (unsigned long)ep, EPIOCSPARAMS, w.buf(1024));
		} else {
			unprivileged_scope u;
			got = sys(NR_ioctl, (unsigned long)ep, EPIOCSPARAMS, w.buf(1024));
		}
		if (got != r.ret)
			ktest_fail(t, __FILE__, __LINE__, "usecs %u budget %u prefer %u pad %u: %ld", r.usecs, r.budget,
				   r.prefer, r.pad, got);
	}
	*prm = { 1, 1, 1, 1 };
	KTEST_EXPECT_EQ(t, sys(NR_ioctl, (unsigned long)ep, EPIOCGPARAMS, w.buf(1024)), 0L);
	KTEST_EXPECT_TRUE(t, prm->busy_poll_usecs == 200 && prm->busy_poll_budget == 65 && prm->prefer_busy_poll == 0 &&
				     prm->__pad == 0);
	KTEST_EXPECT_EQ(t, sys(NR_ioctl, (unsigned long)ep, 0x8a03, w.buf(1024)), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, sys(NR_ioctl, (unsigned long)efd, EPIOCGPARAMS, w.buf(1024)), (long)-ENOTTY);
	sys(NR_close, (unsigned long)ep);
	sys(NR_close, (unsigned long)efd);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}
