// Cross-CPU function calls: records pushed onto a target CPU's lock-free call queue, with an
// IPI only when that queue was empty; the flush that runs them on the target; the multi-CPU
// form over a mask with an optional condition; the CPU-count limits of the command line and
// the bring-up of the secondary CPUs.
#define pr_fmt(fmt) "smp: " fmt
#include <asm/irqflags.h>
#include <asm/special_insns.h>
#include <orvex/bug.h>
#include <orvex/cmdline.h>
#include <orvex/cpuhotplug.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/init.h>
#include <orvex/interrupt.h>
#include <orvex/irq_work.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/smp.h>
#include <testing/ktest/ktest.h>

extern "C" {
// Services of the platform, the scheduler and CPU hot-plug.
void arch_send_call_function_single_ipi(int cpu);
void arch_send_call_function_ipi_mask(const struct cpumask *mask);
void arch_disable_smp_support(void);
void smp_cpus_done(unsigned int max_cpus);
bool call_function_single_prep_ipi(int cpu);
void sched_ttwu_pending(void *arg);
void wake_up_if_idle(int cpu);
void idle_threads_init(void);
void cpuhp_threads_init(void);
void bringup_nonboot_cpus(unsigned int max_cpus);

unsigned int setup_max_cpus = NR_CPUS;
// How long the boot's bring-up of the secondary processors took, for the benchmarks.
u64 smp_bringup_cycles;
// Every processor id the build supports until the platform has fixed the possible ones;
// setup_nr_cpu_ids then trims it to one past the last possible processor.
unsigned int nr_cpu_ids = NR_CPUS;
}

