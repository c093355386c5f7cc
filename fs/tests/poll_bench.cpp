// Costs of the readiness calls in time-stamp counter cycles: poll of one ready pipe and
// epoll_wait with one ready watch beside the null system call, select over 1,024
// descriptors, and an event-counter write and read bounced between two processors.
#include "event_fixture.h"
#include <orvex/errno.h>
#include <orvex/eventfd.h>
#include <orvex/eventpoll.h>

KBENCH_SUITE(poll_bench, KTEST_LATE);

using namespace event_fixture;

namespace {

constexpr unsigned int NR_poll = 7, NR_select = 23, NR_getppid = 110, NR_epoll_wait = 232,
		       NR_epoll_ctl = 233, NR_epoll_create1 = 291, NR_eventfd2 = 290;
constexpr unsigned int ROUNDS = 2000, BOUNCES = 500;

struct bounce {
	struct file *ping, *pong;
	struct eventfd_ctx *pong_ctx;
	unsigned int rounds;
};

// Reads each count from ping and answers it on pong with the in-kernel signal.
int bounce_fn(void *arg)
{
	auto *b = static_cast<bounce *>(arg);
	for (unsigned int i = 0; i < b->rounds; i++) {
		u64 v;
		if (kread(b->ping, &v, 8) != 8)
			return -EIO;
		eventfd_signal(b->pong_ctx);
	}
	return 0;
}
int idle(void *) { return 0; }

} // namespace

KTEST(poll_bench, ready_paths)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	pipe_ends p;
	KTEST_ASSERT_EQ(t, make_pipe(w, p), 0);
	KTEST_ASSERT_EQ(t, kwrite(p.w, "x", 1), 1L);

	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++)
		sys(NR_getppid);
	ktest_bench_report(t, "null_syscall", (ktest_cycles() - start) / ROUNDS, "cycles/op");

	auto *pfd = (struct pollfd *)w.kbuf();
	*pfd = { p.fd[0], (short)EVT_IN, 0 };
	bool ok = true;
	start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++)
		ok &= sys(NR_poll, w.buf(), 1, 0) == 1;
	u64 c = ktest_cycles() - start;
	KTEST_EXPECT_TRUE(t, ok);
	ktest_bench_report(t, "poll_one_ready_pipe", c / ROUNDS, "cycles/op");

	long ep = sys(NR_epoll_create1, 0);
	KTEST_ASSERT_TRUE(t, ep >= 0);
	auto *ev = (struct epoll_event *)w.kbuf(1024);
	*ev = { EPOLLIN, 1 };
	KTEST_ASSERT_EQ(t, sys(NR_epoll_ctl, (unsigned long)ep, EPOLL_CTL_ADD, (unsigned long)p.fd[0], w.buf(1024)), 0L);
	start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++)
		ok &= sys(NR_epoll_wait, (unsigned long)ep, w.buf(2048), 1, 0) == 1;
	c = ktest_cycles() - start;
	KTEST_EXPECT_TRUE(t, ok);
	ktest_bench_report(t, "epoll_wait_one_ready", c / ROUNDS, "cycles/op");
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

KTEST(poll_bench, select_1024)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	pipe_ends p;
	KTEST_ASSERT_EQ(t, make_pipe(w, p), 0);
	// 1,024 descriptors: the pipe's write end copied over the whole table.
	for (unsigned long fd = 2; fd < 1024; fd++)
		if (fd != (unsigned long)p.fd[1] && sys(NR_dup2, (unsigned long)p.fd[1], fd) != (long)fd)
			break;
	KTEST_ASSERT_EQ(t, sys(NR_dup2, (unsigned long)p.fd[1], 1023), 1023L);
	unsigned long *sets = (unsigned long *)w.kbuf();
	bool ok = true;
	u64 c = 0;
	for (unsigned int i = 0; i < 200; i++) {
		memset(sets, 0xff, 128);
		sets[0] &= ~1UL; // the reader, empty
		u64 start = ktest_cycles();
		ok &= sys(NR_select, 1024, 0, w.buf(), 0) == 1023;
		c += ktest_cycles() - start;
	}
	KTEST_EXPECT_TRUE(t, ok);
	ktest_bench_report(t, "select_1024_writable", c / 200, "cycles/op");
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

KTEST(poll_bench, eventfd_round_trip)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	long a = sys(NR_eventfd2, 0, 0), b = sys(NR_eventfd2, 0, 0);
	KTEST_ASSERT_TRUE(t, a >= 0 && b >= 0);
	bounce bn = { w.file_of(a), w.file_of(b), eventfd_ctx_fileget(w.file_of(b)), BOUNCES };
	KTEST_ASSERT_TRUE(t, !IS_ERR(bn.pong_ctx));
	*(u64 *)w.kbuf() = 1;
	vfs_threads::worker wk[2];
	vfs_threads::setup(&wk[0], idle, nullptr);
	vfs_threads::setup(&wk[1], bounce_fn, &bn);
	KTEST_ASSERT_TRUE(t, vfs_threads::start(wk, 2));
	bool ok = true;
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < BOUNCES && ok; i++) {
		u64 v = 0;
		ok = sys(NR_write, (unsigned long)a, w.buf(), 8) == 8 && kread(bn.pong, &v, 8) == 8 && v == 1;
	}
	u64 c = ktest_cycles() - start;
	// On a failure the thread may wait for counts: they are given until it is done.
	if (!ok) {
		struct eventfd_ctx *ping = eventfd_ctx_fileget(bn.ping);
		while (!completion_done(&wk[1].done)) {
			eventfd_signal(ping);
			schedule_timeout_uninterruptible(1);
		}
		eventfd_ctx_put(ping);
	}
	vfs_threads::finish(wk, 2);
	eventfd_ctx_put(bn.pong_ctx);
	KTEST_EXPECT_TRUE(t, ok);
	KTEST_EXPECT_EQ(t, wk[1].result, 0);
	if (ok)
		ktest_bench_report(t, "eventfd_round_trip_2cpu", c / BOUNCES, "cycles/op");
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}
