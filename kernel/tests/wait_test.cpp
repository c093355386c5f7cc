// Waiting for children as a parent sees it: children of the test's task (or of a process it
// made) exit, are killed, stop and continue, and the status words and records that wait4 and
// waitid read back are checked. The children take their signals the way a return to user mode
// would, through get_signal. Also task work and the current-system-call query.
#include "testing/ktest/ktest.h"
#include "kernel/tests/pidfd_fixture.h"
#include "kernel/tests/proc_fixture.h"
#include "kernel/tests/task_counts.h"
#include "lib/tests/user_pages_fixture.h"
#include <asm/stacktrace.h>
#include <orvex/completion.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/jiffies.h>
#include <orvex/regset.h>
#include <orvex/slab.h>
#include <orvex/syscall_info.h>
#include <orvex/task_work.h>
#include <orvex/timer.h>
#include <orvex/irq_work.h>
#include <orvex/percpu.h>
#include "fs/pidfs.h"

DECLARE_PER_CPU(struct irq_work, irq_work_NMI_resume);

KTEST_SUITE(wait_task, KTEST_LATE);

using pidfd_fixture::install_pidfd;

extern "C" long __do_sys_waitid(int which, pid_t upid, void *infop, int options,
				struct rusage *ru);

// The status word wait4 reads for each way a child changes.
KTEST(wait_task, status_words)
{
	struct counts before = take_counts();
	static loop_child l;
	memset(&l, 0, sizeof(l));

	// Exit with 3.
	l.exit_value = 3;
	pid_t pid = l.start();
	KTEST_ASSERT_TRUE(t, pid > 0);
	int status = -1;
	// A running child with WNOHANG: nothing yet.
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, WNOHANG, nullptr), 0L);
	l.tell_end();
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, 0, nullptr), (long)pid);
	KTEST_EXPECT_EQ(t, status, 0x300);

	// Killed by SIGKILL.
	pid = l.start();
	KTEST_ASSERT_TRUE(t, pid > 0);
	KTEST_EXPECT_EQ(t, kill_pid(find_vpid(pid), SIGKILL, 1), 0);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, 0, nullptr), (long)pid);
	KTEST_EXPECT_EQ(t, status, 0x9);

	// Stopped by SIGSTOP: reported once; continued: 0xffff with WCONTINUED.
	pid = l.start();
	KTEST_ASSERT_TRUE(t, pid > 0);
	struct task_struct *p = l.task;
	get_task_struct(p);
	KTEST_EXPECT_EQ(t, kill_pid(find_vpid(pid), SIGSTOP_NR, 1), 0);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, WUNTRACED, nullptr), (long)pid);
	KTEST_EXPECT_EQ(t, status, 0x137f);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, WUNTRACED | WNOHANG, nullptr), 0L);
	KTEST_EXPECT_EQ(t, kill_pid(find_vpid(pid), SIGCONT, 1), 0);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, WCONTINUED, nullptr), (long)pid);
	KTEST_EXPECT_EQ(t, status, 0xffff);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, WCONTINUED | WNOHANG, nullptr), 0L);
	l.exit_value = 0;
	l.tell_end();
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, 0, nullptr), (long)pid);
	KTEST_EXPECT_EQ(t, status, 0);
	put_task_struct(p);

	expect_counts_settle(t, before);
}

// Requests that find nothing or are refused.
KTEST(wait_task, refused_requests)
{
	static const struct {
		int options;
		long want;
	} waitid_cases[] = {
		{ WNOHANG, -EINVAL },		// none of exited, stopped, continued
		{ WEXITED | 0x10, -EINVAL },	// an unknown option
	};
	for (const auto &c : waitid_cases) {
		long got = __do_sys_waitid(P_ALL, 0, nullptr, c.options, nullptr);
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "waitid options %#x: %ld, want %ld", c.options,
				   got, c.want);
	}
	KTEST_EXPECT_EQ(t, __do_sys_waitid(P_PID, 0, nullptr, WEXITED, nullptr), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_waitid(7, 1, nullptr, WEXITED, nullptr), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, kernel_wait4(-2147483647 - 1, nullptr, 0, nullptr), (long)-ESRCH);
	KTEST_EXPECT_EQ(t, kernel_wait4(1, nullptr, WEXITED, nullptr), (long)-EINVAL);

	// A process without children.
	child_run none = { [](void *) -> int {
		return kernel_wait4(-1, nullptr, WNOHANG, nullptr) == -ECHILD ? 0 : 1;
	}, nullptr };
	KTEST_EXPECT_EQ(t, none.run(), 0);
}

