// memmove: copy that allows overlapping buffers.
//
// In:  %rdi destination, %rsi source, %rdx length.  Out: %rax destination.
// Clobbers %rcx, %rdx, %rsi, %rdi, %r8-%r11.
//
// The copy runs forwards unless the source lies below the destination and reaches into it.
// Short copies use the load-everything-first tail of memcpy; long copies between addresses
// with the same low byte use REP MOVSQ; everything else the 32-byte chunk loops of memcpy
// (memcpy_64.S) in the safe direction. The fast string forms replace the forward path.

#define MOVSQ_MIN 680

#include <asm/alternative.h>
#include <asm/cpufeatures.h>

// Jumps of a fixed length, for patched regions whose size must not depend on the distance.
.macro JMP32 target
	.byte 0xe9
	.long \target - . - 4
.endm
.macro JB32 target
	.byte 0x0f, 0x82
	.long \target - . - 4
.endm

	.text

	.p2align 4
	.globl __memmove
	.type __memmove, @function
	.globl memmove
	.type memmove, @function
__memmove:
memmove:
	movq %rdi, %rax

	// Forwards when src >= dst or src + len <= dst.
	cmpq %rdi, %rsi
	jae .Lforward
	leaq (%rsi, %rdx), %r8
	cmpq %rdi, %r8
	jbe .Lforward

	// Backwards.
	cmpq $32, %rdx
	jb __memcpy_tail
	cmpq $MOVSQ_MIN, %rdx
	jb __memcpy_backward
	cmpb %dil, %sil
	jne __memcpy_backward
	// Words from the end down; the first 8 source bytes, saved before anything is written,
	// cover the front remainder.
	movq 0(%rsi), %r11
	movq %rdi, %r10
	leaq -8(%rsi, %rdx), %rsi
	leaq -8(%rdi, %rdx), %rdi
	movq %rdx, %rcx
	shrq $3, %rcx
	std
	rep movsq
	cld
	movq %r11, 0(%r10)
	ret

// Forwards: REP MOVSB with "erms" from 32 bytes on, with "fsrm" for every length; the
// register forms otherwise. Both choices are patched at boot (the sites are published for
// the checks of the selection).
.Lforward:
	.globl memmove_forward_select
memmove_forward_select:
	ALTERNATIVE "JMP32 .Lforward_regs", "", X86_FEATURE_ERMS
	ALTERNATIVE "cmpq $32, %rdx; JB32 .Lforward_regs", "", X86_FEATURE_FSRM
	movq %rdx, %rcx
	rep movsb
	ret

.Lforward_regs:
	cmpq $32, %rdx
	jb __memcpy_tail
	cmpq $MOVSQ_MIN, %rdx
	jb __memcpy_forward
	cmpb %dil, %sil
	jne __memcpy_forward
	// Words from the start up; the last 8 source bytes, saved before anything is written,
	// cover the tail remainder.
	movq -8(%rsi, %rdx), %r11
	leaq -8(%rdi, %rdx), %r10
	movq %rdx, %rcx
	shrq $3, %rcx
	rep movsq
	movq %r11, 0(%r10)
	ret
	.size __memmove, . - __memmove
	.size memmove, . - memmove

	.section .note.GNU-stack, "", @progbits
