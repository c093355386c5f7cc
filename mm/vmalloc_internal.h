// Inside the vmalloc layer: the vmap nodes with their pools and lazy lists, the free tree,
// and the pieces the area allocator, the mapping code, the per-CPU areas and the tests share.
#pragma once
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/rbtree.h>
#include <orvex/spinlock.h>
#include <orvex/vmalloc.h>
#include <orvex/workqueue.h>


// A tree of areas with the same areas in address order, under one lock.
struct rb_list {
	struct rb_root root;
	struct list_head head;
	spinlock_t lock;
};

// Recently freed areas of (index + 1) pages, kept for reuse by their node.
struct vmap_pool {
	struct list_head head;
	unsigned long len;
};

constexpr int MAX_VA_SIZE_PAGES = 256;

struct vmap_node {
	struct vmap_pool pool[MAX_VA_SIZE_PAGES];
	spinlock_t pool_lock;
	bool skip_populate;
	struct rb_list busy;
	struct rb_list lazy;
	struct list_head purge_list;
	struct work_struct purge_work;
	unsigned long nr_purged;
};

// Where an area fits inside a free area.
enum fit_type {
	NOTHING_FIT = 0,
	FL_FIT_TYPE = 1,
	LE_FIT_TYPE = 2,
	RE_FIT_TYPE = 3,
	NE_FIT_TYPE = 4,
};

// The reclaim-related request bits an internal allocation keeps.
constexpr gfp_t GFP_VMALLOC_RECLAIM_MASK = 0xbece0;

__BEGIN_DECLS
int preempt_count(void);

extern struct vmap_node *vmap_nodes;
extern unsigned int nr_vmap_nodes;
extern unsigned int vmap_zone_size;
extern bool vmap_initialized;
extern struct vm_struct *vmlist;
extern spinlock_t free_vmap_area_lock;
extern struct rb_root free_vmap_area_root;
extern struct list_head free_vmap_area_list;
extern struct kmem_cache *vmap_area_cachep;
extern atomic_long_t vmap_lazy_nr;
extern struct mutex vmap_purge_lock;
extern bool vmap_allow_huge;
extern atomic_long_t nr_vmalloc_pages;
extern unsigned int ioremap_max_page_shift;

// Lowest and highest address of the last kernel TLB flush of the lazy purge, and the number
// of such flushes (for the tests).
extern unsigned long vmap_last_flush_start;
extern unsigned long vmap_last_flush_end;
extern unsigned long vmap_nr_flushes;

unsigned long lazy_max_pages(void);
struct vmap_node *addr_to_node(unsigned long addr);
int va_clip(struct rb_root *root, struct list_head *head, struct vmap_area *va,
	    unsigned long nva_start_addr, unsigned long size);
struct vmap_area *merge_or_add_vmap_area_augment(struct vmap_area *va, struct rb_root *root,
						 struct list_head *head);
void insert_vmap_area(struct vmap_area *va, struct rb_root *root, struct list_head *head);
void insert_vmap_area_augment(struct vmap_area *va, struct rb_node *from, struct rb_root *root,
			      struct list_head *head);
struct vmap_node *find_vmap_area_exceed_addr_lock(unsigned long addr, struct vmap_area **va);
bool __purge_vmap_area_lazy(unsigned long start, unsigned long end, bool full_pool_decay);
void purge_vmap_node(struct work_struct *work);
void reclaim_list_global(struct list_head *head);
void decay_va_pool_node(struct vmap_node *vn, bool full_decay);
void reclaim_and_purge_vmap_areas(void);
void drain_vmap_area_work(struct work_struct *work);
unsigned long vmap_node_shrink_count(void);
unsigned long vmap_node_shrink_scan(void);
void delayed_vfree_work(struct work_struct *work);
void vmalloc_init_deferred_free(void);
__END_DECLS

// Interrupt context: hard or soft interrupt handling, NMI, or bottom halves disabled.
static inline bool vmalloc_in_interrupt(void) { return (unsigned int)preempt_count() & 0xffff00; }
static inline bool vmalloc_in_nmi(void) { return (unsigned int)preempt_count() & 0x00f00000; }

static inline unsigned long va_size(const struct vmap_area *va) { return va->va_end - va->va_start; }
