// Mapping records of an address space: allocation, the address-ordered tree, lookup with the
// address-space lock or with the mapping's own lock, stack growth on a fault below a stack,
// and the teardown of every mapping when the last user of an address space leaves.
#define pr_fmt(fmt) "mm: " fmt
#include <asm/pgtable.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/extable.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/mmap_lock.h>
#include <orvex/mmu_gather.h>
#include <orvex/printk.h>
#include <orvex/rmap.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <asm/ptrace.h>

namespace {

struct kmem_cache *vm_area_cachep;

void vm_area_free_rcu(struct rcu_head *head)
{
	kmem_cache_free(vm_area_cachep, container_of(head, struct vm_area_struct, rcu));
}

inline void vma_tree_store(struct mm_struct *mm, struct vm_area_struct *vma, void *entry)
{
	mtree_store_range(&mm->mm_mt, vma->vm_start, vma->vm_end - 1, entry, GFP_KERNEL);
}

// A kernel-mode fault at an instruction that cannot handle a failed user access must not
// sleep on the lock.
bool get_mmap_lock_carefully(struct mm_struct *mm, struct pt_regs *regs) __no_lock_analysis
{
	if (mmap_read_trylock(mm))
		return true;
	if (regs && !user_mode(regs) && !search_exception_tables(regs->ip))
		return false;
	return !mmap_read_lock_killable(mm);
}

bool mmap_upgrade_trylock(struct mm_struct *mm, struct pt_regs *regs) __no_lock_analysis
{
	mmap_read_unlock(mm);
	if (regs && !user_mode(regs) && !search_exception_tables(regs->ip))
		return false;
	return !mmap_write_lock_killable(mm);
}

void remove_vma(struct vm_area_struct *vma)
{
	if (vma->vm_ops && vma->vm_ops->close)
		vma->vm_ops->close(vma);
	if (vma->vm_file)
		fput(vma->vm_file);
	vm_area_free(vma);
}

} // namespace

extern "C" {

void __no_lock_analysis mmap_read_lock(struct mm_struct *mm) { down_read(&mm->mmap_lock); }
bool __no_lock_analysis mmap_read_trylock(struct mm_struct *mm)
{
	return down_read_trylock(&mm->mmap_lock);
}
int __no_lock_analysis mmap_read_lock_killable(struct mm_struct *mm)
{
	return down_read_killable(&mm->mmap_lock);
}
void __no_lock_analysis mmap_read_unlock(struct mm_struct *mm) { up_read(&mm->mmap_lock); }
void __no_lock_analysis mmap_write_lock(struct mm_struct *mm) { down_write(&mm->mmap_lock); }
int __no_lock_analysis mmap_write_lock_killable(struct mm_struct *mm)
{
	return down_write_killable(&mm->mmap_lock);
}
void __no_lock_analysis mmap_write_unlock(struct mm_struct *mm)
{
	__atomic_store_n(&mm->mm_lock_seq, mm->mm_lock_seq + 1, __ATOMIC_RELEASE);
	up_write(&mm->mmap_lock);
}
void __no_lock_analysis mmap_write_downgrade(struct mm_struct *mm)
{
	__atomic_store_n(&mm->mm_lock_seq, mm->mm_lock_seq + 1, __ATOMIC_RELEASE);
	downgrade_write(&mm->mmap_lock);
}

// Marks the mapping as being changed by the mmap_lock writer: taking its lock for writing
// waits for the faults that hold it, and later per-mapping-lock faults see the mark.
void __no_lock_analysis vma_start_write(struct vm_area_struct *vma)
{
	int seq = vma->vm_mm->mm_lock_seq;
	if (__atomic_load_n(&vma->vm_lock_seq, __ATOMIC_RELAXED) == seq)
		return;
	down_write(&vma->vm_lock);
	__atomic_store_n(&vma->vm_lock_seq, seq, __ATOMIC_RELAXED);
	up_write(&vma->vm_lock);
}

void __no_lock_analysis vma_end_read(struct vm_area_struct *vma) { up_read(&vma->vm_lock); }

struct vm_area_struct *vm_area_alloc(struct mm_struct *mm)
{
	struct vm_area_struct *vma =
		(struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
	if (!vma)
		return nullptr;
	vma->vm_mm = mm;
	INIT_LIST_HEAD(&vma->anon_vma_chain);
	init_rwsem(&vma->vm_lock);
	vma->vm_lock_seq = -1;
	vma->detached = true;
	return vma;
}

// Lock-free lookups may still hold the record: it goes after a grace period.
void vm_area_free(struct vm_area_struct *vma) { call_rcu(&vma->rcu, vm_area_free_rcu); }

struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr)
{
	unsigned long index = addr;
	return (struct vm_area_struct *)mt_find(&mm->mm_mt, &index, ULONG_MAX);
}

struct vm_area_struct *vma_lookup(struct mm_struct *mm, unsigned long addr)
{
	return (struct vm_area_struct *)mtree_load(&mm->mm_mt, addr);
}

int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma)
{
	if (vma->vm_start >= vma->vm_end || (vma->vm_start | vma->vm_end) & ~PAGE_MASK)
		return -EINVAL;
	unsigned long index = vma->vm_start;
	if (mt_find(&mm->mm_mt, &index, vma->vm_end - 1))
		return -ENOMEM;
	vma->vm_mm = mm;
	if (!pgprot_val(vma->vm_page_prot))
		vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	if (mtree_store_range(&mm->mm_mt, vma->vm_start, vma->vm_end - 1, vma, GFP_KERNEL))
		return -ENOMEM;
	vma->detached = false;
	if (vma->vm_file) {
		struct address_space *mapping = vma->vm_file->f_mapping;
		down_write(&mapping->i_mmap_rwsem);
		vma_interval_tree_insert(vma, &mapping->i_mmap);
		up_write(&mapping->i_mmap_rwsem);
	}
	mm->map_count++;
	mm->total_vm += vma_pages(vma);
	return 0;
}

