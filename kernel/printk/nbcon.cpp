// Non-blocking consoles: the parts the legacy printing path relies on, the default
// ownership priority of the current context and a console's printing position.
#define pr_fmt(fmt) "printk: " fmt
#include "kernel/printk/internal.h"
#include <orvex/config.h>
#include <orvex/kernel.h>

extern "C" {

// Emergency sections nested on each processor; global until per-CPU data is ready.
unsigned int nbcon_pcpu_emergency_nesting[NR_CPUS];
unsigned int early_nbcon_pcpu_emergency_nesting;

unsigned int *nbcon_get_cpu_emergency_nesting(void)
{
	if (!printk_percpu_data_ready())
		return &early_nbcon_pcpu_emergency_nesting;
	return &nbcon_pcpu_emergency_nesting[printk_cpu_id()];
}

void nbcon_cpu_emergency_enter(void)
{
	(*nbcon_get_cpu_emergency_nesting())++;
}

void nbcon_cpu_emergency_exit(void)
{
	unsigned int *nesting = nbcon_get_cpu_emergency_nesting();

	if (!WARN_ON_ONCE(*nesting == 0))
		(*nesting)--;
}

enum nbcon_prio nbcon_get_default_prio(void)
{
	if (this_cpu_in_panic())
		return NBCON_PRIO_PANIC;
	if (*nbcon_get_cpu_emergency_nesting())
		return NBCON_PRIO_EMERGENCY;
	return NBCON_PRIO_NORMAL;
}

u64 nbcon_seq_read(struct console *con)
{
	return (u64)__atomic_load_n(&con->nbcon_seq, __ATOMIC_RELAXED);
}

void nbcon_seq_force(struct console *con, u64 seq)
{
	u64 valid_seq = prb_first_valid_seq(prb);

	__atomic_store_n(&con->nbcon_seq, (long)max(seq, valid_seq), __ATOMIC_RELAXED);
}

} // extern "C"
