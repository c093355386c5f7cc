// The signal system calls as a process calls them: a child of the test's task makes each
// call on itself through the call's kernel-side body, with its arguments in hand-mapped user
// pages, and records what came back; the test checks the records.
#include "testing/ktest/ktest.h"
#include "kernel/tests/pidfd_fixture.h"
#include "kernel/tests/proc_fixture.h"
#include "kernel/tests/signal_fixture.h"
#include "lib/tests/user_pages_fixture.h"
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>
#include "fs/pidfs.h"

KTEST_SUITE(signal_calls, KTEST_LATE);

using pidfd_fixture::install_pidfd;

extern "C" {
long __do_sys_rt_sigaction(int sig, const struct user_sigaction *act,
			   struct user_sigaction *oact, size_t sigsetsize);
long __do_sys_rt_sigprocmask(int how, const sigset_t *nset, sigset_t *oset, size_t sigsetsize);
long __do_sys_rt_sigpending(sigset_t *uset, size_t sigsetsize);
long __do_sys_rt_sigtimedwait(const sigset_t *uthese, void *uinfo,
			      const struct user_timespec *uts, size_t sigsetsize);
long __do_sys_rt_sigqueueinfo(pid_t pid, int sig, const void *uinfo);
long __do_sys_pidfd_send_signal(int pidfd, int sig, const void *uinfo, unsigned int flags);
long __do_sys_sigaltstack(const struct user_stack *uss, struct user_stack *uoss);
}

