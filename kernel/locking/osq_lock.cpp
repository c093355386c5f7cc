// The optimistic spin queue: lets at most one processor at a time spin on the owner of a
// sleeping lock, the others waiting in line on their own per-CPU nodes. A waiter that must
// reschedule leaves the middle of the queue and relinks its neighbours.
#include <orvex/panic.h>
#include <orvex/spinlock.h>
#include <orvex/percpu.h>
#include <asm/special_insns.h>
#include "lock_text.h"

extern "C" bool need_resched(void);

struct optimistic_spin_node {
	struct optimistic_spin_node *next, *prev;
	int locked; // 1 when the lock is handed to this processor
	int cpu;    // this processor's number plus 1: the value tail holds for it
};

DEFINE_PER_CPU(struct optimistic_spin_node, osq_node);

namespace {

__always_inline int encode_cpu(int cpu) { return cpu + 1; }

__always_inline struct optimistic_spin_node *decode_cpu(int encoded)
{
	return per_cpu_ptr(&osq_node, encoded - 1);
}

// Waits for a successor or becomes the tail again: returns the successor, or NULL when
// tail went back to old_cpu (no successor).
struct optimistic_spin_node *osq_wait_next(struct optimistic_spin_queue *lock,
					   struct optimistic_spin_node *node, int old_cpu)
{
	int curr = node->cpu;
	for (;;) {
		int expected = curr;
		if (__atomic_load_n(&lock->tail.counter, __ATOMIC_RELAXED) == curr &&
		    __atomic_compare_exchange_n(&lock->tail.counter, &expected, old_cpu, false,
						__ATOMIC_RELEASE, __ATOMIC_RELAXED))
			return nullptr;
		if (READ_ONCE(node->next)) {
			struct optimistic_spin_node *next =
				__atomic_exchange_n(&node->next, nullptr, __ATOMIC_ACQ_REL);
			if (next)
				return next;
		}
		cpu_relax();
	}
}

} // namespace

extern "C" {

bool __lockfunc osq_lock(struct optimistic_spin_queue *lock)
{
	struct optimistic_spin_node *node = per_cpu_ptr(&osq_node, smp_processor_id());
	int curr = encode_cpu(smp_processor_id());

	node->locked = 0;
	node->next = nullptr;
	node->cpu = curr;

	int old = __atomic_exchange_n(&lock->tail.counter, curr, __ATOMIC_ACQ_REL);
	if (old == OSQ_UNLOCKED_VAL)
		return true;

	struct optimistic_spin_node *prev = decode_cpu(old);
	node->prev = prev;
	smp_wmb();
	WRITE_ONCE(prev->next, node);

	while (!__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE)) {
		if (need_resched())
			goto unqueue;
		cpu_relax();
	}
	return true;

unqueue:
	// Step one: unlink from the predecessor, unless it hands us the lock meanwhile.
	for (;;) {
		struct optimistic_spin_node *expected = node;
		if (READ_ONCE(prev->next) == node &&
		    __atomic_compare_exchange_n(&prev->next, &expected, nullptr, false,
						__ATOMIC_RELAXED, __ATOMIC_RELAXED))
			break;
		if (__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE))
			return true;
		cpu_relax();
		// A predecessor that left may have given us a new one.
		prev = READ_ONCE(node->prev);
	}

	// Step two: wait for a successor or become the tail in the predecessor's place.
	struct optimistic_spin_node *next = osq_wait_next(lock, node, prev->cpu);
	if (!next)
		return false;

	// Step three: link the successor to the predecessor.
	WRITE_ONCE(next->prev, prev);
	WRITE_ONCE(prev->next, next);
	return false;
}

void __lockfunc osq_unlock(struct optimistic_spin_queue *lock)
{
	int curr = encode_cpu(smp_processor_id());
	int expected = curr;

	if (likely(__atomic_compare_exchange_n(&lock->tail.counter, &expected, OSQ_UNLOCKED_VAL,
					       false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)))
		return;

	struct optimistic_spin_node *node = per_cpu_ptr(&osq_node, smp_processor_id());
	struct optimistic_spin_node *next = __atomic_exchange_n(&node->next, nullptr,
								__ATOMIC_ACQ_REL);
	if (next) {
		__atomic_store_n(&next->locked, 1, __ATOMIC_RELEASE);
		return;
	}
	next = osq_wait_next(lock, node, OSQ_UNLOCKED_VAL);
	if (next)
		__atomic_store_n(&next->locked, 1, __ATOMIC_RELEASE);
}

} // extern "C"
