// Boot memory regions. Architecture set-up registers RAM in the `memory` table and every
// range already in use in the `reserved` table; until the page allocator exists all boot
// allocations are carved out of memory minus reserved here.
#include <orvex/memblock.h>
#include <orvex/cmdline.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/string.h>
#include <asm/head64.h>

__BEGIN_DECLS
bool slab_is_available(void);
bool movable_node_is_enabled(void);
void *__kmalloc_noprof(size_t size, gfp_t flags);
void kfree(const void *ptr);
__END_DECLS

namespace {

// Allocation flags of the general heap used here (its header comes with the slab code).
constexpr gfp_t MB_GFP_KERNEL = 0xcc0;
constexpr gfp_t MB_GFP_NOWAIT = 0x800 | 0x2000; // kswapd reclaim, no warning
constexpr gfp_t MB_GFP_ZERO = 0x100;

// Kernel warnings that continue. The report with a back-trace comes with the warning
// machinery; until then the failed condition and its place are logged.
#define MB_WARN_ON(cond)                                                                  \
	({                                                                                \
		bool __c = !!(cond);                                                      \
		if (__c)                                                                  \
			pr_warn("WARNING: %s:%d: %s: %s\n", __FILE__, __LINE__, __func__, \
				#cond);                                                   \
		__c;                                                                      \
	})
// Broken internal invariants stop the system.
#define MB_BUG_ON(cond)                                                                   \
	do {                                                                              \
		if (cond)                                                                 \
			panic("memblock: %s:%d: %s: %s\n", __FILE__, __LINE__, __func__, \
			      #cond);                                                     \
	} while (0)

#define memblock_dbg(fmt, ...)                        \
	do {                                          \
		if (memblock_debug)                   \
			pr_info(fmt, ##__VA_ARGS__);  \
	} while (0)

struct memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS];
struct memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_RESERVED_REGIONS];

int memblock_memory_in_slab;
int memblock_reserved_in_slab;

inline phys_addr_t mb_pa(const void *va) { return (unsigned long)va - page_offset_base; }
inline void *mb_va(phys_addr_t pa) { return __va(pa); }

// Memory acceptance for confidential guests: nothing to accept on this platform.
inline void accept_boot_memory(phys_addr_t, phys_addr_t) {}

// Caps size so that base + size does not pass the top of the address space.
inline phys_addr_t memblock_cap_size(phys_addr_t base, phys_addr_t *size)
{
	return *size = min(*size, PHYS_ADDR_MAX - base);
}

inline enum memblock_flags choose_memblock_flags(void)
{
	return system_has_some_mirror ? MEMBLOCK_MIRROR : MEMBLOCK_NONE;
}

} // namespace

extern "C" {

struct memblock memblock = {
	.bottom_up = false,
	.current_limit = MEMBLOCK_ALLOC_ANYWHERE,
	.memory = { 0, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions, "memory" },
	.reserved = { 0, INIT_MEMBLOCK_RESERVED_REGIONS, 0, memblock_reserved_init_regions,
		      "reserved" },
};

struct memblock_type *memblock_memory = &memblock.memory;
int memblock_debug;
int memblock_can_resize;
bool system_has_some_mirror;
// Set by "kernelcore=mirror" (memory-map initialisation).
extern bool mirrored_kernelcore;

unsigned long max_low_pfn;
unsigned long min_low_pfn;
unsigned long max_pfn;
unsigned long long max_possible_pfn;


bool memblock_addrs_overlap(phys_addr_t base1, phys_addr_t size1, phys_addr_t base2,
			    phys_addr_t size2)
{
	return base1 < (base2 + size2) && base2 < (base1 + size1);
}

bool memblock_overlaps_region(struct memblock_type *type, phys_addr_t base, phys_addr_t size)
{
	memblock_cap_size(base, &size);
	for (unsigned long i = 0; i < type->cnt; i++)
		if (memblock_addrs_overlap(base, size, type->regions[i].base,
					   type->regions[i].size))
			return true;
	return false;
}

} // extern "C"

namespace {

bool should_skip_region(struct memblock_type *type, struct memblock_region *m,
			enum memblock_flags flags)
{
	// The filter applies only to walks over the memory table.
	if (type != memblock_memory)
		return false;
	if (movable_node_is_enabled() && memblock_is_hotpluggable(m) &&
	    !(flags & MEMBLOCK_HOTPLUG))
		return true;
	if ((flags & MEMBLOCK_MIRROR) && !memblock_is_mirror(m))
		return true;
	if (!(flags & MEMBLOCK_NOMAP) && memblock_is_nomap(m))
		return true;
	if (!(flags & MEMBLOCK_DRIVER_MANAGED) && memblock_is_driver_managed(m))
		return true;
	return false;
}

phys_addr_t find_range_bottom_up(phys_addr_t start, phys_addr_t end, phys_addr_t size,
				 phys_addr_t align, int nid, enum memblock_flags flags)
{
	phys_addr_t this_start, this_end;
	u64 i;

	for_each_free_mem_range(i, nid, flags, &this_start, &this_end, nullptr) {
		this_start = clamp(this_start, start, end);
		this_end = clamp(this_end, start, end);
		phys_addr_t cand = round_up(this_start, align);
		if (cand < this_end && this_end - cand >= size)
			return cand;
	}
	return 0;
}

phys_addr_t find_range_top_down(phys_addr_t start, phys_addr_t end, phys_addr_t size,
				phys_addr_t align, int nid, enum memblock_flags flags)
{
	phys_addr_t this_start, this_end;
	u64 i;

	for_each_free_mem_range_reverse(i, nid, flags, &this_start, &this_end, nullptr) {
		this_start = clamp(this_start, start, end);
		this_end = clamp(this_end, start, end);
		if (this_end < size)
			continue;
		phys_addr_t cand = round_down(this_end - size, align);
		if (cand >= this_start)
			return cand;
	}
	return 0;
}

} // namespace

extern "C" phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align,
						   phys_addr_t start, phys_addr_t end, int nid,
						   enum memblock_flags flags)
{
	if (end == MEMBLOCK_ALLOC_ACCESSIBLE || end == MEMBLOCK_ALLOC_NOLEAKTRACE)
		end = memblock.current_limit;
	// The first page is never handed out.
	start = max(start, PAGE_SIZE);
	end = max(start, end);

