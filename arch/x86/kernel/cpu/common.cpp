// Processor identification: CPUID into the per-processor record, the choice of the vendor's
// operations, the capability words with their forced and cleared bits, the command-line
// overrides, and the boot processor's late set-up.
#include <orvex/bug.h>
#include <orvex/ctype.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <asm/cpufeature.h>
#include <asm/head64.h>
#include <asm/irqflags.h>
#include <asm/msr.h>
#include <asm/percpu_stubs.h>
#include <asm/processor.h>
#include "cpu.h"

namespace {

constexpr unsigned long CR4_UMIP = 1UL << 11;
constexpr unsigned long CR4_FSGSBASE = 1UL << 16;
constexpr unsigned long CR4_SMEP = 1UL << 20;
constexpr unsigned long CR4_SMAP = 1UL << 21;
constexpr unsigned long EFLAGS_AC = 1UL << 18;
constexpr u32 HWCAP2_FSGSBASE = 1U << 1;
constexpr unsigned long DEFAULT_USER_PTR_MAX = 0x7ffffffff000UL;

void native_cpuid_reader(u32 leaf, u32 subleaf, u32 regs[4])
{
	cpuid_count(leaf, subleaf, &regs[CPUID_EAX], &regs[CPUID_EBX], &regs[CPUID_ECX],
		    &regs[CPUID_EDX]);
}

// The registered vendor tables, in matching order.
const struct cpu_dev *const x86_cpu_dev_registry[] = {
	&intel_cpu_dev, &amd_cpu_dev, &hygon_cpu_dev, &centaur_cpu_dev, &zhaoxin_cpu_dev,
};

} // namespace

cpuid_reader_t ident_cpuid_reader = native_cpuid_reader;

