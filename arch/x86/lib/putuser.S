// Single-value writes to user memory.
//
// In: %rcx the user address, %rax the value.  Out: %ecx 0 or -EFAULT. Clobbers %rbx.
//
// The checked forms turn a kernel address (top bit set) into all ones, by ORing in the sign
// bit shifted across the word: the store there faults, and no kernel byte is ever written.

#include <asm/extable.h>
#include <asm/smap.h>

#define EFAULT 14

	.text

.macro PUT_USER name, store, check
	.p2align 4
	.globl \name
	.type \name, @function
\name:
	.if \check
	movq %rcx, %rbx
	sarq $63, %rbx
	orq %rbx, %rcx
	.endif
	ASM_USER_STAC
1:	\store
	xorl %ecx, %ecx
	ASM_USER_CLAC
	ret
2:	ASM_USER_CLAC
	movl $-EFAULT, %ecx
	ret
	_ASM_EXTABLE_TYPE 1b, 2b, EX_TYPE_UACCESS
	.size \name, . - \name
.endm

PUT_USER __put_user_1, "movb %al, (%rcx)", 1
PUT_USER __put_user_2, "movw %ax, (%rcx)", 1
PUT_USER __put_user_4, "movl %eax, (%rcx)", 1
PUT_USER __put_user_8, "movq %rax, (%rcx)", 1
PUT_USER __put_user_nocheck_1, "movb %al, (%rcx)", 0
PUT_USER __put_user_nocheck_2, "movw %ax, (%rcx)", 0
PUT_USER __put_user_nocheck_4, "movl %eax, (%rcx)", 0
PUT_USER __put_user_nocheck_8, "movq %rax, (%rcx)", 0

	.section .note.GNU-stack, "", @progbits
