// The real-time queue on a run queue of the test's own: the pick by bitmap and FIFO order,
// head requeues, the priority summary and the priority map it feeds, the accounting of the
// real-time block in nr_running, positions kept across a save and restore, the overload
// marks, the round-robin slice, the push chain's processor walk, and the tunables' handlers;
// and two hand-made FIFO tasks on this processor's own run queue, woken by the boot task.
#include "testing/ktest/ktest.h"
#include "arch/x86/kernel/tests/task_fixture.h"
#include "kernel/sched/tests/held_on_cpu.h"
#include "kernel/sched/tests/rt_fixture.h"
#include "kernel/sched/policy.h"
#include <orvex/ktime.h>
#include <orvex/jiffies.h>
#include <orvex/errno.h>
#include <orvex/timer.h>

KTEST_SUITE(sched_rt, KTEST_LATE);

namespace {

rt_fixture fx;

// Bit p of the bitmap is set exactly when list p holds an entity, and highest_prio is the
// first set bit (99 when none).
bool queue_consistent(struct rt_rq *rt)
{
	int first = -1;
	for (int p = 0; p < MAX_RT_PRIO; p++) {
		bool bit = (rt->active.bitmap[p / 64] >> (p % 64)) & 1;
		if (bit != !list_empty(&rt->active.queue[p]))
			return false;
		if (bit && first < 0)
			first = p;
	}
	if (!((rt->active.bitmap[1] >> (MAX_RT_PRIO - 64)) & 1))
		return false;
	return rt->highest_prio.curr == (first < 0 ? MAX_RT_PRIO - 1 : first);
}

} // namespace

KTEST(sched_rt, pick_takes_the_lowest_index_and_equal_priorities_in_order)
{
	KTEST_ASSERT_TRUE(t, fx.setup(false));
	struct {
		int prio;
		int flags;
	} const rows[] = {
		{ 40, 0 }, { 10, 0 }, { 70, 0 }, { 10, 0 }, { 10, ENQUEUE_HEAD }, { 99, 0 },
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(rows); i++) {
		fx.t[i]->prio = rows[i].prio;
		fx.enqueue(fx.t[i], rows[i].flags);
	}
	KTEST_EXPECT_TRUE(t, queue_consistent(&fx.rq.rt));
	KTEST_EXPECT_EQ(t, fx.rq.rt.highest_prio.curr, 10);
	// Priority 10: the head enqueue first, then the two in arrival order; then 40, 70, 99.
	struct task_struct *const order[] = { fx.t[4], fx.t[1], fx.t[3], fx.t[0], fx.t[2], fx.t[5] };
	for (unsigned int i = 0; i < ARRAY_SIZE(order); i++) {
		struct task_struct *p = pick_task_rt(&fx.rq);
		if (p != order[i])
			ktest_fail(t, __FILE__, __LINE__, "pick %u: got prio %d, expected task %u", i,
				   p ? p->prio : -1, i);
		fx.dequeue(p, DEQUEUE_SLEEP);
		KTEST_EXPECT_TRUE(t, queue_consistent(&fx.rq.rt));
	}
	KTEST_EXPECT_TRUE(t, pick_task_rt(&fx.rq) == nullptr);
	KTEST_EXPECT_EQ(t, fx.rq.rt.highest_prio.curr, MAX_RT_PRIO - 1);
	fx.teardown();
}

KTEST(sched_rt, requeue_and_yield_reorder_one_priority_list)
{
	KTEST_ASSERT_TRUE(t, fx.setup(false));
	struct task_struct *a = fx.t[0], *b = fx.t[1], *c = fx.t[2];
	fx.enqueue(a, 0);
	fx.enqueue(b, 0);
	fx.enqueue(c, 0);
	KTEST_EXPECT_TRUE(t, pick_task_rt(&fx.rq) == a);
	requeue_task_rt(&fx.rq, c, 1);
	KTEST_EXPECT_TRUE(t, pick_task_rt(&fx.rq) == c);
	fx.run(c);
	yield_task_rt(&fx.rq); // c goes behind a and b
	KTEST_EXPECT_TRUE(t, pick_task_rt(&fx.rq) == a);
	requeue_task_rt(&fx.rq, a, 0);
	KTEST_EXPECT_TRUE(t, pick_task_rt(&fx.rq) == b);
	// A task that is not counted is left alone.
	fx.dequeue(b, DEQUEUE_SLEEP);
	requeue_task_rt(&fx.rq, b, 1);
	KTEST_EXPECT_TRUE(t, pick_task_rt(&fx.rq) == c);
	KTEST_EXPECT_TRUE(t, queue_consistent(&fx.rq.rt));
	fx.teardown();
}

