// When balancing runs: the periodic walk over a processor's domains from the scheduler soft
// interrupt, newly idle balancing with its cost limit and success ratio, and the balancing
// of tickless idle processors by one elected idle processor.
#include "kernel/sched/balance_trigger.h"
#include "kernel/sched/clock.h"
#include "kernel/sched/fair.h"
#include "kernel/sched/pelt.h"
#include <orvex/bug.h>
#include <orvex/interrupt.h>
#include <orvex/jiffies.h>
#include <orvex/random.h>
#include <orvex/sched/isolation.h>
#include <orvex/smp.h>

extern "C" {

constinit struct nohz_record nohz = {};

} // extern "C"

namespace {

constinit atomic_t sched_balance_running = ATOMIC_INIT(0);
DEFINE_PER_CPU(u32, sched_rnd_state);

// A 10-bit pseudo-random value per processor (xorshift).
unsigned int sched_rng(void)
{
	u32 *s = this_cpu_ptr(&sched_rnd_state);
	u32 x = *s ? *s : 0x9e3779b9U;
	x ^= x << 13;
	x ^= x >> 17;
	x ^= x << 5;
	*s = x;
	return x & 1023;
}

// Decays a domain's newly idle cost once a second; true when it did.
bool update_newidle_cost(struct sched_domain *sd, u64 cost)
{
	if (cost > sd->max_newidle_lb_cost) {
		sd->max_newidle_lb_cost = cost;
		sd->last_decay_max_lb_cost = jiffies;
	} else if (time_after(jiffies, sd->last_decay_max_lb_cost + HZ)) {
		sd->max_newidle_lb_cost = sd->max_newidle_lb_cost * 253 / 256;
		sd->last_decay_max_lb_cost = jiffies;
		return true;
	}
	return false;
}

__no_lock_analysis bool update_blocked_load_of(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;

	rq_lock_irqsave(rq, &rf);
	rq->last_blocked_load_update_tick = jiffies;
	update_rq_clock(rq);
	// The real-time average decays here once its tasks have left the processor: the class
	// itself updates it only while one of them runs or is switched.
	u64 now = rq->clock_pelt - rq->lost_idle_time;
	update_rt_rq_load_avg(now, rq, rq->curr->sched_class == &rt_sched_class);
	bool done = !rq->avg_rt.util_avg && !rq->avg_dl.util_avg && !rq->avg_irq.util_avg;
	// Only the root group: its queue is the one leaf.
	__update_load_avg_cfs_rq(now, &rq->cfs);
	if (rq->cfs.avg.load_avg || rq->cfs.avg.util_avg)
		done = false;
	if (done)
		rq->has_blocked_load = 0;
	rq_unlock_irqrestore(rq, &rf);
	return !done;
}

void nohz_csd_func(void *info)
{
	struct rq *rq = (struct rq *)info;
	unsigned int flags = (unsigned int)atomic_fetch_andnot(NOHZ_KICK_MASK, &rq->nohz_flags);
	rq->nohz_idle_balance = (unsigned char)(flags & NOHZ_KICK_MASK);
	if (flags & NOHZ_KICK_MASK) {
		rq->idle_balance = (unsigned char)idle_cpu(cpu_of(rq));
		raise_softirq_irqoff(SCHED_SOFTIRQ);
	}
}

void set_cpu_sd_state_busy(int cpu)
{
	struct sched_domain *sd = rcu_dereference(per_cpu(sd_llc, (unsigned int)cpu));
	if (!sd || !sd->nohz_idle)
		return;
	sd->nohz_idle = 0;
	if (sd->shared)
		atomic_inc(&sd->shared->nr_busy_cpus);
}

void set_cpu_sd_state_idle(int cpu)
{
	struct sched_domain *sd = rcu_dereference(per_cpu(sd_llc, (unsigned int)cpu));
	if (!sd || sd->nohz_idle)
		return;
	sd->nohz_idle = 1;
	if (sd->shared)
		atomic_dec(&sd->shared->nr_busy_cpus);
}

} // namespace

