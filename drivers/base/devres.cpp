// Managed device resources: records kept on a per-device list, newest last, released newest
// first when a binding ends, a probe fails or the device goes; groups that mark stretches of
// the list; and the managed forms of memory, strings, actions, pages and per-CPU areas.
#include "drivers/base/base.h"
#include <orvex/bitmap.h>
#include <orvex/ioport.h>
#include <asm/io.h>
#include <orvex/errno.h>
#include <orvex/percpu.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <asm/head64.h>

#undef pr_fmt
#define pr_fmt(fmt) "devres: " fmt

struct devres_node {
	struct list_head entry;
	dr_release_t release;
	const char *name;
	size_t size;
};

struct devres {
	struct devres_node node;
	// The payload: 8-byte aligned after the header, not the block's own alignment.
	u8 __aligned(8) data[];
};

struct devres_group {
	struct devres_node node[2];
	void *id;
	int color;
};

namespace {

bool is_kernel_rodata(unsigned long addr)
{
	return addr >= (unsigned long)__start_rodata && addr < (unsigned long)__end_rodata;
}

void group_open_release(struct device *, void *) {}
void group_close_release(struct device *, void *) {}

struct devres_group *node_to_group(struct devres_node *node)
{
	if (node->release == &group_open_release)
		return container_of(node, struct devres_group, node[0]);
	if (node->release == &group_close_release)
		return container_of(node, struct devres_group, node[1]);
	return nullptr;
}

void set_node_dbginfo(struct devres_node *node, const char *name, size_t size)
{
	node->name = name;
	node->size = size;
}

bool check_dr_size(size_t size, size_t *tot_size)
{
	if (unlikely(__builtin_add_overflow(sizeof(struct devres), size, tot_size)))
		return false;
	*tot_size = kmalloc_size_roundup(*tot_size);
	return true;
}

struct devres *alloc_dr(dr_release_t release, size_t size, gfp_t gfp, int nid)
{
	size_t tot_size;
	(void)nid; // one memory node
	if (!check_dr_size(size, &tot_size))
		return nullptr;
	auto *dr = static_cast<struct devres *>(kmalloc(tot_size, gfp));
	if (unlikely(!dr))
		return nullptr;
	// Without the zeroing flag only the header is cleared.
	if (!(gfp & __GFP_ZERO))
		memset(dr, 0, offsetof(struct devres, data));
	INIT_LIST_HEAD(&dr->node.entry);
	dr->node.release = release;
	return dr;
}

void add_dr(struct device *dev, struct devres_node *node)
{
	BUG_ON(!list_empty(&node->entry));
	list_add_tail(&node->entry, &dev->devres_head);
}

void replace_dr(struct device *, struct devres_node *old, struct devres_node *new_)
{
	BUG_ON(!list_empty(&new_->entry));
	list_replace(&old->entry, &new_->entry);
}

struct devres *find_dr(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	struct devres_node *node;
	list_for_each_entry_reverse(node, &dev->devres_head, entry) {
		struct devres *dr = container_of(node, struct devres, node);
		if (node->release != release)
			continue;
		if (match && !match(dev, dr->data, match_data))
			continue;
		return dr;
	}
	return nullptr;
}

// Detaches the stretch from first up to end onto todo (see the file's notes on groups);
// the number of ordinary resources moved.
int remove_nodes(struct device *, struct list_head *first, struct list_head *end, struct list_head *todo)
{
	struct devres_node *node, *n;
	int cnt = 0, nr_groups = 0;

	node = list_entry(first, struct devres_node, entry);
	list_for_each_entry_safe_from(node, n, end, entry) {
		struct devres_group *grp = node_to_group(node);
		if (grp) {
			grp->color = 0;
			nr_groups++;
		} else {
			if (&node->entry == first)
				first = first->next;
			list_move_tail(&node->entry, todo);
			cnt++;
		}
	}
	if (!nr_groups)
		return cnt;

	// Only markers are left in the stretch. A group whose both markers lie inside it (or
	// that is still open) goes with it; a straddling group stays.
	node = list_entry(first, struct devres_node, entry);
	list_for_each_entry_safe_from(node, n, end, entry) {
		struct devres_group *grp = node_to_group(node);
		BUG_ON(!grp || list_empty(&grp->node[0].entry));
		grp->color++;
		if (list_empty(&grp->node[1].entry))
			grp->color++;
		BUG_ON(grp->color <= 0 || grp->color > 2);
		if (grp->color == 2) {
			list_move_tail(&grp->node[0].entry, todo);
			list_del_init(&grp->node[1].entry);
		}
	}
	return cnt;
}

void release_nodes(struct device *dev, struct list_head *todo)
{
	struct devres *dr, *tmp;
	list_for_each_entry_safe_reverse(dr, tmp, todo, node.entry) {
		dr->node.release(dev, dr->data);
		kfree(dr);
	}
}

struct devres_group *find_group(struct device *dev, void *id)
{
	struct devres_node *node;
	list_for_each_entry_reverse(node, &dev->devres_head, entry) {
		struct devres_group *grp;
		if (node->release != &group_open_release)
			continue;
		grp = container_of(node, struct devres_group, node[0]);
		if (id) {
			if (grp->id == id)
				return grp;
		} else if (list_empty(&grp->node[1].entry)) {
			return grp;
		}
	}
	return nullptr;
}

void devm_kmalloc_release(struct device *, void *) {}

int devm_kmalloc_match(struct device *, void *res, void *data) { return res == data; }

struct action_devres {
	void *data;
	void (*action)(void *);
};

int devm_action_match(struct device *, void *res, void *p)
{
	auto *devres = static_cast<struct action_devres *>(res);
	auto *target = static_cast<struct action_devres *>(p);
	return devres->action == target->action && devres->data == target->data;
}

void devm_action_release(struct device *, void *res)
{
	auto *devres = static_cast<struct action_devres *>(res);
	devres->action(devres->data);
}

struct pages_devres {
	unsigned long addr;
	unsigned int order;
};

int devm_pages_match(struct device *, void *res, void *p)
{
	return static_cast<struct pages_devres *>(res)->addr == static_cast<struct pages_devres *>(p)->addr;
}

void devm_pages_release(struct device *, void *res)
{
	auto *devres = static_cast<struct pages_devres *>(res);
	free_pages(devres->addr, devres->order);
}

void devm_percpu_release(struct device *, void *pdata)
{
	free_percpu(*static_cast<void **>(pdata));
}

int devm_percpu_match(struct device *, void *data, void *p)
{
	return *static_cast<void **>(data) == p;
}

void devm_bitmap_free(void *data) { bitmap_free(static_cast<unsigned long *>(data)); }

} // namespace

