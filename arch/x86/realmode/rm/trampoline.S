/*
 * The real-mode blob: linked at 0, copied by the kernel into a page-aligned area below 1 MiB
 * and relocated there. A processor woken by a STARTUP IPI begins at trampoline_start in real
 * mode; the blob takes it through protected mode into long mode on its own page table and
 * jumps to the kernel's secondary start-up entry named in the trampoline header. The BIOS
 * restart leaves long mode here too, on the way back to real mode.
 *
 * Addresses: a 16-bit reference to an image symbol is an offset within the copy's real-mode
 * segment and needs no fix-up; a 16-bit reference to real_mode_seg receives that segment; a
 * 32-bit reference receives the copy's physical base added to it. tools/realmode_relocs.py
 * turns the link's relocations into the table the kernel applies.
 */
#define MSR_EFER		0xc0000080
#define MSR_AMD64_SYSCFG	0xc0010010
#define SYSCFG_MEM_ENCRYPT_BIT	23
#define X86_CR0_PE		0x00000001
#define X86_CR0_PG		0x80000000
#define X86_CR4_LA57		0x00001000
/* Protected mode with monitor-coprocessor, extension-type, numeric-error, write-protect, and
 * alignment-check; paging added for long mode. */
#define CR0_STATE		0x00050033
#define CR0_STATE_PG		0x80050033

#define TR_CS32			0x08
#define TR_CS64			0x10
#define TR_DS			0x18
#define MRR_CS16		0x08
#define MRR_DS16		0x10

/* ----------------------------------------------------------------------------------- */
	.section ".header", "a"
	.balign	4
	.globl	real_mode_header
real_mode_header:
	.long	text_start
	.long	ro_end
	.long	trampoline_start
	.long	trampoline_header
	.long	sev_es_trampoline_start
	.long	trampoline_start64
	.long	trampoline_pgd
	.long	machine_real_restart_asm
	.long	TR_CS32			/* machine_real_restart_seg: a selector */

/* ----------------------------------------------------------------------------------- */
	.text
	.code16
	.globl	text_start
text_start:
	/* The STARTUP IPI enters at offset 0 of a segment of its own: until the far jump
	 * only position-independent instructions. %bx says whether to verify the processor. */
	.globl	trampoline_start
trampoline_start:
	cli
	wbinvd
	movw	$1, %bx
	ljmpw	$real_mode_seg, $.Lrm_common

	.org	0x50
	.globl	sev_es_trampoline_start
sev_es_trampoline_start:
	cli
	xorw	%bx, %bx
	ljmpw	$real_mode_seg, $.Lrm_common

.Lrm_common:
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %ss
	/* Every processor uses the one stack: it is held until the kernel's start-up code
	 * has moved to the processor's own stack and released it. */
1:	lock btsl $0, tr_lock
	jnc	2f
	pause
	jmp	1b
2:	movw	$tr_stack_end, %sp
	testw	%bx, %bx
	jz	3f
	call	verify_cpu
	testw	%ax, %ax
	jz	3f
4:	hlt
	jmp	4b
3:	lidtl	tr_idt
	lgdtl	tr_gdt_ptr
	movl	$CR0_STATE, %eax
	movl	%eax, %cr0
	ljmpl	$TR_CS32, $startup_32

/* 0 in %ax when the processor can run the kernel (long mode), else 1. */
verify_cpu:
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	1f
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx
	jnc	1f
	xorw	%ax, %ax
	retw
1:	movw	$1, %ax
	retw

	.code32
	.balign	4
startup_32:
	movl	$TR_DS, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	movl	$tr_stack_end, %esp
	testl	$1, tr_flags
	jz	1f
	movl	$MSR_AMD64_SYSCFG, %ecx
	rdmsr
	btsl	$SYSCFG_MEM_ENCRYPT_BIT, %eax
	jc	1f
	wrmsr
1:	movl	tr_cr4, %eax
	movl	%eax, %cr4
	movl	$trampoline_pgd, %eax
	movl	%eax, %cr3
	movl	tr_efer, %esi
	movl	tr_efer + 4, %edi
	movl	$MSR_EFER, %ecx
	rdmsr
	cmpl	%esi, %eax
	jne	2f
	cmpl	%edi, %edx
	je	3f
2:	movl	%esi, %eax
	movl	%edi, %edx
	wrmsr
3:	movl	$CR0_STATE_PG, %eax
	movl	%eax, %cr0
	ljmpl	$TR_CS64, $startup_64

	/* Reached from trampoline_start64 when the paging mode must change: paging off
	 * first, then the 32-bit way in, holding the stack like the real-mode entry. */
.Lleave_long:
	movl	%cr0, %eax
	andl	$~X86_CR0_PG, %eax
	movl	%eax, %cr0
1:	lock btsl $0, tr_lock
	jnc	startup_32
	pause
	jmp	1b

	.code64
