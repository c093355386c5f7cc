// Schedstats: the updates the classes make when a task starts or stops waiting on a run
// queue and when a sleeper is queued again, and the switch that turns them on.
#include "kernel/sched/stats.h"
#include <orvex/init.h>
#include <orvex/printk.h>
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

} // extern "C"