extern "C" {

// The operations of a processor whose vendor string no table knows.
const struct cpu_dev default_cpu = {
	.c_vendor = "Unknown",
	.c_ident = { nullptr, nullptr },
	.c_early_init = nullptr,
	.c_bsp_init = nullptr,
	.c_init = default_init,
	.c_identify = nullptr,
	.c_detect_tlb = nullptr,
	.c_x86_vendor = X86_VENDOR_UNKNOWN,
};

struct cpuinfo_x86 boot_cpu_data;
DEFINE_PER_CPU_GS(struct cpuinfo_x86, cpu_info);

u32 cpu_caps_set[NCAPINTS + NBUGINTS] __aligned(8);
u32 cpu_caps_cleared[NCAPINTS + NBUGINTS] __aligned(8);

const struct cpu_dev *cpu_devs[X86_VENDOR_NUM];
const struct cpu_dev *this_cpu = &default_cpu;

u16 tlb_lli_4k, tlb_lli_2m, tlb_lli_4m;
u16 tlb_lld_4k, tlb_lld_2m, tlb_lld_4m, tlb_lld_1g;

const struct cpuid_dependent_feature cpuid_dependent_features[] = {
	{ X86_FEATURE_MONITOR, 0x00000005 },
	{ X86_FEATURE_DCA, 0x00000009 },
	{ X86_FEATURE_XSAVE, 0x0000000d },
	{ 0, 0 },
};

void init_cpu_devs(void)
{
	unsigned int n = 0;
	for (const struct cpu_dev *dev : x86_cpu_dev_registry) {
		if (n == X86_VENDOR_NUM)
			break;
		cpu_devs[n++] = dev;
	}
}

// Leaf 0 and leaf 1: the highest basic leaf, the vendor string and the signature.
void cpu_detect(struct cpuinfo_x86 *c)
{
	u32 r[4];

	c->cpuid_level = 0;
	memset(c->x86_vendor_id + 12, 0, 4);
	ident_cpuid(0, 0, r);
	c->cpuid_level = (int)r[CPUID_EAX];
	memcpy(c->x86_vendor_id + 0, &r[CPUID_EBX], 4);
	memcpy(c->x86_vendor_id + 4, &r[CPUID_EDX], 4);
	memcpy(c->x86_vendor_id + 8, &r[CPUID_ECX], 4);

	c->x86 = 4;
	if (c->cpuid_level >= 0x00000001) {
		ident_cpuid(1, 0, r);
		u32 sig = r[CPUID_EAX];
		unsigned int family = (sig >> 8) & 0xf;
		if (family == 0xf)
			family += (sig >> 20) & 0xff;
		unsigned int model = (sig >> 4) & 0xf;
		if (family >= 0x6)
			model += ((sig >> 16) & 0xf) << 4;
		c->x86 = (u8)family;
		c->x86_model = (u8)model;
		c->x86_stepping = sig & 0xf;
		if (r[CPUID_EDX] & (1U << 19)) {
			c->x86_clflush_size = ((r[CPUID_EBX] >> 8) & 0xff) * 8;
			c->x86_cache_alignment = c->x86_clflush_size;
		}
	}
}

void get_cpu_vendor(struct cpuinfo_x86 *c)
{
	static bool warned;
	const char *v = c->x86_vendor_id;

	for (unsigned int i = 0; i < X86_VENDOR_NUM && cpu_devs[i]; i++) {
		const struct cpu_dev *dev = cpu_devs[i];
		if (!strcmp(v, dev->c_ident[0]) ||
		    (dev->c_ident[1] && dev->c_ident[1][0] && !strcmp(v, dev->c_ident[1]))) {
			this_cpu = dev;
			c->x86_vendor = (u8)dev->c_x86_vendor;
			return;
		}
	}

	if (!warned) {
		warned = true;
		pr_err("CPU: vendor_id '%s' unknown, using generic init.\n"
		       "CPU: Your system may be unstable.\n",
		       v);
	}
	c->x86_vendor = X86_VENDOR_UNKNOWN;
	this_cpu = &default_cpu;
}

// The speculation-control features every mitigation tests, from the vendors' own bits.
void init_speculation_control(struct cpuinfo_x86 *c)
{
	if (cpu_has(c, X86_FEATURE_SPEC_CTRL)) {
		set_cpu_cap(c, X86_FEATURE_IBRS);
		set_cpu_cap(c, X86_FEATURE_IBPB);
		set_cpu_cap(c, X86_FEATURE_MSR_SPEC_CTRL);
	}
	if (cpu_has(c, X86_FEATURE_INTEL_STIBP))
		set_cpu_cap(c, X86_FEATURE_STIBP);
	if (cpu_has(c, X86_FEATURE_SPEC_CTRL_SSBD) || cpu_has(c, X86_FEATURE_VIRT_SSBD))
		set_cpu_cap(c, X86_FEATURE_SSBD);
	if (cpu_has(c, X86_FEATURE_AMD_IBRS)) {
		set_cpu_cap(c, X86_FEATURE_IBRS);
		set_cpu_cap(c, X86_FEATURE_MSR_SPEC_CTRL);
	}
	if (cpu_has(c, X86_FEATURE_AMD_IBPB))
		set_cpu_cap(c, X86_FEATURE_IBPB);
	if (cpu_has(c, X86_FEATURE_AMD_STIBP)) {
		set_cpu_cap(c, X86_FEATURE_STIBP);
		set_cpu_cap(c, X86_FEATURE_MSR_SPEC_CTRL);
	}
	if (cpu_has(c, X86_FEATURE_AMD_SSBD)) {
		set_cpu_cap(c, X86_FEATURE_SSBD);
		set_cpu_cap(c, X86_FEATURE_MSR_SPEC_CTRL);
		clear_cpu_cap(c, X86_FEATURE_VIRT_SSBD);
	}
}

} // extern "C"

