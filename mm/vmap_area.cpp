// The vmap area allocator: ranges of kernel virtual address space.
//
// Free space is one address-ordered red-black tree over the whole address space, each node
// carrying the largest free size in its subtree, so that the lowest fitting block of any
// window is found in logarithmic time. Used areas live in the busy trees of the vmap nodes,
// chosen by address in 64 KiB zones, so that lookups from different processors take
// different locks.
//
// Freed ranges are not reusable at once: they are unmapped, parked on their node's lazy
// tree and returned to free space only after one kernel TLB flush has covered all parked
// ranges (the purge). With several nodes, purged areas of up to 256 pages are kept in
// per-node pools of equal-sized areas and handed out again without the free-tree lock.
#define pr_fmt(fmt) "vmalloc: " fmt

#include "vmalloc_internal.h"

#include <orvex/atomic.h>
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/memblock.h>
#include <orvex/notifier.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/rbtree_augmented.h>
#include <orvex/slab.h>
#include <asm/tlbflush.h>

extern "C" {

struct kmem_cache *vmap_area_cachep;

DEFINE_SPINLOCK(free_vmap_area_lock);
struct rb_root free_vmap_area_root = RB_ROOT;
struct list_head free_vmap_area_list = LIST_HEAD_INIT(free_vmap_area_list);

// The built-in node serves until vmalloc_init has room for one node per processor.
static struct vmap_node single;
struct vmap_node *vmap_nodes = &single;
unsigned int nr_vmap_nodes = 1;
unsigned int vmap_zone_size = 1;

bool vmap_initialized;
struct vm_struct *vmlist;

atomic_long_t vmap_lazy_nr;
DEFINE_MUTEX(vmap_purge_lock);
static DECLARE_BITMAP(purge_nodes, NR_CPUS);
static BLOCKING_NOTIFIER_HEAD(vmap_notify_list);
static DECLARE_WORK(drain_vmap_work, drain_vmap_area_work);

unsigned long vmap_last_flush_start;
unsigned long vmap_last_flush_end;
unsigned long vmap_nr_flushes;

// A spare area for the split of a free area, taken under the free-tree lock.
static DEFINE_PER_CPU(struct vmap_area *, ne_fit_preload_node);

// ---------------------------------------------------------------------------------------
// Nodes

static unsigned int addr_to_node_id(unsigned long addr)
{
	return (unsigned int)((addr / vmap_zone_size) % nr_vmap_nodes);
}

struct vmap_node *addr_to_node(unsigned long addr)
{
	return &vmap_nodes[addr_to_node_id(addr)];
}

static unsigned long encode_vn_id(unsigned int node_id)
{
	if (node_id < nr_vmap_nodes)
		return (unsigned long)(node_id + 1) << 8;
	WARN_ONCE(1, "Encode wrong node id (%u)\n", node_id);
	return 0;
}

static unsigned int decode_vn_id(unsigned long val)
{
	unsigned int node_id = (unsigned int)(val >> 8) - 1;
	if (node_id < nr_vmap_nodes)
		return node_id;
	WARN_ONCE(node_id != UINT_MAX, "Decode wrong node id (%d)\n", (int)node_id);
	return nr_vmap_nodes;
}

static bool is_vn_id_valid(unsigned int node_id) { return node_id < nr_vmap_nodes; }

unsigned long lazy_max_pages(void)
{
	return (unsigned long)fls(num_online_cpus()) * (32UL * 1024 * 1024 / PAGE_SIZE);
}

// ---------------------------------------------------------------------------------------
// Trees

static unsigned long va_size_cb(struct vmap_area *va) { return va_size(va); }

RB_DECLARE_CALLBACKS_MAX(static, free_vmap_area_rb_augment_cb, struct vmap_area, rb_node,
			 unsigned long, subtree_max_size, va_size_cb)

static unsigned long get_subtree_max_size(struct rb_node *node)
{
	if (!node)
		return 0;
	return rb_entry(node, struct vmap_area, rb_node)->subtree_max_size;
}

static struct vmap_area *__find_vmap_area(unsigned long addr, struct rb_root *root)
{
	struct rb_node *n = root->rb_node;

	while (n) {
		struct vmap_area *va = rb_entry(n, struct vmap_area, rb_node);
		if (addr < va->va_start)
			n = n->rb_left;
		else if (addr >= va->va_end)
			n = n->rb_right;
		else
			return va;
	}
	return nullptr;
}

// The link where va belongs, starting at from (or the root). An overlap with an existing
// area is a bug of the caller: warned, and no link is returned.
static struct rb_node **find_va_links(struct vmap_area *va, struct rb_root *root,
				      struct rb_node *from, struct rb_node **parent)
{
	struct rb_node **link;

	if (root) {
		link = &root->rb_node;
		if (unlikely(!*link)) {
			*parent = nullptr;
			return link;
		}
	} else {
		link = &from;
	}

	do {
		struct vmap_area *tmp = rb_entry(*link, struct vmap_area, rb_node);
		if (va->va_end <= tmp->va_start) {
			link = &(*link)->rb_left;
		} else if (va->va_start >= tmp->va_end) {
			link = &(*link)->rb_right;
		} else {
			WARN(1, "vmalloc bug: 0x%lx-0x%lx overlaps with 0x%lx-0x%lx\n", va->va_start,
			     va->va_end, tmp->va_start, tmp->va_end);
			return nullptr;
		}
		*parent = &tmp->rb_node;
	} while (*link);
	return link;
}

// The list entry before which va is to be linked.
static struct list_head *get_va_next_sibling(struct rb_node *parent, struct rb_node **link)
{
	if (unlikely(!parent))
		return nullptr; // the tree was empty: link at the head
	struct list_head *list = &rb_entry(parent, struct vmap_area, rb_node)->list;
	return (&parent->rb_right == link) ? list->next : list;
}

static void __link_va(struct vmap_area *va, struct rb_root *root, struct rb_node *parent,
		      struct rb_node **link, struct list_head *head, bool augment)
{
	struct list_head *next = get_va_next_sibling(parent, link);
	if (!next)
		next = head;

	rb_link_node(&va->rb_node, parent, link);
	if (augment) {
		// Zero first, then the propagation from the new node sets it.
		va->subtree_max_size = 0;
		__rb_insert_augmented(&va->rb_node, root, free_vmap_area_rb_augment_cb.rotate);
	} else {
		rb_insert_color(&va->rb_node, root);
	}
	list_add_tail(&va->list, next);
}

static void __unlink_va(struct vmap_area *va, struct rb_root *root, bool augment)
{
	if (WARN_ON(RB_EMPTY_NODE(&va->rb_node)))
		return;
	if (augment)
		rb_erase_augmented(&va->rb_node, root, &free_vmap_area_rb_augment_cb);
	else
		rb_erase(&va->rb_node, root);
	list_del_init(&va->list);
	RB_CLEAR_NODE(&va->rb_node);
}

static void unlink_va(struct vmap_area *va, struct rb_root *root) { __unlink_va(va, root, false); }
static void unlink_va_augment(struct vmap_area *va, struct rb_root *root)
{
	__unlink_va(va, root, true);
}

void insert_vmap_area(struct vmap_area *va, struct rb_root *root, struct list_head *head)
{
	struct rb_node *parent;
	struct rb_node **link = find_va_links(va, root, nullptr, &parent);
	if (link)
		__link_va(va, root, parent, link, head, false);
}

void insert_vmap_area_augment(struct vmap_area *va, struct rb_node *from, struct rb_root *root,
			      struct list_head *head)
{
	struct rb_node *parent;
	struct rb_node **link = from ? find_va_links(va, nullptr, from, &parent)
				     : find_va_links(va, root, nullptr, &parent);
	if (link) {
		__link_va(va, root, parent, link, head, true);
		free_vmap_area_rb_augment_cb_propagate(&va->rb_node, nullptr);
	}
}

// Returns va to a tree, merged with its neighbours where they touch; the result is the
// area that now holds the range, or empty on an overlap (nothing changed then).
static struct vmap_area *__merge_or_add_vmap_area(struct vmap_area *va, struct rb_root *root,
						  struct list_head *head, bool augment)
{
	struct rb_node *parent;
	struct rb_node **link = find_va_links(va, root, nullptr, &parent);
	if (!link)
		return nullptr;

	struct list_head *next = get_va_next_sibling(parent, link);
	if (unlikely(!next))
		goto insert;

	{
		bool merged = false;
		// The following area starts where va ends: it grows down over va.
		if (next != head) {
			struct vmap_area *sibling = list_entry(next, struct vmap_area, list);
			if (sibling->va_start == va->va_end) {
				sibling->va_start = va->va_start;
				kmem_cache_free(vmap_area_cachep, va);
				va = sibling;
				merged = true;
			}
		}
		// The preceding area ends where va starts: it grows up over va.
		if (next->prev != head) {
			struct vmap_area *sibling = list_entry(next->prev, struct vmap_area, list);
			if (sibling->va_end == va->va_start) {
				if (merged)
					__unlink_va(va, root, augment);
				sibling->va_end = va->va_end;
				kmem_cache_free(vmap_area_cachep, va);
				va = sibling;
				merged = true;
			}
		}
		if (merged)
			return va;
	}
insert:
	__link_va(va, root, parent, link, head, augment);
	return va;
}

static struct vmap_area *merge_or_add_vmap_area(struct vmap_area *va, struct rb_root *root,
						struct list_head *head)
{
	return __merge_or_add_vmap_area(va, root, head, false);
}

struct vmap_area *merge_or_add_vmap_area_augment(struct vmap_area *va, struct rb_root *root,
						 struct list_head *head)
{
	va = __merge_or_add_vmap_area(va, root, head, true);
	if (va)
		free_vmap_area_rb_augment_cb_propagate(&va->rb_node, nullptr);
	return va;
}

// ---------------------------------------------------------------------------------------
// The lowest-fit search

static bool is_within_this_va(struct vmap_area *va, unsigned long size, unsigned long align,
			      unsigned long vstart)
{
	unsigned long nva_start_addr;

	if (va->va_start > vstart)
		nva_start_addr = ALIGN(va->va_start, align);
	else
		nva_start_addr = ALIGN(vstart, align);

	// Wrapping of the aligned start or of its end: no fit.
	if (nva_start_addr + size < nva_start_addr || nva_start_addr < vstart)
		return false;
	return nva_start_addr + size <= va->va_end;
}

static struct vmap_area *find_vmap_lowest_match(struct rb_root *root, unsigned long size,
						unsigned long align, unsigned long vstart,
						bool adjust_search_size)
{
	unsigned long length = adjust_search_size ? size + align - 1 : size;
	struct rb_node *node = root->rb_node;

	while (node) {
		struct vmap_area *va = rb_entry(node, struct vmap_area, rb_node);

		if (get_subtree_max_size(node->rb_left) >= length && vstart < va->va_start) {
			node = node->rb_left;
			continue;
		}
		if (is_within_this_va(va, size, align, vstart))
			return va;
		if (get_subtree_max_size(node->rb_right) >= length) {
			node = node->rb_right;
			continue;
		}
		// Climb: the left parts already searched are not entered again.
		while ((node = rb_parent(node))) {
			va = rb_entry(node, struct vmap_area, rb_node);
			if (is_within_this_va(va, size, align, vstart))
				return va;
			if (get_subtree_max_size(node->rb_right) >= length &&
			    vstart <= va->va_start) {
				vstart = va->va_start + 1;
				node = node->rb_right;
				break;
			}
		}
	}
	return nullptr;
}

static enum fit_type classify_va_fit_type(struct vmap_area *va, unsigned long nva_start_addr,
					  unsigned long size)
{
	if (nva_start_addr < va->va_start || nva_start_addr + size > va->va_end)
		return NOTHING_FIT;
	if (va->va_start == nva_start_addr)
		return va->va_end == nva_start_addr + size ? FL_FIT_TYPE : LE_FIT_TYPE;
	if (va->va_end == nva_start_addr + size)
		return RE_FIT_TYPE;
	return NE_FIT_TYPE;
}

int va_clip(struct rb_root *root, struct list_head *head, struct vmap_area *va,
	    unsigned long nva_start_addr, unsigned long size)
{
	struct vmap_area *lva = nullptr;
	enum fit_type type = classify_va_fit_type(va, nva_start_addr, size);

	switch (type) {
	case FL_FIT_TYPE:
		unlink_va_augment(va, root);
		kmem_cache_free(vmap_area_cachep, va);
		return 0;
	case LE_FIT_TYPE:
		va->va_start += size;
		break;
	case RE_FIT_TYPE:
		va->va_end = nva_start_addr;
		break;
	case NE_FIT_TYPE: {
		unsigned int cpu = (unsigned int)smp_processor_id();
		lva = per_cpu(ne_fit_preload_node, cpu);
		per_cpu(ne_fit_preload_node, cpu) = nullptr;
		if (!lva) {
			lva = (struct vmap_area *)kmem_cache_alloc(vmap_area_cachep,
								   GFP_NOWAIT | __GFP_NOWARN);
			if (!lva)
				return -ENOMEM;
		}
		lva->va_start = va->va_start;
		lva->va_end = nva_start_addr;
		va->va_start = nva_start_addr + size;
		break;
	}
	default:
		return -EINVAL;
	}

	free_vmap_area_rb_augment_cb_propagate(&va->rb_node, nullptr);
	if (lva)
		insert_vmap_area_augment(lva, &va->rb_node, root, head);
	return 0;
}

static unsigned long va_alloc(struct vmap_area *va, struct rb_root *root, struct list_head *head,
			      unsigned long size, unsigned long align, unsigned long vstart,
			      unsigned long vend)
{
	unsigned long nva_start_addr =
		va->va_start > vstart ? ALIGN(va->va_start, align) : ALIGN(vstart, align);

	if (nva_start_addr + size > vend)
		return vend;
	if (WARN_ON_ONCE(va_clip(root, head, va, nva_start_addr, size)))
		return vend;
	return nva_start_addr;
}

// The start of a fitting block of [vstart, vend], or vend when there is none.
static unsigned long __alloc_vmap_area(struct rb_root *root, struct list_head *head,
				       unsigned long size, unsigned long align,
				       unsigned long vstart, unsigned long vend)
{
	bool adjust_search_size = true;
	// An exact window needs no room for alignment slack.
	if (align <= PAGE_SIZE || (align > PAGE_SIZE && (vend - vstart) == size))
		adjust_search_size = false;

	struct vmap_area *va = find_vmap_lowest_match(root, size, align, vstart, adjust_search_size);
	if (unlikely(!va))
		return vend;
	return va_alloc(va, root, head, size, align, vstart, vend);
}

__no_lock_analysis static void preload_this_cpu_lock(spinlock_t *lock, gfp_t gfp_mask, int node)
{
	struct vmap_area *va = nullptr;

	// The spare is allocated without the lock; another task may have filled the slot
	// meanwhile, and then the spare goes back.
	if (!per_cpu(ne_fit_preload_node, smp_processor_id()))
		va = (struct vmap_area *)kmem_cache_alloc_node(vmap_area_cachep, gfp_mask, node);

	spin_lock(lock);
	struct vmap_area *expected = nullptr;
	if (va && !__atomic_compare_exchange_n(&per_cpu(ne_fit_preload_node, smp_processor_id()),
					       &expected, va, false, __ATOMIC_RELAXED,
					       __ATOMIC_RELAXED))
		kmem_cache_free(vmap_area_cachep, va);
}

// ---------------------------------------------------------------------------------------
// Node pools

static struct vmap_pool *size_to_va_pool(struct vmap_node *vn, unsigned long size)
{
	unsigned long idx = (size - 1) / PAGE_SIZE;
	if (idx < MAX_VA_SIZE_PAGES)
		return &vn->pool[idx];
	return nullptr;
}

static bool node_pool_add_va(struct vmap_node *n, struct vmap_area *va)
{
	struct vmap_pool *vp = size_to_va_pool(n, va_size(va));
	if (!vp)
		return false;
	spin_guard guard(&n->pool_lock);
	list_add(&va->list, &vp->head);
	WRITE_ONCE(vp->len, vp->len + 1);
	return true;
}

static struct vmap_area *node_pool_del_va(struct vmap_node *vn, unsigned long size,
					  unsigned long align, unsigned long vstart,
					  unsigned long vend)
{
	struct vmap_pool *vp = size_to_va_pool(vn, size);
	if (!vp || list_empty(&vp->head))
		return nullptr;

	spin_guard guard(&vn->pool_lock);
	if (list_empty(&vp->head))
		return nullptr;
	struct vmap_area *va = list_first_entry(&vp->head, struct vmap_area, list);
	if (!IS_ALIGNED(va->va_start, align)) {
		// Not usable for this request: keep it for another at the tail.
		list_move_tail(&va->list, &vp->head);
		return nullptr;
	}
	if (WARN_ON_ONCE(va_size(va) != size || va->va_start < vstart || va->va_end > vend))
		return nullptr;
	list_del_init(&va->list);
	WRITE_ONCE(vp->len, vp->len - 1);
	return va;
}

static struct vmap_area *node_alloc(unsigned long size, unsigned long align, unsigned long vstart,
				    unsigned long vend, unsigned long *addr, unsigned long *vn_id)
{
	*vn_id = 0;
	*addr = vend;

	// Pools serve only the whole vmalloc range.
	if (vstart != vmalloc_start() || vend != vmalloc_end() || nr_vmap_nodes == 1)
		return nullptr;

	unsigned int node = (unsigned int)smp_processor_id() % nr_vmap_nodes;
	struct vmap_area *va = node_pool_del_va(&vmap_nodes[node], size, align, vstart, vend);
	*vn_id = encode_vn_id(node);
	if (va)
		*addr = va->va_start;
	return va;
}

// ---------------------------------------------------------------------------------------
// Allocation and free

__no_lock_analysis struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
				  unsigned long vend, int node, gfp_t gfp_mask,
				  unsigned long va_flags, struct vm_struct *vm)
{
	unsigned long freed, addr, vn_id;
	bool purged = false;

	if (unlikely(!size || (size & ~PAGE_MASK) || !align || (align & (align - 1))))
		return (struct vmap_area *)ERR_PTR(-EINVAL);
	if (unlikely(!vmap_initialized))
		return (struct vmap_area *)ERR_PTR(-EBUSY);

	gfp_mask &= GFP_VMALLOC_RECLAIM_MASK;

	struct vmap_area *va = node_alloc(size, align, vstart, vend, &addr, &vn_id);
	if (!va) {
		va = (struct vmap_area *)kmem_cache_alloc_node(vmap_area_cachep, gfp_mask, node);
		if (unlikely(!va))
			return (struct vmap_area *)ERR_PTR(-ENOMEM);
	}

retry:
	if (addr == vend) {
		preload_this_cpu_lock(&free_vmap_area_lock, gfp_mask, node);
		addr = __alloc_vmap_area(&free_vmap_area_root, &free_vmap_area_list, size, align,
					 vstart, vend);
		spin_unlock(&free_vmap_area_lock);
	}

	if (unlikely(addr == vend))
		goto overflow;

	va->va_start = addr;
	va->va_end = addr + size;
	va->vm = nullptr;
	va->flags = va_flags | vn_id;
	RB_CLEAR_NODE(&va->rb_node);
	INIT_LIST_HEAD(&va->list);

	if (vm) {
		vm->addr = (void *)va->va_start;
		vm->size = va_size(va);
		va->vm = vm;
	}

	{
		struct vmap_node *vn = addr_to_node(va->va_start);
		spin_guard guard(&vn->busy.lock);
		insert_vmap_area(va, &vn->busy.root, &vn->busy.head);
	}

	BUG_ON(!IS_ALIGNED(va->va_start, align));
	BUG_ON(va->va_start < vstart);
	BUG_ON(va->va_end > vend);
	return va;

overflow:
	if (!purged) {
		reclaim_and_purge_vmap_areas();
		purged = true;
		goto retry;
	}

	freed = 0;
	blocking_notifier_call_chain(&vmap_notify_list, 0, &freed);
	if (freed > 0) {
		purged = false;
		goto retry;
	}

	if (!(gfp_mask & __GFP_NOWARN) && printk_ratelimit())
		pr_warn("vmalloc_node_range for size %lu failed: Address range restricted to %#lx - %#lx\n",
			size, vstart, vend);

	kmem_cache_free(vmap_area_cachep, va);
	return (struct vmap_area *)ERR_PTR(-EBUSY);
}

