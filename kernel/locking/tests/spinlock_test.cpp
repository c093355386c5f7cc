// Spin locks and read-write locks on one processor: the lock words through every form, the
// interrupt handling of the _irq and _irqsave forms, the slow paths that one processor can
// reach, mutual exclusion against a nested context (what an interrupt handler would see),
// the optimistic spin queue and the lock text section.
#include <orvex/panic.h>
#include <orvex/spinlock.h>
#include <testing/ktest/ktest.h>

// The cases drive lock words by hand (half-taken locks, forced values, slow paths called
// directly): the lock analysis cannot follow them.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

KTEST_SUITE(spinlock, KTEST_BOOT);

namespace {

u32 word(const raw_spinlock_t *lock)
{
	return (u32)__atomic_load_n(&lock->raw_lock.val.counter, __ATOMIC_RELAXED);
}

u32 cnts(const rwlock_t *lock)
{
	return (u32)__atomic_load_n(&lock->raw_lock.cnts.counter, __ATOMIC_RELAXED);
}

// Restores the interrupt flag the test started with.
struct irq_state {
	unsigned long flags;
	irq_state() { flags = arch_local_save_flags(); }
	~irq_state()
	{
		if (flags & X86_EFLAGS_IF)
			local_irq_enable();
		else
			local_irq_disable();
	}
};

} // namespace

KTEST(spinlock, lock_word_states)
{
	DEFINE_RAW_SPINLOCK(lock);
	KTEST_EXPECT_EQ(t, word(&lock), 0u);
	raw_spin_lock(&lock);
	KTEST_EXPECT_EQ(t, word(&lock), 1u);
	KTEST_EXPECT_TRUE(t, raw_spin_is_locked(&lock));
	KTEST_EXPECT_FALSE(t, raw_spin_is_contended(&lock));
	KTEST_EXPECT_EQ(t, raw_spin_trylock(&lock), 0);
	raw_spin_unlock(&lock);
	KTEST_EXPECT_EQ(t, word(&lock), 0u);
	KTEST_EXPECT_EQ(t, raw_spin_trylock(&lock), 1);
	KTEST_EXPECT_EQ(t, word(&lock), 1u);
	raw_spin_unlock(&lock);

	// The release writes only the lock byte: pending and tail bits stay.
	__atomic_store_n(&lock.raw_lock.val.counter, (int)(_Q_PENDING_VAL | _Q_LOCKED_VAL | 0x40000),
			 __ATOMIC_RELAXED);
	raw_spin_unlock(&lock);
	KTEST_EXPECT_EQ(t, word(&lock), _Q_PENDING_VAL | 0x40000);
	KTEST_EXPECT_TRUE(t, raw_spin_is_contended(&lock));
	// Trylock wants the whole word at 0.
	KTEST_EXPECT_EQ(t, raw_spin_trylock(&lock), 0);
	raw_spin_lock_init(&lock);

	DEFINE_SPINLOCK(s);
	spin_lock(&s);
	KTEST_EXPECT_TRUE(t, spin_is_locked(&s));
	spin_unlock(&s);
	spin_lock_bh(&s);
	KTEST_EXPECT_EQ(t, spin_trylock_bh(&s), 0);
	spin_unlock_bh(&s);
	KTEST_EXPECT_EQ(t, spin_trylock_bh(&s), 1);
	spin_unlock_bh(&s);
	KTEST_EXPECT_FALSE(t, spin_is_locked(&s));
}

