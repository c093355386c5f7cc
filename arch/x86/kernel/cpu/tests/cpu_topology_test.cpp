// Topology: the domain shifts parsed from canned CPUID leaves, and the processor registry on
// a scratch state with synthetic APIC IDs (counts, masks, limits and messages).
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/group_cpus.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>
#include <orvex/panic.h>
#include <orvex/seq_file.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <asm/cpufeature.h>
#include <orvex/init.h>
#include <asm/apic.h>
#include <asm/hypervisor.h>
#include <asm/pcpu_hot.h>
#include <asm/topology.h>
#include <testing/ktest/ktest.h>
#include "lib/tests/log_watch.h"
#include "../cpu.h"
#include "../topology.h"
#include "cpu_fake.h"

KTEST_SUITE(cpu_topology, KTEST_BOOT);

using namespace cpu_fake;

namespace {

void expect_shifts(struct ktest *t, int line, const char *what, const u32 *got,
		   const u32 (&want)[TOPO_MAX_DOMAIN])
{
	for (unsigned int d = 0; d < TOPO_MAX_DOMAIN; d++)
		if (got[d] != want[d])
			ktest_fail(t, __FILE__, line, "%s: domain %u shift %u, want %u", what, d,
				   got[d], want[d]);
}

} // namespace

// The shifts of each parser: extended leaves, the SMT fix-up, AMD's leaves and the legacy
// leaves 1 and 4.
KTEST(cpu_topology, parse_shifts)
{
	static const struct {
		const char *what;
		leaf leaves[6];
		u32 shifts[TOPO_MAX_DOMAIN];
		u32 initial_apicid;
		const char *message;
	} cases[] = {
		{ "leaf 0xb, 2 threads and 8 cores",
		  { leaf0(0xb, "GenuineIntel"),
		    { 1, 0, signature(6, 0x55, 4), 0x05000000, 0, 0 },
		    { 0xb, 0, 1, 2, 0x100, 5 },
		    { 0xb, 1, 4, 16, 0x201, 5 } },
		  { 1, 4, 4, 4, 4, 4, 4 }, 5, nullptr },
		{ "leaf 0xb with SMT shift 0 and 2 CPUs",
		  { leaf0(0xb, "GenuineIntel"),
		    { 1, 0, signature(6, 0x55, 4), 0, 0, 0 },
		    { 0xb, 0, 0, 2, 0x100, 0 },
		    { 0xb, 1, 3, 8, 0x201, 0 } },
		  { 1, 3, 3, 3, 3, 3, 3 }, 0,
		  "[Firmware Bug]: CPUID leaf 0xb subleaf 0 has shift level 0 but 2 CPUs. Fixing it up." },
		{ "leaf 0x1f with a die level",
		  { leaf0(0x1f, "GenuineIntel"),
		    { 1, 0, signature(6, 0x8f, 4), 0, 0, 0 },
		    { 0x1f, 0, 1, 2, 0x100, 3 },
		    { 0x1f, 1, 5, 32, 0x201, 3 },
		    { 0x1f, 2, 7, 128, 0x502, 3 } },
		  { 1, 5, 5, 5, 7, 7, 7 }, 3, nullptr },
		{ "AMD without topology leaves: leaf 0x80000008",
		  { leaf0(0xd, "AuthenticAMD"),
		    { 1, 0, signature(0xf, 0x6b, 1), 0x02000000, 0, 0 },
		    { 0x80000000, 0, 0x80000008, 0, 0, 0 },
		    { 0x80000008, 0, 0x3028, 0, 0x00000001, 0 } },
		  { 0, 1, 1, 1, 1, 1, 1 }, 2, nullptr },
		{ "Centaur legacy: 4 cores of 2 threads",
		  { leaf0(4, "CentaurHauls"),
		    { 1, 0, signature(6, 0x0f, 1), 0x00080000, 0, bit(X86_FEATURE_HT) },
		    { 4, 0, 0x0c000001, 0, 0, 0 } },
		  { 1, 3, 3, 3, 3, 3, 3 }, 0, nullptr },
	};
	for (const auto &c : cases) {
		fake_cpu fake(c.leaves, ARRAY_SIZE(c.leaves));
		struct cpuinfo_x86 rec = {};
		cpu_detect(&rec);
		get_cpu_vendor(&rec);
		get_cpu_cap(&rec);
		log_watch log;
		struct topo_scan tscan;
		topo_parse(&tscan, &rec, true);
		expect_shifts(t, __LINE__, c.what, tscan.dom_shifts, c.shifts);
		KTEST_EXPECT_EQ(t, rec.topo.initial_apicid, c.initial_apicid);
		if (c.message)
			KTEST_EXPECT_EQ(t, log.count(c.message), 1);
	}
}

