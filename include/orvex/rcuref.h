// Reference counts for objects looked up under RCU. The word holds the number of references
// minus one, read as unsigned zones: 0 to 0x7FFFFFFF valid (0 = one reference), 0x80000000 to
// 0xBFFFFFFF saturated, 0xC0000000 to 0xFFFFFFFE released (dead), 0xFFFFFFFF no reference
// left. The fast paths are one atomic add each; only a crossing into the negative half goes
// to the slow paths, which sort out the zones.
#pragma once
#include <orvex/atomic.h>

typedef struct {
	atomic_t refcnt;
} rcuref_t;

#define RCUREF_ONEREF 0x00000000U
#define RCUREF_MAXREF 0x7FFFFFFFU
#define RCUREF_SATURATED 0xA0000000U
#define RCUREF_RELEASED 0xC0000000U
#define RCUREF_DEAD 0xE0000000U
#define RCUREF_NOREF 0xFFFFFFFFU

#define RCUREF_INIT(i)                                                                             \
	{                                                                                          \
		ATOMIC_INIT((int)((i)-1))                                                          \
	}

__BEGIN_DECLS
// True if a reference was obtained.
bool rcuref_get_slowpath(rcuref_t *ref);
// True if the caller dropped the last reference and must destroy the object.
bool rcuref_put_slowpath(rcuref_t *ref, unsigned int cnt);
__END_DECLS

#ifdef __cplusplus

static __always_inline void rcuref_init(rcuref_t *ref, unsigned int cnt)
{
	atomic_set(&ref->refcnt, (int)(cnt - 1));
}

// The number of references; 0 once released.
static __always_inline unsigned int rcuref_read(rcuref_t *ref)
{
	unsigned int c = (unsigned int)atomic_read(&ref->refcnt);
	return c >= RCUREF_RELEASED ? 0 : c + 1;
}

// Takes a reference; false when the object is already on its way out.
[[nodiscard]] static __always_inline bool rcuref_get(rcuref_t *ref)
{
	if (likely(atomic_inc_return_relaxed(&ref->refcnt) >= 0))
		return true;
	return rcuref_get_slowpath(ref);
}

// Drops a reference; true when it was the last and the caller must destroy the object.
// The caller is in an RCU read section or otherwise keeps the object from being freed
// until the call returns.
[[nodiscard]] static __always_inline bool rcuref_put_rcusafe(rcuref_t *ref)
{
	int cnt = atomic_dec_return_release(&ref->refcnt);
	if (likely(cnt >= 0))
		return false;
	return rcuref_put_slowpath(ref, (unsigned int)cnt);
}

// The same for callers outside an RCU read section: the kernel does not preempt, so nothing
// else runs on this processor between the decrement and the slow path, which is all the
// RCU-safe form relies on.
[[nodiscard]] static __always_inline bool rcuref_put(rcuref_t *ref)
{
	return rcuref_put_rcusafe(ref);
}

#endif // __cplusplus
