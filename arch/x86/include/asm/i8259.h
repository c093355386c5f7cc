// The 8259A programmable interrupt controller pair and the legacy controller operations
// through which the rest of the kernel reaches it (or the null controller when there is none).
#pragma once
#include <orvex/spinlock_types.h>
#include <orvex/types.h>

struct irq_chip;

// Ports: command and data (mask) of each controller, and the edge/level control registers.
constexpr u16 PIC_MASTER_CMD = 0x20;
constexpr u16 PIC_MASTER_IMR = 0x21;
constexpr u16 PIC_SLAVE_CMD = 0xa0;
constexpr u16 PIC_SLAVE_IMR = 0xa1;
constexpr u16 PIC_ELCR1 = 0x4d0;
constexpr u16 PIC_ELCR2 = 0x4d1;
// The master input the slave is wired to.
constexpr unsigned int PIC_CASCADE_IR = 2;
constexpr unsigned int NR_IRQS_LEGACY = 16;

struct legacy_pic {
	int nr_legacy_irqs;
	struct irq_chip *chip;
	void (*mask)(unsigned int irq);
	void (*unmask)(unsigned int irq);
	void (*mask_all)(void);
	void (*restore_mask)(void);
	void (*init)(int auto_eoi);
	int (*probe)(void);
	int (*irq_pending)(unsigned int irq);
	void (*make_irq)(unsigned int irq);
};

// How the driver reaches the controllers' ports; the tests put a recording device here.
struct i8259_port_ops {
	u8 (*in)(u16 port);
	void (*out)(u8 value, u16 port);
};

struct syscore_ops;

__BEGIN_DECLS
extern struct legacy_pic *legacy_pic;
extern struct legacy_pic default_legacy_pic;
extern struct legacy_pic null_legacy_pic;
extern struct irq_chip i8259A_chip;
extern raw_spinlock_t i8259A_lock;
extern unsigned int cached_irq_mask;
extern int i8259A_auto_eoi;
// The firmware declared a PC-AT compatible pair: the probe is skipped.
extern bool pcat_compat;
extern const struct i8259_port_ops *i8259_ports;
extern const struct i8259_port_ops i8259_native_ports;

void legacy_pic_pcat_compat(void);
void init_8259A(int auto_eoi);
int probe_8259A(void);
void mask_8259A(void);
void unmask_8259A(void);
void mask_8259A_irq(unsigned int irq);
void unmask_8259A_irq(unsigned int irq);
int i8259A_irq_pending(unsigned int irq);
void make_8259A_irq(unsigned int irq);
// Power transitions: the ELCR bytes saved and restored, every input masked at shutdown.
int i8259A_suspend(void);
void i8259A_resume(void);
void i8259A_shutdown(void);
// Registered by a device initcall when the real pair is present.
extern struct syscore_ops i8259_syscore_ops;
__END_DECLS
