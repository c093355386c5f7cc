// Inserting kernel pages and raw page frames into user mappings, for drivers.
#pragma once
#include <orvex/mm_fault.h>

// A page frame with flags: bit 61 device memory, bit 60 device memory with descriptors, bit
// 59 a special frame.
struct pfn_t {
	u64 val;
};
constexpr u64 PFN_SG_CHAIN = 1ULL << 63;
constexpr u64 PFN_SG_LAST = 1ULL << 62;
constexpr u64 PFN_DEV = 1ULL << 61;
constexpr u64 PFN_MAP = 1ULL << 60;
constexpr u64 PFN_SPECIAL = 1ULL << 59;
constexpr u64 PFN_FLAGS_MASK = 0xfULL << 59;

__BEGIN_DECLS
bool vm_mixed_zeropage_allowed(struct vm_area_struct *vma);
vm_fault_t insert_pfn(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn, pgprot_t prot,
		      bool mkwrite);
int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page);
int vm_insert_pages(struct vm_area_struct *vma, unsigned long addr, struct page **pages,
		    unsigned long *num);
int __vm_map_pages(struct vm_area_struct *vma, struct page **pages, unsigned long num,
		   unsigned long offset);
int vm_map_pages(struct vm_area_struct *vma, struct page **pages, unsigned long num);
int vm_map_pages_zero(struct vm_area_struct *vma, struct page **pages, unsigned long num);
vm_fault_t vmf_insert_pfn_prot(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
			       pgprot_t pgprot);
vm_fault_t vmf_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
vm_fault_t vmf_insert_mixed(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn);
vm_fault_t vmf_insert_mixed_mkwrite(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn);
int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
		    unsigned long size, pgprot_t prot);
int remap_pfn_range_notrack(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
			    unsigned long size, pgprot_t prot);
int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len);

// Memory-type tracking of frame mappings and the frames a protection may map.
int track_pfn_remap(struct vm_area_struct *vma, pgprot_t *prot, unsigned long pfn,
		    unsigned long addr, unsigned long size);
void track_pfn_insert(struct vm_area_struct *vma, pgprot_t *prot, pfn_t pfn);
void untrack_pfn(struct vm_area_struct *vma, unsigned long pfn, unsigned long size,
		 bool mm_wr_locked);
bool pfn_modify_allowed(unsigned long pfn, pgprot_t prot);
// At fork: the child's reservation of the memory type of src_vma's frames; the first frame
// goes to *pfn. Released again with untrack_pfn_copy when the copy fails.
int track_pfn_copy(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma,
		   unsigned long *pfn);
void untrack_pfn_copy(struct vm_area_struct *dst_vma, unsigned long pfn);
// Drops VM_PAT without freeing: the reservation belongs to another VMA now.
void untrack_pfn_clear(struct vm_area_struct *vma);
// Reserves the cache mode *vma_prot asks for [paddr, paddr + size) (RAM only compared);
// *vma_prot gets the mode in force. strict_prot refuses any other mode: 0 or -EINVAL.
int reserve_pfn_range(u64 paddr, unsigned long size, pgprot_t *vma_prot, int strict_prot);
// What the memory device may do with a frame: 0 refused, 1 access, 2 read as zeroes.
int devmem_is_allowed(unsigned long pagenr);
// 1 with *vma_prot set to the memory device's mode for the range, 0 when refused.
int phys_mem_access_prot_allowed(struct file *file, unsigned long pfn, unsigned long size,
				 pgprot_t *vma_prot);
pgprot_t phys_mem_access_prot(struct file *file, unsigned long pfn, unsigned long size,
			      pgprot_t vma_prot);
__END_DECLS
