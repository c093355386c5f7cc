// The fair class as the run queue sees it: enqueue and dequeue with delayed dequeue, the
// pick, put-back and making an entity current, wake-up preemption, the tick, yield and the
// base-slice scaling. Only the root task group exists, so every task entity sits on its
// processor's root queue; the walks below still follow the parent links.
#include "kernel/sched/balance_trigger.h"
#include "kernel/sched/clock.h"
#include "kernel/sched/fair.h"
#include "kernel/sched/pelt.h"
#include "kernel/sched/stats.h"
#include <orvex/bug.h>
#include <orvex/jiffies.h>

extern "C" {

constinit unsigned int sysctl_sched_tunable_scaling = SCHED_TUNABLESCALING_LOG;

static inline struct task_struct *task_of(struct sched_entity *se)
{
	WARN_ONCE(se->my_q, "!entity_is_task(se)");
	return container_of(se, struct task_struct, se);
}
static inline bool entity_is_task(const struct sched_entity *se) { return !se->my_q; }
static inline struct cfs_rq *cfs_rq_of(struct sched_entity *se) { return se->cfs_rq; }

static inline bool task_has_idle_policy(const struct task_struct *p) { return p->policy == SCHED_IDLE; }

static bool se_is_idle(struct sched_entity *se)
{
	if (entity_is_task(se))
		return task_has_idle_policy(task_of(se));
	return se->my_q->idle > 0;
}

#define for_each_sched_entity(se) for (; se; se = se->parent)

// Schedstats of an entity: only task entities exist, group entities come with the cpu
// controller. A bare test queue (no run queue) keeps none.
static struct sched_statistics *entity_stats(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (!schedstat_enabled() || !cfs_rq->rq || !entity_is_task(se))
		return nullptr;
	return &task_of(se)->stats;
}

static void update_stats_wait_start_fair(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (struct sched_statistics *stats = entity_stats(cfs_rq, se))
		__update_stats_wait_start(cfs_rq->rq, task_of(se), stats);
}

static void update_stats_wait_end_fair(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (struct sched_statistics *stats = entity_stats(cfs_rq, se))
		__update_stats_wait_end(cfs_rq->rq, task_of(se), stats);
}

static void update_stats_enqueue_fair(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	struct sched_statistics *stats = entity_stats(cfs_rq, se);
	if (!stats)
		return;
	if (se != cfs_rq->curr)
		__update_stats_wait_start(cfs_rq->rq, task_of(se), stats);
	if (flags & ENQUEUE_WAKEUP)
		__update_stats_enqueue_sleeper(cfs_rq->rq, task_of(se), stats);
}

static void update_stats_dequeue_fair(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	struct sched_statistics *stats = entity_stats(cfs_rq, se);
	if (!stats)
		return;
	if (se != cfs_rq->curr)
		__update_stats_wait_end(cfs_rq->rq, task_of(se), stats);
	if (flags & DEQUEUE_SLEEP) {
		unsigned int state = READ_ONCE(task_of(se)->__state);
		assert_clock_updated(cfs_rq->rq);
		if (state & TASK_INTERRUPTIBLE)
			stats->sleep_start = cfs_rq->rq->clock;
		if (state & TASK_UNINTERRUPTIBLE)
			stats->block_start = cfs_rq->rq->clock;
	}
}

// Load-tracking update flags.
constexpr int UPDATE_TG = 0x1;
constexpr int SKIP_AGE_LOAD = 0x2;
constexpr int DO_ATTACH = 0x4;
constexpr int DO_DETACH = 0x8;

static u64 cfs_rq_clock_pelt(struct cfs_rq *cfs_rq)
{
	struct rq *rq = cfs_rq->rq;
	return rq ? rq->clock_pelt - rq->lost_idle_time : 0;
}

// Folds the load of entities that left from elsewhere into the queue's averages.
static void update_cfs_rq_load_avg(u64 now, struct cfs_rq *cfs_rq)
{
	if (cfs_rq->removed.nr) {
		unsigned long flags;
		raw_spin_lock_irqsave(&cfs_rq->removed.lock, flags);
		struct sched_avg removed = {};
		removed.load_avg = cfs_rq->removed.load_avg;
		removed.util_avg = cfs_rq->removed.util_avg;
		removed.runnable_avg = cfs_rq->removed.runnable_avg;
		cfs_rq->removed.load_avg = cfs_rq->removed.util_avg = cfs_rq->removed.runnable_avg = 0;
		cfs_rq->removed.nr = 0;
		raw_spin_unlock_irqrestore(&cfs_rq->removed.lock, flags);
		struct sched_entity gone = {};
		gone.load.weight = NICE_0_LOAD;
		gone.avg = removed;
		gone.avg.load_sum = removed.load_avg * PELT_DIVIDER_MIN / weight_down(NICE_0_LOAD);
		gone.avg.util_sum = (u32)(removed.util_avg * PELT_DIVIDER_MIN);
		gone.avg.runnable_sum = removed.runnable_avg * PELT_DIVIDER_MIN;
		detach_entity_load_avg(cfs_rq, &gone);
	}
	__update_load_avg_cfs_rq(now, cfs_rq);
}

void update_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	u64 now = cfs_rq_clock_pelt(cfs_rq);
	if (se->avg.last_update_time && !(flags & SKIP_AGE_LOAD))
		__update_load_avg_se(now, cfs_rq, se);
	update_cfs_rq_load_avg(now, cfs_rq);
	if (!se->avg.last_update_time && (flags & DO_ATTACH)) {
		attach_entity_load_avg(cfs_rq, se);
	} else if (flags & DO_DETACH) {
		detach_entity_load_avg(cfs_rq, se);
		se->avg.last_update_time = 0;
	}
}

