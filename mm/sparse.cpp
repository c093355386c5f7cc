// Memory sections: physical memory in sections of 32768 pages (128 MiB), recorded in a
// two-level table. Each present section gets a slice of the memory map (its page
// descriptors) and a usage record with its subsection bitmap and its page-block flags. The
// page-frame validity test reads these bits.
#include "mm/internal.h"
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/memblock.h>
#include <orvex/panic.h>
#include <orvex/memory_hotplug.h>
#include <orvex/page-flags.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/string.h>

__BEGIN_DECLS
bool slab_is_available(void);
void vmemmap_populate_print_last(void);
void *sparse_index_alloc(int nid);
void section_deactivate(unsigned long pfn, unsigned long nr_pages, struct vmem_altmap *altmap);
size_t mem_section_usage_size(void);
struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum);
__END_DECLS

extern "C" {

struct mem_section **mem_section;
unsigned long __highest_present_section_nr;

} // extern "C"

namespace {

void *sparsemap_buf;
void *sparsemap_buf_end;

constexpr unsigned long usemap_size() { return sizeof(struct mem_section_usage); }

int sparse_index_init(unsigned long section_nr, int nid)
{
	unsigned long root = section_nr / SECTIONS_PER_ROOT;
	if (mem_section[root])
		return 0;
	struct mem_section *section = (struct mem_section *)sparse_index_alloc(nid);
	if (!section)
		return -ENOMEM;
	mem_section[root] = section;
	return 0;
}

void __section_mark_present(struct mem_section *ms, unsigned long section_nr)
{
	if (section_nr > __highest_present_section_nr)
		__highest_present_section_nr = section_nr;
	ms->section_mem_map |= SECTION_MARKED_PRESENT;
}

// The coded memory map: the descriptor of pfn is (coded & mask) + pfn descriptors.
unsigned long sparse_encode_mem_map(struct page *mem_map, unsigned long pnum)
{
	unsigned long coded = (unsigned long)(mem_map - section_nr_to_pfn(pnum));
	BUG_ON(coded & ~SECTION_MAP_MASK);
	return coded;
}

void sparse_init_one_section(struct mem_section *ms, unsigned long pnum, struct page *mem_map,
			     struct mem_section_usage *usage, unsigned long flags)
{
	ms->section_mem_map &= ~SECTION_MAP_MASK;
	ms->section_mem_map |= sparse_encode_mem_map(mem_map, pnum) | SECTION_HAS_MEM_MAP | flags;
	ms->usage = usage;
}

unsigned long first_present_section_nr(void)
{
	for (unsigned long nr = 0; nr <= __highest_present_section_nr; nr++)
		if (present_section_nr(nr))
			return nr;
	return __highest_present_section_nr + 1;
}

unsigned long next_present_section_nr(unsigned long section_nr)
{
	while (++section_nr <= __highest_present_section_nr) {
		if (present_section_nr(section_nr))
			return section_nr;
	}
	return ~0UL;
}

int sparse_early_nid(const struct mem_section *section)
{
	return (int)(section->section_mem_map >> SECTION_NID_SHIFT);
}

void memory_present(int nid, unsigned long start, unsigned long end)
{
	unsigned long max_arch_pfn = PHYSMEM_END_PFN;

	if (unlikely(!mem_section)) {
		unsigned long size = sizeof(struct mem_section *) * NR_SECTION_ROOTS;
		unsigned long align = 1UL << 6;
		mem_section = (struct mem_section **)memblock_alloc(size, align);
		if (!mem_section)
			panic("%s: Failed to allocate %lu bytes align=0x%lx\n", __func__, size, align);
	}

	start &= PAGE_SECTION_MASK;
	if (WARN_ON_ONCE(start > max_arch_pfn))
		return;
	if (WARN_ON_ONCE(end > max_arch_pfn))
		end = max_arch_pfn;

	for (unsigned long pfn = start; pfn < end; pfn += PAGES_PER_SECTION) {
		unsigned long section_nr = pfn_to_section_nr(pfn);
		if (sparse_index_init(section_nr, nid))
			panic("%s: Failed to allocate %lu bytes nid=%d\n", __func__, PAGE_SIZE, nid);
		struct mem_section *ms = __nr_to_section(section_nr);
		if (!ms->section_mem_map) {
			ms->section_mem_map = ((unsigned long)nid << SECTION_NID_SHIFT) |
					      SECTION_IS_ONLINE;
			__section_mark_present(ms, section_nr);
		}
	}
}

void memblocks_present(void)
{
	unsigned long start, end;
	int i, nid;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, &nid)
		memory_present(nid, start, end);
}

