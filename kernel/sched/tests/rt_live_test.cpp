// The real-time class with kernel threads on one processor: a FIFO wake-up over a fair hog,
// round-robin turns of one slice each, a yield behind an equal, the way back to the fair
// class, and the reset of user threads' real-time policies. The real-time threads finish
// their rounds by themselves (the test's own task is fair and would wait behind them) and
// bound every loop by jiffies, so a fault shows as a wrong record, never as a hang.
#include "testing/ktest/ktest.h"
#include "kernel/sched/fair.h"
#include "kernel/sched/policy.h"
#include "kernel/sched/tests/live_threads.h"
#include <orvex/completion.h>
#include <orvex/jiffies.h>
#include <orvex/timer.h>

KTEST_SUITE(sched_rt_live, KTEST_LATE);

extern "C" long __do_sys_sched_yield(void);

KTEST(sched_rt_live, a_fair_hog_wakes_a_fifo_thread)
{
	static struct wake_probe wp;
	unsigned int cpu = (unsigned int)smp_processor_id();
	wp = {};
	init_completion(&wp.done);
	struct task_struct *f = live_thread(wake_probe_sleeper, &wp, cpu, "rt_fifo");
	struct task_struct *h = live_thread(wake_probe_waker, &wp, cpu, "rt_fair_hog");
	KTEST_ASSERT_TRUE(t, f && h);
	wp.sleeper = f;
	sched_set_fifo(f);
	KTEST_EXPECT_TRUE(t, f->sched_class == &rt_sched_class);
	// The FIFO thread runs first and sleeps in its loop before the hog starts.
	wake_up_process(f);
	wake_up_process(h);
	KTEST_ASSERT_TRUE(t, wait_for_completion_timeout(&wp.done, 5 * HZ) != 0);
	expect_wake_preempts(t, &wp);
	live_stop(h);
	live_stop(f);
}

namespace {

constexpr int TURNS = 6;

// Which thread held the processor from which tick on.
struct turn_log {
	int last;
	int n;
	int who[TURNS];
	unsigned long from[TURNS];
	bool done;
	unsigned long limit;
	struct completion finished;
	atomic_t left;
};

struct turn_thread {
	struct turn_log *log;
	int id;
};

int rr_fn(void *data)
{
	auto *tt = static_cast<struct turn_thread *>(data);
	struct turn_log *log = tt->log;
	while (!READ_ONCE(log->done)) {
		if (log->last != tt->id) {
			log->last = tt->id;
			log->who[log->n] = tt->id;
			log->from[log->n] = jiffies;
			if (++log->n == TURNS)
				WRITE_ONCE(log->done, true);
		}
		if (time_after(jiffies, log->limit))
			WRITE_ONCE(log->done, true);
		cond_resched();
	}
	if (atomic_dec_and_test(&log->left))
		complete(&log->finished);
	return live_wait_for_stop();
}

int set_rr(struct task_struct *p, int prio)
{
	struct sched_param sp = { prio };
	return sched_setscheduler_nocheck(p, SCHED_RR, &sp);
}

} // namespace

KTEST(sched_rt_live, round_robin_threads_take_turns_of_one_slice)
{
	static struct turn_log log;
	static struct turn_thread tt[2];
	unsigned int cpu = (unsigned int)smp_processor_id();
	log = {};
	log.last = -1;
	log.limit = jiffies + 4 * HZ;
	init_completion(&log.finished);
	atomic_set(&log.left, 2);
	struct task_struct *p[2];
	for (int i = 0; i < 2; i++) {
		tt[i] = { &log, i };
		p[i] = live_thread(rr_fn, &tt[i], cpu, "rt_rr");
	}
	KTEST_ASSERT_TRUE(t, p[0] && p[1]);
	for (auto *q : p) {
		KTEST_EXPECT_EQ(t, set_rr(q, 10), 0);
		KTEST_EXPECT_EQ(t, q->rt.time_slice, (unsigned int)sched_rr_timeslice);
	}
	wake_up_process(p[0]);
	wake_up_process(p[1]);
	KTEST_ASSERT_TRUE(t, wait_for_completion_timeout(&log.finished, 6 * HZ) != 0);
	KTEST_EXPECT_EQ(t, log.n, TURNS);
	// The first turn began before the test looked; every later one lasts one slice. The
	// slice counts this processor's ticks while jiffies follow the clock: a tick interrupt
	// that came late (the host held the virtual processor up) charges one tick for the
	// jiffies it caught up, so a turn may read longer in jiffies on a busy host, never
	// short. A turn of two slices would be a thread that kept running past its slice's end.
	for (int i = 1; i + 1 < log.n; i++) {
		long ticks = (long)(log.from[i + 1] - log.from[i]);
		if (log.who[i] == log.who[i + 1] || ticks < sched_rr_timeslice - 1 ||
		    ticks >= 2 * sched_rr_timeslice - 1)
			ktest_fail(t, __FILE__, __LINE__, "turn %d of thread %d: %ld ticks", i,
				   log.who[i], ticks);
	}
	live_stop(p[0]);
	live_stop(p[1]);
}

