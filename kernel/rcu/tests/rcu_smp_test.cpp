// Grace periods across processors: a reader inside rcu_read_lock on another processor holds
// up synchronize_rcu, expedited and normal, until it leaves; an expedited grace period ends
// while every other processor loops in the kernel, each brought to its quiescent state by the
// cross-processor call; SRCU readers on every processor hold up their domain's grace period
// until the last of them leaves; a processor idle with its tick stopped is reported by the
// forcing pass.
#include "kernel/rcu/tests/waiters_fixture.h"
#include "kernel/sched/affinity.h"
#include "kernel/rcu/tree.h"
#include "kernel/time/tick_sched.h"
#include "testing/ktest/ktest.h"
#include <asm/hardirq.h>
#include <asm/special_insns.h>
#include <orvex/cpu_hotplug_lock.h>
#include <orvex/cpumask.h>
#include <orvex/interrupt.h>
#include <orvex/kernel_stat.h>
#include <orvex/smp.h>
#include <orvex/kthread.h>
#include <orvex/preempt.h>
#include <orvex/rcupdate_wait.h>
#include <orvex/srcu.h>

KTEST_SUITE(rcu_smp, KTEST_LATE);

namespace
{

// Threads bound one to each online processor but the test's, each running fn on its own
// state; the test releases them all and stops them.
struct per_cpu_threads {
	struct state {
		per_cpu_threads *owner;
		unsigned int cpu;
		int ready; // inside whatever the thread holds
		long value;
		struct task_struct *task;
	};
	state slot[NR_CPUS];
	unsigned int count = 0;
	int release = 0;

