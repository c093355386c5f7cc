// The fair class's operations on a run queue of the test's own, with task records that never
// run: delayed dequeue and the wake-up of a delayed sleeper, the pick that finally dequeues
// a delayed entity, wake-up preemption between idle-policy and normal tasks, the round-robin
// interval and the base-slice scaling.
#include "testing/ktest/ktest.h"
#include "kernel/sched/fair.h"
#include "kernel/sched/pelt.h"
#include <orvex/slab.h>
#include <orvex/string.h>

KTEST_SUITE(sched_fair_class, KTEST_LATE);

namespace {

// A run queue that only the test touches and a few task records that never run.
struct class_fixture {
	struct rq rq;
	struct task_struct *t[4];
	struct task_struct *dummy; // the run queue's current task while no test task is current

	bool setup()
	{
		memset(&rq, 0, sizeof(rq));
		init_cfs_rq(&rq.cfs);
		rq.cfs.rq = &rq;
		INIT_LIST_HEAD(&rq.cfs_tasks);
		rq.cpu = smp_processor_id();
		rq.clock_task = 1000000000;
		rq.clock_update_flags = RQCF_UPDATED;
		for (auto &p : t)
			p = nullptr;
		dummy = (struct task_struct *)kzalloc(sizeof(*dummy), GFP_KERNEL);
		if (!dummy)
			return false;
		dummy->sched_class = &idle_sched_class;
		rq.curr = dummy;
		for (auto &p : t) {
			p = (struct task_struct *)kzalloc(sizeof(*p), GFP_KERNEL);
			if (!p)
				return false;
			p->static_prio = p->prio = p->normal_prio = DEFAULT_PRIO;
			p->sched_class = &fair_sched_class;
			INIT_LIST_HEAD(&p->se.group_node);
			RB_CLEAR_NODE(&p->se.run_node);
			sched_weight_for(SCHED_NORMAL, DEFAULT_PRIO, &p->se.load);
		}
		return true;
	}
	void teardown()
	{
		for (auto &p : t)
			kfree(p);
		kfree(dummy);
	}
	void enqueue(struct task_struct *p, int flags)
	{
		enqueue_task_fair(&rq, p, flags);
		p->on_rq = TASK_ON_RQ_QUEUED;
	}
	// Makes p the running task of the queue.
	void run(struct task_struct *p)
	{
		if (rq.curr != dummy && rq.curr->sched_class == &fair_sched_class)
			put_prev_task_fair(&rq, rq.curr, p);
		set_next_task_fair(&rq, p, true);
		rq.curr = p;
	}
	void advance(u64 ns)
	{
		rq.clock_task += ns;
		update_curr(&rq.cfs);
	}
};

class_fixture fx;

} // namespace

KTEST(sched_fair_class, delayed_dequeue_and_wake_of_a_delayed_sleeper)
{
	KTEST_ASSERT_TRUE(t, fx.setup());
	struct task_struct *a = fx.t[0], *b = fx.t[1];
	fx.enqueue(a, ENQUEUE_INITIAL);
	fx.enqueue(b, ENQUEUE_INITIAL);
	KTEST_EXPECT_EQ(t, fx.rq.nr_running, 2U);
	KTEST_EXPECT_EQ(t, fx.rq.cfs.h_nr_queued, 2U);
	fx.run(a);
	fx.advance(3000000); // a is now well past V: not eligible
	KTEST_EXPECT_FALSE(t, entity_eligible(&fx.rq.cfs, &a->se));

	// Asleep while not eligible: it stays queued, delayed.
	struct cfs_rq *q = &fx.rq.cfs;
	u64 vr = a->se.vruntime;
	KTEST_EXPECT_FALSE(t, dequeue_task_fair(&fx.rq, a, DEQUEUE_SLEEP));
	KTEST_EXPECT_EQ(t, a->se.sched_delayed, 1);
	KTEST_EXPECT_EQ(t, a->se.on_rq, 1);
	KTEST_EXPECT_EQ(t, q->h_nr_queued, 2U);
	KTEST_EXPECT_EQ(t, q->h_nr_runnable, 1U);
	KTEST_EXPECT_EQ(t, q->h_nr_delayed, 1U);
	KTEST_EXPECT_EQ(t, fx.rq.nr_running, 2U);

	// Woken with negative lag: it keeps its place.
	fx.enqueue(a, ENQUEUE_WAKEUP | ENQUEUE_DELAYED);
	KTEST_EXPECT_EQ(t, a->se.sched_delayed, 0);
	KTEST_EXPECT_EQ(t, a->se.vruntime, vr);
	KTEST_EXPECT_EQ(t, q->h_nr_runnable, 2U);
	KTEST_EXPECT_EQ(t, q->h_nr_delayed, 0U);

	// Delayed again, then b runs until a is owed time: the wake puts a at V with no lag.
	KTEST_EXPECT_FALSE(t, dequeue_task_fair(&fx.rq, a, DEQUEUE_SLEEP));
	fx.run(b);
	fx.advance(8000000);
	fx.enqueue(a, ENQUEUE_WAKEUP | ENQUEUE_DELAYED);
	KTEST_EXPECT_EQ(t, a->se.vruntime, avg_vruntime(q));
	KTEST_EXPECT_EQ(t, a->se.sched_delayed, 0);

	// The special state: a plain dequeue even though not eligible.
	fx.run(a);
	fx.advance(20000000);
	KTEST_EXPECT_FALSE(t, entity_eligible(q, &a->se));
	KTEST_EXPECT_TRUE(t, dequeue_task_fair(&fx.rq, a, DEQUEUE_SLEEP | DEQUEUE_SPECIAL));
	KTEST_EXPECT_EQ(t, a->se.on_rq, 0);
	KTEST_EXPECT_EQ(t, q->h_nr_queued, 1U);
	KTEST_EXPECT_EQ(t, fx.rq.nr_running, 1U);
	fx.teardown();
}

