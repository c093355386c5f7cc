/*
 * 64-bit entry of the kernel image. The loader has switched to long mode with an
 * identity mapping of low memory, placed the image on a 2 MiB boundary and jumps here
 * with the physical address of the boot-parameter block in %rsi.
 */
#include <asm/segment.h>
#include <asm/ptrace.h>
#include <asm/calling.h>
#include <orvex/sched.h>

#define __START_KERNEL_map 0xffffffff80000000
#define _KERNPG_TABLE 0x63
#define _PAGE_TABLE 0x67
#define PMD_KERNEL_LARGE 0x1e3
#define X86_CR4_PSE (1 << 4)
#define X86_CR4_PAE (1 << 5)
#define X86_CR4_MCE (1 << 6)
#define X86_CR4_PGE (1 << 7)
#define X86_CR4_LA57 (1 << 12)
#define MSR_EFER 0xc0000080
#define MSR_GS_BASE 0xc0000101
#define MSR_IA32_APICBASE 0x1b
#define X2APIC_ENABLE (1 << 10)
#define STARTUP_READ_APICID 0x80000000
#define CR0_STATE 0x80050033

	.section .head.text, "ax"
	.code64
	.globl startup_64
	.type startup_64, @function
startup_64:
	/* Running at the physical load address: only RIP-relative addressing works. */
	movq	%rsi, %r15
	leaq	__top_init_kernel_stack(%rip), %rsp

	/* The load-time per-CPU area, for code that reads per-CPU data this early. */
	leaq	_text(%rip), %rax
	addq	$__per_cpu_load_off, %rax
	movq	%rax, %rdx
	shrq	$32, %rdx
	movl	$MSR_GS_BASE, %ecx
	wrmsr

	call	startup_64_setup_gdt_idt
	/* Reload CS with the kernel code selector of the new GDT. */
	pushq	$__KERNEL_CS
	leaq	.Lon_kernel_cs(%rip), %rax
	pushq	%rax
	lretq
.Lon_kernel_cs:
	movq	%r15, %rdi
	call	sme_enable

	call	verify_cpu

	leaq	_text(%rip), %rdi
	movq	%r15, %rsi
	call	__startup_64

	leaq	early_top_pgt(%rip), %rcx
	addq	%rcx, %rax
	movq	%rax, %rdi
	call	sev_verify_cbit
	movq	%rax, %cr3

	movq	$common_startup_64, %rax
	jmp	*%rax
	.size startup_64, . - startup_64

	.globl secondary_startup_64
	.type secondary_startup_64, @function
secondary_startup_64:
	call	verify_cpu
	.globl secondary_startup_64_no_verify
secondary_startup_64_no_verify:
	xorl	%r15d, %r15d
	movq	$(init_top_pgt - __START_KERNEL_map), %rax
	addq	phys_base(%rip), %rax
	addq	sme_me_mask(%rip), %rax
	movq	%rax, %cr3
	movq	$common_startup_64, %rax
	jmp	*%rax
	.size secondary_startup_64, . - secondary_startup_64

	.globl common_startup_64
	.type common_startup_64, @function
common_startup_64:
	/* Keep PAE, LA57 and MCE, set PSE, then set PGE: this flushes global entries. */
	movq	%cr4, %rcx
	andl	$(X86_CR4_PAE | X86_CR4_LA57 | X86_CR4_MCE), %ecx
	orl	$X86_CR4_PSE, %ecx
	movq	%rcx, %cr4
	orl	$X86_CR4_PGE, %ecx
	movq	%rcx, %cr4

	/* Logical CPU number: given, or found from the APIC ID. */
	movl	smpboot_control(%rip), %ecx
	testl	$STARTUP_READ_APICID, %ecx
	jnz	.Lread_apicid
	andl	$0xffffff, %ecx
	jmp	.Lsetup_cpu

.Lread_apicid:
	movl	$MSR_IA32_APICBASE, %ecx
	rdmsr
	testl	$X2APIC_ENABLE, %eax
	jnz	.Lread_apicid_msr
	cmpl	$0, x2apic_mode(%rip)
	jz	.Lread_apicid_mmio
	orl	$X2APIC_ENABLE, %eax
	wrmsr
.Lread_apicid_msr:
	movl	$0x802, %ecx
	rdmsr
	jmp	.Llinear_search
.Lread_apicid_mmio:
	movq	apic_mmio_base(%rip), %rcx
	movl	0x20(%rcx), %eax
	shrl	$24, %eax
.Llinear_search:
	xorl	%ecx, %ecx
	leaq	cpuid_to_apicid(%rip), %rbx
