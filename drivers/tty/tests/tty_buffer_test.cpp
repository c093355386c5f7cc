// The flip buffer: segment sizes and flag arrays, the memory limit, the lookahead of
// characters a discipline could not take yet, and a flush racing the worker. Every case
// ends with the port's memory back at nothing.
#include "drivers/tty/tests/tty_lb.h"
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fcntl.h>
#include <orvex/file.h>
#include <orvex/kthread.h>
#include <orvex/string.h>
#include <orvex/tty_port.h>

KTEST_SUITE(tty_buffer, KTEST_LATE);

using namespace tty_lb;

namespace {

// A port of its own, with no tty: nothing consumes what is stored.
struct lone_port {
	struct tty_port port;
	lone_port() { tty_port_init(&port); }
	~lone_port() { tty_port_destroy(&port); }
	int segments() const
	{
		int n = 0;
		for (struct tty_buffer *b = port.buf.head; b; b = b->next)
			if (b->size)
				n++;
		return n;
	}
	int mem_used() const { return atomic_read(&port.buf.mem_used); }
};

u8 chars[4096];

} // namespace

KTEST(tty_buffer, segments_and_flag_arrays)
{
	lone_port p;
	memset(chars, 'a', sizeof(chars));

	// Normal characters go into a segment without flags, which holds twice its size.
	KTEST_EXPECT_EQ(t, tty_insert_flip_string(&p.port, chars, 3000), 3000u);
	struct tty_buffer *tail = p.port.buf.tail;
	KTEST_EXPECT_EQ(t, p.segments(), 1);
	KTEST_EXPECT_EQ(t, tail->size, 1792u);
	KTEST_EXPECT_FALSE(t, tail->flags);
	KTEST_EXPECT_EQ(t, tail->used, 3000u);
	KTEST_EXPECT_EQ(t, p.mem_used(), 1792);

	// A flagged character needs a flag array: a new segment.
	KTEST_EXPECT_EQ(t, tty_insert_flip_char(&p.port, 'p', TTY_PARITY), 1);
	struct tty_buffer *flagged = p.port.buf.tail;
	KTEST_EXPECT_TRUE(t, flagged != tail);
	KTEST_EXPECT_TRUE(t, flagged->flags);
	KTEST_EXPECT_EQ(t, flagged->size, 256u);
	KTEST_EXPECT_EQ(t, ((u8 *)(flagged + 1))[flagged->size], TTY_PARITY);
	// The old tail was published when the writer moved on.
	KTEST_EXPECT_EQ(t, tail->commit, 3000u);
	KTEST_EXPECT_EQ(t, flagged->commit, 0u);
	tty_flip_buffer_push(&p.port);
	tty_buffer_cancel_work(&p.port);
	KTEST_EXPECT_EQ(t, flagged->commit, 1u);

	// Normal characters after it share its flag array.
	KTEST_EXPECT_EQ(t, tty_insert_flip_string(&p.port, chars, 10), 10u);
	KTEST_EXPECT_TRUE(t, p.port.buf.tail == flagged);
	KTEST_EXPECT_EQ(t, ((u8 *)(flagged + 1))[flagged->size + 5], TTY_NORMAL);
	KTEST_EXPECT_EQ(t, p.segments(), 2);

	tty_buffer_free_all(&p.port);
	KTEST_EXPECT_EQ(t, p.mem_used(), 0);
	KTEST_EXPECT_EQ(t, p.segments(), 0);
}

KTEST(tty_buffer, limit_stores_only_what_fits)
{
	lone_port p;
	memset(chars, 'b', sizeof(chars));

	static const struct {
		int limit, want;
	} limits[] = { { 255, -EINVAL }, { 0, -EINVAL }, { 256, 0 }, { 655360, 0 } };
	for (const auto &r : limits)
		if (tty_buffer_set_limit(&p.port, r.limit) != r.want)
			ktest_fail(t, __FILE__, __LINE__, "limit %d: got %d", r.limit,
				   tty_buffer_set_limit(&p.port, r.limit));
	KTEST_EXPECT_EQ(t, p.port.buf.mem_limit, 655360);
	KTEST_EXPECT_EQ(t, tty_buffer_space_avail(&p.port), 655360u);

	// 100 characters in a 256 segment without flags: room for 412 more.
	KTEST_EXPECT_EQ(t, tty_insert_flip_string(&p.port, chars, 100), 100u);
	KTEST_EXPECT_EQ(t, p.mem_used(), 256);
	// Near the limit no new segment is made: only the tail's room is filled.
	atomic_add(700000 - 256, &p.port.buf.mem_used);
	KTEST_EXPECT_EQ(t, tty_buffer_space_avail(&p.port), 0u);
	KTEST_EXPECT_EQ(t, tty_insert_flip_string(&p.port, chars, 1000), 412u);
	KTEST_EXPECT_EQ(t, tty_insert_flip_char(&p.port, 'x', TTY_FRAME), 0);
	KTEST_EXPECT_EQ(t, p.segments(), 1);
	atomic_sub(700000 - 256, &p.port.buf.mem_used);

	tty_buffer_free_all(&p.port);
	KTEST_EXPECT_EQ(t, p.mem_used(), 0);
}

