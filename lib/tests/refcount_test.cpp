// Reference counts: the refcount_t transitions with saturation (one warning per kind, the
// count stays pinned), kref, the RCU reference count's zones, the lock-combined count's
// lock-free path and its fallback, and the decrements that lock only for the last reference.
#include <orvex/kernel.h>
#include <orvex/kref.h>
#include <orvex/lockref.h>
#include <orvex/mutex.h>
#include <orvex/rcuref.h>
#include <orvex/refcount.h>
#include <orvex/spinlock.h>
#include <asm/irqflags.h>
#include <testing/ktest/ktest.h>
#include "lib/tests/log_watch.h"

// The cases take and check locks inside the expectation macros and leave them held on
// purpose: the lock analysis cannot follow them.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

KTEST_SUITE(refcount, KTEST_BOOT);

namespace
{

constexpr unsigned int SATURATED = 0xc0000000U;

const char MSG_SATURATED[] = "refcount_t: saturated; leaking memory.";
const char MSG_ADD_UAF[] = "refcount_t: addition on 0; use-after-free.";
const char MSG_UNDERFLOW[] = "refcount_t: underflow; use-after-free.";
const char MSG_DEC_LEAK[] = "refcount_t: decrement hit 0; leaking memory.";
const char MSG_UNKNOWN[] = "refcount_t: unknown saturation event!?.";

} // namespace

KTEST(refcount, normal_transitions)
{
	log_watch log;
	refcount_t r = REFCOUNT_INIT(1);

	refcount_inc(&r);
	refcount_add(3, &r);
	KTEST_EXPECT_EQ(t, refcount_read(&r), 5U);
	KTEST_EXPECT_TRUE(t, refcount_inc_not_zero(&r));
	KTEST_EXPECT_TRUE(t, refcount_add_not_zero(2, &r));
	KTEST_EXPECT_EQ(t, refcount_read(&r), 8U);
	KTEST_EXPECT_FALSE(t, refcount_sub_and_test(6, &r));
	refcount_dec(&r);
	KTEST_EXPECT_EQ(t, refcount_read(&r), 1U);
	KTEST_EXPECT_TRUE(t, refcount_dec_and_test(&r)); // at 1: the last reference
	KTEST_EXPECT_EQ(t, refcount_read(&r), 0U);
	// Taking a reference from 0 fails without complaint.
	KTEST_EXPECT_FALSE(t, refcount_inc_not_zero(&r));
	KTEST_EXPECT_EQ(t, refcount_read(&r), 0U);

	int old = -1;
	refcount_set(&r, 4);
	KTEST_EXPECT_FALSE(t, __refcount_dec_and_test(&r, &old));
	KTEST_EXPECT_EQ(t, old, 4);
	KTEST_EXPECT_TRUE(t, __refcount_inc_not_zero(&r, &old));
	KTEST_EXPECT_EQ(t, old, 3);

	// dec_not_one and dec_if_one.
	refcount_set(&r, 1);
	KTEST_EXPECT_FALSE(t, refcount_dec_not_one(&r));
	KTEST_EXPECT_EQ(t, refcount_read(&r), 1U);
	refcount_set(&r, 5);
	KTEST_EXPECT_TRUE(t, refcount_dec_not_one(&r));
	KTEST_EXPECT_EQ(t, refcount_read(&r), 4U);
	KTEST_EXPECT_FALSE(t, refcount_dec_if_one(&r));
	KTEST_EXPECT_EQ(t, refcount_read(&r), 4U);
	refcount_set(&r, 1);
	KTEST_EXPECT_TRUE(t, refcount_dec_if_one(&r));
	KTEST_EXPECT_EQ(t, refcount_read(&r), 0U);
	refcount_set(&r, (int)SATURATED);
	KTEST_EXPECT_TRUE(t, refcount_dec_not_one(&r)); // stays saturated
	KTEST_EXPECT_EQ(t, refcount_read(&r), SATURATED);

	KTEST_EXPECT_EQ(t, log.count("refcount_t:"), 0);
}

