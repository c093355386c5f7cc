// Topology: the system's domain split fixed from the boot processor, each processor's ids,
// and the registry that turns firmware-enumerated APIC IDs into CPU numbers, present and
// possible CPUs and the system counts.
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/find.h>
#include <orvex/group_cpus.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <asm/cpufeature.h>
#include <asm/hypervisor.h>
#include <asm/processor.h>
#include <asm/topology.h>
#include "cpu.h"
#include "topology.h"

#undef pr_fmt
#define pr_fmt(fmt) "CPU topo: " fmt

extern "C" bool apic_is_disabled;
extern "C" int smp_found_config;
extern "C" unsigned int setup_max_cpus;

namespace {

constexpr u32 MSR_IA32_APICBASE = 0x1b;
constexpr u64 MSR_IA32_APICBASE_BSP = 1ULL << 8;
constexpr u32 BAD_ACPIID = 0xffffffff;

struct topo_registry boot_registry;

u32 topo_shift_down(u32 apicid, unsigned int dom)
{
	return dom == TOPO_SMT_DOMAIN ? apicid : apicid >> x86_topo_system.dom_shifts[dom - 1];
}

u32 topo_apicid(u32 apicid, unsigned int dom)
{
	if (dom == TOPO_SMT_DOMAIN)
		return apicid;
	return apicid & ~((1U << x86_topo_system.dom_shifts[dom - 1]) - 1);
}

u32 topo_domain_mask(unsigned int dom)
{
	return (1U << x86_topo_system.dom_shifts[dom]) - 1;
}

void topo_set_ids(struct topo_scan *tscan, bool early)
{
	struct cpuinfo_x86 *c = tscan->c;
	u32 apicid = c->topo.apicid;

	c->topo.pkg_id = topo_shift_down(apicid, TOPO_PKG_DOMAIN);
	c->topo.die_id = topo_shift_down(apicid, TOPO_DIE_DOMAIN);
	if (!early) {
		c->topo.logical_pkg_id = (u32)topology_get_logical_id(apicid, TOPO_PKG_DOMAIN);
		c->topo.logical_die_id = (u32)topology_get_logical_id(apicid, TOPO_DIE_DOMAIN);
	}
	c->topo.core_id = (apicid & topo_domain_mask(TOPO_PKG_DOMAIN)) >>
			  x86_topo_system.dom_shifts[TOPO_SMT_DOMAIN];
	c->topo.amd_node_id = tscan->amd_node_id;
	if (c->x86_vendor == X86_VENDOR_AMD)
		cpu_topology_fixup_amd(tscan);
}

bool check_for_real_bsp(u32 apic_id)
{
	struct topo_registry *r = topo_reg;
	bool is_bsp = false, has_apic_base = boot_cpu_data.x86 >= 6;

	if (r->real_bsp_apic_id != BAD_APICID)
		return false;
	if (has_apic_base)
		is_bsp = ident_rdmsr_or0(MSR_IA32_APICBASE) & MSR_IA32_APICBASE_BSP;

	if (apic_id == r->boot_cpu_apic_id) {
		if (is_bsp || !has_apic_base) {
			r->real_bsp_apic_id = apic_id;
			return false;
		}
		pr_warn("Enumerated BSP APIC %x is not marked in APICBASE MSR\n", apic_id);
		pr_warn("Assuming crash kernel. Limiting to one CPU to prevent machine INIT\n");
		r->cpu_limit = 1;
		goto fwbug;
	}

	pr_warn("Boot CPU APIC ID not the first enumerated APIC ID: %x != %x\n",
		r->boot_cpu_apic_id, apic_id);
	if (is_bsp) {
		r->real_bsp_apic_id = r->boot_cpu_apic_id;
		goto fwbug;
	}
	pr_warn("Crash kernel detected. Disabling real BSP to prevent machine INIT\n");
	r->real_bsp_apic_id = apic_id;
	return true;

fwbug:
	pr_warn("[Firmware Bug]: APIC enumeration order not specification compliant\n");
	return false;
}

unsigned int topo_unit_count(u32 lvlid, unsigned int at_level, const unsigned long *map)
{
	unsigned long end = lvlid + (1UL << x86_topo_system.dom_shifts[at_level - 1]);
	unsigned int n = 0;
	for (unsigned long id = find_next_bit(map, MAX_LOCAL_APIC, lvlid); id < end;
	     id = find_next_bit(map, MAX_LOCAL_APIC, id + 1))
		n++;
	return n;
}

int topo_lookup_cpuid(u32 apic_id)
{
	struct topo_registry *r = topo_reg;
	for (unsigned int i = 0; i < r->nr_assigned_cpus; i++)
		if (r->cpuid_to_apicid[i] == apic_id)
			return (int)i;
	return -ENODEV;
}

// A core's first thread has the thread bits of its APIC ID clear.
void topo_mark_primary_thread(unsigned int cpu, u32 apic_id)
{
	u32 smt_bits = (1U << x86_topo_system.dom_shifts[TOPO_SMT_DOMAIN]) - 1;
	if (!(apic_id & smt_bits))
		cpumask_set_cpu(cpu, &__cpu_primary_thread_mask);
	else
		cpumask_clear_cpu(cpu, &__cpu_primary_thread_mask);
}

void topo_set_cpuids(unsigned int cpu, u32 apic_id, u32 acpi_id)
{
	early_per_cpu(x86_cpu_to_apicid, cpu) = apic_id;
	early_per_cpu(x86_cpu_to_acpiid, cpu) = acpi_id;
	set_cpu_present(cpu, true);
	topo_mark_primary_thread(cpu, apic_id);
}

int topo_get_cpunr(u32 apic_id)
{
	struct topo_registry *r = topo_reg;
	int cpu = topo_lookup_cpuid(apic_id);
	if (cpu >= 0)
		return cpu;
	return (int)r->nr_assigned_cpus++;
}

// The sibling and package masks, from the APIC IDs of the CPU numbers below the count.
void topo_update_cpu_masks(void)
{
	u32 smt_shift = x86_topo_system.dom_shifts[TOPO_SMT_DOMAIN];
	u32 pkg_shift = x86_topo_system.dom_shifts[TOPO_DIEGRP_DOMAIN];
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		cpumask_clear(&cpu_sibling_masks[cpu]);
		cpumask_clear(&cpu_core_masks[cpu]);
	}
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		u32 a = early_per_cpu(x86_cpu_to_apicid, cpu);
		cpumask_set_cpu(cpu, &cpu_sibling_masks[cpu]);
		cpumask_set_cpu(cpu, &cpu_core_masks[cpu]);
		if (a == BAD_APICID)
			continue;
		for (unsigned int o = 0; o < nr_cpu_ids; o++) {
			u32 b = early_per_cpu(x86_cpu_to_apicid, o);
			if (b == BAD_APICID)
				continue;
			if ((a >> smt_shift) == (b >> smt_shift))
				cpumask_set_cpu(o, &cpu_sibling_masks[cpu]);
			if ((a >> pkg_shift) == (b >> pkg_shift))
				cpumask_set_cpu(o, &cpu_core_masks[cpu]);
		}
	}
}

