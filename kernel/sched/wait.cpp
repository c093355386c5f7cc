// Wait queues, the woken handshake, and bit and variable waits on the shared hashed table.
#include "kernel/sched/sched.h"
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/wait.h>
#include <orvex/wait_bit.h>

#define __sched __section(".sched.text")

namespace {

constexpr unsigned int WAIT_TABLE_BITS = 8;
constexpr unsigned int WAIT_TABLE_SIZE = 1U << WAIT_TABLE_BITS;
constexpr u64 GOLDEN_RATIO_64 = 0x61C8864680B583EBULL;

struct wait_queue_head bit_wait_table[WAIT_TABLE_SIZE]; // set up by wait_bit_init

inline unsigned int hash_64(u64 val) { return (unsigned int)((val * GOLDEN_RATIO_64) >> 56); }

// After the leading run of priority entries: the front of the ordinary ones.
void __add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	struct list_head *head = &wq_head->head;
	struct wait_queue_entry *wq;

	list_for_each_entry(wq, &wq_head->head, entry) {
		if (!(wq->flags & WQ_FLAG_PRIORITY))
			break;
		head = &wq->entry;
	}
	list_add(&wq_entry->entry, head);
}

void __add_wait_queue_entry_tail(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	list_add_tail(&wq_entry->entry, &wq_head->head);
}

int __wake_up_common_lock(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive,
			  int wake_flags, void *key)
{
	unsigned long flags;
	int remaining;

	spin_lock_irqsave(&wq_head->lock, flags);
	remaining = __wake_up_common(wq_head, mode, nr_exclusive, wake_flags, key);
	spin_unlock_irqrestore(&wq_head->lock, flags);
	return nr_exclusive - remaining;
}

inline bool test_bit_ul(int nr, const unsigned long *word)
{
	return (__atomic_load_n(word, __ATOMIC_ACQUIRE) >> nr) & 1;
}

} // namespace

extern "C" {

void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *, struct lock_class_key *)
{
	spin_lock_init(&wq_head->lock);
	INIT_LIST_HEAD(&wq_head->head);
}

void add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_irqsave_guard guard(&wq_head->lock);
	__add_wait_queue(wq_head, wq_entry);
}

void add_wait_queue_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
	spin_irqsave_guard guard(&wq_head->lock);
	__add_wait_queue_entry_tail(wq_head, wq_entry);
}

void add_wait_queue_priority(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	wq_entry->flags |= WQ_FLAG_EXCLUSIVE | WQ_FLAG_PRIORITY;
	spin_irqsave_guard guard(&wq_head->lock);
	__add_wait_queue(wq_head, wq_entry);
}

void remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	spin_irqsave_guard guard(&wq_head->lock);
	list_del(&wq_entry->entry);
}

int __wake_up_common(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive,
		     int wake_flags, void *key)
{
	struct wait_queue_entry *curr, *next;

	list_for_each_entry_safe(curr, next, &wq_head->head, entry) {
		unsigned int flags = curr->flags;
		int ret = curr->func(curr, mode, wake_flags, key);
		if (ret < 0)
			break;
		if (ret && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
			break;
	}
	return nr_exclusive;
}

int __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key)
{
	return __wake_up_common_lock(wq_head, mode, nr_exclusive, 0, key);
}

void __wake_up_on_current_cpu(struct wait_queue_head *wq_head, unsigned int mode, void *key)
{
	__wake_up_common_lock(wq_head, mode, 1, WF_CURRENT_CPU, key);
}

void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr)
{
	__wake_up_common(wq_head, mode, nr, 0, nullptr);
}

void __wake_up_locked_key(struct wait_queue_head *wq_head, unsigned int mode, void *key)
{
	__wake_up_common(wq_head, mode, 1, 0, key);
}

void __wake_up_locked_sync_key(struct wait_queue_head *wq_head, unsigned int mode, void *key)
{
	__wake_up_common(wq_head, mode, 1, WF_SYNC, key);
}

