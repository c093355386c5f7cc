// The interrupt vector matrix allocator: for every CPU a bitmap of vectors in use and one of
// vectors reserved for managed interrupts, beside a system bitmap excluded everywhere, with
// the per-CPU and global counts the vector domain places interrupts by. The caller's vector
// lock serialises everything but the bit operations, which are atomic.
#include "kernel/irq/matrix.h"
#include <orvex/bitmap.h>
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/find.h>
#include <orvex/gfp.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/slab.h>

struct cpumap {
	unsigned int available;
	unsigned int allocated;
	unsigned int managed;
	unsigned int managed_allocated;
	bool initialized;
	bool online;
	unsigned long *managed_map;
	unsigned long alloc_map[];
};

struct irq_matrix {
	unsigned int matrix_bits;
	unsigned int alloc_start;
	unsigned int alloc_end;
	unsigned int alloc_size;
	unsigned int global_available;
	unsigned int global_reserved;
	unsigned int systembits_inalloc;
	unsigned int total_allocated;
	unsigned int online_maps;
	char *maps; // one cpumap, with its two bitmaps, for each CPU number
	size_t map_size;
	unsigned long *system_map;
	unsigned long scratch_map[];
};

namespace {

struct cpumap *map_of(struct irq_matrix *m, unsigned int cpu)
{
	return reinterpret_cast<struct cpumap *>(m->maps + cpu * m->map_size);
}

// The first bit free on cm, taken for a managed reservation or an ordinary allocation.
unsigned int matrix_alloc_area(struct irq_matrix *m, struct cpumap *cm, bool managed)
{
	unsigned int nwords = BITS_TO_LONGS(m->matrix_bits);
	for (unsigned int i = 0; i < nwords; i++)
		m->scratch_map[i] = cm->managed_map[i] | m->system_map[i] | cm->alloc_map[i];
	unsigned int area = find_next_zero_bit(m->scratch_map, m->alloc_end, m->alloc_start);
	if (area >= m->alloc_end)
		return area;
	set_bit(area, managed ? cm->managed_map : cm->alloc_map);
	return area;
}

// The online CPU of msk with the most available bits; ties go to the lower CPU.
unsigned int matrix_find_best_cpu(struct irq_matrix *m, const struct cpumask *msk)
{
	unsigned int cpu, best_cpu = UINT_MAX, maxavl = 0;
	for_each_cpu(cpu, msk) {
		struct cpumap *cm = map_of(m, cpu);
		if (!cm->online || cm->available <= maxavl)
			continue;
		best_cpu = cpu;
		maxavl = cm->available;
	}
	return best_cpu;
}

// The online CPU of msk with the fewest managed allocations; ties go to the higher CPU.
unsigned int matrix_find_best_cpu_managed(struct irq_matrix *m, const struct cpumask *msk)
{
	unsigned int cpu, best_cpu = UINT_MAX, allocated = UINT_MAX;
	for_each_cpu(cpu, msk) {
		struct cpumap *cm = map_of(m, cpu);
		if (!cm->online || cm->managed_allocated > allocated)
			continue;
		best_cpu = cpu;
		allocated = cm->managed_allocated;
	}
	return best_cpu;
}

} // namespace

extern "C" {

struct irq_matrix *irq_alloc_matrix(unsigned int matrix_bits, unsigned int alloc_start,
				    unsigned int alloc_end)
{
	unsigned int n = BITS_TO_LONGS(matrix_bits);
	auto *m = static_cast<struct irq_matrix *>(
		kzalloc(sizeof(struct irq_matrix) + 2 * n * sizeof(unsigned long), GFP_KERNEL));
	if (!m)
		return nullptr;
	m->system_map = &m->scratch_map[n];
	m->matrix_bits = matrix_bits;
	m->alloc_start = alloc_start;
	m->alloc_end = alloc_end;
	m->alloc_size = alloc_end - alloc_start;
	m->map_size = sizeof(struct cpumap) + 2 * n * sizeof(unsigned long);
	m->maps = static_cast<char *>(kzalloc(NR_CPUS * m->map_size, GFP_KERNEL));
	if (!m->maps) {
		kfree(m);
		return nullptr;
	}
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		struct cpumap *cm = map_of(m, cpu);
		cm->managed_map = &cm->alloc_map[n];
	}
	return m;
}

void irq_matrix_free_matrix(struct irq_matrix *m)
{
	if (!m)
		return;
	kfree(m->maps);
	kfree(m);
}

void irq_matrix_online_cpu(struct irq_matrix *m, unsigned int cpu)
{
	struct cpumap *cm = map_of(m, cpu);
	BUG_ON(cm->online);
	if (!cm->initialized) {
		cm->available = m->alloc_size - (cm->managed + m->systembits_inalloc);
		cm->initialized = true;
	}
	m->global_available += cm->available;
	cm->online = true;
	m->online_maps++;
}

void irq_matrix_offline_cpu(struct irq_matrix *m, unsigned int cpu)
{
	struct cpumap *cm = map_of(m, cpu);
	m->global_available -= cm->available;
	cm->online = false;
	m->online_maps--;
}

void irq_matrix_online(struct irq_matrix *m) { irq_matrix_online_cpu(m, smp_processor_id()); }
void irq_matrix_offline(struct irq_matrix *m) { irq_matrix_offline_cpu(m, smp_processor_id()); }

void irq_matrix_assign_system(struct irq_matrix *m, unsigned int bit, bool replace)
{
	struct cpumap *cm = map_of(m, smp_processor_id());
	BUG_ON(bit > m->matrix_bits);
	BUG_ON(m->online_maps > 1 || (m->online_maps && !replace));
	set_bit(bit, m->system_map);
	if (replace) {
		BUG_ON(!test_and_clear_bit(bit, cm->alloc_map));
		cm->allocated--;
		m->total_allocated--;
	}
	if (bit >= m->alloc_start && bit < m->alloc_end)
		m->systembits_inalloc++;
}