void free_vmap_area(struct vmap_area *va)
{
	struct vmap_node *vn = addr_to_node(va->va_start);

	{
		spin_guard guard(&vn->busy.lock);
		unlink_va(va, &vn->busy.root);
	}
	spin_guard guard(&free_vmap_area_lock);
	merge_or_add_vmap_area_augment(va, &free_vmap_area_root, &free_vmap_area_list);
}

struct vmap_area *find_vmap_area(unsigned long addr)
{
	if (!vmap_initialized)
		return nullptr;

	// An area that spans zones may be found from a zone of another node: visit them all.
	unsigned int i = addr_to_node_id(addr);
	unsigned int j = i;
	do {
		struct vmap_node *vn = &vmap_nodes[i];
		struct vmap_area *va;
		{
			spin_guard guard(&vn->busy.lock);
			va = __find_vmap_area(addr, &vn->busy.root);
		}
		if (va)
			return va;
	} while ((i = (i + 1) % nr_vmap_nodes) != j);
	return nullptr;
}

struct vmap_area *find_unlink_vmap_area(unsigned long addr)
{
	if (!vmap_initialized)
		return nullptr;

	unsigned int i = addr_to_node_id(addr);
	unsigned int j = i;
	do {
		struct vmap_node *vn = &vmap_nodes[i];
		spin_guard guard(&vn->busy.lock);
		struct vmap_area *va = __find_vmap_area(addr, &vn->busy.root);
		if (va) {
			unlink_va(va, &vn->busy.root);
			return va;
		}
	} while ((i = (i + 1) % nr_vmap_nodes) != j);
	return nullptr;
}

