// I/O remapping: a physical range of device registers or firmware tables gets a virtual
// range in the vmalloc area, mapped with the cache mode the memory-type registry agreed on,
// encrypted or shared as the platform requires.
#include <asm/io.h>
#include <asm/memtype.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/stacktrace.h>
#include <asm/x86_init.h>
#include <orvex/bug.h>
#include <orvex/cc_platform.h>
#include <orvex/ioport.h>
#include <orvex/mm.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/vmalloc.h>

namespace {

// Bits of the classification of a range.
constexpr unsigned int IORES_MAP_SYSTEM_RAM = 1u << 0;
constexpr unsigned int IORES_MAP_ENCRYPTED = 1u << 1;

struct ioremap_desc {
	unsigned int flags;
};

// System RAM with at least one whole page whose descriptor is not marked reserved.
unsigned int __ioremap_check_ram(struct resource *res)
{
	if ((res->flags & IORES_SYSTEM_RAM) != IORES_SYSTEM_RAM)
		return 0;
	unsigned long start_pfn = (unsigned long)((res->start + PAGE_SIZE - 1) >> PAGE_SHIFT);
	unsigned long stop_pfn = (unsigned long)((res->end + 1) >> PAGE_SHIFT);
	for (unsigned long i = 0; i < stop_pfn - start_pfn && stop_pfn > start_pfn; ++i)
		if (pfn_valid(start_pfn + i) && !PageReserved(pfn_to_page(start_pfn + i)))
			return IORES_MAP_SYSTEM_RAM;
	return 0;
}

// In an encrypted guest, firmware-described ranges other than plain reserved memory are
// private.
unsigned int __ioremap_check_encrypted(struct resource *res)
{
	if (!cc_platform_has(CC_ATTR_GUEST_MEM_ENCRYPT))
		return 0;
	switch (res->desc) {
	case IORES_DESC_NONE:
	case IORES_DESC_RESERVED:
		return 0;
	default:
		return IORES_MAP_ENCRYPTED;
	}
}

int __ioremap_collect_map_flags(struct resource *res, void *arg)
{
	auto *desc = (struct ioremap_desc *)arg;
	if (!(desc->flags & IORES_MAP_SYSTEM_RAM))
		desc->flags |= __ioremap_check_ram(res);
	if (!(desc->flags & IORES_MAP_ENCRYPTED))
		desc->flags |= __ioremap_check_encrypted(res);
	return (desc->flags & (IORES_MAP_SYSTEM_RAM | IORES_MAP_ENCRYPTED)) ==
	       (IORES_MAP_SYSTEM_RAM | IORES_MAP_ENCRYPTED);
}

// The firmware memory descriptors (runtime-services data) would add the encrypted bit for
// an EFI-booted encrypted guest; no EFI boot is supported yet.
void __ioremap_check_mem(u64 addr, unsigned long size, struct ioremap_desc *desc)
{
	u64 end = addr + size - 1;
	desc->flags = 0;
	walk_mem_res(addr, end, desc, __ioremap_collect_map_flags);
}

void __iomem *__ioremap_caller(u64 phys_addr, unsigned long size, enum page_cache_mode pcm,
			       void *caller, bool encrypted)
{
	u64 last_addr = phys_addr + size - 1;
	if (!size || last_addr < phys_addr)
		return nullptr;

	if (phys_addr >> boot_cpu_data.x86_phys_bits) {
		pr_warn("ioremap: invalid physical address %llx\n", (unsigned long long)phys_addr);
		WARN_ON_ONCE(1);
		return nullptr;
	}

	struct ioremap_desc io_desc;
	__ioremap_check_mem(phys_addr, size, &io_desc);
	if (io_desc.flags & IORES_MAP_SYSTEM_RAM) {
		WARN_ONCE(1, "ioremap on RAM at %pa - %pa\n", &phys_addr, &last_addr);
		return nullptr;
	}

	unsigned long offset = (unsigned long)(phys_addr & ~PAGE_MASK);
	u64 start = (phys_addr & PAGE_MASK) & physical_mask;
	unsigned long length = (unsigned long)(PAGE_ALIGN(last_addr + 1) - (phys_addr & PAGE_MASK));

	enum page_cache_mode new_pcm;
	int retval = memtype_reserve(start, start + length, pcm, &new_pcm);
	if (retval) {
		pr_err("ioremap memtype_reserve failed %d\n", retval);
		return nullptr;
	}
	if (pcm != new_pcm) {
		bool untracked = x86_platform.is_untracked_pat_range(start, start + length);
		if (!untracked && ((pcm == _PAGE_CACHE_MODE_UC_MINUS && new_pcm == _PAGE_CACHE_MODE_WB) ||
				   (pcm == _PAGE_CACHE_MODE_WC && new_pcm == _PAGE_CACHE_MODE_WB) ||
				   (pcm == _PAGE_CACHE_MODE_WT && new_pcm == _PAGE_CACHE_MODE_WB) ||
				   (pcm == _PAGE_CACHE_MODE_WT && new_pcm == _PAGE_CACHE_MODE_WC))) {
			pr_err("ioremap error for 0x%llx-0x%llx, requested 0x%x, got 0x%x\n",
			       (unsigned long long)start, (unsigned long long)(start + length), pcm, new_pcm);
			memtype_free(start, start + length);
			return nullptr;
		}
		pcm = new_pcm;
	}

	// Present, writable, accessed, dirty, global, not executable.
	pgprotval_t prot = __PAGE_KERNEL & __default_kernel_pte_mask;
	prot = (io_desc.flags & IORES_MAP_ENCRYPTED) || encrypted ? cc_mkenc(prot) : cc_mkdec(prot);
	switch (pcm) {
	case _PAGE_CACHE_MODE_UC_MINUS:
	case _PAGE_CACHE_MODE_WC:
	case _PAGE_CACHE_MODE_WT:
		prot |= cachemode2protval(pcm);
		break;
	case _PAGE_CACHE_MODE_WB:
		break;
	default: // UC, and WP (never used for I/O)
		prot |= cachemode2protval(_PAGE_CACHE_MODE_UC);
		break;
	}

	struct vm_struct *area = get_vm_area_caller(length, VM_IOREMAP, caller);
	if (!area)
		goto err_free_memtype;
	area->phys_addr = start;
	{
		unsigned long vaddr = (unsigned long)area->addr;
		if (memtype_kernel_map_sync(start, length, pcm))
			goto err_free_area;
		if (ioremap_page_range(vaddr, vaddr + length, start, __pgprot(prot)))
			goto err_free_area;

		// A request over more than one device window is still mapped, but noted.
		if (iomem_map_sanity_check(phys_addr, size))
			pr_info("caller %pS mapping multiple BARs\n", caller);
		return (void __iomem *)(vaddr + offset);
	}

err_free_area:
	free_vm_area(area);
err_free_memtype:
	memtype_free(start, start + length);
	return nullptr;
}

} // namespace

