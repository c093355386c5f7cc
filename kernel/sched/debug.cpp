// The scheduler's per-task views: the wait channel and the statistics text of the "sched"
// file of each process directory.
#include <orvex/sched/debug.h>
#include "kernel/sched/sched.h"
#include "kernel/sched/clock.h"
#include "kernel/sched/policy.h"
#include "kernel/sched/stats.h"
#include <asm/switch_to.h>
#include <orvex/panic.h>
#include <orvex/pid.h>
#include <orvex/sched/signal.h>
#include <orvex/seq_file.h>
#include <orvex/string.h>

namespace {

// A nanosecond count as milliseconds and the six digits after the point; -1 prints as
// 0.000001, the "no value" marker.
long long nsec_high(long long nsec) { return nsec / 1000000; }
long nsec_low(long long nsec)
{
	long long r = nsec % 1000000;
	return (long)(r < 0 ? -r : r);
}

void show_n(struct seq_file *m, const char *name, long long v)
{
	seq_printf(m, "%-45s:%14lld.%06ld\n", name, nsec_high(v), nsec_low(v));
}

void show_p(struct seq_file *m, const char *name, long long v)
{
	seq_printf(m, "%-45s:%21lld\n", name, v);
}

} // namespace

extern "C" {

unsigned long get_wchan(struct task_struct *p)
{
	unsigned long ip = 0;

	if (!p || p == get_current())
		return 0;
	unsigned long flags;
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	unsigned int state = READ_ONCE(p->__state);
	if (state != TASK_RUNNING && state != TASK_WAKING && !READ_ONCE(p->on_rq))
		ip = __get_wchan(p);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	return ip;
}

void proc_sched_show_task(struct task_struct *p, struct pid_namespace *ns, struct seq_file *m)
{
	unsigned long nr_switches;

	seq_printf(m, "%s (%d, #threads: %d)\n", p->comm, __task_pid_nr_ns(p, PIDTYPE_PID, ns),
		   p->signal ? p->signal->nr_threads : 1);
	seq_puts(m, "-------------------------------------------------------------------\n");
	show_n(m, "se.exec_start", (long long)p->se.exec_start);
	show_n(m, "se.vruntime", (long long)p->se.vruntime);
	show_n(m, "se.sum_exec_runtime", (long long)p->se.sum_exec_runtime);
	show_p(m, "se.nr_migrations", (long long)p->se.nr_migrations);

	nr_switches = p->nvcsw + p->nivcsw;
	if (schedstat_enabled()) {
		const struct sched_statistics *st = &p->stats;
		show_n(m, "sum_sleep_runtime", st->sum_sleep_runtime);
		show_n(m, "sum_block_runtime", st->sum_block_runtime);
		show_n(m, "wait_start", (long long)st->wait_start);
		show_n(m, "sleep_start", (long long)st->sleep_start);
		show_n(m, "block_start", (long long)st->block_start);
		show_n(m, "sleep_max", (long long)st->sleep_max);
		show_n(m, "block_max", (long long)st->block_max);
		show_n(m, "exec_max", st->exec_max);
		show_n(m, "slice_max", (long long)st->slice_max);
		show_n(m, "wait_max", (long long)st->wait_max);
		show_n(m, "wait_sum", (long long)st->wait_sum);
		show_p(m, "wait_count", (long long)st->wait_count);
		show_n(m, "iowait_sum", (long long)st->iowait_sum);
		show_p(m, "iowait_count", (long long)st->iowait_count);
		show_p(m, "nr_migrations_cold", (long long)st->nr_migrations_cold);
		show_p(m, "nr_failed_migrations_affine", (long long)st->nr_failed_migrations_affine);
		show_p(m, "nr_failed_migrations_running", (long long)st->nr_failed_migrations_running);
		show_p(m, "nr_failed_migrations_hot", (long long)st->nr_failed_migrations_hot);
		show_p(m, "nr_forced_migrations", (long long)st->nr_forced_migrations);
		show_p(m, "nr_wakeups", (long long)st->nr_wakeups);
		show_p(m, "nr_wakeups_sync", (long long)st->nr_wakeups_sync);
		show_p(m, "nr_wakeups_migrate", (long long)st->nr_wakeups_migrate);
		show_p(m, "nr_wakeups_local", (long long)st->nr_wakeups_local);
		show_p(m, "nr_wakeups_remote", (long long)st->nr_wakeups_remote);
		show_p(m, "nr_wakeups_affine", (long long)st->nr_wakeups_affine);
		show_p(m, "nr_wakeups_affine_attempts", (long long)st->nr_wakeups_affine_attempts);
		show_p(m, "nr_wakeups_passive", (long long)st->nr_wakeups_passive);
		show_p(m, "nr_wakeups_idle", (long long)st->nr_wakeups_idle);
		long long avg_atom = -1, avg_per_cpu = -1;
		if (nr_switches)
			avg_atom = (long long)(p->se.sum_exec_runtime / nr_switches);
		if (p->se.nr_migrations)
			avg_per_cpu = (long long)(p->se.sum_exec_runtime / p->se.nr_migrations);
		show_n(m, "avg_atom", avg_atom);
		show_n(m, "avg_per_cpu", avg_per_cpu);
	}
	show_p(m, "nr_switches", (long long)nr_switches);
	show_p(m, "nr_voluntary_switches", (long long)p->nvcsw);
	show_p(m, "nr_involuntary_switches", (long long)p->nivcsw);

	show_p(m, "se.load.weight", (long long)p->se.load.weight);
	show_p(m, "se.avg.load_sum", (long long)p->se.avg.load_sum);
	show_p(m, "se.avg.runnable_sum", (long long)p->se.avg.runnable_sum);
	show_p(m, "se.avg.util_sum", (long long)p->se.avg.util_sum);
	show_p(m, "se.avg.load_avg", (long long)p->se.avg.load_avg);
	show_p(m, "se.avg.runnable_avg", (long long)p->se.avg.runnable_avg);
	show_p(m, "se.avg.util_avg", (long long)p->se.avg.util_avg);
	show_p(m, "se.avg.last_update_time", (long long)p->se.avg.last_update_time);
	show_p(m, "se.avg.util_est", (long long)(p->se.avg.util_est & ~(1U << 31)));

	show_p(m, "policy", (long long)p->policy);
	show_p(m, "prio", (long long)p->prio);
	if (fair_policy((int)p->policy))
		show_p(m, "se.slice", (long long)p->se.slice);

	int cpu = raw_smp_processor_id();
	u64 t0 = sched_clock_cpu(cpu);
	u64 t1 = sched_clock_cpu(cpu);
	seq_printf(m, "%-45s:%21lld\n", "clock-delta", (long long)(t1 - t0));
}

void proc_sched_set_task(struct task_struct *p)
{
	memset(&p->stats, 0, sizeof(p->stats));
}

} // extern "C"
