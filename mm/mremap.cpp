// Resizing and moving mappings: mremap shrinks in place, grows in place into free space, or
// moves the mapping to a chosen or fixed address. A move carries the page-table entries over
// rather than the data, whole page tables at once where both addresses share the alignment.
#define pr_fmt(fmt) "mremap: " fmt
#include "mm/vma.h"
#include "mm/memory_internal.h"
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/mm.h>
#include <orvex/mman.h>
#include <orvex/mmap_lock.h>
#include <orvex/printk.h>
#include <orvex/rmap.h>
#include <orvex/sched.h>
#include <orvex/security.h>
#include <orvex/syscalls.h>
#include <uapi/mman.h>

namespace {

constexpr unsigned long MREMAP_MAYMOVE = 0x1;
constexpr unsigned long MREMAP_FIXED = 0x2;
constexpr unsigned long MREMAP_DONTUNMAP = 0x4;

// The file mapping's tree lock, then the anonymous root's: no reverse-map walk may see an
// entry half-way between its old and new place.
void take_rmap_locks(struct vm_area_struct *vma) __no_lock_analysis
{
	if (vma->vm_file)
		down_write(&vma->vm_file->f_mapping->i_mmap_rwsem);
	if (vma->anon_vma)
		anon_vma_lock_write(vma->anon_vma);
}

void drop_rmap_locks(struct vm_area_struct *vma) __no_lock_analysis
{
	if (vma->anon_vma)
		anon_vma_unlock_write(vma->anon_vma);
	if (vma->vm_file)
		up_write(&vma->vm_file->f_mapping->i_mmap_rwsem);
}

pmd_t *get_old_pmd(struct mm_struct *mm, unsigned long addr)
{
	pud_t *pud = get_old_pud(mm, addr);
	if (!pud || pud_leaf(*pud))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(pmdp_get(pmd)))
		return nullptr;
	return pmd;
}

pmd_t *alloc_new_pmd(struct mm_struct *mm, unsigned long addr)
{
	pud_t *pud = alloc_new_pud(mm, addr);
	if (!pud)
		return nullptr;
	return pmd_alloc(mm, pud, addr);
}

int move_ptes(struct vm_area_struct *vma, pmd_t *old_pmd, unsigned long old_addr,
	      unsigned long old_end, struct vm_area_struct *new_vma, pmd_t *new_pmd,
	      unsigned long new_addr, bool need_rmap_locks) __no_lock_analysis
{
	struct mm_struct *mm = vma->vm_mm;
	bool flush = false;
	unsigned long len = old_end - old_addr;
	int err = 0;

	if (need_rmap_locks)
		take_rmap_locks(vma);
	spinlock_t *old_ptl, *new_ptl;
	pte_t *old_pte = __pte_offset_map_lock(mm, old_pmd, old_addr, &old_ptl);
	if (!old_pte) {
		err = -EAGAIN;
		goto out;
	}
	{
		pte_t *new_pte = pte_offset_map(new_pmd, new_addr);
		if (!new_pte) {
			pte_unmap_unlock(old_pte, old_ptl);
			err = -EAGAIN;
			goto out;
		}
		new_ptl = pte_lockptr(mm, new_pmd);
		if (new_ptl != old_ptl)
			spin_lock_nested(new_ptl, 1);
		pte_t *op = old_pte, *np = new_pte;
		for (; old_addr < old_end; op++, np++, old_addr += PAGE_SIZE, new_addr += PAGE_SIZE) {
			if (pte_none(ptep_get(op)))
				continue;
			pte_t pte = ptep_get_and_clear(mm, old_addr, op);
			if (pte_present(pte))
				flush = true;
			set_pte(np, pte);
		}
		// Nobody may write through the old entries once the locks go.
		if (flush)
			flush_tlb_mm_range(mm, old_end - len, old_end, PAGE_SHIFT, false);
		if (new_ptl != old_ptl)
			spin_unlock(new_ptl);
		pte_unmap(new_pte);
		pte_unmap_unlock(old_pte, old_ptl);
	}
out:
	if (need_rmap_locks)
		drop_rmap_locks(vma);
	(void)new_vma;
	return err;
}

