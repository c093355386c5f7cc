// Layouts of the firmware's ACPI tables read at boot: the root pointer, the root tables, the
// fixed description table and its firmware control structure, the interrupt-controller table
// with its subtables, the HPET and the boot-flag tables. Little-endian, packed as the
// firmware lays them out.
#pragma once
#include <orvex/fw_table.h>
#include <orvex/types.h>

// Table signatures.
#define ACPI_SIG_RSDP "RSD PTR "
#define ACPI_SIG_RSDT "RSDT"
#define ACPI_SIG_XSDT "XSDT"
#define ACPI_SIG_FADT "FACP"
#define ACPI_SIG_FACS "FACS"
#define ACPI_SIG_DSDT "DSDT"
#define ACPI_SIG_MADT "APIC"
#define ACPI_SIG_HPET "HPET"
#define ACPI_SIG_BOOT "BOOT"
#define ACPI_SIG_MCFG "MCFG"
#define ACPI_SIG_CEDT "CEDT"

// Address spaces of a generic address.
enum {
	ACPI_ADR_SPACE_SYSTEM_MEMORY = 0,
	ACPI_ADR_SPACE_SYSTEM_IO = 1,
};

struct __attribute__((packed)) acpi_generic_address {
	u8 space_id;
	u8 bit_width;
	u8 bit_offset;
	u8 access_width;
	u64 address;
};
static_assert(sizeof(struct acpi_generic_address) == 12);

// The root pointer: 20 bytes in revision 0, 36 from revision 2 on.
struct __attribute__((packed)) acpi_table_rsdp {
	char signature[8];
	u8 checksum; // of the first 20 bytes
	char oem_id[6];
	u8 revision;
	u32 rsdt_physical_address;
	u32 length;
	u64 xsdt_physical_address;
	u8 extended_checksum; // of all 36 bytes
	u8 reserved[3];
};
static_assert(sizeof(struct acpi_table_rsdp) == 36);
static_assert(__builtin_offsetof(struct acpi_table_rsdp, xsdt_physical_address) == 24);
constexpr unsigned int ACPI_RSDP_CHECKSUM_LENGTH = 20;
constexpr unsigned int ACPI_RSDP_XCHECKSUM_LENGTH = 36;

// The fixed description table at its largest (ACPI 6); older revisions are shorter and are
// widened into this form.
struct __attribute__((packed)) acpi_table_fadt {
	struct acpi_table_header header;
	u32 facs;
	u32 dsdt;
	u8 model;
	u8 preferred_profile;
	u16 sci_interrupt;
	u32 smi_command;
	u8 acpi_enable;
	u8 acpi_disable;
	u8 s4_bios_request;
	u8 pstate_control;
	u32 pm1a_event_block;
	u32 pm1b_event_block;
	u32 pm1a_control_block;
	u32 pm1b_control_block;
	u32 pm2_control_block;
	u32 pm_timer_block;
	u32 gpe0_block;
	u32 gpe1_block;
	u8 pm1_event_length;
	u8 pm1_control_length;
	u8 pm2_control_length;
	u8 pm_timer_length;
	u8 gpe0_block_length;
	u8 gpe1_block_length;
	u8 gpe1_base;
	u8 cst_control;
	u16 c2_latency;
	u16 c3_latency;
	u16 flush_size;
	u16 flush_stride;
	u8 duty_offset;
	u8 duty_width;
	u8 day_alarm;
	u8 month_alarm;
	u8 century;
	u16 boot_flags;
	u8 reserved;
	u32 flags;
	struct acpi_generic_address reset_register;
	u8 reset_value;
	u16 arm_boot_flags;
	u8 minor_revision;
	u64 Xfacs;
	u64 Xdsdt;
	struct acpi_generic_address xpm1a_event_block;
	struct acpi_generic_address xpm1b_event_block;
	struct acpi_generic_address xpm1a_control_block;
	struct acpi_generic_address xpm1b_control_block;
	struct acpi_generic_address xpm2_control_block;
	struct acpi_generic_address xpm_timer_block;
	struct acpi_generic_address xgpe0_block;
	struct acpi_generic_address xgpe1_block;
	struct acpi_generic_address sleep_control;
	struct acpi_generic_address sleep_status;
	u64 hypervisor_id;
};
static_assert(sizeof(struct acpi_table_fadt) == 276);
static_assert(__builtin_offsetof(struct acpi_table_fadt, sci_interrupt) == 46);
static_assert(__builtin_offsetof(struct acpi_table_fadt, pm_timer_block) == 76);
static_assert(__builtin_offsetof(struct acpi_table_fadt, boot_flags) == 109);
static_assert(__builtin_offsetof(struct acpi_table_fadt, flags) == 112);
static_assert(__builtin_offsetof(struct acpi_table_fadt, reset_register) == 116);
static_assert(__builtin_offsetof(struct acpi_table_fadt, minor_revision) == 131);
static_assert(__builtin_offsetof(struct acpi_table_fadt, Xfacs) == 132);
static_assert(__builtin_offsetof(struct acpi_table_fadt, xpm_timer_block) == 208);
static_assert(__builtin_offsetof(struct acpi_table_fadt, sleep_control) == 244);
// The length of each revision's table: 1 ends after the flags, 2 after the reset value and
// ARM flags, 3 and 4 before the sleep registers, 5 before the hypervisor id.
constexpr unsigned int ACPI_FADT_V1_SIZE = 116;
constexpr unsigned int ACPI_FADT_V2_SIZE = 129;
constexpr unsigned int ACPI_FADT_V3_SIZE = 244;
constexpr unsigned int ACPI_FADT_V5_SIZE = 268;
constexpr unsigned int ACPI_FADT_V6_SIZE = 276;

