// The legacy system-call page: its mode, the gate mapping that stands for it in every
// 64-bit address space, and the emulation of calls into it.
#pragma once
#include <orvex/types.h>
#include <asm/pgtable.h>

struct mm_struct;
struct pt_regs;
struct vm_area_struct;

enum vsyscall_mode_t {
	EMULATE = 0, // calls emulated, the page readable
	XONLY = 1,   // calls emulated, the page not mapped
	NONE = 2,    // no page
};

// mm->context.flags: the address space has the vsyscall page (64-bit programs).
constexpr unsigned long MM_CONTEXT_HAS_VSYSCALL = 1UL << 1;

__BEGIN_DECLS
extern enum vsyscall_mode_t vsyscall_mode;

void map_vsyscall(void);
void set_vsyscall_pgtable_user_bits(pgd_t *root);
// true: the fault was a call into the page and has been emulated.
bool emulate_vsyscall(unsigned long error_code, struct pt_regs *regs, unsigned long address);
struct vm_area_struct *get_gate_vma(struct mm_struct *mm);
int in_gate_area(struct mm_struct *mm, unsigned long addr);
int in_gate_area_no_mm(unsigned long addr);
const char *gate_vma_name(struct vm_area_struct *vma);
__END_DECLS
