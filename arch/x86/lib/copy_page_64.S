// Copy of one 4 KiB page.
//
// In: %rdi destination page, %rsi source page.
// Clobbers %rax, %rcx, %rdx, %rsi, %rdi, %r8-%r11.

#define BLOCKS (4096 / 64)
#define TAIL_BLOCKS 5

#include <asm/alternative.h>
#include <asm/cpufeatures.h>

	.text

// With fast REP strings: REP MOVSQ of 512 words; otherwise the register form.
	.p2align 4
	.globl copy_page
	.type copy_page, @function
copy_page:
	ALTERNATIVE ".byte 0xeb, copy_page_regs - 1f; 1:", "", X86_FEATURE_REP_GOOD
	movl $4096 / 8, %ecx
	rep movsq
	ret
	.size copy_page, . - copy_page

// 64-byte blocks through eight registers, prefetching 320 bytes ahead except in the last
// five blocks, whose prefetch would reach past the source page.
	.p2align 4
	.globl copy_page_regs
	.type copy_page_regs, @function
copy_page_regs:
	subq $16, %rsp
	movq %rbx, 0(%rsp)
	movq %r12, 8(%rsp)

	movl $BLOCKS - TAIL_BLOCKS, %ecx
1:	prefetcht0 TAIL_BLOCKS * 64(%rsi)
	movq 0(%rsi), %rax
	movq 8(%rsi), %rbx
	movq 16(%rsi), %rdx
	movq 24(%rsi), %r8
	movq 32(%rsi), %r9
	movq 40(%rsi), %r10
	movq 48(%rsi), %r11
	movq 56(%rsi), %r12
	movq %rax, 0(%rdi)
	movq %rbx, 8(%rdi)
	movq %rdx, 16(%rdi)
	movq %r8, 24(%rdi)
	movq %r9, 32(%rdi)
	movq %r10, 40(%rdi)
	movq %r11, 48(%rdi)
	movq %r12, 56(%rdi)
	leaq 64(%rsi), %rsi
	leaq 64(%rdi), %rdi
	decl %ecx
	jnz 1b

	movl $TAIL_BLOCKS, %ecx
2:	movq 0(%rsi), %rax
	movq 8(%rsi), %rbx
	movq 16(%rsi), %rdx
	movq 24(%rsi), %r8
	movq 32(%rsi), %r9
	movq 40(%rsi), %r10
	movq 48(%rsi), %r11
	movq 56(%rsi), %r12
	movq %rax, 0(%rdi)
	movq %rbx, 8(%rdi)
	movq %rdx, 16(%rdi)
	movq %r8, 24(%rdi)
	movq %r9, 32(%rdi)
	movq %r10, 40(%rdi)
	movq %r11, 48(%rdi)
	movq %r12, 56(%rdi)
	leaq 64(%rsi), %rsi
	leaq 64(%rdi), %rdi
	decl %ecx
	jnz 2b

	movq 0(%rsp), %rbx
	movq 8(%rsp), %r12
	addq $16, %rsp
	ret
	.size copy_page_regs, . - copy_page_regs

	.section .note.GNU-stack, "", @progbits
