// Single-value reads from user memory.
//
// In: %rax the user address.  Out: %rax 0 or -EFAULT, %rdx the value zero-extended (0 on a
// fault). No other register changes.
//
// The checked forms replace an address above USER_PTR_MAX by USER_PTR_MAX with a
// conditional move, so that no path, speculative or not, loads from a kernel address; the
// access there faults. The unchecked forms trust the caller's check and put a speculation
// barrier after opening the window instead.

#include <asm/extable.h>
#include <asm/smap.h>

#define EFAULT 14
#define USER_PTR_MAX 0x7ffffffff000

	.text

.macro GET_USER name, load, check
	.p2align 4
	.globl \name
	.type \name, @function
\name:
	.if \check
	movabsq $USER_PTR_MAX, %rdx
	cmpq %rdx, %rax
	cmova %rdx, %rax
	ASM_USER_STAC
	.else
	ASM_USER_STAC
	ALTERNATIVE "", "lfence", X86_FEATURE_LFENCE_RDTSC
	.endif
1:	\load
	xorl %eax, %eax
	ASM_USER_CLAC
	ret
2:	ASM_USER_CLAC
	xorl %edx, %edx
	movq $-EFAULT, %rax
	ret
	_ASM_EXTABLE_TYPE 1b, 2b, EX_TYPE_UACCESS
	.size \name, . - \name
.endm

GET_USER __get_user_1, "movzbl (%rax), %edx", 1
GET_USER __get_user_2, "movzwl (%rax), %edx", 1
GET_USER __get_user_4, "movl (%rax), %edx", 1
GET_USER __get_user_8, "movq (%rax), %rdx", 1
GET_USER __get_user_nocheck_1, "movzbl (%rax), %edx", 0
GET_USER __get_user_nocheck_2, "movzwl (%rax), %edx", 0
GET_USER __get_user_nocheck_4, "movl (%rax), %edx", 0
GET_USER __get_user_nocheck_8, "movq (%rax), %rdx", 0

	.section .note.GNU-stack, "", @progbits