const struct cpumask *topo_sibling_mask(unsigned int cpu)
{
	return topology_sibling_cpumask(cpu);
}

} // namespace

extern "C" {

struct x86_topology_system x86_topo_system;
struct topo_registry *topo_reg = &boot_registry;
static u32 x86_cpu_to_apicid_early_map[NR_CPUS];
static u32 x86_cpu_to_acpiid_early_map[NR_CPUS];
u32 *x86_cpu_to_apicid_early_ptr = x86_cpu_to_apicid_early_map;
u32 *x86_cpu_to_acpiid_early_ptr = x86_cpu_to_acpiid_early_map;
DEFINE_PER_CPU(u32, x86_cpu_to_apicid) = BAD_APICID;
DEFINE_PER_CPU(u32, x86_cpu_to_acpiid) = BAD_ACPIID;
unsigned int __max_logical_packages = 1;
unsigned int __max_dies_per_package = 1;
unsigned int __max_threads_per_core = 1;
unsigned int __num_cores_per_package = 1;
unsigned int __num_threads_per_package = 1;
unsigned int __amd_nodes_per_pkg = 1;
unsigned int max_possible_cpus = NR_CPUS;
struct cpumask cpu_sibling_masks[NR_CPUS];
struct cpumask cpu_core_masks[NR_CPUS];

u32 read_apic_id_for_topology(const struct cpuinfo_x86 *c)
{
	// No local-APIC driver reads the ID register yet: the ID the processor reports in
	// CPUID stands for it.
	return c->topo.initial_apicid;
}

void topology_registry_init(struct topo_registry *reg, unsigned int cpu_limit)
{
	memset(reg, 0, sizeof(*reg));
	reg->nr_assigned_cpus = 1;
	reg->boot_cpu_apic_id = BAD_APICID;
	reg->real_bsp_apic_id = BAD_APICID;
	reg->cpu_limit = cpu_limit;
	for (u32 &a : reg->cpuid_to_apicid)
		a = BAD_APICID;
}

void cpu_init_topology(struct cpuinfo_x86 *c)
{
	struct topo_scan tscan;

	// The boot processor's early identification comes before any registration.
	topology_registry_init(&boot_registry, nr_cpu_ids);
	for (u32 &a : x86_cpu_to_apicid_early_map)
		a = BAD_APICID;
	for (u32 &a : x86_cpu_to_acpiid_early_map)
		a = BAD_ACPIID;

	topo_parse(&tscan, c, true);
	memcpy(x86_topo_system.dom_shifts, tscan.dom_shifts, sizeof(tscan.dom_shifts));
	x86_topo_system.dom_size[TOPO_SMT_DOMAIN] = 1U << tscan.dom_shifts[TOPO_SMT_DOMAIN];
	for (unsigned int d = TOPO_SMT_DOMAIN + 1; d < TOPO_MAX_DOMAIN; d++)
		x86_topo_system.dom_size[d] = 1U << (tscan.dom_shifts[d] - tscan.dom_shifts[d - 1]);
	topo_set_ids(&tscan, true);
	__amd_nodes_per_pkg = tscan.amd_nodes_per_pkg ? tscan.amd_nodes_per_pkg : 1;
}

void cpu_parse_topology(struct cpuinfo_x86 *c)
{
	unsigned int cpu = c->cpu_index;
	struct topo_scan tscan;

	topo_parse(&tscan, c, false);

	if (c->topo.apicid != c->topo.initial_apicid)
		pr_err("[Firmware Bug]: CPU%4u: APIC ID mismatch. CPUID: 0x%04x APIC: 0x%04x\n", cpu,
		       c->topo.initial_apicid, c->topo.apicid);
	u32 fw_apicid = cpu < nr_cpu_ids ? early_per_cpu(x86_cpu_to_apicid, cpu) : BAD_APICID;
	if (fw_apicid != BAD_APICID && fw_apicid != c->topo.apicid)
		pr_err("[Firmware Bug]: CPU%4u: APIC ID mismatch. Firmware: 0x%04x APIC: 0x%04x\n",
		       cpu, fw_apicid, c->topo.apicid);
	for (unsigned int d = 0; d < TOPO_MAX_DOMAIN; d++)
		if (tscan.dom_shifts[d] != x86_topo_system.dom_shifts[d])
			pr_err("[Firmware Bug]: CPU%d: Topology domain %u shift %u != %u\n", cpu, d,
			       tscan.dom_shifts[d], x86_topo_system.dom_shifts[d]);
	topo_set_ids(&tscan, false);
}

int topology_get_logical_id(u32 apicid, enum x86_topology_domains level)
{
	u32 lvlid = topo_apicid(apicid, level);
	if (apicid >= MAX_LOCAL_APIC || lvlid >= MAX_LOCAL_APIC)
		return -ERANGE;
	const unsigned long *map = topo_reg->apic_maps[level];
	if (!test_bit(lvlid, map))
		return -ENODEV;
	return (int)__bitmap_weight(map, lvlid);
}

unsigned int topology_unit_count(u32 apicid, enum x86_topology_domains which_units,
				 enum x86_topology_domains at_level)
{
	if (at_level < which_units)
		return 0;
	if (apicid >= MAX_LOCAL_APIC)
		return 0;
	u32 lvlid = topo_apicid(apicid, at_level);
	if (!test_bit(lvlid, topo_reg->apic_maps[at_level]))
		return 0;
	if (at_level == which_units)
		return 1;
	return topo_unit_count(lvlid, at_level, topo_reg->apic_maps[which_units]);
}

void topology_register_apic(u32 apic_id, u32 acpi_id, bool present)
{
	struct topo_registry *r = topo_reg;
	int cpu;

	if (apic_id >= MAX_LOCAL_APIC) {
		pr_err_once("APIC ID %x exceeds kernel limit of: %x\n", apic_id, MAX_LOCAL_APIC - 1);
		r->nr_rejected_cpus++;
		return;
	}
	if (check_for_real_bsp(apic_id)) {
		r->nr_rejected_cpus++;
		return;
	}
	// CPU number 0 is the boot processor's; the others count against the limit.
	if (apic_id != r->boot_cpu_apic_id && r->nr_assigned_cpus >= r->cpu_limit) {
		pr_warn_once("CPU limit of %d reached. Ignoring further CPUs\n", r->cpu_limit);
		r->nr_rejected_cpus++;
		return;
	}

	if (present) {
		set_bit(apic_id, r->phys_cpu_present_map);
		cpu = apic_id == r->boot_cpu_apic_id ? 0 : topo_get_cpunr(apic_id);
		r->cpuid_to_apicid[cpu] = apic_id;
		topo_set_cpuids((unsigned int)cpu, apic_id, acpi_id);
	} else {
		u32 pkgid = topo_apicid(apic_id, TOPO_PKG_DOMAIN);
		// A processor added later to a package already in the machine is not a real
		// hot-plug processor on bare metal.
		if (hypervisor_is_type(X86_HYPER_NATIVE) &&
		    topo_unit_count(pkgid, TOPO_PKG_DOMAIN, r->phys_cpu_present_map)) {
			pr_info_once("Ignoring hot-pluggable APIC ID %x in present package.\n",
				     apic_id);
			r->nr_rejected_cpus++;
			return;
		}
		r->nr_disabled_cpus++;
	}

	for (unsigned int d = 0; d < TOPO_MAX_DOMAIN; d++)
		set_bit(topo_apicid(apic_id, d), r->apic_maps[d]);
}

void topology_register_boot_apic(u32 apic_id)
{
	WARN_ON_ONCE(topo_reg->boot_cpu_apic_id != BAD_APICID);
	topo_reg->boot_cpu_apic_id = apic_id;
	topology_register_apic(apic_id, BAD_ACPIID, true);
}

void topology_apply_cmdline_limits_early(void)
{
	unsigned int possible = nr_cpu_ids;

	if (!setup_max_cpus || apic_is_disabled)
		possible = 1;
	possible = min(possible, max_possible_cpus);
	if (possible < nr_cpu_ids)
		pr_info("Limiting to %u possible CPUs\n", possible);
	// The registry took its limit before the command line was read: "nr_cpus=" may have
	// lowered the number of ids since.
	topo_reg->cpu_limit = min(topo_reg->cpu_limit, possible);
}

void topology_init_possible_cpus(void)
{
	struct topo_registry *r = topo_reg;
	unsigned int assigned = r->nr_assigned_cpus;
	unsigned int disabled = r->nr_disabled_cpus;
	unsigned int total = assigned + disabled;
	unsigned int allowed = 1;

	if (r->boot_cpu_apic_id == BAD_APICID) {
		topology_register_boot_apic(0);
		assigned = r->nr_assigned_cpus;
		total = assigned + disabled;
	}

	// Without a multiprocessor table or a local APIC only the boot processor can run.
	if (smp_found_config && !apic_is_disabled) {
		unsigned int limit = r->cpu_limit;
		if (WARN_ON_ONCE(assigned > limit))
			assigned = limit;
		allowed = min(total, limit);
	}
	if (total > allowed)
		pr_warn("%u possible CPUs exceed the limit of %u\n", total, allowed);

	assigned = min(allowed, assigned);
	disabled = allowed - assigned;
	nr_cpu_ids = allowed;

	unsigned int cnt = bitmap_weight(r->apic_maps[TOPO_PKG_DOMAIN], MAX_LOCAL_APIC);
	__max_logical_packages = cnt;
	unsigned int dies = bitmap_weight(r->apic_maps[TOPO_DIE_DOMAIN], MAX_LOCAL_APIC);
	__max_dies_per_package = 1U << (get_count_order(dies) - get_count_order(cnt));
	unsigned int smt = bitmap_weight(r->apic_maps[TOPO_SMT_DOMAIN], MAX_LOCAL_APIC);
	unsigned int cores = bitmap_weight(r->apic_maps[TOPO_CORE_DOMAIN], MAX_LOCAL_APIC);
	__max_threads_per_core = cores ? DIV_ROUND_UP(smt, cores) : 1;

	u32 first = (u32)find_first_bit(r->apic_maps[TOPO_SMT_DOMAIN], MAX_LOCAL_APIC);
	__num_cores_per_package = topology_unit_count(first, TOPO_CORE_DOMAIN, TOPO_PKG_DOMAIN);
	__num_threads_per_package = topology_unit_count(first, TOPO_SMT_DOMAIN, TOPO_PKG_DOMAIN);

	pr_info("Max. logical packages: %3u\n", __max_logical_packages);
	pr_info("Max. logical dies:     %3u\n", dies);
	pr_info("Max. dies per package: %3u\n", __max_dies_per_package);
	pr_info("Max. threads per core: %3u\n", __max_threads_per_core);
	pr_info("Num. cores per package:   %3u\n", __num_cores_per_package);
	pr_info("Num. threads per package: %3u\n", __num_threads_per_package);
	pr_info("Allowing %u present CPUs plus %u hotplug CPUs\n", assigned, disabled);
	if (r->nr_rejected_cpus)
		pr_info("Rejected CPUs %u\n", r->nr_rejected_cpus);

	cpumask_clear(&__cpu_present_mask);
	cpumask_clear(&__cpu_possible_mask);
	cpumask_set_cpu(0, &__cpu_present_mask);
	cpumask_set_cpu(0, &__cpu_possible_mask);

	// Registered but not present APICs get the next CPU numbers, in APIC ID order.
	for (unsigned long apicid = find_first_bit(r->apic_maps[TOPO_SMT_DOMAIN], MAX_LOCAL_APIC);
	     disabled && apicid < MAX_LOCAL_APIC;
	     apicid = find_next_bit(r->apic_maps[TOPO_SMT_DOMAIN], MAX_LOCAL_APIC, apicid + 1)) {
		if (test_bit(apicid, r->phys_cpu_present_map))
			continue;
		if (r->nr_assigned_cpus >= NR_CPUS)
			break;
		unsigned int cpu = r->nr_assigned_cpus++;
		r->cpuid_to_apicid[cpu] = (u32)apicid;
		disabled--;
	}

	for (unsigned int cpu = 0; cpu < allowed; cpu++) {
		u32 apicid = r->cpuid_to_apicid[cpu];
		set_cpu_possible(cpu, true);
		if (apicid == BAD_APICID)
			continue;
		early_per_cpu(x86_cpu_to_apicid, cpu) = apicid;
		set_cpu_present(cpu, test_bit(apicid, r->phys_cpu_present_map));
		topo_mark_primary_thread(cpu, apicid);
	}
	topo_update_cpu_masks();
	group_cpus_sibling_mask = topo_sibling_mask;
}

void topology_reset_possible_cpus_up(void)
{
	struct topo_registry *r = topo_reg;
	cpumask_clear(&__cpu_present_mask);
	cpumask_clear(&__cpu_possible_mask);
	cpumask_set_cpu(0, &__cpu_present_mask);
	cpumask_set_cpu(0, &__cpu_possible_mask);
	bitmap_zero(r->phys_cpu_present_map, MAX_LOCAL_APIC);
	if (r->boot_cpu_apic_id != BAD_APICID)
		set_bit(r->boot_cpu_apic_id, r->phys_cpu_present_map);
}

int topology_hotplug_apic(u32 apic_id, u32 acpi_id)
{
	struct topo_registry *r = topo_reg;

	if (apic_id >= MAX_LOCAL_APIC)
		return -EINVAL;
	if (!test_bit(apic_id, r->apic_maps[TOPO_SMT_DOMAIN]))
		return -ENODEV;
	int cpu = topo_lookup_cpuid(apic_id);
	if (cpu < 0)
		return -ENOSPC;
	set_bit(apic_id, r->phys_cpu_present_map);
	topo_set_cpuids((unsigned int)cpu, apic_id, acpi_id);
	topo_update_cpu_masks();
	return cpu;
}

void topology_hotunplug_apic(unsigned int cpu)
{
	if (cpu >= nr_cpu_ids)
		return;
	u32 apic_id = early_per_cpu(x86_cpu_to_apicid, cpu);
	if (apic_id == BAD_APICID)
		return;
	early_per_cpu(x86_cpu_to_apicid, cpu) = BAD_APICID;
	clear_bit(apic_id, topo_reg->phys_cpu_present_map);
	set_cpu_present(cpu, false);
	topo_update_cpu_masks();
}

void topology_switch_to_percpu_ids(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		per_cpu(x86_cpu_to_apicid, cpu) = x86_cpu_to_apicid_early_map[cpu];
		per_cpu(x86_cpu_to_acpiid, cpu) = x86_cpu_to_acpiid_early_map[cpu];
	}
	x86_cpu_to_apicid_early_ptr = nullptr;
	x86_cpu_to_acpiid_early_ptr = nullptr;
}

bool arch_match_cpu_phys_id(int cpu, u64 phys_id)
{
	return cpu >= 0 && (unsigned int)cpu < nr_cpu_ids &&
	       early_per_cpu(x86_cpu_to_apicid, cpu) == phys_id;
}

} // extern "C"

namespace {

int __init setup_possible_cpus(char *str)
{
	if (!str)
		return -EINVAL;
	unsigned int n;
	if (kstrtouint(str, 0, &n))
		return -EINVAL;
	max_possible_cpus = n;
	return 0;
}
early_param("possible_cpus", setup_possible_cpus);

} // namespace
