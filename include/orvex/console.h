// Consoles: the devices that print the kernel log, their registration and the console lock.
#pragma once
#include <orvex/types.h>

struct tty_driver;
struct task_struct;
struct console;
struct printk_buffers;

enum cons_flags {
	CON_PRINTBUFFER = 1 << 0, // start at the oldest unread record: replay the log
	CON_CONSDEV = 1 << 1,     // the preferred console (the list head only)
	CON_ENABLED = 1 << 2,
	CON_BOOT = 1 << 3,        // a boot console, retired when a real one arrives
	CON_ANYTIME = 1 << 4,     // may print on a processor that is not online yet
	CON_BRL = 1 << 5,         // braille: registered but never printed to
	CON_EXTENDED = 1 << 6,    // prints the extended record format
	CON_SUSPENDED = 1 << 7,
	CON_NBCON = 1 << 8,       // a non-blocking console
};

// Ownership priorities of a non-blocking console.
enum nbcon_prio {
	NBCON_PRIO_NONE = 0,
	NBCON_PRIO_NORMAL,
	NBCON_PRIO_EMERGENCY,
	NBCON_PRIO_PANIC,
	NBCON_PRIO_MAX,
};

// One attempt to own a non-blocking console.
struct nbcon_context {
	struct console *console;
	unsigned int spinwait_max_us;
	enum nbcon_prio prio;
	unsigned int allow_unsafe_takeover : 1;
	unsigned int backlog : 1;
	struct printk_buffers *pbufs;
	u64 seq;
};

// What a non-blocking console's driver gets to print.
struct nbcon_write_context {
	struct nbcon_context ctxt;
	char *outbuf;
	unsigned int len;
	bool unsafe_takeover;
};

// Link in the console list; walkers follow it under the console SRCU domain.
struct console_link {
	struct console *next;
};

struct console {
	char name[16];
	void (*write)(struct console *co, const char *s, unsigned int count);
	int (*read)(struct console *co, char *s, unsigned int count);
	struct tty_driver *(*device)(struct console *co, int *index);
	void (*unblank)(void);
	int (*setup)(struct console *co, char *options);
	int (*exit)(struct console *co);
	// 0 when the driver accepts the command-line choice name, idx, options.
	int (*match)(struct console *co, char *name, int idx, char *options);
	short flags;
	short index; // -1 until chosen
	int cflag;
	unsigned int ispeed;
	unsigned int ospeed;
	u64 seq;               // next record for a legacy console
	unsigned long dropped; // records lost and not yet reported
	void *data;
	struct console_link node;

	// Non-blocking consoles.
	void (*write_atomic)(struct console *con, struct nbcon_write_context *wctxt);
	void (*write_thread)(struct console *con, struct nbcon_write_context *wctxt);
	void (*device_lock)(struct console *con, unsigned long *flags);
	void (*device_unlock)(struct console *con, unsigned long flags);
	u32 nbcon_state;
	long nbcon_seq;
	struct nbcon_context nbcon_device_ctxt;
	long nbcon_prev_seq;
	struct printk_buffers *pbufs;
	struct task_struct *kthread;
};

enum con_flush_mode {
	CONSOLE_FLUSH_PENDING = 0,
	CONSOLE_REPLAY_ALL = 1,
};

__BEGIN_DECLS

extern struct console *console_list;
extern bool console_suspend_enabled;
extern int keep_bootcon;

void register_console(struct console *newcon);
int unregister_console(struct console *console);
int unregister_console_locked(struct console *console);
int add_preferred_console(const char *name, short idx, char *options);
int match_devname_and_update_preferred_console(const char *devname, const char *name,
					       const short idx);
void console_force_preferred_locked(struct console *con);
struct tty_driver *console_device(int *index);
void console_init(void);

void console_list_lock(void);
void console_list_unlock(void);
int console_srcu_read_lock(void);
void console_srcu_read_unlock(int cookie);

// The console lock.
void console_lock(void);
int console_trylock(void);
void console_unlock(void);
int is_console_locked(void);
void console_conditional_schedule(void);

void console_unblank(void);
void console_flush_on_panic(enum con_flush_mode mode);
void printk_legacy_allow_panic_sync(void);
void console_try_replay_all(void);
void suspend_console(void);
void resume_console(void);
void console_stop(struct console *console);
void console_start(struct console *console);
bool pr_flush(int timeout_ms, bool reset_on_progress);

__END_DECLS

// Flags of a console in the list, read once per use by walkers and stored whole by writers
// (which hold the console list lock).
static inline short console_srcu_read_flags(const struct console *con)
{
	return __atomic_load_n(&con->flags, __ATOMIC_RELAXED);
}
static inline void console_srcu_write_flags(struct console *con, short flags)
{
	__atomic_store_n(&con->flags, flags, __ATOMIC_RELAXED);
}

static inline struct console *console_next(const struct console *con)
{
	return __atomic_load_n(&con->node.next, __ATOMIC_ACQUIRE);
}

static inline struct console *console_first(void)
{
	return __atomic_load_n(&console_list, __ATOMIC_ACQUIRE);
}

// Walks under console_srcu_read_lock or the console list lock.
#define for_each_console_srcu(con) for (con = console_first(); con; con = console_next(con))
#define for_each_console(con) for_each_console_srcu(con)
