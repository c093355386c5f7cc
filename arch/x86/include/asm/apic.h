// The local APIC: its register map, LVT bits and the state of its set-up.
#pragma once
#include <orvex/atomic.h>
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
constexpr u32 APIC_DEST_ALLINC = 0x80000;
constexpr u32 APIC_DEST_ALLBUT = 0xc0000;
constexpr u32 APIC_DEST_PHYSICAL = 0x0;
constexpr u32 APIC_DEST_LOGICAL = 0x800;
constexpr u32 APIC_INT_LEVELTRIG = 0x8000;
constexpr u32 APIC_INT_ASSERT = 0x4000;
constexpr u32 APIC_DM_FIXED = 0x0;
constexpr u32 APIC_DM_INIT = 0x500;
constexpr u32 APIC_DM_NMI_VECTOR = 2;
constexpr u32 APIC_SELF_IPI = 0x3f0;
constexpr u32 APIC_EILVTn(unsigned int n) { return 0x500 + 0x10 * n; }
constexpr unsigned int APIC_EILVT_NR_MAX = 4;
constexpr u32 APIC_EILVT_MASKED = 1u << 16;
constexpr u32 APIC_ARBPRI = 0x90;
constexpr u32 APIC_PROCPRI = 0xa0;
constexpr u32 APIC_RRR = 0xc0;
constexpr u32 APIC_TMR = 0x180;
constexpr u32 APIC_TMICT = 0x380;
constexpr u32 APIC_TMCCT = 0x390;
constexpr u32 APIC_TDCR = 0x3e0;
constexpr u32 APIC_EFEAT = 0x400;
constexpr u32 APIC_ECTRL = 0x410;
constexpr u32 APIC_BASE_MSR = 0x800;
constexpr u32 X2APIC_ENABLE = 1u << 10;
constexpr u32 APIC_BASE_ENABLE = 1u << 11;
constexpr u32 MSR_IA32_APICBASE = 0x1b;
constexpr u32 MSR_IA32_XAPIC_DISABLE_STATUS = 0xbd;
constexpr u32 APIC_LVTT = 0x320;
constexpr u32 APIC_LVTTHMR = 0x330;
constexpr u32 APIC_LVTPC = 0x340;
constexpr u32 APIC_LVT0 = 0x350;
constexpr u32 APIC_LVT1 = 0x360;
constexpr u32 APIC_LVTERR = 0x370;
constexpr u32 APIC_DM_NMI = 0x400;
constexpr u32 APIC_DM_EXTINT = 0x700;
constexpr u32 APIC_LVT_MASKED = 0x10000;
constexpr u32 APIC_LVT_REMOTE_IRR = 0x4000;
constexpr u32 APIC_SEND_PENDING = 0x1000;
constexpr u32 APIC_VECTOR_MASK = 0xff;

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

enum {
	X2APIC_OFF,
	X2APIC_DISABLED,
	X2APIC_ON,
	X2APIC_ON_LOCKED,
};

struct pt_regs;
struct cpumask;

// The installed way of reaching the local APIC: register access, end of interrupt, IPIs.
struct apic {
	void (*eoi)(void);
	void (*native_eoi)(void);
	void (*write)(u32 reg, u32 v);
	u32 (*read)(u32 reg);
	void (*wait_icr_idle)(void);
	u32 (*safe_wait_icr_idle)(void);
	void (*send_IPI)(int cpu, int vector);
	void (*send_IPI_mask)(const struct cpumask *mask, int vector);
	void (*send_IPI_mask_allbutself)(const struct cpumask *msk, int vec);
	void (*send_IPI_allbutself)(int vector);
	void (*send_IPI_all)(int vector);
	void (*send_IPI_self)(int vector);
	u32 disable_esr : 1, dest_mode_logical : 1, x2apic_set_max_apicid : 1, nmi_to_offline_cpu : 1;
	u32 (*calc_dest_apicid)(unsigned int cpu);
	u64 (*icr_read)(void);
	void (*icr_write)(u32 low, u32 high);
	u32 max_apic_id;
	int (*probe)(void);
	int (*acpi_madt_oem_check)(char *oem_id, char *oem_table_id);
	void (*init_apic_ldr)(void);
	u32 (*cpu_present_to_apicid)(int mps_cpu);
	u32 (*get_apic_id)(u32 id);
	int (*wakeup_secondary_cpu)(u32 apicid, unsigned long start_eip);
	int (*wakeup_secondary_cpu_64)(u32 apicid, unsigned long start_eip);
	const char *name;
};

// Operations that platform code replaces in whatever driver gets installed.
struct apic_override {
	void (*eoi)(void);
	void (*native_eoi)(void);
	void (*write)(u32 reg, u32 v);
	u32 (*read)(u32 reg);
	void (*send_IPI)(int cpu, int vector);
	void (*send_IPI_mask)(const struct cpumask *mask, int vector);
	void (*send_IPI_mask_allbutself)(const struct cpumask *msk, int vec);
	void (*send_IPI_allbutself)(int vector);
	void (*send_IPI_all)(int vector);
	void (*send_IPI_self)(int vector);
	u64 (*icr_read)(void);
	void (*icr_write)(u32 low, u32 high);
	int (*wakeup_secondary_cpu)(u32 apicid, unsigned long start_eip);
	int (*wakeup_secondary_cpu_64)(u32 apicid, unsigned long start_eip);
};

