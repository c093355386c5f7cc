// Exceptions taken before the trap handlers exist.
#include <asm/head64.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/special_insns.h>
#include <orvex/printk.h>
#include <orvex/extable.h>

void early_fixup_exception(struct pt_regs *regs, int trapnr)
{
	if (trapnr == X86_TRAP_NMI)
		return;
	if (early_recursion_flag > 2)
		goto halt_loop;
	if (regs->cs != __KERNEL_CS)
		goto fail;
	if (fixup_exception(regs, trapnr, regs->orig_ax, 0))
		return;
	if (trapnr == X86_TRAP_UD && report_bug(regs->ip, regs) == BUG_TRAP_TYPE_WARN) {
		regs->ip += 2;
		return;
	}
fail:
	early_printk("PANIC: early exception 0x%02x IP %lx:%lx error %lx cr2 0x%lx\n", trapnr,
		     regs->cs, regs->ip, regs->orig_ax, native_read_cr2());
	show_regs(regs);
halt_loop:
	for (;;)
		native_halt();
}
