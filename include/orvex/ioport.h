// Resources: ranges of I/O ports, memory, interrupts, DMA channels or bus numbers, and the
// two trees (I/O memory and I/O ports) that record who owns which range.
#pragma once
#include <orvex/compiler.h>
#include <orvex/list.h>
#include <orvex/rwlock_types.h>
#include <orvex/types.h>

struct resource {
	u64 start, end; // inclusive
	const char *name;
	unsigned long flags;
	unsigned long desc;
	struct resource *parent, *sibling, *child;
};
static_assert(sizeof(struct resource) == 64);

// Type bits of resource::flags.
constexpr unsigned long IORESOURCE_IO = 0x00000100;
constexpr unsigned long IORESOURCE_MEM = 0x00000200;
constexpr unsigned long IORESOURCE_IRQ = 0x00000400;
constexpr unsigned long IORESOURCE_DMA = 0x00000800;
constexpr unsigned long IORESOURCE_BUS = 0x00001000;
// Decoration bits.
constexpr unsigned long IORESOURCE_PREFETCH = 0x00002000;
constexpr unsigned long IORESOURCE_MEM_64 = 0x00100000;
constexpr unsigned long IORESOURCE_WINDOW = 0x00200000;
constexpr unsigned long IORESOURCE_DISABLED = 0x10000000;
constexpr unsigned long IORESOURCE_UNSET = 0x20000000;
constexpr unsigned long IORESOURCE_BUSY = 0x80000000;

// The flag word as the tree operations see it.
constexpr unsigned long IORES_TYPE_MASK = 0x00001f00;
constexpr unsigned long IORES_TYPE_IO = IORESOURCE_IO;
constexpr unsigned long IORES_TYPE_MEM = IORESOURCE_MEM;
constexpr unsigned long IORES_TYPE_IRQ = IORESOURCE_IRQ;
constexpr unsigned long IORES_F_SIZEALIGN = 0x00040000;
constexpr unsigned long IORES_F_STARTALIGN = 0x00080000;
constexpr unsigned long IORES_F_MUXED = 0x00400000;
constexpr unsigned long IORES_F_SYSRAM = 0x01000000;
constexpr unsigned long IORES_F_SYSRAM_MERGEABLE = 0x04000000;
constexpr unsigned long IORES_F_EXCLUSIVE = 0x08000000;
constexpr unsigned long IORES_F_DISABLED = IORESOURCE_DISABLED;
constexpr unsigned long IORES_F_UNSET = IORESOURCE_UNSET;
constexpr unsigned long IORES_F_BUSY = 0x80000000;
constexpr unsigned long IORES_SYSTEM_RAM = IORES_TYPE_MEM | IORES_F_SYSRAM;

// Descriptors (resource::desc); a search with IORES_DESC_NONE matches any.
enum {
	IORES_DESC_NONE = 0,
	IORES_DESC_CRASH_KERNEL = 1,
	IORES_DESC_ACPI_TABLES = 2,
	IORES_DESC_ACPI_NV_STORAGE = 3,
	IORES_DESC_PERSISTENT_MEMORY = 4,
	IORES_DESC_PERSISTENT_MEMORY_LEGACY = 5,
	IORES_DESC_DEVICE_PRIVATE_MEMORY = 6,
	IORES_DESC_RESERVED = 7,
	IORES_DESC_SOFT_RESERVED = 8,
	IORES_DESC_CXL = 9,
};

// Answers of region_intersects.
enum { REGION_INTERSECTS = 0, REGION_DISJOINT = 1, REGION_MIXED = 2 };

typedef u64 (*resource_alignf)(void *data, const struct resource *res, u64 size, u64 align);

struct resource_constraint {
	u64 min, max, align;
	resource_alignf alignf;
	void *alignf_data;
};

// An element of a list of resources handed between bus and firmware code.
struct resource_entry {
	struct list_head node;
	struct resource *res;
	u64 offset;
	struct resource __res;
};

struct seq_file;
struct seq_operations;
struct address_space;

static inline u64 resource_size(const struct resource *res) { return res->end - res->start + 1; }
static inline unsigned long resource_type(const struct resource *res) { return res->flags & IORES_TYPE_MASK; }
static inline unsigned long resource_ext_type(const struct resource *res) { return res->flags & IORES_F_SYSRAM; }
// Whether r1 lies wholly inside r2 (same type, neither unassigned).
static inline bool resource_contains(const struct resource *r1, const struct resource *r2)
{
	if (resource_type(r1) != resource_type(r2))
		return false;
	if ((r1->flags | r2->flags) & IORES_F_UNSET)
		return false;
	return r1->start <= r2->start && r1->end >= r2->end;
}

__BEGIN_DECLS
extern struct resource iomem_resource;
extern struct resource ioport_resource;
extern rwlock_t resource_lock;
extern int strict_iomem_checks;

// Tree building: 0 or -EBUSY; the _conflict forms return the resource in the way or NULL.
int request_resource(struct resource *root, struct resource *new_);
struct resource *request_resource_conflict(struct resource *root, struct resource *new_);
int release_resource(struct resource *old);
int remove_resource(struct resource *old);
int adjust_resource(struct resource *res, u64 start, u64 size);
int insert_resource(struct resource *parent, struct resource *new_);
struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_);
void insert_resource_expand_to_fit(struct resource *root, struct resource *new_);
int allocate_resource(struct resource *root, struct resource *new_, u64 size, u64 min, u64 max,
		      u64 align, resource_alignf alignf, void *alignf_data);
int find_resource_space(struct resource *root, struct resource *new_, u64 size,
			struct resource_constraint *constraint);
struct resource *lookup_resource(struct resource *root, u64 start);
void release_child_resources(struct resource *r);
u64 resource_alignment(struct resource *res);
void reserve_region_with_split(struct resource *root, u64 start, u64 end, const char *name);
// Called by the allocator on each candidate window; the architecture may shrink it.
void arch_remove_reservations(struct resource *avail);

// Regions: claims by drivers. The new busy resource or NULL.
struct resource *__request_region(struct resource *parent, u64 start, u64 n, const char *name,
				  unsigned long flags);
void __release_region(struct resource *parent, u64 start, u64 n);

// Queries of the memory tree.
int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
			int (*func)(struct resource *, void *));
int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *));
int walk_system_ram_res_rev(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *));
int walk_mem_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *));
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
			  int (*func)(unsigned long, unsigned long, void *));
int page_is_ram(unsigned long pfn);
int region_intersects(u64 start, size_t size, unsigned long flags, unsigned long desc);
int iomem_map_sanity_check(u64 addr, unsigned long size);
bool resource_is_exclusive(struct resource *root, u64 addr, u64 size);
bool iomem_is_exclusive(u64 addr);
struct address_space *iomem_get_mapping(void);

// Memory hot-plug helpers.
void merge_system_ram_resource(struct resource *res);
void release_mem_region_adjustable(u64 start, u64 size);

// Lists of resource entries.
struct resource_entry *resource_list_create_entry(struct resource *res, size_t extra_size);
void resource_list_free(struct list_head *head);

// The /proc/iomem and /proc/ioports text: the seq_file's private data points at one of
// these; a reader without the administration capability sees every address as zeros.
struct resource_seq {
	struct resource *root;
	bool hide_addresses;
};
extern const struct seq_operations resource_op;
__END_DECLS

#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name), 0)
#define request_muxed_region(start, n, name) \
	__request_region(&ioport_resource, (start), (n), (name), IORES_F_MUXED)
#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name), 0)
#define request_mem_region_muxed(start, n, name) \
	__request_region(&iomem_resource, (start), (n), (name), IORES_F_MUXED)
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))
