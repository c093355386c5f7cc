// Memory types of user mappings of physical frames: a raw frame mapping registers the cache
// mode of its frames and stays consistent with every other mapping of them; fork gives the
// child its own reservation of the same mode, and the unmap releases it. A VMA whose whole
// range holds a reservation carries VM_PAT. The memory device asks here which frames it may
// touch and with which mode.
#define pr_fmt(fmt) "x86/PAT: " fmt
#include <asm/coco.h>
#include <asm/memtype.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/ioport.h>
#include <orvex/mm_insert.h>
#include <orvex/mm_remote.h>
#include <orvex/mmap_lock.h>
#include <orvex/printk.h>
#include <orvex/sched.h>

namespace {

// Sets the caching bits of *prot to the mode pcm.
void set_prot_cachemode(pgprot_t *prot, enum page_cache_mode pcm)
{
	*prot = __pgprot((pgprot_val(*prot) & ~_PAGE_CACHE_MASK) | cachemode2protval(pcm));
}

// The protection and physical address of the frame mapped at the VMA's start: -EINVAL
// where nothing is mapped or the entry has a page (a copy-on-write copy).
int follow_phys(struct vm_area_struct *vma, pgprot_t *prot, resource_size_t *phys)
{
	struct follow_pfnmap_args args = {};
	args.vma = vma;
	args.address = vma->vm_start;
	if (follow_pfnmap_start(&args))
		return -EINVAL;
	int ret = -EINVAL;
	if (args.special) {
		*prot = args.pgprot;
		*phys = (resource_size_t)args.pfn << PAGE_SHIFT;
		ret = 0;
	}
	follow_pfnmap_end(&args);
	return ret;
}

void vma_set_pat(struct vm_area_struct *vma, bool locked)
{
	if (locked)
		vma_start_write(vma);
	WRITE_ONCE(vma->vm_flags, vma->vm_flags | VM_PAT);
}

void vma_clear_pat(struct vm_area_struct *vma, bool locked)
{
	if (locked)
		vma_start_write(vma);
	WRITE_ONCE(vma->vm_flags, vma->vm_flags & ~VM_PAT);
}

} // namespace

