// Balancing triggers: the periodic walk, newly idle balancing and the balancing of tickless
// idle processors on their behalf.
#pragma once
#include "kernel/sched/balance.h"

// Kick bits of a run queue's nohz_flags.
constexpr int NOHZ_BALANCE_KICK = 0x1;
constexpr int NOHZ_STATS_KICK = 0x2;
constexpr int NOHZ_NEWILB_KICK = 0x4;
constexpr int NOHZ_NEXT_KICK = 0x8;
constexpr int NOHZ_KICK_MASK = NOHZ_BALANCE_KICK | NOHZ_STATS_KICK | NOHZ_NEXT_KICK;

// The tickless idle processors.
struct nohz_record {
	struct cpumask idle_cpus_mask;
	atomic_t nr_cpus;
	int has_blocked;	   // some idle processor may have blocked load to decay
	int needs_update;	   // next_balance must be recomputed
	unsigned long next_balance; // the earliest balance due among them
	unsigned long next_blocked; // the next blocked-load decay
};

__BEGIN_DECLS
extern struct nohz_record nohz;
void sched_balance_domains(struct rq *rq, enum cpu_idle_type idle);
void sched_balance_trigger(struct rq *rq);
void sched_balance_softirq(void);
void sched_balance_update_blocked_averages(int cpu);
int sched_balance_newidle(struct rq *this_rq, struct rq_flags *rf);
void nohz_balance_enter_idle(int cpu);
void nohz_balance_exit_idle(struct rq *rq);
void nohz_balancer_kick(struct rq *rq);
// Adds flags to the idle balancer's kick bits: true when the caller must send it the call
// (no kick was in flight).
bool nohz_kick_claim(int ilb_cpu, unsigned int flags);
void kick_ilb(unsigned int flags);
void _nohz_idle_balance(struct rq *this_rq, unsigned int flags);
void nohz_run_idle_balance(int cpu);
void __update_idle_core(struct rq *rq);
__END_DECLS
