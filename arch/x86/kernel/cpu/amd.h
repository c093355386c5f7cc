// Shared by the AMD and Hygon set-up and their tests: the model-specific registers they
// program, the globals the mitigations and the address-space layout read, and the steps
// the two vendors have in common.
#pragma once
#include <orvex/types.h>
#include <asm/processor.h>

#define MSR_AMD64_PATCH_LEVEL 0x0000008b
#define MSR_IA32_PRED_CMD 0x00000049
#define PRED_CMD_SBPB (1ULL << 7)
#define MSR_EFER 0xc0000080
#define MSR_K7_HWCR 0xc0010015
#define MSR_K7_HWCR_SMMLOCK (1ULL << 0)
#define MSR_K7_HWCR_TSC_P0 (1ULL << 24)
#define MSR_AMD64_SYSCFG 0xc0010010
#define MSR_AMD64_SYSCFG_MEM_ENCRYPT (1ULL << 23)
#define MSR_VM_CR 0xc0010114
#define MSR_VM_CR_SVM_DISABLE (1ULL << 4)
#define MSR_AMD64_LS_CFG 0xc0011020
#define MSR_F15H_IC_CFG 0xc0011021
#define MSR_AMD64_DE_CFG 0xc0011029
#define MSR_AMD64_DE_CFG_LFENCE_SERIALIZE_BIT 1
#define MSR_AMD64_DE_CFG_ZEN2_FP_BACKUP_FIX_BIT 9
#define MSR_AMD64_BU_CFG2 0xc001102a
#define MSR_AMD64_MCx_MASK(x) (0xc0010044 + (x))
#define MSR_AMD64_CPUID_FN_7 0xc0011002
#define MSR_ZEN2_SPECTRAL_CHICKEN 0xc00110e3
#define MSR_ZEN4_BP_CFG 0xc001102e
#define MSR_AMD64_K8_LAHF 0xc001100d
#define MSR_F16H_DR0_ADDR_MASK 0xc0011027
#define MSR_F16H_DR1_ADDR_MASK 0xc0011019
#define MSR_F16H_DR2_ADDR_MASK 0xc001101a
#define MSR_F16H_DR3_ADDR_MASK 0xc001101b

// Alignment of shared-library mappings that avoids L1 instruction-cache aliasing.
enum align_flags {
	ALIGN_VA_32 = 1 << 0,
	ALIGN_VA_64 = 1 << 1,
};
struct va_alignment {
	int flags;
	unsigned long mask;
	unsigned long bits;
};

__BEGIN_DECLS
extern u64 x86_amd_ls_cfg_base;
extern u64 x86_amd_ls_cfg_ssbd_mask;
extern struct va_alignment va_align;
extern const struct x86_cpu_desc erratum_1386_microcode[];

void early_init_amd(struct cpuinfo_x86 *c);
void bsp_init_amd(struct cpuinfo_x86 *c);
void init_amd(struct cpuinfo_x86 *c);
void cpu_detect_tlb_amd(struct cpuinfo_x86 *c);
void early_init_hygon(struct cpuinfo_x86 *c);
void bsp_init_hygon(struct cpuinfo_x86 *c);
void init_hygon(struct cpuinfo_x86 *c);
void cpu_detect_tlb_hygon(struct cpuinfo_x86 *c);
void tsa_init(struct cpuinfo_x86 *c);
void zen2_zenbleed_check(struct cpuinfo_x86 *c);
void amd_set_dr_addr_mask(unsigned long mask, unsigned int dr);
unsigned long amd_get_dr_addr_mask(unsigned int dr);

// The family/model/stepping signature of the microcode tables:
// (family - 0xf) << 16 | model high nibble << 12 | model low nibble << 4 | stepping.
u32 amd_cpu_signature(const struct cpuinfo_x86 *c);
// Steps the AMD and Hygon set-up share.
void amd_early_power_bits(struct cpuinfo_x86 *c);
void amd_check_tsc_p0(struct cpuinfo_x86 *c);
void amd_ls_cfg_ssbd_init(unsigned int bit);
void amd_check_svm(struct cpuinfo_x86 *c);
void amd_detect_tlb_sizes(struct cpuinfo_x86 *c, u32 mask, bool fam_quirks);
__END_DECLS
