// The local APIC: its register map, LVT bits and the state of its set-up.
#pragma once
#include <orvex/types.h>

constexpr phys_addr_t APIC_DEFAULT_PHYS_BASE = 0xfee00000;

constexpr u32 APIC_ID = 0x20;
constexpr u32 APIC_LVR = 0x30;
constexpr u32 APIC_TASKPRI = 0x80;
constexpr u32 APIC_TPRI_MASK = 0xff;
constexpr u32 APIC_EOI = 0xb0;
constexpr u32 APIC_EOI_ACK = 0;
constexpr u32 APIC_LDR = 0xd0;
constexpr u32 APIC_DFR = 0xe0;
constexpr u32 APIC_SPIV = 0xf0;
constexpr u32 APIC_SPIV_APIC_ENABLED = 1u << 8;
constexpr u32 APIC_SPIV_FOCUS_DISABLED = 1u << 9;
constexpr u32 APIC_ISR = 0x100;
constexpr u32 APIC_IRR = 0x200;
constexpr u32 APIC_ESR = 0x280;
constexpr u32 APIC_ICR = 0x300;
constexpr u32 APIC_ICR2 = 0x310;
constexpr u32 APIC_ICR_BUSY = 0x1000;
constexpr u32 APIC_DEST_SELF = 0x40000;
constexpr u32 APIC_LVTT = 0x320;
constexpr u32 APIC_LVTTHMR = 0x330;
constexpr u32 APIC_LVTPC = 0x340;
constexpr u32 APIC_LVT0 = 0x350;
constexpr u32 APIC_LVT1 = 0x360;
constexpr u32 APIC_LVTERR = 0x370;
constexpr u32 APIC_DM_NMI = 0x400;
constexpr u32 APIC_DM_EXTINT = 0x700;
constexpr u32 APIC_LVT_MASKED = 0x10000;

constexpr int APIC_QUIET = 0;
constexpr int APIC_VERBOSE = 1;
constexpr int APIC_DEBUG = 2;

constexpr int APIC_EXTNMI_BSP = 0;
constexpr int APIC_EXTNMI_ALL = 1;
constexpr int APIC_EXTNMI_NONE = 2;

enum apic_intr_mode_id {
	APIC_PIC,
	APIC_VIRTUAL_WIRE,
	APIC_VIRTUAL_WIRE_NO_CONFIG,
	APIC_SYMMETRIC_IO,
	APIC_SYMMETRIC_IO_NO_ROUTING,
};

struct pt_regs;

__BEGIN_DECLS
extern bool apic_is_disabled;
extern int apic_verbosity;
extern int apic_extnmi;
extern int pic_mode;
extern int smp_found_config;
extern int acpi_lapic;
extern int x2apic_mode;
extern void *apic_mmio_base;
extern phys_addr_t mp_lapic_addr;
extern u32 boot_cpu_physical_apicid;
extern u8 boot_cpu_apic_version;
extern enum apic_intr_mode_id apic_intr_mode;
extern int skip_ioapic_setup;

u32 apic_read(u32 reg);
void apic_write(u32 reg, u32 val);
void apic_eoi(void);
int lapic_get_maxlvt(void);
void apic_wait_icr_idle(void);
void apic_send_self_ipi(unsigned int vector);
void disable_ioapic_support(void);
void apic_set_fixmap(bool read_apic);
void register_lapic_address(phys_addr_t address);
void init_apic_mappings(void);
void init_bsp_APIC(void);
void setup_local_APIC(void);
void lapic_setup_esr(void);
void clear_local_APIC(void);
void apic_soft_disable(void);
void disable_local_APIC(void);
void lapic_shutdown(void);
void apic_intr_mode_select(void);
void apic_intr_mode_init(void);
size_t apic_error_text(u32 esr, char *buf, size_t size);
void handle_spurious_interrupt(u8 vector);
void sysvec_error_interrupt(struct pt_regs *regs);
void sysvec_spurious_apic_interrupt(struct pt_regs *regs);
void spurious_interrupt(struct pt_regs *regs, unsigned long error_code);
__END_DECLS
