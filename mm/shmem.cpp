// tmpfs file data: the folio behind each index of a file (found, or allocated and charged to
// the mount's block limit), and the file operations on top: faults, read, write, splice,
// seek, mmap, preallocation and hole punching, and the removal of byte ranges. Data lives only
// in the page cache; huge folios stay off (every lookup uses order 0) and nothing goes to
// swap.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/memcontrol.h>
#include <orvex/mm.h>
#include <orvex/mman.h>
#include <orvex/mmu_gather.h>
#include <orvex/pagemap.h>
#include <orvex/pipe_fs_i.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/security.h>
#include <orvex/shrinker.h>
#include <orvex/splice.h>
#include <orvex/swap.h>
#include <orvex/uio.h>
#include <orvex/wait.h>
#include "fs/attr.h"
#include "fs/internal.h"
#include "mm/memory_internal.h"
#include "mm/shmem_internal.h"

namespace {

constexpr int FALLOC_FL_KEEP_SIZE = 0x1;
constexpr int FALLOC_FL_PUNCH_HOLE = 0x2;
constexpr unsigned int F_SEAL_GROW = 0x4;
constexpr unsigned int F_SEAL_WRITE = 0x8;
constexpr unsigned int F_SEAL_FUTURE_WRITE = 0x10;

// A running fallocate, published in i_private.
struct shmem_falloc {
	wait_queue_head_t *waitq; // hole punching only
	unsigned long start;	  // first page
	unsigned long next;	  // the next page to allocate, or the end of the punch
	unsigned long nr_falloced;
	unsigned long nr_unswapped;
};

inline void shmem_file_accessed(struct file *file)
{
	if (!(file->f_flags & O_NOATIME))
		touch_atime(&file->f_path);
}

} // namespace

extern "C" {

bool shmem_mapping(struct address_space *mapping)
{
	return mapping && mapping->a_ops == &shmem_aops;
}

bool vma_is_anon_shmem(const struct vm_area_struct *vma) { return vma->vm_ops == &shmem_anon_vm_ops; }

bool vma_is_shmem(const struct vm_area_struct *vma)
{
	return vma_is_anon_shmem(vma) || vma->vm_ops == &shmem_vm_ops;
}

// ---- Block accounting ----

int shmem_inode_acct_blocks(struct inode *inode, long pages)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);

	if ((info->flags & VM_NORESERVE) && security_vm_enough_memory_mm(get_current()->mm, pages))
		return -ENOSPC;
	if (sbinfo->max_blocks &&
	    !percpu_counter_limited_add(&sbinfo->used_blocks, (s64)sbinfo->max_blocks, pages)) {
		if (info->flags & VM_NORESERVE)
			vm_unacct_memory(pages);
		return -ENOSPC;
	}
	// Disk quotas are not part of this system: nothing more to charge.
	return 0;
}

void shmem_inode_unacct_blocks(struct inode *inode, long pages)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);

	if (sbinfo->max_blocks)
		percpu_counter_sub(&sbinfo->used_blocks, pages);
	if (info->flags & VM_NORESERVE)
		vm_unacct_memory(pages);
}

// Pages that left the page cache (truncation) are uncharged here, lazily.
void shmem_recalc_inode(struct inode *inode, long alloced, long swapped)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	long freed;

	spin_lock(&info->lock);
	info->alloced += (unsigned long)alloced;
	info->swapped += (unsigned long)swapped;
	freed = (long)(info->alloced - info->swapped - READ_ONCE(inode->i_mapping->nrpages));
	if (swapped > 0)
		freed += swapped;
	if (freed > 0)
		info->alloced -= (unsigned long)freed;
	inode->i_blocks = (u64)info->alloced << (PAGE_SHIFT - 9);
	spin_unlock(&info->lock);
	if (freed > 0)
		shmem_inode_unacct_blocks(inode, freed);
}

// ---- Finding and making folios ----