extern "C" {

void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name)
{
	struct devres *dr = alloc_dr(release, size, gfp | __GFP_ZERO, nid);
	if (unlikely(!dr))
		return nullptr;
	set_node_dbginfo(&dr->node, name, size);
	return dr->data;
}

void devres_for_each_res(struct device *dev, dr_release_t release, dr_match_t match, void *match_data,
			 void (*fn)(struct device *, void *, void *), void *data)
{
	struct devres_node *node, *tmp;

	if (!fn)
		return;
	spin_irqsave_guard guard(&dev->devres_lock);
	list_for_each_entry_safe_reverse(node, tmp, &dev->devres_head, entry) {
		struct devres *dr = container_of(node, struct devres, node);
		if (node->release != release)
			continue;
		if (match && !match(dev, dr->data, match_data))
			continue;
		fn(dev, dr->data, data);
	}
}

void devres_free(void *res)
{
	if (res) {
		struct devres *dr = container_of(static_cast<u8 (*)[]>(res), struct devres, data);
		BUG_ON(!list_empty(&dr->node.entry));
		kfree(dr);
	}
}

void devres_add(struct device *dev, void *res)
{
	struct devres *dr = container_of(static_cast<u8 (*)[]>(res), struct devres, data);
	spin_irqsave_guard guard(&dev->devres_lock);
	add_dr(dev, &dr->node);
}

void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	spin_irqsave_guard guard(&dev->devres_lock);
	struct devres *dr = find_dr(dev, release, match, match_data);
	return dr ? dr->data : nullptr;
}

