// Shared by the topology parsers: the scan state of one parse.
#pragma once
#include <orvex/types.h>
#include <asm/processor.h>
#include <asm/topology.h>

struct topo_scan {
	struct cpuinfo_x86 *c;
	u32 dom_shifts[TOPO_MAX_DOMAIN];
	u32 dom_ncpus[TOPO_MAX_DOMAIN];
	// The count order of CPUID 1 EBX bits 16-23 (logical processors per package).
	u32 ebx1_nproc_shift;
	u16 amd_nodes_per_pkg;
	u16 amd_node_id;
};

// The smallest k with 2^k >= n; -1 for 0.
static inline int get_count_order(unsigned int n)
{
	if (!n)
		return -1;
	int k = 0;
	while ((1U << k) < n)
		k++;
	return k;
}

__BEGIN_DECLS
void topology_set_dom(struct topo_scan *tscan, enum x86_topology_domains dom,
		      unsigned int shift, unsigned int ncpus);
bool cpu_parse_topology_ext(struct topo_scan *tscan);
bool parse_topology_leaf(struct topo_scan *tscan, u32 leaf);
void cpu_parse_topology_amd(struct topo_scan *tscan);
void cpu_topology_fixup_amd(struct topo_scan *tscan);
// The parse shared by the boot and per-processor paths.
void topo_parse(struct topo_scan *tscan, struct cpuinfo_x86 *c, bool early);
// The debug view's text: the domain split, and one processor's ids.
struct seq_file;
int topo_domains_show(struct seq_file *m, void *v);
int topo_cpu_show(struct seq_file *m, unsigned int cpu);
// This processor's local APIC ID as the APIC reports it.
u32 read_apic_id_for_topology(const struct cpuinfo_x86 *c);
__END_DECLS
