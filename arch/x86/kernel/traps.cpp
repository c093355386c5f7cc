// The exception handlers. Each decides, in a fixed order, whether the exception is a bug
// report (a WARN or BUG site), an expected fault with a fix-up, a user-mode fault that
// becomes a signal, or a fatal kernel error that becomes an oops. Every event is offered to
// the die chain first, so that a listener can claim it.
#define pr_fmt(fmt) "traps: " fmt
#include <asm/cpu_entry_area.h>
#include <asm/cpu_init.h>
#include <asm/desc.h>
#include <asm/entry_cpu_caps.h>
#include <asm/extable.h>
#include <asm/idtentry.h>
#include <asm/irqflags.h>
#include <asm/msr.h>
#include <asm/percpu_stubs.h>
#include <asm/processor-flags.h>
#include <asm/special_insns.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <asm/fpu/api.h>
#include <orvex/bug.h>
#include <orvex/init.h>
#include <orvex/notifier.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/sched.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

int show_unhandled_signals = 1;

namespace {

constexpr unsigned long X86_CR0_TS = 1UL << 3;
constexpr unsigned long X86_EFLAGS_TF = 1UL << 8;

#define GPFSTR "general protection fault"

// Interrupts are enabled during handling only when the interrupted code had them.
void cond_local_irq_enable(struct pt_regs *regs)
{
	if (regs->flags & X86_EFLAGS_IF)
		local_irq_enable();
}

void cond_local_irq_disable(struct pt_regs *regs)
{
	if (regs->flags & X86_EFLAGS_IF)
		local_irq_disable();
}

// Reads one kernel byte; a fault on the read is fixed up instead of handled as a bug.
bool read_kernel_u8(unsigned long addr, u8 *out)
{
	long err = 0;
	u8 v = 0;

	asm volatile("1: movb (%[addr]), %[v]\n"
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_NEG_REG(EX_REG_AX))
		     : "+a"(err), [v] "=q"(v)
		     : [addr] "r"(addr)
		     : "memory");
	*out = v;
	return err == 0;
}

bool read_kernel_bytes(unsigned long addr, void *buf, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (!read_kernel_u8(addr + i, (u8 *)buf + i))
			return false;
	return true;
}

struct task_struct *current_task_struct()
{
	return get_current();
}

void record_fault(struct task_struct *tsk, unsigned long error_code, int trapnr)
{
	tsk->thread.error_code = error_code;
	tsk->thread.trap_nr = (unsigned long)trapnr;
}

// User mode, step by step: the vDSO's own fix-up, the fault record, the log line and the
// signal (the plain form without si_code).
void trap_signal(struct task_struct *tsk, int trapnr, int signr, const char *str,
		 struct pt_regs *regs, long error_code, int sicode, void *addr)
{
	if (user_mode(regs) && fixup_vdso_exception(regs, trapnr, error_code, 0))
		return;
	record_fault(tsk, error_code, trapnr);
	show_signal(tsk, signr, "trap ", str, regs, error_code);
	if (!sicode)
		force_sig(signr);
	else
		force_sig_fault(signr, sicode, addr);
}

void do_trap(int trapnr, int signr, const char *str, struct pt_regs *regs, long error_code,
	     int sicode, void *addr)
{
	struct task_struct *tsk = current_task_struct();

	if (!user_mode(regs)) {
		if (fixup_exception(regs, trapnr, error_code, 0))
			return;
		record_fault(tsk, error_code, trapnr);
		die(str, regs, error_code);
		// A listener consumed the oops: the task still gets its signal.
	}
	trap_signal(tsk, trapnr, signr, str, regs, error_code, sicode, addr);
}

void do_error_trap(struct pt_regs *regs, long error_code, const char *str, int trapnr,
		   int signr, int sicode, void *addr)
{
	if (notify_die(DIE_TRAP, str, regs, error_code, trapnr, signr) == NOTIFY_STOP)
		return;
	cond_local_irq_enable(regs);
	do_trap(trapnr, signr, str, regs, error_code, sicode, addr);
	cond_local_irq_disable(regs);
}

