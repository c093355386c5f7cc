// Mutexes and wound/wait mutexes without real sleeping: the owner word's trylock step,
// hand-off at unlock with a queued waiter, and the paths that return before a sleep. Other
// tasks are fabricated: they never run, so they are never on a processor and nobody spins
// on them.
#include "testing/ktest/ktest.h"
#include "kernel/locking/mutex.h"
#include "kernel/tests/console_capture.h"
#include <orvex/errno.h>
#include <orvex/mutex.h>
#include <orvex/rwsem.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/sched.h>
#include <orvex/ww_mutex.h>

// The cases take, hand over and check mutexes by hand and inside the expectation macros: the
// lock analysis cannot follow them.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

KTEST_SUITE(mutex, KTEST_EARLY);

namespace {

alignas(64) struct task_struct other_task, third_task;

unsigned long cur(void)
{
	return (unsigned long)get_current();
}

unsigned long other(void)
{
	return (unsigned long)&other_task;
}

unsigned long word(struct mutex *m)
{
	return (unsigned long)atomic_long_read(&m->owner);
}

void set_word(struct mutex *m, unsigned long w)
{
	atomic_long_set(&m->owner, (long)w);
}

// A signal pending on the current task for the fixture's life.
struct pending_signal {
	pending_signal() { __atomic_fetch_or(&current_thread_info()->flags, 1UL << TIF_SIGPENDING, __ATOMIC_RELAXED); }
	~pending_signal()
	{
		__atomic_fetch_and(&current_thread_info()->flags, ~(1UL << TIF_SIGPENDING), __ATOMIC_RELAXED);
	}
};

} // namespace

KTEST(mutex, trylock_step_table)
{
	enum who { NONE, CUR, OTHER };
	static const struct {
		const char *name;
		who owner;
		unsigned long flags;
		bool handoff;
		bool taken;
		who new_owner;
		unsigned long new_flags;
	} rows[] = {
		{ "free", NONE, 0, false, true, CUR, 0 },
		{ "free, flags kept", NONE, MUTEX_FLAG_WAITERS | MUTEX_FLAG_HANDOFF, false, true, CUR,
		  MUTEX_FLAG_WAITERS | MUTEX_FLAG_HANDOFF },
		{ "held", OTHER, 0, false, false, OTHER, 0 },
		{ "held with waiters", OTHER, MUTEX_FLAG_WAITERS, false, false, OTHER, MUTEX_FLAG_WAITERS },
		{ "pick-up by current", CUR, MUTEX_FLAG_PICKUP | MUTEX_FLAG_WAITERS, false, true, CUR,
		  MUTEX_FLAG_WAITERS },
		{ "pick-up by current, hand-off kept", CUR,
		  MUTEX_FLAG_PICKUP | MUTEX_FLAG_WAITERS | MUTEX_FLAG_HANDOFF, true, true, CUR,
		  MUTEX_FLAG_WAITERS | MUTEX_FLAG_HANDOFF },
		{ "pick-up by another", OTHER, MUTEX_FLAG_PICKUP | MUTEX_FLAG_WAITERS, true, false, OTHER,
		  MUTEX_FLAG_PICKUP | MUTEX_FLAG_WAITERS },
		// A first waiter's request: the bit is set, the lock is not taken.
		{ "hand-off requested", OTHER, MUTEX_FLAG_WAITERS, true, false, OTHER,
		  MUTEX_FLAG_WAITERS | MUTEX_FLAG_HANDOFF },
		{ "hand-off already set", OTHER, MUTEX_FLAG_WAITERS | MUTEX_FLAG_HANDOFF, true, false,
		  OTHER, MUTEX_FLAG_WAITERS | MUTEX_FLAG_HANDOFF },
	};
	auto task_word = [](who w) { return w == CUR ? cur() : w == OTHER ? other() : 0UL; };

	for (const auto &row : rows) {
		struct mutex m;
		mutex_init(&m);
		set_word(&m, task_word(row.owner) | row.flags);
		bool taken = __mutex_trylock_common(&m, row.handoff) == nullptr;
		unsigned long expect = task_word(row.new_owner) | row.new_flags;
		if (taken != row.taken || word(&m) != expect)
			ktest_fail(t, __FILE__, __LINE__, "%s: taken %d word %#lx, expected %d %#lx", row.name,
				   taken, word(&m) - task_word(row.new_owner), row.taken, row.new_flags);
	}
}

