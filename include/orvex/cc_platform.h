// Confidential-computing attributes: which encryption and isolation properties hold on
// this machine, and page-table values turned into their encrypted or shared form.
#pragma once
#include <orvex/types.h>

enum cc_vendor : int {
	CC_VENDOR_NONE = 0,
	CC_VENDOR_AMD = 1,
	CC_VENDOR_INTEL = 2,
};

enum cc_attr : int {
	CC_ATTR_MEM_ENCRYPT = 0,
	CC_ATTR_HOST_MEM_ENCRYPT = 1,
	CC_ATTR_GUEST_MEM_ENCRYPT = 2,
	CC_ATTR_GUEST_STATE_ENCRYPT = 3,
	CC_ATTR_GUEST_UNROLL_STRING_IO = 4,
	CC_ATTR_GUEST_SEV_SNP = 5,
	CC_ATTR_HOST_SEV_SNP = 6,
};

// Bits of sev_status.
constexpr u64 MSR_AMD64_SEV_ENABLED = 1ULL << 0;
constexpr u64 MSR_AMD64_SEV_ES_ENABLED = 1ULL << 1;
constexpr u64 MSR_AMD64_SEV_SNP_ENABLED = 1ULL << 2;
constexpr u64 MSR_AMD64_SNP_VTOM = 1ULL << 3;

__BEGIN_DECLS
bool cc_platform_has(enum cc_attr attr);
void cc_platform_set(enum cc_attr attr);
void cc_platform_clear(enum cc_attr attr);
void cc_set_vendor(enum cc_vendor vendor);
enum cc_vendor cc_get_vendor(void);
void cc_set_mask(u64 mask);
u64 cc_mkenc(u64 val);
u64 cc_mkdec(u64 val);
void cc_random_init(void);
void mem_encrypt_setup_arch(void);
void mem_encrypt_init(void);
// The bounce-buffer pool of a memory-encrypted guest for total_mem bytes of memory.
unsigned long sev_swiotlb_size(u64 total_mem);
__END_DECLS