namespace {

constexpr unsigned long FAKE_HANDLER = 0x400000; // never run: the child never reaches user mode

// The user pages: [0] a set, [64] a second set, [128] an action, [192] the old action,
// [256] a timeout, [512] a 128-byte information record, [1024] two stack records.
struct calls_ctx {
	struct user_test_pages *up;
	pid_t other; // a process of the test's that blocks SIGUSR1
	// What the calls gave.
	unsigned long blocked_after_block;
	long bad_size[3];
	bool usr2_pending_before_ign, usr2_pending_after_ign;
	unsigned long old_flags;
	unsigned long pending_reported;
	long timedwait_zero, timedwait_other;
	long queue_other_queue, queue_other_zero, queue_self_zero, queue_tail;
	long pidfd_flags;
	long alt_small, alt_ok, alt_change_on, old_flags_on;
	unsigned long pending_base;
};

sigset_t *uset(calls_ctx *c, unsigned long off) { return (sigset_t *)c->up->uaddr(off); }

void put_set(calls_ctx *c, unsigned long off, unsigned long bits)
{
	memcpy(c->up->kaddr(off), &bits, sizeof(bits));
}

void set_fake_handler(int sig)
{
	struct k_sigaction ka = {};
	ka.sa.sa_handler = FAKE_HANDLER;
	do_sigaction(sig, &ka, nullptr);
}

void send_self(int sig)
{
	send_sig_info(sig, SEND_SIG_NOINFO, get_current());
}

struct kernel_siginfo *info_page(calls_ctx *c) { return (struct kernel_siginfo *)c->up->kaddr(512); }

void prepare_queue_info_for(struct user_test_pages *up, int sig, int code)
{
	memset(up->kaddr(512), 0, SIGINFO_USER_SIZE);
	auto *info = (struct kernel_siginfo *)up->kaddr(512);
	info->si_signo = sig;
	info->si_code = code;
}

void prepare_queue_info(calls_ctx *c, int code)
{
	memset(c->up->kaddr(512), 0, SIGINFO_USER_SIZE);
	info_page(c)->si_signo = SIGUSR1;
	info_page(c)->si_code = code;
}

int calls_child(void *arg)
{
	auto *c = static_cast<calls_ctx *>(arg);
	struct task_struct *cur = get_current();

	// Blocking SIGKILL and SIGSTOP is refused silently: only SIGUSR1 is blocked.
	put_set(c, 0, sigmask(SIGKILL) | sigmask(SIGSTOP_NR) | sigmask(SIGUSR1));
	__do_sys_rt_sigprocmask(SIG_BLOCK, uset(c, 0), nullptr, 8);
	c->blocked_after_block = cur->blocked.sig[0];

	// A set size other than 8 words' bytes.
	c->bad_size[0] = __do_sys_rt_sigprocmask(SIG_BLOCK, uset(c, 0), nullptr, 4);
	c->bad_size[1] = __do_sys_rt_sigaction(SIGUSR1, nullptr, (struct user_sigaction *)c->up->uaddr(192), 16);
	c->bad_size[2] = __do_sys_rt_sigpending(uset(c, 64), 9);

	// Ignoring SIGUSR2 discards it while it waits blocked.
	put_set(c, 0, sigmask(SIGUSR2));
	__do_sys_rt_sigprocmask(SIG_BLOCK, uset(c, 0), nullptr, 8);
	send_self(SIGUSR2);
	c->usr2_pending_before_ign = sigismember(&cur->pending.signal, SIGUSR2);
	struct user_sigaction *ua = (struct user_sigaction *)c->up->kaddr(128);
	memset(ua, 0, sizeof(*ua));
	ua->sa_handler = SIG_IGN;
	__do_sys_rt_sigaction(SIGUSR2, (const struct user_sigaction *)c->up->uaddr(128), nullptr, 8);
	c->usr2_pending_after_ign = sigismember(&cur->pending.signal, SIGUSR2);

	// An unsupported flag given is never handed back.
	ua->sa_handler = FAKE_HANDLER;
	ua->sa_flags = SA_UNSUPPORTED | SA_RESTORER | SA_SIGINFO;
	__do_sys_rt_sigaction(SIGHUP, (const struct user_sigaction *)c->up->uaddr(128), nullptr, 8);
	__do_sys_rt_sigaction(SIGHUP, nullptr, (struct user_sigaction *)c->up->uaddr(192), 8);
	c->old_flags = ((struct user_sigaction *)c->up->kaddr(192))->sa_flags;

	// Pending: SIGUSR1 blocked, SIGWINCH caught and not blocked; only the first is reported.
	set_fake_handler(SIGWINCH);
	send_self(SIGUSR1);
	send_self(SIGWINCH);
	__do_sys_rt_sigpending(uset(c, 64), 8);
	memcpy(&c->pending_reported, c->up->kaddr(64), sizeof(unsigned long));

	// A timed wait for SIGHUP: a zero timeout gives up at once; a caught signal outside the
	// set (SIGWINCH, still pending) ends a long one.
	put_set(c, 0, sigmask(SIGHUP));
	struct user_timespec *ts = (struct user_timespec *)c->up->kaddr(256);
	ts->tv_sec = 0;
	ts->tv_nsec = 0;
	c->timedwait_zero = __do_sys_rt_sigtimedwait(uset(c, 0), nullptr,
						     (const struct user_timespec *)c->up->uaddr(256), 8);
	ts->tv_sec = 5;
	c->timedwait_other = __do_sys_rt_sigtimedwait(uset(c, 0), nullptr,
						      (const struct user_timespec *)c->up->uaddr(256), 8);
	flush_signals(cur);

	// Queued information: a code that passes for the kernel's or kill's only to oneself.
	prepare_queue_info(c, SI_QUEUE);
	c->queue_other_queue = __do_sys_rt_sigqueueinfo(c->other, SIGUSR1, c->up->uaddr(512));
	prepare_queue_info(c, SI_USER);
	c->queue_other_zero = __do_sys_rt_sigqueueinfo(c->other, SIGUSR1, c->up->uaddr(512));
	c->queue_self_zero = __do_sys_rt_sigqueueinfo(cur->pid, SIGUSR1, c->up->uaddr(512));
	// An unknown code may not carry anything past the known record.
	prepare_queue_info(c, 100);
	c->up->kaddr(512)[48] = 1;
	c->queue_tail = __do_sys_rt_sigqueueinfo(cur->pid, SIGUSR1, c->up->uaddr(512));
	flush_signals(cur);

	c->pidfd_flags = __do_sys_pidfd_send_signal(0, SIGUSR1, nullptr, 0x3);

	// The alternate stack: too small; a good one; then a change while on it.
	struct user_stack *ss = (struct user_stack *)c->up->kaddr(1024);
	ss->ss_sp = 0x7000000000UL;
	ss->ss_flags = 0;
	ss->ss_size = 2047;
	c->alt_small = do_sigaltstack(c->up->uaddr(1024), nullptr, 0x1000, MINSIGSTKSZ);
	ss->ss_size = 8192;
	c->alt_ok = do_sigaltstack(c->up->uaddr(1024), nullptr, 0x1000, MINSIGSTKSZ);
	ss->ss_size = 16384;
	unsigned long on_stack = 0x7000000000UL + 100;
	c->alt_change_on = do_sigaltstack(c->up->uaddr(1024), nullptr, on_stack, MINSIGSTKSZ);
	do_sigaltstack(nullptr, c->up->uaddr(1024 + 32), on_stack, MINSIGSTKSZ);
	c->old_flags_on = ((struct user_stack *)c->up->kaddr(1024 + 32))->ss_flags;
	return 0;
}

} // namespace