KTEST(mutex, fast_paths_and_is_locked)
{
	DEFINE_MUTEX(m);

	KTEST_EXPECT_FALSE(t, mutex_is_locked(&m));
	mutex_lock(&m);
	KTEST_EXPECT_EQ(t, word(&m), cur());
	KTEST_EXPECT_TRUE(t, mutex_is_locked(&m));
	KTEST_EXPECT_TRUE(t, lockdep_is_held(&m));
	KTEST_EXPECT_EQ(t, mutex_trylock(&m), 0);
	mutex_unlock(&m);
	KTEST_EXPECT_EQ(t, word(&m), 0UL);
	KTEST_EXPECT_EQ(t, mutex_trylock(&m), 1);
	mutex_unlock(&m);
	KTEST_EXPECT_EQ(t, mutex_lock_interruptible(&m), 0);
	mutex_unlock(&m);
	KTEST_EXPECT_EQ(t, mutex_lock_killable(&m), 0);
	mutex_unlock(&m);

	// Flag bits alone are no owner.
	for (unsigned long flags = 1; flags <= MUTEX_FLAGS; flags++) {
		set_word(&m, flags);
		KTEST_EXPECT_FALSE(t, mutex_is_locked(&m));
	}
	set_word(&m, other() | MUTEX_FLAG_WAITERS);
	KTEST_EXPECT_TRUE(t, mutex_is_locked(&m));
	KTEST_EXPECT_FALSE(t, lockdep_is_held(&m));
}

KTEST(mutex, unlock_hands_off_to_the_first_waiter)
{
	struct mutex m;
	struct mutex_waiter first = {}, second = {};

	mutex_init(&m);
	first.task = &other_task;
	second.task = &third_task;

	// Two queued, the first asked for hand-off: the word goes to it, waiters kept.
	list_add_tail(&first.list, &m.wait_list);
	list_add_tail(&second.list, &m.wait_list);
	set_word(&m, cur() | MUTEX_FLAG_WAITERS | MUTEX_FLAG_HANDOFF);
	mutex_unlock(&m);
	KTEST_EXPECT_EQ(t, word(&m), other() | MUTEX_FLAG_WAITERS | MUTEX_FLAG_PICKUP);
	KTEST_EXPECT_TRUE(t, mutex_is_locked(&m));
	// Nobody else can take it meanwhile.
	KTEST_EXPECT_EQ(t, mutex_trylock(&m), 0);

	// Without hand-off the word is released with its flags, and the first waiter woken.
	set_word(&m, cur() | MUTEX_FLAG_WAITERS);
	mutex_unlock(&m);
	KTEST_EXPECT_EQ(t, word(&m), MUTEX_FLAG_WAITERS);
	KTEST_EXPECT_FALSE(t, mutex_is_locked(&m));
	KTEST_EXPECT_TRUE(t, other_task.wake_q.next == nullptr); // off the wake queue again
}

KTEST(mutex, interrupted_waiter_leaves_no_flags)
{
	struct mutex m;

	mutex_init(&m);
	set_word(&m, other());
	{
		pending_signal sig;
		KTEST_EXPECT_EQ(t, mutex_lock_interruptible(&m), -EINTR);
	}
	KTEST_EXPECT_EQ(t, word(&m), other());
	KTEST_EXPECT_TRUE(t, list_empty(&m.wait_list));
	KTEST_EXPECT_EQ(t, get_current()->__state, TASK_RUNNING);
}

