// Inside the mutex code: the steps that the lock paths share, for the tests to drive.
#pragma once
#include <orvex/ww_mutex.h>

// The trylock step: NULL when the current task now owns the lock; otherwise the owner seen
// (with handoff, the hand-off bit has been requested if it was not set).
struct task_struct *__mutex_trylock_common(struct mutex *lock, bool handoff);
// a is younger than b: (a.stamp - b.stamp) > 0 as a signed long.
bool __ww_ctx_younger(const struct ww_acquire_ctx *a, const struct ww_acquire_ctx *b);
// Queues a waiter with a context (wait_lock held): 0, or -EDEADLK when a wait-die context
// holding locks finds an older one waiting.
int __ww_mutex_add_waiter(struct mutex_waiter *waiter, struct mutex *lock,
			  struct ww_acquire_ctx *ww_ctx);
// Whether a queued waiter must back off before it sleeps: 0 or -EDEADLK.
int __ww_mutex_check_kill(struct mutex *lock, struct mutex_waiter *waiter,
			  struct ww_acquire_ctx *ctx);

__BEGIN_DECLS
void __ww_mutex_check_waiters(struct mutex *lock, struct ww_acquire_ctx *ww_ctx);
void __mutex_unlock_slowpath(struct mutex *lock, unsigned long ip);
__END_DECLS
