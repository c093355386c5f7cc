// Memory remapping: a kernel address for a memory-like physical range (firmware tables,
// persistent memory, shared buffers). Ordinary RAM is reached through the linear map; other
// ranges get a cached, write-through or write-combining mapping, tried in that order. A range
// that mixes RAM and other memory is never mapped, and RAM never gets a second mapping of
// another caching type.
#include <orvex/bug.h>
#include <orvex/device.h>
#include <orvex/early_ioremap.h>
#include <orvex/errno.h>
#include <orvex/ioport.h>
#include <orvex/memblock.h>
#include <orvex/memremap.h>
#include <orvex/mmzone.h>
#include <orvex/vmalloc.h>
#include <asm/io.h>
#include <asm/page.h>

namespace {

void devm_memremap_release(struct device *, void *res) { memunmap(*static_cast<void **>(res)); }

int devm_memremap_match(struct device *, void *res, void *match_data) { return *static_cast<void **>(res) == match_data; }

} // namespace

extern "C" {

void *memremap(resource_size_t offset, size_t size, unsigned long flags)
{
	int is_ram = region_intersects(offset, size, IORES_SYSTEM_RAM, IORES_DESC_NONE);
	void *addr = nullptr;

	if (!flags)
		return nullptr;
	if (is_ram == REGION_MIXED) {
		WARN_ONCE(1, "memremap attempted on mixed range %pa size: %#lx\n", &offset, (unsigned long)size);
		return nullptr;
	}

	if (flags & MEMREMAP_WB) {
		if (is_ram == REGION_INTERSECTS && pfn_valid(PHYS_PFN(offset)) &&
		    arch_memremap_can_ram_remap(offset, size, flags))
			addr = phys_to_virt(offset);
		else
			addr = ioremap_cache(offset, size);
	}

	// RAM already has its write-back mapping: another caching type would alias it.
	if (!addr && is_ram == REGION_INTERSECTS && flags != MEMREMAP_WB) {
		WARN_ONCE(1, "memremap attempted on ram %pa size: %#lx\n", &offset, (unsigned long)size);
		return nullptr;
	}

	if (!addr && (flags & MEMREMAP_WT))
		addr = ioremap_wt(offset, size);
	if (!addr && (flags & MEMREMAP_WC))
		addr = ioremap_wc(offset, size);
	return addr;
}

void memunmap(void *addr)
{
	// Linear-map addresses need nothing.
	if (is_vmalloc_addr(addr))
		iounmap(addr);
}

void *devm_memremap(struct device *dev, resource_size_t offset, size_t size, unsigned long flags)
{
	auto **ptr = static_cast<void **>(devres_alloc(devm_memremap_release, sizeof(void *), GFP_KERNEL));
	if (!ptr)
		return ERR_PTR(-ENOMEM);
	void *addr = memremap(offset, size, flags);
	if (!addr) {
		devres_free(ptr);
		return ERR_PTR(-ENXIO);
	}
	*ptr = addr;
	devres_add(dev, ptr);
	return addr;
}

void devm_memunmap(struct device *dev, void *addr)
{
	WARN_ON(devres_release(dev, devm_memremap_release, devm_memremap_match, addr));
}

} // extern "C"
