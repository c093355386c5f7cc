// Mapping records of an address space: allocation, the address-ordered tree, lookup with the
// address-space lock or with the mapping's own lock, splits and merges of neighbouring
// mappings, the three phases of an unmap, linking into files, and the teardown of every
// mapping when the last user of an address space leaves.
#define pr_fmt(fmt) "mm: " fmt
#include "mm/vma.h"
#include "mm/memory_internal.h"
#include <asm/pgtable.h>
#include <orvex/mmu_notifier.h>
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
#include <orvex/swap.h>
#include <orvex/mutex.h>
#include <orvex/pagemap.h>
#include <orvex/security.h>
#include <asm/ptrace.h>

namespace {

struct kmem_cache *vm_area_cachep;

void vm_area_free_rcu(struct rcu_head *head)
{
	kmem_cache_free(vm_area_cachep, container_of(head, struct vm_area_struct, rcu));
}

// Points [vm_start, vm_end) of the tree at the mapping.
int vma_tree_store_range(struct mm_struct *mm, struct vm_area_struct *vma)
{
	return mtree_store_range(&mm->mm_mt, vma->vm_start, vma->vm_end - 1, vma, GFP_KERNEL);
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

void exit_mmap(struct mm_struct *mm) __no_lock_analysis
{
	struct mmu_gather tlb;
	struct vm_area_struct *vma;
	unsigned long nr_accounted = 0;
	long count = 0;

	// Secondary MMUs let go of the whole address space first.
	mmu_notifier_release(mm);
	mmap_read_lock(mm);
	MA_STATE(mas, &mm->mm_mt, 0, 0);
	vma = (struct vm_area_struct *)mas_find(&mas, ULONG_MAX);
	if (!vma || xa_is_zero(vma)) {
		mmap_read_unlock(mm);
		mmap_write_lock(mm);
		goto destroy;
	}
	lru_add_drain();
	tlb_gather_mmu_fullmm(&tlb, mm);
	unmap_vmas(&tlb, &mas, vma, 0, ULONG_MAX, ULONG_MAX, false);
	mmap_read_unlock(mm);

	// The out-of-memory killer has nothing more to gain here.
	__atomic_fetch_or(&mm->flags, 1UL << MMF_OOM_SKIP, __ATOMIC_RELAXED);
	mmap_write_lock(mm);
	mm->mm_mt.ma_flags &= ~MT_FLAGS_USE_RCU;
	mas_set(&mas, vma->vm_end);
	free_pgtables(&tlb, &mas, vma, FIRST_USER_ADDRESS, USER_PGTABLES_CEILING, true);
	tlb_finish_mmu(&tlb);

	// Every mapping goes, with what it holds of its file; a copy that stopped half-way
	// left the zero marker after the last mapping it made.
	{
		struct unlink_vma_file_batch vb;
		unlink_file_vma_batch_init(&vb);
		mas_set(&mas, 0);
		void *entry;
		mas_for_each(&mas, entry, ULONG_MAX) {
			if (xa_is_zero(entry))
				break;
			vma = (struct vm_area_struct *)entry;
			vma->detached = true;
			unlink_file_vma_batch_add(&vb, vma);
		}
		unlink_file_vma_batch_final(&vb);
	}
	mas_set(&mas, 0);
	void *entry;
	mas_for_each(&mas, entry, ULONG_MAX) {
		if (xa_is_zero(entry))
			break;
		vma = (struct vm_area_struct *)entry;
		if (vma->vm_flags & VM_ACCOUNT)
			nr_accounted += vma_pages(vma);
		remove_vma(vma, true);
		count++;
		cond_resched();
	}
	if (count != mm->map_count)
		panic("exit_mmap: %ld mappings freed, %d counted\n", count, mm->map_count);
destroy:
	mtree_destroy(&mm->mm_mt);
	mm->map_count = 0;
	mm->total_vm = 0;
	mmap_write_unlock(mm);
	vm_unacct_memory((long)nr_accounted);
}

// ---- Mapping records ----

// Marks every operation but the table itself absent: a closed mapping being freed.
const struct vm_operations_struct vma_dummy_vm_ops = {};

struct vm_area_struct *vm_area_dup(struct vm_area_struct *orig)
{
	struct vm_area_struct *vma =
		(struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
	if (!vma)
		return nullptr;
	memcpy(vma, orig, sizeof(*vma));
	INIT_LIST_HEAD(&vma->anon_vma_chain);
	init_rwsem(&vma->vm_lock);
	vma->vm_lock_seq = -1;
	vma->detached = true;
	memset(&vma->shared, 0, sizeof(vma->shared));
	return vma;
}

// Closes a mapping that left the tree and frees it: at once when no lock-free reader can
// still see it, else after a grace period.
void remove_vma(struct vm_area_struct *vma, bool unreachable)
{
	if (vma->vm_ops && vma->vm_ops->close) {
		vma->vm_ops->close(vma);
		vma->vm_ops = &vma_dummy_vm_ops;
	}
	if (vma->vm_file)
		fput(vma->vm_file);
	if (unreachable)
		kmem_cache_free(vm_area_cachep, vma);
	else
		vm_area_free(vma);
}

void vma_link_file(struct vm_area_struct *vma)
{
	if (!vma->vm_file)
		return;
	struct address_space *mapping = vma->vm_file->f_mapping;
	down_write(&mapping->i_mmap_rwsem);
	vma_interval_tree_insert(vma, &mapping->i_mmap);
	up_write(&mapping->i_mmap_rwsem);
}

void unlink_file_vma(struct vm_area_struct *vma)
{
	if (!vma->vm_file)
		return;
	struct address_space *mapping = vma->vm_file->f_mapping;
	down_write(&mapping->i_mmap_rwsem);
	vma_interval_tree_remove(vma, &mapping->i_mmap);
	up_write(&mapping->i_mmap_rwsem);
}

void unlink_file_vma_batch_init(struct unlink_vma_file_batch *vb) { vb->count = 0; }

static void unlink_file_vma_batch_process(struct unlink_vma_file_batch *vb)
{
	struct address_space *mapping = vb->vmas[0]->vm_file->f_mapping;
	down_write(&mapping->i_mmap_rwsem);
	for (int i = 0; i < vb->count; i++)
		vma_interval_tree_remove(vb->vmas[i], &mapping->i_mmap);
	up_write(&mapping->i_mmap_rwsem);
	vb->count = 0;
}

void unlink_file_vma_batch_add(struct unlink_vma_file_batch *vb, struct vm_area_struct *vma)
{
	if (!vma->vm_file)
		return;
	if ((vb->count > 0 && vb->vmas[0]->vm_file != vma->vm_file) ||
	    vb->count == (int)ARRAY_SIZE(vb->vmas))
		unlink_file_vma_batch_process(vb);
	vb->vmas[vb->count++] = vma;
}

void unlink_file_vma_batch_final(struct unlink_vma_file_batch *vb)
{
	if (vb->count > 0)
		unlink_file_vma_batch_process(vb);
}

int vma_link(struct mm_struct *mm, struct vm_area_struct *vma)
{
	vma_start_write(vma);
	if (mtree_store_range(&mm->mm_mt, vma->vm_start, vma->vm_end - 1, vma, GFP_KERNEL))
		return -ENOMEM;
	WRITE_ONCE(vma->detached, false);
	vma_link_file(vma);
	mm->map_count++;
	return 0;
}

// ---- The bracket around a change of bounds ----

void anon_vma_interval_tree_pre_update_vma(struct vm_area_struct *vma)
{
	struct anon_vma_chain *avc;
	list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
		anon_vma_interval_tree_remove(avc, &avc->anon_vma->rb_root);
}

void anon_vma_interval_tree_post_update_vma(struct vm_area_struct *vma)
{
	struct anon_vma_chain *avc;
	list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
		anon_vma_interval_tree_insert(avc, &avc->anon_vma->rb_root);
}

void init_multi_vma_prep(struct vma_prepare *vp, struct vm_area_struct *vma,
			 struct vm_area_struct *adj_next, struct vm_area_struct *remove,
			 struct vm_area_struct *remove2)
{
	memset(vp, 0, sizeof(*vp));
	vp->vma = vma;
	vp->anon_vma = vma->anon_vma;
	vp->remove = remove;
	vp->remove2 = remove2;
	vp->adj_next = adj_next;
	if (!vp->anon_vma && adj_next)
		vp->anon_vma = adj_next->anon_vma;
	vp->file = vma->vm_file;
	if (vp->file)
		vp->mapping = vma->vm_file->f_mapping;
}

void vma_prepare(struct vma_prepare *vp) __no_lock_analysis
{
	if (vp->file) {
		down_write(&vp->mapping->i_mmap_rwsem);
		if (vp->insert && vp->insert->vm_file)
			vma_interval_tree_insert(vp->insert, &vp->insert->vm_file->f_mapping->i_mmap);
	}
	if (vp->anon_vma) {
		anon_vma_lock_write(vp->anon_vma);
		anon_vma_interval_tree_pre_update_vma(vp->vma);
		if (vp->adj_next)
			anon_vma_interval_tree_pre_update_vma(vp->adj_next);
	}
	if (vp->file) {
		vma_interval_tree_remove(vp->vma, &vp->mapping->i_mmap);
		if (vp->adj_next)
			vma_interval_tree_remove(vp->adj_next, &vp->mapping->i_mmap);
	}
}

void vma_complete(struct vma_prepare *vp, struct vma_iterator *vmi, struct mm_struct *mm)
	__no_lock_analysis
{
	if (vp->file) {
		if (vp->adj_next)
			vma_interval_tree_insert(vp->adj_next, &vp->mapping->i_mmap);
		vma_interval_tree_insert(vp->vma, &vp->mapping->i_mmap);
	}
	if (vp->remove && vp->file) {
		vma_interval_tree_remove(vp->remove, &vp->mapping->i_mmap);
		if (vp->remove2)
			vma_interval_tree_remove(vp->remove2, &vp->mapping->i_mmap);
	} else if (vp->insert) {
		WARN_ON(vma_tree_store_range(mm, vp->insert));
		WRITE_ONCE(vp->insert->detached, false);
		mm->map_count++;
	}
	if (vp->anon_vma) {
		anon_vma_interval_tree_post_update_vma(vp->vma);
		if (vp->adj_next)
			anon_vma_interval_tree_post_update_vma(vp->adj_next);
		anon_vma_unlock_write(vp->anon_vma);
	}
	if (vp->file)
		up_write(&vp->mapping->i_mmap_rwsem);

	struct vm_area_struct *gone[2] = { vp->remove, vp->remove2 };
	for (struct vm_area_struct *r : gone) {
		if (!r)
			continue;
		WRITE_ONCE(r->detached, true);
		if (r->vm_file)
			fput(r->vm_file);
		if (r->anon_vma)
			unlink_anon_vmas(r);
		mm->map_count--;
		if (!vp->remove2)
			WARN_ON_ONCE(vp->vma->vm_end < r->vm_end);
		vm_area_free(r);
	}
	if (vmi)
		vma_iter_set(vmi, vp->vma->vm_start);
}

// ---- Splitting ----

int __split_vma(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long addr,
		int new_below)
{
	struct vma_prepare vp;
	int err;

	WARN_ON(vma->vm_start >= addr || vma->vm_end <= addr);
	if (vma->vm_ops && vma->vm_ops->may_split) {
		err = vma->vm_ops->may_split(vma, addr);
		if (err)
			return err;
	}
	struct vm_area_struct *new_vma = vm_area_dup(vma);
	if (!new_vma)
		return -ENOMEM;
	if (new_below) {
		new_vma->vm_end = addr;
	} else {
		new_vma->vm_start = addr;
		new_vma->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
	}
	err = anon_vma_clone(new_vma, vma);
	if (err) {
		kmem_cache_free(vm_area_cachep, new_vma);
		return err;
	}
	if (new_vma->vm_file)
		get_file(new_vma->vm_file);
	if (new_vma->vm_ops && new_vma->vm_ops->open)
		new_vma->vm_ops->open(new_vma);

	vma_start_write(vma);
	vma_start_write(new_vma);
	init_multi_vma_prep(&vp, vma, nullptr, nullptr, nullptr);
	vp.insert = new_vma;
	vma_prepare(&vp);
	if (new_below) {
		vma->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
		vma->vm_start = addr;
	} else {
		vma->vm_end = addr;
	}
	vma_complete(&vp, vmi, vma->vm_mm);
	// The cursor rests on the mapping that was split, now one part of it.
	if (vmi)
		vma_iter_set(vmi, vma->vm_start);
	return 0;
}

// ---- Merging ----

namespace {

// A neighbour's anon_vma suits the range's when the two are the same, or one is missing and
// the neighbour's chain holds only its own anon_vma (none inherited from a parent).
bool is_mergeable_anon_vma(struct anon_vma *want, const struct vm_area_struct *n)
{
	if ((!want || !n->anon_vma) && list_is_singular(&n->anon_vma_chain))
		return true;
	return want == n->anon_vma;
}

bool is_mergeable_vma(const struct vma_merge_struct *vmg, const struct vm_area_struct *n)
{
	return n->vm_flags == vmg->flags && n->vm_file == vmg->file &&
	       is_mergeable_anon_vma(vmg->anon_vma, n);
}

// A merge may free a mapping only when nothing is told about it going.
bool can_merge_remove_vma(const struct vm_area_struct *vma)
{
	return !vma->vm_ops || !vma->vm_ops->close;
}

// The later mapping's anon_vma goes to the one that absorbs it.
int dup_anon_vma(struct vm_area_struct *dst, struct vm_area_struct *src,
		 struct vm_area_struct **dup)
{
	if (src->anon_vma && !dst->anon_vma) {
		vma_start_write(dst);
		dst->anon_vma = src->anon_vma;
		int ret = anon_vma_clone(dst, src);
		if (ret)
			return ret;
		*dup = dst;
	}
	return 0;
}

struct vm_area_struct *vma_after(struct mm_struct *mm, unsigned long addr)
{
	return find_vma(mm, addr);
}

struct vm_area_struct *vma_before(struct mm_struct *mm, unsigned long addr)
{
	return (struct vm_area_struct *)mt_prev(&mm->mm_mt, addr, 0);
}

} // namespace

bool can_vma_merge_after(struct vma_merge_struct *vmg)
{
	struct vm_area_struct *prev = vmg->prev;
	return prev && prev->vm_end == vmg->start && is_mergeable_vma(vmg, prev) &&
	       prev->vm_pgoff + vma_pages(prev) == vmg->pgoff;
}

bool can_vma_merge_right(struct vma_merge_struct *vmg, bool can_merge_left)
{
	struct vm_area_struct *next = vmg->next, *prev = vmg->prev;
	if (!next || vmg->end != next->vm_start || !is_mergeable_vma(vmg, next) ||
	    vmg->pgoff + ((vmg->end - vmg->start) >> PAGE_SHIFT) != next->vm_pgoff)
		return false;
	if (!can_merge_left)
		return true;
	return !prev->anon_vma || !next->anon_vma || prev->anon_vma == next->anon_vma;
}

int commit_merge(struct vma_merge_struct *vmg, struct vm_area_struct *adjust,
		 struct vm_area_struct *remove, struct vm_area_struct *remove2, long adj_start,
		 bool expanded)
{
	struct vma_prepare vp;
	struct vm_area_struct *vma = vmg->vma;

	init_multi_vma_prep(&vp, vma, adjust, remove, remove2);
	vma_prepare(&vp);
	vma->vm_start = vmg->start;
	vma->vm_end = vmg->end;
	vma->vm_pgoff = vmg->pgoff;
	int err = expanded ? vma_tree_store_range(vmg->mm, vma) : 0;
	if (!err && adj_start) {
		adjust->vm_start += adj_start;
		adjust->vm_pgoff += adj_start >> PAGE_SHIFT;
		if (adj_start < 0)
			err = vma_tree_store_range(vmg->mm, adjust);
	}
	WARN_ON(err);
	vma_complete(&vp, vmg->vmi, vmg->mm);
	return err;
}

int vma_expand(struct vma_merge_struct *vmg)
{
	struct vm_area_struct *anon_dup = nullptr;
	struct vm_area_struct *vma = vmg->vma, *next = vmg->next;
	bool remove_next = false;

	vma_start_write(vma);
	if (next && vma != next && vmg->end == next->vm_end) {
		remove_next = true;
		vma_start_write(next);
		int ret = dup_anon_vma(vma, next, &anon_dup);
		if (ret)
			return ret;
	}
	if (commit_merge(vmg, nullptr, remove_next ? next : nullptr, nullptr, 0, true)) {
		if (anon_dup)
			unlink_anon_vmas(anon_dup);
		if (!vmg->give_up_on_oom)
			vmg->state = VMA_MERGE_ERROR_NOMEM;
		return -ENOMEM;
	}
	return 0;
}

struct vm_area_struct *vma_merge_new_range(struct vma_merge_struct *vmg)
{
	struct vm_area_struct *prev = vmg->prev, *next = vmg->next;
	unsigned long start = vmg->start, end = vmg->end, pgoff = vmg->pgoff;
	unsigned long pglen = (end - start) >> PAGE_SHIFT;
	bool just_expand = vmg->merge_flags & VMG_FLAG_JUST_EXPAND;

	vmg->state = VMA_MERGE_NOMERGE;
	if ((vmg->flags & VM_SPECIAL) || (!prev && !next))
		return nullptr;
	bool can_merge_left = can_vma_merge_after(vmg);
	bool can_merge_right = !just_expand && can_vma_merge_right(vmg, can_merge_left);

	if (can_merge_right) {
		vmg->end = next->vm_end;
		vmg->vma = next;
		vmg->pgoff = next->vm_pgoff - pglen;
	}
	if (can_merge_left) {
		vmg->start = prev->vm_start;
		vmg->vma = prev;
		vmg->pgoff = prev->vm_pgoff;
		if (can_merge_right && !can_merge_remove_vma(next))
			vmg->end = end;
		if (!just_expand && vmg->vmi)
			vma_iter_set(vmg->vmi, prev->vm_start);
	}
	if (vmg->vma && !vma_expand(vmg)) {
		vmg->state = VMA_MERGE_SUCCESS;
		return vmg->vma;
	}
	if (!just_expand) {
		vmg->vma = nullptr;
		vmg->start = start;
		vmg->end = end;
		vmg->pgoff = pgoff;
	}
	return nullptr;
}

namespace {

// Absorbs [start, end) of vmg->vma, whose attributes are changing, into prev and/or next.
struct vm_area_struct *vma_merge_existing_range(struct vma_merge_struct *vmg)
{
	struct vm_area_struct *vma = vmg->vma, *prev = vmg->prev, *next = nullptr;
	struct vm_area_struct *adjust = nullptr, *anon_dup = nullptr;
	unsigned long start = vmg->start, end = vmg->end;
	bool left_side = start == vma->vm_start, right_side = end == vma->vm_end;
	long adj_start = 0;
	int err = 0;

	vmg->state = VMA_MERGE_NOMERGE;
	if ((vmg->flags & VM_SPECIAL) || (!left_side && !right_side))
		return nullptr;
	bool merge_left = left_side && can_vma_merge_after(vmg);
	bool merge_right = false;
	if (right_side) {
		next = vmg->next = vma_after(vmg->mm, vma->vm_end);
		merge_right = can_vma_merge_right(vmg, merge_left);
	}
	if (!merge_left && !merge_right)
		return nullptr;
	bool merge_both = merge_left && merge_right;
	bool delete_vma = left_side && right_side;
	if (delete_vma && !can_merge_remove_vma(vma))
		return nullptr;
	bool delete_next = merge_both;
	if (delete_next && !can_merge_remove_vma(next)) {
		merge_right = merge_both = delete_next = false;
		next = nullptr;
	}

	vma_start_write(vma);
	if (merge_left)
		vma_start_write(prev);
	if (merge_right)
		vma_start_write(next);

	bool expanded = true;
	if (merge_both) {
		vmg->vma = prev;
		vmg->start = prev->vm_start;
		vmg->end = next->vm_end;
		vmg->pgoff = prev->vm_pgoff;
		err = dup_anon_vma(prev, next, &anon_dup);
		if (!err)
			err = dup_anon_vma(prev, vma, &anon_dup);
	} else if (merge_left) {
		vmg->vma = prev;
		vmg->start = prev->vm_start;
		vmg->pgoff = prev->vm_pgoff;
		if (!delete_vma) {
			adjust = vma;
			adj_start = (long)(end - vma->vm_start);
		}
		err = dup_anon_vma(prev, vma, &anon_dup);
	} else if (delete_vma) {
		vmg->vma = next;
		vmg->end = next->vm_end;
		vmg->pgoff = next->vm_pgoff - ((end - start) >> PAGE_SHIFT);
		err = dup_anon_vma(next, vma, &anon_dup);
	} else {
		// The tail of vma joins next: next's start moves down, vma keeps its head.
		adjust = next;
		adj_start = -(long)(vma->vm_end - start);
		vmg->start = vma->vm_start;
		vmg->end = start;
		vmg->pgoff = vma->vm_pgoff;
		expanded = false;
		err = dup_anon_vma(next, vma, &anon_dup);
	}
	if (!err)
		err = commit_merge(vmg, adjust, delete_vma ? vma : nullptr,
				   delete_next ? next : nullptr, adj_start, expanded);
	if (err) {
		if (vmg->vmi)
			vma_iter_set(vmg->vmi, start);
		if (anon_dup)
			unlink_anon_vmas(anon_dup);
		if (!vmg->give_up_on_oom)
			vmg->state = VMA_MERGE_ERROR_NOMEM;
		return nullptr;
	}
	vmg->state = VMA_MERGE_SUCCESS;
	return merge_left ? prev : next;
}

// The mapping that covers exactly [start, end) once its attributes change: a merged
// neighbour, or vma cut at start and end.
struct vm_area_struct *vma_modify(struct vma_merge_struct *vmg)
{
	struct vm_area_struct *vma = vmg->vma;
	unsigned long start = vmg->start, end = vmg->end;

	struct vm_area_struct *merged = vma_merge_existing_range(vmg);
	if (merged)
		return merged;
	if (vmg_nomem(vmg))
		return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
	if (vma->vm_start < start) {
		if (vma->vm_mm->map_count >= sysctl_max_map_count)
			return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
		int err = __split_vma(vmg->vmi, vma, start, 1);
		if (err)
			return (struct vm_area_struct *)ERR_PTR(err);
	}
	if (end < vma->vm_end) {
		if (vma->vm_mm->map_count >= sysctl_max_map_count)
			return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
		int err = __split_vma(vmg->vmi, vma, end, 0);
		if (err)
			return (struct vm_area_struct *)ERR_PTR(err);
	}
	return vma;
}

} // namespace

struct vm_area_struct *vma_modify_flags(struct vma_iterator *vmi, struct vm_area_struct *prev,
					struct vm_area_struct *vma, unsigned long start,
					unsigned long end, unsigned long new_flags)
{
	struct vma_merge_struct vmg = vmg_from_vma(vmi, prev, vma, start, end);
	vmg.flags = new_flags;
	return vma_modify(&vmg);
}

struct vm_area_struct *vma_modify_flags_name(struct vma_iterator *vmi,
					     struct vm_area_struct *prev,
					     struct vm_area_struct *vma, unsigned long start,
					     unsigned long end, unsigned long new_flags,
					     void *new_name)
{
	struct vma_merge_struct vmg = vmg_from_vma(vmi, prev, vma, start, end);
	vmg.flags = new_flags;
	vmg.anon_name = new_name;
	return vma_modify(&vmg);
}

struct vm_area_struct *vma_modify_policy(struct vma_iterator *vmi, struct vm_area_struct *prev,
					 struct vm_area_struct *vma, unsigned long start,
					 unsigned long end, void *new_pol)
{
	struct vma_merge_struct vmg = vmg_from_vma(vmi, prev, vma, start, end);
	vmg.policy = new_pol;
	return vma_modify(&vmg);
}

struct vm_area_struct *vma_modify_flags_uffd(struct vma_iterator *vmi,
					     struct vm_area_struct *prev,
					     struct vm_area_struct *vma, unsigned long start,
					     unsigned long end, unsigned long new_flags,
					     void *, bool give_up_on_oom)
{
	struct vma_merge_struct vmg = vmg_from_vma(vmi, prev, vma, start, end);
	vmg.flags = new_flags;
	vmg.give_up_on_oom = give_up_on_oom;
	return vma_modify(&vmg);
}

struct vm_area_struct *vma_merge_extend(struct vma_iterator *vmi, struct vm_area_struct *vma,
					unsigned long delta)
{
	struct vma_merge_struct vmg = vmg_from_vma(vmi, vma, vma, vma->vm_end, vma->vm_end + delta);
	vmg.next = vma_after(vma->vm_mm, vma->vm_end);
	vmg.vma = nullptr;
	return vma_merge_new_range(&vmg);
}

int vma_shrink(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long start,
	       unsigned long end, unsigned long pgoff)
{
	struct vma_prepare vp;

	WARN_ON(vma->vm_start != start && vma->vm_end != end);
	vma_start_write(vma);
	int err = vma->vm_start < start
			  ? mtree_store_range(&vma->vm_mm->mm_mt, vma->vm_start, start - 1, nullptr,
					      GFP_KERNEL)
			  : mtree_store_range(&vma->vm_mm->mm_mt, end, vma->vm_end - 1, nullptr,
					      GFP_KERNEL);
	if (err)
		return -ENOMEM;
	init_multi_vma_prep(&vp, vma, nullptr, nullptr, nullptr);
	vma_prepare(&vp);
	vma->vm_start = start;
	vma->vm_end = end;
	vma->vm_pgoff = pgoff;
	vma_complete(&vp, vmi, vma->vm_mm);
	return 0;
}

struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr,
				unsigned long len, unsigned long pgoff, bool *need_rmap_locks)
{
	struct vm_area_struct *vma = *vmap;
	unsigned long vma_start = vma->vm_start;
	struct mm_struct *mm = vma->vm_mm;

	// A never-faulted anonymous mapping is placed as if it had always been at addr.
	if (vma_is_anonymous(vma) && !vma->anon_vma)
		pgoff = addr >> PAGE_SHIFT;
	if (find_vma_intersection(mm, addr, addr + len))
		return nullptr;
	VMA_ITERATOR(vmi, mm, addr);
	struct vma_merge_struct vmg = vmg_new_range(mm, &vmi, addr, addr + len, vma->vm_flags,
						    pgoff, vma->vm_file);
	vmg.anon_vma = vma->anon_vma;
	vmg.prev = vma_before(mm, addr);
	vmg.next = vma_after(mm, addr);
	struct vm_area_struct *new_vma = vma_merge_new_range(&vmg);
	if (new_vma) {
		if (vma_start >= new_vma->vm_start && vma_start < new_vma->vm_end)
			*vmap = vma = new_vma;
		*need_rmap_locks = new_vma->vm_pgoff <= vma->vm_pgoff;
		return new_vma;
	}
	new_vma = vm_area_dup(vma);
	if (!new_vma)
		return nullptr;
	new_vma->vm_start = addr;
	new_vma->vm_end = addr + len;
	new_vma->vm_pgoff = pgoff;
	if (anon_vma_clone(new_vma, vma)) {
		kmem_cache_free(vm_area_cachep, new_vma);
		return nullptr;
	}
	if (new_vma->vm_file)
		get_file(new_vma->vm_file);
	if (new_vma->vm_ops && new_vma->vm_ops->open)
		new_vma->vm_ops->open(new_vma);
	if (vma_link(mm, new_vma)) {
		if (new_vma->vm_ops && new_vma->vm_ops->close)
			new_vma->vm_ops->close(new_vma);
		new_vma->vm_ops = &vma_dummy_vm_ops;
		if (new_vma->vm_file)
			fput(new_vma->vm_file);
		unlink_anon_vmas(new_vma);
		kmem_cache_free(vm_area_cachep, new_vma);
		return nullptr;
	}
	*need_rmap_locks = false;
	return new_vma;
}

namespace {

bool anon_vma_compatible(const struct vm_area_struct *a, const struct vm_area_struct *b)
{
	return a->vm_end == b->vm_start && a->vm_file == b->vm_file &&
	       !((a->vm_flags ^ b->vm_flags) & ~VM_ACCESS_FLAGS) &&
	       b->vm_pgoff == a->vm_pgoff + ((b->vm_start - a->vm_start) >> PAGE_SHIFT);
}

} // namespace

struct anon_vma *reusable_anon_vma(struct vm_area_struct *old, struct vm_area_struct *a,
				   struct vm_area_struct *b)
{
	if (!anon_vma_compatible(a, b))
		return nullptr;
	struct anon_vma *anon_vma = READ_ONCE(old->anon_vma);
	if (anon_vma && list_is_singular(&old->anon_vma_chain))
		return anon_vma;
	return nullptr;
}

struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma)
{
	struct mm_struct *mm = vma->vm_mm;
	struct vm_area_struct *next = vma_after(mm, vma->vm_end);
	if (next) {
		struct anon_vma *anon_vma = reusable_anon_vma(next, vma, next);
		if (anon_vma)
			return anon_vma;
	}
	struct vm_area_struct *prev = vma_before(mm, vma->vm_start);
	return prev ? reusable_anon_vma(prev, prev, vma) : nullptr;
}

// ---- Moving exec's first stack ----

// Moves the stack VMA, alone at the top of a fresh address space, down by shift: it grows
// over the new range, its page tables move, the tables no longer used are freed, and it
// shrinks to its new end. Nothing is undone on failure: the caller tears the process down.
int relocate_vma_down(struct vm_area_struct *vma, unsigned long shift)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long old_start = vma->vm_start, old_end = vma->vm_end;
	unsigned long length = old_end - old_start;
	unsigned long new_start = old_start - shift, new_end = old_end - shift;
	VMA_ITERATOR(vmi, mm, new_start);
	struct vma_merge_struct vmg = vmg_from_vma(&vmi, nullptr, vma, new_start, old_end);

