// Load balancing between processors: group statistics and the busiest group and queue, the
// imbalance and its unit, the tasks that may move and those taken, active balance through
// the stopper, newly idle balancing with its success ratio, and the utilisation figures.
#include "kernel/sched/balance.h"
#include "kernel/sched/clock.h"
#include "kernel/sched/pelt.h"
#include <orvex/bug.h>
#include <orvex/jiffies.h>
#include <orvex/kthread.h>
#include <orvex/preempt.h>
#include <orvex/sched/isolation.h>
#include <orvex/stop_machine.h>

extern "C" {

constinit unsigned int sysctl_sched_nr_migrate = 32;
constinit unsigned int sysctl_sched_migration_cost = 500000;
constinit unsigned long max_load_balance_interval = HZ / 10;

// Scratch masks of a balancing pass, used on their own processor in soft-interrupt context
// or with interrupts off (newly idle).
DEFINE_PER_CPU(struct cpumask, load_balance_mask);
DEFINE_PER_CPU(struct cpumask, should_we_balance_tmpmask);

} // extern "C"

namespace {

inline unsigned long cpu_load(struct rq *rq) { return rq->cfs.avg.load_avg; }
inline unsigned long cpu_runnable(struct rq *rq) { return rq->cfs.avg.runnable_avg; }
inline unsigned long capacity_of(int cpu) { return cpu_rq(cpu)->cpu_capacity; }
inline unsigned long shr_bound(unsigned long v, unsigned int s) { return v >> (s < 63 ? s : 63); }

// a is greater than b by more than about 5%.
inline bool capacity_greater(unsigned long a, unsigned long b) { return a * 1024 > b * 1078; }

inline bool check_cpu_capacity(struct rq *rq, struct sched_domain *sd)
{
	return rq->cpu_capacity * sd->imbalance_pct < arch_scale_cpu_capacity(cpu_of(rq)) * 100;
}

inline unsigned long task_util_est(struct task_struct *p)
{
	unsigned long est = p->se.avg.util_est & ~UTIL_AVG_UNCHANGED;
	return p->se.avg.util_avg > est ? p->se.avg.util_avg : est;
}

inline bool sg_imbalanced(struct sched_group *group) { return group->sgc->imbalance; }

bool group_has_capacity(unsigned int imbalance_pct, struct sg_lb_stats *sgs)
{
	if (sgs->sum_nr_running < sgs->group_weight)
		return true;
	if (sgs->group_capacity * imbalance_pct < sgs->group_runnable * 100)
		return false;
	return sgs->group_capacity * 100 > sgs->group_util * imbalance_pct;
}

bool group_is_overloaded(unsigned int imbalance_pct, struct sg_lb_stats *sgs)
{
	if (sgs->sum_nr_running <= sgs->group_weight)
		return false;
	if (sgs->group_capacity * 100 < sgs->group_util * imbalance_pct)
		return true;
	return sgs->group_capacity * imbalance_pct < sgs->group_runnable * 100;
}

// Whether a task that ran recently on the source is still likely to find its data in the
// source's caches.
int task_hot(struct task_struct *p, struct lb_env *env)
{
	if (p->sched_class != &fair_sched_class)
		return 0;
	if (p->policy == SCHED_IDLE)
		return 0;
	if (env->sd->flags & SD_SHARE_CPUCAPACITY)
		return 0;
	if (sched_feat(CACHE_HOT_BUDDY) && env->dst_rq->nr_running && p->se.cfs_rq &&
	    p->se.cfs_rq->next == &p->se)
		return 1;
	if (sysctl_sched_migration_cost == (unsigned int)-1)
		return 1;
	if (sysctl_sched_migration_cost == 0)
		return 0;
	WARN_ONCE(env->src_rq->clock_update_flags < RQCF_ACT_SKIP,
		  "rq->clock_update_flags < RQCF_ACT_SKIP");
	s64 delta = (s64)(env->src_rq->clock_task - p->se.exec_start);
	return delta < (s64)sysctl_sched_migration_cost;
}

// can_migrate_task, also telling whether the task goes although cache hot.
int can_migrate(struct task_struct *p, struct lb_env *env, bool *hot_moved)
{
	*hot_moved = false;
	if ((p->flags & PF_KTHREAD) && kthread_is_per_cpu(p))
		return 0;
	// A pinned task keeps its processor: it counts as allowed nowhere else.
	if (!cpumask_test_cpu((unsigned int)env->dst_cpu, p->cpus_ptr) || p->migration_disabled) {
		env->flags |= LBF_SOME_PINNED;
		if (env->idle == CPU_NEWLY_IDLE || (env->flags & (LBF_DST_PINNED | LBF_ACTIVE_LB)))
			return 0;
		if (env->dst_grpmask) {
			unsigned int cpu;
			for_each_cpu_and(cpu, env->dst_grpmask, env->cpus) {
				if (cpumask_test_cpu(cpu, p->cpus_ptr)) {
					env->flags |= LBF_DST_PINNED;
					env->new_dst_cpu = (int)cpu;
					break;
				}
			}
		}
		return 0;
	}
	env->flags &= ~LBF_ALL_PINNED;
	if (task_on_cpu(env->src_rq, p))
		return 0;
	if (env->flags & LBF_ACTIVE_LB)
		return 1;
	if (!task_hot(p, env))
		return 1;
	if (env->sd->nr_balance_failed > env->sd->cache_nice_tries) {
		*hot_moved = true;
		return 1;
	}
	return 0;
}

void do_detach(struct task_struct *p, struct lb_env *env, bool hot)
{
	if (hot)
		env->sd->lb_hot_gained[env->idle]++;
	detach_task(p, env);
}

} // namespace