void __wake_up_sync_key(struct wait_queue_head *wq_head, unsigned int mode, void *key)
{
	if (!wq_head)
		return;
	__wake_up_common_lock(wq_head, mode, 1, WF_SYNC, key);
}

void __wake_up_sync(struct wait_queue_head *wq_head, unsigned int mode)
{
	__wake_up_sync_key(wq_head, mode, nullptr);
}

void __wake_up_pollfree(struct wait_queue_head *wq_head)
{
	__wake_up(wq_head, TASK_NORMAL, 0, (void *)(unsigned long)0x4010);
	// Every poller must have unlinked itself: the queue is about to be freed.
	WARN_ON_ONCE(waitqueue_active(wq_head));
}

void init_wait_entry(struct wait_queue_entry *wq_entry, int flags)
{
	wq_entry->flags = (unsigned int)flags;
	wq_entry->private_ = get_current();
	wq_entry->func = autoremove_wake_function;
	INIT_LIST_HEAD(&wq_entry->entry);
}

void prepare_to_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state)
{
	wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_irqsave_guard guard(&wq_head->lock);
	if (list_empty(&wq_entry->entry))
		__add_wait_queue(wq_head, wq_entry);
	set_current_state((unsigned int)state);
}

bool prepare_to_wait_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry,
			       int state)
{
	bool was_empty = false;

	wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
	spin_irqsave_guard guard(&wq_head->lock);
	if (list_empty(&wq_entry->entry)) {
		was_empty = list_empty(&wq_head->head);
		__add_wait_queue_entry_tail(wq_head, wq_entry);
	}
	set_current_state((unsigned int)state);
	return was_empty;
}

long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry,
			   int state)
{
	spin_irqsave_guard guard(&wq_head->lock);
	if (signal_pending_state((unsigned int)state, get_current())) {
		// Off the queue: the caller gives up without sleeping.
		list_del_init(&wq_entry->entry);
		return -ERESTARTSYS;
	}
	if (list_empty(&wq_entry->entry)) {
		if (wq_entry->flags & WQ_FLAG_EXCLUSIVE)
			__add_wait_queue_entry_tail(wq_head, wq_entry);
		else
			__add_wait_queue(wq_head, wq_entry);
	}
	set_current_state((unsigned int)state);
	return 0;
}

void finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	__set_current_state(TASK_RUNNING);
	if (!list_empty_careful(&wq_entry->entry)) {
		spin_irqsave_guard guard(&wq_head->lock);
		list_del_init(&wq_entry->entry);
	}
}

int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync,
			     void *key)
{
	int ret = default_wake_function(wq_entry, mode, sync, key);

	if (ret)
		list_del_init_careful(&wq_entry->entry);
	return ret;
}

__no_lock_analysis int __sched do_wait_intr(wait_queue_head_t *wq, wait_queue_entry_t *wait)
{
	if (list_empty(&wait->entry))
		__add_wait_queue_entry_tail(wq, wait);
	set_current_state(TASK_INTERRUPTIBLE);
	if (signal_pending(get_current()))
		return -ERESTARTSYS;
	spin_unlock(&wq->lock);
	schedule();
	spin_lock(&wq->lock);
	return 0;
}

__no_lock_analysis int __sched do_wait_intr_irq(wait_queue_head_t *wq, wait_queue_entry_t *wait)
{
	if (list_empty(&wait->entry))
		__add_wait_queue_entry_tail(wq, wait);
	set_current_state(TASK_INTERRUPTIBLE);
	if (signal_pending(get_current()))
		return -ERESTARTSYS;
	spin_unlock_irq(&wq->lock);
	schedule();
	spin_lock_irq(&wq->lock);
	return 0;
}

