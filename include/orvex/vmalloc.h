// Virtually contiguous kernel memory: areas of kernel address space with a guard page,
// backed by individually allocated pages (vmalloc) or by pages and frames a caller owns
// (vmap), and the predicates that recognise such addresses.
#pragma once
#include <orvex/gfp.h>
#include <orvex/list.h>
#include <orvex/rbtree.h>
#include <orvex/types.h>
#include <asm/pgtable_types.h>

struct page;
struct notifier_block;

// Area flags.
constexpr unsigned long VM_IOREMAP = 0x1;
constexpr unsigned long VM_VMALLOC = 0x2;
constexpr unsigned long VM_VMAP = 0x4;
constexpr unsigned long VM_USER_MAPPABLE = 0x8;
constexpr unsigned long VM_COHERENT_DMA = 0x10;
constexpr unsigned long VM_NOT_READY = 0x20;
constexpr unsigned long VM_NO_TAIL_GUARD = 0x40;
constexpr unsigned long VM_RESET_PERMS = 0x100;
constexpr unsigned long VM_PUT_PAGES = 0x200;
constexpr unsigned long VM_HUGE_OK = 0x400;
constexpr unsigned long VM_SPARSE_AREA = 0x1000;

// Flags of a vmap_area: made by vm_map_ram, backing a vmap block.
constexpr unsigned long VA_RAM = 0x1;
constexpr unsigned long VA_BLOCK = 0x2;

// The length of the vmalloc range; it starts at vmalloc_base.
constexpr unsigned long VMALLOC_SIZE = 0x200000000000UL;
// The window for loaded code: [MODULES_VADDR, MODULES_END).
constexpr unsigned long MODULES_VADDR = 0xffffffffc0000000UL;
constexpr unsigned long MODULES_END = 0xffffffffff000000UL;

struct vm_struct {
	struct vm_struct *next;
	void *addr;
	unsigned long size;
	unsigned long flags;
	struct page **pages;
	unsigned int page_order;
	unsigned int nr_pages;
	phys_addr_t phys_addr;
	const void *caller;
	unsigned long requested_size;
};

struct vmap_area {
	unsigned long va_start;
	unsigned long va_end;
	struct rb_node rb_node;
	struct list_head list;
	union {
		unsigned long subtree_max_size; // in the free tree
		struct vm_struct *vm;		// in a busy tree
	};
	unsigned long flags;
};

__BEGIN_DECLS
extern unsigned long vmalloc_base;
__END_DECLS

// First and last byte of the vmalloc range.
static inline unsigned long vmalloc_start(void) { return vmalloc_base; }
static inline unsigned long vmalloc_end(void) { return vmalloc_base + VMALLOC_SIZE - 1; }

// The usable bytes of an area (without its guard page).
static inline size_t get_vm_area_size(const struct vm_struct *area)
{
	if (!(area->flags & VM_NO_TAIL_GUARD))
		return area->size - PAGE_SIZE;
	return area->size;
}

__BEGIN_DECLS
void vmalloc_init(void);
void vm_area_add_early(struct vm_struct *vm);
void vm_area_register_early(struct vm_struct *vm, size_t align);

struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
				  unsigned long vend, int node, gfp_t gfp_mask,
				  unsigned long va_flags, struct vm_struct *vm);
void free_vmap_area(struct vmap_area *va);
struct vmap_area *find_vmap_area(unsigned long addr);
struct vmap_area *find_unlink_vmap_area(unsigned long addr);
void free_vmap_area_noflush(struct vmap_area *va);
void vm_unmap_aliases(void);
void _vm_unmap_aliases(unsigned long start, unsigned long end, int flush);
int register_vmap_purge_notifier(struct notifier_block *nb);
int unregister_vmap_purge_notifier(struct notifier_block *nb);

// Kernel page-table mapping of ranges.
int vmap_range_noflush(unsigned long addr, unsigned long end, phys_addr_t phys_addr,
		       pgprot_t prot, unsigned int max_page_shift);
int vmap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, pgprot_t prot);
int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr,
		       pgprot_t prot);
int __vmap_pages_range_noflush(unsigned long addr, unsigned long end, pgprot_t prot,
			       struct page **pages, unsigned int page_shift);
int vmap_pages_range_noflush(unsigned long addr, unsigned long end, pgprot_t prot,
			     struct page **pages, unsigned int page_shift);
void __vunmap_range_noflush(unsigned long start, unsigned long end);
void vunmap_range_noflush(unsigned long start, unsigned long end);
void vunmap_range(unsigned long addr, unsigned long end);
struct page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
int vm_area_map_pages(struct vm_struct *area, unsigned long start, unsigned long end,
		      struct page **pages);
void vm_area_unmap_pages(struct vm_struct *area, unsigned long start, unsigned long end);

// Reservation.
struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long shift,
				     unsigned long flags, unsigned long start, unsigned long end,
				     int node, gfp_t gfp_mask, const void *caller);
struct vm_struct *get_vm_area(unsigned long size, unsigned long flags);
struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller);
struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags,
				       unsigned long start, unsigned long end, const void *caller);
struct vm_struct *find_vm_area(const void *addr);
struct vm_struct *remove_vm_area(const void *addr);
void free_vm_area(struct vm_struct *area);

// Allocation.
void *__vmalloc_node_range_noprof(unsigned long size, unsigned long align, unsigned long start,
				  unsigned long end, gfp_t gfp_mask, pgprot_t prot,
				  unsigned long vm_flags, int node, const void *caller);
void *__vmalloc_node_noprof(unsigned long size, unsigned long align, gfp_t gfp_mask, int node,
			    const void *caller);
void *__vmalloc_noprof(unsigned long size, gfp_t gfp_mask);
void *vmalloc_noprof(unsigned long size);
void *vzalloc_noprof(unsigned long size);
void *vmalloc_user_noprof(unsigned long size);
void *vmalloc_32_noprof(unsigned long size);
void *vmalloc_32_user_noprof(unsigned long size);
void *vmalloc_node_noprof(unsigned long size, int node);
void *vzalloc_node_noprof(unsigned long size, int node);
void *vmalloc_huge_noprof(unsigned long size, gfp_t gfp_mask);
void *__vmalloc_array_noprof(size_t n, size_t size, gfp_t flags);
void *vmalloc_array_noprof(size_t n, size_t size);
void *__vcalloc_noprof(size_t n, size_t size, gfp_t flags);
void *vcalloc_noprof(size_t n, size_t size);
void *vrealloc_noprof(const void *p, size_t size, gfp_t flags);
void vfree(const void *addr);
void vfree_atomic(const void *addr);
unsigned long vmalloc_nr_pages(void);

// Caller-owned pages and frames.
void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot);
void vunmap(const void *addr);
void *vmap_pfn(unsigned long *pfns, unsigned int count, pgprot_t prot);
bool is_vmalloc_addr(const void *addr);
bool is_vmalloc_or_module_addr(const void *addr);

// Per-CPU chunk areas.
struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes,
				     int nr_vms, size_t align);
void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms);
__END_DECLS

static inline void *vmalloc(unsigned long size) { return vmalloc_noprof(size); }
static inline void *vzalloc(unsigned long size) { return vzalloc_noprof(size); }
static inline void *__vmalloc(unsigned long size, gfp_t gfp) { return __vmalloc_noprof(size, gfp); }
