// The last-resort paths and their bookkeeping: panic, the taint mask, warnings, the oops
// hooks and the switches that tell the consoles and lock debugging that the kernel is
// dying.
#include <orvex/kmsg_dump.h>
#include <orvex/panic.h>
#include <orvex/console.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kobject.h>
#include <orvex/kstrtox.h>
#include <orvex/moduleparam.h>
#include <orvex/notifier.h>
#include <orvex/printk.h>
#include <orvex/reboot.h>
#include <orvex/sched.h>
#include <orvex/spinlock.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <asm/irqflags.h>
#include <asm/reboot.h>
#include <asm/special_insns.h>
#include <asm/stacktrace.h>

// Services of other subsystems used here. Temporary declarations until their headers have
// them; the stubs stand in until the subsystems are built.
__BEGIN_DECLS
void nbcon_cpu_emergency_enter(void);
void nbcon_cpu_emergency_exit(void);
void nbcon_atomic_flush_unsafe(void);
void print_modules(void);
void smp_send_stop(void);
void show_state_filter(unsigned int state_filter);
void show_mem(void);
void sysrq_timer_list_show(void);
void __udelay(unsigned long usecs);
struct task_struct *get_current(void);
__END_DECLS

int panic_cpu = PANIC_CPU_INVALID;
int panic_timeout = 0;
int panic_on_oops = 0;
int panic_on_warn = 0;
unsigned int warn_limit = 0;
int warn_count = 0;
int pause_on_oops = 0;
unsigned long panic_print = 0;
bool crash_kexec_post_notifiers = false;
bool halt_on_panic = false;
int sysctl_oops_all_cpu_backtrace = 0;
unsigned long panic_on_taint = 0;
bool panic_on_taint_nousertaint = false;
int oops_in_progress = 0;
int debug_locks = 1;
int debug_locks_silent = 0;
bool panic_triggering_all_cpu_backtrace = false;
long (*panic_blink)(int state) = nullptr;
unsigned long tainted_mask = 0;

ATOMIC_NOTIFIER_HEAD(panic_notifier_list);

core_param(panic, panic_timeout, int, 0644);
core_param(panic_print, panic_print, ulong, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);
core_param(panic_on_warn, panic_on_warn, int, 0644);
core_param(crash_kexec_post_notifiers, crash_kexec_post_notifiers, bool, 0644);
core_param(halt_on_panic, halt_on_panic, bool, 0644);

const struct taint_flag taint_flags[TAINT_FLAGS_COUNT] = {
	{ 'G', 'G', false, "RESERVED" }, // never set: its position always reads "G"
	{ 'F', ' ', true, "FORCED_MODULE" },
	{ 'S', ' ', false, "CPU_OUT_OF_SPEC" },
	{ 'R', ' ', false, "FORCED_RMMOD" },
	{ 'M', ' ', false, "MACHINE_CHECK" },
	{ 'B', ' ', false, "BAD_PAGE" },
	{ 'U', ' ', false, "USER" },
	{ 'D', ' ', false, "DIE" },
	{ 'A', ' ', false, "OVERRIDDEN_ACPI_TABLE" },
	{ 'W', ' ', false, "WARN" },
	{ 'C', ' ', true, "CRAP" },
	{ 'I', ' ', false, "FIRMWARE_WORKAROUND" },
	{ 'O', ' ', true, "OOT_MODULE" },
	{ 'E', ' ', true, "UNSIGNED_MODULE" },
	{ 'L', ' ', false, "SOFTLOCKUP" },
	{ 'K', ' ', true, "LIVEPATCH" },
	{ 'X', ' ', true, "AUX" },
	{ 'T', ' ', true, "RANDSTRUCT" },
	{ 'N', ' ', true, "TEST" },
};

