// Terminals: the driver record and its operations, the tty of an open line, its settings
// and the calls the core offers to drivers, disciplines and the rest of the kernel.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>
#include <orvex/kref.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/rwsem.h>
#include <orvex/spinlock.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>
#include <orvex/kobj_map.h>
#include <orvex/tty_ldisc.h>
#include <orvex/tty_port.h>
#include <uapi/termbits.h>

struct cdev;
struct device;
struct file;
struct inode;
struct module;
struct pid;
struct seq_file;
struct fasync_struct;
struct attribute_group;
struct serial_icounter_struct;
struct serial_struct;
struct task_struct;
struct signal_struct;
struct kiocb;
struct iov_iter;
struct poll_table_struct;
struct file_operations;
typedef unsigned int __poll_t;

// The kernel's copy of a line's settings (the termios2 layout).
struct ktermios {
	tcflag_t c_iflag;
	tcflag_t c_oflag;
	tcflag_t c_cflag;
	tcflag_t c_lflag;
	cc_t c_line;
	cc_t c_cc[NCCS];
	speed_t c_ispeed;
	speed_t c_ospeed;
};
static_assert(sizeof(struct ktermios) == 44 && sizeof(struct termios2) == 44);
static_assert(sizeof(struct termios) == 36 && sizeof(struct termio) == 18);
static_assert(__builtin_offsetof(struct ktermios, c_ispeed) == 36);

// Driver flags.
constexpr unsigned long TTYDRV_INSTALLED = 0x01;
constexpr unsigned long TTYDRV_RESET_TERMIOS = 0x02;
constexpr unsigned long TTYDRV_REAL_RAW = 0x04;
constexpr unsigned long TTYDRV_DYNAMIC_DEV = 0x08;
constexpr unsigned long TTYDRV_DEVPTS_MEM = 0x10;
constexpr unsigned long TTYDRV_HARDWARE_BREAK = 0x20;
constexpr unsigned long TTYDRV_DYNAMIC_ALLOC = 0x40;
constexpr unsigned long TTYDRV_UNNUMBERED_NODE = 0x80;

// Driver kinds.
constexpr short TTYDRV_TYPE_SYSTEM = 1;
constexpr short TTYDRV_TYPE_CONSOLE = 2;
constexpr short TTYDRV_TYPE_SERIAL = 3;
constexpr short TTYDRV_TYPE_PTY = 4;
constexpr short SYSTEM_SUBTYPE_TTY = 1;
constexpr short SYSTEM_SUBTYPE_CONSOLE = 2;
constexpr short SYSTEM_SUBTYPE_SYSCONS = 3;
constexpr short SYSTEM_SUBTYPE_SYSPTMX = 4;
constexpr short SERIAL_SUBTYPE_NORMAL = 1;
constexpr short PTY_SUBTYPE_MASTER = 1;
constexpr short PTY_SUBTYPE_SLAVE = 2;

// tty flag bits (tty_struct.flags).
enum {
	TTYF_THROTTLED = 0,
	TTYF_IO_ERROR = 1,
	TTYF_OTHER_CLOSED = 2,
	TTYF_EXCLUSIVE = 3,
	TTYF_DO_WRITE_WAKEUP = 5,
	TTYF_LDISC_OPEN = 11,
	TTYF_PTY_LOCK = 16,
	TTYF_NO_WRITE_SPLIT = 17,
	TTYF_HUPPED = 18,
	TTYF_HUPPING = 19,
	TTYF_LDISC_CHANGING = 20,
	TTYF_LDISC_HALTED = 22,
};

// Flow-change requests of the receive path.
constexpr int TTY_THROTTLE_SAFE = 1;
constexpr int TTY_UNTHROTTLE_SAFE = 2;

constexpr unsigned int TTY_NAME_LEN = 64;
// Chunk of the write path and room reported for drivers without write_room.
constexpr unsigned int TTY_WRITE_CHUNK = 2048;
constexpr unsigned int TTY_WRITE_CHUNK_NOSPLIT = 65536;

struct tty_struct;
struct tty_driver;

