// The per-register indirect-branch thunks (32 bytes apart, register n at 32 * n) that the
// patcher recognises at indirect call sites, the return thunk, and the trap and empty
// functions that direct-call alternatives are built from. The image is compiled without
// retpolines, so each thunk is a plain indirect jump.

	.text

	.p2align 5
	.globl __x86_indirect_thunk_array
__x86_indirect_thunk_array:
	.irp reg, rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15
	.p2align 5, 0xcc
	jmp *%\reg
	int3
	.endr
	.p2align 5, 0xcc
	.size __x86_indirect_thunk_array, . - __x86_indirect_thunk_array

	.p2align 4
	.globl __x86_return_thunk
	.type __x86_return_thunk, @function
__x86_return_thunk:
	ret
	int3
	.size __x86_return_thunk, . - __x86_return_thunk

// A direct-call alternative whose pointer is still null calls this: a trap.
	.p2align 4
	.globl BUG_func
	.type BUG_func, @function
BUG_func:
	ud2
	int3
	.size BUG_func, . - BUG_func

// The pointer value that turns a direct-call alternative into NOPs.
	.p2align 4
	.globl nop_func
	.type nop_func, @function
nop_func:
	ret
	.size nop_func, . - nop_func

	.data
	.p2align 3
	.globl x86_return_thunk
x86_return_thunk:
	.quad __x86_return_thunk

	.section .note.GNU-stack, "", @progbits