static int shmem_add_to_page_cache(struct folio *folio, struct address_space *mapping,
				   unsigned long index, gfp_t gfp)
{
	int error = __filemap_add_folio(mapping, folio, index, gfp, nullptr);

	if (error)
		return error;
	lruvec_stat_mod_folio(folio, NR_SHMEM, folio_nr_pages(folio));
	return 0;
}

// Huge folios stay off until the huge-page policy is on: every lookup uses single pages.
static unsigned long shmem_allowable_huge_orders(struct inode *, struct vm_area_struct *,
						 unsigned long, loff_t, bool)
{
	return 0;
}

static struct folio *shmem_alloc_and_add_folio(gfp_t gfp, struct inode *inode,
					       unsigned long index)
{
	struct address_space *mapping = inode->i_mapping;
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct folio *folio = filemap_alloc_folio(gfp, 0);
	long pages = 1;
	int error;

	if (!folio)
		return (struct folio *)ERR_PTR(-ENOMEM);
	__folio_set_locked(folio);
	__folio_set_swapbacked(folio);

	error = shmem_add_to_page_cache(folio, mapping, index, gfp);
	if (error)
		goto unlock;
	error = shmem_inode_acct_blocks(inode, pages);
	if (error) {
		// Pages truncated meanwhile may not have been given back yet: do it now and try
		// once more.
		spin_lock(&info->lock);
		long freed = pages + (long)info->alloced - (long)info->swapped -
			     (long)READ_ONCE(mapping->nrpages);
		if (freed > 0)
			info->alloced -= (unsigned long)freed;
		spin_unlock(&info->lock);
		if (freed > 0)
			shmem_inode_unacct_blocks(inode, freed);
		error = shmem_inode_acct_blocks(inode, pages);
		if (error) {
			filemap_remove_folio(folio);
			goto unlock;
		}
	}
	shmem_recalc_inode(inode, pages, 0);
	folio_add_lru(folio);
	return folio;

unlock:
	folio_unlock(folio);
	folio_put(folio);
	return (struct folio *)ERR_PTR(error);
}

int shmem_get_folio_gfp(struct inode *inode, unsigned long index, loff_t write_end,
			struct folio **foliop, enum sgp_type sgp, gfp_t gfp, struct vm_fault *vmf,
			vm_fault_t *)
{
	struct vm_area_struct *vma = vmf ? vmf->vma : nullptr;
	struct address_space *mapping = inode->i_mapping;
	struct folio *folio;
	bool alloced = false;
	int error;

	if (WARN_ON_ONCE(!shmem_mapping(mapping)))
		return -EINVAL;
	if (index > SHMEM_MAX_INDEX)
		return -EFBIG;
repeat:
	if (sgp <= SGP_CACHE &&
	    ((loff_t)index << PAGE_SHIFT) >= READ_ONCE(inode->i_size))
		return -EINVAL;

	folio = (struct folio *)filemap_get_entry(mapping, index);
	if (folio && xa_is_value(folio))
		// No swap: value entries never appear in a tmpfs cache.
		folio = nullptr;
	if (folio) {
		folio_lock(folio);
		if (unlikely(folio->mapping != mapping)) {
			folio_unlock(folio);
			folio_put(folio);
			goto repeat;
		}
		if (sgp == SGP_WRITE)
			folio_mark_accessed(folio);
		if (folio_test_uptodate(folio))
			goto out;
		// A folio fallocate preallocated reads as a hole until it is used.
		if (sgp != SGP_READ)
			goto clear;
		folio_unlock(folio);
		folio_put(folio);
	}

	// A hole.
	*foliop = nullptr;
	if (sgp == SGP_READ)
		return 0;
	if (sgp == SGP_NOALLOC)
		return -ENOENT;

	(void)shmem_allowable_huge_orders(inode, vma, index, write_end, false);
	folio = shmem_alloc_and_add_folio(gfp, inode, index);
	if (IS_ERR(folio)) {
		error = (int)PTR_ERR(folio);
		if (error == -EEXIST)
			goto repeat;
		return error;
	}
	alloced = true;
	if (sgp == SGP_WRITE)
		__folio_set_referenced(folio);
	if (sgp == SGP_FALLOC)
		sgp = SGP_WRITE;
clear:
	// Anything but a write fills the folio with zeroes now; a write fills it itself.
	if (sgp != SGP_WRITE && !folio_test_uptodate(folio)) {
		long n = folio_nr_pages(folio);
		for (long i = 0; i < n; i++)
			memset(page_address(folio_page(folio, i)), 0, PAGE_SIZE);
		folio_mark_uptodate(folio);
	}
	// Truncated meanwhile: the index is gone.
	if (sgp <= SGP_CACHE &&
	    ((loff_t)index << PAGE_SHIFT) >= READ_ONCE(inode->i_size)) {
		error = -EINVAL;
		goto unacct;
	}
out:
	*foliop = folio;
	return 0;

unacct:
	if (alloced)
		filemap_remove_folio(folio);
	shmem_recalc_inode(inode, 0, 0);
	folio_unlock(folio);
	folio_put(folio);
	return error;
}