namespace {

void apply_forced_caps(struct cpuinfo_x86 *c)
{
	for (unsigned int i = 0; i < NCAPINTS + NBUGINTS; i++) {
		c->x86_capability[i] &= ~cpu_caps_cleared[i];
		c->x86_capability[i] |= cpu_caps_set[i];
	}
}

// The brand string of leaves 0x80000002 to 0x80000004, without its padding blanks.
void get_model_name(struct cpuinfo_x86 *c)
{
	if (c->extended_cpuid_level < 0x80000004)
		return;

	u32 r[4];
	for (unsigned int i = 0; i < 3; i++) {
		ident_cpuid(0x80000002 + i, 0, r);
		memcpy(c->x86_model_id + 16 * i, r, 16);
	}
	c->x86_model_id[48] = '\0';

	char *s = c->x86_model_id;
	size_t start = 0;
	while (s[start] == ' ')
		start++;
	size_t len = strlen(s + start);
	memmove(s, s + start, len + 1);
	while (len && isspace(s[len - 1]))
		len--;
	s[len] = '\0';
}

} // namespace

extern "C" {

// The early command-line options that change features. They are read from the raw command
// line because the parameter parser has not run yet.
void cpu_parse_early_param(void)
{
	char arg[128];
	int len;

	if (cmdline_find_option_bool(boot_command_line, "noxsave") > 0)
		setup_clear_cpu_cap(X86_FEATURE_XSAVE);
	if (cmdline_find_option_bool(boot_command_line, "noxsaveopt") > 0)
		setup_clear_cpu_cap(X86_FEATURE_XSAVEOPT);
	if (cmdline_find_option_bool(boot_command_line, "noxsaves") > 0)
		setup_clear_cpu_cap(X86_FEATURE_XSAVES);
	if (cmdline_find_option_bool(boot_command_line, "nousershstk") > 0)
		setup_clear_cpu_cap(X86_FEATURE_USER_SHSTK);

	len = cmdline_find_option(boot_command_line, "fred", arg, sizeof(arg));
	if (len != 2 || strcmp(arg, "on"))
		setup_clear_cpu_cap(X86_FEATURE_FRED);

	len = cmdline_find_option(boot_command_line, "clearcpuid", arg, sizeof(arg));
	if (len <= 0)
		return;
	// A value longer than the buffer was cut: its last item may be the front of a longer
	// name ("avx" of "avx512f") and must not clear a different feature.
	if (len >= (int)sizeof(arg)) {
		char *comma = strrchr(arg, ',');
		if (!comma)
			return;
		*comma = '\0';
	}

	u32 clear[NCAPINTS + NBUGINTS] = {};
	if (!clearcpuid_parse(arg, clear))
		return;
	for (unsigned int bit = 0; bit < NCAPINTS * 32; bit++)
		if (clear[bit / 32] & (1U << (bit % 32)))
			setup_clear_cpu_cap(bit);
	add_taint(TAINT_CPU_OUT_OF_SPEC, LOCKDEP_STILL_OK);
}

} // extern "C"

