// Costs of the scheduler's switch paths in time-stamp counter cycles: the bare register and
// stack switch between two tasks (the floor, no run-queue work), one round trip through
// wake_up_process and schedule, and the way from wake_up_process of a sleeper to its first
// instruction. The partner is a hand-made task installed as this processor's stopper, as in
// the live suite.
#include "testing/ktest/ktest.h"
#include "arch/x86/kernel/tests/task_fixture.h"
#include "kernel/sched/sched.h"

KBENCH_SUITE(sched_bench, KTEST_LATE);

namespace {

constexpr unsigned int ROUNDS = 2000;

struct bench_partner {
	struct test_task tt;
	struct task_struct *boot;
	bool raw;	 // bounce back with the bare switch
	bool exit;
	u64 woke_at;	 // cycles when the partner ran after its wake-up
	struct task_struct *saved_stop; // the processor's own stopper, back after the bench
};

int partner_fn(void *arg)
{
	struct bench_partner *bp = (struct bench_partner *)arg;

	for (;;) {
		if (bp->exit)
			do_task_dead();
		if (bp->raw) {
			struct task_struct *last;
			switch_to(get_current(), bp->boot, last);
			(void)last;
			continue;
		}
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
		bp->woke_at = ktest_cycles();
	}
}

bool partner_start(struct bench_partner *bp, bool raw)
{
	// The processor's own stopper steps aside for the bench.
	struct task_struct *stopper = this_rq()->stop;
	*bp = {};
	bp->saved_stop = stopper;
	bp->boot = get_current();
	bp->raw = raw;
	if (!bp->tt.create(partner_fn, bp, true, "sched_bench"))
		return false;
	struct task_struct *p = bp->tt.task;
	p->sched_class = &stop_sched_class;
	p->__state = TASK_INTERRUPTIBLE;
	cpumask_set_cpu((unsigned int)smp_processor_id(), &p->cpus_mask);
	__set_task_cpu(p, (unsigned int)smp_processor_id());
	this_rq()->stop = p;
	return true;
}

void partner_stop(struct bench_partner *bp)
{
	bp->exit = true;
	bp->raw = false;
	wake_up_process(bp->tt.task);
	schedule();
	this_rq()->stop = bp->saved_stop;
	bp->tt.destroy();
}

} // namespace

KTEST(sched_bench, switches)
{
	static struct bench_partner bp;

	// The floor: the first switch in the scheduler's bracket, then bare switches both ways
	// with interrupts off, the run queue untouched.
	KTEST_ASSERT_TRUE(t, partner_start(&bp, true));
	test_switch_to(bp.tt.task);
	unsigned long flags;
	local_irq_save(flags);
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++) {
		struct task_struct *last;
		switch_to(get_current(), bp.tt.task, last);
		(void)last;
	}
	u64 floor = (ktest_cycles() - start) / (2 * ROUNDS);
	// The partner is left parked in its bare switch and never resumed: this task is made
	// current again in the run queue's eyes, and the partner (never queued) is freed.
	WRITE_ONCE(this_rq()->curr, get_current());
	WRITE_ONCE(get_current()->on_cpu, 1);
	WRITE_ONCE(bp.tt.task->on_cpu, 0);
	local_irq_restore(flags);
	ktest_bench_report(t, "switch_floor", floor, "cycles");
	this_rq()->stop = bp.saved_stop;
	bp.tt.destroy();

	KTEST_ASSERT_TRUE(t, partner_start(&bp, false));
	wake_up_process(bp.tt.task);
	schedule();
	start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++) {
		wake_up_process(bp.tt.task);
		schedule();
	}
	ktest_bench_report(t, "pingpong", (ktest_cycles() - start) / ROUNDS, "cycles");

	u64 sum = 0;
	for (unsigned int i = 0; i < ROUNDS; i++) {
		u64 before = ktest_cycles();
		wake_up_process(bp.tt.task);
		schedule();
		sum += bp.woke_at - before;
	}
	ktest_bench_report(t, "wake_to_run", sum / ROUNDS, "cycles");
	partner_stop(&bp);
}