struct tty_operations {
	struct tty_struct *(*lookup)(struct tty_driver *driver, struct file *file, int idx);
	int (*install)(struct tty_driver *driver, struct tty_struct *tty);
	void (*remove)(struct tty_driver *driver, struct tty_struct *tty);
	int (*open)(struct tty_struct *tty, struct file *filp);
	void (*close)(struct tty_struct *tty, struct file *filp);
	void (*shutdown)(struct tty_struct *tty);
	void (*cleanup)(struct tty_struct *tty);
	ssize_t (*write)(struct tty_struct *tty, const u8 *buf, size_t count);
	int (*put_char)(struct tty_struct *tty, u8 ch);
	void (*flush_chars)(struct tty_struct *tty);
	unsigned int (*write_room)(struct tty_struct *tty);
	unsigned int (*chars_in_buffer)(struct tty_struct *tty);
	int (*ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
	void (*set_termios)(struct tty_struct *tty, const struct ktermios *old);
	void (*throttle)(struct tty_struct *tty);
	void (*unthrottle)(struct tty_struct *tty);
	void (*stop)(struct tty_struct *tty);
	void (*start)(struct tty_struct *tty);
	void (*hangup)(struct tty_struct *tty);
	int (*break_ctl)(struct tty_struct *tty, int state);
	void (*flush_buffer)(struct tty_struct *tty);
	int (*ldisc_ok)(struct tty_struct *tty, int ldisc);
	void (*set_ldisc)(struct tty_struct *tty);
	void (*wait_until_sent)(struct tty_struct *tty, int timeout);
	void (*send_xchar)(struct tty_struct *tty, u8 ch);
	int (*tiocmget)(struct tty_struct *tty);
	int (*tiocmset)(struct tty_struct *tty, unsigned int set, unsigned int clear);
	int (*resize)(struct tty_struct *tty, struct winsize *ws);
	int (*get_icount)(struct tty_struct *tty, struct serial_icounter_struct *icount);
	int (*get_serial)(struct tty_struct *tty, struct serial_struct *p);
	int (*set_serial)(struct tty_struct *tty, struct serial_struct *p);
	void (*show_fdinfo)(struct tty_struct *tty, struct seq_file *m);
	int (*proc_show)(struct seq_file *m, void *driver);
};

struct tty_driver {
	struct kref kref;
	struct cdev **cdevs;
	struct module *owner;
	const char *driver_name;
	const char *name;
	int name_base;
	int major;
	int minor_start;
	unsigned int num;
	short type;
	short subtype;
	struct ktermios init_termios;
	unsigned long flags;
	void *proc_entry;
	struct tty_driver *other;
	struct tty_struct **ttys;
	struct tty_port **ports;
	struct ktermios **termios;
	void *driver_state;
	const struct tty_operations *ops;
	struct list_head tty_drivers;
};

struct tty_flow {
	spinlock_t lock;
	bool stopped;
	bool tco_stopped;
};

struct tty_ctrl {
	spinlock_t lock;
	struct pid *pgrp;
	struct pid *session;
	u8 pktstatus;
	bool packet;
};

struct tty_struct {
	struct kref kref;
	int index;
	struct device *dev;
	struct tty_driver *driver;
	const struct tty_operations *ops;
	struct tty_port *port;
	struct tty_ldisc *ldisc;
	struct ld_semaphore ldisc_sem;
	struct mutex atomic_write_lock;
	struct mutex legacy_mutex;
	struct mutex throttle_mutex;
	struct rw_semaphore termios_rwsem;
	struct mutex winsize_mutex;
	struct ktermios termios;
	struct ktermios termios_locked;
	char name[TTY_NAME_LEN];
	unsigned long flags;
	int count;
	unsigned int receive_room;
	struct winsize winsize;
	struct tty_flow flow;
	struct tty_ctrl ctrl;
	bool hw_stopped;
	bool closing;
	int flow_change;
	struct tty_struct *link;
	struct fasync_struct *fasync;
	wait_queue_head_t write_wait;
	wait_queue_head_t read_wait;
	struct work_struct hangup_work;
	void *disc_data;
	void *driver_data;
	spinlock_t files_lock;
	struct list_head tty_files;
	unsigned int write_cnt;
	u8 *write_buf;
	struct work_struct SAK_work;
};

// One per open file of a tty, in the file's private data.
struct tty_file_private {
	struct tty_struct *tty;
	struct file *file;
	struct list_head list;
};

__BEGIN_DECLS
extern const struct ktermios tty_std_termios;
extern struct mutex tty_mutex;
extern struct list_head tty_drivers;
extern const struct file_operations tty_fops;
extern const struct file_operations console_fops;
extern const struct file_operations hung_up_tty_fops;
extern bool tty_legacy_tiocsti;
extern int tty_ldisc_autoload;

// Drivers and their lines (drivers/tty/tty_io.cpp).
struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner,
				      unsigned long flags);
