// Topology from CPUID: the extended topology leaves, the legacy leaves 1 and 4, and AMD's
// leaves, each splitting the APIC ID into domain fields.
#include <orvex/bug.h>
#include <orvex/printk.h>
#include <asm/cpufeature.h>
#include <asm/hypervisor.h>
#include <asm/processor.h>
#include "cpu.h"
#include "topology.h"

namespace {

constexpr u32 MSR_FAM10H_NODE_ID = 0xc001100c;
constexpr u32 MSR_AMD_CPUID_EXT = 0xc0011005;

// Level types of the extended leaves, mapped to domains (0 in a table: no such type).
constexpr int leaf1f_domains[] = { -1,
				   TOPO_SMT_DOMAIN,
				   TOPO_CORE_DOMAIN,
				   TOPO_MODULE_DOMAIN,
				   TOPO_TILE_DOMAIN,
				   TOPO_DIE_DOMAIN,
				   TOPO_DIEGRP_DOMAIN };
constexpr int leafb_domains[] = { -1, TOPO_SMT_DOMAIN, TOPO_CORE_DOMAIN };
constexpr int leaf26_domains[] = { -1, TOPO_SMT_DOMAIN, TOPO_CORE_DOMAIN, TOPO_TILE_DOMAIN,
				   TOPO_DIE_DOMAIN };

int domain_of(u32 leaf, unsigned int type)
{
	const int *map;
	unsigned int n;
	if (leaf == 0x1f) {
		map = leaf1f_domains;
		n = sizeof(leaf1f_domains) / sizeof(int);
	} else if (leaf == 0xb) {
		map = leafb_domains;
		n = sizeof(leafb_domains) / sizeof(int);
	} else {
		map = leaf26_domains;
		n = sizeof(leaf26_domains) / sizeof(int);
	}
	return type < n ? map[type] : -1;
}

void parse_legacy(struct topo_scan *tscan)
{
	struct cpuinfo_x86 *c = tscan->c;
	unsigned int cores = 1, core_shift = 0;

	if (c->cpuid_level >= 4) {
		u32 r[4];
		ident_cpuid(4, 0, r);
		if (r[CPUID_EAX] & 0x1f) {
			cores = (r[CPUID_EAX] >> 26) + 1;
			core_shift = (unsigned int)get_count_order(cores);
		}
	}
	if (cpu_has(c, X86_FEATURE_HT)) {
		int smt = (int)tscan->ebx1_nproc_shift - (int)core_shift;
		if (smt < 0) {
			WARN_ON_ONCE(1);
			smt = 0;
		}
		core_shift = tscan->ebx1_nproc_shift;
		unsigned int smt_count = 1U << smt;
		cores *= smt_count;
		topology_set_dom(tscan, TOPO_SMT_DOMAIN, (unsigned int)smt, smt_count);
	}
	topology_set_dom(tscan, TOPO_CORE_DOMAIN, core_shift, cores);
}

// Without copying upward: AMD's SMT level comes after its core level.
void set_smt_only(struct topo_scan *tscan, unsigned int shift, unsigned int ncpus)
{
	tscan->dom_shifts[TOPO_SMT_DOMAIN] = shift;
	tscan->dom_ncpus[TOPO_SMT_DOMAIN] = ncpus;
}

bool amd_parse_8000_0008(struct topo_scan *tscan)
{
	if (tscan->c->extended_cpuid_level < 0x80000008)
		return false;
	u32 ecx = ident_cpuid_ecx(0x80000008);
	unsigned int nthreads = (ecx & 0xff) + 1;
	unsigned int shift = (ecx >> 12) & 0xf;
	if (!shift)
		shift = (unsigned int)get_count_order(nthreads);
	set_smt_only(tscan, 0, 1);
	topology_set_dom(tscan, TOPO_CORE_DOMAIN, shift, nthreads);
	return true;
}

void amd_parse_8000_001e(struct topo_scan *tscan, bool have_ext)
{
	struct cpuinfo_x86 *c = tscan->c;
	u32 r[4];

	ident_cpuid(0x8000001e, 0, r);
	if (!have_ext) {
		c->topo.initial_apicid = r[CPUID_EAX];
		if (c->x86 >= 0x17) {
			unsigned int nthreads = ((r[CPUID_EBX] >> 8) & 0xff) + 1;
			set_smt_only(tscan, (unsigned int)get_count_order(nthreads), nthreads);
		}
	}
	tscan->amd_nodes_per_pkg = (u16)(((r[CPUID_ECX] >> 8) & 0x7) + 1);
	tscan->amd_node_id = (u16)(r[CPUID_ECX] & 0xff);

	if (c->x86_vendor == X86_VENDOR_AMD) {
		if (c->x86 == 0x15)
			c->topo.cu_id = r[CPUID_EBX] & 0xff;
		cacheinfo_amd_init_llc_id(c, tscan->amd_node_id);
	} else {
		if (hypervisor_is_type(X86_HYPER_NATIVE) && c->x86_model <= 0x3)
			topology_set_dom(tscan, TOPO_CORE_DOMAIN, 6,
					 tscan->dom_ncpus[TOPO_CORE_DOMAIN]);
		cacheinfo_hygon_init_llc_id(c);
	}
}

} // namespace

