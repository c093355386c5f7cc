// Exception tables and the bug table.
#pragma once
#include <orvex/types.h>

struct pt_regs;

enum bug_trap_type {
	BUG_TRAP_TYPE_NONE = 0,
	BUG_TRAP_TYPE_WARN = 1,
	BUG_TRAP_TYPE_BUG = 2,
};

__BEGIN_DECLS
int fixup_exception(struct pt_regs *regs, int trapnr, unsigned long error_code,
		    unsigned long fault_addr);
enum bug_trap_type report_bug(unsigned long bug_addr, struct pt_regs *regs);
void show_regs(struct pt_regs *regs);
__END_DECLS
