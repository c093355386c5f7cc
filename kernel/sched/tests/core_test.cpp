// The scheduler core without a second task: the class table and its order, the feature word,
// run-queue pair locking, the stop class's pick on a fabricated run queue, wake-ups that end
// in the waker itself or in tasks that never run, the wait-queue walk with recording wake
// functions, completions and bit waits that never sleep, and the schedule paths that find
// nothing else to run.
#include "testing/ktest/ktest.h"
#include "kernel/sched/affinity.h"
#include "kernel/sched/sched.h"
#include "kernel/sched/tests/sole_runnable.h"
#include <orvex/completion.h>
#include <orvex/errno.h>
#include <orvex/preempt.h>
#include <orvex/sched/wake_q.h>
#include <orvex/string.h>
#include <orvex/swait.h>
#include <orvex/timer.h>
#include <orvex/wait.h>
#include <orvex/wait_bit.h>

KTEST_SUITE(sched_core, KTEST_LATE);

namespace {

// A pending signal on the running task for one scope.
struct signal_pending_scope {
	signal_pending_scope() { set_tsk_thread_flag(get_current(), TIF_SIGPENDING); }
	~signal_pending_scope() { clear_tsk_thread_flag(get_current(), TIF_SIGPENDING); }
};

// Wake functions that note the order they were called in and answer as told.
struct recorder {
	struct wait_queue_entry wq;
	int ret;  // what the wake function answers
	int seen; // position in the walk, 0 when not called
};
int walk_pos;

int record_wake(struct wait_queue_entry *wq, unsigned int, int, void *)
{
	struct recorder *r = container_of(wq, struct recorder, wq);
	r->seen = ++walk_pos;
	return r->ret;
}

void init_recorder(struct recorder *r, int ret)
{
	init_waitqueue_func_entry(&r->wq, record_wake);
	INIT_LIST_HEAD(&r->wq.entry);
	r->ret = ret;
	r->seen = 0;
}

} // namespace

KTEST(sched_core, class_order_and_class_for_priority)
{
	KTEST_EXPECT_TRUE(t, __sched_class_highest == &stop_sched_class);
	KTEST_EXPECT_TRUE(t, __sched_class_lowest == &idle_sched_class + 1);
	KTEST_EXPECT_TRUE(t, sched_class_above(&stop_sched_class, &dl_sched_class));
	KTEST_EXPECT_TRUE(t, sched_class_above(&dl_sched_class, &rt_sched_class));
	KTEST_EXPECT_TRUE(t, sched_class_above(&rt_sched_class, &fair_sched_class));
	KTEST_EXPECT_TRUE(t, sched_class_above(&fair_sched_class, &idle_sched_class));

	static const struct {
		unsigned int policy;
		int prio;
		const struct sched_class *cls;
	} rows[] = {
		{ SCHED_FIFO, 99, &rt_sched_class },
		{ SCHED_NORMAL, 99, &rt_sched_class }, // the priority decides, not the policy
		{ SCHED_RR, 0, &rt_sched_class },
		{ SCHED_FIFO, 100, &fair_sched_class },
		{ SCHED_NORMAL, 100, &fair_sched_class },
		{ SCHED_BATCH, 139, &fair_sched_class },
		{ SCHED_IDLE, 120, &fair_sched_class },
		{ SCHED_DEADLINE, -1, &dl_sched_class },
		{ SCHED_NORMAL, -1, &dl_sched_class },
	};
	for (const auto &row : rows) {
		const struct sched_class *got = __setscheduler_class((int)row.policy, row.prio);
		if (got != row.cls)
			ktest_fail(t, __FILE__, __LINE__, "policy %u prio %d: class %ld, expected %ld",
				   row.policy, row.prio, (long)(got - sched_classes),
				   (long)(row.cls - sched_classes));
	}

	// The boot thread became the boot processor's idle task.
	KTEST_EXPECT_TRUE(t, cpu_rq(0)->idle == &init_task);
	KTEST_EXPECT_TRUE(t, init_task.sched_class == &idle_sched_class);
	KTEST_EXPECT_STREQ(t, init_task.comm, "swapper/0");
	// It runs while the tests run in it; the late tests run in process 1 instead, held on
	// the boot processor for the look (balancing may have moved it elsewhere).
	struct task_struct *me = get_current();
	if (me == &init_task) {
		KTEST_EXPECT_EQ(t, init_task.on_cpu, 1);
	} else {
		struct cpumask saved;
		cpumask_copy(&saved, &me->cpus_mask);
		KTEST_ASSERT_EQ(t, set_cpus_allowed_ptr(me, cpumask_of(0)), 0);
		KTEST_EXPECT_EQ(t, init_task.on_cpu, 0);
		set_cpus_allowed_ptr(me, &saved);
	}
}