	if (memblock.bottom_up)
		return find_range_bottom_up(start, end, size, align, nid, flags);
	return find_range_top_down(start, end, size, align, nid, flags);
}

namespace {

// Mirrored memory ran out: the request is served from ordinary memory, said a few times.
void warn_no_mirror(phys_addr_t size)
{
	static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	if (__ratelimit(&rs))
		pr_warn("Could not allocate 0x%016llx bytes of mirrored memory\n",
			(unsigned long long)size);
}

phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
				   phys_addr_t align)
{
	enum memblock_flags flags = choose_memblock_flags();
	for (;;) {
		phys_addr_t ret =
			memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE, flags);
		if (ret || !(flags & MEMBLOCK_MIRROR))
			return ret;
		flags = (enum memblock_flags)(flags & ~MEMBLOCK_MIRROR);
		warn_no_mirror(size);
	}
}

void memblock_remove_region(struct memblock_type *type, unsigned long r)
{
	type->total_size -= type->regions[r].size;
	memmove(&type->regions[r], &type->regions[r + 1],
		(type->cnt - (r + 1)) * sizeof(type->regions[r]));
	type->cnt--;

	// An empty table keeps one zeroed slot.
	if (type->cnt == 0) {
		MB_WARN_ON(type->total_size != 0);
		type->regions[0] = { 0, 0, MEMBLOCK_NONE };
	}
}

int memblock_double_array(struct memblock_type *type, phys_addr_t new_area_start,
			  phys_addr_t new_area_size)
{
	if (!memblock_can_resize)
		panic("memblock: cannot resize %s array\n", type->name);

	phys_addr_t old_size = type->max * sizeof(struct memblock_region);
	phys_addr_t new_size = old_size << 1;
	phys_addr_t old_alloc_size = ALIGN(old_size, PAGE_SIZE);
	phys_addr_t new_alloc_size = ALIGN(new_size, PAGE_SIZE);
	int *in_slab = type == &memblock.memory ? &memblock_memory_in_slab
						: &memblock_reserved_in_slab;
	bool use_slab = slab_is_available();
	struct memblock_region *new_array;
	phys_addr_t addr;

	if (use_slab) {
		new_array = (struct memblock_region *)__kmalloc_noprof(new_size, MB_GFP_KERNEL);
		addr = new_array ? mb_pa(new_array) : 0;
	} else {
		// Only the reserved table has to keep clear of the range being reserved.
		if (type != &memblock.reserved)
			new_area_start = new_area_size = 0;
		addr = memblock_find_in_range(new_area_start + new_area_size,
					      memblock.current_limit, new_alloc_size, PAGE_SIZE);
		if (!addr && new_area_size)
			addr = memblock_find_in_range(0, min(new_area_start, memblock.current_limit),
						      new_alloc_size, PAGE_SIZE);
		if (addr)
			accept_boot_memory(addr, new_alloc_size);
		new_array = addr ? (struct memblock_region *)mb_va(addr) : nullptr;
	}
	if (!addr) {
		pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n",
		       type->name, (long)type->max, (long)type->max * 2);
		return -1;
	}

	phys_addr_t new_end = addr + new_size - 1;
	memblock_dbg("memblock: %s is doubled to %ld at [0x%016llx-0x%016llx]", type->name,
		     (long)type->max * 2, (unsigned long long)addr, (unsigned long long)new_end);

	memcpy(new_array, type->regions, old_size);
	memset(new_array + type->max, 0, old_size);
	struct memblock_region *old_array = type->regions;
	type->regions = new_array;
	type->max <<= 1;

	if (*in_slab)
		kfree(old_array);
	else if (old_array != memblock_memory_init_regions &&
		 old_array != memblock_reserved_init_regions)
		memblock_phys_free(mb_pa(old_array), old_alloc_size);

	// A new array from memblock itself must be reserved; the table now has the room.
	if (!use_slab)
		MB_BUG_ON(memblock_reserve(addr, new_alloc_size));
	*in_slab = use_slab;
	return 0;
}

