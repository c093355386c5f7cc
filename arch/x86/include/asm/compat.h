// The 32-bit system-call state of the current task.
#pragma once
#include <asm/thread_info.h>
#include <orvex/sched.h>

// True while the current task runs a 32-bit system call.
static inline bool in_compat_syscall(void)
{
	return current_thread_info()->status & TS_COMPAT;
}
