// Stubs standing in until workqueues are built. There are no worker threads, so queued work
// runs at once in the caller's context; delayed work would need a timer, which does not
// exist either, so it never runs. No task is a worker.
#include <orvex/types.h>

struct task_struct;
struct workqueue_struct;
struct work_struct {
	void (*func)(struct work_struct *work);
};
struct delayed_work;

extern "C" {

struct workqueue_struct *system_wq;

bool queue_work_on(int, struct workqueue_struct *, struct work_struct *work)
{
	work->func(work);
	return true;
}

bool queue_delayed_work_on(int, struct workqueue_struct *, struct delayed_work *, unsigned long)
{
	return true;
}

void print_worker_info(const char *, struct task_struct *) {}

} // extern "C"
