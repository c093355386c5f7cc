// The VM statistics workers: each CPU's vmstat_work folds its deltas while they keep
// changing, and the shepherd re-arms the work of any CPU whose deltas moved again, so an
// idle CPU's worker stops.
#include "mm/internal.h"
#include <orvex/cpuhotplug.h>
#include <orvex/cpumask.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/timer.h>
#include <orvex/vmstat.h>
#include <orvex/workqueue.h>

__BEGIN_DECLS
void cpus_read_lock(void);
void cpus_read_unlock(void);
__END_DECLS

extern "C" {

struct workqueue_struct *mm_percpu_wq;
DEFINE_PER_CPU(struct delayed_work, vmstat_work);
DECLARE_DEFERRABLE_WORK(shepherd, vmstat_shepherd);

void vmstat_update(struct work_struct *)
{
	if (refresh_cpu_vm_stats(true))
		queue_delayed_work_on(smp_processor_id(), mm_percpu_wq, this_cpu_ptr(&vmstat_work),
				      round_jiffies_relative((unsigned long)sysctl_stat_interval));
}

void vmstat_shepherd(struct work_struct *)
{
	unsigned int cpu;
	cpus_read_lock();
	for_each_online_cpu(cpu) {
		struct delayed_work *dw = &per_cpu(vmstat_work, cpu);
		if (!delayed_work_pending(dw) && need_update((int)cpu))
			queue_delayed_work_on((int)cpu, mm_percpu_wq, dw, 0);
		cond_resched();
	}
	cpus_read_unlock();
	schedule_delayed_work(&shepherd,
			      round_jiffies_relative((unsigned long)sysctl_stat_interval));
}

int vmstat_cpu_down_prep(unsigned int cpu)
{
	cancel_delayed_work_sync(&per_cpu(vmstat_work, cpu));
	return 0;
}

void init_mm_internals(void)
{
	mm_percpu_wq = alloc_workqueue("mm_percpu_wq", WQ_MEM_RECLAIM, 0);

	if (cpuhp_setup_state_nocalls(CPUHP_MM_VMSTAT_DEAD, "mm/vmstat:dead", nullptr,
				      vmstat_cpu_dead) < 0)
		pr_err("vmstat: failed to register 'dead' hotplug state\n");
	if (cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "mm/vmstat:online", vmstat_cpu_online,
				      vmstat_cpu_down_prep) < 0)
		pr_err("vmstat: failed to register 'online' hotplug state\n");

	unsigned int cpu;
	for_each_possible_cpu(cpu)
		INIT_DEFERRABLE_WORK(per_cpu_ptr(&vmstat_work, cpu), vmstat_update);
	schedule_delayed_work(&shepherd,
			      round_jiffies_relative((unsigned long)sysctl_stat_interval));
}

} // extern "C"
