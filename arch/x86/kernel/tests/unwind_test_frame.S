/*
 * Test helper: unwind_test_exception_frame(fn, arg) builds on the stack a register frame
 * as the entry code does for an exception taken at unwind_test_frame_ip, points the frame
 * pointer at it with bit 0 set, and calls fn(regs, arg). The caller's return address is
 * kept in unwind_test_frame_ret for the test to compare with.
 */
#include <asm/calling.h>
	.text
	.globl	unwind_test_exception_frame
	.type	unwind_test_exception_frame, @function
unwind_test_exception_frame:
	pushq	%rbp
	movq	%rsp, %rbp
	.globl	unwind_test_frame_ip
unwind_test_frame_ip:
	movq	8(%rbp), %rax
	movq	%rax, unwind_test_frame_ret(%rip)
	movq	%rsp, %rax
	pushq	$0			/* keeps the call below 16-byte aligned */
	/* The hardware part: ss, rsp, rflags, cs, rip. */
	pushq	$0x18
	pushq	%rax
	pushfq
	pushq	$0x10
	leaq	unwind_test_frame_ip(%rip), %rax
	pushq	%rax
	pushq	$-1			/* orig_ax */
	PUSH_REGS_AFTER_ERRCODE
	movq	%rdi, %rax
	movq	%rsp, %rdi
	leaq	1(%rsp), %rbp
	call	*%rax
	.globl	unwind_test_frame_call_ret
unwind_test_frame_call_ret:
	addq	$(21 * 8 + 8), %rsp
	popq	%rbp
	ret
	.size	unwind_test_exception_frame, . - unwind_test_exception_frame

	.data
	.balign	8
	.globl	unwind_test_frame_ret
unwind_test_frame_ret:
	.quad	0
	.section .note.GNU-stack, "", @progbits