extern "C" {

// Tests replace the queue operation of a detach to work on queues of their own.
void (*detach_task_hook)(struct task_struct *p, struct lb_env *env);

bool task_fits_cpu_util(unsigned long util, int cpu) { return util * 1280 < capacity_of(cpu) * 1024; }

unsigned long task_h_load(struct task_struct *p)
{
	// Only the root group: its hierarchical load is its own load.
	struct cfs_rq *cfs_rq = p->se.cfs_rq;
	if (!cfs_rq)
		return p->se.avg.load_avg;
	return (unsigned long)((u64)p->se.avg.load_avg * cfs_rq->avg.load_avg /
			       (cfs_rq->avg.load_avg + 1));
}

enum group_type group_classify(unsigned int imbalance_pct, struct sched_group *group,
			       struct sg_lb_stats *sgs)
{
	if (group_is_overloaded(imbalance_pct, sgs))
		return group_overloaded;
	if (sg_imbalanced(group))
		return group_imbalanced;
	if (sgs->group_asym_packing)
		return group_asym_packing;
	if (sgs->group_smt_balance)
		return group_smt_balance;
	if (sgs->group_misfit_task_load)
		return group_misfit_task;
	if (!group_has_capacity(imbalance_pct, sgs))
		return group_fully_busy;
	return group_has_spare;
}

// Sibling imbalance over the groups' core counts.
long sibling_imbalance(struct lb_env *env, struct sd_lb_stats *sds, struct sg_lb_stats *busiest,
		 struct sg_lb_stats *local)
{
	if (env->idle == __CPU_NOT_IDLE || !busiest->sum_nr_running)
		return 0;
	unsigned int cb = sds->busiest ? sds->busiest->cores : 1;
	unsigned int cl = sds->local ? sds->local->cores : 1;
	if (cb == cl) {
		unsigned int l = local->sum_nr_running < busiest->sum_nr_running
					 ? local->sum_nr_running
					 : busiest->sum_nr_running;
		return (long)(busiest->sum_nr_running - l);
	}
	long x = (long)cl * busiest->sum_nr_running - (long)cb * local->sum_nr_running;
	if (x < 0)
		x = 0;
	x = (2 * x + cl + cb) / (long)(cl + cb);
	if (x <= 1 && local->sum_nr_running == 0 && busiest->sum_nr_running > 1)
		x = 2;
	return x;
}

void calculate_imbalance(struct lb_env *env, struct sd_lb_stats *sds)
{
	struct sg_lb_stats *local = &sds->local_stat, *busiest = &sds->busiest_stat;

	if (busiest->group_type == group_misfit_task) {
		if (env->sd->flags & SD_ASYM_CPUCAPACITY) {
			env->migration_type = migrate_misfit;
			env->imbalance = 1;
		} else {
			env->migration_type = migrate_load;
			env->imbalance = (long)busiest->group_misfit_task_load;
		}
		return;
	}
	if (busiest->group_type == group_asym_packing) {
		env->migration_type = migrate_task;
		env->imbalance = busiest->sum_h_nr_running;
		return;
	}
	if (busiest->group_type == group_smt_balance || busiest->group_type == group_imbalanced) {
		env->migration_type = migrate_task;
		env->imbalance = 1;
		return;
	}

	if (local->group_type == group_has_spare) {
		if (busiest->group_type > group_fully_busy && !(env->sd->flags & SD_SHARE_LLC)) {
			unsigned long cap = local->group_capacity > local->group_util
						    ? local->group_capacity
						    : local->group_util;
			env->migration_type = migrate_util;
			env->imbalance = (long)(cap - local->group_util);
			if (env->idle != __CPU_NOT_IDLE && env->imbalance == 0) {
				env->migration_type = migrate_task;
				env->imbalance = 1;
			}
			return;
		}
		env->migration_type = migrate_task;
		if (busiest->group_weight == 1 || sds->prefer_sibling) {
			env->imbalance = sibling_imbalance(env, sds, busiest, local) >> 1;
		} else {
			// A local group with fewer idle processors than the busiest one has
			// nothing to take.
			long diff = (long)local->idle_cpus - (long)busiest->idle_cpus;
			env->imbalance = diff > 0 ? diff >> 1 : 0;
		}
		return;
	}

	if (local->group_type < group_overloaded) {
		local->avg_load = local->group_load * SCHED_CAPACITY_SCALE / local->group_capacity;
		if (local->avg_load >= busiest->avg_load) {
			env->imbalance = 0;
			return;
		}
		sds->avg_load = sds->total_load * SCHED_CAPACITY_SCALE / sds->total_capacity;
		if (local->avg_load >= sds->avg_load) {
			env->imbalance = 0;
			return;
		}
	}

	env->migration_type = migrate_load;
	unsigned long a = (busiest->avg_load - sds->avg_load) * busiest->group_capacity;
	unsigned long b = (sds->avg_load - local->avg_load) * local->group_capacity;
	env->imbalance = (long)((a < b ? a : b) >> 10);
}

int can_migrate_task(struct task_struct *p, struct lb_env *env)
{
	bool hot;
	return can_migrate(p, env, &hot);
}

void detach_task(struct task_struct *p, struct lb_env *env)
{
	if (detach_task_hook) {
		detach_task_hook(p, env);
		return;
	}
	deactivate_task(env->src_rq, p, DEQUEUE_NOCLOCK);
	set_task_cpu(p, (unsigned int)env->dst_cpu);
}

int detach_tasks(struct lb_env *env)
{
	struct list_head *tasks = &env->src_rq->cfs_tasks;
	int detached = 0;

	if (env->src_rq->nr_running <= 1) {
		env->flags &= ~LBF_ALL_PINNED;
		return 0;
	}
	if (env->imbalance <= 0)
		return 0;

	while (!list_empty(tasks)) {
		if (env->idle != __CPU_NOT_IDLE && env->src_rq->nr_running <= 1)
			break;
		env->loop++;
		if (env->loop > env->loop_max)
			break;
		if (env->loop > env->loop_break) {
			env->loop_break += SCHED_NR_MIGRATE_BREAK;
			env->flags |= LBF_NEED_BREAK;
			break;
		}

		struct task_struct *p = list_last_entry(tasks, struct task_struct, se.group_node);
		bool hot;
		if (!can_migrate(p, env, &hot))
			goto next;

		switch (env->migration_type) {
		case migrate_load: {
			unsigned long load = task_h_load(p);
			if (load < 1)
				load = 1;
			if (sched_feat(LB_MIN) && load < 16 && !env->sd->nr_balance_failed)
				goto next;
			if ((long)shr_bound(load, env->sd->nr_balance_failed) > env->imbalance)
				goto next;
			env->imbalance -= (long)load;
			break;
		}
		case migrate_util: {
			unsigned long util = task_util_est(p);
			if ((long)shr_bound(util, env->sd->nr_balance_failed) > env->imbalance)
				goto next;
			env->imbalance -= (long)util;
			break;
		}
		case migrate_task:
			env->imbalance--;
			break;
		case migrate_misfit:
			if (task_fits_cpu_util(task_util_est(p), env->src_cpu))
				goto next;
			env->imbalance = 0;
			break;
		}

		do_detach(p, env, hot);
		list_add(&p->se.group_node, &env->tasks);
		detached++;
		if (env->imbalance <= 0)
			break;
		continue;
next:
		list_move(&p->se.group_node, tasks);
	}
	env->sd->lb_gained[env->idle] += (unsigned int)detached;
	return detached;
}

__no_lock_analysis void attach_tasks(struct lb_env *env)
{
	struct rq_flags rf;
	struct rq *rq = env->dst_rq;

	rq_lock(rq, &rf);
	update_rq_clock(rq);
	while (!list_empty(&env->tasks)) {
		struct task_struct *p = list_first_entry(&env->tasks, struct task_struct, se.group_node);
		list_del_init(&p->se.group_node);
		WARN_ON_ONCE(task_rq(p) != rq);
		activate_task(rq, p, ENQUEUE_NOCLOCK);
		wakeup_preempt(rq, p, 0);
	}
	rq_unlock(rq, &rf);
}

bool sched_use_asym_prio(struct sched_domain *sd, int cpu)
{
	if (!(sd->flags & SD_ASYM_PACKING))
		return false;
	if (sd->flags & SD_SHARE_CPUCAPACITY)
		return true;
	unsigned int sib;
	for_each_cpu(sib, cpu_smt_mask(cpu))
		if ((int)sib != cpu && !idle_cpu((int)sib))
			return false;
	return true;
}

int need_active_balance(struct lb_env *env)
{
	struct sched_domain *sd = env->sd;

	if (env->idle != __CPU_NOT_IDLE && (sd->flags & SD_ASYM_PACKING) &&
	    sched_use_asym_prio(sd, env->dst_cpu) &&
	    (arch_asym_cpu_priority(env->dst_cpu) > arch_asym_cpu_priority(env->src_cpu) ||
	     !sched_use_asym_prio(sd, env->src_cpu)))
		return 1;
	if (env->migration_type == migrate_task && sd->nr_balance_failed > sd->cache_nice_tries + 2)
		return 1;
	if (env->idle != __CPU_NOT_IDLE && env->src_rq->cfs.h_nr_queued == 1 &&
	    check_cpu_capacity(env->src_rq, sd) &&
	    capacity_of(env->src_cpu) * sd->imbalance_pct < capacity_of(env->dst_cpu) * 100)
		return 1;
	return env->migration_type == migrate_misfit;
}

__no_lock_analysis int active_load_balance_cpu_stop(void *data)
{
	struct rq *busiest_rq = (struct rq *)data;
	int busiest_cpu = cpu_of(busiest_rq);
	int target_cpu = busiest_rq->push_cpu;
	struct rq *target_rq = cpu_rq(target_cpu);
	struct task_struct *p = nullptr;
	struct rq_flags rf;

	rq_lock_irqsave(busiest_rq, &rf);
	if (!cpu_active((unsigned int)busiest_cpu) || !cpu_active((unsigned int)target_cpu))
		goto out_unlock;
	if (busiest_cpu != smp_processor_id() || !busiest_rq->active_balance)
		goto out_unlock;
	if (busiest_rq->nr_running <= 1)
		goto out_unlock;
	WARN_ON_ONCE(busiest_rq == target_rq);
	{
		rcu_read_lock();
		struct sched_domain *sd;
		for_each_domain(target_cpu, sd)
			if (cpumask_test_cpu((unsigned int)busiest_cpu, sched_domain_span(sd)))
				break;
		if (sd) {
			struct lb_env env = {};
			env.sd = sd;
			env.dst_cpu = target_cpu;
			env.dst_rq = target_rq;
			env.src_cpu = busiest_rq->cpu;
			env.src_rq = busiest_rq;
			env.idle = CPU_IDLE;
			env.flags = LBF_ACTIVE_LB;
			env.cpus = this_cpu_ptr(&load_balance_mask);
			INIT_LIST_HEAD(&env.tasks);
			sd->alb_count++;
			update_rq_clock(busiest_rq);
			struct task_struct *t;
			list_for_each_entry_reverse(t, &busiest_rq->cfs_tasks, se.group_node) {
				if (can_migrate_task(t, &env)) {
					p = t;
					break;
				}
			}
			if (p) {
				detach_task(p, &env);
				sd->lb_gained[CPU_IDLE]++;
				sd->alb_pushed++;
				sd->nr_balance_failed = 0;
			} else {
				sd->alb_failed++;
			}
		}
		rcu_read_unlock();
	}
out_unlock:
	busiest_rq->active_balance = 0;
	rq_unlock(busiest_rq, &rf);
	if (p) {
		struct rq_flags trf;
		rq_lock(target_rq, &trf);
		update_rq_clock(target_rq);
		WARN_ON_ONCE(task_rq(p) != target_rq);
		activate_task(target_rq, p, ENQUEUE_NOCLOCK);
		wakeup_preempt(target_rq, p, 0);
		rq_unlock(target_rq, &trf);
	}
	local_irq_restore(rf.flags);
	return 0;
}

void update_group_capacity(struct sched_domain *sd, int cpu)
{
	struct sched_domain *child = sd->child;
	struct sched_group *sdg = sd->groups;
	unsigned long interval = msecs_to_jiffies(sd->balance_interval);

	if (interval < 1)
		interval = 1;
	if (interval > max_load_balance_interval)
		interval = max_load_balance_interval;
	sdg->sgc->next_update = jiffies + interval;

	if (!child) {
		struct rq *rq = cpu_rq(cpu);
		unsigned long max = arch_scale_cpu_capacity(cpu);
		unsigned long irq = rq->avg_irq.util_avg;
		unsigned long used = rq->avg_rt.util_avg + rq->avg_dl.util_avg;
		unsigned long cap;
		if (irq >= max || used >= max)
			cap = 1;
		else
			cap = (max - used) * (max - irq) / max;
		if (!cap)
			cap = 1;
		rq->cpu_capacity = cap;
		sdg->sgc->capacity = cap;
		sdg->sgc->min_capacity = cap;
		sdg->sgc->max_capacity = cap;
		return;
	}

	unsigned long capacity = 0, min_capacity = ~0UL, max_capacity = 0;
	if (child->flags & SD_OVERLAP) {
		unsigned int c;
		for_each_cpu(c, sched_group_span(sdg)) {
			unsigned long cc = capacity_of((int)c);
			capacity += cc;
			min_capacity = cc < min_capacity ? cc : min_capacity;
			max_capacity = cc > max_capacity ? cc : max_capacity;
		}
	} else {
		struct sched_group *group = child->groups;
		do {
			struct sched_group_capacity *sgc = group->sgc;
			capacity += sgc->capacity;
			min_capacity = sgc->min_capacity < min_capacity ? sgc->min_capacity : min_capacity;
			max_capacity = sgc->max_capacity > max_capacity ? sgc->max_capacity : max_capacity;
			group = group->next;
		} while (group != child->groups);
	}
	sdg->sgc->capacity = capacity;
	sdg->sgc->min_capacity = min_capacity;
	sdg->sgc->max_capacity = max_capacity;
}

int should_we_balance(struct lb_env *env)
{
	struct cpumask *swb_cpus = this_cpu_ptr(&should_we_balance_tmpmask);
	struct sched_group *sg = env->sd->groups;
	int idle_smt = -1;

	if (!cpumask_test_cpu((unsigned int)env->dst_cpu, env->cpus))
		return 0;
	if (env->idle == CPU_NEWLY_IDLE)
		return !env->dst_rq->nr_running && !env->dst_rq->ttwu_pending;

	cpumask_copy(swb_cpus, group_balance_mask(sg));
	unsigned int cpu;
	for_each_cpu_and(cpu, swb_cpus, env->cpus) {
		if (!idle_cpu((int)cpu))
			continue;
		bool core_busy = false;
		if (!(env->sd->flags & SD_SHARE_CPUCAPACITY)) {
			unsigned int sib;
			for_each_cpu(sib, cpu_smt_mask((int)cpu))
				if (sib != cpu && !idle_cpu((int)sib))
					core_busy = true;
		}
		if (core_busy) {
			if (idle_smt == -1)
				idle_smt = (int)cpu;
			cpumask_andnot(swb_cpus, swb_cpus, cpu_smt_mask((int)cpu));
			continue;
		}
		return (int)cpu == env->dst_cpu;
	}
	if (idle_smt != -1)
		return idle_smt == env->dst_cpu;
	return group_balance_cpu(sg) == env->dst_cpu;
}

} // extern "C"

