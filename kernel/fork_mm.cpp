// Address-space lifetime: new address spaces for exec and fork, the user and record counts,
// the teardown when the last user leaves and the free when the last reference goes, the
// release by an exiting or executing task, and the owner kept for memory accounting.
#define pr_fmt(fmt) "fork: " fmt
#include <orvex/mmu_notifier.h>
#include <orvex/futex.h>
#include <orvex/bug.h>
#include <orvex/completion.h>
#include <orvex/cred.h>
#include <orvex/file.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/mm_insert.h>
#include <orvex/mm_remote.h>
#include <orvex/mm_struct.h>
#include <orvex/ptrace.h>
#include <orvex/mmap_lock.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>
#include <orvex/file.h>
#include <orvex/mm.h>
#include <orvex/mman.h>
#include <orvex/mmap_lock.h>
#include <orvex/rmap.h>
#include <orvex/security.h>
#include <orvex/xarray.h>
#include <asm/tlbflush.h>
#include "mm/memory_internal.h"
#include "mm/vma.h"
#include <asm/mmu_context.h>
#include <asm/pgalloc.h>

namespace {

struct kmem_cache *mm_cachep;

// The names of the resident-page counters, for the report of a counter left over.
const char *const resident_page_types[NR_MM_COUNTERS] = {
	"MM_FILEPAGES",
	"MM_ANONPAGES",
	"MM_SWAPENTS",
	"MM_SHMEMPAGES",
};

// Flags a new address space keeps from the current one: dumpable state, core-dump filter,
// bit 24, bits 28, 30, 31 and the upper half.
constexpr unsigned long MMF_INIT_MASK = 0xffffffffd10007ffUL;
constexpr unsigned long MMF_HAS_MDWE_MASK = 1UL << MMF_HAS_MDWE;
constexpr unsigned long MMF_HAS_MDWE_NO_INHERIT = 1UL << 29;
constexpr int MMF_DUMP_FILTER_SHIFT = 2;
constexpr unsigned long MMF_DUMP_FILTER_MASK = 0x1ff;

void check_mm(struct mm_struct *mm)
{
	for (int i = 0; i < NR_MM_COUNTERS; i++) {
		long x = atomic_long_read(&mm->rss_stat[i]);
		if (unlikely(x))
			pr_alert("BUG: Bad rss-counter state mm:%p type:%s val:%ld\n", mm,
				 resident_page_types[i], x);
	}
	if (atomic_long_read(&mm->pgtables_bytes))
		pr_alert("BUG: non-zero pgtables_bytes on freeing mm: %ld\n",
			 atomic_long_read(&mm->pgtables_bytes));
}

void free_mm(struct mm_struct *mm)
{
	kmem_cache_free(mm_cachep, mm);
	atomic_long_dec(&fork_objects[FORK_OBJ_MM]);
}

struct mm_struct *allocate_mm(void)
{
	struct mm_struct *mm = (struct mm_struct *)kmem_cache_alloc(mm_cachep, GFP_KERNEL);
	if (mm)
		atomic_long_inc(&fork_objects[FORK_OBJ_MM]);
	return mm;
}

// The last user is gone: tear down what the mappings hold, then drop the users' reference.
void __mmput(struct mm_struct *mm)
{
	WARN_ON(atomic_read(&mm->mm_users));
	exit_mmap(mm);
	if (mm->exe_file)
		fput(mm->exe_file);
	mm->exe_file = nullptr;
	mm->binfmt = nullptr;
	mmdrop(mm);
}

} // namespace