void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data)
{
	struct devres *new_dr = container_of(static_cast<u8 (*)[]>(new_res), struct devres, data);
	struct devres *dr;
	{
		spin_irqsave_guard guard(&dev->devres_lock);
		dr = find_dr(dev, new_dr->node.release, match, match_data);
		if (!dr) {
			add_dr(dev, &new_dr->node);
			dr = new_dr;
			new_res = nullptr;
		}
	}
	devres_free(new_res);
	return dr->data;
}

void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	spin_irqsave_guard guard(&dev->devres_lock);
	struct devres *dr = find_dr(dev, release, match, match_data);
	if (dr) {
		list_del_init(&dr->node.entry);
		return dr->data;
	}
	return nullptr;
}

int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);
	if (unlikely(!res))
		return -ENOENT;
	devres_free(res);
	return 0;
}

int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);
	if (unlikely(!res))
		return -ENOENT;
	(*release)(dev, res);
	devres_free(res);
	return 0;
}

int devres_release_all(struct device *dev)
{
	unsigned long flags;
	LIST_HEAD(todo);
	int cnt;

	// A device that was never initialised has no list to walk.
	if (WARN_ON(dev->devres_head.next == nullptr))
		return -ENODEV;
	if (list_empty(&dev->devres_head))
		return 0;
	spin_lock_irqsave(&dev->devres_lock, flags);
	cnt = remove_nodes(dev, dev->devres_head.next, &dev->devres_head, &todo);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	release_nodes(dev, &todo);
	return cnt;
}

void *devres_open_group(struct device *dev, void *id, gfp_t gfp)
{
	auto *grp = static_cast<struct devres_group *>(kmalloc(sizeof(struct devres_group), gfp));
	if (unlikely(!grp))
		return nullptr;
	grp->node[0].release = &group_open_release;
	grp->node[1].release = &group_close_release;
	INIT_LIST_HEAD(&grp->node[0].entry);
	INIT_LIST_HEAD(&grp->node[1].entry);
	set_node_dbginfo(&grp->node[0], "grp<", 0);
	set_node_dbginfo(&grp->node[1], "grp>", 0);
	grp->id = grp;
	if (id)
		grp->id = id;
	grp->color = 0;
	spin_irqsave_guard guard(&dev->devres_lock);
	add_dr(dev, &grp->node[0]);
	return grp->id;
}

void devres_close_group(struct device *dev, void *id)
{
	spin_irqsave_guard guard(&dev->devres_lock);
	struct devres_group *grp = find_group(dev, id);
	if (grp)
		add_dr(dev, &grp->node[1]);
	else
		WARN_ON(1);
}

void devres_remove_group(struct device *dev, void *id)
{
	struct devres_group *grp;
	{
		spin_irqsave_guard guard(&dev->devres_lock);
		grp = find_group(dev, id);
		if (grp) {
			list_del_init(&grp->node[0].entry);
			list_del_init(&grp->node[1].entry);
		}
	}
	if (grp)
		kfree(grp);
	else
		WARN_ON(1);
}

int devres_release_group(struct device *dev, void *id)
{
	struct devres_group *grp;
	unsigned long flags;
	LIST_HEAD(todo);
	int cnt = 0;

	spin_lock_irqsave(&dev->devres_lock, flags);
	grp = find_group(dev, id);
	if (grp) {
		struct list_head *first = &grp->node[0].entry;
		struct list_head *end = &dev->devres_head;
		if (!list_empty(&grp->node[1].entry))
			end = grp->node[1].entry.next;
		cnt = remove_nodes(dev, first, end, &todo);
		spin_unlock_irqrestore(&dev->devres_lock, flags);
		release_nodes(dev, &todo);
	} else if (list_empty(&dev->devres_head)) {
		// The device is going away and its groups went with its resources.
		spin_unlock_irqrestore(&dev->devres_lock, flags);
	} else {
		WARN_ON(1);
		spin_unlock_irqrestore(&dev->devres_lock, flags);
	}
	return cnt;
}

int __devm_add_action(struct device *dev, void (*action)(void *), void *data, const char *name)
{
	auto *devres = static_cast<struct action_devres *>(
		__devres_alloc_node(devm_action_release, sizeof(struct action_devres), GFP_KERNEL, -1, name));
	if (!devres)
		return -ENOMEM;
	devres->data = data;
	devres->action = action;
	devres_add(dev, devres);
	return 0;
}

