// The flip buffer: drivers store received characters (with per-character flags) into a
// port's queue of segments where sleeping is forbidden and push it; a work item later
// hands them to the line discipline in process context.
#define pr_fmt(fmt) "tty_buffer: " fmt
#include <orvex/tty.h>
#include <orvex/tty_port.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>

extern "C" {

static u8 *char_buf_ptr(struct tty_buffer *b, unsigned int ofs) { return (u8 *)(b + 1) + ofs; }
static u8 *flag_buf_ptr(struct tty_buffer *b, unsigned int ofs) { return char_buf_ptr(b, ofs) + b->size; }

static void tty_buffer_reset(struct tty_buffer *p, size_t size)
{
	p->used = 0;
	p->size = (unsigned int)size;
	p->next = nullptr;
	p->commit = 0;
	p->lookahead = 0;
	p->read = 0;
	p->flags = true;
}

// A segment of at least size characters, or NULL when the port's limit is reached or
// memory is short.
static struct tty_buffer *tty_buffer_alloc(struct tty_port *port, size_t size)
{
	struct tty_buffer *p;

	size = ALIGN(size, TTYB_ALIGN);
	if (size == TTYB_SMALL) {
		struct llist_node *free = llist_del_first(&port->buf.free);
		if (free) {
			p = container_of(free, struct tty_buffer, free);
			goto found;
		}
	}
	if (atomic_read(&port->buf.mem_used) > port->buf.mem_limit)
		return nullptr;
	p = (struct tty_buffer *)kmalloc(sizeof(struct tty_buffer) + 2 * size, GFP_ATOMIC | __GFP_NOWARN);
	if (!p)
		return nullptr;
found:
	tty_buffer_reset(p, size);
	atomic_add((int)size, &port->buf.mem_used);
	return p;
}

static void tty_buffer_free(struct tty_port *port, struct tty_buffer *b)
{
	struct tty_bufhead *buf = &port->buf;

	WARN_ON(atomic_sub_return((int)b->size, &buf->mem_used) < 0);
	if (b->size > TTYB_SMALL)
		kfree(b);
	else if (b->size > 0)
		llist_add(&b->free, &buf->free);
}

static int __tty_buffer_request_room(struct tty_port *port, size_t size, bool flags)
{
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *b = buf->tail;
	size_t left = (b->flags ? 1 : 2) * b->size - b->used;
	bool change = !b->flags && flags;

	if (!change && left >= size)
		return (int)size;

	struct tty_buffer *n = tty_buffer_alloc(port, size);
	if (!n)
		return change ? 0 : (int)left;
	n->flags = flags;
	buf->tail = n;
	// Publish the old tail's last characters before its link: the worker reads next and
	// then commit, so it never moves past characters it has not seen.
	smp_store_release(&b->commit, b->used);
	smp_store_release(&b->next, n);
	return (int)size;
}

// Offers the head's characters from lookahead on to the discipline's lookahead, then the
// rest of the published queue.
static void lookahead_bufs(struct tty_port *port, struct tty_buffer *head)
{
	head->lookahead = max(head->lookahead, head->read);
	while (head) {
		struct tty_buffer *next = smp_load_acquire(&head->next);
		unsigned int count = smp_load_acquire(&head->commit);
		if (head->lookahead < count) {
			const u8 *p = char_buf_ptr(head, head->lookahead);
			const u8 *f = head->flags ? flag_buf_ptr(head, head->lookahead) : nullptr;
			if (port->client_ops->lookahead_buf)
				port->client_ops->lookahead_buf(port, p, f, count - head->lookahead);
			head->lookahead = count;
		}
		head = next;
	}
}

static size_t receive_buf(struct tty_port *port, struct tty_buffer *head, size_t count)
{
	u8 *p = char_buf_ptr(head, head->read);
	const u8 *f = head->flags ? flag_buf_ptr(head, head->read) : nullptr;
	size_t n = port->client_ops->receive_buf(port, p, f, count);
	if (n > 0)
		memset(p, 0, n);
	return n;
}

static void flush_to_ldisc(struct work_struct *work)
{
	struct tty_port *port = container_of(work, struct tty_port, buf.work);
	struct tty_bufhead *buf = &port->buf;

	mutex_lock(&buf->lock);
	while (true) {
		if (atomic_read(&buf->priority))
			break;
		struct tty_buffer *head = buf->head;
		struct tty_buffer *next = smp_load_acquire(&head->next);
		unsigned int count = smp_load_acquire(&head->commit) - head->read;
		if (!count) {
			if (!next)
				break;
			buf->head = next;
			tty_buffer_free(port, head);
			continue;
		}
		size_t rcvd = receive_buf(port, head, count);
		head->read += (unsigned int)rcvd;
		if (rcvd < count)
			lookahead_bufs(port, head);
		if (!rcvd)
			break;
		if (need_resched())
			__cond_resched();
	}
	mutex_unlock(&buf->lock);
}

} // extern "C"

