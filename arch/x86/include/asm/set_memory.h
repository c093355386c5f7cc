// Attribute changes of kernel mappings: protection, caching mode and the encryption bit of
// ranges of pages, page arrays and address arrays; boot-time mappings in other page tables;
// the walk that finds the entry mapping an address; the direct-map counts per page size.
#pragma once
#include <orvex/types.h>
#include <asm/pgtable_types.h>

struct page;
struct resource;

// One attribute-change request.
struct cpa_data {
	unsigned long *vaddr; // one start address, or one address per page
	pgd_t *pgd;           // page table to work on; NULL: the kernel's own
	pgprot_t mask_set;    // bits to set and to clear, in the 4 KiB entry format
	pgprot_t mask_clr;
	unsigned long numpages; // pages still to do; a step leaves the pages it covered
	unsigned long curpage;  // index of the next page
	unsigned long pfn;      // frame of the page just handled (input of the populate path)
	unsigned int flags;
	unsigned int force_split : 1, force_static_prot : 1, force_flush_all : 1;
	struct page **pages;
};

enum {
	CPA_FLAG_FLUSH_NEEDED = 1,
	CPA_FLAG_ADDR_ARRAY = 2,
	CPA_FLAG_PAGE_ARRAY = 4,
	CPA_FLAG_SKIP_ALIASES = 8,
};

__BEGIN_DECLS
int change_page_attr_set_clr(unsigned long *addr, int numpages, pgprot_t mask_set,
			     pgprot_t mask_clr, int force_split, int in_flag, struct page **pages);
int __change_page_attr_set_clr(struct cpa_data *cpa, int primary);

pte_t *lookup_address_in_pgd_attr(pgd_t *pgd, unsigned long address, unsigned int *level,
				  bool *nx, bool *rw);
pte_t *lookup_address_in_pgd(pgd_t *pgd, unsigned long address, unsigned int *level);
pte_t *lookup_address(unsigned long address, unsigned int *level);
pmd_t *lookup_pmd_address(unsigned long address);
phys_addr_t slow_virt_to_phys(void *vaddr);
bool kernel_page_present(struct page *page);

int set_memory_ro(unsigned long addr, int numpages);
int set_memory_rw(unsigned long addr, int numpages);
int set_memory_rox(unsigned long addr, int numpages);
int set_memory_x(unsigned long addr, int numpages);
int set_memory_nx(unsigned long addr, int numpages);
int set_memory_np(unsigned long addr, int numpages);
int set_memory_p(unsigned long addr, int numpages);
int set_memory_np_noalias(unsigned long addr, int numpages);
int set_memory_4k(unsigned long addr, int numpages);
int set_memory_global(unsigned long addr, int numpages);
int set_memory_nonglobal(unsigned long addr, int numpages);
int __set_memory_prot(unsigned long addr, int numpages, pgprot_t prot);
int _set_memory_uc(unsigned long addr, int numpages);
int _set_memory_wc(unsigned long addr, int numpages);
int _set_memory_wt(unsigned long addr, int numpages);
int _set_memory_wb(unsigned long addr, int numpages);
int set_memory_uc(unsigned long addr, int numpages);
int set_memory_wc(unsigned long addr, int numpages);
int set_memory_wb(unsigned long addr, int numpages);
int set_memory_encrypted(unsigned long addr, int numpages);
int set_memory_decrypted(unsigned long addr, int numpages);
bool set_memory_enc_stop_conversion(void);

int set_pages_uc(struct page *page, int numpages);
int set_pages_wb(struct page *page, int numpages);
int set_pages_ro(struct page *page, int numpages);
int set_pages_rw(struct page *page, int numpages);
int set_pages_array_uc(struct page **pages, int numpages);
int set_pages_array_wc(struct page **pages, int numpages);
int set_pages_array_wb(struct page **pages, int numpages);
int set_direct_map_invalid_noflush(struct page *page);
int set_direct_map_default_noflush(struct page *page);
int set_mce_nospec(unsigned long pfn);
int clear_mce_nospec(unsigned long pfn);

int kernel_map_pages_in_pgd(pgd_t *pgd, u64 pfn, unsigned long address, unsigned numpages,
			    unsigned long page_flags);
int kernel_unmap_pages_in_pgd(pgd_t *pgd, unsigned long address, unsigned long numpages);

void clflush_cache_range(void *vaddr, unsigned int size);
void arch_invalidate_pmem(void *addr, size_t size);
bool cpu_cache_has_invalidate_memregion(void);
int cpu_cache_invalidate_memregion(int res_desc);

// Direct-map pages per page size (PG_LEVEL_4K, _2M, _1G), kept by the builders.
extern unsigned long direct_pages_count[];
void update_page_count(int level, unsigned long pages);
__END_DECLS