// The common frame of the ordinary exceptions.
void error_trap_entry(struct pt_regs *regs, long error_code, const char *str, int trapnr,
		      int signr, int sicode, void *addr)
{
	irqentry_state_t state = irqentry_enter(regs);
	do_error_trap(regs, error_code, str, trapnr, signr, sicode, addr);
	irqentry_exit(regs, state);
}

// A UD2 in kernel text with a bug-table record: a warning continues after the instruction.
bool handle_bug(struct pt_regs *regs)
{
	s32 ud_imm;
	int ud_len;
	int ud_type = decode_bug(regs->ip, &ud_imm, &ud_len);
	bool handled = false;

	if (ud_type == BUG_NONE)
		return false;
	cond_local_irq_enable(regs);
	if (ud_type == BUG_UD2 && report_bug(regs->ip, regs) == BUG_TRAP_TYPE_WARN) {
		regs->ip += (unsigned long)ud_len;
		handled = true;
	}
	cond_local_irq_disable(regs);
	return handled;
}

bool do_int3(struct pt_regs *regs)
{
	return notify_die(DIE_INT3, "int3", regs, 0, X86_TRAP_BP, SIGTRAP) == NOTIFY_STOP;
}

unsigned long read_dr(int n)
{
	unsigned long v = 0;
	switch (n) {
	case 6:
		asm volatile("mov %%dr6, %0" : "=r"(v));
		break;
	case 7:
		asm volatile("mov %%dr7, %0" : "=r"(v));
		break;
	}
	return v;
}

void write_dr(int n, unsigned long v)
{
	switch (n) {
	case 6:
		asm volatile("mov %0, %%dr6" ::"r"(v));
		break;
	case 7:
		asm volatile("mov %0, %%dr7" ::"r"(v));
		break;
	}
}

// The status of the debug exception, as bits that are set when their condition happened;
// the register is reset for the next one.
unsigned long debug_read_reset_dr6()
{
	unsigned long dr6 = read_dr(6);
	write_dr(6, DR6_RESERVED);
	return dr6 ^ DR6_RESERVED;
}

bool notify_debug(struct pt_regs *regs, unsigned long *dr6)
{
	return notify_die(DIE_DEBUG, "debug", regs, (long)dr6, 0, SIGTRAP) == NOTIFY_STOP;
}

int get_si_code(unsigned long condition)
{
	if (condition & DR_STEP)
		return TRAP_TRACE;
	if (condition & DR_TRAP_BITS)
		return TRAP_HWBKPT;
	return TRAP_BRKPT;
}

} // namespace

// Debug control; bit 1 makes single steps trap on branches only.

// A single step inside the 32-bit fast system-call entry: user space set the trap flag
// before the call.
static bool is_sysenter_singlestep(const struct pt_regs *regs)
{
	unsigned long start = (unsigned long)entry_SYSENTER_compat;
	unsigned long end = (unsigned long)__end_entry_SYSENTER_compat;
	return regs->ip >= start && regs->ip < end;
}

extern "C" void exc_debug_kernel(struct pt_regs *regs, unsigned long dr6)
{
	unsigned long dr7 = local_db_save();
	irqentry_state_t irq_state = irqentry_nmi_enter(regs);

	// Debug exceptions from user mode take the other path.
	WARN_ON_ONCE(user_mode(regs));
	// The processor clears branch trapping on every debug exception: a task that steps by
	// branches gets it back.
	if (test_tsk_thread_flag(current_task_struct(), TIF_BLOCKSTEP))
		wrmsrq(MSR_IA32_DEBUGCTLMSR, rdmsrq(MSR_IA32_DEBUGCTLMSR) | DEBUGCTLMSR_BTF);
	if ((dr6 & DR_STEP) && is_sysenter_singlestep(regs))
		dr6 &= ~DR_STEP;
	if (dr6 && !notify_debug(regs, &dr6)) {
		// Nobody wanted the single step: stop stepping.
		if (WARN_ON_ONCE(dr6 & DR_STEP))
			regs->flags &= ~X86_EFLAGS_TF;
	}
	irqentry_nmi_exit(regs, irq_state);
	local_db_restore(dr7);
}

