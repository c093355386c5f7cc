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
#include <asm/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/list.h>
#include <orvex/mm_struct.h>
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
#include <asm/tlbflush.h>
#include <stdarg.h>


extern "C" {
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param);
[[noreturn]] void do_exit(long code);
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
void ignore_signals(struct task_struct *t);
bool freezing(struct task_struct *p);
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


// Kthread workers.

// An item queued already, or with a canceller at work, may not be queued again.
bool queuing_blocked(struct kthread_worker *, struct kthread_work *work)
{
	return !list_empty(&work->node) || work->canceling;
}

void kthread_insert_work_sanity_check(struct kthread_worker *worker, struct kthread_work *work)
{
	WARN_ON_ONCE(!list_empty(&work->node));
	// An item belongs to one worker for good.
	WARN_ON_ONCE(work->worker && work->worker != worker);
}

// Queues work before pos and tells the thread, unless it is busy with an item (then it looks
// at the list again when that ends).
void kthread_insert_work(struct kthread_worker *worker, struct kthread_work *work,
			 struct list_head *pos) __requires_lock(worker->lock)
{
	kthread_insert_work_sanity_check(worker, work);
	list_add_tail(&work->node, pos);
	work->worker = worker;
	if (!worker->current_work && likely(worker->task))
		wake_up_process(worker->task);
}

void __kthread_queue_delayed_work(struct kthread_worker *worker,
				  struct kthread_delayed_work *dwork, unsigned long delay)
	__requires_lock(worker->lock)
{
	struct kthread_work *work = &dwork->work;

	// No delay: queue now; a timer would fire no earlier than the next tick.
	if (!delay) {
		kthread_insert_work(worker, work, &worker->work_list);
		return;
	}
	WARN_ON_ONCE(dwork->timer.function != kthread_delayed_work_timer_fn);
	kthread_insert_work_sanity_check(worker, work);
	list_add(&work->node, &worker->delayed_work_list);
	work->worker = worker;
	dwork->timer.expires = jiffies + delay;
	add_timer(&dwork->timer);
}

// Stops the timer of a delayed item. The lock is dropped while the timer is deleted (its
// function takes the lock); canceling keeps the item from being queued meanwhile.
void kthread_cancel_delayed_work_timer(struct kthread_work *work, unsigned long *flags)
	__no_lock_analysis
{
	auto *dwork = container_of(work, struct kthread_delayed_work, work);
	struct kthread_worker *worker = work->worker;

	work->canceling++;
	raw_spin_unlock_irqrestore(&worker->lock, *flags);
	timer_delete_sync(&dwork->timer);
	raw_spin_lock_irqsave(&worker->lock, *flags);
	work->canceling--;
}

// Takes the item off whichever list it is on; true if it was on one.
bool __kthread_cancel_work(struct kthread_work *work)
{
	if (list_empty(&work->node))
		return false;
	list_del_init(&work->node);
	return true;
}

bool on_delayed_list(struct kthread_worker *worker, struct kthread_work *work)
	__requires_lock(worker->lock)
{
	struct kthread_work *pos;
	list_for_each_entry(pos, &worker->delayed_work_list, node)
		if (pos == work)
			return true;
	return false;
}

struct kthread_flush_work {
	struct kthread_work work;
	struct completion done;
};

void kthread_flush_work_fn(struct kthread_work *work)
{
	auto *fwork = container_of(work, struct kthread_flush_work, work);
	complete(&fwork->done);
}