extern "C" {

void topology_set_dom(struct topo_scan *tscan, enum x86_topology_domains dom,
		      unsigned int shift, unsigned int ncpus)
{
	for (int d = dom; d < TOPO_MAX_DOMAIN; d++) {
		tscan->dom_shifts[d] = shift;
		tscan->dom_ncpus[d] = ncpus;
	}
}

bool parse_topology_leaf(struct topo_scan *tscan, u32 leaf)
{
	struct cpuinfo_x86 *c = tscan->c;
	int dom = -1;
	unsigned int sub;

	for (sub = 0;; sub++) {
		u32 r[4];
		ident_cpuid(leaf, sub, r);
		unsigned int nproc = r[CPUID_EBX] & 0xffff;
		unsigned int type = (r[CPUID_ECX] >> 8) & 0xff;
		if (!nproc || !type)
			break;

		int d = domain_of(leaf, type);
		if (d < 0) {
			pr_err_once("Topology: leaf 0x%x:%d Unknown domain type %u\n", leaf, sub, type);
			d = dom + 1;
			if (d >= TOPO_MAX_DOMAIN)
				d = TOPO_MAX_DOMAIN - 1;
		}
		dom = d;
		if (dom == TOPO_SMT_DOMAIN)
			c->topo.initial_apicid = r[CPUID_EDX];
		else if (c->topo.initial_apicid != r[CPUID_EDX])
			pr_warn_once("[Firmware Bug]: CPUID leaf 0x%x subleaf %d APIC ID mismatch %x != %x\n",
				     leaf, sub, c->topo.initial_apicid, r[CPUID_EDX]);
		topology_set_dom(tscan, (enum x86_topology_domains)dom, r[CPUID_EAX] & 0x1f, nproc);
	}
	if (!sub)
		return false;

	if (!tscan->dom_shifts[TOPO_SMT_DOMAIN] && tscan->dom_ncpus[TOPO_SMT_DOMAIN] > 1) {
		unsigned int n = tscan->dom_ncpus[TOPO_SMT_DOMAIN];
		pr_warn_once("[Firmware Bug]: CPUID leaf 0x%x subleaf 0 has shift level 0 but %u CPUs. Fixing it up.\n",
			     leaf, n);
		tscan->dom_shifts[TOPO_SMT_DOMAIN] = (u32)get_count_order(n);
	}
	set_cpu_cap(c, X86_FEATURE_XTOPOLOGY);
	return true;
}

bool cpu_parse_topology_ext(struct topo_scan *tscan)
{
	struct cpuinfo_x86 *c = tscan->c;

	if (c->cpuid_level >= 0x1f && parse_topology_leaf(tscan, 0x1f))
		return true;
	if (c->extended_cpuid_level >= 0x80000026 && parse_topology_leaf(tscan, 0x80000026))
		return true;
	if (c->cpuid_level >= 0xb && parse_topology_leaf(tscan, 0xb))
		return true;
	return false;
}

void cpu_parse_topology_amd(struct topo_scan *tscan)
{
	struct cpuinfo_x86 *c = tscan->c;

	tscan->amd_nodes_per_pkg = 1;

	if (!cpu_has(c, X86_FEATURE_TOPOEXT) && c->x86_vendor == X86_VENDOR_AMD && c->x86 == 0x15 &&
	    c->x86_model >= 0x10 && c->x86_model <= 0x6f) {
		if (msr_set_bit(MSR_AMD_CPUID_EXT, 54) > 0 &&
		    (ident_rdmsr_or0(MSR_AMD_CPUID_EXT) & (1ULL << 54))) {
			set_cpu_cap(c, X86_FEATURE_TOPOEXT);
			pr_info_once("[Firmware Info]: CPU: Re-enabling disabled Topology Extensions Support.\n");
		}
	}

	bool have_ext = cpu_parse_topology_ext(tscan);
	if (!have_ext && !amd_parse_8000_0008(tscan))
		goto llc;

	if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
		amd_parse_8000_001e(tscan, have_ext);
	} else if (boot_cpu_has(X86_FEATURE_NODEID_MSR)) {
		u64 node = ident_rdmsr_or0(MSR_FAM10H_NODE_ID);
		tscan->amd_nodes_per_pkg = (u16)(((node >> 3) & 0x7) + 1);
		tscan->amd_node_id = (u16)(node & 0x7);
		c->topo.llc_id = (u32)(node & 0x7);
	}
llc:
	if (c->topo.llc_id == BAD_APICID)
		c->topo.llc_id = c->topo.initial_apicid >> tscan->dom_shifts[TOPO_CORE_DOMAIN];
	if (tscan->amd_nodes_per_pkg > 1)
		set_cpu_cap(c, X86_FEATURE_AMD_DCM);
}