	BUG_ON(new_start > new_end);
	// Nothing may lie between the new start and the stack.
	if (vma != vma_next(&vmi))
		return -EFAULT;
	vma_iter_prev_range(&vmi);
	vmg.pgoff = vma->vm_pgoff;
	if (vma_expand(&vmg))
		return -ENOMEM;
	if (move_page_tables(vma, old_start, vma, new_start, length, false, true) != length)
		return -ENOMEM;

	lru_add_drain();
	struct mmu_gather tlb;
	tlb_gather_mmu(&tlb, mm);
	// The tables up to the next mapping, or to the top, may go.
	vma_iter_set(&vmi, old_end);
	struct vm_area_struct *next = vma_next(&vmi);
	unsigned long ceiling = next ? next->vm_start : USER_PGTABLES_CEILING;
	if (new_end > old_start)
		free_pgd_range(&tlb, new_end, old_end, new_end, ceiling);
	else
		free_pgd_range(&tlb, old_start, old_end, new_end, ceiling);
	tlb_finish_mmu(&tlb);

	vma_iter_set(&vmi, new_start);
	return vma_shrink(&vmi, vma, new_start, new_end, vma->vm_pgoff);
}

// ---- Every reverse-mapping lock of an address space ----

static DEFINE_MUTEX(mm_all_locks_mutex);

