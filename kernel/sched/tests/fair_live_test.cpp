// The fair class with kernel threads that really compete for one processor: CPU time shared
// by weight, a short-slice wake-up preempting a long runner, and a sleeper whose dequeue was
// delayed keeping its place. Shares are compared as ratios of the threads' own run time,
// never against the clock.
#include "testing/ktest/ktest.h"
#include "kernel/sched/fair.h"
#include "kernel/sched/policy.h"
#include "kernel/sched/tests/live_threads.h"
#include <orvex/completion.h>
#include <orvex/jiffies.h>
#include <orvex/timer.h>

KTEST_SUITE(sched_fair_live, KTEST_LATE);

namespace {

int hog_fn(void *)
{
	while (!kthread_should_stop())
		cond_resched();
	return 0;
}

constexpr int WINDOWS = 5;

// The share b gets against a, in thousandths, in each of five windows of 0.4 s of guest time
// (2 s in all), sorted. A window where the machine running the guest stalled charges the
// stall to whichever thread was running; the median leaves such a window and the one where
// the scheduler pays it back out.
bool share(struct ktest *t, int nice_b, u64 ratio[WINDOWS])
{
	unsigned int cpu = (unsigned int)smp_processor_id();
	struct task_struct *a = live_thread(hog_fn, nullptr, cpu, "fair_hog_a");
	struct task_struct *b = live_thread(hog_fn, nullptr, cpu, "fair_hog_b");
	if (!a || !b) {
		ktest_fail(t, __FILE__, __LINE__, "no test threads");
		live_stop(a);
		live_stop(b);
		return false;
	}
	set_user_nice(b, nice_b);
	wake_up_process(a);
	wake_up_process(b);
	schedule_timeout_uninterruptible(HZ / 10); // both under way
	u64 a0 = READ_ONCE(a->se.sum_exec_runtime), b0 = READ_ONCE(b->se.sum_exec_runtime);
	for (int i = 0; i < WINDOWS; i++) {
		schedule_timeout_uninterruptible(2 * HZ / WINDOWS);
		u64 a1 = READ_ONCE(a->se.sum_exec_runtime), b1 = READ_ONCE(b->se.sum_exec_runtime);
		ratio[i] = a1 > a0 ? (b1 - b0) * 1000 / (a1 - a0) : ~0ULL;
		a0 = a1;
		b0 = b1;
	}
	live_stop(a);
	live_stop(b);
	for (int i = 1; i < WINDOWS; i++)
		for (int j = i; j > 0 && ratio[j - 1] > ratio[j]; j--)
			swap(ratio[j - 1], ratio[j]);
	return true;
}

// The median share within 10 % of num / den.
void expect_share(struct ktest *t, int nice_b, u64 num, u64 den)
{
	u64 r[WINDOWS];
	if (!share(t, nice_b, r))
		return;
	u64 want = num * 1000 / den, got = r[WINDOWS / 2];
	if (10 * got < 9 * want || 10 * got > 11 * want)
		ktest_fail(t, __FILE__, __LINE__,
			   "nice %d against 0: shares %llu %llu %llu %llu %llu/1000, expected %llu",
			   nice_b, (unsigned long long)r[0], (unsigned long long)r[1],
			   (unsigned long long)r[2], (unsigned long long)r[3],
			   (unsigned long long)r[4], (unsigned long long)want);
}

} // namespace

KTEST(sched_fair_live, two_busy_threads_share_by_weight)
{
	expect_share(t, 0, 1, 1);
	// Nice 5 weighs 335 against nice 0's 1024.
	expect_share(t, 5, 335, 1024);
}

namespace {

int set_slice(struct task_struct *p, u64 slice)
{
	struct sched_attr attr = {};
	attr.size = sizeof(attr);
	attr.sched_policy = SCHED_NORMAL;
	attr.sched_runtime = slice;
	return sched_setattr_nocheck(p, &attr);
}

} // namespace

