// Shared inside the kernel log: the ring in use, formatting buffers, console state and the
// services of other subsystems that the log needs before those subsystems exist.
#pragma once
#include "kernel/printk/printk_ringbuffer.h"
#include <orvex/bug.h>
#include <orvex/console.h>
#include <orvex/panic.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>

struct mutex;
struct task_struct;

// Temporary until the processor numbering has its header: the processor number comes from
// the temporary in orvex/panic.h.
__BEGIN_DECLS
struct task_struct *get_current(void);
// Registers the log's "kernel" sysctls (printk_sysctl.cpp).
void printk_sysctl_init(void);
// Temporary stand-ins for the terminal layer, processor hot-plug and the scheduler (in
// printk_stubs.cpp).
extern bool cpuhp_tasks_frozen;
void console_sysfs_notify(void);
int __cond_resched(void);
// Temporary until the delay routines' header exists.
void __udelay(unsigned long usecs);
__END_DECLS

static inline unsigned int printk_cpu_id(void)
{
	return (unsigned int)raw_smp_processor_id();
}
static inline bool printk_in_nmi(void)
{
	return in_nmi();
}
// Serving a hard interrupt, an NMI or a softirq (a task with softirqs disabled is not).
static inline bool printk_in_interrupt(void)
{
	return !in_task();
}
// Every processor that runs is online until processor hot-plug exists.
static inline bool printk_cpu_online(void)
{
	return true;
}

// Longest record prefix: "<%u>" and "[%5lu.%06lu] ".
constexpr unsigned int PRINTK_PREFIX_MAX = 32;
constexpr unsigned int CONSOLE_LOG_MAX = 1024;
constexpr unsigned int PRINTK_MESSAGE_MAX = 2048;

// Formatting buffers of one printer.
struct printk_buffers {
	char outbuf[PRINTK_MESSAGE_MAX];
	char scratchbuf[CONSOLE_LOG_MAX];
};
static_assert(sizeof(struct printk_buffers) == 3072);

// One record formatted for output.
struct printk_message {
	struct printk_buffers *pbufs;
	unsigned int outbuf_len; // 0 for a record suppressed by its level
	u64 seq;
	unsigned long dropped; // records lost before it
};

// How pending records reach the consoles from the current context.
struct console_flush_type {
	bool nbcon_atomic;
	bool nbcon_offload;
	bool legacy_direct;
	bool legacy_offload;
};

// console_msg_format: the syslog prefix on console lines.
constexpr int MSG_FORMAT_DEFAULT = 0;
constexpr int MSG_FORMAT_SYSLOG = 1 << 0;

// One "console=" choice (or platform default).
struct console_cmdline {
	char name[16];
	int index;
	char devname[32];
	bool user_specified;
	char *options;
};
constexpr int MAX_CMDLINECONSOLES = 8;

__BEGIN_DECLS

// The ring in use and its text array.
extern struct printk_ringbuffer *prb;
extern struct printk_ringbuffer printk_rb_static;
extern char *log_buf;
extern u32 log_buf_len;
extern bool printk_time;
extern int console_msg_format;
extern struct mutex syslog_lock;
extern u64 syslog_seq __guarded_by(syslog_lock);

extern bool have_legacy_console;
extern bool have_nbcon_console;
extern bool have_boot_console;
extern bool printk_kthreads_running;
extern bool legacy_allow_panic_sync;

extern struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
extern int preferred_console;
extern int console_set_on_cmdline;

extern int console_locked;
extern int console_may_schedule;
extern struct printk_buffers printk_shared_pbufs;

int vprintk_store(int facility, int level, const struct dev_printk_info *dev_info,
		  const char *fmt, va_list args) __printf(4, 0);
u16 printk_parse_prefix(const char *text, int *level, enum printk_info_flags *flags);
u16 printk_sprint(char *text, u16 size, int facility, enum printk_info_flags *flags,
		  const char *fmt, va_list args) __printf(5, 0);
size_t info_print_prefix(const struct printk_info *info, bool syslog, bool time, char *buf);
size_t record_print_text(struct printk_record *r, bool syslog, bool time);
bool printk_get_next_message(struct printk_message *pmsg, u64 seq, bool is_extended,
			     bool may_suppress);
void printk_get_console_flush_type(struct console_flush_type *ft);
bool is_printk_legacy_deferred(void);
bool printk_percpu_data_ready(void);
bool panic_in_progress(void);
u32 printk_caller_id(void);
void log_buf_len_update(u64 size);
unsigned int log_buf_cpu_extra(unsigned int possible_cpus);

int __add_preferred_console(const char *name, const short idx, const char *devname,
			    char *options, char *brl_options, bool user_specified);
int console_setup(char *str);
int try_enable_preferred_console(struct console *newcon, bool user_specified);

bool console_is_usable(struct console *con, short flags, bool use_atomic);
bool console_flush_all(bool do_cond_resched, u64 *next_seq, bool *handover);
void console_prepend_message(struct printk_message *pmsg, const char *fmt, ...) __printf(2, 3);
void console_prepend_dropped(struct printk_message *pmsg, unsigned long dropped);
void console_prepend_replay(struct printk_message *pmsg);
void console_lock_spinning_enable(void);
int console_lock_spinning_disable_and_check(int cookie);
int console_trylock_spinning(void);
bool __pr_flush(struct console *con, int timeout_ms, bool reset_on_progress);
void printk_kthreads_check_locked(void);
void __console_rewind_all(void);
int console_cpu_notify(unsigned int cpu);
void printk_kthreads_shutdown(void);

// The parts of the non-blocking console machinery that the legacy path calls.
enum nbcon_prio nbcon_get_default_prio(void);
unsigned int *nbcon_get_cpu_emergency_nesting(void);
void nbcon_cpu_emergency_enter(void);
void nbcon_cpu_emergency_exit(void);
void nbcon_atomic_flush_unsafe(void);
u64 nbcon_seq_read(struct console *con);
void nbcon_seq_force(struct console *con, u64 seq);
bool nbcon_alloc(struct console *con);
void nbcon_free(struct console *con);
void nbcon_atomic_flush_pending(void);
void nbcon_kthreads_wake(void);
void nbcon_kthread_wake(struct console *con);
bool nbcon_kthread_create(struct console *con);
void nbcon_kthread_stop(struct console *con);
bool nbcon_legacy_emit_next_record(struct console *con, bool *handover, int cookie,
				   bool use_atomic);

__END_DECLS

// Sections whose messages are stored and their console output deferred, with interrupts off.
#define printk_safe_enter_irqsave(flags)  \
	do {                              \
		local_irq_save(flags);    \
		__printk_safe_enter();    \
	} while (0)
#define printk_safe_exit_irqrestore(flags) \
	do {                               \
		__printk_safe_exit();      \
		local_irq_restore(flags);  \
	} while (0)
