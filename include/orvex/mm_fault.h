// The mapping record and the fault core's interface: fault flags, result bits, the per-fault
// record, mapping operations, and the calls that find and lock a mapping.
#pragma once
#include <orvex/types.h>
#include <orvex/gfp.h>
#include <orvex/list.h>
#include <orvex/rbtree.h>
#include <orvex/rcupdate.h>
#include <orvex/rwsem.h>
#include <orvex/spinlock.h>
#include <asm/pgtable_types.h>

struct mm_struct;
struct pt_regs;

typedef unsigned int vm_fault_t;

enum fault_flag : unsigned int {
	FAULT_FLAG_WRITE = 0x1,
	FAULT_FLAG_MKWRITE = 0x2,
	FAULT_FLAG_ALLOW_RETRY = 0x4,
	FAULT_FLAG_RETRY_NOWAIT = 0x8,
	FAULT_FLAG_KILLABLE = 0x10,
	FAULT_FLAG_TRIED = 0x20,
	FAULT_FLAG_USER = 0x40,
	FAULT_FLAG_REMOTE = 0x80,
	FAULT_FLAG_INSTRUCTION = 0x100,
	FAULT_FLAG_INTERRUPTIBLE = 0x200,
	FAULT_FLAG_UNSHARE = 0x400,
	FAULT_FLAG_ORIG_PTE_VALID = 0x800,
	FAULT_FLAG_VMA_LOCK = 0x1000,
};
// What every user-address fault starts with.
constexpr unsigned int FAULT_FLAG_DEFAULT =
	FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE | FAULT_FLAG_INTERRUPTIBLE;
static_assert(FAULT_FLAG_DEFAULT == 0x214);

enum vm_fault_reason : unsigned int {
	VM_FAULT_OOM = 0x1,
	VM_FAULT_SIGBUS = 0x2,
	VM_FAULT_MAJOR = 0x4,
	VM_FAULT_HWPOISON = 0x10,
	VM_FAULT_HWPOISON_LARGE = 0x20,
	VM_FAULT_SIGSEGV = 0x40,
	VM_FAULT_NOPAGE = 0x100,
	VM_FAULT_LOCKED = 0x200,
	VM_FAULT_RETRY = 0x400,
	VM_FAULT_FALLBACK = 0x800,
	VM_FAULT_DONE_COW = 0x1000,
	VM_FAULT_NEEDDSYNC = 0x2000,
	VM_FAULT_COMPLETED = 0x4000,
};
constexpr unsigned int VM_FAULT_ERROR = VM_FAULT_OOM | VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV |
					VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE | VM_FAULT_FALLBACK;
static_assert(VM_FAULT_ERROR == 0x873);

// Mapping flags (vm_flags).
constexpr unsigned long VM_READ = 0x1;
constexpr unsigned long VM_WRITE = 0x2;
constexpr unsigned long VM_EXEC = 0x4;
constexpr unsigned long VM_SHARED = 0x8;
constexpr unsigned long VM_MAYREAD = 0x10;
constexpr unsigned long VM_MAYWRITE = 0x20;
constexpr unsigned long VM_MAYEXEC = 0x40;
constexpr unsigned long VM_MAYSHARE = 0x80;
constexpr unsigned long VM_GROWSDOWN = 0x100;
constexpr unsigned long VM_UFFD_MISSING = 0x200;
constexpr unsigned long VM_PFNMAP = 0x400;
constexpr unsigned long VM_UFFD_WP = 0x1000;
constexpr unsigned long VM_LOCKED = 0x2000;
constexpr unsigned long VM_IO = 0x4000;
constexpr unsigned long VM_SEQ_READ = 0x8000;
constexpr unsigned long VM_RAND_READ = 0x10000;
constexpr unsigned long VM_DONTCOPY = 0x20000;
constexpr unsigned long VM_DONTEXPAND = 0x40000;
constexpr unsigned long VM_LOCKONFAULT = 0x80000;
constexpr unsigned long VM_ACCOUNT = 0x100000;
constexpr unsigned long VM_NORESERVE = 0x200000;
constexpr unsigned long VM_HUGETLB = 0x400000;
constexpr unsigned long VM_SYNC = 0x800000;
constexpr unsigned long VM_PAT = 0x1000000;
constexpr unsigned long VM_WIPEONFORK = 0x2000000;
constexpr unsigned long VM_DONTDUMP = 0x4000000;
constexpr unsigned long VM_MIXEDMAP = 0x10000000;
constexpr unsigned long VM_HUGEPAGE = 0x20000000;
constexpr unsigned long VM_NOHUGEPAGE = 0x40000000;
constexpr unsigned long VM_MERGEABLE = 0x80000000;
constexpr unsigned long VM_DROPPABLE = 1UL << 40;
constexpr unsigned long VM_SEALED = 1UL << 63;
constexpr unsigned long VM_ACCESS_FLAGS = VM_READ | VM_WRITE | VM_EXEC;
constexpr unsigned long VM_LOCKED_MASK = VM_LOCKED | VM_LOCKONFAULT;
static_assert(VM_LOCKED_MASK == 0x82000);
constexpr unsigned long VM_SPECIAL = VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP;
static_assert(VM_SPECIAL == 0x10044400);

