// Operand evaluation for decoded instructions: the register, segment and linear address an
// instruction of a trapped context uses, computed as the processor would.
#include <asm/cpu_init.h>
#include <asm/desc.h>
#include <asm/insn_eval.h>
#include <asm/msr.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/traps.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/printk.h>
#include <orvex/sched.h>

extern "C" {
unsigned long copy_from_user(void *to, const void *from, unsigned long n);
unsigned long copy_from_user_nmi(void *to, const void *from, unsigned long n);
long copy_from_kernel_nofault(void *dst, const void *src, size_t size);
int smp_processor_id(void);
}

constinit const struct desc_struct *insn_eval_test_gdt = nullptr;
constinit unsigned int insn_eval_test_gdt_limit = 0;

namespace {

constexpr unsigned long MSR_GS_BASE_ = 0xc0000101;
constexpr unsigned long MSR_KERNEL_GS_BASE_ = 0xc0000102;

bool kernel_ctx(const struct pt_regs *regs)
{
	return !user_mode(regs);
}

bool user_64bit(const struct pt_regs *regs)
{
	return regs->cs == __USER_CS;
}

bool any_64bit_mode(const struct pt_regs *regs)
{
	return kernel_ctx(regs) || user_64bit(regs);
}

bool is_string_insn(struct insn *insn)
{
	if (insn->opcode.nbytes != 1)
		return false;
	u8 op = insn->opcode.bytes[0];
	return (op >= 0x6c && op <= 0x6f) || (op >= 0xa4 && op <= 0xa7) || (op >= 0xaa && op <= 0xaf);
}

unsigned short read_sreg(int idx)
{
	unsigned short sel = 0;
	switch (idx) {
	case INAT_SEG_REG_DS: asm volatile("mov %%ds, %0" : "=rm"(sel)); break;
	case INAT_SEG_REG_ES: asm volatile("mov %%es, %0" : "=rm"(sel)); break;
	case INAT_SEG_REG_FS: asm volatile("mov %%fs, %0" : "=rm"(sel)); break;
	case INAT_SEG_REG_GS: asm volatile("mov %%gs, %0" : "=rm"(sel)); break;
	}
	return sel;
}

// The segment-override prefix of the instruction: INAT_SEG_REG_DEFAULT for none, -EINVAL
// when it carries two different ones (a repeated one counts once).
int get_seg_reg_override_idx(struct insn *insn)
{
	int idx = INAT_SEG_REG_DEFAULT;
	for (int i = 0; i < 4; i++) {
		int k = 0;
		switch (insn->prefixes.bytes[i]) {
		case 0x2e: k = INAT_SEG_REG_CS; break;
		case 0x36: k = INAT_SEG_REG_SS; break;
		case 0x3e: k = INAT_SEG_REG_DS; break;
		case 0x26: k = INAT_SEG_REG_ES; break;
		case 0x64: k = INAT_SEG_REG_FS; break;
		case 0x65: k = INAT_SEG_REG_GS; break;
		}
		if (!k)
			continue;
		if (idx != INAT_SEG_REG_DEFAULT && idx != k)
			return -EINVAL;
		idx = k;
	}
	return idx;
}

// Which segment an operand through the register at frame offset regoff uses.
int resolve_seg_reg(struct insn *insn, struct pt_regs *regs, int regoff)
{
	if (regoff == PT_RIP)
		return any_64bit_mode(regs) ? INAT_SEG_REG_IGNORE : INAT_SEG_REG_CS;
	if (regoff == PT_RDI && is_string_insn(insn))
		return any_64bit_mode(regs) ? INAT_SEG_REG_IGNORE : INAT_SEG_REG_ES;

	int idx = get_seg_reg_override_idx(insn);
	if (idx < 0)
		return idx;
	if (idx != INAT_SEG_REG_DEFAULT) {
		if (any_64bit_mode(regs) && idx != INAT_SEG_REG_FS && idx != INAT_SEG_REG_GS)
			return INAT_SEG_REG_IGNORE;
		return idx;
	}
	if (any_64bit_mode(regs))
		return INAT_SEG_REG_IGNORE;

	switch (regoff) {
	case PT_RAX:
	case PT_RCX:
	case PT_RDX:
		return insn->addr_bytes == 2 ? -EINVAL : INAT_SEG_REG_DS;
	case -EDOM:
	case PT_RBX:
	case PT_RSI:
		return INAT_SEG_REG_DS;
	case PT_RDI:
		return INAT_SEG_REG_DS;
	case PT_RBP:
	case PT_RSP:
		return INAT_SEG_REG_SS;
	case PT_RIP:
		return INAT_SEG_REG_CS;
	default:
		return -EINVAL;
	}
}

short get_segment_selector(struct pt_regs *regs, int idx)
{
	switch (idx) {
	case INAT_SEG_REG_CS: return (short)regs->cs;
	case INAT_SEG_REG_SS: return (short)regs->ss;
	case INAT_SEG_REG_DS:
	case INAT_SEG_REG_ES:
	case INAT_SEG_REG_FS:
	case INAT_SEG_REG_GS: return (short)read_sreg(idx);
	default: return -EINVAL;
	}
}

unsigned long desc_base(const struct desc_struct *d)
{
	return d->base0 | ((unsigned long)d->base1 << 16) | ((unsigned long)d->base2 << 24);
}

unsigned long desc_limit(const struct desc_struct *d)
{
	unsigned long limit = d->limit0 | ((unsigned long)d->limit1 << 16);
	return d->g ? (limit << 12) | 0xfff : limit;
}

unsigned long get_seg_limit(struct pt_regs *regs, int idx)
{
	if (any_64bit_mode(regs) || idx == INAT_SEG_REG_IGNORE)
		return ~0UL;
	short sel = get_segment_selector(regs, idx);
	if (sel < 0 || !(sel & ~3))
		return 0;
	struct desc_struct d;
	if (!insn_eval_get_desc(&d, (unsigned short)sel))
		return 0;
	return desc_limit(&d);
}

int get_seg_base_limit(struct insn *insn, struct pt_regs *regs, int regoff, unsigned long *base,
		       unsigned long *limit)
{
	int idx = resolve_seg_reg(insn, regs, regoff);
	if (idx < 0)
		return idx;
	*base = insn_get_seg_base(regs, idx);
	if (*base == ~0UL)
		return -EINVAL;
	if (!limit)
		return 0;
	*limit = get_seg_limit(regs, idx);
	return *limit ? 0 : -EINVAL;
}

int get_regno(struct insn *insn, enum reg_type type)
{
	int nr_registers = insn->x86_64 ? 16 : 8;
	int regno = 0;
	u8 rex = insn->rex_prefix.nbytes ? insn->rex_prefix.bytes[0] : 0;
	u8 modrm = insn->modrm.bytes[0], sib = insn->sib.bytes[0];
	switch (type) {
	case REG_TYPE_RM:
		regno = X86_MODRM_RM(modrm);
		if (!X86_MODRM_MOD(modrm) && regno == 5)
			return -EDOM;
		if (X86_REX_B(rex))
			regno += 8;
		break;
	case REG_TYPE_REG:
		regno = X86_MODRM_REG(modrm);
		if (X86_REX_R(rex))
			regno += 8;
		break;
	case REG_TYPE_INDEX:
		regno = X86_SIB_INDEX(sib);
		if (X86_REX_X(rex))
			regno += 8;
		else if (X86_MODRM_MOD(modrm) != 3 && regno == 4)
			return -EDOM;
		break;
	case REG_TYPE_BASE:
		regno = X86_SIB_BASE(sib);
		if (!X86_MODRM_MOD(modrm) && regno == 5)
			return -EDOM;
		if (X86_REX_B(rex))
			regno += 8;
		break;
	default:
		return -EINVAL;
	}
	if (regno >= nr_registers) {
		WARN_ONCE(1, "decoded an instruction with an invalid register");
		return -EINVAL;
	}
	return regno;
}

} // namespace