namespace {

void update_sg_lb_stats(struct lb_env *env, struct sd_lb_stats *sds, struct sched_group *group,
			struct sg_lb_stats *sgs, bool *sg_overloaded)
{
	bool local_group = group == sds->local;
	unsigned int i;

	*sgs = {};
	for_each_cpu_and(i, sched_group_span(group), env->cpus) {
		struct rq *rq = cpu_rq(i);
		sgs->group_load += cpu_load(rq);
		sgs->group_util += cpu_util_cfs((int)i);
		sgs->group_runnable += cpu_runnable(rq);
		sgs->sum_h_nr_running += rq->cfs.h_nr_queued;
		unsigned int nr_running = rq->nr_running;
		sgs->sum_nr_running += nr_running;
		if (nr_running > 1)
			*sg_overloaded = true;
		if (!nr_running && idle_cpu((int)i)) {
			sgs->idle_cpus++;
			continue;
		}
		if (local_group)
			continue;
		if (env->sd->flags & SD_ASYM_CPUCAPACITY) {
			if (rq->misfit_task_load > sgs->group_misfit_task_load)
				sgs->group_misfit_task_load = rq->misfit_task_load;
			if (rq->misfit_task_load)
				*sg_overloaded = true;
		} else if (env->idle != __CPU_NOT_IDLE && rq->cfs.h_nr_queued == 1 &&
			   check_cpu_capacity(rq, env->sd)) {
			if (cpu_load(rq) > sgs->group_misfit_task_load)
				sgs->group_misfit_task_load = cpu_load(rq);
		}
	}
	sgs->group_capacity = group->sgc->capacity;
	sgs->group_weight = group->group_weight;