KTEST(sched_core, feature_word)
{
	KTEST_EXPECT_EQ(t, sysctl_sched_features, 0x0be5c7dfU);
	KTEST_EXPECT_EQ(t, (int)__SCHED_FEAT_TTWU_QUEUE, 15);
	KTEST_EXPECT_EQ(t, (int)__SCHED_FEAT_NR, 28);
	KTEST_EXPECT_STREQ(t, sched_feat_names[__SCHED_FEAT_TTWU_QUEUE], "TTWU_QUEUE");
	KTEST_EXPECT_STREQ(t, sched_feat_names[0], "PLACE_LAG");
	KTEST_EXPECT_STREQ(t, sched_feat_names[__SCHED_FEAT_NR - 1], "NI_RANDOM");
	KTEST_EXPECT_EQ(t, sched_feat(TTWU_QUEUE), 1U);
	KTEST_EXPECT_EQ(t, sched_feat(HRTICK), 0U);

	unsigned int saved = sysctl_sched_features;
	sysctl_sched_features &= ~(1U << __SCHED_FEAT_TTWU_QUEUE);
	KTEST_EXPECT_EQ(t, sched_feat(TTWU_QUEUE), 0U);
	KTEST_EXPECT_EQ(t, sysctl_sched_features ^ saved, 1U << 15);
	sysctl_sched_features = saved;
}

KTEST(sched_core, double_rq_lock_order_and_once)
{
	static struct rq rqs[2];
	struct rq *cpu0 = &rqs[0], *cpu1 = &rqs[1];

	for (int i = 0; i < 2; i++) {
		raw_spin_lock_init(&rqs[i].__lock);
		rqs[i].cpu = i;
		rqs[i].clock_update_flags = RQCF_REQ_SKIP | RQCF_ACT_SKIP | RQCF_UPDATED;
	}
	// CPU 1's queue given first: CPU 0's is the one taken first.
	KTEST_EXPECT_TRUE(t, rq_order_less(cpu0, cpu1));
	KTEST_EXPECT_FALSE(t, rq_order_less(cpu1, cpu0));

	unsigned long flags;
	local_irq_save(flags);
	double_rq_lock(cpu1, cpu0);
	KTEST_EXPECT_TRUE(t, raw_spin_is_locked(&cpu0->__lock));
	KTEST_EXPECT_TRUE(t, raw_spin_is_locked(&cpu1->__lock));
	KTEST_EXPECT_EQ(t, cpu0->clock_update_flags, RQCF_REQ_SKIP | RQCF_ACT_SKIP);
	KTEST_EXPECT_EQ(t, cpu1->clock_update_flags, RQCF_REQ_SKIP | RQCF_ACT_SKIP);
	double_rq_unlock(cpu1, cpu0);
	KTEST_EXPECT_FALSE(t, raw_spin_is_locked(&cpu0->__lock));
	KTEST_EXPECT_FALSE(t, raw_spin_is_locked(&cpu1->__lock));

	// The same queue twice is locked once (a second acquisition would never return) and
	// released by one unlock.
	double_rq_lock(cpu0, cpu0);
	KTEST_EXPECT_TRUE(t, raw_spin_is_locked(&cpu0->__lock));
	double_rq_unlock(cpu0, cpu0);
	KTEST_EXPECT_FALSE(t, raw_spin_is_locked(&cpu0->__lock));
	local_irq_restore(flags);
}

