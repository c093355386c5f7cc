// Stubs standing in for the exception-table search, the bug table and the oops register
// dump until the exception-handling code is built. The register dump prints the frame so
// that an early fault can still be diagnosed.
#include <orvex/extable.h>
#include <orvex/printk.h>
#include <asm/ptrace.h>

int fixup_exception(struct pt_regs *, int, unsigned long, unsigned long) { return 0; }

enum bug_trap_type report_bug(unsigned long, struct pt_regs *) { return BUG_TRAP_TYPE_NONE; }

void show_regs(struct pt_regs *regs)
{
	early_printk("RIP: %04lx:%016lx RSP: %016lx EFLAGS: %08lx\n", regs->cs, regs->ip, regs->sp,
		     regs->flags);
	early_printk("RAX: %016lx RBX: %016lx RCX: %016lx\n", regs->ax, regs->bx, regs->cx);
	early_printk("RDX: %016lx RSI: %016lx RDI: %016lx\n", regs->dx, regs->si, regs->di);
	early_printk("RBP: %016lx R08: %016lx R09: %016lx\n", regs->bp, regs->r8, regs->r9);
	early_printk("R10: %016lx R11: %016lx R12: %016lx\n", regs->r10, regs->r11, regs->r12);
	early_printk("R13: %016lx R14: %016lx R15: %016lx\n", regs->r13, regs->r14, regs->r15);
}