	// Makes the threads without running them: a processor busy with one of them could not
	// run the thread maker for the next.
	bool create(int (*fn)(void *))
	{
		unsigned int self = raw_smp_processor_id();
		unsigned int cpu;
		release = 0;
		for_each_online_cpu(cpu) {
			if (cpu == self)
				continue;
			state *s = &slot[count];
			*s = state{this, cpu, 0, 0, nullptr};
			s->task = kthread_create_on_cpu(fn, s, cpu, "rcu-smp/%u");
			if (IS_ERR(s->task))
				return false;
			count++;
		}
		return true;
	}
	void wake()
	{
		for (unsigned int i = 0; i < count; i++)
			wake_up_process(slot[i].task);
	}
	bool all_ready() const
	{
		for (unsigned int i = 0; i < count; i++)
			if (!__atomic_load_n(&slot[i].ready, __ATOMIC_ACQUIRE))
				return false;
		return true;
	}
	bool released() const
	{
		return __atomic_load_n(&release, __ATOMIC_ACQUIRE);
	}
	void stop()
	{
		__atomic_store_n(&release, 1, __ATOMIC_RELEASE);
		for (unsigned int i = 0; i < count; i++)
			kthread_stop(slot[i].task);
		count = 0;
	}
};

// Inside a read-side section, spinning (never sleeping) until released.
int rcu_reader_fn(void *p)
{
	auto *s = static_cast<per_cpu_threads::state *>(p);
	rcu_read_lock();
	__atomic_store_n(&s->ready, 1, __ATOMIC_RELEASE);
	while (!s->owner->released())
		cpu_relax();
	rcu_read_unlock();
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

// Busy in the kernel: never idle, never in user mode, yielding only when asked to.
int busy_loop_fn(void *p)
{
	auto *s = static_cast<per_cpu_threads::state *>(p);
	__atomic_store_n(&s->ready, 1, __ATOMIC_RELEASE);
	while (!s->owner->released()) {
		cond_resched();
		cpu_relax();
	}
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

struct srcu_struct smp_domain;

// Inside the domain's read-side section, sleeping until released.
int srcu_reader_fn(void *p)
{
	auto *s = static_cast<per_cpu_threads::state *>(p);
	s->value = srcu_read_lock(&smp_domain);
	__atomic_store_n(&s->ready, 1, __ATOMIC_RELEASE);
	while (!s->owner->released())
		schedule_timeout_interruptible(1);
	srcu_read_unlock(&smp_domain, (int)s->value);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

// The wait runs on the test's processor, which the test leaves to it while it sleeps: the
// others are busy with the readers.
struct grace_wait {
	void (*wait)(void);
	per_cpu_threads *readers; // the wait starts once they are all inside
	int done;
};

void sync_normal()
{
	// The boot request to expedite is dropped for this wait only.
	rcu_unexpedite_gp();
	synchronize_rcu();
	rcu_expedite_gp();
}

void grace_wait_enter(waiter_thread *w)
{
	auto *g = static_cast<grace_wait *>(w->arg);
	wait_until([g] { return g->readers->all_ready(); });
	g->wait();
	__atomic_store_n(&g->done, 1, __ATOMIC_RELEASE);
}

bool two_cpus_online()
{
	return cpumask_weight(cpu_online_mask) >= 2;
}

// Keeps the test on its processor for a scope: the others may be busy with threads that do
// not give theirs up until the test releases them.
struct stay_here {
	stay_here()
	{
		set_cpus_allowed_ptr(get_current(), cpumask_of(raw_smp_processor_id()));
	}
	~stay_here()
	{
		set_cpus_allowed_ptr(get_current(), cpu_possible_mask);
	}
};

} // namespace

KTEST(rcu_smp, reader_on_another_processor_holds_up_synchronize_rcu)
{
	if (!two_cpus_online())
		return;
	static const struct {
		const char *name;
		void (*wait)(void);
	} rows[] = {
	    {"expedited", synchronize_rcu_expedited},
	    {"normal", sync_normal},
	};
	for (const auto &r : rows) {
		static per_cpu_threads readers;
		static waiter_thread waiter;
		static grace_wait g;
		stay_here pinned;
		g = grace_wait{r.wait, &readers, 0};
		KTEST_ASSERT_TRUE(t, readers.create(rcu_reader_fn));
		KTEST_ASSERT_TRUE(t, waiter_start(&waiter, grace_wait_enter, nullptr, &g,
						  (int)raw_smp_processor_id()));
		readers.wake();
		wait_until([] { return readers.all_ready(); });
		// However long it is given, the wait cannot end while the readers are inside.
		for (int i = 0; i < 10; i++) {
			schedule_timeout_uninterruptible(5);
			if (__atomic_load_n(&g.done, __ATOMIC_ACQUIRE)) {
				ktest_fail(t, __FILE__, __LINE__,
					   "%s: returned with readers inside", r.name);
				break;
			}
		}
		readers.stop();
		wait_until([] { return __atomic_load_n(&g.done, __ATOMIC_ACQUIRE) != 0; });
		waiter_finish(&waiter);
	}
}

KTEST(rcu_smp, expedited_grace_period_reaches_processors_busy_in_the_kernel)
{
	if (!two_cpus_online())
		return;
	stay_here pinned;
	static per_cpu_threads busy;
	KTEST_ASSERT_TRUE(t, busy.create(busy_loop_fn));
	busy.wake();
	wait_until([] { return busy.all_ready(); });
	// Each busy processor is called and reports at its next yield: the waits end.
	for (int i = 0; i < 3; i++) {
		unsigned long s = rcu_seq_snap(&rcu_state.expedited_sequence);
		synchronize_rcu_expedited();
		KTEST_EXPECT_TRUE(t, rcu_seq_done(&rcu_state.expedited_sequence, s));
	}
	busy.stop();
}

// A processor idle when the expedited grace period looks at it is quiescent and gets no
// cross-processor call. A processor is judged on the waits it spent idle throughout (idle
// before and after, no switch between): over those it must go through at least one without
// a call (every wait calling every idle processor would fail this). A processor busy at
// every wait (a worker, a leftover thread) cannot be judged. An idle processor may also be
// called to balance for the others (each such call raises its scheduler soft interrupt), or
// by another sender meanwhile; a wait whose calls of a processor are all of the first kind
// spares it.
KTEST(rcu_smp, expedited_grace_period_leaves_idle_processors_alone)
{
	if (!two_cpus_online())
		return;
	// The waits are made from one processor: balancing would otherwise move the test's task
	// between them and make every processor the caller's at some wait.
	stay_here pinned;
	static cpumask_t spared, judged;
	cpumask_clear(&spared);
	cpumask_clear(&judged);
	unsigned int self = raw_smp_processor_id(), cpu;
	for (int i = 0; i < 50; i++) {
		static unsigned int before[NR_CPUS], sched_before[NR_CPUS];
		static u64 switches_before[NR_CPUS];
		static bool idle_before[NR_CPUS];
		for_each_online_cpu(cpu) {
			struct rq *rq = cpu_rq(cpu);
			idle_before[cpu] = READ_ONCE(rq->curr) == rq->idle;
			switches_before[cpu] = READ_ONCE(rq->nr_switches);
			before[cpu] = READ_ONCE(per_cpu(irq_stat, cpu).irq_call_count);
			sched_before[cpu] = READ_ONCE(per_cpu(kstat, cpu).softirqs[SCHED_SOFTIRQ]);
		}
		synchronize_rcu_expedited();
		for_each_online_cpu(cpu) {
			unsigned int called = READ_ONCE(per_cpu(irq_stat, cpu).irq_call_count) - before[cpu];
			unsigned int kicked =
				READ_ONCE(per_cpu(kstat, cpu).softirqs[SCHED_SOFTIRQ]) - sched_before[cpu];
			struct rq *rq = cpu_rq(cpu);
			bool stayed_idle = idle_before[cpu] && READ_ONCE(rq->curr) == rq->idle &&
					   READ_ONCE(rq->nr_switches) == switches_before[cpu];
			if (!stayed_idle)
				continue;
			cpumask_set_cpu(cpu, &judged);
			if (called <= kicked)
				cpumask_set_cpu(cpu, &spared);
		}
		schedule_timeout_uninterruptible(1);
	}
	for_each_online_cpu(cpu)
		if (cpu != self && cpumask_test_cpu(cpu, &judged) && !cpumask_test_cpu(cpu, &spared))
			ktest_fail(t, __FILE__, __LINE__,
				   "processor %u was called by every wait it spent idle", cpu);
}

KTEST(rcu_smp, srcu_readers_on_every_processor_hold_up_their_domain)
{
	if (!two_cpus_online())
		return;
	KTEST_ASSERT_EQ(t, init_srcu_struct(&smp_domain), 0);
	static per_cpu_threads readers;
	KTEST_ASSERT_TRUE(t, readers.create(srcu_reader_fn));
	readers.wake();
	wait_until([] { return readers.all_ready(); });
	unsigned long cookie = start_poll_synchronize_srcu(&smp_domain);
	static waiter_thread waiter;
	static grace_wait g;
	g = grace_wait{[] { synchronize_srcu(&smp_domain); }, &readers, 0};
	KTEST_ASSERT_TRUE(t, waiter_start(&waiter, grace_wait_enter, nullptr, &g));
	for (int i = 0; i < 10; i++) {
		schedule_timeout_uninterruptible(5);
		if (__atomic_load_n(&g.done, __ATOMIC_ACQUIRE) ||
		    poll_state_synchronize_srcu(&smp_domain, cookie)) {
			ktest_fail(t, __FILE__, __LINE__,
				   "the grace period ended with readers inside");
			break;
		}
	}
	readers.stop();
	wait_until([] { return __atomic_load_n(&g.done, __ATOMIC_ACQUIRE) != 0; });
	waiter_finish(&waiter);
	KTEST_EXPECT_TRUE(t, poll_state_synchronize_srcu(&smp_domain, cookie));
	cleanup_srcu_struct(&smp_domain);
}

namespace
{

struct posted {
	struct rcu_head rh;
	int ran;
};

void posted_cb(struct rcu_head *rh)
{
	__atomic_store_n(&container_of(rh, posted, rh)->ran, 1, __ATOMIC_RELEASE);
}

bool has_run(const posted *p)
{
	return __atomic_load_n(&p->ran, __ATOMIC_ACQUIRE);
}

// Looping in the kernel with preemption off: never a quiescent state until released.
int no_schedule_fn(void *p)
{
	auto *s = static_cast<per_cpu_threads::state *>(p);
	preempt_disable();
	__atomic_store_n(&s->ready, 1, __ATOMIC_RELEASE);
	while (!s->owner->released())
		cpu_relax();
	preempt_enable();
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

// Posts one callback on the processor it runs on.
void post_here(void *p)
{
	auto *cbs = static_cast<posted *>(p);
	call_rcu(&cbs[smp_processor_id()].rh, posted_cb);
}

} // namespace

// Every online processor has its bit in its leaf's initial mask.
KTEST(rcu_smp, every_online_processor_is_in_the_tree)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
		if (!(READ_ONCE(rdp->mynode->qsmaskinitnext) & rdp->grpmask))
			ktest_fail(t, __FILE__, __LINE__, "processor %u missing from its leaf",
				   cpu);
	}
}

// A callback posted while other processors loop in the kernel does not run while they never
// schedule; looping with cond_resched(), they are brought to report (the urgent request of the
// forcing pass) and the callback runs while they still loop.
KTEST(rcu_smp, callback_waits_for_processors_that_never_schedule)
{
	if (!two_cpus_online())
		return;
	static const struct {
		int (*fn)(void *);
		bool runs_while_looping;
	} rows[] = {
	    {no_schedule_fn, false},
	    {busy_loop_fn, true},
	};
	for (const auto &r : rows) {
		stay_here pinned;
		static per_cpu_threads loops;
		static posted cb;
		cb = {};
		KTEST_ASSERT_TRUE(t, loops.create(r.fn));
		loops.wake();
		wait_until([] { return loops.all_ready(); });
		call_rcu(&cb.rh, posted_cb);
		if (r.runs_while_looping) {
			wait_until([] { return has_run(&cb); });
		} else {
			for (int i = 0; i < 10 && !has_run(&cb); i++)
				schedule_timeout_uninterruptible(5);
			KTEST_EXPECT_FALSE(t, has_run(&cb));
		}
		loops.stop();
		wait_until([] { return has_run(&cb); });
	}
}

// Callbacks posted on every processor have all run when rcu_barrier returns.
KTEST(rcu_smp, barrier_covers_every_processor)
{
	static posted cbs[NR_CPUS];
	memset(cbs, 0, sizeof(cbs));
	unsigned int cpu;
	cpus_read_lock();
	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, smp_call_function_single((int)cpu, post_here, cbs, 1), 0);
	rcu_barrier();
	for_each_online_cpu(cpu)
		if (!has_run(&cbs[cpu]))
			ktest_fail(t, __FILE__, __LINE__, "processor %u's callback had not run", cpu);
	cpus_read_unlock();
}

namespace
{

// A processor still on the periodic tick looks at every grace period from its next tick and
// reports itself; tickless idle starts on each processor once its clock source is trusted for
// one-shot use, some time into the boot.
bool others_tickless(unsigned int self)
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if (cpu != self && !(READ_ONCE(tick_get_tick_sched((int)cpu)->flags) & TS_FLAG_NOHZ))
			return false;
	return true;
}

// Keeps the grace-period thread on one processor for a scope: wherever it runs, that processor
// notices the grace period it starts.
struct gp_thread_on {
	struct task_struct *task;
	cpumask_t saved;
	explicit gp_thread_on(unsigned int cpu) : task(READ_ONCE(rcu_state.gp_kthread))
	{
		cpumask_copy(&saved, task->cpus_ptr);
		set_cpus_allowed_ptr(task, cpumask_of(cpu));
	}
	~gp_thread_on()
	{
		set_cpus_allowed_ptr(task, &saved);
	}
};

} // namespace