namespace {

struct yield_log {
	int order[8];
	int n;
	struct completion finished;
	atomic_t left;
};

struct yield_thread {
	struct yield_log *log;
	int id;
};

// Two rounds of logging in and yielding.
int yield_fn(void *data)
{
	auto *yt = static_cast<struct yield_thread *>(data);
	for (int round = 0; round < 2; round++) {
		yt->log->order[yt->log->n++] = yt->id;
		__do_sys_sched_yield();
	}
	if (atomic_dec_and_test(&yt->log->left))
		complete(&yt->log->finished);
	return live_wait_for_stop();
}

} // namespace

KTEST(sched_rt_live, a_yield_goes_behind_an_equal)
{
	static struct yield_log log;
	static struct yield_thread yt[2];
	unsigned int cpu = (unsigned int)smp_processor_id();
	log = {};
	init_completion(&log.finished);
	atomic_set(&log.left, 2);
	struct task_struct *p[2];
	for (int i = 0; i < 2; i++) {
		yt[i] = { &log, i + 1 };
		p[i] = live_thread(yield_fn, &yt[i], cpu, "rt_yield");
	}
	KTEST_ASSERT_TRUE(t, p[0] && p[1]);
	sched_set_fifo(p[0]);
	sched_set_fifo(p[1]);
	wake_up_process(p[0]);
	wake_up_process(p[1]);
	KTEST_ASSERT_TRUE(t, wait_for_completion_timeout(&log.finished, 5 * HZ) != 0);
	KTEST_EXPECT_EQ(t, log.n, 4);
	int order = 0;
	for (int i = 0; i < log.n; i++)
		order = order * 10 + log.order[i];
	KTEST_EXPECT_EQ(t, order, 1212);
	live_stop(p[0]);
	live_stop(p[1]);
}

namespace {

struct class_probe {
	const struct sched_class *cls;
	int prio;
	unsigned long weight;
	atomic_t runs;
};

int report_fn(void *data)
{
	auto *cp = static_cast<struct class_probe *>(data);
	struct task_struct *me = get_current();
	do {
		cp->cls = me->sched_class;
		cp->prio = me->prio;
		cp->weight = me->se.load.weight;
		atomic_inc(&cp->runs);
	} while (live_sleep());
	return 0;
}

// Wakes the thread and waits until it reported once more.
bool run_once(struct task_struct *p, struct class_probe *cp)
{
	int before = atomic_read(&cp->runs);
	wake_up_process(p);
	for (int i = 0; i < HZ && atomic_read(&cp->runs) == before; i++)
		schedule_timeout_uninterruptible(1);
	return atomic_read(&cp->runs) == before + 1;
}

} // namespace

KTEST(sched_rt_live, set_normal_brings_a_thread_back_to_the_fair_class)
{
	static struct class_probe cp;
	cp = {};
	struct task_struct *p = live_thread(report_fn, &cp, (unsigned int)smp_processor_id(), "rt_normal");
	KTEST_ASSERT_TRUE(t, p);
	set_user_nice(p, 5);
	sched_set_fifo(p);
	KTEST_ASSERT_TRUE(t, run_once(p, &cp));
	KTEST_EXPECT_TRUE(t, cp.cls == &rt_sched_class);
	KTEST_EXPECT_EQ(t, cp.prio, MAX_RT_PRIO - 1 - MAX_RT_PRIO / 2);
	sched_set_normal(p, 0);
	KTEST_ASSERT_TRUE(t, run_once(p, &cp));
	KTEST_EXPECT_TRUE(t, cp.cls == &fair_sched_class);
	KTEST_EXPECT_EQ(t, cp.prio, DEFAULT_PRIO);
	KTEST_EXPECT_EQ(t, cp.weight, NICE_0_LOAD);
	KTEST_EXPECT_EQ(t, p->policy, (unsigned int)SCHED_NORMAL);
	live_stop(p);
}

// User threads lose their real-time policy and negative nice; kernel threads keep theirs. The
// test's own task is a user thread that has not run a program yet.
KTEST(sched_rt_live, normalize_resets_user_threads_only)
{
	static struct class_probe cp;
	struct task_struct *me = get_current();
	KTEST_ASSERT_TRUE(t, !(me->flags & PF_KTHREAD));
	cp = {};
	struct task_struct *k = live_thread(report_fn, &cp, (unsigned int)smp_processor_id(), "rt_kernel");
	KTEST_ASSERT_TRUE(t, k);
	sched_set_fifo(k);
	sched_set_fifo_low(me);
	KTEST_EXPECT_TRUE(t, me->sched_class == &rt_sched_class);
	normalize_rt_tasks();
	KTEST_EXPECT_TRUE(t, me->sched_class == &fair_sched_class);
	KTEST_EXPECT_EQ(t, me->policy, (unsigned int)SCHED_NORMAL);
	KTEST_EXPECT_EQ(t, me->prio, DEFAULT_PRIO);
	KTEST_EXPECT_TRUE(t, k->sched_class == &rt_sched_class);
	KTEST_EXPECT_EQ(t, k->policy, (unsigned int)SCHED_FIFO);

	set_user_nice(me, -3);
	set_user_nice(k, -3);
	normalize_rt_tasks();
	KTEST_EXPECT_EQ(t, task_nice(me), 0);
	KTEST_EXPECT_EQ(t, me->prio, DEFAULT_PRIO);
	KTEST_EXPECT_EQ(t, task_nice(k), -3);
	set_user_nice(me, 0);
	live_stop(k);
}
