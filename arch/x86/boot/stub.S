/*
 * 32-bit entry of the boot image, at code32_start (1 MiB): entered by our real-mode
 * set-up or directly by a 32-bit boot-protocol loader, with %esi holding the
 * boot-parameter block. Checks for long mode, maps the first 4 GiB one to one with
 * 2 MiB pages, enters 64-bit mode and lets stub_main place the kernel.
 */
	.section .stub32, "ax"
	.code32
	.globl startup_32
startup_32:
	cld
	cli
	lgdt	%cs:stub_gdt_desc
	ljmp	$0x10, $1f
1:	movl	$0x18, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs
	movl	$stub_stack_top, %esp
	movl	%esi, stub_boot_params

	/* Long mode must be there. */
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	no_longmode
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx
	jnc	no_longmode

	/* PML4[0] -> PDPT, PDPT[0..3] -> four page directories of 2 MiB pages. */
	leal	stub_pdpt, %eax
	orl	$0x03, %eax
	movl	%eax, stub_pml4
	leal	stub_pd, %edi
	leal	stub_pdpt, %ebx
	movl	$4, %ecx
2:	movl	%edi, %eax
	orl	$0x03, %eax
	movl	%eax, (%ebx)
	addl	$8, %ebx
	addl	$4096, %edi
	loop	2b
	leal	stub_pd, %edi
	movl	$0x83, %eax
	xorl	%edx, %edx
	movl	$2048, %ecx
3:	movl	%eax, (%edi)
	movl	%edx, 4(%edi)
	addl	$0x200000, %eax
	adcl	$0, %edx
	addl	$8, %edi
	loop	3b

	/* PAE (and nothing else in CR4: no LA57), CR3, EFER.LME, paging. */
	movl	$0x20, %eax
	movl	%eax, %cr4
	leal	stub_pml4, %eax
	movl	%eax, %cr3
	movl	$0xc0000080, %ecx
	rdmsr
	btsl	$8, %eax
	wrmsr
	movl	$0x80000011, %eax
	movl	%eax, %cr0
	ljmp	$0x08, $startup_64_stub

no_longmode:
	movl	$no_longmode_msg, %esi
	movl	$0xb8000, %edi
4:	lodsb
	testb	%al, %al
	jz	6f
	movb	%al, %bl
	movw	$0x3fd, %dx
	movl	$100000, %ecx
5:	inb	%dx, %al
	testb	$0x20, %al
	loopz	5b
	movw	$0x3f8, %dx
	movb	%bl, %al
	outb	%al, %dx
	movb	%bl, (%edi)
	movb	$0x07, 1(%edi)
	addl	$2, %edi
	jmp	4b
6:	cli
	hlt
	jmp	6b

	.code64
startup_64_stub:
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs
	movq	$stub_stack_top, %rsp
	movl	stub_boot_params, %edi
	call	stub_main
	/* stub_main returned the kernel's entry point. */
	movl	stub_boot_params, %esi
	jmp	*%rax

	.section .rodata
no_longmode_msg:
	.asciz "no 64-bit CPU: this kernel needs an x86-64 processor\r\n"

	.balign 8
stub_gdt:
	.quad 0
	.quad 0x00af9a000000ffff	/* 0x08: 64-bit code */
	.quad 0x00cf9a000000ffff	/* 0x10: 32-bit code */
	.quad 0x00cf92000000ffff	/* 0x18: data */
stub_gdt_end:
stub_gdt_desc:
	.word stub_gdt_end - stub_gdt - 1
	.long stub_gdt

	.data
	.globl stub_boot_params
stub_boot_params:
	.long 0

	.section .stub_tables, "aw"
	.balign 4096
stub_pml4:	.fill 4096, 1, 0
stub_pdpt:	.fill 4096, 1, 0
stub_pd:	.fill 4 * 4096, 1, 0
stub_stack:	.fill 8192, 1, 0
stub_stack_top:
