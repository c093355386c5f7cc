// The resource trees: who owns which range of the physical address space (iomem_resource)
// and of the I/O-port space (ioport_resource). Children lie inside their parent, do not
// overlap and are kept in ascending order on the sibling list. One reader-writer lock guards
// both trees; queries copy what they found and call back after dropping it.
#define pr_fmt(fmt) "resource: " fmt

#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/ioport.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>
#include <orvex/memblock.h>
#include <orvex/mm.h>
#include <orvex/printk.h>
#include <orvex/rwlock.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <asm/processor.h>
#include <asm/stacktrace.h>
#include "mm/slab.h"

extern "C" {

struct resource ioport_resource = {
	0, 0xffff, "PCI IO", IORES_TYPE_IO, IORES_DESC_NONE, nullptr, nullptr, nullptr,
};
struct resource iomem_resource = {
	0, ~0ULL, "PCI mem", IORES_TYPE_MEM, IORES_DESC_NONE, nullptr, nullptr, nullptr,
};
DEFINE_RWLOCK(resource_lock);
int strict_iomem_checks;

} // extern "C"

namespace {

// Muxed regions wait for a release: every release of a muxed region advances this count,
// and a waiter polls it with the lock dropped until it moves.
constinit atomic_t muxed_resource_wait = ATOMIC_INIT(0);

struct resource *alloc_resource(gfp_t flags) { return (struct resource *)kzalloc(sizeof(struct resource), flags); }

// Records made from boot memory before the allocator existed, and records of the image or
// of a stack, stay allocated for good: only slab objects in the direct map are given back.
void free_resource(struct resource *res)
{
	unsigned long a = (unsigned long)res;
	if (!res || a < page_offset_base || a >= page_offset_base + (max_pfn << PAGE_SHIFT))
		return;
	if (folio_test_slab(virt_to_folio(res)))
		kfree(res);
}

// The next resource in pre-order; with skip_children the subtree of p is passed over.
struct resource *next_resource(struct resource *p, bool skip_children)
{
	if (!skip_children && p->child)
		return p->child;
	while (!p->sibling && p->parent)
		p = p->parent;
	return p->sibling;
}

// Pre-order within the subtree of root (root itself excluded).
struct resource *next_resource_under(struct resource *root, struct resource *p, bool skip_children)
{
	if (!skip_children && p->child)
		return p->child;
	while (!p->sibling && p->parent && p->parent != root)
		p = p->parent;
	return p->sibling;
}

struct resource *__request_resource(struct resource *root, struct resource *new_)
{
	u64 start = new_->start, end = new_->end;
	if (end < start || start < root->start || end > root->end)
		return root;
	struct resource **p = &root->child;
	for (;;) {
		struct resource *tmp = *p;
		if (!tmp || tmp->start > end) {
			new_->sibling = tmp;
			*p = new_;
			new_->parent = root;
			return nullptr;
		}
		p = &tmp->sibling;
		if (tmp->end < start)
			continue;
		return tmp;
	}
}

int __release_resource(struct resource *old, bool release_child)
{
	if (!old->parent)
		return -EINVAL;
	struct resource **p = &old->parent->child;
	for (struct resource *tmp; (tmp = *p); p = &tmp->sibling) {
		if (tmp != old)
			continue;
		if (release_child || !tmp->child) {
			*p = tmp->sibling;
		} else {
			struct resource *chd;
			for (chd = tmp->child;; chd = chd->sibling) {
				chd->parent = tmp->parent;
				if (!chd->sibling)
					break;
			}
			*p = tmp->child;
			chd->sibling = tmp->sibling;
		}
		old->parent = nullptr;
		return 0;
	}
	return -EINVAL;
}

void __release_child_resources(struct resource *r)
{
	struct resource *p = r->child;
	r->child = nullptr;
	while (p) {
		struct resource *tmp = p;
		p = p->sibling;
		tmp->parent = nullptr;
		tmp->sibling = nullptr;
		__release_child_resources(tmp);
		pr_debug("release child resource %pR\n", tmp);
		u64 size = resource_size(tmp);
		tmp->start = 0;
		tmp->end = size - 1;
	}
}

struct resource *__insert_resource(struct resource *parent, struct resource *new_)
{
	struct resource *first, *next;

