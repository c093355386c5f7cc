// Simple wait queues: tasks only, every waiter exclusive and queued at the tail, under a raw
// spin lock, so that they can be woken from hard-interrupt context.
#pragma once
#include <orvex/list.h>
#include <orvex/spinlock.h>

struct task_struct;

struct swait_queue_head {
	raw_spinlock_t lock;
	struct list_head task_list;
};

struct swait_queue {
	struct task_struct *task;
	struct list_head task_list;
};

#define __SWAIT_QUEUE_HEAD_INITIALIZER(name) { {}, { &(name).task_list, &(name).task_list } }

struct lock_class_key;

__BEGIN_DECLS
void __init_swait_queue_head(struct swait_queue_head *q, const char *name,
			     struct lock_class_key *key);
void __prepare_to_swait(struct swait_queue_head *q, struct swait_queue *wait);
void prepare_to_swait_exclusive(struct swait_queue_head *q, struct swait_queue *wait, int state);
long prepare_to_swait_event(struct swait_queue_head *q, struct swait_queue *wait, int state);
void __finish_swait(struct swait_queue_head *q, struct swait_queue *wait);
void finish_swait(struct swait_queue_head *q, struct swait_queue *wait);
void swake_up_locked(struct swait_queue_head *q, int wake_flags);
void swake_up_all_locked(struct swait_queue_head *q);
void swake_up_one(struct swait_queue_head *q);
void swake_up_all(struct swait_queue_head *q);
__END_DECLS

static inline void init_swait_queue_head(struct swait_queue_head *q)
{
	__init_swait_queue_head(q, nullptr, nullptr);
}
static inline bool swq_has_sleeper(struct swait_queue_head *wq)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return !list_empty(&wq->task_list);
}
