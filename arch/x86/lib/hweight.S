/*
 * Population counts by the parallel-adder method, for processors without POPCNT. Every
 * register but the result is preserved: the call sites are patched in place of POPCNT.
 */
	.text

	.globl __sw_hweight32
	.type __sw_hweight32, @function
__sw_hweight32:
	movl %edi, %eax
	pushq %rdx
	movl %eax, %edx
	shrl $1, %edx
	andl $0x55555555, %edx
	subl %edx, %eax
	movl %eax, %edx
	shrl $2, %eax
	andl $0x33333333, %edx
	andl $0x33333333, %eax
	addl %edx, %eax
	movl %eax, %edx
	shrl $4, %eax
	addl %edx, %eax
	andl $0x0f0f0f0f, %eax
	imull $0x01010101, %eax, %eax
	shrl $24, %eax
	popq %rdx
	ret
	.size __sw_hweight32, .-__sw_hweight32

	.globl __sw_hweight64
	.type __sw_hweight64, @function
__sw_hweight64:
	pushq %rdi
	pushq %rdx
	movq %rdi, %rdx
	shrq $1, %rdx
	movabsq $0x5555555555555555, %rax
	andq %rdx, %rax
	subq %rax, %rdi
	movabsq $0x3333333333333333, %rax
	movq %rdi, %rdx
	andq %rax, %rdi
	shrq $2, %rdx
	andq %rdx, %rax
	addq %rdi, %rax
	movq %rax, %rdx
	shrq $4, %rdx
	addq %rdx, %rax
	movabsq $0x0f0f0f0f0f0f0f0f, %rdx
	andq %rdx, %rax
	movabsq $0x0101010101010101, %rdx
	imulq %rdx, %rax
	shrq $56, %rax
	popq %rdx
	popq %rdi
	ret
	.size __sw_hweight64, .-__sw_hweight64