KTEST(sched_rt, the_priority_summary_feeds_the_priority_map_only_on_change)
{
	KTEST_ASSERT_TRUE(t, fx.setup(true));
	struct cpupri *cp = &fx.rd.cpupri;
	int cpu = fx.rq.cpu;
	struct task_struct *a = fx.t[0], *b = fx.t[1];
	a->prio = 10;
	b->prio = 20;
	fx.enqueue(b, 0);
	KTEST_EXPECT_EQ(t, cp->cpu_to_pri[cpu], convert_prio(20));
	fx.enqueue(a, 0);
	KTEST_EXPECT_EQ(t, cp->cpu_to_pri[cpu], convert_prio(10));
	KTEST_EXPECT_EQ(t, atomic_read(&cp->pri_to_cpu[convert_prio(20)].count), 0);

	// Dequeueing b leaves the best priority as it was: the map is not written. A value
	// planted in the processor's entry shows that.
	cp->cpu_to_pri[cpu] = 5;
	fx.dequeue(b, DEQUEUE_SLEEP);
	KTEST_EXPECT_EQ(t, fx.rq.rt.highest_prio.curr, 10);
	KTEST_EXPECT_EQ(t, cp->cpu_to_pri[cpu], 5);
	cp->cpu_to_pri[cpu] = convert_prio(10);

	// The last one leaves: 99, which the map holds as normal work.
	fx.dequeue(a, DEQUEUE_SLEEP);
	KTEST_EXPECT_EQ(t, fx.rq.rt.highest_prio.curr, MAX_RT_PRIO - 1);
	KTEST_EXPECT_EQ(t, cp->cpu_to_pri[cpu], CPUPRI_NORMAL);
	KTEST_EXPECT_TRUE(t, cpumask_test_cpu((unsigned int)cpu, &cp->pri_to_cpu[CPUPRI_NORMAL].mask));
	KTEST_EXPECT_FALSE(t, cpumask_test_cpu((unsigned int)cpu, &cp->pri_to_cpu[convert_prio(10)].mask));

	// An offline queue does not write the map at all.
	fx.rq.online = 0;
	fx.enqueue(a, 0);
	KTEST_EXPECT_EQ(t, fx.rq.rt.highest_prio.curr, 10);
	KTEST_EXPECT_EQ(t, cp->cpu_to_pri[cpu], CPUPRI_NORMAL);
	fx.dequeue(a, DEQUEUE_SLEEP);
	fx.teardown();
}

KTEST(sched_rt, nr_running_holds_the_real_time_count_exactly_once)
{
	KTEST_ASSERT_TRUE(t, fx.setup(false));
	// Another class's two tasks stand in the run queue's count throughout.
	const unsigned int others = 2;
	fx.rq.nr_running = others;
	u32 seed = 12345;
	bool queued[8] = {};
	for (int step = 0; step < 400; step++) {
		seed = seed * 1103515245u + 12345u;
		unsigned int i = (seed >> 16) % 8;
		int flags = (seed >> 8) & 1 ? DEQUEUE_SAVE | DEQUEUE_MOVE : DEQUEUE_SLEEP;
		struct task_struct *p = fx.t[i];
		if (queued[i]) {
			fx.dequeue(p, flags);
		} else {
			p->prio = (int)((seed >> 4) % MAX_RT_PRIO);
			p->policy = (seed >> 12) & 1 ? SCHED_RR : SCHED_FIFO;
			fx.enqueue(p, flags == DEQUEUE_SLEEP ? ENQUEUE_WAKEUP : ENQUEUE_RESTORE | ENQUEUE_MOVE);
		}
		queued[i] = !queued[i];
		unsigned int n = 0, rr = 0;
		for (unsigned int k = 0; k < 8; k++) {
			n += queued[k];
			rr += queued[k] && fx.t[k]->policy == SCHED_RR;
		}
		struct rt_rq *rt = &fx.rq.rt;
		bool ok = rt->rt_nr_running == n && rt->rr_nr_running == rr &&
			  rt->rt_queued == (n ? 1 : 0) &&
			  fx.rq.nr_running == others + (rt->rt_queued ? rt->rt_nr_running : 0) &&
			  queue_consistent(rt);
		if (!ok) {
			ktest_fail(t, __FILE__, __LINE__,
				   "step %d: rt %u rr %u queued %d nr_running %u, expected %u tasks", step,
				   rt->rt_nr_running, rt->rr_nr_running, rt->rt_queued, fx.rq.nr_running, n);
			break;
		}
	}
	fx.teardown();
}

