// List LRUs: per-node lists of reclaimable objects with their counts. Items are added at the
// tail and walked from the head, so a walk meets the least recently added first.
#include <orvex/errno.h>
#include <orvex/list_lru.h>
#include <orvex/shrinker.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include "internal.h"

// One memory node in this system.
static constexpr int LIST_LRU_NR_NODES = 1;

static struct list_lru_node *lru_node(struct list_lru *lru, int nid)
{
	if (nid < 0 || nid >= LIST_LRU_NR_NODES)
		nid = 0;
	return &lru->node[nid];
}

// The list for a group. Without memory control groups every object is on the node's own list.
static struct list_lru_one *lru_list(struct list_lru_node *nlru, struct mem_cgroup *)
{
	return &nlru->lru;
}

extern "C" {

int __list_lru_init(struct list_lru *lru, bool memcg_aware, struct shrinker *shrinker)
{
	lru->shrinker_id = shrinker ? shrinker->id : -1;
	// Group-aware lists split by group only while kernel memory is accounted to groups.
	if (mem_cgroup_disabled())
		memcg_aware = false;
	auto *n = static_cast<struct list_lru_node *>(
		kcalloc(LIST_LRU_NR_NODES, sizeof(struct list_lru_node), GFP_KERNEL));
	if (!n)
		return -ENOMEM;
	for (int i = 0; i < LIST_LRU_NR_NODES; i++) {
		spin_lock_init(&n[i].lock);
		INIT_LIST_HEAD(&n[i].lru.list);
	}
	lru->memcg_aware = memcg_aware;
	lru->node = n;
	return 0;
}

void list_lru_destroy(struct list_lru *lru)
{
	if (!lru->node)
		return;
	kfree(lru->node);
	lru->node = nullptr;
	lru->shrinker_id = -1;
}

// A destroyed list refuses new items and has none to give back.
bool list_lru_add(struct list_lru *lru, struct list_head *item, int nid, struct mem_cgroup *memcg)
{
	if (!lru->node)
		return false;
	struct list_lru_node *nlru = lru_node(lru, nid);
	spin_guard guard(&nlru->lock);

	if (!list_empty(item))
		return false;
	struct list_lru_one *l = lru_list(nlru, memcg);
	list_add_tail(item, &l->list);
	if (!l->nr_items++)
		set_shrinker_bit(memcg, nid, lru->shrinker_id);
	nlru->nr_items++;
	return true;
}

bool list_lru_del(struct list_lru *lru, struct list_head *item, int nid, struct mem_cgroup *memcg)
{
	if (!lru->node)
		return false;
	struct list_lru_node *nlru = lru_node(lru, nid);
	spin_guard guard(&nlru->lock);

	if (list_empty(item))
		return false;
	struct list_lru_one *l = lru_list(nlru, memcg);
	list_del_init(item);
	l->nr_items--;
	nlru->nr_items--;
	return true;
}

// Slab objects are charged to no group while kernel memory is not accounted, and all live
// on the one node.
bool list_lru_add_obj(struct list_lru *lru, struct list_head *item)
{
	return list_lru_add(lru, item, 0, nullptr);
}

bool list_lru_del_obj(struct list_lru *lru, struct list_head *item)
{
	return list_lru_del(lru, item, 0, nullptr);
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

unsigned long list_lru_count_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg)
{
	if (!lru->node)
		return 0;
	long n = READ_ONCE(lru_list(lru_node(lru, nid), memcg)->nr_items);
	return n > 0 ? (unsigned long)n : 0;
}

unsigned long list_lru_count_node(struct list_lru *lru, int nid)
{
	if (!lru->node)
		return 0;
	long n = READ_ONCE(lru_node(lru, nid)->nr_items);
	return n > 0 ? (unsigned long)n : 0;
}

int memcg_list_lru_alloc(struct mem_cgroup *, struct list_lru *, gfp_t) { return 0; }

} // extern "C"

// The walk of one list with the node lock held. The budget is taken before each call, so
// items that keep asking for a retry cannot make the walk loop for ever.
static unsigned long __list_lru_walk_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg,
					 list_lru_walk_cb isolate, void *cb_arg,
					 unsigned long *nr_to_walk)
{
	struct list_lru_node *nlru = lru_node(lru, nid);
	struct list_lru_one *l = lru_list(nlru, memcg);
	unsigned long isolated = 0;

restart:
	for (struct list_head *item = l->list.next, *next; item != &l->list; item = next) {
		next = item->next;
		if (!*nr_to_walk)
			break;
		--*nr_to_walk;
		enum lru_status ret = isolate(item, l, &nlru->lock, cb_arg);
		switch (ret) {
		case LRU_REMOVED_RETRY:
		case LRU_REMOVED:
			isolated++;
			nlru->nr_items--;
			if (ret == LRU_REMOVED_RETRY)
				goto restart;
			break;
		case LRU_ROTATE:
			list_move_tail(item, &l->list);
			break;
		case LRU_SKIP:
			break;
		case LRU_RETRY:
			goto restart;
		case LRU_STOP:
			return isolated;
		}
	}
	return isolated;
}

extern "C" {

unsigned long list_lru_walk_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg,
				list_lru_walk_cb isolate, void *cb_arg, unsigned long *nr_to_walk)
{
	if (!lru->node)
		return 0;
	spin_guard guard(&lru_node(lru, nid)->lock);
	return __list_lru_walk_one(lru, nid, memcg, isolate, cb_arg, nr_to_walk);
}

unsigned long list_lru_walk_one_irq(struct list_lru *lru, int nid, struct mem_cgroup *memcg,
				    list_lru_walk_cb isolate, void *cb_arg,
				    unsigned long *nr_to_walk)
{
	if (!lru->node)
		return 0;
	struct list_lru_node *nlru = lru_node(lru, nid);
	spin_lock_irq(&nlru->lock);
	unsigned long isolated = __list_lru_walk_one(lru, nid, memcg, isolate, cb_arg, nr_to_walk);
	spin_unlock_irq(&nlru->lock);
	return isolated;
}

// The node's own list; group lists would follow, but none exist without memory control groups.
unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate,
				 void *cb_arg, unsigned long *nr_to_walk)
{
	return list_lru_walk_one(lru, nid, nullptr, isolate, cb_arg, nr_to_walk);
}

} // extern "C"