void check_usemap_section_nr(int nid, struct mem_section_usage *usage)
{
	static unsigned long old_usemap_snr;
	static unsigned long old_pgdat_snr;

	unsigned long usemap_snr = pfn_to_section_nr(__mm_pa(usage) >> PAGE_SHIFT);
	unsigned long pgdat_snr = pfn_to_section_nr(__mm_pa(NODE_DATA(nid)) >> PAGE_SHIFT);
	if (usemap_snr == pgdat_snr)
		return;
	if (old_usemap_snr == usemap_snr && old_pgdat_snr == pgdat_snr)
		return;
	old_usemap_snr = usemap_snr;
	old_pgdat_snr = pgdat_snr;
	// One node: the usage block can only be on this node.
	pr_info("Section %ld and %ld (node %d) have a circular dependency on usemap and pgdat allocations\n",
		(long)usemap_snr, (long)pgdat_snr, nid);
}

struct mem_section_usage *sparse_early_usemaps_alloc_pgdat_section(unsigned long size)
{
	// Prefer the section that holds the node structure.
	phys_addr_t goal = __mm_pa(NODE_DATA(0)) & (PAGE_SECTION_MASK << PAGE_SHIFT);
	phys_addr_t limit = goal + (1UL << SECTION_SIZE_BITS);
	void *p = memblock_alloc_try_nid(size, SMP_CACHE_BYTES, goal, limit, 0);
	if (!p)
		p = memblock_alloc_try_nid(size, SMP_CACHE_BYTES, 0, MEMBLOCK_ALLOC_ACCESSIBLE, 0);
	return (struct mem_section_usage *)p;
}

void sparse_buffer_free(unsigned long size)
{
	memblock_free(sparsemap_buf, size);
}

void sparse_buffer_init(unsigned long size, int nid)
{
	phys_addr_t addr = 16UL << 20; // at or above 16 MiB, out of the low DMA range
	WARN_ON(sparsemap_buf);
	sparsemap_buf = memmap_alloc(size, 1UL << 21, addr, nid, true);
	sparsemap_buf_end = sparsemap_buf ? (char *)sparsemap_buf + size : nullptr;
}

void sparse_init_nid(int nid, unsigned long pnum_begin, unsigned long pnum_end,
		     unsigned long map_count)
{
	struct mem_section_usage *usage;
	unsigned long pnum;
	struct page *map;

	usage = sparse_early_usemaps_alloc_pgdat_section(usemap_size() * map_count);
	if (!usage) {
		pr_err("%s: node[%d] usemap allocation failed", __func__, nid);
		pnum = pnum_begin;
		goto failed;
	}
	sparse_buffer_init(map_count * (PAGES_PER_SECTION * sizeof(struct page)), nid);

	for (pnum = pnum_begin; pnum < pnum_end; pnum = next_present_section_nr(pnum)) {
		if (!present_section_nr(pnum))
			continue;
		unsigned long pfn = section_nr_to_pfn(pnum);
		map = __populate_section_memmap(pfn, PAGES_PER_SECTION, nid, nullptr, nullptr);
		if (!map) {
			pr_err("%s: node[%d] memory map backing failed. Some memory will not be available.",
			       __func__, nid);
			sparse_buffer_fini();
			goto failed;
		}
		memmap_boot_pages_add((long)DIV_ROUND_UP(PAGES_PER_SECTION * sizeof(struct page),
							 PAGE_SIZE));
		check_usemap_section_nr(nid, usage);
		sparse_init_one_section(__nr_to_section(pnum), pnum, map, usage, SECTION_IS_EARLY);
		usage = (struct mem_section_usage *)((char *)usage + usemap_size());
	}
	sparse_buffer_fini();
	return;

failed:
	// The sections that got no memory map are not used: they leave the memory model, and
	// their memory leaves memblock, so that neither the zones nor the memory-map set-up
	// nor the release of boot memory reaches a page descriptor that does not exist.
	for (; pnum < pnum_end; pnum = next_present_section_nr(pnum)) {
		if (!present_section_nr(pnum))
			continue;
		__nr_to_section(pnum)->section_mem_map = 0;
		memblock_remove(PFN_PHYS(section_nr_to_pfn(pnum)), PFN_PHYS(PAGES_PER_SECTION));
	}
}

unsigned long subsection_mask_bits(unsigned long pfn, unsigned long nr_pages, unsigned long *map)
{
	int idx = subsection_map_index(pfn);
	int end = subsection_map_index(pfn + nr_pages - 1);
	map[0] = 0;
	for (int i = idx; i <= end; i++)
		map[0] |= 1UL << i;
	return map[0];
}

