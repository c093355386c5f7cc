// Notifier chains and the die chain.
//
// A chain is a singly linked list sorted by descending priority. Writers link a new block
// in with two ordered stores (its next pointer first, then the link that leads to it), so
// that a walker that takes no lock always sees either the old or the complete new chain;
// a removed block keeps its next pointer, so a walker standing on it still reaches the
// rest of the chain.
#include <orvex/notifier.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/mutex.h>
#include <orvex/spinlock.h>
#include <orvex/srcu.h>
#include <orvex/start_kernel.h>

namespace {

template <typename T> T *load_link(T *const &p)
{
	return __atomic_load_n(&p, __ATOMIC_ACQUIRE);
}

template <typename T> void store_link(T *&p, T *v)
{
	__atomic_store_n(&p, v, __ATOMIC_RELEASE);
}

int notifier_chain_register(struct notifier_block **nl, struct notifier_block *n,
			    bool unique_priority)
{
	while (*nl) {
		if (unlikely(*nl == n)) {
			WARN(1, "notifier callback %ps already registered", n->notifier_call);
			return -EEXIST;
		}
		if (n->priority > (*nl)->priority)
			break;
		if (n->priority == (*nl)->priority && unique_priority)
			return -EBUSY;
		nl = &((*nl)->next);
	}
	n->next = *nl;
	store_link(*nl, n);
	return 0;
}

int notifier_chain_unregister(struct notifier_block **nl, struct notifier_block *n)
{
	while (*nl) {
		if (*nl == n) {
			store_link(*nl, n->next);
			return 0;
		}
		nl = &((*nl)->next);
	}
	return -ENOENT;
}

// Calls the blocks in order, at most nr_to_call of them (-1: no limit), and counts the
// calls made in *nr_calls. The next pointer is read before the call: a callback may
// unregister itself.
int notifier_call_chain(struct notifier_block **nl, unsigned long val, void *v, int nr_to_call,
			int *nr_calls)
{
	int ret = NOTIFY_DONE;
	struct notifier_block *nb = load_link(*nl);

	while (nb && nr_to_call) {
		struct notifier_block *next_nb = load_link(nb->next);

		ret = nb->notifier_call(nb, val, v);
		if (nr_calls)
			(*nr_calls)++;
		if (ret & NOTIFY_STOP_MASK)
			break;
		nb = next_nb;
		nr_to_call--;
	}
	return ret;
}

// Calls with val_up; when a block fails (stop bit), calls the blocks before it again with
// val_down, in chain order, and returns the failing result.
int notifier_call_chain_robust(struct notifier_block **nl, unsigned long val_up,
			       unsigned long val_down, void *v)
{
	int ret, nr = 0;

	ret = notifier_call_chain(nl, val_up, v, -1, &nr);
	if (ret & NOTIFY_STOP_MASK)
		notifier_call_chain(nl, val_down, v, nr - 1, nullptr);
	return ret;
}

int atomic_register(struct atomic_notifier_head *nh, struct notifier_block *n, bool unique)
{
	raw_spin_irqsave_guard guard(&nh->lock);
	return notifier_chain_register(&nh->head, n, unique);
}

bool booting(void)
{
	return system_state == SYSTEM_BOOTING;
}

int blocking_register(struct blocking_notifier_head *nh, struct notifier_block *n, bool unique)
{
	// Only one thread runs during boot, and the semaphore may not be usable yet.
	if (unlikely(booting()))
		return notifier_chain_register(&nh->head, n, unique);
	rwsem_write_guard guard(&nh->rwsem);
	return notifier_chain_register(&nh->head, n, unique);
}

// The die chain: offered every trap and oops before the kernel acts on it.
ATOMIC_NOTIFIER_HEAD(die_chain);

} // namespace

extern "C" {

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	return atomic_register(nh, n, false);
}

