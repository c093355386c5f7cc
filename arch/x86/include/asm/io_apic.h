// The IO-APIC layer's entry points used by the firmware-table parsers: registering an
// IO-APIC, finding the one serving a GSI, recording interrupt sources, and mapping GSIs.
#pragma once
#include <asm/mpspec.h>
#include <orvex/types.h>

struct irq_domain_ops;
struct device_node;

enum ioapic_domain_type {
	IOAPIC_DOMAIN_INVALID = 0,
	IOAPIC_DOMAIN_LEGACY = 1,
	IOAPIC_DOMAIN_STRICT = 2,
	IOAPIC_DOMAIN_DYNAMIC = 3,
};

struct ioapic_domain_cfg {
	enum ioapic_domain_type type;
	const struct irq_domain_ops *ops;
	struct device_node *dev;
};

// What an interrupt allocation of an IO-APIC pin needs.
struct irq_alloc_info {
	int node;
	bool valid;
	bool is_level;
	bool active_low;
};

// The flags of mp_map_gsi_to_irq.
constexpr unsigned int IOAPIC_MAP_ALLOC = 1;
constexpr unsigned int IOAPIC_MAP_CHECK = 2;

__BEGIN_DECLS
extern bool ioapic_is_disabled;
// The legacy interrupts routed through an IO-APIC, one bit each.
extern unsigned long io_apic_irqs;
extern int nr_ioapics;
extern u32 gsi_top;
extern const struct irq_domain_ops mp_ioapic_irqdomain_ops;
int mp_register_ioapic(int id, u32 address, u32 gsi_base, struct ioapic_domain_cfg *cfg);
int mp_unregister_ioapic(u32 gsi_base);
int mp_ioapic_registered(u32 gsi_base);
int mp_find_ioapic(u32 gsi);
int mp_find_ioapic_pin(int ioapic, u32 gsi);
int mpc_ioapic_id(int ioapic_idx);
unsigned int mpc_ioapic_addr(int ioapic_idx);
void mp_save_irq(struct mpc_intsrc *m);
int mp_map_gsi_to_irq(u32 gsi, unsigned int flags, struct irq_alloc_info *info);
void mp_unmap_irq(int irq);
int acpi_get_override_irq(u32 gsi, int *is_level, int *active_low);
void ioapic_set_alloc_attr(struct irq_alloc_info *info, int node, int trigger, int polarity);
__END_DECLS
