// Operand evaluation over fabricated frames: each row decodes an instruction in the frame's
// mode and checks the linear address it would access, with the segment bases and limits of
// a descriptor table made for the test.
#include "testing/ktest/ktest.h"
#include <asm/desc.h>
#include <asm/insn_eval.h>
#include <asm/msr.h>
#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/string.h>

KTEST_SUITE(insn_eval, KTEST_LATE);

namespace {

constexpr struct desc_struct make_desc(unsigned long base, unsigned long limit, unsigned type,
				       bool g, bool d, bool l = false)
{
	struct desc_struct x = {};
	x.limit0 = (u16)limit;
	x.limit1 = (u16)((limit >> 16) & 0xf);
	x.base0 = (u16)base;
	x.base1 = (u16)((base >> 16) & 0xff);
	x.base2 = (u16)((base >> 24) & 0xff);
	x.type = (u16)type;
	x.s = 1;
	x.p = 1;
	x.dpl = 3;
	x.g = g;
	x.d = d;
	x.l = l;
	return x;
}

// Selectors: 0x23 code (32-bit), 0x2b data at 0x100000 with a 64 KiB limit, 0x33 64-bit
// code, 0x3b byte-granular data with limit 0x1000, 0x43 page-granular data with limit 1
// (0x1fff), 0x4b a 16-bit code segment.
const struct desc_struct test_gdt[10] = {
	{}, {}, {}, {},
	make_desc(0, 0xfffff, 0xb, true, true),
	make_desc(0x100000, 0xffff, 0x3, false, true),
	make_desc(0, 0xfffff, 0xb, true, false, true),
	make_desc(0x20000, 0x1000, 0x3, false, true),
	make_desc(0x30000, 0x1, 0x3, true, true),
	make_desc(0, 0xffff, 0xb, false, false),
};

struct gdt_guard {
	gdt_guard()
	{
		insn_eval_test_gdt = test_gdt;
		insn_eval_test_gdt_limit = sizeof(test_gdt) - 1;
	}
	~gdt_guard() { insn_eval_test_gdt = nullptr; }
};

struct fs_base_guard {
	u64 saved = rdmsrq(MSR_FS_BASE);
	explicit fs_base_guard(u64 v) { wrmsrq(MSR_FS_BASE, v); }
	~fs_base_guard() { wrmsrq(MSR_FS_BASE, saved); }
};

struct row {
	const char *what;
	unsigned long cs, ss;
	const char *bytes; // hex
	unsigned long bx, si, bp, r12;
	long want; // linear address, or -1
};

int hexval(char c)
{
	return c <= '9' ? c - '0' : c - 'a' + 10;
}

} // namespace

KTEST(insn_eval, addresses_over_fabricated_frames)
{
	gdt_guard g;
	fs_base_guard fs(0x7f0000001000UL);
	constexpr unsigned long ip = 0x401000;
	const row rows[] = {
		{ "rip-relative disp 8", 0x33, 0x2b, "8b0508000000", 0, 0, 0, 0, (long)(ip + 6 + 8) },
		{ "fs override adds the fs base", 0x33, 0x2b, "648b03", 0x100, 0, 0, 0, 0x7f0000001100L },
		{ "ds override ignored", 0x33, 0x2b, "3e8b03", 0x100, 0, 0, 0, 0x100 },
		{ "sib index 100 without rex.x", 0x33, 0x2b, "8b0423", 0x100, 0, 0, 0x5000, 0x100 },
		{ "sib index 100 with rex.x is r12", 0x33, 0x2b, "428b0423", 0x100, 0, 0, 0x5000, 0x5100 },
		{ "scaled index and disp8", 0x33, 0x2b, "8b447310", 0x100, 0x3, 0, 0, 0x100 + 0x6 + 0x10 },
		{ "16-bit bp+si+disp wraps, via ss", 0x23, 0x2b, "678b4210", 0, 0x10, 0xfff0, 0, 0x100010 },
		{ "16-bit disp only", 0x23, 0x2b, "36678b060020", 0, 0, 0, 0, 0x102000 },
		{ "byte-granular limit: last byte", 0x23, 0x3b, "368b03", 0x1000, 0, 0, 0, 0x21000 },
		{ "byte-granular limit: one past", 0x23, 0x3b, "368b03", 0x1001, 0, 0, 0, -1 },
		{ "page-granular limit: last byte", 0x23, 0x43, "368b03", 0x1fff, 0, 0, 0, 0x31fff },
		{ "page-granular limit: one past", 0x23, 0x43, "368b03", 0x2000, 0, 0, 0, -1 },
		{ "two overrides", 0x23, 0x3b, "36268b03", 0x10, 0, 0, 0, -1 },
		{ "one override repeated", 0x23, 0x3b, "36368b03", 0x10, 0, 0, 0, 0x20010 },
		{ "kernel frame, register operand", 0x10, 0x18, "89c3", 0x1234, 0, 0, 0, 0x1234 },
	};
	for (const row &r : rows) {
		u8 buf[MAX_INSN_SIZE] = {};
		int n = 0;
		for (const char *p = r.bytes; p[0] && p[1]; p += 2)
			buf[n++] = (u8)(hexval(p[0]) << 4 | hexval(p[1]));
		struct pt_regs regs = {};
		regs.cs = r.cs;
		regs.ss = r.ss;
		regs.ip = ip;
		regs.bx = r.bx;
		regs.si = r.si;
		regs.bp = r.bp;
		regs.r12 = r.r12;
		struct insn insn;
		bool ok = insn_decode_from_regs(&insn, &regs, buf, n);
		KTEST_EXPECT_TRUE(t, ok);
		long got = (long)insn_get_addr_ref(&insn, &regs);
		if (got != r.want)
			ktest_fail(t, __FILE__, __LINE__, "row: %s", r.what);
		KTEST_EXPECT_EQ(t, got, r.want);
	}
}