KTEST(mutex, dec_and_lock_above_one_leaves_the_mutex)
{
	struct mutex m;
	atomic_t cnt = ATOMIC_INIT(3);

	mutex_init(&m);
	set_word(&m, other()); // taking it would never succeed
	KTEST_EXPECT_EQ(t, atomic_dec_and_mutex_lock(&cnt, &m), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&cnt), 2);
	KTEST_EXPECT_EQ(t, atomic_dec_and_mutex_lock(&cnt, &m), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&cnt), 1);
	KTEST_EXPECT_EQ(t, word(&m), other());

	set_word(&m, 0);
	KTEST_EXPECT_EQ(t, atomic_dec_and_mutex_lock(&cnt, &m), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&cnt), 0);
	KTEST_EXPECT_EQ(t, word(&m), cur());
	mutex_unlock(&m);

}

KTEST(mutex, ww_stamps_compare_across_wrap)
{
	static const struct {
		unsigned long a, b;
		bool a_younger;
	} rows[] = {
		{ 2, 1, true },
		{ 1, 2, false },
		{ 5, 5, false },
		{ 1, ~0UL, true }, // 1 came after the wrap
		{ ~0UL, 1, false },
		{ 0x8000000000000000UL, 1, true },
	};
	for (const auto &row : rows) {
		struct ww_acquire_ctx a = {}, b = {};
		a.stamp = row.a;
		b.stamp = row.b;
		if (__ww_ctx_younger(&a, &b) != row.a_younger)
			ktest_fail(t, __FILE__, __LINE__, "stamps %#lx %#lx", row.a, row.b);
	}
}

namespace {

DEFINE_WD_CLASS(test_wd_class);
DEFINE_WW_CLASS(test_ww_class);

} // namespace

KTEST(mutex, ww_already_held_and_counts)
{
	struct ww_mutex a, b;
	struct ww_acquire_ctx ctx;

	ww_mutex_init(&a, &test_wd_class);
	ww_mutex_init(&b, &test_wd_class);
	ww_acquire_init(&ctx, &test_wd_class);
	KTEST_EXPECT_EQ(t, ww_mutex_lock(&a, &ctx), 0);
	KTEST_EXPECT_TRUE(t, a.ctx == &ctx);
	KTEST_EXPECT_EQ(t, ww_mutex_lock(&a, &ctx), -EALREADY);
	KTEST_EXPECT_EQ(t, ww_mutex_trylock(&b, &ctx), 1);
	KTEST_EXPECT_EQ(t, ctx.acquired, 2U);
	ww_mutex_unlock(&b);
	ww_mutex_unlock(&a);
	KTEST_EXPECT_EQ(t, ctx.acquired, 0U);
	KTEST_EXPECT_TRUE(t, a.ctx == nullptr);
	KTEST_EXPECT_EQ(t, word(&a.base), 0UL);
	// A context that holds nothing starts afresh: an old wound is forgotten.
	ctx.wounded = 1;
	KTEST_EXPECT_EQ(t, ww_mutex_trylock(&b, &ctx), 1);
	KTEST_EXPECT_EQ(t, ctx.wounded, 0);
	ww_mutex_unlock(&b);
	ww_acquire_fini(&ctx);

	// Stamps grow with each context of a class.
	struct ww_acquire_ctx later;
	ww_acquire_init(&later, &test_wd_class);
	KTEST_EXPECT_TRUE(t, __ww_ctx_younger(&later, &ctx));
}

