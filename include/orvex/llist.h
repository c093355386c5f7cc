// Lock-less lists: a singly linked stack that any number of producers push onto with
// compare-and-exchange, while consumers take the whole list at once (llist_del_all) or,
// one consumer at a time, the first entry. Entries come off newest first;
// llist_reverse_order() turns a taken chain into arrival order.
#pragma once
#include <orvex/atomic.h>
#include <orvex/link_check.h>

struct llist_node {
	struct llist_node *next; // NULL at the end
};

struct llist_head {
	struct llist_node *first; // NULL when empty
};

#define LLIST_HEAD_INIT(name)                                                                      \
	{                                                                                          \
		nullptr                                                                            \
	}
#define LLIST_HEAD(name) struct llist_head name = LLIST_HEAD_INIT(name)

__BEGIN_DECLS
// Pushes the linked chain new_first ... new_last; true when the list was empty before.
bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last,
		     struct llist_head *head);
// Removes the first entry. Concurrent adders are fine, but only one consumer may call this
// at a time.
struct llist_node *llist_del_first(struct llist_head *head);
// Removes the first entry only if it is this; true if it did.
bool llist_del_first_this(struct llist_head *head, struct llist_node *this_);
// Reverses a detached chain in place; returns its new first node.
struct llist_node *llist_reverse_order(struct llist_node *head);
__END_DECLS

#ifdef __cplusplus

static __always_inline void init_llist_head(struct llist_head *list)
{
	list->first = nullptr;
}

// Marks a node as on no list (its link points to itself).
static __always_inline void init_llist_node(struct llist_node *node)
{
	node->next = node;
}

static __always_inline bool llist_on_list(const struct llist_node *node)
{
	return node->next != node;
}

static __always_inline bool llist_empty(const struct llist_head *head)
{
	return READ_ONCE(head->first) == nullptr;
}

static __always_inline struct llist_node *llist_next(struct llist_node *node)
{
	return node->next;
}

// Pushes one node; true when the list was empty before.
static __always_inline bool llist_add(struct llist_node *new_, struct llist_head *head)
{
	return llist_add_batch(new_, new_, head);
}

// Forms for a list that nobody else changes meanwhile.
static __always_inline bool __llist_add_batch(struct llist_node *new_first,
					      struct llist_node *new_last, struct llist_head *head)
{
	new_last->next = head->first;
	head->first = new_first;
	return new_last->next == nullptr;
}

static __always_inline bool __llist_add(struct llist_node *new_, struct llist_head *head)
{
	return __llist_add_batch(new_, new_, head);
}

// Takes the whole list, newest first.
static __always_inline struct llist_node *llist_del_all(struct llist_head *head)
{
	return xchg(&head->first, nullptr);
}

static __always_inline struct llist_node *__llist_del_all(struct llist_head *head)
{
	struct llist_node *first = head->first;
	head->first = nullptr;
	return first;
}

// llist_del_first, marking the removed node as on no list.
static __always_inline struct llist_node *llist_del_first_init(struct llist_head *head)
{
	struct llist_node *n = llist_del_first(head);
	if (n)
		init_llist_node(n);
	return n;
}

#define llist_entry(ptr, type, member) __link_container_of(ptr, type, member)
#define llist_entry_safe(ptr, type, member)                                                        \
	({                                                                                         \
		auto __lptr = (ptr);                                                               \
		__lptr ? llist_entry(__lptr, type, member) : nullptr;                              \
	})

// Walks a chain taken off a list (llist_del_all); the safe forms let the body free pos.
#define llist_for_each(pos, node) for ((pos) = (node); (pos); (pos) = (pos)->next)
#define llist_for_each_safe(pos, n, node)                                                          \
	for ((pos) = (node); (pos) && ((n) = (pos)->next, true); (pos) = (n))
#define llist_for_each_entry(pos, node, member)                                                    \
	for ((pos) = llist_entry_safe((node), __typeof__(*(pos)), member); (pos);                  \
	     (pos) = llist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
#define llist_for_each_entry_safe(pos, n, node, member)                                            \
	for ((pos) = llist_entry_safe((node), __typeof__(*(pos)), member);                         \
	     (pos) &&                                                                              \
	     ((n) = llist_entry_safe((pos)->member.next, __typeof__(*(pos)), member), true);       \
	     (pos) = (n))

#endif // __cplusplus