	for (;; parent = first) {
		first = __request_resource(parent, new_);
		if (!first)
			return first;
		if (first == parent)
			return first;
		if (WARN_ON(first == new_)) // already linked here
			return first;
		if (first->start > new_->start || first->end < new_->end)
			break;
		if (first->start == new_->start && first->end == new_->end)
			break;
	}

	for (next = first;; next = next->sibling) {
		// A partial overlap cannot be repaired.
		if (next->start < new_->start || next->end > new_->end)
			return next;
		if (!next->sibling)
			break;
		if (next->sibling->start > new_->end)
			break;
	}

	new_->parent = parent;
	new_->sibling = next->sibling;
	new_->child = first;
	next->sibling = nullptr;
	for (next = first; next; next = next->sibling)
		next->parent = new_;

	if (parent->child == first) {
		parent->child = new_;
	} else {
		next = parent->child;
		while (next->sibling != first)
			next = next->sibling;
		next->sibling = new_;
	}
	return nullptr;
}

int __adjust_resource(struct resource *res, u64 start, u64 size)
{
	struct resource *tmp, *parent = res->parent;
	u64 end = start + size - 1;

	if (parent) {
		if (start < parent->start || end > parent->end)
			return -EBUSY;
		if (res->sibling && res->sibling->start <= end)
			return -EBUSY;
		tmp = parent->child;
		if (tmp != res) {
			while (tmp->sibling != res)
				tmp = tmp->sibling;
			if (start <= tmp->end)
				return -EBUSY;
		}
	}
	for (tmp = res->child; tmp; tmp = tmp->sibling)
		if (tmp->start < start || tmp->end > end)
			return -EBUSY;
	res->start = start;
	res->end = end;
	return 0;
}

void resource_clip(struct resource *res, u64 min, u64 max)
{
	if (res->start < min)
		res->start = min;
	if (res->end > max)
		res->end = max;
}

int __find_resource_space(struct resource *root, struct resource *old, struct resource *new_,
			  u64 size, struct resource_constraint *constraint)
{
	struct resource *this_ = root->child;
	struct resource tmp = *new_, avail, alloc;

	tmp.start = root->start;
	// The first gap begins after a child sitting at the root's start.
	if (this_ && this_->start == root->start) {
		tmp.start = this_ == old ? old->start : this_->end + 1;
		this_ = this_->sibling;
	}
	for (;;) {
		if (this_)
			tmp.end = this_ == old ? this_->end : this_->start - 1;
		else
			tmp.end = root->end;

		if (tmp.end >= tmp.start) {
			resource_clip(&tmp, constraint->min, constraint->max);
			arch_remove_reservations(&tmp);

			avail.start = ALIGN(tmp.start, constraint->align);
			avail.end = tmp.end;
			avail.flags = new_->flags & ~IORES_F_UNSET;
			if (avail.start >= tmp.start) {
				alloc.flags = avail.flags;
				alloc.start = constraint->alignf
						      ? constraint->alignf(constraint->alignf_data, &avail,
									   size, constraint->align)
						      : avail.start;
				alloc.end = alloc.start + size - 1;
				if (alloc.start <= alloc.end && resource_contains(&avail, &alloc)) {
					new_->start = alloc.start;
					new_->end = alloc.end;
					return 0;
				}
			}
		}
		if (!this_ || this_->end == root->end)
			break;
		if (this_ != old)
			tmp.start = this_->end + 1;
		this_ = this_->sibling;
	}
	return -EBUSY;
}

int reallocate_resource(struct resource *root, struct resource *old, u64 newsize,
			struct resource_constraint *constraint)
{
	struct resource new_ = *old;
	write_lock(&resource_lock);
	int err = __find_resource_space(root, old, &new_, newsize, constraint);
	if (err)
		goto out;
	if (resource_contains(&new_, old)) {
		old->start = new_.start;
		old->end = new_.end;
		goto out;
	}
	if (old->child) {
		err = -EBUSY;
		goto out;
	}
	if (resource_contains(old, &new_)) {
		old->start = new_.start;
		old->end = new_.end;
	} else {
		__release_resource(old, true);
		*old = new_;
		struct resource *conflict = __request_resource(root, old);
		BUG_ON(conflict);
	}
out:
	write_unlock(&resource_lock);
	return err;
}

// Pre-order search of the memory tree for the first resource in [start, end] with all
// bits of flags and (unless IORES_DESC_NONE) the descriptor; its overlap is copied out.
int find_next_iomem_res(u64 start, u64 end, unsigned long flags, unsigned long desc,
			struct resource *res)
{
	if (start >= end)
		return -EINVAL;
	read_lock(&resource_lock);
	struct resource *p;
	for (p = iomem_resource.child; p; p = next_resource(p, p->end < start)) {
		if (p->start > end) {
			p = nullptr;
			break;
		}
		if (p->end < start)
			continue;
		if ((p->flags & flags) != flags)
			continue;
		if (desc != IORES_DESC_NONE && desc != p->desc)
			continue;
		break;
	}
	if (p) {
		*res = {};
		res->start = max(start, p->start);
		res->end = min(end, p->end);
		res->flags = p->flags;
		res->desc = p->desc;
		res->parent = p->parent;
	}
	read_unlock(&resource_lock);
	return p ? 0 : -ENODEV;
}

int __walk_iomem_res_desc(u64 start, u64 end, unsigned long flags, unsigned long desc, void *arg,
			  int (*func)(struct resource *, void *))
{
	struct resource res;
	int ret = -EINVAL;
	while (start < end && !find_next_iomem_res(start, end, flags, desc, &res)) {
		ret = func(&res, arg);
		if (ret)
			break;
		start = res.end + 1;
	}
	return ret;
}

constexpr unsigned long SYSTEM_RAM_BUSY = IORES_SYSTEM_RAM | IORES_F_BUSY;

bool resource_overlaps(const struct resource *r, u64 start, u64 end)
{
	return r->start <= end && r->end >= start;
}

// Counts the matching descendants of p that overlap [start, end] into *matches, in
// pre-order, and answers whether they cover it from its low end without a gap.
bool descendants_cover(struct resource *p, u64 start, u64 end, unsigned long flags,
		       unsigned long desc, int *matches)
{
	for (struct resource *dp = p->child; dp; dp = next_resource_under(p, dp, false)) {
		if (!resource_overlaps(dp, start, end))
			continue;
		if ((dp->flags & flags) != flags || (desc != IORES_DESC_NONE && desc != dp->desc))
			continue;
		(*matches)++;
		if (dp->start > start)
			return false;
		if (dp->end >= end)
			return true;
		start = dp->end + 1;
	}
	return false;
}

// Each matching top-level resource, and each matching descendant, counts as a match; a
// top-level resource whose overlap the matches do not cover counts as other.
int __region_intersects(struct resource *parent, u64 start, size_t size, unsigned long flags,
			unsigned long desc)
{
	int type = 0, other = 0;
	u64 end = start + size - 1;
	for (struct resource *p = parent->child; p; p = p->sibling) {
		if (!resource_overlaps(p, start, end))
			continue;
		if ((p->flags & flags) == flags && (desc == IORES_DESC_NONE || desc == p->desc)) {
			type++;
			continue;
		}
		if (!descendants_cover(p, max(start, p->start), min(end, p->end), flags, desc, &type))
			other++;
	}
	if (type == 0)
		return REGION_DISJOINT;
	return other == 0 ? REGION_INTERSECTS : REGION_MIXED;
}

// Adjacent, alike system-RAM resources without children merge into the first.
bool system_ram_resources_mergeable(struct resource *r1, struct resource *r2)
{
	return r1->flags == r2->flags && r1->end + 1 == r2->start && r1->name == r2->name &&
	       r1->desc == r2->desc && !r1->child && !r2->child;
}

} // namespace