static struct vmap_area *__find_vmap_area_exceed_addr(unsigned long addr, struct rb_root *root)
{
	struct vmap_area *va = nullptr;
	struct rb_node *n = root->rb_node;

	while (n) {
		struct vmap_area *tmp = rb_entry(n, struct vmap_area, rb_node);
		if (tmp->va_end > addr) {
			va = tmp;
			if (tmp->va_start <= addr)
				break;
			n = n->rb_left;
		} else {
			n = n->rb_right;
		}
	}
	return va;
}

__no_lock_analysis struct vmap_node *find_vmap_area_exceed_addr_lock(unsigned long addr, struct vmap_area **va)
{
	unsigned long va_start_lowest;
	struct vmap_node *vn;

repeat:
	va_start_lowest = 0;
	for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
		vn = &vmap_nodes[i];
		spin_guard guard(&vn->busy.lock);
		*va = __find_vmap_area_exceed_addr(addr, &vn->busy.root);
		if (*va && (!va_start_lowest || (*va)->va_start < va_start_lowest))
			va_start_lowest = (*va)->va_start;
	}

	if (!va_start_lowest) {
		*va = nullptr;
		return nullptr;
	}

	vn = addr_to_node(va_start_lowest);
	spin_lock(&vn->busy.lock);
	*va = __find_vmap_area(va_start_lowest, &vn->busy.root);
	if (*va)
		return vn;
	spin_unlock(&vn->busy.lock);
	goto repeat;
}