KTEST(mutex, wait_die_backs_off_before_sleeping)
{
	struct ww_mutex lock;
	struct ww_acquire_ctx older = {}, younger = {};
	struct mutex_waiter queued = {};

	ww_mutex_init(&lock, &test_wd_class);
	older.stamp = 10;
	older.is_wait_die = 1;
	older.acquired = 1;
	older.task = &other_task;
	younger.stamp = 11;
	younger.is_wait_die = 1;
	younger.task = get_current();

	// Held by an older context: a younger one holding locks dies.
	set_word(&lock.base, other());
	lock.ctx = &older;
	younger.acquired = 1;
	KTEST_EXPECT_EQ(t, ww_mutex_lock(&lock, &younger), -EDEADLK);
	KTEST_EXPECT_EQ(t, word(&lock.base), other()); // no flag left behind
	KTEST_EXPECT_TRUE(t, list_empty(&lock.base.wait_list));
	KTEST_EXPECT_EQ(t, younger.acquired, 1U);

	// An older context already waiting: -EDEADLK at enqueue time.
	lock.ctx = nullptr;
	queued.task = &other_task;
	queued.ww_ctx = &older;
	list_add_tail(&queued.list, &lock.base.wait_list);
	set_word(&lock.base, (unsigned long)&third_task | MUTEX_FLAG_WAITERS);
	KTEST_EXPECT_EQ(t, ww_mutex_lock(&lock, &younger), -EDEADLK);
	KTEST_EXPECT_TRUE(t, list_is_singular(&lock.base.wait_list));

	// A context that holds nothing is never told to back off: it may wait.
	struct mutex_waiter w = {};
	w.task = get_current();
	w.ww_ctx = &younger;
	younger.acquired = 0;
	KTEST_EXPECT_EQ(t, __ww_mutex_add_waiter(&w, &lock.base, &younger), 0);
	lock.ctx = &older;
	KTEST_EXPECT_EQ(t, __ww_mutex_check_kill(&lock.base, &w, &younger), 0);
	younger.acquired = 1;
	KTEST_EXPECT_EQ(t, __ww_mutex_check_kill(&lock.base, &w, &younger), -EDEADLK);
}

KTEST(mutex, wound_wait_wounds_the_younger_holder)
{
	struct ww_mutex lock;
	struct ww_acquire_ctx older = {}, younger = {};

	ww_mutex_init(&lock, &test_ww_class);
	younger.stamp = 21;
	younger.acquired = 1;
	younger.task = &other_task;
	older.stamp = 20;
	older.acquired = 1;
	older.task = get_current();

	set_word(&lock.base, other());
	lock.ctx = &younger;
	{
		// The signal ends the wait that would follow the wound.
		pending_signal sig;
		KTEST_EXPECT_EQ(t, ww_mutex_lock_interruptible(&lock, &older), -EINTR);
	}
	KTEST_EXPECT_EQ(t, younger.wounded, 1);
	KTEST_EXPECT_EQ(t, older.wounded, 0);
	KTEST_EXPECT_EQ(t, word(&lock.base), other());

	// The wounded context backs off the next time it would sleep holding locks.
	struct mutex_waiter w = {};
	w.task = &other_task;
	w.ww_ctx = &younger;
	list_add_tail(&w.list, &lock.base.wait_list);
	KTEST_EXPECT_EQ(t, __ww_mutex_check_kill(&lock.base, &w, &younger), -EDEADLK);
	// Holding nothing, it is never told to back off.
	younger.acquired = 0;
	KTEST_EXPECT_EQ(t, __ww_mutex_check_kill(&lock.base, &w, &younger), 0);
	list_del(&w.list);
}

namespace {

int count_of_text(const char *buf, const char *text)
{
	int n = 0;
	for (const char *p = strstr(buf, text); p; p = strstr(p + 1, text))
		n++;
	return n;
}

// One assertion site reached several times: a loop around the assertion itself may be
// unrolled by the compiler, which copies the site.
noinline void assert_held_site(struct mutex *lock)
{
	lockdep_assert_held(lock);
}

} // namespace

KTEST(mutex, lockdep_assert_held_warns_once)
{
	static console_capture cap;
	struct mutex m;
	struct rw_semaphore sem;

	mutex_init(&m);
	init_rwsem(&sem);
	capture_start(&cap);
	for (int i = 0; i < 3; i++)
		assert_held_site(&m); // free: one warning for the site, not three
	mutex_lock(&m);
	lockdep_assert_held(&m); // held by the current task: silent
	mutex_unlock(&m);
	set_word(&m, other());
	lockdep_assert_held(&m); // held by another task
	down_write(&sem);
	lockdep_assert_held(&sem);
	up_write(&sem);
	down_read(&sem);
	lockdep_assert_held(&sem);
	up_read(&sem);
	capture_stop();
	KTEST_EXPECT_EQ(t, count_of_text(cap.buf, "WARNING: CPU: "), 2);
}