int shmem_get_folio(struct inode *inode, unsigned long index, loff_t write_end,
		    struct folio **foliop, enum sgp_type sgp)
{
	return shmem_get_folio_gfp(inode, index, write_end, foliop, sgp,
				   mapping_gfp_mask(inode->i_mapping), nullptr, nullptr);
}

// A folio for a kernel user of a tmpfs file, read (zeroed) in when absent.
struct folio *shmem_read_folio_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp)
{
	struct folio *folio;
	int error = shmem_get_folio_gfp(mapping->host, index, 0, &folio, SGP_CACHE, gfp, nullptr,
					nullptr);

	if (error)
		return (struct folio *)ERR_PTR(error);
	folio_unlock(folio);
	return folio;
}

// ---- Faults ----

// A fault inside a hole being punched waits for the punch instead of filling the hole again.
static int synchronous_wake_function(wait_queue_entry_t *wait, unsigned int mode, int sync,
				     void *key)
{
	int ret = default_wake_function(wait, mode, sync, key);
	list_del_init(&wait->entry);
	return ret;
}

static vm_fault_t shmem_falloc_wait(struct vm_fault *vmf, struct inode *inode)
{
	vm_fault_t ret = 0;

	spin_lock(&inode->i_lock);
	auto *falloc = (struct shmem_falloc *)inode->i_private;
	if (falloc && falloc->waitq && vmf->pgoff >= falloc->start && vmf->pgoff < falloc->next) {
		wait_queue_head_t *waitq = falloc->waitq;
		wait_queue_entry_t wait;
		init_waitqueue_func_entry(&wait, synchronous_wake_function);
		wait.private_ = get_current();
		// The address-space lock stays held: the fault is not retried here.
		ret = VM_FAULT_NOPAGE;
		add_wait_queue(waitq, &wait);
		set_current_state(TASK_UNINTERRUPTIBLE);
		spin_unlock(&inode->i_lock);
		schedule();
		spin_lock(&inode->i_lock);
		finish_wait(waitq, &wait);
		__set_current_state(TASK_RUNNING);
	}
	spin_unlock(&inode->i_lock);
	return ret;
}

static vm_fault_t shmem_fault(struct vm_fault *vmf)
{
	struct inode *inode = file_inode(vmf->vma->vm_file);
	gfp_t gfp = mapping_gfp_mask(inode->i_mapping);
	struct folio *folio = nullptr;
	vm_fault_t ret = 0;

	if (unlikely(inode->i_private)) {
		ret = shmem_falloc_wait(vmf, inode);
		if (ret)
			return ret;
	}
	WARN_ON_ONCE(vmf->page != nullptr);
	int err = shmem_get_folio_gfp(inode, vmf->pgoff, 0, &folio, SGP_CACHE, gfp, vmf, &ret);
	if (err) {
		if (err == -ENOMEM)
			return VM_FAULT_OOM;
		if (err == -EHWPOISON)
			return VM_FAULT_HWPOISON;
		return VM_FAULT_SIGBUS;
	}
	vmf->page = folio_page(folio, vmf->pgoff - folio->index);
	return ret | VM_FAULT_LOCKED;
}

