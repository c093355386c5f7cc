// Virtually contiguous memory: the kernel page-table mapping of reserved ranges, the area
// descriptor with its guard page, vmalloc and its family backed by individually allocated
// pages (or 2 MiB granules), vfree with its deferred form, vrealloc, and vmap of pages and
// frames a caller owns.
#define pr_fmt(fmt) "vmalloc: " fmt

#include "internal.h"
#include "vmalloc_internal.h"

#include <orvex/atomic.h>
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/llist.h>
#include <orvex/memblock.h>
#include <orvex/mm.h>
#include <orvex/mmdebug.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <asm/cpufeature.h>
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>

#define caller_addr() ((const void *)__builtin_return_address(0))

extern "C" {

bool vmap_allow_huge = true;
atomic_long_t nr_vmalloc_pages;
unsigned int ioremap_max_page_shift = 63;

static int set_nohugevmalloc(char *)
{
	vmap_allow_huge = false;
	return 0;
}
early_param("nohugevmalloc", set_nohugevmalloc);

static int set_nohugeiomap(char *)
{
	ioremap_max_page_shift = PAGE_SHIFT;
	return 0;
}
early_param("nohugeiomap", set_nohugeiomap);

// The protection of vmalloc memory: present, writable, global, no-execute.
static pgprot_t prot_kernel(void) { return PAGE_KERNEL; }
static pgprot_t pgprot_nx(pgprot_t prot) { return __pgprot(pgprot_val(prot) | _PAGE_NX); }

// ---------------------------------------------------------------------------------------
// Kernel page-table mapping

// The upper table of a top-level entry, allocated when missing; a new table is recorded
// so that the call ends by copying the top-level entries into every address space.
static pud_t *vmap_pud_alloc(p4d_t *p4d, unsigned long addr, pgtbl_mod_mask *mask)
{
	if (unlikely(p4d_none(*p4d))) {
		if (__pud_alloc(&init_mm, p4d, addr))
			return nullptr;
		*mask |= PGTBL_P4D_MODIFIED;
	}
	return pud_offset(p4d, addr);
}

static pmd_t *vmap_pmd_alloc(pud_t *pud, unsigned long addr, pgtbl_mod_mask *mask)
{
	if (unlikely(pud_none(*pud))) {
		if (__pmd_alloc(&init_mm, pud, addr))
			return nullptr;
		*mask |= PGTBL_PUD_MODIFIED;
	}
	return pmd_offset(pud, addr);
}

static pte_t *vmap_pte_alloc(pmd_t *pmd, unsigned long addr, pgtbl_mod_mask *mask)
{
	if (unlikely(pmd_none(*pmd))) {
		if (__pte_alloc_kernel(pmd))
			return nullptr;
		*mask |= PGTBL_PMD_MODIFIED;
	}
	return pte_offset_kernel(pmd, addr);
}

static unsigned long level_end(unsigned long addr, unsigned long end, unsigned long size)
{
	unsigned long boundary = (addr + size) & ~(size - 1);
	return boundary - 1 < end - 1 ? boundary : end;
}

static int vmap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, u64 phys_addr,
			  pgprot_t prot, pgtbl_mod_mask *mask)
{
	unsigned long pfn = phys_addr >> PAGE_SHIFT;
	pte_t *pte = vmap_pte_alloc(pmd, addr, mask);
	if (!pte)
		return -ENOMEM;
	do {
		if (unlikely(!pte_none(ptep_get(pte)))) {
			// The page dump comes with the page-dump code; the reason is logged.
			if (pfn_valid(pfn))
				pr_emerg("page:%p pfn:%#lx remapping already mapped page\n",
					 (void *)pfn_to_page(pfn), pfn);
			BUG();
		}
		set_pte(pte, pfn_pte(pfn, prot));
		pfn++;
	} while (pte++, addr += PAGE_SIZE, addr != end);
	*mask |= PGTBL_PTE_MODIFIED;
	return 0;
}

static int vmap_try_huge_pmd(pmd_t *pmd, unsigned long addr, unsigned long end,
			     phys_addr_t phys_addr, pgprot_t prot, unsigned int max_page_shift)
{
	if (max_page_shift < PMD_SHIFT || end - addr != PMD_SIZE ||
	    !IS_ALIGNED(addr, PMD_SIZE) || !IS_ALIGNED(phys_addr, PMD_SIZE))
		return 0;
	if (pmd_present(*pmd) && !pmd_free_pte_page(pmd, addr))
		return 0;
	return pmd_set_huge(pmd, phys_addr, prot);
}

