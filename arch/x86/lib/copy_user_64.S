// Block copy and clear of user memory for processors without the fast short string forms.
//
// rep_movs_alternative: in %rdi destination, %rsi source, %rcx count; out %rcx the bytes not
// copied (0 on success). Clobbers %rax, %rsi, %rdi.
// rep_stos_alternative: in %rdi destination, %rcx count; out %rcx the bytes not cleared.
// Clobbers %rax, %rdi.
//
// Both run inside the caller's SMAP window. %rcx is the count still to do at every moment;
// each fast step that faults hands over to the byte loop at the same place, which stops at
// exactly the faulting byte, so the result is exact.

#include <asm/alternative.h>
#include <asm/cpufeatures.h>
#include <asm/extable.h>

	.text

	.p2align 4
	.globl rep_movs_alternative
	.type rep_movs_alternative, @function
rep_movs_alternative:
	cmpq $64, %rcx
	jae .Llarge
.Lsmall:
	cmpl $8, %ecx
	jae .Lword
	testl %ecx, %ecx
	je .Lexit
.Lcopy_user_tail:
0:	movb (%rsi), %al
1:	movb %al, (%rdi)
	incq %rdi
	incq %rsi
	decq %rcx
	jne .Lcopy_user_tail
.Lexit:
	ret
	_ASM_EXTABLE_TYPE 0b, .Lexit, EX_TYPE_UACCESS
	_ASM_EXTABLE_TYPE 1b, .Lexit, EX_TYPE_UACCESS

	.p2align 4
.Lword:
2:	movq (%rsi), %rax
3:	movq %rax, (%rdi)
	addq $8, %rsi
	addq $8, %rdi
	subl $8, %ecx
	je .Lexit
	cmpl $8, %ecx
	jae .Lword
	jmp .Lcopy_user_tail
	_ASM_EXTABLE_TYPE 2b, .Lcopy_user_tail, EX_TYPE_UACCESS
	_ASM_EXTABLE_TYPE 3b, .Lcopy_user_tail, EX_TYPE_UACCESS

// 64 bytes or more: REP MOVSB with "erms" (patched in at boot), else the word loop.
.Llarge:
	ALTERNATIVE ".byte 0xeb, .Llarge_words - 1f; 1:", "", X86_FEATURE_ERMS
.Llarge_movsb:
4:	rep movsb
5:	ret
	_ASM_EXTABLE_TYPE 4b, 5b, EX_TYPE_UACCESS

// The first 8 bytes unaligned, then words from the destination's next 8-byte boundary (the
// overlap is copied twice), then the last bytes one by one. A fault in the word copy turns
// the words left back into bytes and lets the byte loop find the faulting one.
.Llarge_words:
6:	movq (%rsi), %rax
7:	movq %rax, (%rdi)
	_ASM_EXTABLE_TYPE 6b, .Lcopy_user_tail, EX_TYPE_UACCESS
	_ASM_EXTABLE_TYPE 7b, .Lcopy_user_tail, EX_TYPE_UACCESS
	leaq 8(%rdi), %rax
	andq $-8, %rax
	subq %rdi, %rax
	addq %rax, %rdi
	addq %rax, %rsi
	subq %rax, %rcx
	movq %rcx, %rax
	shrq $3, %rcx
	andl $7, %eax
8:	rep movsq
	movl %eax, %ecx
	testl %ecx, %ecx
	jne .Lcopy_user_tail
	ret
9:	leaq (%rax, %rcx, 8), %rcx
	jmp .Lcopy_user_tail
	_ASM_EXTABLE_TYPE 8b, 9b, EX_TYPE_UACCESS
	.size rep_movs_alternative, . - rep_movs_alternative

// The two large forms, each forced whatever the processor has.
	.p2align 4
	.globl rep_movs_alternative_erms
	.type rep_movs_alternative_erms, @function