void tty_buffer_init(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;

	mutex_init(&buf->lock);
	tty_buffer_reset(&buf->sentinel, 0);
	buf->head = &buf->sentinel;
	buf->tail = &buf->sentinel;
	buf->free.first = nullptr;
	atomic_set(&buf->mem_used, 0);
	atomic_set(&buf->priority, 0);
	INIT_WORK(&buf->work, flush_to_ldisc);
	buf->mem_limit = TTYB_DEFAULT_MEM_LIMIT;
}

void tty_buffer_free_all(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *p, *next;
	int freed = 0;

	while ((p = buf->head) != nullptr) {
		buf->head = p->next;
		freed += (int)p->size;
		if (p->size > 0)
			kfree(p);
	}
	struct llist_node *llist = llist_del_all(&buf->free);
	while (llist) {
		p = container_of(llist, struct tty_buffer, free);
		llist = llist->next;
		next = p;
		kfree(next);
	}
	tty_buffer_reset(&buf->sentinel, 0);
	buf->head = &buf->sentinel;
	buf->tail = &buf->sentinel;
	int still_used = atomic_xchg(&buf->mem_used, 0);
	WARN(still_used != freed, "we still have not freed %d bytes!", still_used - freed);
}

int tty_buffer_set_limit(struct tty_port *port, int limit)
{
	if (limit < (int)TTYB_SMALL)
		return -EINVAL;
	port->buf.mem_limit = limit;
	return 0;
}

unsigned int tty_buffer_space_avail(struct tty_port *port)
{
	int space = port->buf.mem_limit - atomic_read(&port->buf.mem_used);
	return space < 0 ? 0 : (unsigned int)space;
}

int tty_buffer_request_room(struct tty_port *port, size_t size)
{
	return __tty_buffer_request_room(port, size, true);
}

size_t __tty_insert_flip_string_flags(struct tty_port *port, const u8 *chars, const u8 *flags,
				      bool mutable_flags, size_t size)
{
	bool need_flags = mutable_flags || flags[0] != TTY_NORMAL;
	size_t copied = 0;

	do {
		size_t goal = min_t(size_t, size - copied, TTY_BUFFER_PAGE);
		int space = __tty_buffer_request_room(port, goal, need_flags);
		if (unlikely(space == 0))
			break;
		struct tty_buffer *tb = port->buf.tail;
		memcpy(char_buf_ptr(tb, tb->used), chars, (size_t)space);
		if (mutable_flags) {
			memcpy(flag_buf_ptr(tb, tb->used), flags, (size_t)space);
			flags += space;
		} else if (tb->flags) {
			memset(flag_buf_ptr(tb, tb->used), flags[0], (size_t)space);
		} else {
			// A flag array was asked for only when the flag was not normal.
			WARN_ON_ONCE(need_flags);
		}
		tb->used += (unsigned int)space;
		copied += (size_t)space;
		chars += space;
	} while (unlikely(size > copied));
	return copied;
}

size_t tty_prepare_flip_string(struct tty_port *port, u8 **chars, size_t size)
{
	int space = __tty_buffer_request_room(port, size, false);
	if (likely(space)) {
		struct tty_buffer *tb = port->buf.tail;
		*chars = char_buf_ptr(tb, tb->used);
		if (tb->flags)
			memset(flag_buf_ptr(tb, tb->used), TTY_NORMAL, (size_t)space);
		tb->used += (unsigned int)space;
	}
	return (size_t)space;
}

