// Kernel threads as process 1 uses them: made by kthreadd, run, bound, parked and stopped,
// and every trace of them gone again once they exited and the grace periods ran.
#include "testing/ktest/ktest.h"
#include "kernel/tests/task_counts.h"
#include "kernel/sched/affinity.h"
#include "kernel/sched/policy.h"
#include <orvex/atomic.h>
#include <orvex/completion.h>
#include <orvex/cpumask.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/kthread.h>
#include <orvex/mm_struct.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/signal.h>
#include <orvex/string.h>
#include <orvex/timer.h>
#include <orvex/vmstat.h>

KTEST_SUITE(kthread_core, KTEST_LATE);

namespace {

// What a test thread saw; the thread's function records into it.
struct probe {
	atomic_t runs;	      // times the function started
	atomic_t loops;	      // passes of its loop
	int result;	      // what it returns once asked to stop
	int cpu;	      // where it ran first
	bool leave_at_once;   // returns without waiting to be stopped
	struct completion started;
};

void probe_init(struct probe *p, int result)
{
	memset(p, 0, sizeof(*p));
	p->result = result;
	p->cpu = -1;
	init_completion(&p->started);
}

// Loops until stopped, parking when asked; returns the probe's result.
int probe_fn(void *data)
{
	auto *p = static_cast<struct probe *>(data);
	atomic_inc(&p->runs);
	p->cpu = (int)task_cpu(get_current());
	complete(&p->started);
	if (p->leave_at_once)
		return p->result;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		if (kthread_should_park()) {
			__set_current_state(TASK_RUNNING);
			kthread_parkme();
			continue;
		}
		atomic_inc(&p->loops);
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return p->result;
}

// Waits until the dead thread's last switch dropped the scheduler's reference; the caller
// holds its own reference, so the record stays readable.
void wait_until_gone(struct task_struct *k)
{
	while (refcount_read(&k->rcu_users) != 0)
		schedule_timeout_uninterruptible(1);
}

// Stops the thread, waits until it is gone and drops the test's reference.
int stop_and_reap(struct task_struct *k)
{
	get_task_struct(k);
	int ret = kthread_stop(k);
	wait_until_gone(k);
	put_task_struct(k);
	return ret;
}

// Destroys the worker and waits until its thread is gone: the stop returns once the thread
// began to end, before it gave back its records, which the next case's counts would see go.
void destroy_and_reap(struct kthread_worker *worker)
{
	struct task_struct *task = worker->task;
	get_task_struct(task);
	kthread_destroy_worker(worker);
	wait_until_gone(task);
	put_task_struct(task);
}

} // namespace

KTEST(kthread_core, stop_before_first_wake)
{
	static struct probe p;
	probe_init(&p, 5);
	struct task_struct *k = kthread_create(probe_fn, &p, "kt-never");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	KTEST_EXPECT_TRUE(t, k->flags & PF_KTHREAD);
	KTEST_EXPECT_TRUE(t, k->real_parent == kthreadd_task);
	KTEST_EXPECT_EQ(t, READ_ONCE(k->__state), TASK_UNINTERRUPTIBLE);
	KTEST_EXPECT_TRUE(t, kthread_func(k) == probe_fn);
	KTEST_EXPECT_TRUE(t, kthread_data(k) == &p);
	KTEST_EXPECT_EQ(t, stop_and_reap(k), -EINTR);
	KTEST_EXPECT_EQ(t, atomic_read(&p.runs), 0);
}

KTEST(kthread_core, stop_returns_the_result)
{
	static const struct {
		int result;
		bool leave_at_once; // the function returned before the stop came
	} cases[] = {
		{ 0, false }, { 42, false }, { -ENOENT, false }, { 7, true }, { -EIO, true },
	};
	for (const auto &c : cases) {
		static struct probe p;
		probe_init(&p, c.result);
		p.leave_at_once = c.leave_at_once;
		struct task_struct *k = kthread_run(probe_fn, &p, "kt-run/%d", c.result);
		KTEST_ASSERT_TRUE(t, !IS_ERR(k));
		get_task_struct(k);
		wait_for_completion(&p.started);
		if (c.leave_at_once)
			wait_until_gone(k); // released by its own exit: kthreadd ignores SIGCHLD
		int ret = kthread_stop(k);
		if (ret != c.result)
			ktest_fail(t, __FILE__, __LINE__, "result %d: stop gave %d", c.result, ret);
		wait_until_gone(k);
		KTEST_EXPECT_EQ(t, k->exit_state, EXIT_DEAD);
		KTEST_EXPECT_TRUE(t, find_pid_ns(k->pid, &init_pid_ns) == nullptr);
		put_task_struct(k);
		KTEST_EXPECT_EQ(t, atomic_read(&p.runs), 1);
	}
}