constinit const struct vm_operations_struct shmem_vm_ops = {
	.fault = shmem_fault,
	.map_pages = filemap_map_pages,
};

constinit const struct vm_operations_struct shmem_anon_vm_ops = {
	.fault = shmem_fault,
	.map_pages = filemap_map_pages,
};

// ---- Read, write, splice, seek, mmap ----

static ssize_t shmem_file_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file_inode(file);
	unsigned long index = (unsigned long)iocb->ki_pos >> PAGE_SHIFT;
	unsigned long offset = (unsigned long)iocb->ki_pos & ~PAGE_MASK;
	ssize_t retval = 0;
	size_t copied = 0;

	for (;;) {
		struct folio *folio = nullptr;
		loff_t i_size = READ_ONCE(inode->i_size);
		unsigned long end_index = (unsigned long)i_size >> PAGE_SHIFT;
		unsigned long nr;

		if (index > end_index)
			break;
		if (index == end_index && offset >= ((unsigned long)i_size & ~PAGE_MASK))
			break;

		int error = shmem_get_folio(inode, index, 0, &folio, SGP_READ);
		if (error) {
			if (error == -EINVAL)
				error = 0;
			retval = error;
			break;
		}
		if (folio)
			folio_unlock(folio);

		// The size may have changed while the folio was looked up.
		i_size = READ_ONCE(inode->i_size);
		end_index = (unsigned long)i_size >> PAGE_SHIFT;
		nr = PAGE_SIZE;
		if (index == end_index) {
			nr = (unsigned long)i_size & ~PAGE_MASK;
			if (nr <= offset) {
				if (folio)
					folio_put(folio);
				break;
			}
		} else if (index > end_index) {
			if (folio)
				folio_put(folio);
			break;
		}
		nr -= offset;

		size_t ret;
		if (folio) {
			if (!offset)
				folio_mark_accessed(folio);
			ret = copy_page_to_iter(folio_page(folio, index - folio->index), offset, nr, to);
			folio_put(folio);
		} else if (user_backed_iter(to)) {
			// Holes read as the shared zero page: a copy is faster than clearing.
			ret = copy_page_to_iter(pfn_to_page(zero_pfn), offset, nr, to);
		} else {
			ret = iov_iter_zero(nr, to);
		}

		copied += ret;
		offset += ret;
		index += offset >> PAGE_SHIFT;
		offset &= ~PAGE_MASK;
		if (!iov_iter_count(to))
			break;
		if (ret < nr) {
			retval = -EFAULT;
			break;
		}
		cond_resched();
	}

	iocb->ki_pos = ((loff_t)index << PAGE_SHIFT) + (loff_t)offset;
	shmem_file_accessed(file);
	return copied ? (ssize_t)copied : retval;
}

static int shmem_write_begin(struct file *, struct address_space *mapping, loff_t pos,
			     unsigned int len, struct folio **foliop, void **)
{
	struct inode *inode = mapping->host;
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct folio *folio;

	if (unlikely(info->seals & (F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_FUTURE_WRITE))) {
		if (info->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE))
			return -EPERM;
		if ((info->seals & F_SEAL_GROW) && pos + len > inode->i_size)
			return -EPERM;
	}
	int ret = shmem_get_folio(inode, (unsigned long)pos >> PAGE_SHIFT, pos + len, &folio,
				  SGP_WRITE);
	if (ret)
		return ret;
	*foliop = folio;
	return 0;
}

