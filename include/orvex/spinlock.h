// Spin locks and read-write spin locks.
//
// Every lock-taking entry point is an out-of-line function in the lock text section; the
// plain and _irq unlocks are done at the call site with a release store of the lock byte.
// The kernel is not preemptible, so taking a lock does not touch the preempt count: only the
// _bh forms change it (by the bottom-half unit 0x200), and the _irq/_irqsave forms change the
// interrupt flag.
#pragma once
#include <orvex/spinlock_types.h>
#include <asm/irqflags.h>

// The softirq-disable unit of the preempt count taken by the _bh lock forms.
constexpr unsigned int SOFTIRQ_LOCK_OFFSET = 0x200;

__BEGIN_DECLS
void _raw_spin_lock(raw_spinlock_t *lock) __acquires_lock(lock);
void _raw_spin_lock_bh(raw_spinlock_t *lock) __acquires_lock(lock);
void _raw_spin_lock_irq(raw_spinlock_t *lock) __acquires_lock(lock);
unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock) __acquires_lock(lock);
int _raw_spin_trylock(raw_spinlock_t *lock) __try_acquires_lock(1, lock);
int _raw_spin_trylock_bh(raw_spinlock_t *lock) __try_acquires_lock(1, lock);
void _raw_spin_unlock_bh(raw_spinlock_t *lock) __releases_lock(lock);
void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags) __releases_lock(lock);

void _raw_read_lock(rwlock_t *lock) __acquires_shared_lock(lock);
void _raw_read_lock_bh(rwlock_t *lock) __acquires_shared_lock(lock);
void _raw_read_lock_irq(rwlock_t *lock) __acquires_shared_lock(lock);
unsigned long _raw_read_lock_irqsave(rwlock_t *lock) __acquires_shared_lock(lock);
int _raw_read_trylock(rwlock_t *lock) __try_acquires_shared_lock(1, lock);
void _raw_read_unlock_bh(rwlock_t *lock) __releases_shared_lock(lock);
void _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
	__releases_shared_lock(lock);

void _raw_write_lock(rwlock_t *lock) __acquires_lock(lock);
void _raw_write_lock_nested(rwlock_t *lock, int subclass) __acquires_lock(lock);
void _raw_write_lock_bh(rwlock_t *lock) __acquires_lock(lock);
void _raw_write_lock_irq(rwlock_t *lock) __acquires_lock(lock);
unsigned long _raw_write_lock_irqsave(rwlock_t *lock) __acquires_lock(lock);
int _raw_write_trylock(rwlock_t *lock) __try_acquires_lock(1, lock);
void _raw_write_unlock_bh(rwlock_t *lock) __releases_lock(lock);
void _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags) __releases_lock(lock);

// Slow paths, called only by the fast paths above.
void queued_spin_lock_slowpath(struct qspinlock *lock, u32 val);
void queued_read_lock_slowpath(struct qrwlock *lock);
void queued_write_lock_slowpath(struct qrwlock *lock);

// Optimistic spinning on the owner of a sleeping lock: true when the caller is at the head
// of the spin queue and may go on spinning, false when it left because it must reschedule.
bool osq_lock(struct optimistic_spin_queue *lock);
void osq_unlock(struct optimistic_spin_queue *lock);

// 1 when addr lies in the lock text section [__lock_text_start, __lock_text_end).
int in_lock_functions(unsigned long addr);

// Hypervisor mode of the queued spin lock: a plain test-and-set loop without queueing, for
// virtual processors that may be descheduled while they hold or wait for a lock. A counter
// read on every use; processor set-up turns it on.
extern int virt_spin_lock_key;

// Bottom-half disabling (the softirq half of the preempt count).
void __local_bh_disable_ip(unsigned long ip, unsigned int cnt);
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
__END_DECLS

#define _THIS_IP_ ({ __label__ __here; __here: (unsigned long)&&__here; })
#define _RET_IP_ ((unsigned long)__builtin_return_address(0))

static __always_inline void local_bh_disable(void)
{
	__local_bh_disable_ip(_THIS_IP_, SOFTIRQ_LOCK_OFFSET);
}

static __always_inline void local_bh_enable(void)
{
	__local_bh_enable_ip(_THIS_IP_, SOFTIRQ_LOCK_OFFSET);
}

// ---------------------------------------------------------------------------------------
// Queued spin lock word operations

static __always_inline bool queued_spin_is_locked(const struct qspinlock *lock)
{
	return __atomic_load_n(&lock->val.counter, __ATOMIC_RELAXED) != 0;
}

// A copy of a lock word that nobody holds or waits for.
static __always_inline bool queued_spin_value_unlocked(struct qspinlock lock)
{
	return !lock.val.counter;
}

