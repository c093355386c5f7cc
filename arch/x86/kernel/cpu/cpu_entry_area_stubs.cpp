// Minimal stand-in for the CPU entry area, until the real one is built with the kernel's
// final page tables.
//
// What exists: the boot processor's entry area, laid out as the real one (GDT alias, entry
// stack, task-state segment, exception stacks with unmapped guard pages), mapped page by
// page through page tables of its own, and the read-only page for the IDT alias. What does
// not: areas of the other processors (they are not brought up yet), address randomisation
// of the slots and the debug-store pages.
#include <asm/coco.h>
#include <asm/cpu_entry_area.h>
#include <asm/desc.h>
#include <asm/head64.h>
#include <asm/percpu_stubs.h>
#include <asm/segment.h>
#include <asm/special_insns.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <orvex/bug.h>
#include <orvex/init.h>
#include <orvex/panic.h>
#include <orvex/sched.h>
#include <orvex/string.h>

extern "C" char gdt_page[];
extern "C" bool is_vmalloc_addr(const void *addr);
extern "C" unsigned long vmalloc_to_pfn(const void *addr);

DEFINE_PER_CPU_GS_PAGE_ALIGNED(struct tss_struct, cpu_tss_rw);
DEFINE_PER_CPU_GS_PAGE_ALIGNED(struct exception_stacks, exception_stacks);
DEFINE_PER_CPU_GS_PAGE_ALIGNED(struct entry_stack_page, entry_stack_storage);
DEFINE_PER_CPU_GS(struct cea_exception_stacks *, cea_exception_stacks);
DEFINE_PER_CPU_GS(struct pcpu_hot, pcpu_hot) = { (unsigned long)init_stack + THREAD_SIZE, &init_task };

namespace {

// The kernel window's third-level slot that holds the areas: 0xffffffff40000000 is slot
// 509 of the last gigabytes, just below the kernel image's slot 510.
constexpr unsigned int CEA_PUD_INDEX = (CPU_ENTRY_AREA_BASE >> PUD_SHIFT) % PTRS_PER_TABLE;
static_assert(CEA_PUD_INDEX == 509);
static_assert((CPU_ENTRY_AREA_BASE & ((1UL << PUD_SHIFT) - 1)) == 0);

// One last-level table: the IDT alias page and the boot processor's 59 pages.
constexpr unsigned int CEA_PTE_PAGES = 1;
constexpr unsigned long CEA_MAPPED_END = CPU_ENTRY_AREA_BASE + CEA_PTE_PAGES * PMD_SIZE;
static_assert(CPU_ENTRY_AREA_PER_CPU + sizeof(struct cpu_entry_area) <= CEA_MAPPED_END);

__page_aligned_bss u64 cea_pmd[PTRS_PER_TABLE];
__page_aligned_bss u64 cea_pte[CEA_PTE_PAGES][PTRS_PER_TABLE];

constexpr u64 _KERNPG_TABLE = 0x63;
constexpr u64 _PAGE_GLOBAL = 1ULL << 8;

// Physical address of a kernel object: in the kernel window (the load-time per-CPU area),
// in vmalloc space (per-CPU areas built page by page) or in the direct map (per-CPU areas
// embedded at boot).
phys_addr_t kernel_obj_phys(const void *p)
{
	unsigned long a = (unsigned long)p;
	if (a >= __START_KERNEL_map)
		return __pa_symbol(p);
	if (is_vmalloc_addr(p))
		return ((phys_addr_t)vmalloc_to_pfn(p) << PAGE_SHIFT) + (a & ~PAGE_MASK);
	return a - page_offset_base;
}

void cea_map_pages(void *cea_vaddr, const void *obj, unsigned int pages, u64 prot)
{
	for (unsigned int i = 0; i < pages; i++)
		cea_set_pte((char *)cea_vaddr + i * PAGE_SIZE,
			    kernel_obj_phys((const char *)obj + i * PAGE_SIZE), prot);
}

void cea_install_tables()
{
	if (level3_kernel_pgt[CEA_PUD_INDEX] & _PAGE_PRESENT)
		return;
	for (unsigned int i = 0; i < CEA_PTE_PAGES; i++)
		cea_pmd[i] = __pa_symbol(cea_pte[i]) + _KERNPG_TABLE + sme_me_mask;
	level3_kernel_pgt[CEA_PUD_INDEX] = __pa_symbol(cea_pmd) + _KERNPG_TABLE + sme_me_mask;
}

// The stacks each get two pages of the per-processor backing store; the guard pages, and
// the VMM-communication stacks (only for guests with encrypted register state), stay
// unmapped.
void percpu_setup_exception_stacks(int cpu)
{
	struct cpu_entry_area *cea = get_cpu_entry_area(cpu);
	struct exception_stacks *s = cpu_ptr(&exception_stacks, cpu);

	*cpu_ptr(&cea_exception_stacks, cpu) = &cea->estacks;
	cea_map_pages(cea->estacks.DF_stack, s->DF_stack, EXCEPTION_STKSZ / PAGE_SIZE, PAGE_KERNEL_CEA);
	cea_map_pages(cea->estacks.NMI_stack, s->NMI_stack, EXCEPTION_STKSZ / PAGE_SIZE, PAGE_KERNEL_CEA);
	cea_map_pages(cea->estacks.DB_stack, s->DB_stack, EXCEPTION_STKSZ / PAGE_SIZE, PAGE_KERNEL_CEA);
	cea_map_pages(cea->estacks.MCE_stack, s->MCE_stack, EXCEPTION_STKSZ / PAGE_SIZE, PAGE_KERNEL_CEA);
}

void setup_cpu_entry_area(int cpu)
{
	struct cpu_entry_area *cea = get_cpu_entry_area(cpu);

	cea_map_pages(cea->gdt, cpu_ptr(&gdt_page[0], cpu), 1, PAGE_KERNEL_RO_CEA);
	cea_map_pages(&cea->entry_stack_page, cpu_ptr(&entry_stack_storage, cpu), 1, PAGE_KERNEL_CEA);
	cea_map_pages(&cea->tss, cpu_ptr(&cpu_tss_rw, cpu), sizeof(struct tss_struct) / PAGE_SIZE,
		      PAGE_KERNEL_RO_CEA);
	percpu_setup_exception_stacks(cpu);
}

} // namespace

struct cpu_entry_area *get_cpu_entry_area(int cpu)
{
	return (struct cpu_entry_area *)(CPU_ENTRY_AREA_PER_CPU +
					 (unsigned long)cpu * sizeof(struct cpu_entry_area));
}

void cea_set_pte(void *cea_vaddr, phys_addr_t pa, u64 flags)
{
	unsigned long va = (unsigned long)cea_vaddr;

	BUG_ON(va < CPU_ENTRY_AREA_BASE || va >= CEA_MAPPED_END || (va & ~PAGE_MASK));
	cea_install_tables();
	u64 pte = 0;
	if (flags & _PAGE_PRESENT)
		pte = (pa & PTE_PFN_MASK) + sme_me_mask + (flags & __supported_pte_mask);
	else
		pte = flags & ~_PAGE_GLOBAL;
	unsigned long idx = (va - CPU_ENTRY_AREA_BASE) >> PAGE_SHIFT;
	cea_pte[idx / PTRS_PER_TABLE][idx % PTRS_PER_TABLE] = pte;
	asm volatile("invlpg (%0)" ::"r"(va) : "memory");
}

// Only the boot processor runs until secondary bring-up exists, and it uses slot 0.
void __init setup_cpu_entry_areas(void)
{
	setup_cpu_entry_area(0);
}
