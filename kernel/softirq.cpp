// Softirqs, tasklets and the hard-interrupt brackets.
//
// Ten per-processor vectors of deferred work run with interrupts enabled but with the
// processor marked as serving a softirq: when the outermost hard interrupt ends, when bottom
// halves are enabled again, or in the processor's ksoftirqd thread when they keep coming.
// Two of the vectors drain the tasklet lists. The preempt count lives here too: this file
// owns its softirq and hard-interrupt fields.
#define pr_fmt(fmt) "softirq: " fmt
#include <asm/irqflags.h>
#include <asm/stacktrace.h>
#include "kernel/softirq.h"
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/panic.h>
#include <orvex/cpuhotplug.h>
#include <orvex/hardirq.h>
#include <orvex/init.h>
#include <orvex/interrupt.h>
#include <orvex/jiffies.h>
#include <orvex/kernel_stat.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/smpboot.h>

__BEGIN_DECLS
// Services of other subsystems: the tickless idle layer, interrupt threading, RCU's
// quiescent states and the bottom-half work-queue pools.
void tick_irq_enter(void);
void tick_nohz_irq_exit(void);
bool force_irqthreads(void);
void rcu_softirq_qs(void);
void workqueue_softirq_action(bool highpri);
void workqueue_softirq_dead(unsigned int cpu);
void ct_irq_enter(void);
void ct_irq_exit(void);
void wake_up_var(void *var);
__END_DECLS

extern "C" {

const char *const softirq_to_name[NR_SOFTIRQS] = {
	"HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU",
};

struct softirq_action softirq_vec[NR_SOFTIRQS];
DEFINE_PER_CPU(struct kernel_stat, kstat);
DEFINE_PER_CPU(struct task_struct *, ksoftirqd);
DEFINE_PER_CPU(struct tasklet_head, tasklet_vec);
DEFINE_PER_CPU(struct tasklet_head, tasklet_hi_vec);

} // extern "C"

