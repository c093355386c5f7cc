// The scheduler core with a second task that really runs. Until kernel threads exist, the
// partner is a hand-made task installed as this processor's stopper (the only class besides
// idle that can queue a task yet); the test itself runs in the boot thread, which is this
// processor's idle task and so never blocks. Every round is bounded: a lost wake-up shows as
// a count that did not move, never as a hang, because the idle task always runs again.
#include "testing/ktest/ktest.h"
#include "arch/x86/kernel/tests/task_fixture.h"
#include "kernel/sched/sched.h"
#include "kernel/sched/tests/sole_runnable.h"
#include <orvex/sched/wake_q.h>

KTEST_SUITE(sched_core_live, KTEST_LATE);

namespace {

enum partner_cmd {
	CMD_PINGPONG, // count one round and sleep
	CMD_BLOCK_KILLABLE_SIGNALLED,
	CMD_SLEEP_INTERRUPTIBLE_SIGNALLED,
	CMD_EXIT,
};

struct partner {
	struct test_task tt;
	int cmd;
	int rounds;	  // rounds the partner ran
	int stayed_running; // the signalled interruptible sleep did not block
	struct task_struct *saved_stop; // the processor's own stopper, back after the test
};

int partner_fn(void *arg)
{
	struct partner *pt = (struct partner *)arg;
	struct task_struct *me = get_current();

	for (;;) {
		switch (pt->cmd) {
		case CMD_PINGPONG:
			break;
		case CMD_BLOCK_KILLABLE_SIGNALLED:
			// A signal that is not fatal does not keep a killable sleep from blocking.
			set_tsk_thread_flag(me, TIF_SIGPENDING);
			pt->rounds++;
			set_current_state(TASK_KILLABLE);
			schedule();
			clear_tsk_thread_flag(me, TIF_SIGPENDING);
			continue;
		case CMD_SLEEP_INTERRUPTIBLE_SIGNALLED:
			set_tsk_thread_flag(me, TIF_SIGPENDING);
			set_current_state(TASK_INTERRUPTIBLE);
			schedule();
			pt->stayed_running = me->__state == TASK_RUNNING && me->on_rq == TASK_ON_RQ_QUEUED;
			clear_tsk_thread_flag(me, TIF_SIGPENDING);
			pt->cmd = CMD_PINGPONG;
			break;
		case CMD_EXIT:
			do_task_dead();
		}
		pt->rounds++;
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
}

// Makes the partner this processor's stopper, asleep until its first wake-up.
bool partner_start(struct partner *pt)
{
	// The processor's own stopper steps aside for the test.
	struct task_struct *stopper = this_rq()->stop;
	*pt = {};
	pt->saved_stop = stopper;
	if (!pt->tt.create(partner_fn, pt, true, "sched_partner"))
		return false;
	struct task_struct *p = pt->tt.task;
	p->sched_class = &stop_sched_class;
	p->__state = TASK_INTERRUPTIBLE;
	cpumask_set_cpu((unsigned int)smp_processor_id(), &p->cpus_mask);
	p->nr_cpus_allowed = 1;
	__set_task_cpu(p, (unsigned int)smp_processor_id());
	p->wake_cpu = smp_processor_id();
	this_rq()->stop = p;
	return true;
}

// Lets the partner run until it sleeps again; false when it did not run.
bool run_partner(struct partner *pt)
{
	int before = pt->rounds;

	if (!wake_up_process(pt->tt.task))
		return false;
	schedule();
	return pt->rounds == before + 1;
}

void partner_stop(struct ktest *t, struct partner *pt)
{
	pt->cmd = CMD_EXIT;
	wake_up_process(pt->tt.task);
	schedule();
	KTEST_EXPECT_EQ(t, pt->tt.task->__state, TASK_DEAD);
	KTEST_EXPECT_EQ(t, pt->tt.task->on_cpu, 0);
	KTEST_EXPECT_EQ(t, pt->tt.task->on_rq, 0);
	this_rq()->stop = pt->saved_stop;
	pt->tt.destroy();
}

constexpr int ROUNDS = 64;

} // namespace

KTEST(sched_core_live, pingpong_with_and_without_the_wake_list)
{
	static struct partner pt;
	sole_runnable alone;
	KTEST_ASSERT_TRUE(t, alone.held());
	unsigned int saved = sysctl_sched_features;
	// The running task counts when it is not the idle task.
	const unsigned int base = this_rq()->nr_running;

	for (int queue = 1; queue >= 0; queue--) {
		if (queue)
			sysctl_sched_features |= 1U << __SCHED_FEAT_TTWU_QUEUE;
		else
			sysctl_sched_features &= ~(1U << __SCHED_FEAT_TTWU_QUEUE);
		KTEST_ASSERT_TRUE(t, partner_start(&pt));
		u64 switches = nr_context_switches();
		int lost = 0;
		for (int i = 0; i < ROUNDS; i++)
			lost += !run_partner(&pt);
		if (lost || pt.rounds != ROUNDS)
			ktest_fail(t, __FILE__, __LINE__, "TTWU_QUEUE %d: %d rounds lost, %d run", queue,
				   lost, pt.rounds);
		KTEST_EXPECT_GE(t, nr_context_switches() - switches, 2ULL * ROUNDS);
		// Asleep between rounds: off the queue, off the processor.
		KTEST_EXPECT_EQ(t, pt.tt.task->on_rq, 0);
		KTEST_EXPECT_EQ(t, this_rq()->nr_running, base);
		KTEST_EXPECT_EQ(t, get_current()->on_cpu, 1);
		KTEST_EXPECT_TRUE(t, this_rq()->curr == get_current());
		partner_stop(t, &pt);
	}
	sysctl_sched_features = saved;
}

KTEST(sched_core_live, wakeup_of_a_task_still_queued)
{
	sole_runnable alone;
	KTEST_ASSERT_TRUE(t, alone.held());
	static struct partner pt;
	const unsigned int base = this_rq()->nr_running;
	KTEST_ASSERT_TRUE(t, partner_start(&pt));
	struct task_struct *p = pt.tt.task;

	KTEST_EXPECT_EQ(t, wake_up_process(p), 1);
	KTEST_EXPECT_EQ(t, p->on_rq, TASK_ON_RQ_QUEUED);
	KTEST_EXPECT_EQ(t, this_rq()->nr_running, base + 1);
	// As if it had set its sleeping state but not yet switched away.
	WRITE_ONCE(p->__state, TASK_INTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, wake_up_process(p), 1);
	KTEST_EXPECT_EQ(t, p->__state, TASK_RUNNING);
	KTEST_EXPECT_EQ(t, this_rq()->nr_running, base + 1); // not queued a second time
	KTEST_EXPECT_EQ(t, task_cpu(p), (unsigned int)smp_processor_id());
	schedule();
	KTEST_EXPECT_EQ(t, pt.rounds, 1);

	// Asleep and off the processor: wait_task_inactive gives its switch count, marked.
	unsigned long ncsw = wait_task_inactive(p, TASK_INTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, ncsw, p->nvcsw | (1UL << 63));
	KTEST_EXPECT_EQ(t, wait_task_inactive(p, TASK_UNINTERRUPTIBLE), 0UL); // no match

	// A wake queue wakes it once, however often it was added.
	DEFINE_WAKE_Q(q);
	wake_q_add(&q, p);
	wake_q_add(&q, p);
	wake_up_q(&q);
	KTEST_EXPECT_EQ(t, this_rq()->nr_running, base + 1);
	schedule();
	KTEST_EXPECT_EQ(t, pt.rounds, 2);
	partner_stop(t, &pt);
}

KTEST(sched_core_live, blocking_with_signals_pending)
{
	sole_runnable alone;
	KTEST_ASSERT_TRUE(t, alone.held());
	static struct partner pt;
	KTEST_ASSERT_TRUE(t, partner_start(&pt));
	struct task_struct *p = pt.tt.task;
	KTEST_ASSERT_TRUE(t, run_partner(&pt));

	// Interruptible with a signal pending: it stays running and goes on.
	pt.cmd = CMD_SLEEP_INTERRUPTIBLE_SIGNALLED;
	KTEST_EXPECT_TRUE(t, run_partner(&pt));
	KTEST_EXPECT_EQ(t, pt.stayed_running, 1);

	// Killable with a signal that is not fatal pending: it blocks.
	pt.cmd = CMD_BLOCK_KILLABLE_SIGNALLED;
	unsigned long nvcsw = p->nvcsw;
	KTEST_EXPECT_TRUE(t, run_partner(&pt));
	KTEST_EXPECT_EQ(t, p->__state, TASK_KILLABLE);
	KTEST_EXPECT_EQ(t, p->on_rq, 0);
	KTEST_EXPECT_EQ(t, p->nvcsw, nvcsw + 1);
	pt.cmd = CMD_PINGPONG;
	KTEST_EXPECT_TRUE(t, run_partner(&pt));
	partner_stop(t, &pt);
}

namespace {
struct call_seen {
	int calls;
	bool rq_locked;
	bool pi_locked;
};
int note_locks(struct task_struct *p, void *arg)
{
	struct call_seen *seen = (struct call_seen *)arg;
	seen->calls++;
	seen->rq_locked = raw_spin_is_locked(&task_rq(p)->__lock);
	seen->pi_locked = raw_spin_is_locked(&p->pi_lock);
	return 7;
}
} // namespace

// task_call_func holds a runnable task on its run queue, and a sleeping one by its wake-up
// lock alone.
KTEST(sched_core_live, task_call_func_holds_the_task)
{
	sole_runnable alone;
	KTEST_ASSERT_TRUE(t, alone.held());
	static struct partner pt;
	KTEST_ASSERT_TRUE(t, partner_start(&pt));
	KTEST_ASSERT_TRUE(t, run_partner(&pt)); // now asleep

	struct call_seen seen = {};
	KTEST_EXPECT_EQ(t, task_call_func(pt.tt.task, note_locks, &seen), 7);
	KTEST_EXPECT_EQ(t, seen.calls, 1);
	KTEST_EXPECT_TRUE(t, seen.pi_locked);
	KTEST_EXPECT_FALSE(t, seen.rq_locked);

	wake_up_process(pt.tt.task); // queued, not yet run
	seen = {};
	KTEST_EXPECT_EQ(t, task_call_func(pt.tt.task, note_locks, &seen), 7);
	KTEST_EXPECT_TRUE(t, seen.pi_locked);
	KTEST_EXPECT_TRUE(t, seen.rq_locked);
	KTEST_EXPECT_FALSE(t, raw_spin_is_locked(&this_rq()->__lock));
	schedule();
	KTEST_EXPECT_EQ(t, pt.rounds, 2);
	partner_stop(t, &pt);
}
