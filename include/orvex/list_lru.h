// Lists of unused objects kept per node and per memory cgroup, for reclaim to walk.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>

struct list_lru_node;
struct mem_cgroup;
struct shrinker;

struct list_lru {
	struct list_lru_node *node;
	bool memcg_aware;
};

__BEGIN_DECLS
int __list_lru_init(struct list_lru *lru, bool memcg_aware, struct shrinker *shrinker);
void list_lru_destroy(struct list_lru *lru);
unsigned long list_lru_count_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg);
__END_DECLS