extern "C" void exc_debug_user(struct pt_regs *regs, unsigned long dr6)
{
	struct task_struct *tsk = current_task_struct();

	WARN_ON_ONCE(!user_mode(regs));
	irqentry_enter_from_user_mode(regs);
	tsk->thread.virtual_dr6 = dr6 & DR_STEP;
	// The processor cleared branch trapping: the flag that asked for it goes too.
	clear_tsk_thread_flag(tsk, TIF_BLOCKSTEP);
	// ICEBP sets no status bit at all.
	bool icebp = !dr6;
	if (!notify_debug(regs, &dr6)) {
		local_irq_enable();
		if (dr6 & DR_BUS_LOCK)
			handle_bus_lock(regs);
		dr6 |= tsk->thread.virtual_dr6;
		if ((dr6 & (DR_STEP | DR_TRAP_BITS)) || icebp)
			send_sigtrap(regs, 0, get_si_code(dr6));
		local_irq_disable();
	}
	irqentry_exit_to_user_mode(regs);
}

namespace {

void math_error(struct pt_regs *regs, int trapnr)
{
	struct task_struct *task = current_task_struct();
	const char *str = trapnr == X86_TRAP_MF ? "fpu exception" : "simd exception";

	cond_local_irq_enable(regs);
	if (!user_mode(regs)) {
		if (!fixup_exception(regs, trapnr, 0, 0)) {
			record_fault(task, 0, trapnr);
			if (notify_die(DIE_TRAP, str, regs, 0, trapnr, SIGFPE) != NOTIFY_STOP)
				die(str, regs, 0);
		}
	} else {
		struct fpu *fpu = x86_task_fpu(task);
		fpu_sync_fpstate(fpu);
		record_fault(task, 0, trapnr);
		int si_code = fpu__exception_code(fpu, trapnr);
		// A code of 0 is a spurious exception.
		if (si_code && !fixup_vdso_exception(regs, trapnr, 0, 0))
			force_sig_fault(SIGFPE, si_code, (void *)regs->ip);
	}
	cond_local_irq_disable(regs);
}

void gp_user_force_sig_segv(struct pt_regs *regs, int trapnr, unsigned long error_code,
			    const char *str)
{
	struct task_struct *tsk = current_task_struct();
	record_fault(tsk, error_code, trapnr);
	show_signal(tsk, SIGSEGV, "", str, regs, (long)error_code);
	force_sig(SIGSEGV);
}

void ve_raise_fault(struct pt_regs *regs, long error_code, unsigned long address)
{
	if (user_mode(regs)) {
		gp_user_force_sig_segv(regs, X86_TRAP_VE, (unsigned long)error_code, "VE fault");
		return;
	}
	if (fixup_exception(regs, X86_TRAP_VE, (unsigned long)error_code, address))
		return;
	record_fault(current_task_struct(), (unsigned long)error_code, X86_TRAP_VE);
	if (notify_die(DIE_GPF, "VE fault", regs, error_code, X86_TRAP_VE, SIGSEGV) == NOTIFY_STOP)
		return;
	die_addr("VE fault", regs, error_code, (long)address);
}

// A fault address that lies on no known stack of the task while the page above it does:
// a stack ran into its guard page.
bool get_stack_guard_info(unsigned long address, struct stack_info *info)
{
	struct task_struct *tsk = current_task_struct();
	if (get_stack_info_noinstr((unsigned long *)address, tsk, info))
		return false;
	return get_stack_info_noinstr((unsigned long *)(address + PAGE_SIZE), tsk, info);
}

DEFINE_RATELIMIT_STATE(show_signal_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

} // namespace

// Kernel code is where the bug-site instruction may sit.
int is_valid_bugaddr(unsigned long addr)
{
	u8 insn[2];

	if (addr < TASK_SIZE_MAX)
		return 0;
	if (!read_kernel_bytes(addr, insn, sizeof(insn)))
		return 0;
	return insn[0] == OPCODE_ESCAPE && insn[1] == SECOND_BYTE_OPCODE_UD2;
}

int decode_bug(unsigned long addr, s32 *imm, int *len)
{
	unsigned long start = addr;
	u8 v;

	if (addr < TASK_SIZE_MAX)
		return BUG_NONE;
	if (!read_kernel_u8(addr++, &v))
		return BUG_NONE;
	if (v == INSN_ASOP && !read_kernel_u8(addr++, &v))
		return BUG_NONE;
	if (v != OPCODE_ESCAPE)
		return BUG_NONE;
	if (!read_kernel_u8(addr++, &v))
		return BUG_NONE;
	if (v == SECOND_BYTE_OPCODE_UD2) {
		*len = (int)(addr - start);
		return BUG_UD2;
	}
	if (v != SECOND_BYTE_OPCODE_UD1)
		return BUG_NONE;

	// UD1: a ModRM byte, possibly a SIB byte, then the displacement as the immediate.
	*imm = 0;
	if (!read_kernel_u8(addr++, &v))
		return BUG_NONE;
	int type = ((v >> 3) & 7) == 0 ? BUG_UD1_UBSAN : BUG_UD1;
	unsigned int mod = v >> 6, rm = v & 7;
	if (mod != 3 && rm == 4)
		addr++;
	switch (mod) {
	case 0:
		// The RIP-relative form still carries 4 displacement bytes.
		if (rm == 5)
			addr += 4;
		break;
	case 1: {
		u8 d8;
		if (!read_kernel_u8(addr, &d8))
			return BUG_NONE;
		*imm = (s8)d8;
		addr += 1;
		break;
	}
	case 2: {
		s32 d32;
		if (!read_kernel_bytes(addr, &d32, sizeof(d32)))
			return BUG_NONE;
		*imm = d32;
		addr += 4;
		break;
	}
	case 3:
		break;
	}
	*len = (int)(addr - start);
	return type;
}

// Opaque to the compiler, so that the double fault's final panic stays reachable.
bool always_true(void)
{
	static volatile bool yes = true;
	return yes;
}

void show_signal(struct task_struct *tsk, int signr, const char *type, const char *desc,
		 struct pt_regs *regs, long error_code)
{
	if (show_unhandled_signals && unhandled_signal(tsk, signr) &&
	    ___ratelimit(&show_signal_rs, "show_signal")) {
		pr_info("%s[%d] %s%s ip:%lx sp:%lx error:%lx", tsk->comm, tsk->pid, type, desc,
			regs->ip, regs->sp, (unsigned long)error_code);
		pr_cont("\n");
	}
}

void exc_divide_error(struct pt_regs *regs)
{
	error_trap_entry(regs, 0, "divide error", X86_TRAP_DE, SIGFPE, FPE_INTDIV,
			 (void *)regs->ip);
}

void exc_overflow(struct pt_regs *regs)
{
	error_trap_entry(regs, 0, "overflow", X86_TRAP_OF, SIGSEGV, 0, nullptr);
}

void exc_invalid_op(struct pt_regs *regs)
{
	// Bug sites first: they may sit anywhere in the kernel.
	if (!user_mode(regs) && handle_bug(regs))
		return;
	error_trap_entry(regs, 0, "invalid opcode", X86_TRAP_UD, SIGILL, ILL_ILLOPN,
			 (void *)regs->ip);
}

void exc_coproc_segment_overrun(struct pt_regs *regs)
{
	error_trap_entry(regs, 0, "coprocessor segment overrun", X86_TRAP_OLD_MF, SIGFPE, 0,
			 nullptr);
}

void exc_invalid_tss(struct pt_regs *regs, unsigned long error_code)
{
	error_trap_entry(regs, (long)error_code, "invalid TSS", X86_TRAP_TS, SIGSEGV, 0, nullptr);
}

void exc_segment_not_present(struct pt_regs *regs, unsigned long error_code)
{
	error_trap_entry(regs, (long)error_code, "segment not present", X86_TRAP_NP, SIGBUS, 0,
			 nullptr);
}

void exc_stack_segment(struct pt_regs *regs, unsigned long error_code)
{
	error_trap_entry(regs, (long)error_code, "stack segment", X86_TRAP_SS, SIGBUS, 0, nullptr);
}

// Bounds: in kernel mode an oops at once, without trying a fix-up first.
void exc_bounds(struct pt_regs *regs)
{
	irqentry_state_t state = irqentry_enter(regs);
	if (notify_die(DIE_TRAP, "bounds", regs, 0, X86_TRAP_BR, SIGSEGV) != NOTIFY_STOP) {
		cond_local_irq_enable(regs);
		if (!user_mode(regs))
			die("bounds", regs, 0);
		do_trap(X86_TRAP_BR, SIGSEGV, "bounds", regs, 0, 0, nullptr);
		cond_local_irq_disable(regs);
	}
	irqentry_exit(regs, state);
}

void exc_alignment_check(struct pt_regs *regs, unsigned long error_code)
{
	irqentry_state_t state = irqentry_enter(regs);
	if (notify_die(DIE_TRAP, "alignment check", regs, (long)error_code, X86_TRAP_AC,
		       SIGBUS) != NOTIFY_STOP) {
		if (!user_mode(regs))
			die("Split lock detected\n", regs, (long)error_code);
		local_irq_enable();
		if (!handle_user_split_lock(regs, (long)error_code))
			trap_signal(current_task_struct(), X86_TRAP_AC, SIGBUS, "alignment check",
				    regs, (long)error_code, BUS_ADRALN, nullptr);
		local_irq_disable();
	}
	irqentry_exit(regs, state);
}

void exc_spurious_interrupt_bug(struct pt_regs *)
{
	// Old processors could raise vector 15 for a spurious interrupt: nothing to do.
}

void exc_coprocessor_error(struct pt_regs *regs)
{
	irqentry_state_t state = irqentry_enter(regs);
	math_error(regs, X86_TRAP_MF);
	irqentry_exit(regs, state);
}

void exc_simd_coprocessor_error(struct pt_regs *regs)
{
	irqentry_state_t state = irqentry_enter(regs);
	math_error(regs, X86_TRAP_XF);
	irqentry_exit(regs, state);
}

void exc_device_not_available(struct pt_regs *regs)
{
	irqentry_state_t state = irqentry_enter(regs);
	unsigned long cr0 = native_read_cr0();

	// A first use of a dynamically enabled component is retried once the FPU code has
	// enabled it.
	if (handle_xfd_event(regs)) {
		irqentry_exit(regs, state);
		return;
	}
	if (WARN(cr0 & X86_CR0_TS, "CR0.TS was set")) {
		cr0 &= ~X86_CR0_TS;
		asm volatile("mov %0, %%cr0" ::"r"(cr0) : "memory");
	} else {
		die("unexpected #NM exception", regs, 0);
	}
	irqentry_exit(regs, state);
}

void exc_virtualization_exception(struct pt_regs *regs)
{
	irqentry_state_t state = irqentry_enter(regs);
	struct ve_info ve;

	// The exception's information must be fetched before interrupts are enabled.
	tdx_get_ve_info(&ve);
	cond_local_irq_enable(regs);
	if (!tdx_handle_virt_exception(regs, &ve))
		ve_raise_fault(regs, 0, ve.gla);
	cond_local_irq_disable(regs);
	irqentry_exit(regs, state);
}

void exc_general_protection(struct pt_regs *regs, unsigned long error_code)
{
	char desc[sizeof(GPFSTR) + 50 + 2 * sizeof(unsigned long) + 1] = GPFSTR;
	static_assert(sizeof(desc) == 92);
	irqentry_state_t state = irqentry_enter(regs);
	struct task_struct *tsk = current_task_struct();

	cond_local_irq_enable(regs);
	if (user_mode(regs)) {
		if (fixup_iopl_exception(regs))
			goto exit;
		if (fixup_vdso_exception(regs, X86_TRAP_GP, error_code, 0))
			goto exit;
		gp_user_force_sig_segv(regs, X86_TRAP_GP, error_code, desc);
		goto exit;
	}

	if (fixup_exception(regs, X86_TRAP_GP, error_code, 0))
		goto exit;
	record_fault(tsk, error_code, X86_TRAP_GP);
	if (notify_die(DIE_GPF, desc, regs, (long)error_code, X86_TRAP_GP, SIGSEGV) ==
	    NOTIFY_STOP)
		goto exit;

	{
		enum kernel_gp_hint hint = GP_NO_HINT;
		unsigned long gp_addr = 0;

		// A selector was involved: there is no address to speak of.
		if (error_code)
			snprintf(desc, sizeof(desc), "segment-related " GPFSTR);
		else
			hint = get_kernel_gp_address(regs, &gp_addr);
		if (hint != GP_NO_HINT)
			snprintf(desc, sizeof(desc), GPFSTR ", %s 0x%lx",
				 hint == GP_NON_CANONICAL ? "probably for non-canonical address"
							  : "maybe for address",
				 gp_addr);
		if (hint != GP_NON_CANONICAL)
			gp_addr = 0;
		die_addr(desc, regs, (long)error_code, (long)gp_addr);
	}
exit:
	cond_local_irq_disable(regs);
	irqentry_exit(regs, state);
}

// A breakpoint may hit any kernel context, so kernel ones are handled like NMIs.
void exc_int3(struct pt_regs *regs)
{
	// The code-patching breakpoints come first.
	if (poke_int3_handler(regs))
		return;

	if (user_mode(regs)) {
		irqentry_enter_from_user_mode(regs);
		if (!do_int3(regs)) {
			cond_local_irq_enable(regs);
			do_trap(X86_TRAP_BP, SIGTRAP, "int3", regs, 0, 0, nullptr);
			cond_local_irq_disable(regs);
		}
		irqentry_exit_to_user_mode(regs);
	} else {
		irqentry_state_t irq_state = irqentry_nmi_enter(regs);
		if (!do_int3(regs))
			die("int3", regs, 0);
		irqentry_nmi_exit(regs, irq_state);
	}
}

void exc_debug(struct pt_regs *regs)
{
	exc_debug_kernel(regs, debug_read_reset_dr6());
}

// Reached after the entry code moved a user-mode frame off the debug stack.
void noist_exc_debug(struct pt_regs *regs)
{
	exc_debug_user(regs, debug_read_reset_dr6());
}

void handle_stack_overflow(struct pt_regs *regs, unsigned long fault_address,
			   struct stack_info *info)
{
	const char *name = stack_type_name(info->type);

