// Scheduling domains: building each processor's chain from the topology table, its groups
// and their capacities, dropping degenerate levels, attaching chains and root domains to the
// run queues, re-partitioning, and the verbose print of what was attached.
#include "kernel/sched/topology.h"
#include "kernel/sched/cpulist.h"
#include "kernel/sched/pelt.h"
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/kstrtox.h>
#include <orvex/list.h>
#include <orvex/printk.h>
#include <orvex/sched/isolation.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <asm/topology.h>

extern "C" {

const struct sd_flag_debug sd_flag_debug[SD_FLAG_CNT] = {
	{ SDF_SHARED_CHILD | SDF_NEEDS_GROUPS, "SD_BALANCE_NEWIDLE" },
	{ SDF_SHARED_CHILD | SDF_NEEDS_GROUPS, "SD_BALANCE_EXEC" },
	{ SDF_SHARED_CHILD | SDF_NEEDS_GROUPS, "SD_BALANCE_FORK" },
	{ SDF_SHARED_CHILD | SDF_NEEDS_GROUPS, "SD_BALANCE_WAKE" },
	{ SDF_SHARED_CHILD, "SD_WAKE_AFFINE" },
	{ SDF_SHARED_PARENT | SDF_NEEDS_GROUPS, "SD_ASYM_CPUCAPACITY" },
	{ SDF_SHARED_PARENT | SDF_NEEDS_GROUPS, "SD_ASYM_CPUCAPACITY_FULL" },
	{ SDF_SHARED_CHILD | SDF_NEEDS_GROUPS, "SD_SHARE_CPUCAPACITY" },
	{ SDF_NEEDS_GROUPS, "SD_CLUSTER" },
	{ SDF_SHARED_CHILD | SDF_NEEDS_GROUPS, "SD_SHARE_LLC" },
	{ SDF_SHARED_PARENT | SDF_NEEDS_GROUPS, "SD_SERIALIZE" },
	{ SDF_NEEDS_GROUPS, "SD_ASYM_PACKING" },
	{ SDF_NEEDS_GROUPS, "SD_PREFER_SIBLING" },
	{ SDF_SHARED_PARENT | SDF_NEEDS_GROUPS, "SD_OVERLAP" },
	{ SDF_SHARED_PARENT | SDF_NEEDS_GROUPS, "SD_NUMA" },
};

DEFINE_MUTEX(sched_domains_mutex);
constinit int default_relax_domain_level = -1;
constinit bool sched_debug_verbose = false;
constinit struct root_domain def_root_domain = {};

DEFINE_PER_CPU(struct sched_domain *, sd_llc);
DEFINE_PER_CPU(int, sd_llc_size);
DEFINE_PER_CPU(struct sched_domain_shared *, sd_llc_shared);
DEFINE_PER_CPU(struct sched_domain *, sd_numa);
DEFINE_PER_CPU(struct sched_domain *, sd_asym_packing);
DEFINE_PER_CPU(struct sched_domain *, sd_asym_cpucapacity);

void rto_push_irq_work_func(struct irq_work *work);

// A lower processor number is preferred.
int arch_asym_cpu_priority(int cpu) { return -cpu; }

// A processor's hyper-thread siblings; itself alone until its siblings are known.
const struct cpumask *cpu_smt_mask(int cpu)
{
	const struct cpumask *m = topology_sibling_cpumask((unsigned int)cpu);
	return cpumask_test_cpu((unsigned int)cpu, m) ? m : cpumask_of((unsigned int)cpu);
}
const struct cpumask *cpu_cpu_mask(int) { return cpu_online_mask; }
int cpu_smt_flags(void) { return SD_SHARE_CPUCAPACITY | SD_SHARE_LLC; }

constinit bool sched_smp_initialized;

void set_rq_online(struct rq *rq) __requires_lock(&rq->__lock)
{
	if (rq->online)
		return;
	cpumask_set_cpu((unsigned int)rq->cpu, &rq->rd->online);
	rq->online = 1;
	const struct sched_class *cls;
	for_each_class(cls)
		if (cls->rq_online)
			cls->rq_online(rq);
}

void set_rq_offline(struct rq *rq) __requires_lock(&rq->__lock)
{
	if (!rq->online)
		return;
	update_rq_clock(rq);
	const struct sched_class *cls;
	for_each_class(cls)
		if (cls->rq_offline)
			cls->rq_offline(rq);
	cpumask_clear_cpu((unsigned int)rq->cpu, &rq->rd->online);
	rq->online = 0;
}

} // extern "C"