KTEST(sched_rt, a_save_without_move_keeps_the_list_position)
{
	KTEST_ASSERT_TRUE(t, fx.setup(false));
	struct task_struct *a = fx.t[0], *b = fx.t[1], *c = fx.t[2];
	fx.enqueue(a, 0);
	fx.enqueue(b, 0);
	fx.enqueue(c, 0);
	// An affinity change: saved and restored in place; a is still first.
	fx.dequeue(a, DEQUEUE_SAVE);
	KTEST_EXPECT_EQ(t, a->rt.on_list, 1);
	KTEST_EXPECT_EQ(t, a->rt.on_rq, 0);
	KTEST_EXPECT_EQ(t, fx.rq.rt.rt_nr_running, 2U);
	fx.enqueue(a, ENQUEUE_RESTORE);
	KTEST_EXPECT_TRUE(t, pick_task_rt(&fx.rq) == a);
	// With the move bit it goes to the tail.
	fx.dequeue(a, DEQUEUE_SAVE | DEQUEUE_MOVE);
	fx.enqueue(a, ENQUEUE_RESTORE | ENQUEUE_MOVE);
	KTEST_EXPECT_TRUE(t, pick_task_rt(&fx.rq) == b);
	KTEST_EXPECT_TRUE(t, queue_consistent(&fx.rq.rt));
	fx.teardown();
}

KTEST(sched_rt, overload_follows_the_pushable_list)
{
	KTEST_ASSERT_TRUE(t, fx.setup(true));
	struct task_struct *run = fx.t[0], *pinned = fx.t[1], *free_ = fx.t[2];
	int cpu = fx.rq.cpu;
	run->prio = 10;
	fx.enqueue(run, 0);
	fx.run(run);
	// A second task that may only run here is not pushable: no overload.
	pinned->prio = 20;
	fx.enqueue(pinned, 0);
	KTEST_EXPECT_FALSE(t, fx.rq.rt.overloaded);
	KTEST_EXPECT_EQ(t, atomic_read(&fx.rd.rto_count), 0);
	// One that may move is, and the processor is marked in its root domain.
	cpumask_setall(&free_->cpus_mask);
	free_->nr_cpus_allowed = 2;
	free_->prio = 30;
	fx.enqueue(free_, 0);
	KTEST_EXPECT_TRUE(t, fx.rq.rt.overloaded);
	KTEST_EXPECT_EQ(t, atomic_read(&fx.rd.rto_count), 1);
	KTEST_EXPECT_TRUE(t, cpumask_test_cpu((unsigned int)cpu, &fx.rd.rto_mask));
	KTEST_EXPECT_EQ(t, fx.rq.rt.highest_prio.next, 30);
	KTEST_EXPECT_TRUE(t, pick_next_pushable_task(&fx.rq) == free_);
	// The running task is never pushable.
	KTEST_EXPECT_TRUE(t, plist_node_empty(&run->pushable_tasks));

	// A pull with one overloaded processor that is this one does nothing: no push chain.
	int loop_next = atomic_read(&fx.rd.rto_loop_next);
	pull_rt_task(&fx.rq);
	KTEST_EXPECT_EQ(t, atomic_read(&fx.rd.rto_loop_next), loop_next);

	// The pushable task starts running: the list empties and the mark goes.
	fx.dequeue(run, DEQUEUE_SLEEP);
	fx.run(free_);
	KTEST_EXPECT_FALSE(t, fx.rq.rt.overloaded);
	KTEST_EXPECT_EQ(t, atomic_read(&fx.rd.rto_count), 0);
	KTEST_EXPECT_FALSE(t, cpumask_test_cpu((unsigned int)cpu, &fx.rd.rto_mask));
	KTEST_EXPECT_EQ(t, fx.rq.rt.highest_prio.next, MAX_RT_PRIO - 1);
	fx.dequeue(pinned, DEQUEUE_SLEEP);
	fx.dequeue(free_, DEQUEUE_SLEEP);
	fx.teardown();
}