KTEST(kthread_core, park_and_unpark)
{
	static struct probe p;
	probe_init(&p, 3);
	struct task_struct *k = kthread_run(probe_fn, &p, "kt-park");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	wait_for_completion(&p.started);

	// An unpark without a park does nothing.
	kthread_unpark(k);
	KTEST_EXPECT_EQ(t, kthread_park(k), 0);
	KTEST_EXPECT_EQ(t, READ_ONCE(k->__state), TASK_PARKED);
	KTEST_EXPECT_EQ(t, READ_ONCE(k->on_cpu), 0);
	// Wake-ups other than the unpark leave it parked.
	int loops = atomic_read(&p.loops);
	wake_up_process(k);
	schedule_timeout_uninterruptible(2);
	KTEST_EXPECT_EQ(t, READ_ONCE(k->__state), TASK_PARKED);
	KTEST_EXPECT_EQ(t, atomic_read(&p.loops), loops);

	// A second park while parked is refused.
	KTEST_EXPECT_EQ(t, kthread_park(k), -EBUSY);

	// A stop while parked unparks it and ends the loop.
	KTEST_EXPECT_EQ(t, stop_and_reap(k), 3);
	KTEST_EXPECT_EQ(t, atomic_read(&p.runs), 1);
}

KTEST(kthread_core, park_unpark_run_again)
{
	// Each round parks the running thread, unparks it and sees its loop pass again: an
	// unpark or a wake-up lost around the park handshake leaves the thread asleep for good.
	static struct probe p;
	probe_init(&p, 11);
	struct task_struct *k = kthread_run(probe_fn, &p, "kt-repark");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	wait_for_completion(&p.started);
	for (int round = 0; round < 200; round++) {
		if (kthread_park(k) != 0) {
			ktest_fail(t, __FILE__, __LINE__, "round %d: park refused", round);
			break;
		}
		if (READ_ONCE(k->__state) != TASK_PARKED || READ_ONCE(k->on_cpu)) {
			ktest_fail(t, __FILE__, __LINE__, "round %d: state %#x on_cpu %d", round,
				   READ_ONCE(k->__state), READ_ONCE(k->on_cpu));
			break;
		}
		int loops = atomic_read(&p.loops);
		kthread_unpark(k);
		// Back in its loop it sleeps interruptibly; each wake-up gives one more pass.
		while (atomic_read(&p.loops) == loops) {
			wake_up_process(k);
			schedule_timeout_uninterruptible(1);
		}
	}
	KTEST_EXPECT_EQ(t, stop_and_reap(k), 11);
	KTEST_EXPECT_EQ(t, atomic_read(&p.runs), 1);
}

KTEST(kthread_core, bind_and_per_cpu)
{
	static struct probe p;
	probe_init(&p, 0);
	struct task_struct *k = kthread_create(probe_fn, &p, "kt-bind");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	kthread_bind(k, 0);
	KTEST_EXPECT_TRUE(t, cpumask_equal(&k->cpus_mask, cpumask_of(0)));
	KTEST_EXPECT_EQ(t, k->nr_cpus_allowed, 1);
	KTEST_EXPECT_TRUE(t, k->flags & PF_NO_SETAFFINITY);
	wake_up_process(k);
	wait_for_completion(&p.started);
	KTEST_EXPECT_EQ(t, p.cpu, 0);
	KTEST_EXPECT_EQ(t, stop_and_reap(k), 0);

	// Made for a CPU: named with its number and bound before it runs.
	probe_init(&p, 9);
	k = kthread_create_on_cpu(probe_fn, &p, 0, "kt-cpu/%u");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	KTEST_EXPECT_STREQ(t, k->comm, "kt-cpu/0");
	KTEST_EXPECT_TRUE(t, cpumask_equal(&k->cpus_mask, cpumask_of(0)));
	KTEST_EXPECT_FALSE(t, kthread_is_per_cpu(k));
	kthread_set_per_cpu(k, 0);
	KTEST_EXPECT_TRUE(t, kthread_is_per_cpu(k));
	kthread_set_per_cpu(k, -1);
	KTEST_EXPECT_FALSE(t, kthread_is_per_cpu(k));
	KTEST_EXPECT_FALSE(t, kthread_is_per_cpu(get_current()));
	KTEST_EXPECT_EQ(t, stop_and_reap(k), -EINTR);
}

