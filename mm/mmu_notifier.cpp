// Secondary-MMU notifiers. Classic subscriptions hear of every change to an address space's
// page tables inside one sleepable-RCU domain, so that unregistration can wait for running
// callbacks. Interval subscriptions sit in an interval tree; an invalidation that covers
// one makes the shared sequence odd until the last running invalidation ends, and tree
// changes asked for meanwhile wait on a deferred list, so the invalidation path never
// sleeps on a lock.
#define pr_fmt(fmt) "mmu_notifier: " fmt
#include "mm/vma.h"
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/mmap_lock.h>
#include <orvex/mmu_notifier.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/srcu.h>

static_assert(sizeof(struct mmu_notifier_subscriptions) == 80);

DEFINE_STATIC_SRCU(srcu);

namespace {

bool mmap_write_held(struct mm_struct *mm)
{
	return atomic_long_read(&mm->mmap_lock.count) & RWSEM_WRITER_LOCKED;
}

// Waits on wq until cond() holds.
template <typename Cond> void wait_until(struct wait_queue_head *wq, Cond cond)
{
	if (cond())
		return;
	struct wait_queue_entry wait;
	init_wait_entry(&wait, 0);
	for (;;) {
		prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
		if (cond())
			break;
		schedule();
	}
	finish_wait(wq, &wait);
}

bool mn_itree_is_invalidating(struct mmu_notifier_subscriptions *subscriptions)
{
	return subscriptions->invalidate_seq & 1;
}

struct mmu_interval_notifier *mn_itree_inv_start_range(struct mmu_notifier_subscriptions *subscriptions,
						       const struct mmu_notifier_range *range,
						       unsigned long *seq)
{
	struct mmu_interval_notifier *res = nullptr;
	spin_lock(&subscriptions->lock);
	subscriptions->active_invalidate_ranges++;
	struct interval_tree_node *node =
		interval_tree_iter_first(&subscriptions->itree, range->start, range->end - 1);
	if (node) {
		subscriptions->invalidate_seq |= 1;
		res = container_of(node, struct mmu_interval_notifier, interval_tree);
	}
	*seq = subscriptions->invalidate_seq;
	spin_unlock(&subscriptions->lock);
	return res;
}

struct mmu_interval_notifier *mn_itree_inv_next(struct mmu_interval_notifier *interval_sub,
						const struct mmu_notifier_range *range)
{
	struct interval_tree_node *node =
		interval_tree_iter_next(&interval_sub->interval_tree, range->start, range->end - 1);
	return node ? container_of(node, struct mmu_interval_notifier, interval_tree) : nullptr;
}

int mn_itree_invalidate(struct mmu_notifier_subscriptions *subscriptions,
			const struct mmu_notifier_range *range);

int mn_hlist_invalidate_range_start(struct mmu_notifier_subscriptions *subscriptions,
				    struct mmu_notifier_range *range)
{
	struct mmu_notifier *subscription;
	int ret = 0;
	int id = srcu_read_lock(&srcu);
	hlist_for_each_entry(subscription, &subscriptions->list, hlist) {
		const struct mmu_notifier_ops *ops = subscription->ops;
		if (!ops->invalidate_range_start)
			continue;
		int r = ops->invalidate_range_start(subscription, range);
		if (r) {
			bool blockable = mmu_notifier_range_blockable(range);
			pr_info("%pS callback failed with %d in %sblockable context.\n",
				(void *)ops->invalidate_range_start, r, blockable ? "" : "non-");
			WARN_ON(blockable || r != -EAGAIN);
			WARN_ON(ops->invalidate_range_end);
			ret = r;
		}
	}
	if (ret) {
		// The subscriptions whose start succeeded expect their end.
		hlist_for_each_entry(subscription, &subscriptions->list, hlist) {
			if (subscription->ops->invalidate_range_end)
				subscription->ops->invalidate_range_end(subscription, range);
		}
	}
	srcu_read_unlock(&srcu, id);
	return ret;
}

} // namespace

