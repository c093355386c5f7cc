// Mutexes and wound/wait mutexes.
//
// The fast paths are one compare-exchange on the owner word. Contention first spins while
// the owner runs on another processor (one spinner at a time, through osq), then sleeps on
// the FIFO wait list. A woken first waiter that still finds the lock taken asks for
// hand-off: from then on an unlock gives the word straight to that waiter (pick-up) instead
// of releasing it, so newcomers cannot starve it.
#include "kernel/locking/mutex.h"
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/preempt.h>
#include <orvex/sched.h>
#include <orvex/sched/wake_q.h>
#include <orvex/spinlock.h>
#include <asm/special_insns.h>

namespace {

inline unsigned long current_word(void)
{
	return (unsigned long)get_current();
}

inline struct task_struct *word_task(unsigned long owner)
{
	return (struct task_struct *)(owner & ~MUTEX_FLAGS);
}

inline struct ww_mutex *ww_of(struct mutex *lock)
{
	return container_of(lock, struct ww_mutex, base);
}

inline bool waiter_is_first(struct mutex *lock, struct mutex_waiter *waiter)
{
	return list_first_entry(&lock->wait_list, struct mutex_waiter, list) == waiter;
}

inline bool __mutex_trylock(struct mutex *lock)
{
	return !__mutex_trylock_common(lock, false);
}

inline bool __mutex_trylock_or_handoff(struct mutex *lock, bool handoff)
{
	return !__mutex_trylock_common(lock, handoff);
}

inline bool __mutex_trylock_fast(struct mutex *lock)
{
	long zero = 0;
	return atomic_long_try_cmpxchg_acquire(&lock->owner, &zero, (long)current_word());
}

inline bool __mutex_unlock_fast(struct mutex *lock)
{
	long curr = (long)current_word();
	return atomic_long_try_cmpxchg_release(&lock->owner, &curr, 0L);
}

// Set under wait_lock when the first waiter arrives.
void __mutex_add_waiter(struct mutex *lock, struct mutex_waiter *waiter, struct list_head *list)
{
	list_add_tail(&waiter->list, list);
	if (waiter_is_first(lock, waiter))
		atomic_long_or(MUTEX_FLAG_WAITERS, &lock->owner);
}

// Cleared under wait_lock when the last waiter leaves: all three flags go.
void __mutex_remove_waiter(struct mutex *lock, struct mutex_waiter *waiter)
{
	list_del(&waiter->list);
	if (list_empty(&lock->wait_list))
		atomic_long_andnot(MUTEX_FLAGS, &lock->owner);
}

// Records ctx as the holder's context after the lock was taken.
inline void ww_mutex_lock_acquired(struct ww_mutex *ww, struct ww_acquire_ctx *ww_ctx)
{
	ww_ctx->acquired++;
	ww->ctx = ww_ctx;
}

// Recording after a lock-free acquisition: waiters that must back off are woken.
void ww_mutex_set_context_fastpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	ww_mutex_lock_acquired(lock, ctx);
	smp_mb();
	if (likely(!(atomic_long_read(&lock->base.owner) & MUTEX_FLAG_WAITERS)))
		return;
	raw_spin_lock(&lock->base.wait_lock);
	__ww_mutex_check_waiters(&lock->base, ctx);
	raw_spin_unlock(&lock->base.wait_lock);
}

// Wait-die: a waiter younger than ctx that holds locks is woken to die.
bool __ww_mutex_die(struct mutex_waiter *waiter, struct ww_acquire_ctx *ww_ctx)
{
	if (!ww_ctx->is_wait_die)
		return false;
	if (waiter->ww_ctx->acquired > 0 && __ww_ctx_younger(waiter->ww_ctx, ww_ctx)) {
		wake_up_process(waiter->task);
		return true;
	}
	return false;
}

// Wound-wait: the holder's context, younger than hold_ctx's rival, is wounded.
bool __ww_mutex_wound(struct mutex *lock, struct ww_acquire_ctx *ww_ctx,
		      struct ww_acquire_ctx *hold_ctx)
{
	struct task_struct *owner = __mutex_owner(lock);

	if (!hold_ctx || ww_ctx->is_wait_die)
		return false;
	if (!owner)
		return false;
	if (ww_ctx->acquired > 0 && __ww_ctx_younger(hold_ctx, ww_ctx)) {
		hold_ctx->wounded = 1;
		if (owner != get_current())
			wake_up_process(owner);
		return true;
	}
	return false;
}

