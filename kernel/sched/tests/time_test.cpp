// The scheduler's time: the filtered per-processor clock on a raw-clock double, the
// run-queue clocks with the skip flag and a steal-clock double, the tick's CPU-time charge,
// the user/system split, and the load average's fixed-point arithmetic and catch-up.
#include "testing/ktest/ktest.h"
#include "kernel/sched/clock.h"
#include "kernel/sched/cputime.h"
#include "kernel/sched/loadavg.h"
#include "kernel/sched/stats.h"
#include "kernel/sched/tests/others_stopped.h"
#include <asm/irqflags.h>
#include <orvex/preempt.h>
#include <orvex/slab.h>
#include <orvex/string.h>

KTEST_SUITE(sched_time, KTEST_LATE);

namespace {

u64 fake_raw;
u64 fake_gtod;
u64 read_fake_raw() { return fake_raw; }
u64 read_fake_gtod() { return fake_gtod; }

u64 fake_steal;
u64 read_fake_steal(int) { return fake_steal; }

// Puts the doubles in place for one scope, interrupts off and the other processors stopped
// so that nothing else reads the clock meanwhile.
struct clock_doubles {
	others_stopped others;
	u64 (*raw)(void);
	u64 (*gtod)(void);
	steal_clock_fn steal;
	unsigned long flags;
	clock_doubles()
	{
		local_irq_save(flags);
		raw = sched_clock_raw;
		gtod = sched_clock_gtod;
		steal = sched_steal_clock;
		sched_clock_raw = read_fake_raw;
		sched_clock_gtod = read_fake_gtod;
	}
	~clock_doubles()
	{
		sched_clock_raw = raw;
		sched_clock_gtod = gtod;
		sched_steal_clock = steal;
		local_irq_restore(flags);
	}
};

} // namespace

KTEST(sched_time, filtered_clock_never_steps_back_and_stays_within_a_tick)
{
	clock_doubles d;
	struct sched_clock_data scd = {};
	u64 save_gtod_off = __gtod_offset;
	__gtod_offset = 0;

	// A tick at raw 1000000, time of day 50000000.
	fake_raw = 1000000;
	fake_gtod = 50000000;
	scd.tick_raw = fake_raw;
	scd.tick_gtod = fake_gtod;
	KTEST_EXPECT_EQ(t, sched_clock_local(&scd), 50000000ULL);

	static const struct {
		u64 raw;	// raw clock read
		u64 expect; // filtered value
	} steps[] = {
	    {1500000, 50500000},  // follows the raw clock from the tick
	    {1200000, 50500000},  // the raw clock stepped back: the value holds
	    {2000000, 51000000},  // and moves on
	    {900000, 51000000},   // before the tick's raw stamp: delta 0, floor holds
	    {30000000, 54000000}, // a jump: at most one tick beyond the time of day
	    {60000000, 54000000},
	};
	for (const auto &s : steps) {
		fake_raw = s.raw;
		KTEST_EXPECT_EQ(t, sched_clock_local(&scd), s.expect);
	}

	// Reading another processor's clock makes both equal to the larger one.
	struct sched_clock_data other = scd;
	other.clock = 53000000;
	KTEST_EXPECT_EQ(t, sched_clock_remote(&scd, &other), 54000000ULL);
	KTEST_EXPECT_EQ(t, other.clock, 54000000ULL);
	other.clock = 57000000;
	other.tick_gtod = 56000000;
	KTEST_EXPECT_EQ(t, sched_clock_remote(&scd, &other), 57000000ULL);
	KTEST_EXPECT_EQ(t, scd.clock, 57000000ULL);

	// The wrap of the counter is survived: comparisons are by signed difference.
	struct sched_clock_data w = {};
	w.tick_raw = ~0ULL - 100;
	w.tick_gtod = ~0ULL - 1000;
	w.clock = ~0ULL - 1000;
	fake_raw = 200; // 301 after the tick's raw stamp
	KTEST_EXPECT_EQ(t, sched_clock_local(&w), ~0ULL - 1000 + 301);
	__gtod_offset = save_gtod_off;
}