// A child whose exit signal is not SIGCHLD is seen only by the waits that ask for such
// children; WNOWAIT reports without reaping.
KTEST(wait_task, exit_signal_and_nowait)
{
	static loop_child l;
	memset(&l, 0, sizeof(l));
	l.exit_value = 4;
	pid_t pid = l.start(0);
	KTEST_ASSERT_TRUE(t, pid > 0);
	struct task_struct *p = l.task;
	get_task_struct(p);
	l.tell_end();
	KTEST_EXPECT_TRUE(t, wait_until([p] { return READ_ONCE(p->exit_state) == EXIT_ZOMBIE; }));
	int status = 0;
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, WNOHANG, nullptr), (long)-ECHILD);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, WNOHANG | __WCLONE, nullptr), (long)pid);
	KTEST_EXPECT_EQ(t, status, 0x400);
	put_task_struct(p);

	// WNOWAIT leaves the zombie; the next wait reaps it. The record lands in user memory.
	struct user_test_pages up;
	KTEST_ASSERT_TRUE(t, up.create(1, ~0U));
	pid = l.start();
	KTEST_ASSERT_TRUE(t, pid > 0);
	p = l.task;
	get_task_struct(p);
	l.tell_end();
	KTEST_EXPECT_EQ(t, __do_sys_waitid(P_PID, pid, up.uaddr(0), WEXITED | WNOWAIT, nullptr), 0L);
	const int *rec = (const int *)up.kaddr(0);
	KTEST_EXPECT_EQ(t, rec[0], SIGCHLD);
	KTEST_EXPECT_EQ(t, rec[2], CLD_EXITED);
	KTEST_EXPECT_EQ(t, rec[4], pid);
	KTEST_EXPECT_EQ(t, rec[6], 4);
	KTEST_EXPECT_EQ(t, READ_ONCE(p->exit_state), EXIT_ZOMBIE);
	memset(up.kaddr(0), 0xff, 32);
	KTEST_EXPECT_EQ(t, __do_sys_waitid(P_PID, pid, up.uaddr(0), WEXITED, nullptr), 0L);
	KTEST_EXPECT_EQ(t, rec[4], pid);
	// Nothing left: the record says so with zeros.
	memset(up.kaddr(0), 0xff, 32);
	KTEST_EXPECT_EQ(t, __do_sys_waitid(P_PID, pid, up.uaddr(0), WEXITED | WNOHANG, nullptr),
			(long)-ECHILD);
	KTEST_EXPECT_EQ(t, rec[0], 0);
	KTEST_EXPECT_EQ(t, rec[4], 0);
	put_task_struct(p);
	up.destroy();
}

namespace {

// A process whose second thread makes a child; the first thread waits for it.
struct sibling_ctx {
	struct completion child_made, end_thread;
	pid_t child;
	long nothread, any;
	int status;
};

int grandchild_fn(void *) { return 5; }

int sibling_thread(void *arg)
{
	auto *s = static_cast<sibling_ctx *>(arg);
	child_run c = { grandchild_fn, nullptr };
	s->child = c.start();
	complete(&s->child_made);
	wait_for_completion(&s->end_thread);
	do_exit(0);
}

int sibling_leader(void *arg)
{
	auto *s = static_cast<sibling_ctx *>(arg);
	struct kernel_clone_args args = {};
	args.flags = CLONE_SHARE_VM | CLONE_SHARE_FS | CLONE_SHARE_FILES | CLONE_SHARE_SIGHAND |
		     CLONE_SAME_GROUP | CLONE_NO_TRACE;
	args.fn = sibling_thread;
	args.fn_arg = s;
	if (kernel_clone(&args) < 0)
		return 1;
	wait_for_completion(&s->child_made);
	// Only the caller's own children: the other thread's is not among them.
	s->nothread = kernel_wait4(s->child, nullptr, __WNOTHREAD | WNOHANG, nullptr);
	s->any = kernel_wait4(s->child, &s->status, 0, nullptr);
	complete(&s->end_thread);
	return 0;
}

} // namespace