KTEST(kthread_core, long_names)
{
	static struct probe p;
	probe_init(&p, 0);
	struct task_struct *k = kthread_create(probe_fn, &p, "kt-%s", "a-rather-long-thread-name");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	char buf[40];
	memset(buf, 'x', sizeof(buf));
	get_kthread_comm(buf, sizeof(buf), k);
	KTEST_EXPECT_STREQ(t, buf, "kt-a-rather-long-thread-name");
	KTEST_EXPECT_EQ(t, buf[sizeof(buf) - 1], 0);
	KTEST_EXPECT_EQ(t, strlen(k->comm), sizeof(k->comm) - 1);
	KTEST_EXPECT_EQ(t, strncmp(k->comm, "kt-a-rather-long", sizeof(k->comm) - 1), 0);
	// A short buffer gets a terminated prefix.
	get_kthread_comm(buf, 6, k);
	KTEST_EXPECT_STREQ(t, buf, "kt-a-");
	KTEST_EXPECT_EQ(t, stop_and_reap(k), -EINTR);
	KTEST_EXPECT_TRUE(t, kthread_probe_data(get_current()) == nullptr);
	KTEST_EXPECT_TRUE(t, kthread_func(get_current()) == nullptr);
}

KTEST(kthread_core, cycles_leave_nothing_behind)
{
	static struct probe p[8];
	pid_t pids[8];
	struct counts before = take_counts();
	for (int round = 0; round < 3; round++) {
		struct task_struct *k[8];
		for (int i = 0; i < 8; i++) {
			probe_init(&p[i], i);
			// Some never run, some run and are stopped, some end on their own.
			p[i].leave_at_once = (i % 3) == 2;
			k[i] = kthread_create(probe_fn, &p[i], "kt-cycle/%d", i);
			KTEST_ASSERT_TRUE(t, !IS_ERR(k[i]));
			pids[i] = k[i]->pid;
			get_task_struct(k[i]);
			if (i % 3 != 0)
				wake_up_process(k[i]);
		}
		for (int i = 0; i < 8; i++) {
			if (i % 3 != 0)
				wait_for_completion(&p[i].started);
			int ret = kthread_stop(k[i]);
			KTEST_EXPECT_EQ(t, ret, i % 3 == 0 ? -EINTR : i);
			wait_until_gone(k[i]);
			put_task_struct(k[i]);
		}
		for (int i = 0; i < 8; i++)
			KTEST_EXPECT_TRUE(t, find_pid_ns(pids[i], &init_pid_ns) == nullptr);
	}
	expect_counts_settle(t, before);
}

// Kthread workers.

namespace {

// An item that records its runs and can be held inside its function until released.
struct probe_work {
	struct kthread_delayed_work dwork;
	atomic_t runs;
	unsigned long ran_at; // jiffies of the last run
	bool hold;	      // wait for release inside the function
	struct completion entered;
	struct completion release;
	int *order;	      // where the run writes its sequence number
	int seq;
};

constinit atomic_t order_next = ATOMIC_INIT(0);

void probe_work_fn(struct kthread_work *work)
{
	auto *w = container_of(work, struct probe_work, dwork.work);
	w->ran_at = jiffies;
	if (w->order)
		*w->order = atomic_inc_return(&order_next);
	atomic_inc(&w->runs);
	complete(&w->entered);
	if (w->hold)
		wait_for_completion(&w->release);
}

void probe_work_init(struct probe_work *w, bool hold)
{
	memset(w, 0, sizeof(*w));
	kthread_init_delayed_work(&w->dwork, probe_work_fn);
	w->hold = hold;
	init_completion(&w->entered);
	init_completion(&w->release);
}

// A helper thread that cancels an item synchronously and reports the result.
struct canceller {
	struct kthread_work *work;
	bool result;
	struct completion done;
};

int cancel_fn(void *data)
{
	auto *c = static_cast<struct canceller *>(data);
	c->result = kthread_cancel_work_sync(c->work);
	complete(&c->done);
	return 0;
}

} // namespace