KTEST(sched_rt, round_robin_interval_and_slice)
{
	KTEST_ASSERT_TRUE(t, fx.setup(false));
	struct task_struct *a = fx.t[0], *b = fx.t[1];
	KTEST_EXPECT_EQ(t, get_rr_interval_rt(&fx.rq, a), 0U); // FIFO
	a->policy = SCHED_RR;
	KTEST_EXPECT_EQ(t, get_rr_interval_rt(&fx.rq, a), 25U);
	struct timespec64 ts;
	jiffies_to_timespec64(get_rr_interval_rt(&fx.rq, a), &ts);
	KTEST_EXPECT_EQ(t, ts.tv_sec, 0);
	KTEST_EXPECT_EQ(t, ts.tv_nsec, 100000000L);

	// Alone on its list: at the end of its slice it keeps running with a new one.
	fx.enqueue(a, 0);
	fx.run(a);
	a->rt.time_slice = (unsigned int)sched_rr_timeslice;
	for (int tick = 0; tick < RR_TIMESLICE; tick++)
		task_tick_rt(&fx.rq, a, 1);
	KTEST_EXPECT_EQ(t, a->rt.time_slice, (unsigned int)RR_TIMESLICE);
	KTEST_EXPECT_FALSE(t, fx.resched_pending());
	KTEST_EXPECT_TRUE(t, pick_task_rt(&fx.rq) == a);

	// With an equal behind it, the slice end puts it at the tail and asks for a switch.
	b->policy = SCHED_RR;
	fx.enqueue(b, 0);
	for (int tick = 0; tick < RR_TIMESLICE - 1; tick++)
		task_tick_rt(&fx.rq, a, 1);
	KTEST_EXPECT_FALSE(t, fx.resched_pending());
	task_tick_rt(&fx.rq, a, 1);
	KTEST_EXPECT_TRUE(t, fx.resched_pending());
	KTEST_EXPECT_TRUE(t, pick_task_rt(&fx.rq) == b);
	fx.clear_resched();
	// A FIFO task's tick never ends anything.
	fx.run(b);
	b->policy = SCHED_FIFO;
	for (int tick = 0; tick < 3 * RR_TIMESLICE; tick++)
		task_tick_rt(&fx.rq, b, 1);
	KTEST_EXPECT_FALSE(t, fx.resched_pending());
	fx.dequeue(a, DEQUEUE_SLEEP);
	fx.dequeue(b, DEQUEUE_SLEEP);
	fx.teardown();
}

KTEST(sched_rt, wake_up_preemption_by_priority)
{
	KTEST_ASSERT_TRUE(t, fx.setup(true));
	struct task_struct *cur = fx.t[0], *weak = fx.t[1], *strong = fx.t[2], *equal = fx.t[3];
	cur->prio = 50;
	fx.enqueue(cur, 0);
	fx.run(cur);
	weak->prio = 60;
	fx.enqueue(weak, ENQUEUE_WAKEUP);
	wakeup_preempt_rt(&fx.rq, weak, 0);
	KTEST_EXPECT_FALSE(t, fx.resched_pending());
	// Equal and both pinned: no reason to reorder.
	equal->prio = 50;
	fx.enqueue(equal, ENQUEUE_WAKEUP);
	wakeup_preempt_rt(&fx.rq, equal, 0);
	KTEST_EXPECT_FALSE(t, fx.resched_pending());
	strong->prio = 40;
	fx.enqueue(strong, ENQUEUE_WAKEUP);
	wakeup_preempt_rt(&fx.rq, strong, 0);
	KTEST_EXPECT_TRUE(t, fx.resched_pending());
	fx.clear_resched();
	for (int i = 0; i < 4; i++)
		fx.dequeue(fx.t[i], DEQUEUE_SLEEP);
	fx.teardown();
}

KTEST(sched_rt, the_push_chain_scans_again_when_asked_during_a_pass)
{
	struct root_domain rd = {};
	rd.rto_cpu = -1;
	cpumask_set_cpu(0, &rd.rto_mask);
	if (nr_cpu_ids > 1)
		cpumask_set_cpu(1, &rd.rto_mask);
	int last = nr_cpu_ids > 1 ? 1 : 0;
	KTEST_EXPECT_EQ(t, rto_next_cpu(&rd), 0);
	if (last)
		KTEST_EXPECT_EQ(t, rto_next_cpu(&rd), 1);
	// A request while the chain was at the last processor: one more pass from the start.
	atomic_inc(&rd.rto_loop_next);
	KTEST_EXPECT_EQ(t, rto_next_cpu(&rd), 0);
	KTEST_EXPECT_EQ(t, rd.rto_loop, 1);
	if (last)
		KTEST_EXPECT_EQ(t, rto_next_cpu(&rd), 1);
	// No further request: the chain ends.
	KTEST_EXPECT_EQ(t, rto_next_cpu(&rd), -1);
	KTEST_EXPECT_EQ(t, rd.rto_cpu, -1);
}