KTEST(wait_task, sibling_thread_reaps)
{
	static sibling_ctx s;
	memset(&s, 0, sizeof(s));
	init_completion(&s.child_made);
	init_completion(&s.end_thread);
	child_run leader = { sibling_leader, &s };
	KTEST_EXPECT_EQ(t, leader.run(), 0);
	KTEST_EXPECT_EQ(t, s.nothread, (long)-ECHILD);
	KTEST_EXPECT_EQ(t, s.any, (long)s.child);
	KTEST_EXPECT_EQ(t, s.status, 0x500);
}

// The usage record of a reaped child counts the time it ran.
KTEST(wait_task, rusage_counts_child_time)
{
	static loop_child l;
	memset(&l, 0, sizeof(l));
	l.busy = true;
	pid_t pid = l.start();
	KTEST_ASSERT_TRUE(t, pid > 0);
	schedule_timeout_uninterruptible(HZ / 5);
	l.tell_end();
	struct rusage ru;
	memset(&ru, 0xff, sizeof(ru));
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, nullptr, 0, &ru), (long)pid);
	long usec = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000 + ru.ru_utime.tv_usec +
		    ru.ru_stime.tv_usec;
	KTEST_EXPECT_GT(t, usec, 0L);
	KTEST_EXPECT_LT(t, ru.ru_stime.tv_usec, 1000000L);
	// kernel_wait stores nothing for a zero status.
	child_run zero = { grandchild_fn, nullptr };
	zero.fn = [](void *) -> int { return 0; };
	pid = zero.start();
	int stat = 77;
	KTEST_EXPECT_EQ(t, kernel_wait(pid, &stat), (long)pid);
	KTEST_EXPECT_EQ(t, stat, 77);
}

namespace {


struct pidfd_wait_ctx {
	loop_child l;
	long nonblocking, nonblocking_asked, blocking, after, other_file, closed;
};

// The waits of a process on its child through pid descriptors.
int pidfd_waiter(void *arg)
{
	auto *c = static_cast<pidfd_wait_ctx *>(arg);
	pid_t pid = c->l.start();
	if (pid < 0)
		return 1;
	int nb = install_pidfd(find_vpid(pid), O_RDWR | O_NONBLOCK);
	int bl = install_pidfd(find_vpid(pid), O_RDWR);
	if (nb < 0 || bl < 0)
		return 2;
	// Running: a non-blocking descriptor says "try again", unless WNOHANG was asked.
	c->nonblocking = __do_sys_waitid(P_PIDFD, nb, nullptr, WEXITED, nullptr);
	c->nonblocking_asked = __do_sys_waitid(P_PIDFD, nb, nullptr, WEXITED | WNOHANG, nullptr);
	c->l.tell_end();
	c->blocking = __do_sys_waitid(P_PIDFD, bl, nullptr, WEXITED, nullptr);
	c->after = kernel_wait4(pid, nullptr, WNOHANG, nullptr);
	close_fd((unsigned int)nb);
	close_fd((unsigned int)bl);

	struct file *dir = filp_open("/", O_RDONLY, 0);
	if (IS_ERR(dir))
		return 3;
	int dfd = get_unused_fd_flags(0);
	fd_install((unsigned int)dfd, dir);
	c->other_file = __do_sys_waitid(P_PIDFD, dfd, nullptr, WEXITED, nullptr);
	close_fd((unsigned int)dfd);
	c->closed = __do_sys_waitid(P_PIDFD, 1000, nullptr, WEXITED, nullptr);
	return 0;
}

} // namespace