extern "C" {

void mn_itree_inv_end(struct mmu_notifier_subscriptions *subscriptions);

void mn_itree_inv_end(struct mmu_notifier_subscriptions *subscriptions)
{
	spin_lock(&subscriptions->lock);
	if (--subscriptions->active_invalidate_ranges || !mn_itree_is_invalidating(subscriptions)) {
		spin_unlock(&subscriptions->lock);
		return;
	}
	// The last invalidation ended: the tree may change again.
	subscriptions->invalidate_seq++;
	struct mmu_interval_notifier *interval_sub;
	struct hlist_node *next;
	hlist_for_each_entry_safe(interval_sub, next, &subscriptions->deferred_list, deferred_item) {
		if (RB_EMPTY_NODE(&interval_sub->interval_tree.rb))
			interval_tree_insert(&interval_sub->interval_tree, &subscriptions->itree);
		else
			interval_tree_remove(&interval_sub->interval_tree, &subscriptions->itree);
		hlist_del(&interval_sub->deferred_item);
	}
	spin_unlock(&subscriptions->lock);
	wake_up_all(&subscriptions->wq);
}

} // extern "C"

namespace {

int mn_itree_invalidate(struct mmu_notifier_subscriptions *subscriptions,
			const struct mmu_notifier_range *range)
{
	unsigned long cur_seq;
	for (struct mmu_interval_notifier *interval_sub =
		     mn_itree_inv_start_range(subscriptions, range, &cur_seq);
	     interval_sub; interval_sub = mn_itree_inv_next(interval_sub, range)) {
		bool ok = interval_sub->ops->invalidate(interval_sub, range, cur_seq);
		if (!ok) {
			if (WARN_ON(mmu_notifier_range_blockable(range)))
				continue;
			mn_itree_inv_end(subscriptions);
			return -EAGAIN;
		}
	}
	return 0;
}

void mmu_notifier_free_rcu(struct rcu_head *rcu)
{
	struct mmu_notifier *subscription = container_of(rcu, struct mmu_notifier, rcu);
	struct mm_struct *mm = subscription->mm;
	subscription->ops->free_notifier(subscription);
	mmdrop(mm);
}

struct mmu_notifier_subscriptions *alloc_subscriptions(void)
{
	auto *s = (struct mmu_notifier_subscriptions *)kzalloc(sizeof(struct mmu_notifier_subscriptions),
								GFP_KERNEL);
	if (!s)
		return nullptr;
	INIT_HLIST_HEAD(&s->list);
	spin_lock_init(&s->lock);
	s->invalidate_seq = 2;
	s->itree = RB_ROOT_CACHED;
	init_waitqueue_head(&s->wq);
	INIT_HLIST_HEAD(&s->deferred_list);
	return s;
}

} // namespace

