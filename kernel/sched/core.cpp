// The scheduler core: run queues and their locking, the queue primitives, rescheduling
// requests, class changes, the schedule path with its switch bracket, the voluntary
// rescheduling points, and start-up. Wake-ups are in wakeup.cpp.
#define pr_fmt(fmt) "sched: " fmt
#include "kernel/sched/sched.h"
#include "kernel/sched/clock.h"
#include "kernel/sched/fair.h"
#include "kernel/sched/loadavg.h"
#include "kernel/sched/pelt.h"
#include <asm/cpufeature.h>
#include <asm/pcpu_hot.h>
#include <asm/processor.h>
#include <asm/stacktrace.h>
#include <asm/switch_to.h>
#include <asm/tlbflush.h>
#include <orvex/bug.h>
#include <orvex/workqueue.h>
#include <orvex/kernel.h>
#include <orvex/mm_struct.h>
#include <orvex/panic.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/sched_clock.h>
#include <orvex/sprintf.h>
#include <orvex/jiffies.h>
#include <orvex/string.h>
#include <orvex/sched/task.h>
#include <orvex/sched/isolation.h>
#include <orvex/mutex.h>
#include <orvex/pid.h>
#include <orvex/sched/signal.h>
#include <orvex/uaccess.h>

extern "C" {
// Scheduling domains and placement.
extern struct mutex sched_domains_mutex;
int sched_init_domains(const struct cpumask *cpu_map);
void rq_attach_root(struct rq *rq, struct root_domain *rd);
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
}

extern "C" {
extern char __sched_text_start[], __sched_text_end[];
void print_modules(void);
bool __fatal_signal_pending(struct task_struct *p);
}

#define __sched __section(".sched.text")

namespace {

constexpr u64 sysctl_sched_migration_cost = 500000;
constexpr unsigned long LOAD_FREQ = 1251; // 5 s and one jiffy at 250 Hz

void do_balance_callbacks(struct rq *rq, struct balance_callback *head)
{
	while (head) {
		struct balance_callback *next = head->next;
		head->next = nullptr;
		head->func(rq);
		head = next;
	}
}

struct balance_callback *__splice_balance_callbacks(struct rq *rq, bool split)
{
	struct balance_callback *head = rq->balance_callback;

	if (!head)
		return nullptr;
	// The sentinel stays installed: the processor keeps pushing until it is active.
	if (split && head == &balance_push_callback)
		return nullptr;
	rq->balance_callback = nullptr;
	return head;
}

void __balance_callbacks(struct rq *rq)
{
	do_balance_callbacks(rq, __splice_balance_callbacks(rq, false));
}


inline void set_tsk_need_resched(struct task_struct *p) { set_tsk_thread_flag(p, TIF_NEED_RESCHED); }
inline void clear_tsk_need_resched(struct task_struct *p)
{
	clear_tsk_thread_flag(p, TIF_NEED_RESCHED);
}

inline void sched_info_dequeue(struct rq *rq, struct task_struct *t)
{
	if (!t->sched_info.last_queued)
		return;
	u64 delta = rq->clock - t->sched_info.last_queued;
	t->sched_info.last_queued = 0;
	t->sched_info.run_delay += delta;
	rq->rq_sched_info.run_delay += delta;
}

inline void sched_info_enqueue(struct rq *rq, struct task_struct *t)
{
	if (!t->sched_info.last_queued)
		t->sched_info.last_queued = rq->clock;
}

// Statistics of the two tasks of a switch.
void sched_info_switch(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	if (prev != rq->idle) {
		rq->rq_cpu_time += rq->clock - prev->sched_info.last_arrival;
		if (READ_ONCE(prev->__state) == TASK_RUNNING)
			sched_info_enqueue(rq, prev);
	}
	if (next != rq->idle && next->sched_info.last_queued) {
		sched_info_dequeue(rq, next);
		next->sched_info.last_arrival = rq->clock;
		next->sched_info.pcount++;
		rq->rq_sched_info.pcount++;
	}
}

} // namespace