KTEST(sched_fair_class, pick_dequeues_a_delayed_entity_for_good)
{
	KTEST_ASSERT_TRUE(t, fx.setup());
	struct task_struct *a = fx.t[0], *b = fx.t[1];
	fx.enqueue(a, ENQUEUE_INITIAL);
	fx.enqueue(b, ENQUEUE_INITIAL);
	fx.run(a);
	fx.advance(3000000);
	KTEST_EXPECT_FALSE(t, dequeue_task_fair(&fx.rq, a, DEQUEUE_SLEEP));
	put_prev_task_fair(&fx.rq, a, b);
	fx.rq.curr = fx.dummy;
	// Only the delayed a and b are queued: the pick returns b, and every pick that meets a
	// first dequeues it.
	struct task_struct *p = pick_task_fair(&fx.rq);
	KTEST_EXPECT_TRUE(t, p == b);
	fx.run(b);
	fx.advance(20000000); // b far ahead: a becomes eligible with the earlier deadline
	put_prev_task_fair(&fx.rq, b, nullptr);
	fx.rq.curr = fx.dummy;
	p = pick_task_fair(&fx.rq);
	KTEST_EXPECT_TRUE(t, p == b);
	KTEST_EXPECT_EQ(t, a->se.on_rq, 0);
	KTEST_EXPECT_EQ(t, a->on_rq, 0);
	KTEST_EXPECT_EQ(t, fx.rq.cfs.h_nr_delayed, 0U);
	KTEST_EXPECT_EQ(t, fx.rq.nr_running, 1U);
	// b alone leaves: the next pick finds nothing.
	KTEST_EXPECT_TRUE(t, dequeue_task_fair(&fx.rq, b, DEQUEUE_SLEEP | DEQUEUE_SPECIAL));
	KTEST_EXPECT_TRUE(t, pick_task_fair(&fx.rq) == nullptr);
	KTEST_EXPECT_EQ(t, get_rr_interval_fair(&fx.rq, b), 0U);
	fx.teardown();
}

KTEST(sched_fair_class, idle_policy_never_preempts_normal)
{
	static const struct {
		unsigned int running, waking;
		bool preempts;
	} rows[] = {
	    {SCHED_NORMAL, SCHED_IDLE, false},
	    {SCHED_IDLE, SCHED_NORMAL, true},
	    {SCHED_BATCH, SCHED_BATCH, false}, // a batch wakee never preempts
	};
	for (const auto &r : rows) {
		KTEST_ASSERT_TRUE(t, fx.setup());
		struct task_struct *cur = fx.t[0], *w = fx.t[1];
		cur->policy = r.running;
		w->policy = r.waking;
		sched_weight_for(cur->policy, cur->static_prio, &cur->se.load);
		sched_weight_for(w->policy, w->static_prio, &w->se.load);
		fx.enqueue(cur, ENQUEUE_INITIAL);
		fx.run(cur);
		fx.advance(100000);
		fx.enqueue(w, ENQUEUE_WAKEUP);
		clear_tsk_thread_flag(cur, TIF_NEED_RESCHED);
		check_preempt_wakeup_fair(&fx.rq, w, 0);
		KTEST_EXPECT_EQ(t, test_tsk_thread_flag(cur, TIF_NEED_RESCHED), r.preempts);
		if (r.preempts)
			KTEST_EXPECT_NE(t, cur->se.vlag, (s64)cur->se.deadline); // protection cancelled
		clear_tsk_thread_flag(cur, TIF_NEED_RESCHED);
		fx.teardown();
	}
}