static int shmem_write_end(struct file *, struct address_space *mapping, loff_t pos,
			   unsigned int, unsigned int copied, struct folio *folio, void *)
{
	struct inode *inode = mapping->host;

	if (pos + copied > inode->i_size)
		WRITE_ONCE(inode->i_size, pos + copied);
	if (!folio_test_uptodate(folio)) {
		if (copied < folio_size(folio)) {
			size_t from = (size_t)(pos - folio_pos(folio));
			zero_user_segments(&folio->page, 0, (unsigned int)from,
					   (unsigned int)(from + copied), (unsigned int)folio_size(folio));
		}
		folio_mark_uptodate(folio);
	}
	folio_mark_dirty(folio);
	folio_unlock(folio);
	folio_put(folio);
	return (int)copied;
}

static ssize_t shmem_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file->f_mapping->host;
	ssize_t ret;

	inode_lock(inode);
	ret = generic_write_checks(iocb, from);
	if (ret <= 0)
		goto unlock;
	ret = file_remove_privs(file);
	if (ret)
		goto unlock;
	inode_update_time(inode, S_MTIME | S_CTIME | S_VERSION);
	ret = generic_perform_write(iocb, from);
unlock:
	inode_unlock(inode);
	return ret;
}

static int shmem_file_open(struct inode *inode, struct file *file)
{
	// Direct I/O is served through the page cache like any other.
	file->f_mode |= FMODE_CAN_ODIRECT;
	return generic_file_open(inode, file);
}

static void zero_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *) {}

static bool zero_pipe_buf_try_steal(struct pipe_inode_info *, struct pipe_buffer *) { return false; }

static bool zero_pipe_buf_get(struct pipe_inode_info *, struct pipe_buffer *) { return true; }

constinit const struct pipe_buf_operations zero_pipe_buf_ops = {
	.release = zero_pipe_buf_release,
	.try_steal = zero_pipe_buf_try_steal,
	.get = zero_pipe_buf_get,
};

// One buffer of a folio's range, or of the zero page for a hole; the number of bytes put in.
static size_t shmem_splice_to_pipe(struct pipe_inode_info *pipe, struct page *page,
				   unsigned int offset, size_t size, bool zero)
{
	if (pipe_is_full(pipe))
		return 0;
	struct pipe_buffer buf = {};
	buf.page = page;
	buf.offset = offset;
	buf.len = (unsigned int)size;
	buf.ops = zero ? &zero_pipe_buf_ops : &nosteal_pipe_buf_ops;
	if (!zero)
		get_page(page);
	ssize_t n = add_to_pipe(pipe, &buf);
	return n > 0 ? (size_t)n : 0;
}

static ssize_t shmem_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
				      size_t len, unsigned int)
{
	struct inode *inode = file_inode(in);
	struct folio *folio = nullptr;
	size_t total_spliced = 0, used, npages, n, part;
	loff_t isize;
	int error = 0;

	used = pipe_occupancy(pipe->head, pipe->tail);
	npages = pipe->max_usage > used ? pipe->max_usage - used : 0;
	len = min(len, npages * PAGE_SIZE);

	do {
		if (*ppos >= READ_ONCE(inode->i_size))
			break;
		error = shmem_get_folio(inode, (unsigned long)*ppos >> PAGE_SHIFT, 0, &folio, SGP_READ);
		if (error) {
			if (error == -EINVAL)
				error = 0;
			break;
		}
		if (folio)
			folio_unlock(folio);

		isize = READ_ONCE(inode->i_size);
		if (unlikely(*ppos >= isize)) {
			if (folio)
				folio_put(folio);
			break;
		}
		part = min((size_t)(isize - *ppos), len);
		unsigned int offset = (unsigned int)(*ppos & ~(loff_t)PAGE_MASK);
		size_t chunk = min(part, PAGE_SIZE - offset);
		if (folio) {
			folio_mark_accessed(folio);
			struct page *page = folio_page(folio, ((unsigned long)*ppos >> PAGE_SHIFT) -
								      folio->index);
			n = shmem_splice_to_pipe(pipe, page, offset, chunk, false);
			folio_put(folio);
			folio = nullptr;
		} else {
			// A hole: the zero page, counted as spliced even with the pipe full.
			n = chunk;
			shmem_splice_to_pipe(pipe, pfn_to_page(zero_pfn), offset, chunk, true);
		}
		if (!n)
			break;
		len -= n;
		total_spliced += n;
		*ppos += (loff_t)n;
		in->f_ra.prev_pos = *ppos;
		if (pipe_is_full(pipe))
			break;
		cond_resched();
	} while (len);

	shmem_file_accessed(in);
	return total_spliced ? (ssize_t)total_spliced : error;
}