extern "C" {

void prepare_task_switch(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	sched_info_switch(rq, prev, next);
	perf_event_task_sched_out(prev, next);
	WRITE_ONCE(next->on_cpu, 1);
}

// The first thing a task does on its stack after a switch: release prev and the lock.
struct rq *finish_task_switch(struct task_struct *prev)
{
	struct rq *rq = this_rq();
	struct mm_struct *mm = rq->prev_mm;
	unsigned int prev_state;

	rq->prev_mm = nullptr;
	prev_state = READ_ONCE(prev->__state);

	if (WARN_ONCE(__preempt_count() != 0, "corrupted preempt_count: %s/%d/0x%x\n",
		      get_current()->comm, get_current()->pid, __preempt_count()))
		preempt_count_set(0);

	perf_event_task_sched_in(prev, get_current());
	// From here a remote wake-up of prev may proceed.
	__atomic_store_n(&prev->on_cpu, 0, __ATOMIC_RELEASE);

	__balance_callbacks(rq);
	raw_spin_rq_unlock(rq);
	local_irq_enable();

	// The lazy reference of the address space a kernel thread ran on, or of an exited
	// task's: it may be the last one.
	if (mm)
		mmdrop(mm);

	if (unlikely(prev_state == TASK_DEAD)) {
		if (prev->sched_class && prev->sched_class->task_dead)
			prev->sched_class->task_dead(prev);
		// The last switch away from a dead task: its stack and the scheduler's reference go.
		put_task_stack(prev);
		put_task_struct_rcu_user(prev);
	}
	return rq;
}

// Switches the address space, registers and stack; returns on next's stack. Kept with the
// scheduling functions: a sleeping task's stack starts here, and its wait channel is the
// first frame outside them.
struct rq *__sched context_switch(struct rq *rq, struct task_struct *prev, struct task_struct *next,
			  struct rq_flags *rf)
{
	prepare_task_switch(rq, prev, next);

	if (!next->mm) {
		enter_lazy_tlb(prev->active_mm, next);
		next->active_mm = prev->active_mm;
		if (prev->mm)
			mmgrab(prev->active_mm);
		else
			prev->active_mm = nullptr;
	} else {
		switch_mm_irqs_off(prev->active_mm, next->mm, next);
		if (!prev->mm) {
			rq->prev_mm = prev->active_mm;
			prev->active_mm = nullptr;
		}
	}
	if (next->mm && !prev->mm)
		__atomic_thread_fence(__ATOMIC_SEQ_CST);

	rq_unpin_lock(rq, rf);
	struct task_struct *last;
	switch_to(prev, next, last);
	__asm__ __volatile__("" ::: "memory");
	return finish_task_switch(last);
}

// The core switch. Interrupts are enabled on entry and on return.
void __sched __schedule(int sched_mode)
{
	bool preempt = sched_mode > SM_NONE;
	struct task_struct *prev, *next;
	unsigned long *switch_count;
	unsigned int prev_state;
	struct rq_flags rf;
	struct rq *rq;

	rq = this_rq();
	prev = rq->curr;

	if (unlikely(__preempt_count() != 0)) {
		__schedule_bug(prev);
		preempt_count_set(0);
	}
	if (sched_schedstats)
		rq->sched_count++;

	local_irq_disable();
	rcu_note_context_switch(preempt);

	raw_spin_rq_lock(rq);
	rq_pin_lock(rq, &rf);
	rq->clock_update_flags <<= 1;
	update_rq_clock(rq);
	rq->clock_update_flags = RQCF_UPDATED;

	switch_count = &prev->nivcsw;
	prev_state = READ_ONCE(prev->__state);
	if (sched_mode == SM_IDLE && !rq->nr_running) {
		next = prev;
		goto picked;
	}
	if (!preempt && prev_state) {
		try_to_block_task(rq, prev, &prev_state);
		switch_count = &prev->nvcsw;
	}

	next = pick_next_task(rq, prev, &rf);
picked:
	clear_tsk_need_resched(prev);
	clear_preempt_need_resched();
	rq->last_seen_need_resched_ns = 0;

	if (likely(prev != next)) {
		rq->nr_switches++;
		WRITE_ONCE(rq->curr, next);
		++*switch_count;
		migrate_disable_switch(rq, prev);
		rq = context_switch(rq, prev, next, &rf);
	} else {
		rq_unpin_lock(rq, &rf);
		__balance_callbacks(rq);
		raw_spin_rq_unlock(rq);
		local_irq_enable();
	}
}

} // extern "C"

