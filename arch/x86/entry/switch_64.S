/*
 * The switch from one task's kernel stack to another's, and the first code a new task runs.
 *
 * __switch_to_asm(prev, next) saves the callee-saved registers on prev's stack, records the
 * stack pointer in prev's thread state, takes next's, restores next's registers and jumps to
 * __switch_to, whose return goes to wherever next last switched out, or for a new task to
 * ret_from_fork_asm: copy_thread left a frame there with the kernel function to run in %rbx
 * and its argument in %r12.
 */
#include <orvex/sched.h>

	.section .text, "ax"
	.code64

	.globl __switch_to_asm
	.type __switch_to_asm, @function
__switch_to_asm:
	pushq	%rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15

	movq	%rsp, TASK_THREAD_SP_OFFSET(%rdi)
	movq	TASK_THREAD_SP_OFFSET(%rsi), %rsp

	/* Stack-protected code of next compares against next's canary. */
	movq	TASK_STACK_CANARY_OFFSET(%rsi), %rbx
	movq	%rbx, %gs:percpu_stack_canary

	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	jmp	__switch_to
	.size __switch_to_asm, . - __switch_to_asm

/*
 * %rax holds the task switched away from (the return value of __switch_to); %rsp points at
 * the new task's register frame.
 */
	.globl ret_from_fork_asm
	.type ret_from_fork_asm, @function
ret_from_fork_asm:
	movq	%rax, %rdi
	movq	%rsp, %rsi
	movq	%rbx, %rdx
	movq	%r12, %rcx
	call	ret_from_fork
	jmp	swapgs_restore_regs_and_return_to_usermode
	.size ret_from_fork_asm, . - ret_from_fork_asm
