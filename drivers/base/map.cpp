// The number map: 255 buckets by major, each a chain of the ranges that touch that major,
// narrower ranges first, all ending in the default entry that covers every number.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/kobj_map.h>
#include <orvex/module.h>
#include <orvex/mutex.h>
#include <orvex/slab.h>

namespace {

constexpr unsigned int NR_BUCKETS = 255;

} // namespace

struct probe {
	struct probe *next;
	dev_t dev;
	unsigned long range;
	struct module *owner;
	kobj_probe_t get;
	int (*lock)(dev_t, void *);
	void *data;
};

struct kobj_map {
	struct probe *probes[NR_BUCKETS];
	struct mutex *lock;
};

namespace {

// How many buckets a range touches: one per major, at most all of them.
unsigned int buckets_of(dev_t dev, unsigned long range)
{
	unsigned long n = MAJOR((dev_t)(dev + range - 1)) - MAJOR(dev) + 1;
	return n > NR_BUCKETS ? NR_BUCKETS : (unsigned int)n;
}

} // namespace

extern "C" {

int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *module,
	     kobj_probe_t probe, int (*lock)(dev_t, void *), void *data)
{
	unsigned int n = buckets_of(dev, range);
	unsigned int index = MAJOR(dev);
	struct probe *p;

	p = static_cast<struct probe *>(kmalloc_array(n, sizeof(struct probe), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	for (unsigned int i = 0; i < n; i++, p++) {
		p->owner = module;
		p->get = probe;
		p->lock = lock;
		p->dev = dev;
		p->range = range;
		p->data = data;
	}
	p -= n;
	mutex_lock(domain->lock);
	for (unsigned int i = 0; i < n; i++, p++, index++) {
		struct probe **s = &domain->probes[index % NR_BUCKETS];
		while (*s && (*s)->range < range)
			s = &(*s)->next;
		p->next = *s;
		*s = p;
	}
	mutex_unlock(domain->lock);
	return 0;
}

void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range)
{
	unsigned int n = buckets_of(dev, range);
	unsigned int index = MAJOR(dev);
	struct probe *found = nullptr;

	if (!domain)
		return;
	mutex_lock(domain->lock);
	for (unsigned int i = 0; i < n; i++, index++) {
		for (struct probe **s = &domain->probes[index % NR_BUCKETS]; *s; s = &(*s)->next) {
			struct probe *p = *s;
			if (p->dev == dev && p->range == range) {
				*s = p->next;
				if (!found)
					found = p;
				break;
			}
		}
	}
	mutex_unlock(domain->lock);
	// The entries of one registration are one allocation; the first bucket holds its start.
	kfree(found);
}

void *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index)
{
	unsigned long best = ~0UL;

retry:
	mutex_lock(domain->lock);
	for (struct probe *p = domain->probes[MAJOR(dev) % NR_BUCKETS]; p; p = p->next) {
		void *(*probe)(dev_t, int *, void *);
		struct module *owner;
		void *data, *obj;

		if (p->dev > dev || p->dev + p->range - 1 < dev)
			continue;
		if (p->range - 1 >= best)
			break;
		if (!try_module_get(p->owner))
			continue;
		owner = p->owner;
		data = p->data;
		probe = p->get;
		best = p->range - 1;
		*index = (int)(dev - p->dev);
		if (p->lock && p->lock(dev, data) < 0) {
			module_put(owner);
			continue;
		}
		mutex_unlock(domain->lock);
		obj = probe(dev, index, data);
		module_put(owner);
		if (obj)
			return obj;
		// Only narrower ranges than the one just tried are considered now.
		goto retry;
	}
	mutex_unlock(domain->lock);
	return nullptr;
}

struct kobj_map *kobj_map_init(kobj_probe_t base_probe, struct mutex *lock)
{
	struct kobj_map *p = static_cast<struct kobj_map *>(kmalloc(sizeof(struct kobj_map), GFP_KERNEL));
	struct probe *base = static_cast<struct probe *>(kzalloc(sizeof(*base), GFP_KERNEL));

	if (!p || !base) {
		kfree(p);
		kfree(base);
		return nullptr;
	}
	base->dev = 1;
	base->range = ~0UL;
	base->get = base_probe;
	for (unsigned int i = 0; i < NR_BUCKETS; i++)
		p->probes[i] = base;
	p->lock = lock;
	return p;
}

} // extern "C"
