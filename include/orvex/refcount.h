// Saturating reference counts. refcount_t is a 32-bit atomic count (valid values 1 to
// 2^31 - 1, 0 meaning freed) that refuses to wrap: any misuse (an increment from 0, an
// overflow, a decrement below 0, a decrement that must not reach 0 but does) pins it at
// REFCOUNT_SATURATED, in the middle of the negative range, and reports the event once per
// kind. A saturated object leaks instead of being freed while still in use. The increment
// and decrement fast paths are inline; the zero transition orders with release before and
// acquire after.
//
// Also the plain-atomic helpers that take a lock only when a count drops to zero.
#pragma once
#include <orvex/atomic.h>
#include <orvex/spinlock_types.h>

struct mutex;

typedef struct refcount_struct {
	atomic_t refs;
} refcount_t;

#define REFCOUNT_INIT(n)                                                                           \
	{                                                                                          \
		ATOMIC_INIT(n)                                                                     \
	}
#define REFCOUNT_MAX INT_MAX
#define REFCOUNT_SATURATED (INT_MIN / 2) // 0xC0000000

enum refcount_saturation_type {
	REFCOUNT_ADD_NOT_ZERO_OVF = 0,
	REFCOUNT_ADD_OVF = 1,
	REFCOUNT_ADD_UAF = 2,
	REFCOUNT_SUB_UAF = 3,
	REFCOUNT_DEC_LEAK = 4,
};

__BEGIN_DECLS
// Saturates r and reports misuse of kind t, once per kind for the whole system.
void refcount_warn_saturate(refcount_t *r, enum refcount_saturation_type t);
// 1 -> 0 with release ordering; true if it happened.
bool refcount_dec_if_one(refcount_t *r);
// Decrements unless the count is 1 (false). A saturated count stays and gives true; so does
// a count of 0, after a warning.
bool refcount_dec_not_one(refcount_t *r);
// Decrement; true, with the mutex held, when the count reached 0.
bool refcount_dec_and_mutex_lock(refcount_t *r, struct mutex *lock) __try_acquires_lock(true, lock);

// Decrement a plain atomic count; 1 with the lock held when it reached 0, else 0. The lock
// is only taken for the last reference.
int _atomic_dec_and_raw_lock(atomic_t *atomic, raw_spinlock_t *lock) __try_acquires_lock(1, lock);
int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock) __try_acquires_lock(1, lock);
int _atomic_dec_and_lock_irqsave(atomic_t *atomic, spinlock_t *lock, unsigned long *flags)
	__try_acquires_lock(1, lock);
bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock) __try_acquires_lock(true, lock);
bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock, unsigned long *flags)
	__try_acquires_lock(true, lock);
int _atomic_dec_and_raw_lock_irqsave(atomic_t *atomic, raw_spinlock_t *lock, unsigned long *flags)
	__try_acquires_lock(1, lock);
__END_DECLS

#define atomic_dec_and_raw_lock(atomic, lock) _atomic_dec_and_raw_lock((atomic), (lock))
#define atomic_dec_and_lock(atomic, lock) _atomic_dec_and_lock((atomic), (lock))
#define atomic_dec_and_lock_irqsave(atomic, lock, flags)                                           \
	_atomic_dec_and_lock_irqsave((atomic), (lock), &(flags))
#define atomic_dec_and_raw_lock_irqsave(atomic, lock, flags)                                       \
	_atomic_dec_and_raw_lock_irqsave((atomic), (lock), &(flags))

#ifdef __cplusplus

static __always_inline void refcount_set(refcount_t *r, int n)
{
	atomic_set(&r->refs, n);
}

static __always_inline void refcount_set_release(refcount_t *r, int n)
{
	atomic_set_release(&r->refs, n);
}

static __always_inline unsigned int refcount_read(const refcount_t *r)
{
	return (unsigned int)atomic_read(&r->refs);
}