extern "C" {

struct resource *request_resource_conflict(struct resource *root, struct resource *new_)
{
	write_lock(&resource_lock);
	struct resource *conflict = __request_resource(root, new_);
	write_unlock(&resource_lock);
	return conflict;
}

int request_resource(struct resource *root, struct resource *new_)
{
	return request_resource_conflict(root, new_) ? -EBUSY : 0;
}

int release_resource(struct resource *old)
{
	write_lock(&resource_lock);
	int retval = __release_resource(old, true);
	write_unlock(&resource_lock);
	return retval;
}

int remove_resource(struct resource *old)
{
	write_lock(&resource_lock);
	int retval = __release_resource(old, false);
	write_unlock(&resource_lock);
	return retval;
}

void release_child_resources(struct resource *r)
{
	write_lock(&resource_lock);
	__release_child_resources(r);
	write_unlock(&resource_lock);
}

int adjust_resource(struct resource *res, u64 start, u64 size)
{
	write_lock(&resource_lock);
	int result = __adjust_resource(res, start, size);
	write_unlock(&resource_lock);
	return result;
}

struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_)
{
	write_lock(&resource_lock);
	struct resource *conflict = __insert_resource(parent, new_);
	write_unlock(&resource_lock);
	return conflict;
}

int insert_resource(struct resource *parent, struct resource *new_)
{
	return insert_resource_conflict(parent, new_) ? -EBUSY : 0;
}