extern "C" {

int reserve_pfn_range(u64 paddr, unsigned long size, pgprot_t *vma_prot, int strict_prot)
{
	enum page_cache_mode want = pgprot2cachemode(*vma_prot);
	enum page_cache_mode pcm = want;
	struct task_struct *cur = get_current();

	// RAM keeps the mode its pages have; it is compared, never reserved here.
	if (pat_pagerange_is_ram(paddr, paddr + size)) {
		if (!pat_enabled())
			return 0;
		pcm = lookup_memtype(paddr);
		if (want != pcm) {
			pr_warn("%s:%d map pfn RAM range req %s for [mem %#010Lx-%#010Lx], got %s\n",
				cur->comm, cur->pid, cattr_name(want), (unsigned long long)paddr,
				(unsigned long long)(paddr + size - 1), cattr_name(pcm));
			set_prot_cachemode(vma_prot, pcm);
		}
		return 0;
	}

	int ret = memtype_reserve(paddr, paddr + size, want, &pcm);
	if (ret)
		return ret;
	if (pcm != want) {
		if (strict_prot || !is_new_memtype_allowed(paddr, size, want, pcm)) {
			memtype_free(paddr, paddr + size);
			pr_err("%s:%d map pfn expected mapping type %s for [mem %#010Lx-%#010Lx], got %s\n",
			       cur->comm, cur->pid, cattr_name(want), (unsigned long long)paddr,
			       (unsigned long long)(paddr + size - 1), cattr_name(pcm));
			return -EINVAL;
		}
		set_prot_cachemode(vma_prot, pcm);
	}
	if (memtype_kernel_map_sync(paddr, size, pcm) < 0) {
		memtype_free(paddr, paddr + size);
		return -EINVAL;
	}
	return 0;
}

int track_pfn_remap(struct vm_area_struct *vma, pgprot_t *prot, unsigned long pfn,
		    unsigned long addr, unsigned long size)
{
	u64 paddr = (u64)pfn << PAGE_SHIFT;

	// The whole VMA (or no VMA at all): one reservation for the range.
	if (!vma || (addr == vma->vm_start && size == vma->vm_end - vma->vm_start)) {
		int ret = reserve_pfn_range(paddr, size, prot, 0);
		if (ret == 0 && vma)
			vma_set_pat(vma, true);
		return ret;
	}
	if (!pat_enabled())
		return 0;
	// A part of a VMA: every page must already be in the mode of the first.
	enum page_cache_mode pcm = lookup_memtype(paddr);
	for (unsigned long off = PAGE_SIZE; off < size; off += PAGE_SIZE)
		if (lookup_memtype(paddr + off) != pcm)
			return -EINVAL;
	set_prot_cachemode(prot, pcm);
	return 0;
}

void track_pfn_insert(struct vm_area_struct *, pgprot_t *prot, pfn_t pfn)
{
	if (!pat_enabled())
		return;
	set_prot_cachemode(prot, lookup_memtype((pfn.val & ~PFN_FLAGS_MASK) << PAGE_SHIFT));
}

int track_pfn_copy(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma,
		   unsigned long *pfn)
{
	unsigned long vma_size = src_vma->vm_end - src_vma->vm_start;
	if (!(src_vma->vm_flags & VM_PAT))
		return 0;
	pgprot_t prot;
	resource_size_t paddr;
	// A copy-on-write mapping may have an anonymous page at its start by now.
	if (follow_phys(src_vma, &prot, &paddr)) {
		WARN_ON_ONCE(!is_cow_mapping(src_vma->vm_flags));
		return -EINVAL;
	}
	// The child must get exactly the parent's mode.
	if (reserve_pfn_range(paddr, vma_size, &prot, 1))
		return -EINVAL;
	*pfn = (unsigned long)(paddr >> PAGE_SHIFT);
	vma_set_pat(dst_vma, true);
	return 0;
}

void untrack_pfn(struct vm_area_struct *vma, unsigned long pfn, unsigned long size,
		 bool mm_wr_locked)
{
	if (!vma || !(vma->vm_flags & VM_PAT))
		return;
	resource_size_t paddr = (resource_size_t)pfn << PAGE_SHIFT;
	if (!pfn && !size) {
		pgprot_t prot;
		size = vma->vm_end - vma->vm_start;
		if (follow_phys(vma, &prot, &paddr)) {
			// A copy-on-write mapping remembers its first frame as the page offset.
			if (!is_cow_mapping(vma->vm_flags)) {
				WARN_ON_ONCE(1);
				return;
			}
			paddr = (resource_size_t)vma->vm_pgoff << PAGE_SHIFT;
		}
	}
	if (size && !pat_pagerange_is_ram(paddr, paddr + size))
		memtype_free(paddr, paddr + size);
	vma_clear_pat(vma, mm_wr_locked);
}

void untrack_pfn_copy(struct vm_area_struct *dst_vma, unsigned long pfn)
{
	untrack_pfn(dst_vma, pfn, dst_vma->vm_end - dst_vma->vm_start, true);
}

void untrack_pfn_clear(struct vm_area_struct *vma)
{
	vma_clear_pat(vma, true);
}

pgprot_t phys_mem_access_prot(struct file *, unsigned long, unsigned long, pgprot_t vma_prot)
{
	// The memory device maps physical frames unencrypted.
	return __pgprot(pgprot_val(vma_prot) & ~sme_me_mask);
}

int devmem_is_allowed(unsigned long pagenr)
{
	u64 start = (u64)pagenr << PAGE_SHIFT;
	if (region_intersects(start, PAGE_SIZE, IORES_SYSTEM_RAM, IORES_DESC_NONE) !=
	    REGION_DISJOINT)
		// The first MiB of RAM reads as zeroes; the rest is refused.
		return pagenr < 256 ? 2 : 0;
	if (iomem_is_exclusive(start))
		return pagenr < 256 ? 1 : 0;
	return 1;
}

int phys_mem_access_prot_allowed(struct file *file, unsigned long pfn, unsigned long size,
				 pgprot_t *vma_prot)
{
	if (pat_enabled()) {
		for (unsigned long off = 0; off < size; off += PAGE_SIZE)
			if (!devmem_is_allowed(pfn + (off >> PAGE_SHIFT)))
				return 0;
	}
	enum page_cache_mode pcm =
		(file->f_flags & O_DSYNC) ? _PAGE_CACHE_MODE_UC_MINUS : _PAGE_CACHE_MODE_WB;
	set_prot_cachemode(vma_prot, pcm);
	return 1;
}

} // extern "C"