namespace {

constinit struct sched_domain_topology_level default_topology[] = {
	{ cpu_smt_mask, cpu_smt_flags, 0, 0, {}, "SMT" },
	{ cpu_cpu_mask, nullptr, 0, 0, {}, "PKG" },
	{ nullptr, nullptr, 0, 0, {}, nullptr },
};

// Scratch masks of a build, under sched_domains_mutex.
constinit struct cpumask sched_domains_tmpmask = {};
constinit struct cpumask sched_domains_tmpmask2 = {};
constinit struct cpumask fallback_doms = {};
constinit struct cpumask *doms_cur;
constinit int ndoms_cur;
constinit struct sched_domain_attr *dattr_cur;
constinit int sched_domain_level_max;
constinit int sched_asym_cpucapacity; // partitions with processors of differing capacity
constinit int sched_cluster_active;   // partitions with cluster levels

// Distinct processor capacities, largest first.
struct asym_cap_data {
	struct list_head link;
	struct rcu_head rcu;
	unsigned long capacity;
	struct cpumask cpus;
};
constinit struct list_head asym_cap_list = { &asym_cap_list, &asym_cap_list };


void free_rootdomain(struct rcu_head *rcu)
{
	struct root_domain *rd = container_of(rcu, struct root_domain, rcu);
	cpupri_cleanup(&rd->cpupri);
	kfree(rd);
}

int asym_cpu_capacity_classify(const struct cpumask *sd_span, const struct cpumask *cpu_map)
{
	int present = 0, miss = 0;
	struct asym_cap_data *entry;

	list_for_each_entry(entry, &asym_cap_list, link) {
		if (cpumask_intersects(sd_span, &entry->cpus))
			present++;
		else if (cpumask_intersects(cpu_map, &entry->cpus))
			miss++;
	}
	WARN_ON_ONCE(!present && !list_empty(&asym_cap_list));
	if (present < 2)
		return 0;
	return miss ? SD_ASYM_CPUCAPACITY : SD_ASYM_CPUCAPACITY | SD_ASYM_CPUCAPACITY_FULL;
}

void free_sched_groups(struct sched_group *sg, bool free_sgc)
{
	if (!sg)
		return;
	struct sched_group *first = sg;
	do {
		struct sched_group *next = sg->next;
		if (free_sgc && atomic_dec_and_test(&sg->sgc->ref))
			kfree(sg->sgc);
		if (atomic_dec_and_test(&sg->ref))
			kfree(sg);
		sg = next;
	} while (sg != first);
}

void destroy_sched_domain(struct sched_domain *sd)
{
	free_sched_groups(sd->groups, true);
	if (sd->shared && atomic_dec_and_test(&sd->shared->ref))
		kfree(sd->shared);
	kfree(sd);
}

void destroy_sched_domains_rcu(struct rcu_head *rcu)
{
	struct sched_domain *sd = container_of(rcu, struct sched_domain, rcu);
	while (sd) {
		struct sched_domain *parent = sd->parent;
		destroy_sched_domain(sd);
		sd = parent;
	}
}

void destroy_sched_domains(struct sched_domain *sd)
{
	if (sd)
		call_rcu(&sd->rcu, destroy_sched_domains_rcu);
}

// The build's allocations: per level, one of each record per processor of the map.
int sdt_alloc(struct sched_domain_topology_level *table, const struct cpumask *cpu_map)
{
	struct sched_domain_topology_level *tl;

	for_each_sd_topology(tl, table) {
		struct sd_data *sdd = &tl->data;
		sdd->sd = (struct sched_domain **)kcalloc(nr_cpu_ids, sizeof(void *), GFP_KERNEL);
		sdd->sds = (struct sched_domain_shared **)kcalloc(nr_cpu_ids, sizeof(void *), GFP_KERNEL);
		sdd->sg = (struct sched_group **)kcalloc(nr_cpu_ids, sizeof(void *), GFP_KERNEL);
		sdd->sgc = (struct sched_group_capacity **)kcalloc(nr_cpu_ids, sizeof(void *), GFP_KERNEL);
		if (!sdd->sd || !sdd->sds || !sdd->sg || !sdd->sgc)
			return -ENOMEM;
		unsigned int j;
		for_each_cpu(j, cpu_map) {
			sdd->sd[j] = (struct sched_domain *)kzalloc(sizeof(struct sched_domain), GFP_KERNEL);
			sdd->sds[j] = (struct sched_domain_shared *)kzalloc(sizeof(struct sched_domain_shared), GFP_KERNEL);
			sdd->sg[j] = (struct sched_group *)kzalloc(sizeof(struct sched_group), GFP_KERNEL);
			sdd->sgc[j] = (struct sched_group_capacity *)kzalloc(sizeof(struct sched_group_capacity), GFP_KERNEL);
			if (!sdd->sd[j] || !sdd->sds[j] || !sdd->sg[j] || !sdd->sgc[j])
				return -ENOMEM;
			sdd->sg[j]->next = sdd->sg[j];
			sdd->sgc[j]->id = (int)j;
		}
	}
	return 0;
}

// Releases what no built domain claimed.
void sdt_free(struct sched_domain_topology_level *table, const struct cpumask *cpu_map)
{
	struct sched_domain_topology_level *tl;

	for_each_sd_topology(tl, table) {
		struct sd_data *sdd = &tl->data;
		unsigned int j;
		for_each_cpu(j, cpu_map) {
			if (sdd->sd)
				kfree(sdd->sd[j]);
			if (sdd->sds)
				kfree(sdd->sds[j]);
			if (sdd->sg)
				kfree(sdd->sg[j]);
			if (sdd->sgc)
				kfree(sdd->sgc[j]);
		}
		kfree(sdd->sd);
		kfree(sdd->sds);
		kfree(sdd->sg);
		kfree(sdd->sgc);
		*sdd = {};
	}
}

// The records a built domain now references are no longer the build's to free.
void claim_allocations(int cpu, struct sched_domain *sd)
{
	struct sd_data *sdd = sd->private_data;
	unsigned int c = (unsigned int)cpu;

	WARN_ON_ONCE(sdd->sd[c] != sd);
	sdd->sd[c] = nullptr;
	if (atomic_read(&sdd->sds[c]->ref))
		sdd->sds[c] = nullptr;
	if (atomic_read(&sdd->sg[c]->ref))
		sdd->sg[c] = nullptr;
	if (atomic_read(&sdd->sgc[c]->ref))
		sdd->sgc[c] = nullptr;
}

void set_domain_attribute(struct sched_domain *sd, struct sched_domain_attr *attr)
{
	int request;

	if (attr && attr->relax_domain_level >= 0)
		request = attr->relax_domain_level;
	else if (default_relax_domain_level >= 0)
		request = default_relax_domain_level;
	else
		return;
	if (sd->level >= request)
		sd->flags &= ~(SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
}

struct sched_domain *build_sched_domain(struct sched_domain_topology_level *tl,
					const struct cpumask *cpu_map,
					struct sched_domain_attr *attr, struct sched_domain *child,
					int cpu)
{
	struct sched_domain *sd = sd_init(tl, cpu_map, child, cpu);

	if (child) {
		sd->level = child->level + 1;
		if (sd->level > sched_domain_level_max)
			sched_domain_level_max = sd->level;
		child->parent = sd;
		if (!cpumask_subset(sched_domain_span(child), sched_domain_span(sd))) {
			pr_err("BUG: arch topology borken\n");
			pr_err("     the %s domain not a subset of the %s domain\n", child->name,
			       sd->name);
			cpumask_or(sched_domain_span(sd), sched_domain_span(sd),
				   sched_domain_span(child));
		}
	}
	set_domain_attribute(sd, attr);
	return sd;
}

struct sched_group *get_group(int cpu, struct sd_data *sdd)
{
	struct sched_domain *sd = sdd->sd[cpu];
	struct sched_domain *child = sd->child;

	if (child)
		cpu = (int)cpumask_first(sched_domain_span(child));
	struct sched_group *sg = sdd->sg[cpu];
	sg->sgc = sdd->sgc[cpu];
	bool already = atomic_inc_return(&sg->ref) > 1;
	WARN_ON(already != (atomic_inc_return(&sg->sgc->ref) > 1));
	if (already)
		return sg;
	if (child) {
		cpumask_copy(sched_group_span(sg), sched_domain_span(child));
		cpumask_copy(group_balance_mask(sg), sched_group_span(sg));
		sg->flags = child->flags;
	} else {
		cpumask_set_cpu((unsigned int)cpu, sched_group_span(sg));
		cpumask_set_cpu((unsigned int)cpu, group_balance_mask(sg));
	}
	sg->sgc->capacity = SCHED_CAPACITY_SCALE * cpumask_weight(sched_group_span(sg));
	sg->sgc->min_capacity = SCHED_CAPACITY_SCALE;
	sg->sgc->max_capacity = SCHED_CAPACITY_SCALE;
	return sg;
}

int build_sched_groups(struct sched_domain *sd, int cpu)
{
	struct sched_group *first = nullptr, *last = nullptr;
	struct sd_data *sdd = sd->private_data;
	struct cpumask *covered = &sched_domains_tmpmask;
	unsigned int i;

	cpumask_clear(covered);
	for_each_cpu_wrap(i, sched_domain_span(sd), (unsigned int)cpu) {
		if (cpumask_test_cpu(i, covered))
			continue;
		struct sched_group *sg = get_group((int)i, sdd);
		cpumask_or(covered, covered, sched_group_span(sg));
		if (!first)
			first = sg;
		if (last)
			last->next = sg;
		last = sg;
	}
	last->next = first;
	sd->groups = first;
	return 0;
}

void init_sched_groups_capacity(int cpu, struct sched_domain *sd, bool live)
{
	struct sched_group *sg = sd->groups;
	struct cpumask *smt = &sched_domains_tmpmask2;

	WARN_ON(!sg);
	do {
		sg->group_weight = cpumask_weight(sched_group_span(sg));
		cpumask_copy(smt, sched_group_span(sg));
		unsigned int cores = 0;
		for (unsigned int c = cpumask_first(smt); c < nr_cpu_ids; c = cpumask_first(smt)) {
			cores++;
			cpumask_andnot(smt, smt, cpu_smt_mask((int)c));
			cpumask_clear_cpu(c, smt);
		}
		sg->cores = cores;
		if (sd->flags & SD_ASYM_PACKING) {
			int max_cpu = -1;
			unsigned int c;
			for_each_cpu(c, sched_group_span(sg))
				if (max_cpu < 0 || arch_asym_cpu_priority((int)c) >
							   arch_asym_cpu_priority(max_cpu))
					max_cpu = (int)c;
			sg->asym_prefer_cpu = max_cpu;
		}
		sg = sg->next;
	} while (sg != sd->groups);

	if (!live || cpu != group_balance_cpu(sg))
		return;
	update_group_capacity(sd, cpu);
}

struct root_domain *alloc_rootdomain(void)
{
	struct root_domain *rd = (struct root_domain *)kzalloc(sizeof(*rd), GFP_KERNEL);
	if (!rd)
		return nullptr;
	if (init_rootdomain(rd)) {
		kfree(rd);
		return nullptr;
	}
	return rd;
}

// The chains, groups and capacities of every processor of the map; bottoms in out[].
int build_chains(const struct cpumask *cpu_map, struct sched_domain_attr *attr,
		 struct sched_domain_topology_level *table, struct sched_domain **out, bool live)
{
	struct sched_domain_topology_level *tl;
	unsigned int i;

	for_each_cpu(i, cpu_map) {
		struct sched_domain *sd = nullptr;
		for_each_sd_topology(tl, table) {
			if (WARN_ON(!topology_span_sane(tl, cpu_map, (int)i)))
				return -ENOMEM;
			sd = build_sched_domain(tl, cpu_map, attr, sd, (int)i);
			if (tl == table)
				out[i] = sd;
			if (tl->flags & SDTL_OVERLAP)
				sd->flags |= SD_OVERLAP;
			if (cpumask_equal(cpu_map, sched_domain_span(sd)))
				break;
		}
	}

	for_each_cpu(i, cpu_map) {
		for (struct sched_domain *sd = out[i]; sd; sd = sd->parent) {
			sd->span_weight = cpumask_weight(sched_domain_span(sd));
			// Overlapping levels come with distance tables, which this machine
			// never describes: their groups are built as plain ones.
			WARN_ON_ONCE(sd->flags & SD_OVERLAP);
			if (build_sched_groups(sd, (int)i))
				return -ENOMEM;
		}
	}

	for_each_cpu(i, cpu_map) {
		unsigned int imb = 0, imb_span = 1;
		for (struct sched_domain *sd = out[i]; sd; sd = sd->parent) {
			struct sched_domain *child = sd->child;
			if (!(sd->flags & SD_SHARE_LLC) && child && (child->flags & SD_SHARE_LLC)) {
				unsigned int nr_llcs = sd->span_weight / child->span_weight;
				imb = nr_llcs == 1 ? sd->span_weight >> 3 : nr_llcs;
				if (!imb)
					imb = 1;
				sd->imb_numa_nr = imb;
				struct sched_domain *top = sd;
				while (top && !(top->flags & SD_NUMA))
					top = top->parent;
				imb_span = top ? top->span_weight : sd->span_weight;
			} else {
				unsigned int factor = sd->span_weight / imb_span;
				sd->imb_numa_nr = imb * (factor > 1 ? factor : 1);
			}
		}
	}

	for (int c = (int)nr_cpu_ids - 1; c >= 0; c--) {
		if (!cpumask_test_cpu((unsigned int)c, cpu_map))
			continue;
		for (struct sched_domain *sd = out[c]; sd; sd = sd->parent) {
			claim_allocations(c, sd);
			init_sched_groups_capacity(c, sd, live);
		}
	}
	return 0;
}

void free_chains(const struct cpumask *cpu_map, struct sched_domain **out)
{
	unsigned int i;
	for_each_cpu(i, cpu_map) {
		free_sched_domain_chain(out[i]);
		out[i] = nullptr;
	}
}

int do_build(const struct cpumask *cpu_map, struct sched_domain_attr *attr,
	     struct sched_domain_topology_level *table, struct sched_domain **out, bool live)
{
	if (WARN_ON(cpumask_empty(cpu_map)))
		return -ENOMEM;
	int ret = sdt_alloc(table, cpu_map);
	if (!ret)
		ret = build_chains(cpu_map, attr, table, out, live);
	sdt_free(table, cpu_map);
	return ret;
}

void detach_destroy_domains(const struct cpumask *cpu_map)
{
	unsigned int i;
	for_each_cpu(i, cpu_map)
		cpu_attach_domain(nullptr, &def_root_domain, (int)i);
}

// What a partition without a given mask holds: the active processors that take part in
// domains.
void default_partition(struct cpumask *mask)
{
	cpumask_and(mask, cpu_active_mask, housekeeping_cpumask(HK_TYPE_DOMAIN));
}

void print_cpulist(const char *fmt, const struct cpumask *mask)
{
	char buf[128];
	printk(fmt, sched_cpulist_print(buf, sizeof(buf), mask));
}

} // namespace

extern "C" {

constinit struct sched_domain_topology_level *sched_domain_topology = default_topology;

void set_sched_topology(struct sched_domain_topology_level *tl)
{
	if (WARN_ON_ONCE(sched_smp_initialized))
		return;
	sched_domain_topology = tl;
}

struct sched_domain *sd_init(struct sched_domain_topology_level *tl, const struct cpumask *cpu_map,
			     struct sched_domain *child, int cpu)
{
	struct sd_data *sdd = &tl->data;
	struct sched_domain *sd = sdd->sd[cpu];
	unsigned int sd_weight = cpumask_weight(tl->mask(cpu));
	int sd_flags = 0;

	if (tl->sd_flags)
		sd_flags = tl->sd_flags();
	if (WARN_ONCE(sd_flags & ~TOPOLOGY_SD_FLAGS, "wrong sd_flags in topology description\n"))
		sd_flags &= TOPOLOGY_SD_FLAGS;

	*sd = {};
	sd->min_interval = sd_weight;
	sd->max_interval = 2 * sd_weight;
	sd->busy_factor = 16;
	sd->imbalance_pct = 117;
	sd->cache_nice_tries = 0;
	sd->flags = SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK | SD_WAKE_AFFINE |
		    SD_PREFER_SIBLING | sd_flags;
	sd->last_balance = jiffies;
	sd->balance_interval = sd_weight;
	sd->newidle_call = 512;
	sd->newidle_success = 256;
	sd->newidle_ratio = 512;
	sd->max_newidle_lb_cost = 0;
	sd->last_decay_max_lb_cost = jiffies;
	sd->child = child;
	sd->name = tl->name;

	cpumask_and(sched_domain_span(sd), cpu_map, tl->mask(cpu));
	unsigned int sd_id = cpumask_first(sched_domain_span(sd));

	sd->flags |= asym_cpu_capacity_classify(sched_domain_span(sd), cpu_map);
	WARN_ONCE((sd->flags & (SD_SHARE_CPUCAPACITY | SD_ASYM_CPUCAPACITY)) ==
			  (SD_SHARE_CPUCAPACITY | SD_ASYM_CPUCAPACITY),
		  "CPU capacity asymmetry not supported on SMT\n");
	if ((sd->flags & SD_ASYM_CPUCAPACITY) && sd->child)
		sd->child->flags &= ~SD_PREFER_SIBLING;

	if (sd->flags & SD_SHARE_CPUCAPACITY) {
		sd->imbalance_pct = 110;
	} else if (sd->flags & SD_SHARE_LLC) {
		sd->imbalance_pct = 117;
		sd->cache_nice_tries = 1;
	} else {
		sd->cache_nice_tries = 1;
	}

	if (sd->flags & SD_SHARE_LLC) {
		sd->shared = sdd->sds[sd_id];
		atomic_inc(&sd->shared->ref);
		atomic_set(&sd->shared->nr_busy_cpus, (int)sd_weight);
	}
	sd->private_data = sdd;
	return sd;
}

int sd_degenerate(struct sched_domain *sd)
{
	if (cpumask_weight(sched_domain_span(sd)) == 1)
		return 1;
	if ((sd->flags & SD_DEGENERATE_GROUPS_MASK) && sd->groups != sd->groups->next)
		return 0;
	if (sd->flags & SD_WAKE_AFFINE)
		return 0;
	return 1;
}

int sd_parent_degenerate(struct sched_domain *sd, struct sched_domain *parent)
{
	if (sd_degenerate(parent))
		return 1;
	if (!cpumask_equal(sched_domain_span(sd), sched_domain_span(parent)))
		return 0;
	int pflags = parent->flags;
	if (parent->groups == parent->groups->next)
		pflags &= ~SD_DEGENERATE_GROUPS_MASK;
	return (~sd->flags & pflags) ? 0 : 1;
}

bool topology_span_sane(struct sched_domain_topology_level *tl, const struct cpumask *cpu_map,
			int cpu)
{
	if (tl->flags & SDTL_OVERLAP)
		return true;
	unsigned int i;
	for_each_cpu(i, cpu_map) {
		if ((int)i <= cpu)
			continue;
		if (!cpumask_equal(tl->mask(cpu), tl->mask((int)i)) &&
		    cpumask_intersects(tl->mask(cpu), tl->mask((int)i)))
			return false;
	}
	return true;
}

struct sched_domain *sched_domain_collapse(struct sched_domain *sd)
{
	for (struct sched_domain *tmp = sd; tmp;) {
		struct sched_domain *parent = tmp->parent;
		if (!parent)
			break;
		if (sd_parent_degenerate(tmp, parent)) {
			tmp->parent = parent->parent;
			if (parent->parent) {
				parent->parent->child = tmp;
				parent->parent->groups->flags = tmp->flags;
			}
			if (parent->flags & SD_PREFER_SIBLING)
				tmp->flags |= SD_PREFER_SIBLING;
			destroy_sched_domain(parent);
		} else {
			tmp = tmp->parent;
		}
	}
	if (sd && sd_degenerate(sd)) {
		struct sched_domain *tmp = sd;
		sd = sd->parent;
		destroy_sched_domain(tmp);
		if (sd) {
			struct sched_group *sg = sd->groups;
			do {
				sg->flags = 0;
				sg = sg->next;
			} while (sg != sd->groups);
			sd->child = nullptr;
		}
	}
	return sd;
}

void free_sched_domain_chain(struct sched_domain *sd)
{
	while (sd) {
		struct sched_domain *parent = sd->parent;
		destroy_sched_domain(sd);
		sd = parent;
	}
}

int sched_domain_debug_one(struct sched_domain *sd, int cpu, int level, struct cpumask *groupmask)
{
	struct sched_group *group = sd->groups;
	char buf[128];

	cpumask_clear(groupmask);
	printk(KERN_DEBUG "%*s domain-%d: ", level, "", level);
	printk(KERN_CONT "span=%s level=%s\n",
	       sched_cpulist_print(buf, sizeof(buf), sched_domain_span(sd)), sd->name);
	if (!cpumask_test_cpu((unsigned int)cpu, sched_domain_span(sd)))
		printk(KERN_ERR "ERROR: domain->span does not contain CPU%d\n", cpu);
	if (group && !cpumask_test_cpu((unsigned int)cpu, sched_group_span(group)))
		printk(KERN_ERR "ERROR: domain->groups does not contain CPU%d\n", cpu);
	for (int f = 0; f < SD_FLAG_CNT; f++) {
		if (!(sd->flags & (1 << f)))
			continue;
		unsigned int meta = sd_flag_debug[f].meta_flags;
		if ((meta & SDF_SHARED_CHILD) && sd->child && !(sd->child->flags & (1 << f)))
			printk(KERN_ERR "ERROR: flag %s set here but not in child\n",
			       sd_flag_debug[f].name);
		if ((meta & SDF_SHARED_PARENT) && sd->parent && !(sd->parent->flags & (1 << f)))
			printk(KERN_ERR "ERROR: flag %s set here but not in parent\n",
			       sd_flag_debug[f].name);
	}

	printk(KERN_DEBUG "%*s groups:", level + 1, "");
	do {
		if (!group) {
			printk(KERN_CONT "\n");
			printk(KERN_ERR "ERROR: group is NULL\n");
			break;
		}
		if (cpumask_empty(sched_group_span(group))) {
			printk(KERN_CONT "\n");
			printk(KERN_ERR "ERROR: empty group\n");
			break;
		}
		if (!(sd->flags & SD_OVERLAP) &&
		    cpumask_intersects(groupmask, sched_group_span(group))) {
			printk(KERN_CONT "\n");
			printk(KERN_ERR "ERROR: repeated CPUs\n");
			break;
		}
		cpumask_or(groupmask, groupmask, sched_group_span(group));
		printk(KERN_CONT " %d:{ span=%s", group->sgc->id,
		       sched_cpulist_print(buf, sizeof(buf), sched_group_span(group)));
		if ((sd->flags & SD_OVERLAP) &&
		    !cpumask_equal(group_balance_mask(group), sched_group_span(group)))
			printk(KERN_CONT " mask=%s",
			       sched_cpulist_print(buf, sizeof(buf), group_balance_mask(group)));
		if (group->sgc->capacity != SCHED_CAPACITY_SCALE)
			printk(KERN_CONT " cap=%lu", group->sgc->capacity);
		if (group == sd->groups && sd->child &&
		    !cpumask_equal(sched_domain_span(sd->child), sched_group_span(group)))
			printk(KERN_ERR "ERROR: domain->groups does not match domain->child\n");
		printk(KERN_CONT " }");
		group = group->next;
		if (group != sd->groups)
			printk(KERN_CONT ",");
	} while (group != sd->groups);
	printk(KERN_CONT "\n");

	if (!cpumask_equal(sched_domain_span(sd), groupmask))
		printk(KERN_ERR "ERROR: groups don't span domain->span\n");
	if (sd->parent && !cpumask_subset(groupmask, sched_domain_span(sd->parent)))
		printk(KERN_ERR "ERROR: parent span is not a superset of domain->span\n");
	return 0;
}

void sched_domain_debug(struct sched_domain *sd, int cpu)
{
	if (!sched_debug_verbose)
		return;
	if (!sd) {
		printk(KERN_DEBUG "CPU%d attaching NULL sched-domain.\n", cpu);
		return;
	}
	printk(KERN_DEBUG "CPU%d attaching sched-domain(s):\n", cpu);
	for (int level = 0; sd; level++, sd = sd->parent)
		if (sched_domain_debug_one(sd, cpu, level, &sched_domains_tmpmask))
			break;
}

void update_top_cache_domain(int cpu)
{
	struct sched_domain *sd, *llc = nullptr;
	unsigned int c = (unsigned int)cpu;
	int id = cpu, size = 1;

	for (sd = rcu_dereference(cpu_rq(cpu)->sd); sd && (sd->flags & SD_SHARE_LLC); sd = sd->parent)
		llc = sd;
	struct sched_domain_shared *sds = nullptr;
	if (llc) {
		id = (int)cpumask_first(sched_domain_span(llc));
		size = (int)cpumask_weight(sched_domain_span(llc));
		sds = llc->shared;
	}
	rcu_assign_pointer(per_cpu(sd_llc, c), llc);
	per_cpu(sd_llc_size, c) = size;
	per_cpu(sd_llc_id, c) = id;
	rcu_assign_pointer(per_cpu(sd_llc_shared, c), sds);

	int share_id = id;
	struct sched_domain *numa = nullptr, *asym_packing = nullptr, *asym_cap = nullptr;
	bool cluster_seen = false;
	for_each_domain(cpu, sd) {
		if ((sd->flags & SD_CLUSTER) && !cluster_seen) {
			share_id = (int)cpumask_first(sched_domain_span(sd));
			cluster_seen = true;
		}
		if ((sd->flags & SD_NUMA) && !numa)
			numa = sd;
		if (sd->flags & SD_ASYM_PACKING)
			asym_packing = sd;
		if ((sd->flags & SD_ASYM_CPUCAPACITY_FULL) && !asym_cap)
			asym_cap = sd;
	}
	per_cpu(sd_share_id, c) = share_id;
	rcu_assign_pointer(per_cpu(sd_numa, c), numa);
	rcu_assign_pointer(per_cpu(sd_asym_packing, c), asym_packing);
	rcu_assign_pointer(per_cpu(sd_asym_cpucapacity, c), asym_cap);
}

int group_balance_cpu(struct sched_group *sg) { return (int)cpumask_first(group_balance_mask(sg)); }

int init_rootdomain(struct root_domain *rd)
{
	cpumask_clear(&rd->span);
	cpumask_clear(&rd->online);
	cpumask_clear(&rd->rto_mask);
	atomic_set(&rd->rto_count, 0);
	init_irq_work(&rd->rto_push_work, rto_push_irq_work_func);
	raw_spin_lock_init(&rd->rto_lock);
	rd->rto_cpu = -1;
	rd->rto_loop = 0;
	atomic_set(&rd->rto_loop_next, 0);
	atomic_set(&rd->rto_loop_start, 0);
	rd->overloaded = false;
	rd->overutilized = false;
	if (cpupri_init(&rd->cpupri))
		return -ENOMEM;
	return 0;
}

void init_defrootdomain(void)
{
	if (init_rootdomain(&def_root_domain))
		panic("sched: no memory for the default root domain's priority map");
	atomic_set(&def_root_domain.refcount, 1);
}

void sched_get_rd(struct root_domain *rd) { atomic_inc(&rd->refcount); }

void sched_put_rd(struct root_domain *rd)
{
	if (!atomic_dec_and_test(&rd->refcount))
		return;
	if (WARN_ON_ONCE(rd == &def_root_domain))
		return;
	call_rcu(&rd->rcu, free_rootdomain);
}

__no_lock_analysis void rq_attach_root(struct rq *rq, struct root_domain *rd)
{
	struct root_domain *old_rd = nullptr;
	struct rq_flags rf;

	rq_lock_irqsave(rq, &rf);
	if (rq->rd) {
		old_rd = rq->rd;
		if (cpumask_test_cpu((unsigned int)rq->cpu, &old_rd->online))
			set_rq_offline(rq);
		cpumask_clear_cpu((unsigned int)rq->cpu, &old_rd->span);
		// The default root domain holds a reference of its own and is never freed.
		if (!atomic_dec_and_test(&old_rd->refcount) || old_rd == &def_root_domain)
			old_rd = nullptr;
	}
	atomic_inc(&rd->refcount);
	rq->rd = rd;
	cpumask_set_cpu((unsigned int)rq->cpu, &rd->span);
	if (cpumask_test_cpu((unsigned int)rq->cpu, cpu_active_mask))
		set_rq_online(rq);
	rq_unlock_irqrestore(rq, &rf);
	if (old_rd)
		call_rcu(&old_rd->rcu, free_rootdomain);
}

void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu)
{
	struct rq *rq = cpu_rq(cpu);

	sd = sched_domain_collapse(sd);
	sched_domain_debug(sd, cpu);
	rq_attach_root(rq, rd);
	struct sched_domain *old = rq->sd;
	rcu_assign_pointer(rq->sd, sd);
	destroy_sched_domains(old);
	update_top_cache_domain(cpu);
}

int build_sched_domains_detached(const struct cpumask *cpu_map, struct sched_domain_attr *attr,
				 struct sched_domain_topology_level *table, struct sched_domain **out)
{
	int ret = do_build(cpu_map, attr, table, out, false);
	if (ret)
		free_chains(cpu_map, out);
	return ret;
}

int build_sched_domains(const struct cpumask *cpu_map, struct sched_domain_attr *attr)
{
	struct sched_domain **out =
		(struct sched_domain **)kcalloc(nr_cpu_ids, sizeof(void *), GFP_KERNEL);
	struct root_domain *rd = alloc_rootdomain();
	int ret = -ENOMEM;

	if (!out || !rd)
		goto done;
	ret = do_build(cpu_map, attr, sched_domain_topology, out, true);
	if (ret) {
		free_chains(cpu_map, out);
		goto done;
	}
	{
		bool asym = false, cluster = false;
		unsigned int i;
		rcu_read_lock();
		for_each_cpu(i, cpu_map) {
			for (struct sched_domain *sd = out[i]; sd; sd = sd->parent) {
				asym |= (sd->flags & SD_ASYM_CPUCAPACITY) != 0;
				cluster |= (sd->flags & SD_CLUSTER) != 0;
			}
			cpu_attach_domain(out[i], rd, (int)i);
		}
		rcu_read_unlock();
		if (asym)
			sched_asym_cpucapacity++;
		if (cluster)
			sched_cluster_active++;
	}
	if (sched_debug_verbose)
		print_cpulist(KERN_INFO "root domain span: %s\n", cpu_map);
done:
	// A root domain nobody attached to goes with the build data.
	if (rd && !atomic_read(&rd->refcount)) {
		cpupri_cleanup(&rd->cpupri);
		kfree(rd);
	}
	kfree(out);
	return ret;
}

struct cpumask *alloc_sched_domains(unsigned int ndoms)
{
	return (struct cpumask *)kmalloc_array(ndoms, sizeof(struct cpumask), GFP_KERNEL);
}

void free_sched_domains(struct cpumask *doms, unsigned int) { kfree(doms); }

int dattrs_equal(struct sched_domain_attr *cur, int idx_cur, struct sched_domain_attr *new_,
		 int idx_new)
{
	if (!new_ && !cur)
		return 1;
	int a = cur ? cur[idx_cur].relax_domain_level : -1;
	int b = new_ ? new_[idx_new].relax_domain_level : -1;
	return a == b;
}

void partition_sched_domains_locked(int ndoms_new, struct cpumask *doms_new,
				    struct sched_domain_attr *dattr_new)
{
	if (!doms_new) {
		WARN_ON_ONCE(dattr_new);
		ndoms_new = 0;
		doms_new = alloc_sched_domains(1);
		if (doms_new) {
			ndoms_new = 1;
			default_partition(&doms_new[0]);
		}
	}

