// Per-thread flags: bits of thread_info.flags, changed with atomic bit operations.
#pragma once

#define TIF_NOTIFY_RESUME 1
#define TIF_SIGPENDING 2
#define TIF_NEED_RESCHED 3
#define TIF_UPROBE 12	       // part of the exit-to-user mask; nothing sets it
#define TIF_PATCH_PENDING 13   // part of the exit-to-user mask; nothing sets it
#define TIF_SSBD 5	       // speculative store bypass disabled for the task
#define TIF_SPEC_IB 9	       // indirect-branch speculation restricted for the task
#define TIF_SPEC_L1D_FLUSH 10  // the L1D cache is flushed when the task leaves the processor
#define TIF_USER_RETURN_NOTIFY 11
#define TIF_FPU_RELOAD 14	       // FPU registers must be reloaded before user mode
#define TIF_NOCPUID 15	       // CPUID faults in user mode
#define TIF_NOTSC 16	       // RDTSC faults in user mode
#define TIF_NOTIFY_SIGNAL 17   // task work that must interrupt system calls
#define TIF_POLLING_NRFLAG 21  // idle polls the reschedule flag
#define TIF_IO_BITMAP 22
#define TIF_SPEC_FORCE_UPDATE 23 // speculation controls must be recomputed
#define TIF_BLOCKSTEP 25
#define TIF_ADDR32 29

#define _TIF_NEED_RESCHED (1UL << TIF_NEED_RESCHED)
#define _TIF_SSBD (1UL << TIF_SSBD)
#define _TIF_SPEC_IB (1UL << TIF_SPEC_IB)
#define _TIF_USER_RETURN_NOTIFY (1UL << TIF_USER_RETURN_NOTIFY)
#define _TIF_FPU_RELOAD (1UL << TIF_FPU_RELOAD)
#define _TIF_NOCPUID (1UL << TIF_NOCPUID)
#define _TIF_NOTSC (1UL << TIF_NOTSC)
#define _TIF_POLLING_NRFLAG (1UL << TIF_POLLING_NRFLAG)
#define _TIF_IO_BITMAP (1UL << TIF_IO_BITMAP)
#define _TIF_SPEC_FORCE_UPDATE (1UL << TIF_SPEC_FORCE_UPDATE)
#define _TIF_BLOCKSTEP (1UL << TIF_BLOCKSTEP)
#define _TIF_ADDR32 (1UL << TIF_ADDR32)

// The switch work selected by the incoming and the outgoing task's flags.
#define _TIF_WORK_CTXSW_BASE                                                                       \
	(_TIF_NOCPUID | _TIF_NOTSC | _TIF_BLOCKSTEP | _TIF_SSBD | _TIF_SPEC_FORCE_UPDATE)
#define _TIF_WORK_CTXSW (_TIF_WORK_CTXSW_BASE | _TIF_SPEC_IB)
#define _TIF_WORK_CTXSW_NEXT _TIF_WORK_CTXSW
#define _TIF_WORK_CTXSW_PREV (_TIF_WORK_CTXSW | _TIF_USER_RETURN_NOTIFY | _TIF_IO_BITMAP)
static_assert(_TIF_WORK_CTXSW_NEXT == 0x2818220);
static_assert(_TIF_WORK_CTXSW_PREV == 0x2c18a20);

// thread_info.status: the task is in a 32-bit system call.
#define TS_COMPAT 0x0002

#ifndef __ASSEMBLY__
#include <orvex/types.h>

struct thread_info {
	unsigned long flags;	   // TIF_* bits
	unsigned long syscall_work; // generic entry work bits
	u32 status;		   // TS_* bits
	u32 cpu;
};
#endif