bool __kthread_cancel_work_sync(struct kthread_work *work, bool is_dwork) __no_lock_analysis
{
	struct kthread_worker *worker = READ_ONCE(work->worker);
	unsigned long flags;
	bool ret = false;

	if (!worker)
		return false;

	raw_spin_lock_irqsave(&worker->lock, flags);
	WARN_ON_ONCE(work->worker != worker);
	if (is_dwork)
		kthread_cancel_delayed_work_timer(work, &flags);
	ret = __kthread_cancel_work(work);
	if (worker->current_work == work) {
		// Running now: wait for that run, refusing new queueing meanwhile.
		work->canceling++;
		raw_spin_unlock_irqrestore(&worker->lock, flags);
		::kthread_flush_work(work);
		raw_spin_lock_irqsave(&worker->lock, flags);
		work->canceling--;
	}
	raw_spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

struct kthread_worker *__kthread_create_worker(int cpu, unsigned int flags, const char namefmt[],
					       va_list args)
{
	auto *worker = static_cast<struct kthread_worker *>(
		kzalloc(sizeof(struct kthread_worker), GFP_KERNEL));
	if (!worker)
		return static_cast<struct kthread_worker *>(ERR_PTR(-ENOMEM));
	kthread_init_worker(worker);

	struct task_struct *task = __kthread_create_on_node(kthread_worker_fn, worker, -1, namefmt, args);
	if (IS_ERR(task)) {
		kfree(worker);
		return ERR_CAST<struct kthread_worker>(task);
	}
	if (cpu >= 0)
		kthread_bind(task, (unsigned int)cpu);
	worker->flags = flags;
	worker->task = task;
	wake_up_process(task);
	return worker;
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


void kthread_use_mm(struct mm_struct *mm)
{
	struct task_struct *tsk = get_current();

	WARN_ON_ONCE(!(tsk->flags & PF_KTHREAD));
	WARN_ON_ONCE(tsk->mm);

	// The reference the thread's active address space holds from now on.
	mmgrab(mm);
	task_lock(tsk);
	local_irq_disable();
	struct mm_struct *active_mm = tsk->active_mm;
	tsk->active_mm = mm;
	tsk->mm = mm;
	switch_mm_irqs_off(active_mm, mm, tsk);
	local_irq_enable();
	task_unlock(tsk);
	if (active_mm)
		mmdrop(active_mm);
}

void kthread_unuse_mm(struct mm_struct *mm)
{
	struct task_struct *tsk = get_current();

	WARN_ON_ONCE(!(tsk->flags & PF_KTHREAD));
	WARN_ON_ONCE(!tsk->mm);

	task_lock(tsk);
	local_irq_disable();
	tsk->mm = nullptr;
	// The space stays the active one, used lazily, with a reference of its own.
	mmgrab(mm);
	enter_lazy_tlb(mm, tsk);
	local_irq_enable();
	task_unlock(tsk);
	mmdrop(mm);
}

// No block control groups here: a thread is never associated with one.
void kthread_associate_blkcg(void *css)
{
	struct kthread *kthread = __to_kthread(get_current());
	if (!kthread)
		return;
	WARN_ON_ONCE(css);
	kthread->blkcg_css = nullptr;
}

void *kthread_blkcg(void)
{
	struct kthread *kthread = __to_kthread(get_current());
	return kthread ? kthread->blkcg_css : nullptr;
}

void __kthread_init_worker(struct kthread_worker *worker, const char *, struct lock_class_key *)
	__no_lock_analysis
{
	memset(worker, 0, sizeof(*worker));
	raw_spin_lock_init(&worker->lock);
	INIT_LIST_HEAD(&worker->work_list);
	INIT_LIST_HEAD(&worker->delayed_work_list);
}

int kthread_worker_fn(void *worker_ptr)
{
	auto *worker = static_cast<struct kthread_worker *>(worker_ptr);
	struct task_struct *cur = get_current();

	WARN_ON(worker->task && worker->task != cur);
	worker->task = cur;
	if (worker->flags & KTW_FREEZABLE)
		cur->flags &= ~PF_NOFREEZE;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			raw_spin_irqsave_guard guard(&worker->lock);
			worker->task = nullptr;
			return 0;
		}

		struct kthread_work *work = nullptr;
		{
			raw_spin_irqsave_guard guard(&worker->lock);
			if (!list_empty(&worker->work_list)) {
				work = list_first_entry(&worker->work_list, struct kthread_work, node);
				list_del_init(&work->node);
			}
			worker->current_work = work;
		}

		if (work) {
			__set_current_state(TASK_RUNNING);
			work->func(work);
		} else if (!freezing(cur)) {
			schedule();
		} else {
			__set_current_state(TASK_RUNNING);
		}
		cond_resched();
	}
}

struct kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...)
{
	va_list args;
	va_start(args, namefmt);
	struct kthread_worker *worker = __kthread_create_worker(-1, flags, namefmt, args);
	va_end(args);
	return worker;
}