namespace {

// A scratch registry and system split; the CPU masks, counts and per-CPU ids it changes are
// put back afterwards. Registration reads the APIC base MSR: the canned one marks the boot
// processor.
class scratch_topology {
public:
	scratch_topology(const u32 (&shifts)[TOPO_MAX_DOMAIN], unsigned int limit)
		: fake(nullptr, 0, msrs, ARRAY_SIZE(msrs)), saved_sys(x86_topo_system),
		  saved_reg(topo_reg), saved_nr(nr_cpu_ids), saved_possible(__cpu_possible_mask),
		  saved_present(__cpu_present_mask), saved_sibling(group_cpus_sibling_mask),
		  saved_type(x86_hyper_type), saved_max_possible(max_possible_cpus),
		  saved_found_config(smp_found_config),
		  saved_counts{ __max_logical_packages, __max_dies_per_package, __max_threads_per_core,
				__num_cores_per_package, __num_threads_per_package }
	{
		// The suite runs before the per-CPU areas exist: the ids are still in the early maps.
		BUG_ON(!x86_cpu_to_apicid_early_ptr || !x86_cpu_to_acpiid_early_ptr);
		memcpy(saved_apicid, x86_cpu_to_apicid_early_ptr, sizeof(saved_apicid));
		memcpy(saved_acpiid, x86_cpu_to_acpiid_early_ptr, sizeof(saved_acpiid));
		memcpy(saved_siblings, cpu_sibling_masks, sizeof(saved_siblings));
		memcpy(saved_cores, cpu_core_masks, sizeof(saved_cores));
		memcpy(x86_topo_system.dom_shifts, shifts, sizeof(shifts));
		topology_registry_init(&scratch, limit);
		topo_reg = &scratch;
		nr_cpu_ids = limit;
		// The rows describe machines whose firmware lists its processors.
		smp_found_config = 1;
		for (unsigned int i = 0; i < NR_CPUS; i++)
			x86_cpu_to_apicid_early_ptr[i] = BAD_APICID;
	}
	~scratch_topology()
	{
		x86_topo_system = saved_sys;
		topo_reg = saved_reg;
		nr_cpu_ids = saved_nr;
		__cpu_possible_mask = saved_possible;
		__cpu_present_mask = saved_present;
		group_cpus_sibling_mask = saved_sibling;
		x86_hyper_type = saved_type;
		max_possible_cpus = saved_max_possible;
		smp_found_config = saved_found_config;
		__max_logical_packages = saved_counts[0];
		__max_dies_per_package = saved_counts[1];
		__max_threads_per_core = saved_counts[2];
		__num_cores_per_package = saved_counts[3];
		__num_threads_per_package = saved_counts[4];
		memcpy(x86_cpu_to_apicid_early_ptr, saved_apicid, sizeof(saved_apicid));
		memcpy(x86_cpu_to_acpiid_early_ptr, saved_acpiid, sizeof(saved_acpiid));
		memcpy(cpu_sibling_masks, saved_siblings, sizeof(saved_siblings));
		memcpy(cpu_core_masks, saved_cores, sizeof(saved_cores));
	}
	scratch_topology(const scratch_topology &) = delete;
	scratch_topology &operator=(const scratch_topology &) = delete;