// The woken handshake: a wake-up between the waiter's test and its sleep is kept in the
// entry's flag, so the sleep is skipped instead of lost.
long __sched wait_woken(struct wait_queue_entry *wq_entry, unsigned int mode, long timeout)
{
	set_current_state(mode);
	if (!(__atomic_load_n(&wq_entry->flags, __ATOMIC_RELAXED) & WQ_FLAG_WOKEN))
		timeout = schedule_timeout(timeout);
	__set_current_state(TASK_RUNNING);
	__atomic_fetch_and(&wq_entry->flags, ~WQ_FLAG_WOKEN, __ATOMIC_SEQ_CST);
	return timeout;
}

int woken_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync, void *key)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	__atomic_fetch_or(&wq_entry->flags, WQ_FLAG_WOKEN, __ATOMIC_RELAXED);
	return default_wake_function(wq_entry, mode, sync, key);
}

// Bit and variable waits.

void wait_bit_init(void)
{
	for (auto &head : bit_wait_table)
		init_waitqueue_head(&head);
}

struct wait_queue_head *bit_waitqueue(unsigned long *word, int bit)
{
	u64 val = ((u64)(unsigned long)word << 6) | (unsigned int)bit;
	return &bit_wait_table[hash_64(val)];
}

struct wait_queue_head *__var_waitqueue(void *p)
{
	return &bit_wait_table[hash_64((u64)(unsigned long)p)];
}

int wake_bit_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync, void *arg)
{
	struct wait_bit_key *key = (struct wait_bit_key *)arg;
	struct wait_bit_queue_entry *wait_bit =
		container_of(wq_entry, struct wait_bit_queue_entry, wq_entry);

	if (wait_bit->key.flags != key->flags || wait_bit->key.bit_nr != key->bit_nr ||
	    test_bit_ul(key->bit_nr, key->flags))
		return 0;
	return autoremove_wake_function(wq_entry, mode, sync, key);
}

int var_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync, void *arg)
{
	struct wait_bit_key *key = (struct wait_bit_key *)arg;
	struct wait_bit_queue_entry *wbq_entry =
		container_of(wq_entry, struct wait_bit_queue_entry, wq_entry);

	if (wbq_entry->key.flags != key->flags || wbq_entry->key.bit_nr != key->bit_nr)
		return 0;
	return autoremove_wake_function(wq_entry, mode, sync, key);
}

void init_wait_var_entry(struct wait_bit_queue_entry *wbq_entry, void *var, int flags)
{
	*wbq_entry = {};
	wbq_entry->key.flags = (unsigned long *)var;
	wbq_entry->key.bit_nr = -1;
	wbq_entry->wq_entry.flags = (unsigned int)flags;
	wbq_entry->wq_entry.private_ = get_current();
	wbq_entry->wq_entry.func = var_wake_function;
	INIT_LIST_HEAD(&wbq_entry->wq_entry.entry);
}

int __sched __wait_on_bit(struct wait_queue_head *wq_head, struct wait_bit_queue_entry *wbq_entry,
			  wait_bit_action_f *action, unsigned int mode)
{
	int ret = 0;

	do {
		prepare_to_wait(wq_head, &wbq_entry->wq_entry, (int)mode);
		if (test_bit_ul(wbq_entry->key.bit_nr, wbq_entry->key.flags))
			ret = (*action)(&wbq_entry->key, (int)mode);
	} while (test_bit_ul(wbq_entry->key.bit_nr, wbq_entry->key.flags) && !ret);
	finish_wait(wq_head, &wbq_entry->wq_entry);
	return ret;
}

int __sched __wait_on_bit_lock(struct wait_queue_head *wq_head,
			       struct wait_bit_queue_entry *wbq_entry, wait_bit_action_f *action,
			       unsigned int mode)
{
	int ret = 0;

	for (;;) {
		prepare_to_wait_exclusive(wq_head, &wbq_entry->wq_entry, (int)mode);
		if (test_bit_ul(wbq_entry->key.bit_nr, wbq_entry->key.flags)) {
			ret = action(&wbq_entry->key, (int)mode);
			// An interrupted waiter leaves the queue before it tries once more, so a
			// wake-up meant for the next waiter is not taken with it.
			if (ret)
				finish_wait(wq_head, &wbq_entry->wq_entry);
		}
		unsigned long bit = 1UL << wbq_entry->key.bit_nr;
		if (!(__atomic_fetch_or(wbq_entry->key.flags, bit, __ATOMIC_ACQUIRE) & bit)) {
			if (!ret)
				finish_wait(wq_head, &wbq_entry->wq_entry);
			return 0;
		}
		if (ret)
			return ret;
	}
}

