// The queued spin lock's slow path.
//
// The first contender becomes the pending waiter and spins on the lock word itself; later
// ones queue on per-CPU nodes and each spins only on its own node until its predecessor
// hands it the head of the queue with one store. The head of the queue spins on the word
// until owner and pending waiter are gone, then takes the lock and passes headship on.
// Four nodes per processor cover the contexts that can nest on one processor (task,
// softirq, hard interrupt, NMI); a deeper nesting spins on the word without queueing.
#include <orvex/panic.h>
#include <orvex/spinlock.h>
#include <orvex/percpu.h>
#include <asm/special_insns.h>
#include "lock_text.h"

struct mcs_spinlock {
	struct mcs_spinlock *next;
	int locked; // set to 1 by the predecessor to pass queue headship
	int count;  // node 0 only: how many of this processor's nodes are in use
};

struct qnode {
	struct mcs_spinlock mcs;
};

constexpr int MAX_NODES = 4;

extern "C" {
int virt_spin_lock_key;
}

DEFINE_PER_CPU(struct qnode, qnodes[MAX_NODES]);

namespace {

__always_inline u32 word(struct qspinlock *lock)
{
	return (u32)__atomic_load_n(&lock->val.counter, __ATOMIC_RELAXED);
}

__always_inline bool trylock(struct qspinlock *lock)
{
	int val = __atomic_load_n(&lock->val.counter, __ATOMIC_RELAXED);
	if (val)
		return false;
	return __atomic_compare_exchange_n(&lock->val.counter, &val, (int)_Q_LOCKED_VAL, false,
					   __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

// Loops on the word until a compare-exchange 0 to 1 succeeds: no fairness.
__always_inline void spin_on_word(struct qspinlock *lock)
{
	while (!trylock(lock))
		cpu_relax();
}

__always_inline u32 encode_tail(int cpu, int idx)
{
	return ((u32)(cpu + 1) << _Q_TAIL_CPU_OFFSET) | ((u32)idx << _Q_TAIL_IDX_OFFSET);
}

__always_inline struct mcs_spinlock *decode_tail(u32 tail)
{
	int cpu = (int)(tail >> _Q_TAIL_CPU_OFFSET) - 1;
	int idx = (int)((tail & _Q_TAIL_IDX_MASK) >> _Q_TAIL_IDX_OFFSET);
	return &per_cpu_ptr(&qnodes[idx], cpu)->mcs;
}

} // namespace

extern "C" void __lockfunc queued_spin_lock_slowpath(struct qspinlock *lock, u32 val)
{
	if (READ_ONCE(virt_spin_lock_key)) {
		spin_on_word(lock);
		return;
	}

	// A pending waiter with the lock free and no queue is about to take it: give it a
	// moment rather than queueing behind it.
	if (val == _Q_PENDING_VAL) {
		for (int reads = 0; reads < 512; reads++) {
			cpu_relax();
			val = word(lock);
			if (val != _Q_PENDING_VAL)
				break;
		}
	}

	struct mcs_spinlock *node0, *node, *next;
	u32 tail, old;
	int idx, cpu;

	if (val & ~_Q_LOCKED_MASK)
		goto queue;

	{
		// Try to become the pending waiter.
		u32 prev = (u32)__atomic_fetch_or(&lock->val.counter, (int)_Q_PENDING_VAL,
						  __ATOMIC_ACQUIRE) &
			   _Q_PENDING_VAL;
		val = (word(lock) & ~_Q_PENDING_MASK) | prev;
		if (val & ~_Q_LOCKED_MASK) {
			// Somebody else is pending or queued: undo our bit if we set it.
			if (!prev)
				__atomic_store_n(&lock->pending, (u8)0, __ATOMIC_RELAXED);
			goto queue;
		}
		if (val & _Q_LOCKED_MASK) {
			while (__atomic_load_n(&lock->locked, __ATOMIC_ACQUIRE))
				cpu_relax();
		}
		// Take the lock and give up pending in one store, keeping the tail half that
		// queueing processors may have written meanwhile.
		__atomic_store_n(&lock->locked_pending, (u16)_Q_LOCKED_VAL, __ATOMIC_RELAXED);
		return;
	}

queue:
	cpu = smp_processor_id();
	node0 = &per_cpu_ptr(&qnodes[0], cpu)->mcs;
	idx = node0->count++;
	if (unlikely(idx >= MAX_NODES)) {
		spin_on_word(lock);
		goto release;
	}
	node = &per_cpu_ptr(&qnodes[idx], cpu)->mcs;
	barrier(); // the count is raised before the node is used (an interrupt may nest here)
	node->locked = 0;
	node->next = nullptr;

	if (trylock(lock))
		goto release;

	// Publish the initialised node, then swap ourselves in as the tail.
	tail = encode_tail(cpu, idx);
	smp_wmb();
	old = (u32)__atomic_exchange_n(&lock->tail, (u16)(tail >> _Q_TAIL_OFFSET), __ATOMIC_RELEASE)
	      << _Q_TAIL_OFFSET;
	next = nullptr;

	if (old & _Q_TAIL_MASK) {
		struct mcs_spinlock *prev = decode_tail(old);
		WRITE_ONCE(prev->next, node);
		while (!__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE))
			cpu_relax();
		next = READ_ONCE(node->next);
		if (next)
			__builtin_prefetch(next, 1);
	}

	// Head of the queue: wait for the owner and the pending waiter to go.
	for (;;) {
		val = (u32)__atomic_load_n(&lock->val.counter, __ATOMIC_ACQUIRE);
		if (!(val & _Q_LOCKED_PENDING_MASK))
			break;
		cpu_relax();
	}

	if ((val & _Q_TAIL_MASK) == tail) {
		// Nobody queued behind: take the lock and empty the queue at once.
		int expected = (int)val;
		if (__atomic_compare_exchange_n(&lock->val.counter, &expected, (int)_Q_LOCKED_VAL,
						false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
			goto release;
	}

	__atomic_store_n(&lock->locked, (u8)_Q_LOCKED_VAL, __ATOMIC_RELAXED);
	if (!next) {
		while (!(next = READ_ONCE(node->next)))
			cpu_relax();
	}
	__atomic_store_n(&next->locked, 1, __ATOMIC_RELEASE);

release:
	node0->count--;
}
