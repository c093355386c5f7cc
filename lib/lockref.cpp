// Lock-combined reference counts. Every operation first tries, up to 100 times, to change
// the count by a compare-and-exchange of the whole word while its lock half shows the lock
// free; an unmet condition ends the operation at once. When the lock is held, or the
// attempts keep failing, it falls back to taking the lock.
#include <orvex/lockref.h>
#include <orvex/bug.h>

namespace
{

constexpr int LOCKREF_RETRIES = 100;
constexpr int LOCKREF_DEAD_COUNT = -128;

enum class step { done, unmet, fallback };

// Runs change(old, new) on the lock-free path. change returns false when the operation's
// condition does not hold for old; otherwise it sets new's count.
template <typename Change>
inline step lockref_cmpxchg(struct lockref *lockref, struct lockref &result, Change change)
{
	struct lockref old;
	old.lock_count = READ_ONCE(lockref->lock_count);
	for (int retry = LOCKREF_RETRIES; !old.lock.locked && retry; retry--) {
		struct lockref new_ = old;
		if (!change(old, new_))
			return step::unmet;
		if (__atomic_compare_exchange_n(&lockref->lock_count, &old.lock_count,
						new_.lock_count, false, __ATOMIC_RELAXED,
						__ATOMIC_RELAXED)) {
			result = new_;
			return step::done;
		}
	}
	return step::fallback;
}

// The lock-free attempts, then the same test and change under the lock: when cond(count)
// holds, delta is added to the count and the result is 1, else it is 0.
template <typename Cond> inline int lockref_change_if(struct lockref *lockref, int delta, Cond cond)
{
	struct lockref r;
	switch (lockref_cmpxchg(lockref, r, [&](const struct lockref &o, struct lockref &n) {
		n.count += delta;
		return cond(o.count);
	})) {
	case step::done:
		return 1;
	case step::unmet:
		return 0;
	case step::fallback:
		break;
	}
	raw_spin_guard guard(&lockref->lock);
	if (!cond(lockref->count))
		return 0;
	lockref->count += delta;
	return 1;
}

} // namespace

extern "C" {

void lockref_get(struct lockref *lockref)
{
	lockref_change_if(lockref, 1, [](int) { return true; });
}

int lockref_get_not_zero(struct lockref *lockref)
{
	return lockref_change_if(lockref, 1, [](int count) { return count > 0; });
}

int lockref_get_not_dead(struct lockref *lockref)
{
	return lockref_change_if(lockref, 1, [](int count) { return count >= 0; });
}

int lockref_put_not_zero(struct lockref *lockref)
{
	return lockref_change_if(lockref, -1, [](int count) { return count > 1; });
}

int lockref_put_return(struct lockref *lockref)
{
	struct lockref r;
	if (lockref_cmpxchg(lockref, r, [](const struct lockref &o, struct lockref &n) {
		    n.count--;
		    return o.count > 0;
	    }) == step::done)
		return r.count;
	return -1;
}

int lockref_put_or_lock(struct lockref *lockref) __no_lock_analysis
{
	struct lockref r;
	if (lockref_cmpxchg(lockref, r, [](const struct lockref &o, struct lockref &n) {
		    n.count--;
		    return o.count > 1;
	    }) == step::done)
		return 1;
	// The last reference (or a busy lock): decide under the lock, and keep it for the
	// caller when the count is not above 1.
	raw_spin_lock(&lockref->lock);
	if (lockref->count <= 1)
		return 0;
	lockref->count--;
	raw_spin_unlock(&lockref->lock);
	return 1;
}

void lockref_mark_dead(struct lockref *lockref)
{
	BUG_ON(!raw_spin_is_locked(&lockref->lock));
	lockref->count = LOCKREF_DEAD_COUNT;
}

} // extern "C"
