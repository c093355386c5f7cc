// Wound/wait mutexes: a set of mutexes taken in any order under an acquire context. When two
// contexts' orders cross, the younger one (the larger stamp) backs off with -EDEADLK, drops
// what it holds and tries again: with wait-die it dies when it would wait for an older one;
// with wound-wait the older one wounds it.
#pragma once
#include <orvex/mutex.h>
#include <orvex/sched.h>

struct ww_class {
	atomic_long_t stamp; // the ticket counter of the class's contexts
	const char *acquire_name;
	const char *mutex_name;
	unsigned int is_wait_die;
};

struct ww_acquire_ctx {
	struct task_struct *task;
	unsigned long stamp; // a smaller stamp is older; compared by signed difference
	unsigned int acquired;
	unsigned short wounded;
	unsigned short is_wait_die;
};

struct ww_mutex {
	struct mutex base;
	struct ww_acquire_ctx *ctx; // the holder's context, NULL when held without one or free
};

#define __WW_CLASS_INITIALIZER(ww_class, _is_wait_die)                                       \
	{ ATOMIC_LONG_INIT(0), #ww_class "_acquire", #ww_class "_mutex", (_is_wait_die) }
#define DEFINE_WD_CLASS(classname) struct ww_class classname = __WW_CLASS_INITIALIZER(classname, 1)
#define DEFINE_WW_CLASS(classname) struct ww_class classname = __WW_CLASS_INITIALIZER(classname, 0)

__BEGIN_DECLS
// 0, -EALREADY when ctx holds the lock already, -EDEADLK when ctx must back off.
int ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
// As ww_mutex_lock, or -EINTR when a signal ends the wait.
int ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
// 1 when taken, 0 when not.
int ww_mutex_trylock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
void ww_mutex_unlock(struct ww_mutex *lock);
__END_DECLS

static inline void ww_mutex_init(struct ww_mutex *lock, struct ww_class *ww_class)
{
	__mutex_init(&lock->base, ww_class->mutex_name, nullptr);
	lock->ctx = nullptr;
}

// A new context of the class: a stamp younger than every earlier one.
static inline void ww_acquire_init(struct ww_acquire_ctx *ctx, struct ww_class *ww_class)
{
	ctx->task = get_current();
	ctx->stamp = (unsigned long)atomic_long_inc_return(&ww_class->stamp);
	ctx->acquired = 0;
	ctx->wounded = 0;
	ctx->is_wait_die = (unsigned short)ww_class->is_wait_die;
}

static inline void ww_acquire_fini(struct ww_acquire_ctx *) {}
