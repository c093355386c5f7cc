// The out-of-line parts of the saturating reference counts: the misuse report and the
// decrements that take a lock only for the last reference.
#include <orvex/refcount.h>
#include <orvex/bug.h>
#include <orvex/mutex.h>
#include <orvex/spinlock.h>

extern "C" {

// The count is saturated first, so that it stays pinned whatever the report does. Each kind
// has its own once-flag (the two overflow kinds share a text, not a flag).
void refcount_warn_saturate(refcount_t *r, enum refcount_saturation_type t)
{
	refcount_set(r, REFCOUNT_SATURATED);

	switch (t) {
	case REFCOUNT_ADD_NOT_ZERO_OVF:
		WARN_ONCE(1, "refcount_t: saturated; leaking memory.\n");
		break;
	case REFCOUNT_ADD_OVF:
		WARN_ONCE(1, "refcount_t: saturated; leaking memory.\n");
		break;
	case REFCOUNT_ADD_UAF:
		WARN_ONCE(1, "refcount_t: addition on 0; use-after-free.\n");
		break;
	case REFCOUNT_SUB_UAF:
		WARN_ONCE(1, "refcount_t: underflow; use-after-free.\n");
		break;
	case REFCOUNT_DEC_LEAK:
		WARN_ONCE(1, "refcount_t: decrement hit 0; leaking memory.\n");
		break;
	default:
		WARN_ONCE(1, "refcount_t: unknown saturation event!?.\n");
	}
}

bool refcount_dec_if_one(refcount_t *r)
{
	int val = 1;
	return atomic_try_cmpxchg_release(&r->refs, &val, 0);
}

bool refcount_dec_not_one(refcount_t *r)
{
	unsigned int val = refcount_read(r), new_;
	do {
		if (unlikely((int)val == REFCOUNT_SATURATED))
			return true;
		if (val == 1)
			return false;
		new_ = val - 1;
		// Only 0 wraps to a larger value.
		if (new_ > val) {
			WARN_ONCE(1, "refcount_t: underflow; use-after-free.\n");
			return true;
		}
	} while (!atomic_try_cmpxchg_release(&r->refs, (int *)&val, (int)new_));
	return true;
}

bool refcount_dec_and_mutex_lock(refcount_t *r, struct mutex *lock) __no_lock_analysis
{
	if (refcount_dec_not_one(r))
		return false;
	mutex_lock(lock);
	if (!refcount_dec_and_test(r)) {
		mutex_unlock(lock);
		return false;
	}
	return true;
}

int _atomic_dec_and_raw_lock(atomic_t *atomic, raw_spinlock_t *lock) __no_lock_analysis
{
	// Not the last reference: decrement without the lock.
	if (atomic_add_unless(atomic, -1, 1))
		return 0;
	raw_spin_lock(lock);
	if (atomic_dec_and_test(atomic))
		return 1;
	raw_spin_unlock(lock);
	return 0;
}

int _atomic_dec_and_raw_lock_irqsave(atomic_t *atomic, raw_spinlock_t *lock, unsigned long *flags) __no_lock_analysis
{
	if (atomic_add_unless(atomic, -1, 1))
		return 0;
	raw_spin_lock_irqsave(lock, *flags);
	if (atomic_dec_and_test(atomic))
		return 1;
	raw_spin_unlock_irqrestore(lock, *flags);
	return 0;
}

// The sleeping-capable lock type wraps a raw lock: the same decrement-then-lock rule. (These
// return with the lock held on success, which the lock analysis follows at the callers.)
int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock) __no_lock_analysis
{
	return _atomic_dec_and_raw_lock(atomic, &lock->rlock);
}

int _atomic_dec_and_lock_irqsave(atomic_t *atomic, spinlock_t *lock, unsigned long *flags) __no_lock_analysis
{
	return _atomic_dec_and_raw_lock_irqsave(atomic, &lock->rlock, flags);
}

bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock) __no_lock_analysis
{
	if (refcount_dec_not_one(r))
		return false;
	spin_lock(lock);
	if (!refcount_dec_and_test(r)) {
		spin_unlock(lock);
		return false;
	}
	return true;
}

bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock, unsigned long *flags) __no_lock_analysis
{
	if (refcount_dec_not_one(r))
		return false;
	spin_lock_irqsave(lock, *flags);
	if (!refcount_dec_and_test(r)) {
		spin_unlock_irqrestore(lock, *flags);
		return false;
	}
	return true;
}

} // extern "C"