extern "C" {

int __mmu_notifier_invalidate_range_start(struct mmu_notifier_range *range)
{
	struct mmu_notifier_subscriptions *subscriptions = range->mm->notifier_subscriptions;
	if (subscriptions->has_itree) {
		int ret = mn_itree_invalidate(subscriptions, range);
		if (ret)
			return ret;
	}
	if (!hlist_empty(&subscriptions->list))
		return mn_hlist_invalidate_range_start(subscriptions, range);
	return 0;
}

void __mmu_notifier_invalidate_range_end(struct mmu_notifier_range *range)
{
	struct mmu_notifier_subscriptions *subscriptions = range->mm->notifier_subscriptions;
	if (subscriptions->has_itree)
		mn_itree_inv_end(subscriptions);
	if (hlist_empty(&subscriptions->list))
		return;
	int id = srcu_read_lock(&srcu);
	struct mmu_notifier *subscription;
	hlist_for_each_entry(subscription, &subscriptions->list, hlist) {
		if (subscription->ops->invalidate_range_end)
			subscription->ops->invalidate_range_end(subscription, range);
	}
	srcu_read_unlock(&srcu, id);
}

int __mmu_notifier_clear_flush_young(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	int young = 0;
	int id = srcu_read_lock(&srcu);
	struct mmu_notifier *subscription;
	hlist_for_each_entry(subscription, &mm->notifier_subscriptions->list, hlist) {
		if (subscription->ops->clear_flush_young)
			young |= subscription->ops->clear_flush_young(subscription, mm, start, end);
	}
	srcu_read_unlock(&srcu, id);
	return young;
}

int __mmu_notifier_clear_young(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	int young = 0;
	int id = srcu_read_lock(&srcu);
	struct mmu_notifier *subscription;
	hlist_for_each_entry(subscription, &mm->notifier_subscriptions->list, hlist) {
		if (subscription->ops->clear_young)
			young |= subscription->ops->clear_young(subscription, mm, start, end);
	}
	srcu_read_unlock(&srcu, id);
	return young;
}

int __mmu_notifier_test_young(struct mm_struct *mm, unsigned long address)
{
	int young = 0;
	int id = srcu_read_lock(&srcu);
	struct mmu_notifier *subscription;
	hlist_for_each_entry(subscription, &mm->notifier_subscriptions->list, hlist) {
		if (subscription->ops->test_young) {
			young = subscription->ops->test_young(subscription, mm, address);
			if (young)
				break;
		}
	}
	srcu_read_unlock(&srcu, id);
	return young;
}

void __mmu_notifier_arch_invalidate_secondary_tlbs(struct mm_struct *mm, unsigned long start,
						   unsigned long end)
{
	int id = srcu_read_lock(&srcu);
	struct mmu_notifier *subscription;
	hlist_for_each_entry(subscription, &mm->notifier_subscriptions->list, hlist) {
		if (subscription->ops->arch_invalidate_secondary_tlbs)
			subscription->ops->arch_invalidate_secondary_tlbs(subscription, mm, start,
									  end);
	}
	srcu_read_unlock(&srcu, id);
}

void __mmu_notifier_release(struct mm_struct *mm)
{
	struct mmu_notifier_subscriptions *subscriptions = mm->notifier_subscriptions;
	if (subscriptions->has_itree) {
		struct mmu_notifier_range range = {};
		mmu_notifier_range_init(&range, MMU_NOTIFY_RELEASE, MMU_NOTIFIER_RANGE_BLOCKABLE, mm,
					0, ULONG_MAX);
		WARN_ON(mn_itree_invalidate(subscriptions, &range));
		mn_itree_inv_end(subscriptions);
	}
	if (hlist_empty(&subscriptions->list))
		return;
	int id = srcu_read_lock(&srcu);
	struct mmu_notifier *subscription;
	hlist_for_each_entry(subscription, &subscriptions->list, hlist) {
		if (subscription->ops->release)
			subscription->ops->release(subscription, mm);
	}
	spin_lock(&subscriptions->lock);
	while (!hlist_empty(&subscriptions->list)) {
		subscription = hlist_entry(subscriptions->list.first, struct mmu_notifier, hlist);
		// Left unhashed: a later unregistration sees that release already ran.
		hlist_del_init_rcu(&subscription->hlist);
	}
	spin_unlock(&subscriptions->lock);
	srcu_read_unlock(&srcu, id);
	synchronize_srcu(&srcu);
}

void __mmu_notifier_subscriptions_destroy(struct mm_struct *mm)
{
	BUG_ON(!hlist_empty(&mm->notifier_subscriptions->list));
	kfree(mm->notifier_subscriptions);
	mm->notifier_subscriptions = (struct mmu_notifier_subscriptions *)LIST_POISON1;
}

int __mmu_notifier_register(struct mmu_notifier *subscription, struct mm_struct *mm)
	__no_lock_analysis
{
	struct mmu_notifier_subscriptions *subscriptions = nullptr;
	WARN_ON(!mmap_write_held(mm));
	BUG_ON(atomic_read(&mm->mm_users) <= 0);

	if (subscription && subscription->ops->arch_invalidate_secondary_tlbs &&
	    WARN_ON_ONCE(subscription->ops->invalidate_range_start ||
			 subscription->ops->invalidate_range_end))
		return -EINVAL;

	if (!mm->notifier_subscriptions) {
		subscriptions = alloc_subscriptions();
		if (!subscriptions)
			return -ENOMEM;
	}
	int ret = mm_take_all_locks(mm);
	if (ret) {
		kfree(subscriptions);
		return ret;
	}
	if (subscriptions)
		__atomic_store_n(&mm->notifier_subscriptions, subscriptions, __ATOMIC_RELEASE);
	if (subscription) {
		mmgrab(mm);
		subscription->mm = mm;
		subscription->users = 1;
		spin_lock(&mm->notifier_subscriptions->lock);
		hlist_add_head_rcu(&subscription->hlist, &mm->notifier_subscriptions->list);
		spin_unlock(&mm->notifier_subscriptions->lock);
	} else {
		mm->notifier_subscriptions->has_itree = true;
	}
	mm_drop_all_locks(mm);
	return 0;
}

int mmu_notifier_register(struct mmu_notifier *subscription, struct mm_struct *mm)
	__no_lock_analysis
{
	mmap_write_lock(mm);
	int ret = __mmu_notifier_register(subscription, mm);
	mmap_write_unlock(mm);
	return ret;
}

struct mmu_notifier *mmu_notifier_get_locked(const struct mmu_notifier_ops *ops,
					     struct mm_struct *mm)
{
	WARN_ON_ONCE(!mmap_write_held(mm));
	struct mmu_notifier_subscriptions *subscriptions = mm->notifier_subscriptions;
	if (subscriptions) {
		struct mmu_notifier *subscription;
		spin_lock(&subscriptions->lock);
		hlist_for_each_entry(subscription, &subscriptions->list, hlist) {
			if (subscription->ops != ops || subscription->mm != mm)
				continue;
			if (subscription->users == 0xffffffffU) {
				spin_unlock(&subscriptions->lock);
				return (struct mmu_notifier *)ERR_PTR(-EOVERFLOW);
			}
			subscription->users++;
			spin_unlock(&subscriptions->lock);
			return subscription;
		}
		spin_unlock(&subscriptions->lock);
	}
	struct mmu_notifier *subscription = ops->alloc_notifier(mm);
	if (IS_ERR(subscription))
		return subscription;
	subscription->ops = ops;
	int ret = __mmu_notifier_register(subscription, mm);
	if (ret) {
		ops->free_notifier(subscription);
		return (struct mmu_notifier *)ERR_PTR(ret);
	}
	return subscription;
}

void mmu_notifier_put(struct mmu_notifier *subscription)
{
	struct mm_struct *mm = subscription->mm;
	struct mmu_notifier_subscriptions *subscriptions = mm->notifier_subscriptions;
	spin_lock(&subscriptions->lock);
	if (WARN_ON(!subscription->users)) {
		spin_unlock(&subscriptions->lock);
		return;
	}
	if (--subscription->users) {
		spin_unlock(&subscriptions->lock);
		return;
	}
	hlist_del_init_rcu(&subscription->hlist);
	spin_unlock(&subscriptions->lock);
	call_srcu(&srcu, &subscription->rcu, mmu_notifier_free_rcu);
}

void mmu_notifier_unregister(struct mmu_notifier *subscription, struct mm_struct *mm)
{
	BUG_ON(atomic_read(&mm->mm_count) <= 0);
	if (!hlist_unhashed(&subscription->hlist)) {
		// Released here before the exit path can free the pages it covers.
		int id = srcu_read_lock(&srcu);
		if (subscription->ops->release)
			subscription->ops->release(subscription, mm);
		srcu_read_unlock(&srcu, id);
		spin_lock(&mm->notifier_subscriptions->lock);
		hlist_del_init_rcu(&subscription->hlist);
		spin_unlock(&mm->notifier_subscriptions->lock);
	}
	synchronize_srcu(&srcu);
	BUG_ON(atomic_read(&mm->mm_count) <= 0);
	mmdrop(mm);
}

void mmu_notifier_synchronize(void)
{
	srcu_barrier(&srcu);
}

} // extern "C"

