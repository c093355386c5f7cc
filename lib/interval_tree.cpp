// The interval tree of unsigned long ranges, instantiated from the generic definition.
#include <orvex/interval_tree.h>
#include <orvex/interval_tree_generic.h>

#define START(node) ((node)->start)
#define LAST(node) ((node)->last)

extern "C" {

INTERVAL_TREE_DEFINE(struct interval_tree_node, rb, unsigned long, __subtree_last, START, LAST, ,
		     interval_tree)

} // extern "C"