// FADT flags and boot flags.
constexpr u32 ACPI_FADT_RESET_REGISTER = 1u << 10;
constexpr u32 ACPI_FADT_APIC_PHYSICAL = 1u << 19;
constexpr u32 ACPI_FADT_HW_REDUCED = 1u << 20;
constexpr u16 ACPI_FADT_LEGACY_DEVICES = 1u << 0;
constexpr u16 ACPI_FADT_8042 = 1u << 1;
constexpr u16 ACPI_FADT_NO_VGA = 1u << 2;
constexpr u16 ACPI_FADT_NO_CMOS_RTC = 1u << 5;

struct __attribute__((packed)) acpi_table_facs {
	char signature[4];
	u32 length;
	u32 hardware_signature;
	u32 firmware_waking_vector;
	u32 global_lock;
	u32 flags;
	u64 xfirmware_waking_vector;
	u8 version;
	u8 reserved[3];
	u32 ospm_flags;
	u8 reserved1[24];
};
static_assert(sizeof(struct acpi_table_facs) == 64);
static_assert(__builtin_offsetof(struct acpi_table_facs, global_lock) == 16);

// The interrupt-controller table and its subtables.
struct __attribute__((packed)) acpi_table_madt {
	struct acpi_table_header header;
	u32 address;
	u32 flags;
};
static_assert(sizeof(struct acpi_table_madt) == 44);
constexpr u32 ACPI_MADT_PCAT_COMPAT = 1u << 0;

enum acpi_madt_type {
	ACPI_MADT_TYPE_LOCAL_APIC = 0,
	ACPI_MADT_TYPE_IO_APIC = 1,
	ACPI_MADT_TYPE_INTERRUPT_OVERRIDE = 2,
	ACPI_MADT_TYPE_NMI_SOURCE = 3,
	ACPI_MADT_TYPE_LOCAL_APIC_NMI = 4,
	ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE = 5,
	ACPI_MADT_TYPE_IO_SAPIC = 6,
	ACPI_MADT_TYPE_LOCAL_SAPIC = 7,
	ACPI_MADT_TYPE_INTERRUPT_SOURCE = 8,
	ACPI_MADT_TYPE_LOCAL_X2APIC = 9,
	ACPI_MADT_TYPE_LOCAL_X2APIC_NMI = 10,
	ACPI_MADT_TYPE_GENERIC_INTERRUPT = 11,
	ACPI_MADT_TYPE_GENERIC_DISTRIBUTOR = 12,
	ACPI_MADT_TYPE_MULTIPROC_WAKEUP = 16,
	ACPI_MADT_TYPE_CORE_PIC = 17,
	ACPI_MADT_TYPE_RINTC = 24,
};

// lapic_flags and inti_flags.
constexpr u32 ACPI_MADT_ENABLED = 1u << 0;
constexpr u32 ACPI_MADT_ONLINE_CAPABLE = 1u << 1;
constexpr u16 ACPI_MADT_POLARITY_MASK = 3;
constexpr u16 ACPI_MADT_TRIGGER_MASK = 3u << 2;
constexpr u16 ACPI_MADT_POLARITY_ACTIVE_HIGH = 1;
constexpr u16 ACPI_MADT_POLARITY_ACTIVE_LOW = 3;
constexpr u16 ACPI_MADT_TRIGGER_EDGE = 1;
constexpr u16 ACPI_MADT_TRIGGER_LEVEL = 3;

