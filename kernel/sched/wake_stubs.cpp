// Stubs standing in until the scheduler is built. There is one flow of execution: only the
// current task runs on a processor, no task has a real-time priority, no task sleeps (so a
// wake-up finds its task running), and a call to schedule() returns at once, leaving the
// caller to test its wait condition again. The wake queue is kept as the scheduler keeps it.
#include <orvex/sched.h>
#include <orvex/kernel.h>
#include <orvex/sched/wake_q.h>

extern "C" {

bool task_on_cpu(struct task_struct *p) { return p == get_current(); }
bool rt_or_dl_task(struct task_struct *) { return false; }
bool idle_cpu(int) { return false; }
int io_schedule_prepare(void) { return 0; }
void io_schedule_finish(int) {}
// The kernel is not preemptible, and nothing calls this yet.
void preempt_schedule_irq(void) {}
void wake_up_var(void *) {}

void wake_q_add(struct wake_q_head *head, struct task_struct *task)
{
	struct wake_q_node *node = &task->wake_q;
	struct wake_q_node *expected = nullptr;

	// A task already queued (here or elsewhere) is woken by that queue.
	if (!__atomic_compare_exchange_n(&node->next, &expected, WAKE_Q_TAIL, false,
					 __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
		return;
	*head->lastp = node;
	head->lastp = &node->next;
}

// Task references are not counted yet, so handing one over is the same as taking one.
void wake_q_add_safe(struct wake_q_head *head, struct task_struct *task)
{
	wake_q_add(head, task);
}

void wake_up_q(struct wake_q_head *head)
{
	struct wake_q_node *node = head->first;

	while (node != WAKE_Q_TAIL) {
		struct task_struct *task = container_of(node, struct task_struct, wake_q);
		node = node->next;
		// Off the queue before the wake-up, so that it can be queued again at once.
		__atomic_store_n(&task->wake_q.next, nullptr, __ATOMIC_SEQ_CST);
		wake_up_process(task);
	}
	wake_q_init(head);
}

} // extern "C"