// Each kind of misuse saturates the count and warns the first time only.
KTEST(refcount, saturation_warns_once_per_kind)
{
	log_watch log;
	refcount_t a = REFCOUNT_INIT(0), b = REFCOUNT_INIT(0);

	refcount_inc(&a);
	KTEST_EXPECT_EQ(t, refcount_read(&a), SATURATED);
	refcount_inc(&b); // a second such event elsewhere
	KTEST_EXPECT_EQ(t, refcount_read(&b), SATURATED);
	KTEST_EXPECT_EQ(t, log.count(MSG_ADD_UAF), 1);

	// Overflow of a plain increment, then of a conditional one: two kinds, one text.
	refcount_set(&a, REFCOUNT_MAX);
	refcount_inc(&a);
	KTEST_EXPECT_EQ(t, refcount_read(&a), SATURATED);
	refcount_inc(&a); // on the saturated count: stays saturated
	KTEST_EXPECT_EQ(t, refcount_read(&a), SATURATED);
	refcount_set(&b, REFCOUNT_MAX);
	KTEST_EXPECT_TRUE(t, refcount_inc_not_zero(&b)); // the reference still counts as taken
	KTEST_EXPECT_EQ(t, refcount_read(&b), SATURATED);
	KTEST_EXPECT_TRUE(t, refcount_add_not_zero(1, &b));
	KTEST_EXPECT_EQ(t, log.count(MSG_SATURATED), 2);

	// A decrement of a saturated count: false, saturated again, an underflow report.
	KTEST_EXPECT_FALSE(t, refcount_dec_and_test(&a));
	KTEST_EXPECT_EQ(t, refcount_read(&a), SATURATED);
	refcount_set(&b, 0);
	KTEST_EXPECT_FALSE(t, refcount_dec_and_test(&b));
	KTEST_EXPECT_EQ(t, refcount_read(&b), SATURATED);
	// Taking more than is held underflows as well.
	refcount_set(&b, 2);
	KTEST_EXPECT_FALSE(t, refcount_sub_and_test(3, &b));
	KTEST_EXPECT_EQ(t, refcount_read(&b), SATURATED);
	KTEST_EXPECT_EQ(t, log.count(MSG_UNDERFLOW), 1);

	// dec_not_one on 0 has its own flag for the same text, and leaves the count alone.
	refcount_set(&b, 0);
	KTEST_EXPECT_TRUE(t, refcount_dec_not_one(&b));
	KTEST_EXPECT_TRUE(t, refcount_dec_not_one(&b));
	KTEST_EXPECT_EQ(t, refcount_read(&b), 0U);
	KTEST_EXPECT_EQ(t, log.count(MSG_UNDERFLOW), 2);

	// A decrement that must not release reaches 0.
	refcount_set(&a, 1);
	refcount_dec(&a);
	KTEST_EXPECT_EQ(t, refcount_read(&a), SATURATED);
	refcount_set(&a, 1);
	refcount_dec(&a);
	KTEST_EXPECT_EQ(t, log.count(MSG_DEC_LEAK), 1);

	refcount_warn_saturate(&a, (enum refcount_saturation_type)7);
	refcount_warn_saturate(&a, (enum refcount_saturation_type)9);
	KTEST_EXPECT_EQ(t, log.count(MSG_UNKNOWN), 1);
	KTEST_EXPECT_EQ(t, refcount_read(&a), SATURATED);
}

KTEST(refcount, dec_and_mutex_lock)
{
	DEFINE_MUTEX(lock);
	refcount_t r = REFCOUNT_INIT(3);

	KTEST_EXPECT_FALSE(t, refcount_dec_and_mutex_lock(&r, &lock));
	KTEST_EXPECT_EQ(t, refcount_read(&r), 2U);
	KTEST_EXPECT_FALSE(t, mutex_is_locked(&lock));
	refcount_set(&r, 1);
	KTEST_EXPECT_TRUE(t, refcount_dec_and_mutex_lock(&r, &lock));
	KTEST_EXPECT_EQ(t, refcount_read(&r), 0U);
	KTEST_EXPECT_TRUE(t, mutex_is_locked(&lock));
	mutex_unlock(&lock);
}

namespace
{

struct obj {
	struct kref ref;
	int released;
};

void release_obj(struct kref *k)
{
	container_of(k, struct obj, ref)->released++;
}

} // namespace

KTEST(refcount, kref)
{
	struct obj o = {KREF_INIT(1), 0};
	kref_get(&o.ref);
	KTEST_EXPECT_EQ(t, kref_read(&o.ref), 2U);
	KTEST_EXPECT_EQ(t, kref_put(&o.ref, release_obj), 0);
	KTEST_EXPECT_EQ(t, o.released, 0);
	KTEST_EXPECT_EQ(t, kref_put(&o.ref, release_obj), 1);
	KTEST_EXPECT_EQ(t, o.released, 1);
	KTEST_EXPECT_FALSE(t, kref_get_unless_zero(&o.ref));

	DEFINE_MUTEX(lock);
	kref_init(&o.ref);
	KTEST_EXPECT_EQ(t, kref_put_mutex(&o.ref, release_obj, &lock), 1);
	KTEST_EXPECT_EQ(t, o.released, 2);
	KTEST_EXPECT_TRUE(t, mutex_is_locked(&lock)); // release runs with the lock held
	mutex_unlock(&lock);
}

