// The real-time class: FIFO and round-robin tasks by fixed priority, ahead of the fair class.
// Each run queue holds one FIFO list per priority with a bitmap of the non-empty ones; the
// whole real-time count enters and leaves the run queue's nr_running as one block. On a
// multiprocessor a queued task that is not running and may move is pushable: a processor
// holding one is overloaded, marks itself in its root domain, and pushes it to a processor
// running less important work (found through the root domain's priority map); a processor
// about to run something less important pulls, or asks the overloaded processors to push
// through a chain of interrupt work that visits them one after another. There is no
// real-time group scheduling and no throttling: the period and runtime tunables bound the
// deadline class's admission only.
#include "kernel/sched/policy.h"
#include "kernel/sched/rt_push.h"
#include "kernel/sched/pelt.h"
#include "kernel/sched/stats.h"
#include "kernel/sched/topology.h"
#include <orvex/mutex.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/panic.h>
#include <orvex/sched/task.h>

extern "C" {

constinit int sched_rr_timeslice = RR_TIMESLICE;
constinit int sysctl_sched_rr_timeslice = (1000 / HZ) * RR_TIMESLICE;
constinit int sysctl_sched_rt_period = 1000000;
constinit int sysctl_sched_rt_runtime = 950000;

DEFINE_PER_CPU(struct balance_callback, rt_push_head);
DEFINE_PER_CPU(struct balance_callback, rt_pull_head);
DEFINE_PER_CPU(struct cpumask, local_cpu_mask);

int update_rt_rq_load_avg(u64 now, struct rq *rq, int running);

} // extern "C"