void tty_flip_buffer_push(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;

	smp_store_release(&buf->tail->commit, buf->tail->used);
	queue_work(system_unbound_wq, &buf->work);
}

int tty_insert_flip_string_and_push_buffer(struct tty_port *port, const u8 *chars, size_t size)
{
	struct tty_bufhead *buf = &port->buf;
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	size = tty_insert_flip_string(port, chars, size);
	if (size)
		smp_store_release(&buf->tail->commit, buf->tail->used);
	spin_unlock_irqrestore(&port->lock, flags);
	queue_work(system_unbound_wq, &buf->work);
	return (int)size;
}

void tty_buffer_flush(struct tty_struct *tty, struct tty_ldisc *ld)
{
	struct tty_port *port = tty->port;
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *next;

	atomic_inc(&buf->priority);
	mutex_lock(&buf->lock);
	// Everything before the tail segment goes; the tail is emptied as far as published.
	while ((next = smp_load_acquire(&buf->head->next)) != nullptr) {
		tty_buffer_free(port, buf->head);
		buf->head = next;
	}
	buf->head->read = buf->head->commit;
	buf->head->lookahead = buf->head->read;
	if (ld && ld->ops->flush_buffer)
		ld->ops->flush_buffer(tty);
	atomic_dec(&buf->priority);
	mutex_unlock(&buf->lock);
}

void tty_buffer_lock_exclusive(struct tty_port *port) __no_lock_analysis
{
	struct tty_bufhead *buf = &port->buf;

	atomic_inc(&buf->priority);
	mutex_lock(&buf->lock);
}

void tty_buffer_unlock_exclusive(struct tty_port *port) __no_lock_analysis
{
	struct tty_bufhead *buf = &port->buf;
	bool restart = buf->head->commit != buf->head->read;

	atomic_dec(&buf->priority);
	mutex_unlock(&buf->lock);
	if (restart)
		queue_work(system_unbound_wq, &buf->work);
}

bool tty_buffer_cancel_work(struct tty_port *port) { return cancel_work_sync(&port->buf.work); }

void tty_buffer_flush_work(struct tty_port *port) { flush_work(&port->buf.work); }

bool tty_buffer_restart_work(struct tty_port *port)
{
	return queue_work(system_unbound_wq, &port->buf.work);
}

size_t tty_ldisc_receive_buf(struct tty_ldisc *ld, const u8 *p, const u8 *f, size_t count)
{
	if (ld->ops->receive_buf2)
		return ld->ops->receive_buf2(ld->tty, p, f, count);
	count = min_t(size_t, count, ld->tty->receive_room);
	if (count && ld->ops->receive_buf)
		ld->ops->receive_buf(ld->tty, p, f, count);
	return count;
}

void tty_buffer_set_lock_subclass(struct tty_port *) {}

// The default client: the port's tty's discipline, reached without waiting.
extern "C" {

static size_t tty_port_default_receive_buf(struct tty_port *port, const u8 *p, const u8 *f, size_t count)
{
	struct tty_struct *tty = READ_ONCE(port->itty);
	if (!tty)
		return 0;
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (!ld)
		return 0;
	size_t ret = tty_ldisc_receive_buf(ld, p, f, count);
	tty_ldisc_deref(ld);
	return ret;
}

static void tty_port_default_lookahead_buf(struct tty_port *port, const u8 *p, const u8 *f, size_t count)
{
	struct tty_struct *tty = READ_ONCE(port->itty);
	if (!tty)
		return;
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (!ld)
		return;
	if (ld->ops->lookahead_buf)
		ld->ops->lookahead_buf(ld->tty, p, f, count);
	tty_ldisc_deref(ld);
}

static void tty_port_default_wakeup(struct tty_port *port)
{
	struct tty_struct *tty = tty_port_tty_get(port);
	if (tty) {
		tty_wakeup(tty);
		tty_kref_put(tty);
	}
}

} // extern "C"

constinit const struct tty_port_client_operations tty_port_default_client_ops = {
	.receive_buf = tty_port_default_receive_buf,
	.lookahead_buf = tty_port_default_lookahead_buf,
	.write_wakeup = tty_port_default_wakeup,
};
