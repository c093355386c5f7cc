/*
 * Exception and interrupt entry: the gate stubs, the common frame-building entries
 * (error_entry for ordinary exceptions and interrupts, paranoid_entry for the exceptions
 * that may hit any instruction, the entry code included), the NMI entry with its handling
 * of NMIs that arrive while one is being handled, and the returns to kernel and user mode.
 *
 * Every stub leaves a complete pt_regs frame: the processor pushed SS, RSP, RFLAGS, CS
 * and RIP (and, for some exceptions, an error code into the orig_ax slot); a stub for an
 * exception without an error code pushes -1 there first.
 */
#include <asm/ptrace.h>
#include <asm/calling.h>
#include <asm/segment.h>
#include <asm/extable.h>
#include <asm/irq_vectors.h>
#include <asm/cpu_entry_area.h>
#include <asm/entry_cpu_caps.h>
#include <asm/smap.h>

#define MSR_GS_BASE 0xc0000101
#define X86_EFLAGS_DF 0x400
#define X86_CR4_FSGSBASE_BIT 16
/* The limit of the per-CPU segment: the CPU number in its low 12 bits. */
#define CPUNODE_CPU_MASK 0xfff

	.section .entry.text, "ax"
	.code64

/*
 * Complete the frame above orig_ax. Called (by error_entry or paranoid_entry, themselves
 * entered by a call), the return address sits where %rdi belongs: keep %rsi, swap the
 * return address with %rdi, push the rest in frame order, and push the return address
 * again for the final ret. Then clear every register that held an interrupted value, so
 * that no user-controlled value lingers in the kernel, and mark the frame for the
 * unwinder: the frame pointer holds the frame's address plus 1.
 */
.macro PUSH_AND_CLEAR_REGS_CALLED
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
	pushq	%rsi
	CLEAR_REGS
	leaq	9(%rsp), %rbp
.endm

/* The frame at %rsp, marked for the unwinder. */
.macro ENCODE_FRAME_POINTER
	leaq	1(%rsp), %rbp
.endm

/*
 * With SMAP, the AC flag of the interrupted context would let the handler touch user
 * memory: clear it first thing on every entry (the flags were saved by the processor
 * already). Until the boot patching the capability is tested in memory; afterwards the
 * site is a plain CLAC or nothing, which matters with page-table isolation, where the
 * first entry instructions run on the user page table and cannot read kernel data.
 */
.macro ASM_CLAC
	ASM_USER_CLAC
.endm

/* Jump to label when the boot processor has the capability or bug bit. */
.macro IF_BOOT_CPU_CAP bit, label
	testb	$BOOT_CPU_CAP_MASK(\bit), BOOT_CPU_CAP_BYTE(\bit)(%rip)
	jnz	\label
.endm

.macro SYM_FUNC name
	.globl \name
	.type \name, @function
\name:
.endm

.macro SYM_END name
	.size \name, . - \name
.endm

/*
 * Stub of an ordinary gate. With an error code the processor already filled the orig_ax
 * slot; the handler gets it as its second argument and the slot reads -1 afterwards.
 */
.macro IDTENTRY name, handler, has_error_code=0, vector_arg=0
SYM_FUNC \name
	ASM_CLAC
	cld
	.if \has_error_code == 0
	pushq	$-1
	.endif
	call	error_entry
	movq	%rax, %rsp
	ENCODE_FRAME_POINTER
	movq	%rsp, %rdi
	.if \has_error_code
	.if \vector_arg
	movzbl	PT_ORIG_RAX(%rsp), %esi
	.else
	movq	PT_ORIG_RAX(%rsp), %rsi
	.endif
	movq	$-1, PT_ORIG_RAX(%rsp)
	.endif
	call	\handler
	jmp	error_return
SYM_END \name
.endm

IDTENTRY asm_exc_divide_error, exc_divide_error
IDTENTRY asm_exc_overflow, exc_overflow
IDTENTRY asm_exc_bounds, exc_bounds
IDTENTRY asm_exc_device_not_available, exc_device_not_available
IDTENTRY asm_exc_coproc_segment_overrun, exc_coproc_segment_overrun
IDTENTRY asm_exc_spurious_interrupt_bug, exc_spurious_interrupt_bug
IDTENTRY asm_exc_coprocessor_error, exc_coprocessor_error
IDTENTRY asm_exc_simd_coprocessor_error, exc_simd_coprocessor_error
IDTENTRY asm_exc_invalid_op, exc_invalid_op
IDTENTRY asm_exc_virtualization_exception, exc_virtualization_exception