static int vmap_pmd_range(pud_t *pud, unsigned long addr, unsigned long end,
			  phys_addr_t phys_addr, pgprot_t prot, unsigned int max_page_shift,
			  pgtbl_mod_mask *mask)
{
	pmd_t *pmd = vmap_pmd_alloc(pud, addr, mask);
	if (!pmd)
		return -ENOMEM;
	unsigned long next;
	do {
		next = level_end(addr, end, PMD_SIZE);
		if (vmap_try_huge_pmd(pmd, addr, next, phys_addr, prot, max_page_shift)) {
			*mask |= PGTBL_PMD_MODIFIED;
			continue;
		}
		if (vmap_pte_range(pmd, addr, next, phys_addr, prot, mask))
			return -ENOMEM;
	} while (pmd++, phys_addr += (next - addr), addr = next, addr != end);
	return 0;
}

static int vmap_try_huge_pud(pud_t *pud, unsigned long addr, unsigned long end,
			     phys_addr_t phys_addr, pgprot_t prot, unsigned int max_page_shift)
{
	if (max_page_shift < PUD_SHIFT || !boot_cpu_has(X86_FEATURE_PDPE1GB) ||
	    end - addr != PUD_SIZE || !IS_ALIGNED(addr, PUD_SIZE) ||
	    !IS_ALIGNED(phys_addr, PUD_SIZE))
		return 0;
	if (pud_present(*pud) && !pud_free_pmd_page(pud, addr))
		return 0;
	return pud_set_huge(pud, phys_addr, prot);
}

static int vmap_pud_range(p4d_t *p4d, unsigned long addr, unsigned long end,
			  phys_addr_t phys_addr, pgprot_t prot, unsigned int max_page_shift,
			  pgtbl_mod_mask *mask)
{
	pud_t *pud = vmap_pud_alloc(p4d, addr, mask);
	if (!pud)
		return -ENOMEM;
	unsigned long next;
	do {
		next = level_end(addr, end, PUD_SIZE);
		if (vmap_try_huge_pud(pud, addr, next, phys_addr, prot, max_page_shift)) {
			*mask |= PGTBL_PUD_MODIFIED;
			continue;
		}
		if (vmap_pmd_range(pud, addr, next, phys_addr, prot, max_page_shift, mask))
			return -ENOMEM;
	} while (pud++, phys_addr += (next - addr), addr = next, addr != end);
	return 0;
}

int vmap_range_noflush(unsigned long addr, unsigned long end, phys_addr_t phys_addr,
		       pgprot_t prot, unsigned int max_page_shift)
{
	unsigned long start = addr;
	pgtbl_mod_mask mask = 0;
	int err = 0;

	BUG_ON(addr >= end);
	pgd_t *pgd = pgd_offset_k(addr);
	unsigned long next;
	do {
		next = level_end(addr, end, PGDIR_SIZE);
		err = vmap_pud_range(p4d_offset(pgd, addr), addr, next, phys_addr, prot,
				     max_page_shift, &mask);
		if (err)
			break;
	} while (pgd++, phys_addr += (next - addr), addr = next, addr != end);

	if (mask & PGTBL_P4D_MODIFIED)
		arch_sync_kernel_mappings(start, end);
	return err;
}

int vmap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, pgprot_t prot)
{
	return vmap_range_noflush(addr, end, phys_addr, pgprot_nx(prot), ioremap_max_page_shift);
}

int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr,
		       pgprot_t prot)
{
	struct vm_struct *area = find_vm_area((void *)addr);
	if (!area || !(area->flags & VM_IOREMAP)) {
		WARN_ONCE(1, "vm_area at addr %lx is not marked as VM_IOREMAP\n", addr);
		return -EINVAL;
	}
	if (addr != (unsigned long)area->addr ||
	    (void *)end != (char *)area->addr + get_vm_area_size(area)) {
		WARN_ONCE(1, "ioremap request [%lx,%lx) doesn't match vm_area [%lx, %lx)\n", addr,
			  end, (unsigned long)area->addr,
			  (unsigned long)area->addr + get_vm_area_size(area));
		return -ERANGE;
	}
	return vmap_page_range(addr, end, phys_addr, prot);
}

// Small pages from the array; the index runs across all levels.
static int vmap_pages_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, pgprot_t prot,
				struct page **pages, int *nr, pgtbl_mod_mask *mask)
{
	pte_t *pte = vmap_pte_alloc(pmd, addr, mask);
	if (!pte)
		return -ENOMEM;
	int err = 0;
	do {
		struct page *page = pages[*nr];
		if (WARN_ON(!pte_none(ptep_get(pte))) || WARN_ON(!page) ||
		    WARN_ON(!pfn_valid(page_to_pfn(page)))) {
			err = -ENOMEM;
			break;
		}
		set_pte(pte, pfn_pte(page_to_pfn(page), prot));
		(*nr)++;
	} while (pte++, addr += PAGE_SIZE, addr != end);
	*mask |= PGTBL_PTE_MODIFIED;
	return err;
}

static int vmap_small_pages_range_noflush(unsigned long addr, unsigned long end, pgprot_t prot,
					  struct page **pages)
{
	unsigned long start = addr;
	pgtbl_mod_mask mask = 0;
	int nr = 0, err = 0;