namespace {

void sched_submit_work(struct task_struct *tsk)
{
	unsigned int task_flags = tsk->flags;

	WARN_ONCE(READ_ONCE(tsk->__state) & TASK_RTLOCK_WAIT,
		  "current->__state & TASK_RTLOCK_WAIT");
	// io_uring workers are told once those exist.
	if (task_flags & PF_WQ_WORKER)
		wq_worker_sleeping(tsk);
	if (tsk->plug)
		__blk_flush_plug(tsk->plug, true);
}

void sched_update_worker(struct task_struct *tsk)
{
	if (tsk->flags & PF_BLOCK_TS)
		tsk->flags &= ~PF_BLOCK_TS;
	if (tsk->flags & PF_WQ_WORKER)
		wq_worker_running(tsk);
}

void __sched __schedule_loop(int sched_mode)
{
	do {
		__schedule(sched_mode);
	} while (need_resched());
}

} // namespace

extern "C" {

DEFINE_PER_CPU(struct rq, runqueues);
unsigned int sysctl_sched_features = 0x0be5c7df;
const char *const sched_feat_names[__SCHED_FEAT_NR] = {
	"PLACE_LAG",	   "PLACE_DEADLINE_INITIAL", "PLACE_REL_DEADLINE", "RUN_TO_PARITY",
	"PREEMPT_SHORT",   "NEXT_BUDDY",	     "PICK_BUDDY",	   "CACHE_HOT_BUDDY",
	"DELAY_DEQUEUE",   "DELAY_ZERO",	     "WAKEUP_PREEMPTION",  "HRTICK",
	"HRTICK_DL",	   "DOUBLE_TICK",	     "NONTASK_CAPACITY",   "TTWU_QUEUE",
	"SIS_UTIL",	   "WARN_DOUBLE_CLOCK",	     "RT_PUSH_IPI",	   "RT_RUNTIME_SHARE",
	"LB_MIN",	   "ATTACH_AGE_LOAD",	     "WA_IDLE",		   "WA_WEIGHT",
	"WA_BIAS",	   "UTIL_EST",		     "LATENCY_WARN",	   "NI_RANDOM",
};
struct balance_callback balance_push_callback = { nullptr, balance_push };
int scheduler_running;
// Schedule statistics are counted only while this is on (off at boot).
int sched_schedstats;

// Locking.

__no_lock_analysis void raw_spin_rq_lock_nested(struct rq *rq, int) { raw_spin_lock(&rq->__lock); }
bool raw_spin_rq_trylock(struct rq *rq) { return raw_spin_trylock(&rq->__lock); }
__no_lock_analysis void raw_spin_rq_unlock(struct rq *rq) { raw_spin_unlock(&rq->__lock); }

struct rq *__task_rq_lock(struct task_struct *p, struct rq_flags *rf)
{
	for (;;) {
		struct rq *rq = task_rq(p);
		raw_spin_rq_lock(rq);
		if (likely(rq == task_rq(p) && !task_on_rq_migrating(p))) {
			rq_pin_lock(rq, rf);
			return rq;
		}
		raw_spin_rq_unlock(rq);
		while (unlikely(task_on_rq_migrating(p)))
			cpu_relax();
	}
}

__no_lock_analysis struct rq *task_rq_lock(struct task_struct *p, struct rq_flags *rf)
{
	for (;;) {
		raw_spin_lock_irqsave(&p->pi_lock, rf->flags);
		struct rq *rq = task_rq(p);
		raw_spin_rq_lock(rq);
		if (likely(rq == task_rq(p) && !task_on_rq_migrating(p))) {
			rq_pin_lock(rq, rf);
			return rq;
		}
		raw_spin_rq_unlock(rq);
		raw_spin_unlock_irqrestore(&p->pi_lock, rf->flags);
		while (unlikely(task_on_rq_migrating(p)))
			cpu_relax();
	}
}

void double_rq_lock(struct rq *rq1, struct rq *rq2)
{
	if (rq1 == rq2) {
		raw_spin_rq_lock(rq1);
	} else {
		if (rq_order_less(rq2, rq1))
			swap(rq1, rq2);
		raw_spin_rq_lock(rq1);
		raw_spin_rq_lock_nested(rq2, 1);
	}
	rq1->clock_update_flags &= (RQCF_REQ_SKIP | RQCF_ACT_SKIP);
	rq2->clock_update_flags &= (RQCF_REQ_SKIP | RQCF_ACT_SKIP);
}

void double_rq_unlock(struct rq *rq1, struct rq *rq2)
{
	raw_spin_rq_unlock(rq1);
	if (rq1 != rq2)
		raw_spin_rq_unlock(rq2);
}

struct balance_callback *splice_balance_callbacks(struct rq *rq)
{
	return __splice_balance_callbacks(rq, true);
}

void balance_callbacks(struct rq *rq, struct balance_callback *head)
{
	unsigned long flags;

	if (!head)
		return;
	raw_spin_lock_irqsave(&rq->__lock, flags);
	do_balance_callbacks(rq, head);
	raw_spin_unlock_irqrestore(&rq->__lock, flags);
}

constinit steal_clock_fn sched_steal_clock = nullptr;

// The run-queue clocks follow the processor's scheduler clock; a requested skip leaves
// them. Time the hypervisor stole is left out of the task clock.
void update_rq_clock(struct rq *rq)
{
	if (rq->clock_update_flags & RQCF_ACT_SKIP)
		return;
	if (sched_feat(WARN_DOUBLE_CLOCK))
		WARN_ONCE(rq->clock_update_flags & RQCF_UPDATED,
			  "rq->clock_update_flags & RQCF_UPDATED");
	rq->clock_update_flags |= RQCF_UPDATED;
	s64 delta = (s64)(sched_clock_cpu(cpu_of(rq)) - rq->clock);
	if (delta < 0)
		return;
	rq->clock += (u64)delta;
	u64 steal_clock = sched_steal_clock ? sched_steal_clock(cpu_of(rq)) : 0;
	if (sched_steal_clock) {
		u64 steal = steal_clock - rq->prev_steal_time_rq;
		if ((s64)steal > delta)
			steal = (u64)delta;
		rq->prev_steal_time_rq = steal_clock;
		delta -= (s64)steal;
	}
	rq->clock_task += (u64)delta;
	// Every processor has the full capacity and one frequency: load-tracking time is task time.
	if (rq->curr == rq->idle) {
		rq->clock_pelt = rq->clock_task;
		rq->clock_idle = rq->clock;
		rq->clock_pelt_idle = rq->clock_pelt - rq->lost_idle_time;
	} else {
		rq->clock_pelt += (u64)delta;
	}
}

// Queue primitives.

void enqueue_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (!(flags & ENQUEUE_NOCLOCK))
		update_rq_clock(rq);
	p->sched_class->enqueue_task(rq, p, flags);
	if (!(flags & ENQUEUE_RESTORE)) {
		assert_clock_updated(rq);
		sched_info_enqueue(rq, p);
	}
}