static loff_t shmem_file_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file->f_mapping->host;

	if (whence != SEEK_DATA && whence != SEEK_HOLE)
		return generic_file_llseek_size(file, offset, whence, SHMEM_MAX_BYTES,
						READ_ONCE(inode->i_size));
	if (offset < 0)
		return -ENXIO;
	inode_lock(inode);
	offset = mapping_seek_hole_data(file->f_mapping, offset, inode->i_size, whence);
	if (offset >= 0) {
		if (offset > SHMEM_MAX_BYTES)
			offset = -EINVAL;
		else if (offset != file->f_pos)
			file->f_pos = offset;
	}
	inode_unlock(inode);
	return offset;
}

static int shmem_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct inode *inode = file_inode(file);
	struct shmem_inode_info *info = SHMEM_I(inode);

	if ((info->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) && (vma->vm_flags & VM_SHARED) &&
	    (vma->vm_flags & VM_WRITE))
		return -EPERM;
	shmem_file_accessed(file);
	vma->vm_ops = inode->i_nlink ? &shmem_vm_ops : &shmem_anon_vm_ops;
	return 0;
}

static unsigned long shmem_get_unmapped_area(struct file *file, unsigned long addr,
					     unsigned long len, unsigned long pgoff,
					     unsigned long flags)
{
	// Without huge folios no mapping needs an alignment beyond a page.
	if (len > TASK_SIZE_64)
		return (unsigned long)-ENOMEM;
	return mm_get_unmapped_area(get_current()->mm, file, addr, len, pgoff, flags);
}

// ---- Removing ranges ----

// The folio at index, brought back if it is there at all; NULL for a hole.
static struct folio *shmem_get_partial_folio(struct inode *inode, unsigned long index)
{
	struct folio *folio = filemap_get_folio(inode->i_mapping, index);

	if (!IS_ERR(folio)) {
		folio_lock(folio);
		if (folio->mapping == inode->i_mapping)
			return folio;
		folio_unlock(folio);
		folio_put(folio);
	}
	folio = nullptr;
	shmem_get_folio(inode, index, 0, &folio, SGP_READ);
	return folio;
}