int devm_add_action_or_reset(struct device *dev, void (*action)(void *), void *data)
{
	int ret = __devm_add_action(dev, action, data, "devm_add_action_or_reset");
	if (ret)
		action(data);
	return ret;
}

void devm_remove_action(struct device *dev, void (*action)(void *), void *data)
{
	struct action_devres devres = { .data = data, .action = action };
	WARN_ON(devres_destroy(dev, devm_action_release, devm_action_match, &devres));
}

void devm_release_action(struct device *dev, void (*action)(void *), void *data)
{
	struct action_devres devres = { .data = data, .action = action };
	WARN_ON(devres_release(dev, devm_action_release, devm_action_match, &devres));
}

void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp)
{
	if (unlikely(!size))
		return ZERO_SIZE_PTR;
	struct devres *dr = alloc_dr(devm_kmalloc_release, size, gfp, -1);
	if (unlikely(!dr))
		return nullptr;
	set_node_dbginfo(&dr->node, "devm_kzalloc_release", size);
	devres_add(dev, dr->data);
	return dr->data;
}

void *devm_krealloc(struct device *dev, void *ptr, size_t new_size, gfp_t gfp)
{
	size_t total_new_size, total_old_size;
	struct devres *old_dr, *new_dr;
	unsigned long flags;

	if (unlikely(!new_size)) {
		devm_kfree(dev, ptr);
		return ZERO_SIZE_PTR;
	}
	if (unlikely(ZERO_OR_NULL_PTR(ptr)))
		return devm_kmalloc(dev, new_size, gfp);
	if (WARN_ON(is_kernel_rodata((unsigned long)ptr)))
		// A constant string from devm_kstrdup_const cannot grow in place.
		return nullptr;
	if (!check_dr_size(new_size, &total_new_size))
		return nullptr;
	total_old_size = ksize(container_of(static_cast<u8 (*)[]>(ptr), struct devres, data));
	if (total_old_size == 0) {
		WARN(1, "Pointer doesn't point to dynamically allocated memory.");
		return nullptr;
	}
	// The rounded block may already hold the new size.
	if (total_new_size <= total_old_size)
		return ptr;

	new_dr = alloc_dr(devm_kmalloc_release, total_new_size - sizeof(struct devres), gfp, -1);
	if (!new_dr)
		return nullptr;

	spin_lock_irqsave(&dev->devres_lock, flags);
	old_dr = find_dr(dev, devm_kmalloc_release, devm_kmalloc_match, ptr);
	if (!old_dr) {
		spin_unlock_irqrestore(&dev->devres_lock, flags);
		kfree(new_dr);
		WARN(1, "Memory chunk not managed or managed by a different device.");
		return nullptr;
	}
	replace_dr(dev, &old_dr->node, &new_dr->node);
	spin_unlock_irqrestore(&dev->devres_lock, flags);

	// The old entry is off the list: nobody else can free it while we copy.
	memcpy(new_dr->data, old_dr->data, total_old_size - offsetof(struct devres, data));
	set_node_dbginfo(&new_dr->node, "devm_kzalloc_release", new_size);
	kfree(old_dr);
	return new_dr->data;
}

char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t size = strlen(s) + 1;
	auto *buf = static_cast<char *>(devm_kmalloc(dev, size, gfp));
	if (buf)
		memcpy(buf, s, size);
	return buf;
}

const char *devm_kstrdup_const(struct device *dev, const char *s, gfp_t gfp)
{
	if (is_kernel_rodata((unsigned long)s))
		return s;
	return devm_kstrdup(dev, s, gfp);
}

char *devm_kvasprintf(struct device *dev, gfp_t gfp, const char *fmt, va_list ap)
{
	va_list aq;
	va_copy(aq, ap);
	unsigned int len = (unsigned int)vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);
	auto *p = static_cast<char *>(devm_kmalloc(dev, len + 1, gfp));
	if (!p)
		return nullptr;
	vsnprintf(p, len + 1, fmt, ap);
	return p;
}

char *devm_kasprintf(struct device *dev, gfp_t gfp, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *p = devm_kvasprintf(dev, gfp, fmt, ap);
	va_end(ap);
	return p;
}