namespace {

// Runs one handler call on an entry with the given text; the result and, for reads, the text.
int tunable(const struct ctl_table *table, int write, const char *in, char *out, size_t outlen)
{
	char buf[32];
	size_t len;
	loff_t pos = 0;
	if (write) {
		len = strlen(in);
		memcpy(buf, in, len);
	} else {
		len = outlen - 1;
	}
	int ret = table->proc_handler(table, write, buf, &len, &pos);
	if (!write) {
		memcpy(out, buf, len);
		out[len] = '\0';
	}
	return ret;
}

} // namespace

KTEST(sched_rt, tunable_handlers)
{
	const struct ctl_table *period = &sched_rt_sysctls[0];
	const struct ctl_table *runtime = &sched_rt_sysctls[1];
	const struct ctl_table *rr = &sched_rt_sysctls[2];
	KTEST_EXPECT_STREQ(t, period->procname, "sched_rt_period_us");
	KTEST_EXPECT_STREQ(t, runtime->procname, "sched_rt_runtime_us");
	KTEST_EXPECT_STREQ(t, rr->procname, "sched_rr_timeslice_ms");
	int saved_period = sysctl_sched_rt_period, saved_runtime = sysctl_sched_rt_runtime;
	int saved_rr = sysctl_sched_rr_timeslice, saved_rr_j = sched_rr_timeslice;
	char out[32];

	struct {
		const struct ctl_table *table;
		const char *text;
		int ret;
		int period, runtime; // afterwards
	} const rows[] = {
		{ runtime, "2000000", -EINVAL, 1000000, 950000 }, // above the period
		{ period, "500000", -EINVAL, 1000000, 950000 },   // the period under the runtime
		{ period, "0", -EINVAL, 1000000, 950000 },	   // out of bounds
		{ runtime, "-2", -EINVAL, 1000000, 950000 },
		{ runtime, "-1", 0, 1000000, -1 },		   // no limit
		{ period, "500000", 0, 500000, -1 },
		{ runtime, "500000", 0, 500000, 500000 },	   // equal is allowed
		{ period, "2000000", 0, 2000000, 500000 },
	};
	sysctl_sched_rt_period = 1000000;
	sysctl_sched_rt_runtime = 950000;
	for (const auto &r : rows) {
		int ret = tunable(r.table, 1, r.text, out, sizeof(out));
		if (ret != r.ret || sysctl_sched_rt_period != r.period ||
		    sysctl_sched_rt_runtime != r.runtime)
			ktest_fail(t, __FILE__, __LINE__, "%s = %s: %d, period %d runtime %d",
				   r.table->procname, r.text, ret, sysctl_sched_rt_period,
				   sysctl_sched_rt_runtime);
	}
	KTEST_EXPECT_EQ(t, tunable(runtime, 0, nullptr, out, sizeof(out)), 0);
	KTEST_EXPECT_STREQ(t, out, "500000\n");

	// A slice of 0 (or less) means the default: 25 ticks, read back as 100 ms.
	KTEST_EXPECT_EQ(t, tunable(rr, 1, "0", out, sizeof(out)), 0);
	KTEST_EXPECT_EQ(t, sched_rr_timeslice, 25);
	KTEST_EXPECT_EQ(t, tunable(rr, 0, nullptr, out, sizeof(out)), 0);
	KTEST_EXPECT_STREQ(t, out, "100\n");
	// A positive one is rounded up to whole ticks.
	KTEST_EXPECT_EQ(t, tunable(rr, 1, "10", out, sizeof(out)), 0);
	KTEST_EXPECT_EQ(t, sched_rr_timeslice, 3);
	KTEST_EXPECT_EQ(t, tunable(rr, 1, "-7", out, sizeof(out)), 0);
	KTEST_EXPECT_EQ(t, sched_rr_timeslice, 25);
	KTEST_EXPECT_EQ(t, sysctl_sched_rr_timeslice, 100);

	sysctl_sched_rt_period = saved_period;
	sysctl_sched_rt_runtime = saved_runtime;
	sysctl_sched_rr_timeslice = saved_rr;
	sched_rr_timeslice = saved_rr_j;
}

extern "C" long __do_sys_sched_yield(void);

