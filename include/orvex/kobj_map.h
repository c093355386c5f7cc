// The number map: ranges of device numbers mapped to the objects that serve them, with a
// lookup callback per range and a default entry that catches every unmapped number.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>

struct module;
struct mutex;
struct kobj_map;

// What a range serves: the object for dev (index is dev's offset in the range), or null.
typedef void *(*kobj_probe_t)(dev_t dev, int *index, void *data);

__BEGIN_DECLS
int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *module,
	     kobj_probe_t probe, int (*lock)(dev_t, void *), void *data);
void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range);
void *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index);
struct kobj_map *kobj_map_init(kobj_probe_t base_probe, struct mutex *lock);
__END_DECLS

constexpr unsigned int MINORBITS = 20;
constexpr unsigned int MINORMASK = (1U << MINORBITS) - 1;
static inline constexpr unsigned int MAJOR(dev_t dev) { return (unsigned int)(dev >> MINORBITS); }
static inline constexpr unsigned int MINOR(dev_t dev) { return (unsigned int)(dev & MINORMASK); }
static inline constexpr dev_t MKDEV(unsigned int ma, unsigned int mi) { return (dev_t)((ma << MINORBITS) | mi); }
