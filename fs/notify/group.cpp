// Groups (one listener each) and their event queues.
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fcntl.h>
#include <orvex/fs.h>
#include <orvex/signal.h>
#include <orvex/fsnotify_backend.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/timer.h>
#include <orvex/wait.h>
#include <orvex/wait_bit.h>
#include "fsnotify.h"

extern "C" {

struct fsnotify_group *fsnotify_alloc_group(const struct fsnotify_ops *ops, int flags)
{
	gfp_t gfp = (flags & FSNOTIFY_GROUP_USER) ? GFP_KERNEL_ACCOUNT : GFP_KERNEL;
	auto *group = static_cast<struct fsnotify_group *>(kzalloc(sizeof(struct fsnotify_group), gfp));

	if (!group)
		return (struct fsnotify_group *)ERR_PTR(-ENOMEM);
	refcount_set(&group->refcnt, 1);
	atomic_set(&group->user_waits, 0);
	spin_lock_init(&group->notification_lock);
	INIT_LIST_HEAD(&group->notification_list);
	init_waitqueue_head(&group->notification_waitq);
	group->max_events = 0xffffffffu;
	mutex_init(&group->mark_mutex);
	INIT_LIST_HEAD(&group->marks_list);
	group->ops = ops;
	group->flags = flags;
	return group;
}

void fsnotify_get_group(struct fsnotify_group *group) { refcount_inc(&group->refcnt); }

void fsnotify_put_group(struct fsnotify_group *group)
{
	if (refcount_dec_and_test(&group->refcnt)) {
		if (group->ops->free_group_priv)
			group->ops->free_group_priv(group);
		kfree(group);
	}
}

void fsnotify_group_stop_queueing(struct fsnotify_group *group)
{
	spin_lock(&group->notification_lock);
	group->shutdown = true;
	spin_unlock(&group->notification_lock);
}

void fsnotify_destroy_group(struct fsnotify_group *group)
{
	fsnotify_group_stop_queueing(group);
	fsnotify_clear_marks_by_group(group, FSNOTIFY_OBJ_TYPE_ANY);
	// Back ends waiting for user space hold marks pinned: let them finish.
	while (atomic_read(&group->user_waits))
		schedule_timeout_uninterruptible(1);
	fsnotify_wait_marks_destroyed();
	fsnotify_flush_notify(group);
	if (group->overflow_event)
		group->ops->free_event(group, group->overflow_event);
	fsnotify_put_group(group);
}

int fsnotify_insert_event(struct fsnotify_group *group, struct fsnotify_event *event,
			  int (*merge)(struct fsnotify_group *, struct fsnotify_event *),
			  void (*insert)(struct fsnotify_group *, struct fsnotify_event *))
{
	int ret = 0;

	spin_lock(&group->notification_lock);
	if (group->shutdown) {
		spin_unlock(&group->notification_lock);
		return 2;
	}
	if (event == group->overflow_event || group->q_len >= group->max_events) {
		ret = 2;
		// The queue is full: one overflow event stands for everything lost.
		if (!group->overflow_event || !list_empty(&group->overflow_event->list)) {
			spin_unlock(&group->notification_lock);
			return ret;
		}
		event = group->overflow_event;
		goto queue;
	}
	if (!list_empty(&group->notification_list) && merge) {
		ret = merge(group, event);
		if (ret) {
			spin_unlock(&group->notification_lock);
			return ret;
		}
	}
queue:
	group->q_len++;
	list_add_tail(&event->list, &group->notification_list);
	if (insert)
		insert(group, event);
	spin_unlock(&group->notification_lock);
	wake_up(&group->notification_waitq);
	kill_fasync(&group->fsn_fa, SIGIO, POLL_IN);
	return ret;
}

int fsnotify_fasync(int fd, struct file *file, int on)
{
	auto *group = static_cast<struct fsnotify_group *>(file->private_data);

	return fasync_helper(fd, file, on, &group->fsn_fa) >= 0 ? 0 : -EIO;
}

struct fsnotify_event *fsnotify_peek_first_event(struct fsnotify_group *group)
{
	if (list_empty(&group->notification_list))
		return nullptr;
	return list_first_entry(&group->notification_list, struct fsnotify_event, list);
}

void fsnotify_remove_queued_event(struct fsnotify_group *group, struct fsnotify_event *event)
{
	// A removed event reads as not queued.
	list_del_init(&event->list);
	group->q_len--;
}

struct fsnotify_event *fsnotify_remove_first_event(struct fsnotify_group *group)
{
	struct fsnotify_event *event = fsnotify_peek_first_event(group);

	if (event)
		fsnotify_remove_queued_event(group, event);
	return event;
}

void fsnotify_destroy_event(struct fsnotify_group *group, struct fsnotify_event *event)
{
	if (!event || event == group->overflow_event)
		return;
	if (!list_empty(&event->list)) {
		spin_lock(&group->notification_lock);
		WARN_ON(!list_empty(&event->list));
		spin_unlock(&group->notification_lock);
	}
	group->ops->free_event(group, event);
}

void fsnotify_flush_notify(struct fsnotify_group *group)
{
	struct fsnotify_event *event;

	spin_lock(&group->notification_lock);
	while ((event = fsnotify_remove_first_event(group))) {
		spin_unlock(&group->notification_lock);
		fsnotify_destroy_event(group, event);
		spin_lock(&group->notification_lock);
	}
	spin_unlock(&group->notification_lock);
}

} // extern "C"

void fsnotify_wait_counter_zero(long *counter)
{
	struct wait_queue_head *wq = __var_waitqueue(counter);
	struct wait_bit_queue_entry wbq;

	init_wait_var_entry(&wbq, counter, 0);
	for (;;) {
		prepare_to_wait_event(wq, &wbq.wq_entry, TASK_UNINTERRUPTIBLE);
		if (!__atomic_load_n(counter, __ATOMIC_ACQUIRE))
			break;
		schedule();
	}
	finish_wait(wq, &wbq.wq_entry);
}
