// Shared pieces of the readiness and event-file suites: the plumbing world, the fdinfo text
// of a descriptor, a poller of our own that counts the wake-ups a file sends and the keys
// they carry, and signals a kernel thread can hold pending.
#pragma once
#include "plumbing_fixture.h"
#include <orvex/poll.h>
#include <orvex/seq_file.h>
#include <orvex/signal.h>
#include <orvex/string.h>

namespace event_fixture {

using namespace plumbing;

// The fdinfo text of the file's own show operation, NUL-terminated.
struct fdinfo_text {
	char text[1024];
	explicit fdinfo_text(struct file *f)
	{
		memset(text, 0, sizeof(text));
		struct seq_file m = {};
		m.buf = text;
		m.size = sizeof(text) - 1;
		if (f && f->f_op->show_fdinfo)
			f->f_op->show_fdinfo(&m, f);
		text[m.count] = 0;
	}
};

// Registered on a file's wait queues through its poll operation; counts wake-ups.
struct counting_poller {
	poll_table pt;
	wait_queue_entry_t entries[4];
	wait_queue_head_t *heads[4] = {};
	int n = 0;
	int wakeups = 0;
	unsigned long last_key = 0;

	static int wake(wait_queue_entry_t *e, unsigned int, int, void *key)
	{
		auto *self = (counting_poller *)e->private_;
		self->wakeups++;
		self->last_key = (unsigned long)key;
		return 0;
	}
	static void queue(struct file *, wait_queue_head_t *head, poll_table *pt)
	{
		counting_poller *self = container_of(pt, counting_poller, pt);
		if (self->n == 4)
			return;
		wait_queue_entry_t *e = &self->entries[self->n];
		init_waitqueue_func_entry(e, wake);
		e->private_ = self;
		self->heads[self->n++] = head;
		add_wait_queue(head, e);
	}
	// The file's mask, with this poller registered.
	__poll_t attach(struct file *f)
	{
		init_poll_funcptr(&pt, queue);
		return vfs_poll(f, &pt);
	}
	void detach()
	{
		for (int i = 0; i < n; i++)
			remove_wait_queue(heads[i], &entries[i]);
		n = 0;
	}
};

// The given signals get a (never run) handler for the scope, so that sending them leaves
// them pending; everything pending is dropped at the end.
struct caught_signals {
	static constexpr unsigned long CAUGHT = 0x1000;
	unsigned long old[64];
	unsigned long mask;
	explicit caught_signals(unsigned long m) : mask(m)
	{
		struct task_struct *me = get_current();
		spin_lock_irq(&me->sighand->siglock);
		for (int s = 1; s <= 64; s++)
			if (mask & (1UL << (s - 1))) {
				old[s - 1] = me->sighand->action[s - 1].sa.sa_handler;
				me->sighand->action[s - 1].sa.sa_handler = CAUGHT;
			}
		spin_unlock_irq(&me->sighand->siglock);
	}
	~caught_signals()
	{
		struct task_struct *me = get_current();
		flush_signals(me);
		spin_lock_irq(&me->sighand->siglock);
		for (int s = 1; s <= 64; s++)
			if (mask & (1UL << (s - 1)))
				me->sighand->action[s - 1].sa.sa_handler = old[s - 1];
		spin_unlock_irq(&me->sighand->siglock);
	}
};

} // namespace event_fixture