KTEST(spinlock, irq_forms)
{
	irq_state saved;
	DEFINE_RAW_SPINLOCK(lock);

	local_irq_enable();
	unsigned long flags;
	raw_spin_lock_irqsave(&lock, flags);
	KTEST_EXPECT_TRUE(t, irqs_disabled());
	KTEST_EXPECT_TRUE(t, flags & X86_EFLAGS_IF);
	raw_spin_unlock_irqrestore(&lock, flags);
	KTEST_EXPECT_FALSE(t, irqs_disabled());
	local_irq_disable();

	// Saved flags with IF clear leave interrupts disabled after the unlock.
	raw_spin_lock_irqsave(&lock, flags);
	KTEST_EXPECT_FALSE(t, flags & X86_EFLAGS_IF);
	raw_spin_unlock_irqrestore(&lock, flags);
	KTEST_EXPECT_TRUE(t, irqs_disabled());

	local_irq_enable();
	raw_spin_lock_irq(&lock);
	KTEST_EXPECT_TRUE(t, irqs_disabled());
	raw_spin_unlock_irq(&lock);
	KTEST_EXPECT_FALSE(t, irqs_disabled());
	local_irq_disable();

	// A failed trylock_irqsave gives the interrupt state back.
	raw_spin_lock(&lock);
	local_irq_enable();
	KTEST_EXPECT_EQ(t, raw_spin_trylock_irqsave(&lock, flags), 0);
	KTEST_EXPECT_FALSE(t, irqs_disabled());
	local_irq_disable();
	raw_spin_unlock(&lock);
}

KTEST(spinlock, slow_paths_reachable_on_one_cpu)
{
	DEFINE_RAW_SPINLOCK(lock);

	// A contended value seen by the fast path, but the lock free again: the pending step
	// takes it with one store.
	queued_spin_lock_slowpath(&lock.raw_lock, _Q_LOCKED_VAL);
	KTEST_EXPECT_EQ(t, word(&lock), _Q_LOCKED_VAL);
	raw_spin_unlock(&lock);

	// A stale pending value sends the caller to the queue, whose first trylock takes the
	// free lock; the node count returns to its value.
	queued_spin_lock_slowpath(&lock.raw_lock, _Q_PENDING_VAL | _Q_LOCKED_VAL);
	KTEST_EXPECT_EQ(t, word(&lock), _Q_LOCKED_VAL);
	raw_spin_unlock(&lock);
	queued_spin_lock_slowpath(&lock.raw_lock, _Q_PENDING_VAL | _Q_LOCKED_VAL);
	KTEST_EXPECT_EQ(t, word(&lock), _Q_LOCKED_VAL);
	raw_spin_unlock(&lock);

	// Hypervisor mode: a plain test-and-set loop.
	int saved = virt_spin_lock_key;
	virt_spin_lock_key = 1;
	queued_spin_lock_slowpath(&lock.raw_lock, _Q_LOCKED_VAL);
	KTEST_EXPECT_EQ(t, word(&lock), _Q_LOCKED_VAL);
	virt_spin_lock_key = saved;
	raw_spin_unlock(&lock);
	KTEST_EXPECT_EQ(t, word(&lock), 0u);
}

KTEST(spinlock, rwlock_counts)
{
	DEFINE_RWLOCK(rw);
	read_lock(&rw);
	read_lock(&rw);
	KTEST_EXPECT_EQ(t, cnts(&rw), 2 * _QR_BIAS);
	KTEST_EXPECT_EQ(t, write_trylock(&rw), 0);
	KTEST_EXPECT_EQ(t, read_trylock(&rw), 1);
	KTEST_EXPECT_EQ(t, cnts(&rw), 3 * _QR_BIAS);
	read_unlock(&rw);
	read_unlock(&rw);
	read_unlock(&rw);
	KTEST_EXPECT_EQ(t, cnts(&rw), 0u);

	write_lock(&rw);
	KTEST_EXPECT_EQ(t, cnts(&rw), _QW_LOCKED);
	// A failed read trylock leaves no bias behind.
	KTEST_EXPECT_EQ(t, read_trylock(&rw), 0);
	KTEST_EXPECT_EQ(t, cnts(&rw), _QW_LOCKED);
	KTEST_EXPECT_EQ(t, write_trylock(&rw), 0);
	write_unlock(&rw);
	KTEST_EXPECT_EQ(t, cnts(&rw), 0u);

	// A waiting writer (flag only) turns task-context read trylocks away.
	__atomic_store_n(&rw.raw_lock.cnts.counter, (int)_QW_WAITING, __ATOMIC_RELAXED);
	KTEST_EXPECT_EQ(t, read_trylock(&rw), 0);
	KTEST_EXPECT_EQ(t, cnts(&rw), _QW_WAITING);
	KTEST_EXPECT_EQ(t, write_trylock(&rw), 0);
	rwlock_init(&rw);

	// The write slow path on a free lock takes it under wait_lock and releases that.
	queued_write_lock_slowpath(&rw.raw_lock);
	KTEST_EXPECT_EQ(t, cnts(&rw), _QW_LOCKED);
	KTEST_EXPECT_EQ(t, (u32)rw.raw_lock.wait_lock.val.counter, 0u);
	write_unlock(&rw);

	// The task-context read slow path with no writer: bias once, wait_lock released.
	__atomic_store_n(&rw.raw_lock.cnts.counter, (int)_QR_BIAS, __ATOMIC_RELAXED);
	queued_read_lock_slowpath(&rw.raw_lock);
	KTEST_EXPECT_EQ(t, cnts(&rw), _QR_BIAS);
	KTEST_EXPECT_EQ(t, (u32)rw.raw_lock.wait_lock.val.counter, 0u);
	read_unlock(&rw);

	unsigned long flags;
	write_lock_irqsave(&rw, flags);
	KTEST_EXPECT_TRUE(t, irqs_disabled());
	write_unlock_irqrestore(&rw, flags);
	read_lock_bh(&rw);
	read_unlock_bh(&rw);
	KTEST_EXPECT_EQ(t, cnts(&rw), 0u);
}