namespace {

constexpr unsigned long ANON_VMA_MARK = 1;

void vm_lock_anon_vma(struct anon_vma *anon_vma) __no_lock_analysis
{
	struct anon_vma *root = anon_vma->root;
	unsigned long node = (unsigned long)root->rb_root.rb_root.rb_node;
	if (node & ANON_VMA_MARK)
		return;
	down_write(&root->rwsem);
	root->rb_root.rb_root.rb_node = (struct rb_node *)(node | ANON_VMA_MARK);
}

void vm_lock_mapping(struct address_space *mapping) __no_lock_analysis
{
	if (__atomic_fetch_or(&mapping->flags, 1UL << AS_MM_ALL_LOCKS, __ATOMIC_SEQ_CST) &
	    (1UL << AS_MM_ALL_LOCKS))
		return;
	down_write(&mapping->i_mmap_rwsem);
}

void vm_unlock_anon_vma(struct anon_vma *anon_vma) __no_lock_analysis
{
	struct anon_vma *root = anon_vma->root;
	unsigned long node = (unsigned long)root->rb_root.rb_root.rb_node;
	if (!(node & ANON_VMA_MARK))
		return;
	root->rb_root.rb_root.rb_node = (struct rb_node *)(node & ~ANON_VMA_MARK);
	up_write(&root->rwsem);
}

void vm_unlock_mapping(struct address_space *mapping) __no_lock_analysis
{
	if (!(__atomic_load_n(&mapping->flags, __ATOMIC_RELAXED) & (1UL << AS_MM_ALL_LOCKS)))
		return;
	up_write(&mapping->i_mmap_rwsem);
	__atomic_fetch_and(&mapping->flags, ~(1UL << AS_MM_ALL_LOCKS), __ATOMIC_SEQ_CST);
}

bool all_locks_interrupted(void)
{
	struct task_struct *tsk = get_current();
	return signal_pending(tsk);
}

} // namespace

