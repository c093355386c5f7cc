// The 64-bit system-call table and dispatcher, and the entry that runs a call.
#pragma once
#include <asm/ptrace.h>
#include <orvex/types.h>

constexpr unsigned int NR_syscalls = 463;

typedef long (*sys_call_ptr_t)(const struct pt_regs *);

__BEGIN_DECLS
// The handler of each number; read by nothing on the dispatch path.
extern const sys_call_ptr_t sys_call_table[NR_syscalls];
// Runs call nr (below NR_syscalls) with the arguments in regs: a switch of direct calls.
long x64_sys_call(const struct pt_regs *regs, unsigned int nr);
// Runs the call of a SYSCALL entry; true when the frame may go back by SYSRET.
bool do_syscall_64(struct pt_regs *regs, int nr);
long __x64_sys_ni_syscall(const struct pt_regs *regs);
long __ia32_sys_ni_syscall(const struct pt_regs *regs);
long __do_sys_ni_syscall(void);

// The entry and its labels, and the exits.
void entry_SYSCALL_64(void);
void entry_SYSCALL_64_safe_stack(void);
void entry_SYSCALL_64_after_hwframe(void);
void entry_SYSRETQ_unsafe_stack(void);
void entry_SYSRETQ_end(void);
void swapgs_restore_regs_and_return_to_usermode(void);
void clear_bhb_loop(void);
void entry_ibpb(void);
__END_DECLS
