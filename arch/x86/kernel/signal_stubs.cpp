// Stubs standing in until signal delivery and the 32-bit vDSO are built: no task has a
// handler to run, no single-step report is due, and no system call comes from a 32-bit
// vDSO signal return.
#include <asm/ptrace.h>

extern "C" {

void arch_do_signal_or_restart(struct pt_regs *) {}
void user_single_step_report(struct pt_regs *) {}
bool arch_syscall_is_vdso_sigreturn(struct pt_regs *) { return false; }

} // extern "C"
