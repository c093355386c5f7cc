// Shared between the processor identification files: the vendor operations, the tables of
// scattered and dependent features, and the hooks of the set-up steps that identification
// calls.
#pragma once
#include <orvex/cc_platform.h>
#include <orvex/types.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/coco.h>

// A vendor's operations; any of them may be empty.
struct cpu_dev {
	const char *c_vendor;    // display name
	const char *c_ident[2];  // vendor strings of CPUID leaf 0 that select this table
	void (*c_early_init)(struct cpuinfo_x86 *c);
	void (*c_bsp_init)(struct cpuinfo_x86 *c);
	void (*c_init)(struct cpuinfo_x86 *c);
	void (*c_identify)(struct cpuinfo_x86 *c);
	void (*c_detect_tlb)(struct cpuinfo_x86 *c);
	int c_x86_vendor;
};

// The registers of a CPUID answer, in array order.
enum cpuid_regs_idx {
	CPUID_EAX = 0,
	CPUID_EBX = 1,
	CPUID_ECX = 2,
	CPUID_EDX = 3,
};

// A feature found in a CPUID leaf that is not kept whole.
struct cpuid_bit {
	u16 feature;
	u8 reg;
	u8 bit;
	u32 level;
	u32 sub_leaf;
};

// A feature usable only when CPUID enumerates a leaf: a level with the top bit set is an
// extended leaf.
struct cpuid_dependent_feature {
	u32 feature;
	u32 level;
};

// feature depends on depends: clearing depends clears feature.
struct cpuid_dep {
	unsigned int feature;
	unsigned int depends;
};

__BEGIN_DECLS

extern const struct cpu_dev *cpu_devs[X86_VENDOR_NUM];
extern const struct cpu_dev *this_cpu;
extern const struct cpu_dev default_cpu;
extern const struct cpu_dev intel_cpu_dev, amd_cpu_dev, hygon_cpu_dev, centaur_cpu_dev,
	zhaoxin_cpu_dev;

extern const struct cpuid_bit cpuid_bits[];
extern const struct cpuid_dep cpuid_deps[];
extern const struct cpuid_dependent_feature cpuid_dependent_features[];
extern const struct x86_cpu_id cpu_vuln_whitelist[], cpu_vuln_blacklist[], ppin_cpuids[];

void init_cpu_devs(void);
void init_scattered_cpuid_features(struct cpuinfo_x86 *c);
void init_speculation_control(struct cpuinfo_x86 *c);
void cpu_parse_early_param(void);
void cpu_set_bug_bits(struct cpuinfo_x86 *c);

// Steps that belong to the vendor, topology, split-lock, transactional-memory, mitigation,
// FPU, code-patching and memory code (stubs until those are built: vendor_stubs.cpp).
void intel_unlock_cpuid_leafs(struct cpuinfo_x86 *c);
void cpu_init_topology(struct cpuinfo_x86 *c);
void cpu_parse_topology(struct cpuinfo_x86 *c);
void sld_setup(struct cpuinfo_x86 *c);
void tsx_init(void);
void tsx_ap_init(void);
void x86_spec_ctrl_setup_ap(void);
void update_srbds_msr(void);
void update_gds_msr(void);
void cpu_select_mitigations(void);
void cpu_bugs_smt_update(void);
void apic_smt_update(void);
void select_idle_routine(void);
void cpu_smt_set_num_threads(unsigned int num_threads, unsigned int max_threads);
void fpu__init_system(void);
void fpu__init_cpu(void);
void alternative_instructions(void);
extern int alternatives_patched;
void runtime_const_set_user_ptr_max(unsigned long value);
int set_memory_4k(unsigned long addr, int numpages);
void mem_encrypt_init(void);
extern int direct_gbpages;
extern unsigned int __max_threads_per_core;
extern u32 elf_hwcap2;
extern unsigned long loops_per_jiffy;

// The kernel's Spectre variant 2 mode, chosen by the mitigation selection.
enum spectre_v2_mitigation {
	SPECTRE_V2_NONE,
	SPECTRE_V2_RETPOLINE,
	SPECTRE_V2_LFENCE,
	SPECTRE_V2_EIBRS,
	SPECTRE_V2_EIBRS_RETPOLINE,
	SPECTRE_V2_EIBRS_LFENCE,
	SPECTRE_V2_IBRS,
};
extern enum spectre_v2_mitigation spectre_v2_enabled;