namespace {

constexpr int NO_RT_PRIO = MAX_RT_PRIO - 1; // what highest_prio reads with nothing queued

inline struct task_struct *rt_task_of(struct sched_rt_entity *rt_se)
{
	return container_of(rt_se, struct task_struct, rt);
}
inline struct rq *rq_of_rt_rq(struct rt_rq *rt_rq) { return container_of(rt_rq, struct rq, rt); }
inline bool rt_prio(int prio) { return prio >= 0 && prio < MAX_RT_PRIO; }
inline bool rt_or_dl_prio(int prio) { return prio < MAX_RT_PRIO; }
inline u64 rq_clock_pelt(struct rq *rq) { return rq->clock_pelt - rq->lost_idle_time; }
inline bool has_pushable_tasks(struct rq *rq) { return !plist_head_empty(&rq->rt.pushable_tasks); }
inline bool is_migration_disabled(struct task_struct *p) { return p->migration_disabled; }

inline void rt_prio_bit_set(struct rt_prio_array *array, int prio)
{
	array->bitmap[prio / 64] |= 1UL << (prio % 64);
}
inline void rt_prio_bit_clear(struct rt_prio_array *array, int prio)
{
	array->bitmap[prio / 64] &= ~(1UL << (prio % 64));
}
// The first set bit; MAX_RT_PRIO when no list holds an entity (that bit never clears).
inline int rt_prio_first(const struct rt_prio_array *array)
{
	if (array->bitmap[0])
		return __builtin_ctzl(array->bitmap[0]);
	return 64 + __builtin_ctzl(array->bitmap[1]);
}

// The entity keeps its place in its list unless the change saves it without moving it.
inline bool move_entity(int flags)
{
	return (flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) != DEQUEUE_SAVE;
}

// Queues a callback to run after the current scheduling operation, unless it is queued
// already or the run queue only pushes tasks away (its processor is going down).
void queue_balance_callback(struct rq *rq, struct balance_callback *head, void (*func)(struct rq *))
{
	if (rq->balance_callback == &balance_push_callback)
		return;
	for (struct balance_callback *cb = rq->balance_callback; cb; cb = cb->next)
		if (cb == head)
			return;
	head->func = func;
	head->next = rq->balance_callback;
	rq->balance_callback = head;
}

void rt_queue_push_tasks(struct rq *rq)
{
	if (!has_pushable_tasks(rq))
		return;
	queue_balance_callback(rq, per_cpu_ptr(&rt_push_head, (unsigned int)rq->cpu), push_rt_tasks);
}

void rt_queue_pull_task(struct rq *rq)
{
	queue_balance_callback(rq, per_cpu_ptr(&rt_pull_head, (unsigned int)rq->cpu), pull_rt_task);
}

// Overload marks: the mask is written before the count on set and after it on clear, so a
// reader that sees the count sees the bit.
void rt_set_overload(struct rq *rq)
{
	if (!rq->online)
		return;
	cpumask_set_cpu((unsigned int)rq->cpu, &rq->rd->rto_mask);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	atomic_inc(&rq->rd->rto_count);
}

void rt_clear_overload(struct rq *rq)
{
	if (!rq->online)
		return;
	atomic_dec(&rq->rd->rto_count);
	cpumask_clear_cpu((unsigned int)rq->cpu, &rq->rd->rto_mask);
}

void inc_rt_prio(struct rt_rq *rt_rq, int prio)
{
	if (prio >= rt_rq->highest_prio.curr)
		return;
	rt_rq->highest_prio.curr = prio;
	struct rq *rq = rq_of_rt_rq(rt_rq);
	if (rq->online)
		cpupri_set(&rq->rd->cpupri, rq->cpu, prio);
}

void dec_rt_prio(struct rt_rq *rt_rq, int prio)
{
	int prev_prio = rt_rq->highest_prio.curr;

	if (rt_rq->rt_nr_running) {
		WARN_ON_ONCE(prio < prev_prio);
		if (prio == prev_prio)
			rt_rq->highest_prio.curr = rt_prio_first(&rt_rq->active);
	} else {
		rt_rq->highest_prio.curr = NO_RT_PRIO;
	}
	struct rq *rq = rq_of_rt_rq(rt_rq);
	if (rq->online && rt_rq->highest_prio.curr != prev_prio)
		cpupri_set(&rq->rd->cpupri, rq->cpu, rt_rq->highest_prio.curr);
}

void inc_rt_tasks(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
	struct task_struct *p = rt_task_of(rt_se);

	WARN_ON_ONCE(!rt_prio(p->prio));
	rt_rq->rt_nr_running++;
	if (p->policy == SCHED_RR)
		rt_rq->rr_nr_running++;
	inc_rt_prio(rt_rq, p->prio);
}

void dec_rt_tasks(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
	struct task_struct *p = rt_task_of(rt_se);

	WARN_ON_ONCE(!rt_prio(p->prio));
	WARN_ON_ONCE(!rt_rq->rt_nr_running);
	rt_rq->rt_nr_running--;
	if (p->policy == SCHED_RR)
		rt_rq->rr_nr_running--;
	dec_rt_prio(rt_rq, p->prio);
}

void __enqueue_rt_entity(struct rt_rq *rt_rq, struct sched_rt_entity *rt_se, int flags)
{
	struct rt_prio_array *array = &rt_rq->active;
	int prio = rt_task_of(rt_se)->prio;

	if (move_entity(flags)) {
		WARN_ON_ONCE(rt_se->on_list);
		if (flags & ENQUEUE_HEAD)
			list_add(&rt_se->run_list, &array->queue[prio]);
		else
			list_add_tail(&rt_se->run_list, &array->queue[prio]);
		rt_prio_bit_set(array, prio);
		rt_se->on_list = 1;
	}
	rt_se->on_rq = 1;
	inc_rt_tasks(rt_se, rt_rq);
}

void __dequeue_rt_entity(struct rt_rq *rt_rq, struct sched_rt_entity *rt_se, int flags)
{
	struct rt_prio_array *array = &rt_rq->active;
	int prio = rt_task_of(rt_se)->prio;

	if (move_entity(flags)) {
		WARN_ON_ONCE(!rt_se->on_list);
		list_del_init(&rt_se->run_list);
		if (list_empty(&array->queue[prio]))
			rt_prio_bit_clear(array, prio);
		rt_se->on_list = 0;
	}
	rt_se->on_rq = 0;
	dec_rt_tasks(rt_se, rt_rq);
}

void enqueue_top_rt_rq(struct rt_rq *rt_rq)
{
	if (rt_rq->rt_queued || !rt_rq->rt_nr_running)
		return;
	add_nr_running(rq_of_rt_rq(rt_rq), rt_rq->rt_nr_running);
	rt_rq->rt_queued = 1;
}

void dequeue_top_rt_rq(struct rt_rq *rt_rq, unsigned int count)
{
	struct rq *rq = rq_of_rt_rq(rt_rq);

	if (!rt_rq->rt_queued)
		return;
	BUG_ON(!rq->nr_running);
	sub_nr_running(rq, count);
	rt_rq->rt_queued = 0;
}

// Takes the entity off if it is counted and withdraws the real-time count from the run queue.
void dequeue_rt_stack(struct rq *rq, struct sched_rt_entity *rt_se, int flags)
{
	struct rt_rq *rt_rq = &rq->rt;
	unsigned int count = rt_rq->rt_nr_running;

	if (rt_se->on_rq)
		__dequeue_rt_entity(rt_rq, rt_se, flags);
	dequeue_top_rt_rq(rt_rq, count);
}

// Pushable tasks: every task on the list is queued here, not running, free to move and of a
// real-time priority; the processor is overloaded exactly while the list is not empty.
void __enqueue_pushable(struct rq *rq, struct task_struct *p)
{
	if (!plist_node_empty(&p->pushable_tasks))
		plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
	plist_node_init(&p->pushable_tasks, p->prio);
	plist_add(&p->pushable_tasks, &rq->rt.pushable_tasks);
	if (p->prio < rq->rt.highest_prio.next)
		rq->rt.highest_prio.next = p->prio;
	if (!rq->rt.overloaded) {
		rt_set_overload(rq);
		rq->rt.overloaded = true;
	}
}

// The first pushable task that is not running and may run on cpu.
struct task_struct *pick_highest_pushable_task(struct rq *rq, int cpu)
{
	struct task_struct *p;

