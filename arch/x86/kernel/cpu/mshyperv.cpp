// Running as a Hyper-V guest: detection through the hypervisor's CPUID leaves and the
// platform adaptation (there are no Hyper-V drivers in this system).
#include <orvex/printk.h>
#include <asm/cpufeature.h>
#include <asm/hypervisor.h>
#include <asm/nmi.h>
#include "cpu.h"

namespace {

constexpr u32 HYPERV_CPUID_VENDOR_AND_MAX_FUNCTIONS = 0x40000000;
constexpr u32 HYPERV_CPUID_FEATURES = 0x40000003;
constexpr u32 HYPERV_CPUID_ENLIGHTMENT_INFO = 0x40000004;
constexpr u32 HYPERV_CPUID_IMPLEMENT_LIMITS = 0x40000005;
constexpr u32 HYPERV_CPUID_NESTED_FEATURES = 0x4000000a;
constexpr u32 HYPERV_CPUID_ISOLATION_CONFIG = 0x4000000c;
constexpr u32 HYPERV_CPUID_MIN = 0x40000005;
constexpr u32 HYPERV_CPUID_MAX = 0x4000ffff;

constexpr u32 HV_MSR_HYPERCALL_AVAILABLE = 1U << 5;
constexpr u32 HV_MSR_VP_INDEX_AVAILABLE = 1U << 6;
constexpr u32 HV_ACCESS_FREQUENCY_MSRS = 1U << 11;
constexpr u32 HV_ACCESS_TSC_INVARIANT = 1U << 15;
constexpr u32 HV_FEATURE_FREQUENCY_MSRS_AVAILABLE = 1U << 8;
constexpr u32 HV_CPU_MANAGEMENT = 1U << 12;
constexpr u32 HV_ISOLATION = 1U << 22;
constexpr u32 HV_X64_HYPERV_NESTED = 1U << 12;

constexpr u32 HV_X64_MSR_TSC_FREQUENCY = 0x40000022;
constexpr u32 HV_X64_MSR_APIC_FREQUENCY = 0x40000023;
constexpr u32 HV_X64_MSR_TSC_INVARIANT_CONTROL = 0x40000118;

bool hv_frequency_msrs(void)
{
	return (ms_hyperv.features & HV_ACCESS_FREQUENCY_MSRS) &&
	       (ms_hyperv.misc_features & HV_FEATURE_FREQUENCY_MSRS_AVAILABLE);
}

int hv_nmi_unknown(unsigned int, struct pt_regs *)
{
	// Hyper-V sends an NMI to every processor on a crash request from the host; there
	// is nothing of the kind to handle here.
	return NMI_DONE;
}

void ms_hyperv_late_init(void) {}

bool ms_hyperv_x2apic_available(void)
{
	return boot_cpu_has(X86_FEATURE_X2APIC);
}

bool ms_hyperv_msi_ext_dest_id(void)
{
	if (ident_cpuid_eax(0x40000081) != 0x31235356)
		return false;
	return ident_cpuid_eax(0x40000082) & (1U << 2);
}

} // namespace

