// Platform operation tables: plain structures of function pointers, filled with the native
// defaults, through which a platform detector replaces single start-up steps before they
// run. Slots whose default belongs to a subsystem not built yet join with that subsystem.
#pragma once
#include <orvex/types.h>

enum x86_legacy_i8042_state {
	X86_LEGACY_I8042_PLATFORM_ABSENT,
	X86_LEGACY_I8042_FIRMWARE_ABSENT,
	X86_LEGACY_I8042_EXPECTED_PRESENT,
};

struct x86_legacy_devices {
	int pnpbios;
};

struct x86_legacy_features {
	enum x86_legacy_i8042_state i8042;
	int rtc;
	int warm_reset;
	int no_vga;
	int reserve_bios_regions;
	struct x86_legacy_devices devices;
};

// A confidential guest's hooks around encryption-attribute changes and kexec; the native
// defaults do nothing and ask for no flush.
struct x86_guest {
	int (*enc_status_change_prepare)(unsigned long vaddr, int npages, bool enc);
	int (*enc_status_change_finish)(unsigned long vaddr, int npages, bool enc);
	bool (*enc_tlb_flush_required)(bool enc);
	bool (*enc_cache_flush_required)(void);
	void (*enc_kexec_begin)(void);
	void (*enc_kexec_finish)(void);
};

// Start-up steps (x86_init, used only during start-up).
struct x86_init_resources {
	void (*probe_roms)(void);
	void (*reserve_resources)(void);
	const char *(*memory_setup)(void); // fills the memory map; names its source
	void (*dmi_setup)(void);
};

struct x86_init_mpparse {
	void (*setup_ioapic_ids)(void);
	void (*find_mptable)(void);
	void (*early_parse_smp_cfg)(void);
	void (*parse_smp_cfg)(void);
};

struct x86_init_oem {
	void (*arch_setup)(void);
	void (*banner)(void);
};

struct x86_init_paging {
	void (*pagetable_init)(void);
};

struct x86_init_timers {
	void (*setup_percpu_clockev)(void);
	void (*timer_init)(void);
	void (*wallclock_init)(void);
};

struct x86_init_iommu {
	int (*iommu_init)(void);
};

struct x86_hyper_init {
	void (*init_platform)(void);
	void (*guest_late_init)(void);
	bool (*x2apic_available)(void);
	bool (*msi_ext_dest_id)(void);
	void (*init_mem_mapping)(void);
	void (*init_after_bootmem)(void);
};

struct irq_domain;

// The interrupt set-up steps of the boot.
struct x86_init_irqs {
	void (*pre_vector_init)(void);
	void (*intr_init)(void);
	void (*intr_mode_select)(void);
	void (*intr_mode_init)(void);
	struct irq_domain *(*create_pci_msi_domain)(void);
};

// The ACPI root pointer and the hardware-reduced platform's early set-up.
struct x86_init_acpi {
	void (*set_root_pointer)(u64 addr);
	u64 (*get_root_pointer)(void);
	void (*reduced_hw_early_init)(void);
};

struct x86_init_ops {
	struct x86_init_irqs irqs;
	struct x86_init_resources resources;
	struct x86_init_mpparse mpparse;
	struct x86_init_oem oem;
	struct x86_init_paging paging;
	struct x86_init_timers timers;
	struct x86_init_iommu iommu;
	struct x86_hyper_init hyper;
	struct x86_init_acpi acpi;
};

struct cpuinfo_x86;
struct timespec64;

// Per-processor hooks.
struct x86_cpuinit_ops {
	void (*setup_percpu_clockev)(void);
	void (*early_percpu_clock_init)(void);
	void (*fixup_cpu_id)(struct cpuinfo_x86 *c, int node);
	bool parallel_bringup;
};

struct x86_hyper_runtime {
	void (*pin_vcpu)(int cpu);
	bool (*is_private_mmio)(u64 addr);
};

// Run-time platform operations (x86_platform, read-only after start-up).
struct x86_platform_ops {
	void (*iommu_shutdown)(void);
	bool (*is_untracked_pat_range)(u64 start, u64 end);
	void (*nmi_init)(void);
	unsigned char (*get_nmi_reason)(void);
	void (*apic_post_init)(void);
	struct x86_legacy_features legacy;
	void (*set_legacy_features)(void);
	// Processor and TSC frequencies in kHz, 0 when unknown.
	unsigned long (*calibrate_cpu)(void);
	unsigned long (*calibrate_tsc)(void);
	// The battery-backed wall clock.
	void (*get_wallclock)(struct timespec64 *ts);
	int (*set_wallclock)(const struct timespec64 *ts);
	// The scheduler clock's state across a suspend.
	void (*save_sched_clock_state)(void);
	void (*restore_sched_clock_state)(void);
	void (*realmode_reserve)(void);
	void (*realmode_init)(void);
	struct x86_hyper_runtime hyper;
	struct x86_guest guest;
};


__BEGIN_DECLS
extern struct x86_init_ops x86_init;
extern struct x86_cpuinit_ops x86_cpuinit;
extern struct x86_platform_ops x86_platform;

// Defaults of empty slots.
void x86_init_noop(void);
void x86_init_uint_noop(unsigned int unused);
bool bool_x86_init_noop(void);
void x86_op_int_noop(int cpu);
int iommu_init_noop(void);
void iommu_shutdown_noop(void);
void default_nmi_init(void);
// The system control port's NMI reason bits.
unsigned char default_get_nmi_reason(void);
bool is_private_mmio_noop(u64 addr);
void init_ISA_irqs(void);
void native_init_IRQ(void);
void apic_intr_mode_select(void);
void apic_intr_mode_init(void);
struct irq_domain *native_create_pci_msi_domain(void);
void x86_default_set_root_pointer(u64 addr);
u64 x86_default_get_root_pointer(void);
void acpi_generic_reduced_hw_init(void);
__END_DECLS
