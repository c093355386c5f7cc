// Stubs standing in until the rest of x86 memory management is built: address
// randomisation, the kernel-window clean-up, memory encryption, the memory model set-up,
// text poking and page-table isolation. Each does nothing.
#include <orvex/mm_struct.h>
#include <orvex/types.h>
#include <asm/pgtable.h>

extern "C" {

// The kernel regions stay at their fixed bases: no randomisation yet.
void kernel_randomize_memory(void) {}
unsigned long vmalloc_base = 0xffffc90000000000UL;
unsigned long vmemmap_base = 0xffffea0000000000UL;
void cleanup_highmap(void) {}
void initmem_init(void) {}
void poking_init(void) {}
void pti_finalize(void) {}

// The kernel's own address space, until the memory core defines it: the kernel page table,
// context id 1.
struct mm_struct init_mm = {
	swapper_pg_dir,
	ATOMIC_INIT(2),
	ATOMIC_INIT(1),
	ATOMIC_LONG_INIT(0),
	__SPIN_LOCK_UNLOCKED(init_mm.page_table_lock),
	INIT_MM_CONTEXT(init_mm),
	{},
};

} // extern "C"