static void clear_buddies(struct cfs_rq *, struct sched_entity *se)
{
	for_each_sched_entity(se) {
		struct cfs_rq *q = cfs_rq_of(se);
		if (q->next != se)
			break;
		q->next = nullptr;
	}
}

void set_next_buddy(struct sched_entity *se)
{
	for_each_sched_entity(se) {
		if (WARN_ON_ONCE(!se->on_rq))
			return;
		if (se_is_idle(se))
			return;
		cfs_rq_of(se)->next = se;
	}
}

// The precise slice-end tick, used only with HRTICK on and a high-resolution timer base.
static bool hrtick_enabled_fair(struct rq *rq)
{
	return sched_feat(HRTICK) && cpu_active((unsigned int)cpu_of(rq)) && hrtick_hres_active(rq);
}

void hrtick_start_fair(struct rq *rq, struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	WARN_ONCE(task_rq(p) != rq, "task_rq(p) != rq");
	if (rq->cfs.h_nr_queued <= 1)
		return;
	s64 ran = (s64)(se->sum_exec_runtime - se->prev_sum_exec_runtime);
	s64 remaining = (s64)se->slice - ran;
	if (remaining < 0) {
		if (task_current(rq, p))
			resched_curr(rq);
		return;
	}
	hrtick_start(rq, (u64)remaining);
}

void hrtick_update(struct rq *rq)
{
	struct task_struct *donor = rq->curr;
	if (!hrtick_enabled_fair(rq) || donor->sched_class != &fair_sched_class)
		return;
	hrtick_start_fair(rq, donor);
}

void enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	bool curr = cfs_rq->curr == se;
	if (curr)
		place_entity(cfs_rq, se, flags);
	update_curr(cfs_rq);
	update_load_avg(cfs_rq, se, UPDATE_TG | DO_ATTACH);
	if (!curr)
		place_entity(cfs_rq, se, flags);

	cfs_rq->load.weight += se->load.weight;
	cfs_rq->load.inv_weight = 0;
	if (entity_is_task(se) && cfs_rq->rq)
		list_add(&se->group_node, &cfs_rq->rq->cfs_tasks);
	cfs_rq->nr_running++;
	if (se_is_idle(se))
		cfs_rq->idle_nr_running++;
	if (flags & ENQUEUE_MIGRATED)
		se->exec_start = 0;
	update_stats_enqueue_fair(cfs_rq, se, flags);
	if (!curr)
		__enqueue_entity(cfs_rq, se);
	se->on_rq = 1;
}

