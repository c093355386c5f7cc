// The oops report and stack dumps: oops entry and exit with their serialisation, the
// register and code-byte lines, the call trace, dump_stack with its header line and the
// answers to NMI backtrace requests.
#define MODULE_PARAM_PREFIX "nmi_backtrace."
#include <asm/stacktrace.h>
#include <asm/unwind.h>
#include <asm/irqflags.h>
#include <asm/special_insns.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/extable.h>
#include <orvex/kernel.h>
#include <orvex/moduleparam.h>
#include <orvex/notifier.h>
#include <orvex/panic.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/utsname.h>

// Services of other subsystems used here. Temporary declarations until their headers have
// them; the stubs stand in until the subsystems are built.
__BEGIN_DECLS
long copy_from_kernel_nofault(void *dst, const void *src, size_t size);
unsigned long copy_from_user_nmi(void *to, const void *from, unsigned long n);
void print_modules(void);
void print_worker_info(const char *log_lvl, struct task_struct *task);
void print_stop_info(const char *log_lvl, struct task_struct *task);
bool cpu_in_idle(unsigned long pc);
[[noreturn]] void rewind_stack_and_make_dead(int signr);
void nmi_raise_cpu_backtrace(struct cpumask *mask);
void __udelay(unsigned long usecs);
__END_DECLS

constexpr int SIGSEGV_NR = 11;

char dump_stack_arch_desc_str[128];

namespace {

constexpr int PROLOGUE_SIZE = 42;
constexpr int EPILOGUE_SIZE = 21;
constexpr int OPCODE_BUFSIZE = PROLOGUE_SIZE + 1 + EPILOGUE_SIZE;

// Oops serialisation: one processor prints at a time; a nested oops on the owner goes on.
unsigned int die_lock;
int die_owner = -1;
unsigned int die_nest_count;
int die_counter;
struct pt_regs exec_summary_regs;

// The effective user id of the task's objective credentials; 0 (root) until tasks keep
// credentials.
template <typename T> unsigned int task_euid(T *task)
{
	if constexpr (requires { task->real_cred->euid; })
		return task->real_cred->euid;
	else
		return 0;
}

bool die_trylock(void)
{
	unsigned int unlocked = 0;
	return __atomic_compare_exchange_n(&die_lock, &unlocked, 1U, false, __ATOMIC_ACQUIRE,
					   __ATOMIC_RELAXED);
}

void die_spin_lock(void)
{
	while (!die_trylock())
		cpu_relax();
}

void die_unlock(void)
{
	__atomic_store_n(&die_lock, 0U, __ATOMIC_RELEASE);
}

// Page-table isolation is not built: the header always says so.
bool pti_active(void)
{
	return false;
}

// The text "%*ph" gives for n bytes: two hexadecimal digits each, separated by blanks.
void hex_bytes(char *out, const u8 *bytes, int n)
{
	static const char digits[] = "0123456789abcdef";

	for (int i = 0; i < n; i++) {
		if (i)
			*out++ = ' ';
		*out++ = digits[bytes[i] >> 4];
		*out++ = digits[bytes[i] & 15];
	}
	*out = '\0';
}

// 0, -EPERM when the bytes belong to another task's user space, -EFAULT when unreadable.
int copy_code(struct pt_regs *regs, u8 *buf, unsigned long src, unsigned int nbytes)
{
	if (!user_mode(regs)) {
		if (copy_from_kernel_nofault(buf, (const void *)src, nbytes))
			return -EFAULT;
		return 0;
	}
	// Only the running task's own user code may be read.
	if (regs != task_pt_regs(get_current()))
		return -EPERM;
	if (copy_from_user_nmi(buf, (const void *)src, nbytes))
		return -EFAULT;
	return 0;
}

void printk_stack_address(unsigned long address, int reliable, const char *log_lvl)
{
	printk("%s %s%pBb\n", log_lvl, reliable ? "" : "? ", (void *)address);
}

// A register frame of the trace is printed with the stack it lies on, not before.
void show_regs_if_on_stack(struct stack_info *info, struct pt_regs *regs, const char *log_lvl)
{
	if (on_stack(info, regs, sizeof(*regs)))
		__show_regs(regs, SHOW_REGS_SHORT, log_lvl);
}

void __die_header(const char *str, struct pt_regs *regs, long err)
{
	// The first oops's registers are printed again at the end of every later one.
	if (!die_counter)
		exec_summary_regs = *regs;
	printk(KERN_DEFAULT "Oops: %s: %04lx [#%d]%s%s%s%s%s\n", str, err & 0xffff, ++die_counter,
	       "", " SMP", "", "", pti_active() ? " PTI" : " NOPTI");
}

int __die_body(const char *str, struct pt_regs *regs, long err)
{
	show_regs(regs);
	print_modules();
	if (notify_die(DIE_OOPS, str, regs, err, (int)get_current()->thread.trap_nr, SIGSEGV_NR) ==
	    NOTIFY_STOP)
		return 1;
	return 0;
}

// The processors still to answer a backtrace request, and the request in progress.
struct cpumask backtrace_mask;
unsigned long backtrace_flag;
bool backtrace_idle;

// The processors of a mask as a list of numbers and ranges, as "%*pbl" prints it.
void mask_list(char *buf, size_t size, const struct cpumask *m)
{
	size_t len = 0;
	int cpu = 0;

	buf[0] = '\0';
	while (cpu < (int)nr_cpu_ids) {
		if (!cpumask_test_cpu((unsigned int)cpu, m)) {
			cpu++;
			continue;
		}
		int last = cpu;
		while (last + 1 < (int)nr_cpu_ids && cpumask_test_cpu((unsigned int)last + 1, m))
			last++;
		if (last == cpu)
			len += (size_t)scnprintf(buf + len, size - len, "%s%d", len ? "," : "", cpu);
		else
			len += (size_t)scnprintf(buf + len, size - len, "%s%d-%d", len ? "," : "", cpu,
						 last);
		cpu = last + 1;
	}
}

} // namespace