	BUG_ON(addr >= end);
	pgd_t *pgd = pgd_offset_k(addr);
	unsigned long next;
	do {
		next = level_end(addr, end, PGDIR_SIZE);
		pud_t *pud = vmap_pud_alloc(p4d_offset(pgd, addr), addr, &mask);
		if (!pud) {
			err = -ENOMEM;
			break;
		}
		do {
			unsigned long pud_next = level_end(addr, next, PUD_SIZE);
			pmd_t *pmd = vmap_pmd_alloc(pud, addr, &mask);
			if (!pmd) {
				err = -ENOMEM;
				break;
			}
			do {
				unsigned long pmd_next = level_end(addr, pud_next, PMD_SIZE);
				err = vmap_pages_pte_range(pmd, addr, pmd_next, prot, pages, &nr,
							   &mask);
				if (err)
					break;
				addr = pmd_next;
			} while (pmd++, addr != pud_next);
			if (err)
				break;
		} while (pud++, addr != next);
		if (err)
			break;
	} while (pgd++, addr != end);

	if (mask & PGTBL_P4D_MODIFIED)
		arch_sync_kernel_mappings(start, end);
	return err;
}

int __vmap_pages_range_noflush(unsigned long addr, unsigned long end, pgprot_t prot,
			       struct page **pages, unsigned int page_shift)
{
	WARN_ON(page_shift < PAGE_SHIFT);
	if (page_shift == PAGE_SHIFT)
		return vmap_small_pages_range_noflush(addr, end, prot, pages);

	// Each granule's pages are physically contiguous: its first page names it.
	unsigned long nr = (end - addr) >> PAGE_SHIFT;
	for (unsigned long i = 0; i < nr; i += 1UL << (page_shift - PAGE_SHIFT)) {
		int err = vmap_range_noflush(addr, addr + (1UL << page_shift),
					     page_to_phys(pages[i]), prot, page_shift);
		if (err)
			return err;
		addr += 1UL << page_shift;
	}
	return 0;
}

int vmap_pages_range_noflush(unsigned long addr, unsigned long end, pgprot_t prot,
			     struct page **pages, unsigned int page_shift)
{
	return __vmap_pages_range_noflush(addr, end, prot, pages, page_shift);
}

static void vunmap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end,
			     pgtbl_mod_mask *mask)
{
	pte_t *pte = pte_offset_kernel(pmd, addr);
	do {
		pte_t ptent = ptep_get_and_clear(&init_mm, addr, pte);
		WARN_ON(!pte_none(ptent) && !pte_present(ptent));
	} while (pte++, addr += PAGE_SIZE, addr != end);
	*mask |= PGTBL_PTE_MODIFIED;
}

static void vunmap_pmd_range(pud_t *pud, unsigned long addr, unsigned long end,
			     pgtbl_mod_mask *mask)
{
	pmd_t *pmd = pmd_offset(pud, addr);
	unsigned long next;
	do {
		next = level_end(addr, end, PMD_SIZE);
		if (pmd_clear_huge(pmd)) {
			*mask |= PGTBL_PMD_MODIFIED;
			continue;
		}
		if (pmd_none(*pmd))
			continue;
		if (unlikely(pmd_bad(*pmd))) {
			pr_err("bad pmd %016lx\n", (unsigned long)pmd_val(*pmd));
			pmd_clear(pmd);
			*mask |= PGTBL_PMD_MODIFIED;
			continue;
		}
		vunmap_pte_range(pmd, addr, next, mask);
	} while (pmd++, addr = next, addr != end);
}

static void vunmap_pud_range(p4d_t *p4d, unsigned long addr, unsigned long end,
			     pgtbl_mod_mask *mask)
{
	pud_t *pud = pud_offset(p4d, addr);
	unsigned long next;
	do {
		next = level_end(addr, end, PUD_SIZE);
		if (pud_clear_huge(pud)) {
			*mask |= PGTBL_PUD_MODIFIED;
			continue;
		}
		if (pud_none(*pud))
			continue;
		if (unlikely(pud_bad(*pud))) {
			pr_err("bad pud %016lx\n", (unsigned long)pud_val(*pud));
			pud_clear(pud);
			*mask |= PGTBL_PUD_MODIFIED;
			continue;
		}
		vunmap_pmd_range(pud, addr, next, mask);
	} while (pud++, addr = next, addr != end);
}

void __vunmap_range_noflush(unsigned long start, unsigned long end)
{
	unsigned long addr = start;
	pgtbl_mod_mask mask = 0;

	BUG_ON(addr >= end);
	pgd_t *pgd = pgd_offset_k(addr);
	unsigned long next;
	do {
		next = level_end(addr, end, PGDIR_SIZE);
		p4d_t *p4d = p4d_offset(pgd, addr);
		if (p4d_none(*p4d))
			continue;
		if (unlikely(p4d_bad(*p4d))) {
			mask |= PGTBL_P4D_MODIFIED;
			continue;
		}
		vunmap_pud_range(p4d, addr, next, &mask);
	} while (pgd++, addr = next, addr != end);

	if (mask & PGTBL_P4D_MODIFIED)
		arch_sync_kernel_mappings(start, end);
}

