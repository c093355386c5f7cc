// The lasting per-line object a tty attaches to: its flip buffer (the received-input
// queue) and the client that the queue's worker feeds, the open count, the carrier wait,
// close timing and an output FIFO, with the open/close/hangup protocol drivers share.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>
#include <orvex/atomic.h>
#include <orvex/bitops.h>
#include <orvex/kfifo.h>
#include <orvex/kref.h>
#include <orvex/llist.h>
#include <orvex/mutex.h>
#include <orvex/spinlock.h>
#include <orvex/wait.h>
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

// Hardware operations a driver gives its ports; any may be empty.
struct tty_port_operations {
	bool (*carrier_raised)(struct tty_port *port); // empty: the carrier is always there
	void (*dtr_rts)(struct tty_port *port, bool active);
	void (*shutdown)(struct tty_port *port);
	int (*activate)(struct tty_port *port, struct tty_struct *tty);
	void (*destruct)(struct tty_port *port); // empty: the port is freed with kfree
};

// Internal port state bits (tty_port.iflags).
enum {
	TPORT_INITIALIZED = 0,
	TPORT_SUSPENDED = 1,
	TPORT_ACTIVE = 2,
	TPORT_CTS_FLOW = 3,
	TPORT_CHECK_CD = 4,
	TPORT_KOPENED = 5,
};

// User-visible serial flags (tty_port.flags) the helpers look at.
constexpr unsigned long ASYNC_HUP_NOTIFY = 1UL << 0;
// closing_wait: do not wait for output to drain at close.
constexpr unsigned short ASYNC_CLOSING_WAIT_NONE = 65535;
constexpr unsigned short ASYNC_CLOSING_WAIT_INF = 0;

struct tty_port {
	struct tty_bufhead buf;
	struct tty_struct *tty;  // attached at open, with a reference (guarded by lock)
	struct tty_struct *itty; // the tty while it exists, without a reference
	const struct tty_port_operations *ops;
	const struct tty_port_client_operations *client_ops;
	spinlock_t lock; // count, blocked_open and tty; taken with interrupts saved
	int blocked_open;
	int count;
	wait_queue_head_t open_wait;
	wait_queue_head_t delta_msr_wait;
	unsigned long flags;
	unsigned long iflags;
	unsigned char console : 1;
	struct mutex mutex;     // activate and shutdown
	struct mutex buf_mutex; // the output FIFO's allocation
	u8 *xmit_buf;
	struct __kfifo xmit_fifo;
	unsigned int close_delay;  // ticks
	unsigned int closing_wait; // ticks; ASYNC_CLOSING_WAIT_NONE: no wait
	int drain_delay;           // extra drain time in character times
	struct kref kref;
	void *client_data;
};

constexpr unsigned int TTY_PORT_CLOSE_DELAY = 125;   // half a second
constexpr unsigned int TTY_PORT_CLOSING_WAIT = 7500; // 30 seconds

__BEGIN_DECLS
extern const struct tty_port_client_operations tty_port_default_client_ops;

struct device;
struct file;
struct attribute_group;

// The port helpers (drivers/tty/tty_port.cpp).
void tty_port_init(struct tty_port *port);
void tty_port_destroy(struct tty_port *port);
// Drops a reference; the last one runs the destructor. NULL is allowed.
void tty_port_put(struct tty_port *port);
void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned int index);
struct device *tty_port_register_device(struct tty_port *port, struct tty_driver *driver,
					unsigned int index, struct device *device);
struct device *tty_port_register_device_attr(struct tty_port *port, struct tty_driver *driver,
					     unsigned int index, struct device *device,
					     void *drvdata, const struct attribute_group **attr_grp);
struct device *tty_port_register_device_serdev(struct tty_port *port, struct tty_driver *driver,
					       unsigned int index, struct device *host,
					       struct device *parent);
struct device *tty_port_register_device_attr_serdev(struct tty_port *port,
						    struct tty_driver *driver, unsigned int index,
						    struct device *host, struct device *parent,
						    void *drvdata,
						    const struct attribute_group **attr_grp);
void tty_port_unregister_device(struct tty_port *port, struct tty_driver *driver, unsigned int index);
// 0 or -ENOMEM.
int tty_port_alloc_xmit_buf(struct tty_port *port);
void tty_port_free_xmit_buf(struct tty_port *port);
// The attached tty with a reference, or NULL.
struct tty_struct *tty_port_tty_get(struct tty_port *port);
void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty);
int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty);
// 0 or the error of activation or of the carrier wait.
int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp);
int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp);
void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp);
// 1 when this was the last port-level close.
int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp);
void tty_port_close_end(struct tty_port *port, struct tty_struct *tty);
void tty_port_hangup(struct tty_port *port);
void __tty_port_tty_hangup(struct tty_port *port, bool check_clocal, bool async);
void tty_port_tty_wakeup(struct tty_port *port);
bool tty_port_carrier_raised(struct tty_port *port);
void tty_port_raise_dtr_rts(struct tty_port *port);
void tty_port_lower_dtr_rts(struct tty_port *port);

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

// Carrier loss: hang up the attached tty unless CLOCAL is set.
static inline void tty_port_tty_hangup(struct tty_port *port, bool check_clocal)
{
	__tty_port_tty_hangup(port, check_clocal, true);
}
static inline void tty_port_tty_vhangup(struct tty_port *port)
{
	__tty_port_tty_hangup(port, false, false);
}

static inline bool tty_port_test_iflag(const struct tty_port *port, int bit)
{
	return (READ_ONCE(port->iflags) >> bit) & 1;
}
static inline bool tty_port_initialized(const struct tty_port *port)
{
	return tty_port_test_iflag(port, TPORT_INITIALIZED);
}
static inline bool tty_port_active(const struct tty_port *port)
{
	return tty_port_test_iflag(port, TPORT_ACTIVE);
}
static inline bool tty_port_suspended(const struct tty_port *port)
{
	return tty_port_test_iflag(port, TPORT_SUSPENDED);
}
static inline bool tty_port_cts_enabled(const struct tty_port *port)
{
	return tty_port_test_iflag(port, TPORT_CTS_FLOW);
}
static inline bool tty_port_check_carrier(const struct tty_port *port)
{
	return tty_port_test_iflag(port, TPORT_CHECK_CD);
}
static inline bool tty_port_kopened(const struct tty_port *port)
{
	return tty_port_test_iflag(port, TPORT_KOPENED);
}
static inline void tty_port_set_kopened(struct tty_port *port, bool on)
{
	if (on)
		set_bit(TPORT_KOPENED, &port->iflags);
	else
		clear_bit(TPORT_KOPENED, &port->iflags);
}
static inline int tty_port_users(const struct tty_port *port)
{
	return port->count + port->blocked_open;
}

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