IDTENTRY asm_exc_invalid_tss, exc_invalid_tss, 1
IDTENTRY asm_exc_segment_not_present, exc_segment_not_present, 1
IDTENTRY asm_exc_stack_segment, exc_stack_segment, 1
IDTENTRY asm_exc_general_protection, exc_general_protection, 1
IDTENTRY asm_exc_alignment_check, exc_alignment_check, 1
IDTENTRY asm_exc_page_fault, exc_page_fault, 1

/* The per-vector stubs below pushed the vector into the orig_ax slot. */
IDTENTRY asm_common_interrupt, common_interrupt, 1, 1
IDTENTRY asm_spurious_interrupt, spurious_interrupt, 1, 1

IDTENTRY asm_sysvec_error_interrupt, sysvec_error_interrupt
IDTENTRY asm_sysvec_spurious_apic_interrupt, sysvec_spurious_apic_interrupt
IDTENTRY asm_sysvec_apic_timer_interrupt, sysvec_apic_timer_interrupt
IDTENTRY asm_sysvec_x86_platform_ipi, sysvec_x86_platform_ipi
IDTENTRY asm_sysvec_reschedule_ipi, sysvec_reschedule_ipi
IDTENTRY asm_sysvec_reboot, sysvec_reboot
IDTENTRY asm_sysvec_call_function_single, sysvec_call_function_single
IDTENTRY asm_sysvec_call_function, sysvec_call_function
IDTENTRY asm_sysvec_thermal, sysvec_thermal
IDTENTRY asm_sysvec_irq_work, sysvec_irq_work

/*
 * Breakpoint. From kernel mode the six words orig_ax..SS are copied 48 bytes lower, so
 * that six free words separate the frame from the interrupted stack: the handler can then
 * emulate a CALL by pushing a return address onto the interrupted stack.
 */
SYM_FUNC asm_exc_int3
	ASM_CLAC
	cld
	pushq	$-1
	testb	$3, PT_CS - PT_ORIG_RAX(%rsp)
	jnz	1f
	.rept 6
	pushq	5 * 8(%rsp)
	.endr
1:	call	error_entry
	movq	%rax, %rsp
	ENCODE_FRAME_POINTER
	movq	%rsp, %rdi
	call	exc_int3
	jmp	error_return
SYM_END asm_exc_int3

/*
 * Debug. From kernel mode the frame stays on the debug stack and the paranoid pair decides
 * about GS from the live state; from user mode error_entry moves the frame to the task
 * stack, so that the debug stack is free again for the handler's own debug exceptions.
 */
SYM_FUNC asm_exc_debug
	ASM_CLAC
	cld
	pushq	$-1
	testb	$3, PT_CS - PT_ORIG_RAX(%rsp)
	jnz	.Ldebug_user
	call	paranoid_entry
	ENCODE_FRAME_POINTER
	movq	%rsp, %rdi
	call	exc_debug
	jmp	paranoid_exit
.Ldebug_user:
	call	error_entry
	movq	%rax, %rsp
	ENCODE_FRAME_POINTER
	movq	%rsp, %rdi
	call	noist_exc_debug
	jmp	error_return
SYM_END asm_exc_debug

/* Double fault, on its own stack: always the paranoid pair. */
SYM_FUNC asm_exc_double_fault
	ASM_CLAC
	cld
	call	paranoid_entry
	ENCODE_FRAME_POINTER
	movq	%rsp, %rdi
	movq	PT_ORIG_RAX(%rsp), %rsi
	movq	$-1, PT_ORIG_RAX(%rsp)
	call	exc_double_fault
	jmp	paranoid_exit
SYM_END asm_exc_double_fault

/*
 * VMM communication (error code: the exit code), on its own stack. From kernel mode the
 * paranoid pair runs on the exception stack, and the handler on the stack chosen by
 * vc_switch_off_ist, so that a second such exception inside the handler finds its
 * interrupt stack free; from user mode the frame moves to the task stack as usual.
 */