bool mutex_spin_on_owner(struct mutex *lock, struct task_struct *owner,
			 struct ww_acquire_ctx *ww_ctx, struct mutex_waiter *waiter)
{
	while (__mutex_owner(lock) == owner) {
		if (!task_on_cpu(owner) || need_resched())
			return false;
		if (ww_ctx) {
			struct ww_mutex *ww = ww_of(lock);
			// A context holding locks must not spin past a holder with a context: it
			// may have to back off.
			if (ww_ctx->acquired > 0 && READ_ONCE(ww->ctx))
				return false;
			if (!waiter && (atomic_long_read(&lock->owner) & MUTEX_FLAG_WAITERS))
				return false;
			if (waiter && !waiter_is_first(lock, waiter))
				return false;
		}
		cpu_relax();
	}
	return true;
}

bool mutex_can_spin_on_owner(struct mutex *lock)
{
	if (need_resched())
		return false;
	struct task_struct *owner = __mutex_owner(lock);
	return !owner || task_on_cpu(owner);
}

// Spins while the owner runs; true with the lock taken.
bool mutex_optimistic_spin(struct mutex *lock, struct ww_acquire_ctx *ww_ctx,
			   struct mutex_waiter *waiter)
{
	if (!waiter) {
		if (!mutex_can_spin_on_owner(lock))
			goto fail;
		if (!osq_lock(&lock->osq))
			goto fail;
	}

	for (;;) {
		struct task_struct *owner = __mutex_trylock_common(lock, false);
		if (!owner)
			break;
		if (!mutex_spin_on_owner(lock, owner, ww_ctx, waiter))
			goto fail_unlock;
		cpu_relax();
	}
	if (!waiter)
		osq_unlock(&lock->osq);
	return true;

fail_unlock:
	if (!waiter)
		osq_unlock(&lock->osq);
fail:
	// Spinning ended for a reschedule: take it now rather than sleep with it pending.
	if (need_resched()) {
		__set_current_state(TASK_RUNNING);
		schedule_preempt_disabled();
	}
	return false;
}

int __mutex_lock_common(struct mutex *lock, unsigned int state, struct ww_acquire_ctx *ww_ctx,
			bool use_ww_ctx)
{
	struct mutex_waiter waiter;
	struct ww_mutex *ww = ww_of(lock);
	bool first = false;
	int ret;

	if (!use_ww_ctx)
		ww_ctx = nullptr;
	preempt_disable();

	if (ww_ctx) {
		if (unlikely(ww_ctx == READ_ONCE(ww->ctx))) {
			preempt_enable();
			return -EALREADY;
		}
		// A context that holds nothing starts afresh.
		if (ww_ctx->acquired == 0)
			ww_ctx->wounded = 0;
	}

	if (__mutex_trylock(lock) || mutex_optimistic_spin(lock, ww_ctx, nullptr)) {
		if (ww_ctx)
			ww_mutex_set_context_fastpath(ww, ww_ctx);
		preempt_enable();
		return 0;
	}

	raw_spin_lock(&lock->wait_lock);
	if (__mutex_trylock(lock)) {
		if (ww_ctx) {
			__ww_mutex_check_waiters(lock, ww_ctx);
			ww_mutex_lock_acquired(ww, ww_ctx);
		}
		raw_spin_unlock(&lock->wait_lock);
		preempt_enable();
		return 0;
	}

	waiter.task = get_current();
	waiter.ww_ctx = ww_ctx;
	if (!ww_ctx) {
		__mutex_add_waiter(lock, &waiter, &lock->wait_list);
	} else {
		ret = __ww_mutex_add_waiter(&waiter, lock, ww_ctx);
		if (ret) {
			raw_spin_unlock(&lock->wait_lock);
			preempt_enable();
			return ret;
		}
	}

	set_current_state(state);
	for (;;) {
		bool acquired;

		if (__mutex_trylock(lock))
			goto acquired;
		if (signal_pending_state(state, get_current())) {
			ret = -EINTR;
			goto err;
		}
		if (ww_ctx) {
			ret = __ww_mutex_check_kill(lock, &waiter, ww_ctx);
			if (ret)
				goto err;
		}
		raw_spin_unlock(&lock->wait_lock);
		schedule_preempt_disabled();

		first = waiter_is_first(lock, &waiter);
		set_current_state(state);
		// Only the first waiter may ask for hand-off, and only it spins after a sleep.
		acquired = __mutex_trylock_or_handoff(lock, first);
		if (!acquired && first)
			acquired = mutex_optimistic_spin(lock, ww_ctx, &waiter);
		raw_spin_lock(&lock->wait_lock);
		if (acquired)
			break;
	}
acquired:
	__set_current_state(TASK_RUNNING);
	if (ww_ctx) {
		// Waiters behind that must now back off (wound-wait only looks when not first).
		if (!ww_ctx->is_wait_die && !waiter_is_first(lock, &waiter))
			__ww_mutex_check_waiters(lock, ww_ctx);
	}
	__mutex_remove_waiter(lock, &waiter);
	if (ww_ctx)
		ww_mutex_lock_acquired(ww, ww_ctx);
	raw_spin_unlock(&lock->wait_lock);
	preempt_enable();
	return 0;

err:
	__set_current_state(TASK_RUNNING);
	__mutex_remove_waiter(lock, &waiter);
	raw_spin_unlock(&lock->wait_lock);
	preempt_enable();
	return ret;
}

} // namespace

