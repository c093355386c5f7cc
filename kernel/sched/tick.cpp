// The scheduler tick: charges the running task through its class, folds this processor's
// count into the load average and watches for a reschedule request left pending too long.
#include "kernel/sched/balance_trigger.h"
#include "kernel/sched/clock.h"
#include "kernel/sched/loadavg.h"
#include "kernel/sched/sched.h"
#include "kernel/sched/tick.h"
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/printk.h>
#include <orvex/start_kernel.h>
#include <orvex/sched/isolation.h>
#include <orvex/workqueue.h>
#include <asm/topology.h>

extern "C" {

constinit int sysctl_resched_latency_warn_ms = 100;
constinit int sysctl_resched_latency_warn_once = 1;
static constinit bool warned_once;

u64 cpu_resched_latency(struct rq *rq)
{
	int latency_warn_ms = READ_ONCE(sysctl_resched_latency_warn_ms);
	u64 now = rq->clock;
	if (sysctl_resched_latency_warn_once && warned_once)
		return 0;
	if (!test_tsk_thread_flag(rq->curr, TIF_NEED_RESCHED) || !latency_warn_ms)
		return 0;
	if (system_state == SYSTEM_BOOTING)
		return 0;
	if (!rq->last_seen_need_resched_ns) {
		rq->last_seen_need_resched_ns = now;
		rq->ticks_without_resched = 0;
		return 0;
	}
	rq->ticks_without_resched++;
	u64 resched_latency = now - rq->last_seen_need_resched_ns;
	if (resched_latency <= (u64)latency_warn_ms * 1000000ULL)
		return 0;
	warned_once = true;
	return resched_latency;
}

static void resched_latency_warn(int cpu, u64 latency, int ticks)
{
	pr_warn("sched: CPU %d need_resched set for > %llu ns (%d ticks) without schedule\n", cpu,
		(unsigned long long)latency, ticks);
}

void sched_tick_rq(struct rq *rq)
{
	struct rq_flags rf;
	u64 resched_latency = 0;

	rq_lock(rq, &rf);
	update_rq_clock(rq);
	struct task_struct *curr = rq->curr;
	if (curr->sched_class->task_tick)
		curr->sched_class->task_tick(rq, curr, 0);
	if (sched_feat(LATENCY_WARN))
		resched_latency = cpu_resched_latency(rq);
	calc_global_load_tick(rq);
	rq_unlock(rq, &rf);

	if (curr->flags & PF_WQ_WORKER)
		wq_worker_tick(curr);

	if (resched_latency)
		resched_latency_warn(cpu_of(rq), resched_latency, rq->ticks_without_resched);
	rq->idle_balance = (unsigned char)idle_cpu(cpu_of(rq));
	sched_balance_trigger(rq);
}

void sched_tick(void)
{
	if (housekeeping_test_cpu(smp_processor_id(), HK_TYPE_TICK))
		arch_scale_freq_tick();
	sched_clock_tick();
	sched_tick_rq(this_rq());
}

static int __init setup_resched_latency_warn_ms(char *str)
{
	int val;
	if (kstrtoint(str, 0, &val))
		pr_warn("Unable to set resched_latency_warn_ms\n");
	else
		sysctl_resched_latency_warn_ms = val;
	return 1;
}
__setup("resched_latency_warn_ms=", setup_resched_latency_warn_ms);

} // extern "C"