namespace {

int __mmu_interval_notifier_insert(struct mmu_interval_notifier *interval_sub,
				   struct mm_struct *mm,
				   struct mmu_notifier_subscriptions *subscriptions,
				   unsigned long start, unsigned long length,
				   const struct mmu_interval_notifier_ops *ops)
{
	interval_sub->mm = mm;
	interval_sub->ops = ops;
	RB_CLEAR_NODE(&interval_sub->interval_tree.rb);
	interval_sub->interval_tree.start = start;
	if (length == 0 || start + length - 1 < start)
		return -EOVERFLOW;
	interval_sub->interval_tree.last = start + length - 1;
	if (WARN_ON(atomic_read(&mm->mm_users) <= 0))
		return -EINVAL;
	mmgrab(mm);

	spin_lock(&subscriptions->lock);
	if (subscriptions->active_invalidate_ranges) {
		if (mn_itree_is_invalidating(subscriptions))
			hlist_add_head(&interval_sub->deferred_item, &subscriptions->deferred_list);
		else {
			subscriptions->invalidate_seq |= 1;
			interval_tree_insert(&interval_sub->interval_tree, &subscriptions->itree);
		}
		interval_sub->invalidate_seq = subscriptions->invalidate_seq;
	} else {
		WARN_ON(mn_itree_is_invalidating(subscriptions));
		// Odd, and far from any value the shared sequence reaches soon.
		interval_sub->invalidate_seq = subscriptions->invalidate_seq - 1;
		interval_tree_insert(&interval_sub->interval_tree, &subscriptions->itree);
	}
	spin_unlock(&subscriptions->lock);
	return 0;
}

} // namespace

