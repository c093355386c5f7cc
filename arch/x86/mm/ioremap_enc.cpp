// Boot-time mappings with an explicit encryption attribute (the kernel protection with or
// without the encryption bit, write-protected forms where the PAT has a WP slot), and the
// choice between encrypted and decrypted mappings of RAM.
#include <asm/bootparam.h>
#include <asm/coco.h>
#include <asm/e820.h>
#include <asm/pgtable.h>
#include <asm/setup_data.h>
#include <orvex/cc_platform.h>
#include <orvex/early_ioremap.h>
#include <orvex/init.h>
#include <orvex/ioport.h>
#include <orvex/printk.h>

namespace {

pgprotval_t kernel_wp(pgprotval_t prot) { return prot | cachemode2protval(_PAGE_CACHE_MODE_WP); }

} // namespace

extern "C" {

void *__init early_memremap_encrypted(resource_size_t phys_addr, unsigned long size)
{
	return early_memremap_prot(phys_addr, size, __PAGE_KERNEL | sme_me_mask);
}

void *__init early_memremap_decrypted(resource_size_t phys_addr, unsigned long size)
{
	return early_memremap_prot(phys_addr, size, __PAGE_KERNEL);
}

// Without a WP slot in the programmed PAT there is no write-protected form.
void *__init early_memremap_encrypted_wp(resource_size_t phys_addr, unsigned long size)
{
	if (!x86_has_pat_wp())
		return nullptr;
	return early_memremap_prot(phys_addr, size, kernel_wp(__PAGE_KERNEL | sme_me_mask));
}

void *__init early_memremap_decrypted_wp(resource_size_t phys_addr, unsigned long size)
{
	if (!x86_has_pat_wp())
		return nullptr;
	return early_memremap_prot(phys_addr, size, kernel_wp(__PAGE_KERNEL));
}

} // extern "C"

// Whether a RAM range is mapped encrypted or decrypted, for the boot-time mappings and for
// the generic remapping service. Only matters while memory encryption is active.
namespace {

// Ranges that stay decrypted: persistent memory, and firmware-reserved ranges on an
// encrypting host (an encrypted guest's firmware ranges are its own, encrypted memory).
bool memremap_should_map_decrypted(resource_size_t phys_addr, unsigned long size)
{
	if (region_intersects(phys_addr, size, IORES_TYPE_MEM, IORES_DESC_PERSISTENT_MEMORY) !=
	    REGION_DISJOINT)
		return true;
	// No EFI boot is supported, so no firmware descriptor marks reserved non-volatile memory.
	switch (e820__get_entry_type(phys_addr, phys_addr + size - 1)) {
	case E820_TYPE_RESERVED:
	case E820_TYPE_ACPI:
	case E820_TYPE_NVS:
	case E820_TYPE_UNUSABLE:
		if (!cc_platform_has(CC_ATTR_GUEST_MEM_ENCRYPT))
			return true;
		break;
	case E820_TYPE_PRAM:
		return true;
	default:
		break;
	}
	return false;
}

// Whether phys_addr lies in the loader's setup data (the elements or what indirect ones
// point at), walked through decrypted boot-time mappings.
bool early_memremap_is_setup_data(resource_size_t phys_addr)
{
	u64 paddr = boot_params.hdr.setup_data;
	for (unsigned int n = 0; paddr; n++) {
		if (n == SETUP_DATA_MAX_NODES) {
			setup_data_too_long();
			return false;
		}
		if (phys_addr == paddr)
			return true;
		if (!setup_data_in_ram(paddr, sizeof(struct setup_data)))
			return false;
		auto *data = (struct setup_data *)early_memremap_decrypted(paddr, sizeof(struct setup_data));
		if (!data) {
			pr_warn("failed to early memremap setup_data entry\n");
			return false;
		}
		u64 paddr_next = data->next;
		u32 len = data->len, type = data->type;
		early_memunmap(data, sizeof(struct setup_data));

		if (phys_addr > paddr && phys_addr < paddr + sizeof(struct setup_data) + len)
			return true;
		if (type == (u32)SETUP_INDIRECT && len >= sizeof(struct setup_indirect)) {
			auto *whole = (struct setup_data *)early_memremap_decrypted(paddr, sizeof(struct setup_data) + len);
			if (!whole) {
				pr_warn("failed to early memremap indirect setup_data\n");
				return false;
			}
			const auto *ind = (const struct setup_indirect *)whole->data;
			u64 start = ind->addr, ind_len = ind->len;
			bool indirect = ind->type == (u32)SETUP_INDIRECT;
			early_memunmap(whole, sizeof(struct setup_data) + len);
			if (!indirect && phys_addr > start && phys_addr < start + ind_len)
				return true;
		}
		paddr = paddr_next;
	}
	return false;
}

} // namespace

extern "C" {

pgprotval_t __init early_memremap_pgprot_adjust(resource_size_t phys_addr, unsigned long size,
						pgprotval_t prot)
{
	if (!cc_platform_has(CC_ATTR_MEM_ENCRYPT))
		return prot;
	bool encrypted = true;
	if (cc_platform_has(CC_ATTR_HOST_MEM_ENCRYPT) && early_memremap_is_setup_data(phys_addr))
		encrypted = false;
	if (encrypted && memremap_should_map_decrypted(phys_addr, size))
		encrypted = false;
	return encrypted ? cc_mkenc(prot) : cc_mkdec(prot);
}

// The generic service may use the direct map for RAM unless the range must be decrypted.
// The host's setup-data check needs the generic remapping service, which is not built
// yet; until then setup data counts as ordinary RAM there.
bool arch_memremap_can_ram_remap(resource_size_t phys_addr, size_t size, unsigned long flags)
{
	if (!cc_platform_has(CC_ATTR_MEM_ENCRYPT))
		return true;
	if (flags & MEMREMAP_ENC)
		return true;
	if (flags & MEMREMAP_DEC)
		return false;
	return !memremap_should_map_decrypted(phys_addr, size);
}

bool phys_mem_access_encrypted(resource_size_t phys_addr, size_t size)
{
	return arch_memremap_can_ram_remap(phys_addr, size, 0);
}

} // extern "C"