int mm_take_all_locks(struct mm_struct *mm) __no_lock_analysis
{
	struct vm_area_struct *vma;
	struct anon_vma_chain *avc;

	mutex_lock(&mm_all_locks_mutex);
	for (int pass = 0; pass < 4; pass++) {
		VMA_ITERATOR(vmi, mm, 0);
		for_each_vma(vmi, vma) {
			if (all_locks_interrupted())
				goto out_unlock;
			switch (pass) {
			case 0:
				vma_start_write(vma);
				break;
			case 1:
			case 2:
				// HugeTLB files first, then the others.
				if (vma->vm_file && vma->vm_file->f_mapping &&
				    !!(vma->vm_flags & VM_HUGETLB) == (pass == 1))
					vm_lock_mapping(vma->vm_file->f_mapping);
				break;
			default:
				if (vma->anon_vma)
					list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
						vm_lock_anon_vma(avc->anon_vma);
			}
		}
	}
	return 0;
out_unlock:
	mm_drop_all_locks(mm);
	return -EINTR;
}

void mm_drop_all_locks(struct mm_struct *mm) __no_lock_analysis
{
	struct vm_area_struct *vma;
	struct anon_vma_chain *avc;
	VMA_ITERATOR(vmi, mm, 0);
	for_each_vma(vmi, vma) {
		if (vma->anon_vma)
			list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
				vm_unlock_anon_vma(avc->anon_vma);
		if (vma->vm_file && vma->vm_file->f_mapping)
			vm_unlock_mapping(vma->vm_file->f_mapping);
	}
	mutex_unlock(&mm_all_locks_mutex);
}

