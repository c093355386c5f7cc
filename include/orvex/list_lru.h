// Lists of unused objects kept per node (and, with memory control groups, per group), for
// reclaim to count and walk.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>
#include <orvex/list.h>
#include <orvex/spinlock_types.h>

struct mem_cgroup;
struct shrinker;

// One list: its items and their count.
struct list_lru_one {
	struct list_head list;
	long nr_items;
};

// The lists of one node: the lock guarding all of them, the list of objects of no group (and
// every object of a list that is not group-aware), and the count over all its lists.
struct list_lru_node {
	spinlock_t lock;
	struct list_lru_one lru;
	long nr_items;
};

struct list_lru {
	struct list_lru_node *node;
	int shrinker_id; // the owning shrinker's identifier, -1 for none
	bool memcg_aware;
};

// What an isolate callback did with the item it was given (under the node's lock).
enum lru_status {
	LRU_REMOVED = 0,       // taken off the list
	LRU_REMOVED_RETRY = 1, // taken off; the lock was dropped and re-taken: restart the walk
	LRU_ROTATE = 2,	       // given another pass: moved to the tail
	LRU_SKIP = 3,	       // left where it is
	LRU_RETRY = 4,	       // left on, but the lock was dropped and re-taken: restart the walk
	LRU_STOP = 5,	       // end the walk now, lock held
};

typedef enum lru_status (*list_lru_walk_cb)(struct list_head *item, struct list_lru_one *list,
					     spinlock_t *lock, void *cb_arg);

__BEGIN_DECLS
int __list_lru_init(struct list_lru *lru, bool memcg_aware, struct shrinker *shrinker);
void list_lru_destroy(struct list_lru *lru);
// Add an item at the tail, or remove it; true when the list changed. The caller names the
// node and the group and keeps the group alive.
bool list_lru_add(struct list_lru *lru, struct list_head *item, int nid, struct mem_cgroup *memcg);
bool list_lru_del(struct list_lru *lru, struct list_head *item, int nid, struct mem_cgroup *memcg);
// The same for a slab object, whose node and group follow from the object.
bool list_lru_add_obj(struct list_lru *lru, struct list_head *item);
bool list_lru_del_obj(struct list_lru *lru, struct list_head *item);
unsigned long list_lru_count_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg);
unsigned long list_lru_count_node(struct list_lru *lru, int nid);
// Walk up to *nr_to_walk items from the head (the oldest), calling isolate under the node
// lock; the number isolated.
unsigned long list_lru_walk_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg,
				list_lru_walk_cb isolate, void *cb_arg, unsigned long *nr_to_walk);
unsigned long list_lru_walk_one_irq(struct list_lru *lru, int nid, struct mem_cgroup *memcg,
				    list_lru_walk_cb isolate, void *cb_arg,
				    unsigned long *nr_to_walk);
unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate,
				 void *cb_arg, unsigned long *nr_to_walk);
// For isolate callbacks: take the item off, or move it onto a private list.
void list_lru_isolate(struct list_lru_one *list, struct list_head *item);
void list_lru_isolate_move(struct list_lru_one *list, struct list_head *item,
			   struct list_head *head);
// Group list sets are made on demand; without memory control groups there are none.
int memcg_list_lru_alloc(struct mem_cgroup *memcg, struct list_lru *lru, gfp_t gfp);
__END_DECLS

// Objects on every node.
static inline unsigned long list_lru_count(struct list_lru *lru) { return list_lru_count_node(lru, 0); }
