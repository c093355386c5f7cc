// Hypervisor detection: the descriptors of the hypervisors this kernel knows, the type
// found, and the platform hooks a hypervisor may replace.
#pragma once
#include <orvex/types.h>

enum x86_hypervisor_type {
	X86_HYPER_NATIVE = 0,
	X86_HYPER_HALVYN,
	X86_HYPER_MS_HYPERV,
	X86_HYPER_XEN_PV,
	X86_HYPER_XEN_HVM,
	X86_HYPER_KVM,
	X86_HYPER_JAILHOUSE,
	X86_HYPER_ACRN,
};

struct pt_regs;
struct ghcb;

// Platform set-up a hypervisor may replace.
struct x86_hyper_init {
	void (*init_platform)(void);
	void (*guest_late_init)(void);
	bool (*x2apic_available)(void);
	bool (*msi_ext_dest_id)(void);
	void (*init_mem_mapping)(void);
	void (*init_after_bootmem)(void);
};

// Run-time operations a hypervisor may replace.
struct x86_hyper_runtime {
	void (*pin_vcpu)(int cpu);
	void (*sev_es_hcall_prepare)(struct ghcb *ghcb, struct pt_regs *regs);
	bool (*sev_es_hcall_finish)(struct ghcb *ghcb, struct pt_regs *regs);
	bool (*is_private_mmio)(u64 addr);
};

struct hypervisor_x86 {
	const char *name;
	u32 (*detect)(void); // a priority, 0 when not present
	enum x86_hypervisor_type type;
	struct x86_hyper_init init;
	struct x86_hyper_runtime runtime;
	bool ignore_nopv;
};

// What Hyper-V announces about itself.
struct ms_hyperv_info {
	u32 features;
	u32 priv_high;
	u32 misc_features;
	u32 hints;
	u32 nested_features;
	u32 max_vp_index;
	u32 max_lp_index;
	u32 isolation_config_a;
	u32 isolation_config_b;
	u64 shared_gpa_boundary;
};

__BEGIN_DECLS
extern enum x86_hypervisor_type x86_hyper_type;
extern struct x86_hyper_init x86_init_hyper;
extern struct x86_hyper_runtime x86_platform_hyper;
extern bool nopv;
extern const struct hypervisor_x86 x86_hyper_halvyn;
extern const struct hypervisor_x86 x86_hyper_ms_hyperv;
extern struct ms_hyperv_info ms_hyperv;
extern bool hv_root_partition;
extern bool hv_nested;
extern bool hyperv_paravisor_present;

void init_hypervisor_platform(void);
// The descriptor of the most confident detection among these (the first of equal
// priority), or NULL when none answers; *priority gets its answer.
const struct hypervisor_x86 *detect_hypervisor_vendor_in(const struct hypervisor_x86 *const *list,
							 unsigned int n, u32 *priority);
u32 ms_hyperv_platform(void);
void ms_hyperv_init_platform(void);
__END_DECLS

static inline bool hypervisor_is_type(enum x86_hypervisor_type type)
{
	return x86_hyper_type == type;
}
