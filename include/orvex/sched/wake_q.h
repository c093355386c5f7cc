// Wake queues: tasks found under a lock's internal spin lock are collected here and woken
// after that lock is released.
#pragma once
#include <orvex/sched.h>

struct wake_q_head {
	struct wake_q_node *first;
	struct wake_q_node **lastp;
};

// Ends every queue, so that a node's next pointer is NULL only while it is on none.
#define WAKE_Q_TAIL ((struct wake_q_node *)0x01)
#define DEFINE_WAKE_Q(name) struct wake_q_head name = { WAKE_Q_TAIL, &name.first }

static inline void wake_q_init(struct wake_q_head *head)
{
	head->first = WAKE_Q_TAIL;
	head->lastp = &head->first;
}
static inline bool wake_q_empty(struct wake_q_head *head) { return head->first == WAKE_Q_TAIL; }

__BEGIN_DECLS
// Queues the task unless it is on a wake queue already.
void wake_q_add(struct wake_q_head *head, struct task_struct *task);
// The same, handing over the caller's reference to the task.
void wake_q_add_safe(struct wake_q_head *head, struct task_struct *task);
// Wakes every queued task and empties the queue.
void wake_up_q(struct wake_q_head *head);
__END_DECLS
