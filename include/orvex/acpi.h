// The kernel's side of ACPI at boot: the table layer (locating and reserving the firmware's
// tables, looking one up, walking its subtables, printing MADT entries) and the switches the
// architecture's boot code sets.
#pragma once
#include <acpi/acpixf.h>
#include <orvex/fw_table.h>
#include <orvex/types.h>

// Descriptors of the root table list before the heap exists.
constexpr unsigned int ACPI_MAX_TABLES = 128;

typedef int (*acpi_tbl_table_handler)(struct acpi_table_header *table);

enum acpi_irq_model_id {
	ACPI_IRQ_MODEL_PIC = 0,
	ACPI_IRQ_MODEL_IOAPIC,
	ACPI_IRQ_MODEL_IOSAPIC,
	ACPI_IRQ_MODEL_PLATFORM,
	ACPI_IRQ_MODEL_GIC,
	ACPI_IRQ_MODEL_COUNT
};

// ACPI resource values of trigger and polarity.
constexpr int ACPI_LEVEL_SENSITIVE = 0;
constexpr int ACPI_EDGE_SENSITIVE = 1;
constexpr int ACPI_ACTIVE_HIGH = 0;
constexpr int ACPI_ACTIVE_LOW = 1;

struct device;

__BEGIN_DECLS

extern int acpi_disabled;
extern int acpi_pci_disabled;
extern int acpi_noirq;
extern int acpi_strict;
extern enum acpi_irq_model_id acpi_irq_model;

// The table layer.
extern int acpi_apic_instance;
extern bool acpi_verify_table_checksum;
extern struct acpi_table_desc initial_tables[ACPI_MAX_TABLES];
int acpi_locate_initial_tables(void);
void acpi_reserve_initial_tables(void);
void acpi_table_init_complete(void);
int acpi_table_init(void);
int acpi_table_parse(const char *id, acpi_tbl_table_handler handler);
int acpi_table_parse_entries_array(const char *id, unsigned long table_size,
				   struct acpi_subtable_proc *proc, int proc_num,
				   unsigned int max_entries);
int acpi_table_parse_entries(const char *id, unsigned long table_size, int entry_id,
			     acpi_tbl_entry_handler handler, unsigned int max_entries);
int acpi_table_parse_madt(enum acpi_madt_type id, acpi_tbl_entry_handler handler,
			  unsigned int max_entries);
int acpi_table_parse_cedt(int id, acpi_tbl_entry_handler_arg handler_arg, void *arg);
void acpi_table_print_madt_entry(struct acpi_subtable_header *header);
// The early options ("acpi_apic_instance=", "acpi_force_table_verification",
// "acpi_force_32bit_fadt_addr").
int acpi_parse_apic_instance(char *str);
int acpi_force_table_verification_setup(char *str);
int acpi_force_32bit_fadt_addr(char *str);

// GSI registration and the ISA map (architecture code).
int acpi_register_gsi(struct device *dev, u32 gsi, int trigger, int polarity);
void acpi_unregister_gsi(u32 gsi);
int acpi_gsi_to_irq(u32 gsi, unsigned int *irq);
int acpi_isa_irq_to_gsi(unsigned int isa_irq, u32 *gsi);

// The blacklist, the serial-console table and the interrupt-link penalty of the SCI.
int acpi_blacklisted(void);
int acpi_parse_spcr(bool enable_earlycon, bool enable_console);
void acpi_penalize_sci_irq(int irq, int trigger, int polarity);

// Whether a device was enumerated from the ACPI namespace (has an ACPI companion).
bool has_acpi_companion(struct device *dev);

__END_DECLS
