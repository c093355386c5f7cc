// The unmap batch (MMU gather): the range whose TLB entries must go, and the pages and page
// tables that may be freed only once they are unreachable after that flush. Also the unmap
// walk and the page-table freeing that feed it.
#pragma once
#include <orvex/maple_tree.h>
#include <orvex/mm_fault.h>
#include <orvex/mm_struct.h>
#include <orvex/swap.h>

struct address_space;

constexpr unsigned long FIRST_USER_ADDRESS = 0;
constexpr unsigned long USER_PGTABLES_CEILING = 0;

struct mmu_gather_batch {
	struct mmu_gather_batch *next;
	unsigned int nr;
	unsigned int max;
	struct encoded_page *encoded_pages[0]; // the storage follows the header
};
constexpr unsigned int MAX_GATHER_BATCH = (4096 - sizeof(struct mmu_gather_batch)) / sizeof(void *);
static_assert(MAX_GATHER_BATCH == 510);
constexpr unsigned int MAX_GATHER_BATCH_COUNT = 10000 / MAX_GATHER_BATCH;
static_assert(MAX_GATHER_BATCH_COUNT == 19);
constexpr unsigned int MMU_GATHER_BUNDLE = 8;

struct mmu_table_batch {
	struct rcu_head rcu;
	unsigned int nr;
	void *tables[0];
};
constexpr unsigned int MAX_TABLE_BATCH = (4096 - sizeof(struct mmu_table_batch)) / sizeof(void *);
static_assert(MAX_TABLE_BATCH == 509);

struct mmu_gather {
	struct mm_struct *mm;
	struct mmu_table_batch *batch;
	unsigned long start;
	unsigned long end;
	unsigned int fullmm : 1;
	unsigned int need_flush_all : 1;
	unsigned int freed_tables : 1;
	unsigned int delayed_rmap : 1;
	unsigned int cleared_ptes : 1;
	unsigned int cleared_pmds : 1;
	unsigned int cleared_puds : 1;
	unsigned int cleared_p4ds : 1;
	unsigned int vma_exec : 1;
	unsigned int vma_huge : 1;
	unsigned int vma_pfn : 1;
	unsigned int batch_count;
	struct mmu_gather_batch *active;
	struct mmu_gather_batch local;
	struct page *__pages[MMU_GATHER_BUNDLE];
};

// Which mappings the unmap walk removes.
struct zap_details {
	struct folio *single_folio;
	bool even_cows;
	unsigned int zap_flags;
};
constexpr unsigned int ZAP_FLAG_DROP_MARKER = 1 << 0;
constexpr unsigned int ZAP_FLAG_UNMAP = 1 << 1;

__BEGIN_DECLS
void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm);
void tlb_gather_mmu_fullmm(struct mmu_gather *tlb, struct mm_struct *mm);
void tlb_finish_mmu(struct mmu_gather *tlb);
void tlb_flush_mmu(struct mmu_gather *tlb);
void tlb_flush_mmu_tlbonly(struct mmu_gather *tlb);
void tlb_flush_rmaps(struct mmu_gather *tlb, struct vm_area_struct *vma);
bool __tlb_remove_folio_pages_size(struct mmu_gather *tlb, struct page *page, unsigned int nr,
				   bool delay_rmap, int page_size);
bool __tlb_remove_folio_pages(struct mmu_gather *tlb, struct page *page, unsigned int nr_pages,
			      bool delay_rmap);
bool __tlb_remove_page_size(struct mmu_gather *tlb, struct page *page, bool delay_rmap,
			    int page_size);
void tlb_remove_table(struct mmu_gather *tlb, void *table);
void tlb_remove_table_sync_one(void);

void unmap_vmas(struct mmu_gather *tlb, struct ma_state *mas, struct vm_area_struct *vma,
		unsigned long start_addr, unsigned long end_addr, unsigned long tree_end,
		bool mm_wr_locked);
void unmap_page_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long addr,
		      unsigned long end, struct zap_details *details);
void zap_page_range_single(struct vm_area_struct *vma, unsigned long address, unsigned long size,
			   struct zap_details *details);
void zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size);
void unmap_mapping_range(struct address_space *mapping, loff_t const holebegin,
			 loff_t const holelen, int even_cows);
void unmap_mapping_pages(struct address_space *mapping, unsigned long start, unsigned long nr,
			 bool even_cows);
void unmap_mapping_folio(struct folio *folio);
void print_bad_pte(struct vm_area_struct *vma, unsigned long addr, pte_t pte, struct page *page);

void free_pgtables(struct mmu_gather *tlb, struct ma_state *mas, struct vm_area_struct *vma,
		   unsigned long floor, unsigned long ceiling, bool mm_wr_locked);
void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end,
		    unsigned long floor, unsigned long ceiling);
__END_DECLS

// Recording what was cleared.
static inline void __tlb_adjust_range(struct mmu_gather *tlb, unsigned long address,
				      unsigned long range_size)
{
	if (tlb->fullmm)
		return;
	if (address < tlb->start)
		tlb->start = address;
	if (address + range_size > tlb->end)
		tlb->end = address + range_size;
}
static inline void tlb_flush_pte_range(struct mmu_gather *tlb, unsigned long address,
				       unsigned long size)
{
	__tlb_adjust_range(tlb, address, size);
	tlb->cleared_ptes = 1;
}
static inline void tlb_flush_pmd_range(struct mmu_gather *tlb, unsigned long address,
				       unsigned long size)
{
	__tlb_adjust_range(tlb, address, size);
	tlb->cleared_pmds = 1;
}
static inline void tlb_flush_pud_range(struct mmu_gather *tlb, unsigned long address,
				       unsigned long size)
{
	__tlb_adjust_range(tlb, address, size);
	tlb->cleared_puds = 1;
}
static inline void tlb_flush_p4d_range(struct mmu_gather *tlb, unsigned long address,
				       unsigned long size)
{
	__tlb_adjust_range(tlb, address, size);
	tlb->cleared_p4ds = 1;
}