	if (!local_group && env->idle != __CPU_NOT_IDLE && sgs->sum_h_nr_running &&
	    (env->sd->flags & SD_ASYM_PACKING) && sched_use_asym_prio(env->sd, env->dst_cpu) &&
	    !((group->flags & SD_SHARE_CPUCAPACITY) && sgs->group_weight - sgs->idle_cpus != 1) &&
	    arch_asym_cpu_priority(env->dst_cpu) > arch_asym_cpu_priority(group->asym_prefer_cpu))
		sgs->group_asym_packing = 1;
	if (!local_group && (group->flags & SD_SHARE_CPUCAPACITY) && sgs->sum_h_nr_running > 1)
		sgs->group_smt_balance = 1;

	sgs->group_type = group_classify(env->sd->imbalance_pct, group, sgs);
	if (sgs->group_type == group_overloaded)
		sgs->avg_load = sgs->group_load * SCHED_CAPACITY_SCALE / sgs->group_capacity;
}

void update_sd_lb_stats(struct lb_env *env, struct sd_lb_stats *sds)
{
	struct sched_group *sg = env->sd->groups;
	struct sg_lb_stats tmp_sgs;
	bool sg_overloaded = false;
	unsigned long sum_util = 0;

	do {
		struct sg_lb_stats *sgs = &tmp_sgs;
		bool local_group = cpumask_test_cpu((unsigned int)env->dst_cpu, sched_group_span(sg));
		if (local_group) {
			sds->local = sg;
			sgs = &sds->local_stat;
			if (env->idle != CPU_NEWLY_IDLE || time_after_eq(jiffies, sg->sgc->next_update))
				update_group_capacity(env->sd, env->dst_cpu);
		}
		update_sg_lb_stats(env, sds, sg, sgs, &sg_overloaded);
		if (!local_group && update_sd_pick_busiest(env, sds, sg, sgs)) {
			sds->busiest = sg;
			sds->busiest_stat = *sgs;
		}
		sds->total_load += sgs->group_load;
		sds->total_capacity += sgs->group_capacity;
		sum_util += sgs->group_util;
		sg = sg->next;
	} while (sg != env->sd->groups);

	sds->prefer_sibling = sds->busiest && (sds->busiest->flags & SD_PREFER_SIBLING);
	if (env->sd->flags & SD_NUMA)
		env->fbq_type = all;
	if (!env->sd->parent && READ_ONCE(env->dst_rq->rd->overloaded) != sg_overloaded)
		WRITE_ONCE(env->dst_rq->rd->overloaded, sg_overloaded);

	struct sched_domain_shared *sds_llc =
		rcu_dereference(per_cpu(sd_llc_shared, (unsigned int)env->dst_cpu));
	if (sched_feat(SIS_UTIL) && env->idle != CPU_NEWLY_IDLE && sds_llc &&
	    (int)env->sd->span_weight == per_cpu(sd_llc_size, (unsigned int)env->dst_cpu)) {
		unsigned long x = sum_util / env->sd->span_weight * env->sd->imbalance_pct;
		unsigned long t = x * x / 10240000;
		if (t > 1024)
			t = 1024;
		int nr = (int)((env->sd->span_weight * (1024 - t)) >> 10);
		if (READ_ONCE(sds_llc->nr_idle_scan) != nr)
			WRITE_ONCE(sds_llc->nr_idle_scan, nr);
	}
}

} // namespace

