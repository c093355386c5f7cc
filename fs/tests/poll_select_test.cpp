// poll, ppoll, select and pselect6 through the system-call table: time-outs of zero, none
// and 50 ms, the revents rules, the stack and allocated select bitmaps, the descriptor
// checks, the signal-mask errors, the poll restart record and the timer slack table.
#include "plumbing_fixture.h"
#include <orvex/anon_inodes.h>
#include <orvex/errno.h>
#include <orvex/ktime.h>
#include <orvex/poll.h>
#include <orvex/restart_block.h>
#include <orvex/signal.h>
#include <uapi/time_types.h>

KTEST_SUITE(poll_select, KTEST_LATE);

using namespace plumbing;

namespace {

constexpr unsigned int NR_poll = 7, NR_select = 23, NR_pselect6 = 270, NR_ppoll = 271;

// A file whose poll operation records how it was called and answers probe_mask.
struct probe_state {
	int polls, registering;
	__poll_t mask;
	wait_queue_head_t wq;
};
probe_state probe;

__poll_t probe_poll(struct file *file, poll_table *pt)
{
	probe.polls++;
	if (!poll_does_not_wait(pt))
		probe.registering++;
	poll_wait(file, &probe.wq, pt);
	return probe.mask;
}
constexpr struct file_operations probe_fops = [] {
	struct file_operations o = {};
	o.poll = probe_poll;
	return o;
}();

int make_probe(__poll_t mask)
{
	probe = {};
	probe.mask = mask;
	init_waitqueue_head(&probe.wq);
	return anon_inode_getfd("[probe]", &probe_fops, nullptr, O_RDWR);
}

struct pollfd *pfds(world &w) { return (struct pollfd *)w.kbuf(); }

struct waker {
	struct task_struct *poller;
	struct file *w;
};

// Writes one byte once the poller sleeps.
int write_when_asleep(void *arg)
{
	auto *k = static_cast<waker *>(arg);
	for (long i = 0; i < (1L << 24) && !(READ_ONCE(k->poller->__state) & TASK_INTERRUPTIBLE); i++)
		cond_resched();
	return kwrite(k->w, "x", 1) == 1 ? 0 : -EIO;
}
int idle_fn(void *) { return 0; }

} // namespace

// A zero time-out scans once without registering and returns at once; the probe is polled
// exactly once.
KTEST(poll_select, zero_timeout_registers_nothing)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	int fd = make_probe(0);
	KTEST_ASSERT_TRUE(t, fd >= 0);
	pfds(w)[0] = { fd, EVT_IN, 0x5a5a };
	KTEST_EXPECT_EQ(t, sys(NR_poll, w.buf(), 1, 0), 0L);
	KTEST_EXPECT_EQ(t, probe.polls, 1);
	KTEST_EXPECT_EQ(t, probe.registering, 0);
	KTEST_EXPECT_EQ(t, (int)pfds(w)[0].revents, 0);

	// A zero ppoll time-out is not written back: a sentinel after the record stays.
	auto *ts = (struct __kernel_timespec *)w.kbuf(512);
	*ts = { 0, 0 };
	*(u64 *)w.kbuf(512 + 16) = 0x1122334455667788ULL;
	KTEST_EXPECT_EQ(t, sys6(NR_ppoll, w.buf(), 1, w.buf(512), 0, 8, 0), 0L);
	KTEST_EXPECT_EQ(t, probe.registering, 0);
	KTEST_EXPECT_TRUE(t, ts->tv_sec == 0 && ts->tv_nsec == 0);
	sys(NR_close, (unsigned long)fd);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// With -1 the call waits until a writer on another processor fills the pipe.
KTEST(poll_select, infinite_waits_for_writer)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	pipe_ends p;
	KTEST_ASSERT_EQ(t, make_pipe(w, p), 0);
	pfds(w)[0] = { p.fd[0], EVT_IN, 0 };
	waker k = { get_current(), p.w };
	vfs_threads::worker wk[2];
	vfs_threads::setup(&wk[0], idle_fn, nullptr);
	vfs_threads::setup(&wk[1], write_when_asleep, &k);
	KTEST_ASSERT_TRUE(t, vfs_threads::start(wk, 2));
	long r = sys(NR_poll, w.buf(), 1, (unsigned long)-1);
	vfs_threads::finish(wk, 2);
	KTEST_EXPECT_EQ(t, r, 1L);
	KTEST_EXPECT_EQ(t, (int)pfds(w)[0].revents, (int)EVT_IN);
	KTEST_EXPECT_EQ(t, wk[1].result, 0);
	sys(NR_close, (unsigned long)p.fd[0]);
	sys(NR_close, (unsigned long)p.fd[1]);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// 50 ms with nothing ready: 0, and never before 50 ms of the monotonic clock passed; the
