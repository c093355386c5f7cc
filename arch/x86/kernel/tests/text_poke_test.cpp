// Writes into live kernel text: the temporary-mapping write, the refusal of core text by the
// chunked interfaces, the breakpoint protocol on a live call site, the queue's ordering, and
// the breakpoint handler's emulation on fabricated frames, with the processor's own
// conditional jumps as the oracle for every condition.
#include "testing/ktest/ktest.h"
#include "kernel/tests/console_capture.h"
#include <asm/processor-flags.h>
#include <asm/ptrace.h>
#include <asm/text_patching.h>
#include <orvex/execmem.h>
#include <orvex/mutex.h>
#include <orvex/string.h>

KTEST_SUITE(text_poke, KTEST_LATE);

extern "C" {
extern u8 tp_test_area[];  // two pages of INT3, page aligned
extern u8 tp_live_site[];  // a 5-byte NOP inside tp_live_func
int tp_live_func(void);    // returns 1, or 42 once the NOP calls tp_live_target
int tp_live_target(void);
extern char _stext[];
}

asm(".pushsection .text.tp_test, \"ax\"\n"
    ".balign 4096\n"
    "tp_test_area: .fill 8192, 1, 0xcc\n"
    ".globl tp_test_area\n"
    "tp_live_func: mov $1, %eax\n"
    "tp_live_site: .byte 0x0f, 0x1f, 0x44, 0x00, 0x00\n"
    "  ret\n"
    ".globl tp_live_func, tp_live_site\n"
    "tp_live_target: mov $42, %eax\n"
    "  ret\n"
    ".globl tp_live_target\n"
    ".popsection\n");

namespace {

constexpr u8 nop5[5] = { 0x0f, 0x1f, 0x44, 0x00, 0x00 };

void call_bytes(u8 *out, const void *site, const void *dest)
{
	s32 rel = text_rel32(site, 5, dest);
	out[0] = CALL_INSN_OPCODE;
	memcpy(out + 1, &rel, 4);
}

} // namespace