// Adds (sign 1) or removes (sign -1) one task's contribution to a level's counters.
static void account_level(struct cfs_rq *q, int sign, unsigned int queued, unsigned int runnable,
			  unsigned int idle, unsigned int delayed)
{
	q->h_nr_queued += (unsigned int)sign * queued;
	q->h_nr_runnable += (unsigned int)sign * runnable;
	q->idle_h_nr_running += (unsigned int)sign * idle;
	q->h_nr_delayed += (unsigned int)sign * delayed;
}

// A delayed task turns runnable again (sign 1) or a runnable one becomes delayed (sign -1).
static void set_delayed_counts(struct sched_entity *se, int sign)
{
	if (!entity_is_task(se))
		return;
	for_each_sched_entity(se) {
		struct cfs_rq *q = cfs_rq_of(se);
		q->h_nr_runnable += (unsigned int)sign;
		q->h_nr_delayed -= (unsigned int)sign;
	}
}

void requeue_delayed_entity(struct sched_entity *se)
{
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	WARN_ONCE(!se->sched_delayed, "!se->sched_delayed");
	WARN_ONCE(!se->on_rq, "!se->on_rq");
	if (sched_feat(DELAY_ZERO)) {
		update_entity_lag(cfs_rq, se);
		if (se->vlag > 0) {
			// Positive lag is given up: the entity comes back at V.
			bool curr = cfs_rq->curr == se;
			cfs_rq->nr_running--;
			if (!curr)
				__dequeue_entity(cfs_rq, se);
			se->vlag = 0;
			place_entity(cfs_rq, se, 0);
			if (!curr)
				__enqueue_entity(cfs_rq, se);
			cfs_rq->nr_running++;
		}
	}
	update_load_avg(cfs_rq, se, 0);
	se->sched_delayed = 0;
	set_delayed_counts(se, 1);
}

void enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	struct sched_entity *se = &p->se;
	if (!se->cfs_rq)
		se->cfs_rq = &rq->cfs;
	if (sched_feat(UTIL_EST) &&
	    !(se->sched_delayed && (task_on_rq_migrating(p) || (flags & ENQUEUE_RESTORE))))
		rq->cfs.avg.util_est += p->se.avg.util_est & ~UTIL_AVG_UNCHANGED;
	if (flags & ENQUEUE_DELAYED) {
		requeue_delayed_entity(se);
		return;
	}
	unsigned int idle = task_has_idle_policy(p);
	// A delayed sleeper put back after a save (a change of its attributes) is still asleep.
	unsigned int delayed = !(flags & ENQUEUE_WAKEUP) && se->sched_delayed;
	unsigned int had_queued = rq->cfs.h_nr_queued;
	u64 slice = 0;
	for_each_sched_entity(se) {
		if (se->on_rq) {
			if (se->sched_delayed)
				requeue_delayed_entity(se);
			break;
		}
		struct cfs_rq *q = cfs_rq_of(se);
		if (slice) {
			se->slice = slice;
			se->custom_slice = 1;
		}
		enqueue_entity(q, se, flags);
		slice = cfs_rq_min_slice(q);
		account_level(q, 1, 1, !delayed, idle, delayed);
		if (q->idle > 0)
			idle = 1;
		flags = ENQUEUE_WAKEUP;
	}
	for_each_sched_entity(se) {
		struct cfs_rq *q = cfs_rq_of(se);
		se->slice = slice;
		slice = cfs_rq_min_slice(q);
		account_level(q, 1, 1, !delayed, idle, delayed);
		if (q->idle > 0)
			idle = 1;
	}
	(void)had_queued; // the fair server stays inactive until the deadline class exists
	add_nr_running(rq, 1);
	hrtick_update(rq);
}