void memblock_merge_regions(struct memblock_type *type, unsigned long start_rgn,
			    unsigned long end_rgn)
{
	unsigned long i = start_rgn ? start_rgn - 1 : 0;
	end_rgn = min(end_rgn, type->cnt - 1);
	while (i < end_rgn) {
		struct memblock_region *cur = &type->regions[i];
		struct memblock_region *next = &type->regions[i + 1];

		if (cur->base + cur->size != next->base || cur->flags != next->flags) {
			MB_BUG_ON(cur->base + cur->size > next->base);
			i++;
			continue;
		}
		cur->size += next->size;
		memmove(next, next + 1, (type->cnt - (i + 2)) * sizeof(*next));
		type->cnt--;
		end_rgn--;
	}
}

void memblock_insert_region(struct memblock_type *type, unsigned long idx, phys_addr_t base,
			    phys_addr_t size, enum memblock_flags flags)
{
	MB_BUG_ON(type->cnt >= type->max);
	struct memblock_region *rgn = &type->regions[idx];
	memmove(rgn + 1, rgn, (type->cnt - idx) * sizeof(*rgn));
	rgn->base = base;
	rgn->size = size;
	rgn->flags = flags;
	type->cnt++;
	type->total_size += size;
}

int memblock_add_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size,
		       enum memblock_flags flags)
{
	phys_addr_t obase = base;
	phys_addr_t end = base + memblock_cap_size(base, &size);

	if (!size)
		return 0;

	// An empty table: the dummy slot takes the range.
	if (type->regions[0].size == 0) {
		MB_WARN_ON(type->cnt != 0 || type->total_size);
		type->regions[0] = { base, size, flags };
		type->total_size = size;
		type->cnt = 1;
		return 0;
	}

	// No range needs more than cnt + 1 new slots: with that much room, insert at once;
	// otherwise count first and grow the table.
	bool insert = type->cnt * 2 + 1 <= type->max;
	for (;;) {
		unsigned long nr_new = 0;
		long start_rgn = -1, end_rgn = 0;
		base = obase;

		unsigned long idx;
		for (idx = 0; idx < type->cnt; idx++) {
			struct memblock_region *rgn = &type->regions[idx];
			phys_addr_t rbase = rgn->base;
			phys_addr_t rend = rbase + rgn->size;

			if (rbase >= end)
				break;
			if (rend <= base)
				continue;
			// The gap below this region is new; the region itself keeps its flags.
			if (rbase > base) {
				MB_WARN_ON(flags != rgn->flags);
				nr_new++;
				if (insert) {
					if (start_rgn == -1)
						start_rgn = (long)idx;
					end_rgn = (long)idx + 1;
					memblock_insert_region(type, idx++, base, rbase - base,
							       flags);
				}
			}
			base = min(rend, end);
		}
		if (base < end) {
			nr_new++;
			if (insert) {
				if (start_rgn == -1)
					start_rgn = (long)idx;
				end_rgn = (long)idx + 1;
				memblock_insert_region(type, idx, base, end - base, flags);
			}
		}

		if (!nr_new)
			return 0;
		if (insert) {
			memblock_merge_regions(type, (unsigned long)start_rgn,
					       (unsigned long)end_rgn);
			return 0;
		}
		while (type->cnt + nr_new > type->max)
			if (memblock_double_array(type, obase, size) < 0)
				return -ENOMEM;
		insert = true;
	}
}

int memblock_isolate_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size,
			   unsigned long *start_rgn, unsigned long *end_rgn)
{
	phys_addr_t end = base + memblock_cap_size(base, &size);

	*start_rgn = *end_rgn = 0;
	if (!size)
		return 0;

	// At most two splits.
	while (type->cnt + 2 > type->max)
		if (memblock_double_array(type, base, size) < 0)
			return -ENOMEM;

	for (long idx = 0; idx < (long)type->cnt; idx++) {
		struct memblock_region *rgn = &type->regions[idx];
		phys_addr_t rbase = rgn->base;
		phys_addr_t rend = rbase + rgn->size;

		if (rbase >= end)
			break;
		if (rend <= base)
			continue;

		if (rbase < base) {
			// Split at base; go on with the upper half.
			rgn->base = base;
			rgn->size -= base - rbase;
			type->total_size -= base - rbase;
			memblock_insert_region(type, (unsigned long)idx, rbase, base - rbase,
					       rgn->flags);
		} else if (rend > end) {
			// Split at end; look at the lower half again.
			rgn->base = end;
			rgn->size -= end - rbase;
			type->total_size -= end - rbase;
			memblock_insert_region(type, (unsigned long)idx--, rbase, end - rbase,
					       rgn->flags);
		} else {
			if (!*end_rgn)
				*start_rgn = (unsigned long)idx;
			*end_rgn = (unsigned long)idx + 1;
		}
	}
	return 0;
}

int memblock_remove_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size)
{
	unsigned long start_rgn, end_rgn;
	int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;
	for (unsigned long i = end_rgn; i > start_rgn; i--)
		memblock_remove_region(type, i - 1);
	return 0;
}