namespace {
inline void init_bit_entry(struct wait_bit_queue_entry *wq_entry, unsigned long *word, int bit)
{
	wq_entry->key.flags = word;
	wq_entry->key.bit_nr = bit;
	wq_entry->key.timeout = 0;
	wq_entry->wq_entry.flags = 0;
	wq_entry->wq_entry.private_ = get_current();
	wq_entry->wq_entry.func = wake_bit_function;
	INIT_LIST_HEAD(&wq_entry->wq_entry.entry);
}
} // namespace

int __sched out_of_line_wait_on_bit(unsigned long *word, int bit, wait_bit_action_f *action,
				    unsigned int mode)
{
	struct wait_bit_queue_entry wq_entry;

	init_bit_entry(&wq_entry, word, bit);
	return __wait_on_bit(bit_waitqueue(word, bit), &wq_entry, action, mode);
}

int __sched out_of_line_wait_on_bit_timeout(unsigned long *word, int bit,
					    wait_bit_action_f *action, unsigned int mode,
					    unsigned long timeout)
{
	struct wait_bit_queue_entry wq_entry;

	init_bit_entry(&wq_entry, word, bit);
	wq_entry.key.timeout = jiffies + timeout;
	return __wait_on_bit(bit_waitqueue(word, bit), &wq_entry, action, mode);
}

int __sched out_of_line_wait_on_bit_lock(unsigned long *word, int bit, wait_bit_action_f *action,
					 unsigned int mode)
{
	struct wait_bit_queue_entry wq_entry;

	init_bit_entry(&wq_entry, word, bit);
	return __wait_on_bit_lock(bit_waitqueue(word, bit), &wq_entry, action, mode);
}

void __wake_up_bit(struct wait_queue_head *wq_head, unsigned long *word, int bit)
{
	struct wait_bit_key key = { word, bit, 0 };

	if (waitqueue_active(wq_head))
		__wake_up(wq_head, TASK_NORMAL, 1, &key);
}

void wake_up_bit(unsigned long *word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }

void wake_up_var(void *var)
{
	struct wait_bit_key key = { (unsigned long *)var, -1, 0 };
	struct wait_queue_head *wq_head = __var_waitqueue(var);

	if (waitqueue_active(wq_head))
		__wake_up(wq_head, TASK_NORMAL, 1, &key);
}

int __sched bit_wait(struct wait_bit_key *, int mode)
{
	schedule();
	if (signal_pending_state((unsigned int)mode, get_current()))
		return -EINTR;
	return 0;
}

int __sched bit_wait_io(struct wait_bit_key *, int mode)
{
	io_schedule();
	if (signal_pending_state((unsigned int)mode, get_current()))
		return -EINTR;
	return 0;
}

int __sched bit_wait_timeout(struct wait_bit_key *word, int mode)
{
	unsigned long now = jiffies;

	if (time_after_eq(now, word->timeout))
		return -EAGAIN;
	schedule_timeout((long)(word->timeout - now));
	if (signal_pending_state((unsigned int)mode, get_current()))
		return -EINTR;
	return 0;
}

int __sched bit_wait_io_timeout(struct wait_bit_key *word, int mode)
{
	unsigned long now = jiffies;

	if (time_after_eq(now, word->timeout))
		return -EAGAIN;
	io_schedule_timeout((long)(word->timeout - now));
	if (signal_pending_state((unsigned int)mode, get_current()))
		return -EINTR;
	return 0;
}

} // extern "C"