namespace {

// A nested context (an interrupt handler on this processor) that may only try the lock.
struct nested_context {
	raw_spinlock_t *lock;
	long *counter;
	int got, refused;

	void run()
	{
		if (raw_spin_trylock(lock)) {
			(*counter)++;
			got++;
			raw_spin_unlock(lock);
		} else {
			refused++;
		}
	}
};

} // namespace

KTEST(spinlock, mutual_exclusion_against_nested_context)
{
	DEFINE_RAW_SPINLOCK(lock);
	long counter = 0;
	nested_context irq = { &lock, &counter, 0, 0 };
	constexpr int ROUNDS = 1000;

	for (int i = 0; i < ROUNDS; i++) {
		unsigned long flags;
		raw_spin_lock_irqsave(&lock, flags);
		long seen = counter;
		irq.run(); // arrives inside the critical section: must be refused
		counter = seen + 1;
		raw_spin_unlock_irqrestore(&lock, flags);
		irq.run(); // arrives outside: gets the lock
	}
	KTEST_EXPECT_EQ(t, irq.refused, ROUNDS);
	KTEST_EXPECT_EQ(t, irq.got, ROUNDS);
	KTEST_EXPECT_EQ(t, counter, 2L * ROUNDS);
	KTEST_EXPECT_EQ(t, word(&lock), 0u);
}

KTEST(spinlock, optimistic_spin_queue_alone)
{
	struct optimistic_spin_queue osq = OSQ_LOCK_UNLOCKED;
	KTEST_EXPECT_FALSE(t, osq_is_locked(&osq));
	KTEST_EXPECT_TRUE(t, osq_lock(&osq));
	KTEST_EXPECT_TRUE(t, osq_is_locked(&osq));
	KTEST_EXPECT_EQ(t, osq.tail.counter, smp_processor_id() + 1);
	osq_unlock(&osq);
	KTEST_EXPECT_FALSE(t, osq_is_locked(&osq));
}

KTEST(spinlock, lock_text_section)
{
	extern char __lock_text_start[], __lock_text_end[];
	KTEST_EXPECT_EQ(t, in_lock_functions((unsigned long)&_raw_spin_lock), 1);
	KTEST_EXPECT_EQ(t, in_lock_functions((unsigned long)&queued_spin_lock_slowpath), 1);
	KTEST_EXPECT_EQ(t, in_lock_functions((unsigned long)&osq_lock), 1);
	KTEST_EXPECT_EQ(t, in_lock_functions((unsigned long)__lock_text_start), 1);
	KTEST_EXPECT_EQ(t, in_lock_functions((unsigned long)__lock_text_end), 0);
	KTEST_EXPECT_EQ(t, in_lock_functions((unsigned long)&in_lock_functions), 0);
}
