// The text of the topology's debug view: the domain split of the system, and one
// processor's ids and the system counts.
#include <orvex/cpumask.h>
#include <orvex/seq_file.h>
#include <asm/processor.h>
#include <asm/topology.h>
#include "topology.h"

namespace {

const char *const domain_names[TOPO_MAX_DOMAIN] = {
	"Thread", "Core", "Module", "Tile", "Die", "DieGrp", "Package",
};

} // namespace

extern "C" {

int topo_domains_show(struct seq_file *m, void *)
{
	unsigned int max_threads = 1;
	for (unsigned int d = 0; d < TOPO_MAX_DOMAIN; d++) {
		max_threads *= x86_topo_system.dom_size[d];
		seq_printf(m, "domain: %-10s shift: %u dom_size: %5u max_threads: %5u\n",
			   domain_names[d], x86_topo_system.dom_shifts[d], x86_topo_system.dom_size[d],
			   max_threads);
	}
	return 0;
}

int topo_cpu_show(struct seq_file *m, unsigned int cpu)
{
	const struct cpuinfo_x86 *c = cpu_data_ptr(cpu);

	seq_printf(m, "online:              %d\n", cpumask_test_cpu(cpu, cpu_online_mask));
	if (!c->initialized)
		return 0;
	seq_printf(m, "initial_apicid:      %x\n", c->topo.initial_apicid);
	seq_printf(m, "apicid:              %x\n", c->topo.apicid);
	seq_printf(m, "pkg_id:              %u\n", c->topo.pkg_id);
	seq_printf(m, "die_id:              %u\n", c->topo.die_id);
	seq_printf(m, "cu_id:               %u\n", c->topo.cu_id);
	seq_printf(m, "core_id:             %u\n", c->topo.core_id);
	seq_printf(m, "logical_pkg_id:      %u\n", c->topo.logical_pkg_id);
	seq_printf(m, "logical_die_id:      %u\n", c->topo.logical_die_id);
	seq_printf(m, "llc_id:              %u\n", c->topo.llc_id);
	seq_printf(m, "l2c_id:              %u\n", c->topo.l2c_id);
	seq_printf(m, "amd_node_id:         %u\n", c->topo.amd_node_id);
	seq_printf(m, "amd_nodes_per_pkg:   %u\n", __amd_nodes_per_pkg);
	seq_printf(m, "num_threads:         %u\n", __num_threads_per_package);
	seq_printf(m, "num_cores:           %u\n", __num_cores_per_package);
	seq_printf(m, "max_dies_per_pkg:    %u\n", __max_dies_per_package);
	seq_printf(m, "max_threads_per_core:%u\n", __max_threads_per_core);
	return 0;
}

} // extern "C"
