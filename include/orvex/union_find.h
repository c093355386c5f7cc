// Disjoint sets of caller nodes: union by rank with path splitting.
#pragma once
#include <orvex/types.h>

struct uf_node {
	struct uf_node *parent; // a root points to itself
	unsigned int rank;	// upper bound of the tree height
};

#define UF_INIT_NODE(node)                                                                         \
	{                                                                                          \
		&(node), 0                                                                         \
	}

__BEGIN_DECLS
// The root of node's set; shortens the path on the way.
struct uf_node *uf_find(struct uf_node *node);
// Merges the sets of the two nodes.
void uf_union(struct uf_node *node1, struct uf_node *node2);
__END_DECLS

#ifdef __cplusplus
// A node starts as the root of a set of its own.
static __always_inline void uf_node_init(struct uf_node *node)
{
	node->parent = node;
	node->rank = 0;
}
#endif