namespace {

// Early identification of the boot processor, before the memory map is known.
void __init early_identify_cpu(struct cpuinfo_x86 *c)
{
	memset(c->x86_capability, 0, sizeof(c->x86_capability));
	c->extended_cpuid_level = 0;

	cpu_detect(c);
	get_cpu_vendor(c);
	intel_unlock_cpuid_leafs(c);
	get_cpu_cap(c);
	setup_force_cpu_cap(X86_FEATURE_CPUID);
	get_cpu_address_sizes(c);
	cpu_parse_early_param();

	cpu_init_topology(c);

	if (this_cpu->c_early_init)
		this_cpu->c_early_init(c);
	c->cpu_index = 0;
	filter_cpuid_features(c, false);
	if (this_cpu->c_bsp_init)
		this_cpu->c_bsp_init(c);

	setup_force_cpu_cap(X86_FEATURE_ALWAYS);
	cpu_set_bug_bits(c);
	sld_setup(c);

	// This system pages with four levels only.
	setup_clear_cpu_cap(X86_FEATURE_LA57);
	setup_force_cpu_cap(X86_FEATURE_NOPL);
}

void setup_smep(struct cpuinfo_x86 *c)
{
	if (cpu_has(c, X86_FEATURE_SMEP))
		cr4_set_bits(CR4_SMEP);
}

void setup_smap(struct cpuinfo_x86 *c)
{
	// Nothing may run with user-access checks suspended this early.
	BUG_ON(native_save_fl() & EFLAGS_AC);
	if (cpu_has(c, X86_FEATURE_SMAP))
		cr4_set_bits(CR4_SMAP);
}

void setup_umip(struct cpuinfo_x86 *c)
{
	static bool reported;

	if (boot_cpu_has(X86_FEATURE_UMIP) && cpu_has(c, X86_FEATURE_UMIP)) {
		cr4_set_bits(CR4_UMIP);
		if (!reported) {
			reported = true;
			pr_info("x86/cpu: User Mode Instruction Prevention (UMIP) activated\n");
		}
		return;
	}
	cr4_clear_bits(CR4_UMIP);
}

// Protected processor inventory number: where the processor has one, enable it when the
// firmware left it unlocked and record it.
struct ppin_info {
	u16 feature;
	u32 msr_ppin_ctl;
	u32 msr_ppin;
};

enum { PPIN_INTEL, PPIN_AMD };

constexpr struct ppin_info ppin_infos[] = {
	{ X86_FEATURE_INTEL_PPIN, MSR_PPIN_CTL, MSR_PPIN },     // PPIN_INTEL
	{ X86_FEATURE_AMD_PPIN, MSR_AMD_PPIN_CTL, MSR_AMD_PPIN }, // PPIN_AMD
};

constexpr struct x86_cpu_id ppin_intel_model(u16 model)
{
	return x86_cpu_match(X86_VENDOR_INTEL, 6, model, X86_STEPPING_ANY, X86_FEATURE_ANY,
			     PPIN_INTEL);
}

} // namespace

extern "C" {

constinit const struct x86_cpu_id ppin_cpuids[] = {
	x86_cpu_match(X86_VENDOR_ANY, X86_FAMILY_ANY, X86_MODEL_ANY, X86_STEPPING_ANY,
		      X86_FEATURE_AMD_PPIN, PPIN_AMD),
	x86_cpu_match(X86_VENDOR_ANY, X86_FAMILY_ANY, X86_MODEL_ANY, X86_STEPPING_ANY,
		      X86_FEATURE_INTEL_PPIN, PPIN_INTEL),
	ppin_intel_model(0x3e),
	ppin_intel_model(0x3f),
	ppin_intel_model(0x56),
	ppin_intel_model(0x4f),
	ppin_intel_model(0x55),
	ppin_intel_model(0x6a),
	ppin_intel_model(0x6c),
	ppin_intel_model(0x8f),
	ppin_intel_model(0xcf),
	ppin_intel_model(0x57),
	ppin_intel_model(0x85),
	{},
};

} // extern "C"

namespace {

void ppin_init(struct cpuinfo_x86 *c)
{
	const struct x86_cpu_id *id = x86_match_cpu(ppin_cpuids);
	if (!id)
		return;

	const struct ppin_info *info = &ppin_infos[id->driver_data];
	u64 val;

	if (rdmsrq_safe(info->msr_ppin_ctl, &val))
		goto clear;
	// Locked and disabled: it stays off.
	if ((val & 3UL) == 1UL)
		goto clear;
	if (!(val & 2UL)) {
		(void)wrmsrq_safe(info->msr_ppin_ctl, val | 2UL);
		if (rdmsrq_safe(info->msr_ppin_ctl, &val))
			val = 0;
	}
	if (val & 2UL) {
		c->ppin = rdmsrq(info->msr_ppin);
		set_cpu_cap(c, info->feature);
		return;
	}
clear:
	clear_cpu_cap(c, info->feature);
}

} // namespace

