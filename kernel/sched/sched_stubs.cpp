// Stubs standing in until the scheduler is built. There is one flow of execution, on the
// boot stack: the first schedule runs the thread that user_mode_thread recorded (see the
// task stubs), the idle loop only halts, and a completion can be waited for only when it
// has already been completed.
#include <orvex/panic.h>
#include <orvex/start_kernel.h>
#include <orvex/types.h>

struct task_struct;

void run_deferred_boot_thread();

extern "C" {

void sched_init(void) {}
// The idle loop does not poll.
int cpu_idle_force_poll;
void housekeeping_init(void) {}
void sched_clock_init(void) {}
void sched_init_smp(void) {}
void set_task_boot_affinity(struct task_struct *) {}
// No idle processor polls its need-reschedule flag: a call IPI is always wanted.
bool call_function_single_prep_ipi(int) { return true; }
// No remote wake-up is ever queued on the call queue.
void sched_ttwu_pending(void *) {}
void wake_up_if_idle(int) {}
// No stopper task runs: nothing to register.
void sched_set_stop_task(int, struct task_struct *) {}

void schedule_preempt_disabled(void) { run_deferred_boot_thread(); }

[[noreturn]] void cpu_startup_entry(int)
{
	for (;;)
		__asm__ __volatile__("hlt" : : : "memory");
}

void complete(struct completion *x)
{
	if (x->done != UINT_MAX)
		x->done++;
}

void wait_for_completion(struct completion *x)
{
	if (!x->done)
		panic("%s: nothing can complete it before the scheduler exists", __func__);
	if (x->done != UINT_MAX)
		x->done--;
}

} // extern "C"
