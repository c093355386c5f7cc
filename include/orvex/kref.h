// Reference counts embedded in objects, with a release function called for the last put.
#pragma once
#include <orvex/refcount.h>
#include <orvex/mutex.h>

struct kref {
	refcount_t refcount;
};

#define KREF_INIT(n)                                                                               \
	{                                                                                          \
		REFCOUNT_INIT(n)                                                                   \
	}

#ifdef __cplusplus

static __always_inline void kref_init(struct kref *kref)
{
	refcount_set(&kref->refcount, 1);
}

static __always_inline unsigned int kref_read(const struct kref *kref)
{
	return refcount_read(&kref->refcount);
}

static __always_inline void kref_get(struct kref *kref)
{
	refcount_inc(&kref->refcount);
}

// Drops a reference; the last one calls release. Returns 1 when release was called.
static __always_inline int kref_put(struct kref *kref, void (*release)(struct kref *kref))
{
	if (refcount_dec_and_test(&kref->refcount)) {
		release(kref);
		return 1;
	}
	return 0;
}

// The same, calling release with the mutex held (release unlocks it).
static __always_inline int kref_put_mutex(struct kref *kref, void (*release)(struct kref *kref),
					  struct mutex *lock) __no_lock_analysis
{
	if (refcount_dec_and_mutex_lock(&kref->refcount, lock)) {
		release(kref);
		return 1;
	}
	return 0;
}

// The same, calling release with the spinlock held (release unlocks it).
static __always_inline int kref_put_lock(struct kref *kref, void (*release)(struct kref *kref),
					 spinlock_t *lock) __no_lock_analysis
{
	if (refcount_dec_and_lock(&kref->refcount, lock)) {
		release(kref);
		return 1;
	}
	return 0;
}

// A reference unless the count already dropped to 0 (the object is being released); for
// lookups that find the object under a lock that release also takes.
[[nodiscard]] static __always_inline int kref_get_unless_zero(struct kref *kref)
{
	return refcount_inc_not_zero(&kref->refcount);
}

#endif // __cplusplus