	printk(KERN_EMERG "BUG: %s stack guard page was hit at %p (stack is %p..%p)\n", name,
	       (void *)fault_address, info->begin, info->end);
	die("stack guard page", regs, 0);
	panic("%s stack guard hit", name);
}

// Always fatal. The fault address of a page fault that escalated is read first, before
// anything can overwrite it.
void exc_double_fault(struct pt_regs *regs, unsigned long error_code)
{
	static const char str[] = "double fault";
	unsigned long address = native_read_cr2();
	struct stack_info info;

	irqentry_nmi_enter(regs);
	notify_die(DIE_TRAP, str, regs, (long)error_code, X86_TRAP_DF, SIGSEGV);
	record_fault(current_task_struct(), error_code, X86_TRAP_DF);

	if (get_stack_guard_info(address, &info))
		handle_stack_overflow(regs, address, &info);

	pr_emerg("PANIC: double fault, error_code: 0x%lx\n", error_code);
	die("double fault", regs, (long)error_code);
	for (;;)
		if (always_true())
			panic("Machine halted.");
}

// A user-mode exception that arrived on an interrupt stack continues on the task stack.
struct pt_regs *sync_regs(struct pt_regs *eregs)
{
	struct pt_regs *regs = (struct pt_regs *)gs_read(pcpu_hot.top_of_stack) - 1;
	if (regs != eregs)
		*regs = *eregs;
	return regs;
}

// Labels of the system-call paths that run on a stack the kernel cannot trust (the user's,
// or none yet). Weak: until those paths exist, each window is empty.
extern "C" {
extern const char entry_SYSCALL_64_safe_stack[] __attribute__((weak));
extern const char entry_SYSRETQ_unsafe_stack[] __attribute__((weak));
extern const char entry_SYSRETQ_end[] __attribute__((weak));
extern const char entry_SYSCALL_compat_safe_stack[] __attribute__((weak));
extern const char entry_SYSRETL_compat_unsafe_stack[] __attribute__((weak));
extern const char entry_SYSRETL_compat_end[] __attribute__((weak));
}

namespace {

bool vc_from_unsafe_stack(unsigned long ip)
{
	const struct {
		unsigned long begin, end;
	} windows[] = {
		{ (unsigned long)entry_SYSCALL_64, (unsigned long)entry_SYSCALL_64_safe_stack },
		{ (unsigned long)entry_SYSRETQ_unsafe_stack, (unsigned long)entry_SYSRETQ_end },
		{ (unsigned long)entry_SYSCALL_compat, (unsigned long)entry_SYSCALL_compat_safe_stack },
		{ (unsigned long)entry_SYSRETL_compat_unsafe_stack,
		  (unsigned long)entry_SYSRETL_compat_end },
	};
	for (const auto &w : windows)
		if (ip >= w.begin && ip < w.end)
			return true;
	return false;
}

} // namespace

// A VMM-communication exception in kernel mode leaves its interrupt stack for the stack it
// interrupted, so that another one raised by the handler can use the interrupt stack again.
// The system-call paths that have no kernel stack yet get the task's stack; an interrupted
// stack that is unknown, the entry stack or not the processor's own goes to the second
// VMM-communication stack.
struct pt_regs *vc_switch_off_ist(struct pt_regs *regs)
{
	unsigned long sp;
	struct stack_info info;