// A fabricated run queue with an idle task and a stopper: the stopper is picked whenever it
// is queued, the idle task otherwise.
KTEST(sched_core, stop_before_everything_idle_last)
{
	static struct rq rq;
	static struct task_struct idle, stop;
	struct rq_flags rf = {};

	memset(&rq, 0, sizeof(rq));
	raw_spin_lock_init(&rq.__lock);
	idle = {};
	stop = {};
	idle.sched_class = &idle_sched_class;
	stop.sched_class = &stop_sched_class;
	rq.idle = rq.curr = &idle;
	rq.stop = &stop;

	unsigned long flags;
	local_irq_save(flags);
	raw_spin_rq_lock(&rq);
	rq.clock_update_flags = RQCF_UPDATED;
	rq.clock_task = 12345;

	KTEST_EXPECT_TRUE(t, pick_next_task(&rq, &idle, &rf) == &idle); // stopper not queued

	activate_task(&rq, &stop, ENQUEUE_NOCLOCK);
	KTEST_EXPECT_EQ(t, rq.nr_running, 1U);
	KTEST_EXPECT_EQ(t, stop.on_rq, TASK_ON_RQ_QUEUED);
	KTEST_EXPECT_TRUE(t, pick_next_task(&rq, &idle, &rf) == &stop);
	KTEST_EXPECT_EQ(t, stop.se.exec_start, 12345ULL); // made current by the pick

	KTEST_EXPECT_TRUE(t, dequeue_task(&rq, &stop, DEQUEUE_SLEEP | DEQUEUE_NOCLOCK));
	KTEST_EXPECT_EQ(t, rq.nr_running, 0U);
	raw_spin_rq_unlock(&rq);
	local_irq_restore(flags);
}

// Tasks that never run: a state that does not match changes nothing; a task asleep on an
// inner lock has its saved state woken instead.
KTEST(sched_core, wake_up_state_match)
{
	static struct task_struct p;
	static const struct {
		unsigned int state, saved, mask;
		int ret;
		unsigned int state_after, saved_after;
	} rows[] = {
		{ TASK_UNINTERRUPTIBLE, 0, TASK_INTERRUPTIBLE, 0, TASK_UNINTERRUPTIBLE, 0 },
		{ TASK_RUNNING, 0, TASK_NORMAL, 0, TASK_RUNNING, 0 },
		{ TASK_RTLOCK_WAIT, TASK_INTERRUPTIBLE, TASK_NORMAL, 1, TASK_RTLOCK_WAIT, 0 },
		{ TASK_RTLOCK_WAIT, TASK_UNINTERRUPTIBLE, TASK_INTERRUPTIBLE, 0, TASK_RTLOCK_WAIT,
		  TASK_UNINTERRUPTIBLE },
	};

	for (const auto &row : rows) {
		p = {};
		p.__state = row.state;
		p.saved_state = row.saved;
		int ret = try_to_wake_up(&p, row.mask, 0);
		if (ret != row.ret || p.__state != row.state_after || p.saved_state != row.saved_after ||
		    p.on_rq)
			ktest_fail(t, __FILE__, __LINE__,
				   "state %#x saved %#x mask %#x: %d, state %#x saved %#x on_rq %d",
				   row.state, row.saved, row.mask, ret, p.__state, p.saved_state, p.on_rq);
	}

	// Waking oneself touches only the state word.
	struct task_struct *me = get_current();
	int on_rq = me->on_rq;
	set_current_state(TASK_INTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, wake_up_process(me), 1);
	KTEST_EXPECT_EQ(t, me->__state, TASK_RUNNING);
	KTEST_EXPECT_EQ(t, me->on_rq, on_rq);
	KTEST_EXPECT_EQ(t, wake_up_process(me), 0); // already running
}

KTEST(sched_core, wake_q_holds_a_task_once)
{
	struct task_struct *me = get_current();
	DEFINE_WAKE_Q(first);
	DEFINE_WAKE_Q(second);

	set_current_state(TASK_UNINTERRUPTIBLE);
	wake_q_add(&first, me);
	wake_q_add(&second, me); // already on the first queue
	KTEST_EXPECT_FALSE(t, wake_q_empty(&first));
	KTEST_EXPECT_TRUE(t, wake_q_empty(&second));
	wake_up_q(&second);
	KTEST_EXPECT_EQ(t, me->__state, TASK_UNINTERRUPTIBLE);
	wake_up_q(&first);
	KTEST_EXPECT_EQ(t, me->__state, TASK_RUNNING);
	KTEST_EXPECT_TRUE(t, me->wake_q.next == nullptr);
	KTEST_EXPECT_TRUE(t, wake_q_empty(&first));
}

