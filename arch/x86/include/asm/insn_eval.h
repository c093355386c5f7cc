// Evaluating the operands of a decoded instruction against the register frame of the context
// that ran it: register numbers to frame slots, segment selection, bases and limits, and the
// linear address of the memory operand.
#pragma once
#include <asm/insn.h>
#include <orvex/types.h>

struct pt_regs;
struct desc_struct;

enum reg_type {
	REG_TYPE_RM = 0,
	REG_TYPE_REG = 1,
	REG_TYPE_INDEX = 2,
	REG_TYPE_BASE = 3,
};

enum insn_mmio_type {
	INSN_MMIO_DECODE_FAILED = 0,
	INSN_MMIO_WRITE = 1,
	INSN_MMIO_WRITE_IMM = 2,
	INSN_MMIO_READ = 3,
	INSN_MMIO_READ_ZERO_EXTEND = 4,
	INSN_MMIO_READ_SIGN_EXTEND = 5,
	INSN_MMIO_MOVS = 6,
};

// Segment register indices.
enum {
	INAT_SEG_REG_IGNORE = 0,
	INAT_SEG_REG_DEFAULT = 1,
	INAT_SEG_REG_CS = 2,
	INAT_SEG_REG_SS = 3,
	INAT_SEG_REG_DS = 4,
	INAT_SEG_REG_ES = 5,
	INAT_SEG_REG_FS = 6,
	INAT_SEG_REG_GS = 7,
};

// Code-segment parameters: operand size in the low four bits, address size in the high four.
#define INSN_CODE_SEG_ADDR_SZ(params) ((params) >> 4)
#define INSN_CODE_SEG_OPND_SZ(params) ((params) & 0xf)

extern "C" {

bool insn_has_rep_prefix(struct insn *insn);
void *insn_get_modrm_reg_ptr(struct insn *insn, struct pt_regs *regs);
int insn_get_modrm_rm_off(struct insn *insn, struct pt_regs *regs);
int insn_get_modrm_reg_off(struct insn *insn, struct pt_regs *regs);
unsigned long insn_get_seg_base(struct pt_regs *regs, int seg_reg_idx);
int insn_get_code_seg_params(struct pt_regs *regs);
int insn_get_effective_ip(struct pt_regs *regs, unsigned long *ip);
void *insn_get_addr_ref(struct insn *insn, struct pt_regs *regs);
int insn_fetch_from_user(struct pt_regs *regs, unsigned char buf[MAX_INSN_SIZE]);
int insn_fetch_from_user_inatomic(struct pt_regs *regs, unsigned char buf[MAX_INSN_SIZE]);
bool insn_decode_from_regs(struct insn *insn, struct pt_regs *regs,
			   unsigned char buf[MAX_INSN_SIZE], int buf_size);
enum insn_mmio_type insn_decode_mmio(struct insn *insn, int *bytes);

// The descriptor of a selector in this processor's descriptor table, or false when the
// selector lies beyond the table's limit. Tests may substitute the table.
bool insn_eval_get_desc(struct desc_struct *out, unsigned short sel);
extern const struct desc_struct *insn_eval_test_gdt;
extern unsigned int insn_eval_test_gdt_limit;

} // extern "C"