void insert_resource_expand_to_fit(struct resource *root, struct resource *new_)
{
	if (new_->parent)
		return;
	write_lock(&resource_lock);
	for (;;) {
		struct resource *conflict = __insert_resource(root, new_);
		if (!conflict || conflict == root)
			break;
		if (conflict->start < new_->start)
			new_->start = conflict->start;
		if (conflict->end > new_->end)
			new_->end = conflict->end;
		pr_info("Expanded resource %s due to conflict with %s\n", new_->name, conflict->name);
	}
	write_unlock(&resource_lock);
}

int find_resource_space(struct resource *root, struct resource *new_, u64 size,
			struct resource_constraint *constraint)
{
	read_lock(&resource_lock);
	int err = __find_resource_space(root, nullptr, new_, size, constraint);
	read_unlock(&resource_lock);
	return err;
}

int allocate_resource(struct resource *root, struct resource *new_, u64 size, u64 min, u64 max,
		      u64 align, resource_alignf alignf, void *alignf_data)
{
	struct resource_constraint constraint = { min, max, align, alignf, alignf_data };
	if (new_->parent)
		return reallocate_resource(root, new_, size, &constraint);
	write_lock(&resource_lock);
	int err = __find_resource_space(root, nullptr, new_, size, &constraint);
	if (err >= 0 && __request_resource(root, new_))
		err = -EBUSY;
	write_unlock(&resource_lock);
	return err;
}

struct resource *lookup_resource(struct resource *root, u64 start)
{
	read_lock(&resource_lock);
	struct resource *res;
	for (res = root->child; res; res = res->sibling)
		if (res->start == start)
			break;
	read_unlock(&resource_lock);
	return res;
}

u64 resource_alignment(struct resource *res)
{
	switch (res->flags & (IORES_F_SIZEALIGN | IORES_F_STARTALIGN)) {
	case IORES_F_SIZEALIGN:
		return resource_size(res);
	case IORES_F_STARTALIGN:
		return res->start;
	default:
		return 0;
	}
}

