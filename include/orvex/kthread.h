// Kernel threads: every one is forked by kthreadd on request, sleeps until woken, and can be
// stopped (its result collected) or parked (held asleep, e.g. while its CPU is away).
#pragma once
#include <orvex/types.h>
#include <orvex/completion.h>
#include <orvex/compiler.h>
#include <orvex/list.h>
#include <orvex/spinlock.h>
#include <orvex/timer.h>

struct task_struct;
struct cpumask;
struct mm_struct;
struct lock_class_key;

// Bits of kthread.flags.
constexpr long KTHREAD_IS_PER_CPU = 0;
constexpr long KTHREAD_SHOULD_STOP = 1;
constexpr long KTHREAD_SHOULD_PARK = 2;

// The record every kernel thread carries, reached through task_struct.worker_private.
struct kthread {
	unsigned long flags;
	unsigned int cpu;
	int result;
	int (*threadfn)(void *data);
	void *data;
	struct completion parked;
	struct completion exited; // the task's vfork_done: the exit path completes it
	void *blkcg_css;
	char *full_name;
};

// Kthread workers: one thread running a queue of items in order.
struct kthread_work;
typedef void (*kthread_work_func_t)(struct kthread_work *work);

// kthread_worker.flags: the worker thread may be frozen.
constexpr unsigned int KTW_FREEZABLE = 0x1;

struct kthread_worker {
	unsigned int flags;
	raw_spinlock_t lock; // taken with interrupts off: delayed items are queued from a timer
	struct list_head work_list __guarded_by(lock);
	struct list_head delayed_work_list __guarded_by(lock);
	struct task_struct *task;
	struct kthread_work *current_work __guarded_by(lock);
};

// An item; it must only ever be used with one worker. Its list link and canceling count are
// changed under that worker's lock.
struct kthread_work {
	struct list_head node; // empty while not queued
	kthread_work_func_t func;
	struct kthread_worker *worker; // the worker it was last queued on
	int canceling;		       // cancellers in progress: queueing is refused meanwhile
};

struct kthread_delayed_work {
	struct kthread_work work;
	struct timer_list timer;
};

__BEGIN_DECLS
extern struct task_struct *kthreadd_task;
int kthreadd(void *unused);

// The new, not yet woken thread, or an error pointer.
struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					   const char namefmt[], ...) __printf(4, 5);
// The same, bound to cpu (also the only argument of the name format) and remembered for
// unparking.
struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data,
					  unsigned int cpu, const char *namefmt);
void kthread_bind(struct task_struct *p, unsigned int cpu);
void kthread_bind_mask(struct task_struct *p, const struct cpumask *mask);
void kthread_set_per_cpu(struct task_struct *k, int cpu);
bool kthread_is_per_cpu(struct task_struct *p);

// Asks the thread to stop, waits until it exited; its result (-EINTR if its function never ran).
int kthread_stop(struct task_struct *k);
// kthread_stop, then drops a task reference the caller held.
int kthread_stop_put(struct task_struct *k);
int kthread_park(struct task_struct *k);
void kthread_unpark(struct task_struct *k);
bool kthread_should_stop(void);
bool kthread_should_park(void);
bool kthread_should_stop_or_park(void);
void kthread_parkme(void);
[[noreturn]] void kthread_exit(long result);
[[noreturn]] void kthread_complete_and_exit(struct completion *comp, long code);

void *kthread_data(struct task_struct *task);
void *kthread_probe_data(struct task_struct *task);
int (*kthread_func(struct task_struct *task))(void *);
void get_kthread_comm(char *buf, size_t buf_size, struct task_struct *tsk);

// Support of the fork path.
bool set_kthread_struct(struct task_struct *p);
void free_kthread_struct(struct task_struct *k);
int tsk_fork_get_node(struct task_struct *tsk);
int wake_up_process(struct task_struct *p);

// A kernel thread borrows a user address space and gives it back.
void kthread_use_mm(struct mm_struct *mm);
void kthread_unuse_mm(struct mm_struct *mm);
void kthread_associate_blkcg(void *css);
void *kthread_blkcg(void);

void __kthread_init_worker(struct kthread_worker *worker, const char *name,
			   struct lock_class_key *key);
int kthread_worker_fn(void *worker_ptr);
// A new worker with its thread running, or an error pointer.
struct kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...)
	__printf(2, 3);
struct kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags,
						    const char namefmt[], ...) __printf(3, 4);
bool kthread_queue_work(struct kthread_worker *worker, struct kthread_work *work);
bool kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
				unsigned long delay);
bool kthread_mod_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
			      unsigned long delay);
void kthread_delayed_work_timer_fn(struct timer_list *t);
void kthread_flush_work(struct kthread_work *work);
void kthread_flush_worker(struct kthread_worker *worker);
bool kthread_cancel_work_sync(struct kthread_work *work);
bool kthread_cancel_delayed_work_sync(struct kthread_delayed_work *dwork);
void kthread_destroy_worker(struct kthread_worker *worker);
__END_DECLS

static inline void kthread_init_worker(struct kthread_worker *worker)
{
	__kthread_init_worker(worker, "(worker)->lock", nullptr);
}

static inline void kthread_init_work(struct kthread_work *work, kthread_work_func_t fn)
{
	INIT_LIST_HEAD(&work->node);
	work->func = fn;
	work->worker = nullptr;
	work->canceling = 0;
}

static inline void kthread_init_delayed_work(struct kthread_delayed_work *dwork,
					     kthread_work_func_t fn)
{
	kthread_init_work(&dwork->work, fn);
	timer_setup(&dwork->timer, kthread_delayed_work_timer_fn, TIMER_IRQSAFE);
}

// Creates the thread and wakes it; the task or an error pointer.
#define kthread_create(threadfn, data, namefmt, ...) \
	kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)
#define kthread_run(threadfn, data, namefmt, ...)                                      \
	({                                                                             \
		struct task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
		if (!IS_ERR(__k))                                                      \
			wake_up_process(__k);                                          \
		__k;                                                                   \
	})
