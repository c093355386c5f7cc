// Vector bookkeeping: the lock that serialises the per-CPU vector tables, and the vector
// matrix with the system and legacy vectors marked.
#include <asm/desc.h>
#include <asm/hw_irq.h>
#include <asm/irq_vectors.h>
#include <orvex/bug.h>
#include <orvex/irq.h>
#include <orvex/irq_matrix.h>

extern "C" {

DEFINE_RAW_SPINLOCK(vector_lock);
struct irq_matrix *vector_matrix;

void lock_vector_lock(void) __no_lock_analysis { raw_spin_lock(&vector_lock); }
void unlock_vector_lock(void) __no_lock_analysis { raw_spin_unlock(&vector_lock); }

static bool vector_is_system(unsigned int vector)
{
	return system_vectors[vector / 64] & (1UL << (vector % 64));
}

// Once, on the boot processor, before any processor's matrix row is online.
void lapic_assign_system_vectors(void)
{
	for (unsigned int vector = 0; vector < NR_VECTORS; vector++)
		if (vector_is_system(vector))
			irq_matrix_assign_system(vector_matrix, vector, false);
	if (nr_legacy_irqs() > 1)
		irq_matrix_assign_system(vector_matrix, ISA_IRQ_VECTOR(2), false);

	irq_matrix_online(vector_matrix);
	// The legacy vectors are in use on the boot processor from the start.
	for (int irq = 0; irq < nr_legacy_irqs(); irq++)
		if (irq != 2)
			irq_matrix_assign(vector_matrix, ISA_IRQ_VECTOR(irq));
}

void lapic_assign_legacy_vector(unsigned int irq, bool replace)
{
	irq_matrix_assign_system(vector_matrix, ISA_IRQ_VECTOR(irq), replace);
}

// The vector matrix: 256 bits per processor, vectors 0x20 to 0xea allocatable.
int arch_early_irq_init(void)
{
	vector_matrix = irq_alloc_matrix(NR_VECTORS, FIRST_EXTERNAL_VECTOR, FIRST_SYSTEM_VECTOR);
	BUG_ON(!vector_matrix);
	return 0;
}

} // extern "C"
