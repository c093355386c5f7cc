// IO-APICs: the registry, the interrupt-source entries of the firmware tables, and the
// routing of their pins to processor vectors.
#pragma once
#include <asm/mpspec.h>
#include <orvex/types.h>

struct irq_domain;
struct syscore_ops;
struct irq_domain_ops;
struct irq_alloc_info;
struct device_node;


// The redirection entry of one pin.
struct IO_APIC_route_entry {
	union {
		struct {
			u64 vector : 8, delivery_mode : 3, dest_mode_logical : 1, delivery_status : 1,
				active_low : 1, irr : 1, is_level : 1, masked : 1, reserved_0 : 15,
				reserved_1 : 17, virt_destid_8_14 : 7, destid_0_7 : 8;
		};
		struct {
			u64 ir_shared_0 : 8, ir_zero : 3, ir_index_15 : 1, ir_shared_1 : 5,
				ir_reserved_0 : 31, ir_format : 1, ir_index_0_14 : 15;
		};
		struct {
			u64 w1 : 32, w2 : 32;
		};
	};
};
static_assert(sizeof(struct IO_APIC_route_entry) == 8);

constexpr u32 IOAPIC_EDGE = 0, IOAPIC_LEVEL = 1;
constexpr u32 IOAPIC_POL_HIGH = 0, IOAPIC_POL_LOW = 1;
constexpr u32 APIC_DELIVERY_MODE_FIXED = 0, APIC_DELIVERY_MODE_SMI = 2,
	      APIC_DELIVERY_MODE_EXTINT = 7;

struct mpc_ioapic {
	u8 type;
	u8 apicid;
	u8 apicver;
	u8 flags;
	u32 apicaddr;
};
static_assert(sizeof(struct mpc_ioapic) == 8);



constexpr u8 MP_IOAPIC = 2;
constexpr u8 MPC_APIC_USABLE = 0x01;
constexpr u16 MP_IRQPOL_MASK = 0x3, MP_IRQTRIG_MASK = 0xc;
constexpr u16 MP_IRQPOL_DEFAULT = 0x0, MP_IRQPOL_ACTIVE_HIGH = 0x1, MP_IRQPOL_RESERVED = 0x2,
	      MP_IRQPOL_ACTIVE_LOW = 0x3;
constexpr u16 MP_IRQTRIG_DEFAULT = 0x0, MP_IRQTRIG_EDGE = 0x4, MP_IRQTRIG_RESERVED = 0x8,
	      MP_IRQTRIG_LEVEL = 0xc;

struct mp_ioapic_gsi {
	u32 gsi_base;
	u32 gsi_end;
};

enum ioapic_domain_type {
	IOAPIC_DOMAIN_INVALID,
	IOAPIC_DOMAIN_LEGACY,
	IOAPIC_DOMAIN_STRICT,
	IOAPIC_DOMAIN_DYNAMIC,
};

struct ioapic_domain_cfg {
	enum ioapic_domain_type type;
	const struct irq_domain_ops *ops;
	struct device_node *dev;
};

// mp_map_gsi_to_irq flags.
constexpr unsigned int IOAPIC_MAP_ALLOC = 0x1;
constexpr unsigned int IOAPIC_MAP_CHECK = 0x2;

// The paravirtualisable IO-APIC operations.
struct x86_apic_ops {
	unsigned int (*io_apic_read)(unsigned int apic, unsigned int reg);
	void (*restore)(void);
};

__BEGIN_DECLS
extern int nr_ioapics;
extern u32 gsi_top;
extern unsigned long io_apic_irqs;
extern bool ioapic_is_disabled;
extern int noioapicquirk;
extern int noioapicreroute;
extern int ioapic_initialized;
extern struct x86_apic_ops x86_apic_ops;
extern const struct irq_domain_ops mp_ioapic_irqdomain_ops;
extern int disable_timer_pin_1;
extern int no_timer_check;

int mp_register_ioapic(int id, u32 address, u32 gsi_base, struct ioapic_domain_cfg *cfg);
int mp_unregister_ioapic(u32 gsi_base);
int mp_ioapic_registered(u32 gsi_base);
void mp_save_irq(struct mpc_intsrc *m);
int mp_find_ioapic(u32 gsi);
int mp_find_ioapic_pin(int ioapic, u32 gsi);
int mpc_ioapic_id(int ioapic_idx);
unsigned int mpc_ioapic_addr(int ioapic_idx);
int mp_map_gsi_to_irq(u32 gsi, unsigned int flags, struct irq_alloc_info *info);
void mp_unmap_irq(int irq);
int acpi_get_override_irq(u32 gsi, int *is_level, int *active_low);
int IO_APIC_get_PCI_irq_vector(int bus, int slot, int pin);
void ioapic_set_alloc_attr(struct irq_alloc_info *info, int node, int trigger, int polarity);
unsigned int arch_dynirq_lower_bound(unsigned int from);
int arch_early_ioapic_init(void);
void enable_IO_APIC(void);
void setup_IO_APIC(void);
void io_apic_init_mappings(void);
void ioapic_insert_resources(void);
void restore_boot_irq_mode(void);
void native_restore_boot_irq_mode(void);
void ioapic_zap_locks(void);
void clear_IO_APIC(void);
void clear_IO_APIC_pin(unsigned int apic, unsigned int pin);
int save_ioapic_entries(void);
void mask_ioapic_entries(void);
int restore_ioapic_entries(void);
// Resume: the recorded identifiers, then the saved entries.
void ioapic_resume(void);
extern struct syscore_ops ioapic_syscore_ops;
void print_IO_APICs(void);
unsigned int native_io_apic_read(unsigned int apic, unsigned int reg);
void disable_ioapic_support(void);
int IO_APIC_IRQ(int irq);
// Pin look-ups of the interrupt-source entries.
int find_irq_entry(int ioapic_idx, int pin, int type);
int find_isa_irq_pin(int irq, int type);
int find_isa_irq_apic(int irq, int type);
int irq_is_level(int idx);
int irq_active_low(int idx);
struct IO_APIC_route_entry ioapic_read_entry(int apic, int pin);
void ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e);
// One register of one IO-APIC, under the IO-APIC lock.
unsigned int ioapic_read_register(int apic, unsigned int reg);
void ioapic_write_register(int apic, unsigned int reg, unsigned int value);
void check_timer(void);
extern int (*timer_check_works)(void);
// Tests: set the registered IO-APICs aside for a registry of their own, then put them back.
void ioapic_registry_set_aside(void);
void ioapic_registry_restore(void);
// The IO-APIC level of one interrupt (its cached entry, attributes and user count), kept
// aside and put back, so that tests may reconfigure a live legacy interrupt.
struct mp_irq_state {
	struct IO_APIC_route_entry entry;
	bool is_level, active_low;
	u32 count;
};
bool mp_irq_state_save(unsigned int irq, struct mp_irq_state *state);
void mp_irq_state_restore(unsigned int irq, const struct mp_irq_state *state);
int timer_irq_works(void);
void unlock_ExtINT_logic(void);
__END_DECLS
