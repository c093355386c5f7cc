// The page-fault handler's entry points beyond the vector itself.
#pragma once
#include <orvex/types.h>

struct pt_regs;
struct mm_struct;
struct vm_area_struct;

__BEGIN_DECLS
bool fault_in_kernel_space(unsigned long address);
void do_user_addr_fault(struct pt_regs *regs, unsigned long error_code, unsigned long address);
int spurious_kernel_fault(unsigned long error_code, unsigned long address);
void bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code, unsigned long address);
void bad_area_access_error(struct pt_regs *regs, unsigned long error_code, unsigned long address,
			   struct mm_struct *mm, struct vm_area_struct *vma);
void kernelmode_fixup_or_oops(struct pt_regs *regs, unsigned long error_code, unsigned long address);
void page_fault_oops(struct pt_regs *regs, unsigned long error_code, unsigned long address);
void show_fault_oops(struct pt_regs *regs, unsigned long error_code, unsigned long address);
void dump_pagetable(unsigned long address);
void pgtable_bad(struct pt_regs *regs, unsigned long error_code, unsigned long address);
__END_DECLS
