// Faults on mappings of page-cache files. A fault finds the folio behind the page in the
// file's cache, reading it (and its neighbours: read-around) when it is not there, and hands
// it locked to the generic fault code; fault-around maps the cached, up-to-date neighbours
// of a faulting page in one pass without sleeping; a write to a shared page dirties its
// folio before the entry becomes writable. A per-file miss counter turns read-around off for
// files whose mapped accesses are random.
#define pr_fmt(fmt) "filemap: " fmt
#include <asm/pgalloc.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/mm.h>
#include <orvex/mm_fault.h>
#include <orvex/mmap_lock.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/readahead.h>
#include <orvex/vmstat.h>
#include "fs/internal.h"
#include "mm/memory_internal.h"

namespace {

// Past this many major faults without a hit, read-around stops; the counter stops at ten
// times as many.
constexpr unsigned int MMAP_LOTSAMISS = 100;
constexpr unsigned int HPAGE_PMD_ORDER = 9;
constexpr unsigned long HPAGE_PMD_NR = 1UL << HPAGE_PMD_ORDER;

unsigned long file_pages(struct inode *inode)
{
	return (unsigned long)((READ_ONCE(inode->i_size) + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

} // namespace

extern "C" void release_fault_lock(struct vm_fault *vmf)
{
	if (vmf->flags & FAULT_FLAG_VMA_LOCK)
		vma_end_read(vmf->vma);
	else
		mmap_read_unlock(vmf->vma->vm_mm);
}

// Before a step that may sleep for I/O: on a first try that may be retried, pin the file
// (the mapping may go once the lock is dropped) and drop the fault's lock. The pinned file,
// or NULL when the lock is kept.
extern "C" struct file *maybe_unlock_mmap_for_io(struct vm_fault *vmf, struct file *fpin)
{
	unsigned int flags = vmf->flags;

	if (fpin)
		return fpin;
	if ((flags & (FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_TRIED)) == FAULT_FLAG_ALLOW_RETRY &&
	    !(flags & FAULT_FLAG_RETRY_NOWAIT)) {
		fpin = get_file(vmf->vma->vm_file);
		release_fault_lock(vmf);
	}
	return fpin;
}

namespace {

// Locks the folio, giving up the fault's lock when it has to wait. False when the fault
// must be retried; the fault lock is then gone unless RETRY_NOWAIT kept it.
bool lock_folio_maybe_drop_mmap(struct vm_fault *vmf, struct folio *folio, struct file **fpin)
{
	if (folio_trylock(folio))
		return true;
	if (vmf->flags & FAULT_FLAG_RETRY_NOWAIT)
		return false;
	*fpin = maybe_unlock_mmap_for_io(vmf, *fpin);
	if (vmf->flags & FAULT_FLAG_KILLABLE) {
		if (__folio_lock_killable(folio)) {
			// Interrupted: a lock still held is dropped here, as a retry would.
			if (!*fpin)
				release_fault_lock(vmf);
			return false;
		}
	} else {
		__folio_lock(folio);
	}
	return true;
}

// Read-around on a major fault; the pinned file when the fault lock was dropped.
struct file *do_sync_mmap_readahead(struct vm_fault *vmf)
{
	struct file *file = vmf->vma->vm_file;
	struct file_ra_state *ra = &file->f_ra;
	struct readahead_control ractl = readahead_control_for(file, file->f_mapping, vmf->pgoff);
	unsigned long vm_flags = vmf->vma->vm_flags;
	struct file *fpin = nullptr;

	// A mapping asked to be huge reads two huge pages' worth (one when random), aligned,
	// readahead enabled or not.
	if (vm_flags & VM_HUGEPAGE) {
		fpin = maybe_unlock_mmap_for_io(vmf, fpin);
		ractl._index &= ~(HPAGE_PMD_NR - 1);
		ra->size = (unsigned int)(vm_flags & VM_RAND_READ ? HPAGE_PMD_NR : 2 * HPAGE_PMD_NR);
		ra->async_size = (unsigned int)HPAGE_PMD_NR;
		page_cache_ra_order(&ractl, ra, HPAGE_PMD_ORDER);
		return fpin;
	}
	if ((vm_flags & VM_RAND_READ) || !ra->ra_pages)
		return fpin;
	if (vm_flags & VM_SEQ_READ) {
		fpin = maybe_unlock_mmap_for_io(vmf, fpin);
		page_cache_sync_ra(&ractl, ra->ra_pages);
		return fpin;
	}
	unsigned int mmap_miss = READ_ONCE(ra->mmap_miss);
	if (mmap_miss < MMAP_LOTSAMISS * 10)
		WRITE_ONCE(ra->mmap_miss, ++mmap_miss);
	if (mmap_miss > MMAP_LOTSAMISS)
		return fpin;

	fpin = maybe_unlock_mmap_for_io(vmf, fpin);
	ra->start = vmf->pgoff > ra->ra_pages / 2 ? vmf->pgoff - ra->ra_pages / 2 : 0;
	ra->size = ra->ra_pages;
	ra->async_size = ra->ra_pages / 4;
	ractl._index = ra->start;
	page_cache_ra_order(&ractl, ra, 0);
	return fpin;
}

// A cache hit: the miss counter goes down, and a readahead marker starts the next window.
struct file *do_async_mmap_readahead(struct vm_fault *vmf, struct folio *folio)
{
	struct file *file = vmf->vma->vm_file;
	struct file_ra_state *ra = &file->f_ra;
	struct file *fpin = nullptr;

	if ((vmf->vma->vm_flags & VM_RAND_READ) || !ra->ra_pages)
		return fpin;
	unsigned int mmap_miss = READ_ONCE(ra->mmap_miss);
	if (mmap_miss)
		WRITE_ONCE(ra->mmap_miss, --mmap_miss);
	if (folio_test_readahead(folio)) {
		struct readahead_control ractl = readahead_control_for(file, file->f_mapping, vmf->pgoff);
		fpin = maybe_unlock_mmap_for_io(vmf, fpin);
		page_cache_async_ra(&ractl, folio, ra->ra_pages);
	}
	return fpin;
}

// In a locked mapping, an entry cleared only for a moment (by a migration or the like)
// must not turn into a major fault: a fault whose entry is filled again meanwhile is done.
vm_fault_t filemap_fault_recheck_pte_none(struct vm_fault *vmf) __no_lock_analysis
{
	if (!(vmf->vma->vm_flags & VM_LOCKED) || !(vmf->flags & FAULT_FLAG_ORIG_PTE_VALID))
		return 0;
	pte_t *ptep = pte_offset_map(vmf->pmd, vmf->address);
	if (!ptep)
		return VM_FAULT_NOPAGE;
	vm_fault_t ret = 0;
	if (!pte_none(ptep_get(ptep))) {
		ret = VM_FAULT_NOPAGE;
	} else {
		ptep = __pte_offset_map_lock(vmf->vma->vm_mm, vmf->pmd, vmf->address, &vmf->ptl);
		if (!ptep)
			return VM_FAULT_NOPAGE;
		if (!pte_none(ptep_get(ptep)))
			ret = VM_FAULT_NOPAGE;
		spin_unlock(vmf->ptl);
	}
	pte_unmap(ptep);
	return ret;
}

} // namespace

extern "C" vm_fault_t filemap_fault(struct vm_fault *vmf)
{
	struct file *file = vmf->vma->vm_file;
	struct file *fpin = nullptr;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	unsigned long index = vmf->pgoff;
	struct folio *folio;
	vm_fault_t ret = 0;
	bool mapping_locked = false;
	int error;

	if (index >= file_pages(inode))
		return VM_FAULT_SIGBUS;

	folio = filemap_get_folio(mapping, index);
	if (!IS_ERR(folio)) {
		if (!(vmf->flags & FAULT_FLAG_TRIED))
			fpin = do_async_mmap_readahead(vmf, folio);
		if (!folio_test_uptodate(folio)) {
			down_read(&mapping->invalidate_lock);
			mapping_locked = true;
		}
	} else {
		ret = filemap_fault_recheck_pte_none(vmf);
		if (ret)
			return ret;
		count_vm_event(PGMAJFAULT);
		ret = VM_FAULT_MAJOR;
		fpin = do_sync_mmap_readahead(vmf);
retry_find:
		// Under the shared lock: no truncation or hole punch meets the new folio.
		if (!mapping_locked) {
			down_read(&mapping->invalidate_lock);
			mapping_locked = true;
		}
		folio = __filemap_get_folio(mapping, index, PCGET_CREAT | PCGET_FOR_MMAP, vmf->gfp_mask);
		if (IS_ERR(folio)) {
			if (fpin)
				goto out_retry;
			up_read(&mapping->invalidate_lock);
			return VM_FAULT_OOM;
		}
	}

	if (!lock_folio_maybe_drop_mmap(vmf, folio, &fpin))
		goto out_retry;

	// Truncated meanwhile: look again.
	if (folio->mapping != mapping) {
		folio_unlock(folio);
		folio_put(folio);
		goto retry_find;
	}

	if (!folio_test_uptodate(folio)) {
		// It was up to date when found and is not any more: find it again with the lock.
		if (!mapping_locked) {
			folio_unlock(folio);
			folio_put(folio);
			goto retry_find;
		}
		// Read once, synchronously.
		fpin = maybe_unlock_mmap_for_io(vmf, fpin);
		error = filemap_read_folio(file, mapping->a_ops->read_folio, folio);
		if (fpin)
			goto out_retry;
		folio_put(folio);
		if (!error || error == AOP_TRUNCATED_PAGE)
			goto retry_find;
		up_read(&mapping->invalidate_lock);
		return VM_FAULT_SIGBUS;
	}

	// The lock was dropped: the mapping must be looked up again.
	if (fpin) {
		folio_unlock(folio);
		goto out_retry;
	}
	if (mapping_locked)
		up_read(&mapping->invalidate_lock);

	// The size again, under the folio lock: a truncation that ran meanwhile is seen.
	if (index >= file_pages(inode)) {
		folio_unlock(folio);
		folio_put(folio);
		return VM_FAULT_SIGBUS;
	}
	vmf->page = folio_page(folio, index - folio->index);
	return ret | VM_FAULT_LOCKED;

out_retry:
	if (!IS_ERR(folio))
		folio_put(folio);
	if (mapping_locked)
		up_read(&mapping->invalidate_lock);
	if (fpin)
		fput(fpin);
	return ret | VM_FAULT_RETRY;
}

namespace {

// The next folio from xas on that fault-around may map: present, up to date, not under
// readahead, locked here without waiting, still in this mapping and inside the file.
struct folio *next_uptodate_folio(struct xa_state *xas, struct address_space *mapping,
				  unsigned long end_pgoff)
{
	for (void *entry = xas_find(xas, end_pgoff); entry; entry = xas_next_entry(xas, end_pgoff)) {
		if (xas_retry(xas, entry) || xa_is_value(entry))
			continue;
		auto *folio = static_cast<struct folio *>(entry);
		if (!folio_try_get(folio))
			continue;
		if (folio_test_locked(folio) || folio != xas_reload(xas))
			goto skip;
		// Mapping a folio with the marker would hide it from the reader that should
		// start the next window.
		if (!folio_test_uptodate(folio) || folio_test_readahead(folio))
			goto skip;
		if (!folio_trylock(folio))
			goto skip;
		if (folio->mapping != mapping || !folio_test_uptodate(folio) ||
		    xas->xa_index >= file_pages(mapping->host))
			goto unlock;
		return folio;
unlock:
		folio_unlock(folio);
skip:
		folio_put(folio);
	}
	return nullptr;
}

// Maps the empty entries among nr pages of folio from page start on at addr (vmf->pte is
// the first one's), in runs. Every page of a folio not in the working set counts as a hit.
vm_fault_t filemap_map_folio_range(struct vm_fault *vmf, struct folio *folio, unsigned long start,
				   unsigned long addr, unsigned int nr_pages, unsigned long *rss,
				   unsigned int *mmap_miss)
{
	vm_fault_t ret = 0;
	struct page *page = folio_page(folio, start);
	pte_t *pte = vmf->pte;
	unsigned int count = 0;

	auto map_run = [&]() {
		if (!count)
			return;
		pte_t *saved = vmf->pte;
		vmf->pte = pte;
		set_pte_range(vmf, folio, page, count, addr);
		vmf->pte = saved;
		*rss += count;
		folio_ref_add(folio, (int)count);
		if (vmf->address - addr < count * PAGE_SIZE)
			ret = VM_FAULT_NOPAGE;
	};

	do {
		if (!folio_test_workingset(folio))
			(*mmap_miss)++;
		// A present entry or a marker is left to the fault path.
		if (pte_none(ptep_get(pte + count))) {
			count++;
			continue;
		}
		map_run();
		count++;
		page += count;
		pte += count;
		addr += count * PAGE_SIZE;
		count = 0;
	} while (--nr_pages > 0);
	map_run();
	return ret;
}

// A huge mapping of a whole folio is not made for files here: a PMD that maps one already
// ends the pass; an empty one gets the preallocated table. True when the pass is over.
bool filemap_map_pmd(struct vm_fault *vmf, struct folio *folio)
{
	struct mm_struct *mm = vmf->vma->vm_mm;

	if (pmd_leaf(*vmf->pmd)) {
		folio_unlock(folio);
		folio_put(folio);
		return true;
	}
	if (pmd_none(*vmf->pmd) && vmf->prealloc_pte)
		pmd_install(mm, vmf->pmd, &vmf->prealloc_pte);
	return false;
}

} // namespace

extern "C" {

vm_fault_t filemap_map_pages(struct vm_fault *vmf, unsigned long start_pgoff,
			     unsigned long end_pgoff) __no_lock_analysis
{
	struct vm_area_struct *vma = vmf->vma;
	struct file *file = vma->vm_file;
	struct address_space *mapping = file->f_mapping;
	unsigned long last_pgoff = start_pgoff;
	XA_STATE(xas, &mapping->i_pages, start_pgoff);
	vm_fault_t ret = 0;
	unsigned long rss = 0;
	unsigned int mmap_miss = 0;

	{
		rcu_read_guard rcu;
		struct folio *folio = next_uptodate_folio(&xas, mapping, end_pgoff);
		if (!folio)
			goto out;
		if (filemap_map_pmd(vmf, folio)) {
			ret = VM_FAULT_NOPAGE;
			goto out;
		}
		unsigned long addr = vma->vm_start + ((start_pgoff - vma->vm_pgoff) << PAGE_SHIFT);
		vmf->pte = __pte_offset_map_lock(vma->vm_mm, vmf->pmd, addr, &vmf->ptl);
		if (!vmf->pte) {
			folio_unlock(folio);
			folio_put(folio);
			goto out;
		}
		unsigned long file_end = file_pages(mapping->host) - 1;
		if (end_pgoff > file_end)
			end_pgoff = file_end;

		int counter = mm_counter_file(folio);
		do {
			// A folio found at start_pgoff may begin before it.
			unsigned long index = max(xas.xa_index, folio->index);
			addr += (index - last_pgoff) << PAGE_SHIFT;
			vmf->pte += index - last_pgoff;
			last_pgoff = index;
			unsigned long end = min(folio_next_index(folio) - 1, end_pgoff);
			ret |= filemap_map_folio_range(vmf, folio, index - folio->index, addr,
						       (unsigned int)(end - index + 1), &rss, &mmap_miss);
			folio_unlock(folio);
			folio_put(folio);
		} while ((folio = next_uptodate_folio(&xas, mapping, end_pgoff)) != nullptr);
		add_mm_counter(vma->vm_mm, counter, (long)rss);
		pte_unmap_unlock(vmf->pte, vmf->ptl);
	}
out:
	unsigned int saved = READ_ONCE(file->f_ra.mmap_miss);
	WRITE_ONCE(file->f_ra.mmap_miss, mmap_miss >= saved ? 0 : saved - mmap_miss);
	return ret;
}

vm_fault_t filemap_page_mkwrite(struct vm_fault *vmf)
{
	struct file *file = vmf->vma->vm_file;
	struct address_space *mapping = file->f_mapping;
	struct super_block *sb = mapping->host->i_sb;
	struct folio *folio = page_folio(vmf->page);
	vm_fault_t ret = VM_FAULT_LOCKED;

	sb_start_pagefault(sb);
	file_update_time(file);
	folio_lock(folio);
	if (folio->mapping != mapping) {
		folio_unlock(folio);
		ret = VM_FAULT_NOPAGE;
	} else {
		// Dirty before the entry becomes writable: a write through it is never lost
		// to a writeback that saw the folio clean.
		folio_mark_dirty(folio);
		folio_wait_stable(folio);
	}
	sb_end_pagefault(sb);
	return ret;
}

constinit const struct vm_operations_struct generic_file_vm_ops = {
	.fault = filemap_fault,
	.map_pages = filemap_map_pages,
	.page_mkwrite = filemap_page_mkwrite,
};

int generic_file_mmap(struct file *file, struct vm_area_struct *vma)
{
	if (!file->f_mapping->a_ops->read_folio)
		return -ENOEXEC;
	if (!(file->f_flags & O_NOATIME))
		touch_atime(&file->f_path);
	vma->vm_ops = &generic_file_vm_ops;
	return 0;
}

int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma)
{
	if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE))
		return -EINVAL;
	return generic_file_mmap(file, vma);
}

// The slow path of locking a folio for a fault. A first attempt that may be retried does
// not sleep holding the fault's lock: it gives the lock up (unless told not to wait at all),
// waits for the unlock and asks for the retry. Later attempts take the lock, killably when
// the fault allows it.
vm_fault_t __folio_lock_or_retry(struct folio *folio, struct vm_fault *vmf)
{
	unsigned int flags = vmf->flags;

	if ((flags & (FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_TRIED)) == FAULT_FLAG_ALLOW_RETRY) {
		if (flags & FAULT_FLAG_RETRY_NOWAIT)
			return VM_FAULT_RETRY;
		release_fault_lock(vmf);
		if (flags & FAULT_FLAG_KILLABLE)
			folio_wait_bit_killable(folio, PG_locked);
		else
			folio_wait_bit(folio, PG_locked);
		return VM_FAULT_RETRY;
	}
	if (flags & FAULT_FLAG_KILLABLE) {
		if (__folio_lock_killable(folio)) {
			release_fault_lock(vmf);
			return VM_FAULT_RETRY;
		}
	} else {
		__folio_lock(folio);
	}
	return 0;
}

} // extern "C"