	if (!has_pushable_tasks(rq))
		return nullptr;
	plist_for_each_entry(p, &rq->rt.pushable_tasks, pushable_tasks) {
		if (!task_on_cpu(rq, p) && cpumask_test_cpu((unsigned int)cpu, &p->cpus_mask))
			return p;
	}
	return nullptr;
}

// The running task, marked to be pushed away by the stopper, unless a push is queued already
// or it may not move.
struct task_struct *get_push_task(struct rq *rq)
{
	struct task_struct *p = rq->curr;

	if (rq->push_busy)
		return nullptr;
	if (p->nr_cpus_allowed == 1 || is_migration_disabled(p))
		return nullptr;
	rq->push_busy = true;
	// The stopper's push drops this reference.
	return get_task_struct(p);
}

bool rt_task_fits_capacity(struct task_struct *, int) { return true; }

bool need_pull_rt_task(struct rq *rq, struct task_struct *prev)
{
	return rq->online && prev->prio < rq->rt.highest_prio.curr;
}

// Requeues p at the head when it ties with the running task and only the running task can
// go elsewhere, so that the push moves the running one.
void check_preempt_equal_prio(struct rq *rq, struct task_struct *p)
{
	struct task_struct *curr = rq->curr;

	if (curr->nr_cpus_allowed == 1 || !cpupri_find(&rq->rd->cpupri, curr, nullptr))
		return;
	if (p->nr_cpus_allowed != 1 && cpupri_find(&rq->rd->cpupri, p, nullptr))
		return;
	requeue_task_rt(rq, p, 1);
	resched_curr(rq);
}

bool rto_start_trylock(atomic_t *v)
{
	int zero = 0;
	return atomic_try_cmpxchg_acquire(v, &zero, 1);
}

void tell_cpu_to_push(struct rq *rq)
{
	struct root_domain *rd = rq->rd;
	int cpu = -1;

	atomic_inc(&rd->rto_loop_next);
	// Only one processor starts a chain; the others' requests make it do another pass.
	if (!rto_start_trylock(&rd->rto_loop_start))
		return;
	raw_spin_lock(&rd->rto_lock);
	if (rd->rto_cpu < 0)
		cpu = rto_next_cpu(rd);
	raw_spin_unlock(&rd->rto_lock);
	atomic_set_release(&rd->rto_loop_start, 0);
	if (cpu >= 0) {
		sched_get_rd(rd);
		irq_work_queue_on(&rd->rto_push_work, cpu);
	}
}

} // namespace

