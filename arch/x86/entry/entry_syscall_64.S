/*
 * The 64-bit SYSCALL entry and its SYSRET exit, and the branch-predictor routines the
 * entry may call.
 *
 * SYSCALL leaves the user RIP in RCX and RFLAGS in R11, masks RFLAGS (IF among others) and
 * loads the kernel CS, but changes neither the stack nor GS: the entry swaps GS, parks the
 * user RSP in the TSS's sp2 slot, loads the kernel page table when the tables are
 * isolated, moves to the task's kernel stack and builds the pt_regs frame there, with the
 * hardware part as an interrupt would have pushed it. The optional mitigation steps are
 * patch sites, fixed once at boot.
 */
#include <asm/alternative.h>
#include <asm/calling.h>
#include <asm/cpufeatures.h>
#include <asm/pcpu_hot.h>
#include <asm/ptrace.h>
#include <asm/segment.h>

#define ENOSYS 38
#define MSR_IA32_PRED_CMD 0x49

	.section .entry.text, "ax"
	.code64

	.p2align 6
	.globl entry_SYSCALL_64
	.type entry_SYSCALL_64, @function
entry_SYSCALL_64:
	swapgs
	movq	%rsp, %gs:cpu_tss_rw + TSS_SP2
	SWITCH_TO_KERNEL_CR3 %rsp
	movq	%gs:pcpu_hot + PCPU_HOT_TOP_OF_STACK, %rsp

	.globl entry_SYSCALL_64_safe_stack
entry_SYSCALL_64_safe_stack:
	pushq	$__USER_DS			/* ss */
	pushq	%gs:cpu_tss_rw + TSS_SP2	/* sp */
	pushq	%r11				/* flags */
	pushq	$__USER_CS			/* cs */
	pushq	%rcx				/* ip */

	.globl entry_SYSCALL_64_after_hwframe
entry_SYSCALL_64_after_hwframe:
	pushq	%rax				/* orig_ax: the number */
	movq	$-ENOSYS, %rax
	PUSH_REGS_AFTER_ERRCODE			/* ax holds -ENOSYS */

	/* No user value stays in a register the kernel might use by mistake. */
	CLEAR_REGS
	xorl	%ebp, %ebp

	movq	%rsp, %rdi
	/* The number is a 32-bit int: the upper half of RAX does not count. */
	movslq	PT_ORIG_RAX(%rsp), %rsi

	/* The predictor barrier and the branch-history clearing, where those were chosen. */
	ALTERNATIVE "", "call entry_ibpb", X86_FEATURE_IBPB_ON_ENTRY
	ALTERNATIVE "", "call clear_bhb_loop", X86_FEATURE_BHB_LOOP_CLEAR

	call	do_syscall_64
	testb	%al, %al
	jz	swapgs_restore_regs_and_return_to_usermode

	/*
	 * SYSRET: RCX and R11 come back from the frame, equal to RIP and RFLAGS (do_syscall_64
	 * checked). The last steps run on the trampoline stack, which the user page table maps.
	 */
	POP_REGS_BUT_RDI
	movq	%rsp, %rdi
	movq	%gs:cpu_tss_rw + TSS_SP0, %rsp
	pushq	(PT_RSP - PT_RDI)(%rdi)		/* the user RSP */
	pushq	(%rdi)				/* the user RDI */
	pushq	%rax				/* scratch for the switch */
	SWITCH_TO_USER_CR3 %rdi, %ax, %rax
	popq	%rax
	popq	%rdi
	popq	%rsp

	.globl entry_SYSRETQ_unsafe_stack
entry_SYSRETQ_unsafe_stack:
	swapgs
	CLEAR_CPU_BUFFERS
	sysretq
	.globl entry_SYSRETQ_end
entry_SYSRETQ_end:
	int3
	.size entry_SYSCALL_64, . - entry_SYSCALL_64

/* The selector VERW is given: the kernel data segment. */
	.p2align 1
	.globl x86_verw_sel
x86_verw_sel:
	.word	__KERNEL_DS

/*
 * Branch-history clearing: five calls, each into a block that takes five branches in a
 * loop; the gaps are breakpoints, so a mispredicted path stops at once.
 */
	.p2align 5
	.globl clear_bhb_loop
	.type clear_bhb_loop, @function
clear_bhb_loop:
	pushq	%rbp
	movq	%rsp, %rbp
	movl	$5, %ecx
	call	1f
	jmp	5f
	.p2align 5
	int3
1:	call	2f
	ret
	int3
	.p2align 5
2:	movl	$5, %eax
3:	jmp	4f
	nop
4:	subl	$1, %eax
	jnz	3b
	subl	$1, %ecx
	jnz	1b
	ret
5:	lfence
	popq	%rbp
	ret
	.size clear_bhb_loop, . - clear_bhb_loop

/*
 * The indirect-branch predictor barrier; where the barrier leaves return predictions
 * alone, the return-stack buffer is then filled with 32 harmless entries.
 */
	.p2align 4
	.globl entry_ibpb
	.type entry_ibpb, @function
entry_ibpb:
	movl	$MSR_IA32_PRED_CMD, %ecx
	movl	x86_pred_cmd(%rip), %eax
	xorl	%edx, %edx
	wrmsr
	ALTERNATIVE "JMP32 .Librs_done", "", X86_BUG_IBPB_NO_RET
	movl	$16, %eax
.Lrsb_loop:
	call	1f
	int3
1:	call	2f
	int3
2:	decl	%eax
	jnz	.Lrsb_loop
	addq	$(8 * 32), %rsp
	lfence
.Librs_done:
	ret
	.size entry_ibpb, . - entry_ibpb

	.section .note.GNU-stack, "", @progbits