KTEST(insn_eval, register_numbers_and_code_segments)
{
	gdt_guard g;
	struct pt_regs regs = {};
	KTEST_EXPECT_EQ(t, pt_regs_offset(&regs, 16), -EDOM);
	KTEST_EXPECT_EQ(t, pt_regs_offset(&regs, 15), PT_R15);
	static const struct {
		unsigned long cs;
		int params;
	} segs[] = { { 0x23, 0x44 }, { 0x33, 0x84 }, { 0x4b, 0x22 }, { 0x2b, -EINVAL }, { 0x53, -EINVAL } };
	for (auto &s : segs) {
		regs.cs = s.cs;
		KTEST_EXPECT_EQ(t, insn_get_code_seg_params(&regs), s.params);
	}
	// mov %ebx,(%r9): reg is rbx, r/m is r9; a displacement-only r/m has no register.
	u8 b1[] = { 0x41, 0x89, 0x19 };
	struct insn insn;
	regs.cs = 0x10;
	KTEST_ASSERT_TRUE(t, insn_decode_from_regs(&insn, &regs, b1, sizeof(b1)));
	KTEST_EXPECT_EQ(t, insn_get_modrm_reg_off(&insn, &regs), PT_RBX);
	KTEST_EXPECT_EQ(t, insn_get_modrm_rm_off(&insn, &regs), PT_R9);
	KTEST_EXPECT_TRUE(t, insn_get_modrm_reg_ptr(&insn, &regs) == &regs.bx);
	u8 b2[] = { 0x8b, 0x04, 0x25, 0x00, 0x10, 0x00, 0x00 };
	KTEST_ASSERT_TRUE(t, insn_decode_from_regs(&insn, &regs, b2, sizeof(b2)));
	KTEST_EXPECT_EQ(t, (long)insn_get_addr_ref(&insn, &regs), 0x1000);
	u8 b3[] = { 0x8b, 0x05, 0, 0, 0, 0 };
	KTEST_ASSERT_TRUE(t, insn_decode_from_regs(&insn, &regs, b3, sizeof(b3)));
	KTEST_EXPECT_EQ(t, insn_get_modrm_rm_off(&insn, &regs), -EDOM);
	// A buffer shorter than the instruction.
	KTEST_EXPECT_FALSE(t, insn_decode_from_regs(&insn, &regs, b2, 5));
}

KTEST(insn_eval, mmio_kinds)
{
	static const struct {
		u8 bytes[4];
		enum insn_mmio_type type;
		int size;
	} rows[] = {
		{ { 0x88, 0x07 }, INSN_MMIO_WRITE, 1 },
		{ { 0x48, 0x89, 0x07 }, INSN_MMIO_WRITE, 8 },
		{ { 0x66, 0x89, 0x07 }, INSN_MMIO_WRITE, 2 },
		{ { 0xc7, 0x07, 1, 0 }, INSN_MMIO_WRITE_IMM, 4 },
		{ { 0x8b, 0x07 }, INSN_MMIO_READ, 4 },
		{ { 0x0f, 0xb7, 0x07 }, INSN_MMIO_READ_ZERO_EXTEND, 2 },
		{ { 0x0f, 0xbe, 0x07 }, INSN_MMIO_READ_SIGN_EXTEND, 1 },
		{ { 0xa5 }, INSN_MMIO_MOVS, 4 },
		{ { 0x01, 0x07 }, INSN_MMIO_DECODE_FAILED, 0 },
	};
	for (auto &r : rows) {
		struct insn insn;
		insn_init(&insn, r.bytes, sizeof(r.bytes), 1);
		int size = -1;
		KTEST_EXPECT_EQ(t, insn_decode_mmio(&insn, &size), r.type);
		KTEST_EXPECT_EQ(t, size, r.size);
	}
}