extern "C" {

void init_rt_rq(struct rt_rq *rt_rq)
{
	struct rt_prio_array *array = &rt_rq->active;

	for (int i = 0; i < MAX_RT_PRIO; i++) {
		INIT_LIST_HEAD(array->queue + i);
		rt_prio_bit_clear(array, i);
	}
	array->bitmap[1] = 0;
	rt_prio_bit_set(array, MAX_RT_PRIO);
	rt_rq->highest_prio.curr = NO_RT_PRIO;
	rt_rq->highest_prio.next = NO_RT_PRIO;
	rt_rq->overloaded = false;
	plist_head_init(&rt_rq->pushable_tasks);
	rt_rq->rt_nr_running = 0;
	rt_rq->rr_nr_running = 0;
	rt_rq->rt_queued = 0;
}

void init_sched_rt_class(void)
{
	unsigned int cpu;

	for_each_cpu(cpu, cpu_possible_mask)
		cpumask_clear(per_cpu_ptr(&local_cpu_mask, cpu));
}

// There is no real-time group scheduling: every group succeeds and has nothing to free.
int alloc_rt_sched_group(struct task_group *, struct task_group *) { return 1; }
void free_rt_sched_group(struct task_group *) {}
void unregister_rt_sched_group(struct task_group *) {}

void update_curr_rt(struct rq *rq)
{
	if (rq->curr->sched_class != &rt_sched_class)
		return;
	update_curr_common(rq);
}

void enqueue_pushable_task(struct rq *rq, struct task_struct *p) { __enqueue_pushable(rq, p); }

void dequeue_pushable_task(struct rq *rq, struct task_struct *p)
{
	if (plist_node_empty(&p->pushable_tasks))
		return;
	plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
	if (has_pushable_tasks(rq)) {
		struct task_struct *first =
			plist_first_entry(&rq->rt.pushable_tasks, struct task_struct, pushable_tasks);
		rq->rt.highest_prio.next = first->prio;
	} else {
		rq->rt.highest_prio.next = NO_RT_PRIO;
		if (rq->rt.overloaded) {
			rt_clear_overload(rq);
			rq->rt.overloaded = false;
		}
	}
}

void enqueue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
	struct sched_rt_entity *rt_se = &p->rt;

	if (flags & ENQUEUE_WAKEUP)
		rt_se->timeout = 0;
	if (schedstat_enabled()) {
		__update_stats_wait_start(rq, p, &p->stats);
		if (flags & ENQUEUE_WAKEUP)
			__update_stats_enqueue_sleeper(rq, p, &p->stats);
	}
	dequeue_rt_stack(rq, rt_se, flags);
	__enqueue_rt_entity(&rq->rt, rt_se, flags);
	enqueue_top_rt_rq(&rq->rt);
	if (!task_current(rq, p) && p->nr_cpus_allowed > 1)
		enqueue_pushable_task(rq, p);
}

bool dequeue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
	update_curr_rt(rq);
	if (schedstat_enabled() && (flags & DEQUEUE_SLEEP)) {
		unsigned int state = READ_ONCE(p->__state);
		assert_clock_updated(rq);
		if (state & TASK_INTERRUPTIBLE)
			p->stats.sleep_start = rq->clock;
		if (state & TASK_UNINTERRUPTIBLE)
			p->stats.block_start = rq->clock;
	}
	dequeue_rt_stack(rq, &p->rt, flags);
	enqueue_top_rt_rq(&rq->rt);
	dequeue_pushable_task(rq, p);
	return true;
}

void requeue_task_rt(struct rq *rq, struct task_struct *p, int head)
{
	struct sched_rt_entity *rt_se = &p->rt;

	if (!rt_se->on_rq)
		return;
	struct list_head *queue = rq->rt.active.queue + p->prio;
	if (head)
		list_move(&rt_se->run_list, queue);
	else
		list_move_tail(&rt_se->run_list, queue);
}

void yield_task_rt(struct rq *rq) { requeue_task_rt(rq, rq->curr, 0); }

void wakeup_preempt_rt(struct rq *rq, struct task_struct *p, int)
{
	struct task_struct *donor = rq->curr;

	if (p->prio < donor->prio) {
		resched_curr(rq);
		return;
	}
	if (p->prio == donor->prio && !test_tsk_thread_flag(donor, TIF_NEED_RESCHED))
		check_preempt_equal_prio(rq, p);
}

int balance_rt(struct rq *rq, struct task_struct *p, struct rq_flags *rf)
{
	if (!p->rt.on_rq && need_pull_rt_task(rq, p)) {
		// The departing task was stronger than anything queued here: look elsewhere.
		if (rf)
			rq_unpin_lock(rq, rf);
		pull_rt_task(rq);
		if (rf)
			rq_repin_lock(rq, rf);
	}
	return (rq->stop && task_on_rq_queued(rq->stop)) || rq->dl.dl_nr_running > 0 ||
	       rq->rt.rt_queued > 0;
}

struct task_struct *pick_task_rt(struct rq *rq)
{
	if (rq->rt.rt_queued <= 0)
		return nullptr;
	struct rt_prio_array *array = &rq->rt.active;
	int idx = rt_prio_first(array);
	BUG_ON(idx >= MAX_RT_PRIO);
	struct list_head *queue = array->queue + idx;
	if (WARN_ONCE(list_empty(queue), "list_empty(queue)"))
		return nullptr;
	return rt_task_of(list_first_entry(queue, struct sched_rt_entity, run_list));
}