void cpu_topology_fixup_amd(struct topo_scan *tscan)
{
	struct cpuinfo_x86 *c = tscan->c;

	if (c->x86 >= 0x17 || tscan->amd_nodes_per_pkg <= 1)
		return;
	unsigned int per_node = tscan->dom_ncpus[TOPO_CORE_DOMAIN] / tscan->amd_nodes_per_pkg;
	if (per_node)
		c->topo.core_id %= per_node;
}

void topo_parse(struct topo_scan *tscan, struct cpuinfo_x86 *c, bool early)
{
	c->topo = {};
	c->topo.cu_id = 0xff;
	c->topo.llc_id = BAD_APICID;
	c->topo.l2c_id = BAD_APICID;
	*tscan = {};
	tscan->c = c;
	for (u32 &n : tscan->dom_ncpus)
		n = 1;

	if (c->cpuid_level >= 1) {
		u32 ebx = ident_cpuid_ebx(1);
		c->topo.initial_apicid = ebx >> 24;
		c->topo.apicid = early ? c->topo.initial_apicid : read_apic_id_for_topology(c);
		int order = get_count_order((ebx >> 16) & 0xff);
		tscan->ebx1_nproc_shift = order < 0 ? 0 : (u32)order;
	}

	switch (c->x86_vendor) {
	case X86_VENDOR_INTEL:
		if (!cpu_parse_topology_ext(tscan))
			parse_legacy(tscan);
		break;
	case X86_VENDOR_CENTAUR:
	case X86_VENDOR_ZHAOXIN:
		parse_legacy(tscan);
		break;
	case X86_VENDOR_AMD:
	case X86_VENDOR_HYGON:
		cpu_parse_topology_amd(tscan);
		break;
	default:
		break;
	}
}

} // extern "C"
