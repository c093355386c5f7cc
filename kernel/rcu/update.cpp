// Update-side services shared by the RCU flavours: the switches that make grace periods
// expedited or normal, the boot-time expediting that ends with the boot, waiting for several
// flavours at once, the completion callback of synchronous waits, the end of an rcuwait, the
// "rcupdate." parameters and the announcement of unusual settings.
#define pr_fmt(fmt) "rcu: " fmt
#define MODULE_PARAM_PREFIX "rcupdate."

#include "kernel/rcu/rcu.h"
#include <orvex/completion.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>
#include <orvex/rcupdate_wait.h>
#include <orvex/rcuwait.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>

extern "C" {

int rcu_expedited;
int rcu_normal;
int rcu_normal_after_boot;
// The boot holds one request until rcu_end_inkernel_boot.
atomic_t rcu_expedited_nesting = ATOMIC_INIT(1);
bool rcu_boot_ended;

int rcu_cpu_stall_ftrace_dump;
int rcu_cpu_stall_suppress;
int rcu_cpu_stall_timeout = RCU_CPU_STALL_TIMEOUT_DEFAULT;
int rcu_exp_cpu_stall_timeout;
int rcu_cpu_stall_cputime;
bool rcu_exp_stall_task_details;
int rcu_cpu_stall_suppress_at_boot;
int rcu_task_ipi_delay;
int rcu_task_stall_timeout = RCU_TASK_STALL_TIMEOUT_DEFAULT;
int rcu_task_stall_info = 2500;
int rcu_task_stall_info_mult = 3;
int rcu_task_enqueue_lim = -1;
int rcu_task_contend_lim = 100;
int rcu_task_collapse_lim = 10;
int rcu_task_lazy_lim = 32;
int rcu_tasks_trace_lazy_ms = -1;

} // extern "C"

module_param(rcu_expedited, int, 0444);
module_param(rcu_normal, int, 0444);
module_param(rcu_normal_after_boot, int, 0444);
module_param(rcu_cpu_stall_ftrace_dump, int, 0644);
module_param(rcu_cpu_stall_suppress, int, 0644);
module_param(rcu_cpu_stall_timeout, int, 0644);
module_param(rcu_exp_cpu_stall_timeout, int, 0644);
module_param(rcu_cpu_stall_cputime, int, 0644);
module_param(rcu_exp_stall_task_details, bool, 0644);
module_param(rcu_cpu_stall_suppress_at_boot, int, 0444);
module_param(rcu_task_ipi_delay, int, 0644);
module_param(rcu_task_stall_timeout, int, 0644);
module_param(rcu_task_stall_info, int, 0644);
module_param(rcu_task_stall_info_mult, int, 0444);
module_param(rcu_task_enqueue_lim, int, 0444);
module_param(rcu_task_contend_lim, int, 0444);
module_param(rcu_task_collapse_lim, int, 0444);
module_param(rcu_task_lazy_lim, int, 0444);
module_param(rcu_tasks_trace_lazy_ms, int, 0444);