extern "C" {

int mmu_interval_notifier_insert(struct mmu_interval_notifier *interval_sub, struct mm_struct *mm,
				 unsigned long start, unsigned long length,
				 const struct mmu_interval_notifier_ops *ops)
{
	struct mmu_notifier_subscriptions *subscriptions =
		__atomic_load_n(&mm->notifier_subscriptions, __ATOMIC_ACQUIRE);
	if (!subscriptions || !subscriptions->has_itree) {
		int ret = mmu_notifier_register(nullptr, mm);
		if (ret)
			return ret;
		subscriptions = mm->notifier_subscriptions;
	}
	return __mmu_interval_notifier_insert(interval_sub, mm, subscriptions, start, length, ops);
}

int mmu_interval_notifier_insert_locked(struct mmu_interval_notifier *interval_sub,
					struct mm_struct *mm, unsigned long start,
					unsigned long length,
					const struct mmu_interval_notifier_ops *ops)
{
	WARN_ON_ONCE(!mmap_write_held(mm));
	struct mmu_notifier_subscriptions *subscriptions = mm->notifier_subscriptions;
	if (!subscriptions || !subscriptions->has_itree) {
		int ret = __mmu_notifier_register(nullptr, mm);
		if (ret)
			return ret;
		subscriptions = mm->notifier_subscriptions;
	}
	return __mmu_interval_notifier_insert(interval_sub, mm, subscriptions, start, length, ops);
}

void mmu_interval_notifier_remove(struct mmu_interval_notifier *interval_sub)
{
	struct mm_struct *mm = interval_sub->mm;
	struct mmu_notifier_subscriptions *subscriptions = mm->notifier_subscriptions;
	unsigned long seq = 0;

	spin_lock(&subscriptions->lock);
	if (mn_itree_is_invalidating(subscriptions)) {
		if (RB_EMPTY_NODE(&interval_sub->interval_tree.rb)) {
			// Its insertion is still deferred: simply forgotten.
			hlist_del(&interval_sub->deferred_item);
		} else {
			hlist_add_head(&interval_sub->deferred_item, &subscriptions->deferred_list);
			seq = subscriptions->invalidate_seq;
		}
	} else if (!WARN_ON(RB_EMPTY_NODE(&interval_sub->interval_tree.rb))) {
		interval_tree_remove(&interval_sub->interval_tree, &subscriptions->itree);
	}
	spin_unlock(&subscriptions->lock);

	// No invalidate call for it may still run once the deferred removal is applied.
	if (seq)
		wait_until(&subscriptions->wq,
			   [&] { return READ_ONCE(subscriptions->invalidate_seq) != seq; });
	mmdrop(mm);
}

unsigned long mmu_interval_read_begin(struct mmu_interval_notifier *interval_sub)
{
	struct mmu_notifier_subscriptions *subscriptions = interval_sub->mm->notifier_subscriptions;
	spin_lock(&subscriptions->lock);
	unsigned long seq = READ_ONCE(interval_sub->invalidate_seq);
	bool is_invalidating = seq == subscriptions->invalidate_seq;
	spin_unlock(&subscriptions->lock);
	// An invalidation covering it runs: its end makes the shared sequence move on.
	if (is_invalidating)
		wait_until(&subscriptions->wq,
			   [&] { return READ_ONCE(subscriptions->invalidate_seq) != seq; });
	return seq;
}

} // extern "C"