KTEST(refcount, rcuref_zones)
{
	log_watch log;
	rcuref_t ref = RCUREF_INIT(1);

	KTEST_EXPECT_EQ(t, (unsigned int)atomic_read(&ref.refcnt), 0U); // one reference
	KTEST_EXPECT_EQ(t, rcuref_read(&ref), 1U);
	KTEST_EXPECT_TRUE(t, rcuref_get(&ref));
	KTEST_EXPECT_EQ(t, rcuref_read(&ref), 2U);
	KTEST_EXPECT_FALSE(t, rcuref_put(&ref));
	// The last put passes through 0xFFFFFFFF to the dead mark and owns the destruction.
	KTEST_EXPECT_TRUE(t, rcuref_put(&ref));
	KTEST_EXPECT_EQ(t, (unsigned int)atomic_read(&ref.refcnt), RCUREF_DEAD);
	KTEST_EXPECT_EQ(t, rcuref_read(&ref), 0U);
	// A get after that fails and leaves the dead mark.
	KTEST_EXPECT_FALSE(t, rcuref_get(&ref));
	KTEST_EXPECT_EQ(t, (unsigned int)atomic_read(&ref.refcnt), RCUREF_DEAD);

	// A put on a dead object warns once and keeps it dead.
	KTEST_EXPECT_FALSE(t, rcuref_put(&ref));
	KTEST_EXPECT_EQ(t, (unsigned int)atomic_read(&ref.refcnt), RCUREF_DEAD);
	KTEST_EXPECT_FALSE(t, rcuref_put(&ref));
	KTEST_EXPECT_EQ(t, log.count("rcuref - imbalanced put()"), 1);

	// Crossing into the saturated zone pins the marker and leaks, with a warning.
	atomic_set(&ref.refcnt, (int)RCUREF_MAXREF);
	KTEST_EXPECT_TRUE(t, rcuref_get(&ref));
	KTEST_EXPECT_EQ(t, (unsigned int)atomic_read(&ref.refcnt), RCUREF_SATURATED);
	KTEST_EXPECT_FALSE(t, rcuref_put(&ref));
	KTEST_EXPECT_EQ(t, (unsigned int)atomic_read(&ref.refcnt), RCUREF_SATURATED);
	KTEST_EXPECT_TRUE(t, rcuref_get(&ref));
	KTEST_EXPECT_EQ(t, log.count("rcuref saturated - leaking memory"), 1);

	// A last put that lost the race to a get: the word no longer holds NOREF.
	atomic_set(&ref.refcnt, 0);
	KTEST_EXPECT_FALSE(t, rcuref_put_slowpath(&ref, RCUREF_NOREF));
	KTEST_EXPECT_EQ(t, (unsigned int)atomic_read(&ref.refcnt), 0U);
	// A get that raced with a put and finds the count valid again.
	KTEST_EXPECT_TRUE(t, rcuref_get_slowpath(&ref));
}

KTEST(refcount, lockref)
{
	struct lockref l = {};

	l.count = 1;
	lockref_get(&l);
	KTEST_EXPECT_EQ(t, l.count, 2);
	KTEST_EXPECT_EQ(t, lockref_get_not_zero(&l), 1);
	KTEST_EXPECT_EQ(t, lockref_put_not_zero(&l), 1);
	KTEST_EXPECT_EQ(t, lockref_put_return(&l), 1);
	KTEST_EXPECT_EQ(t, l.count, 1);
	KTEST_EXPECT_EQ(t, lockref_put_not_zero(&l), 0); // not above 1
	KTEST_EXPECT_EQ(t, l.count, 1);

	// The last reference: 0 with the lock held, the count unchanged.
	KTEST_EXPECT_EQ(t, lockref_put_or_lock(&l), 0);
	KTEST_EXPECT_TRUE(t, raw_spin_is_locked(&l.lock));
	KTEST_EXPECT_EQ(t, l.count, 1);
	// While the lock is held, the lock-free-only put gives up.
	KTEST_EXPECT_EQ(t, lockref_put_return(&l), -1);
	KTEST_EXPECT_EQ(t, l.count, 1);
	lockref_mark_dead(&l);
	KTEST_EXPECT_EQ(t, l.count, -128);
	KTEST_EXPECT_TRUE(t, __lockref_is_dead(&l));
	raw_spin_unlock(&l.lock);

	KTEST_EXPECT_EQ(t, lockref_get_not_dead(&l), 0);
	KTEST_EXPECT_EQ(t, lockref_get_not_zero(&l), 0);
	KTEST_EXPECT_EQ(t, lockref_put_return(&l), -1);
	KTEST_EXPECT_EQ(t, l.count, -128);
	KTEST_EXPECT_FALSE(t, raw_spin_is_locked(&l.lock));

	l.count = 0;
	KTEST_EXPECT_EQ(t, lockref_get_not_zero(&l), 0);
	KTEST_EXPECT_EQ(t, lockref_get_not_dead(&l), 1);
	KTEST_EXPECT_EQ(t, l.count, 1);
	l.count = 3;
	KTEST_EXPECT_EQ(t, lockref_put_or_lock(&l), 1);
	KTEST_EXPECT_EQ(t, l.count, 2);
	KTEST_EXPECT_FALSE(t, raw_spin_is_locked(&l.lock));
}