// ---------------------------------------------------------------------------------------
// Lazy free and purge

void reclaim_list_global(struct list_head *head)
{
	if (list_empty(head))
		return;

	spin_guard guard(&free_vmap_area_lock);
	struct vmap_area *va, *n;
	list_for_each_entry_safe(va, n, head, list)
		merge_or_add_vmap_area_augment(va, &free_vmap_area_root, &free_vmap_area_list);
}

void decay_va_pool_node(struct vmap_node *vn, bool full_decay)
{
	LIST_HEAD(decay_list);
	struct rb_root decay_root = RB_ROOT;

	for (int i = 0; i < MAX_VA_SIZE_PAGES; i++) {
		LIST_HEAD(tmp_list);

		if (list_empty(&vn->pool[i].head))
			continue;

		// Detach the pool so that node_alloc never sees the list being worked on.
		{
			spin_guard guard(&vn->pool_lock);
			list_replace_init(&vn->pool[i].head, &tmp_list);
		}

		unsigned long pool_len = READ_ONCE(vn->pool[i].len);
		if (full_decay)
			WRITE_ONCE(vn->pool[i].len, 0);

		// A quarter of the pool goes; a pool of fewer than four goes entirely.
		unsigned long n_decay = pool_len >> 2;

		struct vmap_area *va, *nva;
		list_for_each_entry_safe(va, nva, &tmp_list, list) {
			list_del_init(&va->list);
			merge_or_add_vmap_area(va, &decay_root, &decay_list);

			if (!full_decay) {
				WRITE_ONCE(vn->pool[i].len, --pool_len);
				if (!--n_decay)
					break;
			}
		}

		if (!full_decay && !list_empty(&tmp_list)) {
			spin_guard guard(&vn->pool_lock);
			list_replace_init(&tmp_list, &vn->pool[i].head);
		}
	}
	reclaim_list_global(&decay_list);
}

