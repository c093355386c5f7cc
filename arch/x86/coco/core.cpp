// Confidential-computing attributes. The vendor and the mask are fixed in the first
// instructions of boot (by memory-encryption detection or the TDX set-up) and only read
// afterwards, from any context.
#include <asm/coco.h>
#include <asm/cpufeature.h>
#include <orvex/cc_platform.h>
#include <orvex/panic.h>
#include <orvex/random.h>
#include <orvex/string.h>

// In the data section: written before the bss is cleared.
extern "C" {
__attribute__((section(".data"))) enum cc_vendor cc_vendor = CC_VENDOR_NONE;
__attribute__((section(".data"))) u64 cc_mask;
}

namespace {

// The one flag: this host runs SEV-SNP.
__attribute__((section(".data"))) bool cc_host_sev_snp;

bool intel_cc_platform_has(enum cc_attr attr)
{
	switch (attr) {
	case CC_ATTR_GUEST_UNROLL_STRING_IO:
	case CC_ATTR_MEM_ENCRYPT:
	case CC_ATTR_GUEST_MEM_ENCRYPT:
		return true;
	default:
		return false;
	}
}

bool amd_cc_platform_has(enum cc_attr attr)
{
	// A guest with a virtual top of memory encrypts memory, nothing more.
	if (sev_status & MSR_AMD64_SNP_VTOM)
		return attr == CC_ATTR_MEM_ENCRYPT || attr == CC_ATTR_GUEST_MEM_ENCRYPT;

	switch (attr) {
	case CC_ATTR_MEM_ENCRYPT:
		return sme_me_mask != 0;
	case CC_ATTR_HOST_MEM_ENCRYPT:
		return sme_me_mask && !(sev_status & MSR_AMD64_SEV_ENABLED);
	case CC_ATTR_GUEST_MEM_ENCRYPT:
		return sev_status & MSR_AMD64_SEV_ENABLED;
	case CC_ATTR_GUEST_STATE_ENCRYPT:
		return sev_status & MSR_AMD64_SEV_ES_ENABLED;
	// String I/O is unrolled only where the hypervisor can still emulate it: SEV, not SEV-ES.
	case CC_ATTR_GUEST_UNROLL_STRING_IO:
		return (sev_status & MSR_AMD64_SEV_ENABLED) && !(sev_status & MSR_AMD64_SEV_ES_ENABLED);
	case CC_ATTR_GUEST_SEV_SNP:
		return sev_status & MSR_AMD64_SEV_SNP_ENABLED;
	case CC_ATTR_HOST_SEV_SNP:
		return cc_host_sev_snp;
	default:
		return false;
	}
}

bool rdrand_long(unsigned long *v)
{
	for (int retry = 10; retry; retry--) {
		bool ok;
		asm volatile("rdrand %0" : "=r"(*v), "=@ccc"(ok));
		if (ok)
			return true;
	}
	return false;
}

} // namespace

extern "C" {

bool cc_platform_has(enum cc_attr attr)
{
	switch (cc_vendor) {
	case CC_VENDOR_AMD:
		return amd_cc_platform_has(attr);
	case CC_VENDOR_INTEL:
		return intel_cc_platform_has(attr);
	default:
		return false;
	}
}

void cc_platform_set(enum cc_attr attr)
{
	if (cc_vendor == CC_VENDOR_AMD && attr == CC_ATTR_HOST_SEV_SNP)
		cc_host_sev_snp = true;
}

void cc_platform_clear(enum cc_attr attr)
{
	if (cc_vendor == CC_VENDOR_AMD && attr == CC_ATTR_HOST_SEV_SNP)
		cc_host_sev_snp = false;
}

void cc_set_vendor(enum cc_vendor vendor) { cc_vendor = vendor; }
enum cc_vendor cc_get_vendor(void) { return cc_vendor; }
void cc_set_mask(u64 mask) { cc_mask = mask; }

// AMD marks encrypted pages with the C-bit; a vTOM guest and TDX mark shared ones.
u64 cc_mkenc(u64 val)
{
	switch (cc_vendor) {
	case CC_VENDOR_AMD:
		if (sev_status & MSR_AMD64_SNP_VTOM)
			return val & ~cc_mask;
		return val | cc_mask;
	case CC_VENDOR_INTEL:
		return val & ~cc_mask;
	default:
		return val;
	}
}

u64 cc_mkdec(u64 val)
{
	switch (cc_vendor) {
	case CC_VENDOR_AMD:
		if (sev_status & MSR_AMD64_SNP_VTOM)
			return val | cc_mask;
		return val & ~cc_mask;
	case CC_VENDOR_INTEL:
		return val | cc_mask;
	default:
		return val;
	}
}

// A memory-encrypted guest cannot trust the hypervisor's entropy: seed from RDRAND.
void cc_random_init(void)
{
	if (!cc_platform_has(CC_ATTR_GUEST_MEM_ENCRYPT))
		return;
	unsigned long rng_seed[4];
	for (auto &word : rng_seed)
		if (!boot_cpu_has(X86_FEATURE_RDRAND) || !rdrand_long(&word))
			panic("RDRAND is defective.");
	add_device_randomness(rng_seed, sizeof(rng_seed));
	memzero_explicit(rng_seed, sizeof(rng_seed));
}

} // extern "C"