bool dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	update_curr(cfs_rq);
	clear_buddies(cfs_rq, se);

	if (flags & DEQUEUE_DELAYED) {
		WARN_ONCE(!se->sched_delayed, "!se->sched_delayed");
	} else {
		bool delay = (flags & DEQUEUE_SLEEP) && !(flags & DEQUEUE_SPECIAL);
		WARN_ONCE(delay && se->sched_delayed, "delay && se->sched_delayed");
		// A sleeper that is owed nothing stays queued until its lag is used up.
		if (sched_feat(DELAY_DEQUEUE) && delay && !entity_eligible(cfs_rq, se)) {
			update_load_avg(cfs_rq, se, 0);
			se->sched_delayed = 1;
			set_delayed_counts(se, -1);
			return false;
		}
	}

	int action = UPDATE_TG;
	if (entity_is_task(se) && task_on_rq_migrating(task_of(se)))
		action |= DO_DETACH;
	update_load_avg(cfs_rq, se, action);
	update_stats_dequeue_fair(cfs_rq, se, flags);
	update_entity_lag(cfs_rq, se);
	if (sched_feat(PLACE_REL_DEADLINE) && !(flags & DEQUEUE_SLEEP)) {
		se->deadline -= se->vruntime;
		se->rel_deadline = 1;
	}
	if (se != cfs_rq->curr)
		__dequeue_entity(cfs_rq, se);
	se->on_rq = 0;
	cfs_rq->load.weight -= se->load.weight;
	cfs_rq->load.inv_weight = 0;
	if (entity_is_task(se) && cfs_rq->rq)
		list_del_init(&se->group_node);
	cfs_rq->nr_running--;
	if (se_is_idle(se))
		cfs_rq->idle_nr_running--;

	if (flags & DEQUEUE_DELAYED) {
		se->sched_delayed = 0;
		set_delayed_counts(se, 1);
		if (sched_feat(DELAY_ZERO) && se->vlag > 0)
			se->vlag = 0;
	}
	return true;
}

int dequeue_entities(struct rq *rq, struct sched_entity *se, int flags)
{
	bool was_idle_only = rq->nr_running && rq->nr_running == rq->cfs.idle_h_nr_running;
	unsigned int count = 0, idle = 0, delayed = 0;
	struct task_struct *p = nullptr;
	if (entity_is_task(se)) {
		p = task_of(se);
		count = 1;
		idle = task_has_idle_policy(p);
		delayed = !(flags & (DEQUEUE_SLEEP | DEQUEUE_DELAYED)) && se->sched_delayed;
	}
	struct sched_entity *own = se;
	// The walk up the hierarchy rewrites flags for the parents; the task's own dequeue is
	// judged by what was asked for it.
	const int task_flags = flags;
	u64 slice = 0;
	for_each_sched_entity(se) {
		struct cfs_rq *q = cfs_rq_of(se);
		if (!dequeue_entity(q, se, flags)) {
			if (se == own && p)
				return -1;
			slice = cfs_rq_min_slice(q);
			break;
		}
		account_level(q, -1, count, delayed ? 0 : count, idle, delayed);
		if (q->idle > 0)
			idle = count;
		if (q->load.weight) {
			slice = cfs_rq_min_slice(q);
			se = se->parent;
			if ((flags & DEQUEUE_SLEEP) && se)
				set_next_buddy(se);
			break;
		}
		flags |= DEQUEUE_SLEEP;
		flags &= ~(DEQUEUE_DELAYED | DEQUEUE_SPECIAL);
	}
	for_each_sched_entity(se) {
		struct cfs_rq *q = cfs_rq_of(se);
		se->slice = slice;
		slice = cfs_rq_min_slice(q);
		account_level(q, -1, count, delayed ? 0 : count, idle, delayed);
		if (q->idle > 0)
			idle = count;
	}

	sub_nr_running(rq, count);
	if (!was_idle_only && rq->nr_running && rq->nr_running == rq->cfs.idle_h_nr_running)
		rq->next_balance = jiffies;

	if (p && (task_flags & DEQUEUE_DELAYED)) {
		// The delayed sleeper finally leaves: it blocks now.
		WARN_ONCE(!(task_flags & DEQUEUE_SLEEP), "!task_sleep");
		WARN_ONCE(p->on_rq != 1, "p->on_rq != 1");
		hrtick_update(rq);
		if (p->sched_contributes_to_load)
			rq->nr_uninterruptible++;
		if (p->in_iowait)
			atomic_inc(&rq->nr_iowait);
		__atomic_store_n(&p->on_rq, 0, __ATOMIC_RELEASE);
	}
	return 1;
}