extern "C" {

bool update_sd_pick_busiest(struct lb_env *env, struct sd_lb_stats *sds, struct sched_group *sg,
			    struct sg_lb_stats *sgs)
{
	struct sg_lb_stats *busiest = &sds->busiest_stat;

	if (!sgs->sum_h_nr_running)
		return false;
	if ((env->sd->flags & SD_ASYM_CPUCAPACITY) && sgs->group_type == group_misfit_task &&
	    (!capacity_greater(capacity_of(env->dst_cpu), sg->sgc->max_capacity) ||
	     sds->local_stat.group_type != group_has_spare))
		return false;
	if (sgs->group_type > busiest->group_type)
		return true;
	if (sgs->group_type < busiest->group_type)
		return false;

	switch (sgs->group_type) {
	case group_overloaded:
		if (sgs->avg_load <= busiest->avg_load)
			return false;
		break;
	case group_imbalanced:
		return false;
	case group_asym_packing:
		if (arch_asym_cpu_priority(sg->asym_prefer_cpu) >
		    arch_asym_cpu_priority(sds->busiest->asym_prefer_cpu))
			return false;
		break;
	case group_misfit_task:
		if (sgs->group_misfit_task_load <= busiest->group_misfit_task_load)
			return false;
		break;
	case group_smt_balance:
		if (sgs->idle_cpus != 0 || busiest->idle_cpus != 0)
			goto has_spare;
		[[fallthrough]];
	case group_fully_busy:
		if (sgs->avg_load < busiest->avg_load)
			return false;
		if (sgs->avg_load == busiest->avg_load && sds->busiest &&
		    (sds->busiest->flags & SD_SHARE_CPUCAPACITY))
			return false;
		break;
	case group_has_spare:
has_spare:
		if (sds->busiest && (sg->flags & SD_SHARE_CPUCAPACITY) !=
					    (sds->busiest->flags & SD_SHARE_CPUCAPACITY)) {
			if ((sg->flags & SD_SHARE_CPUCAPACITY) && sgs->sum_h_nr_running <= 1)
				return false;
			break;
		}
		if (sgs->idle_cpus > busiest->idle_cpus)
			return false;
		if (sgs->idle_cpus == busiest->idle_cpus &&
		    sgs->sum_nr_running <= busiest->sum_nr_running)
			return false;
		break;
	}

	if ((env->sd->flags & SD_ASYM_CPUCAPACITY) &&
	    (sgs->group_type <= group_fully_busy) &&
	    capacity_greater(sg->sgc->min_capacity, capacity_of(env->dst_cpu)))
		return false;
	return true;
}

struct sched_group *sched_balance_find_src_group(struct lb_env *env)
{
	struct sd_lb_stats sds = {};
	sds.busiest_stat.group_type = group_has_spare;

	update_sd_lb_stats(env, &sds);
	struct sg_lb_stats *local = &sds.local_stat, *busiest = &sds.busiest_stat;

	if (!sds.busiest)
		goto out_balanced;
	if (busiest->group_type == group_misfit_task || busiest->group_type == group_asym_packing ||
	    busiest->group_type == group_imbalanced)
		goto force_balance;
	if (local->group_type > busiest->group_type)
		goto out_balanced;
	if (local->group_type == group_overloaded) {
		if (local->avg_load >= busiest->avg_load)
			goto out_balanced;
		sds.avg_load = sds.total_load * SCHED_CAPACITY_SCALE / sds.total_capacity;
		if (local->avg_load >= sds.avg_load)
			goto out_balanced;
		if (100 * busiest->avg_load <= env->sd->imbalance_pct * local->avg_load)
			goto out_balanced;
	}
	if (sds.prefer_sibling && local->group_type == group_has_spare &&
	    sibling_imbalance(env, &sds, busiest, local) > 1)
		goto force_balance;
	if (busiest->group_type != group_overloaded) {
		if (env->idle == __CPU_NOT_IDLE)
			goto out_balanced;
		if (busiest->group_type == group_smt_balance &&
		    ((sds.local->flags & SD_SHARE_CPUCAPACITY) != 0) !=
			    ((sds.busiest->flags & SD_SHARE_CPUCAPACITY) != 0))
			goto force_balance;
		if (busiest->group_weight > 1 && local->idle_cpus <= busiest->idle_cpus + 1)
			goto out_balanced;
		if (busiest->sum_h_nr_running == 1)
			goto out_balanced;
	}

force_balance:
	calculate_imbalance(env, &sds);
	return env->imbalance ? sds.busiest : nullptr;

out_balanced:
	env->imbalance = 0;
	return nullptr;
}

struct rq *sched_balance_find_src_rq(struct lb_env *env, struct sched_group *group)
{
	struct rq *busiest = nullptr;
	unsigned long busiest_util = 0, busiest_load = 0, busiest_capacity = 1;
	unsigned int busiest_nr = 0;
	unsigned int i;

	for_each_cpu_and(i, sched_group_span(group), env->cpus) {
		struct rq *rq = cpu_rq(i);
		unsigned int nr_running = rq->cfs.h_nr_queued;
		if (!nr_running)
			continue;
		unsigned long capacity = capacity_of((int)i);
		if ((env->sd->flags & SD_ASYM_CPUCAPACITY) &&
		    !capacity_greater(capacity_of(env->dst_cpu), capacity) && nr_running == 1)
			continue;
		if ((env->sd->flags & SD_ASYM_PACKING) && sched_use_asym_prio(env->sd, (int)i) &&
		    arch_asym_cpu_priority((int)i) > arch_asym_cpu_priority(env->dst_cpu) &&
		    nr_running == 1)
			continue;

		switch (env->migration_type) {
		case migrate_load: {
			unsigned long load = cpu_load(rq);
			if (nr_running == 1 && (long)load > env->imbalance &&
			    !check_cpu_capacity(rq, env->sd))
				break;
			if (load * busiest_capacity > busiest_load * capacity) {
				busiest_load = load;
				busiest_capacity = capacity;
				busiest = rq;
			}
			break;
		}
		case migrate_util: {
			// A lone fair task that is running cannot be detached; one waiting behind a
			// task of a higher class (a real-time one holding the processor) can.
			if (nr_running <= 1 && READ_ONCE(rq->curr)->sched_class == &fair_sched_class)
				break;
			unsigned long util = cpu_util_cfs_boost((int)i);
			if (busiest_util < util) {
				busiest_util = util;
				busiest = rq;
			}
			break;
		}
		case migrate_task:
			if (busiest_nr < nr_running) {
				busiest_nr = nr_running;
				busiest = rq;
			}
			break;
		case migrate_misfit:
			if (rq->misfit_task_load > busiest_load) {
				busiest_load = rq->misfit_task_load;
				busiest = rq;
			}
			break;
		}
	}
	return busiest;
}

__no_lock_analysis int sched_balance_rq(int this_cpu, struct rq *this_rq, struct sched_domain *sd,
					enum cpu_idle_type idle, int *continue_balancing)
{
	struct sched_domain *sd_parent = sd->parent;
	struct cpumask *cpus = this_cpu_ptr(&load_balance_mask);
	int ld_moved = 0, cur_ld_moved, active_balance = 0;
	struct rq_flags rf;
	struct lb_env env = {};
	struct sched_group *group;
	struct rq *busiest;

	env.sd = sd;
	env.dst_cpu = this_cpu;
	env.dst_rq = this_rq;
	env.dst_grpmask = group_balance_mask(sd->groups);
	env.idle = idle;
	env.loop_break = SCHED_NR_MIGRATE_BREAK;
	env.cpus = cpus;
	env.fbq_type = all;
	INIT_LIST_HEAD(&env.tasks);
	cpumask_and(cpus, sched_domain_span(sd), cpu_active_mask);
	sd->lb_count[idle]++;

redo:
	if (!should_we_balance(&env)) {
		*continue_balancing = 0;
		goto out_balanced;
	}
	group = sched_balance_find_src_group(&env);
	if (!group) {
		sd->lb_nobusyg[idle]++;
		goto out_balanced;
	}
	busiest = sched_balance_find_src_rq(&env, group);
	if (!busiest) {
		sd->lb_nobusyq[idle]++;
		goto out_balanced;
	}
	WARN_ON_ONCE(busiest == env.dst_rq);
	sd->lb_imbalance[idle] += (unsigned int)env.imbalance;
	env.src_cpu = busiest->cpu;
	env.src_rq = busiest;
	env.flags |= LBF_ALL_PINNED;

	if (busiest->nr_running > 1) {
		env.loop_max = sysctl_sched_nr_migrate < busiest->nr_running ? sysctl_sched_nr_migrate
									    : busiest->nr_running;
more_balance:
		rq_lock_irqsave(busiest, &rf);
		update_rq_clock(busiest);
		cur_ld_moved = detach_tasks(&env);
		rq_unlock(busiest, &rf);
		if (cur_ld_moved) {
			attach_tasks(&env);
			ld_moved += cur_ld_moved;
		}
		local_irq_restore(rf.flags);

		if (env.flags & LBF_NEED_BREAK) {
			env.flags &= ~LBF_NEED_BREAK;
			goto more_balance;
		}
		if ((env.flags & LBF_DST_PINNED) && env.imbalance > 0) {
			cpumask_clear_cpu((unsigned int)env.dst_cpu, env.cpus);
			env.dst_rq = cpu_rq(env.new_dst_cpu);
			env.dst_cpu = env.new_dst_cpu;
			env.flags &= ~LBF_DST_PINNED;
			env.loop = 0;
			env.loop_break = SCHED_NR_MIGRATE_BREAK;
			goto more_balance;
		}
		if (sd_parent && (env.flags & LBF_SOME_PINNED) && env.imbalance > 0)
			sd_parent->groups->sgc->imbalance = 1;
		if (env.flags & LBF_ALL_PINNED) {
			cpumask_clear_cpu((unsigned int)cpu_of(busiest), cpus);
			if (!cpumask_subset(cpus, env.dst_grpmask)) {
				env.loop = 0;
				env.loop_break = SCHED_NR_MIGRATE_BREAK;
				goto redo;
			}
			goto out_all_pinned;
		}
	}

	if (!ld_moved) {
		sd->lb_failed[idle]++;
		if (idle != CPU_NEWLY_IDLE && env.migration_type != migrate_misfit)
			sd->nr_balance_failed++;
		if (need_active_balance(&env)) {
			unsigned long flags;
			raw_spin_lock_irqsave(&busiest->__lock, flags);
			if (!cpumask_test_cpu((unsigned int)this_cpu, busiest->curr->cpus_ptr)) {
				raw_spin_unlock_irqrestore(&busiest->__lock, flags);
				goto out_one_pinned;
			}
			env.flags &= ~LBF_ALL_PINNED;
			if (!busiest->active_balance) {
				busiest->active_balance = 1;
				busiest->push_cpu = this_cpu;
				active_balance = 1;
			}
			preempt_disable();
			raw_spin_unlock_irqrestore(&busiest->__lock, flags);
			if (active_balance)
				stop_one_cpu_nowait((unsigned int)cpu_of(busiest),
						    active_load_balance_cpu_stop, busiest,
						    &busiest->active_balance_work);
			preempt_enable();
		}
	} else {
		sd->nr_balance_failed = 0;
	}

	if (!active_balance || need_active_balance(&env))
		sd->balance_interval = (unsigned int)sd->min_interval;
	return ld_moved;

out_balanced:
	if (sd_parent && !(env.flags & LBF_ALL_PINNED))
		sd_parent->groups->sgc->imbalance = 0;
out_all_pinned:
	sd->lb_balanced[idle]++;
	sd->nr_balance_failed = 0;
out_one_pinned:
	ld_moved = 0;
	if (env.idle == CPU_NEWLY_IDLE || env.migration_type == migrate_misfit)
		return 0;
	sd_balance_backoff(sd, env.flags & LBF_ALL_PINNED);
	return 0;
}

void sd_balance_backoff(struct sched_domain *sd, bool all_pinned)
{
	if ((all_pinned && sd->balance_interval < 512) || sd->balance_interval < sd->max_interval)
		sd->balance_interval *= 2;
}

unsigned long get_sd_balance_interval(struct sched_domain *sd, int cpu_busy)
{
	unsigned long interval = sd->balance_interval;
	if (cpu_busy)
		interval *= sd->busy_factor;
	interval = msecs_to_jiffies((unsigned int)interval);
	if (cpu_busy)
		interval -= 1;
	if (interval < 1)
		interval = 1;
	if (interval > max_load_balance_interval)
		interval = max_load_balance_interval;
	return interval;
}

void update_max_interval(void) { max_load_balance_interval = HZ * num_online_cpus() / 10; }

void update_newidle_stats(struct sched_domain *sd, unsigned int success)
{
	sd->newidle_call++;
	sd->newidle_success += success;
	if (sd->newidle_call >= NEWIDLE_WINDOW) {
		sd->newidle_ratio = sd->newidle_success;
		sd->newidle_call >>= 1;
		sd->newidle_success >>= 1;
	}
}

bool newidle_draw(struct sched_domain *sd, unsigned int draw, unsigned int *weight)
{
	unsigned int d = sd->newidle_ratio + 1;
	if (d < (draw & 1023)) {
		update_newidle_stats(sd, 0);
		return false;
	}
	*weight = (1024 + d / 2) / d;
	return true;
}

} // extern "C"

