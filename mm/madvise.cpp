// Memory advice: madvise and process_madvise. The call checks the advice and the range,
// takes the address-space lock as the advice needs, faults ranges in for the populate
// advice, and otherwise applies the advice to each VMA piece of the range: flag changes
// through a VMA split or merge, dropping or lazily freeing pages, reading ahead, punching
// holes in shared files.
#define pr_fmt(fmt) "madvise: " fmt
#include "mm/memory_internal.h"
#include "mm/vma.h"
#include <asm/pgalloc.h>
#include <orvex/capability.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/mm_remote.h>
#include <orvex/mman.h>
#include <orvex/mmap_lock.h>
#include <orvex/mmu_gather.h>
#include <orvex/mmu_notifier.h>
#include <orvex/pagewalk.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/ptrace.h>
#include <orvex/readahead.h>
#include <orvex/rmap.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/slab.h>
#include <orvex/swap.h>
#include <orvex/syscalls.h>
#include <orvex/uio.h>
#include <uapi/mman.h>
#include "fs/pidfs.h"

namespace {

constexpr int FALLOC_FL_KEEP_SIZE = 0x01;
constexpr int FALLOC_FL_PUNCH_HOLE = 0x02;

bool madvise_behavior_valid(int behavior)
{
	return (behavior >= MADV_NORMAL && behavior <= MADV_DONTNEED) ||
	       (behavior >= MADV_FREE && behavior <= MADV_COLLAPSE);
}

// The advice that only reads the VMA tree: everything else changes VMA flags.
bool madvise_need_mmap_write(int behavior)
{
	switch (behavior) {
	case MADV_WILLNEED:
	case MADV_DONTNEED:
	case MADV_DONTNEED_LOCKED:
	case MADV_FREE:
	case MADV_REMOVE:
	case MADV_COLD:
	case MADV_PAGEOUT:
	case MADV_POPULATE_READ:
	case MADV_POPULATE_WRITE:
	case MADV_COLLAPSE:
		return false;
	default:
		return true;
	}
}

bool process_madvise_behavior_valid(int behavior)
{
	return behavior == MADV_WILLNEED || behavior == MADV_COLD || behavior == MADV_PAGEOUT ||
	       behavior == MADV_COLLAPSE;
}

// ---- Lazy free ----

int madvise_free_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end,
			   struct mm_walk *walk) __no_lock_analysis
{
	auto *tlb = static_cast<struct mmu_gather *>(walk->private_);
	struct vm_area_struct *vma = walk->vma;
	struct mm_struct *mm = tlb->mm;
	spinlock_t *ptl;

	pte_t *start_pte = __pte_offset_map_lock(mm, pmd, addr, &ptl);
	if (!start_pte)
		return 0;
	pte_t *pte = start_pte;
	for (; addr != end; pte++, addr += PAGE_SIZE) {
		pte_t ptent = ptep_get(pte);
		// Without swap a non-present entry is a migration or device entry: kept.
		if (!pte_present(ptent))
			continue;
		struct folio *folio = vm_normal_folio(vma, addr, ptent);
		if (!folio || is_zone_device_page(&folio->page))
			continue;
		// Large folios come only from files here, and lazy free is for anonymous
		// memory: a folio that is not small and exclusively mapped is left alone.
		if (folio_test_large(folio) || folio_mapcount(folio) != 1)
			continue;
		if (folio_test_dirty(folio)) {
			if (!folio_trylock(folio))
				continue;
			folio_clear_dirty(folio);
			folio_unlock(folio);
		}
		if (pte_young(ptent) || pte_dirty(ptent)) {
			ptent = ptep_get_and_clear(mm, addr, pte);
			ptent = pte_mkold(pte_mkclean(ptent));
			set_pte(pte, ptent);
			tlb_flush_pte_range(tlb, addr, PAGE_SIZE);
		}
		folio_mark_lazyfree(folio);
	}
	pte_unmap_unlock(start_pte, ptl);
	cond_resched();
	return 0;
}