namespace {

// The task flag of allocations for memory reclaim (kept with the memory manager's flags).
constexpr unsigned int PF_MEMALLOC = 0x00000800;

// Passes of one handle_softirqs call before the rest goes to ksoftirqd.
constexpr int MAX_SOFTIRQ_RESTART = 10;
// Two milliseconds, rounded up to whole ticks.
constexpr unsigned long MAX_SOFTIRQ_TIME = (2 * HZ + 999) / 1000;

void wakeup_softirqd(void)
{
	struct task_struct *tsk = this_cpu_read(ksoftirqd);

	if (tsk)
		wake_up_process(tsk);
}

// Puts back the count a handler found, keeping the folded need-reschedule bit.
void preempt_count_restore(unsigned int expected)
{
	int old = this_cpu_read(pcpu_hot.preempt_count);
	int nval;

	do {
		nval = (int)(((unsigned int)old & PREEMPT_NEED_RESCHED) | expected);
	} while (!this_cpu_try_cmpxchg(pcpu_hot.preempt_count, &old, nval));
}

void tasklet_list_init(struct tasklet_head *list)
{
	list->head = nullptr;
	list->tail = &list->head;
}

void tasklet_list_append(struct tasklet_head *list, struct tasklet_struct *t)
{
	t->next = nullptr;
	*list->tail = t;
	list->tail = &t->next;
}

void __tasklet_schedule_common(struct tasklet_struct *t, struct tasklet_head &list, unsigned int nr)
{
	unsigned long flags;

	local_irq_save(flags);
	tasklet_list_append(this_cpu_ptr(&list), t);
	raise_softirq_irqoff(nr);
	local_irq_restore(flags);
}

void tasklet_action_common(struct tasklet_head &list_var, unsigned int nr)
{
	struct tasklet_head *tl = this_cpu_ptr(&list_var);
	struct tasklet_struct *list;

	local_irq_disable();
	list = tl->head;
	tasklet_list_init(tl);
	local_irq_enable();

	while (list) {
		struct tasklet_struct *t = list;
		list = list->next;

		if (!test_and_set_bit(TASKLET_STATE_RUN, &t->state)) {
			if (!atomic_read(&t->count)) {
				if (tasklet_clear_sched(t)) {
					if (t->use_callback)
						t->callback(t);
					else
						t->func(t->data);
				}
				tasklet_unlock(t);
				continue;
			}
			tasklet_unlock(t);
		}
		// Running on another processor, or disabled: try again on the next pass.
		local_irq_disable();
		tasklet_list_append(tl, t);
		__raise_softirq_irqoff(nr);
		local_irq_enable();
	}
}

void tasklet_action(void)
{
	workqueue_softirq_action(false);
	tasklet_action_common(tasklet_vec, TASKLET_SOFTIRQ);
}

void tasklet_hi_action(void)
{
	workqueue_softirq_action(true);
	tasklet_action_common(tasklet_hi_vec, HI_SOFTIRQ);
}

int ksoftirqd_should_run(unsigned int)
{
	return local_softirq_pending();
}

void handle_softirqs(bool ksirqd);

void run_ksoftirqd(unsigned int)
{
	local_irq_disable();
	if (local_softirq_pending()) {
		handle_softirqs(true);
		local_irq_enable();
		cond_resched();
		return;
	}
	local_irq_enable();
}

struct smp_hotplug_thread softirq_threads = {
	.store = &ksoftirqd,
	.list = {},
	.thread_should_run = ksoftirqd_should_run,
	.thread_fn = run_ksoftirqd,
	.create = nullptr,
	.setup = nullptr,
	.cleanup = nullptr,
	.park = nullptr,
	.unpark = nullptr,
	.selfparking = false,
	.thread_comm = "ksoftirqd/%u",
};

// Runs the pending vectors, entered and left with interrupts disabled.
void handle_softirqs(bool ksirqd)
{
	unsigned long end = jiffies + MAX_SOFTIRQ_TIME;
	struct task_struct *tsk = get_current();
	unsigned int old_flags = tsk->flags;
	int max_restart = MAX_SOFTIRQ_RESTART;
	u32 pending;

	// A handler's allocations are not the interrupted task's reclaim.
	tsk->flags &= ~PF_MEMALLOC;
	pending = local_softirq_pending();
	__preempt_count_add(SOFTIRQ_OFFSET);

	for (;;) {
		set_softirq_pending(0);
		local_irq_enable();

		while (pending) {
			unsigned int nr = (unsigned int)__builtin_ctz(pending);
			struct softirq_action *h = &softirq_vec[nr];
			unsigned int prev_count = __preempt_count();

			pending &= pending - 1;
			this_cpu_inc(kstat.softirqs[nr]);
			h->action();
			if (unlikely(prev_count != __preempt_count())) {
				pr_err("huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n",
				       nr, softirq_to_name[nr], (void *)h->action, prev_count,
				       __preempt_count());
				preempt_count_restore(prev_count);
			}
		}

		if (ksirqd)
			rcu_softirq_qs();

		local_irq_disable();
		pending = local_softirq_pending();
		if (!pending)
			break;
		if (time_before(jiffies, end) && !need_resched() && --max_restart)
			continue;
		wakeup_softirqd();
		break;
	}

	__preempt_count_sub(SOFTIRQ_OFFSET);
	WARN_ON_ONCE(in_interrupt());
	tsk->flags = (tsk->flags & ~PF_MEMALLOC) | (old_flags & PF_MEMALLOC);
}

// Runs __do_softirq on this processor's interrupt stack, or on the current one while the
// processor has none.
void do_softirq_own_stack(void)
{
	void *stack = this_cpu_read(hardirq_stack_ptr);

	if (!stack || this_cpu_read(pcpu_hot.hardirq_stack_inuse)) {
		__do_softirq();
		return;
	}
	this_cpu_write(pcpu_hot.hardirq_stack_inuse, true);
	// The callee keeps rbx, which holds the task stack pointer across the call.
	__asm__ __volatile__("movq %%rsp, %%rbx\n\t"
			     "movq %[stack], %%rsp\n\t"
			     "call __do_softirq\n\t"
			     "movq %%rbx, %%rsp"
			     : [stack] "+r"(stack)
			     :
			     : "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11",
			       "cc", "memory");
	this_cpu_write(pcpu_hot.hardirq_stack_inuse, false);
}

void invoke_softirq(void)
{
	if (force_irqthreads() && this_cpu_read(ksoftirqd)) {
		wakeup_softirqd();
		return;
	}
	handle_softirqs(false);
}

void __irq_exit_rcu(void)
{
	local_irq_disable();
	__preempt_count_sub(HARDIRQ_OFFSET);
	if (!in_interrupt() && local_softirq_pending())
		invoke_softirq();
	if (idle_cpu(raw_smp_processor_id()) && !need_resched() && !in_hardirq())
		tick_nohz_irq_exit();
}

} // namespace