KTEST(refcount, dec_and_raw_lock)
{
	DEFINE_RAW_SPINLOCK(lock);
	atomic_t count = ATOMIC_INIT(3);

	KTEST_EXPECT_EQ(t, atomic_dec_and_raw_lock(&count, &lock), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&count), 2);
	KTEST_EXPECT_FALSE(t, raw_spin_is_locked(&lock));
	atomic_set(&count, 1);
	KTEST_EXPECT_EQ(t, atomic_dec_and_raw_lock(&count, &lock), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&count), 0);
	KTEST_EXPECT_TRUE(t, raw_spin_is_locked(&lock));
	raw_spin_unlock(&lock);

	unsigned long flags = 0;
	atomic_set(&count, 2);
	KTEST_EXPECT_EQ(t, atomic_dec_and_raw_lock_irqsave(&count, &lock, flags), 0);
	atomic_set(&count, 1);
	KTEST_EXPECT_EQ(t, atomic_dec_and_raw_lock_irqsave(&count, &lock, flags), 1);
	KTEST_EXPECT_TRUE(t, raw_spin_is_locked(&lock));
	KTEST_EXPECT_TRUE(t, arch_irqs_disabled());
	raw_spin_unlock_irqrestore(&lock, flags);
	KTEST_EXPECT_FALSE(t, raw_spin_is_locked(&lock));
}

// Decrement-and-lock forms: only the last reference takes the lock.
static int kref_released;
static void kref_release_unlock(struct kref *)
{
	kref_released++;
}

KTEST(refcount, dec_and_lock)
{
	static spinlock_t lock;
	spin_lock_init(&lock);
	refcount_t r = REFCOUNT_INIT(3);
	KTEST_EXPECT_FALSE(t, refcount_dec_and_lock(&r, &lock));
	KTEST_EXPECT_EQ(t, refcount_read(&r), 2U);
	KTEST_EXPECT_FALSE(t, raw_spin_is_locked(&lock.rlock));
	KTEST_EXPECT_FALSE(t, refcount_dec_and_lock(&r, &lock));
	KTEST_EXPECT_TRUE(t, refcount_dec_and_lock(&r, &lock));
	KTEST_EXPECT_EQ(t, refcount_read(&r), 0U);
	KTEST_EXPECT_TRUE(t, raw_spin_is_locked(&lock.rlock));
	spin_unlock(&lock);

	unsigned long flags;
	refcount_set(&r, 1);
	KTEST_EXPECT_TRUE(t, refcount_dec_and_lock_irqsave(&r, &lock, &flags));
	KTEST_EXPECT_TRUE(t, irqs_disabled());
	spin_unlock_irqrestore(&lock, flags);

	atomic_t a = ATOMIC_INIT(2);
	KTEST_EXPECT_EQ(t, atomic_dec_and_lock(&a, &lock), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&a), 1);
	KTEST_EXPECT_EQ(t, atomic_dec_and_lock(&a, &lock), 1);
	KTEST_EXPECT_TRUE(t, raw_spin_is_locked(&lock.rlock));
	spin_unlock(&lock);

	struct kref k;
	kref_init(&k);
	kref_get(&k);
	kref_released = 0;
	KTEST_EXPECT_EQ(t, kref_put_lock(&k, kref_release_unlock, &lock), 0);
	KTEST_EXPECT_EQ(t, kref_put_lock(&k, kref_release_unlock, &lock), 1);
	KTEST_EXPECT_EQ(t, kref_released, 1);
	spin_unlock(&lock);
}