namespace {

int get_reg_offset(struct insn *insn, struct pt_regs *regs, enum reg_type type)
{
	int regno = get_regno(insn, type);
	if (regno < 0)
		return regno;
	return pt_regs_offset(regs, regno);
}

// A frame slot's value; offsets beyond the last register read as 0.
unsigned long regs_get_register(struct pt_regs *regs, int off)
{
	if (off < 0 || off > PT_SS)
		return 0;
	return *(unsigned long *)((char *)regs + off);
}

// The 16-bit register pair of r/m, as frame offsets (-EDOM for none).
int get_reg_offset_16(struct insn *insn, struct pt_regs *regs, int *off1, int *off2)
{
	static constexpr int regoff1[] = { PT_RBX, PT_RBX, PT_RBP, PT_RBP, PT_RSI, PT_RDI, PT_RBP, PT_RBX };
	static constexpr int regoff2[] = { PT_RSI, PT_RDI, PT_RSI, PT_RDI, -EDOM, -EDOM, -EDOM, -EDOM };
	u8 modrm = insn->modrm.bytes[0];
	int mod = X86_MODRM_MOD(modrm), rm = X86_MODRM_RM(modrm);
	if (mod == 3) {
		*off1 = pt_regs_offset(regs, rm);
		*off2 = -EDOM;
		return 0;
	}
	*off1 = regoff1[rm];
	*off2 = regoff2[rm];
	// Displacement only.
	if (mod == 0 && rm == 6)
		*off1 = -EDOM;
	return 0;
}

long get_addr_ref_16(struct insn *insn, struct pt_regs *regs)
{
	int off1, off2;
	if (insn_get_displacement(insn) || get_reg_offset_16(insn, regs, &off1, &off2))
		return -1;
	unsigned long base, limit;
	if (get_seg_base_limit(insn, regs, off1, &base, &limit))
		return -1;
	unsigned long r1 = off1 == -EDOM ? 0 : regs_get_register(regs, off1);
	unsigned long r2 = off2 == -EDOM ? 0 : regs_get_register(regs, off2);
	unsigned long eff = (r1 + r2 + (unsigned long)(long)insn->displacement.value) & 0xffff;
	if (eff > limit)
		return -1;
	return (long)(base + eff);
}

long get_addr_ref_32_64(struct insn *insn, struct pt_regs *regs)
{
	if (insn_get_displacement(insn))
		return -1;
	long disp = insn->displacement.value;
	u8 modrm = insn->modrm.bytes[0];
	long eff;
	int regoff;

	if (X86_MODRM_MOD(modrm) == 3) {
		regoff = get_reg_offset(insn, regs, REG_TYPE_RM);
		if (regoff < 0)
			return -1;
		eff = (long)regs_get_register(regs, regoff);
	} else if (insn->sib.nbytes) {
		int base_off = get_reg_offset(insn, regs, REG_TYPE_BASE);
		int index_off = get_reg_offset(insn, regs, REG_TYPE_INDEX);
		if ((base_off < 0 && base_off != -EDOM) || (index_off < 0 && index_off != -EDOM))
			return -1;
		long b = base_off == -EDOM ? 0 : (long)regs_get_register(regs, base_off);
		long i = index_off == -EDOM ? 0 : (long)regs_get_register(regs, index_off);
		eff = b + i * (1L << X86_SIB_SCALE(insn->sib.bytes[0])) + disp;
		regoff = base_off;
	} else {
		regoff = get_reg_offset(insn, regs, REG_TYPE_RM);
		if (regoff == -EDOM) {
			// RIP-relative in 64-bit modes, absolute otherwise.
			if (any_64bit_mode(regs))
				eff = (long)regs->ip + insn->length + disp;
			else
				eff = disp;
		} else if (regoff < 0) {
			return -1;
		} else {
			eff = (long)regs_get_register(regs, regoff) + disp;
		}
	}

	unsigned long base, limit;
	if (get_seg_base_limit(insn, regs, regoff, &base, &limit))
		return -1;
	if (insn->addr_bytes == 4) {
		eff &= 0xffffffffL;
		if (!any_64bit_mode(regs) && (unsigned long)eff > limit)
			return -1;
	} else if (insn->addr_bytes == 2) {
		return -1;
	}
	return (long)(base + (unsigned long)eff);
}

} // namespace