extern "C" {

void get_cpu_cap(struct cpuinfo_x86 *c)
{
	u32 r[4];

	if (c->cpuid_level >= 0x00000001) {
		ident_cpuid(0x00000001, 0, r);
		c->x86_capability[4] = r[CPUID_ECX];
		c->x86_capability[0] = r[CPUID_EDX];
	}
	if (c->cpuid_level >= 0x00000006) {
		ident_cpuid(0x00000006, 0, r);
		c->x86_capability[14] = r[CPUID_EAX];
	}
	if (c->cpuid_level >= 0x00000007) {
		ident_cpuid(0x00000007, 0, r);
		c->x86_capability[9] = r[CPUID_EBX];
		c->x86_capability[16] = r[CPUID_ECX];
		c->x86_capability[18] = r[CPUID_EDX];
		if (r[CPUID_EAX]) {
			ident_cpuid(0x00000007, 1, r);
			c->x86_capability[12] = r[CPUID_EAX];
		}
		if (c->cpuid_level >= 0x0000000d) {
			ident_cpuid(0x0000000d, 1, r);
			c->x86_capability[10] = r[CPUID_EAX];
		}
	}

	u32 eax = ident_cpuid_eax(0x80000000);
	c->extended_cpuid_level = (eax & 0xffff0000) == 0x80000000 ? eax : 0;
	u32 level = c->extended_cpuid_level;
	if (level >= 0x80000001) {
		ident_cpuid(0x80000001, 0, r);
		c->x86_capability[6] = r[CPUID_ECX];
		c->x86_capability[1] = r[CPUID_EDX];
	}
	if (level >= 0x80000007) {
		ident_cpuid(0x80000007, 0, r);
		c->x86_capability[17] = r[CPUID_EBX];
		c->x86_power = (int)r[CPUID_EDX];
	}
	if (level >= 0x80000008) {
		ident_cpuid(0x80000008, 0, r);
		c->x86_capability[13] = r[CPUID_EBX];
	}
	if (level >= 0x8000000a) {
		ident_cpuid(0x8000000a, 0, r);
		c->x86_capability[15] = r[CPUID_EDX];
	}
	if (level >= 0x8000001f)
		c->x86_capability[19] = ident_cpuid_eax(0x8000001f);
	if (level >= 0x80000021)
		c->x86_capability[20] = ident_cpuid_eax(0x80000021);

	init_scattered_cpuid_features(c);
	init_speculation_control(c);
	apply_forced_caps(c);
}

void get_cpu_address_sizes(struct cpuinfo_x86 *c)
{
	if (cpu_has(c, X86_FEATURE_CPUID) && c->extended_cpuid_level >= 0x80000008) {
		u32 eax = ident_cpuid_eax(0x80000008);
		c->x86_virt_bits = (eax >> 8) & 0xff;
		c->x86_phys_bits = eax & 0xff;
		if (!c->x86_clflush_size)
			c->x86_clflush_size = 32;
	} else {
		c->x86_clflush_size = 64;
		c->x86_phys_bits = 36;
		c->x86_virt_bits = 48;
	}
	c->x86_cache_bits = c->x86_phys_bits;
	c->x86_cache_alignment = c->x86_clflush_size;
}

void filter_cpuid_features(struct cpuinfo_x86 *c, bool warn)
{
	for (const struct cpuid_dependent_feature *df = cpuid_dependent_features; df->feature;
	     df++) {
		if (!cpu_has(c, df->feature))
			continue;
		bool missing = (s32)df->level < 0 ? df->level > c->extended_cpuid_level
						  : (s32)df->level > c->cpuid_level;
		if (!missing)
			continue;
		clear_cpu_cap(c, df->feature);
		if (warn)
			pr_warn("CPU: CPU feature %s disabled, no CPUID level 0x%x\n",
				x86_cap_flags[df->feature], df->level);
	}
}

void setup_force_cpu_cap(unsigned int feature)
{
	if (WARN_ON(feature >= (NCAPINTS + NBUGINTS) * 32))
		return;
	WARN_ON(alternatives_patched && !test_cpu_cap(&boot_cpu_data, feature));
	set_cpu_cap(&boot_cpu_data, feature);
	__atomic_fetch_or(&cpu_caps_set[feature / 32], 1U << (feature % 32), __ATOMIC_RELAXED);
}

const struct x86_cpu_id *x86_match_cpu(const struct x86_cpu_id *match)
{
	return x86_match_cpu_on(&boot_cpu_data, match);
}

bool x86_cpu_has_min_microcode_rev(const struct x86_cpu_desc *table)
{
	const struct cpuinfo_x86 *c = &boot_cpu_data;

	for (const struct x86_cpu_desc *m = table; m->x86_family || m->x86_model; m++) {
		if (c->x86_vendor != m->x86_vendor || c->x86 != m->x86_family ||
		    c->x86_model != m->x86_model || c->x86_stepping != m->x86_stepping)
			continue;
		return c->microcode >= m->x86_microcode_rev;
	}
	return false;
}

u64 x86_read_arch_cap_msr(void)
{
	if (boot_cpu_has(X86_FEATURE_ARCH_CAPABILITIES))
		return rdmsrq(MSR_IA32_ARCH_CAPABILITIES);
	return 0;
}

void check_null_seg_clears_base(struct cpuinfo_x86 *c)
{
	if (cpu_has(c, X86_FEATURE_NULL_SEL_CLR_BASE))
		return;
	if (cpu_has(c, X86_FEATURE_HYPERVISOR) || (c->x86 != 0x17 && c->x86 != 0x18)) {
		set_cpu_bug(c, X86_BUG_NULL_SEG);
		return;
	}

	// Bare metal of the two families that may or may not clear the base: try it.
	u64 old_base = rdmsrq(MSR_FS_BASE);
	wrmsrq(MSR_FS_BASE, 1);
	asm volatile("movl %0, %%fs" ::"r"(0) : "memory");
	u64 tmp = rdmsrq(MSR_FS_BASE);
	wrmsrq(MSR_FS_BASE, old_base);
	if (tmp)
		set_cpu_bug(c, X86_BUG_NULL_SEG);
}

void cpu_detect_cache_sizes(struct cpuinfo_x86 *c)
{
	u32 n = c->extended_cpuid_level;
	u32 r[4];

	if (n < 0x80000005)
		return;
	ident_cpuid(0x80000005, 0, r);
	c->x86_cache_size = (r[CPUID_ECX] >> 24) + (r[CPUID_EDX] >> 24);
	c->x86_tlbsize = 0;
	if (n < 0x80000006)
		return;
	ident_cpuid(0x80000006, 0, r);
	c->x86_tlbsize += (int)(((r[CPUID_EBX] >> 16) & 0xfff) + (r[CPUID_EBX] & 0xfff));
	c->x86_cache_size = r[CPUID_ECX] >> 16;
}

void default_init(struct cpuinfo_x86 *c)
{
	cpu_detect_cache_sizes(c);
}

void identify_cpu(struct cpuinfo_x86 *c)
{
	c->loops_per_jiffy = loops_per_jiffy;
	c->x86_cache_size = 0;
	c->x86_vendor = X86_VENDOR_UNKNOWN;
	c->x86_model = 0;
	c->x86_stepping = 0;
	c->x86_vendor_id[0] = '\0';
	c->x86_model_id[0] = '\0';
	c->x86_clflush_size = 64;
	c->x86_phys_bits = 36;
	c->x86_virt_bits = 48;
	c->x86_cache_alignment = 64;
	memset(c->x86_capability, 0, sizeof(c->x86_capability));
	memset(c->vmx_capability, 0, sizeof(c->vmx_capability));
	c->extended_cpuid_level = 0;

	cpu_detect(c);
	get_cpu_vendor(c);
	intel_unlock_cpuid_leafs(c);
	get_cpu_cap(c);
	get_cpu_address_sizes(c);
	get_model_name(c);

	cpu_parse_topology(c);

	if (this_cpu->c_identify)
		this_cpu->c_identify(c);
	apply_forced_caps(c);

	// The vendors that do not need the fence clear it again.
	set_cpu_cap(c, X86_FEATURE_APIC_MSRS_FENCE);
	if (this_cpu->c_init)
		this_cpu->c_init(c);

	setup_smep(c);
	setup_smap(c);
	setup_umip(c);
	if (cpu_has(c, X86_FEATURE_FSGSBASE)) {
		cr4_set_bits(CR4_FSGSBASE);
		elf_hwcap2 |= HWCAP2_FSGSBASE;
	}

	filter_cpuid_features(c, true);

	if (!c->x86_model_id[0])
		snprintf(c->x86_model_id, sizeof(c->x86_model_id), "%02x/%02x", c->x86,
			 c->x86_model);

	apply_forced_caps(c);

	// The boot record keeps what every processor has, and every processor the boot
	// processor's bugs.
	if (c != &boot_cpu_data) {
		for (unsigned int i = 0; i < NCAPINTS; i++)
			boot_cpu_data.x86_capability[i] &= c->x86_capability[i];
		for (unsigned int i = NCAPINTS; i < NCAPINTS + NBUGINTS; i++)
			c->x86_capability[i] |= boot_cpu_data.x86_capability[i];
	}

	ppin_init(c);
}

void identify_secondary_cpu(struct cpuinfo_x86 *c)
{
	BUG_ON(c == &boot_cpu_data);
	identify_cpu(c);
	x86_spec_ctrl_setup_ap();
	update_srbds_msr();
	if (boot_cpu_has_bug(X86_BUG_GDS))
		update_gds_msr();
	tsx_ap_init();
}

void __init early_cpu_init(void)
{
	init_cpu_devs();
	early_identify_cpu(&boot_cpu_data);
}

void __init identify_boot_cpu(void)
{
	identify_cpu(&boot_cpu_data);

	if (this_cpu->c_detect_tlb)
		this_cpu->c_detect_tlb(&boot_cpu_data);
	pr_info("Last level iTLB entries: 4KB %d, 2MB %d, 4MB %d\n", tlb_lli_4k, tlb_lli_2m,
		tlb_lli_4m);
	pr_info("Last level dTLB entries: 4KB %d, 2MB %d, 4MB %d, 1GB %d\n", tlb_lld_4k,
		tlb_lld_2m, tlb_lld_4m, tlb_lld_1g);
}

void __init arch_cpu_finalize_init(void)
{
	identify_boot_cpu();
	cr4_setup_pinning();
	tsx_init();

	select_idle_routine();
	cpu_smt_set_num_threads(__max_threads_per_core, __max_threads_per_core);

	cpu_select_mitigations();
	arch_smt_update();

	fpu__init_system();
	fpu__init_cpu();

	struct cpuinfo_x86 *c = cpu_data_ptr((unsigned int)smp_processor_id());
	*c = boot_cpu_data;
	c->initialized = 1;

	alternative_instructions();

	runtime_const_set_user_ptr_max(DEFAULT_USER_PTR_MAX);

	// Without 1 GB pages the first 2 MB of the direct map are split to 4 KB pages once,
	// here, rather than on a first attribute change under pressure.
	if (!direct_gbpages)
		set_memory_4k(page_offset_base, 1);

	mem_encrypt_init();
}

void print_cpu_info(struct cpuinfo_x86 *c)
{
	const char *vendor = nullptr;

	if (c->x86_vendor < X86_VENDOR_NUM)
		vendor = this_cpu->c_vendor;
	else if (c->cpuid_level >= 0)
		vendor = c->x86_vendor_id;

	if (vendor && !strstr(c->x86_model_id, vendor))
		pr_cont("%s ", vendor);

	if (c->x86_model_id[0])
		pr_cont("%s", c->x86_model_id);
	else
		pr_cont("%d86", c->x86);

	pr_cont(" (family: 0x%x, model: 0x%x", c->x86, c->x86_model);

	if (c->x86_stepping || c->cpuid_level >= 0)
		pr_cont(", stepping: 0x%x)\n", c->x86_stepping);
	else
		pr_cont(")\n");
}

void arch_smt_update(void)
{
	cpu_bugs_smt_update();
	apic_smt_update();
}

} // extern "C"