void irq_matrix_assign_cpu(struct irq_matrix *m, unsigned int cpu, unsigned int bit)
{
	struct cpumap *cm = map_of(m, cpu);
	if (WARN_ON_ONCE(bit < m->alloc_start || bit >= m->alloc_end))
		return;
	if (WARN_ON_ONCE(test_and_set_bit(bit, cm->alloc_map)))
		return;
	cm->allocated++;
	m->total_allocated++;
	cm->available--;
	m->global_available--;
}

void irq_matrix_assign(struct irq_matrix *m, unsigned int bit)
{
	irq_matrix_assign_cpu(m, smp_processor_id(), bit);
}

void irq_matrix_remove_managed(struct irq_matrix *m, const struct cpumask *msk)
{
	unsigned int cpu;
	for_each_cpu(cpu, msk) {
		struct cpumap *cm = map_of(m, cpu);
		if (WARN_ON_ONCE(!cm->managed))
			continue;
		unsigned int bit = find_next_andnot_bit(cm->managed_map, cm->alloc_map, m->alloc_end, 0);
		if (WARN_ON_ONCE(bit >= m->alloc_end))
			continue;
		clear_bit(bit, cm->managed_map);
		cm->managed--;
		if (cm->online) {
			cm->available++;
			m->global_available++;
		}
	}
}

int irq_matrix_reserve_managed(struct irq_matrix *m, const struct cpumask *msk)
{
	unsigned int cpu, failed_cpu;
	for_each_cpu(cpu, msk) {
		struct cpumap *cm = map_of(m, cpu);
		unsigned int bit = matrix_alloc_area(m, cm, true);
		if (bit >= m->alloc_end)
			goto cleanup;
		cm->managed++;
		if (cm->online) {
			cm->available--;
			m->global_available--;
		}
	}
	return 0;
cleanup:
	failed_cpu = cpu;
	for_each_cpu(cpu, msk) {
		if (cpu == failed_cpu)
			break;
		irq_matrix_remove_managed(m, cpumask_of(cpu));
	}
	return -ENOSPC;
}

int irq_matrix_alloc_managed(struct irq_matrix *m, const struct cpumask *msk, unsigned int *mapped_cpu)
{
	if (cpumask_empty(msk))
		return -EINVAL;
	unsigned int cpu = matrix_find_best_cpu_managed(m, msk);
	if (cpu == UINT_MAX)
		return -ENOSPC;
	struct cpumap *cm = map_of(m, cpu);
	unsigned int bit = find_next_andnot_bit(cm->managed_map, cm->alloc_map, m->alloc_end, 0);
	if (bit >= m->alloc_end)
		return -ENOSPC;
	set_bit(bit, cm->alloc_map);
	cm->allocated++;
	cm->managed_allocated++;
	m->total_allocated++;
	*mapped_cpu = cpu;
	return bit;
}

int irq_matrix_alloc(struct irq_matrix *m, const struct cpumask *msk, bool reserved,
		     unsigned int *mapped_cpu)
{
	if (cpumask_empty(msk))
		return -EINVAL;
	unsigned int cpu = matrix_find_best_cpu(m, msk);
	if (cpu == UINT_MAX)
		return -ENOSPC;
	struct cpumap *cm = map_of(m, cpu);
	unsigned int bit = matrix_alloc_area(m, cm, false);
	if (bit >= m->alloc_end)
		return -ENOSPC;
	cm->allocated++;
	cm->available--;
	m->total_allocated++;
	m->global_available--;
	if (reserved)
		m->global_reserved--;
	*mapped_cpu = cpu;
	return bit;
}

void irq_matrix_reserve(struct irq_matrix *m)
{
	if (m->global_reserved == m->global_available)
		pr_warn("Interrupt reservation exceeds available resources\n");
	m->global_reserved++;
}

void irq_matrix_remove_reserved(struct irq_matrix *m) { m->global_reserved--; }

void irq_matrix_free(struct irq_matrix *m, unsigned int cpu, unsigned int bit, bool managed)
{
	struct cpumap *cm = map_of(m, cpu);
	if (WARN_ON_ONCE(bit < m->alloc_start || bit >= m->alloc_end))
		return;
	if (WARN_ON_ONCE(!test_and_clear_bit(bit, cm->alloc_map)))
		return;
	cm->allocated--;
	if (cm->online)
		m->total_allocated--;
	if (managed) {
		cm->managed_allocated--;
	} else {
		cm->available++;
		if (cm->online)
			m->global_available++;
	}
}

unsigned int irq_matrix_available(struct irq_matrix *m, bool cpudown)
{
	struct cpumap *cm = map_of(m, smp_processor_id());
	return cpudown ? m->global_available - cm->available : m->global_available;
}

unsigned int irq_matrix_reserved(struct irq_matrix *m) { return m->global_reserved; }

unsigned int irq_matrix_allocated(struct irq_matrix *m)
{
	struct cpumap *cm = map_of(m, smp_processor_id());
	return cm->allocated - cm->managed_allocated;
}

void irq_matrix_counts(struct irq_matrix *m, unsigned int cpu, struct irq_matrix_cpu_counts *c)
{
	struct cpumap *cm = map_of(m, cpu);
	c->available = cm->available;
	c->allocated = cm->allocated;
	c->managed = cm->managed;
	c->managed_allocated = cm->managed_allocated;
	c->global_available = m->global_available;
	c->global_reserved = m->global_reserved;
	c->total_allocated = m->total_allocated;
}

} // extern "C"