int memblock_setclr_flag(struct memblock_type *type, phys_addr_t base, phys_addr_t size,
			 bool set, enum memblock_flags flag)
{
	unsigned long start_rgn, end_rgn;
	int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;
	for (unsigned long i = start_rgn; i < end_rgn; i++) {
		struct memblock_region *r = &type->regions[i];
		r->flags = (enum memblock_flags)(set ? (r->flags | flag) : (r->flags & ~flag));
	}
	memblock_merge_regions(type, start_rgn, end_rgn);
	return 0;
}

} // namespace

extern "C" {

int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid,
			     enum memblock_flags flags)
{
	phys_addr_t end = base + size - 1;
	memblock_dbg("%s: [0x%016llx-0x%016llx] nid=%d flags=%x %pS\n", __func__,
		     (unsigned long long)base, (unsigned long long)end, nid, (unsigned int)flags,
		     __builtin_return_address(0));
	return memblock_add_range(&memblock.memory, base, size, flags);
}

int memblock_add(phys_addr_t base, phys_addr_t size)
{
	phys_addr_t end = base + size - 1;
	memblock_dbg("%s: [0x%016llx-0x%016llx] %pS\n", __func__, (unsigned long long)base,
		     (unsigned long long)end, __builtin_return_address(0));
	return memblock_add_range(&memblock.memory, base, size, MEMBLOCK_NONE);
}

int memblock_remove(phys_addr_t base, phys_addr_t size)
{
	phys_addr_t end = base + size - 1;
	memblock_dbg("%s: [0x%016llx-0x%016llx] %pS\n", __func__, (unsigned long long)base,
		     (unsigned long long)end, __builtin_return_address(0));
	return memblock_remove_range(&memblock.memory, base, size);
}

int memblock_phys_free(phys_addr_t base, phys_addr_t size)
{
	phys_addr_t end = base + size - 1;
	memblock_dbg("%s: [0x%016llx-0x%016llx] %pS\n", __func__, (unsigned long long)base,
		     (unsigned long long)end, __builtin_return_address(0));
	return memblock_remove_range(&memblock.reserved, base, size);
}

void memblock_free(void *ptr, size_t size)
{
	if (ptr)
		memblock_phys_free(mb_pa(ptr), size);
}

int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	phys_addr_t end = base + size - 1;
	memblock_dbg("%s: [0x%016llx-0x%016llx] %pS\n", __func__, (unsigned long long)base,
		     (unsigned long long)end, __builtin_return_address(0));
	return memblock_add_range(&memblock.reserved, base, size, MEMBLOCK_NONE);
}

int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(&memblock.memory, base, size, true, MEMBLOCK_HOTPLUG);
}

int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(&memblock.memory, base, size, false, MEMBLOCK_HOTPLUG);
}

int memblock_mark_mirror(phys_addr_t base, phys_addr_t size)
{
	if (!mirrored_kernelcore)
		return 0;
	system_has_some_mirror = true;
	return memblock_setclr_flag(&memblock.memory, base, size, true, MEMBLOCK_MIRROR);
}

int memblock_mark_nomap(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(&memblock.memory, base, size, true, MEMBLOCK_NOMAP);
}

int memblock_clear_nomap(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(&memblock.memory, base, size, false, MEMBLOCK_NOMAP);
}

int memblock_reserved_mark_noinit(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(&memblock.reserved, base, size, true, MEMBLOCK_RSRV_NOINIT);
}

// One memory node: nothing to record.
int memblock_set_node(phys_addr_t, phys_addr_t, struct memblock_type *, int)
{
	return 0;
}

void __next_mem_range(u64 *idx, int, enum memblock_flags flags, struct memblock_type *type_a,
		      struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
		      int *out_nid)
{
	long idx_a = (long)(*idx & 0xffffffff);
	long idx_b = (long)(*idx >> 32);

	for (; idx_a < (long)type_a->cnt; idx_a++) {
		struct memblock_region *m = &type_a->regions[idx_a];
		phys_addr_t m_start = m->base;
		phys_addr_t m_end = m->base + m->size;

		if (should_skip_region(type_a, m, flags))
			continue;

		if (!type_b) {
			if (out_start)
				*out_start = m_start;
			if (out_end)
				*out_end = m_end;
			if (out_nid)
				*out_nid = 0;
			idx_a++;
			*idx = (u32)idx_a | (u64)idx_b << 32;
			return;
		}

		// Gap g of table B runs from the end of region g - 1 to the start of region g.
		for (; idx_b < (long)type_b->cnt + 1; idx_b++) {
			struct memblock_region *r = &type_b->regions[idx_b];
			phys_addr_t r_start = idx_b ? r[-1].base + r[-1].size : 0;
			phys_addr_t r_end = idx_b < (long)type_b->cnt ? r->base : PHYS_ADDR_MAX;

			if (r_start >= m_end)
				break;
			if (m_start < r_end) {
				if (out_start)
					*out_start = max(m_start, r_start);
				if (out_end)
					*out_end = min(m_end, r_end);
				if (out_nid)
					*out_nid = 0;
				if (m_end <= r_end)
					idx_a++;
				else
					idx_b++;
				*idx = (u32)idx_a | (u64)idx_b << 32;
				return;
			}
		}
	}
	*idx = ULLONG_MAX;
}