KTEST(sched_fair_class, short_slice_waker_preempts_a_long_runner)
{
	KTEST_ASSERT_TRUE(t, fx.setup());
	struct task_struct *cur = fx.t[0], *w = fx.t[1];
	cur->se.slice = 3000000;
	cur->se.custom_slice = 1;
	fx.enqueue(cur, ENQUEUE_INITIAL);
	fx.run(cur);
	fx.advance(200000);
	w->se.slice = 100000;
	w->se.custom_slice = 1;
	fx.enqueue(w, ENQUEUE_WAKEUP);
	clear_tsk_thread_flag(cur, TIF_NEED_RESCHED);
	KTEST_EXPECT_EQ(t, cur->se.vlag, (s64)cur->se.deadline); // protected until now
	check_preempt_wakeup_fair(&fx.rq, w, 0);
	KTEST_EXPECT_TRUE(t, test_tsk_thread_flag(cur, TIF_NEED_RESCHED));
	clear_tsk_thread_flag(cur, TIF_NEED_RESCHED);
	fx.teardown();
}

KTEST(sched_fair_class, base_slice_scaling)
{
	static const struct {
		unsigned int cpus, mode, factor;
	} rows[] = {
	    {12, SCHED_TUNABLESCALING_LOG, 4}, {12, SCHED_TUNABLESCALING_LINEAR, 8},
	    {12, SCHED_TUNABLESCALING_NONE, 1}, {1, SCHED_TUNABLESCALING_LOG, 1},
	    {4, SCHED_TUNABLESCALING_LOG, 3}, {3, SCHED_TUNABLESCALING_LINEAR, 3},
	    {0, SCHED_TUNABLESCALING_LOG, 0},
	};
	for (const auto &r : rows)
		KTEST_EXPECT_EQ(t, sched_scaling_factor(r.cpus, r.mode), r.factor);
}

// A task's load follows it out of the class and back in; one never attached has nothing to
// take; a dead task's load leaves its queue through the removed sums.
KTEST(sched_fair_class, load_follows_class_changes_and_death)
{
	KTEST_ASSERT_TRUE(t, fx.setup());
	struct task_struct *a = fx.t[0], *b = fx.t[1];
	struct cfs_rq *q = &fx.rq.cfs;
	fx.rq.clock_pelt = 5000000;
	init_entity_runnable_average(&a->se);
	a->se.cfs_rq = q;
	fx.enqueue(a, ENQUEUE_INITIAL); // attached by its first enqueue
	unsigned long own = a->se.avg.load_avg;
	KTEST_ASSERT_TRUE(t, own != 0);
	KTEST_EXPECT_EQ(t, q->avg.load_avg, own);

	switched_from_fair(&fx.rq, a);
	KTEST_EXPECT_EQ(t, q->avg.load_avg, 0UL);
	switched_to_fair(&fx.rq, a);
	KTEST_EXPECT_EQ(t, q->avg.load_avg, a->se.avg.load_avg);
	KTEST_EXPECT_NE(t, a->se.avg.last_update_time, 0ULL);

	// b was never attached: leaving changes nothing.
	init_entity_runnable_average(&b->se);
	b->se.cfs_rq = q;
	unsigned long before = q->avg.load_avg;
	switched_from_fair(&fx.rq, b);
	KTEST_EXPECT_EQ(t, q->avg.load_avg, before);

	KTEST_EXPECT_TRUE(t, dequeue_task_fair(&fx.rq, a, DEQUEUE_SLEEP | DEQUEUE_SPECIAL));
	a->on_rq = 0;
	int nr = q->removed.nr;
	task_dead_fair(a);
	KTEST_EXPECT_EQ(t, q->removed.nr, nr + 1);
	KTEST_EXPECT_EQ(t, q->removed.load_avg, a->se.avg.load_avg);
	fx.teardown();
}

