// Slow paths of the RCU reference counts: what to do when a get or a put lands in the
// negative half of the counter.
#include <orvex/rcuref.h>
#include <orvex/bug.h>

extern "C" {

// The increment went negative: the count was saturated, or the object is dead, or a get
// raced with the last put, which the value read now decides.
bool rcuref_get_slowpath(rcuref_t *ref)
{
	unsigned int cnt = (unsigned int)atomic_read(&ref->refcnt);

	if (cnt >= RCUREF_RELEASED) {
		// Dead or on its way: keep the word deep in the dead zone.
		atomic_set(&ref->refcnt, (int)RCUREF_DEAD);
		return false;
	}
	// A put between the increment and this read brought it back into the valid zone.
	if (cnt <= RCUREF_MAXREF)
		return true;
	// Saturated: pin the value in the middle of that zone; the object leaks.
	WARN_ONCE(1, "rcuref saturated - leaking memory");
	atomic_set(&ref->refcnt, (int)RCUREF_SATURATED);
	return true;
}

bool rcuref_put_slowpath(rcuref_t *ref, unsigned int cnt)
{
	// The last reference went: whoever marks the word dead destroys the object. A get that
	// came in meanwhile, or another put that marked it, makes the exchange fail.
	if (likely(cnt == RCUREF_NOREF)) {
		int old = (int)RCUREF_NOREF;
		if (!atomic_try_cmpxchg_release(&ref->refcnt, &old, (int)RCUREF_DEAD))
			return false;
		smp_acquire__after_ctrl_dep();
		return true;
	}

	// A put on a dead object.
	if (cnt >= RCUREF_RELEASED) {
		WARN_ONCE(1, "rcuref - imbalanced put()");
		atomic_set(&ref->refcnt, (int)RCUREF_DEAD);
		return false;
	}

	// A put on a saturated count keeps it saturated.
	if (cnt > RCUREF_MAXREF)
		atomic_set(&ref->refcnt, (int)RCUREF_SATURATED);
	return false;
}

} // extern "C"
