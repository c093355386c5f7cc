// Fair wake-up placement: between the waker's and the wakee's processors (wake_affine), an
// idle processor sharing the cache with the choice (select_idle_sibling), or, for fork, exec
// and balancing wake-ups, the idlest group and processor down the domains.
#include "kernel/sched/wake.h"
#include "kernel/sched/balance.h"
#include "kernel/sched/pelt.h"
#include <orvex/jiffies.h>
#include <orvex/preempt.h>

extern "C" {
// The wake-up search's candidates, on its own processor with interrupts off.
DEFINE_PER_CPU(struct cpumask, select_rq_mask);
}

namespace {

inline unsigned long cpu_load(struct rq *rq) { return rq->cfs.avg.load_avg; }

inline bool sched_idle_cpu(int cpu) { return sched_idle_rq(cpu_rq(cpu)); }

inline bool idle_or_sched_idle(int cpu) { return available_idle_cpu(cpu) || sched_idle_cpu(cpu); }

inline bool smt_present(int cpu) { return cpumask_weight(cpu_smt_mask(cpu)) > 1; }

void record_wakee(struct task_struct *p)
{
	struct task_struct *cur = get_current();
	if (time_after(jiffies, cur->wakee_flip_decay_ts + HZ)) {
		cur->wakee_flips >>= 1;
		cur->wakee_flip_decay_ts = jiffies;
	}
	if (cur->last_wakee != p) {
		cur->last_wakee = p;
		cur->wakee_flips++;
	}
}

int wake_affine_weight(struct sched_domain *sd, struct task_struct *p, int this_cpu,
		       int prev_cpu, int sync)
{
	s64 this_eff_load = (s64)cpu_load(cpu_rq(this_cpu));
	if (sync) {
		unsigned long current_load = task_h_load(get_current());
		if ((s64)current_load > this_eff_load)
			return this_cpu;
		this_eff_load -= (s64)current_load;
	}
	unsigned long task_load = task_h_load(p);
	this_eff_load += (s64)task_load;
	if (sched_feat(WA_BIAS))
		this_eff_load *= 100;
	this_eff_load *= (s64)cpu_rq(prev_cpu)->cpu_capacity;

	s64 prev_eff_load = (s64)cpu_load(cpu_rq(prev_cpu)) - (s64)task_load;
	if (sched_feat(WA_BIAS))
		prev_eff_load *= 100 + (sd->imbalance_pct - 100) / 2;
	prev_eff_load *= (s64)cpu_rq(this_cpu)->cpu_capacity;
	if (sync)
		prev_eff_load += 1;
	return this_eff_load < prev_eff_load ? this_cpu : (int)nr_cpu_ids;
}

int select_idle_core(struct task_struct *p, int core, struct cpumask *cpus, int *idle_cpu)
{
	bool idle = true;
	unsigned int cpu;

	for_each_cpu(cpu, cpu_smt_mask(core)) {
		if (!available_idle_cpu((int)cpu)) {
			idle = false;
			if (*idle_cpu == -1) {
				if (sched_idle_cpu((int)cpu) && cpumask_test_cpu(cpu, cpus)) {
					*idle_cpu = (int)cpu;
					break;
				}
				continue;
			}
			break;
		}
		if (*idle_cpu == -1 && cpumask_test_cpu(cpu, cpus))
			*idle_cpu = (int)cpu;
	}
	(void)p;
	if (idle)
		return core;
	cpumask_andnot(cpus, cpus, cpu_smt_mask(core));
	return -1;
}

} // namespace