// Moves a whole page table by moving the one entry that points at it.
bool move_normal_pmd(struct vm_area_struct *vma, unsigned long old_addr, unsigned long new_addr,
		     pmd_t *old_pmd, pmd_t *new_pmd) __no_lock_analysis
{
	struct mm_struct *mm = vma->vm_mm;
	if (WARN_ON_ONCE(!pmd_none(pmdp_get(new_pmd))))
		return false;
	spinlock_t *ptl = pmd_lockptr(mm, old_pmd);
	spin_lock(ptl);
	pmd_t pmd = pmdp_get(old_pmd);
	if (!pmd_present(pmd) || pmd_leaf(pmd)) {
		spin_unlock(ptl);
		return false;
	}
	pmd_clear(old_pmd);
	set_pmd(new_pmd, pmd);
	flush_tlb_mm_range(mm, old_addr, old_addr + PMD_SIZE, PAGE_SHIFT, false);
	spin_unlock(ptl);
	(void)new_addr;
	return true;
}

bool move_normal_pud(struct vm_area_struct *vma, unsigned long old_addr, pud_t *old_pud,
		     pud_t *new_pud) __no_lock_analysis
{
	struct mm_struct *mm = vma->vm_mm;
	if (WARN_ON_ONCE(!pud_none(*new_pud)))
		return false;
	spin_lock(&mm->page_table_lock);
	pud_t pud = *old_pud;
	if (!pud_present(pud) || pud_leaf(pud)) {
		spin_unlock(&mm->page_table_lock);
		return false;
	}
	pud_clear(old_pud);
	set_pud(new_pud, pud);
	flush_tlb_mm_range(mm, old_addr, old_addr + PUD_SIZE, PAGE_SHIFT, false);
	spin_unlock(&mm->page_table_lock);
	return true;
}

unsigned long extent_for(unsigned long old_addr, unsigned long old_end, unsigned long new_addr,
			 unsigned long size)
{
	unsigned long mask = ~(size - 1);
	unsigned long next = (old_addr + size) & mask;
	unsigned long extent = next - old_addr;
	if (extent > old_end - old_addr)
		extent = old_end - old_addr;
	next = (new_addr + size) & mask;
	if (extent > next - new_addr)
		extent = next - new_addr;
	return extent;
}

// Whether addr can be rounded down to a 2 MiB boundary without touching another mapping.
bool can_align_down(struct vm_area_struct *vma, unsigned long addr_to_align,
		    unsigned long mask, bool for_stack)
{
	unsigned long addr_masked = addr_to_align & mask;
	if (!for_stack && vma->vm_start != addr_to_align)
		return false;
	if (for_stack && addr_masked >= vma->vm_start)
		return true;
	return !find_vma_intersection(vma->vm_mm, addr_masked, vma->vm_start);
}

} // namespace