void put_prev_task_rt(struct rq *rq, struct task_struct *p, struct task_struct *)
{
	if (schedstat_enabled() && p->rt.on_rq)
		__update_stats_wait_start(rq, p, &p->stats);
	update_curr_rt(rq);
	assert_clock_updated(rq);
	update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 1);
	if (p->rt.on_rq && p->nr_cpus_allowed > 1)
		enqueue_pushable_task(rq, p);
}

void set_next_task_rt(struct rq *rq, struct task_struct *p, bool first)
{
	assert_clock_updated(rq);
	p->se.exec_start = rq->clock_task;
	if (schedstat_enabled())
		__update_stats_wait_end(rq, p, &p->stats);
	dequeue_pushable_task(rq, p);
	if (!first)
		return;
	// The previous task is still rq->curr while the core sets up the next one.
	if (rq->curr->sched_class != &rt_sched_class)
		update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 0);
	rt_queue_push_tasks(rq);
}

void task_tick_rt(struct rq *rq, struct task_struct *p, int)
{
	update_curr_rt(rq);
	assert_clock_updated(rq);
	update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 1);
	// The CPU-time limit watchdog comes with resource limits and CPU-clock timers.

	if (p->policy != SCHED_RR)
		return;
	if (--p->rt.time_slice)
		return;
	p->rt.time_slice = (unsigned int)sched_rr_timeslice;
	// Alone on its priority list, it simply keeps running with a fresh slice.
	if (p->rt.run_list.prev != p->rt.run_list.next) {
		requeue_task_rt(rq, p, 0);
		resched_curr(rq);
	}
}

void task_woken_rt(struct rq *rq, struct task_struct *p)
{
	struct task_struct *curr = rq->curr;
	bool need_to_push = !task_on_cpu(rq, p) && !test_tsk_thread_flag(curr, TIF_NEED_RESCHED) &&
			    p->nr_cpus_allowed > 1 && rt_or_dl_prio(curr->prio) &&
			    (curr->nr_cpus_allowed < 2 || curr->prio <= p->prio);
	if (need_to_push)
		push_rt_tasks(rq);
}

int select_task_rq_rt(struct task_struct *p, int cpu, int flags)
{
	if (!(flags & (WF_TTWU | WF_FORK)))
		return cpu;
	struct task_struct *curr = READ_ONCE(cpu_rq(cpu)->curr);
	bool test = curr && rt_prio(curr->prio) &&
		    (curr->nr_cpus_allowed < 2 || curr->prio <= p->prio);
	if (test) {
		int target = find_lowest_rq(p);
		if (target != -1 && p->prio < READ_ONCE(cpu_rq(target)->rt.highest_prio.curr))
			cpu = target;
	}
	return cpu;
}

void switched_from_rt(struct rq *rq, struct task_struct *p)
{
	// The last real-time task left: maybe another processor has one waiting.
	if (!task_on_rq_queued(p) || rq->rt.rt_nr_running)
		return;
	rt_queue_pull_task(rq);
}

void switched_to_rt(struct rq *rq, struct task_struct *p)
{
	if (task_current(rq, p)) {
		update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 0);
		return;
	}
	if (!task_on_rq_queued(p))
		return;
	if (p->nr_cpus_allowed > 1 && rq->rt.overloaded)
		rt_queue_push_tasks(rq);
	if (p->prio < rq->curr->prio && cpu_online((unsigned int)cpu_of(rq)))
		resched_curr(rq);
}

void prio_changed_rt(struct rq *rq, struct task_struct *p, int oldprio)
{
	if (!task_on_rq_queued(p))
		return;
	if (task_current(rq, p)) {
		// Weaker now: a stronger task may wait elsewhere.
		if (oldprio < p->prio)
			rt_queue_pull_task(rq);
		if (p->prio > rq->rt.highest_prio.curr)
			resched_curr(rq);
	} else if (p->prio < rq->curr->prio) {
		resched_curr(rq);
	}
}

unsigned int get_rr_interval_rt(struct rq *, struct task_struct *task)
{
	return task->policy == SCHED_RR ? (unsigned int)sched_rr_timeslice : 0;
}

void rq_online_rt(struct rq *rq)
{
	if (rq->rt.overloaded)
		rt_set_overload(rq);
	cpupri_set(&rq->rd->cpupri, rq->cpu, rq->rt.highest_prio.curr);
}

