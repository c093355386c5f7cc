// The performance-event settings under "kernel" and the limits derived from them: the
// highest sample rate, the share of CPU time sampling interrupts may use, and the
// call-chain depths. Nothing samples yet; the limits are kept consistent for when it does.
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/sysctl.h>

extern "C" {

int sysctl_perf_event_paranoid = 2;
int sysctl_perf_event_mlock = 512 + 4; // KiB: 512 for data, one page for the header
int sysctl_perf_event_sample_rate = 100000;
int sysctl_perf_cpu_time_max_percent = 25;
int sysctl_perf_event_max_stack = 127;
int sysctl_perf_event_max_contexts_per_stack = 8;

// Interrupts one event may take per tick, the sample period at the highest rate, and the
// longest average interrupt tolerated (0: the check is off).
int max_samples_per_tick = 400;
u64 perf_sample_period_ns = 10000;
u64 perf_sample_allowed_ns = 2500;

// Events using call-chain buffers; the buffers' depth may change only while there are none.
static DEFINE_MUTEX(callchain_mutex);
static int nr_callchain_events;

static void update_perf_cpu_limits(void)
{
	u64 tmp = perf_sample_period_ns * (u64)sysctl_perf_cpu_time_max_percent / 100;
	WRITE_ONCE(perf_sample_allowed_ns, tmp ? tmp : 1);
}

int perf_event_max_sample_rate_handler(const struct ctl_table *table, int write, void *buffer,
				       size_t *lenp, loff_t *ppos)
{
	int percent = READ_ONCE(sysctl_perf_cpu_time_max_percent);

	// With the dynamic limit off the rate is not managed.
	if (write && (percent == 0 || percent == 100))
		return -EINVAL;
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	int rate = READ_ONCE(sysctl_perf_event_sample_rate);
	WRITE_ONCE(max_samples_per_tick, (rate + HZ - 1) / HZ);
	WRITE_ONCE(perf_sample_period_ns, 1000000000ULL / (u64)rate);
	update_perf_cpu_limits();
	return 0;
}

int perf_cpu_time_max_percent_handler(const struct ctl_table *table, int write, void *buffer,
				      size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	int percent = READ_ONCE(sysctl_perf_cpu_time_max_percent);
	if (percent == 0 || percent == 100) {
		pr_warn("perf: Dynamic interrupt throttling disabled, can hang your system!\n");
		WRITE_ONCE(perf_sample_allowed_ns, 0);
	} else {
		update_perf_cpu_limits();
	}
	return 0;
}

int perf_event_max_stack_handler(const struct ctl_table *table, int write, void *buffer,
				 size_t *lenp, loff_t *ppos)
{
	int *value = static_cast<int *>(table->data);
	int new_value = READ_ONCE(*value);
	struct ctl_table new_table = *table;
	new_table.data = &new_value;

	int ret = proc_dointvec_minmax(&new_table, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	mutex_guard guard(&callchain_mutex);
	if (nr_callchain_events)
		return -EBUSY;
	WRITE_ONCE(*value, new_value);
	return 0;
}

} // extern "C"
