// Lock words of the busy-waiting locks.
//
// The queued spin lock is one 32-bit word: the lock byte, the pending byte (one processor
// waiting to take the lock next without queuing) and the tail of a queue of waiting
// processors (the tail processor's number plus one and which of its four queue nodes it
// uses). The queued read-write lock is a count word (writer byte, waiting-writer flag,
// reader count in units of 0x200) followed by a spin lock that queues contenders fairly.
#pragma once
#include <orvex/atomic.h>
#include <orvex/types.h>

typedef struct qspinlock {
	union {
		atomic_t val;
		struct {
			u8 locked;
			u8 pending;
		};
		struct {
			u16 locked_pending;
			u16 tail;
		};
	};
} arch_spinlock_t;
static_assert(sizeof(struct qspinlock) == 4);

// Bit layout of the word.
constexpr u32 _Q_LOCKED_OFFSET = 0;
constexpr u32 _Q_LOCKED_BITS = 8;
constexpr u32 _Q_LOCKED_MASK = 0xffU;
constexpr u32 _Q_PENDING_OFFSET = 8;
constexpr u32 _Q_PENDING_BITS = 8;
constexpr u32 _Q_PENDING_MASK = 0xff00U;
constexpr u32 _Q_TAIL_IDX_OFFSET = 16;
constexpr u32 _Q_TAIL_IDX_BITS = 2;
constexpr u32 _Q_TAIL_IDX_MASK = 0x30000U;
constexpr u32 _Q_TAIL_CPU_OFFSET = 18;
constexpr u32 _Q_TAIL_CPU_BITS = 14;
constexpr u32 _Q_TAIL_CPU_MASK = 0xfffc0000U;
constexpr u32 _Q_TAIL_OFFSET = 16;
constexpr u32 _Q_TAIL_MASK = 0xffff0000U;
constexpr u32 _Q_LOCKED_VAL = 1U << _Q_LOCKED_OFFSET;
constexpr u32 _Q_PENDING_VAL = 1U << _Q_PENDING_OFFSET;
constexpr u32 _Q_LOCKED_PENDING_MASK = _Q_LOCKED_MASK | _Q_PENDING_MASK;

#define __ARCH_SPIN_LOCK_UNLOCKED { { ATOMIC_INIT(0) } }

typedef struct __lock_capability("spinlock") raw_spinlock {
	union {
		arch_spinlock_t raw_lock;
		// The lock byte of raw_lock, for lock-free readers that only ask whether
		// somebody holds the lock right now.
		u8 locked;
	};
} raw_spinlock_t;
static_assert(sizeof(raw_spinlock_t) == 4);

#define __RAW_SPIN_LOCK_UNLOCKED(lockname) { { __ARCH_SPIN_LOCK_UNLOCKED } }
#define DEFINE_RAW_SPINLOCK(x) raw_spinlock_t x = __RAW_SPIN_LOCK_UNLOCKED(x)

// The ordinary spin lock: a raw spin lock (the kernel is not preemptible, so the two behave
// alike).
typedef struct __lock_capability("spinlock") spinlock {
	struct raw_spinlock rlock;
} spinlock_t;

#define __SPIN_LOCK_UNLOCKED(lockname) { __RAW_SPIN_LOCK_UNLOCKED(lockname.rlock) }
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)

#include <orvex/rwlock_types.h>
