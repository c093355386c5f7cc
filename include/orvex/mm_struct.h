// The address space: the kernel's own (init_mm) and, once processes exist, each process's.
// Only the fields the page-table and TLB code use exist so far; the virtual-memory code
// grows the record (and may move it beside the page descriptor in mm_types.h).
#pragma once
#include <orvex/seqlock.h>
#include <orvex/atomic.h>
#include <orvex/cpumask.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>
#include <orvex/list.h>
#include <orvex/maple_tree.h>
#include <orvex/rwsem.h>
#include <asm/mmu.h>
#include <asm/pgtable_types.h>

struct mmu_notifier_subscriptions;

struct task_struct;
struct user_namespace;
struct file;
struct orvex_binfmt;

// Resident-page counters of an address space.
enum {
	MM_FILEPAGES = 0,
	MM_ANONPAGES = 1,
	MM_SWAPENTS = 2,
	MM_SHMEMPAGES = 3,
	NR_MM_COUNTERS = 4,
};

// Bits of mm_struct.flags above the dumpable state and the core-dump filter.
constexpr unsigned int MMF_UNSTABLE = 22; // being torn down by the out-of-memory reaper
constexpr unsigned int MMF_MULTIPROCESS = 26; // shared by processes that are not one group
constexpr unsigned int MMF_HAS_PINNED = 27; // pages were pinned at some point: fork copies them

struct mm_struct {
	pgd_t *pgd;                 // top-level page table
	atomic_t mm_users;          // users of the address space
	atomic_t mm_count;          // references to the record itself
	atomic_long_t pgtables_bytes; // bytes of page-table pages below the top level
	spinlock_t page_table_lock; // guards table installation and kernel-half copies
	mm_context_t context;
	// Processors that may hold TLB entries for this address space; init_mm never has
	// bits set.
	struct cpumask cpu_bitmap;
	// Bounds of the program's image; for init_mm, the kernel's.
	unsigned long start_code, end_code, end_data, brk;
	// The heap's lowest break and the data segment's start, counted with the heap against
	// the data limit.
	unsigned long start_brk, start_data, start_stack;
	// The program's argument and environment strings, under arg_lock.
	unsigned long arg_start, arg_end, env_start, env_end;
	// Where free-range searches start: the top-down and the bottom-up bases of 64-bit and
	// of 32-bit system calls.
	unsigned long mmap_base, mmap_legacy_base;
	unsigned long mmap_compat_base, mmap_compat_legacy_base;
	// Lifetime and accounting of a process's address space.
	int map_count;
	struct rw_semaphore mmap_lock;
	struct list_head mmlist; // on the swap-off list while linked
	int mm_lock_seq;
	// Odd while fork write-protects the entries of a private mapping.
	seqcount_t write_protect_seq;
	unsigned long hiwater_rss, hiwater_vm;
	unsigned long total_vm, locked_vm, pinned_vm, data_vm, exec_vm, stack_vm;
	unsigned long def_flags;
	spinlock_t arg_lock;
	unsigned long saved_auxv[52];
	atomic_long_t rss_stat[NR_MM_COUNTERS];
	struct orvex_binfmt *binfmt;
	unsigned long flags; // dumpable state in bits 0-1, core-dump filter in bits 2-10
	struct task_struct *owner;
	struct user_namespace *user_ns;
	struct file *exe_file;
	// The mappings, by address range.
	struct maple_tree mm_mt;
	// Unmap batches open on the address space; batched flushes asked for by reclaim
	// (pending in bits 0-14, flushed in bits 16-30).
	atomic_t tlb_flush_pending;
	atomic_t tlb_flush_batched;
	unsigned long task_size;
	// Secondary-MMU subscriptions, from the first registration on.
	struct mmu_notifier_subscriptions *notifier_subscriptions;
	// Same-page merging: pages merged, reverse-map items and zero pages it holds.
	unsigned long ksm_merging_pages;
	unsigned long ksm_rmap_items;
	atomic_long_t ksm_zero_pages;
};

__BEGIN_DECLS
extern struct mm_struct init_mm;
extern unsigned long default_dump_filter;
void mm_cache_init(void);
struct mm_struct *mm_alloc(void);
struct mm_struct *mm_init(struct mm_struct *mm, struct task_struct *p, struct user_namespace *user_ns);
struct mm_struct *dup_mm(struct task_struct *tsk, struct mm_struct *oldmm);
int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm);
void mmput(struct mm_struct *mm);
// Unmaps and frees every mapping of an address space whose last user is gone.
void exit_mmap(struct mm_struct *mm);
void __mmdrop(struct mm_struct *mm);
struct mm_struct *get_task_mm(struct task_struct *task);
// The program file of the task's address space, referenced, or NULL.
struct file *get_task_exe_file(struct task_struct *task);
void mm_release(struct task_struct *tsk, struct mm_struct *mm);
void exit_mm_release(struct task_struct *tsk, struct mm_struct *mm);
void exec_mm_release(struct task_struct *tsk, struct mm_struct *mm);
void mm_update_next_owner(struct mm_struct *mm);
void setup_initial_init_mm(void *start_code, void *end_code, void *end_data, void *brk);
__END_DECLS

static inline struct cpumask *mm_cpumask(struct mm_struct *mm) { return &mm->cpu_bitmap; }
static inline void mmgrab(struct mm_struct *mm) { atomic_inc(&mm->mm_count); }
static inline void mmdrop(struct mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->mm_count))
		__mmdrop(mm);
}
static inline void mmget(struct mm_struct *mm) { atomic_inc(&mm->mm_users); }
