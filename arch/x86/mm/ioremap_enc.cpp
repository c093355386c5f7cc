// Boot-time mappings with an explicit encryption attribute: the kernel protection with or
// without the encryption bit, and write-protected forms where the PAT has a WP slot.
#include <asm/coco.h>
#include <asm/pgtable.h>
#include <orvex/early_ioremap.h>
#include <orvex/init.h>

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