// Removes [lstart, lend] from the file's cache, zeroing the parts of partly covered folios;
// with unfalloc only the preallocated folios that are still not up to date go.
static void shmem_undo_range(struct inode *inode, loff_t lstart, loff_t lend, bool unfalloc)
{
	struct address_space *mapping = inode->i_mapping;
	struct shmem_inode_info *info = SHMEM_I(inode);
	unsigned long start = (unsigned long)(lstart + (loff_t)PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned long end = (unsigned long)(lend + 1) >> PAGE_SHIFT;
	struct folio_batch fbatch;
	unsigned long indices[PAGEVEC_SIZE];
	struct folio *folio;
	bool same_folio;
	unsigned long index;

	if (lend == -1)
		end = ~0UL; // unbounded; lend + 1 wrapped to 0
	if (!unfalloc && info->fallocend > start && info->fallocend <= end)
		info->fallocend = start;

	folio_batch_init(&fbatch);
	index = start;
	while (index < end && find_lock_entries(mapping, &index, end - 1, &fbatch, indices)) {
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
			folio = fbatch.folios[i];
			if (xa_is_value(folio))
				continue;
			if (!unfalloc || !folio_test_uptodate(folio))
				truncate_inode_folio(mapping, folio);
			folio_unlock(folio);
		}
		folio_batch_remove_exceptionals(&fbatch);
		folio_batch_release(&fbatch);
		cond_resched();
	}

	if (unfalloc)
		goto whole_folios;

	same_folio = (lstart >> PAGE_SHIFT) == (lend >> PAGE_SHIFT);
	folio = shmem_get_partial_folio(inode, (unsigned long)lstart >> PAGE_SHIFT);
	if (folio) {
		same_folio = lend < folio_pos(folio) + (loff_t)folio_size(folio);
		folio_mark_dirty(folio);
		if (!truncate_inode_partial_folio(folio, lstart, lend)) {
			start = folio_next_index(folio);
			if (same_folio)
				end = folio->index;
		}
		folio_unlock(folio);
		folio_put(folio);
		folio = nullptr;
	}
	if (!same_folio)
		folio = shmem_get_partial_folio(inode, (unsigned long)lend >> PAGE_SHIFT);
	if (folio) {
		folio_mark_dirty(folio);
		if (!truncate_inode_partial_folio(folio, lstart, lend))
			end = folio->index;
		folio_unlock(folio);
		folio_put(folio);
	}

whole_folios:
	// The second pass must leave nothing behind in the range.
	index = start;
	while (index < end) {
		cond_resched();
		if (!find_get_entries(mapping, &index, end - 1, &fbatch, indices)) {
			// A bounded range (hole punch or undo) is done; a truncation to the end
			// goes round again until a pass finds nothing.
			if (index == start || end != ~0UL)
				break;
			index = start;
			continue;
		}
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
			folio = fbatch.folios[i];
			if (xa_is_value(folio))
				continue;
			folio_lock(folio);
			if (!unfalloc || !folio_test_uptodate(folio)) {
				if (folio->mapping != mapping) {
					// Gone meanwhile: look at this index again.
					folio_unlock(folio);
					index = indices[i];
					break;
				}
				truncate_inode_folio(mapping, folio);
			}
			folio_unlock(folio);
		}
		folio_batch_remove_exceptionals(&fbatch);
		folio_batch_release(&fbatch);
	}

	shmem_recalc_inode(inode, 0, 0);
}

void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend)
{
	shmem_undo_range(inode, lstart, lend, false);
	inode_set_mtime_to_ts(inode, inode_set_ctime_current(inode));
	inode_maybe_inc_iversion(inode, false);
}