KTEST(sched_time, run_queue_clock_skip_and_steal)
{
	clock_doubles d;
	static struct rq rq;
	memset(&rq, 0, sizeof(rq));
	rq.cpu = smp_processor_id();
	int stable = __sched_clock_stable;
	__sched_clock_stable = 1;

	fake_raw = 10000000;
	fake_steal = 0;
	sched_steal_clock = read_fake_steal;
	rq.clock = sched_clock_cpu(rq.cpu);
	rq.clock_task = 100;
	u64 c0 = rq.clock;

	// The skip flag leaves every clock.
	rq.clock_update_flags = RQCF_ACT_SKIP;
	fake_raw += 1000000;
	update_rq_clock(&rq);
	KTEST_EXPECT_EQ(t, rq.clock, c0);
	KTEST_EXPECT_EQ(t, rq.clock_task, 100ULL);

	static const struct {
		u64 advance, steal;
		u64 task_delta;
	} rows[] = {
	    {1000000, 0, 1000000},       // nothing stolen: both advance
	    {1000000, 300000, 700000},   // stolen time is left out of the task clock
	    {1000000, 5000000, 0},       // steal beyond the delta: the task clock stays
	    {2000000, 0, 2000000},
	};
	rq.clock_update_flags = 0;
	update_rq_clock(&rq); // catches up the skipped millisecond
	for (const auto &r : rows) {
		u64 clock = rq.clock, task = rq.clock_task;
		fake_raw += r.advance;
		fake_steal += r.steal;
		rq.clock_update_flags = 0;
		update_rq_clock(&rq);
		KTEST_EXPECT_EQ(t, rq.clock - clock, r.advance);
		KTEST_EXPECT_EQ(t, rq.clock_task - task, r.task_delta);
		KTEST_EXPECT_TRUE(t, rq.clock_update_flags & RQCF_UPDATED);
	}
	// A clock behind the queue's changes nothing.
	u64 clock = rq.clock;
	fake_raw -= 5000000;
	rq.clock_update_flags = 0;
	update_rq_clock(&rq);
	KTEST_EXPECT_EQ(t, rq.clock, clock);
	__sched_clock_stable = stable;
}