	static inline struct topo_registry scratch;

private:
	msr msrs[1] = { { 0x1b, 0xfee00900 } }; // APIC base with the BSP flag
	fake_cpu fake;
	struct x86_topology_system saved_sys;
	struct topo_registry *saved_reg;
	unsigned int saved_nr;
	struct cpumask saved_possible, saved_present;
	const struct cpumask *(*saved_sibling)(unsigned int);
	enum x86_hypervisor_type saved_type;
	unsigned int saved_max_possible;
	int saved_found_config;
	unsigned int saved_counts[5];
	u32 saved_apicid[NR_CPUS], saved_acpiid[NR_CPUS];
	struct cpumask saved_siblings[NR_CPUS], saved_cores[NR_CPUS];
};

} // namespace

// Registration of firmware-enumerated processors: the system counts, the CPU numbers and
// masks, the limits and the hot-plug rule.
KTEST(cpu_topology, registration)
{
	static const struct {
		const char *what;
		u32 shifts[TOPO_MAX_DOMAIN];
		unsigned int limit, max_possible;
		bool guest;
		u32 present[8], absent[8]; // BAD_APICID (0xffff) ends a list; 0 only first
		unsigned int npresent, nabsent;
		unsigned int packages, threads_per_core, cores_per_pkg, threads_per_pkg;
		unsigned int possible;
		const char *lines[3];
	} cases[] = {
		{ "2 sockets of 2 cores", { 0, 1, 1, 1, 1, 1, 1 }, 128, 128, false,
		  { 0, 1, 2, 3 }, {}, 4, 0, 2, 1, 2, 2, 4,
		  { "CPU topo: Max. logical packages:   2",
		    "CPU topo: Allowing 4 present CPUs plus 0 hotplug CPUs", nullptr } },
		{ "possible_cpus=2", { 0, 1, 1, 1, 1, 1, 1 }, 4, 2, false,
		  // The two rejected CPUs are the second package.
		  { 0, 1, 2, 3 }, {}, 4, 0, 1, 1, 2, 2, 2,
		  { "CPU topo: Limiting to 2 possible CPUs",
		    "CPU topo: Allowing 2 present CPUs plus 0 hotplug CPUs",
		    "CPU topo: Rejected CPUs 2" } },
		{ "6 threads over 3 cores", { 1, 3, 3, 3, 3, 3, 3 }, 128, 128, false,
		  { 0, 1, 2, 3, 4, 5 }, {}, 6, 0, 1, 2, 3, 6, 6,
		  { "CPU topo: Max. threads per core:   2",
		    "CPU topo: Num. cores per package:     3", nullptr } },
		{ "hot-plug slots in present packages, guest", { 0, 2, 2, 2, 2, 2, 2 }, 128, 128, true,
		  { 0, 1, 4, 5 }, { 2, 3, 6, 7 }, 4, 4, 2, 1, 4, 4, 8,
		  { "CPU topo: Allowing 4 present CPUs plus 4 hotplug CPUs", nullptr, nullptr } },
		{ "hot-plug slots in present packages, bare metal", { 0, 2, 2, 2, 2, 2, 2 }, 128, 128,
		  false, { 0, 1, 4, 5 }, { 2, 3, 6, 7 }, 4, 4, 2, 1, 2, 2, 4,
		  { "CPU topo: Allowing 4 present CPUs plus 0 hotplug CPUs",
		    "CPU topo: Rejected CPUs 4", nullptr } },
	};
	for (const auto &c : cases) {
		scratch_topology topo(c.shifts, c.limit);
		x86_hyper_type = c.guest ? X86_HYPER_MS_HYPERV : X86_HYPER_NATIVE;
		max_possible_cpus = c.max_possible;
		log_watch log;
		topology_apply_cmdline_limits_early();
		topology_register_boot_apic(c.present[0]);
		for (unsigned int i = 1; i < c.npresent; i++)
			topology_register_apic(c.present[i], i, true);
		for (unsigned int i = 0; i < c.nabsent; i++)
			topology_register_apic(c.absent[i], 100 + i, false);
		topology_init_possible_cpus();

		KTEST_EXPECT_EQ(t, __max_logical_packages, c.packages);
		KTEST_EXPECT_EQ(t, __max_threads_per_core, c.threads_per_core);
		KTEST_EXPECT_EQ(t, __num_cores_per_package, c.cores_per_pkg);
		KTEST_EXPECT_EQ(t, __num_threads_per_package, c.threads_per_pkg);
		KTEST_EXPECT_EQ(t, nr_cpu_ids, c.possible);
		KTEST_EXPECT_EQ(t, num_possible_cpus(), c.possible);
		KTEST_EXPECT_EQ(t, num_present_cpus(), min(c.npresent, c.possible));
		for (const char *line : c.lines)
			if (line && log.count(line) != 1)
				ktest_fail(t, __FILE__, __LINE__, "%s: no \"%s\"", c.what, line);
		// CPU numbers follow registration; the boot processor is CPU 0.
		for (unsigned int i = 0; i < min(c.npresent, c.possible); i++)
			KTEST_EXPECT_EQ(t, early_per_cpu(x86_cpu_to_apicid, i), c.present[i]);
	}
}