void __next_mem_range_rev(u64 *idx, int, enum memblock_flags flags, struct memblock_type *type_a,
			  struct memblock_type *type_b, phys_addr_t *out_start,
			  phys_addr_t *out_end, int *out_nid)
{
	long idx_a = (int)(u32)(*idx & 0xffffffff);
	long idx_b = (int)(u32)(*idx >> 32);

	if (*idx == (u64)ULLONG_MAX) {
		idx_a = (long)type_a->cnt - 1;
		idx_b = type_b ? (long)type_b->cnt : 0;
	}

	for (; idx_a >= 0; idx_a--) {
		struct memblock_region *m = &type_a->regions[idx_a];
		phys_addr_t m_start = m->base;
		phys_addr_t m_end = m->base + m->size;

		if (should_skip_region(type_a, m, flags))
			continue;

		if (!type_b) {
			if (out_start)
				*out_start = m_start;
			if (out_end)
				*out_end = m_end;
			if (out_nid)
				*out_nid = 0;
			idx_a--;
			*idx = (u32)idx_a | (u64)idx_b << 32;
			return;
		}

		for (; idx_b >= 0; idx_b--) {
			struct memblock_region *r = &type_b->regions[idx_b];
			phys_addr_t r_start = idx_b ? r[-1].base + r[-1].size : 0;
			phys_addr_t r_end = idx_b < (long)type_b->cnt ? r->base : PHYS_ADDR_MAX;

			if (r_end <= m_start)
				break;
			if (m_end > r_start) {
				if (out_start)
					*out_start = max(m_start, r_start);
				if (out_end)
					*out_end = min(m_end, r_end);
				if (out_nid)
					*out_nid = 0;
				if (m_start >= r_start)
					idx_a--;
				else
					idx_b--;
				*idx = (u32)idx_a | (u64)idx_b << 32;
				return;
			}
		}
	}
	*idx = ULLONG_MAX;
}

void __next_mem_pfn_range(int *idx, int, unsigned long *out_start_pfn,
			  unsigned long *out_end_pfn, int *out_nid)
{
	struct memblock_type *type = &memblock.memory;

	while (++*idx < (int)type->cnt) {
		struct memblock_region *r = &type->regions[*idx];
		if (PFN_UP(r->base) >= PFN_DOWN(r->base + r->size))
			continue;
		if (out_start_pfn)
			*out_start_pfn = PFN_UP(r->base);
		if (out_end_pfn)
			*out_end_pfn = PFN_DOWN(r->base + r->size);
		if (out_nid)
			*out_nid = 0;
		return;
	}
	*idx = -1;
}

phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				     phys_addr_t end, int nid, bool exact_nid)
{
	enum memblock_flags flags = choose_memblock_flags();

	if (slab_is_available()) {
		static bool warned;
		if (!warned) {
			warned = true;
			MB_WARN_ON(slab_is_available());
		}
		void *p = __kmalloc_noprof(size, MB_GFP_NOWAIT | MB_GFP_ZERO);
		return p ? mb_pa(p) : 0;
	}

	if (!align) {
		// A caller that forgot the alignment.
		pr_warn("WARNING: %s: zero alignment from %pS, using %llu\n", __func__,
			__builtin_return_address(0), (unsigned long long)SMP_CACHE_BYTES);
		align = SMP_CACHE_BYTES;
	}

	for (;;) {
		phys_addr_t found =
			memblock_find_in_range_node(size, align, start, end, nid, flags);
		if (found && !memblock_reserve(found, size)) {
			accept_boot_memory(found, size);
			return found;
		}
		if (nid != NUMA_NO_NODE && !exact_nid) {
			found = memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE,
							    flags);
			if (found && !memblock_reserve(found, size)) {
				accept_boot_memory(found, size);
				return found;
			}
		}
		if (!(flags & MEMBLOCK_MIRROR))
			return 0;
		flags = (enum memblock_flags)(flags & ~MEMBLOCK_MIRROR);
		warn_no_mirror(size);
	}
}

phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				      phys_addr_t end)
{
	memblock_dbg("%s: %llu bytes align=0x%llx from=0x%016llx max_addr=0x%016llx %pS\n",
		     __func__, (unsigned long long)size, (unsigned long long)align,
		     (unsigned long long)start, (unsigned long long)end,
		     __builtin_return_address(0));
	return memblock_alloc_range_nid(size, align, start, end, NUMA_NO_NODE, false);
}

phys_addr_t memblock_phys_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid)
{
	return memblock_alloc_range_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, nid, false);
}

} // extern "C"