// ---- The three phases of an unmap ----

void init_vma_munmap(struct vma_munmap_struct *vms, struct vma_iterator *vmi,
		     struct vm_area_struct *vma, unsigned long start, unsigned long end,
		     struct list_head *uf, bool unlock)
{
	memset(vms, 0, sizeof(*vms));
	vms->vmi = vmi;
	vms->vma = vma;
	if (vma) {
		vms->start = start;
		vms->end = end;
	}
	vms->unlock = unlock;
	vms->uf = uf;
	vms->unmap_start = FIRST_USER_ADDRESS;
	vms->unmap_end = USER_PGTABLES_CEILING;
}

void reattach_vmas(struct ma_state *mas_detach)
{
	struct vm_area_struct *vma;
	void *entry;
	mas_set(mas_detach, 0);
	mas_for_each(mas_detach, entry, ULONG_MAX) {
		vma = (struct vm_area_struct *)entry;
		WRITE_ONCE(vma->detached, false);
	}
	__mt_destroy(mas_detach->tree);
}

int vms_gather_munmap_vmas(struct vma_munmap_struct *vms, struct ma_state *mas_detach)
{
	struct mm_struct *mm = vms->vma->vm_mm;
	int error;

	if (vms->start > vms->vma->vm_start) {
		// Cutting a hole in one mapping makes one more.
		if (vms->end < vms->vma->vm_end && mm->map_count >= sysctl_max_map_count)
			return -ENOMEM;
		if (vms->vma->vm_flags & VM_SEALED)
			return -EPERM;
		error = __split_vma(vms->vmi, vms->vma, vms->start, 1);
		if (error)
			return error;
	}
	vms->prev = vma_before(mm, vms->start);
	if (vms->prev)
		vms->unmap_start = vms->prev->vm_end;

	for (unsigned long addr = vms->start;;) {
		struct vm_area_struct *next = vma_after(mm, addr);
		if (!next || next->vm_start >= vms->end)
			break;
		if (next->vm_flags & VM_SEALED) {
			error = -EPERM;
			goto fail;
		}
		if (next->vm_end > vms->end) {
			error = __split_vma(vms->vmi, next, vms->end, 0);
			if (error)
				goto fail;
		}
		vma_start_write(next);
		error = mtree_store_range(mas_detach->tree, vms->vma_count, vms->vma_count, next,
					  GFP_KERNEL);
		if (error)
			goto fail;
		vms->vma_count++;
		WRITE_ONCE(next->detached, true);
		unsigned long nrpages = vma_pages(next);
		vms->nr_pages += nrpages;
		if (next->vm_flags & VM_LOCKED)
			vms->locked_vm += nrpages;
		if (next->vm_flags & VM_ACCOUNT)
			vms->nr_accounted += nrpages;
		if (is_exec_mapping(next->vm_flags))
			vms->exec_vm += nrpages;
		else if (is_stack_mapping(next->vm_flags))
			vms->stack_vm += nrpages;
		else if (is_data_mapping(next->vm_flags))
			vms->data_vm += nrpages;
		addr = next->vm_end;
	}
	vms->next = vma_after(mm, vms->end);
	if (vms->next)
		vms->unmap_end = vms->next->vm_start;
	if (vms->vmi)
		vma_iter_set(vms->vmi, vms->start);
	vms->clear_ptes = true;
	return 0;

fail:
	reattach_vmas(mas_detach);
	return error;
}