// The MSI message: address low and high, data.
struct msi_msg {
	u32 address_lo;
	u32 address_hi;
	u32 data;
};

struct irq_cfg {
	u32 dest_apicid;
	u32 vector;
};

// The register interface of the x2APIC drivers: the MSR accesses, replaceable as a whole.
struct apic_msr_ops {
	u64 (*read)(u32 msr);
	void (*write)(u32 msr, u64 val);
};

__BEGIN_DECLS
extern struct apic *apic;
extern struct apic_override __x86_apic_override;
extern struct apic apic_physflat, apic_x2apic_phys, apic_x2apic_cluster, apic_noop;
extern struct apic_msr_ops x2apic_msr;
extern int x2apic_state;
extern int x2apic_phys;
extern u32 x2apic_max_apicid;
extern bool virt_ext_dest_id;
extern u32 *x86_cpu_to_logical_apicid;
extern atomic_t eilvt_offsets[APIC_EILVT_NR_MAX];

void apic_setup_apic_calls(void);
void apic_install_driver(struct apic *driver);
int default_acpi_madt_oem_check(char *oem_id, char *oem_table_id);
void x86_64_probe_apic(void);
void x2apic_set_max_apicid(u32 apicid);
u32 default_cpu_present_to_apicid(int mps_cpu);
u32 apic_default_calc_apicid(unsigned int cpu);
u32 apic_flat_calc_apicid(unsigned int cpu);
void default_init_apic_ldr(void);
int x2apic_prepare_cpu(unsigned int cpu);
int x2apic_dead_cpu(unsigned int cpu);
void init_x2apic_ldr(void);
int x2apic_cluster_probe(void);
// True when the firmware's FADT asks for physical destination mode.
bool x2apic_fadt_phys(void);
// True on a multi-chassis machine whose chassis clocks are not synchronised.
bool apic_is_clustered_box(void);
void __x2apic_send_IPI_dest(unsigned int apicid, int vector, unsigned int dest);
void check_x2apic(void);
void x2apic_setup(void);
void enable_IR_x2apic(void);
void __x2apic_enable(void);
void __x2apic_disable(void);
bool x2apic_hw_locked(void);
bool x2apic_enabled(void);
void apic_read_boot_cpu_id(bool x2apic);
u32 native_apic_mem_read(u32 reg);
void native_apic_mem_write(u32 reg, u32 v);
void native_apic_mem_eoi(void);
u64 native_apic_icr_read(void);
void native_apic_icr_write(u32 low, u32 id);
void apic_mem_wait_icr_idle(void);
u32 apic_mem_wait_icr_idle_timeout(void);
u32 native_apic_msr_read(u32 reg);
void native_apic_msr_write(u32 reg, u32 v);
void native_apic_msr_eoi(void);
u64 native_x2apic_icr_read(void);
void native_x2apic_icr_write(u32 low, u32 id);
u64 apic_icr_read(void);
void apic_icr_write(u32 low, u32 high);
void apic_send_IPI_self(int vector);
// The installed driver's IPI operations through their static calls.
void __apic_send_IPI(int cpu, int vector);
void __apic_send_IPI_mask(const struct cpumask *mask, int vector);
void __apic_send_IPI_mask_allbutself(const struct cpumask *mask, int vector);
void __apic_send_IPI_allbutself(int vector);
void __apic_send_IPI_all(int vector);
// xAPIC physical sends: one destination, or one processor through the driver's mask send.
void __default_send_IPI_dest_field(unsigned int dest, int vector, unsigned int dest_mode);
void default_send_IPI_single(int cpu, int vector);
void default_send_IPI_single_phys(int cpu, int vector);
void default_send_IPI_mask_sequence_phys(const struct cpumask *mask, int vector);
void default_send_IPI_mask_allbutself_phys(const struct cpumask *mask, int vector);
void default_send_IPI_allbutself(int vector);
void default_send_IPI_all(int vector);
void default_send_IPI_self(int vector);
// Shorthand broadcasts: a counter, non-zero while every present processor has been up.
extern int apic_use_ipi_shorthand;
// "no_ipi_broadcast=": non-zero forbids the shorthands.
extern int apic_ipi_shorthand_off;
void apic_smt_update(void);
void apic_send_IPI_allbutself(unsigned int vector);
void apic_send_nmi_to_offline_cpu(unsigned int cpu);
void arch_trigger_cpumask_backtrace(const struct cpumask *mask, int exclude_cpu);
int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask);
void disconnect_bsp_APIC(int virt_wire_setup);
void sync_Arb_IDs(void);
void __irq_msi_compose_msg(struct irq_cfg *cfg, struct msi_msg *msg, bool dmar);
u32 x86_msi_msg_get_destid(struct msi_msg *msg, bool extid);
void apic_ap_setup(void);
void apic_intr_mode_select(void);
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

u32 apic_read(u32 reg);
void apic_write(u32 reg, u32 val);
void apic_eoi(void);
int lapic_get_maxlvt(void);
void apic_wait_icr_idle(void);
void apic_send_self_ipi(unsigned int vector);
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
void apic_intr_mode_init(void);
size_t apic_error_text(u32 esr, char *buf, size_t size);
void handle_spurious_interrupt(u8 vector);
void sysvec_error_interrupt(struct pt_regs *regs);
void sysvec_spurious_apic_interrupt(struct pt_regs *regs);
void spurious_interrupt(struct pt_regs *regs, unsigned long error_code);
__END_DECLS