constexpr struct mm_walk_ops madvise_free_walk_ops = {
	.pgd_entry = nullptr,
	.p4d_entry = nullptr,
	.pud_entry = nullptr,
	.pmd_entry = madvise_free_pte_range,
	.pte_entry = nullptr,
	.pte_hole = nullptr,
	.hugetlb_entry = nullptr,
	.test_walk = nullptr,
	.pre_vma = nullptr,
	.post_vma = nullptr,
	.walk_lock = PGWALK_RDLOCK,
};

} // namespace

extern "C" int madvise_free_single_vma(struct vm_area_struct *vma, unsigned long start_addr,
				       unsigned long end_addr)
{
	struct mm_struct *mm = vma->vm_mm;
	if (!vma_is_anonymous(vma))
		return -EINVAL;
	unsigned long start = max(vma->vm_start, start_addr);
	unsigned long end = min(vma->vm_end, end_addr);
	if (start >= end)
		return -EINVAL;

	struct mmu_notifier_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, mm, start, end);
	struct mmu_gather tlb;
	lru_add_drain();
	tlb_gather_mmu(&tlb, mm);
	update_hiwater_rss(mm);
	mmu_notifier_invalidate_range_start(&range);
	walk_page_range_vma(vma, start, end, &madvise_free_walk_ops, &tlb);
	mmu_notifier_invalidate_range_end(&range);
	tlb_finish_mmu(&tlb);
	return 0;
}