extern "C" {

void sched_balance_domains(struct rq *rq, enum cpu_idle_type idle)
{
	int continue_balancing = 1, cpu = cpu_of(rq);
	bool busy = idle != CPU_IDLE && !sched_idle_rq(rq);
	unsigned long interval, next_balance = jiffies + 60 * HZ;
	int update_next_balance = 0, need_decay = 0;
	u64 max_cost = 0;
	struct sched_domain *sd;

	rcu_read_lock();
	for_each_domain(cpu, sd) {
		need_decay = update_newidle_cost(sd, 0);
		max_cost += sd->max_newidle_lb_cost;
		if (!continue_balancing) {
			if (need_decay)
				continue;
			break;
		}
		interval = get_sd_balance_interval(sd, busy);
		bool serialize = sd->flags & SD_SERIALIZE;
		if (serialize) {
			int expected = 0;
			if (!__atomic_compare_exchange_n(&sched_balance_running.counter, &expected, 1,
							 false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
				goto out;
		}
		if (time_after_eq(jiffies, sd->last_balance + interval)) {
			if (sched_balance_rq(cpu, rq, sd, idle, &continue_balancing)) {
				idle = idle_cpu(cpu) ? CPU_IDLE : __CPU_NOT_IDLE;
				busy = idle != CPU_IDLE && !sched_idle_rq(rq);
			}
			sd->last_balance = jiffies;
			interval = get_sd_balance_interval(sd, busy);
		}
		if (serialize)
			__atomic_store_n(&sched_balance_running.counter, 0, __ATOMIC_RELEASE);
out:
		if (time_after(next_balance, sd->last_balance + interval)) {
			next_balance = sd->last_balance + interval;
			update_next_balance = 1;
		}
	}
	if (need_decay)
		rq->max_idle_balance_cost = max_cost > sysctl_sched_migration_cost
						    ? max_cost
						    : sysctl_sched_migration_cost;
	rcu_read_unlock();
	if (update_next_balance)
		rq->next_balance = next_balance;
}

void sched_balance_trigger(struct rq *rq)
{
	if (!rcu_dereference(rq->sd) || !cpu_active((unsigned int)cpu_of(rq)))
		return;
	if (time_after_eq(jiffies, rq->next_balance))
		raise_softirq(SCHED_SOFTIRQ);
	nohz_balancer_kick(rq);
}

void sched_balance_softirq(void)
{
	struct rq *this_rq = this_rq();
	enum cpu_idle_type idle = this_rq->idle_balance ? CPU_IDLE : __CPU_NOT_IDLE;
	unsigned int flags = this_rq->nohz_idle_balance;

	if (flags) {
		this_rq->nohz_idle_balance = 0;
		if (idle == CPU_IDLE) {
			_nohz_idle_balance(this_rq, flags);
			return;
		}
	}
	sched_balance_update_blocked_averages(cpu_of(this_rq));
	sched_balance_domains(this_rq, idle);
}

void sched_balance_update_blocked_averages(int cpu) { update_blocked_load_of(cpu); }

// Start-up: the balancing soft interrupt and the tickless idle record.
void init_sched_fair_class(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		cpumask_clear(per_cpu_ptr(&load_balance_mask, cpu));
		cpumask_clear(per_cpu_ptr(&select_rq_mask, cpu));
		cpumask_clear(per_cpu_ptr(&should_we_balance_tmpmask, cpu));
	}
	open_softirq(SCHED_SOFTIRQ, sched_balance_softirq);
	nohz.next_balance = jiffies;
	nohz.next_blocked = jiffies;
	cpumask_clear(&nohz.idle_cpus_mask);
}

// Called with this_rq locked, which it drops for the walk.
__no_lock_analysis int sched_balance_newidle(struct rq *this_rq, struct rq_flags *rf)
{
	unsigned long next_balance = jiffies + HZ;
	int this_cpu = cpu_of(this_rq);
	int continue_balancing = 1, pulled_task = 0;
	u64 t0, t1, curr_cost = 0;
	struct sched_domain *sd;

	if (this_rq->ttwu_pending)
		return 0;
	WARN_ONCE(this_rq->clock_update_flags < RQCF_ACT_SKIP, "rq->clock_update_flags < RQCF_ACT_SKIP");
	this_rq->idle_stamp = this_rq->clock;
	if (!cpu_active((unsigned int)this_cpu))
		return 0;
	rq_unpin_lock(this_rq, rf);

	rcu_read_lock();
	sd = rcu_dereference(this_rq->sd);
	if (!sd || !READ_ONCE(this_rq->rd->overloaded) ||
	    this_rq->avg_idle < sd->max_newidle_lb_cost) {
		if (sd && time_after(next_balance, sd->last_balance + get_sd_balance_interval(sd, 0)))
			next_balance = sd->last_balance + get_sd_balance_interval(sd, 0);
		rcu_read_unlock();
		goto out;
	}
	rcu_read_unlock();

	raw_spin_rq_unlock(this_rq);
	t0 = sched_clock_cpu(this_cpu);
	sched_balance_update_blocked_averages(this_cpu);

	rcu_read_lock();
	for_each_domain(this_cpu, sd) {
		u64 domain_cost;
		unsigned long interval = get_sd_balance_interval(sd, 0);
		if (time_after(next_balance, sd->last_balance + interval))
			next_balance = sd->last_balance + interval;
		if (this_rq->avg_idle < curr_cost + sd->max_newidle_lb_cost)
			break;
		if (sd->flags & SD_BALANCE_NEWIDLE) {
			unsigned int weight = 1;
			if (sched_feat(NI_RANDOM) && !newidle_draw(sd, sched_rng(), &weight))
				continue;
			pulled_task = sched_balance_rq(this_cpu, this_rq, sd, CPU_NEWLY_IDLE,
						       &continue_balancing);
			t1 = sched_clock_cpu(this_cpu);
			domain_cost = t1 - t0;
			curr_cost += domain_cost;
			if (domain_cost)
				update_newidle_stats(sd, pulled_task ? weight : 0);
			update_newidle_cost(sd, domain_cost);
			t0 = t1;
		}
		if (pulled_task || !continue_balancing)
			break;
	}
	rcu_read_unlock();

	raw_spin_rq_lock(this_rq);
	if (curr_cost > this_rq->max_idle_balance_cost)
		this_rq->max_idle_balance_cost = curr_cost;
	if (this_rq->cfs.h_nr_queued && !pulled_task)
		pulled_task = 1;
	if (this_rq->nr_running != this_rq->cfs.h_nr_queued)
		pulled_task = -1;
out:
	if (time_after(this_rq->next_balance, next_balance))
		this_rq->next_balance = next_balance;
	if (pulled_task)
		this_rq->idle_stamp = 0;
	else if (housekeeping_test_cpu(this_cpu, HK_TYPE_SCHED) &&
		 this_rq->avg_idle >= sysctl_sched_migration_cost && READ_ONCE(nohz.has_blocked) &&
		 time_after_eq(jiffies, READ_ONCE(nohz.next_blocked)))
		atomic_or(NOHZ_NEWILB_KICK, &this_rq->nohz_flags);
	rq_repin_lock(this_rq, rf);
	return pulled_task;
}

// --- Tickless idle processors ---

void nohz_balance_exit_idle(struct rq *rq)
{
	WARN_ONCE(rq != this_rq(), "rq != this_rq()");
	if (!rq->nohz_tick_stopped)
		return;
	rq->nohz_tick_stopped = 0;
	cpumask_clear_cpu((unsigned int)rq->cpu, &nohz.idle_cpus_mask);
	atomic_dec(&nohz.nr_cpus);
	set_cpu_sd_state_busy(rq->cpu);
}

void nohz_balance_enter_idle(int cpu)
{
	struct rq *rq = cpu_rq(cpu);

	WARN_ONCE(cpu != smp_processor_id(), "cpu != smp_processor_id()");
	if (!cpu_active((unsigned int)cpu))
		return;
	if (!housekeeping_test_cpu(cpu, HK_TYPE_SCHED))
		return;
	rq->has_blocked_load = 1;
	if (!rq->nohz_tick_stopped) {
		if (!rcu_dereference(rq->sd))
			return;
		rq->nohz_tick_stopped = 1;
		cpumask_set_cpu((unsigned int)cpu, &nohz.idle_cpus_mask);
		atomic_inc(&nohz.nr_cpus);
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		set_cpu_sd_state_idle(cpu);
		WRITE_ONCE(nohz.needs_update, 1);
	}
	WRITE_ONCE(nohz.has_blocked, 1);
}

bool nohz_kick_claim(int ilb_cpu, unsigned int flags)
{
	struct rq *rq = cpu_rq(ilb_cpu);
	if (((unsigned int)atomic_read(&rq->nohz_flags) & flags) == flags)
		return false;
	unsigned int old = (unsigned int)atomic_fetch_or((int)flags, &rq->nohz_flags);
	return !(old & NOHZ_KICK_MASK);
}

void kick_ilb(unsigned int flags)
{
	if (flags & NOHZ_BALANCE_KICK)
		WRITE_ONCE(nohz.next_balance, jiffies + 1);
	int ilb_cpu = -1;
	unsigned int cpu;
	for_each_cpu_and(cpu, &nohz.idle_cpus_mask, housekeeping_cpumask(HK_TYPE_MISC)) {
		if ((int)cpu == smp_processor_id())
			continue;
		if (idle_cpu((int)cpu)) {
			ilb_cpu = (int)cpu;
			break;
		}
	}
	if (ilb_cpu < 0)
		return;
	if (!nohz_kick_claim(ilb_cpu, flags))
		return;
	struct rq *rq = cpu_rq(ilb_cpu);
	rq->nohz_csd.func = nohz_csd_func;
	rq->nohz_csd.info = rq;
	// A call that cannot be sent (the processor went offline meanwhile) gives the bits back:
	// kept, they would make every later kick of that processor look in flight.
	if (smp_call_function_single_async(ilb_cpu, &rq->nohz_csd))
		atomic_andnot((int)NOHZ_KICK_MASK, &rq->nohz_flags);
}

void nohz_balancer_kick(struct rq *rq)
{
	unsigned long now = jiffies;
	unsigned int flags = 0;
	int cpu = cpu_of(rq);

	if (rq->idle_balance)
		return;
	nohz_balance_exit_idle(rq);
	if (!atomic_read(&nohz.nr_cpus))
		return;
	if (READ_ONCE(nohz.has_blocked) && time_after(now, READ_ONCE(nohz.next_blocked)))
		flags = NOHZ_STATS_KICK;
	if (time_before(now, READ_ONCE(nohz.next_balance)))
		goto out;
	if (rq->nr_running >= 2) {
		flags = NOHZ_STATS_KICK | NOHZ_BALANCE_KICK;
		goto out;
	}
	rcu_read_lock();
	{
		struct sched_domain *sd = rcu_dereference(rq->sd);
		if (sd && rq->cfs.h_nr_queued >= 1 &&
		    rq->cpu_capacity * sd->imbalance_pct < arch_scale_cpu_capacity(cpu) * 100) {
			flags = NOHZ_STATS_KICK | NOHZ_BALANCE_KICK;
			goto unlock;
		}
		sd = rcu_dereference(per_cpu(sd_asym_packing, (unsigned int)cpu));
		if (sd) {
			unsigned int i;
			for_each_cpu_and(i, sched_domain_span(sd), &nohz.idle_cpus_mask) {
				if (sched_use_asym_prio(sd, (int)i) &&
				    arch_asym_cpu_priority((int)i) > arch_asym_cpu_priority(cpu)) {
					flags = NOHZ_STATS_KICK | NOHZ_BALANCE_KICK;
					goto unlock;
				}
			}
		}
		sd = rcu_dereference(per_cpu(sd_asym_cpucapacity, (unsigned int)cpu));
		if (sd) {
			if (rq->misfit_task_load)
				flags = NOHZ_STATS_KICK | NOHZ_BALANCE_KICK;
			goto unlock;
		}
		struct sched_domain_shared *sds =
			rcu_dereference(per_cpu(sd_llc_shared, (unsigned int)cpu));
		if (sds && atomic_read(&sds->nr_busy_cpus) > 1)
			flags = NOHZ_STATS_KICK | NOHZ_BALANCE_KICK;
	}
unlock:
	rcu_read_unlock();
out:
	if (READ_ONCE(nohz.needs_update))
		flags |= NOHZ_NEXT_KICK;
	if (flags)
		kick_ilb(flags);
}

void _nohz_idle_balance(struct rq *this_rq, unsigned int flags)
{
	unsigned long now = jiffies, next_balance = now + 60 * HZ;
	int update_next_balance = 0, this_cpu = cpu_of(this_rq);
	bool has_blocked_load = false;

	WARN_ONCE((flags & NOHZ_KICK_MASK) == NOHZ_BALANCE_KICK,
		  "(flags & NOHZ_KICK_MASK) == NOHZ_BALANCE_KICK");
	if (flags & NOHZ_STATS_KICK)
		WRITE_ONCE(nohz.has_blocked, 0);
	if (flags & NOHZ_NEXT_KICK)
		WRITE_ONCE(nohz.needs_update, 0);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);

	unsigned int balance_cpu;
	for_each_cpu_wrap(balance_cpu, &nohz.idle_cpus_mask, (unsigned int)this_cpu + 1) {
		if (!idle_cpu((int)balance_cpu))
			continue;
		if (!idle_cpu(this_cpu) && test_tsk_thread_flag(this_rq->curr, TIF_NEED_RESCHED)) {
			if (flags & NOHZ_STATS_KICK)
				has_blocked_load = true;
			if (flags & NOHZ_NEXT_KICK)
				WRITE_ONCE(nohz.needs_update, 1);
			goto abort;
		}
		struct rq *rq = cpu_rq(balance_cpu);
		if (flags & NOHZ_STATS_KICK) {
			if (rq->has_blocked_load &&
			    cpumask_test_cpu(balance_cpu, &nohz.idle_cpus_mask)) {
				if (time_before(rq->last_blocked_load_update_tick, now))
					has_blocked_load |= update_blocked_load_of((int)balance_cpu);
				else
					has_blocked_load = true;
			}
		}
		if (time_after_eq(jiffies, rq->next_balance)) {
			struct rq_flags rf;
			rq_lock_irqsave(rq, &rf);
			update_rq_clock(rq);
			rq_unlock_irqrestore(rq, &rf);
			if (flags & NOHZ_BALANCE_KICK)
				sched_balance_domains(rq, CPU_IDLE);
		}
		if (time_after(next_balance, rq->next_balance)) {
			next_balance = rq->next_balance;
			update_next_balance = 1;
		}
	}
	if (update_next_balance)
		WRITE_ONCE(nohz.next_balance, next_balance);
	if (flags & NOHZ_STATS_KICK)
		WRITE_ONCE(nohz.next_blocked, now + msecs_to_jiffies(LOAD_AVG_PERIOD));
abort:
	if (has_blocked_load)
		WRITE_ONCE(nohz.has_blocked, 1);
}

void nohz_run_idle_balance(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned int flags = (unsigned int)atomic_fetch_andnot(NOHZ_NEWILB_KICK, &rq->nohz_flags);
	if (flags == NOHZ_NEWILB_KICK && !need_resched())
		_nohz_idle_balance(rq, NOHZ_STATS_KICK);
}

void __update_idle_core(struct rq *rq)
{
	int core = cpu_of(rq);
	rcu_read_lock();
	struct sched_domain_shared *sds = rcu_dereference(per_cpu(sd_llc_shared, (unsigned int)core));
	if (sds && !READ_ONCE(sds->has_idle_cores)) {
		bool all_idle = true;
		unsigned int cpu;
		for_each_cpu(cpu, cpu_smt_mask(core)) {
			if ((int)cpu == core)
				continue;
			if (!available_idle_cpu((int)cpu)) {
				all_idle = false;
				break;
			}
		}
		if (all_idle)
			WRITE_ONCE(sds->has_idle_cores, 1);
	}
	rcu_read_unlock();
}

// A processor joins or leaves its root domain: the base slice follows the online count.
// Only the root task group exists and its quota is unlimited, so no queue has bandwidth
// control to switch on or off and no group load contribution is to be taken back.
void rq_online_fair(struct rq *) { sched_init_granularity(); }

void rq_offline_fair(struct rq *) { sched_init_granularity(); }

} // extern "C"
