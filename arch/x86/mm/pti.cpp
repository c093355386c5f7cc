// Page-table isolation: the user-mode copy of each top-level table.
#include <asm/cpufeature.h>
#include <asm/pgtable.h>

namespace {

// The user copy of a top-level table is its second page.
inline pgd_t *kernel_to_user_pgdp(pgd_t *pgdp) { return (pgd_t *)((unsigned long)pgdp | PAGE_SIZE); }

// Entries of the kernel half sit in the upper half of the table page.
inline bool pgdp_maps_userspace(pgd_t *pgdp) { return ((unsigned long)pgdp & ~PAGE_MASK) < PAGE_SIZE / 2; }

} // namespace

extern "C" pgd_t __pti_set_user_pgtbl(pgd_t *pgdp, pgd_t pgd)
{
	// The kernel half of the user copy holds only what isolation itself puts there, and an
	// entry marked not to be copied stays out.
	if (!pgdp_maps_userspace(pgdp) || (pgd_val(pgd) & _PAGE_NOPTISHADOW))
		return pgd;
	kernel_to_user_pgdp(pgdp)->pgd = pgd_val(pgd);
	// User mappings are never executable while the kernel table is live.
	if ((pgd_val(pgd) & (_PAGE_USER | _PAGE_PRESENT)) == (_PAGE_USER | _PAGE_PRESENT) &&
	    (__supported_pte_mask & _PAGE_NX))
		pgd = __pgd(pgd_val(pgd) | _PAGE_NX);
	return pgd;
}
