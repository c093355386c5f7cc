// Stub standing in until the kernel page-table code is built: the fixmap setter for use
// after paging_init. The boot-time slots' table stays linked into the kernel page tables,
// so for those slots it writes the same entry as the early setter; no other slot is served.
#include <asm/fixmap.h>
#include <orvex/panic.h>

extern "C" void native_set_fixmap(unsigned int idx, phys_addr_t phys, pgprotval_t flags)
{
	if (idx < FIX_BTMAP_END || idx >= __end_of_fixed_addresses)
		panic("native_set_fixmap: slot %u is not served yet\n", idx);
	__early_set_fixmap((enum fixed_addresses)idx, phys, flags);
}
