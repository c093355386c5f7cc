// Cost of kernel threads, signals and kthread workers, in time-stamp counter cycles: a kernel
// thread made, woken, stopped and its record freed; a legacy and a real-time signal sent to a
// sleeping thread that wakes, takes it off its queue and sleeps again; one worker item
// queued and flushed.
#include "testing/ktest/ktest.h"
#include "kernel/tests/signal_fixture.h"
#include <orvex/err.h>
#include <orvex/kthread.h>
#include <orvex/rcupdate.h>

KBENCH_SUITE(task_bench, KTEST_LATE);

namespace {

constexpr unsigned int ROUNDS = 64;

int quit_at_once(void *) { return 0; }

// A sleeper that clears what was sent and counts each wake-up that found a signal.
struct sleeper {
	atomic_t seen;
	int sig;
	struct task_struct *task;
};

int sleeper_fn(void *data)
{
	auto *s = static_cast<struct sleeper *>(data);
	struct task_struct *cur = get_current();
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		if (signal_pending(cur)) {
			__set_current_state(TASK_RUNNING);
			// What delivery would do: take the signal and its record off the queue.
			spin_lock_irq(&cur->sighand->siglock);
			sigset_t mask;
			sigemptyset(&mask);
			sigaddset(&mask, s->sig);
			flush_sigqueue_mask(&mask, &cur->pending);
			recalc_sigpending();
			spin_unlock_irq(&cur->sighand->siglock);
			atomic_inc(&s->seen);
			continue;
		}
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

u64 signal_round_trips(struct ktest *t, int sig)
{
	static struct sleeper s;
	atomic_set(&s.seen, 0);
	s.sig = sig;
	struct task_struct *k = kthread_create(sleeper_fn, &s, "kt-sleeper");
	if (IS_ERR(k)) {
		ktest_fail(t, __FILE__, __LINE__, "no sleeper: %ld", PTR_ERR(k));
		return 0;
	}
	// Kernel threads ignore every signal; this one catches it (a default action would end
	// it).
	set_handler(k, sig, 0x1000);
	wake_up_process(k);

	struct kernel_siginfo info;
	clear_siginfo(&info);
	info.si_signo = sig;
	info.si_code = SI_QUEUE;
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++) {
		send_sig_info(sig, sig >= SIGRTMIN ? &info : SEND_SIG_NOINFO, k);
		while (atomic_read(&s.seen) != (int)i + 1)
			schedule();
	}
	u64 cycles = (ktest_cycles() - start) / ROUNDS;
	kthread_stop(k);
	return cycles;
}

void noop_work(struct kthread_work *) {}

} // namespace

KTEST(task_bench, kthread_round_trip)
{
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++) {
		struct task_struct *k = kthread_create(quit_at_once, nullptr, "kt-bench");
		KTEST_ASSERT_TRUE(t, !IS_ERR(k));
		wake_up_process(k);
		kthread_stop(k);
		rcu_stub_quiescent();
	}
	ktest_bench_report(t, "kthread_round_trip", (ktest_cycles() - start) / ROUNDS, "cycles");
}

KTEST(task_bench, signals)
{
	ktest_bench_report(t, "signal_legacy", signal_round_trips(t, SIGUSR1), "cycles");
	ktest_bench_report(t, "signal_rt", signal_round_trips(t, SIGRTMIN + 1), "cycles");
}

KTEST(task_bench, kworker_queue_flush)
{
	struct kthread_worker *worker = kthread_create_worker(0, "kt-bench-worker");
	KTEST_ASSERT_TRUE(t, !IS_ERR(worker));
	static struct kthread_work work;
	kthread_init_work(&work, noop_work);
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++) {
		kthread_queue_work(worker, &work);
		kthread_flush_work(&work);
	}
	ktest_bench_report(t, "kworker_queue_flush", (ktest_cycles() - start) / ROUNDS, "cycles");
	kthread_destroy_worker(worker);
}
