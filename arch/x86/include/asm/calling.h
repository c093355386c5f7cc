/*
 * Saving and restoring the general registers of a pt_regs frame, shared by the entry
 * code, the early exception path and tests that build frames.
 */
#pragma once
#include <asm/alternative.h>
#include <asm/cpufeatures.h>

/* Push the registers of a pt_regs frame above an already pushed orig_ax slot. */
.macro PUSH_REGS_AFTER_ERRCODE
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rcx
	pushq	%rax
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
.endm

/* Pop the frame's registers down to RSI, leaving the stack pointer at the RDI slot. */
.macro POP_REGS_BUT_RDI
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	popq	%rcx
	popq	%rdx
	popq	%rsi
.endm

.macro POP_REGS
	POP_REGS_BUT_RDI
	popq	%rdi
.endm

/*
 * Page-table isolation: the kernel and user page tables are a pair, the user one 4 KiB
 * above; with process-context identifiers the user one runs under the kernel's identifier
 * with bit 11 set. Bit 63 of the value written asks the processor to keep the identifier's
 * translations. Both switches are patched in at boot on processors with "pti" and cost
 * one jump elsewhere; they run before (entry) or after (exit) the kernel's own data is
 * mapped, so they test nothing in memory.
 */
#define PTI_USER_PGTABLE_AND_PCID_MASK 0x1800
#define PTI_USER_PGTABLE_MASK 0x1000
#define PTI_USER_PCID_MASK 0x800
#define CR3_PCID_MASK 0x7ff
#define TLB_STATE_USER_PCID_FLUSH_MASK 22

/* A 5-byte jump whose length does not depend on the distance (for patched regions). */
.macro JMP32 target
	.byte	0xe9
	.long	\target - . - 4
.endm

.macro SWITCH_TO_KERNEL_CR3 scratch_reg:req
	ALTERNATIVE "JMP32 .Lend_kcr3_\@", "", X86_FEATURE_PTI
	movq	%cr3, \scratch_reg
	andq	$(~PTI_USER_PGTABLE_AND_PCID_MASK), \scratch_reg
	ALTERNATIVE "", "btsq $63, \scratch_reg", X86_FEATURE_PCID
	movq	\scratch_reg, %cr3
.Lend_kcr3_\@:
.endm

/* scratch2_reg is a 16-bit name of a second scratch register (e.g. %ax). */
.macro SWITCH_TO_USER_CR3 scratch_reg:req scratch2_reg:req scratch2_reg64:req
	ALTERNATIVE "JMP32 .Lend_ucr3_\@", "", X86_FEATURE_PTI
	movq	%cr3, \scratch_reg
	ALTERNATIVE "JMP32 .Lwrcr3_\@", "", X86_FEATURE_PCID
	/* A flush of the user identifier pending: load without keeping its translations. */
	movq	\scratch_reg, \scratch2_reg64
	andq	$CR3_PCID_MASK, \scratch2_reg64
	btw	\scratch2_reg, %gs:cpu_tlbstate + TLB_STATE_USER_PCID_FLUSH_MASK
	jnc	.Lnoflush_\@
	btrw	\scratch2_reg, %gs:cpu_tlbstate + TLB_STATE_USER_PCID_FLUSH_MASK
	jmp	.Lpcid_\@
.Lnoflush_\@:
	btsq	$63, \scratch_reg
.Lpcid_\@:
	orq	$PTI_USER_PCID_MASK, \scratch_reg
.Lwrcr3_\@:
	orq	$PTI_USER_PGTABLE_MASK, \scratch_reg
	movq	\scratch_reg, %cr3
.Lend_ucr3_\@:
.endm

/* Zero every general register but RSP, so that no user value lingers in the kernel. */
.macro CLEAR_REGS
	xorl	%edi, %edi
	xorl	%esi, %esi
	xorl	%edx, %edx
	xorl	%ecx, %ecx
	xorl	%eax, %eax
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	xorl	%ebx, %ebx
	xorl	%r12d, %r12d
	xorl	%r13d, %r13d
	xorl	%r14d, %r14d
	xorl	%r15d, %r15d
.endm

#define TSS_SP0 4
#define TSS_SP2 20

/* VERW on the kernel data selector flushes the processor's buffers where that was chosen. */
.macro CLEAR_CPU_BUFFERS
	ALTERNATIVE "", "verw x86_verw_sel(%rip)", X86_FEATURE_CLEAR_CPU_BUF
.endm
