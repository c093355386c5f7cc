// Kernel threads. Every kernel thread is forked by kthreadd, so that it starts from the
// daemon's clean context rather than its requester's: a requester queues a creation request,
// sleeps until kthreadd has forked the thread, and the new thread then sleeps until somebody
// wakes it. Its kthread record carries the stop and park requests and the thread's result.
#include <orvex/atomic.h>
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/completion.h>
#include <orvex/cpumask.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/kthread.h>
#include <orvex/list.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <uapi/sched.h>
#include <uapi/sched_types.h>
#include <stdarg.h>


extern "C" {
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param);
[[noreturn]] void do_exit(long code);
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
void ignore_signals(struct task_struct *t);
}

namespace {

// One creation request, queued on kthread_create_list for kthreadd.
struct kthread_create_info {
	char *full_name;
	int (*threadfn)(void *data);
	void *data;
	int node;
	struct task_struct *result;
	// The requester's completion; exchanged to NULL by whichever side gives up first.
	struct completion *done;
	struct list_head list;
};

constinit DEFINE_SPINLOCK(kthread_create_lock);
constinit LIST_HEAD(kthread_create_list);

// The clone flags of every kernel thread: kthreadd's filesystem context and file table are
// shared, and the parent gets SIGCHLD (which kthreadd ignores) when the thread ends.
constexpr unsigned long KTHREAD_CLONE_FLAGS = CLONE_SHARE_FS | CLONE_SHARE_FILES | SIGCHLD;

struct kthread *to_kthread(struct task_struct *k)
{
	WARN_ON(!(k->flags & PF_KTHREAD));
	return static_cast<struct kthread *>(k->worker_private);
}

// The record of a task that may be no kernel thread (then NULL), without a warning.
struct kthread *__to_kthread(struct task_struct *p)
{
	if (!(p->flags & PF_KTHREAD))
		return nullptr;
	return static_cast<struct kthread *>(p->worker_private);
}

void __kthread_parkme(struct kthread *self)
{
	for (;;) {
		// The state is set under pi_lock so that the parker's inactivity wait sees it.
		struct task_struct *cur = get_current();
		unsigned long flags;

		raw_spin_lock_irqsave(&cur->pi_lock, flags);
		WRITE_ONCE(cur->__state, TASK_PARKED);
		raw_spin_unlock_irqrestore(&cur->pi_lock, flags);
		if (!test_bit(KTHREAD_SHOULD_PARK, &self->flags))
			break;
		// The parker waits for this completion, then for the task to be off the CPU.
		complete(&self->parked);
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

void __kthread_bind_mask(struct task_struct *p, const struct cpumask *mask, unsigned int state)
{
	if (!wait_task_inactive(p, state)) {
		WARN_ON(1);
		return;
	}
	unsigned long flags;
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	cpumask_copy(&p->cpus_mask, mask);
	p->nr_cpus_allowed = (int)cpumask_weight(mask);
	p->flags |= PF_NO_SETAFFINITY;
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

// First code of every new kernel thread.
int kthread(void *_create)
{
	auto *create = static_cast<struct kthread_create_info *>(_create);
	int (*threadfn)(void *data) = create->threadfn;
	void *data = create->data;
	struct task_struct *cur = get_current();
	struct kthread *self = to_kthread(cur);

	struct completion *done = xchg(&create->done, nullptr);
	if (!done) {
		// The requester was killed and gave up: nobody will collect this thread.
		kfree(create->full_name);
		kfree(create);
		kthread_exit(-EINTR);
	}

	self->full_name = create->full_name;
	self->threadfn = threadfn;
	self->data = data;

	// The thread inherited kthreadd's policy and CPUs; it starts from the defaults.
	struct sched_param param = {0};
	sched_setscheduler_nocheck(cur, SCHED_NORMAL, &param);
	set_cpus_allowed_ptr(cur, cpu_possible_mask);

	// Sleep until woken: the requester may bind the thread first.
	__set_current_state(TASK_UNINTERRUPTIBLE);
	create->result = cur;
	complete(done);
	schedule();

	int ret = -EINTR;
	if (!test_bit(KTHREAD_SHOULD_STOP, &self->flags)) {
		kthread_parkme();
		ret = threadfn(data);
	}
	kthread_exit(ret);
}

void create_kthread(struct kthread_create_info *create)
{
	pid_t pid = kernel_thread(kthread, create, create->full_name, KTHREAD_CLONE_FLAGS);
	if (pid >= 0)
		return;

	// The fork failed: tell the requester, unless it gave up already.
	struct completion *done = xchg(&create->done, nullptr);
	kfree(create->full_name);
	if (!done) {
		kfree(create);
		return;
	}
	create->result = static_cast<struct task_struct *>(ERR_PTR(pid));
	complete(done);
}

struct task_struct *__kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					     const char namefmt[], va_list args)
{
	DECLARE_COMPLETION(done);

	auto *create = static_cast<struct kthread_create_info *>(
		kzalloc(sizeof(struct kthread_create_info), GFP_KERNEL));
	if (!create)
		return static_cast<struct task_struct *>(ERR_PTR(-ENOMEM));
	create->threadfn = threadfn;
	create->data = data;
	create->node = node;
	create->done = &done;
	create->full_name = kvasprintf(GFP_KERNEL, namefmt, args);
	if (!create->full_name) {
		kfree(create);
		return static_cast<struct task_struct *>(ERR_PTR(-ENOMEM));
	}

	spin_lock(&kthread_create_lock);
	list_add_tail(&create->list, &kthread_create_list);
	spin_unlock(&kthread_create_lock);
	wake_up_process(kthreadd_task);

	if (unlikely(wait_for_completion_killable(&done))) {
		// Killed while waiting. If kthreadd or the new thread still holds the request, it
		// frees it; if the exchange finds NULL, the other side is about to complete.
		if (xchg(&create->done, nullptr))
			return static_cast<struct task_struct *>(ERR_PTR(-EINTR));
		wait_for_completion(&done);
	}
	struct task_struct *task = create->result;
	kfree(create);
	return task;
}

} // namespace

extern "C" {

struct task_struct *kthreadd_task;

bool set_kthread_struct(struct task_struct *p)
{
	if (WARN_ON_ONCE(p->worker_private))
		return false;
	auto *kthread = static_cast<struct kthread *>(kzalloc(sizeof(struct kthread), GFP_KERNEL));
	if (!kthread)
		return false;
	init_completion(&kthread->exited);
	init_completion(&kthread->parked);
	p->vfork_done = &kthread->exited;
	p->worker_private = kthread;
	return true;
}

void free_kthread_struct(struct task_struct *k)
{
	auto *kthread = static_cast<struct kthread *>(k->worker_private);
	if (!kthread)
		return;
	WARN_ON_ONCE(kthread->blkcg_css);
	k->worker_private = nullptr;
	kfree(kthread->full_name);
	kfree(kthread);
}

// A single memory node: no preference.
int tsk_fork_get_node(struct task_struct *) { return -1; }

bool kthread_should_stop(void)
{
	return test_bit(KTHREAD_SHOULD_STOP, &to_kthread(get_current())->flags);
}

bool kthread_should_park(void)
{
	return test_bit(KTHREAD_SHOULD_PARK, &to_kthread(get_current())->flags);
}

bool kthread_should_stop_or_park(void)
{
	struct kthread *kthread = __to_kthread(get_current());
	if (!kthread)
		return false;
	return READ_ONCE(kthread->flags) & ((1UL << KTHREAD_SHOULD_STOP) | (1UL << KTHREAD_SHOULD_PARK));
}

void kthread_parkme(void) { __kthread_parkme(to_kthread(get_current())); }

void kthread_exit(long result)
{
	struct kthread *kthread = to_kthread(get_current());
	kthread->result = (int)result;
	do_exit(0);
}

void kthread_complete_and_exit(struct completion *comp, long code)
{
	if (comp)
		complete(comp);
	kthread_exit(code);
}

void *kthread_data(struct task_struct *task) { return to_kthread(task)->data; }

void *kthread_probe_data(struct task_struct *task)
{
	struct kthread *kthread = __to_kthread(task);
	return kthread ? kthread->data : nullptr;
}

int (*kthread_func(struct task_struct *task))(void *)
{
	struct kthread *kthread = __to_kthread(task);
	return kthread ? kthread->threadfn : nullptr;
}

void get_kthread_comm(char *buf, size_t buf_size, struct task_struct *tsk)
{
	struct kthread *kthread = to_kthread(tsk);
	if (!buf_size)
		return;
	const char *name = (kthread && kthread->full_name) ? kthread->full_name : tsk->comm;
	size_t n = strnlen(name, buf_size - 1);
	memcpy(buf, name, n);
	memset(buf + n, 0, buf_size - n);
}

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					   const char namefmt[], ...)
{
	va_list args;
	va_start(args, namefmt);
	struct task_struct *task = __kthread_create_on_node(threadfn, data, node, namefmt, args);
	va_end(args);
	return task;
}

void kthread_bind_mask(struct task_struct *p, const struct cpumask *mask)
{
	__kthread_bind_mask(p, mask, TASK_UNINTERRUPTIBLE);
}

void kthread_bind(struct task_struct *p, unsigned int cpu)
{
	__kthread_bind_mask(p, cpumask_of(cpu), TASK_UNINTERRUPTIBLE);
}

struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data,
					  unsigned int cpu, const char *namefmt)
{
	struct task_struct *p = kthread_create_on_node(threadfn, data, -1, namefmt, cpu);
	if (IS_ERR(p))
		return p;
	kthread_bind(p, cpu);
	to_kthread(p)->cpu = cpu;
	return p;
}

void kthread_set_per_cpu(struct task_struct *k, int cpu)
{
	struct kthread *kthread = to_kthread(k);
	if (!kthread)
		return;
	WARN_ON_ONCE(!(k->flags & PF_NO_SETAFFINITY));
	if (cpu < 0) {
		clear_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
		return;
	}
	kthread->cpu = (unsigned int)cpu;
	set_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
}

bool kthread_is_per_cpu(struct task_struct *p)
{
	struct kthread *kthread = __to_kthread(p);
	return kthread && test_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
}

void kthread_unpark(struct task_struct *k)
{
	struct kthread *kthread = to_kthread(k);
	if (!test_bit(KTHREAD_SHOULD_PARK, &kthread->flags))
		return;
	// A per-CPU thread goes back to its CPU before it runs again.
	if (test_bit(KTHREAD_IS_PER_CPU, &kthread->flags))
		__kthread_bind_mask(k, cpumask_of(kthread->cpu), TASK_PARKED);
	clear_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
	wake_up_state(k, TASK_PARKED);
}

int kthread_park(struct task_struct *k)
{
	struct kthread *kthread = to_kthread(k);
	if (WARN_ON(k->flags & PF_EXITING))
		return -ENOSYS;
	if (WARN_ON_ONCE(test_bit(KTHREAD_SHOULD_PARK, &kthread->flags)))
		return -EBUSY;

	set_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
	if (k != get_current()) {
		wake_up_process(k);
		wait_for_completion(&kthread->parked);
		// The thread completed parked just before it scheduled: wait until it is off the CPU.
		WARN_ON_ONCE(!wait_task_inactive(k, TASK_PARKED));
	}
	return 0;
}

int kthread_stop(struct task_struct *k)
{
	get_task_struct(k);
	struct kthread *kthread = to_kthread(k);
	set_bit(KTHREAD_SHOULD_STOP, &kthread->flags);
	kthread_unpark(k);
	set_tsk_thread_flag(k, TIF_NOTIFY_SIGNAL);
	wake_up_process(k);
	wait_for_completion(&kthread->exited);
	int ret = kthread->result;
	put_task_struct(k);
	return ret;
}

int kthread_stop_put(struct task_struct *k)
{
	int ret = kthread_stop(k);
	put_task_struct(k);
	return ret;
}

int kthreadd(void *)
{
	struct task_struct *tsk = get_current();

	// Every kernel thread inherits this context.
	task_lock(tsk);
	strscpy(tsk->comm, "kthreadd");
	task_unlock(tsk);
	ignore_signals(tsk);
	set_cpus_allowed_ptr(tsk, cpu_possible_mask);
	tsk->flags |= PF_NOFREEZE;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (list_empty(&kthread_create_list))
			schedule();
		__set_current_state(TASK_RUNNING);

		spin_lock(&kthread_create_lock);
		while (!list_empty(&kthread_create_list)) {
			auto *create = list_first_entry(&kthread_create_list, struct kthread_create_info, list);
			list_del_init(&create->list);
			spin_unlock(&kthread_create_lock);
			create_kthread(create);
			spin_lock(&kthread_create_lock);
		}
		spin_unlock(&kthread_create_lock);
	}
	return 0;
}

} // extern "C"
