// /proc/stat: processor time per state summed and per online processor, interrupt counts,
// context switches, the boot time, forks, runnable and blocked tasks, and softirq counts.
#include "internal.h"
#include <orvex/cpumask.h>
#include <orvex/init.h>
#include <orvex/interrupt.h>
#include <orvex/irq.h>
#include <orvex/kernel_stat.h>
#include <orvex/ktime.h>
#include <orvex/percpu.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sched/task.h>
#include <asm/hw_irq.h>
#include "kernel/sched/cputime.h"

namespace {

constexpr u64 NSEC_PER_USER_TICK = 10000000; // 100 ticks per second

unsigned long long nsec_to_clock_t(u64 ns) { return ns / NSEC_PER_USER_TICK; }

// The processor's idle and iowait times: the tick layer keeps none of its own yet, so the
// counters are the answer.
u64 get_idle_time(const struct kernel_cpustat *kcs, int) { return kcs->cpustat[CPUTIME_IDLE]; }
u64 get_iowait_time(const struct kernel_cpustat *kcs, int)
{
	return kcs->cpustat[CPUTIME_IOWAIT];
}

// The ten columns in file order.
constexpr enum cpu_usage_stat columns[] = {
	CPUTIME_USER, CPUTIME_NICE, CPUTIME_SYSTEM, CPUTIME_IDLE, CPUTIME_IOWAIT,
	CPUTIME_IRQ,  CPUTIME_SOFTIRQ, CPUTIME_STEAL, CPUTIME_GUEST, CPUTIME_GUEST_NICE,
};

void cpu_values(int cpu, u64 *v)
{
	const struct kernel_cpustat *kcs = kcpustat_of(cpu);
	for (unsigned int k = 0; k < ARRAY_SIZE(columns); k++)
		v[k] = kcs->cpustat[columns[k]];
	v[3] = get_idle_time(kcs, cpu);
	v[4] = get_iowait_time(kcs, cpu);
}

void put_values(struct seq_file *p, const u64 *v)
{
	for (unsigned int k = 0; k < ARRAY_SIZE(columns); k++)
		seq_put_decimal_ull(p, " ", nsec_to_clock_t(v[k]));
	seq_putc(p, '\n');
}

void show_all_irqs(struct seq_file *p)
{
	static const char zeros[] = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";
	unsigned int next = 0;

	for (unsigned int i = 0; i < (unsigned int)nr_irqs; i++) {
		if (!irq_to_desc(i))
			continue;
		// Runs of numbers without a descriptor print " 0" each.
		while (next < i) {
			unsigned int n = min(i - next, 16U);
			seq_write(p, zeros, 2 * n);
			next += n;
		}
		seq_put_decimal_ull(p, " ", kstat_irqs_usr(i));
		next = i + 1;
	}
	while (next < (unsigned int)nr_irqs) {
		unsigned int n = min((unsigned int)nr_irqs - next, 16U);
		seq_write(p, zeros, 2 * n);
		next += n;
	}
}

int show_stat(struct seq_file *p, void *)
{
	u64 sum[ARRAY_SIZE(columns)] = {};
	u64 v[ARRAY_SIZE(columns)];
	u64 irq_sum = 0, sum_softirq = 0;
	unsigned int per_softirq_sums[NR_SOFTIRQS] = {};
	struct timespec64 boottime;
	int i;

	getboottime64(&boottime);
	for_each_possible_cpu(i) {
		cpu_values(i, v);
		for (unsigned int k = 0; k < ARRAY_SIZE(columns); k++)
			sum[k] += v[k];
		irq_sum += per_cpu(kstat, i).irqs_sum + arch_irq_stat_cpu((unsigned int)i);
		for (int j = 0; j < NR_SOFTIRQS; j++) {
			unsigned int softirq_stat = per_cpu(kstat, i).softirqs[j];
			per_softirq_sums[j] += softirq_stat;
			sum_softirq += softirq_stat;
		}
	}
	irq_sum += arch_irq_stat();

	seq_puts(p, "cpu ");
	put_values(p, sum);
	for_each_online_cpu(i) {
		cpu_values(i, v);
		seq_printf(p, "cpu%d", i);
		put_values(p, v);
	}
	seq_put_decimal_ull(p, "intr ", irq_sum);
	show_all_irqs(p);
	seq_printf(p, "\nctxt %llu\nbtime %llu\nprocesses %lu\nprocs_running %u\nprocs_blocked %u\n",
		   nr_context_switches(), (unsigned long long)boottime.tv_sec, total_forks,
		   nr_running(), nr_iowait());
	seq_put_decimal_ull(p, "softirq ", sum_softirq);
	for (i = 0; i < NR_SOFTIRQS; i++)
		seq_put_decimal_ull(p, " ", per_softirq_sums[i]);
	seq_putc(p, '\n');
	return 0;
}

int stat_open(struct inode *, struct file *file)
{
	unsigned int size = 1024 + 128 * num_online_cpus() + 2 * (unsigned int)nr_irqs;
	return single_open_size(file, show_stat, nullptr, size);
}

constexpr struct proc_ops stat_proc_ops = [] {
	struct proc_ops o = {};
	o.proc_flags = PROC_ENTRY_PERMANENT;
	o.proc_open = stat_open;
	o.proc_read_iter = seq_read_iter;
	o.proc_lseek = seq_lseek;
	o.proc_release = single_release;
	return o;
}();

} // namespace

extern "C" int proc_stat_init(void)
{
	proc_create("stat", 0, nullptr, &stat_proc_ops);
	return 0;
}
fs_initcall(proc_stat_init);