KTEST(sched_time, tick_charges_steal_user_nice_and_system)
{
	struct task_struct *p = (struct task_struct *)kzalloc(sizeof(*p), GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	clock_doubles d;
	sched_steal_clock = read_fake_steal;
	struct rq *rq = this_rq();
	u64 *cs = kcpustat_of(smp_processor_id())->cpustat;

	static const struct {
		int nice;
		int user_tick;
		u64 steal;
		bool in_hardirq; // the tick's own interrupt level
		enum cpu_usage_stat cat;
		u64 charged; // to the task and to cat
	} rows[] = {
	    {0, 1, 4000000, true, CPUTIME_USER, 0},	// the whole tick stolen: only steal
	    {0, 1, 6000000, true, CPUTIME_USER, 0},
	    {0, 1, 1000000, true, CPUTIME_USER, 3000000}, // 1 ms stolen, 3 ms to the task
	    {1, 1, 0, true, CPUTIME_NICE, 4000000},	// positive nice counts as nice
	    {-3, 1, 0, true, CPUTIME_USER, 4000000},
	    {0, 0, 0, true, CPUTIME_SYSTEM, 4000000},	// a kernel tick
	    {0, 0, 0, false, CPUTIME_IRQ, 4000000},	// nested deeper than the tick's level
	};
	for (const auto &r : rows) {
		p->static_prio = DEFAULT_PRIO + r.nice;
		p->utime = p->stime = 0;
		fake_steal = rq->prev_steal_time + r.steal;
		u64 steal0 = cs[CPUTIME_STEAL], cat0 = cs[r.cat];
		if (r.in_hardirq)
			__preempt_count_add(HARDIRQ_OFFSET);
		account_process_tick(p, r.user_tick);
		if (r.in_hardirq)
			__preempt_count_sub(HARDIRQ_OFFSET);
		KTEST_EXPECT_EQ(t, cs[CPUTIME_STEAL] - steal0, r.steal); // all of it is steal
		KTEST_EXPECT_EQ(t, cs[r.cat] - cat0, r.charged);
		KTEST_EXPECT_EQ(t, r.user_tick ? p->utime : p->stime, r.charged);
		KTEST_EXPECT_EQ(t, r.user_tick ? p->stime : p->utime, 0ULL);
	}
	kfree(p);
}

KTEST(sched_time, cputime_adjust_splits_and_never_decreases)
{
	struct prev_cputime prev = {};
	raw_spin_lock_init(&prev.lock);
	static const struct {
		u64 stime, utime, rtime;
		u64 ut, st; // reported
	} rows[] = {
	    {0, 4000000, 10000000, 10000000, 0},	// no system ticks: all user
	    {4000000, 4000000, 9000000, 10000000, 0},	// system may not take back user time
	    {8000000, 4000000, 30000000, 10000000, 20000000}, // 2:1
	    {8000000, 4000000, 29000000, 10000000, 20000000}, // run time went back: as before
	    {8000000, 0, 40000000, 10000000, 30000000}, // no user ticks: the rest is system
	};
	for (const auto &r : rows) {
		struct task_cputime c = {r.stime, r.utime, r.rtime};
		u64 ut, st;
		cputime_adjust(&c, &prev, &ut, &st);
		KTEST_EXPECT_EQ(t, ut, r.ut);
		KTEST_EXPECT_EQ(t, st, r.st);
	}
	// A task's own split reads its ticks and its run time; a task off the processor needs
	// no lock for its run time.
	struct task_struct *p = (struct task_struct *)kzalloc(sizeof(*p), GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	raw_spin_lock_init(&p->prev_cputime.lock);
	p->stime = 1000000;
	p->utime = 3000000;
	p->se.sum_exec_runtime = 8000000;
	KTEST_EXPECT_EQ(t, task_sched_runtime(p), 8000000ULL);
	u64 tut, tst;
	task_cputime_adjusted(p, &tut, &tst);
	KTEST_EXPECT_EQ(t, tst, 2000000ULL);
	KTEST_EXPECT_EQ(t, tut, 6000000ULL);
	kfree(p);

	// A large product does not overflow.
	struct prev_cputime big = {};
	raw_spin_lock_init(&big.lock);
	struct task_cputime c = {3ULL << 40, 1ULL << 40, 1ULL << 50};
	u64 ut, st;
	cputime_adjust(&c, &big, &ut, &st);
	KTEST_EXPECT_EQ(t, st, 3ULL << 48);
	KTEST_EXPECT_EQ(t, ut, 1ULL << 48);
}

KTEST(sched_time, load_average_fixed_point)
{
	static const struct {
		unsigned long load, exp, active, expect;
	} rows[] = {
	    {0, EXP_1, 2048, 164},	 // rising: 164 + 2047/2048, rounded up but not past 164
	    {2048, EXP_1, 0, 1884},	 // falling: truncated
	    {2048, EXP_1, 2048, 2048}, // steady
	    {1000, EXP_15, 4096, 1017},
	    {4096, EXP_5, 2048, 4062},
	};
	for (const auto &r : rows)
		KTEST_EXPECT_EQ(t, calc_load(r.load, r.exp, r.active), r.expect);

	// n steps at once equal n single steps when nothing is active (up to the power's
	// rounding), and one step of n = 1 is the plain step.
	KTEST_EXPECT_EQ(t, calc_load_n(3000, EXP_5, 2048, 1), calc_load(3000, EXP_5, 2048));
	unsigned long one_by_one = 2048 * 8;
	for (int i = 0; i < 3; i++)
		one_by_one = calc_load(one_by_one, EXP_1, 0);
	unsigned long at_once = calc_load_n(2048 * 8, EXP_1, 0, 3);
	KTEST_EXPECT_LE(t, at_once > one_by_one ? at_once - one_by_one : one_by_one - at_once, 8UL);

	unsigned long loads[3];
	unsigned long saved[3];
	memcpy(saved, avenrun, sizeof(saved));
	avenrun[0] = 1;
	avenrun[1] = 2;
	avenrun[2] = 3;
	get_avenrun(loads, 10, 0);
	KTEST_EXPECT_EQ(t, loads[0], 11UL);
	KTEST_EXPECT_EQ(t, loads[2], 13UL);
	get_avenrun(loads, 0, 2);
	KTEST_EXPECT_EQ(t, loads[1], 8UL);
	memcpy(avenrun, saved, sizeof(saved));
}

KTEST(sched_time, global_load_windows_catch_up_and_negative_fold)
{
	// The load counts and windows are the whole machine's: an idle processor would fold its
	// own changes into them meanwhile.
	others_stopped others;
	unsigned long flags;
	local_irq_save(flags);
	unsigned long saved_avenrun[3];
	memcpy(saved_avenrun, avenrun, sizeof(saved_avenrun));
	unsigned long saved_update = calc_load_update;
	long saved_tasks = atomic_long_read(&calc_load_tasks);
	// Changes folded by processors that went idle before the case would join its count.
	long saved_nohz[2];
	for (int i = 0; i < 2; i++)
		saved_nohz[i] = atomic_long_xchg(&calc_load_nohz[i], 0);

	// One running task, folded once: the 1-minute average rises towards 2048.
	unsigned long now = 1000000;
	calc_load_update = now;
	memset(avenrun, 0, sizeof(avenrun));
	atomic_long_set(&calc_load_tasks, 1);
	calc_global_load_at(now + 5); // inside the slack: nothing yet
	KTEST_EXPECT_EQ(t, avenrun[0], 0UL);
	KTEST_EXPECT_EQ(t, calc_load_update, now);
	unsigned long prev = 0;
	for (int i = 0; i < 200; i++) {
		now += CALC_LOAD_PERIOD;
		calc_global_load_at(now - CALC_LOAD_PERIOD + CALC_LOAD_SLACK);
		KTEST_EXPECT_GE(t, avenrun[0], prev);
		prev = avenrun[0];
	}
	KTEST_EXPECT_EQ(t, avenrun[0], 2048UL);
	KTEST_EXPECT_GT(t, avenrun[2], avenrun[0] / 2);
	KTEST_EXPECT_LT(t, avenrun[2], 2048UL);

	// Several missed windows in one step: the decay of all of them, and the window moves
	// past now.
	atomic_long_set(&calc_load_tasks, 0);
	unsigned long w = calc_load_update;
	unsigned long before[3];
	memcpy(before, avenrun, sizeof(before));
	calc_global_load_at(w + 4 * CALC_LOAD_PERIOD + CALC_LOAD_SLACK);
	KTEST_EXPECT_EQ(t, calc_load_update, w + 5 * CALC_LOAD_PERIOD);
	KTEST_EXPECT_EQ(t, avenrun[0], calc_load_n(calc_load(before[0], EXP_1, 0), EXP_1, 0, 4));
	KTEST_EXPECT_EQ(t, avenrun[2], calc_load_n(calc_load(before[2], EXP_15, 0), EXP_15, 0, 4));

	// A negative folded total counts as no active task.
	atomic_long_set(&calc_load_tasks, -3);
	avenrun[0] = 2048;
	calc_global_load_at(calc_load_update + CALC_LOAD_SLACK);
	KTEST_EXPECT_EQ(t, avenrun[0], 1884UL);

	// The per-queue fold reports only the change.
	static struct rq rq;
	memset(&rq, 0, sizeof(rq));
	rq.nr_running = 3;
	rq.nr_uninterruptible = 1;
	KTEST_EXPECT_EQ(t, calc_load_fold_active(&rq, 0), 4L);
	KTEST_EXPECT_EQ(t, calc_load_fold_active(&rq, 0), 0L);
	KTEST_EXPECT_EQ(t, calc_load_fold_active(&rq, 1), -1L);

	memcpy(avenrun, saved_avenrun, sizeof(saved_avenrun));
	calc_load_update = saved_update;
	atomic_long_set(&calc_load_tasks, saved_tasks);
	for (int i = 0; i < 2; i++)
		atomic_long_add(saved_nohz[i], &calc_load_nohz[i]);
	local_irq_restore(flags);
}

KTEST(sched_time, schedstats_wait_across_migration_and_sleepers)
{
	static struct rq rq;
	memset(&rq, 0, sizeof(rq));
	rq.clock_update_flags = RQCF_UPDATED;
	struct task_struct *p = (struct task_struct *)kzalloc(sizeof(*p), GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	struct sched_statistics st = {};

	// 3 ms on one queue, a migration, 2 ms on the next: one wait of 5 ms.
	rq.clock = 100000000;
	__update_stats_wait_start(&rq, p, &st);
	rq.clock += 3000000;
	p->on_rq = TASK_ON_RQ_MIGRATING;
	__update_stats_wait_end(&rq, p, &st);
	KTEST_EXPECT_EQ(t, st.wait_count, 0ULL);
	rq.clock = 700000000; // the new queue's clock
	p->on_rq = TASK_ON_RQ_QUEUED;
	__update_stats_wait_start(&rq, p, &st);
	rq.clock += 2000000;
	__update_stats_wait_end(&rq, p, &st);
	KTEST_EXPECT_EQ(t, st.wait_count, 1ULL);
	KTEST_EXPECT_EQ(t, st.wait_sum, 5000000ULL);
	KTEST_EXPECT_EQ(t, st.wait_max, 5000000ULL);
	KTEST_EXPECT_EQ(t, st.wait_start, 0ULL);

	// A group entity carries nothing: its wait starts now.
	struct sched_statistics gs = {};
	gs.wait_start = 1234;
	__update_stats_wait_start(&rq, nullptr, &gs);
	KTEST_EXPECT_EQ(t, gs.wait_start, rq.clock);

	static const struct {
		u64 sleep_start, block_start;
		bool iowait;
		s64 sleep_sum, block_sum;
		u64 iowait_sum;
	} rows[] = {
	    {rq.clock - 4000000, 0, false, 4000000, 0, 0}, // a plain sleeper
	    {rq.clock + 1000, 0, false, 0, 0, 0},	   // another CPU's clock ahead: 0
	    {0, rq.clock - 3000000, true, 3000000, 3000000, 3000000},
	    {0, rq.clock - 3000000, false, 3000000, 3000000, 0},
	};
	for (const auto &r : rows) {
		struct sched_statistics s = {};
		s.sleep_start = r.sleep_start;
		s.block_start = r.block_start;
		p->in_iowait = r.iowait;
		__update_stats_enqueue_sleeper(&rq, p, &s);
		KTEST_EXPECT_EQ(t, s.sleep_start, 0ULL);
		KTEST_EXPECT_EQ(t, s.block_start, 0ULL);
		KTEST_EXPECT_EQ(t, s.sum_sleep_runtime, r.sleep_sum);
		KTEST_EXPECT_EQ(t, s.sum_block_runtime, r.block_sum);
		KTEST_EXPECT_EQ(t, s.iowait_sum, r.iowait_sum);
	}
	kfree(p);
}