// Hyper-thread siblings share a sibling mask, which the grouping of processors now uses.
KTEST(cpu_topology, sibling_masks)
{
	static const u32 shifts[TOPO_MAX_DOMAIN] = { 1, 2, 2, 2, 2, 2, 2 };
	scratch_topology topo(shifts, 8);
	topology_register_boot_apic(0);
	for (u32 id = 1; id < 4; id++)
		topology_register_apic(id, id, true);
	topology_init_possible_cpus();
	KTEST_EXPECT_TRUE(t, cpumask_test_cpu(1, group_cpus_sibling_mask(0)));
	KTEST_EXPECT_FALSE(t, cpumask_test_cpu(2, group_cpus_sibling_mask(0)));
	KTEST_EXPECT_EQ(t, cpumask_weight(group_cpus_sibling_mask(3)), 2U);
	KTEST_EXPECT_EQ(t, cpumask_weight(topology_core_cpumask(2)), 4U);
}

// Logical ids, unit counts and the hot-plug calls on a registered layout.
KTEST(cpu_topology, lookups)
{
	static const u32 shifts[TOPO_MAX_DOMAIN] = { 1, 2, 2, 2, 2, 2, 2 };
	scratch_topology topo(shifts, 16);
	x86_hyper_type = X86_HYPER_MS_HYPERV;
	topology_register_boot_apic(0);
	topology_register_apic(1, 1, true);
	topology_register_apic(4, 4, true);
	topology_register_apic(5, 5, false);
	topology_init_possible_cpus();

	static const struct {
		u32 apicid;
		enum x86_topology_domains level;
		int id;
	} ids[] = {
		{ 0, TOPO_PKG_DOMAIN, 0 },  { 5, TOPO_PKG_DOMAIN, 1 },	{ 9, TOPO_PKG_DOMAIN, -ENODEV },
		{ 4, TOPO_CORE_DOMAIN, 1 }, { 0x8000, TOPO_PKG_DOMAIN, -ERANGE },
	};
	for (const auto &i : ids)
		KTEST_EXPECT_EQ(t, topology_get_logical_id(i.apicid, i.level), i.id);

	KTEST_EXPECT_EQ(t, topology_unit_count(0, TOPO_SMT_DOMAIN, TOPO_PKG_DOMAIN), 2U);
	KTEST_EXPECT_EQ(t, topology_unit_count(4, TOPO_SMT_DOMAIN, TOPO_CORE_DOMAIN), 2U);
	KTEST_EXPECT_EQ(t, topology_unit_count(0, TOPO_PKG_DOMAIN, TOPO_CORE_DOMAIN), 0U);
	KTEST_EXPECT_EQ(t, topology_unit_count(0, TOPO_PKG_DOMAIN, TOPO_PKG_DOMAIN), 1U);
	KTEST_EXPECT_EQ(t, topology_unit_count(9, TOPO_SMT_DOMAIN, TOPO_PKG_DOMAIN), 0U);

	KTEST_EXPECT_EQ(t, topology_hotplug_apic(0x8000, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, topology_hotplug_apic(7, 0), -ENODEV);
	// The slot got the CPU number after the present ones.
	KTEST_EXPECT_EQ(t, topology_hotplug_apic(5, 5), 3);
	KTEST_EXPECT_TRUE(t, cpumask_test_cpu(3, cpu_present_mask));
	KTEST_EXPECT_TRUE(t, arch_match_cpu_phys_id(3, 5));
	topology_hotunplug_apic(3);
	KTEST_EXPECT_FALSE(t, cpumask_test_cpu(3, cpu_present_mask));
	KTEST_EXPECT_FALSE(t, arch_match_cpu_phys_id(3, 5));
}

// An APIC ID beyond the kernel's limit is rejected with its message.
KTEST(cpu_topology, apic_id_limit)
{
	static const u32 shifts[TOPO_MAX_DOMAIN] = { 0, 1, 1, 1, 1, 1, 1 };
	scratch_topology topo(shifts, 8);
	log_watch log;
	topology_register_boot_apic(0);
	topology_register_apic(0x8000, 1, true);
	KTEST_EXPECT_EQ(t, topo_reg->nr_rejected_cpus, 1U);
	KTEST_EXPECT_EQ(t, log.count("CPU topo: APIC ID 8000 exceeds kernel limit of: 7fff"), 1);
}

// The debug view's domain lines for a known split.
KTEST(cpu_topology, domains_text)
{
	static const u32 shifts[TOPO_MAX_DOMAIN] = { 1, 4, 4, 4, 5, 5, 5 };
	scratch_topology topo(shifts, 8);
	x86_topo_system.dom_size[0] = 2;
	for (unsigned int d = 1; d < TOPO_MAX_DOMAIN; d++)
		x86_topo_system.dom_size[d] = 1U << (shifts[d] - shifts[d - 1]);
	static char buf[1024];
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	topo_domains_show(&m, nullptr);
	buf[m.count] = '\0';
	KTEST_EXPECT_STREQ(t, buf,
			   "domain: Thread     shift: 1 dom_size:     2 max_threads:     2\n"
			   "domain: Core       shift: 4 dom_size:     8 max_threads:    16\n"
			   "domain: Module     shift: 4 dom_size:     1 max_threads:    16\n"
			   "domain: Tile       shift: 4 dom_size:     1 max_threads:    16\n"
			   "domain: Die        shift: 5 dom_size:     2 max_threads:    32\n"
			   "domain: DieGrp     shift: 5 dom_size:     1 max_threads:    32\n"
			   "domain: Package    shift: 5 dom_size:     1 max_threads:    32\n");
}

// Processors registered without a multiprocessor configuration: only the boot one may run.
KTEST(cpu_topology, no_multiprocessor_configuration)
{
	static const u32 shifts[TOPO_MAX_DOMAIN] = { 0, 2, 2, 2, 2, 2, 2 };
	scratch_topology topo(shifts, 128);
	smp_found_config = 0;
	log_watch log;
	topology_register_boot_apic(0);
	for (u32 id = 1; id < 4; id++)
		topology_register_apic(id, id, true);
	topology_init_possible_cpus();
	KTEST_EXPECT_EQ(t, nr_cpu_ids, 1U);
	KTEST_EXPECT_EQ(t, num_possible_cpus(), 1U);
	KTEST_EXPECT_EQ(t, log.count("CPU topo: 4 possible CPUs exceed the limit of 1"), 1);
	KTEST_EXPECT_EQ(t, log.count("CPU topo: Allowing 1 present CPUs plus 0 hotplug CPUs"), 1);
}

KTEST_SUITE(cpu_topology_live, KTEST_LATE);

// The boot processor's ids agree with the system split parsed from its own leaves.
KTEST(cpu_topology_live, boot_processor)
{
	const struct cpuinfo_x86 *c = &boot_cpu_data;
	u32 apicid = c->topo.apicid;
	KTEST_EXPECT_EQ(t, c->topo.pkg_id, apicid >> x86_topo_system.dom_shifts[TOPO_DIEGRP_DOMAIN]);
	KTEST_EXPECT_EQ(t, c->topo.initial_apicid, cpuid_ebx(1) >> 24);
	KTEST_EXPECT_EQ(t, x86_topo_system.dom_size[TOPO_SMT_DOMAIN],
			1U << x86_topo_system.dom_shifts[TOPO_SMT_DOMAIN]);
	for (unsigned int d = 1; d < TOPO_MAX_DOMAIN; d++)
		KTEST_EXPECT_GE(t, x86_topo_system.dom_shifts[d], x86_topo_system.dom_shifts[d - 1]);
	KTEST_EXPECT_GE(t, __max_logical_packages, 1U);
	KTEST_EXPECT_EQ(t, per_cpu(x86_cpu_to_apicid, 0), apicid);

	// The boot check that chose the machine's layout names the shifts it implies.
	char want[64];
	if (cmdline_find_option(boot_command_line, "ktest_topo_shifts", want, sizeof(want)) <= 0)
		return;
	char got[64];
	size_t n = 0;
	for (unsigned int d = 0; d < TOPO_MAX_DOMAIN; d++)
		n += (size_t)snprintf(got + n, sizeof(got) - n, d ? ",%u" : "%u",
				      x86_topo_system.dom_shifts[d]);
	KTEST_EXPECT_STREQ(t, got, want);
}

// The boot processor's debug-view file.
KTEST(cpu_topology_live, cpu_text)
{
	static char buf[1024];
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	topo_cpu_show(&m, 0);
	buf[m.count] = '\0';
	KTEST_EXPECT_TRUE(t, strstr(buf, "online:              1\n") == buf);
	char line[64];
	snprintf(line, sizeof(line), "\napicid:              %x\n", boot_cpu_data.topo.apicid);
	KTEST_EXPECT_TRUE(t, strstr(buf, line) != nullptr);
	snprintf(line, sizeof(line), "\nmax_threads_per_core:%u\n", __max_threads_per_core);
	KTEST_EXPECT_TRUE(t, strstr(buf, line) != nullptr);
}

// Every possible CPU has its own per-CPU area holding its number and its firmware ids; the
// ids are read there, the early maps are gone, and the number of ids ends at the last
// possible CPU. A boot check that knows the machine names its present processor count.
KTEST(cpu_topology_live, possible_cpus_and_percpu_ids)
{
	KTEST_EXPECT_TRUE(t, x86_cpu_to_apicid_early_ptr == nullptr);
	KTEST_EXPECT_TRUE(t, x86_cpu_to_acpiid_early_ptr == nullptr);
	KTEST_EXPECT_EQ(t, nr_cpu_ids, cpumask_last(cpu_possible_mask) + 1);
	KTEST_EXPECT_EQ(t, num_possible_cpus(), nr_cpu_ids);
	KTEST_EXPECT_TRUE(t, cpumask_subset(cpu_present_mask, cpu_possible_mask));
	KTEST_EXPECT_TRUE(t, cpumask_subset(cpu_online_mask, cpu_present_mask));
	KTEST_EXPECT_EQ(t, num_online_cpus(), cpumask_weight(cpu_online_mask));
	KTEST_EXPECT_EQ(t, this_cpu_read(pcpu_hot.cpu_number), smp_processor_id());

	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		KTEST_EXPECT_EQ(t, per_cpu(pcpu_hot.cpu_number, cpu), (int)cpu);
		KTEST_EXPECT_EQ(t, per_cpu(this_cpu_off, cpu), per_cpu_offset(cpu));
		if (cpu)
			KTEST_EXPECT_NE(t, per_cpu_offset(cpu), per_cpu_offset(cpu - 1));
		u32 apicid = per_cpu(x86_cpu_to_apicid, cpu);
		KTEST_EXPECT_EQ(t, apicid, topo_reg->cpuid_to_apicid[cpu]);
		KTEST_EXPECT_EQ(t, early_per_cpu(x86_cpu_to_apicid, cpu), apicid);
		KTEST_EXPECT_TRUE(t, arch_match_cpu_phys_id((int)cpu, apicid));
	}
	// A CPU number past the possible ones matches no APIC ID.
	KTEST_EXPECT_FALSE(t, arch_match_cpu_phys_id((int)nr_cpu_ids, per_cpu(x86_cpu_to_apicid, 0)));

	char want[16];
	unsigned int n;
	if (cmdline_find_option(boot_command_line, "ktest_cpus", want, sizeof(want)) > 0 &&
	    !kstrtouint(want, 10, &n))
		KTEST_EXPECT_EQ(t, num_present_cpus(), n);
}
