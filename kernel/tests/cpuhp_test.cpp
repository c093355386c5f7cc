// Processors taken down and brought back up through the whole walk: their per-processor
// threads parked and unparked, failures injected into one state rolled back to where the
// operation began, a bring-up in two steps, the refusals, and a per-processor thread that
// appears with its processor.
#include <orvex/cpuhotplug.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/smpboot.h>
#include <orvex/spinlock.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/timer.h>
#include <testing/ktest/ktest.h>
#include "lib/tests/log_watch.h"

KTEST_SUITE(cpuhp, KTEST_LATE);

namespace {

enum cpuhp_state state_of(unsigned int cpu) { return per_cpu(cpuhp_state, cpu).state; }

// The kernel thread with this name, or NULL.
struct task_struct *find_kthread(const char *name)
{
	struct task_struct *found = nullptr, *p;
	read_lock(&tasklist_lock);
	list_for_each_entry(p, &init_task.tasks, tasks) {
		if ((p->flags & PF_KTHREAD) && !strcmp(p->comm, name)) {
			found = p;
			break;
		}
	}
	read_unlock(&tasklist_lock);
	return found;
}

// Whether each of the processor's own threads is parked (parked true) or not.
void expect_threads(struct ktest *t, unsigned int cpu, bool parked)
{
	static const char *const formats[] = { "cpuhp/%u", "ksoftirqd/%u", "migration/%u" };
	for (const char *fmt : formats) {
		char name[sizeof(get_current()->comm)];
		snprintf(name, sizeof(name), fmt, cpu);
		struct task_struct *p = find_kthread(name);
		if (!p) {
			ktest_fail(t, __FILE__, __LINE__, "no thread %s", name);
			continue;
		}
		bool is_parked = READ_ONCE(p->__state) == TASK_PARKED;
		if (is_parked != parked)
			ktest_fail(t, __FILE__, __LINE__, "%s %s", name,
				   parked ? "not parked" : "still parked");
	}
}

// The highest online processor other than the boot one, or 0 when there is none.
unsigned int a_secondary(void)
{
	unsigned int cpu, last = 0;
	for_each_online_cpu(cpu)
		last = cpu;
	return last;
}

// Where a test's callbacks ran.
struct seen {
	static inline int runs;
	static inline int cpu;
	static inline bool in_hotplug_thread;
	static void reset()
	{
		runs = 0;
		cpu = -1;
		in_hotplug_thread = false;
	}
	static int record(unsigned int)
	{
		runs++;
		cpu = smp_processor_id();
		in_hotplug_thread = !strncmp(get_current()->comm, "cpuhp/", 6);
		return 0;
	}
};

} // namespace

// Each secondary processor goes down to offline and comes back to online, twice: its
// threads park while it is away and run again when it is back.
KTEST(cpuhp, down_and_up_again)
{
	unsigned int cpu;
	struct cpumask secondaries;
	cpumask_copy(&secondaries, cpu_online_mask);
	cpumask_clear_cpu(0, &secondaries);
	KTEST_ASSERT_TRUE(t, !(cpumask_empty(&secondaries)));

	for (int round = 0; round < 2; round++) {
		for_each_cpu(cpu, &secondaries) {
			KTEST_ASSERT_EQ(t, remove_cpu(cpu), 0);
			KTEST_EXPECT_FALSE(t, cpu_online(cpu));
			KTEST_EXPECT_FALSE(t, cpu_active(cpu));
			KTEST_EXPECT_EQ(t, state_of(cpu), CPUHP_OFFLINE);
			expect_threads(t, cpu, true);

			KTEST_ASSERT_EQ(t, add_cpu(cpu), 0);
			KTEST_EXPECT_TRUE(t, cpu_online(cpu));
			KTEST_EXPECT_TRUE(t, cpu_active(cpu));
			KTEST_EXPECT_EQ(t, state_of(cpu), CPUHP_ONLINE);
			expect_threads(t, cpu, false);
		}
	}
	KTEST_EXPECT_TRUE(t, cpumask_equal(cpu_online_mask, cpu_present_mask));
}