KTEST(sched_core, wake_walk)
{
	enum { PLAIN, EXCL, PRIO };
	static const struct {
		const char *name;
		int kinds[4];
		int rets[4];
		int n;
		int nr_exclusive;
		int woken;	       // __wake_up's result
		int seen[4];	       // the walk position of each entry, in queue order
	} rows[] = {
		{ "two plain, two exclusive, nr 1", { PLAIN, PLAIN, EXCL, EXCL }, { 1, 1, 1, 1 }, 4, 1, 1,
		  { 1, 2, 3, 0 } },
		{ "nr 0 wakes everybody", { PLAIN, EXCL, EXCL, EXCL }, { 1, 1, 1, 1 }, 4, 0, 3,
		  { 1, 2, 3, 4 } },
		{ "an exclusive entry that declines is not counted", { EXCL, EXCL, EXCL, 0 },
		  { 0, 1, 1, 0 }, 3, 1, 1, { 1, 2, 0, 0 } },
		{ "a negative answer stops the walk", { PLAIN, PLAIN, EXCL, 0 }, { -1, 1, 1, 0 }, 3, 1, 0,
		  { 1, 0, 0, 0 } },
		// Priority entries go first whatever the order of adding; they are exclusive.
		{ "priority first", { PLAIN, PRIO, PRIO, 0 }, { 1, 1, 1, 0 }, 3, 2, 2, { 0, 1, 2, 0 } },
	};

	for (const auto &row : rows) {
		struct wait_queue_head wq;
		struct recorder r[4] = {};
		init_waitqueue_head(&wq);
		for (int i = 0; i < row.n; i++)
			init_recorder(&r[i], row.rets[i]);
		// Queue in the row's order: plain entries are appended by hand (add_wait_queue
		// inserts at the front), the others through their calls.
		for (int i = 0; i < row.n; i++) {
			if (row.kinds[i] == PLAIN)
				list_add_tail(&r[i].wq.entry, &wq.head);
			else if (row.kinds[i] == EXCL)
				add_wait_queue_exclusive(&wq, &r[i].wq);
			else
				add_wait_queue_priority(&wq, &r[i].wq);
		}
		walk_pos = 0;
		int woken = __wake_up(&wq, TASK_NORMAL, row.nr_exclusive, nullptr);
		bool bad = woken != row.woken;
		for (int i = 0; i < row.n; i++)
			bad |= r[i].seen != row.seen[i];
		if (bad)
			ktest_fail(t, __FILE__, __LINE__, "%s: woken %d, seen %d %d %d %d", row.name,
				   woken, r[0].seen, r[1].seen, r[2].seen, r[3].seen);
	}

	// add_wait_queue: in front of the ordinary entries, behind the priority ones.
	struct wait_queue_head wq;
	struct recorder a, b, p;
	init_waitqueue_head(&wq);
	init_recorder(&a, 1);
	init_recorder(&b, 1);
	init_recorder(&p, 0);
	add_wait_queue(&wq, &a.wq);
	add_wait_queue_priority(&wq, &p.wq);
	add_wait_queue(&wq, &b.wq);
	walk_pos = 0;
	__wake_up(&wq, TASK_NORMAL, 0, nullptr);
	KTEST_EXPECT_EQ(t, p.seen, 1);
	KTEST_EXPECT_EQ(t, b.seen, 2);
	KTEST_EXPECT_EQ(t, a.seen, 3);
	remove_wait_queue(&wq, &a.wq);
	remove_wait_queue(&wq, &b.wq);
	remove_wait_queue(&wq, &p.wq);
	KTEST_EXPECT_FALSE(t, waitqueue_active(&wq));

	__wake_up_sync(nullptr, TASK_NORMAL); // no queue: nothing
}

// autoremove_wake_function unlinks exactly the entries whose task it woke.
KTEST(sched_core, autoremove_and_prepare_to_wait_event)
{
	struct wait_queue_head wq;
	struct wait_queue_entry e;
	init_waitqueue_head(&wq);

	init_wait_entry(&e, 0);
	prepare_to_wait(&wq, &e, TASK_INTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, get_current()->__state, TASK_INTERRUPTIBLE);
	wake_up_interruptible(&wq);
	KTEST_EXPECT_EQ(t, get_current()->__state, TASK_RUNNING);
	KTEST_EXPECT_TRUE(t, list_empty(&e.entry)); // woken: off the queue
	KTEST_EXPECT_FALSE(t, waitqueue_active(&wq));

	// A running task is not woken, so its entry stays.
	prepare_to_wait(&wq, &e, TASK_INTERRUPTIBLE);
	__set_current_state(TASK_RUNNING);
	wake_up(&wq);
	KTEST_EXPECT_FALSE(t, list_empty(&e.entry));
	finish_wait(&wq, &e);
	KTEST_EXPECT_TRUE(t, list_empty(&e.entry));

	// With a signal pending.
	static const struct {
		unsigned int state;
		long ret;
		bool queued;
	} rows[] = {
		{ TASK_INTERRUPTIBLE, -ERESTARTSYS, false },
		{ TASK_UNINTERRUPTIBLE, 0, true },
		{ TASK_KILLABLE, 0, true }, // not a fatal signal
	};
	for (const auto &row : rows) {
		init_wait_entry(&e, 0);
		long ret;
		unsigned int state;
		{
			signal_pending_scope sig;
			ret = prepare_to_wait_event(&wq, &e, (int)row.state);
			state = get_current()->__state;
		}
		bool queued = !list_empty(&e.entry);
		finish_wait(&wq, &e);
		if (ret != row.ret || queued != row.queued ||
		    state != (row.ret ? TASK_RUNNING : row.state))
			ktest_fail(t, __FILE__, __LINE__, "state %#x: %ld queued %d state after %#x",
				   row.state, ret, queued, state);
	}
	KTEST_EXPECT_EQ(t, get_current()->__state, TASK_RUNNING);
}

