// Schedstats: the updates the classes make when a task starts or stops waiting on a run
// queue and when a sleeper is queued again, the switch that turns them on, and
// /proc/schedstat.
#include "kernel/sched/stats.h"
#include "kernel/sched/topology.h"
#include <orvex/cpumask.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/rcupdate.h>
#include <orvex/seq_file.h>
#include <orvex/string.h>

extern "C" {

void __update_stats_wait_start(struct rq *rq, struct task_struct *p, struct sched_statistics *stats)
{
	assert_clock_updated(rq);
	u64 wait_start = rq->clock;
	u64 prev_wait_start = stats->wait_start;
	// A task that migrated carries the wait it had so far: start that much earlier.
	if (p && (s64)(wait_start - prev_wait_start) > 0)
		wait_start -= prev_wait_start;
	stats->wait_start = wait_start;
}

void __update_stats_wait_end(struct rq *rq, struct task_struct *p, struct sched_statistics *stats)
{
	assert_clock_updated(rq);
	// No wait was started (statistics turned on meanwhile, or a running task changing class):
	// there is nothing to end, rather than a wait since the clock's origin.
	if (!stats->wait_start)
		return;
	u64 delta = rq->clock - stats->wait_start;
	if (p && task_on_rq_migrating(p)) {
		// Kept as the wait so far; the new queue's wait start turns it into a start time.
		stats->wait_start = delta;
		return;
	}
	if (delta > stats->wait_max)
		stats->wait_max = delta;
	stats->wait_count++;
	stats->wait_sum += delta;
	stats->wait_start = 0;
}

void __update_stats_enqueue_sleeper(struct rq *rq, struct task_struct *p,
				    struct sched_statistics *stats)
{
	assert_clock_updated(rq);
	if (stats->sleep_start) {
		s64 delta = (s64)(rq->clock - stats->sleep_start);
		if (delta < 0)
			delta = 0;
		if ((u64)delta > stats->sleep_max)
			stats->sleep_max = (u64)delta;
		stats->sleep_start = 0;
		stats->sum_sleep_runtime += delta;
	}
	if (stats->block_start) {
		s64 delta = (s64)(rq->clock - stats->block_start);
		if (delta < 0)
			delta = 0;
		if ((u64)delta > stats->block_max)
			stats->block_max = (u64)delta;
		stats->block_start = 0;
		stats->sum_sleep_runtime += delta;
		stats->sum_block_runtime += delta;
		if (p && p->in_iowait) {
			stats->iowait_sum += (u64)delta;
			stats->iowait_count++;
		}
	}
}

void force_schedstat_enabled(void)
{
	if (!schedstat_enabled()) {
		pr_info("kernel profiling enabled schedstats, disable via kernel.sched_schedstats.\n");
		__atomic_store_n(&sched_schedstats, 1, __ATOMIC_RELAXED);
	}
}

// schedstats=enable|disable
static int __init setup_schedstats(char *str)
{
	int ret = 0;
	if (!str)
		goto out;
	if (!strcmp(str, "enable")) {
		__atomic_store_n(&sched_schedstats, 1, __ATOMIC_RELAXED);
		ret = 1;
	} else if (!strcmp(str, "disable")) {
		__atomic_store_n(&sched_schedstats, 0, __ATOMIC_RELAXED);
		ret = 1;
	}
out:
	if (!ret)
		pr_warn("Unable to parse schedstats=\n");
	return ret;
}
__setup("schedstats=", setup_schedstats);

// /proc/schedstat: a header, then one record per online processor with its run queue's
// counters and one line per scheduling domain above it. Element 1 is the header, element
// cpu + 2 a processor.
enum { SCHEDSTAT_VERSION = 16 };

static void show_domain(struct seq_file *seq, int dcount, struct sched_domain *sd)
{
	seq_printf(seq, "domain%d %*pb", dcount, cpumask_pr_args(sched_domain_span(sd)));
	for (int itype = 0; itype < CPU_MAX_IDLE_TYPES; itype++)
		seq_printf(seq, " %u %u %u %u %u %u %u %u", sd->lb_count[itype],
			   sd->lb_balanced[itype], sd->lb_failed[itype], sd->lb_imbalance[itype],
			   sd->lb_gained[itype], sd->lb_hot_gained[itype], sd->lb_nobusyq[itype],
			   sd->lb_nobusyg[itype]);
	seq_printf(seq, " %u %u %u %u %u %u %u %u %u %u %u %u\n", sd->alb_count, sd->alb_failed,
		   sd->alb_pushed, sd->sbe_count, sd->sbe_balanced, sd->sbe_pushed, sd->sbf_count,
		   sd->sbf_balanced, sd->sbf_pushed, sd->ttwu_wake_remote, sd->ttwu_move_affine,
		   sd->ttwu_move_balance);
}

static int show_schedstat(struct seq_file *seq, void *v)
{
	if (v == (void *)1) {
		seq_printf(seq, "version %d\n", SCHEDSTAT_VERSION);
		seq_printf(seq, "timestamp %lu\n", jiffies);
		return 0;
	}
	int cpu = (int)((unsigned long)v - 2);
	struct rq *rq = cpu_rq(cpu);
	// The counters are read without locks: each is one word, and the file is a sample.
	seq_printf(seq, "cpu%d %u 0 %u %u %u %u %llu %llu %lu", cpu, READ_ONCE(rq->yld_count),
		   READ_ONCE(rq->sched_count), READ_ONCE(rq->sched_goidle),
		   READ_ONCE(rq->ttwu_count), READ_ONCE(rq->ttwu_local),
		   (unsigned long long)READ_ONCE(rq->rq_cpu_time),
		   (unsigned long long)READ_ONCE(rq->rq_sched_info.run_delay),
		   READ_ONCE(rq->rq_sched_info.pcount));
	seq_printf(seq, "\n");
	rcu_read_lock();
	int dcount = 0;
	struct sched_domain *sd;
	for_each_domain(cpu, sd)
		show_domain(seq, dcount++, sd);
	rcu_read_unlock();
	return 0;
}

// Position 0 is the header; position n + 1 continues after the processor of element n + 1.
static void *schedstat_start(struct seq_file *, loff_t *offset)
{
	unsigned long n = (unsigned long)*offset;
	if (n == 0)
		return (void *)1;
	n--;
	if (n > 0)
		n = cpumask_next((unsigned int)n - 1, cpu_online_mask);
	else
		n = cpumask_first(cpu_online_mask);
	*offset = (loff_t)n + 1;
	if (n < nr_cpu_ids)
		return (void *)(n + 2);
	return nullptr;
}

static void *schedstat_next(struct seq_file *file, void *, loff_t *offset)
{
	(*offset)++;
	return schedstat_start(file, offset);
}

static void schedstat_stop(struct seq_file *, void *) {}

static const struct seq_operations schedstat_sops = {
	.start = schedstat_start,
	.stop = schedstat_stop,
	.next = schedstat_next,
	.show = show_schedstat,
};

int __init proc_schedstat_init(void)
{
	proc_create_seq("schedstat", 0, nullptr, &schedstat_sops);
	return 0;
}
subsys_initcall(proc_schedstat_init);

} // extern "C"
