// Cross-CPU calls seen from the calling processor: local calls at once with interrupts off,
// refused targets, busy asynchronous records, masks and conditions that select nobody (and
// those that select the other processors), the order in which a call-queue flush runs its
// records, and the CPU-count boot options. The rows hold for any number of processors.
#include "testing/ktest/ktest.h"
#include <asm/irqflags.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/irq_work.h>
#include <orvex/cpuhotplug.h>
#include <orvex/panic.h>
#include <orvex/preempt.h>
#include <orvex/smp.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

KTEST_SUITE(smp_call, KTEST_LATE);

namespace {

// Other processors run the calls too: the count is atomic, and the interrupt state is
// only ever cleared by a call that ran with interrupts on.
int calls;
bool irqs_were_off;
void record_call(void *info)
{
	__atomic_add_fetch(&calls, 1, __ATOMIC_RELAXED);
	if (!irqs_disabled())
		irqs_were_off = false;
	if (info)
		__atomic_add_fetch(static_cast<int *>(info), 1, __ATOMIC_RELAXED);
}

int calls_seen(void) { return __atomic_load_n(&calls, __ATOMIC_RELAXED); }

void reset_calls(void)
{
	__atomic_store_n(&calls, 0, __ATOMIC_RELAXED);
	irqs_were_off = true;
}

// The highest online processor other than this one, or -1 when there is none.
int another_cpu(void)
{
	int me = smp_processor_id(), other = -1;
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if ((int)cpu != me)
			other = (int)cpu;
	return other;
}

char order[16];
void note_order(void *info)
{
	size_t n = strlen(order);
	order[n] = *static_cast<const char *>(info);
	order[n + 1] = '\0';
}

bool never(int, void *) { return false; }
bool always(int, void *) { return true; }

int run_early_option(const char *name, const char *value)
{
	static char arg[32];
	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		if (!p->early || strcmp(p->str, name))
			continue;
		if (!value)
			return p->setup_func(nullptr);
		strscpy(arg, value, sizeof(arg));
		return p->setup_func(arg);
	}
	return -ENOENT;
}

} // namespace

KTEST(smp_call, call_to_self_runs_at_once)
{
	// The calls target the processor this task is on: it stays there meanwhile.
	preempt_disable();
	for (int wait = 0; wait <= 1; wait++) {
		reset_calls();
		int counter = 0;
		KTEST_EXPECT_EQ(t, smp_call_function_single(smp_processor_id(), record_call, &counter, wait), 0);
		KTEST_EXPECT_EQ(t, calls_seen(), 1);
		KTEST_EXPECT_EQ(t, counter, 1);
		KTEST_EXPECT_TRUE(t, irqs_were_off);
		KTEST_EXPECT_FALSE(t, irqs_disabled());
	}
	// Nothing was queued for an interrupt: a flush of the call queue finds nothing.
	reset_calls();
	flush_smp_call_function_queue();
	KTEST_EXPECT_EQ(t, calls_seen(), 0);
	// "Any" prefers the calling processor: the call has run on return.
	KTEST_EXPECT_EQ(t, smp_call_function_any(cpu_online_mask, record_call, nullptr, 0), 0);
	KTEST_EXPECT_EQ(t, calls_seen(), 1);
	preempt_enable();
	// Each online processor once, all done when the call returns.
	reset_calls();
	on_each_cpu(record_call, nullptr, 1);
	KTEST_EXPECT_EQ(t, calls_seen(), (int)num_online_cpus());
	KTEST_EXPECT_TRUE(t, irqs_were_off);
}

namespace {

void expect_refused(struct ktest *t, int cpu)
{
	for (int wait = 0; wait <= 1; wait++) {
		int ret = smp_call_function_single(cpu, record_call, nullptr, wait);
		if (ret != -ENXIO)
			ktest_fail(t, __FILE__, __LINE__, "cpu %d wait %d: %d", cpu, wait, ret);
	}
}

} // namespace