extern "C" {

int wake_wide_flips(unsigned int waker_flips, unsigned int wakee_flips, unsigned int factor)
{
	unsigned int master = waker_flips, slave = wakee_flips;
	if (master < slave) {
		unsigned int t = master;
		master = slave;
		slave = t;
	}
	return slave >= factor && master >= slave * factor;
}

int wake_affine_idle(const struct wake_affine_facts *f, int this_cpu, int prev_cpu)
{
	if (f->this_idle && f->share_cache)
		return f->prev_idle ? prev_cpu : this_cpu;
	if (f->sync && f->this_running == 1)
		return this_cpu;
	if (f->prev_idle)
		return prev_cpu;
	return (int)nr_cpu_ids;
}

int wake_affine(struct sched_domain *sd, struct task_struct *p, int this_cpu, int prev_cpu,
		int sync)
{
	int target = (int)nr_cpu_ids;

	if (sched_feat(WA_IDLE)) {
		struct rq *rq = cpu_rq(this_cpu);
		struct wake_affine_facts f = {};
		f.this_idle = available_idle_cpu(this_cpu);
		f.prev_idle = available_idle_cpu(prev_cpu);
		f.share_cache = cpus_share_cache(this_cpu, prev_cpu);
		f.sync = sync;
		f.this_running = rq->nr_running - (rq->cfs.h_nr_queued - rq->cfs.h_nr_runnable);
		target = wake_affine_idle(&f, this_cpu, prev_cpu);
	}
	if (sched_feat(WA_WEIGHT) && target == (int)nr_cpu_ids)
		target = wake_affine_weight(sd, p, this_cpu, prev_cpu, sync);
	if (target != this_cpu)
		return prev_cpu;
	sd->ttwu_move_affine++;
	return target;
}

int select_idle_cpu(struct task_struct *p, struct sched_domain *sd, bool has_idle_core, int target)
{
	struct cpumask *cpus = this_cpu_ptr(&select_rq_mask);
	int i, idle_cpu = -1, nr = 0x7fffffff;

	cpumask_and(cpus, sched_domain_span(sd), p->cpus_ptr);
	if (sched_feat(SIS_UTIL)) {
		struct sched_domain_shared *sd_share =
			rcu_dereference(per_cpu(sd_llc_shared, (unsigned int)target));
		if (sd_share) {
			nr = READ_ONCE(sd_share->nr_idle_scan) + 1;
			if (nr == 1)
				return -1;
		}
	}
	unsigned int cpu;
	for_each_cpu_wrap(cpu, cpus, (unsigned int)target + 1) {
		if (has_idle_core) {
			i = select_idle_core(p, (int)cpu, cpus, &idle_cpu);
			if ((unsigned int)i < nr_cpu_ids)
				return i;
		} else {
			if (--nr <= 0)
				return -1;
			if (idle_or_sched_idle((int)cpu))
				return (int)cpu;
		}
	}
	if (has_idle_core) {
		struct sched_domain_shared *sds =
			rcu_dereference(per_cpu(sd_llc_shared, (unsigned int)target));
		if (sds)
			WRITE_ONCE(sds->has_idle_cores, 0);
	}
	return idle_cpu;
}

int select_idle_sibling(struct task_struct *p, int prev, int target)
{
	int prev_aff = -1;

	if (idle_or_sched_idle(target))
		return target;
	if (prev != target && cpus_share_cache(prev, target) && idle_or_sched_idle(prev)) {
		if (cpus_share_resources(prev, target))
			return prev;
		prev_aff = prev;
	}

	struct task_struct *cur = get_current();
	if ((cur->flags & PF_KTHREAD) && cur->nr_cpus_allowed == 1 &&
	    !(preempt_count() & 0xFF0100) && prev == smp_processor_id() &&
	    this_rq()->nr_running <= 1)
		return prev;

	int recent = p->recent_used_cpu;
	p->recent_used_cpu = prev;
	if (recent != prev && recent != target && recent >= 0 && recent < (int)nr_cpu_ids &&
	    cpus_share_cache(recent, target) && idle_or_sched_idle(recent) &&
	    cpumask_test_cpu((unsigned int)recent, p->cpus_ptr)) {
		if (cpus_share_resources(recent, target))
			return recent;
	} else {
		recent = -1;
	}

	struct sched_domain *sd = rcu_dereference(per_cpu(sd_llc, (unsigned int)target));
	if (!sd)
		return target;

	bool has_idle_core = false;
	if (smt_present(target)) {
		struct sched_domain_shared *sds =
			rcu_dereference(per_cpu(sd_llc_shared, (unsigned int)target));
		has_idle_core = sds && READ_ONCE(sds->has_idle_cores);
		if (!has_idle_core && cpus_share_cache(prev, target)) {
			unsigned int cpu;
			for_each_cpu_and(cpu, cpu_smt_mask(prev), p->cpus_ptr) {
				if ((int)cpu == prev || !cpumask_test_cpu(cpu, sched_domain_span(sd)))
					continue;
				if (idle_or_sched_idle((int)cpu))
					return (int)cpu;
			}
		}
	}

	int i = select_idle_cpu(p, sd, has_idle_core, target);
	if ((unsigned int)i < nr_cpu_ids)
		return i;
	if (prev_aff != -1)
		return prev_aff;
	if (recent != -1)
		return recent;
	return target;
}

} // extern "C"

