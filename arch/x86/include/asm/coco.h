// Memory encryption and confidential-guest hooks of the start-up path.
#pragma once
#include <orvex/types.h>
#include <asm/ptrace.h>
#include <orvex/cc_platform.h>

struct boot_params;

__BEGIN_DECLS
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

// The platform's confidential-computing vendor (see cc_get_vendor).
extern enum cc_vendor cc_vendor;
// The NMI hooks of an encrypted-state guest.
void __sev_es_nmi_complete(void);
void __sev_es_ist_enter(struct pt_regs *regs);
void __sev_es_ist_exit(void);
__END_DECLS