namespace {

void *memblock_alloc_internal(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
			      phys_addr_t max_addr, int nid, bool exact_nid)
{
	if (max_addr > memblock.current_limit)
		max_addr = memblock.current_limit;

	phys_addr_t alloc = memblock_alloc_range_nid(size, align, min_addr, max_addr, nid,
						     exact_nid);
	// Retry without the lower bound.
	if (!alloc && min_addr)
		alloc = memblock_alloc_range_nid(size, align, 0, max_addr, nid, exact_nid);
	return alloc ? mb_va(alloc) : nullptr;
}

// The debug line every allocation entry point prints with memblock=debug.
void memblock_alloc_dbg(const char *func, phys_addr_t size, phys_addr_t align,
			phys_addr_t min_addr, phys_addr_t max_addr, int nid, void *caller)
{
	memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=0x%016llx max_addr=0x%016llx %pS\n",
		     func, (unsigned long long)size, (unsigned long long)align, nid,
		     (unsigned long long)min_addr, (unsigned long long)max_addr, caller);
}

} // namespace

extern "C" {

void *memblock_alloc_exact_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				   phys_addr_t max_addr, int nid)
{
	memblock_alloc_dbg(__func__, size, align, min_addr, max_addr, nid,
			   __builtin_return_address(0));
	return memblock_alloc_internal(size, align, min_addr, max_addr, nid, true);
}

void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				 phys_addr_t max_addr, int nid)
{
	memblock_alloc_dbg(__func__, size, align, min_addr, max_addr, nid,
			   __builtin_return_address(0));
	return memblock_alloc_internal(size, align, min_addr, max_addr, nid, false);
}

void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
			     phys_addr_t max_addr, int nid)
{
	memblock_alloc_dbg(__func__, size, align, min_addr, max_addr, nid,
			   __builtin_return_address(0));
	void *ptr = memblock_alloc_internal(size, align, min_addr, max_addr, nid, false);
	if (ptr)
		memset(ptr, 0, size);
	return ptr;
}

phys_addr_t memblock_phys_mem_size(void) { return memblock.memory.total_size; }
phys_addr_t memblock_reserved_size(void) { return memblock.reserved.total_size; }

unsigned long memblock_estimated_nr_free_pages(void)
{
	return PHYS_PFN(memblock_phys_mem_size() - memblock_reserved_size());
}

phys_addr_t memblock_start_of_DRAM(void) { return memblock.memory.regions[0].base; }

phys_addr_t memblock_end_of_DRAM(void)
{
	if (!memblock.memory.cnt)
		return 0;
	const struct memblock_region *r = &memblock.memory.regions[memblock.memory.cnt - 1];
	return r->base + r->size;
}

} // extern "C"

namespace {

long memblock_search(struct memblock_type *type, phys_addr_t addr)
{
	unsigned long left = 0, right = type->cnt;
	while (left < right) {
		unsigned long mid = (right + left) / 2;
		const struct memblock_region *r = &type->regions[mid];
		if (addr < r->base)
			right = mid;
		else if (addr >= r->base + r->size)
			left = mid + 1;
		else
			return (long)mid;
	}
	return -1;
}

phys_addr_t find_max_addr(phys_addr_t limit)
{
	struct memblock_region *r;
	// The first region that holds the remaining amount gives the end address.
	for_each_mem_region(r) {
		if (limit <= r->size)
			return r->base + limit;
		limit -= r->size;
	}
	return PHYS_ADDR_MAX;
}

} // namespace

extern "C" {

bool memblock_is_reserved(phys_addr_t addr)
{
	return memblock_search(&memblock.reserved, addr) != -1;
}

bool memblock_is_memory(phys_addr_t addr)
{
	return memblock_search(&memblock.memory, addr) != -1;
}

bool memblock_is_map_memory(phys_addr_t addr)
{
	long i = memblock_search(&memblock.memory, addr);
	return i != -1 && !memblock_is_nomap(&memblock.memory.regions[i]);
}

int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn)
{
	struct memblock_type *type = &memblock.memory;
	long mid = memblock_search(type, PFN_PHYS(pfn));
	if (mid == -1)
		return -1;
	*start_pfn = PFN_DOWN(type->regions[mid].base);
	*end_pfn = PFN_DOWN(type->regions[mid].base + type->regions[mid].size);
	return 0;
}

bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size)
{
	long idx = memblock_search(&memblock.memory, base);
	phys_addr_t end = base + memblock_cap_size(base, &size);
	if (idx == -1)
		return false;
	const struct memblock_region *r = &memblock.memory.regions[idx];
	return r->base <= base && r->base + r->size >= end;
}

bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size)
{
	return memblock_overlaps_region(&memblock.reserved, base, size);
}

bool memblock_has_mirror(void) { return system_has_some_mirror; }
phys_addr_t memblock_get_current_limit(void) { return memblock.current_limit; }
void memblock_set_current_limit(phys_addr_t limit) { memblock.current_limit = limit; }
void memblock_allow_resize(void) { memblock_can_resize = 1; }
void memblock_set_bottom_up(bool enable) { memblock.bottom_up = enable; }
bool memblock_bottom_up(void) { return memblock.bottom_up; }