static __always_inline bool queued_spin_is_contended(const struct qspinlock *lock)
{
	return __atomic_load_n(&lock->val.counter, __ATOMIC_RELAXED) & ~_Q_LOCKED_MASK;
}

static __always_inline void queued_spin_unlock(struct qspinlock *lock)
{
	__atomic_store_n(&lock->locked, (u8)0, __ATOMIC_RELEASE);
}

static __always_inline void queued_read_unlock(struct qrwlock *lock)
{
	__atomic_fetch_sub(&lock->cnts.counter, (int)_QR_BIAS, __ATOMIC_RELEASE);
}

static __always_inline void queued_write_unlock(struct qrwlock *lock)
{
	__atomic_store_n(&lock->wlocked, (u8)0, __ATOMIC_RELEASE);
}

// ---------------------------------------------------------------------------------------
// Raw spin locks

static inline void raw_spin_lock_init(raw_spinlock_t *lock)
{
	__atomic_store_n(&lock->raw_lock.val.counter, 0, __ATOMIC_RELAXED);
}

static inline bool raw_spin_is_locked(raw_spinlock_t *lock)
{
	return queued_spin_is_locked(&lock->raw_lock);
}

static inline bool raw_spin_is_contended(raw_spinlock_t *lock)
{
	return queued_spin_is_contended(&lock->raw_lock);
}

static __always_inline void raw_spin_unlock(raw_spinlock_t *lock) __releases_lock(lock)
	__no_lock_analysis
{
	queued_spin_unlock(&lock->raw_lock);
}

static __always_inline void raw_spin_unlock_irq(raw_spinlock_t *lock) __releases_lock(lock)
	__no_lock_analysis
{
	queued_spin_unlock(&lock->raw_lock);
	local_irq_enable();
}

#define raw_spin_lock(lock) _raw_spin_lock(lock)
#define raw_spin_lock_nested(lock, subclass) _raw_spin_lock(lock)
#define raw_spin_lock_bh(lock) _raw_spin_lock_bh(lock)
#define raw_spin_lock_irq(lock) _raw_spin_lock_irq(lock)
#define raw_spin_lock_irqsave(lock, flags) ((flags) = _raw_spin_lock_irqsave(lock))
#define raw_spin_lock_irqsave_nested(lock, flags, subclass) raw_spin_lock_irqsave(lock, flags)
#define raw_spin_trylock(lock) _raw_spin_trylock(lock)
#define raw_spin_trylock_bh(lock) _raw_spin_trylock_bh(lock)
#define raw_spin_unlock_bh(lock) _raw_spin_unlock_bh(lock)
#define raw_spin_unlock_irqrestore(lock, flags) _raw_spin_unlock_irqrestore(lock, flags)

// Saves the interrupt state and disables interrupts; restores it when the lock was not
// taken.
static __always_inline int __raw_spin_trylock_irqsave(raw_spinlock_t *lock, unsigned long *flags)
	__try_acquires_lock(1, lock) __no_lock_analysis
{
	local_irq_save(*flags);
	if (_raw_spin_trylock(lock))
		return 1;
	local_irq_restore(*flags);
	return 0;
}
#define raw_spin_trylock_irqsave(lock, flags) __raw_spin_trylock_irqsave(lock, &(flags))

#define raw_spin_trylock_irq(lock)                                                       \
	({                                                                               \
		local_irq_disable();                                                     \
		_raw_spin_trylock(lock) ? 1 : ({ local_irq_enable(); 0; });              \
	})

// ---------------------------------------------------------------------------------------
// Spin locks

static inline void spin_lock_init(spinlock_t *lock)
{
	raw_spin_lock_init(&lock->rlock);
}

static __always_inline raw_spinlock_t *spinlock_check(spinlock_t *lock)
{
	return &lock->rlock;
}