KTEST(sched_core, completions_without_sleeping)
{
	DECLARE_COMPLETION(done);

	complete(&done);
	complete(&done);
	KTEST_EXPECT_TRUE(t, completion_done(&done));
	KTEST_EXPECT_TRUE(t, try_wait_for_completion(&done));
	KTEST_EXPECT_TRUE(t, try_wait_for_completion(&done));
	KTEST_EXPECT_FALSE(t, try_wait_for_completion(&done));
	KTEST_EXPECT_FALSE(t, completion_done(&done));

	// An event already there is consumed at once; the time left is kept.
	complete(&done);
	KTEST_EXPECT_EQ(t, wait_for_completion_timeout(&done, 10), 10UL);
	KTEST_EXPECT_EQ(t, done.done, 0U);

	// Nothing there and a signal pending: an interruptible wait gives up without sleeping.
	{
		signal_pending_scope sig;
		KTEST_EXPECT_EQ(t, wait_for_completion_interruptible(&done), -ERESTARTSYS);
		KTEST_EXPECT_EQ(t, wait_for_completion_interruptible_timeout(&done, 5),
				(long)-ERESTARTSYS);
	}
	KTEST_EXPECT_EQ(t, get_current()->__state, TASK_RUNNING);
	KTEST_EXPECT_TRUE(t, list_empty(&done.wait.task_list));

	complete_all(&done);
	KTEST_EXPECT_EQ(t, done.done, UINT_MAX);
	complete(&done);
	KTEST_EXPECT_EQ(t, done.done, UINT_MAX);
	KTEST_EXPECT_TRUE(t, try_wait_for_completion(&done));
	wait_for_completion(&done);
	KTEST_EXPECT_EQ(t, wait_for_completion_killable(&done), 0);
	KTEST_EXPECT_EQ(t, done.done, UINT_MAX);

	reinit_completion(&done);
	KTEST_EXPECT_FALSE(t, completion_done(&done));
}

KTEST(sched_core, simple_wait_queues)
{
	struct swait_queue_head q;
	struct swait_queue w;
	init_swait_queue_head(&q);

	swake_up_all(&q); // empty: nothing, and the lock is free again
	KTEST_EXPECT_FALSE(t, raw_spin_is_locked(&q.lock));
	swake_up_one(&q);

	INIT_LIST_HEAD(&w.task_list);
	prepare_to_swait_exclusive(&q, &w, TASK_UNINTERRUPTIBLE);
	KTEST_EXPECT_TRUE(t, swq_has_sleeper(&q));
	swake_up_all(&q);
	KTEST_EXPECT_EQ(t, get_current()->__state, TASK_RUNNING);
	KTEST_EXPECT_TRUE(t, list_empty(&w.task_list));
	KTEST_EXPECT_FALSE(t, raw_spin_is_locked(&q.lock));

	{
		signal_pending_scope sig;
		KTEST_EXPECT_EQ(t, prepare_to_swait_event(&q, &w, TASK_INTERRUPTIBLE),
				(long)-ERESTARTSYS);
	}
	KTEST_EXPECT_TRUE(t, list_empty(&w.task_list));
	finish_swait(&q, &w);
}