namespace {

long madvise_dontneed_free(struct vm_area_struct *vma, struct vm_area_struct **prev,
			   unsigned long start, unsigned long end, int behavior)
{
	*prev = vma;
	// HugeTLB mappings are not built, so every VMA here has small pages.
	if (vma->vm_flags & VM_PFNMAP)
		return -EINVAL;
	if ((vma->vm_flags & VM_LOCKED) && behavior != MADV_DONTNEED_LOCKED)
		return -EINVAL;
	if (start == end)
		return 0;
	if (behavior == MADV_FREE)
		return madvise_free_single_vma(vma, start, end);
	zap_page_range_single(vma, start, end - start, nullptr);
	return 0;
}

long madvise_willneed(struct vm_area_struct *vma, struct vm_area_struct **prev,
		      unsigned long start, unsigned long end) __no_lock_analysis
{
	struct mm_struct *mm = vma->vm_mm;
	struct file *file = vma->vm_file;
	*prev = vma;
	// Anonymous pages are never swapped out: there is nothing to read in.
	if (!file) {
		lru_add_drain();
		return 0;
	}
	// The lock is dropped for the read-ahead: the caller looks the VMAs up again.
	*prev = nullptr;
	get_file(file);
	unsigned long index = ((start - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	mmap_read_unlock(mm);
	struct readahead_control rac = readahead_control_for(file, file->f_mapping, index);
	force_page_cache_ra(&rac, (end - start) >> PAGE_SHIFT);
	fput(file);
	mmap_read_lock(mm);
	return 0;
}

long madvise_remove(struct vm_area_struct *vma, struct vm_area_struct **prev,
		    unsigned long start, unsigned long end) __no_lock_analysis
{
	struct mm_struct *mm = vma->vm_mm;
	*prev = nullptr;
	if (vma->vm_flags & VM_LOCKED)
		return -EINVAL;
	struct file *f = vma->vm_file;
	if (!f || !f->f_mapping || !f->f_mapping->host)
		return -EINVAL;
	if ((vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) != (VM_SHARED | VM_MAYWRITE))
		return -EACCES;
	if (!f->f_op->fallocate)
		return -EOPNOTSUPP;
	loff_t offset = (loff_t)(start - vma->vm_start) + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
	get_file(f);
	mmap_read_unlock(mm);
	long error = f->f_op->fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset,
					(loff_t)(end - start));
	fput(f);
	mmap_read_lock(mm);
	return error;
}

// Deactivation and reclaim act on what reclaim offers; reclaim is not built, so the
// advice is checked and nothing moves.
long madvise_cold_or_pageout(struct vm_area_struct *vma, struct vm_area_struct **prev)
{
	*prev = vma;
	if (vma->vm_flags & (VM_LOCKED | VM_PFNMAP | VM_HUGETLB))
		return -EINVAL;
	lru_add_drain();
	return 0;
}

} // namespace

extern "C" int madvise_vma_behavior(struct vm_area_struct *vma, struct vm_area_struct **prev,
				    unsigned long start, unsigned long end, int behavior)
{
	unsigned long new_flags = vma->vm_flags;

	if (!can_modify_vma_madv(vma, behavior))
		return -EPERM;

	switch (behavior) {
	case MADV_REMOVE:
		return (int)madvise_remove(vma, prev, start, end);
	case MADV_WILLNEED:
		return (int)madvise_willneed(vma, prev, start, end);
	case MADV_COLD:
	case MADV_PAGEOUT:
		return (int)madvise_cold_or_pageout(vma, prev);
	case MADV_FREE:
	case MADV_DONTNEED:
	case MADV_DONTNEED_LOCKED:
		return (int)madvise_dontneed_free(vma, prev, start, end, behavior);
	case MADV_NORMAL:
		new_flags &= ~(VM_RAND_READ | VM_SEQ_READ);
		break;
	case MADV_SEQUENTIAL:
		new_flags = (new_flags & ~VM_RAND_READ) | VM_SEQ_READ;
		break;
	case MADV_RANDOM:
		new_flags = (new_flags & ~VM_SEQ_READ) | VM_RAND_READ;
		break;
	case MADV_DONTFORK:
		new_flags |= VM_DONTCOPY;
		break;
	case MADV_DOFORK:
		if (vma->vm_flags & VM_IO)
			return -EINVAL;
		new_flags &= ~VM_DONTCOPY;
		break;
	case MADV_WIPEONFORK:
		// Only private anonymous memory can start a child as zeroes.
		if (vma->vm_file || (vma->vm_flags & VM_SHARED))
			return -EINVAL;
		new_flags |= VM_WIPEONFORK;
		break;
	case MADV_KEEPONFORK:
		if (vma->vm_flags & VM_DROPPABLE)
			return -EINVAL;
		new_flags &= ~VM_WIPEONFORK;
		break;
	case MADV_DONTDUMP:
		new_flags |= VM_DONTDUMP;
		break;
	case MADV_DODUMP:
		if ((!(vma->vm_flags & VM_HUGETLB) && (new_flags & VM_SPECIAL)) ||
		    (vma->vm_flags & VM_DROPPABLE))
			return -EINVAL;
		new_flags &= ~VM_DONTDUMP;
		break;
	case MADV_MERGEABLE:
	case MADV_UNMERGEABLE:
		// Same-page merging is not built: no mapping can be registered for it.
		return -EINVAL;
	case MADV_HUGEPAGE:
		new_flags = (new_flags & ~VM_NOHUGEPAGE) | VM_HUGEPAGE;
		break;
	case MADV_NOHUGEPAGE:
		new_flags = (new_flags & ~VM_HUGEPAGE) | VM_NOHUGEPAGE;
		break;
	case MADV_COLLAPSE:
		// Transparent huge pages are "never": nothing may be collapsed.
		*prev = vma;
		return -EINVAL;
	}

	if (new_flags == vma->vm_flags) {
		*prev = vma;
		return 0;
	}
	VMA_ITERATOR(vmi, vma->vm_mm, start);
	struct vm_area_struct *nvma = vma_modify_flags(&vmi, *prev, vma, start, end, new_flags);
	if (IS_ERR(nvma)) {
		int error = (int)PTR_ERR(nvma);
		// A split that found no memory is a shortage for the caller to retry.
		return error == -ENOMEM ? -EAGAIN : error;
	}
	*prev = nvma;
	vma_start_write(nvma);
	WRITE_ONCE(nvma->vm_flags, new_flags);
	return 0;
}

namespace {

long madvise_populate(struct mm_struct *mm, unsigned long start, unsigned long end,
		      int behavior) __no_lock_analysis
{
	bool write = behavior == MADV_POPULATE_WRITE;
	int locked = 1;
	while (start < end) {
		long pages = faultin_page_range(mm, start, end, write, &locked);
		if (!locked) {
			mmap_read_lock(mm);
			locked = 1;
		}
		if (pages < 0) {
			switch (pages) {
			case -EINTR:
			case -EINVAL:
			case -EFAULT:
			case -ENOMEM:
			case -EHWPOISON:
				return pages;
			default:
				pr_warn_once("%s: unhandled return value: %ld\n", "madvise_populate",
					     pages);
				return -ENOMEM;
			}
		}
		start += (unsigned long)pages * PAGE_SIZE;
	}
	return 0;
}

} // namespace

extern "C" int do_madvise(struct mm_struct *mm, unsigned long start, size_t len_in,
			  int behavior) __no_lock_analysis
{
	if (!madvise_behavior_valid(behavior))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	size_t len = PAGE_ALIGN(len_in);
	if (len_in && !len)
		return -EINVAL;
	unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;

	bool write = madvise_need_mmap_write(behavior);
	if (write) {
		if (mmap_write_lock_killable(mm))
			return -EINTR;
	} else {
		mmap_read_lock(mm);
	}

	long error = 0;
	if (behavior == MADV_POPULATE_READ || behavior == MADV_POPULATE_WRITE) {
		error = madvise_populate(mm, start, end, behavior);
	} else {
		long unmapped_error = 0;
		struct vm_area_struct *prev;
		struct vm_area_struct *vma = find_vma_prev(mm, start, &prev);
		if (vma && start > vma->vm_start)
			prev = vma;
		for (;;) {
			if (!vma) {
				error = -ENOMEM;
				break;
			}
			// A hole does not stop the walk, but is reported.
			if (start < vma->vm_start) {
				unmapped_error = -ENOMEM;
				start = vma->vm_start;
				if (start >= end) {
					error = unmapped_error;
					break;
				}
			}
			unsigned long tmp = min(vma->vm_end, end);
			error = madvise_vma_behavior(vma, &prev, start, tmp, behavior);
			if (error)
				break;
			start = tmp;
			if (prev && start < prev->vm_end)
				start = prev->vm_end;
			if (start >= end) {
				error = unmapped_error;
				break;
			}
			vma = prev ? find_vma(mm, prev->vm_end) : find_vma(mm, start);
		}
	}
	if (write)
		mmap_write_unlock(mm);
	else
		mmap_read_unlock(mm);
	return (int)error;
}

SYSCALL_DEFINE3(madvise, unsigned long, start, size_t, len_in, int, behavior)
{
	return do_madvise(get_current()->mm, start, len_in, behavior);
}

SYSCALL_DEFINE5(process_madvise, int, pidfd, const struct iovec *, vec, size_t, vlen, int,
		behavior, unsigned int, flags)
{
	struct iovec iovstack[UIO_FASTIOV];
	struct iovec *iov = iovstack;
	struct iov_iter iter;
	ssize_t ret;

	if (flags != 0)
		return -EINVAL;
	ret = import_iovec(ITER_DEST, vec, (unsigned int)vlen, UIO_FASTIOV, &iov, &iter);
	if (ret < 0)
		return ret;
	unsigned int f_flags;
	struct task_struct *task = pidfd_get_task(pidfd, &f_flags);
	if (IS_ERR(task)) {
		ret = PTR_ERR(task);
		goto free_iov;
	}
	if (!process_madvise_behavior_valid(behavior)) {
		ret = -EINVAL;
		goto release_task;
	}
	{
		struct mm_struct *mm = mm_access(task, PTRACE_MODE_READ_FSCREDS);
		if (IS_ERR_OR_NULL(mm)) {
			ret = IS_ERR(mm) ? PTR_ERR(mm) : -ESRCH;
			goto release_task;
		}
		// Advising another process's memory is a scheduling privilege.
		if (mm != get_current()->mm && !capable(CAP_SYS_NICE)) {
			ret = -EPERM;
			mmput(mm);
			goto release_task;
		}
		size_t total_len = iov_iter_count(&iter);
		ret = 0;
		while (iov_iter_count(&iter)) {
			const struct iovec *cur = iter_iov(&iter);
			unsigned long base = (unsigned long)cur->iov_base + iter.iov_offset;
			size_t len = iov_iter_single_seg_count(&iter);
			int err = do_madvise(mm, base, len, behavior);
			// Stopped at the first error; what went before is counted.
			if (err) {
				ret = err;
				break;
			}
			iov_iter_advance(&iter, len);
		}
		size_t done = total_len - iov_iter_count(&iter);
		if (done)
			ret = (ssize_t)done;
		mmput(mm);
	}
release_task:
	put_task_struct(task);
free_iov:
	kfree(iov);
	return ret;
}