void vunmap_range_noflush(unsigned long start, unsigned long end)
{
	__vunmap_range_noflush(start, end);
}

void vunmap_range(unsigned long addr, unsigned long end)
{
	vunmap_range_noflush(addr, end);
	flush_tlb_kernel_range(addr, end);
}

struct page *vmalloc_to_page(const void *vmalloc_addr)
{
	unsigned long addr = (unsigned long)vmalloc_addr;
	pgd_t *pgd = pgd_offset_k(addr);

	if (pgd_none(*pgd))
		return nullptr;
	p4d_t *p4d = p4d_offset(pgd, addr);
	if (p4d_none(*p4d))
		return nullptr;
	if (WARN_ON_ONCE(p4d_bad(*p4d)))
		return nullptr;
	pud_t *pud = pud_offset(p4d, addr);
	if (pud_none(*pud))
		return nullptr;
	if (pud_leaf(*pud))
		return pfn_to_page(pud_pfn(*pud)) + ((addr >> PAGE_SHIFT) & 0x3FFFF);
	if (WARN_ON_ONCE(pud_bad(*pud)))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd))
		return nullptr;
	if (pmd_leaf(*pmd))
		return pfn_to_page(pmd_pfn(*pmd)) + ((addr >> PAGE_SHIFT) & 0x1FF);
	if (WARN_ON_ONCE(pmd_bad(*pmd)))
		return nullptr;
	pte_t pte = ptep_get(pte_offset_kernel(pmd, addr));
	if (pte_present(pte))
		return pfn_to_page(pte_pfn(pte));
	return nullptr;
}

unsigned long vmalloc_to_pfn(const void *vmalloc_addr)
{
	return page_to_pfn(vmalloc_to_page(vmalloc_addr));
}

static int check_sparse_vm_area(struct vm_struct *area, unsigned long start, unsigned long end)
{
	if (WARN_ON_ONCE(area->flags & VM_RESET_PERMS) ||
	    WARN_ON_ONCE(area->flags & VM_NO_TAIL_GUARD) ||
	    WARN_ON_ONCE(!(area->flags & VM_SPARSE_AREA)))
		return -EINVAL;
	if ((end - start) >> PAGE_SHIFT > totalram_pages())
		return -E2BIG;
	if (start < (unsigned long)area->addr ||
	    (void *)end > (char *)area->addr + get_vm_area_size(area))
		return -ERANGE;
	return 0;
}

int vm_area_map_pages(struct vm_struct *area, unsigned long start, unsigned long end,
		      struct page **pages)
{
	int err = check_sparse_vm_area(area, start, end);
	if (err)
		return err;
	return vmap_pages_range_noflush(start, end, prot_kernel(), pages, PAGE_SHIFT);
}

void vm_area_unmap_pages(struct vm_struct *area, unsigned long start, unsigned long end)
{
	if (check_sparse_vm_area(area, start, end))
		return;
	vunmap_range(start, end);
}

// ---------------------------------------------------------------------------------------
// Areas

static unsigned int vmalloc_ilog2_up(unsigned long size)
{
	return size <= 1 ? 0 : (unsigned int)fls_long(size - 1);
}

struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long shift,
				     unsigned long flags, unsigned long start, unsigned long end,
				     int node, gfp_t gfp_mask, const void *caller)
{
	unsigned long requested_size = size;

	BUG_ON(vmalloc_in_interrupt());
	size = ALIGN(size, 1UL << shift);
	if (unlikely(!size))
		return nullptr;

	// ioremap areas are naturally aligned to their size, between 4 KiB and 1 GiB.
	if (flags & VM_IOREMAP)
		align = 1UL << clamp(vmalloc_ilog2_up(size), (unsigned int)PAGE_SHIFT, 30U);

	struct vm_struct *area = (struct vm_struct *)kzalloc_node(
		sizeof(*area), gfp_mask & GFP_VMALLOC_RECLAIM_MASK, node);
	if (unlikely(!area))
		return nullptr;

	if (!(flags & VM_NO_TAIL_GUARD))
		size += PAGE_SIZE;

	area->flags = flags;
	area->caller = caller;
	area->requested_size = requested_size;

	struct vmap_area *va = alloc_vmap_area(size, align, start, end, node, gfp_mask, 0, area);
	if (IS_ERR(va)) {
		kfree(area);
		return nullptr;
	}
	return area;
}

struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags,
				       unsigned long start, unsigned long end, const void *caller)
{
	return __get_vm_area_node(size, 1, PAGE_SHIFT, flags, start, end, NUMA_NO_NODE,
				  GFP_KERNEL, caller);
}

