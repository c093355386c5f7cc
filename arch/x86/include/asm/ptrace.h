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

#ifndef __ASSEMBLY__
// The frame came from user mode when the requested privilege level of its code segment is
// not zero.
static __always_inline bool user_mode(const struct pt_regs *regs)
{
	return (regs->cs & 3) != 0;
}

static __always_inline unsigned long instruction_pointer(const struct pt_regs *regs)
{
	return regs->ip;
}

// Byte offset of a general register in the frame, by the processor's register number
// (0 ax, 1 cx, 2 dx, 3 bx, 4 sp, 5 bp, 6 si, 7 di, 8 to 15 r8 to r15); -EDOM (-33) for any
// other.
static inline int pt_regs_offset(struct pt_regs *, int regno)
{
	static constexpr int offsets[16] = {
		PT_RAX, PT_RCX, PT_RDX, PT_RBX, PT_RSP, PT_RBP, PT_RSI, PT_RDI,
		PT_R8,	PT_R9,	PT_R10, PT_R11, PT_R12, PT_R13, PT_R14, PT_R15,
	};
	if (regno < 0 || regno >= 16)
		return -33;
	return offsets[regno];
}

static inline unsigned long *pt_regs_slot(struct pt_regs *regs, int regno)
{
	int off = pt_regs_offset(regs, regno);
	return off < 0 ? nullptr : (unsigned long *)((char *)regs + off);
}
#endif