// The subsections of [pfn, pfn + nr_pages), one section's part, join its map.
int fill_subsection_map(unsigned long pfn, unsigned long nr_pages)
{
	struct mem_section *ms = __pfn_to_section(pfn);
	unsigned long mask;

	subsection_mask_bits(pfn, nr_pages, &mask);
	if (!nr_pages || !mask)
		return -EINVAL;
	if (ms->usage->subsection_map[0] & mask)
		return -EEXIST;
	ms->usage->subsection_map[0] |= mask;
	return 0;
}

int clear_subsection_map(unsigned long pfn, unsigned long nr_pages)
{
	struct mem_section *ms = __pfn_to_section(pfn);
	unsigned long mask;

	subsection_mask_bits(pfn, nr_pages, &mask);
	if (WARN(!ms->usage || (ms->usage->subsection_map[0] & mask) != mask,
		 "section already deactivated (%#lx + %ld)\n", pfn, (long)nr_pages))
		return -EINVAL;
	ms->usage->subsection_map[0] &= ~mask;
	return 0;
}

inline long memmap_pages_of(unsigned long nr_pages)
{
	return (long)DIV_ROUND_UP(nr_pages * sizeof(struct page), PAGE_SIZE);
}

struct page *section_activate(int nid, unsigned long pfn, unsigned long nr_pages,
			      struct vmem_altmap *altmap, struct dev_pagemap *pgmap)
{
	struct mem_section *ms = __pfn_to_section(pfn);
	struct mem_section_usage *usage = nullptr;

	if (!ms->usage) {
		usage = (struct mem_section_usage *)kzalloc(mem_section_usage_size(), GFP_KERNEL);
		if (!usage)
			return (struct page *)ERR_PTR(-ENOMEM);
		ms->usage = usage;
	}
	int rc = fill_subsection_map(pfn, nr_pages);
	if (rc) {
		if (usage)
			ms->usage = nullptr;
		kfree(usage);
		return (struct page *)ERR_PTR(rc);
	}
	// A boot section's memory map covers all of it already.
	if (nr_pages < PAGES_PER_SECTION && early_section(ms))
		return pfn_to_page(pfn);

	struct page *memmap = __populate_section_memmap(pfn, nr_pages, nid, altmap, pgmap);
	if (!memmap) {
		section_deactivate(pfn, nr_pages, altmap);
		return (struct page *)ERR_PTR(-ENOMEM);
	}
	memmap_pages_add(memmap_pages_of(nr_pages));
	return memmap;
}

} // namespace

extern "C" {

void section_deactivate(unsigned long pfn, unsigned long nr_pages, struct vmem_altmap *altmap)
{
	struct mem_section *ms = __pfn_to_section(pfn);
	bool section_is_early = early_section(ms);
	struct page *memmap = nullptr;

	if (clear_subsection_map(pfn, nr_pages))
		return;
	bool empty = !ms->usage->subsection_map[0];
	if (empty) {
		unsigned long section_nr = pfn_to_section_nr(pfn);
		// The validity test stops seeing the section before its record goes.
		ms->section_mem_map &= ~SECTION_HAS_MEM_MAP;
		// A boot section's record lives in boot memory and stays for reuse.
		if (!PageReserved(virt_to_page(ms->usage))) {
			struct mem_section_usage *usage = ms->usage;
			WRITE_ONCE(ms->usage, nullptr);
			kvfree_call_rcu((struct rcu_head *)&usage->rcu, usage);
		}
		memmap = sparse_decode_mem_map(ms->section_mem_map, section_nr);
	}

	if (!section_is_early) {
		memmap_pages_add(-memmap_pages_of(nr_pages));
		unsigned long start = (unsigned long)pfn_to_page(pfn);
		vmemmap_free(start, start + nr_pages * sizeof(struct page), altmap);
	} else if (memmap) {
		memmap_boot_pages_add(-memmap_pages_of(PAGES_PER_SECTION));
		vmemmap_free((unsigned long)memmap, (unsigned long)(memmap + PAGES_PER_SECTION), nullptr);
	}
	if (empty)
		ms->section_mem_map = 0;
}

int sparse_add_section(int nid, unsigned long start_pfn, unsigned long nr_pages,
		       struct vmem_altmap *altmap, struct dev_pagemap *pgmap)
{
	unsigned long section_nr = pfn_to_section_nr(start_pfn);

	int ret = sparse_index_init(section_nr, nid);
	if (ret < 0)
		return ret;
	struct page *memmap = section_activate(nid, start_pfn, nr_pages, altmap, pgmap);
	if (IS_ERR(memmap))
		return (int)PTR_ERR(memmap);

	struct mem_section *ms = __nr_to_section(section_nr);
	__section_mark_present(ms, section_nr);
	// The encoding is made from the section's first descriptor.
	if (section_nr_to_pfn(section_nr) != start_pfn)
		memmap = pfn_to_page(section_nr_to_pfn(section_nr));
	sparse_init_one_section(ms, section_nr, memmap, ms->usage, ms->section_mem_map & ~SECTION_MAP_MASK);
	return 0;
}

void sparse_remove_section(unsigned long pfn, unsigned long nr_pages, struct vmem_altmap *altmap)
{
	struct mem_section *ms = __pfn_to_section(pfn);

	if (WARN_ON_ONCE(!valid_section(ms)))
		return;
	section_deactivate(pfn, nr_pages, altmap);
}

void *sparse_index_alloc(int nid)
{
	unsigned long array_size = SECTIONS_PER_ROOT * sizeof(struct mem_section);
	if (slab_is_available()) {
		void *p = kmalloc(array_size, GFP_KERNEL | __GFP_ZERO);
		return p;
	}
	void *section = memblock_alloc_node(array_size, SMP_CACHE_BYTES, nid);
	if (!section)
		panic("%s: Failed to allocate %lu bytes nid=%d\n", __func__, array_size, nid);
	return section;
}

size_t mem_section_usage_size(void)
{
	return sizeof(struct mem_section_usage);
}

struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum)
{
	coded_mem_map &= SECTION_MAP_MASK;
	return ((struct page *)coded_mem_map) + section_nr_to_pfn(pnum);
}