// Waits through pid descriptors: a non-blocking one of a running child gives -EAGAIN, a
// blocking one waits for the exit and reaps; other files and closed numbers are -EBADF.
KTEST(wait_task, pidfd_waits)
{
	struct counts before = take_counts();
	static pidfd_wait_ctx c;
	memset(&c, 0, sizeof(c));
	c.l.exit_value = 5;
	child_run run = { pidfd_waiter, &c };
	KTEST_EXPECT_EQ(t, run.run(), 0);
	KTEST_EXPECT_EQ(t, c.nonblocking, (long)-EAGAIN);
	KTEST_EXPECT_EQ(t, c.nonblocking_asked, 0L);
	KTEST_EXPECT_EQ(t, c.blocking, 0L);
	KTEST_EXPECT_EQ(t, c.after, (long)-ECHILD);
	KTEST_EXPECT_EQ(t, c.other_file, (long)-EBADF);
	KTEST_EXPECT_EQ(t, c.closed, (long)-EBADF);
	expect_counts_settle(t, before);
}

namespace {

struct tw_ctx {
	callback_head a, b, c, self_cancel;
	char order[8];
	int n;
	int cancel_taken; // 1 when cancelling a taken entry said false
};

tw_ctx *tw_active;

void tw_a(struct rcu_head *) { tw_active->order[tw_active->n++] = 'A'; }
void tw_b(struct rcu_head *) { tw_active->order[tw_active->n++] = 'B'; }
void tw_c(struct rcu_head *) { tw_active->order[tw_active->n++] = 'C'; }
void tw_self_cancel(struct rcu_head *)
{
	tw_ctx *c = tw_active;
	c->order[c->n++] = 'S';
	c->cancel_taken = !task_work_cancel(get_current(), &c->self_cancel);
	// Work added by a callback runs in the same pass.
	init_task_work(&c->c, tw_c);
	task_work_add(get_current(), &c->c, TWA_NONE);
}

int tw_child(void *arg)
{
	auto *c = static_cast<tw_ctx *>(arg);
	struct task_struct *cur = get_current();
	tw_active = c;
	init_task_work(&c->a, tw_a);
	init_task_work(&c->b, tw_b);
	init_task_work(&c->self_cancel, tw_self_cancel);
	task_work_add(cur, &c->self_cancel, TWA_NONE);
	task_work_add(cur, &c->a, TWA_NONE);
	task_work_add(cur, &c->b, TWA_RESUME);
	if (!test_tsk_thread_flag(cur, TIF_NOTIFY_RESUME))
		return 1;
	// A cancelled entry does not run.
	callback_head extra;
	init_task_work(&extra, tw_c);
	task_work_add(cur, &extra, TWA_NONE);
	if (task_work_cancel_func(cur, tw_c) != &extra)
		return 2;
	task_work_run();

	// Added as from an NMI: the flag, and the self-interrupt queued behind it.
	clear_tsk_thread_flag(cur, TIF_NOTIFY_RESUME);
	init_task_work(&extra, tw_a);
	local_irq_disable();
	unsigned int cpu = raw_smp_processor_id();
	struct irq_work *resume = per_cpu_ptr(&irq_work_NMI_resume, cpu);
	int added = task_work_add(cur, &extra, TWA_NMI_CURRENT);
	bool queued = irq_work_is_pending(resume);
	local_irq_enable();
	if (added || !queued || !test_tsk_thread_flag(cur, TIF_NOTIFY_RESUME))
		return 3;
	if (!wait_until([resume] { return !irq_work_is_pending(resume); }))
		return 4;
	task_work_run();
	return 0;
}

} // namespace

KTEST(wait_task, task_work_order_and_cancel)
{
	static tw_ctx c;
	memset(&c, 0, sizeof(c));
	child_run run = { tw_child, &c };
	KTEST_EXPECT_EQ(t, run.run(), 0);
	c.order[c.n] = 0;
	KTEST_EXPECT_STREQ(t, c.order, "BASCA");
	KTEST_EXPECT_EQ(t, c.cancel_taken, 1);

	// A task that exited and drained its list takes no more work.
	static loop_child l;
	memset(&l, 0, sizeof(l));
	pid_t pid = l.start();
	KTEST_ASSERT_TRUE(t, pid > 0);
	struct task_struct *p = l.task;
	get_task_struct(p);
	l.tell_end();
	KTEST_EXPECT_TRUE(t, wait_until([p] { return READ_ONCE(p->exit_state) == EXIT_ZOMBIE; }));
	callback_head late;
	init_task_work(&late, tw_a);
	KTEST_EXPECT_EQ(t, task_work_add(p, &late, TWA_RESUME), -ESRCH);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, nullptr, 0, nullptr), (long)pid);
	put_task_struct(p);
}

