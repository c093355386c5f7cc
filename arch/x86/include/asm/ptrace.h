// Saved register frame of an entry into the kernel.
#pragma once

#define PT_R15 0
#define PT_R14 8
#define PT_R13 16
#define PT_R12 24
#define PT_RBP 32
#define PT_RBX 40
#define PT_R11 48
#define PT_R10 56
#define PT_R9 64
#define PT_R8 72
#define PT_RAX 80
#define PT_RCX 88
#define PT_RDX 96
#define PT_RSI 104
#define PT_RDI 112
#define PT_ORIG_RAX 120
#define PT_RIP 128
#define PT_CS 136
#define PT_EFLAGS 144
#define PT_RSP 152
#define PT_SS 160
#define PTREGS_SIZE 168

#ifndef __ASSEMBLY__
#include <orvex/types.h>

struct pt_regs {
	unsigned long r15, r14, r13, r12, bp, bx;
	unsigned long r11, r10, r9, r8, ax, cx, dx, si, di;
	unsigned long orig_ax;
	unsigned long ip, cs, flags, sp, ss;
};
static_assert(sizeof(struct pt_regs) == PTREGS_SIZE);
static_assert(__builtin_offsetof(struct pt_regs, orig_ax) == PT_ORIG_RAX);
static_assert(__builtin_offsetof(struct pt_regs, ip) == PT_RIP);
static_assert(__builtin_offsetof(struct pt_regs, ss) == PT_SS);
#endif
