// Scheduling domains: per processor, a chain of domains from the processors sharing a core
// up to the whole partition, each divided into groups (the child domains' spans), and the
// root domain each partition shares.
#pragma once
#include "kernel/sched/sched.h"
#include <orvex/mutex.h>
#include <orvex/rcupdate.h>

// Domain flags; the meta table sd_flag_debug says which are shared with the child or the
// parent and which need more than one group to mean anything.
constexpr int SD_BALANCE_NEWIDLE = 0x0001;
constexpr int SD_BALANCE_EXEC = 0x0002;
constexpr int SD_BALANCE_FORK = 0x0004;
constexpr int SD_BALANCE_WAKE = 0x0008;
constexpr int SD_WAKE_AFFINE = 0x0010;
constexpr int SD_ASYM_CPUCAPACITY = 0x0020;
constexpr int SD_ASYM_CPUCAPACITY_FULL = 0x0040;
constexpr int SD_SHARE_CPUCAPACITY = 0x0080;
constexpr int SD_CLUSTER = 0x0100;
constexpr int SD_SHARE_LLC = 0x0200;
constexpr int SD_SERIALIZE = 0x0400;
constexpr int SD_ASYM_PACKING = 0x0800;
constexpr int SD_PREFER_SIBLING = 0x1000;
constexpr int SD_OVERLAP = 0x2000;
constexpr int SD_NUMA = 0x4000;
constexpr int SD_FLAG_CNT = 15;
constexpr int SD_DEGENERATE_GROUPS_MASK = 0x7FEF;
constexpr int TOPOLOGY_SD_FLAGS = 0x4B80; // what a topology level may contribute

constexpr unsigned int SDF_SHARED_CHILD = 0x1;
constexpr unsigned int SDF_SHARED_PARENT = 0x2;
constexpr unsigned int SDF_NEEDS_GROUPS = 0x4;

struct sd_flag_debug {
	unsigned int meta_flags;
	const char *name;
};

constexpr int SDTL_OVERLAP = 0x1;

enum cpu_idle_type { __CPU_NOT_IDLE = 0, CPU_IDLE, CPU_NEWLY_IDLE, CPU_MAX_IDLE_TYPES };

struct sched_domain_shared {
	atomic_t ref;
	atomic_t nr_busy_cpus;
	int has_idle_cores;
	int nr_idle_scan;
};

struct sched_group_capacity {
	atomic_t ref;
	unsigned long capacity;
	unsigned long min_capacity;
	unsigned long max_capacity;
	unsigned long next_update;
	int imbalance; // balancing below failed because of affinity
	int id;
	struct cpumask cpumask; // the balance mask
};

struct sched_group {
	struct sched_group *next; // circular
	atomic_t ref;
	unsigned int group_weight;
	unsigned int cores;
	struct sched_group_capacity *sgc;
	int asym_prefer_cpu;
	int flags; // the flags of the child domain the group was made from
	struct cpumask cpumask;
};

struct sd_data;

struct sched_domain {
	struct sched_domain *parent;
	struct sched_domain *child;
	struct sched_group *groups; // the group holding this domain's processor first
	unsigned long min_interval; // ms
	unsigned long max_interval;
	unsigned int busy_factor;
	unsigned int imbalance_pct;
	unsigned int cache_nice_tries;
	unsigned int imb_numa_nr;
	int nohz_idle;
	int flags;
	int level;
	unsigned long last_balance;
	unsigned int balance_interval; // ms
	unsigned int nr_balance_failed;
	unsigned int newidle_call;
	unsigned int newidle_success;
	unsigned int newidle_ratio;
	u64 max_newidle_lb_cost;
	unsigned long last_decay_max_lb_cost;
	unsigned int lb_count[CPU_MAX_IDLE_TYPES];
	unsigned int lb_failed[CPU_MAX_IDLE_TYPES];
	unsigned int lb_balanced[CPU_MAX_IDLE_TYPES];
	unsigned int lb_imbalance[CPU_MAX_IDLE_TYPES];
	unsigned int lb_gained[CPU_MAX_IDLE_TYPES];
	unsigned int lb_hot_gained[CPU_MAX_IDLE_TYPES];
	unsigned int lb_nobusyg[CPU_MAX_IDLE_TYPES];
	unsigned int lb_nobusyq[CPU_MAX_IDLE_TYPES];
	unsigned int alb_count;
	unsigned int alb_failed;
	unsigned int alb_pushed;
	unsigned int sbe_count;
	unsigned int sbe_balanced;
	unsigned int sbe_pushed;
	unsigned int sbf_count;
	unsigned int sbf_balanced;
	unsigned int sbf_pushed;
	unsigned int ttwu_wake_remote;
	unsigned int ttwu_move_affine;
	unsigned int ttwu_move_balance;
	const char *name;
	union {
		struct sd_data *private_data; // the level's build data while building
		struct rcu_head rcu;	      // freeing
	};
	struct sched_domain_shared *shared;
	unsigned int span_weight;
	struct cpumask span;
};

