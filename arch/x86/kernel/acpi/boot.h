// The x86 ACPI boot code's own names, shared with its tests: the state the MADT, FADT and
// HPET parsers fill, the subtable handlers and the GSI methods.
#pragma once
#include <acpi/acpixf.h>
#include <orvex/acpi.h>
#include <orvex/mutex.h>
#include <orvex/types.h>

// An ISA IRQ without a GSI, or the SCI before it is set up.
constexpr u32 INVALID_ACPI_IRQ = 0xffffffffu;

struct resource;
struct dmi_system_id;

__BEGIN_DECLS
extern int acpi_force;
extern int acpi_disable_cmcff;
extern int acpi_skip_timer_override;
extern int acpi_use_timer_override;
extern int acpi_fix_pin2_polarity;
extern u8 acpi_sci_flags;
extern u32 acpi_sci_override_gsi;
extern u64 acpi_lapic_addr;
extern bool has_lapic_cpus;
extern bool acpi_support_online_capable;
extern u32 isa_irq_to_gsi[16];
extern bool acpi_int_src_ovr[16];
extern int (*__acpi_register_gsi)(struct device *dev, u32 gsi, int trigger, int polarity);
extern void (*__acpi_unregister_gsi)(u32 gsi);
extern struct mutex acpi_ioapic_lock;
extern struct resource *hpet_res;
extern int sbf_port;
extern void (*acpi_register_lapic)(u32 apic_id, u32 acpi_id, bool present);
extern u32 pmtmr_ioport;
extern const struct dmi_system_id acpi_dmi_table[];
extern const struct dmi_system_id acpi_dmi_table_late[];

void acpi_boot_table_init(void);
int early_acpi_boot_init(void);
int acpi_boot_init(void);
int acpi_mps_check(void);

int acpi_parse_madt(struct acpi_table_header *table);
int acpi_parse_lapic_addr_ovr(union acpi_subtable_headers *header, const unsigned long end);
int acpi_check_lapic(union acpi_subtable_headers *header, const unsigned long end);
int acpi_parse_lapic(union acpi_subtable_headers *header, const unsigned long end);
int acpi_parse_x2apic(union acpi_subtable_headers *header, const unsigned long end);
int acpi_parse_sapic(union acpi_subtable_headers *header, const unsigned long end);
int acpi_parse_lapic_nmi(union acpi_subtable_headers *header, const unsigned long end);
int acpi_parse_x2apic_nmi(union acpi_subtable_headers *header, const unsigned long end);
int acpi_parse_ioapic(union acpi_subtable_headers *header, const unsigned long end);
int acpi_parse_int_src_ovr(union acpi_subtable_headers *header, const unsigned long end);
int acpi_parse_hpet(struct acpi_table_header *table);
int acpi_parse_nmi_src(union acpi_subtable_headers *header, const unsigned long end);
int mp_register_ioapic_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi);
int ext_mp_register_ioapic_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi);
void mp_override_legacy_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi);
void acpi_sci_ioapic_setup(u8 bus_irq, u16 polarity, u16 trigger, u32 gsi);
void mp_config_acpi_legacy_irqs(void);

int acpi_register_gsi_pic(struct device *dev, u32 gsi, int trigger, int polarity);
int acpi_register_gsi_ioapic(struct device *dev, u32 gsi, int trigger, int polarity);
void acpi_unregister_gsi_ioapic(u32 gsi);
void acpi_pic_sci_set_trigger(unsigned int irq, u16 trigger);
int acpi_register_ioapic(acpi_handle handle, u64 phys_addr, u32 gsi_base);
int acpi_unregister_ioapic(acpi_handle handle, u32 gsi_base);
int acpi_ioapic_registered(acpi_handle handle, u32 gsi_base);
int acpi_map_cpu(acpi_handle handle, u64 physid, u32 acpi_id, int *pcpu);
int acpi_unmap_cpu(int cpu);
int __acpi_acquire_global_lock(unsigned int *lock);
int __acpi_release_global_lock(unsigned int *lock);
void *__acpi_map_table(unsigned long phys, unsigned long size);
void __acpi_unmap_table(void *map, unsigned long size);
void arch_reserve_mem_area(u64 addr, size_t size);
int setup_acpi_sci(char *s);

// Neighbours: the multiprocessor wake-up mailbox, the IO-APIC id of a device, the
// processor capabilities, the ISA edge/level control and the early console switch.
int acpi_parse_mp_wake(void);
int acpi_get_ioapic_id(acpi_handle handle, u32 gsi_base, u64 *phys_addr);
void acpi_processor_set_pdc(acpi_handle handle);
void elcr_set_level_irq(unsigned int irq);
extern bool earlycon_acpi_spcr_enable;
__END_DECLS