bool dequeue_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (!(flags & DEQUEUE_NOCLOCK))
		update_rq_clock(rq);
	if (!(flags & DEQUEUE_SAVE)) {
		assert_clock_updated(rq);
		sched_info_dequeue(rq, p);
	}
	return p->sched_class->dequeue_task(rq, p, flags);
}

void activate_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (task_on_rq_migrating(p))
		flags |= ENQUEUE_MIGRATED;
	// Memory-map concurrency ids move with the task once address spaces have them.
	enqueue_task(rq, p, flags);
	WRITE_ONCE(p->on_rq, TASK_ON_RQ_QUEUED);
}

void deactivate_task(struct rq *rq, struct task_struct *p, int flags)
{
	WARN_ONCE(flags & DEQUEUE_SLEEP, "flags & DEQUEUE_SLEEP");
	WRITE_ONCE(p->on_rq, TASK_ON_RQ_MIGRATING);
	dequeue_task(rq, p, flags);
}

// Rescheduling.

void resched_curr(struct rq *rq)
{
	struct task_struct *curr = rq->curr;

	if (test_tsk_thread_flag(curr, TIF_NEED_RESCHED))
		return;
	if (cpu_of(rq) == smp_processor_id()) {
		set_tsk_need_resched(curr);
		set_preempt_need_resched();
		return;
	}
	// The polling test uses the flags this exchange replaced, so no wake-up is lost.
	unsigned long old = read_task_thread_flags(curr);
	while (!__atomic_compare_exchange_n(&curr->thread_info.flags, &old, old | _TIF_NEED_RESCHED,
					    false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
		;
	if (!(old & _TIF_POLLING_NRFLAG))
		smp_send_reschedule(cpu_of(rq));
}

void resched_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	raw_spin_lock_irqsave(&rq->__lock, flags);
	if (cpu_online((unsigned int)cpu) || cpu == smp_processor_id())
		resched_curr(rq);
	raw_spin_unlock_irqrestore(&rq->__lock, flags);
}

void kick_process(struct task_struct *p)
{
	preempt_disable();
	int cpu = (int)task_cpu(p);
	if (cpu != smp_processor_id() && task_curr(p))
		smp_send_reschedule(cpu);
	preempt_enable();
}

bool call_function_single_prep_ipi(int cpu)
{
	struct task_struct *idle = cpu_rq(cpu)->idle;
	unsigned long old = read_task_thread_flags(idle);

	do {
		if (!(old & _TIF_POLLING_NRFLAG))
			return true;
		if (old & _TIF_NEED_RESCHED)
			break;
	} while (!__atomic_compare_exchange_n(&idle->thread_info.flags, &old,
					      old | _TIF_NEED_RESCHED, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));
	return false;
}

// Class changes.

const struct sched_class *__setscheduler_class(int, int prio)
{
	if (prio < 0)
		return &dl_sched_class;
	if (prio < MAX_RT_PRIO)
		return &rt_sched_class;
	return &fair_sched_class;
}

void check_class_changing(struct rq *rq, struct task_struct *p, const struct sched_class *prev_class)
{
	if (prev_class != p->sched_class && p->sched_class->switching_to)
		p->sched_class->switching_to(rq, p);
}

void check_class_changed(struct rq *rq, struct task_struct *p, const struct sched_class *prev_class,
			 int oldprio)
{
	if (prev_class != p->sched_class) {
		if (prev_class->switched_from)
			prev_class->switched_from(rq, p);
		p->sched_class->switched_to(rq, p);
	} else if (oldprio != p->prio || p->prio < 0) {
		p->sched_class->prio_changed(rq, p, oldprio);
	}
}

// Queries.

unsigned int nr_running(void)
{
	unsigned int sum = 0;
	unsigned int cpu;

	for_each_cpu(cpu, cpu_online_mask)
		sum += READ_ONCE(cpu_rq(cpu)->nr_running);
	return sum;
}

unsigned long long nr_context_switches_cpu(int cpu) { return READ_ONCE(cpu_rq(cpu)->nr_switches); }

unsigned long long nr_context_switches(void)
{
	unsigned long long sum = 0;
	unsigned int cpu;

	for_each_cpu(cpu, cpu_possible_mask)
		sum += READ_ONCE(cpu_rq(cpu)->nr_switches);
	return sum;
}

unsigned int nr_iowait_cpu(int cpu) { return (unsigned int)atomic_read(&cpu_rq(cpu)->nr_iowait); }

unsigned int nr_iowait(void)
{
	unsigned int sum = 0;
	unsigned int cpu;

	for_each_cpu(cpu, cpu_possible_mask)
		sum += nr_iowait_cpu((int)cpu);
	return sum;
}

int idle_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);

	if (READ_ONCE(rq->curr) != READ_ONCE(rq->idle))
		return 0;
	if (READ_ONCE(rq->nr_running))
		return 0;
	if (READ_ONCE(rq->ttwu_pending))
		return 0;
	return 1;
}

