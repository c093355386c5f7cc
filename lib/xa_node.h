// Inside the XArray and the radix tree: the node cache they share and the one place where
// their nodes are taken from it and given back.
#pragma once
#include <orvex/atomic.h>
#include <orvex/xarray.h>

struct kmem_cache;

__BEGIN_DECLS
extern struct kmem_cache *radix_tree_node_cachep;
// Nodes taken from the cache and not yet given back.
extern atomic_long_t radix_tree_node_live;
__END_DECLS

// A node from the cache (slots and marks zero, private_list empty), or NULL.
struct xa_node *xa_node_cache_alloc(gfp_t gfp, struct list_lru *lru);
// Back to the cache at once: for nodes no reader can have seen.
void xa_node_cache_free(struct xa_node *node);
// Through RCU: for nodes that were visible in a tree.
void xa_node_free_rcu(struct xa_node *node);
