// mincore: which pages of a range are resident, one byte per page, found by a walk of the
// range's page tables and, for pages no table maps, a look into the file's page cache.
#include "mm/memory_internal.h"
#include <asm/pgalloc.h>
#include <asm/uaccess_64.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/gfp.h>
#include <orvex/mmap_lock.h>
#include <orvex/mnt_idmapping.h>
#include <orvex/pagemap.h>
#include <orvex/pagewalk.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>

extern "C" int inode_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);

namespace {

constexpr int MAY_WRITE = 0x2;

// Whether the page cache holds an up-to-date folio at index. Swap is not built, so the
// page cache is the only place a page not mapped can be found.
unsigned char mincore_page(struct address_space *mapping, unsigned long index)
{
	struct folio *folio = filemap_get_folio(mapping, index);
	if (IS_ERR_OR_NULL(folio))
		return 0;
	unsigned char present = folio_test_uptodate(folio);
	folio_put(folio);
	return present;
}

unsigned long __mincore_unmapped_range(unsigned long addr, unsigned long end,
				       struct vm_area_struct *vma, unsigned char *vec)
{
	unsigned long nr = (end - addr) >> PAGE_SHIFT;
	if (vma->vm_file) {
		unsigned long pgoff = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
		for (unsigned long i = 0; i < nr; i++)
			vec[i] = mincore_page(vma->vm_file->f_mapping, pgoff + i);
	} else {
		memset(vec, 0, nr);
	}
	return nr;
}

int mincore_unmapped_range(unsigned long addr, unsigned long end, int, struct mm_walk *walk)
{
	auto *vec = static_cast<unsigned char *>(walk->private_);
	walk->private_ = vec + __mincore_unmapped_range(addr, end, walk->vma, vec);
	return 0;
}

int mincore_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
	__no_lock_analysis
{
	struct vm_area_struct *vma = walk->vma;
	auto *vec = static_cast<unsigned char *>(walk->private_);
	unsigned long nr = (end - addr) >> PAGE_SHIFT;

	pmd_t val = pmdp_get(pmd);
	if (pmd_leaf(val) || pmd_devmap(val)) {
		memset(vec, 1, nr);
		goto out;
	}
	{
		spinlock_t *ptl;
		pte_t *ptep = __pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
		if (!ptep) {
			walk->action = ACTION_AGAIN;
			return 0;
		}
		for (; addr != end; ptep++, addr += PAGE_SIZE) {
			pte_t pte = ptep_get(ptep);
			if (pte_none(pte))
				__mincore_unmapped_range(addr, addr + PAGE_SIZE, vma, vec);
			else
				// Present and PROT_NONE pages are resident, and so is a page under
				// migration; swap entries do not occur without swap.
				*vec = 1;
			vec++;
		}
		pte_unmap_unlock(ptep - 1, ptl);
		vec -= nr;
	}
out:
	walk->private_ = vec + nr;
	walk->action = ACTION_CONTINUE;
	cond_resched();
	return 0;
}

constexpr struct mm_walk_ops mincore_walk_ops = {
	.pgd_entry = nullptr,
	.p4d_entry = nullptr,
	.pud_entry = nullptr,
	.pmd_entry = mincore_pte_range,
	.pte_entry = nullptr,
	.pte_hole = mincore_unmapped_range,
	.hugetlb_entry = nullptr,
	.test_walk = nullptr,
	.pre_vma = nullptr,
	.post_vma = nullptr,
	.walk_lock = PGWALK_RDLOCK,
};

// Residency of other users' files is not told: only to those who own the file or may
// write it.
bool can_do_mincore(struct vm_area_struct *vma)
{
	if (vma_is_anonymous(vma))
		return true;
	if (!vma->vm_file)
		return false;
	struct inode *inode = file_inode(vma->vm_file);
	return inode_owner_or_capable(&nop_mnt_idmap, inode) ||
	       inode_permission(&nop_mnt_idmap, inode, MAY_WRITE) == 0;
}

// Fills at most pages bytes for the VMA at addr: the number filled, or a negative errno.
long do_mincore(unsigned long addr, unsigned long pages, unsigned char *vec)
{
	struct vm_area_struct *vma = vma_lookup(get_current()->mm, addr);
	if (!vma)
		return -ENOMEM;
	unsigned long end = min(vma->vm_end, addr + (pages << PAGE_SHIFT));
	unsigned long nr = (end - addr + PAGE_SIZE - 1) >> PAGE_SHIFT;
	if (!can_do_mincore(vma)) {
		memset(vec, 1, nr);
		return (long)nr;
	}
	int err = walk_page_range(vma->vm_mm, addr, end, &mincore_walk_ops, vec);
	if (err < 0)
		return err;
	return (long)nr;
}

} // namespace

SYSCALL_DEFINE3(mincore, unsigned long, start, size_t, len, unsigned char *, vec)
	__no_lock_analysis
{
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (!valid_user_range(start, len))
		return -ENOMEM;
	unsigned long pages = len >> PAGE_SHIFT;
	pages += (len & ~PAGE_MASK) != 0;
	unsigned long uvec = (unsigned long)vec;
	if (!valid_user_range(uvec, pages))
		return -EFAULT;

	auto *tmp = (unsigned char *)__get_free_page(GFP_USER);
	if (!tmp)
		return -EAGAIN;
	struct mm_struct *mm = get_current()->mm;
	long retval = 0;
	while (pages) {
		mmap_read_lock(mm);
		retval = do_mincore(start, min(pages, PAGE_SIZE), tmp);
		mmap_read_unlock(mm);
		if (retval <= 0)
			break;
		if (copy_to_user(user_ptr<void>(uvec), tmp, (unsigned long)retval)) {
			retval = -EFAULT;
			break;
		}
		pages -= (unsigned long)retval;
		uvec += (unsigned long)retval;
		start += (unsigned long)retval << PAGE_SHIFT;
		retval = 0;
	}
	free_page((unsigned long)tmp);
	return retval;
}
