// Access to another address space on behalf of the kernel: copies to and from the pages of
// a process that debuggers and the process files use, the access operation of raw frame
// mappings, and the locked lookup of the frame behind such a mapping.
#define pr_fmt(fmt) "memory: " fmt
#include "mm/memory_internal.h"
#include <asm/io.h>
#include <asm/pgalloc.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/mm_remote.h>
#include <orvex/mman.h>
#include <orvex/mmap_lock.h>
#include <orvex/pagemap.h>
#include <orvex/sched.h>
#include <orvex/string.h>

namespace {

// Marks a page written through a kernel mapping dirty, with its folio locked.
void set_page_dirty_lock(struct page *page)
{
	struct folio *folio = page_folio(page);
	folio_lock(folio);
	folio_mark_dirty(folio);
	folio_unlock(folio);
}

void fill_pfnmap_args(struct follow_pfnmap_args *args, unsigned long pfn, pgprot_t prot,
		      bool writable, bool special, spinlock_t *lock, pte_t *ptep)
{
	args->pfn = pfn;
	args->pgprot = prot;
	args->writable = writable;
	args->special = special;
	args->lock = lock;
	args->ptep = ptep;
}

} // namespace

extern "C" {

int follow_pfnmap_start(struct follow_pfnmap_args *args) __no_lock_analysis
{
	struct vm_area_struct *vma = args->vma;
	unsigned long address = args->address;
	struct mm_struct *mm = vma->vm_mm;

	if (address < vma->vm_start || address >= vma->vm_end)
		return -EINVAL;
	if (!(vma->vm_flags & (VM_IO | VM_PFNMAP)))
		return -EINVAL;
retry:
	pgd_t *pgdp = pgd_offset(mm, address);
	p4d_t *p4dp = (p4d_t *)pgdp;
	if (p4d_none(*p4dp) || p4d_bad(*p4dp))
		return -EINVAL;
	pud_t *pudp = pud_offset(p4dp, address);
	pud_t pud = __pud(READ_ONCE(pudp->pud));
	if (pud_none(pud))
		return -EINVAL;
	if (pud_leaf(pud)) {
		spinlock_t *lock = &mm->page_table_lock;
		spin_lock(lock);
		pud = __pud(READ_ONCE(pudp->pud));
		if (!pud_leaf(pud)) {
			spin_unlock(lock);
			goto retry;
		}
		fill_pfnmap_args(args, pud_pfn(pud) + ((address & ~PUD_MASK) >> PAGE_SHIFT),
				 pud_pgprot(pud), pud_write(pud), false, lock, nullptr);
		return 0;
	}
	pmd_t *pmdp = pmd_offset(pudp, address);
	pmd_t pmd = pmdp_get(pmdp);
	if (pmd_leaf(pmd)) {
		spinlock_t *lock = pmd_lockptr(mm, pmdp);
		spin_lock(lock);
		pmd = pmdp_get(pmdp);
		if (!pmd_leaf(pmd)) {
			spin_unlock(lock);
			goto retry;
		}
		fill_pfnmap_args(args, pmd_pfn(pmd) + ((address & ~PMD_MASK) >> PAGE_SHIFT),
				 pmd_pgprot(pmd), pmd_write(pmd), false, lock, nullptr);
		return 0;
	}
	spinlock_t *ptl;
	pte_t *ptep = __pte_offset_map_lock(mm, pmdp, address, &ptl);
	if (!ptep)
		return -EINVAL;
	pte_t pte = ptep_get(ptep);
	if (!pte_present(pte)) {
		pte_unmap_unlock(ptep, ptl);
		return -EINVAL;
	}
	fill_pfnmap_args(args, pte_pfn(pte), pte_pgprot(pte), pte_write(pte), pte_special(pte), ptl,
			 ptep);
	return 0;
}

void follow_pfnmap_end(struct follow_pfnmap_args *args) __no_lock_analysis
{
	if (args->lock)
		spin_unlock(args->lock);
	args->lock = nullptr;
	args->ptep = nullptr;
}

int generic_access_phys(struct vm_area_struct *vma, unsigned long addr, void *buf, int len,
			int write)
{
	unsigned long offset = addr & (PAGE_SIZE - 1);
	struct follow_pfnmap_args args = {};
	args.vma = vma;
	args.address = addr;

	for (;;) {
		if (follow_pfnmap_start(&args))
			return -EINVAL;
		pgprot_t prot = args.pgprot;
		resource_size_t phys = (resource_size_t)args.pfn << PAGE_SHIFT;
		bool writable = args.writable;
		follow_pfnmap_end(&args);

		if ((write & FOLL_WRITE) && !writable)
			return -EINVAL;
		void __iomem *maddr =
			ioremap_prot(phys, PAGE_ALIGN(offset + (unsigned long)len), pgprot_val(prot));
		if (!maddr)
			return -ENOMEM;
		if (follow_pfnmap_start(&args)) {
			iounmap(maddr);
			return -EINVAL;
		}
		// The entry changed while the mapping was made: start again with the new one.
		if (pgprot_val(prot) != pgprot_val(args.pgprot) ||
		    phys != ((resource_size_t)args.pfn << PAGE_SHIFT) || writable != args.writable) {
			follow_pfnmap_end(&args);
			iounmap(maddr);
			continue;
		}
		if (write)
			memcpy_toio((char __iomem *)maddr + offset, buf, (size_t)len);
		else
			memcpy_fromio(buf, (const char __iomem *)maddr + offset, (size_t)len);
		follow_pfnmap_end(&args);
		iounmap(maddr);
		return len;
	}
}

int __access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len,
		       unsigned int gup_flags) __no_lock_analysis
{
	bool write = gup_flags & FOLL_WRITE;
	void *old_buf = buf;

	if (mmap_read_lock_killable(mm))
		return 0;
	// A stack that grows down to addr is expanded first, as a fault there would.
	if (!vma_lookup(mm, addr) && !expand_stack(mm, addr))
		return 0;

	while (len) {
		struct page *page = nullptr;
		long ret = 0;
		if (WARN_ON_ONCE(gup_flags & FOLL_NOWAIT))
			ret = -EINVAL;
		else
			ret = get_user_pages_remote(mm, addr, 1, gup_flags, &page, nullptr);
		struct vm_area_struct *vma = vma_lookup(mm, addr);
		if (ret > 0)
			WARN_ON_ONCE(!vma);
		int bytes;
		if (ret <= 0) {
			if (!vma) {
				vma = expand_stack(mm, addr);
				if (vma)
					continue; // the stack reaches addr now: try again
				return (int)((char *)buf - (char *)old_buf); // the lock is gone
			}
			bytes = 0;
			if (vma->vm_ops && vma->vm_ops->access)
				bytes = vma->vm_ops->access(vma, addr, buf, len, write);
			if (bytes <= 0)
				break;
		} else {
			unsigned long offset = addr & (PAGE_SIZE - 1);
			bytes = len;
			if ((unsigned long)bytes > PAGE_SIZE - offset)
				bytes = (int)(PAGE_SIZE - offset);
			char *kaddr = (char *)page_address(page);
			if (write) {
				memcpy(kaddr + offset, buf, (size_t)bytes);
				set_page_dirty_lock(page);
			} else {
				memcpy(buf, kaddr + offset, (size_t)bytes);
			}
			folio_put(page_folio(page));
		}
		len -= bytes;
		buf = (char *)buf + bytes;
		addr += (unsigned long)bytes;
	}
	mmap_read_unlock(mm);
	return (int)((char *)buf - (char *)old_buf);
}

int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len,
		     unsigned int gup_flags)
{
	return __access_remote_vm(mm, addr, buf, len, gup_flags);
}

int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len,
		      unsigned int gup_flags)
{
	struct mm_struct *mm = get_task_mm(tsk);
	if (!mm)
		return 0;
	int ret = __access_remote_vm(mm, addr, buf, len, gup_flags);
	mmput(mm);
	return ret;
}

} // extern "C"
