// Per-CPU variables and the per-CPU allocator.
//
// A per-CPU variable exists once per possible processor, every copy at the same offset from
// its processor's base: DEFINE_PER_CPU places the kernel's own variables in the per-CPU
// section, and alloc_percpu hands out areas at run time. Either is named by a per-CPU pointer;
// per_cpu_ptr() turns it into one processor's copy and the this_cpu operations act on the
// running processor's copy (asm/percpu.h).
#pragma once
#include <orvex/types.h>
#include <orvex/config.h>
#include <asm/percpu.h>

#define PER_CPU_BASE_SECTION ".data..percpu"

// Definitions and declarations of static per-CPU variables. The "first" variables open the
// section, the page-aligned ones come next, the read-mostly ones are kept together.
#define DECLARE_PER_CPU(type, name) extern __typeof__(type) name
#define DEFINE_PER_CPU(type, name) __section(PER_CPU_BASE_SECTION) __typeof__(type) name
#define DEFINE_PER_CPU_FIRST(type, name) \
	__section(PER_CPU_BASE_SECTION "..first") __typeof__(type) name
#define DEFINE_PER_CPU_PAGE_ALIGNED(type, name) \
	__section(PER_CPU_BASE_SECTION "..page_aligned") __aligned(PAGE_SIZE) __typeof__(type) name
#define DEFINE_PER_CPU_READ_MOSTLY(type, name) \
	__section(PER_CPU_BASE_SECTION "..read_mostly") __typeof__(type) name
#define DEFINE_PER_CPU_ALIGNED(type, name) \
	__section(PER_CPU_BASE_SECTION) __aligned(64) __typeof__(type) name

// Allocation unit of the per-CPU allocator: every size and offset inside a chunk is a
// multiple of 4 bytes, and one bit of a chunk's maps stands for 4 bytes.
constexpr int PCPU_MIN_ALLOC_SHIFT = 2;
constexpr size_t PCPU_MIN_ALLOC_SIZE = 1 << PCPU_MIN_ALLOC_SHIFT;
// Bits of one metadata block: one page.
constexpr int PCPU_BITMAP_BLOCK_SIZE = PAGE_SIZE;
constexpr int PCPU_BITMAP_BLOCK_BITS = PCPU_BITMAP_BLOCK_SIZE >> PCPU_MIN_ALLOC_SHIFT;
// Smallest unit, and the dynamic space every first chunk keeps for early allocations.
constexpr size_t PCPU_MIN_UNIT_SIZE = 32 << 10;
constexpr size_t PERCPU_DYNAMIC_EARLY_SIZE = 20 << 10;
// What the architecture sets aside in the first chunk: module static data, dynamic space.
constexpr size_t PERCPU_MODULE_RESERVE = 8 << 10;
constexpr size_t PERCPU_DYNAMIC_RESERVE = 28 << 10;
// Distance between processors of the same node.
constexpr int LOCAL_DISTANCE = 10;

// One group of units of the first chunk: processors that are close to each other and share
// one allocation.
struct pcpu_group_info {
	int nr_units;		   // units of the group, including ones without a processor
	unsigned long base_offset; // offset of the group's first unit from the chunk base
	unsigned int *cpu_map;	   // processor of each unit, NR_CPUS for none
};

// Layout of the first chunk: the sizes of a unit's three regions, the unit and allocation
// sizes and the groups.
struct pcpu_alloc_info {
	size_t static_size;
	size_t reserved_size;
	size_t dyn_size;
	size_t unit_size;
	size_t atom_size;
	size_t alloc_size;
	size_t __ai_size; // bytes of this description, for freeing it
	int nr_groups;
	struct pcpu_group_info groups[];
};

// How the first chunk is built: "embed" (copies in the direct map) or "page" (pages mapped
// into a virtual area).
enum pcpu_fc {
	PCPU_FC_AUTO = 0,
	PCPU_FC_EMBED = 1,
	PCPU_FC_PAGE = 2,
	PCPU_FC_NR = 3,
};

typedef int(pcpu_fc_cpu_to_node_fn_t)(int cpu);
typedef int(pcpu_fc_cpu_distance_fn_t)(unsigned int from, unsigned int to);

__BEGIN_DECLS

extern void *pcpu_base_addr;
extern const unsigned long *pcpu_unit_offsets;
extern const char *const pcpu_fc_names[PCPU_FC_NR];
extern enum pcpu_fc pcpu_chosen_fc;

// First-chunk set-up (boot processor, before the page allocator runs).
struct pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units);
void pcpu_free_alloc_info(struct pcpu_alloc_info *ai);
void pcpu_setup_first_chunk(struct pcpu_alloc_info *ai, void *base_addr);
int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
			   pcpu_fc_cpu_distance_fn_t *cpu_distance_fn,
			   pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn);
int pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn);

// A zeroed area of size bytes aligned to align (a power of two up to a page) in every
// possible processor's unit, or NULL. With reserved set it comes from the module reserve.
void *pcpu_alloc_noprof(size_t size, size_t align, bool reserved, gfp_t gfp);
// NULL is allowed.
void free_percpu(void *ptr);
bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr);
bool is_kernel_percpu_address(unsigned long addr);
phys_addr_t per_cpu_ptr_to_phys(void *addr);
unsigned long pcpu_nr_pages(void);
// The pcpu_alloc_noprof forms of the callers: with the caller's flags, ordinary (may sleep),
// and from the module reserve.
void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void *__alloc_percpu(size_t size, size_t align);
void *__alloc_reserved_percpu(size_t size, size_t align);

__END_DECLS

#define alloc_percpu_gfp(type, gfp) \
	((type *)__alloc_percpu_gfp(sizeof(type), __alignof__(type), gfp))
#define alloc_percpu(type) ((type *)__alloc_percpu(sizeof(type), __alignof__(type)))
