// Lists whose nodes carry their own count: a walker holds its place on a node while the lock
// is dropped, and a node deleted during a walk stays linked until the last walker left it.
#pragma once
#include <orvex/compiler.h>
#include <orvex/kref.h>
#include <orvex/list.h>
#include <orvex/spinlock.h>

struct klist_node;
struct klist {
	spinlock_t k_lock;
	struct list_head k_list;
	void (*get)(struct klist_node *n); // pins the embedding object while the node is listed
	void (*put)(struct klist_node *n); // unpins it once the node is unlinked for good
} __aligned(sizeof(void *));

#define KLIST_INIT(_name, _get, _put) \
	{ __SPIN_LOCK_UNLOCKED(_name.k_lock), LIST_HEAD_INIT(_name.k_list), _get, _put }

struct klist_node {
	void *n_klist; // the owning klist; bit 0 marks the node dead; NULL once unlinked
	struct list_head n_node;
	struct kref n_ref; // one for the list while linked, one per walker standing on it
};

struct klist_iter {
	struct klist *i_klist;
	struct klist_node *i_cur;
};

__BEGIN_DECLS
void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *));
void klist_add_tail(struct klist_node *n, struct klist *k);
void klist_add_head(struct klist_node *n, struct klist *k);
void klist_add_behind(struct klist_node *n, struct klist_node *pos);
void klist_add_before(struct klist_node *n, struct klist_node *pos);
void klist_del(struct klist_node *n);
// klist_del, then sleeps until the node has been unlinked: every walker has moved on.
void klist_remove(struct klist_node *n);
int klist_node_attached(struct klist_node *n);
void klist_iter_init(struct klist *k, struct klist_iter *i);
void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n);
void klist_iter_exit(struct klist_iter *i);
struct klist_node *klist_prev(struct klist_iter *i);
struct klist_node *klist_next(struct klist_iter *i);
__END_DECLS