void rq_offline_rt(struct rq *rq)
{
	if (rq->rt.overloaded)
		rt_clear_overload(rq);
	cpupri_set(&rq->rd->cpupri, rq->cpu, CPUPRI_INVALID);
}

// Push and pull.

struct task_struct *pick_next_pushable_task(struct rq *rq)
{
	if (!has_pushable_tasks(rq))
		return nullptr;
	struct task_struct *p =
		plist_first_entry(&rq->rt.pushable_tasks, struct task_struct, pushable_tasks);
	BUG_ON(rq->cpu != (int)task_cpu(p));
	BUG_ON(task_current(rq, p));
	BUG_ON(p->nr_cpus_allowed <= 1);
	BUG_ON(!task_on_rq_queued(p));
	BUG_ON(!rt_prio(p->prio));
	return p;
}

int find_lowest_rq(struct task_struct *task)
{
	struct cpumask *lowest_mask = this_cpu_ptr(&local_cpu_mask);
	int this_cpu = smp_processor_id();
	int cpu = (int)task_cpu(task);

	if (task->nr_cpus_allowed == 1)
		return -1;
	if (!cpupri_find_fitness(&task_rq(task)->rd->cpupri, task, lowest_mask,
				 rt_task_fits_capacity))
		return -1;
	// Its own processor, if it is among them: its cache is still warm.
	if (cpumask_test_cpu((unsigned int)cpu, lowest_mask))
		return cpu;
	if (!cpumask_test_cpu((unsigned int)this_cpu, lowest_mask))
		this_cpu = -1;
	// Else the nearest one, in the smallest domain around its processor that wakes affine:
	// this processor if it is in that domain, or any of the domain's candidates.
	{
		rcu_read_guard guard;
		struct sched_domain *sd;
		for_each_domain(cpu, sd) {
			if (!(sd->flags & SD_WAKE_AFFINE))
				continue;
			if (this_cpu != -1 && cpumask_test_cpu((unsigned int)this_cpu, sched_domain_span(sd)))
				return this_cpu;
			unsigned int best = cpumask_any_and_distribute(lowest_mask, sched_domain_span(sd));
			if (best < nr_cpu_ids)
				return (int)best;
		}
	}
	if (this_cpu != -1)
		return this_cpu;
	unsigned int any = cpumask_any_distribute(lowest_mask);
	if (any < nr_cpu_ids)
		return (int)any;
	return -1;
}

struct rq *find_lock_lowest_rq(struct task_struct *task, struct rq *rq)
{
	struct processor_queues {
		int find(struct task_struct *p) { return find_lowest_rq(p); }
		struct rq *rq_of(int cpu) { return cpu_rq(cpu); }
		int lock(struct rq *a, struct rq *b) { return double_lock_balance(a, b); }
		void unlock(struct rq *a, struct rq *b) { double_unlock_balance(a, b); }
		struct task_struct *first_pushable(struct rq *a) { return pick_next_pushable_task(a); }
	} ops;
	return find_lock_lowest_rq_with(task, rq, ops);
}

int push_rt_task(struct rq *rq, bool pull)
{
	if (!rq->rt.overloaded)
		return 0;
	struct task_struct *next_task = pick_next_pushable_task(rq);
	if (!next_task)
		return 0;

retry:
	// Stronger than what runs here: it simply runs here.
	if (unlikely(next_task->prio < rq->curr->prio)) {
		resched_curr(rq);
		return 0;
	}
	if (is_migration_disabled(next_task)) {
		if (!pull || rq->push_busy)
			return 0;
		if (rq->curr->sched_class != &rt_sched_class)
			return 0;
		int cpu = find_lowest_rq(rq->curr);
		if (cpu == -1 || cpu == rq->cpu)
			return 0;
		// The pinned task can only run here: push the running one away instead.
		struct task_struct *push_task = get_push_task(rq);
		if (push_task) {
			raw_spin_rq_unlock(rq);
			stop_one_cpu_nowait((unsigned int)rq->cpu, push_cpu_stop, push_task,
					    &rq->push_work);
			raw_spin_rq_lock(rq);
		}
		return 0;
	}
	if (WARN_ON(next_task == rq->curr))
		return 0;

	// Our lock may be dropped while the target is locked: the task may exit meanwhile.
	get_task_struct(next_task);
	struct rq *lowest_rq = find_lock_lowest_rq(next_task, rq);
	if (!lowest_rq) {
		// The lock may have been dropped: look at the list again.
		struct task_struct *task = pick_next_pushable_task(rq);
		put_task_struct(next_task);
		if (task == next_task || !task)
			return 0; // other processors pull when they are ready
		next_task = task;
		goto retry;
	}

	deactivate_task(rq, next_task, 0);
	set_task_cpu(next_task, (unsigned int)lowest_rq->cpu);
	activate_task(lowest_rq, next_task, 0);
	resched_curr(lowest_rq);
	double_unlock_balance(rq, lowest_rq);
	put_task_struct(next_task);
	return 1;
}