extern "C" {

pud_t *get_old_pud(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	if (pgd_none(*pgd) || !pgd_present(*pgd))
		return nullptr;
	pud_t *pud = pud_offset((p4d_t *)pgd, addr);
	if (pud_none(*pud))
		return nullptr;
	if (pud_bad(*pud) && !pud_leaf(*pud)) {
		pr_err("bad pud %016lx at %lx\n", (unsigned long)pud_val(*pud), addr);
		pud_clear(pud);
		return nullptr;
	}
	return pud;
}

pud_t *alloc_new_pud(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	return pud_alloc(mm, (p4d_t *)pgd, addr);
}

unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr,
			       struct vm_area_struct *new_vma, unsigned long new_addr,
			       unsigned long len, bool need_rmap_locks, bool for_stack)
{
	if (!len)
		return 0;
	unsigned long old_end = old_addr + len;
	// What is moved counts from the caller's address, even when the walk starts lower.
	unsigned long start = old_addr;
	// Huge-page pools are never set up, so no such mapping exists.
	if (WARN_ON_ONCE(vma->vm_flags & VM_HUGETLB))
		return 0;

	// Rounded down to 2 MiB alike, whole page tables can move.
	if (len >= PMD_SIZE - (old_addr & ~PMD_MASK) && (old_addr & ~PMD_MASK) &&
	    (old_addr & ~PMD_MASK) == (new_addr & ~PMD_MASK) &&
	    can_align_down(vma, old_addr, PMD_MASK, for_stack) &&
	    can_align_down(new_vma, new_addr, PMD_MASK, for_stack)) {
		unsigned long shift = old_addr & ~PMD_MASK;
		old_addr -= shift;
		new_addr -= shift;
	}

	while (old_addr < old_end) {
		cond_resched();
		unsigned long extent = extent_for(old_addr, old_end, new_addr, PUD_SIZE);
		pud_t *old_pud = get_old_pud(vma->vm_mm, old_addr);
		if (!old_pud) {
			old_addr += extent;
			new_addr += extent;
			continue;
		}
		pud_t *new_pud = alloc_new_pud(vma->vm_mm, new_addr);
		if (!new_pud)
			break;
		if (extent == PUD_SIZE && !pud_leaf(*old_pud)) {
			take_rmap_locks(vma);
			bool moved = move_normal_pud(vma, old_addr, old_pud, new_pud);
			drop_rmap_locks(vma);
			if (moved) {
				old_addr += extent;
				new_addr += extent;
				continue;
			}
		}
		extent = extent_for(old_addr, old_end, new_addr, PMD_SIZE);
		pmd_t *old_pmd = get_old_pmd(vma->vm_mm, old_addr);
		if (!old_pmd) {
			old_addr += extent;
			new_addr += extent;
			continue;
		}
		pmd_t *new_pmd = alloc_new_pmd(vma->vm_mm, new_addr);
		if (!new_pmd)
			break;
		if (extent == PMD_SIZE) {
			take_rmap_locks(vma);
			bool moved = move_normal_pmd(vma, old_addr, new_addr, old_pmd, new_pmd);
			drop_rmap_locks(vma);
			if (moved) {
				old_addr += extent;
				new_addr += extent;
				continue;
			}
		}
		if (pmd_none(pmdp_get(old_pmd))) {
			old_addr += extent;
			new_addr += extent;
			continue;
		}
		if (pte_alloc(new_vma->vm_mm, new_pmd))
			break;
		if (move_ptes(vma, old_pmd, old_addr, old_addr + extent, new_vma, new_pmd, new_addr,
			      need_rmap_locks) < 0)
			continue; // the table changed under us: look again
		old_addr += extent;
		new_addr += extent;
	}
	return old_addr > start ? old_addr - start : 0;
}

} // extern "C"

namespace {

struct vm_area_struct *vma_to_resize(unsigned long addr, unsigned long old_len,
				     unsigned long new_len, unsigned long flags)
{
	struct mm_struct *mm = get_current()->mm;
	struct vm_area_struct *vma = vma_lookup(mm, addr);
	if (!vma)
		return (struct vm_area_struct *)ERR_PTR(-EFAULT);
	// A length of 0 asks for a second mapping of the same pages: only a shared one has
	// pages to share.
	if (!old_len && !(vma->vm_flags & (VM_SHARED | VM_MAYSHARE))) {
		struct task_struct *tsk = get_current();
		pr_warn_once("%s (%d): attempted to duplicate a private mapping with mremap.  This is not supported.\n",
			     tsk->comm, tsk->pid);
		return (struct vm_area_struct *)ERR_PTR(-EINVAL);
	}
	if ((flags & MREMAP_DONTUNMAP) && (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP)))
		return (struct vm_area_struct *)ERR_PTR(-EINVAL);
	if (old_len > vma->vm_end - addr)
		return (struct vm_area_struct *)ERR_PTR(-EFAULT);
	if (new_len == old_len)
		return vma;
	unsigned long pgoff = (addr - vma->vm_start) >> PAGE_SHIFT;
	pgoff += vma->vm_pgoff;
	if (pgoff + (new_len >> PAGE_SHIFT) < pgoff)
		return (struct vm_area_struct *)ERR_PTR(-EINVAL);
	if (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP))
		return (struct vm_area_struct *)ERR_PTR(-EFAULT);
	if (!mlock_future_ok(mm, vma->vm_flags, new_len - old_len))
		return (struct vm_area_struct *)ERR_PTR(-EAGAIN);
	if (!may_expand_vm(mm, vma->vm_flags, (new_len - old_len) >> PAGE_SHIFT))
		return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
	return vma;
}