void tasklet_takeover_list(struct tasklet_head *dead, struct tasklet_head *own, unsigned int nr)
{
	// Whole, in order, behind this processor's own.
	if (&dead->head != dead->tail) {
		*own->tail = dead->head;
		own->tail = dead->tail;
		tasklet_list_init(dead);
	}
	raise_softirq_irqoff(nr);
}

extern "C" {

int preempt_count(void)
{
	return (int)__preempt_count();
}

void preempt_count_set(int pc)
{
	preempt_count_restore((unsigned int)pc & ~PREEMPT_NEED_RESCHED);
}

void open_softirq(int nr, void (*action)(void))
{
	softirq_vec[nr].action = action;
}

void __raise_softirq_irqoff(unsigned int nr)
{
	set_softirq_pending(local_softirq_pending() | (u16)(1U << nr));
}

void raise_softirq_irqoff(unsigned int nr)
{
	__raise_softirq_irqoff(nr);
	// In an interrupt or with bottom halves off the vector runs when that ends; in task
	// context only the thread can run it soon.
	if (!in_interrupt())
		wakeup_softirqd();
}

void raise_softirq(unsigned int nr)
{
	unsigned long flags;

	local_irq_save(flags);
	raise_softirq_irqoff(nr);
	local_irq_restore(flags);
}

void __local_bh_disable_ip(unsigned long, unsigned int cnt)
{
	__preempt_count_add(cnt);
	barrier();
}

void __local_bh_enable_ip(unsigned long, unsigned int cnt)
{
	WARN_ON_ONCE(in_hardirq());
	// Preemption stays off while the pending vectors run.
	__preempt_count_sub(cnt - 1);
	if (unlikely(!in_interrupt() && local_softirq_pending()))
		do_softirq();
	__preempt_count_sub(1);
}

void _local_bh_enable(void)
{
	WARN_ON_ONCE(in_hardirq());
	__preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
}

void do_softirq(void)
{
	unsigned long flags;

	if (in_interrupt())
		return;
	local_irq_save(flags);
	if (local_softirq_pending())
		do_softirq_own_stack();
	local_irq_restore(flags);
}

void __do_softirq(void)
{
	handle_softirqs(false);
}

void irq_enter_rcu(void)
{
	__preempt_count_add(HARDIRQ_OFFSET);
	// The first level of an interrupt that woke the processor from tickless idle.
	if (is_idle_task(get_current()) && irq_count() == HARDIRQ_OFFSET)
		tick_irq_enter();
}

void irq_enter(void)
{
	ct_irq_enter();
	irq_enter_rcu();
}

void irq_exit_rcu(void)
{
	__irq_exit_rcu();
}

void irq_exit(void)
{
	__irq_exit_rcu();
	ct_irq_exit();
}

void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
	t->next = nullptr;
	t->state = 0;
	atomic_set(&t->count, 0);
	t->func = func;
	t->use_callback = false;
	t->data = data;
}