const struct x86_cpu_id *x86_match_cpu_on(const struct cpuinfo_x86 *c,
					  const struct x86_cpu_id *m)
{
	for (; m->flags & X86_CPU_ID_FLAG_ENTRY_VALID; m++) {
		if (m->vendor != X86_VENDOR_ANY && c->x86_vendor != m->vendor)
			continue;
		if (m->family != X86_FAMILY_ANY && c->x86 != m->family)
			continue;
		if (m->model != X86_MODEL_ANY && c->x86_model != m->model)
			continue;
		if (m->steppings != X86_STEPPING_ANY && !((1U << c->x86_stepping) & m->steppings))
			continue;
		if (m->feature != X86_FEATURE_ANY && !cpu_has(c, m->feature))
			continue;
		return m;
	}
	return nullptr;
}

unsigned int clearcpuid_parse(const char *arg, u32 clear[NCAPINTS + NBUGINTS])
{
	char copy[128];
	char *s = copy, *opt;
	unsigned int accepted = 0;

	strscpy(copy, arg);
	pr_info("Clearing CPUID bits:");
	while ((opt = strsep(&s, ","))) {
		unsigned int bit;

		if (!kstrtouint(opt, 10, &bit)) {
			// Bug numbers and beyond name no feature.
			if (bit >= NCAPINTS * 32)
				continue;
			if (x86_cap_flags[bit])
				pr_cont(" %s", x86_cap_flags[bit]);
			else
				pr_cont(" %d:%d", bit >> 5, bit & 31);
			clear[bit / 32] |= 1U << (bit % 32);
			accepted++;
			continue;
		}

		bool found = false;
		for (bit = 0; bit < NCAPINTS * 32; bit++) {
			if (!x86_cap_flags[bit] || strcmp(x86_cap_flags[bit], opt))
				continue;
			pr_cont(" %s", x86_cap_flags[bit]);
			clear[bit / 32] |= 1U << (bit % 32);
			accepted++;
			found = true;
			break;
		}
		if (!found)
			pr_cont(" (unknown: %s)", opt);
	}
	pr_cont("\n");
	return accepted;
}