// Wrapping signed sum, as the counter hardware computes it.
static __always_inline int __refcount_wrap_add(int a, int b)
{
	return (int)((unsigned int)a + (unsigned int)b);
}

// Adds i unless the count is 0; the old value goes to *oldp. A reference taken from a
// negative count, or one that made it negative, saturates it (the reference still counts).
[[nodiscard]] static __always_inline bool __refcount_add_not_zero(int i, refcount_t *r, int *oldp)
{
	int old = refcount_read(r);
	do {
		if (!old)
			break;
	} while (!atomic_try_cmpxchg_relaxed(&r->refs, &old, __refcount_wrap_add(old, i)));
	if (oldp)
		*oldp = old;
	if (unlikely(old < 0 || __refcount_wrap_add(old, i) < 0))
		refcount_warn_saturate(r, REFCOUNT_ADD_NOT_ZERO_OVF);
	return old != 0;
}

[[nodiscard]] static __always_inline bool refcount_add_not_zero(int i, refcount_t *r)
{
	return __refcount_add_not_zero(i, r, nullptr);
}

[[nodiscard]] static __always_inline bool __refcount_inc_not_zero(refcount_t *r, int *oldp)
{
	return __refcount_add_not_zero(1, r, oldp);
}

[[nodiscard]] static __always_inline bool refcount_inc_not_zero(refcount_t *r)
{
	return __refcount_inc_not_zero(r, nullptr);
}

// Adds i; an add to 0 is a use after free, a result that is not positive an overflow.
static __always_inline void __refcount_add(int i, refcount_t *r, int *oldp)
{
	int old = atomic_fetch_add_relaxed(i, &r->refs);
	if (oldp)
		*oldp = old;
	if (unlikely(!old))
		refcount_warn_saturate(r, REFCOUNT_ADD_UAF);
	else if (unlikely(old < 0 || __refcount_wrap_add(old, i) < 0))
		refcount_warn_saturate(r, REFCOUNT_ADD_OVF);
}

static __always_inline void refcount_add(int i, refcount_t *r)
{
	__refcount_add(i, r, nullptr);
}

static __always_inline void __refcount_inc(refcount_t *r, int *oldp)
{
	__refcount_add(1, r, oldp);
}

static __always_inline void refcount_inc(refcount_t *r)
{
	__refcount_inc(r, nullptr);
}

// Subtracts i; true when that released the last reference. Taking more than the count held
// is an underflow.
[[nodiscard]] static __always_inline bool __refcount_sub_and_test(int i, refcount_t *r, int *oldp)
{
	int old = atomic_fetch_sub_release(i, &r->refs);
	if (oldp)
		*oldp = old;
	if (old == i) {
		smp_acquire__after_ctrl_dep();
		return true;
	}
	if (unlikely(old < 0 || __refcount_wrap_add(old, -i) < 0))
		refcount_warn_saturate(r, REFCOUNT_SUB_UAF);
	return false;
}

[[nodiscard]] static __always_inline bool refcount_sub_and_test(int i, refcount_t *r)
{
	return __refcount_sub_and_test(i, r, nullptr);
}

[[nodiscard]] static __always_inline bool __refcount_dec_and_test(refcount_t *r, int *oldp)
{
	return __refcount_sub_and_test(1, r, oldp);
}

[[nodiscard]] static __always_inline bool refcount_dec_and_test(refcount_t *r)
{
	return __refcount_dec_and_test(r, nullptr);
}

// A decrement that must not release the object: reaching 0 leaks it.
static __always_inline void __refcount_dec(refcount_t *r, int *oldp)
{
	int old = atomic_fetch_sub_release(1, &r->refs);
	if (oldp)
		*oldp = old;
	if (unlikely(old <= 1))
		refcount_warn_saturate(r, REFCOUNT_DEC_LEAK);
}

static __always_inline void refcount_dec(refcount_t *r)
{
	__refcount_dec(r, nullptr);
}

#endif // __cplusplus