KTEST(smp_call, refused_targets)
{
	// Numbers past the possible processors, and a processor that is offline.
	static const int cpus[] = { (int)NR_CPUS - 1, (int)NR_CPUS, -1 };
	reset_calls();
	for (int cpu : cpus)
		expect_refused(t, cpu);
	if (nr_cpu_ids < NR_CPUS)
		expect_refused(t, (int)nr_cpu_ids);
	struct cpumask none = {};
	KTEST_EXPECT_EQ(t, smp_call_function_any(&none, record_call, nullptr, 1), -ENXIO);
	KTEST_EXPECT_EQ(t, calls_seen(), 0);

	int other = another_cpu();
	if (other > 0) {
		KTEST_ASSERT_EQ(t, cpu_down((unsigned int)other, CPUHP_OFFLINE), 0);
		expect_refused(t, other);
		struct cpumask only = {};
		cpumask_set_cpu((unsigned int)other, &only);
		KTEST_EXPECT_EQ(t, smp_call_function_any(&only, record_call, nullptr, 1), -ENXIO);
		KTEST_EXPECT_EQ(t, cpu_up((unsigned int)other, CPUHP_ONLINE), 0);
		KTEST_EXPECT_EQ(t, calls_seen(), 0);
		// Back online, it takes calls again.
		KTEST_EXPECT_EQ(t, smp_call_function_single(other, record_call, nullptr, 1), 0);
		KTEST_EXPECT_EQ(t, calls_seen(), 1);
		reset_calls();
	}
	// The refused asynchronous call left its per-CPU record free for the next one.
	preempt_disable();
	KTEST_EXPECT_EQ(t, smp_call_function_single(smp_processor_id(), record_call, nullptr, 0), 0);
	preempt_enable();
	KTEST_EXPECT_EQ(t, calls_seen(), 1);
}

KTEST(smp_call, async_record_in_flight)
{
	call_single_data_t csd = CSD_INIT(record_call, nullptr);
	reset_calls();
	preempt_disable();
	int me = smp_processor_id();
	csd.node.u_flags = CSD_FLAG_LOCK;
	KTEST_EXPECT_EQ(t, smp_call_function_single_async(me, &csd), -EBUSY);
	KTEST_EXPECT_EQ(t, calls_seen(), 0);
	csd.node.u_flags = 0;
	KTEST_EXPECT_EQ(t, smp_call_function_single_async(me, &csd), 0);
	preempt_enable();
	KTEST_EXPECT_EQ(t, calls_seen(), 1);
	KTEST_EXPECT_EQ(t, csd.node.u_flags, 0U);
	KTEST_EXPECT_EQ(t, smp_call_function_single_async((int)NR_CPUS, &csd), -ENXIO);
	KTEST_EXPECT_EQ(t, csd.node.u_flags, 0U);
}

KTEST(smp_call, masks_and_conditions_that_select_nobody)
{
	reset_calls();
	preempt_disable();
	// The calling processor is never among "the others".
	smp_call_function_many(cpumask_of(smp_processor_id()), record_call, nullptr, true);
	preempt_enable();
	on_each_cpu_cond_mask(never, record_call, nullptr, true, cpu_online_mask);
	struct cpumask none = {};
	on_each_cpu_mask(&none, record_call, nullptr, true);
	kick_all_cpus_sync();
	KTEST_EXPECT_EQ(t, calls_seen(), 0);
	// All the others, then everybody.
	smp_call_function(record_call, nullptr, 1);
	KTEST_EXPECT_EQ(t, calls_seen(), (int)num_online_cpus() - 1);
	reset_calls();
	on_each_cpu_cond_mask(always, record_call, nullptr, true, cpu_online_mask);
	KTEST_EXPECT_EQ(t, calls_seen(), (int)num_online_cpus());
	KTEST_EXPECT_TRUE(t, irqs_were_off);
}