extern "C" {

struct ms_hyperv_info ms_hyperv;
bool hv_root_partition;
bool hv_nested;
bool hyperv_paravisor_present;

unsigned long hv_get_tsc_khz(void)
{
	return (unsigned long)(ident_rdmsr_or0(HV_X64_MSR_TSC_FREQUENCY) / 1000);
}

u32 ms_hyperv_platform(void)
{
	u32 r[4];

	if (!boot_cpu_has(X86_FEATURE_HYPERVISOR))
		return 0;
	ident_cpuid(HYPERV_CPUID_VENDOR_AND_MAX_FUNCTIONS, 0, r);
	if (r[CPUID_EAX] < HYPERV_CPUID_MIN || r[CPUID_EAX] > HYPERV_CPUID_MAX)
		return 0;
	if (r[CPUID_EBX] != 0x7263694d || r[CPUID_ECX] != 0x666f736f || r[CPUID_EDX] != 0x76482074)
		return 0; // "Microsoft Hv"

	u32 features = ident_cpuid_eax(HYPERV_CPUID_FEATURES);
	if (!(features & HV_MSR_HYPERCALL_AVAILABLE)) {
		pr_warn("x86/hyperv: HYPERCALL MSR not available.\n");
		return 0;
	}
	if (!(features & HV_MSR_VP_INDEX_AVAILABLE)) {
		pr_warn("x86/hyperv: VP_INDEX MSR not available.\n");
		return 0;
	}
	return HYPERV_CPUID_VENDOR_AND_MAX_FUNCTIONS;
}

void ms_hyperv_init_platform(void)
{
	u32 r[4];

	ident_cpuid(HYPERV_CPUID_FEATURES, 0, r);
	ms_hyperv.features = r[CPUID_EAX];
	ms_hyperv.priv_high = r[CPUID_EBX];
	ms_hyperv.misc_features = r[CPUID_EDX];
	ms_hyperv.hints = ident_cpuid_eax(HYPERV_CPUID_ENLIGHTMENT_INFO);
	u32 max_leaf = ident_cpuid_eax(HYPERV_CPUID_VENDOR_AND_MAX_FUNCTIONS);
	pr_info("Hyper-V: privilege flags low 0x%x, high 0x%x, hints 0x%x, misc 0x%x\n",
		ms_hyperv.features, ms_hyperv.priv_high, ms_hyperv.hints, ms_hyperv.misc_features);

	ident_cpuid(HYPERV_CPUID_IMPLEMENT_LIMITS, 0, r);
	ms_hyperv.max_vp_index = r[CPUID_EAX];
	ms_hyperv.max_lp_index = r[CPUID_EBX];
	pr_debug("Hyper-V: max %u virtual processors, %u logical processors\n",
		 ms_hyperv.max_vp_index, ms_hyperv.max_lp_index);

	if ((ms_hyperv.priv_high & HV_CPU_MANAGEMENT) && !(ms_hyperv.priv_high & HV_ISOLATION)) {
		hv_root_partition = true;
		pr_info("Hyper-V: running as root partition\n");
	}
	if (ms_hyperv.hints & HV_X64_HYPERV_NESTED) {
		hv_nested = true;
		pr_info("Hyper-V: running on a nested hypervisor\n");
	}

	if (hv_frequency_msrs())
		setup_force_cpu_cap(X86_FEATURE_TSC_KNOWN_FREQ);

	if (ms_hyperv.priv_high & HV_ISOLATION) {
		ident_cpuid(HYPERV_CPUID_ISOLATION_CONFIG, 0, r);
		ms_hyperv.isolation_config_a = r[CPUID_EAX];
		ms_hyperv.isolation_config_b = r[CPUID_EBX];
		if (ms_hyperv.isolation_config_b & (1U << 5))
			ms_hyperv.shared_gpa_boundary =
				1ULL << ((ms_hyperv.isolation_config_b >> 6) & 0x3f);
		hyperv_paravisor_present = ms_hyperv.isolation_config_a & 1;
		pr_info("Hyper-V: Isolation Config: Group A 0x%x, Group B 0x%x\n",
			ms_hyperv.isolation_config_a, ms_hyperv.isolation_config_b);
	}

	if (max_leaf >= HYPERV_CPUID_NESTED_FEATURES) {
		ms_hyperv.nested_features = ident_cpuid_eax(HYPERV_CPUID_NESTED_FEATURES);
		pr_info("Hyper-V: Nested features: 0x%x\n", ms_hyperv.nested_features);
	}

	if (hv_frequency_msrs()) {
		u64 hz = ident_rdmsr_or0(HV_X64_MSR_APIC_FREQUENCY);
		pr_info("Hyper-V: LAPIC Timer Frequency: %#x\n", (unsigned int)(hz / 250));
	}

	register_nmi_handler(NMI_UNKNOWN, hv_nmi_unknown, NMI_FLAG_FIRST, "hv_nmi_unknown");

	if (ms_hyperv.features & HV_ACCESS_TSC_INVARIANT) {
		(void)ident_wrmsr(HV_X64_MSR_TSC_INVARIANT_CONTROL, 1);
		setup_force_cpu_cap(X86_FEATURE_TSC_RELIABLE);
	}
}

const struct hypervisor_x86 x86_hyper_ms_hyperv = {
	.name = "Microsoft Hyper-V",
	.detect = ms_hyperv_platform,
	.type = X86_HYPER_MS_HYPERV,
	.init = {
		.init_platform = ms_hyperv_init_platform,
		.guest_late_init = ms_hyperv_late_init,
		.x2apic_available = ms_hyperv_x2apic_available,
		.msi_ext_dest_id = ms_hyperv_msi_ext_dest_id,
		.init_mem_mapping = nullptr,
		.init_after_bootmem = nullptr,
	},
	.runtime = {},
	.ignore_nopv = false,
};

} // extern "C"