KTEST(kthread_core, worker_queue_and_cancel)
{
	struct counts before = take_counts();
	struct kthread_worker *worker = kthread_create_worker(0, "kt-worker/%d", 1);
	KTEST_ASSERT_TRUE(t, !IS_ERR(worker));
	KTEST_EXPECT_STREQ(t, worker->task->comm, "kt-worker/1");

	static struct probe_work busy, queued;
	probe_work_init(&busy, true);
	probe_work_init(&queued, false);

	// While busy runs, the next item stays queued and may not be queued twice.
	KTEST_EXPECT_TRUE(t, kthread_queue_work(worker, &busy.dwork.work));
	wait_for_completion(&busy.entered);
	KTEST_EXPECT_TRUE(t, kthread_queue_work(worker, &queued.dwork.work));
	KTEST_EXPECT_FALSE(t, kthread_queue_work(worker, &queued.dwork.work));
	// Cancelling a queued item takes it off; it never runs.
	KTEST_EXPECT_TRUE(t, kthread_cancel_work_sync(&queued.dwork.work));
	KTEST_EXPECT_FALSE(t, kthread_cancel_work_sync(&queued.dwork.work));

	// A cancel of the running item waits for that run; queueing is refused meanwhile.
	static struct canceller c;
	c.work = &busy.dwork.work;
	c.result = true;
	init_completion(&c.done);
	struct task_struct *k = kthread_run(cancel_fn, &c, "kt-cancel");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	get_task_struct(k);
	while (READ_ONCE(busy.dwork.work.canceling) == 0)
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_FALSE(t, kthread_queue_work(worker, &busy.dwork.work));
	KTEST_EXPECT_FALSE(t, completion_done(&c.done));
	complete(&busy.release);
	wait_for_completion(&c.done);
	KTEST_EXPECT_FALSE(t, c.result); // it was running, not pending
	KTEST_EXPECT_EQ(t, busy.dwork.work.canceling, 0);
	wait_until_gone(k);
	put_task_struct(k);

	// After the cancel the item queues and runs again.
	busy.hold = false;
	KTEST_EXPECT_TRUE(t, kthread_queue_work(worker, &busy.dwork.work));
	kthread_flush_work(&busy.dwork.work);
	KTEST_EXPECT_EQ(t, atomic_read(&busy.runs), 2);
	KTEST_EXPECT_EQ(t, atomic_read(&queued.runs), 0);

	destroy_and_reap(worker);
	expect_counts_settle(t, before);
}

KTEST(kthread_core, worker_order_and_flush)
{
	struct kthread_worker *worker = kthread_create_worker(0, "kt-order");
	KTEST_ASSERT_TRUE(t, !IS_ERR(worker));
	static struct probe_work gate, w[6];
	static int order[6];
	probe_work_init(&gate, true);
	atomic_set(&order_next, 0);

	// Flush of an item that was never queued, and of one that ran, returns at once.
	probe_work_init(&w[0], false);
	kthread_flush_work(&w[0].dwork.work);
	KTEST_EXPECT_TRUE(t, kthread_queue_work(worker, &w[0].dwork.work));
	kthread_flush_work(&w[0].dwork.work);
	KTEST_EXPECT_EQ(t, atomic_read(&w[0].runs), 1);
	kthread_flush_work(&w[0].dwork.work);

	// Items queued behind a held one run in queueing order; flushing one waits for it alone.
	KTEST_EXPECT_TRUE(t, kthread_queue_work(worker, &gate.dwork.work));
	wait_for_completion(&gate.entered);
	for (int i = 0; i < 6; i++) {
		probe_work_init(&w[i], false);
		w[i].order = &order[i];
		KTEST_EXPECT_TRUE(t, kthread_queue_work(worker, &w[i].dwork.work));
	}
	complete(&gate.release);
	kthread_flush_work(&w[2].dwork.work);
	KTEST_EXPECT_EQ(t, atomic_read(&w[2].runs), 1);
	kthread_flush_worker(worker);
	for (int i = 0; i < 6; i++)
		KTEST_EXPECT_EQ(t, order[i], i + 1);
	destroy_and_reap(worker);
}