unsigned long move_vma(struct vm_area_struct *vma, unsigned long old_addr, unsigned long old_len,
		       unsigned long new_len, unsigned long new_addr, bool *locked,
		       unsigned long flags)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long vm_flags = vma->vm_flags;
	unsigned long to_account = (flags & MREMAP_DONTUNMAP) ? new_len : new_len - old_len;
	bool need_rmap_locks;
	int err = 0;

	if (mm->map_count >= sysctl_max_map_count - 3)
		return (unsigned long)-ENOMEM;
	if (vma->vm_ops && vma->vm_ops->may_split) {
		if (vma->vm_start != old_addr)
			err = vma->vm_ops->may_split(vma, old_addr);
		if (!err && vma->vm_end != old_addr + old_len)
			err = vma->vm_ops->may_split(vma, old_addr + old_len);
		if (err)
			return (unsigned long)(long)err;
	}
	if ((vm_flags & VM_ACCOUNT) &&
	    security_vm_enough_memory_mm(mm, (long)(to_account >> PAGE_SHIFT)))
		return (unsigned long)-ENOMEM;

	vma_start_write(vma);
	unsigned long new_pgoff = vma->vm_pgoff + ((old_addr - vma->vm_start) >> PAGE_SHIFT);
	struct vm_area_struct *new_vma = copy_vma(&vma, new_addr, new_len, new_pgoff,
						  &need_rmap_locks);
	if (!new_vma) {
		if (vm_flags & VM_ACCOUNT)
			vm_unacct_memory((long)(to_account >> PAGE_SHIFT));
		return (unsigned long)-ENOMEM;
	}
	unsigned long moved = move_page_tables(vma, old_addr, new_vma, new_addr, old_len,
					       need_rmap_locks, false);
	if (moved < old_len)
		err = -ENOMEM;
	else if (vma->vm_ops && vma->vm_ops->mremap)
		err = vma->vm_ops->mremap(new_vma);
	if (err) {
		// Back where they were; the new range is the one to go.
		move_page_tables(new_vma, new_addr, vma, old_addr, moved, true, false);
		vma = new_vma;
		old_len = new_len;
		old_addr = new_addr;
		new_addr = (unsigned long)(long)err;
	}

	bool account_start = false, account_end = false;
	if ((vm_flags & VM_ACCOUNT) && !(flags & MREMAP_DONTUNMAP)) {
		// The charge now belongs to the new mapping: the unmap must not give it back.
		vma_start_write(vma);
		WRITE_ONCE(vma->vm_flags, vma->vm_flags & ~VM_ACCOUNT);
		account_start = vma->vm_start < old_addr;
		account_end = vma->vm_end > old_addr + old_len;
	}
	unsigned long hiwater_vm = mm->hiwater_vm;
	vm_stat_account(mm, vma->vm_flags, (long)(new_len >> PAGE_SHIFT));

	if ((flags & MREMAP_DONTUNMAP) && !err) {
		vma_start_write(vma);
		WRITE_ONCE(vma->vm_flags, vma->vm_flags & ~VM_LOCKED_MASK);
		if (new_vma != vma && vma->vm_start == old_addr && vma->vm_end == old_addr + old_len)
			unlink_anon_vmas(vma);
		return new_addr;
	}

	VMA_ITERATOR(vmi, mm, old_addr);
	if (do_vmi_munmap(&vmi, mm, old_addr, old_len, nullptr, false) < 0) {
		if ((vm_flags & VM_ACCOUNT) && !(flags & MREMAP_DONTUNMAP))
			vm_unacct_memory(-(long)(old_len >> PAGE_SHIFT)); // charged again
		account_start = account_end = false;
	}
	if (vm_flags & VM_LOCKED) {
		mm->locked_vm += new_len >> PAGE_SHIFT;
		*locked = true;
	}
	mm->hiwater_vm = hiwater_vm;
	// The pieces left on either side of the hole keep their charge.
	if (account_start) {
		struct vm_area_struct *prev = vma_lookup(mm, old_addr - 1);
		if (prev)
			WRITE_ONCE(prev->vm_flags, prev->vm_flags | VM_ACCOUNT);
	}
	if (account_end) {
		struct vm_area_struct *next = vma_lookup(mm, old_addr + old_len);
		if (next)
			WRITE_ONCE(next->vm_flags, next->vm_flags | VM_ACCOUNT);
	}
	return new_addr;
}