struct resource *__request_region(struct resource *parent, u64 start, u64 n, const char *name,
				  unsigned long flags)
{
	struct resource *res = alloc_resource(GFP_KERNEL);
	if (!res)
		return nullptr;
	res->name = name;
	res->start = start;
	res->end = start + n - 1;

	write_lock(&resource_lock);
	for (;;) {
		res->flags = resource_type(parent) | resource_ext_type(parent) | IORES_F_BUSY | flags;
		res->desc = parent->desc;
		struct resource *conflict = __request_resource(parent, res);
		if (!conflict) {
			write_unlock(&resource_lock);
			return res;
		}
		if (parent == &iomem_resource && conflict->desc == IORES_DESC_DEVICE_PRIVATE_MEMORY)
			pr_warn("Unaddressable device %s %pR conflicts with %pR\n", conflict->name,
				conflict, res);
		if (conflict != parent && !(conflict->flags & IORES_F_BUSY)) {
			parent = conflict; // a claim descends into non-busy windows
			continue;
		}
		if (conflict->flags & flags & IORES_F_MUXED) {
			int seen = atomic_read(&muxed_resource_wait);
			write_unlock(&resource_lock);
			while (atomic_read(&muxed_resource_wait) == seen)
				cpu_relax();
			write_lock(&resource_lock);
			continue;
		}
		break;
	}
	write_unlock(&resource_lock);
	free_resource(res);
	return nullptr;
}

void __release_region(struct resource *parent, u64 start, u64 n)
{
	u64 end = start + n - 1;
	write_lock(&resource_lock);
	struct resource **p = &parent->child;
	for (;;) {
		struct resource *res = *p;
		if (!res)
			break;
		if (res->start <= start && res->end >= end) {
			if (!(res->flags & IORES_F_BUSY)) {
				p = &res->child;
				continue;
			}
			if (res->start != start || res->end != end)
				break;
			*p = res->sibling;
			write_unlock(&resource_lock);
			if (res->flags & IORES_F_MUXED)
				atomic_inc(&muxed_resource_wait);
			free_resource(res);
			return;
		}
		p = &res->sibling;
	}
	write_unlock(&resource_lock);
	pr_warn("Trying to free nonexistent resource <%pa-%pa>\n", &start, &end);
}

int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
			int (*func)(struct resource *, void *))
{
	return __walk_iomem_res_desc(start, end, flags, desc, arg, func);
}

int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *))
{
	return __walk_iomem_res_desc(start, end, SYSTEM_RAM_BUSY, IORES_DESC_NONE, arg, func);
}

int walk_mem_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *))
{
	return __walk_iomem_res_desc(start, end, IORES_TYPE_MEM | IORES_F_BUSY, IORES_DESC_NONE,
				     arg, func);
}

int walk_system_ram_res_rev(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *))
{
	struct resource res, *rams = nullptr;
	int rams_size = 0, i = 0, ret = -1;

	while (start < end && !find_next_iomem_res(start, end, SYSTEM_RAM_BUSY, IORES_DESC_NONE, &res)) {
		if (i >= rams_size) {
			auto *grown = (struct resource *)krealloc(rams, (rams_size + 16) * sizeof(*rams),
								  GFP_KERNEL);
			if (!grown)
				goto out;
			rams = grown;
			rams_size += 16;
		}
		rams[i++] = res;
		start = res.end + 1;
	}
	for (i--; i >= 0; i--) {
		ret = func(&rams[i], arg);
		if (ret)
			break;
	}
out:
	kfree(rams);
	return ret;
}

