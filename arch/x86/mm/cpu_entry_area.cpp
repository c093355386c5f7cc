// The CPU entry area: a fixed region (top-level slot 508) holding the read-only IDT page and,
// for every possible processor, the pages it touches on a kernel entry before it runs on
// the kernel's own stacks and page table: its GDT, the entry stack, its task-state segment,
// its exception stacks behind unmapped guard pages and, on Intel, its debug-store pages.
// Each page is mapped on its own through the single-page setter.
#include <asm/bootparam.h>
#include <asm/coco.h>
#include <asm/cpu_entry_area.h>
#include <asm/cpufeature.h>
#include <asm/init.h>
#include <asm/page.h>
#include <asm/percpu_stubs.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/stacktrace.h>
#include <orvex/cpumask.h>
#include <orvex/init.h>
#include <orvex/percpu.h>
#include <orvex/preempt.h>
#include <orvex/random.h>
#include <orvex/sched.h>

extern "C" char gdt_page[];

DEFINE_PER_CPU_GS_PAGE_ALIGNED(struct tss_struct, cpu_tss_rw);
DEFINE_PER_CPU_GS_PAGE_ALIGNED(struct exception_stacks, exception_stacks);
DEFINE_PER_CPU_GS_PAGE_ALIGNED(struct entry_stack_page, entry_stack_storage);
DEFINE_PER_CPU_GS_PAGE_ALIGNED(struct debug_store_page, cpu_debug_store);
DEFINE_PER_CPU_GS(struct cea_exception_stacks *, cea_exception_stacks);
DEFINE_PER_CPU_GS(unsigned int, _cea_offset);
DEFINE_PER_CPU_GS(struct pcpu_hot, pcpu_hot) = { (unsigned long)init_stack + THREAD_SIZE,
						  (int)PREEMPT_ENABLED, 0, false, 0 };

namespace {

static_assert(CPU_ENTRY_AREA_BASE == 0xfffffe0000000000UL);
static_assert(CEA_NR_SLOTS == 2274876);

// The area's protections, as the kernel's own mappings get them.
inline pgprot_t cea_prot(u64 raw) { return __pgprot((raw | sme_me_mask) & __default_kernel_pte_mask); }

void cea_map_percpu_pages(void *cea_vaddr, void *obj, unsigned int pages, pgprot_t prot)
{
	for (unsigned int i = 0; i < pages; i++)
		cea_set_pte((char *)cea_vaddr + i * PAGE_SIZE,
			    per_cpu_ptr_to_phys((char *)obj + i * PAGE_SIZE), pgprot_val(prot));
}

// The stacks get two pages each of the processor's backing store; the guard pages stay
// unmapped, and the VMM-communication stacks exist only for guests with encrypted register
// state.
void percpu_setup_exception_stacks(unsigned int cpu)
{
	struct cpu_entry_area *cea = get_cpu_entry_area((int)cpu);
	struct exception_stacks *s = cpu_ptr(&exception_stacks, cpu);
	pgprot_t rw = cea_prot(PAGE_KERNEL_CEA);
	constexpr unsigned int npages = EXCEPTION_STKSZ / PAGE_SIZE;

	*cpu_ptr(&cea_exception_stacks, cpu) = &cea->estacks;
	cea_map_percpu_pages(cea->estacks.DF_stack, s->DF_stack, npages, rw);
	cea_map_percpu_pages(cea->estacks.NMI_stack, s->NMI_stack, npages, rw);
	cea_map_percpu_pages(cea->estacks.DB_stack, s->DB_stack, npages, rw);
	cea_map_percpu_pages(cea->estacks.MCE_stack, s->MCE_stack, npages, rw);
}

// The debug-store page, and placeholders down to the last level for the buffers that the
// performance-monitoring code maps later.
void percpu_setup_debug_store(unsigned int cpu)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
		return;
	struct cpu_entry_area *cea = get_cpu_entry_area((int)cpu);
	cea_map_percpu_pages(cea->cpu_debug_store, cpu_ptr(&cpu_debug_store, cpu), 1,
			     cea_prot(PAGE_KERNEL_CEA));
	for (unsigned int i = 0; i < sizeof(cea->cpu_debug_buffers) / PAGE_SIZE; i++)
		cea_set_pte(cea->cpu_debug_buffers + i * PAGE_SIZE, 0, PAGE_NONE_CEA);
}

void setup_cpu_entry_area(unsigned int cpu)
{
	struct cpu_entry_area *cea = get_cpu_entry_area((int)cpu);
	pgprot_t ro = cea_prot(PAGE_KERNEL_RO_CEA), rw = cea_prot(PAGE_KERNEL_CEA);

	cea_set_pte(cea->gdt, per_cpu_ptr_to_phys(cpu_ptr(&gdt_page[0], cpu)), pgprot_val(ro));
	cea_map_percpu_pages(&cea->entry_stack_page, cpu_ptr(&entry_stack_storage, cpu), 1, rw);
	cea_map_percpu_pages(&cea->tss, cpu_ptr(&cpu_tss_rw, cpu), sizeof(struct tss_struct) / PAGE_SIZE, ro);
	percpu_setup_exception_stacks(cpu);
	percpu_setup_debug_store(cpu);
}

} // namespace

extern "C" {

struct cpu_entry_area *get_cpu_entry_area(int cpu)
{
	unsigned long slot = *cpu_ptr(&_cea_offset, (unsigned int)cpu);
	return (struct cpu_entry_area *)(CPU_ENTRY_AREA_PER_CPU + slot * sizeof(struct cpu_entry_area));
}

void cea_set_pte(void *cea_vaddr, phys_addr_t pa, u64 flags)
{
	pte_t pte = pfn_pte(pa >> PAGE_SHIFT, __pgprot(flags & ~_PAGE_GLOBAL));
	// The area is the same in every page table (the user ones of isolation included), so
	// its present entries may be global.
	if (boot_cpu_has(X86_FEATURE_PGE) && (flags & _PAGE_PRESENT))
		pte = __pte(pte_val(pte) | _PAGE_GLOBAL);
	set_pte_vaddr((unsigned long)cea_vaddr, pte);
}

void init_cea_offsets(void)
{
	unsigned int cpu;

	if (!(boot_params.hdr.loadflags & KASLR_FLAG)) {
		for_each_possible_cpu(cpu)
			*cpu_ptr(&_cea_offset, cpu) = cpu;
		return;
	}
	// Random distinct slots; an unassigned slot reads 0, so slot 0 is never drawn.
	for_each_possible_cpu(cpu) {
		unsigned int cea;
	again:
		cea = get_random_u32_below(CEA_NR_SLOTS);
		unsigned int j;
		for_each_possible_cpu(j) {
			if (*cpu_ptr(&_cea_offset, j) == cea)
				goto again;
			if (j == cpu)
				break;
		}
		*cpu_ptr(&_cea_offset, cpu) = cea;
	}
}

void setup_cpu_entry_areas(void)
{
	unsigned int cpu;

	init_cea_offsets();
	for_each_possible_cpu(cpu)
		setup_cpu_entry_area(cpu);
}

} // extern "C"
