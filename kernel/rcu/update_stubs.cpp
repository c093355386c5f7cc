// Stand-ins for the grace-period side of RCU until it is built. Readers are sections that do
// not sleep, and with one processor running and no preemption none can be in progress while
// the updater runs, so synchronize_rcu has nothing to wait for. Callbacks queued by call_rcu
// wait for an explicit quiescent point (rcu_stub_quiescent, or rcu_barrier), so none runs
// inside the update that queued it, and run there in the order they were queued.
#include <orvex/rcupdate.h>
#include <orvex/notifier.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>

namespace {

DEFINE_RAW_SPINLOCK(rcu_stub_lock);
struct rcu_head *rcu_stub_head;
struct rcu_head **rcu_stub_tail = &rcu_stub_head;

// kvfree_call_rcu keeps the offset of the head inside its object where a callback would go;
// offsets are below one page, addresses of functions are not.
constexpr unsigned long KVFREE_OFFSET_LIMIT = 4096;

} // namespace

extern "C" {

void synchronize_rcu(void) {}

void call_rcu(struct rcu_head *head, rcu_callback_t func)
{
	head->func = func;
	head->next = nullptr;
	raw_spin_irqsave_guard guard(&rcu_stub_lock);
	*rcu_stub_tail = head;
	rcu_stub_tail = &head->next;
}

void kvfree_call_rcu(struct rcu_head *head, void *ptr)
{
	unsigned long offset = (unsigned long)head - (unsigned long)ptr;

	call_rcu(head, (rcu_callback_t)offset);
}

void rcu_stub_quiescent(void)
{
	struct rcu_head *list;
	{
		raw_spin_irqsave_guard guard(&rcu_stub_lock);
		list = rcu_stub_head;
		rcu_stub_head = nullptr;
		rcu_stub_tail = &rcu_stub_head;
	}
	while (list) {
		struct rcu_head *next = list->next;
		unsigned long f = (unsigned long)list->func;

		if (f < KVFREE_OFFSET_LIMIT)
			kvfree((char *)list - f);
		else
			list->func(list);
		list = next;
	}
}

void rcu_barrier(void) { rcu_stub_quiescent(); }

} // extern "C"
