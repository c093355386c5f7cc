// The per-interrupt lines of /proc/interrupts: a header of the online processors, then one
// line per interrupt with handlers, then the architecture's own counters.
#include <orvex/cpumask.h>
#include <orvex/irq.h>
#include <orvex/percpu.h>
#include <orvex/seq_file.h>
#include <orvex/spinlock.h>
#include <asm/hw_irq.h>

extern "C" int show_interrupts(struct seq_file *p, void *v)
{
	int i = (int)*(loff_t *)v, j, prec;

	if (i > nr_irqs)
		return 0;
	for (prec = 3, j = 1000; prec < 10 && j <= nr_irqs; ++prec)
		j *= 10;
	if (i == nr_irqs)
		return arch_show_interrupts(p, prec);
	if (i == 0) {
		seq_printf(p, "%*s", prec + 8, "");
		for_each_online_cpu(j)
			seq_printf(p, "CPU%-8d", j);
		seq_putc(p, '\n');
	}

	struct irq_desc *desc = irq_to_desc((unsigned int)i);
	if (!desc)
		return 0;
	raw_spin_irqsave_guard guard(&desc->lock);
	struct irqaction *action = desc->action;
	if (!action)
		return 0;
	seq_printf(p, "%*d: ", prec, i);
	for_each_online_cpu(j)
		seq_printf(p, "%10u ", desc->kstat_irqs ? per_cpu_ptr(desc->kstat_irqs, j)->cnt : 0);
	struct irq_chip *chip = desc->irq_data.chip;
	seq_printf(p, " %8s", chip && chip->name ? chip->name : "-");
	seq_printf(p, " %-8lu", desc->irq_data.hwirq);
	seq_printf(p, "  %s", action->name ? action->name : "");
	for (action = action->next; action; action = action->next)
		seq_printf(p, ", %s", action->name ? action->name : "");
	seq_putc(p, '\n');
	return 0;
}
