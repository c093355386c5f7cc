// Every processor of the machine at work: calls that run on each of them, the broadcast
// form of a call to all others, a reschedule aimed at a processor that is away, the
// topology masks the processors built as they arrived, RCU callbacks that outlive the
// processor they were queued on, and expedited grace periods across a take-down.
#include <orvex/cpuhotplug.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/rcupdate.h>
#include <orvex/smp.h>
#include <orvex/sprintf.h>
#include <asm/apic.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <testing/ktest/ktest.h>
#include "lib/tests/log_watch.h"
#include "kernel/sched/affinity.h"
#include "kernel/sched/topology.h"
#include "kernel/rcu/tree.h"
#include <orvex/completion.h>
#include <orvex/err.h>
#include <orvex/kthread.h>

KTEST_SUITE(smp_live, KTEST_LATE);

extern "C" {
extern int apic_use_ipi_shorthand;
void smp_send_reschedule(int cpu);
}

namespace {

void where_am_i(void *info) { *static_cast<int *>(info) = smp_processor_id(); }

// The highest online processor other than the boot one, or 0 when there is none.
unsigned int a_secondary(void)
{
	unsigned int cpu, last = 0;
	for_each_online_cpu(cpu)
		last = cpu;
	return last;
}

// A driver that counts the broadcasts and the mask sends this processor makes and passes
// every send on.
struct send_counter {
	static inline struct apic wrap;
	static inline struct apic *real;
	static inline int allbutself, mask;
	static inline int me;

	// The counting task is held on its processor meanwhile: balancing could otherwise move
	// it, and its sends would go out from a processor that is not counted.
	struct cpumask saved;

	send_counter()
	{
		cpumask_copy(&saved, &get_current()->cpus_mask);
		set_cpus_allowed_ptr(get_current(), cpumask_of(raw_smp_processor_id()));
		allbutself = mask = 0;
		me = smp_processor_id();
		real = apic;
		wrap = *apic;
		wrap.send_IPI_allbutself = [](int vector) {
			if (smp_processor_id() == me)
				__atomic_add_fetch(&allbutself, 1, __ATOMIC_RELAXED);
			real->send_IPI_allbutself(vector);
		};
		wrap.send_IPI_mask = [](const struct cpumask *m, int vector) {
			if (smp_processor_id() == me)
				__atomic_add_fetch(&mask, 1, __ATOMIC_RELAXED);
			real->send_IPI_mask(m, vector);
		};
		apic_install_driver(&wrap);
	}
	~send_counter()
	{
		apic_install_driver(real);
		set_cpus_allowed_ptr(get_current(), &saved);
	}
	send_counter(const send_counter &) = delete;
	send_counter &operator=(const send_counter &) = delete;
};

int calls_seen;
void count_call(void *) { __atomic_add_fetch(&calls_seen, 1, __ATOMIC_RELAXED); }

} // namespace

// A call to each processor runs there and reports that processor's number, waited for or
// not.
KTEST(smp_live, call_single_runs_on_each_processor)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		for (int wait = 1; wait >= 0; wait--) {
			static int where;
			where = -1;
			KTEST_EXPECT_EQ(t, smp_call_function_single((int)cpu, where_am_i, &where, wait), 0);
			while (__atomic_load_n(&where, __ATOMIC_ACQUIRE) < 0)
				cpu_relax();
			KTEST_EXPECT_EQ(t, where, (int)cpu);
		}
	}
}

// With every present processor booted once, a call to all others (two or more) goes out as
// the all-but-self broadcast; it reaches each of them once.
KTEST(smp_live, call_to_all_others_uses_the_broadcast)
{
	KTEST_ASSERT_TRUE(t, num_online_cpus() > 1);
	KTEST_ASSERT_TRUE(t, cpumask_equal(cpu_online_mask, cpu_present_mask));
	KTEST_EXPECT_EQ(t, READ_ONCE(apic_use_ipi_shorthand), 1);
	// A single other processor gets the single-target form; never the mask form. A
	// processor whose call queue already held a call (an idle one asked to balance for the
	// others) needs no new interrupt and is left out of the send, which then goes out in the
	// mask form: such a call is made again.
	bool broadcast = false;
	int rounds = 0;
	calls_seen = 0;
	for (; rounds < 20 && !broadcast; rounds++) {
		send_counter sc;
		smp_call_function(count_call, nullptr, 1);
		if (num_online_cpus() > 2)
			broadcast = send_counter::allbutself >= 1 && send_counter::mask == 0;
		else
			broadcast = send_counter::allbutself == 0 && send_counter::mask == 0;
	}
	KTEST_EXPECT_TRUE(t, broadcast);
	KTEST_EXPECT_EQ(t, calls_seen, rounds * ((int)num_online_cpus() - 1));
}

// A reschedule of a processor that is away is refused with a warning and sends nothing.
KTEST(smp_live, reschedule_of_an_offline_processor)
{
	unsigned int cpu = a_secondary();
	KTEST_ASSERT_TRUE(t, cpu != 0);
	KTEST_ASSERT_EQ(t, remove_cpu(cpu), 0);
	char msg[64];
	snprintf(msg, sizeof(msg), "sched: Unexpected reschedule of offline CPU#%u!", cpu);
	{
		log_watch log;
		send_counter sc;
		unsigned long flags;
		local_irq_save(flags);
		smp_send_reschedule((int)cpu);
		local_irq_restore(flags);
		KTEST_EXPECT_EQ(t, log.count(msg), 1);
	}
	KTEST_EXPECT_EQ(t, add_cpu(cpu), 0);
}

