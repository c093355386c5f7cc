// Shrinkers: callbacks through which memory reclaim asks a cache how much it could free and
// then asks it to free some.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>
#include <orvex/gfp.h>

struct mem_cgroup;

// One request of reclaim: how many objects to scan, on which node and memory cgroup.
struct shrink_control {
	gfp_t gfp_mask;
	int nid;
	unsigned long nr_to_scan;
	unsigned long nr_scanned;
	struct mem_cgroup *memcg;
};

// Count results: nothing to free, and scan results: stop.
constexpr unsigned long SHRINK_EMPTY = ~0UL - 1;
constexpr unsigned long SHRINK_STOP = ~0UL;

constexpr unsigned int SHRINKER_NUMA_AWARE = 4;
constexpr unsigned int SHRINKER_MEMCG_AWARE = 8;

struct shrinker {
	unsigned long (*count_objects)(struct shrinker *s, struct shrink_control *sc);
	unsigned long (*scan_objects)(struct shrinker *s, struct shrink_control *sc);
	long batch;
	int seeks;
	unsigned int flags;
	void *private_data;
	const char *name;
};

__BEGIN_DECLS
extern int sysctl_vfs_cache_pressure;
__printf(2, 3) struct shrinker *shrinker_alloc(unsigned int flags, const char *fmt, ...);
void shrinker_register(struct shrinker *shrinker);
void shrinker_free(struct shrinker *shrinker);
__END_DECLS