SYM_FUNC asm_exc_vmm_communication
	ASM_CLAC
	cld
	testb	$3, PT_CS - PT_ORIG_RAX(%rsp)
	jnz	.Lvc_user
	call	paranoid_entry
	ENCODE_FRAME_POINTER
	movq	%rsp, %rdi
	call	vc_switch_off_ist
	movq	%rax, %rsp
	ENCODE_FRAME_POINTER
	movq	%rsp, %rdi
	movq	PT_ORIG_RAX(%rsp), %rsi
	movq	$-1, PT_ORIG_RAX(%rsp)
	call	kernel_exc_vmm_communication
	jmp	paranoid_exit
.Lvc_user:
	call	error_entry
	movq	%rax, %rsp
	ENCODE_FRAME_POINTER
	movq	%rsp, %rdi
	movq	PT_ORIG_RAX(%rsp), %rsi
	movq	$-1, PT_ORIG_RAX(%rsp)
	call	user_exc_vmm_communication
	jmp	error_return
SYM_END asm_exc_vmm_communication

/*
 * error_entry: the hardware frame and orig_ax are on the stack. Complete the frame and
 * return its address in %rax (on the task stack when the exception came from user mode).
 */
SYM_FUNC error_entry
	PUSH_AND_CLEAR_REGS_CALLED
	testb	$3, PT_CS + 8(%rsp)
	jz	.Lerror_kernelspace

	/* From user mode: kernel GS, the kernel page table, and the fence that keeps
	 * speculation off user GS. */
	swapgs
	SWITCH_TO_KERNEL_CR3 %rax
	lfence
.Lerror_entry_from_usermode_after_swapgs:
	leaq	8(%rsp), %rdi
	/* Returns, through the return address on the stack, to the stub. */
	jmp	sync_regs

.Lerror_kernelspace:
	/*
	 * A fault on the IRET of the return to user mode was raised with the user GS loaded:
	 * handle it as the user-mode fault it stands for. Some processors report that IRET
	 * with its address cut to 32 bits.
	 */
	leaq	native_irq_return_iret(%rip), %rcx
	cmpq	%rcx, PT_RIP + 8(%rsp)
	je	.Lerror_bad_iret
	movl	%ecx, %eax
	cmpq	%rax, PT_RIP + 8(%rsp)
	je	.Lbad_iret_truncated

	/* A fault on the selector load in asm_load_gs_index: the user GS is live. */
	leaq	.Lgs_change(%rip), %rcx
	cmpq	%rcx, PT_RIP + 8(%rsp)
	jne	.Lerror_entry_done
	swapgs

.Lerror_entry_done:
	lfence
	leaq	8(%rsp), %rax
	ret

.Lbad_iret_truncated:
	movq	%rcx, PT_RIP + 8(%rsp)
.Lerror_bad_iret:
	swapgs
	SWITCH_TO_KERNEL_CR3 %rax
	lfence
	leaq	8(%rsp), %rdi
	call	fixup_bad_iret
	movq	%rax, %rdi
	jmp	sync_regs
SYM_END error_entry

SYM_FUNC error_return
	testb	$3, PT_CS(%rsp)
	jz	restore_regs_and_return_to_kernel
	jmp	swapgs_restore_regs_and_return_to_usermode
SYM_END error_return

/*
 * paranoid_entry: may run at any instruction, even between an entry's SWAPGS and its stack
 * switch, so it decides about GS from the live machine state, never from the frame.
 *
 * With the FSGSBASE instructions enabled (CR4.FSGSBASE), user code can put any value into
 * the GS base, a kernel-looking negative one included: the GS base found at entry is kept
 * in %rbx and this CPU's per-CPU base is written in its place, the CPU number coming from
 * the limit of the per-CPU segment. %r14 = 1 says so.
 *
 * Without them only the kernel writes the GS base: a negative value is a kernel address
 * (the kernel GS is active already). %ebx = 1 when no SWAPGS was done, 0 when one was;
 * %r14 = 0.
 *
 * paranoid_exit and the NMI exit consume %rbx and %r14 (both callee-saved).
 */
