// Lock words of the read-write spin locks and of the optimistic spin queue.
#pragma once
#include <orvex/spinlock_types.h>

typedef struct qrwlock {
	union {
		atomic_t cnts;
		struct {
			u8 wlocked; // 0xff while a writer holds the lock
			u8 __lstate[3];
		};
	};
	arch_spinlock_t wait_lock; // queues contending lockers in arrival order
} arch_rwlock_t;
static_assert(sizeof(struct qrwlock) == 8);

constexpr u32 _QW_WAITING = 0x100;  // a writer waits for the readers to drain
constexpr u32 _QW_LOCKED = 0x0ff;   // a writer holds the lock
constexpr u32 _QW_WMASK = 0x1ff;    // writer locked or waiting
constexpr u32 _QR_SHIFT = 9;
constexpr u32 _QR_BIAS = 1U << _QR_SHIFT; // one reader

#define __ARCH_RW_LOCK_UNLOCKED { { ATOMIC_INIT(0) }, __ARCH_SPIN_LOCK_UNLOCKED }

typedef struct __lock_capability("rwlock") rwlock {
	arch_rwlock_t raw_lock;
} rwlock_t;

#define __RW_LOCK_UNLOCKED(lockname) { __ARCH_RW_LOCK_UNLOCKED }
#define DEFINE_RWLOCK(x) rwlock_t x = __RW_LOCK_UNLOCKED(x)

// The queue of processors spinning on the owner of a sleeping lock: the number of the
// processor whose node is last plus one, 0 when nobody spins.
struct optimistic_spin_queue {
	atomic_t tail;
};

constexpr int OSQ_UNLOCKED_VAL = 0;
#define OSQ_LOCK_UNLOCKED { ATOMIC_INIT(OSQ_UNLOCKED_VAL) }

static inline void osq_lock_init(struct optimistic_spin_queue *lock)
{
	__atomic_store_n(&lock->tail.counter, OSQ_UNLOCKED_VAL, __ATOMIC_RELAXED);
}

static inline bool osq_is_locked(struct optimistic_spin_queue *lock)
{
	return __atomic_load_n(&lock->tail.counter, __ATOMIC_RELAXED) != OSQ_UNLOCKED_VAL;
}
