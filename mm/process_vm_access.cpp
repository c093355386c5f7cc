// process_vm_readv and process_vm_writev: copies between the caller's buffers and another
// process's memory, described by two vectors of segments. The target's pages are pinned in
// batches and copied page by page, with no buffer in between; the caller needs the right to
// attach a debugger to the target.
#include <asm/compat.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/mm.h>
#include <orvex/mm_remote.h>
#include <orvex/mmap_lock.h>
#include <orvex/pid.h>
#include <orvex/ptrace.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/slab.h>
#include <orvex/syscalls.h>
#include <orvex/uio.h>

namespace {

constexpr unsigned int PVM_MAX_KMALLOC_PAGES = PAGE_SIZE * 2;
constexpr unsigned int PVM_MAX_PP_ARRAY_COUNT = 16;

// Copies len bytes from the pinned pages, the first starting at offset: 0 or -EFAULT.
int process_vm_rw_pages(struct page **pages, unsigned long offset, size_t len,
			struct iov_iter *iter, int vm_write)
{
	while (len && iov_iter_count(iter)) {
		struct page *page = *pages++;
		size_t copy = PAGE_SIZE - offset;
		if (copy > len)
			copy = len;
		size_t copied = vm_write ? copy_page_from_iter(page, offset, copy, iter)
					 : copy_page_to_iter(page, offset, copy, iter);
		len -= copied;
		if (copied < copy && iov_iter_count(iter))
			return -EFAULT;
		offset = 0;
	}
	return 0;
}

// One remote segment: 0 or a negative errno.
int process_vm_rw_single_vec(unsigned long addr, unsigned long len, struct iov_iter *iter,
			     struct page **process_pages, struct mm_struct *mm,
			     struct task_struct *, int vm_write) __no_lock_analysis
{
	unsigned long pa = addr & PAGE_MASK;
	unsigned long start_offset = addr - pa;
	unsigned long max_pages_per_loop = PVM_MAX_KMALLOC_PAGES / sizeof(struct page *);
	unsigned int flags = vm_write ? FOLL_WRITE : 0;
	int rc = 0;

	if (len == 0)
		return 0;
	unsigned long nr_pages = (addr + len - 1) / PAGE_SIZE - addr / PAGE_SIZE + 1;

	while (!rc && nr_pages && iov_iter_count(iter)) {
		unsigned long pinned_pages = min(nr_pages, max_pages_per_loop);
		int locked = 1;
		mmap_read_lock(mm);
		long pinned = pin_user_pages_remote(mm, pa, pinned_pages, flags, process_pages,
						    &locked);
		if (locked)
			mmap_read_unlock(mm);
		if (pinned <= 0)
			return -EFAULT;
		pinned_pages = (unsigned long)pinned;
		size_t bytes = pinned_pages * PAGE_SIZE - start_offset;
		if (bytes > len)
			bytes = len;
		rc = process_vm_rw_pages(process_pages, start_offset, bytes, iter, vm_write);
		len -= bytes;
		start_offset = 0;
		nr_pages -= pinned_pages;
		pa += pinned_pages * PAGE_SIZE;
		// Written pages are dirty for writeback to find.
		unpin_user_pages_dirty_lock(process_pages, pinned_pages, vm_write);
	}
	return rc;
}

ssize_t process_vm_rw_core(pid_t pid, struct iov_iter *iter, const struct iovec *rvec,
			   unsigned long riovcnt, unsigned long, int vm_write)
{
	struct page *pp_stack[PVM_MAX_PP_ARRAY_COUNT];
	struct page **process_pages = pp_stack;
	size_t total_len = iov_iter_count(iter);
	ssize_t rc = 0;
	unsigned long nr_pages = 0;

	// The largest number of pages a remote segment spans sizes the page array.
	for (unsigned long i = 0; i < riovcnt; i++) {
		unsigned long len = rvec[i].iov_len;
		if (len > 0) {
			unsigned long base = (unsigned long)rvec[i].iov_base;
			unsigned long nr = (base + len - 1) / PAGE_SIZE - base / PAGE_SIZE + 1;
			nr_pages = max(nr_pages, nr);
		}
	}
	if (nr_pages == 0)
		return 0;
	if (nr_pages > PVM_MAX_PP_ARRAY_COUNT) {
		process_pages = (struct page **)kmalloc(
			min((unsigned long)PVM_MAX_KMALLOC_PAGES, sizeof(struct page *) * nr_pages),
			GFP_KERNEL);
		if (!process_pages)
			return -ENOMEM;
	}

	struct task_struct *task = find_get_task_by_vpid(pid);
	if (!task) {
		rc = -ESRCH;
		goto free_proc_pages;
	}
	{
		struct mm_struct *mm = mm_access(task, PTRACE_MODE_ATTACH_REALCREDS);
		if (IS_ERR_OR_NULL(mm)) {
			rc = IS_ERR(mm) ? PTR_ERR(mm) : -ESRCH;
			// The caller may not trace the target: reported as not permitted.
			if (rc == -EACCES)
				rc = -EPERM;
			goto put_task_struct;
		}
		for (unsigned long i = 0; i < riovcnt && iov_iter_count(iter) && !rc; i++)
			rc = process_vm_rw_single_vec((unsigned long)rvec[i].iov_base,
						      rvec[i].iov_len, iter, process_pages, mm,
						      task, vm_write);
		// Bytes copied win over an error met later.
		total_len -= iov_iter_count(iter);
		if (total_len)
			rc = (ssize_t)total_len;
		mmput(mm);
	}
put_task_struct:
	put_task_struct(task);
free_proc_pages:
	if (process_pages != pp_stack)
		kfree(process_pages);
	return rc;
}

ssize_t process_vm_rw(pid_t pid, const struct iovec *lvec, unsigned long liovcnt,
		      const struct iovec *rvec, unsigned long riovcnt, unsigned long flags,
		      int vm_write)
{
	struct iovec iovstack_l[UIO_FASTIOV];
	struct iovec iovstack_r[UIO_FASTIOV];
	struct iovec *iov_l = iovstack_l;
	struct iovec *iov_r;
	struct iov_iter iter;
	int dir = vm_write ? ITER_SOURCE : ITER_DEST;

	if (flags != 0)
		return -EINVAL;
	ssize_t rc = import_iovec(dir, lvec, (unsigned int)liovcnt, UIO_FASTIOV, &iov_l, &iter);
	if (rc < 0)
		return rc;
	if (!iov_iter_count(&iter))
		goto free_iov_l;
	iov_r = iovec_from_user(rvec, riovcnt, UIO_FASTIOV, iovstack_r, in_compat_syscall());
	if (IS_ERR(iov_r)) {
		rc = PTR_ERR(iov_r);
		goto free_iov_l;
	}
	rc = process_vm_rw_core(pid, &iter, iov_r, riovcnt, flags, vm_write);
	if (iov_r != iovstack_r)
		kfree(iov_r);
free_iov_l:
	kfree(iov_l);
	return rc;
}

} // namespace

SYSCALL_DEFINE6(process_vm_readv, pid_t, pid, const struct iovec *, lvec, unsigned long, liovcnt,
		const struct iovec *, rvec, unsigned long, riovcnt, unsigned long, flags)
{
	return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, 0);
}

SYSCALL_DEFINE6(process_vm_writev, pid_t, pid, const struct iovec *, lvec, unsigned long, liovcnt,
		const struct iovec *, rvec, unsigned long, riovcnt, unsigned long, flags)
{
	return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, 1);
}