// A spinlock_t is a capability of its own: its bodies take and drop the inner raw lock.
static __always_inline void spin_lock(spinlock_t *lock) __acquires_lock(lock) __no_lock_analysis
{
	_raw_spin_lock(&lock->rlock);
}
static __always_inline void spin_lock_bh(spinlock_t *lock) __acquires_lock(lock)
	__no_lock_analysis
{
	_raw_spin_lock_bh(&lock->rlock);
}
static __always_inline void spin_lock_irq(spinlock_t *lock) __acquires_lock(lock)
	__no_lock_analysis
{
	_raw_spin_lock_irq(&lock->rlock);
}
static __always_inline unsigned long __spin_lock_irqsave(spinlock_t *lock) __acquires_lock(lock)
	__no_lock_analysis
{
	return _raw_spin_lock_irqsave(&lock->rlock);
}
static __always_inline int spin_trylock(spinlock_t *lock) __try_acquires_lock(1, lock)
	__no_lock_analysis
{
	return _raw_spin_trylock(&lock->rlock);
}
static __always_inline int spin_trylock_bh(spinlock_t *lock) __try_acquires_lock(1, lock)
	__no_lock_analysis
{
	return _raw_spin_trylock_bh(&lock->rlock);
}
static __always_inline void spin_unlock(spinlock_t *lock) __releases_lock(lock) __no_lock_analysis
{
	raw_spin_unlock(&lock->rlock);
}
static __always_inline void spin_unlock_bh(spinlock_t *lock) __releases_lock(lock)
	__no_lock_analysis
{
	_raw_spin_unlock_bh(&lock->rlock);
}
static __always_inline void spin_unlock_irq(spinlock_t *lock) __releases_lock(lock)
	__no_lock_analysis
{
	raw_spin_unlock_irq(&lock->rlock);
}
static __always_inline void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
	__releases_lock(lock) __no_lock_analysis
{
	_raw_spin_unlock_irqrestore(&lock->rlock, flags);
}
static __always_inline bool spin_is_locked(spinlock_t *lock) { return raw_spin_is_locked(&lock->rlock); }
static __always_inline bool spin_is_contended(spinlock_t *lock)
{
	return raw_spin_is_contended(&lock->rlock);
}

#define spin_lock_nested(lock, subclass) spin_lock(lock)
#define spin_lock_irqsave(lock, flags) ((flags) = __spin_lock_irqsave(lock))
#define spin_lock_irqsave_nested(lock, flags, subclass) spin_lock_irqsave(lock, flags)
#define spin_trylock_irqsave(lock, flags) raw_spin_trylock_irqsave(spinlock_check(lock), flags)
#define spin_trylock_irq(lock) raw_spin_trylock_irq(spinlock_check(lock))

// Lock-dependency annotations: this build keeps no lock-dependency state.
#include <orvex/lockdep.h>
#define lockdep_assert_irqs_disabled() do { } while (0)

#include <orvex/rwlock.h>

#ifdef __cplusplus
// Scope guards: hold the lock until the end of the scope.
template <typename Lock, void (*LockFn)(Lock *), void (*UnlockFn)(Lock *)>
class __scoped_lock lock_guard_t {
public:
	explicit lock_guard_t(Lock *lock) __acquires_lock(lock) __no_lock_analysis : lock_(lock)
	{
		LockFn(lock_);
	}
	~lock_guard_t() __releases_lock() __no_lock_analysis { UnlockFn(lock_); }
	lock_guard_t(const lock_guard_t &) = delete;
	lock_guard_t &operator=(const lock_guard_t &) = delete;

private:
	Lock *lock_;
};

template <typename Lock, unsigned long (*LockFn)(Lock *), void (*UnlockFn)(Lock *, unsigned long)>
class __scoped_lock lock_irqsave_guard_t {
public:
	explicit lock_irqsave_guard_t(Lock *lock) __acquires_lock(lock) __no_lock_analysis
		: lock_(lock)
	{
		flags_ = LockFn(lock_);
	}
	~lock_irqsave_guard_t() __releases_lock() __no_lock_analysis { UnlockFn(lock_, flags_); }
	lock_irqsave_guard_t(const lock_irqsave_guard_t &) = delete;
	lock_irqsave_guard_t &operator=(const lock_irqsave_guard_t &) = delete;

private:
	Lock *lock_;
	unsigned long flags_;
};

static inline void __raw_spin_unlock_fn(raw_spinlock_t *l) __releases_lock(l) { raw_spin_unlock(l); }
static inline void __spin_lock_fn(spinlock_t *l) __acquires_lock(l) { spin_lock(l); }
static inline void __spin_unlock_fn(spinlock_t *l) __releases_lock(l) { spin_unlock(l); }
static inline unsigned long __spin_lock_irqsave_fn(spinlock_t *l) __acquires_lock(l)
{
	return __spin_lock_irqsave(l);
}
static inline void __spin_unlock_irqrestore_fn(spinlock_t *l, unsigned long f) __releases_lock(l)
{
	spin_unlock_irqrestore(l, f);
}

using raw_spin_guard = lock_guard_t<raw_spinlock_t, _raw_spin_lock, __raw_spin_unlock_fn>;
using raw_spin_irqsave_guard =
	lock_irqsave_guard_t<raw_spinlock_t, _raw_spin_lock_irqsave, _raw_spin_unlock_irqrestore>;
using spin_guard = lock_guard_t<spinlock_t, __spin_lock_fn, __spin_unlock_fn>;
using spin_irqsave_guard =
	lock_irqsave_guard_t<spinlock_t, __spin_lock_irqsave_fn, __spin_unlock_irqrestore_fn>;
#endif
