// Counted lists with safe iteration. Every link change and every count change of a linked
// node happens under the list's k_lock; walkers take it with interrupts off. A node whose
// deletion was asked for is dead: walkers skip it, but only its count reaching zero
// unlinks it, so a walker standing on it can still step to its successor.
#include <orvex/klist.h>
#include <orvex/bug.h>
#include <orvex/sched.h>

extern "C" {

constexpr unsigned long KNODE_DEAD = 1UL;
constexpr unsigned long KNODE_KLIST_MASK = ~KNODE_DEAD;

struct klist_waiter {
	struct list_head list;
	struct klist_node *node;
	struct task_struct *process;
	int woken;
};

static constinit LIST_HEAD(klist_remove_waiters);
static constinit DEFINE_SPINLOCK(klist_remove_lock);

static struct klist *knode_klist(struct klist_node *knode)
{
	return (struct klist *)((unsigned long)knode->n_klist & KNODE_KLIST_MASK);
}

static bool knode_dead(struct klist_node *knode) { return (unsigned long)knode->n_klist & KNODE_DEAD; }

static void knode_set_klist(struct klist_node *knode, struct klist *klist)
{
	knode->n_klist = klist;
	// The owner pointer must leave bit 0 for the dead mark.
	WARN_ON(knode_dead(knode));
}

static void knode_kill(struct klist_node *knode)
{
	// A node dies once.
	WARN_ON(knode_dead(knode));
	knode->n_klist = (void *)((unsigned long)knode->n_klist | KNODE_DEAD);
}

static void klist_node_init(struct klist *k, struct klist_node *n)
{
	INIT_LIST_HEAD(&n->n_node);
	kref_init(&n->n_ref);
	knode_set_klist(n, k);
	if (k->get)
		k->get(n);
}

// The last reference went (k_lock held): unlink, wake the removers waiting for this node.
static void klist_release(struct klist_node *n)
{
	WARN_ON(!knode_dead(n));
	list_del(&n->n_node);
	{
		spin_guard guard(&klist_remove_lock);
		struct klist_waiter *waiter, *tmp;
		list_for_each_entry_safe(waiter, tmp, &klist_remove_waiters, list) {
			if (waiter->node != n)
				continue;
			list_del(&waiter->list);
			waiter->woken = 1;
			smp_mb();
			wake_up_process(waiter->process);
		}
	}
	n->n_klist = nullptr;
}

// Drops one reference (k_lock held); true when that released the node.
static bool klist_dec_and_del(struct klist_node *n)
{
	if (refcount_dec_and_test(&n->n_ref.refcount)) {
		klist_release(n);
		return true;
	}
	return false;
}

static void klist_put(struct klist_node *n, bool kill)
{
	struct klist *k = knode_klist(n);
	void (*put)(struct klist_node *) = k->put;
	bool released;

	{
		spin_guard guard(&k->k_lock);
		if (kill)
			knode_kill(n);
		released = klist_dec_and_del(n);
	}
	if (released && put)
		put(n);
}

static struct klist_node *to_klist_node(struct list_head *n) { return container_of(n, struct klist_node, n_node); }

// One step of a walk in either direction.
static struct klist_node *klist_step(struct klist_iter *i, bool forward)
{
	void (*put)(struct klist_node *) = i->i_klist->put;
	struct klist_node *last = i->i_cur;
	struct list_head *pos;
	unsigned long flags;
	bool released = false;

	spin_lock_irqsave(&i->i_klist->k_lock, flags);
	if (last) {
		pos = forward ? last->n_node.next : last->n_node.prev;
		released = klist_dec_and_del(last);
	} else {
		pos = forward ? i->i_klist->k_list.next : i->i_klist->k_list.prev;
	}
	i->i_cur = nullptr;
	while (pos != &i->i_klist->k_list) {
		struct klist_node *n = to_klist_node(pos);
		if (!knode_dead(n)) {
			kref_get(&n->n_ref);
			i->i_cur = n;
			break;
		}
		pos = forward ? pos->next : pos->prev;
	}
	spin_unlock_irqrestore(&i->i_klist->k_lock, flags);
	if (released && put)
		put(last);
	return i->i_cur;
}

} // extern "C"

extern "C" {

void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *))
{
	INIT_LIST_HEAD(&k->k_list);
	spin_lock_init(&k->k_lock);
	k->get = get;
	k->put = put;
}

void klist_add_head(struct klist_node *n, struct klist *k)
{
	klist_node_init(k, n);
	spin_guard guard(&k->k_lock);
	list_add(&n->n_node, &k->k_list);
}

void klist_add_tail(struct klist_node *n, struct klist *k)
{
	klist_node_init(k, n);
	spin_guard guard(&k->k_lock);
	list_add_tail(&n->n_node, &k->k_list);
}

void klist_add_behind(struct klist_node *n, struct klist_node *pos)
{
	struct klist *k = knode_klist(pos);

	klist_node_init(k, n);
	spin_guard guard(&k->k_lock);
	list_add(&n->n_node, &pos->n_node);
}

void klist_add_before(struct klist_node *n, struct klist_node *pos)
{
	struct klist *k = knode_klist(pos);

	klist_node_init(k, n);
	spin_guard guard(&k->k_lock);
	list_add_tail(&n->n_node, &pos->n_node);
}

void klist_del(struct klist_node *n) { klist_put(n, true); }

void klist_remove(struct klist_node *n)
{
	struct klist_waiter waiter;

	waiter.node = n;
	waiter.process = get_current();
	waiter.woken = 0;
	{
		spin_guard guard(&klist_remove_lock);
		list_add(&waiter.list, &klist_remove_waiters);
	}
	klist_del(n);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (READ_ONCE(waiter.woken))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

int klist_node_attached(struct klist_node *n) { return n->n_klist != nullptr; }

void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n)
{
	i->i_klist = k;
	i->i_cur = nullptr;
	if (n && kref_get_unless_zero(&n->n_ref))
		i->i_cur = n;
}

void klist_iter_init(struct klist *k, struct klist_iter *i) { klist_iter_init_node(k, i, nullptr); }

void klist_iter_exit(struct klist_iter *i)
{
	if (i->i_cur) {
		klist_put(i->i_cur, false);
		i->i_cur = nullptr;
	}
}

struct klist_node *klist_prev(struct klist_iter *i) { return klist_step(i, false); }
struct klist_node *klist_next(struct klist_iter *i) { return klist_step(i, true); }

} // extern "C"