	if (vc_from_unsafe_stack(regs->ip)) {
		sp = gs_read(pcpu_hot.top_of_stack);
	} else {
		sp = regs->sp;
		if (!get_stack_info_noinstr((unsigned long *)sp, get_current(), &info) ||
		    info.type == STACK_TYPE_ENTRY || info.type > STACK_TYPE_EXCEPTION_LAST)
			sp = cea_estack_top(smp_processor_id(), ESTACK_VC2);
	}
	sp = (sp & ~7UL) - sizeof(*regs);
	struct pt_regs *new_regs = (struct pt_regs *)sp;
	*new_regs = *regs;
	return new_regs;
}

// The return to user mode faulted on its IRET: rebuild the frame as if the fault had been
// raised in user mode, from the user frame that the IRET was reading.
struct pt_regs *fixup_bad_iret(struct pt_regs *bad_regs)
{
	struct pt_regs tmp;
	constexpr size_t gpr_bytes = __builtin_offsetof(struct pt_regs, ip);
	static_assert(gpr_bytes == 128);

	memcpy(&tmp.ip, (void *)bad_regs->sp, 5 * sizeof(unsigned long));
	memcpy(&tmp, bad_regs, gpr_bytes);
	unsigned long sp0 = cpu_ptr(&cpu_tss_rw, smp_processor_id())->x86_tss.sp0;
	struct pt_regs *new_stack = (struct pt_regs *)sp0 - 1;
	*new_stack = tmp;
	BUG_ON(!user_mode(new_stack));
	return new_stack;
}

void __init trap_init(void)
{
	setup_cpu_entry_areas();
	sev_es_init_vc_handling();
	cpu_init_exception_handling(true);
	idt_setup_traps();
	cpu_init();
}
