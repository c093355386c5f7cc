// Exception-table fix-ups: a kernel instruction with an entry faults, its handler repairs
// the frame, and execution continues at the entry's fix-up address instead of oopsing.
#include <asm/cpufeature.h>
#include <asm/extable.h>
#include <asm/head64.h>
#include <asm/insn.h>
#include <asm/insn_eval.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/special_insns.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/extable.h>
#include <orvex/printk.h>

namespace {

// The highest valid user pointer on this 4-level paging system.
constexpr unsigned long USER_PTR_MAX = 0x7ffffffff000UL;

int ex_type(const struct exception_table_entry *e)
{
	return e->data & EX_DATA_TYPE_MASK;
}

int ex_reg(const struct exception_table_entry *e)
{
	return (e->data & EX_DATA_REG_MASK) >> EX_DATA_REG_SHIFT;
}

int ex_imm(const struct exception_table_entry *e)
{
	return (s16)((e->data & EX_DATA_IMM_MASK) >> EX_DATA_IMM_SHIFT);
}

// Continue at the fix-up, clearing AX and DX when the entry asks for it.
int ex_handler_default(const struct exception_table_entry *e, struct pt_regs *regs)
{
	if (e->data & EX_FLAG_CLEAR_AX)
		regs->ax = 0;
	if (e->data & EX_FLAG_CLEAR_DX)
		regs->dx = 0;
	regs->ip = ex_fixup_addr(e);
	return 1;
}

int ex_handler_fault(const struct exception_table_entry *e, struct pt_regs *regs, int trapnr)
{
	regs->ax = (unsigned long)trapnr;
	return ex_handler_default(e, regs);
}

int ex_handler_sgx(const struct exception_table_entry *e, struct pt_regs *regs, int trapnr)
{
	regs->ax = (unsigned long)trapnr | 0x40000000UL;
	return ex_handler_default(e, regs);
}

// A general-protection fault in a user access means a non-canonical address slipped past
// the range check; the access still fails cleanly.
bool gp_fault_address_ok(unsigned long fault_address)
{
	return fault_address <= USER_PTR_MAX || fault_address - PAGE_SIZE <= USER_PTR_MAX;
}

int ex_handler_uaccess(const struct exception_table_entry *e, struct pt_regs *regs, int trapnr,
		       unsigned long fault_address)
{
	WARN_ONCE(trapnr == X86_TRAP_GP && !gp_fault_address_ok(fault_address),
		  "General protection fault in user access. Non-canonical address?");
	return ex_handler_default(e, regs);
}

int ex_handler_clear_fs(const struct exception_table_entry *e, struct pt_regs *regs)
{
	// Processors with the null-segment erratum keep the old base when a null selector is
	// loaded: load the user data selector first on those.
	if (boot_cpu_has_bug(X86_BUG_NULL_SEG))
		asm volatile("movl %0, %%fs" ::"r"(__USER_DS));
	asm volatile("movl %0, %%fs" ::"r"(0));
	return ex_handler_default(e, regs);
}

int ex_handler_fprestore(const struct exception_table_entry *e, struct pt_regs *regs)
{
	WARN_ONCE(1, "Bad FPU state detected at %pB, reinitializing FPU registers.",
		  (void *)instruction_pointer(regs));
	fpu_reset_from_exception_fixup();
	return ex_handler_default(e, regs);
}

bool rdmsr_warned, wrmsr_warned;

int ex_handler_msr(const struct exception_table_entry *e, struct pt_regs *regs, bool wrmsr,
		   bool safe, int reg)
{
	if (!safe && wrmsr && !wrmsr_warned) {
		wrmsr_warned = true;
		pr_warn("unchecked MSR access error: WRMSR to 0x%x (tried to write 0x%08x%08x) at rIP: 0x%lx (%pS)\n",
			(unsigned int)regs->cx, (unsigned int)regs->dx, (unsigned int)regs->ax,
			regs->ip, (void *)regs->ip);
		show_stack_regs(regs);
	}
	if (!safe && !wrmsr && !rdmsr_warned) {
		rdmsr_warned = true;
		pr_warn("unchecked MSR access error: RDMSR from 0x%x at rIP: 0x%lx (%pS)\n",
			(unsigned int)regs->cx, regs->ip, (void *)regs->ip);
		show_stack_regs(regs);
	}
	// A read that faulted returns 0.
	if (!wrmsr) {
		regs->ax = 0;
		regs->dx = 0;
	}
	if (safe) {
		unsigned long *slot = pt_regs_slot(regs, reg);
		if (slot)
			*slot = (unsigned long)-EIO;
	}
	return ex_handler_default(e, regs);
}

int ex_handler_imm_reg(const struct exception_table_entry *e, struct pt_regs *regs, int reg,
		       int imm)
{
	unsigned long *slot = pt_regs_slot(regs, reg);
	if (slot)
		*slot = (unsigned long)(long)imm;
	return ex_handler_default(e, regs);
}

int ex_handler_ucopy_len(const struct exception_table_entry *e, struct pt_regs *regs, int trapnr,
			 unsigned long fault_address, int reg, int imm)
{
	unsigned long *slot = pt_regs_slot(regs, reg);
	regs->cx = (unsigned long)(long)imm * regs->cx + (slot ? *slot : 0);
	return ex_handler_uaccess(e, regs, trapnr, fault_address);
}

// A word-at-a-time load that ran from a mapped page into an unmapped one: redo it from the
// aligned word below, so that the bytes past the mapped page read as zero.
int ex_handler_zeropad(const struct exception_table_entry *e, struct pt_regs *regs,
		       unsigned long fault_addr)
{
	unsigned long len = ex_fixup_addr(e) - regs->ip;
	if (len > MAX_INSN_SIZE)
		return 0;
	struct insn insn;
	if (insn_decode(&insn, (const void *)regs->ip, (int)len, INSN_MODE_KERN) ||
	    insn.length != len)
		return 0;
	if (insn.opcode.bytes[0] != 0x8b || insn.opnd_bytes != 8)
		return 0;
	unsigned long addr = (unsigned long)insn_get_addr_ref(&insn, regs);
	if (addr == ~0UL)
		return 0;
	unsigned long offset = addr & 7;
	addr &= ~7UL;
	if (fault_addr != addr + 8)
		return 0;
	unsigned long *reg = (unsigned long *)insn_get_modrm_reg_ptr(&insn, regs);
	if (!reg)
		return 0;
	*reg = *(const unsigned long *)addr >> (offset * 8);
	return ex_handler_default(e, regs);
}

} // namespace

