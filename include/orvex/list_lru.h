// Lists of unused objects kept per node and per memory cgroup, for reclaim to walk.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>
#include <orvex/list.h>
#include <orvex/spinlock_types.h>

struct list_lru_node;
struct mem_cgroup;
struct shrinker;

struct list_lru {
	struct list_lru_node *node;
	bool memcg_aware;
};

// One list of a node: its lock, its items and their count. This build keeps one list per
// LRU (one node, no cgroup split).
struct list_lru_one {
	spinlock_t lock;
	struct list_head list;
	long nr_items;
};

// What an isolate callback did with the item it was given (under the list's lock).
enum lru_status {
	LRU_REMOVED,	   // taken off the list
	LRU_REMOVED_RETRY, // taken off; the lock was dropped, restart the walk
	LRU_ROTATE,	   // given another pass: moved to the head
	LRU_SKIP,	   // left where it is
	LRU_RETRY,	   // the lock was dropped with the item left on: restart the walk
};

typedef enum lru_status (*list_lru_walk_cb)(struct list_head *item, struct list_lru_one *list,
					     void *cb_arg);

__BEGIN_DECLS
int __list_lru_init(struct list_lru *lru, bool memcg_aware, struct shrinker *shrinker);
void list_lru_destroy(struct list_lru *lru);
unsigned long list_lru_count_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg);
unsigned long list_lru_count(struct list_lru *lru);
// Add or remove an item; true when the list changed.
bool list_lru_add_obj(struct list_lru *lru, struct list_head *item);
bool list_lru_del_obj(struct list_lru *lru, struct list_head *item);
// Walk up to *nr_to_walk items from the tail (the oldest), calling isolate under the lock.
unsigned long list_lru_walk_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg,
				list_lru_walk_cb isolate, void *cb_arg, unsigned long *nr_to_walk);
// For isolate callbacks: take the item off, or move it onto a private list.
void list_lru_isolate(struct list_lru_one *list, struct list_head *item);
void list_lru_isolate_move(struct list_lru_one *list, struct list_head *item,
			   struct list_head *head);
__END_DECLS