namespace {

// Utilisation of a processor without p's share when p is queued there.
unsigned long cpu_util_without(int cpu, struct task_struct *p)
{
	struct cfs_rq *cfs_rq = &cpu_rq(cpu)->cfs;
	unsigned long util = READ_ONCE(cfs_rq->avg.util_avg);
	if (p && task_cpu(p) == (unsigned int)cpu && p->se.avg.last_update_time) {
		unsigned long pu = p->se.avg.util_avg;
		util = util > pu ? util - pu : 0;
	}
	if (sched_feat(UTIL_EST)) {
		unsigned long est = READ_ONCE(cfs_rq->avg.util_est);
		if (p && task_cpu(p) == (unsigned int)cpu &&
		    (task_on_rq_queued(p) || get_current() == p)) {
			unsigned long pe = p->se.avg.util_est & ~UTIL_AVG_UNCHANGED;
			est = est > pe ? est - pe : 0;
		}
		util = util > est ? util : est;
	}
	unsigned long cap = arch_scale_cpu_capacity(cpu);
	return util < cap ? util : cap;
}

void update_sg_wakeup_stats(struct sched_domain *sd, struct sched_group *group,
			    struct sg_lb_stats *sgs, struct task_struct *p)
{
	unsigned int i;

	*sgs = {};
	for_each_cpu(i, sched_group_span(group)) {
		struct rq *rq = cpu_rq(i);
		bool here = task_cpu(p) == i && p->se.avg.last_update_time;
		unsigned int local = (here && p->on_rq == TASK_ON_RQ_QUEUED) ? 1 : 0;
		unsigned long load = cpu_load(rq), tl = here ? task_h_load(p) : 0;
		sgs->group_load += load > tl ? load - tl : 0;
		sgs->group_util += cpu_util_without((int)i, p);
		unsigned long run = rq->cfs.avg.runnable_avg, pr = here ? p->se.avg.runnable_avg : 0;
		sgs->group_runnable += run > pr ? run - pr : 0;
		sgs->sum_h_nr_running += rq->cfs.h_nr_queued - local;
		unsigned int nr = rq->nr_running - local;
		sgs->sum_nr_running += nr;
		if (!nr && (rq->curr == rq->idle || rq->curr == p) && !rq->ttwu_pending)
			sgs->idle_cpus++;
	}
	sgs->group_capacity = group->sgc->capacity;
	sgs->group_weight = group->group_weight;
	sgs->group_type = group_classify(sd->imbalance_pct, group, sgs);
	if (sgs->group_type == group_fully_busy || sgs->group_type == group_overloaded)
		sgs->avg_load = sgs->group_load * SCHED_CAPACITY_SCALE / sgs->group_capacity;
}

bool update_pick_idlest(struct sched_group *idlest, struct sg_lb_stats *idlest_sgs,
			struct sched_group *group, struct sg_lb_stats *sgs)
{
	if (sgs->group_type < idlest_sgs->group_type)
		return true;
	if (sgs->group_type > idlest_sgs->group_type)
		return false;
	switch (sgs->group_type) {
	case group_overloaded:
	case group_fully_busy:
		return sgs->avg_load < idlest_sgs->avg_load;
	case group_misfit_task:
		return idlest && group->sgc->max_capacity > idlest->sgc->max_capacity;
	case group_has_spare:
		if (sgs->idle_cpus > idlest_sgs->idle_cpus)
			return true;
		return sgs->idle_cpus == idlest_sgs->idle_cpus && sgs->group_util < idlest_sgs->group_util;
	default:
		return false;
	}
}

struct sched_group *find_dst_group(struct sched_domain *sd, struct task_struct *p, int this_cpu)
{
	struct sched_group *idlest = nullptr, *local = nullptr, *group = sd->groups;
	struct sg_lb_stats local_sgs = {}, tmp_sgs, idlest_sgs = {};

	idlest_sgs.avg_load = 0xFFFFFFFFUL;
	idlest_sgs.group_type = group_overloaded;
	do {
		if (cpumask_intersects(sched_group_span(group), p->cpus_ptr)) {
			bool is_local = cpumask_test_cpu((unsigned int)this_cpu, sched_group_span(group));
			struct sg_lb_stats *sgs = is_local ? &local_sgs : &tmp_sgs;
			if (is_local)
				local = group;
			update_sg_wakeup_stats(sd, group, sgs, p);
			if (!is_local && update_pick_idlest(idlest, &idlest_sgs, group, sgs)) {
				idlest = group;
				idlest_sgs = *sgs;
			}
		}
		group = group->next;
	} while (group != sd->groups);