int tty_register_driver(struct tty_driver *driver);
void tty_unregister_driver(struct tty_driver *driver);
void tty_driver_kref_put(struct tty_driver *driver);
struct device *tty_register_device(struct tty_driver *driver, unsigned int index,
				   struct device *parent);
struct device *tty_register_device_attr(struct tty_driver *driver, unsigned int index,
					struct device *parent, void *drvdata,
					const struct attribute_group **attr_grp);
void tty_unregister_device(struct tty_driver *driver, unsigned int index);
int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty);
void tty_init_termios(struct tty_struct *tty);
void tty_save_termios(struct tty_struct *tty);
struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx);
int tty_reopen(struct tty_struct *tty);
void tty_release_struct(struct tty_struct *tty, int idx);
void tty_kref_put(struct tty_struct *tty);
struct tty_struct *tty_kopen_exclusive(dev_t device);
struct tty_struct *tty_kopen_shared(dev_t device);
void tty_kclose(struct tty_struct *tty);
struct tty_driver *tty_lookup_driver(dev_t device, struct file *filp, int *index);
int tty_dev_name_to_number(const char *name, dev_t *number);
dev_t tty_devnum(struct tty_struct *tty);
const char *tty_name(const struct tty_struct *tty);
const char *tty_driver_name(const struct tty_struct *tty);
int tty_alloc_file(struct file *file);
void tty_add_file(struct tty_struct *tty, struct file *file);
void tty_free_file(struct file *file);
void tty_default_fops(struct file_operations *fops);
void console_sysfs_notify(void);
void tty_update_time(struct tty_struct *tty, bool mtime);
// Warns when count differs from the open files; 1 on a mismatch.
int check_tty_count(struct tty_struct *tty, const char *routine);
int tty_init(void);
// The driver's /proc/tty/driver file (the /proc layer).
void proc_tty_register_driver(struct tty_driver *driver);
void proc_tty_unregister_driver(struct tty_driver *driver);

// File operations and driver helpers (drivers/tty/tty_io.cpp).
int tty_open(struct inode *inode, struct file *filp);
ssize_t tty_read(struct kiocb *iocb, struct iov_iter *to);
ssize_t tty_write(struct kiocb *iocb, struct iov_iter *from);
ssize_t redirected_tty_write(struct kiocb *iocb, struct iov_iter *from);
__poll_t tty_poll(struct file *filp, struct poll_table_struct *wait);
long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
long tty_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int tty_release(struct inode *inode, struct file *filp);
int tty_fasync(int fd, struct file *filp, int on);
void tty_show_fdinfo(struct seq_file *m, struct file *file);
bool tty_hung_up_p(struct file *filp);
void tty_hangup(struct tty_struct *tty);
void tty_vhangup(struct tty_struct *tty);
void tty_vhangup_self(void);
void tty_vhangup_session(struct tty_struct *tty);
void do_SAK(struct tty_struct *tty);
void __do_SAK(struct tty_struct *tty);
void stop_tty(struct tty_struct *tty);
void start_tty(struct tty_struct *tty);
void __stop_tty(struct tty_struct *tty);
void __start_tty(struct tty_struct *tty);
void tty_wakeup(struct tty_struct *tty);
int tty_put_char(struct tty_struct *tty, u8 ch);
int tty_send_xchar(struct tty_struct *tty, u8 ch);
int tty_do_resize(struct tty_struct *tty, struct winsize *ws);
int tty_write_lock(struct tty_struct *tty, bool ndelay);
void tty_write_unlock(struct tty_struct *tty);
int tty_get_icount(struct tty_struct *tty, struct serial_icounter_struct *icount);
int tty_get_tiocm(struct tty_struct *tty);
struct tty_struct *file_tty(struct file *file);