void tasklet_setup(struct tasklet_struct *t, void (*callback)(struct tasklet_struct *))
{
	t->next = nullptr;
	t->state = 0;
	atomic_set(&t->count, 0);
	t->callback = callback;
	t->use_callback = true;
	t->data = 0;
}

void __tasklet_schedule(struct tasklet_struct *t)
{
	__tasklet_schedule_common(t, tasklet_vec, TASKLET_SOFTIRQ);
}

void __tasklet_hi_schedule(struct tasklet_struct *t)
{
	__tasklet_schedule_common(t, tasklet_hi_vec, HI_SOFTIRQ);
}

bool tasklet_clear_sched(struct tasklet_struct *t)
{
	if (test_and_clear_bit(TASKLET_STATE_SCHED, &t->state)) {
		wake_up_var(&t->state);
		return true;
	}
	WARN_ONCE(1, "tasklet SCHED state not set: %s %pS\n", t->use_callback ? "callback" : "func",
		  t->use_callback ? (void *)t->callback : (void *)t->func);
	return false;
}

void tasklet_unlock(struct tasklet_struct *t)
{
	smp_mb__before_atomic();
	clear_bit(TASKLET_STATE_RUN, &t->state);
	smp_mb__after_atomic();
	wake_up_var(&t->state);
}

void tasklet_unlock_spin_wait(struct tasklet_struct *t)
{
	while (test_bit(TASKLET_STATE_RUN, &t->state))
		cpu_relax();
}

// Sleeps until the bit is clear; the waker is the tasklet_unlock or tasklet_clear_sched
// that clears it.
static void tasklet_wait_bit_clear(struct tasklet_struct *t, int bit)
{
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!test_bit(bit, &t->state))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

void tasklet_unlock_wait(struct tasklet_struct *t)
{
	if (test_bit(TASKLET_STATE_RUN, &t->state))
		tasklet_wait_bit_clear(t, TASKLET_STATE_RUN);
}

void tasklet_kill(struct tasklet_struct *t)
{
	if (in_interrupt()) {
		pr_notice("Attempt to kill tasklet from interrupt\n");
		// No sleeping here, and a wait could be for a run only this processor can make:
		// only an idle tasklet is dealt with.
		if (t->state & ((1UL << TASKLET_STATE_SCHED) | (1UL << TASKLET_STATE_RUN)))
			return;
	}
	while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		tasklet_wait_bit_clear(t, TASKLET_STATE_SCHED);
	tasklet_unlock_wait(t);
	tasklet_clear_sched(t);
}

int takeover_tasklets(unsigned int cpu)
{
	workqueue_softirq_dead(cpu);

	local_irq_disable();
	tasklet_takeover_list(per_cpu_ptr(&tasklet_vec, cpu), this_cpu_ptr(&tasklet_vec), TASKLET_SOFTIRQ);
	tasklet_takeover_list(per_cpu_ptr(&tasklet_hi_vec, cpu), this_cpu_ptr(&tasklet_hi_vec),
			      HI_SOFTIRQ);
	local_irq_enable();
	return 0;
}

int __init spawn_ksoftirqd(void)
{
	cpuhp_setup_state_nocalls(CPUHP_SOFTIRQ_DEAD, "softirq:dead", nullptr, takeover_tasklets);
	BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
	return 0;
}
early_initcall(spawn_ksoftirqd);

void softirq_init(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		tasklet_list_init(per_cpu_ptr(&tasklet_vec, cpu));
		tasklet_list_init(per_cpu_ptr(&tasklet_hi_vec, cpu));
	}
	open_softirq(TASKLET_SOFTIRQ, tasklet_action);
	open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

} // extern "C"