KTEST(kthread_core, worker_delayed_items)
{
	struct counts before = take_counts();
	struct kthread_worker *worker = kthread_create_worker(0, "kt-delay");
	KTEST_ASSERT_TRUE(t, !IS_ERR(worker));
	static struct probe_work d, gate;

	// Runs no earlier than its delay; queued again while pending, it is refused. The worker
	// is held in an item of its own meanwhile: on another processor it would otherwise run
	// an item without delay before the second queueing looks.
	static const unsigned long delays[] = { 0, 1, 5 };
	for (unsigned long delay : delays) {
		probe_work_init(&gate, true);
		probe_work_init(&d, false);
		KTEST_EXPECT_TRUE(t, kthread_queue_work(worker, &gate.dwork.work));
		wait_for_completion(&gate.entered);
		unsigned long queued_at = jiffies;
		KTEST_EXPECT_TRUE(t, kthread_queue_delayed_work(worker, &d.dwork, delay));
		KTEST_EXPECT_FALSE(t, kthread_queue_delayed_work(worker, &d.dwork, delay));
		complete(&gate.release);
		wait_for_completion(&d.entered);
		if (d.ran_at - queued_at < delay)
			ktest_fail(t, __FILE__, __LINE__, "delay %lu: ran after %lu jiffies", delay,
				   d.ran_at - queued_at);
	}

	// Modifying an idle item gives false and arms it; a pending one gives true.
	probe_work_init(&d, false);
	KTEST_EXPECT_FALSE(t, kthread_mod_delayed_work(worker, &d.dwork, 1000));
	KTEST_EXPECT_TRUE(t, timer_pending(&d.dwork.timer));
	KTEST_EXPECT_TRUE(t, kthread_mod_delayed_work(worker, &d.dwork, 2));
	wait_for_completion(&d.entered);
	KTEST_EXPECT_EQ(t, atomic_read(&d.runs), 1);
	// Ran already: idle again.
	kthread_flush_worker(worker);
	KTEST_EXPECT_FALSE(t, kthread_mod_delayed_work(worker, &d.dwork, 0));
	kthread_flush_work(&d.dwork.work);
	KTEST_EXPECT_EQ(t, atomic_read(&d.runs), 2);

	// A cancel of an armed item stops its timer; the item never runs. Its flush waits for
	// no timer.
	probe_work_init(&d, false);
	KTEST_EXPECT_TRUE(t, kthread_queue_delayed_work(worker, &d.dwork, 1000));
	kthread_flush_work(&d.dwork.work);
	KTEST_EXPECT_TRUE(t, kthread_cancel_delayed_work_sync(&d.dwork));
	KTEST_EXPECT_FALSE(t, timer_pending(&d.dwork.timer));
	KTEST_EXPECT_FALSE(t, kthread_cancel_delayed_work_sync(&d.dwork));
	kthread_flush_worker(worker);
	KTEST_EXPECT_EQ(t, atomic_read(&d.runs), 0);

	destroy_and_reap(worker);
	expect_counts_settle(t, before);
}

KTEST(kthread_core, worker_on_cpu)
{
	static struct probe_work w;
	probe_work_init(&w, false);
	struct kthread_worker *worker = kthread_create_worker_on_cpu(0, 0, "kt-wcpu/%d", 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(worker));
	KTEST_EXPECT_TRUE(t, cpumask_equal(&worker->task->cpus_mask, cpumask_of(0)));
	KTEST_EXPECT_TRUE(t, kthread_queue_work(worker, &w.dwork.work));
	kthread_flush_worker(worker);
	KTEST_EXPECT_EQ(t, atomic_read(&w.runs), 1);
	destroy_and_reap(worker);
}

namespace {

struct use_mm_probe {
	struct mm_struct *mm;
	int count_using;    // mm_count of the borrowed space while in use
	int count_lazy;	    // after giving it back: the lazy reference of the active space
	bool mm_set, active_set, mm_cleared, still_active;
	int orig_before, orig_after;
	struct completion done;
};

int use_mm_fn(void *data)
{
	auto *u = static_cast<struct use_mm_probe *>(data);
	struct task_struct *cur = get_current();
	struct mm_struct *orig = cur->active_mm;

	u->orig_before = atomic_read(&orig->mm_count);
	kthread_use_mm(u->mm);
	u->mm_set = cur->mm == u->mm;
	u->active_set = cur->active_mm == u->mm;
	u->count_using = atomic_read(&u->mm->mm_count);
	kthread_unuse_mm(u->mm);
	u->mm_cleared = cur->mm == nullptr;
	u->still_active = cur->active_mm == u->mm;
	u->count_lazy = atomic_read(&u->mm->mm_count);
	// Borrowing the first space again and giving it back hands the lazy reference over.
	kthread_use_mm(orig);
	kthread_unuse_mm(orig);
	u->orig_after = atomic_read(&orig->mm_count);
	complete(&u->done);
	return 0;
}

} // namespace

