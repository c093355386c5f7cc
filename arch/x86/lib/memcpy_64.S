// memcpy: forward copy, the buffers must not overlap. Register loops of 32-byte chunks and
// a tail of at most four loads and four stores.
//
// In:  %rdi destination, %rsi source, %rdx length.  Out: %rax destination.
// Clobbers %rcx, %rdx, %rsi, %rdi, %r8-%r11.
//
// The chunk loops and the tail are also entered by memmove (memmove_64.S), with %rax already
// holding the destination:
//   __memcpy_forward   %rdx >= 32; 32-byte chunks from the start, then the tail;
//   __memcpy_backward  %rdx >= 32; 32-byte chunks from the end, then the tail on the front;
//   __memcpy_tail      %rdx < 32; loads everything before storing anything, so it is safe
//                      for overlapping buffers.
// Each chunk loads its four words before storing them, so the forward loop is safe when the
// destination lies below the source and the backward loop when it lies above.

#include <asm/alternative.h>
#include <asm/cpufeatures.h>

	.text

// The entry: a 2-byte jump to the register form, patched out at boot with fast short REP
// MOVSB, so that the whole length goes to REP MOVSB.
	.p2align 4
	.globl __memcpy
	.type __memcpy, @function
	.globl memcpy
	.type memcpy, @function
__memcpy:
memcpy:
	ALTERNATIVE ".byte 0xeb, memcpy_orig - 1f; 1:", "", X86_FEATURE_FSRM
	movq %rdi, %rax
	movq %rdx, %rcx
	rep movsb
	ret
	.size __memcpy, . - __memcpy
	.size memcpy, . - memcpy

	.p2align 4
	.globl memcpy_orig
	.type memcpy_orig, @function
memcpy_orig:
	movq %rdi, %rax
	cmpq $32, %rdx
	jb __memcpy_tail

	// Copy backwards when the source's low address byte is below the destination's, as
	// signed bytes, so that loads do not run into recent stores whose addresses agree with
	// theirs in the low bits only, which the processor may treat as a dependency.
	cmpb %dil, %sil
	jl __memcpy_backward
	jmp __memcpy_forward
	.size memcpy_orig, . - memcpy_orig

	.p2align 4
	.globl __memcpy_forward
	.hidden __memcpy_forward
	.type __memcpy_forward, @function
__memcpy_forward:
	subq $32, %rdx
1:	movq 0(%rsi), %r8
	movq 8(%rsi), %r9
	movq 16(%rsi), %r10
	movq 24(%rsi), %r11
	movq %r8, 0(%rdi)
	movq %r9, 8(%rdi)
	movq %r10, 16(%rdi)
	movq %r11, 24(%rdi)
	leaq 32(%rsi), %rsi
	leaq 32(%rdi), %rdi
	subq $32, %rdx
	jae 1b
	addq $32, %rdx
	jmp __memcpy_tail
	.size __memcpy_forward, . - __memcpy_forward

	.p2align 4
	.globl __memcpy_backward
	.hidden __memcpy_backward
	.type __memcpy_backward, @function
__memcpy_backward:
	addq %rdx, %rsi
	addq %rdx, %rdi
	subq $32, %rdx
1:	movq -8(%rsi), %r8
	movq -16(%rsi), %r9
	movq -24(%rsi), %r10
	movq -32(%rsi), %r11
	movq %r8, -8(%rdi)
	movq %r9, -16(%rdi)
	movq %r10, -24(%rdi)
	movq %r11, -32(%rdi)
	leaq -32(%rsi), %rsi
	leaq -32(%rdi), %rdi
	subq $32, %rdx
	jae 1b
	addq $32, %rdx
	// What is left lies at the front.
	subq %rdx, %rsi
	subq %rdx, %rdi
	jmp __memcpy_tail
	.size __memcpy_backward, . - __memcpy_backward

	.p2align 4
	.globl __memcpy_tail
	.hidden __memcpy_tail
	.type __memcpy_tail, @function
__memcpy_tail:
	cmpl $16, %edx
	jb 2f
	// 16 to 31 bytes: the first and the last 16, overlapping in the middle.
	movq 0(%rsi), %r8
	movq 8(%rsi), %r9
	movq -16(%rsi, %rdx), %r10
	movq -8(%rsi, %rdx), %r11
	movq %r8, 0(%rdi)
	movq %r9, 8(%rdi)
	movq %r10, -16(%rdi, %rdx)
	movq %r11, -8(%rdi, %rdx)
	ret

2:	cmpl $8, %edx
	jb 3f
	// 8 to 15 bytes: the first and the last word.
	movq 0(%rsi), %r8
	movq -8(%rsi, %rdx), %r9
	movq %r8, 0(%rdi)
	movq %r9, -8(%rdi, %rdx)
	ret

3:	cmpl $4, %edx
	jb 4f
	// 4 to 7 bytes: the first and the last 4-byte word.
	movl 0(%rsi), %ecx
	movl -4(%rsi, %rdx), %r8d
	movl %ecx, 0(%rdi)
	movl %r8d, -4(%rdi, %rdx)
	ret

4:	cmpl $1, %edx
	jb 5f
	// 1 to 3 bytes: byte 0, and for 2 or 3 bytes byte 1 and the last byte.
	movzbl 0(%rsi), %ecx
	je 6f
	movzbl 1(%rsi), %r8d
	movzbl -1(%rsi, %rdx), %r9d
	movb %r8b, 1(%rdi)
	movb %r9b, -1(%rdi, %rdx)
6:	movb %cl, 0(%rdi)
5:	ret
	.size __memcpy_tail, . - __memcpy_tail

	.section .note.GNU-stack, "", @progbits