struct vm_fault;
struct vm_area_struct;
struct anon_vma;
struct file;
struct page;
struct folio;

// Operations of a mapping; a mapping without a table is anonymous.
struct vm_operations_struct {
	void (*open)(struct vm_area_struct *area);
	void (*close)(struct vm_area_struct *area);
	int (*may_split)(struct vm_area_struct *area, unsigned long addr);
	int (*mremap)(struct vm_area_struct *area);
	int (*mprotect)(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			unsigned long newflags);
	vm_fault_t (*fault)(struct vm_fault *vmf);
	vm_fault_t (*huge_fault)(struct vm_fault *vmf, unsigned int order);
	vm_fault_t (*map_pages)(struct vm_fault *vmf, unsigned long start_pgoff,
				unsigned long end_pgoff);
	unsigned long (*pagesize)(struct vm_area_struct *area);
	vm_fault_t (*page_mkwrite)(struct vm_fault *vmf);
	vm_fault_t (*pfn_mkwrite)(struct vm_fault *vmf);
	int (*access)(struct vm_area_struct *vma, unsigned long addr, void *buf, int len,
		      int write);
	const char *(*name)(struct vm_area_struct *vma);
	struct page *(*find_special_page)(struct vm_area_struct *vma, unsigned long addr);
};

// One mapping of an address space.
struct vm_area_struct {
	unsigned long vm_start;
	unsigned long vm_end;
	struct mm_struct *vm_mm;
	unsigned long vm_flags;
	pgprot_t vm_page_prot;
	unsigned long vm_pgoff; // in pages, of the object the mapping shows
	struct file *vm_file;
	const struct vm_operations_struct *vm_ops;
	void *vm_private_data;
	// Anonymous reverse mapping: the object new private pages go to, and the chains that
	// link this mapping to every such object it may find pages of.
	struct anon_vma *anon_vma;
	struct list_head anon_vma_chain;
	// The mapping's own lock for faults taken without the address-space lock; vm_lock_seq
	// equal to the address space's mm_lock_seq marks the mapping as being changed.
	struct rw_semaphore vm_lock;
	int vm_lock_seq;
	bool detached;
	// Node in its file's tree of mappings.
	struct {
		struct rb_node rb;
		unsigned long rb_subtree_last;
	} shared;
	struct rcu_head rcu;
};

// The record of one fault.
struct vm_fault {
	struct vm_area_struct *vma;
	gfp_t gfp_mask;
	unsigned long pgoff;
	unsigned long address;
	unsigned long real_address;
	unsigned int flags;
	pmd_t *pmd;
	pud_t *pud;
	union {
		pte_t orig_pte;
		pmd_t orig_pmd;
	};
	struct page *cow_page;
	struct page *page;
	pte_t *pte;
	spinlock_t *ptl;
	struct page *prealloc_pte;
};

static inline bool vma_is_anonymous(const struct vm_area_struct *vma) { return !vma->vm_ops; }
// A private mapping that may be written: its pages are copied on write.
static inline bool is_cow_mapping(unsigned long flags)
{
	return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;
}
static inline unsigned long vma_pages(const struct vm_area_struct *vma)
{
	return (vma->vm_end - vma->vm_start) >> 12;
}

__BEGIN_DECLS
struct vm_area_struct *lock_vma_under_rcu(struct mm_struct *mm, unsigned long address);
struct vm_area_struct *lock_mm_and_find_vma(struct mm_struct *mm, unsigned long address,
					    struct pt_regs *regs);
void vma_end_read(struct vm_area_struct *vma);
void mmap_read_unlock(struct mm_struct *mm);
vm_fault_t handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
			   struct pt_regs *regs);
void print_vma_addr(const char *prefix, unsigned long ip);
void pagefault_out_of_memory(void);
__END_DECLS
