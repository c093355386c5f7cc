// A test address space whose mappings are inserted by hand, faults resolved through the
// fault core from kernel code, and the entry behind an address read back.
#pragma once
#include "testing/ktest/ktest.h"
#include "mm/memory_internal.h"
#include <asm/pgalloc.h>
#include <orvex/mmap_lock.h>
#include <orvex/mmu_gather.h>
#include <orvex/rmap.h>
#include <orvex/sched.h>

struct test_mm {
	static constexpr unsigned long BASE = 0x10000000UL;
	struct mm_struct *mm = nullptr;

	bool create()
	{
		mm = mm_alloc();
		return mm != nullptr;
	}

	struct vm_area_struct *add(unsigned long start, unsigned long pages, unsigned long flags,
				   const struct vm_operations_struct *ops = nullptr,
				   unsigned long pgoff = 0)
	{
		struct vm_area_struct *vma = vm_area_alloc(mm);
		if (!vma)
			return nullptr;
		vma->vm_start = start;
		vma->vm_end = start + pages * PAGE_SIZE;
		vma->vm_flags = flags;
		vma->vm_ops = ops;
		vma->vm_pgoff = ops ? pgoff : start >> PAGE_SHIFT;
		vma->vm_page_prot = vm_get_page_prot(flags);
		mmap_write_lock(mm);
		int err = insert_vm_struct(mm, vma);
		mmap_write_unlock(mm);
		if (err) {
			vm_area_free(vma);
			return nullptr;
		}
		return vma;
	}

	vm_fault_t fault(unsigned long addr, unsigned int flags) __no_lock_analysis
	{
		mmap_read_lock(mm);
		struct vm_area_struct *vma = vma_lookup(mm, addr);
		if (!vma) {
			mmap_read_unlock(mm);
			return VM_FAULT_SIGSEGV;
		}
		vm_fault_t ret = handle_mm_fault(vma, addr, flags, nullptr);
		if (!(ret & (VM_FAULT_RETRY | VM_FAULT_COMPLETED)))
			mmap_read_unlock(mm);
		return ret;
	}

	pte_t *pte_ptr(unsigned long addr) const
	{
		pgd_t *pgd = pgd_offset(mm, addr);
		if (!pgd_present(*pgd))
			return nullptr;
		pud_t *pud = pud_offset((p4d_t *)pgd, addr);
		if (!pud_present(*pud))
			return nullptr;
		pmd_t *pmd = pmd_offset(pud, addr);
		if (pmd_none(*pmd))
			return nullptr;
		return pte_offset_kernel(pmd, addr);
	}
	pte_t pte(unsigned long addr) const
	{
		pte_t *p = pte_ptr(addr);
		return p ? ptep_get(p) : __pte(0);
	}
	// The kernel view of the page mapped at addr, or NULL.
	unsigned char *data(unsigned long addr) const
	{
		pte_t e = pte(addr);
		if (!pte_present(e))
			return nullptr;
		return (unsigned char *)__va(pte_pfn(e) << PAGE_SHIFT) + (addr & ~PAGE_MASK);
	}
	long rss(int member) const { return get_mm_counter(mm, member); }

	void destroy()
	{
		if (mm)
			mmput(mm);
		mm = nullptr;
	}
};

constexpr unsigned long VM_ANON_RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned long VM_ANON_RO = VM_READ | VM_MAYREAD | VM_MAYWRITE;