bool dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	if (sched_feat(UTIL_EST) &&
	    !(p->se.sched_delayed && (task_on_rq_migrating(p) || (flags & DEQUEUE_SAVE)))) {
		unsigned int est = p->se.avg.util_est & ~UTIL_AVG_UNCHANGED;
		unsigned int *root = &rq->cfs.avg.util_est;
		*root = *root > est ? *root - est : 0;
		if (flags & DEQUEUE_SLEEP)
			util_est_update(p, SCHED_CAPACITY_SCALE);
	}
	if (dequeue_entities(rq, &p->se, flags) < 0)
		return false;
	hrtick_update(rq);
	return true;
}

void set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	clear_buddies(cfs_rq, se);
	if (se->on_rq) {
		update_stats_wait_end_fair(cfs_rq, se);
		__dequeue_entity(cfs_rq, se);
		update_load_avg(cfs_rq, se, UPDATE_TG);
		// The slice is protected until its deadline.
		se->vlag = (s64)se->deadline;
	}
	se->exec_start = cfs_rq->rq ? cfs_rq->rq->clock_task : 0;
	WARN_ONCE(cfs_rq->curr, "cfs_rq->curr");
	cfs_rq->curr = se;
	// The longest stretch it ran while sharing the processor with at least its own weight.
	struct sched_statistics *stats = entity_stats(cfs_rq, se);
	if (stats && cfs_rq->rq->cfs.load.weight >= 2 * se->load.weight) {
		u64 ran = se->sum_exec_runtime - se->prev_sum_exec_runtime;
		if (ran > stats->slice_max)
			stats->slice_max = ran;
	}
	se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

void put_prev_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev)
{
	if (prev->on_rq) {
		update_curr(cfs_rq);
		update_stats_wait_start_fair(cfs_rq, prev);
		__enqueue_entity(cfs_rq, prev);
		update_load_avg(cfs_rq, prev, 0);
	}
	WARN_ONCE(cfs_rq->curr != prev, "cfs_rq->curr != prev");
	cfs_rq->curr = nullptr;
}

void put_prev_task_fair(struct rq *, struct task_struct *prev, struct task_struct *)
{
	struct sched_entity *se = &prev->se;
	for_each_sched_entity(se)
		put_prev_entity(cfs_rq_of(se), se);
}

void set_next_task_fair(struct rq *rq, struct task_struct *p, bool first)
{
	struct sched_entity *se = &p->se;
	if (!se->cfs_rq)
		se->cfs_rq = &rq->cfs;
	for_each_sched_entity(se)
		set_next_entity(cfs_rq_of(se), se);
	if (task_on_rq_queued(p))
		list_move(&p->se.group_node, &rq->cfs_tasks);
	if (!first)
		return;
	WARN_ONCE(p->se.sched_delayed, "se->sched_delayed");
	if (hrtick_enabled_fair(rq))
		hrtick_start_fair(rq, p);
}

struct task_struct *pick_task_fair(struct rq *rq)
{
again:
	struct cfs_rq *cfs_rq = &rq->cfs;
	if (!cfs_rq->nr_running)
		return nullptr;
	for (;;) {
		if (cfs_rq->curr && cfs_rq->curr->on_rq)
			update_curr(cfs_rq);
		struct sched_entity *se;
		if (sched_feat(PICK_BUDDY) && cfs_rq->next && entity_eligible(cfs_rq, cfs_rq->next)) {
			se = cfs_rq->next;
			WARN_ONCE(se->sched_delayed, "cfs_rq->next->sched_delayed");
		} else {
			se = pick_eevdf(cfs_rq);
		}
		if (!se)
			return nullptr;
		if (se->sched_delayed) {
			dequeue_entities(rq, se, DEQUEUE_SLEEP | DEQUEUE_DELAYED);
			goto again;
		}
		if (!se->my_q)
			return task_of(se);
		cfs_rq = se->my_q;
	}
}