// same for select with a timeval, which writes back what is left (nothing).
KTEST(poll_select, timeout_50ms)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	pipe_ends p;
	KTEST_ASSERT_EQ(t, make_pipe(w, p), 0);
	pfds(w)[0] = { p.fd[0], EVT_IN, 0 };
	ktime_t start = ktime_get();
	KTEST_EXPECT_EQ(t, sys(NR_poll, w.buf(), 1, 50), 0L);
	KTEST_EXPECT_GE(t, ktime_get() - start, 50 * NSEC_PER_MSEC);

	auto *in = (unsigned long *)w.kbuf(256);
	*in = 1UL << p.fd[0];
	auto *tv = (s64 *)w.kbuf(512);
	tv[0] = 0;
	tv[1] = 50000;
	start = ktime_get();
	KTEST_EXPECT_EQ(t, sys6(NR_select, (unsigned long)p.fd[0] + 1, w.buf(256), 0, 0, w.buf(512), 0), 0L);
	KTEST_EXPECT_GE(t, ktime_get() - start, 50 * NSEC_PER_MSEC);
	KTEST_EXPECT_TRUE(t, tv[0] == 0 && tv[1] == 0);
	KTEST_EXPECT_EQ(t, *in, 0UL);
	sys(NR_close, (unsigned long)p.fd[0]);
	sys(NR_close, (unsigned long)p.fd[1]);
}

// A negative fd gets 0 and is not counted, a closed one 0x20 and counts; revents holds no
// bit that was not asked for except error, hang-up and invalid.
KTEST(poll_select, revents_rules)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	pipe_ends a, b;
	KTEST_ASSERT_EQ(t, make_pipe(w, a), 0);
	KTEST_ASSERT_EQ(t, make_pipe(w, b), 0);
	KTEST_ASSERT_EQ(t, kwrite(a.w, "x", 1), 1L);
	sys(NR_close, (unsigned long)b.fd[1]); // b's reader sees a hang-up
	int closed = 40;

	static const struct {
		int which; // 0: -1, 1: closed, 2: a's reader, 3: a's writer, 4: b's reader
		short events, revents;
	} rows[] = {
		{ 0, (short)EVT_IN, 0 },
		{ 1, (short)EVT_IN, (short)EVT_NVAL },
		{ 2, (short)EVT_OUT, 0 },		      // readable, but only writing was asked
		{ 2, (short)(EVT_IN | EVT_PRI), (short)EVT_IN }, // no priority data
		{ 3, (short)EVT_OUT, (short)EVT_OUT },
		{ 4, (short)EVT_OUT, (short)EVT_HUP },	      // hang-up though not asked
		{ 4, 0, (short)EVT_HUP },
	};
	const int fds[] = { -1, closed, a.fd[0], a.fd[1], b.fd[0] };
	int n = (int)ARRAY_SIZE(rows), counted = 0;
	for (int i = 0; i < n; i++) {
		pfds(w)[i] = { fds[rows[i].which], rows[i].events, 0x7777 };
		counted += rows[i].revents != 0;
	}
	KTEST_EXPECT_EQ(t, sys(NR_poll, w.buf(), (unsigned long)n, 0), (long)counted);
	for (int i = 0; i < n; i++)
		if (pfds(w)[i].revents != rows[i].revents)
			ktest_fail(t, __FILE__, __LINE__, "row %d: revents %#x, expected %#x", i,
				   (unsigned int)(u16)pfds(w)[i].revents, (unsigned int)(u16)rows[i].revents);
	sys(NR_close, (unsigned long)a.fd[0]);
	sys(NR_close, (unsigned long)a.fd[1]);
	sys(NR_close, (unsigned long)b.fd[0]);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// Bitmaps for 320 descriptors fit on the stack, 321 are allocated: the same sets give the