void purge_vmap_node(struct work_struct *work)
{
	struct vmap_node *vn = container_of(work, struct vmap_node, purge_work);
	unsigned long nr_purged_pages = 0;
	LIST_HEAD(local_list);

	vn->nr_purged = 0;
	struct vmap_area *va, *n_va;
	list_for_each_entry_safe(va, n_va, &vn->purge_list, list) {
		unsigned long nr = va_size(va) >> PAGE_SHIFT;
		unsigned int vn_id = decode_vn_id(va->flags);

		list_del_init(&va->list);
		nr_purged_pages += nr;
		vn->nr_purged++;

		if (is_vn_id_valid(vn_id) && !vn->skip_populate)
			if (node_pool_add_va(vn, va))
				continue;
		list_add(&va->list, &local_list);
	}

	atomic_long_sub((long)nr_purged_pages, &vmap_lazy_nr);
	reclaim_list_global(&local_list);
}

bool __purge_vmap_area_lazy(unsigned long start, unsigned long end, bool full_pool_decay)
{
	unsigned long nr_purged_areas = 0;
	unsigned int nr_purge_nodes = 0;

	lockdep_assert_held(&vmap_purge_lock);
	bitmap_zero(purge_nodes, NR_CPUS);

	for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
		struct vmap_node *vn = &vmap_nodes[i];

		INIT_LIST_HEAD(&vn->purge_list);
		vn->skip_populate = full_pool_decay;
		decay_va_pool_node(vn, full_pool_decay);

		if (RB_EMPTY_ROOT(&vn->lazy.root))
			continue;

		{
			spin_guard guard(&vn->lazy.lock);
			WRITE_ONCE(vn->lazy.root.rb_node, nullptr);
			list_replace_init(&vn->lazy.head, &vn->purge_list);
		}

		start = min(start, list_first_entry(&vn->purge_list, struct vmap_area, list)->va_start);
		end = max(end, list_last_entry(&vn->purge_list, struct vmap_area, list)->va_end);
		__set_bit(i, purge_nodes);
		nr_purge_nodes++;
	}

	if (!nr_purge_nodes)
		return false;

	// One flush for the union of everything parked on all nodes.
	flush_tlb_kernel_range(start, end);
	vmap_last_flush_start = start;
	vmap_last_flush_end = end;
	vmap_nr_flushes++;

	// One extra worker per full threshold of backlog, at most one per marked node.
	unsigned long nr_purge_helpers =
		clamp((unsigned long)atomic_long_read(&vmap_lazy_nr) / lazy_max_pages(), 1UL,
		      (unsigned long)nr_purge_nodes) - 1;

	for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
		if (!test_bit(i, purge_nodes))
			continue;
		struct vmap_node *vn = &vmap_nodes[i];
		if (nr_purge_helpers > 0) {
			INIT_WORK(&vn->purge_work, purge_vmap_node);
			queue_work_on(cpu_online(i) ? (int)i : WORK_CPU_UNBOUND, system_wq,
				      &vn->purge_work);
			nr_purge_helpers--;
		} else {
			// Done inline.
			INIT_WORK(&vn->purge_work, nullptr);
			purge_vmap_node(&vn->purge_work);
			nr_purged_areas += vn->nr_purged;
		}
	}
	// The helpers' nodes are complete once their work has run.
	for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
		struct vmap_node *vn = &vmap_nodes[i];
		if (!test_bit(i, purge_nodes) || !vn->purge_work.func)
			continue;
		flush_work(&vn->purge_work);
		nr_purged_areas += vn->nr_purged;
	}
	return nr_purged_areas > 0;
}

