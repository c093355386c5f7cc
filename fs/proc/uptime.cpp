// /proc/uptime: seconds since boot and the processors' summed idle time, both with two
// decimals.
#include "internal.h"
#include <orvex/cpumask.h>
#include <orvex/init.h>
#include <orvex/ktime.h>
#include <orvex/seq_file.h>
#include "kernel/sched/cputime.h"

namespace {

constexpr u64 NSEC_PER_SEC_ = 1000000000ULL;
constexpr u64 NSEC_PER_HUNDREDTH = 10000000ULL;

int uptime_proc_show(struct seq_file *m, void *)
{
	u64 idle_nsec = 0;
	int i;

	for_each_possible_cpu(i)
		idle_nsec += kcpustat_of(i)->cpustat[CPUTIME_IDLE];
	u64 uptime = (u64)ktime_get_boottime();
	seq_printf(m, "%lu.%02lu %lu.%02lu\n", (unsigned long)(uptime / NSEC_PER_SEC_),
		   (unsigned long)(uptime % NSEC_PER_SEC_ / NSEC_PER_HUNDREDTH),
		   (unsigned long)(idle_nsec / NSEC_PER_SEC_),
		   (unsigned long)(idle_nsec % NSEC_PER_SEC_ / NSEC_PER_HUNDREDTH));
	return 0;
}

} // namespace

extern "C" int proc_uptime_init(void)
{
	pde_make_permanent(proc_create_single("uptime", 0, nullptr, uptime_proc_show));
	return 0;
}
fs_initcall(proc_uptime_init);