namespace {

// The registered handler only accepts the option: the early pass did the work.
int __init setup_clearcpuid(char *)
{
	return 1;
}
__setup("clearcpuid=", setup_clearcpuid);

int __init x86_nopcid_setup(char *s)
{
	if (s)
		return -EINVAL;
	if (!boot_cpu_has(X86_FEATURE_PCID))
		return 0;
	setup_clear_cpu_cap(X86_FEATURE_PCID);
	pr_info("nopcid: PCID feature disabled\n");
	return 0;
}
early_param("nopcid", x86_nopcid_setup);

int __init x86_noinvpcid_setup(char *s)
{
	if (s)
		return -EINVAL;
	if (!boot_cpu_has(X86_FEATURE_INVPCID))
		return 0;
	setup_clear_cpu_cap(X86_FEATURE_INVPCID);
	pr_info("noinvpcid: INVPCID feature disabled\n");
	return 0;
}
early_param("noinvpcid", x86_noinvpcid_setup);

int __init x86_nofsgsbase_setup(char *arg)
{
	if (*arg)
		return 0;
	if (boot_cpu_has(X86_FEATURE_FSGSBASE)) {
		setup_clear_cpu_cap(X86_FEATURE_FSGSBASE);
		pr_info("FSGSBASE disabled via kernel command line\n");
	}
	return 1;
}
__setup("nofsgsbase", x86_nofsgsbase_setup);

} // namespace
