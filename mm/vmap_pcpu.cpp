// Areas for the per-CPU allocator's chunks: one area per CPU group, all at fixed distances
// from one base, found top-down from the end of the vmalloc range and reserved together
// under the free-tree lock, so that the layout either fits at one base or nothing is taken.
#include "vmalloc_internal.h"

#include <orvex/bug.h>
#include <orvex/kernel.h>
#include <orvex/slab.h>

extern "C" {

// The free area with the highest start at or below addr.
static struct vmap_area *pvm_find_va_enclose_addr(unsigned long addr)
{
	struct vmap_area *va = nullptr;
	struct rb_node *n = free_vmap_area_root.rb_node;

	while (n) {
		struct vmap_area *tmp = rb_entry(n, struct vmap_area, rb_node);
		if (tmp->va_start <= addr) {
			va = tmp;
			if (tmp->va_end >= addr)
				break;
			n = n->rb_right;
		} else {
			n = n->rb_left;
		}
	}
	return va;
}

// Walking the free list down from *va: the highest usable aligned end of the first area that
// has room below it (*va names that area), or 0.
static unsigned long pvm_determine_end_from_reverse(struct vmap_area **va, unsigned long align)
{
	unsigned long vmalloc_end_aligned = vmalloc_end() & ~(align - 1);

	if (likely(*va)) {
		list_for_each_entry_from_reverse(*va, &free_vmap_area_list, list) {
			unsigned long addr = min((*va)->va_end & ~(align - 1), vmalloc_end_aligned);
			if ((*va)->va_start < addr)
				return addr;
		}
	}
	return 0;
}

static void pcpu_free_vas(struct vmap_area **vas, int nr_vms)
{
	for (int i = 0; i < nr_vms; i++)
		if (vas[i])
			kmem_cache_free(vmap_area_cachep, vas[i]);
}

struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes,
				     int nr_vms, size_t align)
{
	const unsigned long vmalloc_start_aligned = ALIGN(vmalloc_start(), align);
	const unsigned long vmalloc_end_aligned = vmalloc_end() & ~(align - 1);
	struct vmap_area **vas, *va;
	struct vm_struct **vms;
	int area, area2, last_area, term_area;
	unsigned long base, start, size, end, last_end;
	bool purged = false;

	BUG_ON((align & ~PAGE_MASK) || !align || (align & (align - 1)));

	// The area with the highest offset is the last one.
	last_area = 0;
	for (area = 0; area < nr_vms; area++) {
		start = offsets[area];
		end = start + sizes[area];
		BUG_ON(!IS_ALIGNED(start, align));
		BUG_ON(!IS_ALIGNED((size_t)sizes[area], align));
		if (start > offsets[last_area])
			last_area = area;
		for (area2 = area + 1; area2 < nr_vms; area2++) {
			unsigned long start2 = offsets[area2];
			unsigned long end2 = start2 + sizes[area2];
			BUG_ON(start2 < end && start < end2);
		}
	}
	last_end = offsets[last_area] + sizes[last_area];

	if (vmalloc_end_aligned - vmalloc_start_aligned < last_end) {
		WARN_ON(true);
		return nullptr;
	}

	vms = (struct vm_struct **)kcalloc((size_t)nr_vms, sizeof(vms[0]), GFP_KERNEL);
	vas = (struct vmap_area **)kcalloc((size_t)nr_vms, sizeof(vas[0]), GFP_KERNEL);
	if (!vas || !vms)
		goto err_free2;

	for (area = 0; area < nr_vms; area++) {
		vas[area] = (struct vmap_area *)kmem_cache_zalloc(vmap_area_cachep, GFP_KERNEL);
		vms[area] = (struct vm_struct *)kzalloc(sizeof(struct vm_struct), GFP_KERNEL);
		if (!vas[area] || !vms[area])
			goto err_free;
	}
retry:
	spin_lock(&free_vmap_area_lock);

	area = term_area = last_area;
	start = offsets[area];
	end = start + sizes[area];

	va = pvm_find_va_enclose_addr(vmalloc_end());
	base = pvm_determine_end_from_reverse(&va, align) - end;

	while (true) {
		// Below the window (this also catches a wrapped base).
		if (base + last_end < vmalloc_start_aligned + last_end)
			goto overflow;
		if (unlikely(!va))
			goto overflow;

		// The area sticks out of the end of va: move the base down.
		if (base + end > va->va_end) {
			base = pvm_determine_end_from_reverse(&va, align) - end;
			term_area = area;
			continue;
		}
		// It starts below va: take the free area before it.
		if (base + start < va->va_start) {
			va = list_prev_entry(va, list);
			base = pvm_determine_end_from_reverse(&va, align) - end;
			term_area = area;
			continue;
		}

		// This area fits; go round until every area fits at this base.
		area = (area + nr_vms - 1) % nr_vms;
		if (area == term_area)
			break;
		start = offsets[area];
		end = start + sizes[area];
		va = pvm_find_va_enclose_addr(base + end);
	}

	for (area = 0; area < nr_vms; area++) {
		start = base + offsets[area];
		size = sizes[area];

		va = pvm_find_va_enclose_addr(start);
		if (WARN_ON_ONCE(va == nullptr))
			goto recovery;
		if (WARN_ON_ONCE(va_clip(&free_vmap_area_root, &free_vmap_area_list, va, start,
					 size)))
			goto recovery;

		va = vas[area];
		va->va_start = start;
		va->va_end = start + size;
	}

	spin_unlock(&free_vmap_area_lock);

	for (area = 0; area < nr_vms; area++) {
		struct vmap_node *vn = addr_to_node(vas[area]->va_start);
		spin_guard guard(&vn->busy.lock);
		insert_vmap_area(vas[area], &vn->busy.root, &vn->busy.head);
		vms[area]->flags = VM_VMALLOC;
		vms[area]->addr = (void *)vas[area]->va_start;
		vms[area]->size = va_size(vas[area]);
		vms[area]->caller = (const void *)pcpu_get_vm_areas;
		vas[area]->vm = vms[area];
	}

	kfree(vas);
	return vms;

recovery:
	// What was carved goes back; those objects belong to the free tree from now on.
	while (area--) {
		merge_or_add_vmap_area_augment(vas[area], &free_vmap_area_root,
					       &free_vmap_area_list);
		vas[area] = nullptr;
	}

overflow:
	spin_unlock(&free_vmap_area_lock);
	if (!purged) {
		reclaim_and_purge_vmap_areas();
		purged = true;

		// Fresh objects for the slots the recovery handed to the free tree.
		for (area = 0; area < nr_vms; area++) {
			if (vas[area])
				continue;
			vas[area] = (struct vmap_area *)kmem_cache_zalloc(vmap_area_cachep,
									  GFP_KERNEL);
			if (!vas[area])
				goto err_free;
		}
		goto retry;
	}

err_free:
	pcpu_free_vas(vas, nr_vms);
	for (area = 0; area < nr_vms; area++)
		kfree(vms[area]);
err_free2:
	kfree(vas);
	kfree(vms);
	return nullptr;
}

void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms)
{
	for (int i = 0; i < nr_vms; i++)
		free_vm_area(vms[i]);
	kfree(vms);
}

} // extern "C"
