// Mapping calls inside the kernel: creating, finding and removing the mappings of an address
// space, the free-range searches and their layout, the heap, special mappings, the address
// space's accounting, and the iterator over its mappings.
#pragma once
#include <orvex/maple_tree.h>
#include <orvex/mm_fault.h>
#include <orvex/mm_struct.h>
#include <orvex/mmap_lock.h>

struct file;
struct list_head;
struct rlimit;

// Bits of mm->flags used by the mapping code (bit numbers).
constexpr int MMF_OOM_SKIP = 21;
constexpr int MMF_HAS_MDWE = 28;
constexpr int MMF_TOPDOWN = 31;
static inline bool mm_flag(const struct mm_struct *mm, int bit) { return (mm->flags >> bit) & 1; }

// Top of a 64-bit address space (47 bits less one page), and of a 32-bit one.
constexpr unsigned long TASK_SIZE_64 = 0x7ffffffff000UL;
constexpr unsigned long TASK_SIZE_32 = 0xffffe000UL;
constexpr unsigned long TASK_SIZE_32_3GB = 0xc0000000UL;
constexpr unsigned long DEFAULT_MAP_WINDOW = TASK_SIZE_64;

// A request for a free range of an address space.
constexpr unsigned long VM_UNMAPPED_AREA_TOPDOWN = 1;
struct vm_unmapped_area_info {
	unsigned long flags;
	unsigned long length;
	unsigned long low_limit;
	unsigned long high_limit;
	unsigned long align_mask;
	unsigned long align_offset;
	unsigned long start_gap;
};

// A mapping of pages the kernel provides (the vDSO and the like); owned by its provider.
struct vm_special_mapping {
	const char *name;
	struct page **pages; // ended by NULL
	vm_fault_t (*fault)(const struct vm_special_mapping *sm, struct vm_area_struct *vma,
			    struct vm_fault *vmf);
	int (*mremap)(const struct vm_special_mapping *sm, struct vm_area_struct *new_vma);
	void (*close)(const struct vm_special_mapping *sm, struct vm_area_struct *vma);
};

// A cursor over the mappings of an address space, in address order.
struct vma_iterator {
	struct ma_state mas;
};
#define VMA_ITERATOR(name, __mm, __addr) \
	struct vma_iterator name = { { &(__mm)->mm_mt, (__addr), (__addr), nullptr, 0, ULONG_MAX, \
				       nullptr, ma_start, 0, 0, 0, 0, wr_invalid } }

static inline void vma_iter_init(struct vma_iterator *vmi, struct mm_struct *mm, unsigned long addr)
{
	MA_STATE(mas, &mm->mm_mt, addr, addr);
	vmi->mas = mas;
}
static inline void vma_iter_set(struct vma_iterator *vmi, unsigned long addr)
{
	mas_set(&vmi->mas, addr);
}
static inline unsigned long vma_iter_addr(const struct vma_iterator *vmi) { return vmi->mas.index; }
static inline unsigned long vma_iter_end(const struct vma_iterator *vmi) { return vmi->mas.last + 1; }
// The next mapping at or after the cursor, or NULL.
static inline struct vm_area_struct *vma_next(struct vma_iterator *vmi)
{
	return (struct vm_area_struct *)mas_find(&vmi->mas, ULONG_MAX);
}
// The next mapping that starts below max, or NULL.
static inline struct vm_area_struct *vma_find(struct vma_iterator *vmi, unsigned long max)
{
	return (struct vm_area_struct *)mas_find(&vmi->mas, max - 1);
}
static inline struct vm_area_struct *vma_prev(struct vma_iterator *vmi)
{
	return (struct vm_area_struct *)mas_prev(&vmi->mas, 0);
}
static inline struct vm_area_struct *vma_iter_next_range(struct vma_iterator *vmi)
{
	return (struct vm_area_struct *)mas_next_range(&vmi->mas, ULONG_MAX);
}
static inline struct vm_area_struct *vma_iter_prev_range(struct vma_iterator *vmi)
{
	return (struct vm_area_struct *)mas_prev_range(&vmi->mas, 0);
}
#define for_each_vma(__vmi, __vma) while (((__vma) = vma_next(&(__vmi))) != nullptr)
#define for_each_vma_range(__vmi, __vma, __end) \
	while (((__vma) = vma_find(&(__vmi), (__end))) != nullptr)