namespace {

struct call_function_data {
	call_single_data_t *csd; // per CPU: one record for each target
	struct cpumask cpumask;
	struct cpumask cpumask_ipi;
};

DEFINE_PER_CPU_ALIGNED(struct llist_head, call_single_queue);
DEFINE_PER_CPU_ALIGNED(call_single_data_t, csd_data);
DEFINE_PER_CPU_ALIGNED(struct call_function_data, cfd_data);

// Context in which a caller may wait for other CPUs: not NMI, not hard interrupt, not softirq.
constexpr unsigned int NOT_TASK_MASK = 0xff0100;

inline unsigned int csd_flags(const call_single_data_t *csd)
{
	return __atomic_load_n(&csd->node.u_flags, __ATOMIC_ACQUIRE);
}

// A caller in a context that cannot take the call interrupt: a one-time warning, and the
// call goes on. When it also waits, another CPU waiting for it the same way never gets
// through: the test image stops there instead, so that the tests find such callers.
void warn_deadlock_risk(bool cond, bool wait, const char *what)
{
	if (!cond)
		return;
	WARN_ONCE(1, "%s\n", what);
	if (wait && ktest_image)
		panic("cross-CPU call that can deadlock: %s", what);
}

void csd_lock_wait(call_single_data_t *csd)
{
	while (csd_flags(csd) & CSD_FLAG_LOCK)
		cpu_relax();
}

void csd_lock(call_single_data_t *csd)
{
	csd_lock_wait(csd);
	csd->node.u_flags |= CSD_FLAG_LOCK;
}

void csd_unlock(call_single_data_t *csd)
{
	WARN_ON_ONCE(!(csd_flags(csd) & CSD_FLAG_LOCK));
	__atomic_store_n(&csd->node.u_flags, 0U, __ATOMIC_RELEASE);
}

void send_call_function_single_ipi(int cpu)
{
	if (call_function_single_prep_ipi(cpu))
		arch_send_call_function_single_ipi(cpu);
}

bool cpu_valid_online(int cpu)
{
	return cpu >= 0 && (unsigned int)cpu < nr_cpu_ids && cpu_online(cpu);
}

void irq_save_call(smp_call_func_t func, void *info)
{
	unsigned long flags;
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
}

void __flush_smp_call_function_queue(bool warn_cpu_offline)
{
	static bool warned;
	struct llist_head *head = this_cpu_ptr(&call_single_queue);
	struct llist_node *entry = llist_del_all(head);
	entry = llist_reverse_order(entry);

	if (warn_cpu_offline && !cpu_online(smp_processor_id()) && entry && !warned) {
		warned = true;
		WARN(1, "IPI on offline CPU %d\n", smp_processor_id());
		for (struct llist_node *n = entry; n; n = n->next) {
			auto *csd = container_of(n, call_single_data_t, node.llist);
			unsigned int type = csd->node.u_flags & CSD_FLAG_TYPE_MASK;
			if (type == CSD_TYPE_ASYNC || type == CSD_TYPE_SYNC || type == CSD_TYPE_IRQ_WORK)
				pr_warn("IPI callback %pS sent to offline CPU\n", (void *)csd->func);
			else if (type == CSD_TYPE_TTWU)
				pr_warn("IPI task-wakeup sent to offline CPU\n");
			else
				pr_warn("IPI callback, unknown type %d, sent to offline CPU\n", type);
		}
	}

	// Waiting senders first: SYNC records, unlocked after their function returned.
	struct llist_node **prev = &entry;
	for (struct llist_node *n = entry; n;) {
		struct llist_node *next = n->next;
		auto *csd = container_of(n, call_single_data_t, node.llist);
		if ((csd->node.u_flags & CSD_FLAG_TYPE_MASK) == CSD_TYPE_SYNC) {
			*prev = next;
			csd->func(csd->info);
			csd_unlock(csd);
		} else {
			prev = &n->next;
		}
		n = next;
	}

	prev = &entry;
	for (struct llist_node *n = entry; n;) {
		struct llist_node *next = n->next;
		auto *csd = container_of(n, call_single_data_t, node.llist);
		unsigned int type = csd->node.u_flags & CSD_FLAG_TYPE_MASK;
		if (type == CSD_TYPE_ASYNC) {
			*prev = next;
			smp_call_func_t func = csd->func;
			void *info = csd->info;
			csd_unlock(csd);
			func(info);
		} else if (type == CSD_TYPE_IRQ_WORK) {
			*prev = next;
			irq_work_single(container_of(n, struct irq_work, node.llist));
		} else {
			prev = &n->next;
		}
		n = next;
	}
	if (entry)
		sched_ttwu_pending(entry);
}

void smp_call_function_many_cond(const struct cpumask *mask, smp_call_func_t func, void *info,
				 unsigned int scf_flags, smp_cond_func_t cond_func)
{
	int this_cpu = smp_processor_id();
	bool wait = scf_flags & 1;
	bool run_local = (scf_flags & 2) && cpumask_test_cpu(this_cpu, mask);
	bool run_remote = false;
	unsigned int cpu;

	warn_deadlock_risk(__preempt_count() & NOT_TASK_MASK, wait, "smp: multi-CPU call from interrupt context");

	unsigned int first = cpumask_first_and(mask, cpu_online_mask);
	if ((int)first == this_cpu)
		first = cpumask_next_and(first, mask, cpu_online_mask);
	run_remote = first < nr_cpu_ids;

	struct call_function_data *cfd = this_cpu_ptr(&cfd_data);
	if (run_remote) {
		int nr_cpus = 0, last_cpu = -1;
		cpumask_and(&cfd->cpumask, mask, cpu_online_mask);
		__cpumask_clear_cpu(this_cpu, &cfd->cpumask);
		cpumask_clear(&cfd->cpumask_ipi);
		for_each_cpu(cpu, &cfd->cpumask) {
			if (cond_func && !cond_func(cpu, info)) {
				__cpumask_clear_cpu(cpu, &cfd->cpumask);
				continue;
			}
			call_single_data_t *csd = per_cpu_ptr(cfd->csd, cpu);
			csd_lock(csd);
			if (wait)
				csd->node.u_flags |= CSD_TYPE_SYNC;
			csd->func = func;
			csd->info = info;
			if (llist_add(&csd->node.llist, per_cpu_ptr(&call_single_queue, cpu))) {
				__cpumask_set_cpu(cpu, &cfd->cpumask_ipi);
				nr_cpus++;
				last_cpu = cpu;
			}
		}
		if (nr_cpus == 1)
			send_call_function_single_ipi(last_cpu);
		else if (nr_cpus > 1)
			arch_send_call_function_ipi_mask(&cfd->cpumask_ipi);
	}

	if (run_local && (!cond_func || cond_func(this_cpu, info)))
		irq_save_call(func, info);

	if (run_remote && wait) {
		for_each_cpu(cpu, &cfd->cpumask)
			csd_lock_wait(per_cpu_ptr(cfd->csd, cpu));
	}
}

void do_nothing(void *) {}

int nosmp(char *)
{
	setup_max_cpus = 0;
	arch_disable_smp_support();
	return 0;
}
early_param("nosmp", nosmp);

int maxcpus(char *str)
{
	int n;
	if (str && get_option(&str, &n))
		setup_max_cpus = n;
	if (setup_max_cpus == 0)
		arch_disable_smp_support();
	return 0;
}
early_param("maxcpus", maxcpus);

int nrcpus(char *str)
{
	int nr;
	if (str && get_option(&str, &nr) && nr > 0 && (unsigned int)nr < nr_cpu_ids)
		nr_cpu_ids = nr;
	return 0;
}
early_param("nr_cpus", nrcpus);

} // namespace

