// msync: writes the shared file mappings of a range back and waits for them, and refuses
// to invalidate locked memory. A hole in the range is reported after the mapped parts are
// done, or at once for an asynchronous request, which has nothing to do.
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/mm.h>
#include <orvex/mman.h>
#include <orvex/mmap_lock.h>
#include <orvex/sched.h>
#include <orvex/syscalls.h>
#include <uapi/mman.h>

SYSCALL_DEFINE3(msync, unsigned long, start, size_t, len, int, flags) __no_lock_analysis
{
	struct mm_struct *mm = get_current()->mm;
	int unmapped_error = 0;
	int error = -EINVAL;

	if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
		return error;
	if (start & ~PAGE_MASK)
		return error;
	if ((flags & MS_ASYNC) && (flags & MS_SYNC))
		return error;
	error = -ENOMEM;
	len = PAGE_ALIGN(len);
	unsigned long end = start + len;
	if (end < start)
		return error;
	error = 0;
	if (end == start)
		return error;

	mmap_read_lock(mm);
	struct vm_area_struct *vma = find_vma(mm, start);
	for (;;) {
		error = -ENOMEM;
		if (!vma)
			goto out_unlock;
		if (start < vma->vm_start) {
			if (flags == MS_ASYNC)
				goto out_unlock;
			start = vma->vm_start;
			if (start >= end)
				goto out_unlock;
			unmapped_error = -ENOMEM;
		}
		if ((flags & MS_INVALIDATE) && (vma->vm_flags & VM_LOCKED)) {
			error = -EBUSY;
			goto out_unlock;
		}
		struct file *file = vma->vm_file;
		loff_t fstart = (loff_t)(start - vma->vm_start) + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
		loff_t fend = fstart + (loff_t)(min(end, vma->vm_end) - start) - 1;
		start = vma->vm_end;
		if ((flags & MS_SYNC) && file && (vma->vm_flags & VM_SHARED)) {
			// The write-back may sleep long: it runs without the lock.
			get_file(file);
			mmap_read_unlock(mm);
			error = vfs_fsync_range(file, fstart, fend, 1);
			fput(file);
			if (error || start >= end)
				goto out;
			mmap_read_lock(mm);
			vma = find_vma(mm, start);
		} else {
			if (start >= end) {
				error = 0;
				goto out_unlock;
			}
			vma = find_vma(mm, vma->vm_end);
		}
	}
out_unlock:
	mmap_read_unlock(mm);
out:
	return error ? error : unmapped_error;
}
