// The matrix allocator's forms for a named CPU, used where a caller acts for another CPU and
// by the tests, and a snapshot of the counts.
#pragma once
#include <orvex/irq_matrix.h>

struct irq_matrix_cpu_counts {
	unsigned int available, allocated, managed, managed_allocated;
	unsigned int global_available, global_reserved, total_allocated;
};

__BEGIN_DECLS
void irq_matrix_online_cpu(struct irq_matrix *m, unsigned int cpu);
void irq_matrix_offline_cpu(struct irq_matrix *m, unsigned int cpu);
void irq_matrix_assign_cpu(struct irq_matrix *m, unsigned int cpu, unsigned int bit);
void irq_matrix_free_matrix(struct irq_matrix *m);
void irq_matrix_counts(struct irq_matrix *m, unsigned int cpu, struct irq_matrix_cpu_counts *c);
__END_DECLS