unsigned long mremap_to(unsigned long addr, unsigned long old_len, unsigned long new_addr,
			unsigned long new_len, bool *locked, unsigned long flags)
{
	struct mm_struct *mm = get_current()->mm;
	unsigned long task_size = TASK_SIZE_MAX;

	if (new_addr & ~PAGE_MASK)
		return (unsigned long)-EINVAL;
	if (new_len > task_size || new_addr > task_size - new_len)
		return (unsigned long)-EINVAL;
	if (addr + old_len > new_addr && new_addr + new_len > addr)
		return (unsigned long)-EINVAL;
	if (mm->map_count + 2 >= sysctl_max_map_count - 3)
		return (unsigned long)-ENOMEM;
	int ret;
	if (flags & MREMAP_FIXED) {
		ret = do_munmap(mm, new_addr, new_len, nullptr);
		if (ret)
			return (unsigned long)(long)ret;
	}
	if (old_len > new_len) {
		ret = do_munmap(mm, addr + new_len, old_len - new_len, nullptr);
		if (ret)
			return (unsigned long)(long)ret;
		old_len = new_len;
	}
	struct vm_area_struct *vma = vma_to_resize(addr, old_len, new_len, flags);
	if (IS_ERR(vma))
		return (unsigned long)PTR_ERR(vma);
	if ((flags & MREMAP_DONTUNMAP) &&
	    !may_expand_vm(mm, vma->vm_flags, old_len >> PAGE_SHIFT))
		return (unsigned long)-ENOMEM;
	unsigned long map_flags = 0;
	if (flags & MREMAP_FIXED)
		map_flags |= MAP_FIXED;
	if (vma->vm_flags & VM_MAYSHARE)
		map_flags |= MAP_SHARED;
	unsigned long pgoff = vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
	unsigned long r = __get_unmapped_area(vma->vm_file, new_addr, new_len, pgoff, map_flags,
					      vma->vm_flags);
	if (IS_ERR_VALUE(r))
		return r;
	if (!(flags & MREMAP_FIXED))
		new_addr = r;
	return move_vma(vma, addr, old_len, new_len, new_addr, locked, flags);
}

// Room after the mapping for delta more bytes.
bool vma_expandable(struct vm_area_struct *vma, unsigned long delta)
{
	unsigned long end = vma->vm_end + delta;
	if (end < vma->vm_end)
		return false;
	if (find_vma_intersection(vma->vm_mm, vma->vm_end, end))
		return false;
	return !IS_ERR_VALUE(__get_unmapped_area(nullptr, vma->vm_start, end - vma->vm_start, 0,
						 MAP_FIXED, 0));
}

} // namespace