module_param(backtrace_idle, bool, 0644);

extern "C" {

void show_opcodes(struct pt_regs *regs, const char *log_lvl)
{
	u8 opcodes[OPCODE_BUFSIZE];
	unsigned long prologue = regs->ip - PROLOGUE_SIZE;
	char before[PROLOGUE_SIZE * 3], after[EPILOGUE_SIZE * 3];

	switch (copy_code(regs, opcodes, prologue, sizeof(opcodes))) {
	case 0:
		hex_bytes(before, opcodes, PROLOGUE_SIZE);
		hex_bytes(after, opcodes + PROLOGUE_SIZE + 1, EPILOGUE_SIZE);
		printk("%sCode: %s <%02x> %s\n", log_lvl, before, opcodes[PROLOGUE_SIZE], after);
		break;
	case -EPERM:
		// Another task's user code is never read.
		break;
	default:
		printk("%sCode: Unable to access opcode bytes at 0x%lx.\n", log_lvl, prologue);
		break;
	}
}

void show_ip(struct pt_regs *regs, const char *log_lvl)
{
	printk("%sRIP: %04x:%pS\n", log_lvl, (unsigned int)regs->cs, (void *)regs->ip);
	show_opcodes(regs, log_lvl);
}

void show_iret_regs(struct pt_regs *regs, const char *log_lvl)
{
	show_ip(regs, log_lvl);
	printk("%sRSP: %04x:%016lx EFLAGS: %08lx", log_lvl, (unsigned int)regs->ss, regs->sp,
	       regs->flags);
}

void show_trace_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
			const char *log_lvl)
{
	struct unwind_state state;
	struct stack_info stack_info = {};
	unsigned long visit_mask = 0;

	printk("%sCall Trace:\n", log_lvl);

	if (!task)
		task = get_current();
	unwind_start(&state, task, regs, stack);
	if (!stack)
		stack = get_stack_pointer(task, regs);
	regs = unwind_get_entry_regs(&state, nullptr);

	// Stack by stack from the start: each stack says where the walk goes on (an exception
	// or interrupt stack continues on the stack it interrupted).
	for (; stack; stack = stack_info.next_sp) {
		const char *stack_name;

		stack = PTR_ALIGN(stack, sizeof(long));
		if (get_stack_info(stack, task, &stack_info, &visit_mask)) {
			// An overflow into a guard page leaves the pointer just below a valid
			// stack: try the next page up once.
			stack = (unsigned long *)ALIGN((unsigned long)stack, PAGE_SIZE);
			if (get_stack_info(stack, task, &stack_info, &visit_mask))
				break;
		}

		stack_name = stack_type_name(stack_info.type);
		if (stack_name)
			printk("%s <%s>\n", log_lvl, stack_name);

		if (regs)
			show_regs_if_on_stack(&stack_info, regs, log_lvl);

		// Every text address on the stack is printed. The unwinder's return-address
		// slots are the reliable ones; any other address (a stale return address, a
		// function pointer) gets "? ".
		for (; stack < stack_info.end; stack++) {
			unsigned long addr = READ_ONCE(*stack);
			unsigned long *ret_addr_p = unwind_get_return_address_ptr(&state);

			if (!__kernel_text_address(addr))
				continue;

			// The register lines showed regs->ip already.
			if (!(regs && stack == &regs->ip)) {
				bool reliable = stack == ret_addr_p;

				printk_stack_address(addr, reliable, log_lvl);
				if (!reliable)
					continue;
			}

			unwind_next_frame(&state);
			regs = unwind_get_entry_regs(&state, nullptr);
			if (regs)
				show_regs_if_on_stack(&stack_info, regs, log_lvl);
		}

		if (stack_name)
			printk("%s </%s>\n", log_lvl, stack_name);
	}
}

