// Kernel threads: every one is forked by kthreadd on request, sleeps until woken, and can be
// stopped (its result collected) or parked (held asleep, e.g. while its CPU is away).
#pragma once
#include <orvex/types.h>
#include <orvex/completion.h>

struct task_struct;
struct cpumask;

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
__END_DECLS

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