KTEST(tty_buffer, lookahead_sees_the_rest_once)
{
	struct lb *l = get_watched_n_tty(t);
	KTEST_ASSERT_TRUE(t, l);
	l->mode[0].record = true; // N_TTY's echo must not loop back as input
	struct file *f = open_line(l, 0, O_RDWR);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	struct tty_port *port = &l->ports[0];
	struct disc_state *d = &l->disc[0];
	memset(chars, 'c', sizeof(chars));

	d->limited = true;
	d->budget = 10;
	// The worker must not run while the case sets up: hold the queue.
	tty_buffer_lock_exclusive(port);
	KTEST_EXPECT_EQ(t, tty_insert_flip_string(port, chars, 20), 20u);
	tty_flip_buffer_push(port);
	tty_buffer_unlock_exclusive(port);
	settle(l, 0);
	KTEST_EXPECT_EQ(t, d->received, 10u);
	KTEST_EXPECT_EQ(t, d->looked_ahead, 10u);
	// The next pass takes the other 10 and has nothing left to look ahead at.
	d->limited = false;
	tty_buffer_restart_work(port);
	settle(l, 0);
	KTEST_EXPECT_EQ(t, d->received, 20u);
	KTEST_EXPECT_EQ(t, d->looked_ahead, 10u);

	close_line(f);
	flush_workqueue(system_wq);
	// The segment left as head goes with the rest: the port is back at nothing.
	tty_buffer_free_all(port);
	KTEST_EXPECT_EQ(t, atomic_read(&port->buf.mem_used), 0);
}

namespace {

struct flusher {
	struct tty_struct *tty;
	struct completion done;
};

int flush_thread(void *data)
{
	struct flusher *fl = (struct flusher *)data;
	tty_buffer_flush(fl->tty, nullptr);
	complete(&fl->done);
	return 0;
}

} // namespace

KTEST(tty_buffer, flush_waits_for_the_worker)
{
	struct lb *l = get_watched_n_tty(t);
	KTEST_ASSERT_TRUE(t, l);
	l->mode[1].record = true; // N_TTY's echo must not loop back as input
	struct file *f = open_line(l, 1, O_RDWR);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	struct tty_port *port = &l->ports[1];
	struct disc_state *d = &l->disc[1];
	memset(chars, 'd', sizeof(chars));

	d->block_receive = true;
	KTEST_EXPECT_EQ(t, tty_insert_flip_string(port, chars, 20), 20u);
	tty_flip_buffer_push(port);
	wait_for_completion(&d->entered);

	// The worker is inside the discipline with the queue held; the flush must wait.
	struct flusher fl = { file_tty(f), {} };
	init_completion(&fl.done);
	struct task_struct *k = kthread_run(flush_thread, &fl, "tty_flush");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	while (!atomic_read(&port->buf.priority))
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_FALSE(t, try_wait_for_completion(&fl.done));
	// Input that arrives meanwhile is dropped by the flush, not delivered.
	KTEST_EXPECT_EQ(t, tty_insert_flip_char(port, 'z', TTY_BREAK), 1);
	tty_flip_buffer_push(port);
	complete(&d->release);
	wait_for_completion(&fl.done);
	settle(l, 1);
	KTEST_EXPECT_EQ(t, d->received, 20u);
	KTEST_EXPECT_EQ(t, d->receive_calls, 1);
	struct tty_buffer *head = port->buf.head;
	KTEST_EXPECT_TRUE(t, head->next == nullptr);
	KTEST_EXPECT_EQ(t, head->read, head->commit);
	// Pushed again, the worker resumes with new input only.
	KTEST_EXPECT_EQ(t, tty_insert_flip_string(port, chars, 5), 5u);
	tty_flip_buffer_push(port);
	settle(l, 1);
	KTEST_EXPECT_EQ(t, d->received, 25u);

	close_line(f);
	flush_workqueue(system_wq);
	// Only the segment in hand is left; releasing everything returns to nothing.
	tty_buffer_free_all(port);
	KTEST_EXPECT_EQ(t, atomic_read(&port->buf.mem_used), 0);
}