// A bit waiter is woken only when its own bit is clear.
KTEST(sched_core, bit_waits)
{
	static unsigned long word;
	struct wait_bit_queue_entry mine, other;

	word = 1UL << 3;
	struct wait_bit_queue_entry *entries[] = { &mine, &other };
	for (auto *e : entries) {
		e->key = { &word, e == &mine ? 3 : 5, 0 };
		e->wq_entry.flags = 0;
		e->wq_entry.private_ = get_current();
		e->wq_entry.func = wake_bit_function;
		INIT_LIST_HEAD(&e->wq_entry.entry);
	}
	KTEST_EXPECT_TRUE(t, bit_waitqueue(&word, 3) == bit_waitqueue(&word, 3));
	struct wait_queue_head *wq = bit_waitqueue(&word, 3);

	prepare_to_wait(wq, &mine.wq_entry, TASK_UNINTERRUPTIBLE);
	wake_up_bit(&word, 3); // still set
	KTEST_EXPECT_EQ(t, get_current()->__state, TASK_UNINTERRUPTIBLE);
	KTEST_EXPECT_FALSE(t, list_empty(&mine.wq_entry.entry));

	__atomic_fetch_and(&word, ~(1UL << 3), __ATOMIC_RELEASE);
	wake_up_bit(&word, 5); // another bit: not this waiter
	KTEST_EXPECT_EQ(t, get_current()->__state, TASK_UNINTERRUPTIBLE);
	wake_up_bit(&word, 3);
	KTEST_EXPECT_EQ(t, get_current()->__state, TASK_RUNNING);
	KTEST_EXPECT_TRUE(t, list_empty(&mine.wq_entry.entry));
	finish_wait(wq, &mine.wq_entry);

	// Taking a free bit does not wait; a clear bit needs no wait.
	KTEST_EXPECT_EQ(t, wait_on_bit_lock(&word, 3, TASK_UNINTERRUPTIBLE), 0);
	KTEST_EXPECT_EQ(t, word, 1UL << 3);
	__atomic_store_n(&word, 0UL, __ATOMIC_RELEASE);
	KTEST_EXPECT_EQ(t, wait_on_bit(&word, 3, TASK_UNINTERRUPTIBLE), 0);

	// The table's bucket: the top 8 bits of the golden-ratio product of (word << 6 | bit).
	auto bucket = [](unsigned long w, int bit) {
		return (long)(((((u64)w << 6) | (unsigned int)bit) * 0x61C8864680B583EBULL) >> 56);
	};
	struct wait_queue_head *h0 = bit_waitqueue(&word, 0);
	for (int bit = 1; bit < 64; bit++) {
		long got = bit_waitqueue(&word, bit) - h0;
		long want = bucket((unsigned long)&word, bit) - bucket((unsigned long)&word, 0);
		if (got != want)
			ktest_fail(t, __FILE__, __LINE__, "bit %d: bucket offset %ld, expected %ld", bit,
				   got, want);
	}
}