// The lowest address a mapping claims: a stack keeps the guard gap free below it.
extern "C" unsigned long stack_guard_gap;
static inline unsigned long vm_start_gap(const struct vm_area_struct *vma)
{
	unsigned long start = vma->vm_start;
	if (vma->vm_flags & VM_GROWSDOWN) {
		start -= stack_guard_gap;
		if (start > vma->vm_start)
			start = 0;
	}
	return start;
}
static inline unsigned long vm_end_gap(const struct vm_area_struct *vma) { return vma->vm_end; }

// The accounting classes of a mapping.
static inline bool is_exec_mapping(unsigned long flags)
{
	return (flags & (VM_WRITE | VM_EXEC | VM_GROWSDOWN)) == VM_EXEC;
}
static inline bool is_stack_mapping(unsigned long flags) { return flags & VM_GROWSDOWN; }
static inline bool is_data_mapping(unsigned long flags)
{
	return (flags & (VM_WRITE | VM_SHARED | VM_GROWSDOWN)) == VM_WRITE;
}

static inline bool offset_in_page(unsigned long addr) { return addr & 0xfff; }

__BEGIN_DECLS
// Settings.
extern int sysctl_max_map_count;
extern bool ignore_rlimit_data;
extern int mmap_rnd_bits;
extern int mmap_rnd_compat_bits;
extern int sysctl_legacy_va_layout;
extern int randomize_va_space;

// The x86 layout.
unsigned long current_task_size(void);
void arch_pick_mmap_layout(struct mm_struct *mm, const struct rlimit *rlim_stack);
unsigned long arch_mmap_rnd(void);
// The randomised top of a new program's stack, and the start of its heap.
unsigned long randomize_stack_top(unsigned long stack_top);
unsigned long arch_randomize_brk(struct mm_struct *mm);
unsigned long get_mmap_base(int is_legacy);
unsigned long task_size_32bit(void);
unsigned long task_size_64bit(int full_addr_space);
bool mmap_address_hint_valid(unsigned long addr, unsigned long len);
const char *arch_vma_name(struct vm_area_struct *vma);
int valid_phys_addr_range(phys_addr_t addr, size_t count);
int valid_mmap_phys_addr_range(unsigned long pfn, size_t size);
bool pfn_modify_allowed(unsigned long pfn, pgprot_t prot);
unsigned long get_align_mask(struct file *file);
unsigned long arch_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
				     unsigned long pgoff, unsigned long flags,
				     unsigned long vm_flags);
unsigned long arch_get_unmapped_area_topdown(struct file *file, unsigned long addr,
					     unsigned long len, unsigned long pgoff,
					     unsigned long flags, unsigned long vm_flags);

// Searches. Each returns a page-aligned address or a negative error.
unsigned long vm_unmapped_area(struct vm_unmapped_area_info *info);
unsigned long mm_get_unmapped_area(struct mm_struct *mm, struct file *file, unsigned long addr,
				   unsigned long len, unsigned long pgoff, unsigned long flags);
unsigned long mm_get_unmapped_area_vmflags(struct mm_struct *mm, struct file *file,
					   unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags,
					   unsigned long vm_flags);
unsigned long thp_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
				    unsigned long pgoff, unsigned long flags);
unsigned long thp_get_unmapped_area_vmflags(struct file *file, unsigned long addr,
					    unsigned long len, unsigned long pgoff,
					    unsigned long flags, unsigned long vm_flags);
unsigned long __get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
				  unsigned long pgoff, unsigned long flags, unsigned long vm_flags);