KTEST(signal_calls, table_of_calls)
{
	struct user_test_pages up;
	KTEST_ASSERT_TRUE(t, up.create(2, ~0U));
	static struct sig_group other;
	sig_group_init(&other, 1);
	other.m[0].block = sigmask(SIGUSR1);
	KTEST_ASSERT_TRUE(t, sig_group_start(&other));

	static calls_ctx c;
	memset(&c, 0, sizeof(c));
	c.up = &up;
	c.other = other.m[0].task->pid;
	child_run run = { calls_child, &c };
	KTEST_EXPECT_EQ(t, run.run(), 0);

	KTEST_EXPECT_EQ(t, c.blocked_after_block, sigmask(SIGUSR1));
	for (long r : c.bad_size)
		KTEST_EXPECT_EQ(t, r, (long)-EINVAL);
	KTEST_EXPECT_TRUE(t, c.usr2_pending_before_ign);
	KTEST_EXPECT_FALSE(t, c.usr2_pending_after_ign);
	KTEST_EXPECT_EQ(t, c.old_flags & SA_UNSUPPORTED, 0UL);
	KTEST_EXPECT_EQ(t, c.old_flags & (SA_RESTORER | SA_SIGINFO), SA_RESTORER | SA_SIGINFO);
	KTEST_EXPECT_EQ(t, c.pending_reported, sigmask(SIGUSR1));
	KTEST_EXPECT_EQ(t, c.timedwait_zero, (long)-EAGAIN);
	KTEST_EXPECT_EQ(t, c.timedwait_other, (long)-EINTR);
	KTEST_EXPECT_EQ(t, c.queue_other_queue, 0L);
	KTEST_EXPECT_EQ(t, c.queue_other_zero, (long)-EPERM);
	KTEST_EXPECT_EQ(t, c.queue_self_zero, 0L);
	KTEST_EXPECT_EQ(t, c.queue_tail, (long)-E2BIG);
	KTEST_EXPECT_EQ(t, c.pidfd_flags, (long)-EINVAL);
	KTEST_EXPECT_EQ(t, c.alt_small, (long)-ENOMEM);
	KTEST_EXPECT_EQ(t, c.alt_ok, 0L);
	KTEST_EXPECT_EQ(t, c.alt_change_on, (long)-EPERM);
	KTEST_EXPECT_EQ(t, c.old_flags_on, SS_ONSTACK);

	// The queued SIGUSR1 waits in the other process with its record.
	struct task_struct *p = other.m[0].task;
	KTEST_EXPECT_TRUE(t, sigismember(&p->signal->shared_pending.signal, SIGUSR1));
	sig_group_end(&other);
	expect_sigqueue_baseline(t, &other);
	up.destroy();
}

namespace {


struct pidfd_ctx {
	struct user_test_pages *up;
	loop_child *target;
	long results[10];
};

// Sends through pid descriptors, each row a descriptor (its own or the target's), a signal,
// a record's code (none: no record), a record's signal and the scope flags.
int pidfd_sender(void *arg)
{
	auto *c = static_cast<pidfd_ctx *>(arg);
	struct task_struct *cur = get_current();
	enum { NONE = 1000 };

	// Sends to itself stay pending.
	sigset_t all;
	sigfillset(&all);
	__set_current_blocked(&all);
	int target = install_pidfd(c->target->task->thread_pid, O_RDWR);
	int self = install_pidfd(cur->thread_pid, O_RDWR);
	struct file *dir = filp_open("/", O_RDONLY, 0);
	if (target < 0 || self < 0 || IS_ERR(dir))
		return 1;
	int other = get_unused_fd_flags(0);
	fd_install((unsigned int)other, dir);
	const struct {
		int fd, sig, code, info_sig;
		unsigned int flags;
	} rows[] = {
		{ target, SIGUSR1, NONE, 0, 0 },	   // the kill record
		{ target, SIGUSR2, SI_QUEUE, SIGUSR2, 0 }, // a queued record to another process
		{ target, SIGUSR2, SI_USER, SIGUSR2, 0 },  // passes for kill's: refused
		{ target, SIGUSR2, SI_QUEUE, SIGUSR1, 0 }, // the record names another signal
		{ target, SIGHUP, NONE, 0, 0x1 },	   // the thread alone
		{ self, SIGUSR1, SI_USER, SIGUSR1, 0 },	   // kill's code to itself: allowed
		{ self, SIGUSR1, SI_USER, SIGUSR1, 0x4 },  // but not to its process group
		{ other, SIGUSR1, NONE, 0, 0 },		   // not a pid descriptor
		{ 1000, SIGUSR1, NONE, 0, 0 },		   // nothing open there
		{ target, SIGUSR1, NONE, 0, 0x6 },	   // two scopes
	};
	static_assert(sizeof(rows) / sizeof(rows[0]) == sizeof(c->results) / sizeof(c->results[0]));
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		const void *uinfo = nullptr;
		if (rows[i].code != NONE) {
			prepare_queue_info_for(c->up, rows[i].info_sig, rows[i].code);
			uinfo = c->up->uaddr(512);
		}
		c->results[i] = __do_sys_pidfd_send_signal(rows[i].fd, rows[i].sig, uinfo,
							   rows[i].flags);
	}
	close_fd((unsigned int)target);
	close_fd((unsigned int)self);
	close_fd((unsigned int)other);
	flush_signals(cur);
	return 0;
}