void reclaim_and_purge_vmap_areas(void)
{
	mutex_lock(&vmap_purge_lock);
	// No vmap blocks exist (vm_map_ram is not built): only the lazy lists are purged.
	__purge_vmap_area_lazy(ULONG_MAX, 0, true);
	mutex_unlock(&vmap_purge_lock);
}

void drain_vmap_area_work(struct work_struct *)
{
	mutex_lock(&vmap_purge_lock);
	__purge_vmap_area_lazy(ULONG_MAX, 0, false);
	mutex_unlock(&vmap_purge_lock);
}

void free_vmap_area_noflush(struct vmap_area *va)
{
	unsigned long nr_lazy_max = lazy_max_pages();
	unsigned long va_start = va->va_start;
	unsigned int vn_id = decode_vn_id(va->flags);

	if (WARN_ON_ONCE(!list_empty(&va->list)))
		return;

	unsigned long nr_lazy = (unsigned long)atomic_long_add_return(
		(long)(va_size(va) >> PAGE_SHIFT), &vmap_lazy_nr);

	struct vmap_node *vn = is_vn_id_valid(vn_id) ? &vmap_nodes[vn_id] : addr_to_node(va_start);
	{
		spin_guard guard(&vn->lazy.lock);
		insert_vmap_area(va, &vn->lazy.root, &vn->lazy.head);
	}

	if (unlikely(nr_lazy > nr_lazy_max))
		queue_work(system_wq, &drain_vmap_work);
}