// Mapping and unmapping. do_mmap and mmap_region need mmap_lock held for writing.
unsigned long do_mmap(struct file *file, unsigned long addr, unsigned long len,
		      unsigned long prot, unsigned long flags, unsigned long vm_flags,
		      unsigned long pgoff, unsigned long *populate, struct list_head *uf);
unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len,
			  unsigned long vm_flags, unsigned long pgoff, struct list_head *uf);
unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len,
			    unsigned long prot, unsigned long flag, unsigned long pgoff);
unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len,
		      unsigned long prot, unsigned long flag, unsigned long offset);
unsigned long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot,
			      unsigned long flags, unsigned long fd, unsigned long pgoff);
int do_vmi_munmap(struct vma_iterator *vmi, struct mm_struct *mm, unsigned long start,
		  size_t len, struct list_head *uf, bool unlock);
int do_vmi_align_munmap(struct vma_iterator *vmi, struct vm_area_struct *vma,
			struct mm_struct *mm, unsigned long start, unsigned long end,
			struct list_head *uf, bool unlock);
int do_munmap(struct mm_struct *mm, unsigned long start, size_t len, struct list_head *uf);
int __vm_munmap(unsigned long start, size_t len, bool unlock);
int vm_munmap(unsigned long start, size_t len);
int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags);
int check_brk_limits(unsigned long addr, unsigned long len);
int do_brk_flags(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long addr,
		 unsigned long len, unsigned long flags);

// Lookup; the caller holds mmap_lock.
struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start,
					     unsigned long end);
struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr,
				     struct vm_area_struct **pprev);
struct vm_area_struct *find_extend_vma_locked(struct mm_struct *mm, unsigned long addr);
struct vm_area_struct *expand_stack(struct mm_struct *mm, unsigned long addr);
int expand_downwards(struct vm_area_struct *vma, unsigned long address);

// Accounting.
bool may_expand_vm(struct mm_struct *mm, unsigned long flags, unsigned long npages);
void vm_stat_account(struct mm_struct *mm, unsigned long flags, long npages);
bool mlock_future_ok(struct mm_struct *mm, unsigned long flags, unsigned long bytes);
void vma_set_page_prot(struct vm_area_struct *vma);
bool vma_wants_writenotify(struct vm_area_struct *vma, pgprot_t vm_page_prot);
bool vma_needs_dirty_tracking(struct vm_area_struct *vma);

// Special mappings.
struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr,
						unsigned long len, unsigned long vm_flags,
						const struct vm_special_mapping *mapping);
bool vma_is_special_mapping(const struct vm_area_struct *vma,
			    const struct vm_special_mapping *sm);

int relocate_vma_down(struct vm_area_struct *vma, unsigned long shift);
// Gives back committed pages.
void vm_unacct_memory(long pages);
// Protection changes and sealing (mprotect.cpp). The flags of a protection walk:
constexpr unsigned long MM_CP_TRY_CHANGE_WRITABLE = 0x1; // make entries writable where safe
constexpr unsigned long MM_CP_PROT_NUMA = 0x2;		  // never passed: no NUMA balancing
constexpr unsigned long MM_CP_UFFD_WP = 0x4;
constexpr unsigned long MM_CP_UFFD_WP_RESOLVE = 0x8;
struct mmu_gather;
// The number of base pages whose entries changed.
long change_protection(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start,
		       unsigned long end, unsigned long cp_flags);
bool can_change_pte_writable(struct vm_area_struct *vma, unsigned long addr, pte_t pte);
int mprotect_fixup(struct vma_iterator *vmi, struct mmu_gather *tlb, struct vm_area_struct *vma,
		   struct vm_area_struct **pprev, unsigned long start, unsigned long end,
		   unsigned long newflags);
int do_mprotect_pkey(unsigned long start, size_t len, unsigned long prot, int pkey);
int do_mseal(unsigned long start, size_t len, unsigned long flags);
// False when madvise must refuse the advice on a sealed mapping.
bool can_modify_vma_madv(struct vm_area_struct *vma, int behavior);
__END_DECLS