extern "C" {

bool rcu_gp_is_expedited(void)
{
	return READ_ONCE(rcu_expedited) || atomic_read(&rcu_expedited_nesting);
}

// While the scheduler is being set up expedited grace periods stay allowed: they are then
// driven in the caller's context.
bool rcu_gp_is_normal(void)
{
	return READ_ONCE(rcu_normal) && READ_ONCE(rcu_scheduler_active) != RCU_SCHEDULER_INIT;
}

void rcu_expedite_gp(void) { atomic_inc(&rcu_expedited_nesting); }

void rcu_unexpedite_gp(void) { atomic_dec(&rcu_expedited_nesting); }

void rcu_end_inkernel_boot(void)
{
	rcu_unexpedite_gp();
	if (rcu_normal_after_boot)
		WRITE_ONCE(rcu_normal, 1);
	WRITE_ONCE(rcu_boot_ended, true);
}

bool rcu_inkernel_boot_has_ended(void) { return READ_ONCE(rcu_boot_ended); }

// Every callback is queued as urgent: there are no lazy callbacks.
bool rcu_async_should_hurry(void) { return true; }
void rcu_async_hurry(void) {}
void rcu_async_relax(void) {}

unsigned long get_completed_synchronize_rcu(void) { return RCU_POLL_STATE_DONE; }

void wakeme_after_rcu(struct rcu_head *head)
{
	complete(&container_of(head, struct rcu_synchronize, head)->completion);
}

// Entry i is waited for unless it is plain call_rcu under checktiny or a flavour already
// listed before it.
static bool wait_rcu_gp_skip(bool checktiny, int i, call_rcu_func_t *crcu_array)
{
	if (checktiny && crcu_array[i] == call_rcu)
		return true;
	for (int j = 0; j < i; j++)
		if (crcu_array[j] == crcu_array[i])
			return true;
	return false;
}

void __wait_rcu_gp(bool checktiny, unsigned int state, int n, call_rcu_func_t *crcu_array,
		   struct rcu_synchronize *rs_array)
{
	for (int i = 0; i < n; i++) {
		if (wait_rcu_gp_skip(checktiny, i, crcu_array))
			continue;
		init_completion(&rs_array[i].completion);
		crcu_array[i](&rs_array[i].head, wakeme_after_rcu);
	}
	for (int i = 0; i < n; i++) {
		if (wait_rcu_gp_skip(checktiny, i, crcu_array))
			continue;
		wait_for_completion_state(&rs_array[i].completion, state);
	}
}

int rcuwait_wake_up(struct rcuwait *w)
{
	// Pairs with the waiter's barrier between recording itself and testing its condition.
	smp_mb();
	rcu_read_guard guard;
	struct task_struct *task = READ_ONCE(w->task);
	return task ? wake_up_process(task) : 0;
}

void finish_rcuwait(struct rcuwait *w)
{
	__atomic_store_n(&w->task, (struct task_struct *)nullptr, __ATOMIC_RELEASE);
	__set_current_state(TASK_RUNNING);
}

void do_trace_rcu_torture_read(const char *, struct rcu_head *, unsigned long, unsigned long,
			       unsigned long) {}
void rcu_test_sync_prims(void) {}
void rcu_early_boot_tests(void) {}

int rcu_set_runtime_mode(void)
{
	WRITE_ONCE(rcu_scheduler_active, RCU_SCHEDULER_RUNNING);
	kfree_rcu_scheduler_running();
	return 0;
}
core_initcall(rcu_set_runtime_mode);

void rcupdate_announce_bootup_oddness(void)
{
	if (rcu_normal)
		pr_info("\tNo expedited grace period (rcu_normal).\n");
	else if (rcu_normal_after_boot)
		pr_info("\tNo expedited grace period (rcu_normal_after_boot).\n");
	else if (rcu_expedited)
		pr_info("\tAll grace periods are expedited (rcu_expedited).\n");
	if (rcu_cpu_stall_suppress)
		pr_info("\tRCU CPU stall warnings suppressed (rcu_cpu_stall_suppress).\n");
	if (rcu_cpu_stall_timeout != RCU_CPU_STALL_TIMEOUT_DEFAULT)
		pr_info("\tRCU CPU stall warnings timeout set to %d (rcu_cpu_stall_timeout).\n",
			rcu_cpu_stall_timeout);
	if (rcu_task_stall_timeout != RCU_TASK_STALL_TIMEOUT_DEFAULT)
		pr_info("\tTasks-RCU CPU stall warnings timeout set to %d (rcu_task_stall_timeout).\n",
			rcu_task_stall_timeout);
	int mult = clamp(rcu_task_stall_info_mult, 1, 10);
	if (mult != rcu_task_stall_info_mult) {
		pr_info("\tTasks-RCU CPU stall info multiplier clamped to %d (rcu_task_stall_info_mult).\n",
			mult);
		WRITE_ONCE(rcu_task_stall_info_mult, mult);
	}
	pr_info("\tTracing variant of Tasks RCU enabled.\n");
}

} // extern "C"