startup_64:
	jmpq	*tr_start(%rip)

	/* The BIOS restart, continued with paging off: 16-bit protected mode on descriptors
	 * based at the copy, so that their offsets are image offsets, then real mode. */
	.code32
.Lmrr_low:
	movl	$real_mode_header, %eax
	movw	%ax, mrr_gdt + MRR_CS16 + 2
	movw	%ax, mrr_gdt + MRR_DS16 + 2
	shrl	$16, %eax
	movb	%al, mrr_gdt + MRR_CS16 + 4
	movb	%al, mrr_gdt + MRR_DS16 + 4
	lidtl	mrr_idt_ptr
	lgdtl	mrr_gdt_ptr
	ljmpl	$MRR_CS16, $(.Lmrr16 - text_start + 0x1000)

	.code16
.Lmrr16:
	movw	$MRR_DS16, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %fs
	movw	%ax, %gs
	movw	%ax, %ss
	movl	%cr0, %eax
	andl	$~X86_CR0_PE, %eax
	movl	%eax, %cr0
	ljmpw	$real_mode_seg, $.Lmrr_real
.Lmrr_real:
	xorw	%ax, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %fs
	movw	%ax, %gs
	movw	%ax, %ss
	/* Restart type 0, the only one: the firmware's reset vector. */
	ljmpw	$0xf000, $0xfff0

	/* The kernel far-jumps here in compatibility mode (its own 32-bit code selector)
	 * on the trampoline page table, which maps this copy at its physical address. */
	.org	0x2a0
	.code32
	.globl	machine_real_restart_asm
machine_real_restart_asm:
	lgdtl	tr_gdt_ptr
	ljmpl	$TR_CS32, $1f
1:	movl	$TR_DS, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%cr0, %eax
	andl	$~X86_CR0_PG, %eax
	movl	%eax, %cr0
	xorl	%eax, %eax
	xorl	%edx, %edx
	movl	$MSR_EFER, %ecx
	wrmsr
	movl	%eax, %cr4
	movl	%eax, %cr3
	jmp	.Lmrr_low

	/* Entry for wake-up methods that start a processor in long mode. */
	.org	0x300
	.code64
	.globl	trampoline_start64
trampoline_start64:
	lidt	tr_idt(%rip)
	lgdt	tr_gdt_ptr(%rip)
	movq	%cr4, %rax
	xorl	tr_cr4(%rip), %eax
	testl	$X86_CR4_LA57, %eax
	jz	1f
	ljmpl	*tr_compat_ptr(%rip)
1:	lock btsl $0, tr_lock(%rip)
	jnc	2f
	pause
	jmp	1b
2:	leaq	tr_stack_end(%rip), %rsp
	movl	$TR_DS, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	leaq	trampoline_pgd(%rip), %rax
	movq	%rax, %cr3
	pushq	$TR_CS64
	pushq	tr_start(%rip)
	lretq

	.org	0x35e
	.globl	ro_end
ro_end:

/* ----------------------------------------------------------------------------------- */
	.data
	.balign	16
tr_gdt:
	.quad	0
	.quad	0x00cf9b000000ffff	/* 0x08 flat 32-bit code */
	.quad	0x00af9b000000ffff	/* 0x10 64-bit code */
	.quad	0x00cf93000000ffff	/* 0x18 flat 32-bit data */
tr_gdt_end:

	.balign	8
tr_gdt_ptr:
	.word	tr_gdt_end - tr_gdt - 1
	.long	tr_gdt
	.long	0
	.balign	8
	/* No gates: an exception before the kernel's own table ends in a shutdown. */
tr_idt:
	.word	0
	.quad	0
	.balign	8
tr_compat_ptr:
	.long	.Lleave_long
	.word	TR_CS32

	.balign	16
mrr_gdt:
	.quad	0
	.quad	0x00009b000000ffff	/* 0x08 16-bit code, 64 KiB, base set at run time */
	.quad	0x000093000000ffff	/* 0x10 16-bit data, 64 KiB, base set at run time */
mrr_gdt_end:
	.balign	8
mrr_gdt_ptr:
	.word	mrr_gdt_end - mrr_gdt - 1
	.long	mrr_gdt
	.balign	8
	/* The real-mode interrupt vectors at 0. */
mrr_idt_ptr:
	.word	0x3ff
	.long	0

/* ----------------------------------------------------------------------------------- */
	.section ".pgd", "aw"
	.balign	4096
	.globl	trampoline_pgd
trampoline_pgd:
	.fill	512, 8, 0

/* ----------------------------------------------------------------------------------- */
	.section ".tr_header", "aw"
	.balign	4096
	.globl	trampoline_header
trampoline_header:
tr_start:	.quad	0
tr_efer:	.quad	0
tr_cr4:		.long	0
tr_flags:	.long	0
tr_lock:	.long	0
	/* The shared stack fills the rest of the page and a little more. */
	.org	0x1020
tr_stack_end:
	.long	0
