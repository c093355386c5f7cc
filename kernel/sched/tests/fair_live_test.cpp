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
#include <orvex/printk.h>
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

// A sleeper whose dequeue is delayed stays in the tree with its vruntime, and a wake-up
// before it is picked puts it back where it was: it keeps its (negative) lag.
//
// The set-up gets the sleeper well ahead of the queue's average without relying on turns of
// any length: it spins, never giving up the processor, until its own charged run time has
// taken it OWED_NS of virtual time ahead. The other thread weighs nice -20: the average
// follows it, and it must run some 90 times OWED_NS before the sleeper is eligible again,
// far more than it needs to look and wake. A stall of the machine running the guest in that
// window is charged to it all the same: such an attempt is told by the other thread's own
// run time and made again.
struct lag_probe {
	struct task_struct *sleeper, *observer;
	bool slept_owing;    // the sleeper went to sleep OWED_NS ahead of the average
	bool stayed_queued;  // seen by the other thread: queued, delayed, still owing
	bool woke;           // the wake-up found it asleep
	bool woken_in_place; // after the wake-up: no longer delayed, same vruntime and deadline
	u64 observer_start;  // the other thread's run time when the sleeper went to sleep
	u64 observer_ran;    // its run time from then to after the wake-up
	struct completion done;
};

constexpr u64 OWED_NS = 3000000;
constexpr u64 STALLED_NS = 50000000;

bool sleeper_owes(struct lag_probe *lp, struct task_struct *me)
{
	struct rq_flags rf;
	struct rq *rq = task_rq_lock(me, &rf);
	update_rq_clock(rq);
	update_curr(&rq->cfs);
	bool owes = (s64)(avg_vruntime(&rq->cfs) - me->se.vruntime) < -(s64)OWED_NS;
	// Asleep before the lock drops: no tick or wake-up can see it eligible again first.
	if (owes) {
		set_current_state(TASK_INTERRUPTIBLE);
		lp->observer_start = lp->observer->se.sum_exec_runtime;
	}
	task_rq_unlock(rq, me, &rf);
	return owes;
}

int lag_sleeper_fn(void *data)
{
	auto *lp = static_cast<struct lag_probe *>(data);
	struct task_struct *me = get_current();
	// Not a measure of anything: only a bound in case the clock never charges it.
	unsigned long limit = jiffies + 5 * HZ;
	while (!sleeper_owes(lp, me)) {
		if (time_after(jiffies, limit))
			return live_wait_for_stop();
		cpu_relax();
	}
	WRITE_ONCE(lp->slept_owing, true);
	schedule();
	return live_wait_for_stop();
}

int lag_observer_fn(void *data)
{
	auto *lp = static_cast<struct lag_probe *>(data);
	struct task_struct *s = lp->sleeper, *me = get_current();
	unsigned long limit = jiffies + 5 * HZ;
	while (time_before(jiffies, limit) && !(READ_ONCE(lp->slept_owing) && !task_on_cpu(s)))
		cond_resched();
	if (READ_ONCE(lp->slept_owing)) {
		struct rq_flags rf;
		struct rq *rq = task_rq_lock(s, &rf);
		update_rq_clock(rq);
		update_curr(&rq->cfs);
		lp->stayed_queued = s->se.sched_delayed && s->on_rq == TASK_ON_RQ_QUEUED &&
				    !entity_eligible(&rq->cfs, &s->se);
		u64 vruntime = s->se.vruntime, deadline = s->se.deadline;
		task_rq_unlock(rq, s, &rf);
		lp->woke = wake_up_process(s) == 1;
		rq = task_rq_lock(s, &rf);
		update_rq_clock(rq);
		update_curr(&rq->cfs);
		lp->woken_in_place = !s->se.sched_delayed && s->on_rq == TASK_ON_RQ_QUEUED &&
				     s->se.vruntime == vruntime && s->se.deadline == deadline;
		lp->observer_ran = me->se.sum_exec_runtime - lp->observer_start;
		task_rq_unlock(rq, s, &rf);
	}
	complete(&lp->done);
	return live_wait_for_stop();
}

// One attempt; false when a stall of the host decided it and it should be made again.
bool lag_attempt(struct ktest *t, bool last)
{
	static struct lag_probe lp;
	unsigned int cpu = (unsigned int)smp_processor_id();
	lp = {};
	init_completion(&lp.done);
	struct task_struct *s = live_thread(lag_sleeper_fn, &lp, cpu, "fair_lag_sleeper");
	struct task_struct *o = live_thread(lag_observer_fn, &lp, cpu, "fair_lag_observer");
	if (!s || !o) {
		ktest_fail(t, __FILE__, __LINE__, "no test threads");
		live_stop(s);
		live_stop(o);
		return true;
	}
	lp.sleeper = s;
	lp.observer = o;
	set_user_nice(o, -20);
	wake_up_process(o);
	wake_up_process(s);
	bool done = wait_for_completion_timeout(&lp.done, 10 * HZ) != 0;
	live_stop(o);
	live_stop(s);
	KTEST_EXPECT_TRUE(t, done);
	KTEST_EXPECT_TRUE(t, lp.slept_owing);
	if (!done || !lp.slept_owing)
		return true;
	if (!last && (!lp.stayed_queued || !lp.woken_in_place) && lp.observer_ran > STALLED_NS)
		return false;
	KTEST_EXPECT_TRUE(t, lp.stayed_queued);
	KTEST_EXPECT_TRUE(t, lp.woke);
	KTEST_EXPECT_TRUE(t, lp.woken_in_place);
	return true;
}

} // namespace

KTEST(sched_fair_live, a_delayed_sleeper_keeps_its_lag)
{
	constexpr int ATTEMPTS = 4;
	for (int i = 0; i < ATTEMPTS && !lag_attempt(t, i == ATTEMPTS - 1); i++)
		pr_info("sched_fair_live: a stall of the host came before the wake-up: again\n");
}
