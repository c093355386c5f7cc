// Boot-time temporary mappings: 8 slots of up to 64 pages in the fixmap area, lent out to
// code that must read firmware tables, boot data or device registers before the kernel's
// general mapping services work.
#include <asm/fixmap.h>
#include <asm/coco.h>
#include <orvex/early_ioremap.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/start_kernel.h>
#include <orvex/string.h>

// A kernel warning that continues. The report with a back-trace comes with the warning
// machinery; until then the message (or the failed condition and its place) is logged.
#define EIO_WARN(cond, fmt, ...)                                          \
	({                                                                \
		bool __c = !!(cond);                                      \
		if (__c)                                                  \
			pr_warn(fmt, ##__VA_ARGS__);                      \
		__c;                                                      \
	})
#define EIO_WARN_ON(cond) \
	EIO_WARN(cond, "WARNING: %s:%d: %s: %s\n", __FILE__, __LINE__, __func__, #cond)

constexpr unsigned long MAX_MAP_CHUNK = (unsigned long)NR_FIX_BTMAPS << PAGE_SHIFT;

extern "C" {
void *prev_map[FIX_BTMAPS_SLOTS] __initdata;
}

namespace {

unsigned long prev_size[FIX_BTMAPS_SLOTS] __initdata;
unsigned long slot_virt[FIX_BTMAPS_SLOTS] __initdata;
int after_paging_init __initdata;
int early_ioremap_debug __initdata;
bool setup_warned __initdata;

int __init early_ioremap_debug_setup(char *)
{
	early_ioremap_debug = 1;
	return 0;
}
early_param("early_ioremap_debug", early_ioremap_debug_setup);

inline void set_slot_page(unsigned int idx, phys_addr_t phys, pgprotval_t prot)
{
	if (after_paging_init)
		native_set_fixmap(idx, phys, prot);
	else
		__early_set_fixmap((enum fixed_addresses)idx, phys, prot);
}

inline void clear_slot_page(unsigned int idx)
{
	if (after_paging_init)
		native_set_fixmap(idx, 0, 0);
	else
		__early_set_fixmap((enum fixed_addresses)idx, 0, FIXMAP_PAGE_CLEAR);
}

void *__init __early_ioremap(const char *func, resource_size_t phys_addr, unsigned long size,
			     pgprotval_t prot)
{
	EIO_WARN_ON(system_state >= SYSTEM_RUNNING);

	int slot = -1;
	for (unsigned int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		if (!prev_map[i]) {
			slot = (int)i;
			break;
		}
	}
	if (EIO_WARN(slot < 0, "%s(0x%016llx, %08lx) not found slot\n", func,
		     (unsigned long long)phys_addr, size))
		return nullptr;

	resource_size_t last_addr = phys_addr + size - 1;
	if (EIO_WARN_ON(!size || last_addr < phys_addr))
		return nullptr;

	prev_size[slot] = size;
	unsigned long offset = phys_addr & ~PAGE_MASK;
	phys_addr &= PAGE_MASK;
	// A window ending at the very top of the address space wraps to 0 here and is
	// refused by the page count below.
	size = ((last_addr + 1 + PAGE_SIZE - 1) & PAGE_MASK) - phys_addr;
	unsigned long nrpages = size >> PAGE_SHIFT;
	if (EIO_WARN_ON(nrpages > NR_FIX_BTMAPS))
		return nullptr;

	unsigned int idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * (unsigned int)slot;
	while (nrpages > 0) {
		set_slot_page(idx, phys_addr, prot);
		phys_addr += PAGE_SIZE;
		--idx;
		--nrpages;
	}
	EIO_WARN(early_ioremap_debug, "%s(0x%016llx, %08lx) [%d] => %08lx + %08lx\n", func,
		 (unsigned long long)phys_addr, size, slot, offset, slot_virt[slot]);

	prev_map[slot] = (void *)(offset + slot_virt[slot]);
	return prev_map[slot];
}

} // namespace

extern "C" {

void __init early_ioremap_setup(void)
{
	for (unsigned int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		if (prev_map[i] && !setup_warned) {
			setup_warned = true;
			EIO_WARN_ON(prev_map[i]);
		}
		slot_virt[i] = __fix_to_virt(FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * i);
	}
}

void __init early_ioremap_reset(void)
{
	after_paging_init = 1;
}

void __init early_iounmap(void *addr, unsigned long size)
{
	int slot = -1;
	// A free slot's entry is NULL, which is never handed out: it cannot be unmapped.
	for (unsigned int i = 0; addr && i < FIX_BTMAPS_SLOTS; i++) {
		if (prev_map[i] == addr) {
			slot = (int)i;
			break;
		}
	}
	if (EIO_WARN(slot < 0, "%s(%p, %08lx) not found slot\n", __func__, addr, size))
		return;
	if (EIO_WARN(prev_size[slot] != size, "%s(%p, %08lx) [%d] size not consistent %08lx\n",
		     __func__, addr, size, slot, prev_size[slot]))
		return;
	EIO_WARN(early_ioremap_debug, "%s(%p, %08lx) [%d]\n", __func__, addr, size, slot);

	unsigned long virt_addr = (unsigned long)addr;
	if (EIO_WARN_ON(virt_addr < fix_to_virt(FIX_BTMAP_BEGIN)))
		return;

	unsigned long offset = virt_addr & ~PAGE_MASK;
	unsigned long nrpages = ((offset + size + PAGE_SIZE - 1) & PAGE_MASK) >> PAGE_SHIFT;
	unsigned int idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * (unsigned int)slot;
	while (nrpages > 0) {
		clear_slot_page(idx);
		--idx;
		--nrpages;
	}
	prev_map[slot] = nullptr;
}

void __init early_memunmap(void *addr, unsigned long size)
{
	early_iounmap(addr, size);
}

void *__init early_ioremap(resource_size_t phys_addr, unsigned long size)
{
	return __early_ioremap(__func__, phys_addr, size, __PAGE_KERNEL_IO);
}

void *__init early_memremap(resource_size_t phys_addr, unsigned long size)
{
	pgprotval_t prot = early_memremap_pgprot_adjust(phys_addr, size, __PAGE_KERNEL | sme_me_mask);
	return __early_ioremap(__func__, phys_addr, size, prot);
}

void *__init early_memremap_ro(resource_size_t phys_addr, unsigned long size)
{
	pgprotval_t prot =
		early_memremap_pgprot_adjust(phys_addr, size, __PAGE_KERNEL_RO | sme_me_mask);
	return __early_ioremap(__func__, phys_addr, size, prot);
}

void *__init early_memremap_prot(resource_size_t phys_addr, unsigned long size,
				 unsigned long prot_val)
{
	return __early_ioremap(__func__, phys_addr, size, prot_val);
}

void __init copy_from_early_mem(void *dest, phys_addr_t src, unsigned long size)
{
	char *to = (char *)dest;
	while (size) {
		unsigned long slop = src & ~PAGE_MASK;
		unsigned long clen = min(size, MAX_MAP_CHUNK - slop);
		char *p = (char *)early_memremap(src & PAGE_MASK, clen + slop);
		// No free window: the failure has been reported; stop rather than copy from
		// nowhere.
		if (!p)
			return;
		memcpy(to, p + slop, clen);
		early_memunmap(p, clen + slop);
		to += clen;
		src += clen;
		size -= clen;
	}
}

int __init check_early_ioremap_leak(void)
{
	int count = 0;
	for (unsigned int i = 0; i < FIX_BTMAPS_SLOTS; i++)
		if (prev_map[i])
			count++;
	if (EIO_WARN(count,
		     "Debug warning: early ioremap leak of %d areas detected.\n"
		     "please boot with early_ioremap_debug and report the dmesg.\n",
		     count))
		return 1;
	return 0;
}
late_initcall(check_early_ioremap_leak);

} // extern "C"