KTEST(kthread_core, use_mm_and_back)
{
	struct mm_struct *mm = mm_alloc();
	KTEST_ASSERT_TRUE(t, mm != nullptr);
	static struct use_mm_probe u;
	memset(&u, 0, sizeof(u));
	u.mm = mm;
	init_completion(&u.done);
	int base = atomic_read(&mm->mm_count);

	struct task_struct *k = kthread_run(use_mm_fn, &u, "kt-usemm");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	get_task_struct(k);
	wait_for_completion(&u.done);
	KTEST_EXPECT_TRUE(t, u.mm_set);
	KTEST_EXPECT_TRUE(t, u.active_set);
	KTEST_EXPECT_EQ(t, u.count_using, base + 1);
	KTEST_EXPECT_TRUE(t, u.mm_cleared);
	KTEST_EXPECT_TRUE(t, u.still_active);
	KTEST_EXPECT_EQ(t, u.count_lazy, base + 1);
	KTEST_EXPECT_EQ(t, atomic_read(&mm->mm_count), base);
	KTEST_EXPECT_EQ(t, u.orig_after, u.orig_before);
	wait_until_gone(k);
	put_task_struct(k);
	mmput(mm);
}

namespace {

struct killed_requester {
	int ret;
	atomic_t *runs;
	struct completion done;
};

int count_run(void *data)
{
	atomic_inc(static_cast<atomic_t *>(data));
	return 0;
}

int request_while_killed(void *data)
{
	auto *r = static_cast<struct killed_requester *>(data);
	struct task_struct *cur = get_current();
	spin_lock_irq(&cur->sighand->siglock);
	sigaddset(&cur->pending.signal, SIGKILL);
	set_tsk_thread_flag(cur, TIF_SIGPENDING);
	spin_unlock_irq(&cur->sighand->siglock);
	struct task_struct *k = kthread_create(count_run, r->runs, "kt-killed");
	r->ret = IS_ERR(k) ? (int)PTR_ERR(k) : 0;
	complete(&r->done);
	return 0;
}

// Whether a task of that name is still on the task list.
bool task_named(const char *name)
{
	bool found = false;
	struct task_struct *p;
	read_lock(&tasklist_lock);
	list_for_each_entry(p, &init_task.tasks, tasks)
		found |= !strcmp(p->comm, name);
	read_unlock(&tasklist_lock);
	return found;
}

} // namespace

KTEST(kthread_core, killed_requester_gets_eintr)
{
	static atomic_t runs;
	static struct killed_requester r;
	atomic_set(&runs, 0);
	r.runs = &runs;
	init_completion(&r.done);
	// The request must still be waiting when the killed requester looks: kthreadd, free to
	// run on another processor, would otherwise create the thread first. Both are held on
	// this processor, the requester as a real-time task that kthreadd cannot preempt.
	static struct cpumask kthreadd_mask;
	cpumask_copy(&kthreadd_mask, &kthreadd_task->cpus_mask);
	unsigned int cpu = (unsigned int)raw_smp_processor_id();
	struct task_struct *k = kthread_create(request_while_killed, &r, "kt-requester");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	KTEST_ASSERT_EQ(t, set_cpus_allowed_ptr(kthreadd_task, cpumask_of(cpu)), 0);
	kthread_bind(k, cpu);
	sched_set_fifo(k);
	get_task_struct(k);
	wake_up_process(k);
	wait_for_completion(&r.done);
	set_cpus_allowed_ptr(kthreadd_task, &kthreadd_mask);
	KTEST_EXPECT_EQ(t, r.ret, -EINTR);
	// The thread kthreadd still forks ends without running the function. Both threads are
	// gone before the next case counts the tasks.
	wait_until_gone(k);
	put_task_struct(k);
	// kthreadd takes requests in order: once a later one is done, the killed one was
	// handled too.
	struct task_struct *later = kthread_create(count_run, r.runs, "kt-later");
	KTEST_ASSERT_TRUE(t, !IS_ERR(later));
	stop_and_reap(later);
	for (int i = 0; i < 1000 && task_named("kt-killed"); i++)
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_FALSE(t, task_named("kt-killed"));
	KTEST_EXPECT_EQ(t, atomic_read(&runs), 0);
}
