// Shrinkers: callbacks through which memory reclaim asks a cache how much it could free and
// then asks it to free some, carrying work left undone over to the next call.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>
#include <orvex/gfp.h>
#include <orvex/list.h>
#include <orvex/rcupdate.h>
#include <orvex/refcount.h>
#include <orvex/completion.h>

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
// Objects per scan call when the shrinker names no batch.
constexpr long SHRINK_BATCH = 128;
constexpr int DEFAULT_SEEKS = 2;

constexpr unsigned int SHRINKER_REGISTERED = 1;
constexpr unsigned int SHRINKER_ALLOCATED = 2;
constexpr unsigned int SHRINKER_NUMA_AWARE = 4;
constexpr unsigned int SHRINKER_MEMCG_AWARE = 8;
constexpr unsigned int SHRINKER_NONSLAB = 16;

struct shrinker {
	unsigned long (*count_objects)(struct shrinker *s, struct shrink_control *sc);
	unsigned long (*scan_objects)(struct shrinker *s, struct shrink_control *sc);
	long batch;
	int seeks;
	unsigned int flags;
	// References of running walks: 1 while registered and idle; done completes at 0.
	refcount_t refcount;
	struct completion done;
	struct rcu_head rcu;
	void *private_data;
	struct list_head list;
	int id; // in the identifier table, memory-cgroup-aware shrinkers only
	long *nr_deferred; // one deferred scan count per node
};

__BEGIN_DECLS
extern int sysctl_vfs_cache_pressure;
__printf(2, 3) struct shrinker *shrinker_alloc(unsigned int flags, const char *fmt, ...);
void shrinker_register(struct shrinker *shrinker);
void shrinker_free(struct shrinker *shrinker);
// Objects freed by every shrinker of the node (or of the group) at this priority.
unsigned long shrink_slab(gfp_t gfp_mask, int nid, struct mem_cgroup *memcg, int priority);
// Marks that a group has objects for a shrinker.
void set_shrinker_bit(struct mem_cgroup *memcg, int nid, int shrinker_id);
__END_DECLS
