// Kernel log interface: level prefixes, the printing calls and the log's settings.
#pragma once
#include <orvex/types.h>

#define KERN_SOH "\001"
#define KERN_SOH_ASCII '\001'
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT ""
#define KERN_CONT KERN_SOH "c"

constexpr int LOGLEVEL_SCHED = -2; // stored at the default level, console output deferred
constexpr int LOGLEVEL_DEFAULT = -1;
constexpr int LOGLEVEL_EMERG = 0;
constexpr int LOGLEVEL_ALERT = 1;
constexpr int LOGLEVEL_CRIT = 2;
constexpr int LOGLEVEL_ERR = 3;
constexpr int LOGLEVEL_WARNING = 4;
constexpr int LOGLEVEL_NOTICE = 5;
constexpr int LOGLEVEL_INFO = 6;
constexpr int LOGLEVEL_DEBUG = 7;

constexpr int CONSOLE_LOGLEVEL_SILENT = 0;
constexpr int CONSOLE_LOGLEVEL_MIN = 1;
constexpr int CONSOLE_LOGLEVEL_DEBUG = 10;
constexpr int CONSOLE_LOGLEVEL_MOTORMOUTH = 15;
constexpr int CONSOLE_LOGLEVEL_DEFAULT = 7;
constexpr int MESSAGE_LOGLEVEL_DEFAULT = 4;

// The device a message is about: subsystem and device name, empty when there is none.
struct dev_printk_info {
	char subsystem[16];
	char device[48];
};

__BEGIN_DECLS

int _printk(const char *fmt, ...) __printf(1, 2) __cold;
int _printk_deferred(const char *fmt, ...) __printf(1, 2) __cold;
int vprintk(const char *fmt, va_list args) __printf(1, 0);
int vprintk_default(const char *fmt, va_list args) __printf(1, 0);
int vprintk_deferred(const char *fmt, va_list args) __printf(1, 0);
int vprintk_emit(int facility, int level, const struct dev_printk_info *dev_info,
		 const char *fmt, va_list args) __printf(4, 0);
void early_printk(const char *fmt, ...) __printf(1, 2);

// Level of a message from its prefix: the character after KERN_SOH, or 0 when there is none.
static inline int printk_get_level(const char *buffer)
{
	if (buffer[0] == KERN_SOH_ASCII && buffer[1]) {
		switch (buffer[1]) {
		case '0' ... '7':
		case 'c':
			return buffer[1];
		}
	}
	return 0;
}

static inline const char *printk_skip_level(const char *buffer)
{
	if (printk_get_level(buffer))
		return buffer + 2;
	return buffer;
}

// Console log level, default message level, minimum and default console log levels.
extern int console_printk[4];
extern int suppress_printk;
extern int printk_delay_msec;
extern bool ignore_loglevel;

// Rate limits for messages: non-zero when the caller may print.
int __printk_ratelimit(const char *func);
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);

void console_verbose(void);
char *log_buf_addr_get(void);
u32 log_buf_len_get(void);
void setup_log_buf(int early);

void wake_up_klogd(void);
void defer_console_output(void);
void printk_trigger_flush(void);

// Sections in which this processor's messages are stored and their console output deferred
// (callers keep interrupts or preemption off around them).
void __printk_safe_enter(void);
void __printk_safe_exit(void);
void __printk_deferred_enter(void);
void __printk_deferred_exit(void);

// The printk CPU sync lock: serialises multi-line dumps across processors; it nests on the
// owning processor.
int __printk_cpu_sync_try_get(void);
void __printk_cpu_sync_wait(void);
void __printk_cpu_sync_put(void);
bool is_printk_cpu_sync_owner(void);

bool this_cpu_in_panic(void);
bool other_cpu_in_panic(void);

__END_DECLS

#define console_loglevel (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])

#define printk(fmt, ...) _printk(fmt, ##__VA_ARGS__)
#define printk_deferred(fmt, ...) _printk_deferred(fmt, ##__VA_ARGS__)
#define printk_ratelimit() __printk_ratelimit(__func__)

#define printk_deferred_enter() __printk_deferred_enter()
#define printk_deferred_exit() __printk_deferred_exit()

#define printk_cpu_sync_get_irqsave(flags)            \
	for (;;) {                                     \
		local_irq_save(flags);                 \
		if (__printk_cpu_sync_try_get())       \
			break;                         \
		local_irq_restore(flags);              \
		__printk_cpu_sync_wait();              \
	}
#define printk_cpu_sync_put_irqrestore(flags) \
	do {                                  \
		__printk_cpu_sync_put();      \
		local_irq_restore(flags);     \
	} while (0)

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
// Debug messages are present but off until dynamic debug can switch them on.
#define pr_debug(fmt, ...)                                                    \
	({                                                                     \
		if (0)                                                         \
			printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__);         \
		0;                                                             \
	})
#define no_printk(fmt, ...) pr_debug(fmt, ##__VA_ARGS__)

// Messages printed once per call site.
#define printk_once(fmt, ...)                                   \
	({                                                       \
		static bool __print_once;                        \
		bool __ret_print_once = !__print_once;           \
		if (!__print_once) {                             \
			__print_once = true;                     \
			printk(fmt, ##__VA_ARGS__);              \
		}                                                \
		__ret_print_once;                                \
	})
#define pr_warn_once(fmt, ...) printk_once(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err_once(fmt, ...) printk_once(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_once(fmt, ...) printk_once(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