namespace {

struct sc_ctx {
	struct completion ready;
	atomic_t end;
	bool spin;
};

// Stands for a task blocked in read(7, buf, 64): the frame its entry would have saved.
int sc_child(void *arg)
{
	auto *c = static_cast<sc_ctx *>(arg);
	struct pt_regs *regs = task_pt_regs(get_current());
	regs->orig_ax = 0;
	regs->di = 7;
	regs->si = 0x1000;
	regs->dx = 64;
	complete(&c->ready);
	while (!atomic_read(&c->end)) {
		if (c->spin) {
			cpu_relax();
			cond_resched();
			continue;
		}
		set_current_state(TASK_INTERRUPTIBLE);
		if (!atomic_read(&c->end))
			schedule_timeout(HZ / 50);
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

} // namespace

KTEST(wait_task, current_syscall_of_a_sleeper)
{
	static sc_ctx c;
	memset(&c, 0, sizeof(c));
	init_completion(&c.ready);
	child_run run = { sc_child, &c };
	pid_t pid = run.start();
	KTEST_ASSERT_TRUE(t, pid > 0);
	wait_for_completion(&c.ready);
	struct task_struct *p = find_get_task_by_vpid(pid);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	struct syscall_info info;
	int ret = -1;
	for (int i = 0; i < 100 && ret; i++) {
		ret = task_current_syscall(p, &info);
		if (ret)
			schedule_timeout_uninterruptible(1);
	}
	KTEST_EXPECT_EQ(t, ret, 0);
	KTEST_EXPECT_EQ(t, info.data.nr, 0);
	KTEST_EXPECT_EQ(t, info.data.args[0], 7ULL);
	KTEST_EXPECT_EQ(t, info.data.args[2], 64ULL);
	atomic_set(&c.end, 1);
	wake_up_process(p);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, nullptr, 0, nullptr), (long)pid);
	put_task_struct(p);

	// A task on a processor the whole time.
	memset(&c, 0, sizeof(c));
	init_completion(&c.ready);
	c.spin = true;
	pid = run.start();
	KTEST_ASSERT_TRUE(t, pid > 0);
	wait_for_completion(&c.ready);
	p = find_get_task_by_vpid(pid);
	KTEST_EXPECT_EQ(t, task_current_syscall(p, &info), -EAGAIN);
	atomic_set(&c.end, 1);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, nullptr, 0, nullptr), (long)pid);
	put_task_struct(p);
}

namespace {

// A set of four 8-byte registers whose producer writes all it holds.
int four_words_get(struct task_struct *, const struct user_regset *, struct membuf to)
{
	static const u64 words[6] = { 1, 2, 3, 4, 5, 6 };
	return membuf_write(&to, words, sizeof(words));
}

constexpr struct user_regset four_words = { four_words_get, nullptr, nullptr, nullptr, 4, 8, 8,
					    0, 1 };
constexpr struct user_regset no_producer = { nullptr, nullptr, nullptr, nullptr, 4, 8, 8, 0, 2 };

} // namespace

// A register set is cut to what it holds, however large the buffer.
KTEST(wait_task, regset_bounded_by_its_size)
{
	u64 buf[8];
	memset(buf, 0xee, sizeof(buf));
	KTEST_EXPECT_EQ(t, regset_get(get_current(), &four_words, sizeof(buf), buf), 32);
	KTEST_EXPECT_EQ(t, buf[3], 4ULL);
	KTEST_EXPECT_EQ(t, buf[4], 0xeeeeeeeeeeeeeeeeULL);
	KTEST_EXPECT_EQ(t, regset_get(get_current(), &four_words, 12, buf), 12);
	void *p = nullptr;
	KTEST_EXPECT_EQ(t, regset_get_alloc(get_current(), &four_words, 4096, &p), 32);
	KTEST_EXPECT_TRUE(t, p != nullptr && ((u64 *)p)[0] == 1);
	kfree(p);
	KTEST_EXPECT_EQ(t, regset_get(get_current(), &no_producer, 32, buf), -EOPNOTSUPP);
}