rep_movs_alternative_erms:
	cmpq $64, %rcx
	jae .Llarge_movsb
	jmp .Lsmall
	.size rep_movs_alternative_erms, . - rep_movs_alternative_erms

	.p2align 4
	.globl rep_movs_alternative_words
	.type rep_movs_alternative_words, @function
rep_movs_alternative_words:
	cmpq $64, %rcx
	jae .Llarge_words
	jmp .Lsmall
	.size rep_movs_alternative_words, . - rep_movs_alternative_words

// Zeroing: 64-byte blocks while 64 or more remain, then words, then bytes. A fault in a
// block or word store continues with the byte loop at the start of that store.
	.p2align 4
	.globl rep_stos_alternative
	.type rep_stos_alternative, @function
rep_stos_alternative:
	xorl %eax, %eax
	cmpq $64, %rcx
	jae .Lunrolled
	cmpl $8, %ecx
	jae .Lclear_word
	testl %ecx, %ecx
	je .Lclear_exit
.Lclear_user_tail:
0:	movb %al, (%rdi)
	incq %rdi
	decq %rcx
	jne .Lclear_user_tail
.Lclear_exit:
	ret
	_ASM_EXTABLE_TYPE 0b, .Lclear_exit, EX_TYPE_UACCESS

	.p2align 4
.Lclear_word:
1:	movq %rax, (%rdi)
	addq $8, %rdi
	subl $8, %ecx
	je .Lclear_exit
	cmpl $8, %ecx
	jae .Lclear_word
	jmp .Lclear_user_tail
	_ASM_EXTABLE_TYPE 1b, .Lclear_user_tail, EX_TYPE_UACCESS

	.p2align 4
.Lunrolled:
10:	movq %rax, (%rdi)
11:	movq %rax, 8(%rdi)
12:	movq %rax, 16(%rdi)
13:	movq %rax, 24(%rdi)
14:	movq %rax, 32(%rdi)
15:	movq %rax, 40(%rdi)
16:	movq %rax, 48(%rdi)
17:	movq %rax, 56(%rdi)
	addq $64, %rdi
	subq $64, %rcx
	cmpq $64, %rcx
	jae .Lunrolled
	cmpl $8, %ecx
	jae .Lclear_word
	testl %ecx, %ecx
	jne .Lclear_user_tail
	ret
	_ASM_EXTABLE_TYPE 10b, .Lclear_user_tail, EX_TYPE_UACCESS
	_ASM_EXTABLE_TYPE 11b, .Lclear_user_tail, EX_TYPE_UACCESS
	_ASM_EXTABLE_TYPE 12b, .Lclear_user_tail, EX_TYPE_UACCESS
	_ASM_EXTABLE_TYPE 13b, .Lclear_user_tail, EX_TYPE_UACCESS
	_ASM_EXTABLE_TYPE 14b, .Lclear_user_tail, EX_TYPE_UACCESS
	_ASM_EXTABLE_TYPE 15b, .Lclear_user_tail, EX_TYPE_UACCESS
	_ASM_EXTABLE_TYPE 16b, .Lclear_user_tail, EX_TYPE_UACCESS
	_ASM_EXTABLE_TYPE 17b, .Lclear_user_tail, EX_TYPE_UACCESS
	.size rep_stos_alternative, . - rep_stos_alternative

// A machine-check-safe copy: one REP MOVSB whose fault or machine check on the source ends
// it with the bytes left. In %rdi, %rsi, %rdx; out %rax.
	.p2align 4
	.globl copy_mc_enhanced_fast_string
	.type copy_mc_enhanced_fast_string, @function
copy_mc_enhanced_fast_string:
	movq %rdx, %rcx
0:	rep movsb
	xorl %eax, %eax
	ret
1:	movq %rcx, %rax
	ret
	_ASM_EXTABLE_TYPE 0b, 1b, EX_TYPE_DEFAULT_MCE_SAFE
	.size copy_mc_enhanced_fast_string, . - copy_mc_enhanced_fast_string

	.section .note.GNU-stack, "", @progbits