int available_idle_cpu(int cpu) { return idle_cpu(cpu); }
struct task_struct *idle_task(int cpu) { return cpu_rq(cpu)->idle; }
int task_curr(const struct task_struct *p) { return cpu_curr(task_cpu(p)) == p; }
bool single_task_running(void) { return this_rq()->nr_running == 1; }
bool task_on_cpu(struct task_struct *p) { return READ_ONCE(p->on_cpu); }
bool rt_or_dl_task(struct task_struct *p) { return p->prio < MAX_RT_PRIO; }
bool sched_task_on_rq(struct task_struct *p) { return task_on_rq_queued(p); }

struct task_struct *cpu_curr_snapshot(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct task_struct *t;
	unsigned long flags;

	raw_spin_lock_irqsave(&rq->__lock, flags);
	t = rq->curr;
	raw_spin_unlock_irqrestore(&rq->__lock, flags);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return t;
}

// Last-level-cache and resource-sharing ids, set by the scheduling domains; until those are
// built every processor reads 0, as if all shared one cache.
DEFINE_PER_CPU(int, sd_llc_id);
DEFINE_PER_CPU(int, sd_share_id);

bool cpus_share_cache(int this_cpu, int that_cpu)
{
	if (this_cpu == that_cpu)
		return true;
	return per_cpu(sd_llc_id, (unsigned int)this_cpu) == per_cpu(sd_llc_id, (unsigned int)that_cpu);
}