	// Partitions that stay as they are keep their domains; the others go.
	for (int i = 0; i < ndoms_cur; i++) {
		bool keep = false;
		for (int j = 0; j < ndoms_new && !keep; j++)
			keep = cpumask_equal(&doms_cur[i], &doms_new[j]) &&
			       dattrs_equal(dattr_cur, i, dattr_new, j);
		if (keep)
			continue;
		if (rcu_dereference(per_cpu(sd_asym_cpucapacity, cpumask_first(&doms_cur[i]))))
			sched_asym_cpucapacity--;
		if (sched_cluster_active > 0)
			sched_cluster_active--;
		detach_destroy_domains(&doms_cur[i]);
	}

	int ncur = ndoms_cur;
	if (!doms_new) {
		ncur = 0;
		doms_new = &fallback_doms;
		default_partition(doms_new);
		ndoms_new = 1;
	}

	for (int i = 0; i < ndoms_new; i++) {
		bool same = false;
		for (int j = 0; j < ncur && !same; j++)
			same = cpumask_equal(&doms_new[i], &doms_cur[j]) &&
			       dattrs_equal(dattr_new, i, dattr_cur, j);
		if (!same && !cpumask_empty(&doms_new[i]))
			build_sched_domains(&doms_new[i], dattr_new ? &dattr_new[i] : nullptr);
	}

