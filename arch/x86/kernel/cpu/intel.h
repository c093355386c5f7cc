// Shared by the Intel, Centaur and Zhaoxin set-up, the split-lock, transactional-memory and
// frequency code and their tests: the model-specific registers they program and the steps
// they have in common.
#pragma once
#include <orvex/types.h>
#include <asm/processor.h>

#define MSR_IA32_UCODE_REV 0x0000008b
#define MSR_IA32_FEAT_CTL 0x0000003a
#define FEAT_CTL_LOCKED (1ULL << 0)
#define FEAT_CTL_VMX_ENABLED_OUTSIDE_SMX (1ULL << 2)
#define FEAT_CTL_SGX_LC_ENABLED (1ULL << 17)
#define FEAT_CTL_SGX_ENABLED (1ULL << 18)
#define MSR_IA32_MISC_ENABLE 0x000001a0
#define MISC_ENABLE_FAST_STRING_BIT 0
#define MISC_ENABLE_BTS_UNAVAIL_BIT 11
#define MISC_ENABLE_PEBS_UNAVAIL_BIT 12
#define MISC_ENABLE_LIMIT_CPUID_BIT 22
#define MISC_ENABLE_TURBO_DISABLE_BIT 38
#define MSR_PLATFORM_INFO 0x000000ce
#define MSR_PLATFORM_INFO_CPUID_FAULT_BIT 31
#define MSR_MISC_FEATURES_ENABLES 0x00000140
#define MSR_MISC_FEATURES_ENABLES_CPUID_FAULT (1ULL << 0)
#define MSR_MISC_FEATURES_ENABLES_RING3MWAIT (1ULL << 1)
#define MSR_IA32_TME_ACTIVATE 0x00000982
#define MSR_IA32_CORE_CAPS 0x000000cf
#define MSR_IA32_CORE_CAPS_SPLIT_LOCK_DETECT (1ULL << 5)
#define MSR_TEST_CTRL 0x00000033
#define MSR_TEST_CTRL_SPLIT_LOCK_DETECT_BIT 29
#define MSR_IA32_TSX_CTRL 0x00000122
#define TSX_CTRL_RTM_DISABLE (1ULL << 0)
#define TSX_CTRL_CPUID_CLEAR (1ULL << 1)
#define MSR_TSX_FORCE_ABORT 0x0000010f
#define MSR_TFA_TSX_CPUID_CLEAR (1ULL << 1)
#define MSR_IA32_MCU_OPT_CTRL 0x00000123
#define RTM_ALLOW (1ULL << 1)
#define MSR_IA32_VMX_PINBASED_CTLS 0x00000481
#define MSR_IA32_VMX_PROCBASED_CTLS 0x00000482
#define MSR_IA32_VMX_PROCBASED_CTLS2 0x0000048b
#define MSR_IA32_VMX_EPT_VPID_CAP 0x0000048c
#define MSR_IA32_VMX_VMFUNC 0x00000491
#define MSR_IA32_VMX_PROCBASED_CTLS3 0x00000492
#define MSR_VIA_FCR 0x00001107
#define MSR_VIA_RNG 0x0000110b
#define MSR_ZHAOXIN_FCR57 0x00001257

// The per-processor split-lock and bus-lock policy of the boot choice.
enum split_lock_detect_state {
	sld_off = 0,
	sld_warn,
	sld_fatal,
	sld_ratelimit,
};

__BEGIN_DECLS
void early_init_intel(struct cpuinfo_x86 *c);
void bsp_init_intel(struct cpuinfo_x86 *c);
void init_intel(struct cpuinfo_x86 *c);
void intel_detect_tlb(struct cpuinfo_x86 *c);
void intel_tlb_lookup(const unsigned char desc);
void early_init_centaur(struct cpuinfo_x86 *c);
void init_centaur(struct cpuinfo_x86 *c);
void init_c3(struct cpuinfo_x86 *c);
void early_init_zhaoxin(struct cpuinfo_x86 *c);
void init_zhaoxin(struct cpuinfo_x86 *c);
void init_ia32_feat_ctl(struct cpuinfo_x86 *c);
void init_vmx_capabilities(struct cpuinfo_x86 *c);
u8 get_this_hybrid_cpu_type(void);
// The arch_perfmon rule the three vendors share.
void intel_detect_arch_perfmon(struct cpuinfo_x86 *c);
// Switch on the padlock ACE and RNG units present but off: the register (the Centaur
// RNG bit lives in a register of its own) and the two bits.
void padlock_init(struct cpuinfo_x86 *c, u32 msr, u8 ace_bit, u8 rng_bit);

extern bool ring3mwait_disabled;

// Split-lock and bus-lock set-up on the processor being identified.
void split_lock_init(void);
void bus_lock_init(void);
bool split_lock_verify_msr(bool on);
extern enum split_lock_detect_state sld_state;
extern bool cpu_model_supports_sld;
extern u64 msr_test_ctrl_cache;
// "split_lock_mitigate": 1 slows a split-locking task down and lets one processor at a time
// run with detection off.
extern unsigned int sysctl_sld_mitigate;
// The system-wide bus-lock rate of the ratelimit mode: burst per second.
void bld_ratelimit_setup(unsigned int burst);
bool handle_guest_split_lock(unsigned long ip);
// The "split_lock_detect" option value to a state (and, for the rate-limit form, its
// burst): the parse of the boot choice.
enum split_lock_detect_state sld_parse_option(const char *arg, unsigned int *ratelimit);
__END_DECLS
