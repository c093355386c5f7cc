// Fatal errors, the taint mask and warnings.
#pragma once
#include <orvex/types.h>
#include <orvex/config.h>

struct pt_regs;
struct atomic_notifier_head;

// Taint flags: bit numbers in tainted_mask.
constexpr unsigned int TAINT_PROPRIETARY_MODULE = 0; // reserved: never set
constexpr unsigned int TAINT_FORCED_MODULE = 1;
constexpr unsigned int TAINT_CPU_OUT_OF_SPEC = 2;
constexpr unsigned int TAINT_FORCED_RMMOD = 3;
constexpr unsigned int TAINT_MACHINE_CHECK = 4;
constexpr unsigned int TAINT_BAD_PAGE = 5;
constexpr unsigned int TAINT_USER = 6;
constexpr unsigned int TAINT_DIE = 7;
constexpr unsigned int TAINT_OVERRIDDEN_ACPI_TABLE = 8;
constexpr unsigned int TAINT_WARN = 9;
constexpr unsigned int TAINT_CRAP = 10;
constexpr unsigned int TAINT_FIRMWARE_WORKAROUND = 11;
constexpr unsigned int TAINT_OOT_MODULE = 12;
constexpr unsigned int TAINT_UNSIGNED_MODULE = 13;
constexpr unsigned int TAINT_SOFTLOCKUP = 14;
constexpr unsigned int TAINT_LIVEPATCH = 15;
constexpr unsigned int TAINT_AUX = 16;
constexpr unsigned int TAINT_RANDSTRUCT = 17;
constexpr unsigned int TAINT_TEST = 18;
constexpr unsigned int TAINT_FLAGS_COUNT = 19;
constexpr unsigned long TAINT_FLAGS_MAX = (1UL << TAINT_FLAGS_COUNT) - 1;

struct taint_flag {
	char c_true;  // letter when set
	char c_false; // letter when clear
	bool module;  // also tracked per module
	const char *desc;
};

enum lockdep_ok {
	LOCKDEP_STILL_OK = 0,
	LOCKDEP_NOW_UNRELIABLE = 1,
};

// The message of a warning that has one.
struct warn_args {
	const char *fmt;
	va_list args;
};

// panic_print bits.
constexpr unsigned long PANIC_PRINT_TASK_INFO = 0x00000001;
constexpr unsigned long PANIC_PRINT_MEM_INFO = 0x00000002;
constexpr unsigned long PANIC_PRINT_TIMER_INFO = 0x00000004;
constexpr unsigned long PANIC_PRINT_LOCK_INFO = 0x00000008;
constexpr unsigned long PANIC_PRINT_FTRACE_INFO = 0x00000010;
constexpr unsigned long PANIC_PRINT_ALL_PRINTK_MSG = 0x00000020;
constexpr unsigned long PANIC_PRINT_ALL_CPU_BT = 0x00000040;
constexpr unsigned long PANIC_PRINT_BLOCKED_TASKS = 0x00000080;

constexpr int PANIC_CPU_INVALID = -1;

struct cpumask;

__BEGIN_DECLS

[[noreturn]] void panic(const char *fmt, ...) __printf(1, 2) __cold;
void nmi_panic(struct pt_regs *regs, const char *msg);
[[noreturn]] void panic_smp_self_stop(void);
void crash_smp_send_stop(void);
[[noreturn]] void __stack_chk_fail(void);

void add_taint(unsigned int flag, enum lockdep_ok lockdep_ok);
int test_taint(unsigned int flag);
unsigned long get_taint(void);
const char *print_tainted(void);
const char *print_tainted_verbose(void);
extern const struct taint_flag taint_flags[TAINT_FLAGS_COUNT];

void __warn(const char *file, int line, void *caller, unsigned int taint, struct pt_regs *regs,
	    struct warn_args *args);
void __warn_printk(const char *fmt, ...) __printf(1, 2);
void check_panic_on_warn(const char *origin);

void oops_enter(void);
void oops_exit(void);
bool oops_may_print(void);
void print_oops_end_marker(void);
void bust_spinlocks(int yes);
int debug_locks_off(void);

extern int panic_cpu;
extern int panic_timeout;
extern int panic_on_oops;
extern int panic_on_warn;
extern unsigned int warn_limit;
extern int warn_count;
extern int pause_on_oops;
extern unsigned long panic_print;
extern bool crash_kexec_post_notifiers;
extern bool halt_on_panic;
extern int sysctl_oops_all_cpu_backtrace;
extern unsigned long panic_on_taint;
extern bool panic_on_taint_nousertaint;
extern int oops_in_progress;
extern int debug_locks;
extern int debug_locks_silent;
extern bool panic_triggering_all_cpu_backtrace;
extern long (*panic_blink)(int state);
extern unsigned long tainted_mask;
extern struct atomic_notifier_head panic_notifier_list;

// Backtraces of other processors through an NMI (the stack-dump code answers them).
void nmi_trigger_cpumask_backtrace(const struct cpumask *mask, int exclude_cpu,
				   void (*raise)(struct cpumask *mask));
bool nmi_cpu_backtrace(struct pt_regs *regs);
bool trigger_all_cpu_backtrace(void);

// The running processor's number, from its own per-CPU hot data (0 on the load-time image
// that every processor uses until the per-CPU areas exist). Unless preemption or interrupts
// are off the task may move on at once, so the answer is only a hint there.
static inline int raw_smp_processor_id(void)
{
	int cpu;
	// cpu_number of pcpu_hot (its offset is checked in asm/pcpu_hot.h).
	asm volatile("movl %%gs:pcpu_hot+16, %0" : "=r"(cpu));
	return cpu;
}
static inline int smp_processor_id(void) { return raw_smp_processor_id(); }

__END_DECLS