// The schedule paths with nothing else runnable here: nothing switches.
KTEST(sched_core, schedule_with_nothing_queued)
{
	sole_runnable alone;
	KTEST_ASSERT_TRUE(t, alone.held());
	struct rq *rq = this_rq();
	struct task_struct *me = get_current();
	u64 switches = rq->nr_switches;

	set_tsk_thread_flag(me, TIF_NEED_RESCHED);
	schedule_idle();
	KTEST_EXPECT_EQ(t, rq->nr_switches, switches);
	KTEST_EXPECT_FALSE(t, need_resched());
	KTEST_EXPECT_EQ(t, __preempt_count_raw() & PREEMPT_NEED_RESCHED, PREEMPT_NEED_RESCHED);

	// Waking an idle processor asks it to reschedule. The boot thread is marked as an idle
	// task only when it enters the idle loop: until then it is not asked.
	wake_up_if_idle(smp_processor_id());
	KTEST_EXPECT_FALSE(t, need_resched());
	me->flags |= PF_IDLE;
	wake_up_if_idle(smp_processor_id());
	me->flags &= ~PF_IDLE;
	KTEST_EXPECT_TRUE(t, need_resched());
	KTEST_EXPECT_EQ(t, __preempt_count_raw() & PREEMPT_NEED_RESCHED, 0U);
	KTEST_EXPECT_EQ(t, __cond_resched(), 1);
	KTEST_EXPECT_EQ(t, rq->nr_switches, switches);

	// Interrupts off: no switch, 0.
	unsigned long flags;
	set_tsk_thread_flag(me, TIF_NEED_RESCHED);
	__atomic_fetch_and(&this_cpu_ptr(&pcpu_hot)->preempt_count, (int)~PREEMPT_NEED_RESCHED,
			   __ATOMIC_RELAXED);
	local_irq_save(flags);
	KTEST_EXPECT_EQ(t, __cond_resched(), 0);
	local_irq_restore(flags);
	KTEST_EXPECT_TRUE(t, need_resched());
	// Interrupts on: the core switch runs and clears the request.
	KTEST_EXPECT_EQ(t, __cond_resched(), 1);
	KTEST_EXPECT_FALSE(t, need_resched());
	KTEST_EXPECT_EQ(t, __cond_resched(), 0); // nothing pending
	KTEST_EXPECT_EQ(t, rq->nr_switches, switches);

	// Going to sleep interruptibly with a signal pending: the task stays running (with
	// nothing else to run no switch is counted).
	unsigned long nvcsw = me->nvcsw;
	{
		signal_pending_scope sig;
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
	KTEST_EXPECT_EQ(t, me->__state, TASK_RUNNING);
	KTEST_EXPECT_EQ(t, me->on_rq, TASK_ON_RQ_QUEUED);
	KTEST_EXPECT_EQ(t, me->nvcsw, nvcsw);
	KTEST_EXPECT_EQ(t, rq->nr_switches, switches);
	// The processor is idle only while its idle task is the one running.
	KTEST_EXPECT_EQ(t, idle_cpu(smp_processor_id()), me == rq->idle ? 1 : 0);

	// The core serialisation comes back with the interrupt state it found.
	local_irq_save(flags);
	sync_core_before_usermode();
	KTEST_EXPECT_TRUE(t, irqs_disabled());
	local_irq_restore(flags);
	sync_core_before_usermode();
	KTEST_EXPECT_FALSE(t, irqs_disabled());
}

namespace {
int callback_order[3];
int callback_calls;
void note_callback_a(struct rq *) { callback_order[callback_calls++] = 1; }
void note_callback_b(struct rq *) { callback_order[callback_calls++] = 2; }
} // namespace

// Balance callbacks: the push sentinel stays installed; other work is handed over once and
// run in list order.
KTEST(sched_core, balance_callbacks)
{
	static struct rq rq;
	memset(&rq, 0, sizeof(rq));
	raw_spin_lock_init(&rq.__lock);

	rq.balance_callback = &balance_push_callback;
	KTEST_EXPECT_TRUE(t, splice_balance_callbacks(&rq) == nullptr);
	KTEST_EXPECT_TRUE(t, rq.balance_callback == &balance_push_callback);
	rq.balance_callback = nullptr;
	KTEST_EXPECT_TRUE(t, splice_balance_callbacks(&rq) == nullptr);

	struct balance_callback b = { nullptr, note_callback_b };
	struct balance_callback a = { &b, note_callback_a };
	rq.balance_callback = &a;
	struct balance_callback *head = splice_balance_callbacks(&rq);
	KTEST_EXPECT_TRUE(t, head == &a);
	KTEST_EXPECT_TRUE(t, rq.balance_callback == nullptr);
	callback_calls = 0;
	balance_callbacks(&rq, head);
	KTEST_EXPECT_EQ(t, callback_calls, 2);
	KTEST_EXPECT_EQ(t, callback_order[0], 1);
	KTEST_EXPECT_EQ(t, callback_order[1], 2);
	KTEST_EXPECT_TRUE(t, a.next == nullptr); // unlinked before its call
	KTEST_EXPECT_FALSE(t, raw_spin_is_locked(&rq.__lock));
	balance_callbacks(&rq, nullptr); // nothing to run: the lock is not even taken
	KTEST_EXPECT_EQ(t, callback_calls, 2);
}

// The queueing-delay stamp: a restore keeps no stamp, a second enqueue keeps the first one,
// and the dequeue adds the wait to the task's and the queue's delay.
KTEST(sched_core, queueing_delay_stamps)
{
	static struct rq rq;
	static struct task_struct p;
	memset(&rq, 0, sizeof(rq));
	raw_spin_lock_init(&rq.__lock);
	p = {};
	p.sched_class = &stop_sched_class;

	unsigned long flags;
	local_irq_save(flags);
	raw_spin_rq_lock(&rq);
	rq.clock_update_flags = RQCF_UPDATED;
	rq.clock = 1000;

	enqueue_task(&rq, &p, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
	KTEST_EXPECT_EQ(t, p.sched_info.last_queued, 0ULL);
	dequeue_task(&rq, &p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);

	enqueue_task(&rq, &p, ENQUEUE_NOCLOCK);
	KTEST_EXPECT_EQ(t, p.sched_info.last_queued, 1000ULL);
	rq.clock = 1500;
	enqueue_task(&rq, &p, ENQUEUE_NOCLOCK);
	KTEST_EXPECT_EQ(t, p.sched_info.last_queued, 1000ULL);
	rq.clock = 4000;
	dequeue_task(&rq, &p, DEQUEUE_NOCLOCK);
	KTEST_EXPECT_EQ(t, p.sched_info.last_queued, 0ULL);
	KTEST_EXPECT_EQ(t, p.sched_info.run_delay, 3000ULL);
	KTEST_EXPECT_EQ(t, rq.rq_sched_info.run_delay, 3000ULL);
	dequeue_task(&rq, &p, DEQUEUE_NOCLOCK);
	KTEST_EXPECT_EQ(t, rq.nr_running, 0U);

	// A migration moves the task through on_rq 2 and back to 1.
	activate_task(&rq, &p, ENQUEUE_NOCLOCK);
	KTEST_EXPECT_EQ(t, p.on_rq, TASK_ON_RQ_QUEUED);
	deactivate_task(&rq, &p, DEQUEUE_NOCLOCK);
	KTEST_EXPECT_EQ(t, p.on_rq, TASK_ON_RQ_MIGRATING);
	KTEST_EXPECT_EQ(t, rq.nr_running, 0U);
	activate_task(&rq, &p, ENQUEUE_NOCLOCK);
	KTEST_EXPECT_EQ(t, p.on_rq, TASK_ON_RQ_QUEUED);
	KTEST_EXPECT_EQ(t, rq.nr_running, 1U);
	dequeue_task(&rq, &p, DEQUEUE_NOCLOCK);
	raw_spin_rq_unlock(&rq);
	local_irq_restore(flags);
}

// Dequeueing an idle task is reported and survived; it stays where it is.
KTEST(sched_core, idle_task_dequeue_is_reported)
{
	static struct rq rq;
	static struct task_struct idle;
	memset(&rq, 0, sizeof(rq));
	raw_spin_lock_init(&rq.__lock);
	idle = {};
	idle.sched_class = &idle_sched_class;
	rq.idle = rq.curr = &idle;

	unsigned long flags;
	local_irq_save(flags);
	raw_spin_rq_lock(&rq);
	rq.clock_update_flags = RQCF_UPDATED;
	KTEST_EXPECT_TRUE(t, dequeue_task(&rq, &idle, DEQUEUE_SLEEP | DEQUEUE_NOCLOCK));
	KTEST_EXPECT_TRUE(t, raw_spin_is_locked(&rq.__lock)); // taken again
	KTEST_EXPECT_TRUE(t, irqs_disabled());
	KTEST_EXPECT_TRUE(t, pick_task_idle(&rq) == &idle);
	raw_spin_rq_unlock(&rq);
	local_irq_restore(flags);
}

// The sections stack walkers use to skip the scheduler's sleeping functions and to tell a
// processor that sits in its idle entry.
KTEST(sched_core, scheduler_and_idle_sections)
{
	static const struct {
		const char *name;
		unsigned long addr;
		int sched;
		bool idle;
	} rows[] = {
		{ "schedule", (unsigned long)&schedule, 1, false },
		{ "wait_for_completion", (unsigned long)&wait_for_completion, 1, false },
		{ "io_schedule", (unsigned long)&io_schedule, 1, false },
		// A sleeping task's stack starts in the switch; timed sleeps are sleepers too.
		{ "context_switch", (unsigned long)&context_switch, 1, false },
		{ "schedule_timeout", (unsigned long)&schedule_timeout, 1, false },
		{ "schedule_timeout_uninterruptible", (unsigned long)&schedule_timeout_uninterruptible,
		  1, false },
		{ "_raw_spin_lock", (unsigned long)&_raw_spin_lock, 1, false },
		{ "try_to_wake_up", (unsigned long)&try_to_wake_up, 0, false },
		{ "default_idle_call", (unsigned long)&default_idle_call, 0, true },
		{ "do_idle", (unsigned long)&do_idle, 0, false },
	};
	for (const auto &row : rows) {
		int sched = in_sched_functions(row.addr) ? 1 : 0;
		bool idle = cpu_in_idle(row.addr);
		if (sched != row.sched || idle != row.idle)
			ktest_fail(t, __FILE__, __LINE__, "%s: scheduler %d idle %d", row.name, sched,
				   idle);
	}
}
