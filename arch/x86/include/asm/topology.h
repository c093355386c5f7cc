// Processor topology: the APIC ID split into domains, the firmware-enumerated processors
// turned into CPU numbers, and the system counts.
#pragma once
#include <orvex/bitmap.h>
#include <orvex/config.h>
#include <orvex/cpumask.h>
#include <orvex/percpu.h>
#include <orvex/types.h>

enum x86_topology_domains {
	TOPO_SMT_DOMAIN,
	TOPO_CORE_DOMAIN,
	TOPO_MODULE_DOMAIN,
	TOPO_TILE_DOMAIN,
	TOPO_DIE_DOMAIN,
	TOPO_DIEGRP_DOMAIN,
	TOPO_PKG_DOMAIN,
	TOPO_MAX_DOMAIN,
};

struct x86_topology_system {
	u32 dom_shifts[TOPO_MAX_DOMAIN];
	u32 dom_size[TOPO_MAX_DOMAIN];
};

constexpr u32 BAD_APICID = 0xffff;
constexpr u32 MAX_LOCAL_APIC = 0x8000;

// The registry of firmware-enumerated processors. The boot uses one; tests may register
// synthetic processors on a scratch one.
struct topo_registry {
	unsigned int nr_assigned_cpus;
	unsigned int nr_disabled_cpus;
	unsigned int nr_rejected_cpus;
	u32 boot_cpu_apic_id;
	u32 real_bsp_apic_id;
	unsigned int cpu_limit; // the CPU count limit
	DECLARE_BITMAP(apic_maps[TOPO_MAX_DOMAIN], MAX_LOCAL_APIC);
	DECLARE_BITMAP(phys_cpu_present_map, MAX_LOCAL_APIC);
	u32 cpuid_to_apicid[NR_CPUS];
};

__BEGIN_DECLS
// The frequency-invariance sample of the running processor, taken at each scheduler tick.
void arch_scale_freq_tick(void);
extern struct x86_topology_system x86_topo_system;
extern struct topo_registry *topo_reg;
// Each CPU's APIC and ACPI ids. Until the per-CPU areas exist they live in boot arrays, which
// the *_early_ptr pointers name; setup_per_cpu_areas copies them into every possible CPU's
// own area and clears the pointers. early_per_cpu() reaches whichever copy is current.
DECLARE_PER_CPU(u32, x86_cpu_to_apicid);
DECLARE_PER_CPU(u32, x86_cpu_to_acpiid);
extern u32 *x86_cpu_to_apicid_early_ptr;
extern u32 *x86_cpu_to_acpiid_early_ptr;
extern unsigned int __max_logical_packages;
extern unsigned int __max_dies_per_package;
extern unsigned int __max_threads_per_core;
extern unsigned int __num_cores_per_package;
extern unsigned int __num_threads_per_package;
extern unsigned int __amd_nodes_per_pkg;
extern unsigned int max_possible_cpus;
// The CPUs of each CPU's core (hyper-thread siblings) and of its package.
extern struct cpumask cpu_sibling_masks[NR_CPUS];
extern struct cpumask cpu_core_masks[NR_CPUS];

// Copies the early id maps into the per-CPU areas and retires them.
void topology_switch_to_percpu_ids(void);

void topology_register_boot_apic(u32 apic_id);
void topology_register_apic(u32 apic_id, u32 acpi_id, bool present);
void topology_apply_cmdline_limits_early(void);
void topology_init_possible_cpus(void);
void topology_reset_possible_cpus_up(void);
int topology_hotplug_apic(u32 apic_id, u32 acpi_id);
void topology_hotunplug_apic(unsigned int cpu);
int topology_get_logical_id(u32 apicid, enum x86_topology_domains level);
unsigned int topology_unit_count(u32 apicid, enum x86_topology_domains which_units,
				 enum x86_topology_domains at_level);
bool arch_match_cpu_phys_id(int cpu, u64 phys_id);
// A fresh registry: nothing registered, the given CPU count limit.
void topology_registry_init(struct topo_registry *reg, unsigned int cpu_limit);
__END_DECLS

static inline const struct cpumask *topology_sibling_cpumask(unsigned int cpu)
{
	return &cpu_sibling_masks[cpu];
}
static inline const struct cpumask *topology_core_cpumask(unsigned int cpu)
{
	return &cpu_core_masks[cpu];
}

#define early_per_cpu(name, cpu)                                                                   \
	(*(name##_early_ptr ? &name##_early_ptr[(cpu)] : &per_cpu(name, (cpu))))