int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
			  int (*func)(unsigned long, unsigned long, void *))
{
	struct resource res;
	u64 start = (u64)start_pfn << PAGE_SHIFT;
	u64 end = ((u64)(start_pfn + nr_pages) << PAGE_SHIFT) - 1;
	int ret = -EINVAL;

	while (start < end && !find_next_iomem_res(start, end, SYSTEM_RAM_BUSY, IORES_DESC_NONE, &res)) {
		unsigned long pfn = (unsigned long)((res.start + PAGE_SIZE - 1) >> PAGE_SHIFT);
		unsigned long end_pfn = (unsigned long)((res.end + 1) >> PAGE_SHIFT);
		if (end_pfn > pfn)
			ret = func(pfn, end_pfn - pfn, arg);
		if (ret)
			break;
		start = res.end + 1;
	}
	return ret;
}

int page_is_ram(unsigned long pfn)
{
	struct resource res;
	u64 start = (u64)pfn << PAGE_SHIFT, end = start + PAGE_SIZE - 1;
	if (find_next_iomem_res(start, end, SYSTEM_RAM_BUSY, IORES_DESC_NONE, &res))
		return 0;
	return res.start == start && res.end == end;
}

int region_intersects(u64 start, size_t size, unsigned long flags, unsigned long desc)
{
	read_lock(&resource_lock);
	int ret = __region_intersects(&iomem_resource, start, size, flags, desc);
	read_unlock(&resource_lock);
	return ret;
}

int iomem_map_sanity_check(u64 addr, unsigned long size)
{
	u64 end = addr + size - 1;
	int err = 0;
	read_lock(&resource_lock);
	for (struct resource *p = iomem_resource.child; p; p = next_resource(p, false)) {
		if (!resource_overlaps(p, addr, end))
			continue;
		if ((p->start >> PAGE_SHIFT) <= (addr >> PAGE_SHIFT) && (p->end >> PAGE_SHIFT) >= (end >> PAGE_SHIFT))
			continue;
		if (p->flags & IORES_F_BUSY)
			continue;
		pr_warn("resource sanity check: requesting [mem %pa-%pa], which spans more than %s %pR\n",
			&addr, &end, p->name, p);
		err = -1;
		break;
	}
	read_unlock(&resource_lock);
	return err;
}

bool resource_is_exclusive(struct resource *root, u64 addr, u64 size)
{
	u64 end = addr + size - 1;
	bool exclusive = false;
	read_lock(&resource_lock);
	for (struct resource *p = root->child; p;) {
		bool skip = p->end < addr;
		if (p->start > end)
			break;
		if (!skip) {
			if ((p->flags & IORES_SYSTEM_RAM) == IORES_SYSTEM_RAM &&
			    (p->flags & IORES_F_EXCLUSIVE)) {
				exclusive = true;
				break;
			}
			if (strict_iomem_checks && (p->flags & IORES_F_BUSY) &&
			    (p->flags & IORES_F_EXCLUSIVE)) {
				exclusive = true;
				break;
			}
		}
		p = next_resource_under(root, p, skip);
	}
	read_unlock(&resource_lock);
	return exclusive;
}

bool iomem_is_exclusive(u64 addr)
{
	return resource_is_exclusive(&iomem_resource, addr & PAGE_MASK, PAGE_SIZE);
}

// The iomem pseudo-inode comes with the pseudo filesystems; until then no mapping is shared.
struct address_space *iomem_get_mapping(void) { return nullptr; }

void merge_system_ram_resource(struct resource *res)
{
	if (WARN_ON_ONCE((res->flags & SYSTEM_RAM_BUSY) != SYSTEM_RAM_BUSY))
		return;
	write_lock(&resource_lock);
	res->flags |= IORES_F_SYSRAM_MERGEABLE;
	struct resource *cur = res->sibling;
	if (cur && system_ram_resources_mergeable(res, cur)) {
		res->end = cur->end;
		res->sibling = cur->sibling;
		free_resource(cur);
	}
	cur = res->parent->child;
	while (cur && cur->sibling != res)
		cur = cur->sibling;
	if (cur && system_ram_resources_mergeable(cur, res)) {
		cur->end = res->end;
		cur->sibling = res->sibling;
		free_resource(res);
	}
	write_unlock(&resource_lock);
}