static inline struct cpumask *sched_domain_span(struct sched_domain *sd) { return &sd->span; }
static inline struct cpumask *sched_group_span(struct sched_group *sg) { return &sg->cpumask; }
static inline struct cpumask *group_balance_mask(struct sched_group *sg)
{
	return &sg->sgc->cpumask;
}

typedef const struct cpumask *(*sched_domain_mask_f)(int cpu);
typedef int (*sched_domain_flags_f)(void);

// Per-processor records of one topology level during a build (arrays of nr_cpu_ids).
struct sd_data {
	struct sched_domain **sd;
	struct sched_domain_shared **sds;
	struct sched_group **sg;
	struct sched_group_capacity **sgc;
};

struct sched_domain_topology_level {
	sched_domain_mask_f mask;
	sched_domain_flags_f sd_flags;
	int flags;
	int numa_level;
	struct sd_data data;
	const char *name;
};

struct sched_domain_attr {
	int relax_domain_level; // -1: the default
};

#define for_each_domain(cpu, __sd) \
	for (__sd = rcu_dereference(cpu_rq(cpu)->sd); __sd; __sd = __sd->parent)
#define for_each_sd_topology(tl, table) for (tl = (table); (tl)->mask; tl++)

__BEGIN_DECLS
extern const struct sd_flag_debug sd_flag_debug[SD_FLAG_CNT];
extern struct mutex sched_domains_mutex;
extern int default_relax_domain_level;
extern bool sched_debug_verbose;
extern struct sched_domain_topology_level *sched_domain_topology;
extern unsigned long max_load_balance_interval;
extern unsigned int sysctl_sched_nr_migrate;

const struct cpumask *cpu_smt_mask(int cpu);
const struct cpumask *cpu_cpu_mask(int cpu);
int cpu_smt_flags(void);
void set_sched_topology(struct sched_domain_topology_level *tl);

struct sched_domain *sd_init(struct sched_domain_topology_level *tl, const struct cpumask *cpu_map,
			     struct sched_domain *child, int cpu);
int sd_degenerate(struct sched_domain *sd);
int sd_parent_degenerate(struct sched_domain *sd, struct sched_domain *parent);
bool topology_span_sane(struct sched_domain_topology_level *tl, const struct cpumask *cpu_map,
			int cpu);
// Removes the degenerate levels of a fresh chain; returns the new bottom (or none).
struct sched_domain *sched_domain_collapse(struct sched_domain *sd);
void sched_domain_debug(struct sched_domain *sd, int cpu);
int sched_domain_debug_one(struct sched_domain *sd, int cpu, int level, struct cpumask *groupmask);
void update_top_cache_domain(int cpu);

int build_sched_domains(const struct cpumask *cpu_map, struct sched_domain_attr *attr);
// A build over a given table that attaches nothing: each processor's bottom domain lands in
// out[cpu] (freed with free_sched_domain_chain). For checking a topology description.
int build_sched_domains_detached(const struct cpumask *cpu_map, struct sched_domain_attr *attr,
				 struct sched_domain_topology_level *table, struct sched_domain **out);
void free_sched_domain_chain(struct sched_domain *sd);
void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu);
void rq_attach_root(struct rq *rq, struct root_domain *rd);
int init_rootdomain(struct root_domain *rd);
struct cpumask *alloc_sched_domains(unsigned int ndoms);
void free_sched_domains(struct cpumask *doms, unsigned int ndoms);
void partition_sched_domains_locked(int ndoms_new, struct cpumask *doms_new,
				    struct sched_domain_attr *dattr_new);
void partition_sched_domains(int ndoms_new, struct cpumask *doms_new,
			     struct sched_domain_attr *dattr_new);
int dattrs_equal(struct sched_domain_attr *cur, int idx_cur, struct sched_domain_attr *new_,
		 int idx_new);
int sched_init_domains(const struct cpumask *cpu_map);
int group_balance_cpu(struct sched_group *sg);
void asym_cpu_capacity_scan(void);
void update_group_capacity(struct sched_domain *sd, int cpu);
unsigned long arch_scale_cpu_capacity(int cpu);
int arch_asym_cpu_priority(int cpu);
DECLARE_PER_CPU(struct sched_domain *, sd_llc);
DECLARE_PER_CPU(int, sd_llc_size);
DECLARE_PER_CPU(int, sd_llc_id);
DECLARE_PER_CPU(int, sd_share_id);
DECLARE_PER_CPU(struct sched_domain_shared *, sd_llc_shared);
DECLARE_PER_CPU(struct sched_domain *, sd_numa);
DECLARE_PER_CPU(struct sched_domain *, sd_asym_packing);
DECLARE_PER_CPU(struct sched_domain *, sd_asym_cpucapacity);
__END_DECLS