namespace {

constexpr long PANIC_TIMER_STEP = 100;

char panic_buf[1024];
// Shared by the short and the verbose taint text; each call overwrites the last.
char taint_buf[304];

DEFINE_RAW_SPINLOCK(pause_on_oops_lock);
int pause_on_oops_flag;
int pause_spin_counter;

// The panic loop's blink state and schedule, kept from the countdown to the final loop.
long blink_next;
int blink_state;

void panic_mdelay(unsigned long ms)
{
	while (ms--)
		__udelay(1000);
}

long no_blink(int)
{
	return 0;
}

// One 100 ms step of the panic loop: blink when due, then wait. Returns the new elapsed time.
long panic_step(long elapsed)
{
	if (elapsed >= blink_next) {
		blink_state ^= 1;
		elapsed += panic_blink(blink_state);
		blink_next = elapsed + 200;
	}
	panic_mdelay(PANIC_TIMER_STEP);
	return elapsed + PANIC_TIMER_STEP;
}

void panic_print_sys_info(void)
{
	if (panic_print & PANIC_PRINT_TASK_INFO)
		show_state_filter(0);
	if (panic_print & PANIC_PRINT_MEM_INFO)
		show_mem();
	if (panic_print & PANIC_PRINT_TIMER_INFO)
		sysrq_timer_list_show();
	if (panic_print & PANIC_PRINT_BLOCKED_TASKS)
		show_state_filter(TASK_UNINTERRUPTIBLE);
}

// The pause between oopses of several processors: the first to arrive prints; a later one
// counts pause_on_oops seconds down before it goes on, and others wait for that count.
void do_oops_enter_exit(void)
{
	unsigned long flags;

	if (!pause_on_oops)
		return;

	raw_spin_lock_irqsave(&pause_on_oops_lock, flags);
	if (pause_on_oops_flag == 0) {
		pause_on_oops_flag = 1;
	} else if (!pause_spin_counter) {
		pause_spin_counter = pause_on_oops;
		do {
			raw_spin_unlock(&pause_on_oops_lock);
			panic_mdelay(1000);
			raw_spin_lock(&pause_on_oops_lock);
		} while (--pause_spin_counter);
		pause_on_oops_flag = 0;
	} else {
		while (pause_spin_counter) {
			raw_spin_unlock(&pause_on_oops_lock);
			panic_mdelay(1);
			raw_spin_lock(&pause_on_oops_lock);
		}
	}
	raw_spin_unlock_irqrestore(&pause_on_oops_lock, flags);
}

bool claim_panic_cpu(int this_cpu, int *old_cpu)
{
	*old_cpu = PANIC_CPU_INVALID;
	return __atomic_compare_exchange_n(&panic_cpu, old_cpu, this_cpu, false, __ATOMIC_SEQ_CST,
					   __ATOMIC_SEQ_CST);
}

int __debug_locks_off(void)
{
	return __atomic_exchange_n(&debug_locks, 0, __ATOMIC_SEQ_CST);
}

} // namespace

extern "C" {

// Spins forever: another processor owns the panic.
void panic_smp_self_stop(void)
{
	for (;;)
		cpu_relax();
}

// Stops the other processors once, however often it is called.
void crash_smp_send_stop(void)
{
	static int cpus_stopped;

	if (cpus_stopped)
		return;
	smp_send_stop();
	cpus_stopped = 1;
}

void panic(const char *fmt, ...)
{
	va_list args;
	long i;
	int old_cpu, this_cpu;
	bool post_notifiers = crash_kexec_post_notifiers;

	// A warning printed while panicking must not start another panic.
	if (panic_on_warn)
		panic_on_warn = 0;

	// An interrupt handler must not re-enter panic on this processor once it owns it.
	local_irq_disable();

	this_cpu = raw_smp_processor_id();
	if (!claim_panic_cpu(this_cpu, &old_cpu) && old_cpu != this_cpu)
		panic_smp_self_stop();

	console_verbose();
	bust_spinlocks(1);
	va_start(args, fmt);
	size_t len = (size_t)vscnprintf(panic_buf, sizeof(panic_buf), fmt, args);
	va_end(args);
	if (len && panic_buf[len - 1] == '\n')
		panic_buf[len - 1] = '\0';

	pr_emerg("Kernel panic - not syncing: %s\n", panic_buf);
	// An oops has dumped the stack already.
	if (!test_taint(TAINT_DIE) && oops_in_progress <= 1)
		dump_stack();

	if (panic_print & PANIC_PRINT_ALL_CPU_BT) {
		panic_triggering_all_cpu_backtrace = true;
		trigger_all_cpu_backtrace();
		panic_triggering_all_cpu_backtrace = false;
	}

	if (!post_notifiers)
		smp_send_stop();
	else
		crash_smp_send_stop();

	printk_legacy_allow_panic_sync();

	atomic_notifier_call_chain(&panic_notifier_list, 0, panic_buf);

	panic_print_sys_info();

	kmsg_dump_desc(KMSG_DUMP_PANIC, panic_buf);

	console_unblank();
	debug_locks_off();
	console_flush_on_panic(CONSOLE_FLUSH_PENDING);
	if (panic_print & PANIC_PRINT_ALL_PRINTK_MSG)
		console_flush_on_panic(CONSOLE_REPLAY_ALL);

	if (!panic_blink)
		panic_blink = no_blink;

	if (panic_timeout > 0) {
		pr_emerg("Rebooting in %d seconds..\n", panic_timeout);
		for (i = 0; i < (long)panic_timeout * 1000; )
			i = panic_step(i);
	}
	if (panic_timeout != 0) {
		if (panic_reboot_mode != REBOOT_UNDEFINED)
			reboot_mode = panic_reboot_mode;
		emergency_restart();
	}

	pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", panic_buf);
	suppress_printk = 1;
	console_flush_on_panic(CONSOLE_FLUSH_PENDING);
	nbcon_atomic_flush_unsafe();
	local_irq_enable();

	if (halt_on_panic)
		machine_halt();

	for (i = 0;;)
		i = panic_step(i);
}

void nmi_panic(struct pt_regs *regs, const char *msg)
{
	int old_cpu, this_cpu = raw_smp_processor_id();

	if (claim_panic_cpu(this_cpu, &old_cpu))
		panic("%s", msg);
	else if (old_cpu != this_cpu)
		nmi_panic_self_stop(regs);
}

void add_taint(unsigned int flag, enum lockdep_ok lockdep_ok)
{
	if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && __debug_locks_off())
		pr_warn("Disabling lock debugging due to kernel taint\n");

	__atomic_fetch_or(&tainted_mask, 1UL << flag, __ATOMIC_SEQ_CST);

	if (tainted_mask & __atomic_load_n(&panic_on_taint, __ATOMIC_RELAXED)) {
		panic_on_taint = 0;
		panic("panic_on_taint set ...");
	}
}

