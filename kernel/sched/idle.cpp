// The idle loop and the idle class: what a processor runs when nothing else is runnable.
#include "kernel/sched/balance_trigger.h"
#include "kernel/sched/sched.h"
#include <asm/pcpu_hot.h>
#include <orvex/preempt.h>
#include <asm/process.h>
#include <asm/processor.h>
#include <orvex/context_tracking.h>
#include <orvex/cpuhotplug.h>
#include <orvex/printk.h>
#include <asm/stacktrace.h>

struct cpuidle_driver;
struct cpuidle_device;

extern "C" {
extern char __cpuidle_text_start[], __cpuidle_text_end[];
struct cpuidle_device *cpuidle_get_device(void);
struct cpuidle_driver *cpuidle_get_cpu_driver(struct cpuidle_device *dev);
bool cpuidle_not_available(struct cpuidle_driver *drv, struct cpuidle_device *dev);
void cpuhp_online_idle(enum cpuhp_state state);
void cpuhp_report_idle_dead(void);
void tick_nohz_idle_enter(void);
void tick_nohz_idle_exit(void);
void tick_nohz_idle_stop_tick(void);
void tick_nohz_idle_restart_tick(void);
int tick_check_broadcast_expired(void);
}

#define __cpuidle noinline __section(".cpuidle.text")

namespace {

inline void __current_set_polling(void) { set_tsk_thread_flag(get_current(), TIF_POLLING_NRFLAG); }
inline void __current_clr_polling(void) { clear_tsk_thread_flag(get_current(), TIF_POLLING_NRFLAG); }

// Clears the polling bit, then looks at need-resched again: a waker that saw the bit set
// sent no interrupt, so its request must be noticed here.
inline bool current_clr_polling_and_test(void)
{
	__current_clr_polling();
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return need_resched();
}

inline void current_clr_polling(void)
{
	__current_clr_polling();
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

inline void preempt_fold_need_resched(void)
{
	if (need_resched())
		set_preempt_need_resched();
}

// Spins until need-resched while polling is forced.
void __cpuidle cpu_idle_poll(void)
{
	ct_idle_enter();
	local_irq_enable();
	while (!need_resched() && READ_ONCE(cpu_idle_force_poll))
		cpu_relax();
	local_irq_disable();
	ct_idle_exit();
	local_irq_enable();
}

void cpuidle_idle_call(void)
{
	struct cpuidle_device *dev = cpuidle_get_device();
	struct cpuidle_driver *drv = cpuidle_get_cpu_driver(dev);

	if (need_resched()) {
		local_irq_enable();
		return;
	}
	// No idle governor: stop the tick for as long as nothing needs it, then halt.
	if (cpuidle_not_available(drv, dev)) {
		tick_nohz_idle_stop_tick();
		default_idle_call();
	}
	__current_set_polling();
	if (WARN_ON_ONCE(irqs_disabled()))
		local_irq_enable();
}

} // namespace

extern "C" {

int cpu_idle_force_poll;

void cpu_idle_poll_ctrl(bool enable)
{
	if (enable) {
		cpu_idle_force_poll++;
	} else {
		cpu_idle_force_poll--;
		WARN_ON_ONCE(cpu_idle_force_poll < 0);
	}
}

// Halts until an interrupt; interrupts are enabled on return.
void __cpuidle default_idle_call(void)
{
	if (!current_clr_polling_and_test()) {
		ct_idle_enter();
		arch_cpu_idle();
		ct_idle_exit();
	}
	local_irq_enable();
}

bool cpu_in_idle(unsigned long pc)
{
	return pc >= (unsigned long)__cpuidle_text_start && pc < (unsigned long)__cpuidle_text_end;
}

void arch_cpu_idle_prepare(void) {}
void arch_cpu_idle_exit(void) {}

void do_idle(void)
{
	int cpu = smp_processor_id();

	// Blocked load of the tickless idle processors, when a newly idle pass asked for it.
	nohz_run_idle_balance(cpu);
	__current_set_polling();
	tick_nohz_idle_enter();
	while (!need_resched()) {
		__asm__ __volatile__("lfence" ::: "memory");
		local_irq_disable();
		if (!cpu_online((unsigned int)cpu)) {
			cpuhp_report_idle_dead();
			arch_cpu_idle_dead();
		}
		arch_cpu_idle_enter();
		if (cpu_idle_force_poll || tick_check_broadcast_expired()) {
			tick_nohz_idle_restart_tick();
			cpu_idle_poll();
		} else {
			cpuidle_idle_call();
		}
		arch_cpu_idle_exit();
	}
	preempt_fold_need_resched();
	tick_nohz_idle_exit();
	current_clr_polling();
	flush_smp_call_function_queue();
	schedule_idle();
}

[[noreturn]] void cpu_startup_entry(int state)
{
	get_current()->flags |= PF_IDLE;
	arch_cpu_idle_prepare();
	cpuhp_online_idle((enum cpuhp_state)state);
	for (;;)
		do_idle();
}

// The idle class: one task per processor, never queued, picked when nothing else runs.

bool dequeue_task_idle(struct rq *rq, struct task_struct *, int)
{
	raw_spin_rq_unlock(rq);
	local_irq_enable();
	printk(KERN_ERR "bad: scheduling from the idle thread!\n");
	dump_stack();
	local_irq_disable();
	raw_spin_rq_lock(rq);
	return true;
}

void wakeup_preempt_idle(struct rq *rq, struct task_struct *, int) { resched_curr(rq); }

int balance_idle(struct rq *, struct task_struct *, struct rq_flags *)
{
	WARN_ON_ONCE(1);
	return 1;
}

struct task_struct *pick_task_idle(struct rq *rq) { return rq->idle; }

void put_prev_task_idle(struct rq *rq, struct task_struct *, struct task_struct *)
{
	// Idle time is charged to the fair class's deadline server once that exists.
	assert_clock_updated(rq);
}

void set_next_task_idle(struct rq *rq, struct task_struct *next, bool)
{
	// A processor whose siblings all idle too marks its cache domain as having an idle core.
	if (cpumask_weight(cpu_smt_mask(cpu_of(rq))) > 1)
		__update_idle_core(rq);
	if (sched_schedstats)
		rq->sched_goidle++;
	assert_clock_updated(rq);
	next->se.exec_start = rq->clock_task;
}

int select_task_rq_idle(struct task_struct *p, int, int) { return (int)task_cpu(p); }
void task_tick_idle(struct rq *, struct task_struct *, int) {}
void switched_to_idle(struct rq *, struct task_struct *) { BUG(); }
void prio_changed_idle(struct rq *, struct task_struct *, int) { BUG(); }
void update_curr_idle(struct rq *) {}

void sched_idle_set_state(void *idle_state) { WRITE_ONCE(this_rq()->idle_state, idle_state); }

} // extern "C"