void _vm_unmap_aliases(unsigned long start, unsigned long end, int flush)
{
	if (unlikely(!vmap_initialized))
		return;

	mutex_lock(&vmap_purge_lock);
	// No vmap blocks exist, so no block has dirty ranges to add.
	if (!__purge_vmap_area_lazy(start, end, false) && flush)
		flush_tlb_kernel_range(start, end);
	mutex_unlock(&vmap_purge_lock);
}

void vm_unmap_aliases(void)
{
	_vm_unmap_aliases(ULONG_MAX, 0, 0);
}

int register_vmap_purge_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&vmap_notify_list, nb);
}

int unregister_vmap_purge_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&vmap_notify_list, nb);
}

// The "vmap-node" shrinker's callbacks: the pooled areas count as reclaimable, and a scan
// decays every pool fully.
unsigned long vmap_node_shrink_count(void)
{
	unsigned long count = 0;
	for (unsigned int i = 0; i < nr_vmap_nodes; i++)
		for (int j = 0; j < MAX_VA_SIZE_PAGES; j++)
			count += READ_ONCE(vmap_nodes[i].pool[j].len);
	return count ? count : (unsigned long)-2;
}

unsigned long vmap_node_shrink_scan(void)
{
	for (unsigned int i = 0; i < nr_vmap_nodes; i++)
		decay_va_pool_node(&vmap_nodes[i], true);
	return (unsigned long)-1;
}

// ---------------------------------------------------------------------------------------
// Start-up