void show_stack(struct task_struct *task, unsigned long *sp, const char *log_lvl)
{
	if (!task)
		task = get_current();
	// Frames below the caller's are of no interest.
	if (!sp && task == get_current())
		sp = get_stack_pointer(task, nullptr);
	show_trace_log_lvl(task, nullptr, sp, log_lvl);
}

void show_stack_regs(struct pt_regs *regs)
{
	show_trace_log_lvl(get_current(), regs, nullptr, KERN_DEFAULT);
}

void dump_stack_print_info(const char *log_lvl)
{
	struct task_struct *task = get_current();
	const char *version = init_uts_ns.name.version;

	printk("%sCPU: %d UID: %u PID: %d Comm: %.20s %s%s %s %.*s%s\n", log_lvl,
	       raw_smp_processor_id(), task_euid(task), task->pid, task->comm, "", print_tainted(),
	       init_uts_ns.name.release, (int)strcspn(version, " "), version, "");

	if (get_taint())
		printk("%s%s\n", log_lvl, print_tainted_verbose());
	if (dump_stack_arch_desc_str[0] != '\0')
		printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);

	print_worker_info(log_lvl, task);
	print_stop_info(log_lvl, task);
}

void show_regs_print_info(const char *log_lvl)
{
	dump_stack_print_info(log_lvl);
}

void dump_stack_set_arch_desc(const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	vsnprintf(dump_stack_arch_desc_str, sizeof(dump_stack_arch_desc_str), fmt, args);
	va_end(args);
}

noinline void dump_stack_lvl(const char *log_lvl)
{
	bool in_panic = this_cpu_in_panic();
	unsigned long flags = 0;

	// Other processors are stopped in a panic: no need to keep them from interleaving.
	if (!in_panic)
		printk_cpu_sync_get_irqsave(flags);
	dump_stack_print_info(log_lvl);
	show_stack(nullptr, nullptr, log_lvl);
	if (!in_panic)
		printk_cpu_sync_put_irqrestore(flags);
}

noinline void dump_stack(void)
{
	dump_stack_lvl(KERN_DEFAULT);
}

void show_regs(struct pt_regs *regs)
{
	show_regs_print_info(KERN_DEFAULT);
	__show_regs(regs, user_mode(regs) ? SHOW_REGS_USER : SHOW_REGS_ALL, KERN_DEFAULT);
	// For a kernel frame, the stack at the time of the fault.
	if (!user_mode(regs))
		show_trace_log_lvl(get_current(), regs, nullptr, KERN_DEFAULT);
}

unsigned long oops_begin(void)
{
	unsigned long flags;
	int cpu;

	oops_enter();

	local_irq_save(flags);
	cpu = raw_smp_processor_id();
	if (!die_trylock()) {
		// An oops inside an oops on this processor goes on; others wait their turn.
		if (cpu != __atomic_load_n(&die_owner, __ATOMIC_RELAXED))
			die_spin_lock();
	}
	die_nest_count++;
	die_owner = cpu;
	console_verbose();
	bust_spinlocks(1);
	return flags;
}