extern "C" {

unsigned long default_dump_filter = 0xcc;

struct mm_struct *mm_init(struct mm_struct *mm, struct task_struct *p, struct user_namespace *user_ns)
{
	atomic_set(&mm->mm_users, 1);
	atomic_set(&mm->mm_count, 1);
	init_rwsem(&mm->mmap_lock);
	INIT_LIST_HEAD(&mm->mmlist);
	mm->mm_lock_seq = 0;
	seqcount_init(&mm->write_protect_seq);
	atomic_long_set(&mm->pgtables_bytes, 0);
	mm->map_count = 0;
	mm->locked_vm = 0;
	mm->pinned_vm = 0;
	for (int i = 0; i < NR_MM_COUNTERS; i++)
		atomic_long_set(&mm->rss_stat[i], 0);
	spin_lock_init(&mm->page_table_lock);
	spin_lock_init(&mm->arg_lock);
	cpumask_clear(&mm->cpu_bitmap);
	mt_init_flags(&mm->mm_mt, MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU);
	atomic_set(&mm->tlb_flush_pending, 0);
	atomic_set(&mm->tlb_flush_batched, 0);
	mm->owner = p;
	mm->exe_file = nullptr;
	mm->notifier_subscriptions = nullptr;

	struct mm_struct *cur = get_current()->mm;
	if (cur) {
		unsigned long flags = cur->flags;
		if (flags & MMF_HAS_MDWE_NO_INHERIT)
			flags &= ~(MMF_HAS_MDWE_MASK | MMF_HAS_MDWE_NO_INHERIT);
		mm->flags = flags & MMF_INIT_MASK;
		mm->def_flags = cur->def_flags & VM_NOHUGEPAGE;
	} else {
		mm->flags = default_dump_filter;
		mm->def_flags = 0;
	}

	if (!pgd_alloc(mm)) {
		free_mm(mm);
		return nullptr;
	}
	init_new_context(p, mm);
	mm->user_ns = get_user_ns(user_ns);
	return mm;
}

struct mm_struct *mm_alloc(void)
{
	struct mm_struct *mm = allocate_mm();

	if (!mm)
		return nullptr;
	memset(mm, 0, sizeof(*mm));
	return mm_init(mm, get_current(), current_user_ns());
}

void __mmdrop(struct mm_struct *mm)
{
	BUG_ON(mm == &init_mm);
	WARN_ON_ONCE(mm == get_current()->mm);
	WARN_ON_ONCE(mm == get_current()->active_mm);
	mmu_notifier_subscriptions_destroy(mm);
	pgd_free(mm, mm->pgd);
	destroy_context(mm);
	check_mm(mm);
	put_user_ns(mm->user_ns);
	free_mm(mm);
}

void mmput(struct mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->mm_users))
		__mmput(mm);
}