extern "C" {

bool insn_eval_get_desc(struct desc_struct *out, unsigned short sel)
{
	// Local descriptor tables are not used by any task yet: an LDT selector has no
	// descriptor.
	if (sel & 4)
		return false;
	const struct desc_struct *gdt = insn_eval_test_gdt;
	unsigned int limit = insn_eval_test_gdt_limit;
	if (!gdt) {
		struct desc_ptr dtr;
		native_store_gdt(&dtr);
		gdt = (const struct desc_struct *)dtr.address;
		limit = dtr.size;
	}
	if ((unsigned int)(sel & ~7) + 7 > limit)
		return false;
	*out = gdt[sel >> 3];
	return true;
}

bool insn_has_rep_prefix(struct insn *insn)
{
	if (insn_get_prefixes(insn))
		return false;
	for (int i = 0; i < 4; i++)
		if (insn->prefixes.bytes[i] == 0xf2 || insn->prefixes.bytes[i] == 0xf3)
			return true;
	return false;
}

int insn_get_modrm_rm_off(struct insn *insn, struct pt_regs *regs)
{
	return get_reg_offset(insn, regs, REG_TYPE_RM);
}

int insn_get_modrm_reg_off(struct insn *insn, struct pt_regs *regs)
{
	return get_reg_offset(insn, regs, REG_TYPE_REG);
}

void *insn_get_modrm_reg_ptr(struct insn *insn, struct pt_regs *regs)
{
	int off = insn_get_modrm_reg_off(insn, regs);
	return off < 0 ? nullptr : (char *)regs + off;
}

unsigned long insn_get_seg_base(struct pt_regs *regs, int seg_reg_idx)
{
	short sel = get_segment_selector(regs, seg_reg_idx);
	if (seg_reg_idx == INAT_SEG_REG_IGNORE)
		return 0;
	if (sel < 0)
		return ~0UL;
	if (any_64bit_mode(regs)) {
		if (seg_reg_idx == INAT_SEG_REG_FS)
			return rdmsrq(MSR_FS_BASE);
		if (seg_reg_idx == INAT_SEG_REG_GS)
			return rdmsrq(user_mode(regs) ? MSR_KERNEL_GS_BASE_ : MSR_GS_BASE_);
		return 0;
	}
	if (!(sel & ~3))
		return ~0UL;
	struct desc_struct d;
	if (!insn_eval_get_desc(&d, (unsigned short)sel))
		return ~0UL;
	return desc_base(&d);
}

int insn_get_code_seg_params(struct pt_regs *regs)
{
	short sel = (short)regs->cs;
	if (sel < 0)
		return sel;
	struct desc_struct d;
	if (!insn_eval_get_desc(&d, (unsigned short)sel))
		return -EINVAL;
	// A data segment cannot hold code.
	if (!(d.type & 8))
		return -EINVAL;
	switch ((d.l << 1) | d.d) {
	case 0: return 0x22;
	case 1: return 0x44;
	case 2: return 0x84;
	default: return -EINVAL;
	}
}

int insn_get_effective_ip(struct pt_regs *regs, unsigned long *ip)
{
	unsigned long base = 0;
	if (!any_64bit_mode(regs)) {
		base = insn_get_seg_base(regs, INAT_SEG_REG_CS);
		if (base == ~0UL)
			return -EINVAL;
	}
	*ip = base + regs->ip;
	return 0;
}

void *insn_get_addr_ref(struct insn *insn, struct pt_regs *regs)
{
	if (!insn || !regs || insn_get_modrm(insn) || !insn->modrm.nbytes)
		return (void *)-1L;
	long addr = insn->addr_bytes == 2 ? get_addr_ref_16(insn, regs)
					  : get_addr_ref_32_64(insn, regs);
	return (void *)addr;
}

int insn_fetch_from_user(struct pt_regs *regs, unsigned char buf[MAX_INSN_SIZE])
{
	unsigned long ip;
	if (insn_get_effective_ip(regs, &ip))
		return -EINVAL;
	unsigned long left = copy_from_user(buf, (const void *)ip, MAX_INSN_SIZE);
	return (int)(MAX_INSN_SIZE - left);
}

int insn_fetch_from_user_inatomic(struct pt_regs *regs, unsigned char buf[MAX_INSN_SIZE])
{
	unsigned long ip;
	if (insn_get_effective_ip(regs, &ip))
		return -EINVAL;
	unsigned long left = copy_from_user_nmi(buf, (const void *)ip, MAX_INSN_SIZE);
	return (int)(MAX_INSN_SIZE - left);
}

bool insn_decode_from_regs(struct insn *insn, struct pt_regs *regs,
			   unsigned char buf[MAX_INSN_SIZE], int buf_size)
{
	// The kernel's own code segment is a 64-bit one.
	int params = kernel_ctx(regs) ? 0x84 : insn_get_code_seg_params(regs);
	if (params < 0)
		return false;
	insn_init(insn, buf, buf_size, kernel_ctx(regs) || user_64bit(regs));
	insn->addr_bytes = (unsigned char)INSN_CODE_SEG_ADDR_SZ(params);
	insn->opnd_bytes = (unsigned char)INSN_CODE_SEG_OPND_SZ(params);
	if (insn_get_length(insn))
		return false;
	return buf_size >= insn->length;
}

enum insn_mmio_type insn_decode_mmio(struct insn *insn, int *bytes)
{
	*bytes = 0;
	if (insn_get_opcode(insn))
		return INSN_MMIO_DECODE_FAILED;
	const u8 *op = insn->opcode.bytes;
	switch (op[0]) {
	case 0x88: *bytes = 1; return INSN_MMIO_WRITE;
	case 0x89: *bytes = insn->opnd_bytes; return INSN_MMIO_WRITE;
	case 0xc6: *bytes = 1; return INSN_MMIO_WRITE_IMM;
	case 0xc7: *bytes = insn->opnd_bytes; return INSN_MMIO_WRITE_IMM;
	case 0x8a: *bytes = 1; return INSN_MMIO_READ;
	case 0x8b: *bytes = insn->opnd_bytes; return INSN_MMIO_READ;
	case 0xa4: *bytes = 1; return INSN_MMIO_MOVS;
	case 0xa5: *bytes = insn->opnd_bytes; return INSN_MMIO_MOVS;
	case 0x0f:
		switch (op[1]) {
		case 0xb6: *bytes = 1; return INSN_MMIO_READ_ZERO_EXTEND;
		case 0xb7: *bytes = 2; return INSN_MMIO_READ_ZERO_EXTEND;
		case 0xbe: *bytes = 1; return INSN_MMIO_READ_SIGN_EXTEND;
		case 0xbf: *bytes = 2; return INSN_MMIO_READ_SIGN_EXTEND;
		}
		break;
	}
	return INSN_MMIO_DECODE_FAILED;
}

// The general-protection hint: the address the faulting kernel instruction used, and
// whether it is non-canonical (the likely cause) or merely a candidate.
enum kernel_gp_hint get_kernel_gp_address(struct pt_regs *regs, unsigned long *addr)
{
	u8 buf[MAX_INSN_SIZE];
	struct insn insn;
	// The faulting instruction is kernel text; copy it so that decoding never faults.
	if (copy_from_kernel_nofault(buf, (void *)regs->ip, MAX_INSN_SIZE))
		return GP_NO_HINT;
	if (insn_decode_kernel(&insn, buf))
		return GP_NO_HINT;
	*addr = (unsigned long)insn_get_addr_ref(&insn, regs);
	if (*addr == ~0UL)
		return GP_NO_HINT;
	// Canonical addresses sign-extend bit 47.
	if (*addr < ~0x7fffffffffffUL && *addr > 0x7fffffffffffUL)
		return GP_NON_CANONICAL;
	return GP_CANONICAL;
}

} // extern "C"