void devm_kfree(struct device *dev, const void *p)
{
	// The zero-size pointer and constant strings were never recorded.
	if (unlikely(is_kernel_rodata((unsigned long)p) || ZERO_OR_NULL_PTR(p)))
		return;
	int rc = devres_destroy(dev, devm_kmalloc_release, devm_kmalloc_match, const_cast<void *>(p));
	WARN_ON(rc);
}

void *devm_kmemdup(struct device *dev, const void *src, size_t len, gfp_t gfp)
{
	void *p = devm_kmalloc(dev, len, gfp);
	if (p)
		memcpy(p, src, len);
	return p;
}

unsigned long devm_get_free_pages(struct device *dev, gfp_t gfp_mask, unsigned int order)
{
	unsigned long addr = __get_free_pages(gfp_mask, order);
	if (unlikely(!addr))
		return 0;
	auto *devres = static_cast<struct pages_devres *>(
		devres_alloc(devm_pages_release, sizeof(struct pages_devres), GFP_KERNEL));
	if (unlikely(!devres)) {
		free_pages(addr, order);
		return 0;
	}
	devres->addr = addr;
	devres->order = order;
	devres_add(dev, devres);
	return addr;
}

void devm_free_pages(struct device *dev, unsigned long addr)
{
	struct pages_devres devres = { .addr = addr, .order = 0 };
	WARN_ON(devres_release(dev, devm_pages_release, devm_pages_match, &devres));
}

void *__devm_alloc_percpu(struct device *dev, size_t size, size_t align)
{
	void *pcpu = __alloc_percpu(size, align);
	if (!pcpu)
		return nullptr;
	auto **p = static_cast<void **>(devres_alloc(devm_percpu_release, sizeof(void *), GFP_KERNEL));
	if (!p) {
		free_percpu(pcpu);
		return nullptr;
	}
	*p = pcpu;
	devres_add(dev, p);
	return pcpu;
}

void devm_free_percpu(struct device *dev, void *pdata)
{
	WARN_ON(devres_release(dev, devm_percpu_release, devm_percpu_match, pdata));
}

unsigned long *devm_bitmap_alloc(struct device *dev, unsigned int nbits, gfp_t flags)
{
	unsigned long *bitmap = bitmap_alloc(nbits, flags);
	if (!bitmap)
		return nullptr;
	int ret = __devm_add_action(dev, devm_bitmap_free, bitmap, "devm_bitmap_free");
	if (ret) {
		bitmap_free(bitmap);
		return nullptr;
	}
	return bitmap;
}

unsigned long *devm_bitmap_zalloc(struct device *dev, unsigned int nbits, gfp_t flags)
{
	return devm_bitmap_alloc(dev, nbits, flags | __GFP_ZERO);
}

// A memory resource claimed and mapped for a device: both are undone when the binding ends.
struct ioremap_devres {
	u64 start, size;
	void *addr;
};

static void devm_ioremap_resource_release(struct device *, void *res)
{
	auto *r = static_cast<struct ioremap_devres *>(res);
	iounmap(r->addr);
	release_mem_region(r->start, r->size);
}

void *__devm_ioremap_resource(struct device *dev, const struct resource *res)
{
	if (!res || (res->flags & IORES_TYPE_MASK) != IORESOURCE_MEM) {
		dev_err(dev, "invalid resource %pR\n", res);
		return ERR_PTR(-EINVAL);
	}
	auto *dr = static_cast<struct ioremap_devres *>(
		devres_alloc(devm_ioremap_resource_release, sizeof(struct ioremap_devres), GFP_KERNEL));
	if (!dr)
		return ERR_PTR(-ENOMEM);
	dr->start = res->start;
	dr->size = resource_size(res);
	if (!request_mem_region(dr->start, dr->size, res->name ? res->name : dev_name(dev))) {
		dev_err(dev, "can't request region for resource %pR\n", res);
		devres_free(dr);
		return ERR_PTR(-EBUSY);
	}
	dr->addr = ioremap(dr->start, dr->size);
	if (!dr->addr) {
		dev_err(dev, "ioremap failed for resource %pR\n", res);
		release_mem_region(dr->start, dr->size);
		devres_free(dr);
		return ERR_PTR(-ENOMEM);
	}
	devres_add(dev, dr);
	return dr->addr;
}

} // extern "C"