int test_taint(unsigned int flag)
{
	return (__atomic_load_n(&tainted_mask, __ATOMIC_RELAXED) >> flag) & 1;
}

unsigned long get_taint(void)
{
	return __atomic_load_n(&tainted_mask, __ATOMIC_RELAXED);
}

const char *print_tainted(void)
{
	unsigned long mask = get_taint();
	char *s = taint_buf;

	if (!mask)
		return strcpy(taint_buf, "Not tainted");
	s += sprintf(s, "Tainted: ");
	for (unsigned int i = 0; i < TAINT_FLAGS_COUNT; i++)
		*s++ = (mask >> i) & 1 ? taint_flags[i].c_true : taint_flags[i].c_false;
	*s = '\0';
	return taint_buf;
}

const char *print_tainted_verbose(void)
{
	unsigned long mask = get_taint();
	size_t size = sizeof(taint_buf), len;
	const char *sep = "";

	if (!mask)
		return strcpy(taint_buf, "Not tainted");
	len = (size_t)scnprintf(taint_buf, size, "Tainted: ");
	for (unsigned int i = 0; i < TAINT_FLAGS_COUNT; i++) {
		if (!((mask >> i) & 1))
			continue;
		len += (size_t)scnprintf(taint_buf + len, size - len, "%s[%c]=%s", sep,
					 taint_flags[i].c_true, taint_flags[i].desc);
		sep = ", ";
	}
	return taint_buf;
}

void check_panic_on_warn(const char *origin)
{
	unsigned int limit;
	unsigned int count;

	if (panic_on_warn)
		panic("%s: panic_on_warn set ...\n", origin);

	limit = __atomic_load_n(&warn_limit, __ATOMIC_RELAXED);
	count = (unsigned int)__atomic_add_fetch(&warn_count, 1, __ATOMIC_SEQ_CST);
	if (limit && count >= limit)
		panic("%s: system warned too often (kernel.warn_limit is %d)", origin, (int)limit);
}

void print_oops_end_marker(void)
{
	pr_warn("---[ end trace %016llx ]---\n", 0ULL);
}

void __warn(const char *file, int line, void *caller, unsigned int taint, struct pt_regs *regs,
	    struct warn_args *args)
{
	nbcon_cpu_emergency_enter();

