// The kernel's own address-space record, until the memory core defines it.
#include <orvex/mm_struct.h>
#include <orvex/types.h>
#include <asm/pgtable.h>

extern "C" {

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
