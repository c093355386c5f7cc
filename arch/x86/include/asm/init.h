// Identity page tables built into caller-supplied memory, and the single-page kernel
// mappings of fixed addresses.
#pragma once
#include <orvex/types.h>
#include <asm/pgtable_types.h>

// A caller's description of an identity mapping.
struct x86_mapping_info {
	void *(*alloc_pgt_page)(void *context); // a zeroed page, or NULL
	void (*free_pgt_page)(void *page, void *context);
	void *context;
	unsigned long page_flag;  // leaf protection, with the page-size bit
	unsigned long offset;     // added to physical addresses to form the virtual ones
	bool direct_gbpages;      // 1 GiB leaves allowed
	unsigned long kernpg_flag; // table-link protection; 0: the kernel default
};

__BEGIN_DECLS
int kernel_ident_mapping_init(struct x86_mapping_info *info, pgd_t *pgd_page, unsigned long pstart,
			      unsigned long pend);
void kernel_ident_mapping_free(struct x86_mapping_info *info, pgd_t *pgd);

extern int fixmaps_set;
void *spp_getpage(void);
pud_t *fill_pud(p4d_t *p4d, unsigned long vaddr);
pmd_t *fill_pmd(pud_t *pud, unsigned long vaddr);
pte_t *fill_pte(pmd_t *pmd, unsigned long vaddr);
void set_pte_vaddr(unsigned long vaddr, pte_t pte);
void set_pte_vaddr_p4d(p4d_t *p4d_page, unsigned long vaddr, pte_t new_pte);
void set_pte_vaddr_pud(pud_t *pud_page, unsigned long vaddr, pte_t new_pte);
pmd_t *populate_extra_pmd(unsigned long vaddr);
pte_t *populate_extra_pte(unsigned long vaddr);
void __native_set_fixmap(unsigned int idx, pte_t pte);
void init_extra_mapping_wb(unsigned long phys, unsigned long size);
void init_extra_mapping_uc(unsigned long phys, unsigned long size);
__END_DECLS