struct vm_struct *get_vm_area(unsigned long size, unsigned long flags)
{
	return __get_vm_area_node(size, 1, PAGE_SHIFT, flags, vmalloc_start(), vmalloc_end(),
				  NUMA_NO_NODE, GFP_KERNEL, caller_addr());
}

struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller)
{
	return __get_vm_area_node(size, 1, PAGE_SHIFT, flags, vmalloc_start(), vmalloc_end(),
				  NUMA_NO_NODE, GFP_KERNEL, caller);
}

struct vm_struct *find_vm_area(const void *addr)
{
	struct vmap_area *va = find_vmap_area((unsigned long)addr);
	return va ? va->vm : nullptr;
}

struct vm_struct *remove_vm_area(const void *addr)
{
	if (WARN((unsigned long)addr & ~PAGE_MASK, "Trying to vfree() bad address (%p)\n", addr))
		return nullptr;

	struct vmap_area *va = find_unlink_vmap_area((unsigned long)addr);
	if (!va)
		return nullptr;
	struct vm_struct *vm = va->vm;
	if (!vm) {
		// Not an area of this layer (vm_map_ram's): put it back as it was.
		struct vmap_node *vn = addr_to_node(va->va_start);
		spin_guard guard(&vn->busy.lock);
		insert_vmap_area(va, &vn->busy.root, &vn->busy.head);
		return nullptr;
	}

	vunmap_range_noflush(va->va_start, va->va_end);
	free_vmap_area_noflush(va);
	return vm;
}

void free_vm_area(struct vm_struct *area)
{
	struct vm_struct *ret = remove_vm_area(area->addr);
	BUG_ON(ret != area);
	kfree(area);
}

// ---------------------------------------------------------------------------------------
// Allocation

static unsigned long vm_area_alloc_pages(gfp_t gfp, int nid, unsigned int order,
					 unsigned long nr_pages, struct page **pages)
{
	unsigned long nr_allocated = 0;

	if (!order) {
		while (nr_allocated < nr_pages) {
			unsigned long nr_request = min(100UL, nr_pages - nr_allocated);
			unsigned long nr = alloc_pages_bulk_noprof(
				gfp, nid == NUMA_NO_NODE ? 0 : nid, nullptr, (int)nr_request,
				nullptr, pages + nr_allocated);
			// The bulk allocator counts the entries now filled from the slot given.
			nr_allocated += nr;
			if (nr != nr_request)
				break;
		}
	}

	// The rest one block at a time; blocks are split so that every page stands alone.
	// (Tasks receive no signals yet: nothing can interrupt the loop.)
	while (nr_allocated < nr_pages) {
		struct page *page = alloc_pages_node(nid, gfp, order);
		if (unlikely(!page))
			break;
		if (order)
			split_page(page, order);
		for (unsigned long i = 0; i < (1UL << order); i++)
			pages[nr_allocated + i] = page + i;
		nr_allocated += 1UL << order;
	}
	return nr_allocated;
}

// Enters the allocation scope the request's flags ask for; returns the task flags to
// restore.
static unsigned int vmalloc_scope_enter(gfp_t gfp_mask)
{
	struct task_struct *tsk = get_current();
	unsigned int old = tsk->flags;
	if ((gfp_mask & (__GFP_FS | __GFP_IO)) == __GFP_IO)
		tsk->flags |= PF_MEMALLOC_NOFS;
	else if (!(gfp_mask & (__GFP_FS | __GFP_IO)))
		tsk->flags |= PF_MEMALLOC_NOIO;
	return old;
}

static void vmalloc_scope_leave(unsigned int old)
{
	struct task_struct *tsk = get_current();
	tsk->flags = (tsk->flags & ~(PF_MEMALLOC_NOFS | PF_MEMALLOC_NOIO)) |
		     (old & (PF_MEMALLOC_NOFS | PF_MEMALLOC_NOIO));
}