// A state made to fail once makes the operation fail with -EAGAIN and the processor returns
// to where the operation began: on the way down, on the way up on the control processor,
// and on the way up in the processor's hot-plug thread.
KTEST(cpuhp, fail_injection_rolls_back)
{
	unsigned int cpu = a_secondary();
	KTEST_ASSERT_TRUE(t, cpu != 0);
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);
	const struct {
		enum cpuhp_state fail;
		bool down; // the failing operation takes the processor down
	} cases[] = {
		{ (enum cpuhp_state)191, true },  // RCU/tree:online, in the hot-plug thread
		{ (enum cpuhp_state)236, true },  // sched:active
		{ (enum cpuhp_state)46, false },  // RCU/tree:prepare, on this processor
		{ (enum cpuhp_state)189, false }, // workqueue:online, in the hot-plug thread
	};
	for (const auto &c : cases) {
		if (!c.down)
			KTEST_ASSERT_EQ(t, cpu_down(cpu, CPUHP_OFFLINE), 0);
		enum cpuhp_state before = state_of(cpu);
		st->fail = c.fail;
		int ret = c.down ? cpu_down(cpu, CPUHP_OFFLINE) : cpu_up(cpu, CPUHP_ONLINE);
		KTEST_EXPECT_EQ(t, ret, -EAGAIN);
		KTEST_EXPECT_EQ(t, st->fail, CPUHP_INVALID);
		KTEST_EXPECT_EQ(t, state_of(cpu), before);
		KTEST_EXPECT_EQ(t, cpu_online(cpu), c.down);
		st->fail = CPUHP_INVALID;
		if (!c.down)
			KTEST_ASSERT_EQ(t, cpu_up(cpu, CPUHP_ONLINE), 0);
		KTEST_EXPECT_EQ(t, state_of(cpu), CPUHP_ONLINE);
		KTEST_EXPECT_TRUE(t, cpu_online(cpu));
	}
}

// Kicked first (state 86), then brought the rest of the way: the second operation runs
// only the states above 86, the online ones in the processor's hot-plug thread.
KTEST(cpuhp, bring_up_in_two_steps)
{
	unsigned int cpu = a_secondary();
	KTEST_ASSERT_TRUE(t, cpu != 0);
	static int prepared;
	prepared = 0;
	int prep = cpuhp_setup_state_nocalls(CPUHP_BP_PREPARE_DYN, "ktest:prepare",
					     [](unsigned int) { prepared++; return 0; }, nullptr);
	KTEST_ASSERT_TRUE(t, prep > 0);
	int online = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "ktest:online", seen::record,
					       nullptr);
	KTEST_ASSERT_TRUE(t, online > 0);

	KTEST_ASSERT_EQ(t, cpu_down(cpu, CPUHP_OFFLINE), 0);
	seen::reset();
	KTEST_EXPECT_EQ(t, cpu_up(cpu, CPUHP_BP_KICK_AP), 0);
	KTEST_EXPECT_EQ(t, state_of(cpu), CPUHP_BP_KICK_AP);
	KTEST_EXPECT_EQ(t, prepared, 1);
	KTEST_EXPECT_EQ(t, seen::runs, 0);
	KTEST_EXPECT_FALSE(t, cpu_online(cpu));

	KTEST_EXPECT_EQ(t, cpu_up(cpu, CPUHP_ONLINE), 0);
	KTEST_EXPECT_EQ(t, state_of(cpu), CPUHP_ONLINE);
	KTEST_EXPECT_EQ(t, prepared, 1);
	KTEST_EXPECT_EQ(t, seen::runs, 1);
	KTEST_EXPECT_EQ(t, seen::cpu, (int)cpu);
	KTEST_EXPECT_TRUE(t, seen::in_hotplug_thread);

	cpuhp_remove_state_nocalls((enum cpuhp_state)online);
	cpuhp_remove_state_nocalls((enum cpuhp_state)prep);
}

