// Even grouping of processors. The present processors are spread first, starting at group
// 0, then the possible but absent ones starting after the last group the present ones
// used; within a memory node each group takes a run of processors together with their
// hyper-thread siblings, so that siblings share a group. The image has one memory node
// holding every processor.
#define pr_fmt(fmt) "group_cpus: " fmt
#include <orvex/group_cpus.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/slab.h>
#include <orvex/sort.h>

namespace
{

constexpr unsigned int nr_node_ids = 1;

const struct cpumask *own_sibling_mask(unsigned int cpu)
{
	return cpumask_of(cpu);
}

// A node's id and first its processor count, later its share of groups.
struct node_groups {
	unsigned int id;
	union {
		unsigned int ngroups;
		unsigned int ncpus;
	};
};

} // namespace

// The helpers keep C linkage, so that traces show them by name.
extern "C" {

// Moves count processors from nmsk to irqmsk, each followed by its siblings still in nmsk.
static void grp_spread_init_one(struct cpumask *irqmsk, struct cpumask *nmsk, unsigned int count)
{
	while (count > 0) {
		unsigned int cpu = cpumask_first(nmsk);
		if (cpu >= nr_cpu_ids)
			return;
		cpumask_clear_cpu(cpu, nmsk);
		cpumask_set_cpu(cpu, irqmsk);
		count--;

		const struct cpumask *siblmsk = group_cpus_sibling_mask(cpu);
		for (int sibl = -1; count > 0;) {
			sibl = (int)cpumask_next(sibl, siblmsk);
			if ((unsigned int)sibl >= nr_cpu_ids)
				break;
			if (!cpumask_test_and_clear_cpu((unsigned int)sibl, nmsk))
				continue;
			cpumask_set_cpu((unsigned int)sibl, irqmsk);
			count--;
		}
	}
}

// Orders node entries by processor count. (A plain difference of the two counts would
// wrap for the UINT_MAX marks of nodes without processors.)
static int ncpus_cmp_func(const void *l, const void *r)
{
	const struct node_groups *ln = static_cast<const struct node_groups *>(l);
	const struct node_groups *rn = static_cast<const struct node_groups *>(r);
	return (ln->ncpus > rn->ncpus) - (ln->ncpus < rn->ncpus);
}

// Divides numgrps groups over the nodes with processors in cpu_mask, in proportion to their
// counts, each at least one.
static void alloc_nodes_groups(unsigned int numgrps, const struct cpumask *node_to_cpumask,
			       const struct cpumask *cpu_mask, struct cpumask *nmsk,
			       struct node_groups *node_groups)
{
	unsigned int remaining_ncpus = 0;

	for (unsigned int n = 0; n < nr_node_ids; n++) {
		node_groups[n].id = n;
		node_groups[n].ncpus = UINT_MAX;
	}
	for (unsigned int n = 0; n < nr_node_ids; n++) {
		cpumask_and(nmsk, cpu_mask, &node_to_cpumask[n]);
		unsigned int ncpus = cpumask_weight(nmsk);
		if (!ncpus)
			continue;
		remaining_ncpus += ncpus;
		node_groups[n].ncpus = ncpus;
	}

	numgrps = min(remaining_ncpus, numgrps);
	sort(node_groups, nr_node_ids, sizeof(node_groups[0]), ncpus_cmp_func, nullptr);

	// Smaller nodes first: each share is taken from what the larger ones have not yet
	// used, so that the shares add up to numgrps.
	for (unsigned int n = 0; n < nr_node_ids; n++) {
		if (node_groups[n].ncpus == UINT_MAX)
			continue;
		WARN_ON_ONCE(numgrps == 0);
		unsigned int ncpus = node_groups[n].ncpus;
		unsigned int ngroups = max(1U, numgrps * ncpus / remaining_ncpus);
		WARN_ON_ONCE(ngroups > ncpus);
		node_groups[n].ngroups = ngroups;
		remaining_ncpus -= ncpus;
		numgrps -= ngroups;
	}
}

// Spreads the processors of cpu_mask over numgrps groups starting at startgrp (wrapping at
// numgrps); returns the number of groups filled or -ENOMEM.
static int __group_cpus_evenly(unsigned int startgrp, unsigned int numgrps,
			       const struct cpumask *node_to_cpumask,
			       const struct cpumask *cpu_mask, struct cpumask *nmsk,
			       struct cpumask *masks)
{
	unsigned int curgrp = startgrp, done = 0, nodes = 0;

	if (cpumask_empty(cpu_mask))
		return 0;

	for (unsigned int n = 0; n < nr_node_ids; n++)
		if (cpumask_intersects(cpu_mask, &node_to_cpumask[n]))
			nodes++;

	// No more groups than nodes: each node's processors go to one group.
	if (numgrps <= nodes) {
		for (unsigned int n = 0; n < nr_node_ids; n++) {
			if (!cpumask_and(nmsk, cpu_mask, &node_to_cpumask[n]))
				continue;
			cpumask_or(&masks[curgrp], &masks[curgrp], nmsk);
			if (++curgrp == numgrps)
				curgrp = 0;
		}
		return (int)numgrps;
	}

	struct node_groups *node_groups = static_cast<struct node_groups *>(
	    kzalloc(nr_node_ids * sizeof(*node_groups), GFP_KERNEL));
	if (!node_groups)
		return -ENOMEM;

	alloc_nodes_groups(numgrps, node_to_cpumask, cpu_mask, nmsk, node_groups);

	for (unsigned int i = 0; i < nr_node_ids; i++) {
		struct node_groups *nv = &node_groups[i];
		if (nv->ngroups == UINT_MAX)
			continue;

		cpumask_and(nmsk, cpu_mask, &node_to_cpumask[nv->id]);
		unsigned int ncpus = cpumask_weight(nmsk);
		if (!ncpus)
			continue;
		WARN_ON_ONCE(nv->ngroups > ncpus);

		// c processors over g groups: c / g each, one more for the first c mod g.
		unsigned int extra_grps = ncpus % nv->ngroups;
		for (unsigned int v = 0; v < nv->ngroups; v++, curgrp++) {
			unsigned int cpus_per_grp = ncpus / nv->ngroups;
			if (extra_grps) {
				cpus_per_grp++;
				extra_grps--;
			}
			if (curgrp >= numgrps)
				curgrp = 0;
			grp_spread_init_one(&masks[curgrp], nmsk, cpus_per_grp);
		}
		done += nv->ngroups;
	}
	kfree(node_groups);
	return (int)done;
}

} // extern "C"