// A running task of another class is charged real time only; a new task of another class
// starts its averages at the queue's load-tracking clock without joining the queue's sums.
KTEST(sched_fair_class, other_classes_charge_real_time_only)
{
	KTEST_ASSERT_TRUE(t, fx.setup());
	struct task_struct *p = fx.t[0];
	p->sched_class = &rt_sched_class;
	p->se.exec_start = fx.rq.clock_task;
	u64 vr = p->se.vruntime;
	fx.rq.curr = p;
	fx.rq.clock_task += 1500000;
	KTEST_EXPECT_EQ(t, update_curr_common(&fx.rq), 1500000LL);
	KTEST_EXPECT_EQ(t, p->se.sum_exec_runtime, 1500000ULL);
	KTEST_EXPECT_EQ(t, p->se.exec_start, fx.rq.clock_task);
	KTEST_EXPECT_EQ(t, p->se.vruntime, vr);
	KTEST_EXPECT_EQ(t, update_curr_common(&fx.rq), 0LL); // the clock did not move

	fx.rq.clock_pelt = 7000000;
	fx.rq.lost_idle_time = 1000000;
	p->se.cfs_rq = &fx.rq.cfs;
	init_entity_runnable_average(&p->se);
	post_init_entity_util_avg(p);
	KTEST_EXPECT_EQ(t, p->se.avg.last_update_time, 6000000ULL);
	KTEST_EXPECT_EQ(t, p->se.avg.util_avg, 0UL);
	KTEST_EXPECT_EQ(t, fx.rq.cfs.avg.load_avg, 0UL);
	fx.rq.curr = fx.dummy;
	fx.teardown();
}

// With statistics on, the class records a task's wait from its enqueue to the pick, its
// sleep from the dequeue to the wake-up, and no wait for the task that runs on.
KTEST(sched_fair_class, schedstats_of_waits_and_sleeps)
{
	KTEST_ASSERT_TRUE(t, fx.setup());
	int saved = sched_schedstats;
	__atomic_store_n(&sched_schedstats, 1, __ATOMIC_RELAXED);
	struct task_struct *a = fx.t[0], *b = fx.t[1];
	fx.rq.clock = fx.rq.clock_task;
	fx.enqueue(a, ENQUEUE_INITIAL);
	fx.enqueue(b, ENQUEUE_INITIAL);
	fx.run(a);
	KTEST_EXPECT_EQ(t, a->stats.wait_count, 1ULL);
	KTEST_EXPECT_EQ(t, a->stats.wait_sum, 0ULL);
	fx.rq.clock += 3000000;
	fx.advance(3000000);
	fx.run(b); // a goes back to waiting, b waited 3 ms
	KTEST_EXPECT_EQ(t, b->stats.wait_count, 1ULL);
	KTEST_EXPECT_EQ(t, b->stats.wait_sum, 3000000ULL);
	KTEST_EXPECT_EQ(t, b->stats.wait_max, 3000000ULL);
	KTEST_EXPECT_EQ(t, a->stats.wait_start, fx.rq.clock);

	// b sleeps interruptibly for 2 ms (b is not eligible after running long enough, so the
	// special state keeps the dequeue from being delayed).
	fx.rq.clock += 1000000;
	fx.advance(1000000);
	b->__state = TASK_INTERRUPTIBLE;
	KTEST_EXPECT_TRUE(t, dequeue_task_fair(&fx.rq, b, DEQUEUE_SLEEP | DEQUEUE_SPECIAL));
	b->on_rq = 0;
	KTEST_EXPECT_EQ(t, b->stats.sleep_start, fx.rq.clock);
	KTEST_EXPECT_EQ(t, b->stats.block_start, 0ULL);
	put_prev_task_fair(&fx.rq, b, a);
	fx.rq.curr = fx.dummy;
	fx.rq.clock += 2000000;
	fx.rq.clock_task += 2000000;
	b->__state = TASK_RUNNING;
	fx.enqueue(b, ENQUEUE_WAKEUP);
	KTEST_EXPECT_EQ(t, b->stats.sleep_start, 0ULL);
	KTEST_EXPECT_EQ(t, b->stats.sleep_max, 2000000ULL);
	KTEST_EXPECT_EQ(t, b->stats.sum_sleep_runtime, 2000000LL);
	KTEST_EXPECT_EQ(t, b->stats.sum_block_runtime, 0LL);
	KTEST_EXPECT_GE(t, b->stats.exec_max, 1000000LL);
	__atomic_store_n(&sched_schedstats, saved, __ATOMIC_RELAXED);
	fx.teardown();
}