// Settings (drivers/tty/tty_ioctl.cpp).
int tty_mode_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
int n_tty_ioctl_helper(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
int tty_set_termios(struct tty_struct *tty, struct ktermios *new_termios);
int tty_perform_flush(struct tty_struct *tty, unsigned long arg);
void tty_wait_until_sent(struct tty_struct *tty, long timeout);
unsigned int tty_chars_in_buffer(struct tty_struct *tty);
unsigned int tty_write_room(struct tty_struct *tty);
void tty_driver_flush_buffer(struct tty_struct *tty);
bool tty_throttle_safe(struct tty_struct *tty);
bool tty_unthrottle_safe(struct tty_struct *tty);
void tty_unthrottle(struct tty_struct *tty);
void tty_termios_copy_hw(struct ktermios *new_termios, const struct ktermios *old);
bool tty_termios_hw_change(const struct ktermios *a, const struct ktermios *b);
unsigned char tty_get_char_size(unsigned int cflag);
unsigned char tty_get_frame_size(unsigned int cflag);
speed_t tty_termios_baud_rate(const struct ktermios *termios);
speed_t tty_termios_input_baud_rate(const struct ktermios *termios);
void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud);
void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud);

// Controlling terminal and job control (drivers/tty/tty_jobctrl.cpp).
int tty_check_change(struct tty_struct *tty);
int __tty_check_change(struct tty_struct *tty, int sig);
void tty_open_proc_set_tty(struct file *filp, struct tty_struct *tty);
struct pid *tty_get_pgrp(struct tty_struct *tty);
struct tty_struct *get_current_tty(void);
void proc_clear_tty(struct task_struct *p);
void session_clear_tty(struct pid *session);
void no_tty(void);
void disassociate_ctty(int on_exit);
int tty_signal_session_leader(struct tty_struct *tty, int exit_session);
long tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty, struct file *file,
		       unsigned int cmd, unsigned long arg);

// Audit, N_NULL and the tty lock (drivers/tty/tty_audit.cpp, n_null.cpp, tty_mutex.cpp).
void tty_audit_add_data(const struct tty_struct *tty, const void *data, size_t size);
int tty_audit_push(void);
void tty_audit_tiocsti(const struct tty_struct *tty, u8 ch);
void tty_audit_fork(struct signal_struct *sig);
void tty_audit_exit(void);
void tty_lock(struct tty_struct *tty) __no_lock_analysis;
int tty_lock_interruptible(struct tty_struct *tty) __no_lock_analysis;
void tty_unlock(struct tty_struct *tty) __no_lock_analysis;
void tty_lock_slave(struct tty_struct *tty) __no_lock_analysis;
void tty_unlock_slave(struct tty_struct *tty) __no_lock_analysis;
void tty_set_lock_subclass(struct tty_struct *tty);
__END_DECLS

static inline struct tty_driver *tty_alloc_driver(unsigned int lines, unsigned long flags)
{
	return __tty_alloc_driver(lines, nullptr, flags);
}
static inline struct tty_struct *tty_kref_get(struct tty_struct *tty)
{
	if (tty)
		kref_get(&tty->kref);
	return tty;
}
static inline struct tty_driver *tty_driver_kref_get(struct tty_driver *d)
{
	kref_get(&d->kref);
	return d;
}
static inline bool tty_io_error(struct tty_struct *tty)
{
	return __builtin_expect(!!(tty->flags & (1UL << TTYF_IO_ERROR)), 0);
}
static inline unsigned int tty_cflag(const struct tty_struct *t, unsigned int f)
{
	return t->termios.c_cflag & f;
}