int atomic_notifier_chain_register_unique_prio(struct atomic_notifier_head *nh,
					       struct notifier_block *n)
{
	return atomic_register(nh, n, true);
}

int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	int ret;
	{
		raw_spin_irqsave_guard guard(&nh->lock);
		ret = notifier_chain_unregister(&nh->head, n);
	}
	// Walkers take no lock: wait until none can still be on the block.
	synchronize_rcu();
	return ret;
}

int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v)
{
	// Walkers rely on RCU read-side protection, which this non-preemptible kernel gives for
	// free while the walk does not sleep.
	return notifier_call_chain(&nh->head, val, v, -1, nullptr);
}

bool atomic_notifier_call_chain_is_empty(struct atomic_notifier_head *nh)
{
	return !load_link(nh->head);
}

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	return blocking_register(nh, n, false);
}

int blocking_notifier_chain_register_unique_prio(struct blocking_notifier_head *nh,
						 struct notifier_block *n)
{
	return blocking_register(nh, n, true);
}

int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh,
				       struct notifier_block *n)
{
	if (unlikely(booting()))
		return notifier_chain_unregister(&nh->head, n);
	rwsem_write_guard guard(&nh->rwsem);
	return notifier_chain_unregister(&nh->head, n);
}

int blocking_notifier_call_chain_robust(struct blocking_notifier_head *nh, unsigned long val_up,
					unsigned long val_down, void *v)
{
	int ret = NOTIFY_DONE;

	// An empty chain is common: no need to take the semaphore for it.
	if (load_link(nh->head)) {
		rwsem_read_guard guard(&nh->rwsem);
		ret = notifier_call_chain_robust(&nh->head, val_up, val_down, v);
	}
	return ret;
}

int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v)
{
	int ret = NOTIFY_DONE;

	if (load_link(nh->head)) {
		rwsem_read_guard guard(&nh->rwsem);
		ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
	}
	return ret;
}

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *n)
{
	return notifier_chain_register(&nh->head, n, false);
}

int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *n)
{
	return notifier_chain_unregister(&nh->head, n);
}

int raw_notifier_call_chain_robust(struct raw_notifier_head *nh, unsigned long val_up,
				   unsigned long val_down, void *v)
{
	return notifier_call_chain_robust(&nh->head, val_up, val_down, v);
}

int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v)
{
	return notifier_call_chain(&nh->head, val, v, -1, nullptr);
}

int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *n)
{
	if (unlikely(booting()))
		return notifier_chain_register(&nh->head, n, false);
	mutex_guard guard(&nh->mutex);
	return notifier_chain_register(&nh->head, n, false);
}

int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *n)
{
	int ret;

	if (unlikely(booting()))
		return notifier_chain_unregister(&nh->head, n);
	{
		mutex_guard guard(&nh->mutex);
		ret = notifier_chain_unregister(&nh->head, n);
	}
	synchronize_srcu(&nh->srcu);
	return ret;
}

int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v)
{
	int ret;
	int idx;

	idx = __srcu_read_lock(&nh->srcu);
	ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
	WARN_ONCE(idx & ~1, "srcu_notifier_call_chain: bad SRCU read index %d", idx);
	__srcu_read_unlock(&nh->srcu, idx);
	return ret;
}

void srcu_init_notifier_head(struct srcu_notifier_head *nh)
{
	mutex_init(&nh->mutex);
	if (init_srcu_struct(&nh->srcu) < 0)
		BUG();
	nh->head = nullptr;
}

int register_die_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&die_chain, nb);
}

int unregister_die_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&die_chain, nb);
}

int notify_die(enum die_val val, const char *str, struct pt_regs *regs, long err, int trap,
	       int sig)
{
	struct die_args args = {
		.regs = regs,
		.str = str,
		.err = err,
		.trapnr = trap,
		.signr = sig,
	};

	return atomic_notifier_call_chain(&die_chain, (unsigned int)val, &args);
}

} // extern "C"