// What the vendor set-up calls of the cache-information, PCI-configuration, delay,
// confidential-computing and thermal code.
void init_amd_cacheinfo(struct cpuinfo_x86 *c);
void init_hygon_cacheinfo(struct cpuinfo_x86 *c);
void init_intel_cacheinfo(struct cpuinfo_x86 *c);
void cacheinfo_amd_init_llc_id(struct cpuinfo_x86 *c, u16 die_id);
void cacheinfo_hygon_init_llc_id(struct cpuinfo_x86 *c);
void check_enable_amd_mmconf_dmi(void);
void fam10h_check_enable_mmcfg(void);
void use_mwaitx_delay(void);
void intel_init_thermal(struct cpuinfo_x86 *c);
// The CR4 shadow and the pinning of its security bits.
void cr4_set_bits(unsigned long mask);
void cr4_clear_bits(unsigned long mask);
void cr4_setup_pinning(void);
// The boot command-line search that works before the parameter parser.
int cmdline_find_option_bool(const char *cmdline, const char *option);
int cmdline_find_option(const char *cmdline, const char *option, char *buffer, int bufsize);

__END_DECLS

// Identification reads CPUID through this reader, so that tests can present the leaves of
// other processors; it is the CPUID instruction otherwise.
typedef void (*cpuid_reader_t)(u32 leaf, u32 subleaf, u32 regs[4]);
extern cpuid_reader_t ident_cpuid_reader;

static inline void ident_cpuid(u32 leaf, u32 subleaf, u32 regs[4])
{
	ident_cpuid_reader(leaf, subleaf, regs);
}

static inline u32 ident_cpuid_reg(u32 leaf, int reg)
{
	u32 regs[4];
	ident_cpuid_reader(leaf, 0, regs);
	return regs[reg];
}
static inline u32 ident_cpuid_eax(u32 leaf) { return ident_cpuid_reg(leaf, CPUID_EAX); }
static inline u32 ident_cpuid_ebx(u32 leaf) { return ident_cpuid_reg(leaf, CPUID_EBX); }
static inline u32 ident_cpuid_ecx(u32 leaf) { return ident_cpuid_reg(leaf, CPUID_ECX); }
static inline u32 ident_cpuid_edx(u32 leaf) { return ident_cpuid_reg(leaf, CPUID_EDX); }

// Feature and bug choices made on explicit inputs, for identification and its tests.
const struct x86_cpu_id *x86_match_cpu_on(const struct cpuinfo_x86 *c,
					  const struct x86_cpu_id *match);

// The "clearcpuid=" list: marks the accepted features in clear (a 768-bit set), logs them as
// the option does and returns how many were accepted.
unsigned int clearcpuid_parse(const char *arg, u32 clear[NCAPINTS + NBUGINTS]);

// The bug bits (and ibrs_enhanced) that the vulnerability rules give a processor with the
// features of c and the IA32_ARCH_CAPABILITIES value ia32_cap, as a 768-bit set.
void cpu_vuln_classify(const struct cpuinfo_x86 *c, u64 ia32_cap,
		       u32 set[NCAPINTS + NBUGINTS]);

// The model-specific registers, the register-block MSR accesses (EAX, ECX, EDX, EBX, ESP,
// EBP, ESI, EDI) and the early PCI configuration reads of the vendor, topology, split-lock,
// transactional-memory and frequency set-up go through these, so that tests can present
// the registers of other processors. They are the fault-tolerant accesses otherwise: 0 or
// -EIO.
struct ident_hw_ops {
	int (*rdmsr_safe)(u32 msr, u64 *val);
	int (*wrmsr_safe)(u32 msr, u64 val);
	int (*rdmsr_safe_regs)(u32 regs[8]);
	int (*wrmsr_safe_regs)(u32 regs[8]);
	u32 (*read_pci_config)(u8 bus, u8 slot, u8 func, u8 offset);
};
extern struct ident_hw_ops ident_hw;

static inline int ident_rdmsr(u32 msr, u64 *val) { return ident_hw.rdmsr_safe(msr, val); }
static inline int ident_wrmsr(u32 msr, u64 val) { return ident_hw.wrmsr_safe(msr, val); }
// The value, or 0 when the read faults.
static inline u64 ident_rdmsr_or0(u32 msr)
{
	u64 v;
	return ident_rdmsr(msr, &v) ? 0 : v;
}

__BEGIN_DECLS
// Set or clear one MSR bit, writing only when it changes: 1 when it was changed, 0 when it
// already had that value, a negative errno when an access faulted.
int msr_set_bit(u32 msr, u8 bit);
int msr_clear_bit(u32 msr, u8 bit);
__END_DECLS
