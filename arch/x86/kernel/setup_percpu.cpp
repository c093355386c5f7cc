// The per-CPU areas of x86-64: the first chunk of the per-CPU allocator holds one unit per
// possible processor, and each processor's GS base is its unit's offset from the static
// per-CPU section (which is linked at 0), so that "%gs:var" reaches its own copy.
#define pr_fmt(fmt) "setup_percpu: " fmt

#include <orvex/cpumask.h>
#include <orvex/memblock.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <asm/cpu_init.h>
#include <asm/head64.h>
#include <asm/pcpu_hot.h>
#include <asm/pgtable.h>
#include <asm/topology.h>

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

// A zeroed page-table page from boot memory (the page allocator does not run yet).
static void *pcpu_table_alloc(void)
{
	void *p = memblock_alloc(PAGE_SIZE, PAGE_SIZE);
	if (!p)
		panic("%s: Failed to allocate %lu bytes\n", __func__, PAGE_SIZE);
	return p;
}

// Builds the kernel tables down to the last level at addr, so that the per-CPU pages can be
// mapped there before any allocator could give a table.
extern "C" void __init pcpu_populate_pte(unsigned long addr)
{
	pgd_t *pgd = pgd_offset_k(addr);
	p4d_t *p4d = p4d_offset(pgd, addr);
	if (p4d_none(*p4d))
		set_p4d(p4d, __p4d(__pa(pcpu_table_alloc()) | _PAGE_TABLE_ENC()));
	pud_t *pud = pud_offset(p4d, addr);
	if (pud_none(*pud))
		set_pud(pud, __pud(__pa(pcpu_table_alloc()) | _PAGE_TABLE_ENC()));
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd))
		set_pmd(pmd, __pmd(__pa(pcpu_table_alloc()) | _PAGE_TABLE_ENC()));
}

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
		per_cpu(pcpu_hot.cpu_number, cpu) = (int)cpu;
		if (!cpu)
			switch_gdt_and_percpu_base(cpu);
	}
	// The APIC and ACPI ids move into the areas; from here only those copies are used.
	topology_switch_to_percpu_ids();
}