void release_mem_region_adjustable(u64 start, u64 size)
{
	struct resource *parent = &iomem_resource;
	struct resource *new_res = nullptr;
	bool alloc_nofail = false;
	u64 end = start + size - 1;

	if (WARN_ON_ONCE(start < parent->start || end > parent->end))
		return;
retry:
	new_res = alloc_resource(GFP_KERNEL | (alloc_nofail ? __GFP_NOFAIL : 0));
	write_lock(&resource_lock);
	for (struct resource **p = &parent->child, *res; (res = *p);) {
		if (res->start >= end)
			break;
		if (res->start > start || res->end < end) {
			p = &res->sibling;
			continue;
		}
		if (!(res->flags & IORES_TYPE_MEM))
			break;
		if (!(res->flags & IORES_F_BUSY)) {
			p = &res->child;
			continue;
		}
		if (res->start == start && res->end == end) {
			*p = res->sibling;
			free_resource(res);
		} else if (res->start == start) {
			WARN_ON_ONCE(__adjust_resource(res, end + 1, res->end - end));
		} else if (res->end == end) {
			WARN_ON_ONCE(__adjust_resource(res, res->start, start - res->start));
		} else {
			if (!new_res)
				new_res = alloc_resource(GFP_ATOMIC);
			if (!new_res) {
				alloc_nofail = true;
				write_unlock(&resource_lock);
				goto retry;
			}
			new_res->name = res->name;
			new_res->start = end + 1;
			new_res->end = res->end;
			new_res->flags = res->flags;
			new_res->desc = res->desc;
			new_res->parent = res->parent;
			new_res->sibling = res->sibling;
			new_res->child = nullptr;
			if (WARN_ON_ONCE(__adjust_resource(res, res->start, start - res->start)))
				break;
			res->sibling = new_res;
			new_res = nullptr;
		}
		break;
	}
	write_unlock(&resource_lock);
	free_resource(new_res);
}

struct resource_entry *resource_list_create_entry(struct resource *res, size_t extra_size)
{
	auto *entry = (struct resource_entry *)kzalloc(sizeof(struct resource_entry) + extra_size, GFP_KERNEL);
	if (entry) {
		INIT_LIST_HEAD(&entry->node);
		entry->res = res ? res : &entry->__res;
	}
	return entry;
}

void resource_list_free(struct list_head *head)
{
	struct resource_entry *entry, *tmp;
	list_for_each_entry_safe(entry, tmp, head, node) {
		list_del(&entry->node);
		kfree(entry);
	}
}

void reserve_region_with_split(struct resource *root, u64 start, u64 end, const char *name)
{
	write_lock(&resource_lock);
	if (start < root->start || end > root->end) {
		pr_err("requested range [0x%llx-0x%llx] not in root %pr\n", (unsigned long long)start,
		       (unsigned long long)end, root);
		if (start > root->end || end < root->start) {
			write_unlock(&resource_lock);
			dump_stack();
			return;
		}
		start = max(start, root->start);
		end = min(end, root->end);
		pr_err("fixing request to [0x%llx-0x%llx]\n", (unsigned long long)start,
		       (unsigned long long)end);
		dump_stack();
	}

	struct resource *res = alloc_resource(GFP_ATOMIC), *next_res = nullptr;
	if (!res)
		goto out;
	res->name = name;
	res->start = start;
	res->end = end;
	res->flags = resource_type(root) | IORES_F_BUSY;
	res->desc = IORES_DESC_NONE;

	for (;;) {
		struct resource *conflict = __request_resource(root, res);
		if (!conflict) {
			if (!next_res)
				break;
			res = next_res;
			next_res = nullptr;
			continue;
		}
		if (conflict->start <= res->start && conflict->end >= res->end) {
			free_resource(res);
			WARN_ON(next_res);
			break;
		}
		if (conflict->start > res->start) {
			u64 old_end = res->end;
			res->end = conflict->start - 1;
			if (conflict->end < old_end) {
				next_res = alloc_resource(GFP_ATOMIC);
				if (!next_res) {
					free_resource(res);
					break;
				}
				next_res->name = name;
				next_res->start = conflict->end + 1;
				next_res->end = old_end;
				next_res->flags = res->flags;
				next_res->desc = IORES_DESC_NONE;
			}
		} else {
			res->start = conflict->end + 1;
		}
	}
out:
	write_unlock(&resource_lock);
}

} // extern "C"