// same results; n beyond the table is cut to it, so only the table's bytes are read.
KTEST(poll_select, select_320_321_and_clamp)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	pipe_ends p;
	KTEST_ASSERT_EQ(t, make_pipe(w, p), 0);
	KTEST_ASSERT_EQ(t, kwrite(p.w, "x", 1), 1L);
	// A table of 64 slots: n of 100000 reads one word of each set, which ends right
	// before the end of the user mapping.
	KTEST_ASSERT_EQ(t, files_fdtable(get_current()->files)->max_fds, 64U);
	unsigned long end = 8 * PAGE_SIZE - 8;
	auto *last = (unsigned long *)w.up.kaddr(end);
	*last = 1UL << p.fd[0];
	KTEST_EXPECT_EQ(t, sys6(NR_select, 100000, (unsigned long)w.up.uaddr(end), 0, 0, 0, 0), 1L);
	KTEST_EXPECT_EQ(t, *last, 1UL << p.fd[0]);
	// The pipe's ends at 318 and 319; a descriptor at 400 makes the table big enough.
	KTEST_ASSERT_EQ(t, sys(NR_dup2, (unsigned long)p.fd[0], 319), 319L);
	KTEST_ASSERT_EQ(t, sys(NR_dup2, (unsigned long)p.fd[1], 318), 318L);
	KTEST_ASSERT_EQ(t, sys(NR_dup2, (unsigned long)p.fd[0], 400), 400L);

	unsigned long results[2][3][6];
	const unsigned long ns[2] = { 320, 321 };
	for (int k = 0; k < 2; k++) {
		auto *sets = (unsigned long *)w.kbuf();
		memset(sets, 0, 3 * 48);
		unsigned long *in = sets, *out = sets + 6, *ex = sets + 12;
		in[319 / 64] |= 1UL << (319 % 64);
		in[p.fd[0] / 64] |= 1UL << p.fd[0];
		out[318 / 64] |= 1UL << (318 % 64);
		ex[319 / 64] |= 1UL << (319 % 64);
		KTEST_EXPECT_EQ(t, sys6(NR_select, ns[k], w.buf(), w.buf(48), w.buf(96), 0, 0), 3L);
		memcpy(results[k], sets, sizeof(results[k]));
	}
	KTEST_EXPECT_MEMEQ(t, results[0], results[1], sizeof(results[0]));
	KTEST_EXPECT_EQ(t, results[0][0][319 / 64], 1UL << (319 % 64));
	KTEST_EXPECT_EQ(t, results[0][0][0], 1UL << p.fd[0]);
	KTEST_EXPECT_EQ(t, results[0][1][318 / 64], 1UL << (318 % 64));
	KTEST_EXPECT_EQ(t, results[0][2][319 / 64], 0UL);
	sys(NR_close, 319);
	sys(NR_close, 318);
	sys(NR_close, 400);

	sys(NR_close, (unsigned long)p.fd[0]);
	sys(NR_close, (unsigned long)p.fd[1]);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// The descriptor and argument checks: a set bit for a closed descriptor, negative n, ppoll
// nanoseconds of 10^9 before the mask is touched, a signal-set size of 16.
KTEST(poll_select, argument_errors)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	auto *set = (unsigned long *)w.kbuf();
	*set = 1UL << 9;
	KTEST_EXPECT_EQ(t, sys6(NR_select, 10, w.buf(), 0, 0, 0, 0), (long)-EBADF);
	KTEST_EXPECT_EQ(t, sys6(NR_select, (unsigned long)-1, w.buf(), 0, 0, 0, 0), (long)-EINVAL);
	// A bit at or above n is ignored.
	*set = 1UL << 9;
	auto *tv = (s64 *)w.kbuf(512);
	tv[0] = tv[1] = 0;
	KTEST_EXPECT_EQ(t, sys6(NR_select, 9, w.buf(), 0, 0, w.buf(512), 0), 0L);

	struct task_struct *me = get_current();
	sigset_t before = me->blocked;
	auto *mask = (sigset_t *)w.kbuf(1024);
	mask->sig[0] = ~0UL;
	auto *ts = (struct __kernel_timespec *)w.kbuf(512);
	*ts = { 0, 1000000000 };
	KTEST_EXPECT_EQ(t, sys6(NR_ppoll, w.buf(2048), 0, w.buf(512), w.buf(1024), 8, 0), (long)-EINVAL);
	*ts = { -1, 0 };
	KTEST_EXPECT_EQ(t, sys6(NR_ppoll, w.buf(2048), 0, w.buf(512), w.buf(1024), 8, 0), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, me->blocked.sig[0], before.sig[0]);
	KTEST_EXPECT_FALSE(t, me->restore_sigmask);
	*ts = { 0, 0 };
	KTEST_EXPECT_EQ(t, sys6(NR_ppoll, w.buf(2048), 0, w.buf(512), w.buf(1024), 16, 0), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, me->blocked.sig[0], before.sig[0]);
	// pselect6 with the same set size in its pair.
	auto *pair = (unsigned long *)w.kbuf(1536);
	pair[0] = w.buf(1024);
	pair[1] = 16;
	KTEST_EXPECT_EQ(t, sys6(NR_pselect6, 0, 0, 0, 0, w.buf(512), w.buf(1536)), (long)-EINVAL);
	// A good mask is installed for the call and put back after it.
	pair[1] = 8;
	mask->sig[0] = 1UL << (SIGIO - 1);
	KTEST_EXPECT_EQ(t, sys6(NR_pselect6, 0, 0, 0, 0, w.buf(512), w.buf(1536)), 0L);
	KTEST_EXPECT_EQ(t, me->blocked.sig[0], before.sig[0]);
	KTEST_EXPECT_FALSE(t, me->restore_sigmask);
}