extern "C" {

void __smp_call_single_queue(int cpu, struct llist_node *node)
{
	if (llist_add(node, per_cpu_ptr(&call_single_queue, cpu)))
		send_call_function_single_ipi(cpu);
}

int generic_exec_single(int cpu, call_single_data_t *csd)
{
	if (cpu == smp_processor_id()) {
		smp_call_func_t func = csd->func;
		void *info = csd->info;
		csd_unlock(csd);
		irq_save_call(func, info);
		return 0;
	}
	if (!cpu_valid_online(cpu)) {
		csd_unlock(csd);
		return -ENXIO;
	}
	__smp_call_single_queue(cpu, &csd->node.llist);
	return 0;
}

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
	call_single_data_t csd_stack = CSD_INIT(nullptr, nullptr);
	call_single_data_t *csd = &csd_stack;

	warn_deadlock_risk(cpu_online(smp_processor_id()) && irqs_disabled() && !oops_in_progress, wait,
			   "smp: call with interrupts disabled");
	warn_deadlock_risk(__preempt_count() & NOT_TASK_MASK, wait, "smp: call from interrupt context");

	if (wait) {
		csd->node.u_flags = CSD_FLAG_LOCK | CSD_TYPE_SYNC;
	} else {
		csd = this_cpu_ptr(&csd_data);
		csd_lock(csd);
	}
	csd->func = func;
	csd->info = info;
	int err = generic_exec_single(cpu, csd);
	if (wait && !err)
		csd_lock_wait(csd);
	return err;
}

int smp_call_function_single_async(int cpu, call_single_data_t *csd)
{
	if (csd_flags(csd) & CSD_FLAG_LOCK)
		return -EBUSY;
	csd->node.u_flags = CSD_FLAG_LOCK;
	return generic_exec_single(cpu, csd);
}

int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait)
{
	int cpu = smp_processor_id();
	if (!cpumask_test_cpu(cpu, mask))
		cpu = cpumask_first_and(mask, cpu_online_mask);
	return smp_call_function_single(cpu, func, info, wait);
}

void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
	smp_call_function_many_cond(mask, func, info, wait ? 1 : 0, nullptr);
}

void smp_call_function(smp_call_func_t func, void *info, int wait)
{
	smp_call_function_many(cpu_online_mask, func, info, wait);
}

void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait,
			   const struct cpumask *mask)
{
	smp_call_function_many_cond(mask, func, info, (wait ? 1 : 0) | 2, cond_func);
}

void on_each_cpu(smp_call_func_t func, void *info, int wait)
{
	on_each_cpu_cond_mask(nullptr, func, info, wait, cpu_online_mask);
}

void kick_all_cpus_sync(void)
{
	smp_mb();
	smp_call_function(do_nothing, nullptr, 1);
}

void wake_up_all_idle_cpus(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if ((int)cpu != smp_processor_id() && cpu_online(cpu))
			wake_up_if_idle(cpu);
	}
}

void generic_smp_call_function_single_interrupt(void) { __flush_smp_call_function_queue(true); }

void flush_smp_call_function_queue(void)
{
	if (llist_empty(this_cpu_ptr(&call_single_queue)))
		return;
	unsigned long flags;
	local_irq_save(flags);
	__flush_smp_call_function_queue(true);
	if (local_softirq_pending())
		do_softirq();
	local_irq_restore(flags);
}

int smpcfd_prepare_cpu(unsigned int cpu)
{
	struct call_function_data *cfd = per_cpu_ptr(&cfd_data, cpu);
	cpumask_clear(&cfd->cpumask);
	cpumask_clear(&cfd->cpumask_ipi);
	cfd->csd = static_cast<call_single_data_t *>(
		__alloc_percpu_gfp(sizeof(call_single_data_t), sizeof(call_single_data_t), GFP_KERNEL));
	return cfd->csd ? 0 : -ENOMEM;
}

int smpcfd_dead_cpu(unsigned int cpu)
{
	struct call_function_data *cfd = per_cpu_ptr(&cfd_data, cpu);
	free_percpu(cfd->csd);
	cfd->csd = nullptr;
	return 0;
}

int smpcfd_dying_cpu(unsigned int)
{
	__flush_smp_call_function_queue(false);
	irq_work_run();
	return 0;
}

void call_function_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		init_llist_head(per_cpu_ptr(&call_single_queue, cpu));
	smpcfd_prepare_cpu(smp_processor_id());
}

void setup_nr_cpu_ids(void)
{
	nr_cpu_ids = find_last_bit(cpumask_bits(cpu_possible_mask), NR_CPUS) + 1;
}

void smp_init(void)
{
	idle_threads_init();
	cpuhp_threads_init();
	pr_info("Bringing up secondary CPUs ...\n");
	u64 start = ktest_cycles();
	bringup_nonboot_cpus(setup_max_cpus);
	smp_bringup_cycles = ktest_cycles() - start;
	unsigned int num_cpus = num_online_cpus();
	pr_info("Brought up %d node%s, %d CPU%s\n", 1, "", num_cpus, num_cpus > 1 ? "s" : "");
	smp_cpus_done(setup_max_cpus);
}

} // extern "C"
