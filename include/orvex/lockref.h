// A spinlock and a reference count in one 64-bit word, updated together by one
// compare-and-exchange while the lock is free, and under the lock otherwise. Holders of the
// lock therefore see a stable count. A negative count (-128) marks the object dead.
#pragma once
#include <orvex/spinlock.h>

struct lockref {
	union {
		u64 lock_count;
		struct {
			raw_spinlock_t lock; // low 32 bits
			int count;	     // high 32 bits
		};
	};
} __aligned(8);
static_assert(sizeof(struct lockref) == 8);

__BEGIN_DECLS
void lockref_get(struct lockref *lockref);
// count + 1 only if count > 0; 1 if it did.
int lockref_get_not_zero(struct lockref *lockref);
// count + 1 only if count >= 0 (not dead); 1 if it did.
int lockref_get_not_dead(struct lockref *lockref);
// count - 1 only if count > 1; 1 if it did.
int lockref_put_not_zero(struct lockref *lockref);
// count - 1 only if count > 0, without ever taking the lock; the new count, or -1 when the
// lock was busy, the count not positive or the retries ran out.
int lockref_put_return(struct lockref *lockref);
// count - 1 if count > 1, returning 1; otherwise 0 with the lock held and the count unchanged.
int lockref_put_or_lock(struct lockref *lockref) __try_acquires_lock(0, lockref->lock);
// The caller holds the lock.
void lockref_mark_dead(struct lockref *lockref);
__END_DECLS

#ifdef __cplusplus
static __always_inline bool __lockref_is_dead(const struct lockref *l)
{
	return (int)l->count < 0;
}
#endif
