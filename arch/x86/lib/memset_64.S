// memset: fill with a byte through 8-byte stores.
//
// In:  %rdi destination, %esi byte value, %rdx length.  Out: %rax destination.
// Clobbers %rcx, %rdx, %rdi, %r8-%r10.

#include <asm/alternative.h>
#include <asm/cpufeatures.h>

	.text

// The entry: a 2-byte jump to the register form, patched out at boot with fast short REP
// STOSB, so that the whole length goes to REP STOSB.
	.p2align 4
	.globl __memset
	.type __memset, @function
	.globl memset
	.type memset, @function
__memset:
memset:
	ALTERNATIVE ".byte 0xeb, memset_orig - 1f; 1:", "", X86_FEATURE_FSRS
	movq %rdi, %r9
	movb %sil, %al
	movq %rdx, %rcx
	rep stosb
	movq %r9, %rax
	ret
	.size __memset, . - __memset
	.size memset, . - memset

	.p2align 4
	.globl memset_orig
	.type memset_orig, @function
memset_orig:
	movq %rdi, %r10
	// The byte in all eight bytes of %rax.
	movzbl %sil, %ecx
	movabsq $0x0101010101010101, %rax
	imulq %rcx, %rax

	movl %edi, %r9d
	andl $7, %r9d
	jnz .Lunaligned

.Laligned:
	movq %rdx, %rcx
	shrq $6, %rcx
	jz .Lwords
.Lloop64:
	decq %rcx
	movq %rax, 0(%rdi)
	movq %rax, 8(%rdi)
	movq %rax, 16(%rdi)
	movq %rax, 24(%rdi)
	movq %rax, 32(%rdi)
	movq %rax, 40(%rdi)
	movq %rax, 48(%rdi)
	movq %rax, 56(%rdi)
	leaq 64(%rdi), %rdi
	jnz .Lloop64

.Lwords:
	movl %edx, %ecx
	andl $63, %ecx
	shrl $3, %ecx
	jz .Lbytes
.Lloop8:
	decl %ecx
	movq %rax, 0(%rdi)
	leaq 8(%rdi), %rdi
	jnz .Lloop8

.Lbytes:
	andl $7, %edx
	jz .Ldone
.Lloop1:
	decl %edx
	movb %al, 0(%rdi)
	leaq 1(%rdi), %rdi
	jnz .Lloop1

.Ldone:
	movq %r10, %rax
	ret

.Lunaligned:
	// Up to 7 bytes go byte by byte. Otherwise one unaligned word covers the way to the
	// next 8-byte boundary; the words after it overlap it harmlessly.
	cmpq $7, %rdx
	jbe .Lbytes
	movq %rax, 0(%rdi)
	movl $8, %r8d
	subq %r9, %r8
	addq %r8, %rdi
	subq %r8, %rdx
	jmp .Laligned
	.size memset_orig, . - memset_orig

	.section .note.GNU-stack, "", @progbits