SYM_FUNC paranoid_entry
	PUSH_AND_CLEAR_REGS_CALLED
	movq	%cr4, %rax
	btl	$X86_CR4_FSGSBASE_BIT, %eax
	jnc	.Lparanoid_entry_msr

	movl	$1, %r14d
	rdgsbase %rbx
	movl	$__CPUNODE_SEG, %ecx
	xorl	%eax, %eax			/* CPU 0 while the segment is not set up */
	lsl	%ecx, %eax
	andl	$CPUNODE_CPU_MASK, %eax
	movq	__per_cpu_offset(, %rax, 8), %rax
	wrgsbase %rax
	lfence
	ret

.Lparanoid_entry_msr:
	xorl	%r14d, %r14d
	movl	$MSR_GS_BASE, %ecx
	rdmsr
	testl	%edx, %edx
	js	1f
	swapgs
	xorl	%ebx, %ebx
	lfence
	ret
1:	movl	$1, %ebx
	lfence
	ret
SYM_END paranoid_entry

/* Give back the GS state that paranoid_entry found (%rbx, %r14). */
.macro PARANOID_RESTORE_GS
	testl	%r14d, %r14d
	jz	.Lrestore_gs_msr_\@
	wrgsbase %rbx
	jmp	.Lrestore_gs_done_\@
.Lrestore_gs_msr_\@:
	testl	%ebx, %ebx
	jnz	.Lrestore_gs_done_\@
	swapgs
.Lrestore_gs_done_\@:
.endm

/* Paranoid frames always leave through the kernel-mode IRET, even to user mode. */
SYM_FUNC paranoid_exit
	PARANOID_RESTORE_GS
	jmp	restore_regs_and_return_to_kernel
SYM_END paranoid_exit

/*
 * Return to user mode through IRET, with the frame's registers. The system-call entry,
 * the first return of a new task and the interrupt and exception exits share it.
 *
 * With page-table isolation the last instructions must run from the trampoline stack of
 * the entry area, which the user page table maps: the hardware frame and the user RDI are
 * copied there, and the user page table is loaded before RDI comes back.
 */
SYM_FUNC swapgs_restore_regs_and_return_to_usermode
	.globl common_interrupt_return
common_interrupt_return:
	ALTERNATIVE "JMP32 .Lreturn_to_usermode", "", X86_FEATURE_PTI
	POP_REGS_BUT_RDI
	movq	%rsp, %rdi
	movq	%gs:cpu_tss_rw + TSS_SP0, %rsp
	pushq	6 * 8(%rdi)			/* ss */
	pushq	5 * 8(%rdi)			/* sp */
	pushq	4 * 8(%rdi)			/* flags */
	pushq	3 * 8(%rdi)			/* cs */
	pushq	2 * 8(%rdi)			/* ip */
	pushq	(%rdi)				/* the user RDI */
	pushq	%rax				/* scratch for the switch */
	SWITCH_TO_USER_CR3 %rdi, %ax, %rax
	popq	%rax
	popq	%rdi
	jmp	.Lswapgs_and_iret

.Lreturn_to_usermode:
	POP_REGS
	addq	$8, %rsp
.Lswapgs_and_iret:
	swapgs
	CLEAR_CPU_BUFFERS
	/* Only for user mode: a kernel CS here is a bug that must not be run with. */
	testb	$3, 8(%rsp)
	jnz	native_irq_return_iret
	ud2
SYM_END swapgs_restore_regs_and_return_to_usermode

SYM_FUNC restore_regs_and_return_to_kernel
	POP_REGS
	addq	$8, %rsp
	.globl native_irq_return_iret
native_irq_return_iret:
	iretq
SYM_END restore_regs_and_return_to_kernel

/*
 * asm_load_gs_index(selector): load a user GS selector, which also loads the user GS
 * base, without disturbing the kernel GS base. A bad selector faults on the load: the
 * fault entry sees .Lgs_change and restores the kernel GS; the fix-up then loads the null
 * selector and the caller sees GS = 0.
 */
SYM_FUNC asm_load_gs_index
	swapgs
.Lgs_change:
	movl	%edi, %gs
	/* Some processors let a later GS access see the wrong base without this fence. */
	IF_BOOT_CPU_CAP X86_BUG_SWAPGS_FENCE, .Lgs_fence
2:	swapgs
	ret
.Lgs_fence:
	mfence
	jmp	2b

.Lbad_gs:
	swapgs
	/*
	 * Processors that keep the old base when the null selector is loaded get a valid
	 * selector first, whose base is 0.
	 */
	IF_BOOT_CPU_CAP X86_BUG_NULL_SEG, .Lbad_gs_null_seg
