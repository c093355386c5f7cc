// Exception-table records for x86: which kernel instruction may fault, where execution
// continues, and how the fault handler repairs the register frame before it does.
#pragma once
#include <orvex/compiler.h>

// The data word of a record.
#define EX_DATA_TYPE_MASK 0x000000ff
#define EX_DATA_REG_MASK 0x00000f00
#define EX_DATA_FLAG_MASK 0x0000f000
#define EX_DATA_IMM_MASK 0xffff0000
#define EX_DATA_REG_SHIFT 8
#define EX_DATA_FLAG_SHIFT 12
#define EX_DATA_IMM_SHIFT 16

#define EX_DATA_REG(reg) ((reg) << EX_DATA_REG_SHIFT)
#define EX_DATA_FLAG(flag) ((flag) << EX_DATA_FLAG_SHIFT)
#define EX_DATA_IMM(imm) (((imm) & 0xffff) << EX_DATA_IMM_SHIFT)

#define EX_FLAG_CLEAR_AX EX_DATA_FLAG(1)
#define EX_FLAG_CLEAR_DX EX_DATA_FLAG(2)
#define EX_FLAG_CLEAR_AX_DX EX_DATA_FLAG(3)

// Register numbers, in the processor's own numbering.
#define EX_REG_AX 0
#define EX_REG_CX 1
#define EX_REG_DX 2
#define EX_REG_BX 3
#define EX_REG_SP 4
#define EX_REG_BP 5
#define EX_REG_SI 6
#define EX_REG_DI 7
#define EX_REG_R8 8
#define EX_REG_R9 9
#define EX_REG_R10 10
#define EX_REG_R11 11
#define EX_REG_R12 12
#define EX_REG_R13 13
#define EX_REG_R14 14
#define EX_REG_R15 15

// Repair kinds (the low byte of the data word). 0, 4 and anything above 20 are invalid.
#define EX_TYPE_NONE 0
#define EX_TYPE_DEFAULT 1
#define EX_TYPE_FAULT 2
#define EX_TYPE_UACCESS 3
#define EX_TYPE_CLEAR_FS 5
#define EX_TYPE_FPU_RESTORE 6
#define EX_TYPE_BPF 7
#define EX_TYPE_WRMSR 8
#define EX_TYPE_RDMSR 9
#define EX_TYPE_WRMSR_SAFE 10
#define EX_TYPE_RDMSR_SAFE 11
#define EX_TYPE_WRMSR_IN_MCE 12
#define EX_TYPE_RDMSR_IN_MCE 13
#define EX_TYPE_DEFAULT_MCE_SAFE 14
#define EX_TYPE_FAULT_MCE_SAFE 15
#define EX_TYPE_POP_REG 16
#define EX_TYPE_IMM_REG 17
#define EX_TYPE_FAULT_SGX 18
#define EX_TYPE_UCOPY_LEN 19
#define EX_TYPE_ZEROPAD 20

// Common forms of the immediate kinds: a register set to -EFAULT, to 0 or to -1.
#define EX_TYPE_EFAULT_REG(reg) (EX_TYPE_IMM_REG | EX_DATA_REG(reg) | EX_DATA_IMM(-14))
#define EX_TYPE_ZERO_REG(reg) (EX_TYPE_IMM_REG | EX_DATA_REG(reg) | EX_DATA_IMM(0))
#define EX_TYPE_NEG_REG(reg) (EX_TYPE_IMM_REG | EX_DATA_REG(reg) | EX_DATA_IMM(-1))
#define EX_TYPE_POP_ZERO(reg) (EX_TYPE_POP_REG | EX_DATA_REG(reg) | EX_DATA_IMM(0))

#ifdef __ASSEMBLY__

.macro _ASM_EXTABLE_TYPE from:req, to:req, type:req
	.pushsection "__ex_table", "a"
	.balign 4
	.long (\from) - .
	.long (\to) - .
	.long \type
	.popsection
.endm

#define _ASM_EXTABLE(from, to) _ASM_EXTABLE_TYPE from, to, EX_TYPE_DEFAULT

#else

// For inline assembly: the labels are written as in the assembly text ("1b", "2f").
#define _ASM_EXTABLE_TYPE(from, to, type)                  \
	" .pushsection \"__ex_table\",\"a\"\n"             \
	" .balign 4\n"                                     \
	" .long (" #from ") - .\n"                         \
	" .long (" #to ") - .\n"                           \
	" .long " __stringify(type) "\n"                   \
	" .popsection\n"

#define _ASM_EXTABLE(from, to) _ASM_EXTABLE_TYPE(from, to, EX_TYPE_DEFAULT)
#define _ASM_EXTABLE_FAULT(from, to) _ASM_EXTABLE_TYPE(from, to, EX_TYPE_FAULT)
#define _ASM_EXTABLE_UA(from, to) _ASM_EXTABLE_TYPE(from, to, EX_TYPE_UACCESS)

#include <orvex/types.h>

struct pt_regs;

__BEGIN_DECLS
int fixup_exception(struct pt_regs *regs, int trapnr, unsigned long error_code,
		    unsigned long fault_addr);
int ex_get_fixup_type(unsigned long ip);
void early_fixup_exception(struct pt_regs *regs, int trapnr);
__END_DECLS

#endif // __ASSEMBLY__
