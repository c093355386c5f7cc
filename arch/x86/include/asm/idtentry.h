// The gate entry stubs (assembly) and the C handlers they call. A stub completes the
// register frame, switches into the kernel's state and calls its handler with the frame and,
// for the exceptions that push one, the error code.
#pragma once
#include <orvex/types.h>

struct pt_regs;

__BEGIN_DECLS

// Entry stubs. Not callable: each is the target of a gate.
void asm_exc_divide_error(void);
void asm_exc_debug(void);
void asm_exc_nmi(void);
void asm_exc_int3(void);
void asm_exc_overflow(void);
void asm_exc_bounds(void);
void asm_exc_invalid_op(void);
void asm_exc_device_not_available(void);
void asm_exc_double_fault(void);
void asm_exc_coproc_segment_overrun(void);
void asm_exc_invalid_tss(void);
void asm_exc_segment_not_present(void);
void asm_exc_stack_segment(void);
void asm_exc_general_protection(void);
void asm_exc_page_fault(void);
void asm_exc_spurious_interrupt_bug(void);
void asm_exc_coprocessor_error(void);
void asm_exc_alignment_check(void);
void asm_exc_simd_coprocessor_error(void);
void asm_exc_virtualization_exception(void);
void asm_exc_vmm_communication(void);
void asm_common_interrupt(void);
void asm_spurious_interrupt(void);
void asm_sysvec_error_interrupt(void);
void asm_sysvec_spurious_apic_interrupt(void);
void asm_sysvec_apic_timer_interrupt(void);
void asm_sysvec_x86_platform_ipi(void);
void asm_sysvec_reschedule_ipi(void);
void asm_sysvec_reboot(void);
void asm_sysvec_call_function_single(void);
void asm_sysvec_call_function(void);
void asm_sysvec_thermal(void);
void asm_sysvec_irq_work(void);

// 8-byte stubs: device vector v at irq_entries_start + 8 * (v - 0x20), system vector v
// without a gate of its own at spurious_entries_start + 8 * (v - 0xeb).
extern const char irq_entries_start[];
extern const char spurious_entries_start[];

// Handlers.
void exc_divide_error(struct pt_regs *regs);
void exc_debug(struct pt_regs *regs);
void noist_exc_debug(struct pt_regs *regs);
void exc_nmi(struct pt_regs *regs);
void exc_int3(struct pt_regs *regs);
void exc_overflow(struct pt_regs *regs);
void exc_bounds(struct pt_regs *regs);
void exc_invalid_op(struct pt_regs *regs);
void exc_device_not_available(struct pt_regs *regs);
void exc_double_fault(struct pt_regs *regs, unsigned long error_code);
void exc_coproc_segment_overrun(struct pt_regs *regs);
void exc_invalid_tss(struct pt_regs *regs, unsigned long error_code);
void exc_segment_not_present(struct pt_regs *regs, unsigned long error_code);
void exc_stack_segment(struct pt_regs *regs, unsigned long error_code);
void exc_general_protection(struct pt_regs *regs, unsigned long error_code);
void exc_page_fault(struct pt_regs *regs, unsigned long error_code);
void exc_spurious_interrupt_bug(struct pt_regs *regs);
void exc_coprocessor_error(struct pt_regs *regs);
void exc_alignment_check(struct pt_regs *regs, unsigned long error_code);
void exc_simd_coprocessor_error(struct pt_regs *regs);
void exc_virtualization_exception(struct pt_regs *regs);
// error_code: the exit code of the intercepted event.
void kernel_exc_vmm_communication(struct pt_regs *regs, unsigned long error_code);
void user_exc_vmm_communication(struct pt_regs *regs, unsigned long error_code);
// The low byte of error_code is the vector.
void common_interrupt(struct pt_regs *regs, unsigned long error_code);
void spurious_interrupt(struct pt_regs *regs, unsigned long error_code);
void sysvec_error_interrupt(struct pt_regs *regs);
void sysvec_spurious_apic_interrupt(struct pt_regs *regs);
void sysvec_apic_timer_interrupt(struct pt_regs *regs);
void sysvec_x86_platform_ipi(struct pt_regs *regs);
void sysvec_reschedule_ipi(struct pt_regs *regs);
void sysvec_reboot(struct pt_regs *regs);
void sysvec_call_function_single(struct pt_regs *regs);
void sysvec_call_function(struct pt_regs *regs);
void sysvec_thermal(struct pt_regs *regs);
void sysvec_irq_work(struct pt_regs *regs);

__END_DECLS