KTEST(text_poke, write_reads_back_one_and_two_pages)
{
	struct {
		unsigned long offset;
		unsigned int pages;
	} rows[] = { { 100, 1 }, { 4096 - 8, 1 }, { 4096 - 3, 2 }, { 4096 + 4000, 1 } };
	mutex_guard g(&text_mutex);
	for (auto &r : rows) {
		u8 bytes[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
		u8 *dst = tp_test_area + r.offset;
		KTEST_EXPECT_EQ(t, text_poke(dst, bytes, sizeof(bytes)), dst);
		KTEST_EXPECT_MEMEQ(t, dst, bytes, sizeof(bytes));
		KTEST_EXPECT_EQ(t, text_poke_stats.pages_mapped, r.pages);
		KTEST_EXPECT_EQ(t, text_poke_stats.pages_flushed, r.pages);
		u8 cc[8];
		memset(cc, 0xcc, sizeof(cc));
		text_poke(dst, cc, sizeof(cc));
		KTEST_EXPECT_MEMEQ(t, dst, cc, sizeof(cc));
	}
}

KTEST(text_poke, chunked_interfaces_refuse_core_text)
{
	static console_capture cap;
	u8 before[16];
	memcpy(before, tp_test_area, sizeof(before));
	capture_start(&cap);
	void *r1 = text_poke_set(tp_test_area, 0x90, sizeof(before));
	void *r2 = text_poke_copy(tp_test_area, before, sizeof(before));
	capture_stop();
	KTEST_EXPECT_TRUE(t, r1 == nullptr);
	KTEST_EXPECT_TRUE(t, r2 == nullptr);
	KTEST_EXPECT_MEMEQ(t, tp_test_area, before, sizeof(before));
	// Each site warns once per boot; this test is the first caller.
	KTEST_EXPECT_TRUE(t, strstr(cap.buf, "WARNING:") != nullptr);
}

KTEST(text_poke, bp_turns_live_nop_into_call_and_back)
{
	KTEST_ASSERT_EQ(t, tp_live_func(), 1);
	u8 call[5];
	call_bytes(call, tp_live_site, (void *)tp_live_target);
	{
		mutex_guard g(&text_mutex);
		text_poke_bp(tp_live_site, call, 5, nullptr);
	}
	KTEST_EXPECT_MEMEQ(t, tp_live_site, call, 5);
	KTEST_EXPECT_EQ(t, tp_live_func(), 42);
	KTEST_EXPECT_EQ(t, atomic_read(&bp_desc.refs), 0);
	{
		mutex_guard g(&text_mutex);
		text_poke_bp(tp_live_site, nop5, 5, nullptr);
	}
	KTEST_EXPECT_MEMEQ(t, tp_live_site, nop5, 5);
	KTEST_EXPECT_EQ(t, tp_live_func(), 1);
}

KTEST(text_poke, new_int3_first_byte_keeps_the_breakpoint)
{
	u8 *site = tp_test_area + 200;
	mutex_guard g(&text_mutex);
	text_poke(site, nop5, 5);
	const u8 int3 = INT3_INSN_OPCODE;
	text_poke_bp(site, &int3, 1, nullptr);
	KTEST_EXPECT_EQ(t, site[0], INT3_INSN_OPCODE);
	KTEST_EXPECT_MEMEQ(t, site + 1, nop5 + 1, 4);
	u8 cc[5] = { 0xcc, 0xcc, 0xcc, 0xcc, 0xcc };
	text_poke(site, cc, 5);
}

KTEST(text_poke, queue_flushes_before_a_lower_address)
{
	struct {
		unsigned long offsets[3];
		unsigned int batches; // batches flushed before text_poke_finish
	} rows[] = { { { 300, 310, 320 }, 0 }, { { 320, 310, 300 }, 2 }, { { 300, 320, 310 }, 1 } };
	mutex_guard g(&text_mutex);
	for (auto &r : rows) {
		unsigned int start = text_poke_stats.batches;
		for (unsigned long off : r.offsets)
			text_poke_queue(tp_test_area + off, nop5, 5, nullptr);
		KTEST_EXPECT_EQ(t, text_poke_stats.batches - start, r.batches);
		text_poke_finish();
		KTEST_EXPECT_EQ(t, text_poke_stats.batches - start, r.batches + 1);
		for (unsigned long off : r.offsets) {
			KTEST_EXPECT_MEMEQ(t, tp_test_area + off, nop5, 5);
			u8 cc[5] = { 0xcc, 0xcc, 0xcc, 0xcc, 0xcc };
			text_poke(tp_test_area + off, cc, 5);
		}
	}
}

namespace {

// A batch of records published as the protocol does while its breakpoints stand.
struct fake_batch {
	struct text_poke_loc vec[4];
	explicit fake_batch(int n)
	{
		bp_desc.vec = vec;
		bp_desc.nr_entries = n;
		atomic_set(&bp_desc.refs, 1);
	}
	~fake_batch()
	{
		atomic_set(&bp_desc.refs, 0);
		bp_desc.vec = nullptr;
		bp_desc.nr_entries = 0;
	}
};

struct text_poke_loc record(unsigned long offset, u8 opcode, u8 len, s32 disp)
{
	struct text_poke_loc tp = {};
	tp.rel_addr = (s32)offset;
	tp.opcode = opcode;
	tp.len = len;
	tp.disp = disp;
	return tp;
}

struct frame {
	unsigned long stack[8];
	struct pt_regs regs;
	explicit frame(unsigned long site, unsigned long flags = 0)
	{
		memset(stack, 0, sizeof(stack));
		regs = {};
		regs.cs = 0x10;
		regs.ip = site + 1;
		regs.sp = (unsigned long)&stack[4];
		regs.flags = flags;
	}
};

// The processor's own verdict on condition cc for the given flags.
#define CC_PROBE(n, jcc)                                                                  \
	static bool cc_probe_##n(unsigned long flags)                                     \
	{                                                                                  \
		unsigned char taken = 0;                                                   \
		asm volatile("pushfq\n\tpushq %1\n\tpopfq\n\t" jcc " 1f\n\tjmp 2f\n"       \
			     "1:\tmovb $1, %0\n2:\tpopfq"                                  \
			     : "+q"(taken) : "r"(flags | 2) : "cc", "memory");              \
		return taken;                                                              \
	}
CC_PROBE(0, "jo") CC_PROBE(1, "jno") CC_PROBE(2, "jb") CC_PROBE(3, "jae")
CC_PROBE(4, "je") CC_PROBE(5, "jne") CC_PROBE(6, "jbe") CC_PROBE(7, "ja")
CC_PROBE(8, "js") CC_PROBE(9, "jns") CC_PROBE(10, "jp") CC_PROBE(11, "jnp")
CC_PROBE(12, "jl") CC_PROBE(13, "jge") CC_PROBE(14, "jle") CC_PROBE(15, "jg")
bool (*const cc_probes[16])(unsigned long) = {
	cc_probe_0, cc_probe_1, cc_probe_2, cc_probe_3, cc_probe_4, cc_probe_5,
	cc_probe_6, cc_probe_7, cc_probe_8, cc_probe_9, cc_probe_10, cc_probe_11,
	cc_probe_12, cc_probe_13, cc_probe_14, cc_probe_15,
};

} // namespace

KTEST(text_poke, handler_emulates_call_jmp_ret)
{
	unsigned long base = (unsigned long)_stext;
	fake_batch b(4);
	b.vec[0] = record(0x100, CALL_INSN_OPCODE, 5, 0x1000);
	b.vec[1] = record(0x200, JMP32_INSN_OPCODE, 5, -0x80);
	b.vec[2] = record(0x300, JMP8_INSN_OPCODE, 2, 0x10);
	b.vec[3] = record(0x400, RET_INSN_OPCODE, 1, 0);

	frame call(base + 0x100);
	KTEST_EXPECT_EQ(t, poke_int3_handler(&call.regs), 1);
	KTEST_EXPECT_EQ(t, call.regs.ip, base + 0x105 + 0x1000);
	KTEST_EXPECT_EQ(t, call.regs.sp, (unsigned long)&call.stack[3]);
	KTEST_EXPECT_EQ(t, call.stack[3], base + 0x105); // the return address: site + 5

	frame jmp(base + 0x200);
	KTEST_EXPECT_EQ(t, poke_int3_handler(&jmp.regs), 1);
	KTEST_EXPECT_EQ(t, jmp.regs.ip, base + 0x205 - 0x80);
	frame jmp8(base + 0x300);
	KTEST_EXPECT_EQ(t, poke_int3_handler(&jmp8.regs), 1);
	KTEST_EXPECT_EQ(t, jmp8.regs.ip, base + 0x312);

	frame ret(base + 0x400);
	ret.stack[4] = 0xffffffff81234567UL;
	KTEST_EXPECT_EQ(t, poke_int3_handler(&ret.regs), 1);
	KTEST_EXPECT_EQ(t, ret.regs.ip, 0xffffffff81234567UL);
	KTEST_EXPECT_EQ(t, ret.regs.sp, (unsigned long)&ret.stack[5]);

	// Not one of the batch's addresses, or from user mode: not ours.
	frame other(base + 0x250);
	KTEST_EXPECT_EQ(t, poke_int3_handler(&other.regs), 0);
	KTEST_EXPECT_EQ(t, other.regs.ip, base + 0x251);
	frame user(base + 0x100);
	user.regs.cs = 0x33;
	KTEST_EXPECT_EQ(t, poke_int3_handler(&user.regs), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&bp_desc.refs), 1);
}