bool cpus_share_resources(int this_cpu, int that_cpu)
{
	if (this_cpu == that_cpu)
		return true;
	return per_cpu(sd_share_id, (unsigned int)this_cpu) ==
	       per_cpu(sd_share_id, (unsigned int)that_cpu);
}

// The processor that should take a newly armed timer: this one while it is busy. Without
// isolation every processor does housekeeping; the domain walk for an idle processor finds
// nothing until the domains exist.
int get_nohz_timer_target(void)
{
	return smp_processor_id();
}

// Serialises the instruction stream before a return to user mode: every such return does
// with page-table isolation; else SERIALIZE, else an interrupt return to the next instruction.
void sync_core_before_usermode(void)
{
	if (boot_cpu_has(X86_FEATURE_PTI))
		return;
	if (boot_cpu_has(X86_FEATURE_SERIALIZE)) {
		__asm__ __volatile__(".byte 0x0f, 0x01, 0xe8" ::: "memory"); // serialize
		return;
	}
	unsigned long tmp;
	__asm__ __volatile__("mov %%ss, %0\n\t"
			     "pushq %0\n\t"
			     "pushq %%rsp\n\t"
			     "addq $8, (%%rsp)\n\t"
			     "pushfq\n\t"
			     "mov %%cs, %0\n\t"
			     "pushq %0\n\t"
			     "pushq $1f\n\t"
			     "iretq\n\t"
			     "1:"
			     : "=&r"(tmp)
			     :
			     : "cc", "memory");
}

// Changes of nr_running are not traced in this system.
void call_trace_sched_update_nr_running(struct rq *, int) {}

bool need_resched(void) { return test_tsk_thread_flag(get_current(), TIF_NEED_RESCHED); }

// The common mask setter of the stop, RT and idle classes.
void set_cpus_allowed_common(struct task_struct *p, struct affinity_context *ctx)
{
	if (ctx->flags & (SCA_MIGRATE_ENABLE | SCA_MIGRATE_DISABLE)) {
		p->cpus_ptr = ctx->new_mask;
		return;
	}
	cpumask_copy(&p->cpus_mask, ctx->new_mask);
	p->nr_cpus_allowed = (int)cpumask_weight(ctx->new_mask);
	if (ctx->flags & SCA_USER) {
		struct cpumask *old = p->user_cpus_ptr;
		p->user_cpus_ptr = ctx->user_mask;
		ctx->user_mask = old;
	}
}

// The pick: the fair class straight away when every runnable task is fair, else the
// classes in order.
struct task_struct *pick_next_task(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	const struct sched_class *cls;
	struct task_struct *p;

	if (!sched_class_above(prev->sched_class, &fair_sched_class) &&
	    rq->nr_running == rq->cfs.h_nr_queued) {
		p = pick_next_task_fair(rq, prev, rf);
		if (p == (struct task_struct *)-1L)
			goto general;
		if (p)
			return p;
		p = pick_task_idle(rq);
		put_prev_set_next_task(rq, prev, p);
		return p;
	}

general:
	for_class_range(cls, prev->sched_class, &idle_sched_class) {
		if (cls->balance && cls->balance(rq, prev, rf))
			break;
	}
	for_each_class(cls) {
		if (cls->pick_next_task) {
			p = cls->pick_next_task(rq, prev);
			if (p)
				return p;
		} else if (cls->pick_task) {
			p = cls->pick_task(rq);
			if (p) {
				put_prev_set_next_task(rq, prev, p);
				return p;
			}
		}
	}
	BUG(); // the idle class always has a task
}

void put_prev_set_next_task(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	WARN_ON_ONCE(rq->curr != prev);
	if (next == prev)
		return;
	if (prev->sched_class->put_prev_task)
		prev->sched_class->put_prev_task(rq, prev, next);
	if (next->sched_class->set_next_task)
		next->sched_class->set_next_task(rq, next, true);
}