int ex_get_fixup_type(unsigned long ip)
{
	const struct exception_table_entry *e = search_exception_tables(ip);
	return e ? ex_type(e) : EX_TYPE_NONE;
}

int fixup_exception(struct pt_regs *regs, int trapnr, unsigned long, unsigned long fault_addr)
{
	const struct exception_table_entry *e = search_exception_tables(regs->ip);
	if (!e)
		return 0;

	int type = ex_type(e);
	int reg = ex_reg(e);
	int imm = ex_imm(e);

	switch (type) {
	case EX_TYPE_DEFAULT:
	case EX_TYPE_DEFAULT_MCE_SAFE:
		return ex_handler_default(e, regs);
	case EX_TYPE_FAULT:
	case EX_TYPE_FAULT_MCE_SAFE:
		return ex_handler_fault(e, regs, trapnr);
	case EX_TYPE_UACCESS:
		return ex_handler_uaccess(e, regs, trapnr, fault_addr);
	case EX_TYPE_CLEAR_FS:
		return ex_handler_clear_fs(e, regs);
	case EX_TYPE_FPU_RESTORE:
		return ex_handler_fprestore(e, regs);
	case EX_TYPE_BPF:
		// No BPF program carries a table yet.
		return 0;
	case EX_TYPE_WRMSR:
		return ex_handler_msr(e, regs, true, false, reg);
	case EX_TYPE_RDMSR:
		return ex_handler_msr(e, regs, false, false, reg);
	case EX_TYPE_WRMSR_SAFE:
		return ex_handler_msr(e, regs, true, true, reg);
	case EX_TYPE_RDMSR_SAFE:
		return ex_handler_msr(e, regs, false, true, reg);
	case EX_TYPE_WRMSR_IN_MCE:
	case EX_TYPE_RDMSR_IN_MCE:
		// No machine-check handler exists: a processor that gets here stops.
		for (;;)
			cpu_relax();
	case EX_TYPE_POP_REG:
		regs->sp += sizeof(long);
		return ex_handler_imm_reg(e, regs, reg, imm);
	case EX_TYPE_IMM_REG:
		return ex_handler_imm_reg(e, regs, reg, imm);
	case EX_TYPE_FAULT_SGX:
		return ex_handler_sgx(e, regs, trapnr);
	case EX_TYPE_UCOPY_LEN:
		return ex_handler_ucopy_len(e, regs, trapnr, fault_addr, reg, imm);
	case EX_TYPE_ZEROPAD:
		return ex_handler_zeropad(e, regs, fault_addr);
	}
	BUG();
}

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
		// Skip the UD2.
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
