// Asynchronous function calls, run on the unbound workqueue "async". Entries join their
// domain's list (and, for registered domains, the global list) in cookie order and leave it
// when their call returns, so the first entry of a list is always the oldest unfinished call.
#include <orvex/async.h>
#include <orvex/atomic.h>
#include <orvex/bug.h>
#include <orvex/ktime.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/timekeeping.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>
#include "kernel/workqueue_internal.h"

extern "C" {
ASYNC_DOMAIN(async_dfl_domain);
atomic_t entry_count; // unfinished entries
}

namespace {

constexpr async_cookie_t ASYNC_COOKIE_MAX = ~0ULL;
constexpr int MAX_WORK = 32768;

async_cookie_t next_cookie = 1;
LIST_HEAD(async_global_pending);
DEFINE_SPINLOCK(async_lock);
DECLARE_WAIT_QUEUE_HEAD(async_done);
struct workqueue_struct *async_wq;
bool async_debug;

struct async_entry {
	struct list_head domain_list;
	struct list_head global_list;
	struct work_struct work;
	async_cookie_t cookie;
	async_func_t func;
	void *data;
	struct async_domain *domain;
};
static_assert(sizeof(struct async_entry) == 96);

async_cookie_t lowest_in_progress(struct async_domain *domain)
{
	struct list_head *pending = domain ? &domain->pending : &async_global_pending;
	unsigned long flags;
	spin_lock_irqsave(&async_lock, flags);
	async_cookie_t ret = ASYNC_COOKIE_MAX;
	if (!list_empty(pending)) {
		struct async_entry *first;
		if (domain)
			first = list_first_entry(pending, struct async_entry, domain_list);
		else
			first = list_first_entry(pending, struct async_entry, global_list);
		ret = first->cookie;
	}
	spin_unlock_irqrestore(&async_lock, flags);
	return ret;
}

void async_run_entry_fn(struct work_struct *work)
{
	struct async_entry *entry = container_of(work, struct async_entry, work);
	ktime_t calltime = 0;
	if (async_debug) {
		pr_debug("calling  %lli_%pS @ %i\n", (long long)entry->cookie, (void *)entry->func,
			 get_current()->pid);
		calltime = ktime_get();
	}
	entry->func(entry->data, entry->cookie);
	if (async_debug)
		pr_debug("initcall %lli_%pS returned after %lld usecs\n", (long long)entry->cookie,
			 (void *)entry->func, (long long)((ktime_get() - calltime) >> 10));

	unsigned long flags;
	spin_lock_irqsave(&async_lock, flags);
	list_del_init(&entry->domain_list);
	list_del_init(&entry->global_list);
	kfree(entry);
	atomic_dec(&entry_count);
	spin_unlock_irqrestore(&async_lock, flags);
	wake_up_all(&async_done);
}

async_cookie_t __async_schedule_node_domain(async_func_t func, void *data, int node,
					    struct async_domain *domain,
					    struct async_entry *entry)
{
	INIT_LIST_HEAD(&entry->domain_list);
	INIT_LIST_HEAD(&entry->global_list);
	INIT_WORK(&entry->work, async_run_entry_fn);
	entry->func = func;
	entry->data = data;
	entry->domain = domain;

	unsigned long flags;
	spin_lock_irqsave(&async_lock, flags);
	async_cookie_t newcookie = entry->cookie = next_cookie++;
	list_add_tail(&entry->domain_list, &domain->pending);
	if (domain->registered)
		list_add_tail(&entry->global_list, &async_global_pending);
	atomic_inc(&entry_count);
	spin_unlock_irqrestore(&async_lock, flags);

	queue_work_node(node, async_wq, &entry->work);
	return newcookie;
}

} // namespace

extern "C" {

async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node,
					  struct async_domain *domain)
{
	struct async_entry *entry = (struct async_entry *)kzalloc(sizeof(struct async_entry), GFP_ATOMIC);
	if (!entry || atomic_read(&entry_count) > MAX_WORK) {
		kfree(entry);
		unsigned long flags;
		spin_lock_irqsave(&async_lock, flags);
		async_cookie_t newcookie = next_cookie++;
		spin_unlock_irqrestore(&async_lock, flags);
		func(data, newcookie);
		return newcookie;
	}
	return __async_schedule_node_domain(func, data, node, domain, entry);
}

async_cookie_t async_schedule_node(async_func_t func, void *data, int node)
{
	return async_schedule_node_domain(func, data, node, &async_dfl_domain);
}

bool async_schedule_dev_nocall(async_func_t func, struct device *dev)
{
	struct async_entry *entry = (struct async_entry *)kzalloc(sizeof(struct async_entry), GFP_KERNEL);
	if (!entry || atomic_read(&entry_count) > MAX_WORK) {
		kfree(entry);
		return false;
	}
	__async_schedule_node_domain(func, dev, -1, &async_dfl_domain, entry);
	return true;
}

void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain)
{
	ktime_t starttime = 0;
	if (async_debug) {
		pr_debug("async_waiting @ %i\n", get_current()->pid);
		starttime = ktime_get();
	}
	struct wait_queue_entry wait;
	init_wait_entry(&wait, 0);
	for (;;) {
		prepare_to_wait(&async_done, &wait, TASK_UNINTERRUPTIBLE);
		if (lowest_in_progress(domain) >= cookie)
			break;
		schedule();
	}
	finish_wait(&async_done, &wait);
	if (async_debug)
		pr_debug("async_continuing @ %i after %lli usec\n", get_current()->pid,
			 (long long)((ktime_get() - starttime) >> 10));
}

void async_synchronize_cookie(async_cookie_t cookie)
{
	async_synchronize_cookie_domain(cookie, &async_dfl_domain);
}

void async_synchronize_full(void)
{
	async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, nullptr);
}

void async_synchronize_full_domain(struct async_domain *domain)
{
	async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain);
}

bool current_is_async(void)
{
	struct worker *worker = current_wq_worker();
	return worker && worker->current_func == async_run_entry_fn;
}

void async_init(void)
{
	async_wq = alloc_workqueue("async", WQ_UNBOUND, 0);
	BUG_ON(!async_wq);
	workqueue_set_min_active(async_wq, WQ_DFL_ACTIVE);
}

} // extern "C"