// Copies every mapping of oldmm into the new address space mm, with its anonymous memory
// links, its place in its file's tree and its page-table entries (private pages become
// copy-on-write in both). On failure the first mapping not copied is overwritten by the zero
// marker, where the teardown of the half-built copy stops.
int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm) __no_lock_analysis
{
	struct vm_area_struct *mpnt, *tmp = nullptr;
	int retval;

	if (mmap_write_lock_killable(oldmm))
		return -EINTR;
	mmap_write_lock(mm);

	mm->total_vm = oldmm->total_vm;
	mm->data_vm = oldmm->data_vm;
	mm->exec_vm = oldmm->exec_vm;
	mm->stack_vm = oldmm->stack_vm;

	retval = __mt_dup(&oldmm->mm_mt, &mm->mm_mt, GFP_KERNEL);
	if (unlikely(retval))
		goto out;
	// Filled in place while nobody else can see the tree.
	mm->mm_mt.ma_flags &= ~MT_FLAGS_USE_RCU;

	{
		VMA_ITERATOR(vmi, mm, 0);
		VMA_ITERATOR(old_vmi, oldmm, 0);
		for_each_vma(old_vmi, mpnt) {
			unsigned long charge = 0;

			if (mpnt->vm_flags & VM_DONTCOPY) {
				mas_set_range(&vmi.mas, mpnt->vm_start, mpnt->vm_end - 1);
				if (mas_store_gfp(&vmi.mas, nullptr, GFP_KERNEL)) {
					retval = -ENOMEM;
					goto loop_out;
				}
				vm_stat_account(mm, mpnt->vm_flags, -(long)vma_pages(mpnt));
				continue;
			}
			if (fatal_signal_pending(get_current())) {
				retval = -EINTR;
				goto loop_out;
			}
			if (mpnt->vm_flags & VM_ACCOUNT) {
				charge = vma_pages(mpnt);
				if (security_vm_enough_memory_mm(oldmm, (long)charge)) {
					retval = -ENOMEM;
					goto loop_out;
				}
			}
			tmp = vm_area_dup(mpnt);
			if (!tmp)
				goto fail_nomem;
			tmp->vm_mm = mm;
			if (tmp->vm_flags & VM_WIPEONFORK) {
				// The child starts with fresh anonymous memory here.
				tmp->anon_vma = nullptr;
			} else if (anon_vma_fork(tmp, mpnt)) {
				vm_area_free(tmp);
				goto fail_nomem;
			}
			vma_start_write(tmp);
			tmp->vm_flags &= ~VM_LOCKED_MASK;
			// The parent's memory-type reservation is its own: the copy makes one
			// for the child.
			if (tmp->vm_flags & VM_PFNMAP)
				untrack_pfn_clear(tmp);
			mas_set_range(&vmi.mas, tmp->vm_start, tmp->vm_end - 1);
			if (mas_store_gfp(&vmi.mas, tmp, GFP_KERNEL)) {
				unlink_anon_vmas(tmp);
				vm_area_free(tmp);
				goto fail_nomem;
			}
			tmp->detached = false;
			mm->map_count++;
			if (tmp->vm_ops && tmp->vm_ops->open)
				tmp->vm_ops->open(tmp);
			if (tmp->vm_file) {
				struct address_space *mapping = tmp->vm_file->f_mapping;
				get_file(tmp->vm_file);
				// Right behind the parent's mapping in the file's tree.
				down_write(&mapping->i_mmap_rwsem);
				vma_interval_tree_insert_after(tmp, mpnt, &mapping->i_mmap);
				up_write(&mapping->i_mmap_rwsem);
			}
			if (!(tmp->vm_flags & VM_WIPEONFORK))
				retval = copy_page_range(tmp, mpnt);
			if (retval) {
				mpnt = vma_next(&old_vmi);
				goto loop_out;
			}
			continue;
fail_nomem:
			retval = -ENOMEM;
			vm_unacct_memory((long)charge);
			goto loop_out;
		}
		goto out_rcu;

loop_out:
		// The copy ends at the first mapping not copied: the zero marker stands over it.
		if (mpnt) {
			mas_set_range(&vmi.mas, mpnt->vm_start, mpnt->vm_end - 1);
			mas_store(&vmi.mas, XA_ZERO_ENTRY);
		}
	}
out_rcu:
	mm->mm_mt.ma_flags |= MT_FLAGS_USE_RCU;
out:
	mmap_write_unlock(mm);
	// The parent's private pages were write-protected: no processor may keep writing
	// through a stale entry.
	flush_tlb_mm_range(oldmm, 0, TLB_FLUSH_ALL, 0, false);
	mmap_write_unlock(oldmm);
	return retval;
}

struct mm_struct *dup_mm(struct task_struct *tsk, struct mm_struct *oldmm)
{
	struct mm_struct *mm = allocate_mm();

	if (!mm)
		return nullptr;
	memcpy(mm, oldmm, sizeof(*mm));
	if (!mm_init(mm, tsk, mm->user_ns))
		return nullptr;

	if (dup_mmap(mm, oldmm))
		goto free_pt;

	{
		long rss = 0;
		static const int resident[] = { MM_FILEPAGES, MM_ANONPAGES, MM_SHMEMPAGES };
		for (int i : resident) {
			long v = atomic_long_read(&mm->rss_stat[i]);
			rss += v > 0 ? v : 0;
		}
		mm->hiwater_rss = (unsigned long)rss;
		mm->hiwater_vm = mm->total_vm;
	}
	return mm;

free_pt:
	mm->binfmt = nullptr;
	mm->owner = nullptr;
	mmput(mm);
	return nullptr;
}

struct mm_struct *get_task_mm(struct task_struct *task)
{
	struct mm_struct *mm;

	task_lock(task);
	mm = task->mm;
	if (mm) {
		if (task->flags & PF_KTHREAD)
			mm = nullptr;
		else
			mmget(mm);
	}
	task_unlock(task);
	return mm;
}

// The address space of task for a caller that wants to read or change it: held against
// an exec of the task while the access check runs, so that the check and the address space
// belong to the same program.
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode)
{
	if (down_read_killable(&task->signal->exec_update_lock))
		return (struct mm_struct *)ERR_PTR(-EINTR);
	struct mm_struct *mm = get_task_mm(task);
	if (mm && mm != get_current()->mm && !ptrace_may_access(task, mode)) {
		mmput(mm);
		mm = (struct mm_struct *)ERR_PTR(-EACCES);
	}
	up_read(&task->signal->exec_update_lock);
	return mm;
}