.Lfind_cpunr:
	cmpl	(%rbx, %rcx, 4), %eax
	jz	.Lsetup_cpu
	incl	%ecx
	cmpl	nr_cpu_ids(%rip), %ecx
	jb	.Lfind_cpunr
	/* An APIC ID that no CPU number has: release the trampoline and stop. */
	movq	trampoline_lock(%rip), %rax
	testq	%rax, %rax
	jz	1f
	movl	$0, (%rax)
1:	cli
	hlt
	jmp	1b

.Lsetup_cpu:
	movslq	%ecx, %rcx
	leaq	__per_cpu_offset(%rip), %rax
	movq	(%rax, %rcx, 8), %rdx
	movq	current_task(%rdx), %rax
	movq	TASK_THREAD_SP_OFFSET(%rax), %rsp

	movq	trampoline_lock(%rip), %rax
	testq	%rax, %rax
	jz	2f
	movl	$0, (%rax)
2:
	/* This CPU's GDT, null data selectors, then GS base = the per-CPU offset. */
	subq	$16, %rsp
	movw	$(GDT_ENTRIES * 8 - 1), (%rsp)
	leaq	gdt_page(%rdx), %rax
	movq	%rax, 2(%rsp)
	lgdt	(%rsp)
	addq	$16, %rsp
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %ss
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%edx, %eax
	shrq	$32, %rdx
	movl	$MSR_GS_BASE, %ecx
	wrmsr

	call	early_setup_idt

	/* System-call extensions, and no-execute when the processor has it. */
	movl	$0x80000001, %eax
	cpuid
	movl	%edx, %edi
	movl	$MSR_EFER, %ecx
	rdmsr
	movl	%eax, %esi
	btsl	$0, %eax
	btl	$20, %edi
	jnc	3f
	btsl	$11, %eax
	btsq	$63, early_pmd_flags(%rip)
3:	cmpl	%eax, %esi
	je	4f
	wrmsr
4:
	movl	$CR0_STATE, %eax
	movq	%rax, %cr0

	pushq	$0
	popfq
	movq	%r15, %rdi
	xorl	%ebp, %ebp
	call	*initial_code(%rip)
	ud2
	.size common_startup_64, . - common_startup_64

	.globl soft_restart_cpu
	.type soft_restart_cpu, @function
soft_restart_cpu:
	movq	%gs:current_task, %rax
	movq	TASK_THREAD_SP_OFFSET(%rax), %rsp
	xorl	%ebp, %ebp
	call	*initial_code(%rip)
	ud2
	.size soft_restart_cpu, . - soft_restart_cpu

/*
 * verify_cpu: 0 in %eax when the processor has what the kernel needs, 1 otherwise.
 * On an Intel processor that can hide the no-execute feature, make it visible.
 */
#define REQUIRED_MASK0 0x07008169
	.globl verify_cpu
	.type verify_cpu, @function
verify_cpu:
	pushfq
	pushq	%rbx
	pushq	$0
	popfq
	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	.Lverify_fail
	cmpl	$0x756e6547, %ebx	/* "Genu" */
	jne	.Lcheck_features
	cmpl	$0x49656e69, %edx	/* "ineI" */
	jne	.Lcheck_features
	cmpl	$0x6c65746e, %ecx	/* "ntel" */
	jne	.Lcheck_features
	movl	$1, %eax
	cpuid
	movl	%eax, %ebx
	andl	$0x0ff00f00, %eax
	cmpl	$0x00000600, %eax
	jb	.Lcheck_features
	ja	.Lclear_xd
	andl	$0x000f00f0, %ebx
	cmpl	$0x000000d0, %ebx
	jb	.Lcheck_features
.Lclear_xd:
	movl	$0x1a0, %ecx
	rdmsr
	btrl	$2, %edx		/* bit 34: no-execute disabled */
	jnc	.Lcheck_features
	wrmsr
.Lcheck_features:
	movl	$1, %eax
	cpuid
	andl	$REQUIRED_MASK0, %edx
	cmpl	$REQUIRED_MASK0, %edx
	jne	.Lverify_fail
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	.Lverify_fail
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx
	jnc	.Lverify_fail
	xorl	%eax, %eax
	jmp	.Lverify_out
.Lverify_fail:
	movl	$1, %eax
.Lverify_out:
	popq	%rbx
	popfq
	ret
	.size verify_cpu, . - verify_cpu

/* Vector 29 during boot: the handler gets the frame and the error code. */
.macro VC_ENTRY name, target, indirect
	.globl \name
	.type \name, @function
\name:
	PUSH_REGS_AFTER_ERRCODE
	movq	%rsp, %rdi
	movq	PT_ORIG_RAX(%rsp), %rsi
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	xorl	%r12d, %r12d
	xorl	%r13d, %r13d
	xorl	%r14d, %r14d
	xorl	%r15d, %r15d
	.if \indirect
	call	*\target(%rip)
	.else
	call	\target
	.endif
	POP_REGS
	addq	$8, %rsp
	iretq
	.size \name, . - \name