	if (doms_cur != &fallback_doms)
		free_sched_domains(doms_cur, (unsigned int)ndoms_cur);
	kfree(dattr_cur);
	doms_cur = doms_new;
	dattr_cur = dattr_new;
	ndoms_cur = ndoms_new;
}

void partition_sched_domains(int ndoms_new, struct cpumask *doms_new,
			     struct sched_domain_attr *dattr_new)
{
	mutex_lock(&sched_domains_mutex);
	partition_sched_domains_locked(ndoms_new, doms_new, dattr_new);
	mutex_unlock(&sched_domains_mutex);
}

// With control-group cpusets off there is one partition: the active housekeeping processors.
void rebuild_sched_domains(void)
{
	if (!sched_smp_initialized)
		return;
	partition_sched_domains(1, nullptr, nullptr);
}

void asym_cpu_capacity_scan(void)
{
	struct asym_cap_data *entry, *next;
	unsigned int cpu;

	list_for_each_entry(entry, &asym_cap_list, link)
		cpumask_clear(&entry->cpus);
	for_each_cpu_and(cpu, cpu_possible_mask, housekeeping_cpumask(HK_TYPE_DOMAIN)) {
		unsigned long cap = arch_scale_cpu_capacity((int)cpu);
		struct asym_cap_data *found = nullptr, *before = nullptr;
		list_for_each_entry(entry, &asym_cap_list, link) {
			if (entry->capacity == cap) {
				found = entry;
				break;
			}
			if (!before && entry->capacity < cap)
				before = entry;
		}
		if (!found) {
			found = (struct asym_cap_data *)kzalloc(sizeof(*found), GFP_KERNEL);
			if (!found) {
				WARN_ONCE(1, "Failed to allocate memory for asymmetry data\n");
				continue;
			}
			found->capacity = cap;
			list_add_tail(&found->link, before ? &before->link : &asym_cap_list);
		}
		cpumask_set_cpu(cpu, &found->cpus);
	}
	list_for_each_entry_safe(entry, next, &asym_cap_list, link) {
		if (cpumask_empty(&entry->cpus)) {
			list_del(&entry->link);
			kfree_rcu(entry, rcu);
		}
	}
	if (!list_empty(&asym_cap_list) && asym_cap_list.next->next == &asym_cap_list) {
		entry = list_first_entry(&asym_cap_list, struct asym_cap_data, link);
		list_del(&entry->link);
		kfree_rcu(entry, rcu);
	}
}

int sched_init_domains(const struct cpumask *cpu_map)
{
	cpumask_clear(&sched_domains_tmpmask);
	cpumask_clear(&sched_domains_tmpmask2);
	cpumask_clear(&fallback_doms);
	asym_cpu_capacity_scan();
	ndoms_cur = 1;
	doms_cur = alloc_sched_domains(1);
	if (!doms_cur)
		doms_cur = &fallback_doms;
	cpumask_and(doms_cur, cpu_map, housekeeping_cpumask(HK_TYPE_DOMAIN));
	int ret = build_sched_domains(doms_cur, nullptr);
	// Active processors kept out of the domains balance with nobody.
	unsigned int cpu;
	for_each_cpu_andnot(cpu, cpu_map, doms_cur)
		cpu_attach_domain(nullptr, &def_root_domain, (int)cpu);
	sched_smp_initialized = true;
	return ret;
}

static int __init setup_relax_domain_level(char *str)
{
	int val;
	if (kstrtoint(str, 0, &val))
		pr_warn("Unable to set relax_domain_level\n");
	else
		default_relax_domain_level = val;
	return 1;
}
__setup("relax_domain_level=", setup_relax_domain_level);

static int __init sched_debug_setup(char *)
{
	sched_debug_verbose = true;
	return 1;
}
__setup("sched_verbose", sched_debug_setup);

} // extern "C"
