// Memory encryption at set-up: the bounce-buffer pool of an encrypted guest (all its DMA
// goes through shared buffers) and the banner naming the active features.
#include <orvex/cc_platform.h>
#include <orvex/kernel.h>
#include <orvex/memblock.h>
#include <orvex/printk.h>

extern "C" {
void swiotlb_adjust_size(unsigned long size);
void swiotlb_update_mem_attributes(void);
void sev_show_status(void);
}

namespace {

void print_mem_encrypt_feature_info(void)
{
	pr_info("Memory Encryption Features active: ");
	switch (cc_get_vendor()) {
	case CC_VENDOR_INTEL:
		pr_cont("Intel TDX\n");
		return;
	case CC_VENDOR_AMD:
		pr_cont("AMD");
		if (cc_platform_has(CC_ATTR_HOST_MEM_ENCRYPT)) {
			pr_cont(" SME\n");
			return;
		}
		if (cc_platform_has(CC_ATTR_GUEST_MEM_ENCRYPT))
			pr_cont(" SEV");
		if (cc_platform_has(CC_ATTR_GUEST_STATE_ENCRYPT))
			pr_cont(" SEV-ES");
		if (cc_platform_has(CC_ATTR_GUEST_SEV_SNP))
			pr_cont(" SEV-SNP");
		pr_cont("\n");
		sev_show_status();
		return;
	default:
		pr_cont("Unknown\n");
	}
}

} // namespace

extern "C" {

// Six per cent of memory, between 64 MiB and 1 GiB.
unsigned long sev_swiotlb_size(u64 total_mem)
{
	u64 size = total_mem * 6 / 100;
	return (unsigned long)clamp(size, (u64)64 << 20, (u64)1 << 30);
}

void mem_encrypt_setup_arch(void)
{
	if (!cc_platform_has(CC_ATTR_GUEST_MEM_ENCRYPT))
		return;
	swiotlb_adjust_size(sev_swiotlb_size(memblock_phys_mem_size()));
}

void mem_encrypt_init(void)
{
	if (!cc_platform_has(CC_ATTR_MEM_ENCRYPT))
		return;
	swiotlb_update_mem_attributes();
	print_mem_encrypt_feature_info();
}

} // extern "C"