void push_rt_tasks(struct rq *rq)
{
	while (push_rt_task(rq, false))
		;
}

int rto_next_cpu(struct root_domain *rd)
{
	for (;;) {
		unsigned int cpu = cpumask_next(rd->rto_cpu, &rd->rto_mask);
		rd->rto_cpu = (int)cpu;
		if (cpu < nr_cpu_ids)
			return (int)cpu;
		rd->rto_cpu = -1;
		// Another request came during the pass: one more pass from the start.
		int next = atomic_read_acquire(&rd->rto_loop_next);
		if (rd->rto_loop == next)
			break;
		rd->rto_loop = next;
	}
	return -1;
}

// Runs in hard-interrupt context on each overloaded processor of the chain in turn.
void rto_push_irq_work_func(struct irq_work *work)
{
	struct root_domain *rd = container_of(work, struct root_domain, rto_push_work);
	struct rq *rq = this_rq();

	if (has_pushable_tasks(rq)) {
		raw_spin_rq_lock(rq);
		while (push_rt_task(rq, true))
			;
		raw_spin_rq_unlock(rq);
	}
	raw_spin_lock(&rd->rto_lock);
	int cpu = rto_next_cpu(rd);
	raw_spin_unlock(&rd->rto_lock);
	if (cpu < 0) {
		sched_put_rd(rd);
		return;
	}
	irq_work_queue_on(&rd->rto_push_work, cpu);
}

void pull_rt_task(struct rq *this_rq)
{
	int this_cpu = this_rq->cpu;
	bool resched = false;
	int rt_overload_count = atomic_read(&this_rq->rd->rto_count);

	if (likely(!rt_overload_count))
		return;
	// The count is read before the mask (the writer set the mask first).
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	if (rt_overload_count == 1 && cpumask_test_cpu((unsigned int)this_cpu, &this_rq->rd->rto_mask))
		return;
	if (sched_feat(RT_PUSH_IPI)) {
		tell_cpu_to_push(this_rq);
		return;
	}

	unsigned int cpu;
	for_each_cpu(cpu, &this_rq->rd->rto_mask) {
		if ((int)cpu == this_cpu)
			continue;
		struct rq *src_rq = cpu_rq(cpu);
		// Nothing there beats what is queued here (read without its lock).
		if (READ_ONCE(src_rq->rt.highest_prio.next) >= this_rq->rt.highest_prio.curr)
			continue;
		struct task_struct *push_task = nullptr;
		double_lock_balance(this_rq, src_rq);
		struct task_struct *p = pick_highest_pushable_task(src_rq, this_cpu);
		if (p && p->prio < this_rq->rt.highest_prio.curr) {
			WARN_ON(p == src_rq->curr);
			WARN_ON(!task_on_rq_queued(p));
			// Stronger than the task running there: it is about to preempt it.
			if (p->prio < src_rq->curr->prio)
				goto skip;
			if (is_migration_disabled(p)) {
				push_task = get_push_task(src_rq);
			} else {
				deactivate_task(src_rq, p, 0);
				set_task_cpu(p, (unsigned int)this_cpu);
				activate_task(this_rq, p, 0);
				resched = true;
			}
		}
skip:
		double_unlock_balance(this_rq, src_rq);
		if (push_task) {
			raw_spin_rq_unlock(this_rq);
			stop_one_cpu_nowait((unsigned int)src_rq->cpu, push_cpu_stop, push_task,
					    &src_rq->push_work);
			raw_spin_rq_lock(this_rq);
		}
	}
	if (resched)
		resched_curr(this_rq);
}