struct task_struct *__mutex_trylock_common(struct mutex *lock, bool handoff)
{
	unsigned long curr = current_word();
	long owner = atomic_long_read(&lock->owner);

	for (;;) {
		unsigned long flags = (unsigned long)owner & MUTEX_FLAGS;
		unsigned long task = (unsigned long)owner & ~MUTEX_FLAGS;
		unsigned long nval;
		bool acquire = true;

		if (task) {
			if (flags & MUTEX_FLAG_PICKUP) {
				// Handed to one task: only that one completes the acquisition.
				if (task != curr)
					break;
				nval = curr | (flags & ~MUTEX_FLAG_PICKUP);
			} else if (handoff) {
				if (flags & MUTEX_FLAG_HANDOFF)
					break;
				nval = (unsigned long)owner | MUTEX_FLAG_HANDOFF;
				acquire = false;
			} else {
				break;
			}
		} else {
			nval = curr | flags;
		}
		if (atomic_long_try_cmpxchg_acquire(&lock->owner, &owner, (long)nval)) {
			if (acquire)
				return nullptr;
			break;
		}
	}
	return word_task((unsigned long)owner);
}

bool __ww_ctx_younger(const struct ww_acquire_ctx *a, const struct ww_acquire_ctx *b)
{
	return (long)(a->stamp - b->stamp) > 0;
}

int __ww_mutex_add_waiter(struct mutex_waiter *waiter, struct mutex *lock,
			  struct ww_acquire_ctx *ww_ctx)
{
	struct list_head *pos = &lock->wait_list;
	struct mutex_waiter *cur;
	bool is_wait_die = ww_ctx->is_wait_die;

	// From the tail towards the head: the waiter goes in behind every older context.
	list_for_each_entry_reverse(cur, &lock->wait_list, list) {
		if (!cur->ww_ctx)
			continue;
		if (__ww_ctx_younger(ww_ctx, cur->ww_ctx)) {
			// Wait-die: a context holding locks dies rather than wait for an older one.
			if (is_wait_die && ww_ctx->acquired > 0)
				return -EDEADLK;
			break;
		}
		pos = &cur->list;
		// A younger waiter that holds locks must back off for this one.
		__ww_mutex_die(cur, ww_ctx);
	}

	list_add_tail(&waiter->list, pos);
	if (waiter_is_first(lock, waiter))
		atomic_long_or(MUTEX_FLAG_WAITERS, &lock->owner);

	if (!is_wait_die) {
		smp_mb();
		__ww_mutex_wound(lock, ww_ctx, READ_ONCE(ww_of(lock)->ctx));
	}
	return 0;
}

int __ww_mutex_check_kill(struct mutex *lock, struct mutex_waiter *waiter,
			  struct ww_acquire_ctx *ctx)
{
	struct ww_acquire_ctx *hold_ctx = READ_ONCE(ww_of(lock)->ctx);
	struct mutex_waiter *cur;

	if (ctx->acquired == 0)
		return 0;
	if (!ctx->is_wait_die)
		return ctx->wounded ? -EDEADLK : 0;
	if (hold_ctx && __ww_ctx_younger(ctx, hold_ctx))
		return -EDEADLK;
	// An older context waiting ahead means this one would wait for it.
	for (cur = list_prev_entry(waiter, list); !list_entry_is_head(cur, &lock->wait_list, list);
	     cur = list_prev_entry(cur, list)) {
		if (cur->ww_ctx)
			return -EDEADLK;
	}
	return 0;
}

extern "C" {

void __ww_mutex_check_waiters(struct mutex *lock, struct ww_acquire_ctx *ww_ctx)
{
	struct mutex_waiter *cur;

	list_for_each_entry(cur, &lock->wait_list, list) {
		if (!cur->ww_ctx)
			continue;
		if (ww_ctx->is_wait_die) {
			__ww_mutex_die(cur, ww_ctx);
			break;
		}
		if (__ww_mutex_wound(lock, cur->ww_ctx, ww_ctx))
			break;
	}
}

void __mutex_init(struct mutex *lock, const char *, void *)
{
	atomic_long_set(&lock->owner, 0);
	raw_spin_lock_init(&lock->wait_lock);
	osq_lock_init(&lock->osq);
	INIT_LIST_HEAD(&lock->wait_list);
}

bool mutex_is_locked(struct mutex *lock)
{
	return __mutex_owner(lock) != nullptr;
}

int mutex_trylock(struct mutex *lock) __no_lock_analysis
{
	return __mutex_trylock(lock);
}

void __mutex_lock_slowpath(struct mutex *lock)
{
	__mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, nullptr, false);
}