// From a pid namespace below the target's: the target is out of reach.
int pidfd_from_below(void *arg)
{
	auto *c = static_cast<pidfd_ctx *>(arg);
	int fd = install_pidfd(c->target->task->thread_pid, O_RDWR);
	if (fd < 0)
		return 1;
	long r = __do_sys_pidfd_send_signal(fd, SIGUSR1, nullptr, 0);
	close_fd((unsigned int)fd);
	return r == -EINVAL ? 0 : 2;
}

void catch_three(loop_child *)
{
	set_fake_handler(SIGUSR1);
	set_fake_handler(SIGUSR2);
	set_fake_handler(SIGHUP);
}

} // namespace

// pidfd_send_signal: the rules on records, scopes, descriptors and namespaces, and what
// arrives.
KTEST(signal_calls, pidfd_sends)
{
	struct user_test_pages up;
	KTEST_ASSERT_TRUE(t, up.create(2, ~0U));
	static loop_child l;
	memset(&l, 0, sizeof(l));
	l.setup = catch_three;
	KTEST_ASSERT_TRUE(t, l.start() > 0);
	static pidfd_ctx c;
	memset(&c, 0, sizeof(c));
	c.up = &up;
	c.target = &l;
	child_run run = { pidfd_sender, &c };
	KTEST_EXPECT_EQ(t, run.run(), 0);
	child_run below = { pidfd_from_below, &c };
	below.flags = CLONE_NEW_PID;
	KTEST_EXPECT_EQ(t, below.run(), 0);
	static const long want[] = { 0, 0, -EPERM, -EINVAL, 0, 0, -EPERM, -EBADF, -EBADF, -EINVAL };
	for (unsigned int i = 0; i < sizeof(want) / sizeof(want[0]); i++)
		if (c.results[i] != want[i])
			ktest_fail(t, __FILE__, __LINE__, "row %u: %ld, want %ld", i, c.results[i],
				   want[i]);
	// The three sends that went through arrive, each once.
	KTEST_EXPECT_TRUE(t, wait_until([] { return atomic_read(&l.ngot) >= 3; }));
	unsigned long got = 0;
	for (int i = 0; i < atomic_read(&l.ngot) && i < 8; i++)
		got |= sigmask(l.got[i]);
	KTEST_EXPECT_EQ(t, atomic_read(&l.ngot), 3);
	KTEST_EXPECT_EQ(t, got, sigmask(SIGUSR1) | sigmask(SIGUSR2) | sigmask(SIGHUP));
	l.tell_end();
	KTEST_EXPECT_EQ(t, kernel_wait4(l.task->pid, nullptr, 0, nullptr), (long)l.task->pid);
	up.destroy();
}

// The layout of a record follows from its signal and code.
KTEST(signal_calls, siginfo_layouts)
{
	static const struct {
		int sig, code;
		enum siginfo_layout layout;
	} cases[] = {
		{ SIGSEGV, 1, SIL_FAULT },	  { SIGSEGV, 3, SIL_FAULT_BNDERR },
		{ SIGSEGV, 4, SIL_FAULT_PKUERR }, { SIGBUS, 4, SIL_FAULT_MCEERR },
		{ SIGTRAP, 6, SIL_FAULT_PERF_EVENT }, { SIGCHLD, 1, SIL_CHLD },
		{ SIGPOLL, 2, SIL_POLL },	  { SIGSYS_NR, 1, SIL_SYS },
		{ SIGUSR1, 3, SIL_POLL },	  // a code of no signal's own, at most 6
		{ SIGUSR1, 7, SIL_KILL },	  { SIGSEGV, 11, SIL_KILL }, // past SIGSEGV's codes
		{ SIGUSR1, SI_TIMER, SIL_TIMER }, { SIGUSR1, SI_SIGIO, SIL_POLL },
		{ SIGUSR1, SI_QUEUE, SIL_RT },	  { SIGUSR1, SI_TKILL, SIL_RT },
		{ SIGUSR1, SI_USER, SIL_KILL },	  { SIGUSR1, SI_KERNEL, SIL_KILL },
	};
	for (const auto &c : cases) {
		enum siginfo_layout got = siginfo_layout((unsigned int)c.sig, c.code);
		if (got != c.layout)
			ktest_fail(t, __FILE__, __LINE__, "signal %d code %d: layout %d, want %d",
				   c.sig, c.code, got, c.layout);
	}
}