struct file *get_task_exe_file(struct task_struct *task)
{
	struct file *exe_file = nullptr;

	task_lock(task);
	struct mm_struct *mm = task->mm;
	if (mm && !(task->flags & PF_KTHREAD) && mm->exe_file)
		exe_file = get_file(mm->exe_file);
	task_unlock(task);
	return exe_file;
}

// The futex call's wake operation, shared (no private flag).
constexpr int FUTEX_WAKE_CMD = 1;

void mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	// A thread leaving an address space others still use clears its child-tid word and
	// wakes one waiter on it: a thread joining it sees the word change.
	if (tsk->clear_child_tid) {
		if (mm && atomic_read(&mm->mm_users) > 1) {
			int zero = 0;
			if (!copy_to_user(user_ptr<void>(tsk->clear_child_tid), &zero, sizeof(zero)))
				do_futex(tsk->clear_child_tid, FUTEX_WAKE_CMD, 1, nullptr, 0, 0, 0);
		}
		tsk->clear_child_tid = 0;
	}

	if (tsk->vfork_done) {
		task_lock(tsk);
		struct completion *vfork = tsk->vfork_done;
		if (likely(vfork)) {
			tsk->vfork_done = nullptr;
			complete(vfork);
		}
		task_unlock(tsk);
	}
}

void exit_mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	futex_exit_release(tsk);
	mm_release(tsk, mm);
}

void exec_mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	futex_exec_release(tsk);
	mm_release(tsk, mm);
}

} // extern "C"

namespace {

// Offers the address space to the threads of p; true when the search is over.
bool try_to_set_owner(struct task_struct *p, struct mm_struct *mm)
{
	struct task_struct *t;

	list_for_each_entry(t, &p->signal->thread_head, thread_node) {
		struct mm_struct *t_mm = READ_ONCE(t->mm);
		if (!t_mm)
			continue;
		if (t_mm != mm)
			return false;
		task_lock(t);
		if (t->mm == mm) {
			WRITE_ONCE(mm->owner, t);
			task_unlock(t);
			return true;
		}
		task_unlock(t);
		return false;
	}
	return false;
}

} // namespace

extern "C" {

void mm_update_next_owner(struct mm_struct *mm)
{
	struct task_struct *g, *p = get_current();

	if (mm->owner != p)
		return;
	if (atomic_read(&mm->mm_users) <= 1) {
		WRITE_ONCE(mm->owner, nullptr);
		return;
	}

	read_lock(&tasklist_lock);
	// Children first, then siblings, then every other process.
	list_for_each_entry(g, &p->children, sibling) {
		if (try_to_set_owner(g, mm))
			goto found;
		if (atomic_read(&mm->mm_users) <= 1)
			goto none;
	}
	list_for_each_entry(g, &p->real_parent->children, sibling) {
		if (try_to_set_owner(g, mm))
			goto found;
		if (atomic_read(&mm->mm_users) <= 1)
			goto none;
	}
	list_for_each_entry(g, &init_task.tasks, tasks) {
		if (g->flags & PF_KTHREAD)
			continue;
		if (try_to_set_owner(g, mm))
			goto found;
		if (atomic_read(&mm->mm_users) <= 1)
			goto none;
	}
none:
	WRITE_ONCE(mm->owner, nullptr);
found:
	read_unlock(&tasklist_lock);
}

void __init mm_cache_init(void)
{
	unsigned int mm_size = sizeof(struct mm_struct);

	mm_cachep = kmem_cache_create_usercopy(
		"mm_struct", mm_size, __alignof__(struct mm_struct),
		SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT,
		__builtin_offsetof(struct mm_struct, saved_auxv), sizeof_field(struct mm_struct, saved_auxv),
		nullptr);
	vma_cache_init();
}

} // extern "C"

static int __init coredump_filter_setup(char *s)
{
	unsigned long val;

	if (kstrtoul(s, 0, &val))
		return 1;
	default_dump_filter = (val & MMF_DUMP_FILTER_MASK) << MMF_DUMP_FILTER_SHIFT;
	return 1;
}
__setup("coredump_filter=", coredump_filter_setup);

extern "C" {

// The asynchronous drop runs at once until the system workqueue can take it: the final
// free of a record nobody uses any more does not sleep.
void mmdrop_async(struct mm_struct *mm) { mmdrop(mm); }

} // extern "C"
