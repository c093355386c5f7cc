// The names of the capability and bug bits, as /proc/cpuinfo prints them and "clearcpuid="
// accepts them. Features used only inside the kernel have no entry here.
#include <asm/cpufeature.h>
#include "proc.h"

namespace {

struct bit_name {
	unsigned int bit;
	const char *name;
};

constexpr bit_name cap_names[] = {
	// Word 0.
	{ X86_FEATURE_FPU, "fpu" },
	{ X86_FEATURE_VME, "vme" },
	{ X86_FEATURE_DE, "de" },
	{ X86_FEATURE_PSE, "pse" },
	{ X86_FEATURE_TSC, "tsc" },
	{ X86_FEATURE_MSR, "msr" },
	{ X86_FEATURE_PAE, "pae" },
	{ X86_FEATURE_MCE, "mce" },
	{ X86_FEATURE_CX8, "cx8" },
	{ X86_FEATURE_APIC, "apic" },
	{ X86_FEATURE_SEP, "sep" },
	{ X86_FEATURE_MTRR, "mtrr" },
	{ X86_FEATURE_PGE, "pge" },
	{ X86_FEATURE_MCA, "mca" },
	{ X86_FEATURE_CMOV, "cmov" },
	{ X86_FEATURE_PAT, "pat" },
	{ X86_FEATURE_PSE36, "pse36" },
	{ X86_FEATURE_PN, "pn" },
	{ X86_FEATURE_CLFLUSH, "clflush" },
	{ X86_FEATURE_DTS, "dts" },
	{ X86_FEATURE_ACPI, "acpi" },
	{ X86_FEATURE_MMX, "mmx" },
	{ X86_FEATURE_FXSR, "fxsr" },
	{ X86_FEATURE_SSE, "sse" },
	{ X86_FEATURE_SSE2, "sse2" },
	{ X86_FEATURE_SS, "ss" },
	{ X86_FEATURE_HT, "ht" },
	{ X86_FEATURE_TM, "tm" },
	{ X86_FEATURE_IA64, "ia64" },
	{ X86_FEATURE_PBE, "pbe" },
	// Word 1.
	{ X86_FEATURE_SYSCALL, "syscall" },
	{ X86_FEATURE_MP, "mp" },
	{ X86_FEATURE_NX, "nx" },
	{ X86_FEATURE_MMXEXT, "mmxext" },
	{ X86_FEATURE_FXSR_OPT, "fxsr_opt" },
	{ X86_FEATURE_PDPE1GB, "pdpe1gb" },
	{ X86_FEATURE_RDTSCP, "rdtscp" },
	{ X86_FEATURE_LM, "lm" },
	{ X86_FEATURE_3DNOWEXT, "3dnowext" },
	{ X86_FEATURE_3DNOW, "3dnow" },
	// Word 3.
	{ X86_FEATURE_CXMMX, "cxmmx" },
	{ X86_FEATURE_K6_MTRR, "k6_mtrr" },
	{ X86_FEATURE_CYRIX_ARR, "cyrix_arr" },
	{ X86_FEATURE_CENTAUR_MCR, "centaur_mcr" },
	{ X86_FEATURE_CONSTANT_TSC, "constant_tsc" },
	{ X86_FEATURE_UP, "up" },
	{ X86_FEATURE_ART, "art" },
	{ X86_FEATURE_ARCH_PERFMON, "arch_perfmon" },
	{ X86_FEATURE_PEBS, "pebs" },
	{ X86_FEATURE_BTS, "bts" },
	{ X86_FEATURE_REP_GOOD, "rep_good" },
	{ X86_FEATURE_AMD_LBR_V2, "amd_lbr_v2" },
	{ X86_FEATURE_ACC_POWER, "acc_power" },
	{ X86_FEATURE_NOPL, "nopl" },
	{ X86_FEATURE_XTOPOLOGY, "xtopology" },
	{ X86_FEATURE_TSC_RELIABLE, "tsc_reliable" },
	{ X86_FEATURE_NONSTOP_TSC, "nonstop_tsc" },
	{ X86_FEATURE_CPUID, "cpuid" },
	{ X86_FEATURE_EXTD_APICID, "extd_apicid" },
	{ X86_FEATURE_AMD_DCM, "amd_dcm" },
	{ X86_FEATURE_APERFMPERF, "aperfmperf" },
	{ X86_FEATURE_RAPL, "rapl" },
	{ X86_FEATURE_NONSTOP_TSC_S3, "nonstop_tsc_s3" },
	{ X86_FEATURE_TSC_KNOWN_FREQ, "tsc_known_freq" },
	// Word 4.
	{ X86_FEATURE_PNI, "pni" },
	{ X86_FEATURE_PCLMULQDQ, "pclmulqdq" },
	{ X86_FEATURE_DTES64, "dtes64" },
	{ X86_FEATURE_MONITOR, "monitor" },
	{ X86_FEATURE_DS_CPL, "ds_cpl" },
	{ X86_FEATURE_VMX, "vmx" },
	{ X86_FEATURE_SMX, "smx" },
	{ X86_FEATURE_EST, "est" },
	{ X86_FEATURE_TM2, "tm2" },
	{ X86_FEATURE_SSSE3, "ssse3" },
	{ X86_FEATURE_CID, "cid" },
	{ X86_FEATURE_SDBG, "sdbg" },
	{ X86_FEATURE_FMA, "fma" },
	{ X86_FEATURE_CX16, "cx16" },
	{ X86_FEATURE_XTPR, "xtpr" },
	{ X86_FEATURE_PDCM, "pdcm" },
	{ X86_FEATURE_PCID, "pcid" },
	{ X86_FEATURE_DCA, "dca" },
	{ X86_FEATURE_SSE4_1, "sse4_1" },
	{ X86_FEATURE_SSE4_2, "sse4_2" },
	{ X86_FEATURE_X2APIC, "x2apic" },
	{ X86_FEATURE_MOVBE, "movbe" },
	{ X86_FEATURE_POPCNT, "popcnt" },
	{ X86_FEATURE_TSC_DEADLINE_TIMER, "tsc_deadline_timer" },
	{ X86_FEATURE_AES, "aes" },
	{ X86_FEATURE_XSAVE, "xsave" },
	{ X86_FEATURE_AVX, "avx" },
	{ X86_FEATURE_F16C, "f16c" },
	{ X86_FEATURE_RDRAND, "rdrand" },
	{ X86_FEATURE_HYPERVISOR, "hypervisor" },
	// Word 5.
	{ X86_FEATURE_RNG, "rng" },
	{ X86_FEATURE_RNG_EN, "rng_en" },
	{ X86_FEATURE_ACE, "ace" },
	{ X86_FEATURE_ACE_EN, "ace_en" },
	{ X86_FEATURE_ACE2, "ace2" },
	{ X86_FEATURE_ACE2_EN, "ace2_en" },
	{ X86_FEATURE_PHE, "phe" },
	{ X86_FEATURE_PHE_EN, "phe_en" },
	{ X86_FEATURE_PMM, "pmm" },
	{ X86_FEATURE_PMM_EN, "pmm_en" },
	// Word 6.
	{ X86_FEATURE_LAHF_LM, "lahf_lm" },
	{ X86_FEATURE_CMP_LEGACY, "cmp_legacy" },
	{ X86_FEATURE_SVM, "svm" },
	{ X86_FEATURE_EXTAPIC, "extapic" },
	{ X86_FEATURE_CR8_LEGACY, "cr8_legacy" },
	{ X86_FEATURE_ABM, "abm" },
	{ X86_FEATURE_SSE4A, "sse4a" },
	{ X86_FEATURE_MISALIGNSSE, "misalignsse" },
	{ X86_FEATURE_3DNOWPREFETCH, "3dnowprefetch" },
	{ X86_FEATURE_OSVW, "osvw" },
	{ X86_FEATURE_IBS, "ibs" },
	{ X86_FEATURE_XOP, "xop" },
	{ X86_FEATURE_SKINIT, "skinit" },
	{ X86_FEATURE_WDT, "wdt" },
	{ X86_FEATURE_LWP, "lwp" },
	{ X86_FEATURE_FMA4, "fma4" },
	{ X86_FEATURE_TCE, "tce" },
	{ X86_FEATURE_NODEID_MSR, "nodeid_msr" },
	{ X86_FEATURE_TBM, "tbm" },
	{ X86_FEATURE_TOPOEXT, "topoext" },
	{ X86_FEATURE_PERFCTR_CORE, "perfctr_core" },
	{ X86_FEATURE_PERFCTR_NB, "perfctr_nb" },
	{ X86_FEATURE_BPEXT, "bpext" },
	{ X86_FEATURE_PTSC, "ptsc" },
	{ X86_FEATURE_PERFCTR_LLC, "perfctr_llc" },
	{ X86_FEATURE_MWAITX, "mwaitx" },
	// Word 7.
	{ X86_FEATURE_RING3MWAIT, "ring3mwait" },
	{ X86_FEATURE_CPUID_FAULT, "cpuid_fault" },
	{ X86_FEATURE_CPB, "cpb" },
	{ X86_FEATURE_EPB, "epb" },
	{ X86_FEATURE_CAT_L3, "cat_l3" },
	{ X86_FEATURE_CAT_L2, "cat_l2" },
	{ X86_FEATURE_CDP_L3, "cdp_l3" },
	{ X86_FEATURE_TDX_HOST_PLATFORM, "tdx_host_platform" },
	{ X86_FEATURE_HW_PSTATE, "hw_pstate" },
	{ X86_FEATURE_PROC_FEEDBACK, "proc_feedback" },
	{ X86_FEATURE_PTI, "pti" },
	{ X86_FEATURE_INTEL_PPIN, "intel_ppin" },
	{ X86_FEATURE_CDP_L2, "cdp_l2" },
	{ X86_FEATURE_SSBD, "ssbd" },
	{ X86_FEATURE_MBA, "mba" },
	{ X86_FEATURE_PERFMON_V2, "perfmon_v2" },
	{ X86_FEATURE_IBRS, "ibrs" },
	{ X86_FEATURE_IBPB, "ibpb" },
	{ X86_FEATURE_STIBP, "stibp" },
	{ X86_FEATURE_IBRS_ENHANCED, "ibrs_enhanced" },
	// Word 8.
	{ X86_FEATURE_TDX_GUEST, "tdx_guest" },
	// Word 9.
	{ X86_FEATURE_FSGSBASE, "fsgsbase" },
	{ X86_FEATURE_TSC_ADJUST, "tsc_adjust" },
	{ X86_FEATURE_SGX, "sgx" },
	{ X86_FEATURE_BMI1, "bmi1" },
	{ X86_FEATURE_HLE, "hle" },
	{ X86_FEATURE_AVX2, "avx2" },
	{ X86_FEATURE_SMEP, "smep" },
	{ X86_FEATURE_BMI2, "bmi2" },
	{ X86_FEATURE_ERMS, "erms" },
	{ X86_FEATURE_INVPCID, "invpcid" },
	{ X86_FEATURE_RTM, "rtm" },
	{ X86_FEATURE_CQM, "cqm" },
	{ X86_FEATURE_MPX, "mpx" },
	{ X86_FEATURE_RDT_A, "rdt_a" },
	{ X86_FEATURE_AVX512F, "avx512f" },
	{ X86_FEATURE_AVX512DQ, "avx512dq" },
	{ X86_FEATURE_RDSEED, "rdseed" },
	{ X86_FEATURE_ADX, "adx" },
	{ X86_FEATURE_SMAP, "smap" },
	{ X86_FEATURE_AVX512IFMA, "avx512ifma" },
	{ X86_FEATURE_CLFLUSHOPT, "clflushopt" },
	{ X86_FEATURE_CLWB, "clwb" },
	{ X86_FEATURE_INTEL_PT, "intel_pt" },
	{ X86_FEATURE_AVX512PF, "avx512pf" },
	{ X86_FEATURE_AVX512ER, "avx512er" },
	{ X86_FEATURE_AVX512CD, "avx512cd" },
	{ X86_FEATURE_SHA_NI, "sha_ni" },
	{ X86_FEATURE_AVX512BW, "avx512bw" },
	{ X86_FEATURE_AVX512VL, "avx512vl" },
	// Word 10.
	{ X86_FEATURE_XSAVEOPT, "xsaveopt" },
	{ X86_FEATURE_XSAVEC, "xsavec" },
	{ X86_FEATURE_XGETBV1, "xgetbv1" },
	{ X86_FEATURE_XSAVES, "xsaves" },
	{ X86_FEATURE_XFD, "xfd" },
	// Word 11.
	{ X86_FEATURE_CQM_LLC, "cqm_llc" },
	{ X86_FEATURE_CQM_OCCUP_LLC, "cqm_occup_llc" },
	{ X86_FEATURE_CQM_MBM_TOTAL, "cqm_mbm_total" },
	{ X86_FEATURE_CQM_MBM_LOCAL, "cqm_mbm_local" },
	{ X86_FEATURE_SPLIT_LOCK_DETECT, "split_lock_detect" },
	{ X86_FEATURE_SMBA, "smba" },
	{ X86_FEATURE_BMEC, "bmec" },
	{ X86_FEATURE_USER_SHSTK, "user_shstk" },
	// Word 12.
	{ X86_FEATURE_SHA512, "sha512" },
	{ X86_FEATURE_SM3, "sm3" },
	{ X86_FEATURE_SM4, "sm4" },
	{ X86_FEATURE_AVX_VNNI, "avx_vnni" },
	{ X86_FEATURE_AVX512_BF16, "avx512_bf16" },
	{ X86_FEATURE_FRED, "fred" },
	{ X86_FEATURE_WRMSRNS, "wrmsrns" },
	{ X86_FEATURE_AMX_FP16, "amx_fp16" },
	{ X86_FEATURE_AVX_IFMA, "avx_ifma" },
	{ X86_FEATURE_LAM, "lam" },
	// Word 13.
	{ X86_FEATURE_CLZERO, "clzero" },
	{ X86_FEATURE_IRPERF, "irperf" },
	{ X86_FEATURE_XSAVEERPTR, "xsaveerptr" },
	{ X86_FEATURE_RDPRU, "rdpru" },
	{ X86_FEATURE_WBNOINVD, "wbnoinvd" },
	{ X86_FEATURE_AMD_PPIN, "amd_ppin" },
	{ X86_FEATURE_VIRT_SSBD, "virt_ssbd" },
	{ X86_FEATURE_CPPC, "cppc" },
	// Word 14.
	{ X86_FEATURE_DTHERM, "dtherm" },
	{ X86_FEATURE_IDA, "ida" },
	{ X86_FEATURE_ARAT, "arat" },
	{ X86_FEATURE_PLN, "pln" },
	{ X86_FEATURE_PTS, "pts" },
	{ X86_FEATURE_HWP, "hwp" },
	{ X86_FEATURE_HWP_NOTIFY, "hwp_notify" },
	{ X86_FEATURE_HWP_ACT_WINDOW, "hwp_act_window" },
	{ X86_FEATURE_HWP_EPP, "hwp_epp" },
	{ X86_FEATURE_HWP_PKG_REQ, "hwp_pkg_req" },
	{ X86_FEATURE_HWP_HIGHEST_PERF_CHANGE, "hwp_highest_perf_change" },
	{ X86_FEATURE_HFI, "hfi" },
	// Word 15.
	{ X86_FEATURE_NPT, "npt" },
	{ X86_FEATURE_LBRV, "lbrv" },
	{ X86_FEATURE_SVM_LOCK, "svm_lock" },
	{ X86_FEATURE_NRIP_SAVE, "nrip_save" },
	{ X86_FEATURE_TSC_SCALE, "tsc_scale" },
	{ X86_FEATURE_VMCB_CLEAN, "vmcb_clean" },
	{ X86_FEATURE_FLUSHBYASID, "flushbyasid" },
	{ X86_FEATURE_DECODEASSISTS, "decodeassists" },
	{ X86_FEATURE_PAUSEFILTER, "pausefilter" },
	{ X86_FEATURE_PFTHRESHOLD, "pfthreshold" },
	{ X86_FEATURE_AVIC, "avic" },
	{ X86_FEATURE_V_VMSAVE_VMLOAD, "v_vmsave_vmload" },
	{ X86_FEATURE_VGIF, "vgif" },
	{ X86_FEATURE_X2AVIC, "x2avic" },
	{ X86_FEATURE_V_SPEC_CTRL, "v_spec_ctrl" },
	{ X86_FEATURE_VNMI, "vnmi" },
	{ X86_FEATURE_SVME_ADDR_CHK, "svme_addr_chk" },
	// Word 16.
	{ X86_FEATURE_AVX512VBMI, "avx512vbmi" },
	{ X86_FEATURE_UMIP, "umip" },
	{ X86_FEATURE_PKU, "pku" },
	{ X86_FEATURE_OSPKE, "ospke" },
	{ X86_FEATURE_WAITPKG, "waitpkg" },
	{ X86_FEATURE_AVX512_VBMI2, "avx512_vbmi2" },
	{ X86_FEATURE_GFNI, "gfni" },
	{ X86_FEATURE_VAES, "vaes" },
	{ X86_FEATURE_VPCLMULQDQ, "vpclmulqdq" },
	{ X86_FEATURE_AVX512_VNNI, "avx512_vnni" },
	{ X86_FEATURE_AVX512_BITALG, "avx512_bitalg" },
	{ X86_FEATURE_TME, "tme" },
	{ X86_FEATURE_AVX512_VPOPCNTDQ, "avx512_vpopcntdq" },
	{ X86_FEATURE_LA57, "la57" },
	{ X86_FEATURE_RDPID, "rdpid" },
	{ X86_FEATURE_BUS_LOCK_DETECT, "bus_lock_detect" },
	{ X86_FEATURE_CLDEMOTE, "cldemote" },
	{ X86_FEATURE_MOVDIRI, "movdiri" },
	{ X86_FEATURE_MOVDIR64B, "movdir64b" },
	{ X86_FEATURE_ENQCMD, "enqcmd" },
	{ X86_FEATURE_SGX_LC, "sgx_lc" },
	// Word 17.
	{ X86_FEATURE_OVERFLOW_RECOV, "overflow_recov" },
	{ X86_FEATURE_SUCCOR, "succor" },
	{ X86_FEATURE_SMCA, "smca" },
	// Word 18.
	{ X86_FEATURE_AVX512_4VNNIW, "avx512_4vnniw" },
	{ X86_FEATURE_AVX512_4FMAPS, "avx512_4fmaps" },
	{ X86_FEATURE_FSRM, "fsrm" },
	{ X86_FEATURE_AVX512_VP2INTERSECT, "avx512_vp2intersect" },
	{ X86_FEATURE_MD_CLEAR, "md_clear" },
	{ X86_FEATURE_SERIALIZE, "serialize" },
	{ X86_FEATURE_TSXLDTRK, "tsxldtrk" },
	{ X86_FEATURE_PCONFIG, "pconfig" },
	{ X86_FEATURE_ARCH_LBR, "arch_lbr" },
	{ X86_FEATURE_IBT, "ibt" },
	{ X86_FEATURE_AMX_BF16, "amx_bf16" },
	{ X86_FEATURE_AVX512_FP16, "avx512_fp16" },
	{ X86_FEATURE_AMX_TILE, "amx_tile" },
	{ X86_FEATURE_AMX_INT8, "amx_int8" },
	{ X86_FEATURE_FLUSH_L1D, "flush_l1d" },
	{ X86_FEATURE_ARCH_CAPABILITIES, "arch_capabilities" },
	// Word 19.
	{ X86_FEATURE_SME, "sme" },
	{ X86_FEATURE_SEV, "sev" },
	{ X86_FEATURE_SEV_ES, "sev_es" },
	{ X86_FEATURE_SEV_SNP, "sev_snp" },
	{ X86_FEATURE_DEBUG_SWAP, "debug_swap" },
	{ X86_FEATURE_SVSM, "svsm" },
	// Word 21.
	{ X86_FEATURE_AMD_LBR_PMC_FREEZE, "amd_lbr_pmc_freeze" },
};

constexpr bit_name bug_names[] = {
	{ X86_BUG_F00F, "f00f" },
	{ X86_BUG_FDIV, "fdiv" },
	{ X86_BUG_COMA, "coma" },
	{ X86_BUG_TLB_MMATCH, "tlb_mmatch" },
	{ X86_BUG_APIC_C1E, "apic_c1e" },
	{ X86_BUG_11AP, "11ap" },
	{ X86_BUG_FXSAVE_LEAK, "fxsave_leak" },
	{ X86_BUG_CLFLUSH_MONITOR, "clflush_monitor" },
	{ X86_BUG_SYSRET_SS_ATTRS, "sysret_ss_attrs" },
	{ X86_BUG_NULL_SEG, "null_seg" },
	{ X86_BUG_SWAPGS_FENCE, "swapgs_fence" },
	{ X86_BUG_MONITOR, "monitor" },
	{ X86_BUG_AMD_E400, "amd_e400" },
	{ X86_BUG_CPU_MELTDOWN, "cpu_meltdown" },
	{ X86_BUG_SPECTRE_V1, "spectre_v1" },
	{ X86_BUG_SPECTRE_V2, "spectre_v2" },
	{ X86_BUG_SPEC_STORE_BYPASS, "spec_store_bypass" },
	{ X86_BUG_L1TF, "l1tf" },
	{ X86_BUG_MDS, "mds" },
	{ X86_BUG_MSBDS_ONLY, "msbds_only" },
	{ X86_BUG_SWAPGS, "swapgs" },
	{ X86_BUG_TAA, "taa" },
	{ X86_BUG_ITLB_MULTIHIT, "itlb_multihit" },
	{ X86_BUG_SRBDS, "srbds" },
	{ X86_BUG_MMIO_STALE_DATA, "mmio_stale_data" },
	{ X86_BUG_MMIO_UNKNOWN, "mmio_unknown" },
	{ X86_BUG_RETBLEED, "retbleed" },
	{ X86_BUG_EIBRS_PBRSB, "eibrs_pbrsb" },
	{ X86_BUG_SMT_RSB, "smt_rsb" },
	{ X86_BUG_GDS, "gds" },
	{ X86_BUG_SRSO, "srso" },
	{ X86_BUG_DIV0, "div0" },
	{ X86_BUG_RFDS, "rfds" },
	{ X86_BUG_BHI, "bhi" },
	{ X86_BUG_IBPB_NO_RET, "ibpb_no_ret" },
	{ X86_BUG_ITS, "its" },
	{ X86_BUG_ITS_NATIVE_ONLY, "its_native_only" },
	{ X86_BUG_TSA, "tsa" },
	{ X86_BUG_VMSCAPE, "vmscape" },
};

// The VMX capability words (five words, bit numbers across them), as "vmx flags" shows them.
constexpr bit_name vmx_names[] = {
	{ 5, "vnmi" },
	{ 6, "preemption_timer" },
	{ 7, "posted_intr" },
	{ 16, "invvpid" },
	{ 17, "ept_x_only" },
	{ 18, "ept_ad" },
	{ 19, "ept_1gb" },
	{ 20, "ept_5level" },
	{ 24, "flexpriority" },
	{ 25, "apicv" },
	{ 28, "eptp_switching" },
	{ 35, "tsc_offset" },
	{ 53, "vtpr" },
	{ 59, "mtf" },
	{ 64, "vapic" },
	{ 65, "ept" },
	{ 69, "vpid" },
	{ 71, "unrestricted_guest" },
	{ 72, "vapic_reg" },
	{ 73, "vid" },
	{ 74, "ple" },
	{ 78, "shadow_vmcs" },
	{ 81, "pml" },
	{ 82, "ept_violation_ve" },
	{ 86, "ept_mode_based_exec" },
	{ 89, "tsc_scaling" },
	{ 90, "usr_wait_pause" },
	{ 95, "notify_vm_exiting" },
	{ 100, "ipi_virt" },
};

// The lists above placed by bit number, checked at build time: every bit in range and no
// bit named twice.
template <unsigned int N> struct name_table {
	const char *name[N];
	bool valid;
};

template <unsigned int N, size_t M>
constexpr name_table<N> place(const bit_name (&list)[M], unsigned int base)
{
	name_table<N> t{};
	t.valid = true;
	for (const bit_name &e : list) {
		if (e.bit < base || e.bit - base >= N || t.name[e.bit - base]) {
			t.valid = false;
			continue;
		}
		t.name[e.bit - base] = e.name;
	}
	return t;
}

constexpr auto caps = place<NCAPINTS * 32>(cap_names, 0);
constexpr auto bugs = place<NBUGINTS * 32>(bug_names, NCAPINTS * 32);
static_assert(caps.valid, "capability name out of range or given twice");
static_assert(bugs.valid, "bug name out of range or given twice");
constexpr auto vmx = place<5 * 32>(vmx_names, 0);
static_assert(vmx.valid, "VMX name out of range or given twice");

} // namespace

#define N1(t, i) t.name[i],
#define N4(t, i) N1(t, i) N1(t, i + 1) N1(t, i + 2) N1(t, i + 3)
#define N16(t, i) N4(t, i) N4(t, i + 4) N4(t, i + 8) N4(t, i + 12)
#define N64(t, i) N16(t, i) N16(t, i + 16) N16(t, i + 32) N16(t, i + 48)

extern "C" {

const char *const x86_cap_flags[NCAPINTS * 32] = {
	N64(caps, 0) N64(caps, 64) N64(caps, 128) N64(caps, 192) N64(caps, 256) N64(caps, 320)
	N64(caps, 384) N64(caps, 448) N64(caps, 512) N64(caps, 576) N64(caps, 640)
};

const char *const x86_bug_flags[NBUGINTS * 32] = { N64(bugs, 0) };

const char *const x86_vmx_flags[NVMXINTS * 32] = { N64(vmx, 0) N64(vmx, 64) N16(vmx, 128) N16(vmx, 144) };

} // extern "C"

static_assert(NCAPINTS * 32 == 11 * 64 && NBUGINTS * 32 == 64);