// With rf, a processor finding no fair task first tries to pull one from a busier processor;
// the marker -1 says the lock was dropped and a task of a higher class came meanwhile.
struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev,
					struct rq_flags *rf)
{
	struct task_struct *p;
again:
	p = pick_task_fair(rq);
	if (!p) {
		if (!rf)
			return nullptr;
		int new_tasks = sched_balance_newidle(rq, rf);
		if (new_tasks < 0)
			return (struct task_struct *)-1L;
		if (new_tasks > 0)
			goto again;
		return nullptr;
	}
	if (prev->sched_class != &fair_sched_class) {
		WARN_ON_ONCE(rq->curr != prev);
		if (p != prev) {
			if (prev->sched_class->put_prev_task)
				prev->sched_class->put_prev_task(rq, prev, p);
			set_next_task_fair(rq, p, true);
		}
		return p;
	}
	if (p != prev) {
		// Only the root group: both entities sit on the same queue.
		put_prev_task_fair(rq, prev, p);
		set_next_task_fair(rq, p, true);
	}
	return p;
}

struct task_struct *__pick_next_task_fair(struct rq *rq, struct task_struct *prev)
{
	return pick_next_task_fair(rq, prev, nullptr);
}

int balance_fair(struct rq *rq, struct task_struct *, struct rq_flags *rf)
{
	if (rq->cfs.nr_running)
		return 1;
	if (!rf)
		return 0;
	return sched_balance_newidle(rq, rf) != 0;
}

// A task changing processor outside a locked queue-to-queue move (a wake-up placed
// elsewhere) leaves its load to be taken off its old queue; a task whose old processor is
// idle is first decayed to now, since the idle processor's clock stood still. Either way it
// is attached afresh where it is enqueued next.
void migrate_task_rq_fair(struct task_struct *p, int)
{
	struct sched_entity *se = &p->se;

	if (!task_on_rq_migrating(p) && se->cfs_rq && se->avg.last_update_time) {
		remove_entity_load_avg(se);
		struct sched_avg *sa = &se->avg;
		if (!sa->load_sum && !sa->runnable_sum && !sa->util_sum) {
			WARN_ONCE(sa->load_avg || sa->util_avg || sa->runnable_avg,
				  "sa->load_avg || sa->util_avg || sa->runnable_avg");
		} else {
			struct cfs_rq *cfs_rq = se->cfs_rq;
			struct rq *rq = cfs_rq->rq;
			if (rq && is_idle_task(READ_ONCE(rq->curr))) {
				// No bandwidth control: the queue's clock never stops by throttling.
				u64 lut = cfs_rq->avg.last_update_time;
				u64 now = READ_ONCE(rq->clock_pelt_idle);
				__atomic_thread_fence(__ATOMIC_ACQUIRE);
				u64 now_idle = READ_ONCE(rq->clock_idle);
				if (now < lut)
					now = lut;
				else
					now += sched_clock_cpu(cpu_of(rq)) - now_idle;
				__update_load_avg_blocked_se(now, se);
			}
		}
	}
	se->avg.last_update_time = 0;
}

void check_preempt_wakeup_fair(struct rq *rq, struct task_struct *p, int wake_flags)
{
	struct task_struct *donor = rq->curr;
	struct sched_entity *se = &donor->se, *pse = &p->se;
	if (se == pse)
		return;
	if (sched_feat(NEXT_BUDDY) && !(wake_flags & WF_FORK) && !pse->sched_delayed)
		set_next_buddy(pse);
	if (test_tsk_thread_flag(donor, TIF_NEED_RESCHED) || !sched_feat(WAKEUP_PREEMPTION))
		return;
	if (donor->sched_class != &fair_sched_class) {
		return;
	}
	// Only the root group: both entities are on the root queue.
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	bool se_idle = se_is_idle(se), pse_idle = se_is_idle(pse);
	if (se_idle && !pse_idle) {
		se->vlag = (s64)se->deadline + 1;
		resched_curr(rq);
		return;
	}
	if (se_idle != pse_idle)
		return;
	if (p->policy != SCHED_NORMAL)
		return;
	update_curr(cfs_rq);
	if (sched_feat(PREEMPT_SHORT) && pse->slice < se->slice && entity_eligible(cfs_rq, pse) &&
	    ((s64)(pse->deadline - se->deadline) < 0 || !entity_eligible(cfs_rq, se)))
		se->vlag = (s64)se->deadline + 1;
	if (pick_eevdf(cfs_rq) == pse)
		resched_curr(rq);
}