namespace {

// Unmaps the gathered mappings' pages and frees their page tables between the neighbours.
void vms_clear_ptes(struct vma_munmap_struct *vms, struct ma_state *mas_detach,
		    bool mm_wr_locked)
{
	struct mmu_gather tlb;
	struct mm_struct *mm = vms->vma->vm_mm;

	if (!vms->clear_ptes)
		return;
	lru_add_drain();
	tlb_gather_mmu(&tlb, mm);
	update_hiwater_rss(mm);
	mas_set(mas_detach, 1);
	unmap_vmas(&tlb, mas_detach, vms->vma, vms->start, vms->end, vms->vma_count,
		   mm_wr_locked);
	mas_set(mas_detach, 1);
	free_pgtables(&tlb, mas_detach, vms->vma, vms->unmap_start, vms->unmap_end,
		      mm_wr_locked);
	tlb_finish_mmu(&tlb);

	struct unlink_vma_file_batch vb;
	unlink_file_vma_batch_init(&vb);
	mas_set(mas_detach, 0);
	void *entry;
	mas_for_each(mas_detach, entry, ULONG_MAX)
		unlink_file_vma_batch_add(&vb, (struct vm_area_struct *)entry);
	unlink_file_vma_batch_final(&vb);
	vms->clear_ptes = false;
}

} // namespace

