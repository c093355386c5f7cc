// The per-CPU allocator's page back end: chunks made at run time are virtual areas (one per
// CPU group, at the first chunk's group distances) reserved in the vmalloc range, whose
// pages are allocated and mapped when an allocation first touches them and unmapped and
// freed when the balance work reclaims them.
#include "percpu_internal.h"

#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/cpumask.h>
#include <orvex/gfp.h>
#include <orvex/mm.h>
#include <orvex/slab.h>
#include <orvex/vmalloc.h>
#include <asm/tlbflush.h>

extern "C" {

static unsigned long pcpu_page_addr(const struct pcpu_chunk *chunk, unsigned int cpu, int page)
{
	return (unsigned long)chunk->base_addr + pcpu_unit_offsets[cpu] +
	       ((unsigned long)page << PAGE_SHIFT);
}

// The page array shared by all population work, which runs under pcpu_alloc_mutex; slot
// unit × pcpu_unit_pages + page holds that unit's page.
static struct page **pcpu_scratch_pages;

static struct page **pcpu_get_pages(void)
{
	if (!pcpu_scratch_pages) {
		size_t size = (size_t)pcpu_nr_units * pcpu_unit_pages * sizeof(pcpu_scratch_pages[0]);
		pcpu_scratch_pages = (struct page **)pcpu_mem_zalloc(size, GFP_KERNEL);
	}
	return pcpu_scratch_pages;
}

static struct page **pcpu_page_slot(struct page **pages, unsigned int cpu, int i)
{
	return &pages[pcpu_unit_map[cpu] * pcpu_unit_pages + i];
}

static void pcpu_free_pages(struct page **pages, int page_start, int page_end)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		for (int i = page_start; i < page_end; i++) {
			struct page *page = *pcpu_page_slot(pages, cpu, i);
			if (page) {
				page->private_ = 0;
				__free_page(page);
			}
		}
	}
}

static int pcpu_alloc_pages(struct page **pages, int page_start, int page_end, gfp_t gfp)
{
	unsigned int cpu, tcpu;
	int i;

	gfp |= __GFP_HIGHMEM;
	for_each_possible_cpu(cpu) {
		for (i = page_start; i < page_end; i++) {
			struct page **pagep = pcpu_page_slot(pages, cpu, i);
			*pagep = alloc_pages_node(0, gfp, 0);
			if (!*pagep)
				goto err;
		}
	}
	return 0;

err:
	while (--i >= page_start)
		__free_page(*pcpu_page_slot(pages, cpu, i));
	for_each_possible_cpu(tcpu) {
		if (tcpu == cpu)
			break;
		for (i = page_start; i < page_end; i++)
			__free_page(*pcpu_page_slot(pages, tcpu, i));
	}
	return -ENOMEM;
}

static void pcpu_unmap_pages(struct pcpu_chunk *chunk, struct page **pages, int page_start,
			     int page_end)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		for (int i = page_start; i < page_end; i++) {
			struct page *page = vmalloc_to_page((void *)pcpu_page_addr(chunk, cpu, i));
			WARN_ON(chunk->immutable || !page);
			*pcpu_page_slot(pages, cpu, i) = page;
		}
		vunmap_range_noflush(pcpu_page_addr(chunk, cpu, page_start),
				     pcpu_page_addr(chunk, cpu, page_end));
	}
}

void pcpu_post_unmap_tlb_flush(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	flush_tlb_kernel_range(pcpu_page_addr(chunk, pcpu_low_unit_cpu, page_start),
			       pcpu_page_addr(chunk, pcpu_high_unit_cpu, page_end));
}

static int pcpu_map_pages(struct pcpu_chunk *chunk, struct page **pages, int page_start,
			  int page_end)
{
	unsigned int cpu, tcpu;

	for_each_possible_cpu(cpu) {
		int err = vmap_pages_range_noflush(pcpu_page_addr(chunk, cpu, page_start),
						   pcpu_page_addr(chunk, cpu, page_end), PAGE_KERNEL,
						   pcpu_page_slot(pages, cpu, page_start),
						   PAGE_SHIFT);
		if (err < 0)
			goto err;
		for (int i = page_start; i < page_end; i++)
			(*pcpu_page_slot(pages, cpu, i))->private_ = (unsigned long)chunk;
	}
	return 0;

err:
	for_each_possible_cpu(tcpu) {
		if (tcpu == cpu)
			break;
		vunmap_range_noflush(pcpu_page_addr(chunk, tcpu, page_start),
				     pcpu_page_addr(chunk, tcpu, page_end));
	}
	pcpu_post_unmap_tlb_flush(chunk, page_start, page_end);
	return -ENOMEM;
}

int pcpu_populate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end, gfp_t gfp)
{
	struct page **pages = pcpu_get_pages();
	if (!pages)
		return -ENOMEM;
	if (pcpu_alloc_pages(pages, page_start, page_end, gfp))
		return -ENOMEM;
	if (pcpu_map_pages(chunk, pages, page_start, page_end)) {
		pcpu_free_pages(pages, page_start, page_end);
		return -ENOMEM;
	}
	return 0;
}

void pcpu_depopulate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	struct page **pages = pcpu_get_pages();
	BUG_ON(!pages);
	pcpu_unmap_pages(chunk, pages, page_start, page_end);
	pcpu_free_pages(pages, page_start, page_end);
}

struct pcpu_chunk *pcpu_create_chunk(gfp_t gfp)
{
	struct pcpu_chunk *chunk = pcpu_alloc_chunk(gfp);
	if (!chunk)
		return nullptr;

	struct vm_struct **vms = pcpu_get_vm_areas(pcpu_group_offsets, pcpu_group_sizes,
						   pcpu_nr_groups, pcpu_atom_size);
	if (!vms) {
		pcpu_free_chunk(chunk);
		return nullptr;
	}
	chunk->data = vms;
	chunk->base_addr = (char *)vms[0]->addr - pcpu_group_offsets[0];
	pcpu_stats_chunk_alloc();
	return chunk;
}

void pcpu_destroy_chunk(struct pcpu_chunk *chunk)
{
	if (!chunk)
		return;
	{
		unsigned long flags;
		spin_lock_irqsave(&pcpu_lock, flags);
		pcpu_stats.nr_chunks--;
		spin_unlock_irqrestore(&pcpu_lock, flags);
	}
	if (chunk->data)
		pcpu_free_vm_areas((struct vm_struct **)chunk->data, pcpu_nr_groups);
	pcpu_free_chunk(chunk);
}

// The chunk of a run-time chunk's address, as its page descriptor records it.
struct pcpu_chunk *pcpu_get_page_chunk(void *addr)
{
	struct page *page = vmalloc_to_page(addr);
	return page ? (struct pcpu_chunk *)page->private_ : nullptr;
}

} // extern "C"