// An interrupted poll leaves the absolute deadline of its first attempt in the restart
// record; the restarted call waits for no more than what is left of it.
KTEST(poll_select, restart_keeps_deadline)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	pipe_ends p;
	KTEST_ASSERT_EQ(t, make_pipe(w, p), 0);
	pfds(w)[0] = { p.fd[0], EVT_IN, 0 };
	struct task_struct *me = get_current();
	struct restart_block *rb = &me->restart_block;
	long r;
	struct timespec64 before, after;
	{
		signal_scope s;
		KTEST_ASSERT_EQ(t, send_sig(SIGIO, me, 1), 0);
		ktime_get_ts64(&before);
		r = sys(NR_poll, w.buf(), 1, 200);
		ktime_get_ts64(&after);
	}
	KTEST_EXPECT_EQ(t, r, (long)-ERESTART_RESTARTBLOCK);
	KTEST_EXPECT_TRUE(t, rb->fn == do_restart_poll);
	KTEST_EXPECT_EQ(t, rb->poll.has_timeout, 1);
	KTEST_EXPECT_EQ(t, rb->poll.nfds, 1);
	s64 deadline = (s64)rb->poll.tv_sec * NSEC_PER_SEC + (s64)rb->poll.tv_nsec;
	KTEST_EXPECT_GE(t, deadline, timespec64_to_ns(&before) + 200 * NSEC_PER_MSEC);
	KTEST_EXPECT_LE(t, deadline, timespec64_to_ns(&after) + 200 * NSEC_PER_MSEC);

	// Restarted with its deadline already gone: one scan, then 0.
	rb->poll.tv_sec = (unsigned long)before.tv_sec;
	rb->poll.tv_nsec = (unsigned long)before.tv_nsec;
	KTEST_EXPECT_EQ(t, rb->fn(rb), 0L);
	// Without a time-out the record says so.
	{
		signal_scope s;
		KTEST_ASSERT_EQ(t, send_sig(SIGIO, me, 1), 0);
		r = sys(NR_poll, w.buf(), 1, (unsigned long)-1);
	}
	KTEST_EXPECT_EQ(t, r, (long)-ERESTART_RESTARTBLOCK);
	KTEST_EXPECT_EQ(t, rb->poll.has_timeout, 0);
	rb->fn = do_no_restart_syscall;
	sys(NR_close, (unsigned long)p.fd[0]);
	sys(NR_close, (unsigned long)p.fd[1]);
}

// The slack: 0.1 % of the remaining time (0.5 % above nice 0), at most 100 ms, at least the
// task's timer_slack_ns, none when that is 0.
KTEST(poll_select, slack_table)
{
	struct task_struct *me = get_current();
	u64 old_slack = me->timer_slack_ns;
	int old_prio = me->static_prio;
	static const struct {
		s64 wait_ms;
		int nice;
		u64 slack_ns;
		u64 lo_ns, hi_ns; // the remaining time shrinks a little before it is read
	} rows[] = {
		{ 10000, 0, 50000, 9900000, 10000000 },
		{ 10000, 1, 50000, 49500000, 50000000 },
		{ 10000, 0, 0, 0, 0 },
		{ 200000, 0, 50000, 100000000, 100000000 },
		{ 30000, 1, 50000, 100000000, 100000000 },
		{ 1, 0, 50000, 50000, 50000 }, // the task's own slack is the floor
		{ -5, 0, 50000, 50000, 50000 }, // a deadline already past gives the floor
	};
	for (const auto &r : rows) {
		me->timer_slack_ns = r.slack_ns;
		me->static_prio = 120 + r.nice;
		struct timespec64 now, deadline;
		ktime_get_ts64(&now);
		deadline = ns_to_timespec64(timespec64_to_ns(&now) + r.wait_ms * NSEC_PER_MSEC);
		u64 got = select_estimate_accuracy(&deadline);
		if (got < r.lo_ns || got > r.hi_ns)
			ktest_fail(t, __FILE__, __LINE__, "wait %lld ms nice %d slack %llu: %llu", (long long)r.wait_ms,
				   r.nice, (unsigned long long)r.slack_ns, (unsigned long long)got);
	}
	me->timer_slack_ns = old_slack;
	me->static_prio = old_prio;
}