KTEST(text_poke, handler_without_a_batch_or_for_an_int3_record)
{
	unsigned long base = (unsigned long)_stext;
	frame f(base + 0x100);
	KTEST_EXPECT_EQ(t, poke_int3_handler(&f.regs), 0);
	fake_batch b(1);
	b.vec[0] = record(0x100, INT3_INSN_OPCODE, 1, 0);
	KTEST_EXPECT_EQ(t, poke_int3_handler(&f.regs), 0);
	KTEST_EXPECT_EQ(t, f.regs.ip, base + 0x101);
}

KTEST(text_poke, handler_jcc_matches_the_processor)
{
	static const unsigned long flag_bits[] = { X86_EFLAGS_CF, X86_EFLAGS_PF, X86_EFLAGS_ZF,
						   X86_EFLAGS_SF, X86_EFLAGS_OF };
	unsigned long base = (unsigned long)_stext;
	for (unsigned int cc = 0; cc < 16; cc++) {
		for (unsigned int combo = 0; combo < 32; combo++) {
			unsigned long flags = 0;
			for (unsigned int i = 0; i < 5; i++)
				if (combo & (1u << i))
					flags |= flag_bits[i];
			bool taken = cc_probes[cc](flags);
			// The rel8 and the rel32 forms (recorded with length 6).
			static const u8 lens[] = { 2, 6 };
			for (u8 len : lens) {
				fake_batch b(1);
				b.vec[0] = record(0x500, (u8)(0x70 + cc), len, 0x40);
				frame f(base + 0x500, flags);
				KTEST_EXPECT_EQ(t, poke_int3_handler(&f.regs), 1);
				KTEST_EXPECT_EQ(t, f.regs.ip, base + 0x500 + len + (taken ? 0x40 : 0));
				KTEST_EXPECT_EQ(t, insn_condition_holds(cc, flags), taken);
			}
		}
	}
}

KTEST(text_poke, chunked_writes_into_module_text)
{
	// Three pages of executable memory, as a module's text would get: fills and copies run
	// in pieces of at most two pages each.
	constexpr size_t size = 3 * 4096;
	u8 *text = (u8 *)execmem_alloc(EXECMEM_MODULE_TEXT, size);
	KTEST_ASSERT_TRUE(t, text != nullptr);
	KTEST_EXPECT_TRUE(t, text_poke_set(text, 0xcc, size) == text);
	bool all = true;
	for (size_t i = 0; i < size; i++)
		all &= text[i] == 0xcc;
	KTEST_EXPECT_TRUE(t, all);

	static u8 src[2 * 4096 + 100];
	for (size_t i = 0; i < sizeof(src); i++)
		src[i] = (u8)(i * 13 + 7);
	KTEST_EXPECT_TRUE(t, text_poke_copy(text + 1000, src, sizeof(src)) == text + 1000);
	KTEST_EXPECT_MEMEQ(t, text + 1000, src, sizeof(src));
	KTEST_EXPECT_EQ(t, text[999], 0xcc);
	KTEST_EXPECT_EQ(t, text[1000 + sizeof(src)], 0xcc);
	execmem_free(text);
}