int try_to_block_task(struct rq *rq, struct task_struct *p, unsigned int *task_state)
{
	unsigned int state = *task_state;
	int flags = DEQUEUE_NOCLOCK;

	if (signal_pending_state(state, p)) {
		WRITE_ONCE(p->__state, TASK_RUNNING);
		*task_state = TASK_RUNNING;
		return 0;
	}

	p->sched_contributes_to_load =
		(state & TASK_UNINTERRUPTIBLE) && !(state & TASK_NOLOAD) && !(state & TASK_FROZEN);
	if (state & TASK_SPECIAL_STATES)
		flags |= DEQUEUE_SPECIAL;

	if (!dequeue_task(rq, p, DEQUEUE_SLEEP | flags))
		return 1; // the class keeps it queued while it sleeps

	if (p->sched_contributes_to_load)
		rq->nr_uninterruptible++;
	if (p->in_iowait)
		atomic_inc(&rq->nr_iowait);
	WRITE_ONCE(p->on_rq, 0);
	return 1;
}

void __sched schedule(void)
{
	struct task_struct *tsk = get_current();

	if (READ_ONCE(tsk->__state))
		sched_submit_work(tsk);
	__schedule_loop(SM_NONE);
	sched_update_worker(tsk);
}

void __sched schedule_idle(void)
{
	WARN_ON_ONCE(get_current()->__state);
	do {
		__schedule(SM_IDLE);
	} while (need_resched());
}

// The sleeping-lock slow paths call this holding one preemption-disable level, which must
// not be carried into the switch; the boot task comes here with none.
void __sched schedule_preempt_disabled(void)
{
	bool held = __preempt_count() & PREEMPT_MASK;

	if (held)
		preempt_enable();
	schedule();
	if (held)
		preempt_disable();
}

void rt_mutex_pre_schedule(void) { sched_submit_work(get_current()); }
void rt_mutex_schedule(void) { __schedule_loop(SM_NONE); }
void rt_mutex_post_schedule(void) { sched_update_worker(get_current()); }

// A new task's first code after its first switch.
void schedule_tail(struct task_struct *prev)
{
	finish_task_switch(prev);
	struct task_struct *cur = get_current();
	// A child asked to learn its own thread id finds it in its memory before it runs user
	// code; a fault there is ignored.
	if (cur->set_child_tid) {
		pid_t nr = pid_vnr(cur->thread_pid);
		(void)copy_to_user(user_ptr<void>(cur->set_child_tid), &nr, sizeof(nr));
	}
	calculate_sigpending();
}

// Voluntary rescheduling.

int __sched __cond_resched(void)
{
	if (__preempt_count_raw() == 0 && !irqs_disabled()) {
		do {
			__schedule(SM_PREEMPT);
		} while (need_resched());
		return 1;
	}
	rcu_all_qs();
	return 0;
}

__no_lock_analysis int __cond_resched_lock(spinlock_t *lock)
{
	if (!need_resched())
		return 0;
	spin_unlock(lock);
	if (!__cond_resched())
		cpu_relax();
	spin_lock(lock);
	return 1;
}

__no_lock_analysis int __cond_resched_rwlock_read(rwlock_t *lock)
{
	if (!need_resched())
		return 0;
	read_unlock(lock);
	if (!__cond_resched())
		cpu_relax();
	read_lock(lock);
	return 1;
}

__no_lock_analysis int __cond_resched_rwlock_write(rwlock_t *lock)
{
	if (!need_resched())
		return 0;
	write_unlock(lock);
	if (!__cond_resched())
		cpu_relax();
	write_lock(lock);
	return 1;
}

void __sched preempt_schedule_irq(void)
{
	BUG_ON(__preempt_count() != 0 || !irqs_disabled());
	do {
		local_irq_enable();
		__schedule(SM_PREEMPT);
		local_irq_disable();
	} while (need_resched());
}

int io_schedule_prepare(void)
{
	struct task_struct *tsk = get_current();
	int old = tsk->in_iowait;

	tsk->in_iowait = 1;
	if (tsk->plug)
		__blk_flush_plug(tsk->plug, true);
	return old;
}

void io_schedule_finish(int token) { get_current()->in_iowait = token ? 1 : 0; }

void __sched io_schedule(void)
{
	int token = io_schedule_prepare();
	schedule();
	io_schedule_finish(token);
}

long __sched io_schedule_timeout(long timeout)
{
	int token = io_schedule_prepare();
	long ret = schedule_timeout(timeout);
	io_schedule_finish(token);
	return ret;
}

[[noreturn]] void do_task_dead(void)
{
	struct task_struct *tsk = get_current();
	unsigned long flags;

	raw_spin_lock_irqsave(&tsk->pi_lock, flags);
	WRITE_ONCE(tsk->__state, TASK_DEAD);
	raw_spin_unlock_irqrestore(&tsk->pi_lock, flags);
	tsk->flags |= PF_NOFREEZE;
	__schedule(SM_NONE);
	BUG();
}