int __mutex_lock_interruptible_slowpath(struct mutex *lock)
{
	return __mutex_lock_common(lock, TASK_INTERRUPTIBLE, nullptr, false);
}

int __mutex_lock_killable_slowpath(struct mutex *lock)
{
	return __mutex_lock_common(lock, TASK_KILLABLE, nullptr, false);
}

void mutex_lock(struct mutex *lock) __no_lock_analysis
{
	if (!__mutex_trylock_fast(lock))
		__mutex_lock_slowpath(lock);
}

int mutex_lock_interruptible(struct mutex *lock) __no_lock_analysis
{
	if (__mutex_trylock_fast(lock))
		return 0;
	return __mutex_lock_interruptible_slowpath(lock);
}

int mutex_lock_killable(struct mutex *lock) __no_lock_analysis
{
	if (__mutex_trylock_fast(lock))
		return 0;
	return __mutex_lock_killable_slowpath(lock);
}

void mutex_lock_io(struct mutex *lock) __no_lock_analysis
{
	int token = io_schedule_prepare();
	mutex_lock(lock);
	io_schedule_finish(token);
}

void __mutex_unlock_slowpath(struct mutex *lock, unsigned long)
{
	struct task_struct *next = nullptr;
	DEFINE_WAKE_Q(wake_q);
	long owner = atomic_long_read(&lock->owner);

	// Released unless hand-off was asked for; then the word goes to the first waiter.
	for (;;) {
		if (owner & MUTEX_FLAG_HANDOFF)
			break;
		if (atomic_long_try_cmpxchg_release(&lock->owner, &owner,
						    (long)((unsigned long)owner & MUTEX_FLAGS))) {
			if (owner & MUTEX_FLAG_WAITERS)
				break;
			return;
		}
	}

	raw_spin_lock(&lock->wait_lock);
	if (!list_empty(&lock->wait_list)) {
		struct mutex_waiter *waiter =
			list_first_entry(&lock->wait_list, struct mutex_waiter, list);
		next = waiter->task;
		wake_q_add(&wake_q, next);
	}
	if (owner & MUTEX_FLAG_HANDOFF) {
		owner = atomic_long_read(&lock->owner);
		for (;;) {
			unsigned long nval = (unsigned long)next | ((unsigned long)owner & MUTEX_FLAG_WAITERS);
			if (next)
				nval |= MUTEX_FLAG_PICKUP;
			if (atomic_long_try_cmpxchg_release(&lock->owner, &owner, (long)nval))
				break;
		}
	}
	raw_spin_unlock(&lock->wait_lock);
	wake_up_q(&wake_q);
}

void mutex_unlock(struct mutex *lock) __no_lock_analysis
{
	if (__mutex_unlock_fast(lock))
		return;
	__mutex_unlock_slowpath(lock, (unsigned long)__builtin_return_address(0));
}

int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock) __no_lock_analysis
{
	// Above 1 the count drops without the lock.
	if (atomic_add_unless(cnt, -1, 1))
		return 0;
	mutex_lock(lock);
	if (!atomic_dec_and_test(cnt)) {
		mutex_unlock(lock);
		return 0;
	}
	return 1;
}

int __ww_mutex_lock_slowpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	return __mutex_lock_common(&lock->base, TASK_UNINTERRUPTIBLE, ctx, true);
}

int __ww_mutex_lock_interruptible_slowpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	return __mutex_lock_common(&lock->base, TASK_INTERRUPTIBLE, ctx, true);
}

int ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	if (__mutex_trylock_fast(&lock->base)) {
		if (ctx)
			ww_mutex_set_context_fastpath(lock, ctx);
		return 0;
	}
	return __ww_mutex_lock_slowpath(lock, ctx);
}

int ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	if (__mutex_trylock_fast(&lock->base)) {
		if (ctx)
			ww_mutex_set_context_fastpath(lock, ctx);
		return 0;
	}
	return __ww_mutex_lock_interruptible_slowpath(lock, ctx);
}

int ww_mutex_trylock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	if (!ctx)
		return mutex_trylock(&lock->base);
	if (ctx->acquired == 0)
		ctx->wounded = 0;
	if (__mutex_trylock(&lock->base)) {
		ww_mutex_set_context_fastpath(lock, ctx);
		return 1;
	}
	return 0;
}

void ww_mutex_unlock(struct ww_mutex *lock) __no_lock_analysis
{
	if (lock->ctx) {
		if (lock->ctx->acquired > 0)
			lock->ctx->acquired--;
		lock->ctx = nullptr;
	}
	mutex_unlock(&lock->base);
}

} // extern "C"

bool lockdep_is_held(const struct mutex *lock)
{
	return __mutex_owner(const_cast<struct mutex *>(lock)) == get_current();
}
