// Priority-sorted lists.
#include <orvex/plist.h>
#include <orvex/bug.h>

namespace
{

inline struct plist_node *leader(struct list_head *prio_link)
{
	return list_entry(prio_link, struct plist_node, prio_list);
}

} // namespace

extern "C" {

// The leader ring is walked from both ends at once: forwards from the first leader and
// backwards from the last, so that a node of the highest priorities is placed as fast as
// one of the lowest. The node becomes a leader unless the leader found before it has its
// priority.
void plist_add(struct plist_node *node, struct plist_head *head)
{
	// Linking a node that is still linked would cut its old neighbours out of their
	// list; warn for each link in use and leave everything as it is.
	bool node_linked = WARN_ON(!plist_node_empty(node));
	bool prio_linked = WARN_ON(!list_empty(&node->prio_list));
	if (node_linked || prio_linked)
		return;

	struct list_head *node_next = &head->node_list;

	if (!plist_head_empty(head)) {
		struct plist_node *first = plist_first(head), *iter = first;
		struct plist_node *last = leader(first->prio_list.prev), *reverse = last;
		struct plist_node *prev = nullptr;

		do {
			if (node->prio < iter->prio) {
				node_next = &iter->node_list;
				break;
			}
			if (node->prio >= reverse->prio) {
				prev = reverse;
				iter = leader(reverse->prio_list.next);
				if (reverse != last)
					node_next = &iter->node_list;
				break;
			}
			prev = iter;
			iter = leader(iter->prio_list.next);
			reverse = leader(reverse->prio_list.prev);
		} while (iter != first);

		if (!prev || prev->prio != node->prio)
			list_add_tail(&node->prio_list, &iter->prio_list);
	}
	list_add_tail(&node->node_list, node_next);
}

void plist_del(struct plist_node *node, struct plist_head *head)
{
	if (!list_empty(&node->prio_list)) {
		// A leader hands the ring position to the next node if that one has the same
		// priority (a node of another priority already leads its own).
		if (node->node_list.next != &head->node_list) {
			struct plist_node *next =
			    list_entry(node->node_list.next, struct plist_node, node_list);
			if (list_empty(&next->prio_list))
				list_add(&next->prio_list, &node->prio_list);
		}
		list_del_init(&node->prio_list);
	}
	list_del_init(&node->node_list);
}

void plist_requeue(struct plist_node *node, struct plist_head *head)
{
	BUG_ON(plist_head_empty(head));
	BUG_ON(plist_node_empty(node));

	if (node == plist_last(head))
		return;
	struct plist_node *iter = plist_next(node);
	if (node->prio != iter->prio)
		return;

	plist_del(node, head);

	struct list_head *node_next = &head->node_list;
	plist_for_each_continue(iter, head)
	{
		if (node->prio != iter->prio) {
			node_next = &iter->node_list;
			break;
		}
	}
	list_add_tail(&node->node_list, node_next);
}

} // extern "C"
