// Spreading the vectors of a multi-vector device over the processors: the vectors before
// and after the spread keep the default mask, the rest are grouped evenly over the
// possible processors, set by set, and are managed by the interrupt core.
#include <orvex/bug.h>
#include <orvex/cpu_hotplug_lock.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/group_cpus.h>
#include <orvex/irq.h>
#include <orvex/kernel.h>
#include <orvex/slab.h>

namespace {

void default_calc_sets(struct irq_affinity *affd, unsigned int affvecs)
{
	affd->nr_sets = 1;
	affd->set_size[0] = affvecs;
}

} // namespace

extern "C" {

struct irq_affinity_desc *irq_create_affinity_masks(unsigned int nvecs, struct irq_affinity *affd)
{
	unsigned int affvecs = nvecs > affd->pre_vectors + affd->post_vectors
				       ? nvecs - affd->pre_vectors - affd->post_vectors
				       : 0;

	// The driver may adapt its sets even when nothing is left to spread.
	if (!affd->calc_sets)
		affd->calc_sets = default_calc_sets;
	affd->calc_sets(affd, affvecs);
	if (WARN_ON_ONCE(affd->nr_sets > IRQ_AFFINITY_MAX_SETS))
		return nullptr;
	if (!affvecs)
		return nullptr;

	auto *masks = static_cast<struct irq_affinity_desc *>(
		kcalloc(nvecs, sizeof(struct irq_affinity_desc), GFP_KERNEL));
	if (!masks)
		return nullptr;

	unsigned int curvec;
	for (curvec = 0; curvec < affd->pre_vectors; curvec++)
		cpumask_copy(&masks[curvec].mask, &irq_default_affinity);

	unsigned int usedvecs = 0;
	for (unsigned int i = 0; i < affd->nr_sets; i++) {
		unsigned int this_vecs = affd->set_size[i];
		struct cpumask *result = group_cpus_evenly(this_vecs);
		if (!result) {
			kfree(masks);
			return nullptr;
		}
		for (unsigned int j = 0; j < this_vecs && curvec + j < nvecs; j++)
			cpumask_copy(&masks[curvec + j].mask, &result[j]);
		kfree(result);
		curvec += this_vecs;
		usedvecs += this_vecs;
	}

	// What the sets did not cover, and the vectors after them, keep the default mask.
	curvec = affd->pre_vectors + min(usedvecs, affvecs);
	for (; curvec < nvecs; curvec++)
		cpumask_copy(&masks[curvec].mask, &irq_default_affinity);

	for (unsigned int i = affd->pre_vectors; i < nvecs - affd->post_vectors; i++)
		masks[i].is_managed = 1;
	return masks;
}

unsigned int irq_calc_affinity_vectors(unsigned int minvec, unsigned int maxvec,
				       const struct irq_affinity *affd)
{
	unsigned int resv = affd->pre_vectors + affd->post_vectors;

	if (resv > minvec)
		return 0;
	if (affd->calc_sets)
		return maxvec;
	cpus_read_lock();
	unsigned int set_vecs = min(num_possible_cpus(), maxvec - resv);
	cpus_read_unlock();
	return resv + set_vecs;
}

// The vector allocator here reserves per vector and cannot take a new descriptor for an
// interrupt already set up.
int irq_update_affinity_desc(unsigned int, struct irq_affinity_desc *) { return -EOPNOTSUPP; }

} // extern "C"
