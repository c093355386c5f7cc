// The /proc/cpuinfo text: one block per online processor from its identification record,
// its topology and its current frequency. The line names, tabs and order are what tools
// parse.
#include <orvex/cpumask.h>
#include <orvex/seq_file.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/topology.h>
#include "aperfmperf.h"
#include "cpu.h"
#include "proc.h"

extern "C" {

// An empty name (bit 8, the TSC invariance bit shown among the flags) prints nothing.
const char *const x86_power_flags[32] = {
	"ts", "fid", "vid", "ttp", "tm", "stc", "100mhzsteps", "hwpstate", "", "cpb",
	"eff_freq_ro", "proc_feedback", "acc_power",
};

int show_cpuinfo(struct seq_file *m, void *v)
{
	struct cpuinfo_x86 *c = (struct cpuinfo_x86 *)v;
	unsigned int cpu = c->cpu_index;

	seq_printf(m,
		   "processor\t: %u\n"
		   "vendor_id\t: %s\n"
		   "cpu family\t: %d\n"
		   "model\t\t: %u\n"
		   "model name\t: %s\n",
		   cpu, c->x86_vendor_id[0] ? c->x86_vendor_id : "unknown", c->x86, c->x86_model,
		   c->x86_model_id[0] ? c->x86_model_id : "unknown");

	if (c->x86_stepping || c->cpuid_level >= 0)
		seq_printf(m, "stepping\t: %d\n", c->x86_stepping);
	else
		seq_puts(m, "stepping\t: unknown\n");
	if (c->microcode)
		seq_printf(m, "microcode\t: 0x%x\n", c->microcode);

	if (cpu_has(c, X86_FEATURE_TSC)) {
		unsigned int freq = arch_freq_get_on_cpu((int)cpu);
		seq_printf(m, "cpu MHz\t\t: %u.%03u\n", freq / 1000, freq % 1000);
	}

	if (c->x86_cache_size)
		seq_printf(m, "cache size\t: %u KB\n", c->x86_cache_size);

	seq_printf(m, "physical id\t: %d\n", (int)c->topo.pkg_id);
	seq_printf(m, "siblings\t: %d\n",
		   cpu < NR_CPUS ? (int)cpumask_weight(topology_core_cpumask(cpu)) : 0);
	seq_printf(m, "core id\t\t: %d\n", (int)c->topo.core_id);
	seq_printf(m, "cpu cores\t: %d\n", c->booted_cores);
	seq_printf(m, "apicid\t\t: %d\n", (int)c->topo.apicid);
	seq_printf(m, "initial apicid\t: %d\n", (int)c->topo.initial_apicid);

	seq_printf(m,
		   "fpu\t\t: yes\n"
		   "fpu_exception\t: yes\n"
		   "cpuid level\t: %d\n"
		   "wp\t\t: yes\n",
		   c->cpuid_level);

	seq_puts(m, "flags\t\t:");
	for (unsigned int i = 0; i < NCAPINTS * 32; i++)
		if (cpu_has(c, i) && x86_cap_flags[i])
			seq_printf(m, " %s", x86_cap_flags[i]);

	if (cpu_has(c, X86_FEATURE_VMX) && c->vmx_capability[0]) {
		seq_puts(m, "\nvmx flags\t:");
		for (unsigned int i = 0; i < NVMXINTS * 32; i++)
			if ((c->vmx_capability[i / 32] >> (i % 32) & 1) && x86_vmx_flags[i])
				seq_printf(m, " %s", x86_vmx_flags[i]);
	}

	seq_puts(m, "\nbugs\t\t:");
	for (unsigned int i = 0; i < NBUGINTS * 32; i++)
		if (cpu_has_bug(c, NCAPINTS * 32 + i) && x86_bug_flags[i])
			seq_printf(m, " %s", x86_bug_flags[i]);

	unsigned long lpj = c->loops_per_jiffy;
	seq_printf(m, "\nbogomips\t: %lu.%02lu\n", lpj / 2000, (lpj / 20) % 100);

	if (c->x86_tlbsize > 0)
		seq_printf(m, "TLB size\t: %d 4K pages\n", c->x86_tlbsize);
	seq_printf(m, "clflush size\t: %u\n", c->x86_clflush_size);
	seq_printf(m, "cache_alignment\t: %d\n", c->x86_cache_alignment);
	seq_printf(m, "address sizes\t: %u bits physical, %u bits virtual\n", c->x86_phys_bits,
		   c->x86_virt_bits);

	seq_puts(m, "power management:");
	for (unsigned int i = 0; i < 32; i++) {
		if (!(c->x86_power & (1 << i)))
			continue;
		if (x86_power_flags[i])
			seq_printf(m, "%s%s", x86_power_flags[i][0] ? " " : "", x86_power_flags[i]);
		else
			seq_printf(m, " [%d]", i);
	}
	seq_puts(m, "\n\n");
	return 0;
}

} // extern "C"

namespace {

void *c_start(struct seq_file *, loff_t *pos)
{
	unsigned int cpu = *pos < 0 ? nr_cpu_ids : cpumask_next((int)*pos - 1, cpu_online_mask);
	*pos = cpu;
	if (cpu < nr_cpu_ids)
		return cpu_data_ptr(cpu);
	return nullptr;
}

void *c_next(struct seq_file *m, void *, loff_t *pos)
{
	(*pos)++;
	return c_start(m, pos);
}

void c_stop(struct seq_file *, void *) {}

} // namespace

extern "C" const struct seq_operations cpuinfo_op = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = show_cpuinfo,
};
