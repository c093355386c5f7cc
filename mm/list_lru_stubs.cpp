// Stubs standing in until the list LRUs are built: a list keeps no per-node storage and no
// object is ever put on one, so every count is 0.
#include <orvex/list_lru.h>

extern "C" {

int __list_lru_init(struct list_lru *lru, bool memcg_aware, struct shrinker *)
{
	lru->node = nullptr;
	lru->memcg_aware = memcg_aware;
	return 0;
}

void list_lru_destroy(struct list_lru *lru) { lru->node = nullptr; }

unsigned long list_lru_count_one(struct list_lru *, int, struct mem_cgroup *) { return 0; }

} // extern "C"