static void *__vmalloc_area_node(struct vm_struct *area, gfp_t gfp_mask, pgprot_t prot,
				 unsigned int page_shift, int node)
{
	const gfp_t nested_gfp = (gfp_mask & GFP_VMALLOC_RECLAIM_MASK) | __GFP_ZERO;
	unsigned long addr = (unsigned long)area->addr;
	unsigned long size = get_vm_area_size(area);
	unsigned int nr_small_pages = (unsigned int)(size >> PAGE_SHIFT);
	unsigned long array_size = (unsigned long)nr_small_pages * sizeof(struct page *);
	int ret;

	if (!(gfp_mask & (GFP_DMA | GFP_DMA32)))
		gfp_mask |= __GFP_HIGHMEM;

	// A large array comes from vmalloc itself: each level needs 512 times fewer entries.
	if (array_size > PAGE_SIZE)
		area->pages = (struct page **)__vmalloc_node_noprof(array_size, 1, nested_gfp, node,
								     area->caller);
	else
		area->pages = (struct page **)kmalloc_node(array_size, nested_gfp, node);

	if (!area->pages) {
		warn_alloc(gfp_mask, nullptr,
			   "vmalloc error: size %lu, failed to allocated page array size %lu",
			   nr_small_pages * PAGE_SIZE, array_size);
		free_vm_area(area);
		return nullptr;
	}

	area->page_order = page_shift - PAGE_SHIFT;
	gfp_t page_gfp = gfp_mask | __GFP_NOWARN;
	if (area->page_order)
		page_gfp &= ~__GFP_NOFAIL;
	area->nr_pages = (unsigned int)vm_area_alloc_pages(page_gfp, node, area->page_order,
							   nr_small_pages, area->pages);
	atomic_long_add(area->nr_pages, &nr_vmalloc_pages);
	// Charging to memory control groups comes with them (none is active).

	if (area->nr_pages != nr_small_pages) {
		if (!area->page_order)
			warn_alloc(gfp_mask, nullptr,
				   "vmalloc error: size %lu, failed to allocate pages",
				   area->nr_pages * PAGE_SIZE);
		goto fail;
	}

	{
		unsigned int scope = vmalloc_scope_enter(gfp_mask);
		do {
			ret = vmap_pages_range_noflush(addr, addr + size, prot, area->pages,
						       page_shift);
			if ((gfp_mask & __GFP_NOFAIL) && ret < 0)
				schedule_timeout_uninterruptible(1);
		} while ((gfp_mask & __GFP_NOFAIL) && ret < 0);
		vmalloc_scope_leave(scope);
	}

	if (ret < 0) {
		warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, failed to map pages",
			   area->nr_pages * PAGE_SIZE);
		goto fail;
	}
	return area->addr;

fail:
	vfree(area->addr);
	return nullptr;
}

void *__vmalloc_node_range_noprof(unsigned long size, unsigned long align, unsigned long start,
				  unsigned long end, gfp_t gfp_mask, pgprot_t prot,
				  unsigned long vm_flags, int node, const void *caller)
{
	const unsigned long real_size = size;
	const unsigned long real_align = align;
	unsigned int shift = PAGE_SHIFT;

	if (WARN_ON_ONCE(!size))
		return nullptr;

	if ((size >> PAGE_SHIFT) > totalram_pages()) {
		warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, exceeds total pages",
			   real_size);
		return nullptr;
	}

	if (vmap_allow_huge && (vm_flags & VM_HUGE_OK)) {
		if (size >= PMD_SIZE) {
			shift = PMD_SHIFT;
			align = max(real_align, 1UL << shift);
		} else {
			align = max(real_align, PAGE_SIZE);
		}
	}

again:
	struct vm_struct *area =
		__get_vm_area_node(real_size, align, shift, vm_flags | VM_VMALLOC | VM_NOT_READY, start, end,
				   node, gfp_mask, caller);
	if (!area) {
		bool nofail = gfp_mask & __GFP_NOFAIL;
		warn_alloc(gfp_mask, nullptr,
			   "vmalloc error: size %lu, vm_struct allocation failed%s", real_size,
			   nofail ? ". Retrying." : "");
		if (nofail) {
			schedule_timeout_uninterruptible(1);
			goto again;
		}
		goto fail;
	}

	{
		void *addr = __vmalloc_area_node(area, gfp_mask, prot, shift, node);
		if (!addr)
			goto fail;

		// Readers test the flag and order their later reads after it.
		smp_wmb();
		area->flags &= ~VM_NOT_READY;
		return addr;
	}

fail:
	if (shift > PAGE_SHIFT) {
		shift = PAGE_SHIFT;
		align = real_align;
		goto again;
	}
	return nullptr;
}

void *__vmalloc_node_noprof(unsigned long size, unsigned long align, gfp_t gfp_mask, int node,
			    const void *caller)
{
	return __vmalloc_node_range_noprof(size, align, vmalloc_start(), vmalloc_end(), gfp_mask,
					   prot_kernel(), 0, node, caller);
}

void *__vmalloc_noprof(unsigned long size, gfp_t gfp_mask)
{
	return __vmalloc_node_noprof(size, 1, gfp_mask, NUMA_NO_NODE, caller_addr());
}

void *vmalloc_noprof(unsigned long size)
{
	return __vmalloc_node_noprof(size, 1, GFP_KERNEL, NUMA_NO_NODE, caller_addr());
}

void *vzalloc_noprof(unsigned long size)
{
	return __vmalloc_node_noprof(size, 1, GFP_KERNEL | __GFP_ZERO, NUMA_NO_NODE, caller_addr());
}

