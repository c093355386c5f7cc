// Stubs standing in until restartable sequences, seccomp and audit are built: no task has
// sequences registered, a filter or an audit context, so each entry point has nothing to do
// and lets the system call run.
#include <orvex/types.h>

struct pt_regs;
struct seccomp_data;
struct ksignal;

extern "C" {

void __rseq_handle_notify_resume(struct ksignal *, struct pt_regs *) {}
int __secure_computing(const struct seccomp_data *) { return 0; }
void __audit_syscall_entry(int, unsigned long, unsigned long, unsigned long, unsigned long) {}
void __audit_syscall_exit(int, long) {}

} // extern "C"