// Grows a stack mapping down to cover address; the caller holds mmap_lock for writing.
int expand_stack_locked(struct vm_area_struct *vma, unsigned long address)
{
	if (!(vma->vm_flags & VM_GROWSDOWN))
		return -EFAULT;
	address &= PAGE_MASK;
	if (address >= vma->vm_start)
		return 0;
	struct mm_struct *mm = vma->vm_mm;
	unsigned long grow = (vma->vm_start - address) >> PAGE_SHIFT;
	unsigned long size = vma->vm_end - address;
	constexpr int RLIMIT_STACK = 3;
	if (size > task_rlimit(get_current(), RLIMIT_STACK))
		return -ENOMEM;
	// The gap below must be free.
	unsigned long index = address;
	if (mt_find(&mm->mm_mt, &index, vma->vm_start - 1))
		return -ENOMEM;
	if (anon_vma_prepare(vma))
		return -ENOMEM;
	vma_start_write(vma);
	anon_vma_lock_write(vma->anon_vma);
	vma->vm_start = address;
	vma->vm_pgoff -= grow;
	anon_vma_unlock_write(vma->anon_vma);
	vma_tree_store(mm, vma, vma);
	mm->total_vm += grow;
	mm->stack_vm += grow;
	return 0;
}

struct vm_area_struct *lock_vma_under_rcu(struct mm_struct *mm, unsigned long address)
	__no_lock_analysis
{
	MA_STATE(mas, &mm->mm_mt, address, address);
	struct vm_area_struct *vma;

	rcu_read_lock();
retry:
	vma = (struct vm_area_struct *)mas_walk(&mas);
	if (!vma)
		goto inval;
	if (__atomic_load_n(&vma->vm_lock_seq, __ATOMIC_RELAXED) ==
	    __atomic_load_n(&mm->mm_lock_seq, __ATOMIC_ACQUIRE))
		goto inval;
	if (!down_read_trylock(&vma->vm_lock))
		goto inval;
	if (__atomic_load_n(&vma->vm_lock_seq, __ATOMIC_ACQUIRE) ==
	    __atomic_load_n(&mm->mm_lock_seq, __ATOMIC_ACQUIRE)) {
		up_read(&vma->vm_lock);
		goto inval;
	}
	if (READ_ONCE(vma->detached)) {
		up_read(&vma->vm_lock);
		mas_set(&mas, address);
		goto retry;
	}
	if (address < vma->vm_start || address >= vma->vm_end) {
		up_read(&vma->vm_lock);
		goto inval;
	}
	rcu_read_unlock();
	return vma;
inval:
	rcu_read_unlock();
	return nullptr;
}

