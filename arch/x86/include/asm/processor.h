// The per-processor description filled by identification, and the CPUID instruction.
#pragma once
#include <orvex/types.h>
#include <asm/cpufeatures.h>
#include <asm/special_insns.h>

// Vendor numbers (cpuinfo_x86.x86_vendor). Numbers without a constant here appear only in
// match tables.
#define X86_VENDOR_INTEL 0
#define X86_VENDOR_AMD 2
#define X86_VENDOR_CENTAUR 5
#define X86_VENDOR_NSC 8
#define X86_VENDOR_HYGON 9
#define X86_VENDOR_ZHAOXIN 10
#define X86_VENDOR_VORTEX 11
#define X86_VENDOR_NUM 12
#define X86_VENDOR_UNKNOWN 0xff

// Where the processor sits in the machine; filled by the topology code.
struct cpuinfo_topology {
	u32 apicid;          // this processor's local APIC ID
	u32 initial_apicid;  // the APIC ID CPUID reports
	u32 pkg_id;          // physical package
	u32 die_id;
	u32 cu_id;           // compute unit (0xff: none)
	u32 core_id;         // core inside the package
	u32 logical_pkg_id;
	u32 logical_die_id;
	u32 amd_node_id;
	u32 llc_id;          // last-level cache (0xffff: unknown)
	u32 l2c_id;          // L2 cache (0xffff: unknown)
};

struct cpuinfo_x86 {
	union {
		struct {
			u8 x86_model;
			u8 x86; // family
			u8 x86_vendor;
			u8 x86_reserved;
		};
		u32 x86_vfm; // model | family << 8 | vendor << 16
	};
	u8 x86_stepping;
	int x86_tlbsize;
	u32 vmx_capability[5];
	u8 x86_virt_bits;
	u8 x86_phys_bits;
	u32 extended_cpuid_level; // highest 0x8000xxxx leaf, 0 if none
	int cpuid_level;          // highest basic leaf
	// Capability words, then bug words; 8-byte aligned so that it can serve as a bitmap.
	u32 x86_capability[NCAPINTS + NBUGINTS] __aligned(8);
	char x86_vendor_id[16];
	char x86_model_id[64];
	struct cpuinfo_topology topo;
	unsigned int x86_cache_size; // KB
	int x86_cache_alignment;     // bytes
	int x86_cache_max_rmid;
	int x86_cache_occ_scale;
	int x86_cache_mbm_width_offset;
	int x86_power; // CPUID 0x80000007 EDX
	unsigned long loops_per_jiffy;
	u64 ppin;
	u16 x86_clflush_size;
	u16 booted_cores;
	u16 cpu_index;
	bool smt_active;
	u32 microcode;
	u8 x86_cache_bits;
	unsigned int initialized : 1;
};
static_assert(__builtin_offsetof(struct cpuinfo_x86, x86) == 1);
static_assert(__builtin_offsetof(struct cpuinfo_x86, x86_vendor) == 2);
static_assert(__builtin_offsetof(struct cpuinfo_x86, x86_capability) % 8 == 0);

// The x86_vfm value of a processor.
static constexpr u32 x86_vfm_make(u32 vendor, u32 family, u32 model)
{
	return model | family << 8 | vendor << 16;
}

__BEGIN_DECLS

extern struct cpuinfo_x86 boot_cpu_data;
// Each processor's own record: a per-CPU variable (an offset into the per-CPU areas), so
// only cpu_data() reaches it.
extern struct cpuinfo_x86 cpu_info;
extern unsigned long __per_cpu_offset[];

// Last-level TLB entry counts found by the vendor code.
extern u16 tlb_lli_4k, tlb_lli_2m, tlb_lli_4m;
extern u16 tlb_lld_4k, tlb_lld_2m, tlb_lld_4m, tlb_lld_1g;

void early_cpu_init(void);
void identify_boot_cpu(void);
void identify_cpu(struct cpuinfo_x86 *c);
void identify_secondary_cpu(struct cpuinfo_x86 *c);
void arch_cpu_finalize_init(void);
void print_cpu_info(struct cpuinfo_x86 *c);
void cpu_detect(struct cpuinfo_x86 *c);
void get_cpu_vendor(struct cpuinfo_x86 *c);
void get_cpu_cap(struct cpuinfo_x86 *c);
void get_cpu_address_sizes(struct cpuinfo_x86 *c);
void filter_cpuid_features(struct cpuinfo_x86 *c, bool warn);
void cpu_detect_cache_sizes(struct cpuinfo_x86 *c);
void default_init(struct cpuinfo_x86 *c);
void check_null_seg_clears_base(struct cpuinfo_x86 *c);
u64 x86_read_arch_cap_msr(void);
void arch_smt_update(void);

__END_DECLS

static inline struct cpuinfo_x86 *cpu_data_ptr(unsigned int cpu)
{
	return (struct cpuinfo_x86 *)((unsigned long)&cpu_info + __per_cpu_offset[cpu]);
}
#define cpu_data(cpu) (*cpu_data_ptr(cpu))

// CPUID: the leaf in EAX, the subleaf in ECX.
static inline void cpuid_count(u32 op, u32 count, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	*eax = op;
	*ecx = count;
	native_cpuid(eax, ebx, ecx, edx);
}
static inline void cpuid(u32 op, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	cpuid_count(op, 0, eax, ebx, ecx, edx);
}
static inline u32 cpuid_eax(u32 op)
{
	u32 a, b, c, d;
	cpuid(op, &a, &b, &c, &d);
	return a;
}
static inline u32 cpuid_ebx(u32 op)
{
	u32 a, b, c, d;
	cpuid(op, &a, &b, &c, &d);
	return b;
}
static inline u32 cpuid_ecx(u32 op)
{
	u32 a, b, c, d;
	cpuid(op, &a, &b, &c, &d);
	return c;
}
static inline u32 cpuid_edx(u32 op)
{
	u32 a, b, c, d;
	cpuid(op, &a, &b, &c, &d);
	return d;
}