void memblock_enforce_memory_limit(phys_addr_t limit)
{
	if (!limit)
		return;
	phys_addr_t max_addr = find_max_addr(limit);
	if (max_addr == PHYS_ADDR_MAX)
		return;
	memblock_remove_range(&memblock.memory, max_addr, PHYS_ADDR_MAX);
	memblock_remove_range(&memblock.reserved, max_addr, PHYS_ADDR_MAX);
}

void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size)
{
	if (!size)
		return;
	if (!memblock_memory->total_size) {
		pr_warn("%s: No memory registered yet\n", __func__);
		return;
	}

	unsigned long start_rgn, end_rgn;
	if (memblock_isolate_range(&memblock.memory, base, size, &start_rgn, &end_rgn))
		return;

	// Everything outside the range goes, except what must stay out of the direct map.
	for (unsigned long i = memblock.memory.cnt; i > end_rgn; i--)
		if (!memblock_is_nomap(&memblock.memory.regions[i - 1]))
			memblock_remove_region(&memblock.memory, i - 1);
	for (unsigned long i = start_rgn; i > 0; i--)
		if (!memblock_is_nomap(&memblock.memory.regions[i - 1]))
			memblock_remove_region(&memblock.memory, i - 1);

	memblock_remove_range(&memblock.reserved, 0, base);
	memblock_remove_range(&memblock.reserved, base + size, PHYS_ADDR_MAX);
}

void memblock_mem_limit_remove_map(phys_addr_t limit)
{
	if (!limit)
		return;
	phys_addr_t max_addr = find_max_addr(limit);
	if (max_addr == PHYS_ADDR_MAX)
		return;
	memblock_cap_memory_range(0, max_addr);
}

void memblock_trim_memory(phys_addr_t align)
{
	struct memblock_type *type = &memblock.memory;
	for (unsigned long i = 0; i < type->cnt; i++) {
		struct memblock_region *r = &type->regions[i];
		phys_addr_t orig_start = r->base;
		phys_addr_t orig_end = r->base + r->size;
		phys_addr_t start = round_up(orig_start, align);
		phys_addr_t end = round_down(orig_end, align);

		if (start == orig_start && end == orig_end)
			continue;
		if (start < end) {
			// The table's total follows the region it sums.
			type->total_size -= r->size - (end - start);
			r->base = start;
			r->size = end - start;
		} else {
			memblock_remove_region(type, i);
			i--;
		}
	}
}

// Every range lies on node 0 in this one-node build, so none lacks a node.
bool memblock_validate_numa_coverage(unsigned long)
{
	return true;
}

} // extern "C"

namespace {

void memblock_dump(struct memblock_type *type)
{
	pr_info(" %s.cnt  = 0x%lx\n", type->name, type->cnt);
	for (unsigned long idx = 0; idx < type->cnt; idx++) {
		const struct memblock_region *rgn = &type->regions[idx];
		phys_addr_t base = rgn->base;
		phys_addr_t size = rgn->size;
		phys_addr_t end = base + size - 1;
		pr_info(" %s[%#x]\t[0x%016llx-0x%016llx], 0x%016llx bytes%s flags: %#x\n",
			type->name, (unsigned int)idx, (unsigned long long)base,
			(unsigned long long)end, (unsigned long long)size, "",
			(unsigned int)rgn->flags);
	}
}

} // namespace

extern "C" {

void memblock_dump_all(void)
{
	if (!memblock_debug)
		return;
	pr_info("MEMBLOCK configuration:\n");
	pr_info(" memory size = 0x%016llx reserved size = 0x%016llx\n",
		(unsigned long long)memblock.memory.total_size,
		(unsigned long long)memblock.reserved.total_size);
	memblock_dump(&memblock.memory);
	memblock_dump(&memblock.reserved);
}

} // extern "C"

namespace {

int __init early_memblock(char *p)
{
	if (p && strstr(p, "debug"))
		memblock_debug = 1;
	return 0;
}
early_param("memblock", early_memblock);

} // namespace

// Named boot-time reservations ("reserve_mem=").
extern "C" {
struct reserve_mem_table reserve_mem_table[RESERVE_MEM_MAX_ENTRIES];
int reserved_mem_count;
}

namespace {

void __init reserved_mem_add(phys_addr_t start, phys_addr_t size, const char *name)
{
	struct reserve_mem_table *map = &reserve_mem_table[reserved_mem_count++];
	map->start = start;
	map->size = size;
	strscpy(map->name, name);
}

bool name_is_blank(const char *name)
{
	for (; *name; name++)
		if (*name != ' ' && *name != '\t' && *name != '\n')
			return false;
	return true;
}

} // namespace

extern "C" int __init reserve_mem(char *p)
{
	if (!p)
		return -EINVAL;
	if (reserved_mem_count >= RESERVE_MEM_MAX_ENTRIES)
		return -EBUSY;

	char *oldp = p;
	phys_addr_t size = memparse(p, &p);
	if (!size || p == oldp)
		return -EINVAL;
	if (*p != ':')
		return -EINVAL;

	phys_addr_t align = memparse(p + 1, &p);
	if (*p != ':')
		return -EINVAL;
	// The block is at least cache-line aligned.
	if (align < SMP_CACHE_BYTES)
		align = SMP_CACHE_BYTES;

	const char *name = p + 1;
	size_t len = strlen(name);
	if (!len || len >= RESERVE_MEM_NAME_SIZE || name_is_blank(name))
		return -EINVAL;

	phys_addr_t start, tmp;
	if (reserve_mem_find_by_name(name, &start, &tmp))
		return -EBUSY;

	start = memblock_phys_alloc_range(size, align, 0, 0);
	if (!start)
		return -ENOMEM;

	reserved_mem_add(start, size, name);
	return 1;
}
__setup("reserve_mem=", reserve_mem);