struct vm_area_struct *lock_mm_and_find_vma(struct mm_struct *mm, unsigned long addr,
					    struct pt_regs *regs) __no_lock_analysis
{
	struct vm_area_struct *vma;

	if (!get_mmap_lock_carefully(mm, regs))
		return nullptr;
	vma = find_vma(mm, addr);
	if (likely(vma && vma->vm_start <= addr))
		return vma;
	if (!vma || !(vma->vm_flags & VM_GROWSDOWN)) {
		mmap_read_unlock(mm);
		return nullptr;
	}
	if (!mmap_upgrade_trylock(mm, regs))
		return nullptr;
	vma = find_vma(mm, addr);
	if (!vma)
		goto fail;
	if (vma->vm_start <= addr)
		goto success;
	if (!(vma->vm_flags & VM_GROWSDOWN))
		goto fail;
	if (expand_stack_locked(vma, addr))
		goto fail;
success:
	mmap_write_downgrade(mm);
	return vma;
fail:
	mmap_write_unlock(mm);
	return nullptr;
}

void print_vma_addr(const char *prefix, unsigned long ip)
{
	struct mm_struct *mm = get_current()->mm;
	if (!mm || !mmap_read_trylock(mm))
		return;
	struct vm_area_struct *vma = vma_lookup(mm, ip);
	if (vma && vma->vm_file)
		printk("%s%pD[%lx,%lx+%lx]", prefix, vma->vm_file,
		       ip - vma->vm_start + (vma->vm_pgoff << PAGE_SHIFT), vma->vm_start,
		       vma->vm_end - vma->vm_start);
	mmap_read_unlock(mm);
}

void exit_mmap(struct mm_struct *mm)
{
	struct mmu_gather tlb;
	struct vm_area_struct *vma;

	mmap_read_lock(mm);
	MA_STATE(mas, &mm->mm_mt, 0, 0);
	vma = (struct vm_area_struct *)mas_find(&mas, ULONG_MAX);
	if (!vma) {
		mmap_read_unlock(mm);
		return;
	}
	tlb_gather_mmu_fullmm(&tlb, mm);
	unmap_vmas(&tlb, &mas, vma, 0, ULONG_MAX, ULONG_MAX, false);
	mmap_read_unlock(mm);

	mmap_write_lock(mm);
	mas_set(&mas, vma->vm_end);
	free_pgtables(&tlb, &mas, vma, FIRST_USER_ADDRESS, USER_PGTABLES_CEILING, true);
	tlb_finish_mmu(&tlb);

	// Every mapping goes, with what it holds of its file.
	mas_set(&mas, 0);
	long count = 0;
	void *entry;
	mas_for_each(&mas, entry, ULONG_MAX) {
		vma = (struct vm_area_struct *)entry;
		vma->detached = true;
		if (vma->vm_file) {
			struct address_space *mapping = vma->vm_file->f_mapping;
			down_write(&mapping->i_mmap_rwsem);
			vma_interval_tree_remove(vma, &mapping->i_mmap);
			up_write(&mapping->i_mmap_rwsem);
		}
		remove_vma(vma);
		count++;
	}
	WARN_ON(count != mm->map_count);
	mtree_destroy(&mm->mm_mt);
	mm->map_count = 0;
	mm->total_vm = 0;
	mmap_write_unlock(mm);
}

void __init vma_cache_init(void)
{
	vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(struct vm_area_struct),
					   __alignof__(struct vm_area_struct),
					   SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

} // extern "C"