void *vmalloc_user_noprof(unsigned long size)
{
	return __vmalloc_node_range_noprof(size, PAGE_SIZE, vmalloc_start(), vmalloc_end(),
					   GFP_KERNEL | __GFP_ZERO, prot_kernel(), VM_USER_MAPPABLE,
					   NUMA_NO_NODE, caller_addr());
}

void *vmalloc_32_noprof(unsigned long size)
{
	return __vmalloc_node_noprof(size, 1, GFP_KERNEL | GFP_DMA32, NUMA_NO_NODE, caller_addr());
}

void *vmalloc_32_user_noprof(unsigned long size)
{
	return __vmalloc_node_range_noprof(size, PAGE_SIZE, vmalloc_start(), vmalloc_end(),
					   GFP_KERNEL | GFP_DMA32 | __GFP_ZERO, prot_kernel(),
					   VM_USER_MAPPABLE, NUMA_NO_NODE, caller_addr());
}

void *vmalloc_node_noprof(unsigned long size, int node)
{
	return __vmalloc_node_noprof(size, 1, GFP_KERNEL, node, caller_addr());
}

void *vzalloc_node_noprof(unsigned long size, int node)
{
	return __vmalloc_node_noprof(size, 1, GFP_KERNEL | __GFP_ZERO, node, caller_addr());
}

void *vmalloc_huge_noprof(unsigned long size, gfp_t gfp_mask)
{
	return __vmalloc_node_range_noprof(size, 1, vmalloc_start(), vmalloc_end(), gfp_mask,
					   prot_kernel(), VM_HUGE_OK, NUMA_NO_NODE, caller_addr());
}

void *__vmalloc_array_noprof(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	if (unlikely(__builtin_mul_overflow(n, size, &bytes)))
		return nullptr;
	return __vmalloc_noprof(bytes, flags);
}

void *vmalloc_array_noprof(size_t n, size_t size)
{
	return __vmalloc_array_noprof(n, size, GFP_KERNEL);
}

void *__vcalloc_noprof(size_t n, size_t size, gfp_t flags)
{
	return __vmalloc_array_noprof(n, size, flags | __GFP_ZERO);
}

void *vcalloc_noprof(size_t n, size_t size)
{
	return __vmalloc_array_noprof(n, size, GFP_KERNEL | __GFP_ZERO);
}

unsigned long vmalloc_nr_pages(void)
{
	return (unsigned long)atomic_long_read(&nr_vmalloc_pages);
}

// ---------------------------------------------------------------------------------------
// Free

struct vfree_deferred {
	struct llist_head list;
	struct work_struct wq;
};
static DEFINE_PER_CPU(struct vfree_deferred, vfree_deferred);

static void __vfree(const void *addr);

void delayed_vfree_work(struct work_struct *w)
{
	struct vfree_deferred *p = container_of(w, struct vfree_deferred, wq);
	struct llist_node *t, *llnode;

	// The worker runs in process context: each entry is freed outright.
	llist_for_each_safe(llnode, t, llist_del_all(&p->list))
		__vfree(llnode);
}

void vmalloc_init_deferred_free(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct vfree_deferred *p = &per_cpu(vfree_deferred, cpu);
		init_llist_head(&p->list);
		INIT_WORK(&p->wq, delayed_vfree_work);
	}
}

void vfree_atomic(const void *addr)
{
	BUG_ON(vmalloc_in_nmi());
	if (!addr)
		return;

	// The area's first word links it into this processor's list.
	struct vfree_deferred *p = &per_cpu(vfree_deferred, smp_processor_id());
	if (llist_add((struct llist_node *)addr, &p->list))
		schedule_work(&p->wq);
}

// Pages whose permissions the caller changed: one TLB flush covers the stale vmalloc
// aliases and the direct-map range of the pages before they return to the allocator.
static void vm_reset_perms(struct vm_struct *area)
{
	unsigned long start = ULONG_MAX, end = 0;
	unsigned int page_order = area->page_order;
	int flush_dmap = 0;

	for (unsigned int i = 0; i < area->nr_pages; i += 1U << page_order) {
		unsigned long addr = (unsigned long)page_address(area->pages[i]);
		if (addr) {
			unsigned long page_size = PAGE_SIZE << page_order;
			start = min(addr, start);
			end = max(addr + page_size, end);
			flush_dmap = 1;
		}
	}
	// The direct-map aliases are invalidated and restored around the flush once the
	// page-attribute code offers that; no caller changes them yet.
	_vm_unmap_aliases(start, end, flush_dmap);
}