void __schedule_bug(struct task_struct *prev)
{
	if (oops_in_progress)
		return;
	printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid,
	       __preempt_count());
	print_modules();
	check_panic_on_warn("scheduling while atomic");
	dump_stack();
	add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}

int in_sched_functions(unsigned long addr)
{
	return in_lock_functions(addr) ||
	       (addr >= (unsigned long)__sched_text_start && addr < (unsigned long)__sched_text_end);
}

// Start-up.

void init_idle(struct task_struct *idle, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	raw_spin_lock_irqsave(&idle->pi_lock, flags);
	raw_spin_rq_lock(rq);

	idle->__state = TASK_RUNNING;
	idle->se.exec_start = local_clock();
	idle->flags |= PF_KTHREAD | PF_NO_SETAFFINITY;
	struct cpumask one = {};
	cpumask_set_cpu((unsigned int)cpu, &one);
	struct affinity_context ac = { &one, nullptr, 0 };
	idle->cpus_ptr = &idle->cpus_mask;
	set_cpus_allowed_common(idle, &ac);
	__set_task_cpu(idle, (unsigned int)cpu);
	idle->wake_cpu = cpu;
	rq->idle = idle;
	rq->curr = idle;
	idle->on_rq = TASK_ON_RQ_QUEUED;
	idle->on_cpu = 1;

	raw_spin_rq_unlock(rq);
	raw_spin_unlock_irqrestore(&idle->pi_lock, flags);

	per_cpu(pcpu_hot, (unsigned int)cpu).preempt_count = (int)PREEMPT_ENABLED;
	idle->sched_class = &idle_sched_class;
	snprintf(idle->comm, sizeof(idle->comm), "%s/%d", "swapper", cpu);
}

void sched_init(void)
{
	unsigned int cpu;

	BUG_ON(&idle_sched_class != &fair_sched_class + 1 ||
	       &fair_sched_class != &rt_sched_class + 1 || &rt_sched_class != &dl_sched_class + 1 ||
	       &dl_sched_class != &stop_sched_class + 1);

	wait_bit_init();
	init_defrootdomain();

	for_each_cpu(cpu, cpu_possible_mask) {
		struct rq *rq = cpu_rq(cpu);

		raw_spin_lock_init(&rq->__lock);
		rq->nr_running = 0;
		rq->calc_load_active = 0;
		rq->calc_load_update = jiffies + LOAD_FREQ;
		calc_load_update = rq->calc_load_update;
		init_cfs_rq(&rq->cfs);
		rq->cfs.rq = rq;
		INIT_LIST_HEAD(&rq->cfs_tasks);
		init_rt_rq(&rq->rt);
		init_dl_rq(&rq->dl);
		// No processor runs ordinary tasks before it is activated.
		rq->balance_callback = &balance_push_callback;
		rq->cpu = (int)cpu;
		rq->online = 0;
		rq->cpu_capacity = SCHED_CAPACITY_SCALE;
		rq->rd = nullptr;
		rq_attach_root(rq, &def_root_domain);
		rq->idle_stamp = 0;
		rq->avg_idle = 2 * sysctl_sched_migration_cost;
		rq->max_idle_balance_cost = sysctl_sched_migration_cost;
		atomic_set(&rq->nr_iowait, 0);
		rq->wake_list.first = nullptr;
	}

	// The boot thread becomes this processor's idle task; it uses the kernel's address
	// space lazily (set up with the processor).
	init_idle(get_current(), smp_processor_id());
	this_rq()->balance_callback = nullptr;
	init_sched_fair_class();
	scheduler_running = 1;
}

void sched_init_smp(void)
{
	mutex_lock(&sched_domains_mutex);
	sched_init_domains(cpu_active_mask);
	mutex_unlock(&sched_domains_mutex);
	// The init task leaves the boot processor for the housekeeping ones.
	if (set_cpus_allowed_ptr(get_current(), housekeeping_cpumask(HK_TYPE_DOMAIN)) < 0)
		BUG();
	get_current()->flags &= ~PF_NO_SETAFFINITY;
	sched_init_granularity();
	init_sched_rt_class();
	init_sched_dl_class();
}

} // extern "C"