namespace {

struct live_rt;

struct live_partner {
	struct test_task tt;
	struct live_rt *l;
	int id;
	bool yield; // yield once before logging
};

struct live_rt {
	struct live_partner p[2];
	int order[16];
	int n;
	bool exit;
};

int live_fn(void *arg)
{
	struct live_partner *me = (struct live_partner *)arg;

	for (;;) {
		if (me->l->exit)
			do_task_dead();
		if (me->yield) {
			me->yield = false;
			__do_sys_sched_yield();
		}
		if (me->l->n < 16)
			me->l->order[me->l->n++] = me->id;
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
}

bool live_start(struct live_rt *l)
{
	*l = {};
	for (int i = 0; i < 2; i++) {
		struct live_partner *pt = &l->p[i];
		pt->l = l;
		pt->id = i;
		if (!pt->tt.create(live_fn, pt, true, "rt_live"))
			return false;
		make_fifo_partner(pt->tt.task);
	}
	return true;
}

// The order the partners logged in since the last reset, as digits.
int order_of(struct live_rt *l)
{
	int v = 0;
	for (int i = 0; i < l->n; i++)
		v = v * 10 + l->order[i] + 1;
	l->n = 0;
	return v;
}

} // namespace

KTEST(sched_rt, woken_fifo_tasks_preempt_run_in_order_and_yield)
{
	// The partners live on this processor's run queue; the test's task wakes them there.
	held_on_cpu here;
	KTEST_ASSERT_TRUE(t, here.ok());
	static struct live_rt l;
	KTEST_ASSERT_TRUE(t, live_start(&l));
	struct task_struct *a = l.p[0].tt.task, *b = l.p[1].tt.task;
	KTEST_EXPECT_TRUE(t, a->sched_class == &rt_sched_class);

	// A FIFO wake-up over the boot task asks for a switch before wake_up_process returns;
	// both then run in wake order, each once.
	KTEST_EXPECT_EQ(t, wake_up_process(a), 1);
	KTEST_EXPECT_TRUE(t, need_resched());
	wake_up_process(b);
	schedule();
	KTEST_EXPECT_EQ(t, order_of(&l), 12);
	wake_up_process(b);
	wake_up_process(a);
	schedule();
	KTEST_EXPECT_EQ(t, order_of(&l), 21);

	// A yield puts a behind its equal b.
	l.p[0].yield = true;
	wake_up_process(a);
	wake_up_process(b);
	schedule();
	KTEST_EXPECT_EQ(t, order_of(&l), 21);
	KTEST_EXPECT_EQ(t, this_rq()->rt.rt_nr_running, 0U);

	// Back to the fair class at nice 0; it still runs when woken.
	sched_set_normal(a, 0);
	KTEST_EXPECT_TRUE(t, a->sched_class == &fair_sched_class);
	KTEST_EXPECT_EQ(t, a->prio, DEFAULT_PRIO);
	wake_up_process(a);
	// A fair task need not be picked over the caller by one schedule() (other fair tasks,
	// such as the grace-period kthread, move the deadlines): the caller sleeps instead.
	schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_EQ(t, order_of(&l), 1);

	// A queued task changes class both ways and runs in its new one.
	wake_up_process(a);
	sched_set_fifo(a);
	KTEST_EXPECT_TRUE(t, a->sched_class == &rt_sched_class);
	KTEST_EXPECT_EQ(t, this_rq()->rt.rt_nr_running, 1U);
	KTEST_EXPECT_EQ(t, this_rq()->rt.highest_prio.curr, 49);
	schedule();
	KTEST_EXPECT_EQ(t, order_of(&l), 1);
	wake_up_process(a);
	sched_set_normal(a, 0);
	KTEST_EXPECT_TRUE(t, a->sched_class == &fair_sched_class);
	KTEST_EXPECT_EQ(t, this_rq()->rt.rt_nr_running, 0U);
	KTEST_EXPECT_EQ(t, this_rq()->rt.highest_prio.curr, MAX_RT_PRIO - 1);
	schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_EQ(t, order_of(&l), 1);

	// Both end as FIFO tasks, so that they run before the caller (a fair task itself).
	sched_set_fifo(a);
	l.exit = true;
	wake_up_process(a);
	wake_up_process(b);
	schedule();
	KTEST_EXPECT_EQ(t, a->__state, TASK_DEAD);
	KTEST_EXPECT_EQ(t, b->__state, TASK_DEAD);
	KTEST_EXPECT_EQ(t, a->on_cpu, 0);
	KTEST_EXPECT_EQ(t, b->on_cpu, 0);
	l.p[0].tt.destroy();
	l.p[1].tt.destroy();
}