// One thread per core: each processor is its own only sibling, no SMT is active, and the
// processors of the package share one core mask, each core counted once.
KTEST(smp_live, topology_masks_without_threads)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (cpumask_weight(cpu_smt_mask((int)cpu)) != 1 || !cpumask_test_cpu(cpu, cpu_smt_mask((int)cpu)))
			ktest_fail(t, __FILE__, __LINE__, "CPU %u has siblings", cpu);
		KTEST_EXPECT_FALSE(t, cpu_data(cpu).smt_active);
		const struct cpumask *core = cpu_core_mask_of(cpu);
		KTEST_EXPECT_TRUE(t, cpumask_test_cpu(cpu, core));
		KTEST_EXPECT_EQ(t, (unsigned int)cpu_data(cpu).booted_cores, cpumask_weight(core));
	}
	KTEST_EXPECT_EQ(t, smp_max_smt_threads(), 1);

	// A processor taken down leaves every mask and the others count one core fewer.
	unsigned int gone = a_secondary();
	KTEST_ASSERT_TRUE(t, gone != 0);
	unsigned int cores = cpu_data(0).booted_cores;
	KTEST_ASSERT_EQ(t, remove_cpu(gone), 0);
	KTEST_EXPECT_FALSE(t, cpumask_test_cpu(gone, cpu_core_mask_of(0)));
	KTEST_EXPECT_EQ(t, (unsigned int)cpu_data(0).booted_cores, cores - 1);
	KTEST_ASSERT_EQ(t, add_cpu(gone), 0);
	KTEST_EXPECT_TRUE(t, cpumask_test_cpu(gone, cpu_core_mask_of(0)));
	KTEST_EXPECT_EQ(t, (unsigned int)cpu_data(0).booted_cores, cores);
}

namespace {

constexpr int NR_HEADS = 16;
struct rcu_head heads[NR_HEADS];
int heads_run;
int queued_on;

void head_done(struct rcu_head *) { __atomic_add_fetch(&heads_run, 1, __ATOMIC_RELAXED); }

void queue_heads(void *)
{
	queued_on = smp_processor_id();
	for (auto &h : heads)
		call_rcu(&h, head_done);
}

} // namespace

// Callbacks queued on a processor that then goes down move to a survivor and all run; an
// rcu_barrier started after the move still waits for every one of them.
KTEST(smp_live, rcu_callbacks_outlive_their_processor)
{
	unsigned int cpu = a_secondary();
	KTEST_ASSERT_TRUE(t, cpu != 0);
	heads_run = 0;
	KTEST_ASSERT_EQ(t, smp_call_function_single((int)cpu, queue_heads, nullptr, 1), 0);
	KTEST_EXPECT_EQ(t, queued_on, (int)cpu);
	KTEST_ASSERT_EQ(t, remove_cpu(cpu), 0);
	rcu_barrier();
	KTEST_EXPECT_EQ(t, __atomic_load_n(&heads_run, __ATOMIC_RELAXED), NR_HEADS);
	// A grace period ends without the processor that is away.
	synchronize_rcu();
	KTEST_EXPECT_EQ(t, add_cpu(cpu), 0);
	synchronize_rcu();
}

namespace {

struct exp_runner {
	int stop;
	struct completion started, done;
};

int exp_loop(void *data)
{
	auto *r = static_cast<struct exp_runner *>(data);
	do {
		synchronize_rcu_expedited();
		complete(&r->started);
	} while (!__atomic_load_n(&r->stop, __ATOMIC_ACQUIRE));
	complete(&r->done);
	return 0;
}

} // namespace

// Expedited grace periods back to back while a processor goes down and comes back: every
// one of them ends (an outgoing processor that a grace period asked for a quiescent state
// reports it as it dies), and the leaf's expedited worker leaves the processor while it is
// away and may run there again once it is back.
KTEST(smp_live, expedited_grace_periods_across_take_down)
{
	unsigned int cpu = a_secondary();
	KTEST_ASSERT_TRUE(t, cpu != 0);
	struct rcu_node *rnp = per_cpu_ptr(&rcu_data, cpu)->mynode;
	struct kthread_worker *w = READ_ONCE(rnp->exp_kworker);
	KTEST_ASSERT_TRUE(t, w != nullptr && w->task != nullptr);
	KTEST_EXPECT_TRUE(t, cpumask_test_cpu(cpu, &w->task->cpus_mask));

	static struct exp_runner r;
	r.stop = 0;
	init_completion(&r.started);
	init_completion(&r.done);
	struct task_struct *k = kthread_run(exp_loop, &r, "kt-exp-gp");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	wait_for_completion(&r.started);
	for (int i = 0; i < 3; i++) {
		KTEST_ASSERT_EQ(t, remove_cpu(cpu), 0);
		KTEST_EXPECT_FALSE(t, cpumask_test_cpu(cpu, &w->task->cpus_mask));
		KTEST_ASSERT_EQ(t, add_cpu(cpu), 0);
		KTEST_EXPECT_TRUE(t, cpumask_test_cpu(cpu, &w->task->cpus_mask));
	}
	__atomic_store_n(&r.stop, 1, __ATOMIC_RELEASE);
	wait_for_completion(&r.done);
	// And one more with every processor back.
	synchronize_rcu_expedited();
}