// Takes busiest's lock beside this_rq's; 1 when this_rq's lock was dropped on the way (the
// caller must check again what it saw).
int double_lock_balance(struct rq *this_rq, struct rq *busiest)
{
	int ret = 0;

	if (raw_spin_rq_trylock(busiest)) {
		busiest->clock_update_flags &= (RQCF_REQ_SKIP | RQCF_ACT_SKIP);
		this_rq->clock_update_flags &= (RQCF_REQ_SKIP | RQCF_ACT_SKIP);
		return 0;
	}
	if (rq_order_less(this_rq, busiest)) {
		raw_spin_rq_lock_nested(busiest, 1);
		this_rq->clock_update_flags &= (RQCF_REQ_SKIP | RQCF_ACT_SKIP);
		busiest->clock_update_flags &= (RQCF_REQ_SKIP | RQCF_ACT_SKIP);
	} else {
		raw_spin_rq_unlock(this_rq);
		double_rq_lock(this_rq, busiest);
		ret = 1;
	}
	return ret;
}

void double_unlock_balance(struct rq *, struct rq *busiest) { raw_spin_rq_unlock(busiest); }

// The real-time utilisation average: time with a real-time task running.
int update_rt_rq_load_avg(u64 now, struct rq *rq, int running)
{
	if (!___update_load_sum(now, &rq->avg_rt, (unsigned long)running, (unsigned long)running,
				running))
		return 0;
	___update_load_avg(&rq->avg_rt, 1);
	return 1;
}

} // extern "C"

// The tunables. The period and runtime bound the deadline class's admission; the real-time
// class itself does no throttling on them.

namespace {

DEFINE_MUTEX(rt_constraints_mutex);
DEFINE_MUTEX(rr_timeslice_mutex);

constexpr u64 RUNTIME_NS_LIMIT = 1ULL << 44;

bool sched_rt_global_constraints_ok(void)
{
	if (sysctl_sched_rt_runtime == -1)
		return true;
	if (sysctl_sched_rt_runtime < 0 || sysctl_sched_rt_runtime > sysctl_sched_rt_period)
		return false;
	return (u64)sysctl_sched_rt_runtime * 1000 < RUNTIME_NS_LIMIT;
}

} // namespace

extern "C" {

void rebuild_sched_domains(void);

int sched_rt_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		     loff_t *ppos)
{
	int ret;
	{
		mutex_guard guard(&rt_constraints_mutex);
		int old_period = sysctl_sched_rt_period;
		int old_runtime = sysctl_sched_rt_runtime;

		ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
		if (!ret && write) {
			if (!sched_rt_global_constraints_ok())
				ret = -EINVAL;
			else
				ret = sched_dl_global_validate();
			if (!ret)
				sched_dl_do_global();
		}
		if (ret && write) {
			sysctl_sched_rt_period = old_period;
			sysctl_sched_rt_runtime = old_runtime;
		}
	}
	// Root-domain bandwidth follows the new limits, and stays right after a refusal too.
	rebuild_sched_domains();
	return ret;
}

int sched_rr_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		     loff_t *ppos)
{
	mutex_guard guard(&rr_timeslice_mutex);
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (!ret && write) {
		if (sysctl_sched_rr_timeslice <= 0) {
			sched_rr_timeslice = RR_TIMESLICE;
			sysctl_sched_rr_timeslice = (int)jiffies_to_msecs(RR_TIMESLICE);
		} else {
			sched_rr_timeslice = (int)msecs_to_jiffies((unsigned int)sysctl_sched_rr_timeslice);
		}
	}
	return ret;
}

} // extern "C"

namespace {
constinit int sched_rt_period_min = 1;
constinit int sched_rt_period_max = 0x7fffffff;
constinit int sched_rt_runtime_min = -1;
} // namespace

extern "C" {

// The "kernel" entries of the real-time tunables; registered with the sysctl tree.
constinit const struct ctl_table sched_rt_sysctls[3] = {
	{ "sched_rt_period_us", &sysctl_sched_rt_period, sizeof(int), 0644, sched_rt_handler,
	  nullptr, &sched_rt_period_min, &sched_rt_period_max },
	{ "sched_rt_runtime_us", &sysctl_sched_rt_runtime, sizeof(int), 0644, sched_rt_handler,
	  nullptr, &sched_rt_runtime_min, &sysctl_sched_rt_period },
	{ "sched_rr_timeslice_ms", &sysctl_sched_rr_timeslice, sizeof(int), 0644, sched_rr_handler,
	  nullptr, nullptr, nullptr },
};

} // extern "C"

extern "C" int __init sched_rt_sysctl_init(void)
{
	register_sysctl_init("kernel", sched_rt_sysctls);
	return 0;
}
late_initcall(sched_rt_sysctl_init);