struct __attribute__((packed)) acpi_madt_local_apic {
	struct acpi_subtable_header header;
	u8 processor_id;
	u8 id;
	u32 lapic_flags;
};
struct __attribute__((packed)) acpi_madt_io_apic {
	struct acpi_subtable_header header;
	u8 id;
	u8 reserved;
	u32 address;
	u32 global_irq_base;
};
struct __attribute__((packed)) acpi_madt_interrupt_override {
	struct acpi_subtable_header header;
	u8 bus;
	u8 source_irq;
	u32 global_irq;
	u16 inti_flags;
};
struct __attribute__((packed)) acpi_madt_nmi_source {
	struct acpi_subtable_header header;
	u16 inti_flags;
	u32 global_irq;
};
struct __attribute__((packed)) acpi_madt_local_apic_nmi {
	struct acpi_subtable_header header;
	u8 processor_id;
	u16 inti_flags;
	u8 lint;
};
struct __attribute__((packed)) acpi_madt_local_apic_override {
	struct acpi_subtable_header header;
	u16 reserved;
	u64 address;
};
struct __attribute__((packed)) acpi_madt_io_sapic {
	struct acpi_subtable_header header;
	u8 id;
	u8 reserved;
	u32 global_irq_base;
	u64 address;
};
struct __attribute__((packed)) acpi_madt_local_sapic {
	struct acpi_subtable_header header;
	u8 processor_id;
	u8 id;
	u8 eid;
	u8 reserved[3];
	u32 lapic_flags;
	u32 uid;
};
struct __attribute__((packed)) acpi_madt_interrupt_source {
	struct acpi_subtable_header header;
	u16 inti_flags;
	u8 type;
	u8 id;
	u8 eid;
	u8 io_sapic_vector;
	u32 global_irq;
	u32 flags;
};
struct __attribute__((packed)) acpi_madt_local_x2apic {
	struct acpi_subtable_header header;
	u16 reserved;
	u32 local_apic_id;
	u32 lapic_flags;
	u32 uid;
};
struct __attribute__((packed)) acpi_madt_local_x2apic_nmi {
	struct acpi_subtable_header header;
	u16 inti_flags;
	u32 uid;
	u8 lint;
	u8 reserved[3];
};
struct __attribute__((packed)) acpi_madt_generic_interrupt {
	struct acpi_subtable_header header;
	u16 reserved;
	u32 cpu_interface_number;
	u32 uid;
	u32 flags;
	u32 parking_version;
	u32 performance_interrupt;
	u64 parked_address;
	u64 base_address;
	u64 gicv_base_address;
	u64 gich_base_address;
	u32 vgic_interrupt;
	u64 gicr_base_address;
	u64 arm_mpidr;
	u8 efficiency_class;
	u8 reserved2;
	u16 spe_interrupt;
};
struct __attribute__((packed)) acpi_madt_generic_distributor {
	struct acpi_subtable_header header;
	u16 reserved;
	u32 gic_id;
	u64 base_address;
	u32 global_irq_base;
	u8 version;
	u8 reserved2[3];
};
struct __attribute__((packed)) acpi_madt_multiproc_wakeup {
	struct acpi_subtable_header header;
	u16 version;
	u32 reserved;
	u64 mailbox_address;
	u64 reset_vector; // from version 1 on
};
struct __attribute__((packed)) acpi_madt_core_pic {
	struct acpi_subtable_header header;
	u8 version;
	u32 processor_id;
	u32 core_id;
	u32 flags;
};
struct __attribute__((packed)) acpi_madt_rintc {
	struct acpi_subtable_header header;
	u8 version;
	u8 reserved;
	u32 flags;
	u64 hart_id;
	u32 uid;
};
static_assert(sizeof(struct acpi_madt_local_apic) == 8);
static_assert(sizeof(struct acpi_madt_io_apic) == 12);
static_assert(sizeof(struct acpi_madt_interrupt_override) == 10);
static_assert(sizeof(struct acpi_madt_nmi_source) == 8);
static_assert(sizeof(struct acpi_madt_local_apic_nmi) == 6);
static_assert(sizeof(struct acpi_madt_local_apic_override) == 12);
static_assert(sizeof(struct acpi_madt_io_sapic) == 16);
static_assert(sizeof(struct acpi_madt_local_sapic) == 16);
static_assert(sizeof(struct acpi_madt_interrupt_source) == 16);
static_assert(sizeof(struct acpi_madt_local_x2apic) == 16);
static_assert(sizeof(struct acpi_madt_local_x2apic_nmi) == 12);
static_assert(__builtin_offsetof(struct acpi_madt_generic_interrupt, arm_mpidr) == 68);
static_assert(sizeof(struct acpi_madt_generic_interrupt) == 80);
static_assert(sizeof(struct acpi_madt_generic_distributor) == 24);
static_assert(sizeof(struct acpi_madt_multiproc_wakeup) == 24);
static_assert(sizeof(struct acpi_madt_core_pic) == 15);
static_assert(sizeof(struct acpi_madt_rintc) == 20);

struct __attribute__((packed)) acpi_table_hpet {
	struct acpi_table_header header;
	u32 id;
	struct acpi_generic_address address;
	u8 sequence;
	u16 minimum_tick;
	u8 flags;
};
static_assert(sizeof(struct acpi_table_hpet) == 56);
static_assert(__builtin_offsetof(struct acpi_table_hpet, sequence) == 52);

struct __attribute__((packed)) acpi_table_boot {
	struct acpi_table_header header;
	u8 cmos_index;
	u8 reserved[3];
};
static_assert(sizeof(struct acpi_table_boot) == 40);