const struct cpumask *(*group_cpus_sibling_mask)(unsigned int cpu) = own_sibling_mask;

extern "C" struct cpumask *group_cpus_evenly(unsigned int numgrps)
{
	if (!numgrps)
		return nullptr;

	struct cpumask *node_to_cpumask = static_cast<struct cpumask *>(
	    kzalloc(nr_node_ids * sizeof(struct cpumask), GFP_KERNEL));
	if (!node_to_cpumask)
		return nullptr;
	struct cpumask *masks = static_cast<struct cpumask *>(
	    kzalloc(numgrps * sizeof(struct cpumask), GFP_KERNEL));
	if (!masks) {
		kfree(node_to_cpumask);
		return nullptr;
	}

	cpumask_var_t nmsk, npresmsk;
	cpumask_copy(&node_to_cpumask[0], cpu_possible_mask);

	// The present mask may change under processor hot-plug: work on a snapshot. A
	// processor that appears meanwhile may end up in no group, which the warning below
	// then shows.
	cpumask_copy(npresmsk, cpu_present_mask);

	unsigned int nr_present = 0, nr_others = 0;
	int ret = __group_cpus_evenly(0, numgrps, node_to_cpumask, npresmsk, nmsk, masks);
	if (ret >= 0) {
		nr_present = (unsigned int)ret;
		unsigned int curgrp = nr_present >= numgrps ? 0 : nr_present;
		cpumask_andnot(npresmsk, cpu_possible_mask, npresmsk);
		ret = __group_cpus_evenly(curgrp, numgrps, node_to_cpumask, npresmsk, nmsk, masks);
		if (ret >= 0)
			nr_others = (unsigned int)ret;
	}
	kfree(node_to_cpumask);
	if (ret < 0) {
		kfree(masks);
		return nullptr;
	}
	WARN_ON(nr_present + nr_others < numgrps);
	return masks;
}