struct kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags,
						    const char namefmt[], ...)
{
	va_list args;
	va_start(args, namefmt);
	struct kthread_worker *worker = __kthread_create_worker(cpu, flags, namefmt, args);
	va_end(args);
	return worker;
}

bool kthread_queue_work(struct kthread_worker *worker, struct kthread_work *work)
{
	raw_spin_irqsave_guard guard(&worker->lock);
	if (queuing_blocked(worker, work))
		return false;
	kthread_insert_work(worker, work, &worker->work_list);
	return true;
}

void kthread_delayed_work_timer_fn(struct timer_list *t)
{
	auto *dwork = container_of(t, struct kthread_delayed_work, timer);
	struct kthread_work *work = &dwork->work;
	struct kthread_worker *worker = READ_ONCE(work->worker);

	// The item was queued with a delay, so it must know its worker.
	if (WARN_ON_ONCE(!worker))
		return;

	raw_spin_irqsave_guard guard(&worker->lock);
	WARN_ON_ONCE(work->worker != worker);
	WARN_ON_ONCE(list_empty(&work->node));
	list_del_init(&work->node);
	if (!work->canceling)
		kthread_insert_work(worker, work, &worker->work_list);
}

bool kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
				unsigned long delay)
{
	raw_spin_irqsave_guard guard(&worker->lock);
	if (queuing_blocked(worker, &dwork->work))
		return false;
	__kthread_queue_delayed_work(worker, dwork, delay);
	return true;
}

bool kthread_mod_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
			      unsigned long delay) __no_lock_analysis
{
	struct kthread_work *work = &dwork->work;
	unsigned long flags;
	bool ret;

	raw_spin_lock_irqsave(&worker->lock, flags);
	if (!work->worker) {
		// Never queued: nothing to cancel.
		ret = false;
	} else {
		WARN_ON_ONCE(work->worker != worker);
		kthread_cancel_delayed_work_timer(work, &flags);
		if (work->canceling) {
			// Another canceller owns the item now; it stays off the queue.
			raw_spin_unlock_irqrestore(&worker->lock, flags);
			return true;
		}
		ret = __kthread_cancel_work(work);
	}
	__kthread_queue_delayed_work(worker, dwork, delay);
	raw_spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

void kthread_flush_work(struct kthread_work *work) __no_lock_analysis
{
	struct kthread_flush_work fwork;
	kthread_init_work(&fwork.work, kthread_flush_work_fn);
	init_completion(&fwork.done);

	struct kthread_worker *worker = READ_ONCE(work->worker);
	if (!worker)
		return;

	bool noop = false;
	{
		raw_spin_irqsave_guard guard(&worker->lock);
		WARN_ON_ONCE(work->worker != worker);
		if (!list_empty(&work->node) && !on_delayed_list(worker, work))
			kthread_insert_work(worker, &fwork.work, work->node.next);
		else if (worker->current_work == work)
			kthread_insert_work(worker, &fwork.work, worker->work_list.next);
		else
			// Idle, or waiting for its timer: no run to wait for yet.
			noop = true;
	}
	if (!noop)
		wait_for_completion(&fwork.done);
}

void kthread_flush_worker(struct kthread_worker *worker)
{
	struct kthread_flush_work fwork;
	kthread_init_work(&fwork.work, kthread_flush_work_fn);
	init_completion(&fwork.done);
	kthread_queue_work(worker, &fwork.work);
	wait_for_completion(&fwork.done);
}

bool kthread_cancel_work_sync(struct kthread_work *work)
{
	return __kthread_cancel_work_sync(work, false);
}

bool kthread_cancel_delayed_work_sync(struct kthread_delayed_work *dwork)
{
	return __kthread_cancel_work_sync(&dwork->work, true);
}

void kthread_destroy_worker(struct kthread_worker *worker) __no_lock_analysis
{
	struct task_struct *task = worker->task;
	if (WARN_ON(!task))
		return;
	kthread_flush_worker(worker);
	kthread_stop(task);
	WARN_ON(!list_empty(&worker->delayed_work_list));
	WARN_ON(!list_empty(&worker->work_list));
	kfree(worker);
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
