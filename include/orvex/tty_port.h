// The lasting per-line object a tty attaches to: its flip buffer (the received-input
// queue) and the client that the queue's worker feeds.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>
#include <orvex/atomic.h>
#include <orvex/llist.h>
#include <orvex/mutex.h>
#include <orvex/spinlock.h>
#include <orvex/workqueue.h>

struct tty_struct;
struct tty_port;
struct tty_driver;
struct tty_ldisc;

// Flag bytes of received characters.
constexpr u8 TTY_NORMAL = 0;
constexpr u8 TTY_BREAK = 1;
constexpr u8 TTY_FRAME = 2;
constexpr u8 TTY_PARITY = 3;
constexpr u8 TTY_OVERRUN = 4;

// One segment of the queue: header, then size characters and size flags (or 2 x size
// characters when it has no flag array).
struct tty_buffer {
	union {
		struct tty_buffer *next;
		struct llist_node free;
	};
	unsigned int used;
	unsigned int size;
	unsigned int commit;
	unsigned int lookahead;
	unsigned int read;
	bool flags;
	// size characters and size flags (or 2 x size characters) follow the header
};
static_assert(sizeof(struct tty_buffer) == 32);

struct tty_bufhead {
	struct tty_buffer *head;
	struct work_struct work;
	struct mutex lock;
	atomic_t priority;
	struct tty_buffer sentinel;
	struct llist_head free;
	atomic_t mem_used;
	int mem_limit;
	struct tty_buffer *tail;
};

constexpr unsigned int TTYB_ALIGN = 256;
constexpr unsigned int TTYB_SMALL = 256;
constexpr unsigned int TTYB_DEFAULT_MEM_LIMIT = 640 * 1024;
constexpr unsigned int TTY_BUFFER_PAGE = ((4096 - sizeof(struct tty_buffer)) / 2) & ~(TTYB_ALIGN - 1);
static_assert(TTY_BUFFER_PAGE == 1792);

struct tty_port_client_operations {
	size_t (*receive_buf)(struct tty_port *port, const u8 *cp, const u8 *fp, size_t count);
	void (*lookahead_buf)(struct tty_port *port, const u8 *cp, const u8 *fp, size_t count);
	void (*write_wakeup)(struct tty_port *port);
};

// Port flag bits (tty_port.flags).
enum {
	TTY_PORT_KOPENED = 5,
};

struct tty_port {
	struct tty_bufhead buf;
	struct tty_struct *itty;
	const struct tty_port_client_operations *client_ops;
	spinlock_t lock;
	unsigned long flags;
	void *client_data;
};

__BEGIN_DECLS
extern const struct tty_port_client_operations tty_port_default_client_ops;

void tty_port_init(struct tty_port *port);
void tty_port_destroy(struct tty_port *port);
void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned int index);
struct tty_struct *tty_port_tty_get(struct tty_port *port);

void tty_buffer_init(struct tty_port *port);
void tty_buffer_free_all(struct tty_port *port);
int tty_buffer_set_limit(struct tty_port *port, int limit);
unsigned int tty_buffer_space_avail(struct tty_port *port);
int tty_buffer_request_room(struct tty_port *port, size_t size);
size_t __tty_insert_flip_string_flags(struct tty_port *port, const u8 *chars, const u8 *flags,
				      bool mutable_flags, size_t size);
size_t tty_prepare_flip_string(struct tty_port *port, u8 **chars, size_t size);
void tty_flip_buffer_push(struct tty_port *port);
int tty_insert_flip_string_and_push_buffer(struct tty_port *port, const u8 *chars, size_t size);
void tty_buffer_flush(struct tty_struct *tty, struct tty_ldisc *ld);
void tty_buffer_lock_exclusive(struct tty_port *port);
void tty_buffer_unlock_exclusive(struct tty_port *port);
bool tty_buffer_cancel_work(struct tty_port *port);
void tty_buffer_flush_work(struct tty_port *port);
bool tty_buffer_restart_work(struct tty_port *port);
size_t tty_ldisc_receive_buf(struct tty_ldisc *ld, const u8 *p, const u8 *f, size_t count);
void tty_buffer_set_lock_subclass(struct tty_port *port);
__END_DECLS

static inline size_t tty_insert_flip_string_fixed_flag(struct tty_port *port, const u8 *chars,
							u8 flag, size_t size)
{
	return __tty_insert_flip_string_flags(port, chars, &flag, false, size);
}
static inline size_t tty_insert_flip_string_flags(struct tty_port *port, const u8 *chars,
						   const u8 *flags, size_t size)
{
	return __tty_insert_flip_string_flags(port, chars, flags, true, size);
}
static inline size_t tty_insert_flip_string(struct tty_port *port, const u8 *chars, size_t size)
{
	return tty_insert_flip_string_fixed_flag(port, chars, TTY_NORMAL, size);
}
static inline int tty_insert_flip_char(struct tty_port *port, u8 ch, u8 flag)
{
	return (int)__tty_insert_flip_string_flags(port, &ch, &flag, false, 1);
}