SYSCALL_DEFINE5(mremap, unsigned long, addr, unsigned long, old_len, unsigned long, new_len,
		unsigned long, flags, unsigned long, new_addr) __no_lock_analysis
{
	struct mm_struct *mm = get_current()->mm;
	unsigned long ret = (unsigned long)-EINVAL;
	bool locked = false;

	if (flags & ~(MREMAP_FIXED | MREMAP_MAYMOVE | MREMAP_DONTUNMAP))
		return (long)ret;
	if ((flags & MREMAP_FIXED) && !(flags & MREMAP_MAYMOVE))
		return (long)ret;
	if ((flags & MREMAP_DONTUNMAP) && (!(flags & MREMAP_MAYMOVE) || old_len != new_len))
		return (long)ret;
	if (addr & ~PAGE_MASK)
		return (long)ret;
	old_len = PAGE_ALIGN(old_len);
	new_len = PAGE_ALIGN(new_len);
	if (!new_len)
		return (long)ret;
	if (mmap_write_lock_killable(mm))
		return -EINTR;

	struct vm_area_struct *vma = vma_lookup(mm, addr);
	if (!vma) {
		ret = (unsigned long)-EFAULT;
		goto out;
	}
	if (vma->vm_flags & VM_SEALED) {
		ret = (unsigned long)-EPERM;
		goto out;
	}
	if (flags & (MREMAP_FIXED | MREMAP_DONTUNMAP)) {
		ret = mremap_to(addr, old_len, new_addr, new_len, &locked, flags);
		goto out;
	}
	if (old_len >= new_len) {
		ret = addr;
		if (old_len == new_len)
			goto out;
		VMA_ITERATOR(vmi, mm, addr + new_len);
		int err = do_vmi_munmap(&vmi, mm, addr + new_len, old_len - new_len, nullptr, true);
		if (!err)
			return (long)addr; // the unmap released the lock
		ret = (unsigned long)(long)err;
		goto out;
	}
	vma = vma_to_resize(addr, old_len, new_len, flags);
	if (IS_ERR(vma)) {
		ret = (unsigned long)PTR_ERR(vma);
		goto out;
	}
	if (old_len == vma->vm_end - addr) {
		unsigned long delta = new_len - old_len;
		if (vma_expandable(vma, delta)) {
			long pages = (long)(delta >> PAGE_SHIFT);
			if ((vma->vm_flags & VM_ACCOUNT) && security_vm_enough_memory_mm(mm, pages)) {
				ret = (unsigned long)-ENOMEM;
				goto out;
			}
			VMA_ITERATOR(vmi, mm, vma->vm_end);
			vma = vma_merge_extend(&vmi, vma, delta);
			if (!vma) {
				vm_unacct_memory(pages);
				ret = (unsigned long)-ENOMEM;
				goto out;
			}
			vm_stat_account(mm, vma->vm_flags, pages);
			if (vma->vm_flags & VM_LOCKED) {
				mm->locked_vm += (unsigned long)pages;
				locked = true;
				new_addr = addr;
			}
			ret = addr;
			goto out;
		}
	}
	ret = (unsigned long)-ENOMEM;
	if (flags & MREMAP_MAYMOVE) {
		unsigned long map_flags = (vma->vm_flags & VM_MAYSHARE) ? MAP_SHARED : 0;
		unsigned long pgoff = vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
		new_addr = __get_unmapped_area(vma->vm_file, 0, new_len, pgoff, map_flags,
					       vma->vm_flags);
		if (IS_ERR_VALUE(new_addr)) {
			ret = new_addr;
			goto out;
		}
		ret = move_vma(vma, addr, old_len, new_len, new_addr, &locked, flags);
	}
out:
	if (IS_ERR_VALUE(ret))
		locked = false;
	mmap_write_unlock(mm);
	if (locked && new_len > old_len)
		__mm_populate(ret + old_len, new_len - old_len, 1);
	return (long)ret;
}
