// The per-CPU areas of x86-64: the first chunk of the per-CPU allocator holds one unit per
// possible processor, and each processor's GS base is its unit's offset from the static
// per-CPU section (which is linked at 0), so that "%gs:var" reaches its own copy.
#define pr_fmt(fmt) "setup_percpu: " fmt

#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <asm/cpu_init.h>
#include <asm/head64.h>

// Until the areas exist every processor runs on the load-time image, whose own copy of this
// offset is the image's address.
DEFINE_PER_CPU_READ_MOSTLY(unsigned long, this_cpu_off) = (unsigned long)__per_cpu_load;

namespace {

// One memory node: every processor is local to every other.
int pcpu_cpu_distance(unsigned int, unsigned int) { return LOCAL_DISTANCE; }
int pcpu_cpu_to_node(int) { return 0; }

// Units of one allocation are gathered in 2 MiB blocks, the size of a large page.
constexpr size_t PERCPU_ATOM_SIZE = 2UL << 20;
constexpr unsigned int NR_NODE_IDS = 1;

} // namespace

extern "C" void __init setup_per_cpu_areas(void)
{
	int rc = -EINVAL;

	pr_info("NR_CPUS:%d nr_cpumask_bits:%d nr_cpu_ids:%u nr_node_ids:%u\n", NR_CPUS,
		(int)nr_cpumask_bits, nr_cpu_ids, NR_NODE_IDS);

	if (pcpu_chosen_fc != PCPU_FC_PAGE) {
		rc = pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE,
					    PERCPU_ATOM_SIZE, pcpu_cpu_distance, pcpu_cpu_to_node);
		if (rc < 0)
			pr_warn("%s allocator failed (%d), falling back to page size\n",
				pcpu_fc_names[pcpu_chosen_fc], rc);
	}
	if (rc < 0)
		rc = pcpu_page_first_chunk(PERCPU_MODULE_RESERVE, pcpu_cpu_to_node);
	if (rc < 0)
		panic("cannot initialize percpu area (err=%d)", rc);

	// Each unit holds a copy of the static image made when the chunk was built; from here
	// the copies are what every processor uses, the boot processor at once: its descriptor
	// table and GS base move to its unit before anything writes the old image again.
	unsigned long delta = (unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		per_cpu_offset(cpu) = delta + pcpu_unit_offsets[cpu];
		per_cpu(this_cpu_off, cpu) = per_cpu_offset(cpu);
		if (!cpu)
			switch_gdt_and_percpu_base(cpu);
	}
}
