// CPU-time accounting: each tick charges the time since the previous one to the running
// task and to this processor's counters in one of ten categories, with the time the
// hypervisor stole charged as steal; and the scaling of a task's precise run time into user
// and system parts in the ratio of the sampled ticks.
#include "kernel/sched/cputime.h"
#include <orvex/jiffies.h>
#include <orvex/percpu.h>
#include <orvex/preempt.h>
#include <orvex/rcupdate.h>
#include <orvex/sched/signal.h>

extern "C" {

DEFINE_PER_CPU(struct kernel_cpustat, kernel_cpustat);

struct kernel_cpustat *kcpustat_of(int cpu) { return &per_cpu(kernel_cpustat, cpu); }

static inline u64 *this_cpustat(void) { return kcpustat_of((int)smp_processor_id())->cpustat; }

static inline int task_nice_of(const struct task_struct *p) { return p->static_prio - DEFAULT_PRIO; }

void account_user_time(struct task_struct *p, u64 cputime)
{
	p->utime += cputime;
	this_cpustat()[task_nice_of(p) > 0 ? CPUTIME_NICE : CPUTIME_USER] += cputime;
}

void account_guest_time(struct task_struct *p, u64 cputime)
{
	u64 *cpustat = this_cpustat();
	p->utime += cputime;
	p->gtime += cputime;
	if (task_nice_of(p) > 0) {
		cpustat[CPUTIME_NICE] += cputime;
		cpustat[CPUTIME_GUEST_NICE] += cputime;
	} else {
		cpustat[CPUTIME_USER] += cputime;
		cpustat[CPUTIME_GUEST] += cputime;
	}
}

void account_system_index_time(struct task_struct *p, u64 cputime, enum cpu_usage_stat index)
{
	p->stime += cputime;
	this_cpustat()[index] += cputime;
}

void account_system_time(struct task_struct *p, int hardirq_offset, u64 cputime)
{
	if ((p->flags & PF_VCPU) && irq_count() == (unsigned int)hardirq_offset) {
		account_guest_time(p, cputime);
		return;
	}
	enum cpu_usage_stat index;
	if ((__preempt_count() & HARDIRQ_MASK) != (unsigned int)hardirq_offset)
		index = CPUTIME_IRQ;
	else if (in_serving_softirq())
		index = CPUTIME_SOFTIRQ;
	else
		index = CPUTIME_SYSTEM;
	account_system_index_time(p, cputime, index);
}

void account_steal_time(u64 cputime) { this_cpustat()[CPUTIME_STEAL] += cputime; }

void account_idle_time(u64 cputime)
{
	struct rq *rq = this_rq();
	this_cpustat()[atomic_read(&rq->nr_iowait) > 0 ? CPUTIME_IOWAIT : CPUTIME_IDLE] += cputime;
}

// Charges the steal since the last sample, at most maxtime; returns what was charged.
static u64 steal_account_process_time(u64 maxtime)
{
	if (!sched_steal_clock)
		return 0;
	struct rq *rq = this_rq();
	u64 steal = sched_steal_clock((int)smp_processor_id()) - rq->prev_steal_time;
	if (steal > maxtime)
		steal = maxtime;
	account_steal_time(steal);
	rq->prev_steal_time += steal;
	return steal;
}

void account_process_tick(struct task_struct *p, int user_tick)
{
	u64 cputime = TICK_NSEC;
	u64 steal = steal_account_process_time(~0ULL);
	if (steal >= cputime)
		return;
	cputime -= steal;
	if (user_tick)
		account_user_time(p, cputime);
	else if (p != this_rq()->idle || irq_count() != HARDIRQ_OFFSET)
		account_system_time(p, HARDIRQ_OFFSET, cputime);
	else
		account_idle_time(cputime);
}

void account_idle_ticks(unsigned long ticks)
{
	u64 cputime = ticks * TICK_NSEC;
	u64 steal = steal_account_process_time(~0ULL);
	if (steal >= cputime)
		return;
	account_idle_time(cputime - steal);
}

// stime * rtime / total with a 128-bit product. stime <= total, so the quotient is at most
// rtime and fits the 64-bit division of the 128-bit dividend.
static u64 scale_stime(u64 stime, u64 rtime, u64 total)
{
	u64 lo, hi, q, r;
	asm("mulq %3" : "=a"(lo), "=d"(hi) : "a"(stime), "rm"(rtime));
	asm("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(total));
	(void)r;
	return q;
}

void cputime_adjust(struct task_cputime *curr, struct prev_cputime *prev, u64 *ut, u64 *st)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&prev->lock, flags);
	u64 rtime = curr->sum_exec_runtime;
	// A run time that went back, or a late caller, reports what was reported before.
	if (prev->stime + prev->utime < rtime) {
		u64 stime = curr->stime, utime = curr->utime;
		if (stime == 0) {
			utime = rtime;
		} else if (utime == 0) {
			stime = rtime;
		} else {
			stime = scale_stime(stime, rtime, stime + utime);
			if (stime > rtime)
				stime = rtime;
		}
		(void)utime;
		if (stime < prev->stime)
			stime = prev->stime;
		utime = rtime - stime;
		if (utime < prev->utime) {
			utime = prev->utime;
			stime = rtime - utime;
		}
		prev->stime = stime;
		prev->utime = utime;
	}
	*ut = prev->utime;
	*st = prev->stime;
	raw_spin_unlock_irqrestore(&prev->lock, flags);
}

} // extern "C"

extern "C" {

// The task's total run time including the part its class has not charged yet.
__no_lock_analysis u64 task_sched_runtime(struct task_struct *p)
{
	if (!task_on_cpu(task_rq(p), p) || !task_on_rq_queued(p))
		return p->se.sum_exec_runtime;
	struct rq_flags rf;
	struct rq *rq = task_rq_lock(p, &rf);
	if (task_current(rq, p) && task_on_rq_queued(p)) {
		update_rq_clock(rq);
		if (p->sched_class->update_curr)
			p->sched_class->update_curr(rq);
	}
	u64 ns = p->se.sum_exec_runtime;
	task_rq_unlock(rq, p, &rf);
	return ns;
}

void task_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st)
{
	struct task_cputime cputime = {p->stime, p->utime, p->se.sum_exec_runtime};
	cputime_adjust(&cputime, &p->prev_cputime, ut, st);
}

// The group's times: the threads that ended plus the live ones. A caller of the group first
// charges its own time since its last tick, so that its run time is current.
void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times)
{
	struct signal_struct *sig = tsk->signal;
	if (get_current()->signal == sig)
		(void)task_sched_runtime(get_current());
	unsigned long flags;
	spin_lock_irqsave(&sig->stats_lock, flags);
	times->utime = sig->utime;
	times->stime = sig->stime;
	times->sum_exec_runtime = sig->sum_sched_runtime;
	spin_unlock_irqrestore(&sig->stats_lock, flags);
	rcu_read_guard rcu;
	struct task_struct *t;
	list_for_each_entry(t, &sig->thread_head, thread_node) {
		times->utime += READ_ONCE(t->utime);
		times->stime += READ_ONCE(t->stime);
		times->sum_exec_runtime += READ_ONCE(t->se.sum_exec_runtime);
	}
}

// The group's user and system time split from its precise run time, adjusted so that
// reports never go backwards.
void thread_group_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st)
{
	struct signal_struct *sig = p->signal;
	struct task_cputime times = {};
	thread_group_cputime(p, &times);
	cputime_adjust(&times, &sig->prev_cputime, ut, st);
}

} // extern "C"