void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued)
{
	struct sched_entity *se = &curr->se;
	for_each_sched_entity(se) {
		update_curr(cfs_rq_of(se));
		update_load_avg(cfs_rq_of(se), se, UPDATE_TG);
	}
	if (queued)
		resched_curr(rq);
}

void yield_task_fair(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	struct sched_entity *se = &curr->se;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	if (rq->nr_running == 1)
		return;
	clear_buddies(cfs_rq, se);
	update_rq_clock(rq);
	update_curr(cfs_rq);
	rq->clock_update_flags |= RQCF_REQ_SKIP;
	if (entity_eligible(cfs_rq, se)) {
		se->vruntime = se->deadline;
		se->deadline += calc_delta_fair(se->slice, se);
	}
}

bool yield_to_task_fair(struct rq *rq, struct task_struct *p)
{
	if (!p->se.on_rq)
		return false;
	set_next_buddy(&p->se);
	yield_task_fair(rq);
	return true;
}

void prio_changed_fair(struct rq *rq, struct task_struct *p, int oldprio)
{
	if (!task_on_rq_queued(p) || rq->cfs.nr_running <= 1)
		return;
	if (task_current(rq, p)) {
		if (p->prio > oldprio)
			resched_curr(rq);
	} else {
		wakeup_preempt(rq, p, 0);
	}
}

unsigned int get_rr_interval_fair(struct rq *rq, struct task_struct *p)
{
	if (!rq->cfs.load.weight)
		return 0;
	return (unsigned int)(p->se.slice / TICK_NSEC_FAIR);
}

void update_curr_fair(struct rq *rq)
{
	struct sched_entity *se = &rq->curr->se;
	for_each_sched_entity(se)
		update_curr(cfs_rq_of(se));
}

// A task leaving the class takes its load with it; one whose load was never attached (a
// new task not yet woken) has nothing to take.
void switched_from_fair(struct rq *, struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	if (!se->avg.last_update_time || !se->cfs_rq)
		return;
	update_load_avg(se->cfs_rq, se, 0);
	detach_entity_load_avg(se->cfs_rq, se);
}

void switched_to_fair(struct rq *rq, struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	WARN_ONCE(se->sched_delayed, "p->se.sched_delayed");
	if (!se->cfs_rq)
		se->cfs_rq = &rq->cfs;
	update_load_avg(se->cfs_rq, se, sched_feat(ATTACH_AGE_LOAD) ? 0 : SKIP_AGE_LOAD);
	attach_entity_load_avg(se->cfs_rq, se);
	if (task_on_rq_queued(p)) {
		if (task_current(rq, p))
			resched_curr(rq);
		else
			wakeup_preempt(rq, p, 0);
	}
}

// The last switch away from a dead task: a deferred dequeue still pending ends now, and its
// load leaves its last queue.
__no_lock_analysis void task_dead_fair(struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	if (se->sched_delayed) {
		struct rq_flags rf;
		struct rq *rq = task_rq_lock(p, &rf);
		if (se->sched_delayed) {
			update_rq_clock(rq);
			dequeue_entities(rq, se, DEQUEUE_SLEEP | DEQUEUE_DELAYED);
		}
		task_rq_unlock(rq, p, &rf);
	}
	remove_entity_load_avg(se);
}

unsigned int sched_scaling_factor(unsigned int cpus, unsigned int mode)
{
	unsigned int factor = cpus < 8 ? cpus : 8;
	switch (mode) {
	case SCHED_TUNABLESCALING_NONE:
		return 1;
	case SCHED_TUNABLESCALING_LINEAR:
		return factor;
	default:
		return factor ? 1 + (31 - (unsigned int)__builtin_clz(factor)) : 0;
	}
}

void sched_init_granularity(void)
{
	unsigned int f = sched_scaling_factor(num_online_cpus(), sysctl_sched_tunable_scaling);
	sysctl_sched_base_slice = f * normalized_sysctl_sched_base_slice;
}

int sched_update_scaling(void)
{
	unsigned int f = sched_scaling_factor(num_online_cpus(), sysctl_sched_tunable_scaling);
	if (f)
		normalized_sysctl_sched_base_slice = sysctl_sched_base_slice / f;
	return 0;
}

} // extern "C"