static long shmem_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct inode *inode = file_inode(file);
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_falloc shmem_falloc;
	unsigned long start, index, end, undo_fallocend;
	int error;

	if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE))
		return -EOPNOTSUPP;

	inode_lock(inode);

	if (mode & FALLOC_FL_PUNCH_HOLE) {
		struct address_space *mapping = file->f_mapping;
		loff_t unmap_start = (offset + (loff_t)PAGE_SIZE - 1) & (loff_t)PAGE_MASK;
		loff_t unmap_end = ((offset + len) & (loff_t)PAGE_MASK) - 1;
		wait_queue_head_t shmem_falloc_waitq;

		init_waitqueue_head(&shmem_falloc_waitq);

		if (info->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) {
			error = -EPERM;
			goto out;
		}
		shmem_falloc.waitq = &shmem_falloc_waitq;
		shmem_falloc.start = (unsigned long)unmap_start >> PAGE_SHIFT;
		shmem_falloc.next = (unsigned long)(unmap_end + 1) >> PAGE_SHIFT;
		spin_lock(&inode->i_lock);
		inode->i_private = &shmem_falloc;
		spin_unlock(&inode->i_lock);

		if (unmap_end > unmap_start)
			unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
		shmem_truncate_range(inode, offset, offset + len - 1);

		spin_lock(&inode->i_lock);
		inode->i_private = nullptr;
		wake_up_all(&shmem_falloc_waitq);
		WARN_ON_ONCE(!list_empty(&shmem_falloc_waitq.head));
		spin_unlock(&inode->i_lock);
		error = 0;
		goto out;
	}

	error = inode_newsize_ok(inode, offset + len);
	if (error)
		goto out;
	if ((info->seals & F_SEAL_GROW) && offset + len > inode->i_size) {
		error = -EPERM;
		goto out;
	}

	start = (unsigned long)offset >> PAGE_SHIFT;
	end = (unsigned long)(offset + len + (loff_t)PAGE_SIZE - 1) >> PAGE_SHIFT;
	// An impossible request fails before it pushes anything out of memory.
	if (sbinfo->max_blocks && end - start > sbinfo->max_blocks) {
		error = -ENOSPC;
		goto out;
	}

	shmem_falloc.waitq = nullptr;
	shmem_falloc.start = start;
	shmem_falloc.next = start;
	shmem_falloc.nr_falloced = 0;
	shmem_falloc.nr_unswapped = 0;
	spin_lock(&inode->i_lock);
	inode->i_private = &shmem_falloc;
	spin_unlock(&inode->i_lock);

	undo_fallocend = info->fallocend;
	if (info->fallocend < end)
		info->fallocend = end;

	for (index = start; index < end;) {
		struct folio *folio;

		if (fatal_signal_pending(get_current()))
			error = -EINTR;
		else if (shmem_falloc.nr_unswapped > shmem_falloc.nr_falloced)
			error = -ENOMEM;
		else
			error = shmem_get_folio(inode, index, offset + len, &folio, SGP_FALLOC);
		if (error) {
			info->fallocend = undo_fallocend;
			// Remove exactly the folios this call added that are still unused.
			if (index > start)
				shmem_undo_range(inode, (loff_t)start << PAGE_SHIFT,
						 ((loff_t)index << PAGE_SHIFT) - 1, true);
			goto undone;
		}

		index = folio_next_index(folio);
		if (!index)
			index--; // wrapped at the largest index
		if (!folio_test_uptodate(folio))
			shmem_falloc.nr_falloced += index - shmem_falloc.next;
		shmem_falloc.next = index;
		// Dirty, so that reclaim would swap it rather than drop it.
		folio_mark_dirty(folio);
		folio_unlock(folio);
		folio_put(folio);
		cond_resched();
	}

	if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + len > inode->i_size)
		WRITE_ONCE(inode->i_size, offset + len);
undone:
	spin_lock(&inode->i_lock);
	inode->i_private = nullptr;
	spin_unlock(&inode->i_lock);
out:
	if (!error) {
		error = file_remove_privs(file);
		if (!error)
			inode_update_time(inode, S_MTIME | S_CTIME | S_VERSION);
	}
	inode_unlock(inode);
	return error;
}

// ---- The huge-tail shrinker ----

// Large folios are never made here, so nothing ever sticks out past a file's end; the list
// stays empty and the shrinker finds nothing to split.
unsigned long shmem_unused_huge_count(struct super_block *sb, struct shrink_control *)
{
	return READ_ONCE(SHMEM_SB(sb)->shrinklist_len);
}

long shmem_unused_huge_scan(struct super_block *sb, struct shrink_control *)
{
	if (!READ_ONCE(SHMEM_SB(sb)->shrinklist_len))
		return (long)SHRINK_STOP;
	return 0;
}

// ---- Operation tables ----

constinit const struct address_space_operations shmem_aops = {
	.dirty_folio = noop_dirty_folio,
	.write_begin = shmem_write_begin,
	.write_end = shmem_write_end,
};

constinit const struct file_operations shmem_file_operations = [] {
	struct file_operations o = {};
	o.llseek = shmem_file_llseek;
	o.read_iter = shmem_file_read_iter;
	o.write_iter = shmem_file_write_iter;
	o.mmap = shmem_mmap;
	o.open = shmem_file_open;
	o.fsync = noop_fsync;
	o.get_unmapped_area = shmem_get_unmapped_area;
	o.splice_write = iter_file_splice_write;
	o.splice_read = shmem_file_splice_read;
	o.fallocate = shmem_fallocate;
	return o;
}();

} // extern "C"