	if (file)
		pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", raw_smp_processor_id(),
			get_current()->pid, file, line, caller);
	else
		pr_warn("WARNING: CPU: %d PID: %d at %pS\n", raw_smp_processor_id(),
			get_current()->pid, caller);

	if (args)
		vprintk(args->fmt, args->args);

	print_modules();

	if (regs) {
		show_regs(regs);
		check_panic_on_warn("kernel");
	} else {
		check_panic_on_warn("kernel");
		dump_stack();
	}

	print_oops_end_marker();

	add_taint(taint, LOCKDEP_STILL_OK);

	nbcon_cpu_emergency_exit();
}

void __warn_printk(const char *fmt, ...)
{
	va_list args;

	// Nothing makes RCU stop watching a processor yet (no idle or user-mode extended
	// quiescent state exists), so the message needs no RCU section of its own.
	pr_warn("------------[ cut here ]------------\n");
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

void oops_enter(void)
{
	nbcon_cpu_emergency_enter();
	debug_locks_off();
	do_oops_enter_exit();

	if (sysctl_oops_all_cpu_backtrace)
		trigger_all_cpu_backtrace();
}

void oops_exit(void)
{
	do_oops_enter_exit();
	print_oops_end_marker();
	nbcon_cpu_emergency_exit();
	kmsg_dump_desc(KMSG_DUMP_OOPS, nullptr);
}

bool oops_may_print(void)
{
	return pause_on_oops_flag == 0;
}

void bust_spinlocks(int yes)
{
	if (yes) {
		++oops_in_progress;
	} else {
		console_unblank();
		if (--oops_in_progress == 0)
			wake_up_klogd();
	}
}

int debug_locks_off(void)
{
	if (debug_locks && __debug_locks_off()) {
		if (!debug_locks_silent) {
			console_verbose();
			return 1;
		}
	}
	return 0;
}

void __stack_chk_fail(void)
{
	panic("stack-protector: Kernel stack is corrupted in: %pB", __builtin_return_address(0));
}

} // extern "C"

// "oops=panic" makes every oops a panic; other values are accepted and ignored.
static int __init oops_setup(char *s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "panic"))
		panic_on_oops = 1;
	return 0;
}
early_param("oops", oops_setup);

// "panic_on_taint=<hex mask>[,nousertaint]": panic as soon as one of these taints is set.
static int __init panic_on_taint_setup(char *s)
{
	char *taint_str;
	unsigned long mask;

	if (!s)
		return -EINVAL;

	taint_str = strsep(&s, ",");
	if (kstrtoul(taint_str, 16, &mask))
		return -EINVAL;

	// Only the known taint bits count.
	mask &= TAINT_FLAGS_MAX;
	if (!mask)
		return -EINVAL;
	panic_on_taint = mask;

	if (s && !strcmp(s, "nousertaint"))
		panic_on_taint_nousertaint = true;

	pr_info("panic_on_taint: bitmask=0x%lx nousertaint_mode=%s\n", panic_on_taint,
		panic_on_taint_nousertaint ? "enabled" : "disabled");
	return 0;
}
early_param("panic_on_taint", panic_on_taint_setup);

// /sys/kernel/warn_count.
namespace {

ssize_t warn_count_show(struct kobject *, struct kobj_attribute *, char *page)
{
	return sysfs_emit(page, "%d\n", __atomic_load_n(&warn_count, __ATOMIC_RELAXED));
}

constinit struct kobj_attribute warn_count_attr = { { "warn_count", 0444 }, warn_count_show, nullptr };

} // namespace

extern "C" int kernel_panic_sysfs_init(void)
{
	if (!kernel_kobj)
		return -ENOMEM;
	return sysfs_add_file_to_group(kernel_kobj, &warn_count_attr.attr, nullptr);
}
late_initcall(kernel_panic_sysfs_init);

namespace {

constinit const struct ctl_table kern_panic_table[] = {
	{ "oops_all_cpu_backtrace", &sysctl_oops_all_cpu_backtrace, sizeof(int), 0644,
	  proc_dointvec_minmax, nullptr, SYSCTL_ZERO, SYSCTL_ONE },
	{ "warn_limit", &warn_limit, sizeof(warn_limit), 0644, proc_douintvec, nullptr, nullptr,
	  nullptr },
};

} // namespace

extern "C" int __init kernel_panic_sysctls_init(void)
{
	register_sysctl_init("kernel", kern_panic_table);
	return 0;
}
late_initcall(kernel_panic_sysctls_init);