namespace {

// The fair utilisation of a processor, raised to its runnable average when boosted and to
// its estimate with UTIL_EST, capped at the processor's capacity.
unsigned long cpu_util_of(int cpu, bool boost)
{
	struct cfs_rq *cfs_rq = &cpu_rq(cpu)->cfs;
	unsigned long util = READ_ONCE(cfs_rq->avg.util_avg);
	if (boost) {
		unsigned long runnable = READ_ONCE(cfs_rq->avg.runnable_avg);
		util = util > runnable ? util : runnable;
	}
	if (sched_feat(UTIL_EST)) {
		unsigned long est = READ_ONCE(cfs_rq->avg.util_est);
		util = util > est ? util : est;
	}
	unsigned long cap = arch_scale_cpu_capacity(cpu);
	return util < cap ? util : cap;
}

} // namespace

extern "C" {

unsigned long cpu_util_cfs(int cpu) { return cpu_util_of(cpu, false); }
unsigned long cpu_util_cfs_boost(int cpu) { return cpu_util_of(cpu, true); }

unsigned long effective_cpu_util(int cpu, unsigned long util_cfs, unsigned long *min,
				 unsigned long *max)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long scale = arch_scale_cpu_capacity(cpu);
	unsigned long irq = READ_ONCE(rq->avg_irq.util_avg);

	if (irq >= scale) {
		if (min)
			*min = scale;
		if (max)
			*max = scale;
		return scale;
	}
	if (min) {
		// No deadline bandwidth runs in this system.
		*min = irq;
		if (rq->rt.rt_nr_running)
			*min = scale;
	}
	unsigned long util = util_cfs + READ_ONCE(rq->avg_rt.util_avg) + READ_ONCE(rq->avg_dl.util_avg);
	if (max)
		*max = scale < SCHED_CAPACITY_SCALE ? scale : SCHED_CAPACITY_SCALE;
	if (util >= scale)
		return scale;
	util = irq + util * (scale - irq) / scale;
	return util < scale ? util : scale;
}

unsigned long sched_cpu_util(int cpu) { return effective_cpu_util(cpu, cpu_util_cfs(cpu), nullptr, nullptr); }

} // extern "C"
