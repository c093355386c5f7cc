// The per-CPU vector table: what each processor vector delivers to, and the counters and
// hooks of the interrupt entry.
#pragma once
#include <asm/apic.h>
#include <asm/irq_vectors.h>
#include <orvex/atomic.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>

struct irq_desc;
struct pt_regs;
struct seq_file;

// The two non-null sentinels of a vector_irq entry. Both fall in the error-pointer range,
// so that a valid descriptor is told apart by one test.
#define VECTOR_UNUSED nullptr
#define VECTOR_SHUTDOWN ((struct irq_desc *)-1L)
#define VECTOR_RETRIGGERED ((struct irq_desc *)-2L)

typedef struct irq_desc *vector_irq_t[NR_VECTORS];

static inline bool vector_desc_valid(const struct irq_desc *desc)
{
	return desc && (unsigned long)desc < (unsigned long)-4095L;
}

__BEGIN_DECLS
extern vector_irq_t vector_irq; // per CPU
extern struct pt_regs *__irq_regs; // per CPU
// Serialises vector_irq updates against the entry's slow path and the allocator.
extern raw_spinlock_t vector_lock;
extern struct irq_matrix *vector_matrix;
void lock_vector_lock(void);
void unlock_vector_lock(void);
void lapic_assign_legacy_vector(unsigned int irq, bool replace);
extern atomic_t irq_err_count;
extern atomic_t irq_mis_count;
extern void (*x86_platform_ipi_callback)(void);

struct pt_regs *get_irq_regs(void);
struct pt_regs *set_irq_regs(struct pt_regs *new_regs);
void common_interrupt(struct pt_regs *regs, unsigned long error_code);
void __common_interrupt(struct pt_regs *regs, u32 vector);
void sysvec_x86_platform_ipi(struct pt_regs *regs);
void sysvec_thermal(struct pt_regs *regs);
void sysvec_irq_work(struct pt_regs *regs);
void __sysvec_x86_platform_ipi(struct pt_regs *regs);
void __sysvec_thermal(struct pt_regs *regs);
void __sysvec_irq_work(struct pt_regs *regs);
int arch_show_interrupts(struct seq_file *p, int prec);
u64 arch_irq_stat_cpu(unsigned int cpu);
u64 arch_irq_stat(void);
void fixup_irqs(void);
int irq_init_percpu_irqstack(unsigned int cpu);
void init_IRQ(void);
void native_init_IRQ(void);
void init_ISA_irqs(void);
// Runs fn(arg) on this processor's interrupt stack unless the interrupted context was user
// mode or the stack is already in use.
void run_on_irqstack_cond(void (*fn)(void *), void *arg, struct pt_regs *regs);

// Runs a system vector's body inside the entry state, on the interrupt stack when it may.
void sysvec_run(struct pt_regs *regs, void (*body)(struct pt_regs *));

// Provided by vector allocation, the legacy controller and thermal handling.
void lapic_assign_system_vectors(void);
int nr_legacy_irqs(void);
extern bool acpi_ioapic;
bool x86_thermal_enabled(void);
void intel_thermal_interrupt(void);
void irq_migrate_all_off_this_cpu(void);
__END_DECLS