extern "C" bool reserve_mem_find_by_name(const char *name, phys_addr_t *start, phys_addr_t *size)
{
	for (int i = 0; i < reserved_mem_count; i++) {
		const struct reserve_mem_table *map = &reserve_mem_table[i];
		if (!map->size)
			continue;
		if (strcmp(name, map->name) == 0) {
			*start = map->start;
			*size = map->size;
			return true;
		}
	}
	return false;
}

// ---------------------------------------------------------------------------------------
// Handing boot memory to the page allocator

#include <orvex/mm.h>

namespace {

int reset_managed_pages_done;

void reset_all_zones_managed_pages(void)
{
	if (reset_managed_pages_done)
		return;
	struct pglist_data *pgdat = NODE_DATA(0);
	for (int z = 0; z < MAX_NR_ZONES; z++)
		__atomic_store_n(&pgdat->node_zones[z].managed_pages.counter, 0L, __ATOMIC_RELAXED);
	reset_managed_pages_done = 1;
}

void memblock_free_pages(struct page *page, unsigned long, unsigned int order)
{
	__free_pages_core(page, order, MEMINIT_EARLY);
}

// Releases [start_pfn, end_pfn) in the largest naturally aligned blocks.
void __free_pages_memory(unsigned long start, unsigned long end)
{
	while (start < end) {
		unsigned int order;
		if (start)
			order = min((unsigned int)MAX_PAGE_ORDER, (unsigned int)__ffs(start));
		else
			order = MAX_PAGE_ORDER;
		while (start + (1UL << order) > end)
			order--;
		memblock_free_pages(pfn_to_page(start), start, order);
		start += 1UL << order;
	}
}

unsigned long __free_memory_core(phys_addr_t start, phys_addr_t end)
{
	unsigned long start_pfn = PFN_UP(start);
	unsigned long end_pfn = min(PFN_DOWN(end), max_low_pfn);

	if (start_pfn >= end_pfn)
		return 0;
	__free_pages_memory(start_pfn, end_pfn);
	return end_pfn - start_pfn;
}

void memmap_init_reserved_pages(void)
{
	struct memblock_region *region;
	phys_addr_t start, end;
	u64 i;

	// RAM kept out of the direct map, then every reserved range.
	__for_each_mem_range(i, &memblock.memory, nullptr, NUMA_NO_NODE, MEMBLOCK_NOMAP, &start,
			     &end, nullptr)
		reserve_bootmem_region(start, end, 0);

	for_each_reserved_mem_region(region) {
		if (!memblock_is_reserved_noinit(region))
			reserve_bootmem_region(region->base, region->base + region->size, 0);
	}
}

unsigned long free_low_memory_core_early(void)
{
	unsigned long count = 0;
	phys_addr_t start, end;
	u64 i;

	memblock_clear_hotplug(0, -1);
	memmap_init_reserved_pages();
	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, nullptr)
		count += __free_memory_core(start, end);
	return count;
}

} // namespace

extern "C" {

void memblock_free_all(void)
{
	reset_all_zones_managed_pages();
	unsigned long pages = free_low_memory_core_early();
	totalram_pages_add((long)pages);
}

void memblock_free_late(phys_addr_t base, phys_addr_t size)
{
	phys_addr_t end = base + size - 1;
	memblock_dbg("%s: [0x%016llx-0x%016llx] %pS\n", __func__, (unsigned long long)base,
		     (unsigned long long)end, __builtin_return_address(0));
	unsigned long cursor = PFN_UP(base);
	unsigned long end_pfn = PFN_DOWN(base + size);

	for (; cursor < end_pfn; cursor++) {
		memblock_free_pages(pfn_to_page(cursor), cursor, 0);
		totalram_pages_add(1);
	}
}

void memblock_discard(void)
{
	phys_addr_t addr, size;

	if (memblock.reserved.regions != memblock_reserved_init_regions) {
		addr = mb_pa(memblock.reserved.regions);
		size = PAGE_ALIGN(sizeof(struct memblock_region) * memblock.reserved.max);
		if (memblock_reserved_in_slab)
			kfree(memblock.reserved.regions);
		else
			memblock_free_late(addr, size);
	}
	if (memblock.memory.regions != memblock_memory_init_regions) {
		addr = mb_pa(memblock.memory.regions);
		size = PAGE_ALIGN(sizeof(struct memblock_region) * memblock.memory.max);
		if (memblock_memory_in_slab)
			kfree(memblock.memory.regions);
		else
			memblock_free_late(addr, size);
	}
	memblock_memory = nullptr;
}

} // extern "C"