.endm

	VC_ENTRY vc_no_ghcb, do_vc_no_ghcb, 0
	VC_ENTRY vc_boot_ghcb, initial_vc_handler, 1

/* 32 early exception stubs of 9 bytes each. */
	.balign 16
	.globl early_idt_handler_array
early_idt_handler_array:
	i = 0
	.rept NUM_EXCEPTION_VECTORS
	.if ((EXCEPTION_ERRCODE_MASK >> i) & 1) == 0
	pushq	$0
	.endif
	pushq	$i
	.byte	0xe9			/* jmp rel32, a fixed size in every stub */
	.long	early_idt_handler_common - . - 4
	i = i + 1
	.fill early_idt_handler_array + i * EARLY_IDT_HANDLER_SIZE - ., 1, 0xcc
	.endr

	.type early_idt_handler_common, @function
early_idt_handler_common:
	cld
	incl	early_recursion_flag(%rip)
	/* The vector sits where %rdi belongs in the frame. */
	pushq	%rsi
	movq	8(%rsp), %rsi
	movq	%rdi, 8(%rsp)
	pushq	%rdx
	pushq	%rcx
	pushq	%rax
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, %rdi
	call	do_early_exception
	decl	early_recursion_flag(%rip)
	POP_REGS
	addq	$8, %rsp
	iretq
	.size early_idt_handler_common, . - early_idt_handler_common

/* The processor's first page tables. */
	.section .init.data, "aw"
	.balign 4096
	.globl early_top_pgt
early_top_pgt:
	.fill 511, 8, 0
	.quad level3_kernel_pgt - __START_KERNEL_map + _PAGE_TABLE

	.globl early_dynamic_pgts
early_dynamic_pgts:
	.fill 64 * 512, 8, 0

	.data
	/* The kernel's top-level table and, in its second page, the user-mode copy that
	 * page-table isolation switches to. */
	.balign 8192
	.globl init_top_pgt
init_top_pgt:
	.fill 512, 8, 0
	.fill 512, 8, 0

	.globl level3_kernel_pgt
level3_kernel_pgt:
	.fill 510, 8, 0
	.quad level2_kernel_pgt - __START_KERNEL_map + _KERNPG_TABLE
	.quad level2_fixmap_pgt - __START_KERNEL_map + _PAGE_TABLE

	/* The first 1 GiB of the kernel window, in 2 MiB pages. */
	.globl level2_kernel_pgt
level2_kernel_pgt:
	i = 0
	.rept 512
	.quad i * 0x200000 + PMD_KERNEL_LARGE
	i = i + 1
	.endr

	.globl level2_fixmap_pgt
level2_fixmap_pgt:
	.fill 506, 8, 0
	.quad level1_fixmap_pgt - __START_KERNEL_map + _PAGE_TABLE
	.quad level1_fixmap_pgt + 4096 - __START_KERNEL_map + _PAGE_TABLE
	.fill 4, 8, 0

	.globl level1_fixmap_pgt
level1_fixmap_pgt:
	.fill 2 * 512, 8, 0

	/* Gate 29 only, until the early handlers take over. */
	.balign 16
	.globl bringup_idt_table
bringup_idt_table:
	.fill NUM_EXCEPTION_VECTORS * 16, 1, 0

	/* Until the per-CPU areas exist, every CPU's offset is the load-time area. */
	.balign 8
	.globl __per_cpu_offset
__per_cpu_offset:
	.rept 128
	.quad __per_cpu_load
	.endr

/* The boot GDT lives in the load-time per-CPU data, as every CPU's gdt_page does. */
	.section .data..percpu..page_aligned, "aw"
	.balign 4096
	.globl gdt_page
gdt_page:
	.quad 0
	.quad 0x00cf9b000000ffff	/* 0x08 32-bit kernel code */
	.quad 0x00af9b000000ffff	/* 0x10 64-bit kernel code */
	.quad 0x00cf93000000ffff	/* 0x18 kernel data */
	.quad 0x00cffb000000ffff	/* 0x20 32-bit user code */
	.quad 0x00cff3000000ffff	/* 0x28 user data */
	.quad 0x00affb000000ffff	/* 0x30 64-bit user code */
	.fill 9, 8, 0
	.fill 4096 - GDT_ENTRIES * 8, 1, 0

	.section .data..percpu..first, "aw"
	.balign 64
	.globl current_task
current_task:
	.quad init_task
	.fill 4, 8, 0
	/* Offset 40, where stack-protected code reads its canary (%gs:40). */
	.globl percpu_stack_canary
percpu_stack_canary:
	.quad 0
	.fill 2, 8, 0