void oops_end(unsigned long flags, struct pt_regs *regs, int signr)
{
	(void)regs;
	bust_spinlocks(0);
	add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
	// The owner stays recorded while an outer oops of this processor still holds the
	// lock: a further nested oops must find it, or it would wait for itself.
	die_nest_count--;
	if (!die_nest_count) {
		die_owner = -1;
		die_unlock();
	}
	local_irq_restore(flags);
	oops_exit();

	// The first oops's registers again, in case the report scrolled away.
	__show_regs(&exec_summary_regs, SHOW_REGS_ALL, KERN_DEFAULT);

	// A die-chain listener took the oops: the interrupted code goes on.
	if (!signr)
		return;
	if (in_interrupt())
		panic("Fatal exception in interrupt");
	if (panic_on_oops)
		panic("Fatal exception");

	// This may be an exception stack, or little may be left of the task stack: start on
	// an empty task stack to end the task.
	rewind_stack_and_make_dead(signr);
}

int __die(const char *str, struct pt_regs *regs, long err)
{
	__die_header(str, regs, err);
	return __die_body(str, regs, err);
}

void die(const char *str, struct pt_regs *regs, long err)
{
	unsigned long flags = oops_begin();
	int sig = SIGSEGV_NR;

	if (__die(str, regs, err))
		sig = 0;
	oops_end(flags, regs, sig);
}

// The address is of no use to the report in this configuration.
void die_addr(const char *str, struct pt_regs *regs, long err, long gp_addr)
{
	(void)gp_addr;
	die(str, regs, err);
}

void nmi_trigger_cpumask_backtrace(const struct cpumask *mask, int exclude_cpu,
				   void (*raise)(struct cpumask *mask))
{
	int this_cpu = raw_smp_processor_id();

	// One request at a time: a second one would only print the same traces again.
	if (__atomic_fetch_or(&backtrace_flag, 1UL, __ATOMIC_ACQUIRE) & 1)
		return;

	cpumask_copy(&backtrace_mask, mask);
	if (exclude_cpu != -1)
		cpumask_clear_cpu((unsigned int)exclude_cpu, &backtrace_mask);

	// This processor prints its own trace directly rather than sending itself an NMI.
	if (cpumask_test_cpu((unsigned int)this_cpu, &backtrace_mask))
		nmi_cpu_backtrace(nullptr);

	if (!cpumask_empty(&backtrace_mask)) {
		char list[256];

		mask_list(list, sizeof(list), &backtrace_mask);
		pr_info("Sending NMI from CPU %d to CPUs %s:\n", this_cpu, list);
		raise(&backtrace_mask);
	}

	// Up to 10 seconds for the others to answer.
	for (int i = 0; i < 10 * 1000; i++) {
		if (cpumask_empty(&backtrace_mask))
			break;
		__udelay(1000);
	}

	__atomic_fetch_and(&backtrace_flag, ~1UL, __ATOMIC_RELEASE);
}

bool nmi_cpu_backtrace(struct pt_regs *regs)
{
	int cpu = raw_smp_processor_id();
	unsigned long flags;

	if (!cpumask_test_cpu((unsigned int)cpu, &backtrace_mask))
		return false;

	printk_cpu_sync_get_irqsave(flags);
	if (!READ_ONCE(backtrace_idle) && regs && cpu_in_idle(regs->ip)) {
		pr_warn("NMI backtrace for cpu %d skipped: idling at %pS\n", cpu, (void *)regs->ip);
	} else {
		pr_warn("NMI backtrace for cpu %d\n", cpu);
		if (regs)
			show_regs(regs);
		else
			dump_stack();
	}
	printk_cpu_sync_put_irqrestore(flags);
	cpumask_clear_cpu((unsigned int)cpu, &backtrace_mask);
	return true;
}

bool trigger_all_cpu_backtrace(void)
{
	nmi_trigger_cpumask_backtrace(cpu_online_mask, -1, nmi_raise_cpu_backtrace);
	return true;
}

} // extern "C"