static void __vfree(const void *addr)
{
	struct vm_struct *vm = remove_vm_area(addr);
	if (unlikely(!vm)) {
		WARN(1, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
		return;
	}

	if (unlikely(vm->flags & VM_RESET_PERMS))
		vm_reset_perms(vm);

	for (unsigned int i = 0; i < vm->nr_pages; i++) {
		struct page *page = vm->pages[i];
		BUG_ON(!page);
		__free_pages(page, 0);
	}
	if (!(vm->flags & VM_PUT_PAGES))
		atomic_long_sub(vm->nr_pages, &nr_vmalloc_pages);
	kvfree(vm->pages);
	kfree(vm);
}

void vfree(const void *addr)
{
	if (unlikely(vmalloc_in_interrupt())) {
		vfree_atomic(addr);
		return;
	}
	if (!addr)
		return;
	__vfree(addr);
}

void *vrealloc_noprof(const void *p, size_t size, gfp_t flags)
{
	size_t alloced = 0, old_size = 0;
	struct vm_struct *vm = nullptr;

	if (unlikely(!size)) {
		vfree(p);
		return nullptr;
	}

	if (p) {
		vm = find_vm_area(p);
		if (unlikely(!vm)) {
			WARN(1, "Trying to vrealloc() nonexistent vm area (%p)\n", p);
			return nullptr;
		}
		alloced = get_vm_area_size(vm);
		old_size = vm->requested_size;
		if (WARN(alloced < old_size, "vrealloc() has mismatched area vs requested sizes (%p)\n",
			 p))
			return nullptr;
	}

	bool want_zero = init_on_alloc || (flags & __GFP_ZERO);

	if (size <= old_size) {
		if (init_on_free || want_zero)
			memset((char *)p + size, 0, old_size - size);
		vm->requested_size = size;
		return (void *)p;
	}

	if (size <= alloced) {
		// The bytes between the old and the new size may hold what a shrink left
		// behind: clear them when the caller asked for zeroed memory.
		if (want_zero)
			memset((char *)p + old_size, 0, size - old_size);
		vm->requested_size = size;
		return (void *)p;
	}

	void *n = __vmalloc_noprof(size, flags);
	if (!n)
		return nullptr;
	if (p) {
		memcpy(n, p, old_size);
		vfree(p);
	}
	return n;
}

// ---------------------------------------------------------------------------------------
// Caller-owned pages and frames

bool is_vmalloc_addr(const void *x)
{
	unsigned long addr = (unsigned long)x;
	return addr >= vmalloc_start() && addr < vmalloc_end();
}

bool is_vmalloc_or_module_addr(const void *x)
{
	unsigned long addr = (unsigned long)x;
	if (addr >= MODULES_VADDR && addr < MODULES_END)
		return true;
	return is_vmalloc_addr(x);
}

void vunmap(const void *addr)
{
	BUG_ON(vmalloc_in_interrupt());
	if (!addr)
		return;
	struct vm_struct *vm = remove_vm_area(addr);
	if (unlikely(!vm)) {
		WARN(1, KERN_ERR "Trying to vunmap() nonexistent vm area (%p)\n", addr);
		return;
	}
	kfree(vm);
}

void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot)
{
	if (WARN_ON_ONCE(flags & VM_RESET_PERMS))
		return nullptr;
	// A vmap area always has its guard page.
	if (WARN_ON_ONCE(flags & VM_NO_TAIL_GUARD))
		flags &= ~VM_NO_TAIL_GUARD;
	if (count > totalram_pages())
		return nullptr;

	unsigned long size = (unsigned long)count << PAGE_SHIFT;
	struct vm_struct *area = get_vm_area_caller(size, flags, caller_addr());
	if (!area)
		return nullptr;

	unsigned long addr = (unsigned long)area->addr;
	if (vmap_pages_range_noflush(addr, addr + size, pgprot_nx(prot), pages, PAGE_SHIFT) < 0) {
		vunmap(area->addr);
		return nullptr;
	}

	if (flags & VM_PUT_PAGES) {
		area->pages = pages;
		area->nr_pages = count;
	}
	return area->addr;
}

struct vmap_pfn_data {
	unsigned long *pfns;
	pgprot_t prot;
	unsigned int idx;
};

static int vmap_pfn_apply(pte_t *pte, unsigned long, void *private_)
{
	struct vmap_pfn_data *data = (struct vmap_pfn_data *)private_;
	unsigned long pfn = data->pfns[data->idx];

	// Frames of ordinary memory have page descriptors: they belong with vmap.
	if (WARN_ON_ONCE(pfn_valid(pfn)))
		return -EINVAL;
	set_pte(pte, pte_mkspecial(pfn_pte(pfn, data->prot)));
	data->idx++;
	return 0;
}

void *vmap_pfn(unsigned long *pfns, unsigned int count, pgprot_t prot)
{
	struct vmap_pfn_data data = { pfns, pgprot_nx(prot), 0 };
	unsigned long size = (unsigned long)count * PAGE_SIZE;

	struct vm_struct *area = get_vm_area_caller(size, VM_IOREMAP, caller_addr());
	if (!area)
		return nullptr;
	if (apply_to_page_range(&init_mm, (unsigned long)area->addr, size, vmap_pfn_apply,
				&data)) {
		free_vm_area(area);
		return nullptr;
	}
	return area->addr;
}

} // extern "C"
