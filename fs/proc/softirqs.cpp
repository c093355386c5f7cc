// /proc/softirqs: each softirq's count per possible processor.
#include "internal.h"
#include <orvex/cpumask.h>
#include <orvex/init.h>
#include <orvex/interrupt.h>
#include <orvex/kernel_stat.h>
#include <orvex/percpu.h>
#include <orvex/seq_file.h>

namespace {

int show_softirqs(struct seq_file *p, void *)
{
	int i, j;

	seq_puts(p, "                    ");
	for_each_possible_cpu(i)
		seq_printf(p, "CPU%-8d", i);
	seq_putc(p, '\n');
	for (i = 0; i < NR_SOFTIRQS; i++) {
		seq_printf(p, "%12s:", softirq_to_name[i]);
		for_each_possible_cpu(j)
			seq_put_decimal_ull_width(p, " ", per_cpu(kstat, j).softirqs[i], 10);
		seq_putc(p, '\n');
	}
	return 0;
}

} // namespace

extern "C" int proc_softirqs_init(void)
{
	pde_make_permanent(proc_create_single("softirqs", 0, nullptr, show_softirqs));
	return 0;
}
fs_initcall(proc_softirqs_init);
