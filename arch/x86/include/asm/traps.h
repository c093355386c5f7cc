// Exception handling on x86: the trap set-up, the helpers the entry code calls, bug-site
// recognition, and the services of other subsystems that the handlers rely on.
#pragma once
#include <orvex/types.h>
#include <asm/head64.h>
#include <asm/ptrace.h>
#include <orvex/entry_common.h>
#include <asm/page_types.h>
#include <asm/pgtable_64_types.h>

struct task_struct;

// Result of decode_bug: the kind of trapping instruction at an address.
constexpr int BUG_NONE = 0xffff;
constexpr int BUG_UD2 = 0xfffe;
constexpr int BUG_UD1 = 0xfffd;
constexpr int BUG_UD1_UBSAN = 0xfffc;

constexpr u8 INSN_ASOP = 0x67;
constexpr u8 OPCODE_ESCAPE = 0x0f;
constexpr u8 SECOND_BYTE_OPCODE_UD1 = 0xb9;
constexpr u8 SECOND_BYTE_OPCODE_UD2 = 0x0b;


// Signal numbers and codes the handlers send.
constexpr int SIGILL = 4;
constexpr int SIGTRAP = 5;
constexpr int SIGBUS = 7;
constexpr int SIGFPE = 8;
constexpr int SIGKILL = 9;
constexpr int SIGSEGV = 11;
constexpr int ILL_ILLOPC = 1;
constexpr int ILL_ILLOPN = 2;
constexpr int FPE_INTDIV = 1;
constexpr int FPE_FLTDIV = 3;
constexpr int FPE_FLTOVF = 4;
constexpr int FPE_FLTUND = 5;
constexpr int FPE_FLTRES = 6;
constexpr int FPE_FLTINV = 7;
constexpr int TRAP_BRKPT = 1;
constexpr int TRAP_TRACE = 2;
constexpr int TRAP_HWBKPT = 4;
constexpr int BUS_ADRALN = 1;
constexpr int BUS_ADRERR = 2;
constexpr int SEGV_MAPERR = 1;
constexpr int SEGV_ACCERR = 2;

// Debug status (DR6) bits.
constexpr unsigned long DR_TRAP_BITS = 0xf;
constexpr unsigned long DR_BUS_LOCK = 1UL << 11;
constexpr unsigned long DR_STEP = 1UL << 14;
constexpr unsigned long DR6_RESERVED = 0xffff0ff0UL;
constexpr unsigned long DR7_RESET_VALUE = 0x400UL;

// Page-fault error code bits.
enum x86_pf_error_code {
	X86_PF_PROT = 1 << 0,
	X86_PF_WRITE = 1 << 1,
	X86_PF_USER = 1 << 2,
	X86_PF_RSVD = 1 << 3,
	X86_PF_INSTR = 1 << 4,
	X86_PF_PK = 1 << 5,
	X86_PF_SHSTK = 1 << 6,
	X86_PF_SGX = 1 << 15,
	X86_PF_RMP = 1 << 31,
};

struct stack_info;

// Hints for a kernel general-protection fault on a memory operand.
enum kernel_gp_hint {
	GP_NO_HINT,
	GP_NON_CANONICAL,
	GP_CANONICAL,
};

// Hardware breakpoints are disabled while a debug exception or an NMI is handled, so that
// the handler cannot trigger one: the old DR7, without its always-set bit 10, is returned
// for the restore (0 when nothing was armed).
static inline unsigned long local_db_save(void)
{
	unsigned long dr7;
	asm volatile("mov %%dr7, %0" : "=r"(dr7));
	dr7 &= ~DR7_RESET_VALUE;
	if (dr7)
		asm volatile("mov %0, %%dr7" ::"r"(DR7_RESET_VALUE));
	return dr7;
}

static inline void local_db_restore(unsigned long dr7)
{
	if (dr7)
		asm volatile("mov %0, %%dr7" ::"r"(dr7));
}

__BEGIN_DECLS

extern int show_unhandled_signals;

void trap_init(void);

struct pt_regs *sync_regs(struct pt_regs *eregs);
// The frame of a kernel-mode VMM-communication exception, copied off its interrupt stack.
struct pt_regs *vc_switch_off_ist(struct pt_regs *regs);
struct pt_regs *fixup_bad_iret(struct pt_regs *bad_regs);
// Debug exceptions from kernel and from user mode; dr6 has a bit set for each condition.
void exc_debug_kernel(struct pt_regs *regs, unsigned long dr6);
void exc_debug_user(struct pt_regs *regs, unsigned long dr6);
[[noreturn]] void handle_stack_overflow(struct pt_regs *regs, unsigned long fault_address,
					struct stack_info *info);
int decode_bug(unsigned long addr, s32 *imm, int *len);
int is_valid_bugaddr(unsigned long addr);
bool always_true(void);
void show_signal(struct task_struct *tsk, int signr, const char *type, const char *desc,
		 struct pt_regs *regs, long error_code);

[[noreturn]] void rewind_stack_and_make_dead(int signr);
void asm_load_gs_index(unsigned int selector);

__END_DECLS

// Services of other subsystems that the handlers call. Temporary declarations: they move to
// their subsystems' headers, with the real code, when those are built.

struct fpu;
struct ve_info {
	u64 exit_reason;
	u64 exit_qual;
	u64 gla;
	u64 gpa;
	u32 instr_len;
	u32 instr_info;
};

__BEGIN_DECLS
// Waiting for the instruction decoder (the memory operand's address) and for the user-access
// routines (the CLI/STI byte of a task with emulated I/O privilege).
enum kernel_gp_hint get_kernel_gp_address(struct pt_regs *regs, unsigned long *addr);
bool fixup_iopl_exception(struct pt_regs *regs);

void force_sig(int sig);
int force_sig_fault(int sig, int code, void *addr);
bool unhandled_signal(struct task_struct *tsk, int sig);
[[noreturn]] void make_task_dead(int signr);
void send_sigtrap(struct pt_regs *regs, int error_code, int si_code);

bool fixup_vdso_exception(struct pt_regs *regs, int trapnr, unsigned long error_code,
			  unsigned long fault_addr);
int poke_int3_handler(struct pt_regs *regs);
bool handle_user_split_lock(struct pt_regs *regs, long error_code);
void handle_bus_lock(struct pt_regs *regs);

struct fpu *x86_task_fpu(struct task_struct *task);
void fpu_sync_fpstate(struct fpu *fpu);
int fpu__exception_code(struct fpu *fpu, int trap_nr);
void fpu_reset_from_exception_fixup(void);

void sev_es_init_vc_handling(void);
void tdx_get_ve_info(struct ve_info *ve);
bool tdx_handle_virt_exception(struct pt_regs *regs, struct ve_info *ve);

int set_memory_ro(unsigned long addr, int numpages);
__END_DECLS
