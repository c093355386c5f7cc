// Memory encryption and confidential-guest hooks of the start-up path.
#pragma once
#include <orvex/types.h>
#include <asm/ptrace.h>

struct boot_params;

// Confidential-computing platform: whose technology protects this guest, and what it offers.
enum cc_vendor : int {
	CC_VENDOR_NONE,
	CC_VENDOR_AMD,
	CC_VENDOR_INTEL,
};
enum cc_attr : int {
	CC_ATTR_MEM_ENCRYPT,
	CC_ATTR_HOST_MEM_ENCRYPT,
	CC_ATTR_GUEST_MEM_ENCRYPT,
	CC_ATTR_GUEST_STATE_ENCRYPT,
	CC_ATTR_GUEST_UNROLL_STRING_IO,
	CC_ATTR_GUEST_SEV_SNP,
	CC_ATTR_HOST_SEV_SNP,
};

__BEGIN_DECLS
bool cc_platform_has(enum cc_attr attr);
u64 cc_mkenc(u64 val);
u64 cc_mkdec(u64 val);
extern u64 sme_me_mask;
extern u64 sev_status;
extern u64 sev_check_data;
void sme_enable(struct boot_params *bp);
void sme_encrypt_kernel(struct boot_params *bp);
u64 sme_postprocess_startup(struct boot_params *bp, u64 *pmd);
void sme_early_init(void);
void sme_map_bootdata(char *real_mode_data);
void sme_unmap_bootdata(char *real_mode_data);
void early_setup_ghcb(void);
bool do_vc_no_ghcb(struct pt_regs *regs, unsigned long exit_code);
bool handle_vc_boot_ghcb(struct pt_regs *regs, unsigned long exit_code);
void tdx_early_init(void);
bool tdx_early_handle_ve(struct pt_regs *regs);
void load_ucode_bsp(void);
void cr4_init_shadow(void);

extern enum cc_vendor cc_vendor;
void cc_set_vendor(enum cc_vendor vendor);
void cc_platform_clear(enum cc_attr attr);
// The NMI hooks of an encrypted-state guest.
void __sev_es_nmi_complete(void);
void __sev_es_ist_enter(struct pt_regs *regs);
void __sev_es_ist_exit(void);
__END_DECLS