void subsection_map_init(unsigned long pfn, unsigned long nr_pages)
{
	int end_sec = (int)pfn_to_section_nr(pfn + nr_pages - 1);

	if (!nr_pages)
		return;
	for (int nr = (int)pfn_to_section_nr(pfn); nr <= end_sec; nr++) {
		unsigned long pfns = min(nr_pages, PAGES_PER_SECTION - (pfn & ~PAGE_SECTION_MASK));
		struct mem_section *ms = __nr_to_section((unsigned long)nr);
		if (ms && ms->usage) {
			unsigned long mask;
			subsection_mask_bits(pfn, pfns, &mask);
			ms->usage->subsection_map[0] |= mask;
			pr_debug("%s: sec: %lu pfns: %lu set(%d, %d)\n", __func__, (unsigned long)nr,
				 pfns, subsection_map_index(pfn),
				 subsection_map_index(pfn + pfns - 1));
		}
		pfn += pfns;
		nr_pages -= pfns;
	}
}

void *sparse_buffer_alloc(unsigned long size)
{
	void *ptr = nullptr;

	if (sparsemap_buf) {
		ptr = (void *)ALIGN((unsigned long)sparsemap_buf, size);
		if ((char *)ptr + size > (char *)sparsemap_buf_end)
			ptr = nullptr;
		else {
			// Give the alignment gap back.
			if ((unsigned long)ptr - (unsigned long)sparsemap_buf > 0)
				sparse_buffer_free((unsigned long)ptr - (unsigned long)sparsemap_buf);
			sparsemap_buf = (char *)ptr + size;
		}
	}
	return ptr;
}

void sparse_buffer_fini(void)
{
	unsigned long size = (unsigned long)sparsemap_buf_end - (unsigned long)sparsemap_buf;
	if (sparsemap_buf && size > 0)
		sparse_buffer_free(size);
	sparsemap_buf = nullptr;
	sparsemap_buf_end = nullptr;
}

void sparse_init(void)
{
	memblocks_present();

	unsigned long pnum_begin = first_present_section_nr();
	if (pnum_begin > __highest_present_section_nr)
		return;
	int nid_begin = sparse_early_nid(__nr_to_section(pnum_begin));
	unsigned long map_count = 1;
	unsigned long pnum_end;

	for (pnum_end = next_present_section_nr(pnum_begin); pnum_end != ~0UL;
	     pnum_end = next_present_section_nr(pnum_end)) {
		int nid = sparse_early_nid(__nr_to_section(pnum_end));
		if (nid == nid_begin) {
			map_count++;
			continue;
		}
		sparse_init_nid(nid_begin, pnum_begin, pnum_end, map_count);
		nid_begin = nid;
		pnum_begin = pnum_end;
		map_count = 1;
	}
	sparse_init_nid(nid_begin, pnum_begin, __highest_present_section_nr + 1, map_count);
	vmemmap_populate_print_last();
}

void online_mem_sections(unsigned long start_pfn, unsigned long end_pfn)
{
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
		struct mem_section *ms = __pfn_to_section(pfn);
		if (WARN_ON(!valid_section(ms)))
			continue;
		ms->section_mem_map |= SECTION_IS_ONLINE;
	}
}

void offline_mem_sections(unsigned long start_pfn, unsigned long end_pfn)
{
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
		struct mem_section *ms = __pfn_to_section(pfn);
		if (WARN_ON(!valid_section(ms)))
			continue;
		ms->section_mem_map &= ~SECTION_IS_ONLINE;
	}
}

} // extern "C"