// The refusals: the last online processor stays, nothing comes up while hot-plug is
// disabled, and a processor that is not possible is refused with a message.
KTEST(cpuhp, refusals)
{
	struct cpumask taken;
	cpumask_clear(&taken);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (cpu == 0)
			continue;
		KTEST_ASSERT_EQ(t, cpu_down(cpu, CPUHP_OFFLINE), 0);
		cpumask_set_cpu(cpu, &taken);
	}
	KTEST_EXPECT_EQ(t, num_online_cpus(), 1U);
	KTEST_EXPECT_EQ(t, cpu_down(0, CPUHP_OFFLINE), -EBUSY);
	KTEST_EXPECT_TRUE(t, cpu_online(0));

	unsigned int first = cpumask_first(&taken);
	cpu_hotplug_disable();
	KTEST_EXPECT_EQ(t, cpu_up(first, CPUHP_ONLINE), -EBUSY);
	cpu_hotplug_disable();
	cpu_hotplug_enable();
	KTEST_EXPECT_EQ(t, cpu_up(first, CPUHP_ONLINE), -EBUSY);
	cpu_hotplug_enable();
	for_each_cpu(cpu, &taken)
		KTEST_EXPECT_EQ(t, cpu_up(cpu, CPUHP_ONLINE), 0);

	{
		log_watch log;
		cpu_hotplug_enable();
		KTEST_EXPECT_EQ(t, log.count("Unbalanced cpu hotplug enable"), 1);
		KTEST_EXPECT_EQ(t, cpu_hotplug_disabled, 0);
	}

	KTEST_ASSERT_TRUE(t, !(cpu_possible(9)));
	log_watch log;
	KTEST_EXPECT_EQ(t, cpu_up(9, CPUHP_ONLINE), -EINVAL);
	KTEST_EXPECT_EQ(t, log.count("can't online cpu 9 because it is not configured as may-hotadd at "
				     "boot time"),
			1);
}

namespace {

DEFINE_PER_CPU(struct task_struct *, ktest_thread);
int ktest_thread_runs[NR_CPUS];
int ktest_thread_should_run(unsigned int) { return 0; }
void ktest_thread_fn(unsigned int) {}
void ktest_thread_setup(unsigned int cpu) { ktest_thread_runs[cpu]++; }

struct smp_hotplug_thread ktest_threads = {
	.store = &ktest_thread,
	.list = {},
	.thread_should_run = ktest_thread_should_run,
	.thread_fn = ktest_thread_fn,
	.create = nullptr,
	.setup = ktest_thread_setup,
	.cleanup = nullptr,
	.park = nullptr,
	.unpark = nullptr,
	.selfparking = false,
	.thread_comm = "ktest_pcpu/%u",
};

} // namespace


// A per-processor thread registered while a processor is away is made when that processor
// comes up, and first runs on it.
KTEST(cpuhp, percpu_thread_follows_its_processor)
{
	unsigned int cpu = a_secondary();
	KTEST_ASSERT_TRUE(t, cpu != 0);
	KTEST_ASSERT_EQ(t, cpu_down(cpu, CPUHP_OFFLINE), 0);
	KTEST_ASSERT_EQ(t, smpboot_register_percpu_thread(&ktest_threads), 0);
	KTEST_EXPECT_TRUE(t, per_cpu(ktest_thread, 0) != nullptr);
	KTEST_EXPECT_TRUE(t, per_cpu(ktest_thread, cpu) == nullptr);

	KTEST_ASSERT_EQ(t, cpu_up(cpu, CPUHP_ONLINE), 0);
	struct task_struct *p = per_cpu(ktest_thread, cpu);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	char name[sizeof(get_current()->comm)];
	snprintf(name, sizeof(name), "ktest_pcpu/%u", cpu);
	KTEST_EXPECT_EQ(t, strcmp(p->comm, name), 0);
	// Its first run (the set-up) happens on its processor once that is online.
	for (int i = 0; i < 1000 && !READ_ONCE(ktest_thread_runs[cpu]); i++)
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_EQ(t, READ_ONCE(ktest_thread_runs[cpu]), 1);
	KTEST_EXPECT_EQ(t, task_cpu(p), cpu);
	smpboot_unregister_percpu_thread(&ktest_threads);
	KTEST_EXPECT_TRUE(t, per_cpu(ktest_thread, cpu) == nullptr);
}