KTEST(smp_call, queue_flush_order)
{
	// Records as other CPUs would push them onto this CPU's queue: waiting senders' records
	// run first, the rest in arrival order; an irq_work item rides along.
	static const char a = 'a', b = 'b', c = 'c';
	call_single_data_t ra = CSD_INIT(note_order, (void *)&a);
	call_single_data_t rb = CSD_INIT(note_order, (void *)&b);
	call_single_data_t rc = CSD_INIT(note_order, (void *)&c);
	static struct irq_work w = IRQ_WORK_INIT([](struct irq_work *) { note_order((void *)"w"); });
	ra.node.u_flags = CSD_FLAG_LOCK;
	rb.node.u_flags = CSD_FLAG_LOCK | CSD_TYPE_SYNC;
	rc.node.u_flags = CSD_FLAG_LOCK;
	order[0] = '\0';
	unsigned long flags;
	local_irq_save(flags);
	int me = smp_processor_id();
	__smp_call_single_queue(me, &ra.node.llist);
	KTEST_EXPECT_TRUE(t, irq_work_claim(&w));
	__smp_call_single_queue(me, &w.node.llist);
	__smp_call_single_queue(me, &rb.node.llist);
	__smp_call_single_queue(me, &rc.node.llist);
	generic_smp_call_function_single_interrupt();
	local_irq_restore(flags);
	KTEST_EXPECT_STREQ(t, order, "bawc");
	KTEST_EXPECT_EQ(t, ra.node.u_flags | rb.node.u_flags | rc.node.u_flags, 0U);
	KTEST_EXPECT_FALSE(t, irq_work_is_busy(&w));
	// Nothing left: a second flush runs nothing.
	order[0] = '\0';
	flush_smp_call_function_queue();
	KTEST_EXPECT_STREQ(t, order, "");
}

// The processor count of the running machine stays as it is: "nr_cpus=" rows that would
// lower it are the boot checks' (a live lowering would hide the other processors from
// every walk over them).
KTEST(smp_call, cpu_count_options)
{
	unsigned int saved_max = setup_max_cpus, ids = nr_cpu_ids;
	char same[12], above[12];
	snprintf(same, sizeof(same), "%u", ids);
	snprintf(above, sizeof(above), "%u", ids + 8);
	const struct {
		const char *option, *value;
		unsigned int max_cpus;
	} rows[] = {
		{ "nr_cpus", "0", 7 },  // zero: unchanged
		{ "nr_cpus", "-1", 7 }, // negative: unchanged
		{ "nr_cpus", same, 7 }, // not below the CPU ids: unchanged
		{ "nr_cpus", above, 7 },
		{ "maxcpus", "3", 3 },
		{ "maxcpus", "x", 7 }, // no number: unchanged
		{ "maxcpus", "0", 0 }, // like nosmp
		{ "nosmp", nullptr, 0 },
	};
	for (const auto &r : rows) {
		setup_max_cpus = 7;
		KTEST_EXPECT_EQ(t, run_early_option(r.option, r.value), 0);
		if (setup_max_cpus != r.max_cpus || nr_cpu_ids != ids)
			ktest_fail(t, __FILE__, __LINE__, "%s=%s: max %u ids %u, expected %u %u", r.option,
				   r.value ? r.value : "", setup_max_cpus, nr_cpu_ids, r.max_cpus, ids);
		nr_cpu_ids = ids;
	}
	setup_max_cpus = saved_max;
}

KTEST(smp_call, call_without_waiting_from_irqs_off_proceeds)
{
	// Not waiting cannot deadlock: a one-time warning, and the call runs.
	int warns = warn_count;
	reset_calls();
	unsigned long flags;
	local_irq_save(flags);
	int ret = smp_call_function_single(smp_processor_id(), record_call, nullptr, 0);
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, ret, 0);
	KTEST_EXPECT_EQ(t, calls_seen(), 1);
	KTEST_EXPECT_EQ(t, warn_count, warns + 1);
}
