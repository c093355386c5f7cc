// Figures for later comparison: an event through the level and fast-EOI flow handlers of a
// recording chip beside a direct call of the action's handler, a matrix allocation and free,
// a cross-CPU call to the calling CPU, and an irq_work claim and run. ktest_cycles is the
// clock; under the benchmark machine's instruction-count clock it advances once per virtual
// nanosecond.
#include "testing/ktest/ktest.h"
#include "kernel/irq/matrix.h"
#include "kernel/irq/tests/fake_chip.h"
#include <asm/irqflags.h>
#include <orvex/irq_work.h>
#include <orvex/smp.h>

KBENCH_SUITE(irq_bench, KTEST_LATE);

namespace {

constexpr unsigned long N = 20000;

irqreturn_t bench_handler(int, void *) { return IRQ_HANDLED; }
void bench_call(void *) {}
void bench_work(struct irq_work *) {}

void flow_figure(struct ktest *t, irq_flow_handler_t flow, const char *name)
{
	static int dev;
	fake_irq f(flow);
	KTEST_ASSERT_TRUE(t, f.desc != nullptr);
	KTEST_ASSERT_EQ(t, request_irq(f.irq, bench_handler, 0, "bench", &dev), 0);
	unsigned long flags;
	local_irq_save(flags);
	u64 start = ktest_cycles();
	for (unsigned long i = 0; i < N; i++) {
		fake_log.reset();
		generic_handle_irq(f.irq);
	}
	u64 end = ktest_cycles();
	local_irq_restore(flags);
	ktest_bench_report(t, name, (end - start) / N, "ns/op");
	free_irq(f.irq, &dev);
}

} // namespace

KTEST(irq_bench, flow_handlers)
{
	flow_figure(t, handle_level_irq, "generic_handle_irq_level");
	flow_figure(t, handle_fasteoi_irq, "generic_handle_irq_fasteoi");
	irq_handler_t volatile direct = bench_handler;
	u64 start = ktest_cycles();
	for (unsigned long i = 0; i < N; i++)
		direct(1, nullptr);
	ktest_bench_report(t, "action_direct_call", (ktest_cycles() - start) / N, "ns/op");
}

KTEST(irq_bench, matrix_alloc_free)
{
	struct irq_matrix *m = irq_alloc_matrix(256, 0x20, 0xeb);
	KTEST_ASSERT_TRUE(t, m != nullptr);
	irq_matrix_online_cpu(m, 0);
	unsigned int cpu;
	u64 start = ktest_cycles();
	for (unsigned long i = 0; i < N; i++) {
		int bit = irq_matrix_alloc(m, cpumask_of(0), false, &cpu);
		irq_matrix_free(m, cpu, bit, false);
	}
	ktest_bench_report(t, "matrix_alloc_free", (ktest_cycles() - start) / N, "ns/op");
	irq_matrix_free_matrix(m);
}

KTEST(irq_bench, call_to_self_and_irq_work)
{
	u64 start = ktest_cycles();
	for (unsigned long i = 0; i < N; i++)
		smp_call_function_single(0, bench_call, nullptr, 1);
	ktest_bench_report(t, "smp_call_function_single_self", (ktest_cycles() - start) / N, "ns/op");

	static struct irq_work w = IRQ_WORK_INIT(bench_work);
	unsigned long flags;
	local_irq_save(flags);
	start = ktest_cycles();
	for (unsigned long i = 0; i < N; i++) {
		irq_work_queue(&w);
		irq_work_run();
	}
	u64 end = ktest_cycles();
	local_irq_restore(flags);
	ktest_bench_report(t, "irq_work_claim_run", (end - start) / N, "ns/op");
}