extern "C" {

void __iomem *ioremap(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_UC_MINUS, __builtin_return_address(0), false);
}

void __iomem *ioremap_uc(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_UC, __builtin_return_address(0), false);
}

void __iomem *ioremap_wc(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WC, __builtin_return_address(0), false);
}

void __iomem *ioremap_wt(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WT, __builtin_return_address(0), false);
}

void __iomem *ioremap_cache(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WB, __builtin_return_address(0), false);
}

void __iomem *ioremap_encrypted(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WB, __builtin_return_address(0), true);
}

void __iomem *ioremap_prot(resource_size_t phys_addr, size_t size, unsigned long prot_val)
{
	return __ioremap_caller(phys_addr, size, pgprot2cachemode(__pgprot(prot_val)),
				__builtin_return_address(0), false);
}

void iounmap(volatile void __iomem *addr)
{
	unsigned long a = (unsigned long)addr;
	if (WARN_ON_ONCE(a < vmalloc_base || a >= vmalloc_base + (32UL << 40)))
		return;

	void *page = (void *)(a & PAGE_MASK);
	// The area stays listed while its memory type is freed.
	struct vm_struct *p = find_vm_area(page);
	if (!p) {
		pr_err("iounmap: bad address %p\n", (void *)addr);
		dump_stack();
		return;
	}
	memtype_free(p->phys_addr, p->phys_addr + get_vm_area_size(p));

	struct vm_struct *o = remove_vm_area(page);
	BUG_ON(p != o || o == nullptr);
	kfree(p);
}

} // extern "C"