// A processor idle with its tick stopped never looks at a grace period: the first forcing pass
// finds it in its extended quiescent state and reports it. The evidence is a grace period that
// ended while another processor's rcu_data still held an older grace-period number: that
// processor never noticed the grace period, so it cannot have reported itself, and only a
// forcing pass (whose count must have moved) clears the bit of an online processor. The test's
// processor runs the grace-period thread and the polling, so the others have nothing to do; but
// any of them may still be woken during a grace period (a timer, a balancing kick, a callback of
// its own keeps its tick), and a woken processor notices the grace period and reports itself.
// One grace period that ended unnoticed by one processor shows the forcing pass at work, so the
// row asks for that once in twenty grace periods.
KTEST(rcu_smp, idle_processors_are_reported_by_the_forcing_pass)
{
	if (!two_cpus_online() || !tick_nohz_enabled)
		return;
	stay_here pinned;
	unsigned int self = raw_smp_processor_id();
	gp_thread_on gp(self);
	wait_until([self] { return others_tickless(self); });
	cpus_read_lock();
	int reported = -1;
	for (int i = 0; i < 20 && reported < 0; i++) {
		unsigned long passes = READ_ONCE(rcu_state.n_force_qs);
		unsigned long s = rcu_seq_snap(&rcu_state.gp_seq);
		(void)start_poll_synchronize_rcu();
		wait_until([s] { return rcu_seq_done(&rcu_state.gp_seq, s); });
		unsigned int cpu;
		for_each_online_cpu(cpu) {
			if (cpu == self)
				continue;
			// Before the number the grace period ending at s started with.
			unsigned long seen = READ_ONCE(per_cpu_ptr(&rcu_data, cpu)->gp_seq);
			if (!rcu_seq_lt(seen, s - RCU_SEQ_STATE_MASK))
				continue;
			if (READ_ONCE(rcu_state.n_force_qs) == passes)
				ktest_fail(t, __FILE__, __LINE__,
					   "processor %u never noticed the grace period, which ended without a forcing pass",
					   cpu);
			reported = (int)cpu;
			break;
		}
	}
	cpus_read_unlock();
	if (reported < 0)
		ktest_fail(t, __FILE__, __LINE__,
			   "in twenty grace periods every processor noticed the grace period: none was left to the forcing pass");
}