	if (!idlest)
		return nullptr;
	if (!local)
		return idlest;
	if (local_sgs.group_type < idlest_sgs.group_type)
		return nullptr;
	if (local_sgs.group_type > idlest_sgs.group_type)
		return idlest;
	switch (local_sgs.group_type) {
	case group_overloaded:
	case group_fully_busy: {
		unsigned long imbalance = SCHED_CAPACITY_SCALE * (sd->imbalance_pct - 100) / 100;
		if ((sd->flags & SD_NUMA) && idlest_sgs.avg_load + imbalance >= local_sgs.avg_load)
			return nullptr;
		if (idlest_sgs.avg_load >= local_sgs.avg_load + imbalance)
			return nullptr;
		if (100 * local_sgs.avg_load <= sd->imbalance_pct * idlest_sgs.avg_load)
			return nullptr;
		return idlest;
	}
	case group_misfit_task:
		return idlest->sgc->max_capacity > local->sgc->max_capacity ? idlest : nullptr;
	case group_has_spare:
		return idlest_sgs.idle_cpus > local_sgs.idle_cpus ? idlest : nullptr;
	default:
		return nullptr;
	}
}

int find_dst_group_cpu(struct sched_group *group, struct task_struct *p, int this_cpu)
{
	unsigned long min_load = ~0UL;
	unsigned int min_exit_latency = ~0U;
	u64 latest_idle_timestamp = 0;
	int least_loaded_cpu = this_cpu, shallowest_idle_cpu = -1;
	unsigned int i;

	if (group->group_weight == 1)
		return (int)cpumask_first(sched_group_span(group));
	for_each_cpu_and(i, sched_group_span(group), p->cpus_ptr) {
		struct rq *rq = cpu_rq(i);
		if (sched_idle_cpu((int)i))
			return (int)i;
		if (available_idle_cpu((int)i)) {
			// No idle-state data in this system: the most recently idled wins.
			if (rq->idle_stamp > latest_idle_timestamp || shallowest_idle_cpu == -1) {
				latest_idle_timestamp = rq->idle_stamp;
				shallowest_idle_cpu = (int)i;
			}
			(void)min_exit_latency;
		} else if (shallowest_idle_cpu == -1) {
			unsigned long load = cpu_load(rq);
			if (load < min_load) {
				min_load = load;
				least_loaded_cpu = (int)i;
			}
		}
	}
	return shallowest_idle_cpu != -1 ? shallowest_idle_cpu : least_loaded_cpu;
}

int find_idlest_cpu(struct sched_domain *sd, struct task_struct *p, int cpu, int prev_cpu,
		    int sd_flag)
{
	int new_cpu = cpu;

	if (!cpumask_intersects(sched_domain_span(sd), p->cpus_ptr))
		return prev_cpu;
	while (sd) {
		if (!(sd->flags & sd_flag)) {
			sd = sd->child;
			continue;
		}
		struct sched_group *group = find_dst_group(sd, p, cpu);
		if (!group) {
			sd = sd->child;
			continue;
		}
		new_cpu = find_dst_group_cpu(group, p, cpu);
		if (new_cpu == cpu) {
			sd = sd->child;
			continue;
		}
		cpu = new_cpu;
		unsigned int weight = sd->span_weight;
		sd = nullptr;
		struct sched_domain *tmp;
		for_each_domain(cpu, tmp) {
			if (weight <= tmp->span_weight)
				break;
			if (tmp->flags & sd_flag)
				sd = tmp;
		}
	}
	return new_cpu;
}

} // namespace

extern "C" {

int select_task_rq_fair(struct task_struct *p, int prev_cpu, int wake_flags)
{
	int sync = (wake_flags & WF_SYNC) && !(get_current()->flags & PF_EXITING);
	struct sched_domain *tmp, *sd = nullptr;
	int cpu = smp_processor_id();
	int new_cpu = prev_cpu;
	int want_affine = 0;
	int sd_flag = wake_flags & 0xF;

	if (wake_flags & WF_TTWU) {
		record_wakee(p);
		if ((wake_flags & WF_CURRENT_CPU) && cpumask_test_cpu((unsigned int)cpu, p->cpus_ptr))
			return cpu;
		want_affine = !wake_wide_flips(get_current()->wakee_flips, p->wakee_flips,
					       (unsigned int)per_cpu(sd_llc_size, (unsigned int)cpu)) &&
			      cpumask_test_cpu((unsigned int)cpu, p->cpus_ptr);
	}

	rcu_read_lock();
	for_each_domain(cpu, tmp) {
		if (want_affine && (tmp->flags & SD_WAKE_AFFINE) &&
		    cpumask_test_cpu((unsigned int)prev_cpu, sched_domain_span(tmp))) {
			if (cpu != prev_cpu)
				new_cpu = wake_affine(tmp, p, cpu, prev_cpu, sync);
			sd = nullptr;
			break;
		}
		if (tmp->flags & sd_flag)
			sd = tmp;
		else if (!want_affine)
			break;
	}
	if (sd)
		new_cpu = find_idlest_cpu(sd, p, cpu, prev_cpu, sd_flag);
	else if (wake_flags & WF_TTWU)
		new_cpu = select_idle_sibling(p, prev_cpu, new_cpu);
	rcu_read_unlock();
	return new_cpu;
}

} // extern "C"