KTEST(sched_fair_live, a_short_slice_waker_preempts_a_long_runner)
{
	static struct wake_probe wp;
	unsigned int cpu = (unsigned int)smp_processor_id();
	wp = {};
	init_completion(&wp.done);
	struct task_struct *w = live_thread(wake_probe_sleeper, &wp, cpu, "fair_short");
	struct task_struct *r = live_thread(wake_probe_waker, &wp, cpu, "fair_long");
	KTEST_ASSERT_TRUE(t, w && r);
	wp.sleeper = w;
	KTEST_EXPECT_EQ(t, set_slice(w, 100000), 0);
	KTEST_EXPECT_EQ(t, set_slice(r, 3000000), 0);
	KTEST_EXPECT_EQ(t, w->se.slice, 100000ULL);
	KTEST_EXPECT_EQ(t, r->se.slice, 3000000ULL);
	wake_up_process(w);
	// Until the short thread sleeps in its loop and has left the queue, a deferred dequeue
	// included: then it owes nothing and its wake-up places it eligible.
	for (int i = 0; i < HZ && (atomic_read(&wp.runs) == 0 || task_on_cpu(w) ||
				   READ_ONCE(w->on_rq)); i++)
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_EQ(t, atomic_read(&wp.runs), 1);
	wake_up_process(r);
	KTEST_ASSERT_TRUE(t, wait_for_completion_timeout(&wp.done, 5 * HZ) != 0);
	expect_wake_preempts(t, &wp);
	live_stop(r);
	live_stop(w);
}

namespace {

struct lag_probe {
	struct task_struct *sleeper;
	bool slept_ineligible; // the sleeper went to sleep while owing time
	bool stayed_queued;    // seen by the other thread: still queued, delayed, owing time
	bool woken_in_place;   // after the wake-up: no longer delayed, the same vruntime
	struct completion done;
};

constexpr u64 OWED_NS = 1000000;

// Runs until it has had more than its share, then sleeps: its dequeue is delayed.
int sleeper_fn(void *data)
{
	auto *lp = static_cast<struct lag_probe *>(data);
	unsigned long limit = jiffies + 2 * HZ;
	struct task_struct *me = get_current();
	while (time_before(jiffies, limit)) {
		struct rq_flags rf;
		struct rq *rq = task_rq_lock(me, &rf);
		update_rq_clock(rq);
		update_curr(&rq->cfs);
		// Well past its share, so that the other thread running on a little while it looks
		// cannot make the sleeper's lag positive again.
		bool owes = (s64)(avg_vruntime(&rq->cfs) - me->se.vruntime) < -(s64)OWED_NS;
		if (owes) {
			// Asleep before the lock drops: no tick can find us eligible again first.
			lp->slept_ineligible = true;
			set_current_state(TASK_INTERRUPTIBLE);
		}
		task_rq_unlock(rq, me, &rf);
		if (owes) {
			schedule();
			break;
		}
		cond_resched();
	}
	__set_current_state(TASK_RUNNING);
	return live_wait_for_stop();
}

// The other thread: once the sleeper is off the processor, looks at it and wakes it.
int observer_fn(void *data)
{
	auto *lp = static_cast<struct lag_probe *>(data);
	struct task_struct *s = lp->sleeper;
	unsigned long limit = jiffies + 3 * HZ;
	while (time_before(jiffies, limit) &&
	       !(READ_ONCE(lp->slept_ineligible) && !task_on_cpu(s)))
		cond_resched();
	if (READ_ONCE(lp->slept_ineligible)) {
		struct rq_flags rf;
		struct rq *rq = task_rq_lock(s, &rf);
		update_rq_clock(rq);
		update_curr(&rq->cfs);
		lp->stayed_queued = s->se.sched_delayed && s->on_rq == TASK_ON_RQ_QUEUED &&
				    !entity_eligible(&rq->cfs, &s->se);
		u64 vruntime = s->se.vruntime;
		task_rq_unlock(rq, s, &rf);
		wake_up_process(s);
		rq = task_rq_lock(s, &rf);
		lp->woken_in_place = !s->se.sched_delayed && s->se.vruntime == vruntime;
		task_rq_unlock(rq, s, &rf);
	}
	complete(&lp->done);
	return live_wait_for_stop();
}

} // namespace

KTEST(sched_fair_live, a_delayed_sleeper_keeps_its_lag)
{
	static struct lag_probe lp;
	unsigned int cpu = (unsigned int)smp_processor_id();
	lp = {};
	init_completion(&lp.done);
	struct task_struct *s = live_thread(sleeper_fn, &lp, cpu, "fair_sleeper");
	struct task_struct *o = live_thread(observer_fn, &lp, cpu, "fair_observer");
	KTEST_ASSERT_TRUE(t, s && o);
	lp.sleeper = s;
	wake_up_process(o);
	wake_up_process(s);
	KTEST_ASSERT_TRUE(t, wait_for_completion_timeout(&lp.done, 5 * HZ) != 0);
	KTEST_EXPECT_TRUE(t, lp.slept_ineligible);
	KTEST_EXPECT_TRUE(t, lp.stayed_queued);
	KTEST_EXPECT_TRUE(t, lp.woken_in_place);
	live_stop(o);
	live_stop(s);
}