.Lbad_gs_load_null:
	xorl	%eax, %eax
	movl	%eax, %gs
	jmp	2b
.Lbad_gs_null_seg:
	movl	$__USER_DS, %eax
	movl	%eax, %gs
	jmp	.Lbad_gs_load_null
	_ASM_EXTABLE(.Lgs_change, .Lbad_gs)
SYM_END asm_load_gs_index

/*
 * rewind_stack_and_make_dead(signr): after an oops, leave whatever the stack held and end
 * the task from an empty task stack.
 */
SYM_FUNC rewind_stack_and_make_dead
	xorl	%ebp, %ebp
	movq	%gs:pcpu_hot + PCPU_HOT_TOP_OF_STACK, %rax
	leaq	-PTREGS_SIZE(%rax), %rsp
	call	make_task_dead
	ud2
SYM_END rewind_stack_and_make_dead

/*
 * NMI, on its own interrupt stack, with further NMIs blocked by the processor until the
 * next IRET. An exception taken inside the handler ends with an IRET, which unblocks
 * NMIs: a second NMI then lands at the top of this same stack. The stack is laid out so
 * that such a second NMI can be recognised and deferred (words from the top, T = top):
 *
 *   T-8..T-40    the hardware frame of the latest NMI (SS, RSP, RFLAGS, CS, RIP)
 *   T-48         scratch slot for %rdx
 *   T-56         "NMI executing": 1 while an NMI is being handled on this stack
 *   T-64..T-96   the iret frame, which the final IRET uses
 *   T-104..T-136 the outermost frame: a copy of the first NMI's hardware frame
 *   T-144        orig_ax, then the rest of pt_regs (its hardware part is the outermost frame)
 *
 * A second NMI points the iret frame at repeat_nmi and returns at once; when the first one
 * finishes, its IRET lands at repeat_nmi, which runs the handler again on a frame rebuilt
 * from the unchanged outermost frame. Any number of NMIs during one handling cause one
 * repetition.
 */
#define NMI_SCRATCH		0
#define NMI_EXECUTING		(-8)
#define NMI_HW_RIP		8
#define NMI_HW_CS		16
#define NMI_HW_RFLAGS		24
#define NMI_HW_RSP		32
#define NMI_HW_SS		40

SYM_FUNC asm_exc_nmi
	ASM_CLAC
	cld
	pushq	%rdx
	testb	$3, NMI_HW_CS(%rsp)
	jz	.Lnmi_from_kernel

	/*
	 * From user mode: no NMI can be nested here, since the processor blocks them until
	 * the IRET. Build the frame on the task stack and run the handler there.
	 */
	swapgs
	SWITCH_TO_KERNEL_CR3 %rdx
	lfence
	movq	%rsp, %rdx
	movq	%gs:pcpu_hot + PCPU_HOT_TOP_OF_STACK, %rsp
	pushq	NMI_HW_SS(%rdx)
	pushq	NMI_HW_RSP(%rdx)
	pushq	NMI_HW_RFLAGS(%rdx)
	pushq	NMI_HW_CS(%rdx)
	pushq	NMI_HW_RIP(%rdx)
	pushq	$-1
	pushq	%rdi
	pushq	%rsi
	pushq	NMI_SCRATCH(%rdx)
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
	CLEAR_REGS
	ENCODE_FRAME_POINTER
	movq	%rsp, %rdi
	call	exc_nmi
	jmp	swapgs_restore_regs_and_return_to_usermode

.Lnmi_from_kernel:
	/* Interrupted while the outermost frame was being copied: the repeat comes anyway. */
	leaq	repeat_nmi(%rip), %rdx
	cmpq	%rdx, NMI_HW_RIP(%rsp)
	jb	1f
	leaq	end_repeat_nmi(%rip), %rdx
	cmpq	%rdx, NMI_HW_RIP(%rsp)
	jb	.Lnmi_return_now
1:
	cmpq	$1, NMI_EXECUTING(%rsp)
	je	.Lnested_nmi

	/*
	 * Between clearing "NMI executing" and its IRET, an NMI runs with DF set on this
	 * stack. An interrupted stack pointer within the NMI stack with DF set is that window.
	 */
	leaq	6 * 8(%rsp), %rdx		/* the stack's top */
	cmpq	%rdx, NMI_HW_RSP(%rsp)
	ja	.Lfirst_nmi
	subq	$EXCEPTION_STKSZ, %rdx
	cmpq	%rdx, NMI_HW_RSP(%rsp)
	jb	.Lfirst_nmi
	testl	$X86_EFLAGS_DF, NMI_HW_RFLAGS(%rsp)
	jz	.Lfirst_nmi

