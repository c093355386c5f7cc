// Cross-CPU calls on the one CPU that runs: local calls at once with interrupts off, refused
// targets, busy asynchronous records, masks and conditions that select nobody, the order in
// which a call-queue flush runs its records, and the CPU-count boot options.
#include "testing/ktest/ktest.h"
#include <asm/irqflags.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/irq_work.h>
#include <orvex/panic.h>
#include <orvex/smp.h>
#include <orvex/string.h>

KTEST_SUITE(smp_call, KTEST_LATE);

namespace {

int calls;
bool irqs_were_off;
void record_call(void *info)
{
	calls++;
	irqs_were_off = irqs_disabled();
	if (info)
		*static_cast<int *>(info) += 1;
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
	for (int wait = 0; wait <= 1; wait++) {
		calls = 0;
		int counter = 0;
		KTEST_EXPECT_EQ(t, smp_call_function_single(smp_processor_id(), record_call, &counter, wait), 0);
		KTEST_EXPECT_EQ(t, calls, 1);
		KTEST_EXPECT_EQ(t, counter, 1);
		KTEST_EXPECT_TRUE(t, irqs_were_off);
		KTEST_EXPECT_FALSE(t, irqs_disabled());
	}
	// Nothing was queued for an interrupt: a flush of the call queue finds nothing.
	calls = 0;
	flush_smp_call_function_queue();
	KTEST_EXPECT_EQ(t, calls, 0);
	KTEST_EXPECT_EQ(t, smp_call_function_any(cpu_online_mask, record_call, nullptr, 1), 0);
	on_each_cpu(record_call, nullptr, 1);
	KTEST_EXPECT_EQ(t, calls, 2);
}

KTEST(smp_call, refused_targets)
{
	static const int cpus[] = { 1, (int)NR_CPUS - 1, (int)NR_CPUS, -1 };
	calls = 0;
	for (int cpu : cpus) {
		for (int wait = 0; wait <= 1; wait++) {
			int ret = smp_call_function_single(cpu, record_call, nullptr, wait);
			if (ret != -ENXIO)
				ktest_fail(t, __FILE__, __LINE__, "cpu %d wait %d: %d", cpu, wait, ret);
		}
	}
	struct cpumask none = {};
	KTEST_EXPECT_EQ(t, smp_call_function_any(&none, record_call, nullptr, 1), -ENXIO);
	KTEST_EXPECT_EQ(t, calls, 0);
	// The refused asynchronous call left its per-CPU record free for the next one.
	KTEST_EXPECT_EQ(t, smp_call_function_single(0, record_call, nullptr, 0), 0);
	KTEST_EXPECT_EQ(t, calls, 1);
}

KTEST(smp_call, async_record_in_flight)
{
	call_single_data_t csd = CSD_INIT(record_call, nullptr);
	calls = 0;
	csd.node.u_flags = CSD_FLAG_LOCK;
	KTEST_EXPECT_EQ(t, smp_call_function_single_async(0, &csd), -EBUSY);
	KTEST_EXPECT_EQ(t, calls, 0);
	csd.node.u_flags = 0;
	KTEST_EXPECT_EQ(t, smp_call_function_single_async(0, &csd), 0);
	KTEST_EXPECT_EQ(t, calls, 1);
	KTEST_EXPECT_EQ(t, csd.node.u_flags, 0U);
	KTEST_EXPECT_EQ(t, smp_call_function_single_async(1, &csd), -ENXIO);
	KTEST_EXPECT_EQ(t, csd.node.u_flags, 0U);
}

KTEST(smp_call, masks_and_conditions_that_select_nobody)
{
	calls = 0;
	smp_call_function_many(cpumask_of(smp_processor_id()), record_call, nullptr, true);
	smp_call_function(record_call, nullptr, 1);
	on_each_cpu_cond_mask(never, record_call, nullptr, true, cpu_online_mask);
	struct cpumask none = {};
	on_each_cpu_mask(&none, record_call, nullptr, true);
	kick_all_cpus_sync();
	KTEST_EXPECT_EQ(t, calls, 0);
	on_each_cpu_cond_mask(always, record_call, nullptr, true, cpu_online_mask);
	KTEST_EXPECT_EQ(t, calls, 1);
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
	__smp_call_single_queue(0, &ra.node.llist);
	KTEST_EXPECT_TRUE(t, irq_work_claim(&w));
	__smp_call_single_queue(0, &w.node.llist);
	__smp_call_single_queue(0, &rb.node.llist);
	__smp_call_single_queue(0, &rc.node.llist);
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

KTEST(smp_call, cpu_count_options)
{
	unsigned int saved_max = setup_max_cpus, saved_ids = nr_cpu_ids;
	static const struct {
		const char *option, *value;
		unsigned int max_cpus, ids;
	} rows[] = {
		{ "nr_cpus", "0", 7, 1 },  // zero: unchanged
		{ "nr_cpus", "-1", 7, 1 }, // negative: unchanged
		{ "nr_cpus", "1", 7, 1 },  // not below the CPU ids: unchanged
		{ "nr_cpus", "9", 7, 1 },
		{ "maxcpus", "3", 3, 1 },
		{ "maxcpus", "x", 7, 1 }, // no number: unchanged
		{ "maxcpus", "0", 0, 1 }, // like nosmp
		{ "nosmp", nullptr, 0, 1 },
	};
	for (const auto &r : rows) {
		setup_max_cpus = 7;
		nr_cpu_ids = 1;
		KTEST_EXPECT_EQ(t, run_early_option(r.option, r.value), 0);
		if (setup_max_cpus != r.max_cpus || nr_cpu_ids != r.ids)
			ktest_fail(t, __FILE__, __LINE__, "%s=%s: max %u ids %u, expected %u %u", r.option,
				   r.value ? r.value : "", setup_max_cpus, nr_cpu_ids, r.max_cpus, r.ids);
	}
	setup_max_cpus = saved_max;
	nr_cpu_ids = saved_ids;
}

KTEST(smp_call, call_without_waiting_from_irqs_off_proceeds)
{
	// Not waiting cannot deadlock: a one-time warning, and the call runs.
	int warns = warn_count;
	calls = 0;
	unsigned long flags;
	local_irq_save(flags);
	int ret = smp_call_function_single(0, record_call, nullptr, 0);
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, ret, 0);
	KTEST_EXPECT_EQ(t, calls, 1);
	KTEST_EXPECT_EQ(t, warn_count, warns + 1);
}
