// The 64-bit signal frame as user space sees it on its stack: the saved registers, the
// context record and the frame with its restorer address and signal information.
#pragma once
#include <orvex/types.h>
#include <uapi/signal.h>

// The registers as the frame keeps them.
struct sigcontext_64 {
	u64 r8, r9, r10, r11, r12, r13, r14, r15;
	u64 di, si, bp, bx, dx, ax, cx, sp, ip;
	u64 flags;
	u16 cs, gs, fs, ss;
	u64 err, trapno, oldmask, cr2;
	u64 fpstate; // user address of the FPU area
	u64 reserved1[8];
};
static_assert(sizeof(struct sigcontext_64) == 256);
static_assert(__builtin_offsetof(struct sigcontext_64, flags) == 136);
static_assert(__builtin_offsetof(struct sigcontext_64, fpstate) == 184);

struct ucontext_64 {
	u64 uc_flags;
	u64 uc_link;
	struct user_stack uc_stack;
	struct sigcontext_64 uc_mcontext;
	u64 uc_sigmask;
};

struct rt_sigframe {
	u64 pretcode;
	struct ucontext_64 uc;
	u8 info[SIGINFO_USER_SIZE];
};
static_assert(sizeof(struct rt_sigframe) == 440);
static_assert(__builtin_offsetof(struct rt_sigframe, uc.uc_mcontext) == 48);
static_assert(__builtin_offsetof(struct rt_sigframe, uc.uc_mcontext.cs) == 192);
static_assert(__builtin_offsetof(struct rt_sigframe, uc.uc_mcontext.err) == 200);
static_assert(__builtin_offsetof(struct rt_sigframe, uc.uc_mcontext.fpstate) == 232);
static_assert(__builtin_offsetof(struct rt_sigframe, uc.uc_sigmask) == 304);
static_assert(__builtin_offsetof(struct rt_sigframe, info) == 312);