.Lnested_nmi:
	/*
	 * Make the interrupted NMI's final IRET go to repeat_nmi, on the outermost frame. The
	 * iret frame lies below the current stack pointer: move down onto "NMI executing" so
	 * that the pushes fill exactly the iret frame, then come back.
	 */
	subq	$8, %rsp
	leaq	-10 * 8(%rsp), %rdx		/* the outermost frame's RIP word */
	pushq	$__KERNEL_DS
	pushq	%rdx
	pushfq
	pushq	$__KERNEL_CS
	pushq	$repeat_nmi
	addq	$6 * 8, %rsp

.Lnmi_return_now:
	popq	%rdx
	iretq

.Lfirst_nmi:
	movq	NMI_SCRATCH(%rsp), %rdx
	pushq	$0				/* "NMI executing" */
	subq	$5 * 8, %rsp			/* the iret frame */
	/* Copy the hardware frame into the outermost frame, SS first. */
	.rept 5
	pushq	11 * 8(%rsp)
	.endr

	/*
	 * %rsp points at the outermost frame's RIP word. Reached again through the final IRET
	 * when an NMI nested: then every register holds the interrupted code's value, so the
	 * copy uses no register.
	 */
	.globl repeat_nmi
repeat_nmi:
	movq	$1, 10 * 8(%rsp)		/* "NMI executing" */
	addq	$10 * 8, %rsp
	.rept 5
	pushq	-6 * 8(%rsp)
	.endr
	subq	$5 * 8, %rsp
	.globl end_repeat_nmi
end_repeat_nmi:
	/* From here a nested NMI rewrites the iret frame to come back to repeat_nmi. */
	pushq	$-1
	call	paranoid_entry
	ENCODE_FRAME_POINTER
	movq	%rsp, %rdi
	call	exc_nmi

	PARANOID_RESTORE_GS
	POP_REGS
	addq	$6 * 8, %rsp			/* orig_ax and the outermost frame */

	/*
	 * %rsp points at the iret frame. Set DF before clearing "NMI executing", so that an
	 * NMI arriving before the IRET still counts as nested (the IRET restores the
	 * interrupted RFLAGS, and DF with it).
	 */
	std
	movq	$0, 5 * 8(%rsp)
	iretq
SYM_END asm_exc_nmi

/*
 * Device interrupts: one 8-byte stub per vector 0x20..0xea, pushing the vector as a
 * sign-extended byte (the handler takes its low byte) and jumping to the common stub.
 * The jump is encoded with a 32-bit displacement so that every stub has the same size.
 */
	.balign 8
	.globl irq_entries_start
irq_entries_start:
	vector = FIRST_EXTERNAL_VECTOR
	.rept FIRST_SYSTEM_VECTOR - FIRST_EXTERNAL_VECTOR
	.byte	0x6a, vector & 0xff		/* pushq $imm8 */
	.byte	0xe9				/* jmp rel32 */
	.long	asm_common_interrupt - . - 4
	.byte	0xcc
	vector = vector + 1
	.endr
	.size irq_entries_start, . - irq_entries_start
	.if (. - irq_entries_start) != 8 * (FIRST_SYSTEM_VECTOR - FIRST_EXTERNAL_VECTOR)
	.error "device interrupt stubs are not 8 bytes each"
	.endif

	.balign 8
	.globl spurious_entries_start
spurious_entries_start:
	vector = FIRST_SYSTEM_VECTOR
	.rept NR_VECTORS - FIRST_SYSTEM_VECTOR
	.byte	0x6a, vector & 0xff
	.byte	0xe9
	.long	asm_spurious_interrupt - . - 4
	.byte	0xcc
	vector = vector + 1
	.endr
	.size spurious_entries_start, . - spurious_entries_start
	.if (. - spurious_entries_start) != 8 * (NR_VECTORS - FIRST_SYSTEM_VECTOR)
	.error "spurious interrupt stubs are not 8 bytes each"
	.endif