void vms_clean_up_area(struct vma_munmap_struct *vms, struct ma_state *mas_detach)
{
	if (!vms->nr_pages)
		return;
	vms_clear_ptes(vms, mas_detach, true);
	mas_set(mas_detach, 0);
	void *entry;
	mas_for_each(mas_detach, entry, ULONG_MAX) {
		struct vm_area_struct *vma = (struct vm_area_struct *)entry;
		if (vma->vm_ops && vma->vm_ops->close) {
			vma->vm_ops->close(vma);
			vma->vm_ops = &vma_dummy_vm_ops;
		}
	}
}

void vms_complete_munmap_vmas(struct vma_munmap_struct *vms, struct ma_state *mas_detach)
	__no_lock_analysis
{
	struct mm_struct *mm = vms->vma->vm_mm;

	mm->map_count -= vms->vma_count;
	mm->locked_vm -= vms->locked_vm;
	if (vms->unlock)
		mmap_write_downgrade(mm);
	if (!vms->nr_pages)
		return;
	vms_clear_ptes(vms, mas_detach, !vms->unlock);
	if (mm->hiwater_vm < mm->total_vm)
		mm->hiwater_vm = mm->total_vm;
	WRITE_ONCE(mm->total_vm, mm->total_vm - vms->nr_pages);
	mm->exec_vm -= vms->exec_vm;
	mm->stack_vm -= vms->stack_vm;
	mm->data_vm -= vms->data_vm;

	mas_set(mas_detach, 0);
	void *entry;
	mas_for_each(mas_detach, entry, ULONG_MAX)
		remove_vma((struct vm_area_struct *)entry, false);
	vm_unacct_memory((long)vms->nr_accounted);
	if (vms->unlock)
		mmap_read_unlock(mm);
	__mt_destroy(mas_detach->tree);
}

void unmap_region(struct ma_state *mas, struct vm_area_struct *vma, struct vm_area_struct *prev,
		  struct vm_area_struct *next)
{
	struct mmu_gather tlb;
	struct mm_struct *mm = vma->vm_mm;

	// The mapping was never in the tree: the walks see it alone.
	struct maple_tree alone;
	mt_init(&alone);
	MA_STATE(none, &alone, 0, 0);
	(void)mas;
	lru_add_drain();
	tlb_gather_mmu(&tlb, mm);
	update_hiwater_rss(mm);
	unmap_vmas(&tlb, &none, vma, vma->vm_start, vma->vm_end, vma->vm_end, true);
	mas_set(&none, 0);
	free_pgtables(&tlb, &none, vma, prev ? prev->vm_end : FIRST_USER_ADDRESS,
		      next ? next->vm_start : USER_PGTABLES_CEILING, true);
	tlb_finish_mmu(&tlb);
}

void __init vma_cache_init(void)
{
	vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(struct vm_area_struct),
					   __alignof__(struct vm_area_struct),
					   SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

} // extern "C"