void vm_area_add_early(struct vm_struct *vm)
{
	BUG_ON(vmap_initialized);
	struct vm_struct **p;
	for (p = &vmlist; *p; p = &(*p)->next) {
		struct vm_struct *tmp = *p;
		if (tmp->addr >= vm->addr) {
			BUG_ON((char *)tmp->addr < (char *)vm->addr + vm->size);
			break;
		}
		BUG_ON((char *)tmp->addr + tmp->size > vm->addr);
	}
	vm->next = *p;
	*p = vm;
}

void vm_area_register_early(struct vm_struct *vm, size_t align)
{
	BUG_ON(vmap_initialized);
	unsigned long addr = ALIGN(vmalloc_start(), align);
	struct vm_struct *cur, **p;

	for (p = &vmlist; (cur = *p) != nullptr; p = &cur->next) {
		if ((unsigned long)cur->addr - addr >= vm->size)
			break;
		addr = ALIGN((unsigned long)cur->addr + cur->size, align);
	}
	BUG_ON(addr > vmalloc_end() - vm->size);
	vm->addr = (void *)addr;
	vm->next = *p;
	*p = vm;
}

static void vmap_init_free_space(void)
{
	unsigned long vmap_start = 1;
	const unsigned long vmap_end = ULONG_MAX;

	// Free space covers the whole address space but address 0, the last byte and the
	// early areas.
	for (struct vm_struct *busy = vmlist; busy; busy = busy->next) {
		if ((unsigned long)busy->addr > vmap_start) {
			struct vmap_area *free =
				(struct vmap_area *)kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT);
			if (!WARN_ON_ONCE(!free)) {
				free->va_start = vmap_start;
				free->va_end = (unsigned long)busy->addr;
				insert_vmap_area_augment(free, nullptr, &free_vmap_area_root,
							 &free_vmap_area_list);
			}
		}
		vmap_start = (unsigned long)busy->addr + busy->size;
	}

	if (vmap_end - vmap_start > 0) {
		struct vmap_area *free =
			(struct vmap_area *)kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT);
		if (!WARN_ON_ONCE(!free)) {
			free->va_start = vmap_start;
			free->va_end = vmap_end;
			insert_vmap_area_augment(free, nullptr, &free_vmap_area_root,
						 &free_vmap_area_list);
		}
	}
}

static void vmap_init_nodes(void)
{
	unsigned int n = clamp(num_possible_cpus(), 1U, 128U);

	if (n > 1) {
		struct vmap_node *vn = (struct vmap_node *)kmalloc_array(
			n, sizeof(*vn), GFP_NOWAIT | __GFP_NOWARN);
		if (vn) {
			vmap_zone_size = 16 * PAGE_SIZE;
			nr_vmap_nodes = n;
			vmap_nodes = vn;
		} else {
			pr_err("Failed to allocate an array. Disable a node layer\n");
		}
	}

	for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
		struct vmap_node *vn = &vmap_nodes[i];
		vn->busy.root = RB_ROOT;
		INIT_LIST_HEAD(&vn->busy.head);
		spin_lock_init(&vn->busy.lock);
		vn->lazy.root = RB_ROOT;
		INIT_LIST_HEAD(&vn->lazy.head);
		spin_lock_init(&vn->lazy.lock);
		for (int j = 0; j < MAX_VA_SIZE_PAGES; j++) {
			INIT_LIST_HEAD(&vn->pool[j].head);
			WRITE_ONCE(vn->pool[j].len, 0);
		}
		spin_lock_init(&vn->pool_lock);
		INIT_LIST_HEAD(&vn->purge_list);
		INIT_WORK(&vn->purge_work, nullptr);
		vn->skip_populate = false;
		vn->nr_purged = 0;
	}
}

void vmalloc_init(void)
{
	vmap_area_cachep = kmem_cache_create("vmap_area", sizeof(struct vmap_area), 8, SLAB_PANIC,
					     nullptr);

	// No vmap blocks are built (vm_map_ram): only the deferred-free records need set-up.
	vmalloc_init_deferred_free();
	vmap_init_nodes();

	for (struct vm_struct *tmp = vmlist; tmp; tmp = tmp->next) {
		struct vmap_area *va =
			(struct vmap_area *)kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT);
		if (WARN_ON_ONCE(!va))
			continue;
		va->va_start = (unsigned long)tmp->addr;
		va->va_end = va->va_start + tmp->size;
		va->vm = tmp;
		struct vmap_node *vn = addr_to_node(va->va_start);
		insert_vmap_area(va, &vn->busy.root, &vn->busy.head);
	}

	vmap_init_free_space();
	vmap_initialized = true;
	// The "vmap-node" shrinker is registered once reclaim and its shrinker list exist;
	// until then pools decay only through purges.
}

} // extern "C"