// The /proc text: one line per resource in pre-order, two spaces of indentation per level
// (at most five levels' worth), addresses of four or eight hex digits.
namespace {

void *r_next(struct seq_file *m, void *v, loff_t *pos)
{
	(*pos)++;
	auto *st = (struct resource_seq *)m->private_;
	return next_resource_under(st->root, (struct resource *)v, false);
}

__no_lock_analysis void *r_start(struct seq_file *m, loff_t *pos)
{
	auto *st = (struct resource_seq *)m->private_;
	read_lock(&resource_lock);
	struct resource *p = st->root->child;
	for (loff_t l = 0; p && l < *pos; l++)
		p = next_resource_under(st->root, p, false);
	return p;
}

__no_lock_analysis void r_stop(struct seq_file *, void *) { read_unlock(&resource_lock); }

int r_show(struct seq_file *m, void *v)
{
	auto *st = (struct resource_seq *)m->private_;
	struct resource *r = (struct resource *)v;
	int width = st->root->end < 0x10000 ? 4 : 8;
	int depth = 0;
	for (struct resource *p = r->parent; depth < 5 && p && p != st->root; p = p->parent)
		depth++;
	unsigned long long start = st->hide_addresses ? 0 : r->start;
	unsigned long long end = st->hide_addresses ? 0 : r->end;
	seq_printf(m, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, start, width, end,
		   r->name ? r->name : "<BAD>");
	return 0;
}

} // namespace

extern "C" const struct seq_operations resource_op = { r_start, r_stop, r_next, r_show };

// iomem=relaxed|strict: whether busy exclusive resources refuse user mappings.
static int __init strict_iomem(char *str)
{
	if (strstr(str, "relaxed"))
		strict_iomem_checks = 0;
	if (strstr(str, "strict"))
		strict_iomem_checks = 1;
	return 1;
}
__setup("iomem=", strict_iomem);

// reserve=start,count[,start,count...]: up to four ranges claimed as "reserved" at boot,
// ports below 0x10000 and memory above.
namespace {
constexpr int MAXRESERVE = 4;
constinit struct resource reserve[MAXRESERVE] = {};
constinit int reserved;
} // namespace

static int __init reserve_setup(char *str)
{
	for (;;) {
		char *e;
		unsigned int io_start = (unsigned int)simple_strtoul(str, &e, 0);
		if (e == str || *e != ',')
			break;
		str = e + 1;
		unsigned int io_num = (unsigned int)simple_strtoul(str, &e, 0);
		if (e == str)
			break;
		str = e;
		if (reserved < MAXRESERVE) {
			struct resource *res = &reserve[reserved];
			struct resource *parent = &iomem_resource;
			*res = {};
			res->name = "reserved";
			res->start = io_start;
			res->end = (unsigned int)(io_start + io_num - 1);
			res->flags = IORES_F_BUSY;
			res->desc = IORES_DESC_NONE;
			if (res->start < 0x10000) {
				res->flags |= IORES_TYPE_IO;
				parent = &ioport_resource;
			} else {
				res->flags |= IORES_TYPE_MEM;
			}
			if (request_resource(parent, res) == 0)
				reserved++;
		}
		if (*str != ',')
			break;
		str++;
	}
	return 1;
}
__setup("reserve=", reserve_setup);
