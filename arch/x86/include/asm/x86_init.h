// Platform operation tables. Fields are added as the code that fills or reads them lands.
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

// A confidential guest's hooks around encryption-attribute changes; empty slots mean
// nothing to do.
struct x86_guest {
	int (*enc_status_change_prepare)(unsigned long vaddr, int npages, bool enc);
	int (*enc_status_change_finish)(unsigned long vaddr, int npages, bool enc);
	bool (*enc_tlb_flush_required)(bool enc);
	bool (*enc_cache_flush_required)(void);
};

struct x86_platform_ops {
	struct x86_legacy_features legacy;
	struct x86_guest guest;
	void (*set_legacy_features)(void);
	// Ranges [start, end) whose cache mode is never tracked.
	bool (*is_untracked_pat_range)(u64 start, u64 end);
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

struct x86_init_ops {
	struct x86_init_irqs irqs;
};

__BEGIN_DECLS
extern struct x86_platform_ops x86_platform;
extern struct x86_init_ops x86_init;
void init_ISA_irqs(void);
void native_init_IRQ(void);
void apic_intr_mode_select(void);
void apic_intr_mode_init(void);
struct irq_domain *native_create_pci_msi_domain(void);
__END_DECLS
