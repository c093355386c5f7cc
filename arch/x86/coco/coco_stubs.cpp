// Stubs standing in for the memory-encryption, confidential-guest and microcode code until
// the processor-features subsystem is built. Encryption is never
// active here (mask 0), so every hook is a no-op.
#include <asm/coco.h>

__attribute__((section(".data"))) u64 sme_me_mask = 0;
__attribute__((section(".data"))) u64 sev_status = 0;
__attribute__((section(".data"))) u64 sev_check_data = 0;

void sme_enable(struct boot_params *) {}
void sme_encrypt_kernel(struct boot_params *) {}
u64 sme_postprocess_startup(struct boot_params *, u64 *) { return 0; }
void sme_early_init(void) {}
void sme_map_bootdata(char *) {}
void sme_unmap_bootdata(char *) {}
void early_setup_ghcb(void) {}
bool do_vc_no_ghcb(struct pt_regs *, unsigned long) { return false; }
bool handle_vc_boot_ghcb(struct pt_regs *, unsigned long) { return false; }
void tdx_early_init(void) {}
bool tdx_early_handle_ve(struct pt_regs *) { return false; }
void load_ucode_bsp(void) {}

// Not a confidential guest: no attribute holds and the NMI hooks do nothing.
void __sev_es_nmi_complete(void) {}
void __sev_es_ist_enter(struct pt_regs *) {}
void __sev_es_ist_exit(void) {}
// Not a TDX guest: its idle routine is never chosen.
extern "C" void tdx_halt(void) {}

// No SEV guest: there is no status to show.
extern "C" void sev_show_status(void) {}
