// Zeroing of one 4 KiB page, in three forms; the call site picks one.
//
// In: %rdi page address. Clobbers %rax, %rcx, %rdi.

	.text

// 64 blocks of eight zero words through registers.
	.p2align 4
	.globl clear_page_orig
	.type clear_page_orig, @function
clear_page_orig:
	xorl %eax, %eax
	movl $4096 / 64, %ecx
1:	decl %ecx
	movq %rax, 0(%rdi)
	movq %rax, 8(%rdi)
	movq %rax, 16(%rdi)
	movq %rax, 24(%rdi)
	movq %rax, 32(%rdi)
	movq %rax, 40(%rdi)
	movq %rax, 48(%rdi)
	movq %rax, 56(%rdi)
	leaq 64(%rdi), %rdi
	jnz 1b
	ret
	.size clear_page_orig, . - clear_page_orig

// REP STOSQ of 512 zero words.
	.p2align 4
	.globl clear_page_rep
	.type clear_page_rep, @function
clear_page_rep:
	movl $4096 / 8, %ecx
	xorl %eax, %eax
	rep stosq
	ret
	.size clear_page_rep, . - clear_page_rep

// REP STOSB of 4096 zero bytes.
	.p2align 4
	.globl clear_page_erms
	.type clear_page_erms, @function
clear_page_erms:
	movl $4096, %ecx
	xorl %eax, %eax
	rep stosb
	ret
	.size clear_page_erms, . - clear_page_erms

	.section .note.GNU-stack, "", @progbits
