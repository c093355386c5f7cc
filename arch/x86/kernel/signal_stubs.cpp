// Stubs standing in until single-step reports and the 32-bit vDSO are built: no single-step
// report is due, and no system call comes from a 32-bit vDSO signal return.
#include <asm/ptrace.h>

extern "C" {

void user_single_step_report(struct pt_regs *) {}
bool arch_syscall_is_vdso_sigreturn(struct pt_regs *) { return false; }

} // extern "C"
