// List LRUs: one locked list per LRU with its count. Items are added at the head and walked
// from the tail, so the walk meets the least recently added first.
#include <orvex/errno.h>
#include <orvex/list_lru.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>

struct list_lru_node {
	struct list_lru_one one;
};

extern "C" {

int __list_lru_init(struct list_lru *lru, bool memcg_aware, struct shrinker *)
{
	struct list_lru_node *n = static_cast<struct list_lru_node *>(kzalloc(sizeof(struct list_lru_node), GFP_KERNEL));

	if (!n)
		return -ENOMEM;
	spin_lock_init(&n->one.lock);
	INIT_LIST_HEAD(&n->one.list);
	lru->node = n;
	lru->memcg_aware = memcg_aware;
	return 0;
}

void list_lru_destroy(struct list_lru *lru)
{
	kfree(lru->node);
	lru->node = nullptr;
}

unsigned long list_lru_count_one(struct list_lru *lru, int, struct mem_cgroup *)
{
	if (!lru->node)
		return 0;
	long n = __atomic_load_n(&lru->node->one.nr_items, __ATOMIC_RELAXED);
	return n > 0 ? (unsigned long)n : 0;
}

unsigned long list_lru_count(struct list_lru *lru) { return list_lru_count_one(lru, 0, nullptr); }

// A destroyed list refuses new items and has none to give back.
bool list_lru_add_obj(struct list_lru *lru, struct list_head *item)
{
	if (!lru->node)
		return false;
	struct list_lru_one *l = &lru->node->one;
	spin_guard guard(&l->lock);

	if (!list_empty(item))
		return false;
	list_add(item, &l->list);
	l->nr_items++;
	return true;
}

bool list_lru_del_obj(struct list_lru *lru, struct list_head *item)
{
	if (!lru->node)
		return false;
	struct list_lru_one *l = &lru->node->one;
	spin_guard guard(&l->lock);

	if (list_empty(item))
		return false;
	list_del_init(item);
	l->nr_items--;
	return true;
}

void list_lru_isolate(struct list_lru_one *list, struct list_head *item)
{
	list_del_init(item);
	list->nr_items--;
}

void list_lru_isolate_move(struct list_lru_one *list, struct list_head *item,
			   struct list_head *head)
{
	list_move(item, head);
	list->nr_items--;
}

__no_lock_analysis unsigned long list_lru_walk_one(struct list_lru *lru, int, struct mem_cgroup *,
				list_lru_walk_cb isolate, void *cb_arg, unsigned long *nr_to_walk)
{
	if (!lru->node)
		return 0;
	struct list_lru_one *l = &lru->node->one;
	unsigned long isolated = 0;

	spin_lock(&l->lock);
restart:
	for (struct list_head *item = l->list.prev, *prev; item != &l->list; item = prev) {
		prev = item->prev;
		if (!*nr_to_walk)
			break;
		--*nr_to_walk;
		switch (isolate(item, l, cb_arg)) {
		case LRU_REMOVED:
			isolated++;
			break;
		case LRU_REMOVED_RETRY:
			isolated++;
			goto restart;
		case LRU_ROTATE:
			list_move(item, &l->list);
			break;
		case LRU_SKIP:
			break;
		case LRU_RETRY:
			goto restart;
		}
	}
	spin_unlock(&l->lock);
	return isolated;
}

} // extern "C"
