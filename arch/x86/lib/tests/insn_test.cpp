// The decoder inside the kernel: the kernel's own functions decode instruction by
// instruction to their return, and a buffer that ends right before an unmapped page is
// never read past its end, whatever the instruction claims to need.
#include "testing/ktest/ktest.h"
#include <asm/extable.h>
#include <asm/insn.h>
#include <asm/set_memory.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/mm.h>
#include <orvex/string.h>

KTEST_SUITE(insn, KTEST_LATE);

extern "C" {
int insn_get_length(struct insn *insn);
long __static_call_return0(void);
void text_poke_sync(void);
}

KTEST(insn, kernel_functions_decode)
{
	// Small functions whose first return ends the walk.
	const void *funcs[] = { (const void *)__static_call_return0, (const void *)text_poke_sync,
				(const void *)insn_get_length };
	for (const void *f : funcs) {
		const u8 *p = (const u8 *)f;
		bool ret = false;
		for (int i = 0; i < 400 && !ret; i++) {
			struct insn insn;
			int err = insn_decode_kernel(&insn, p);
			KTEST_ASSERT_EQ(t, err, 0);
			KTEST_ASSERT_TRUE(t, insn.length > 0 && insn.length <= MAX_INSN_SIZE);
			ret = insn.opcode.bytes[0] == 0xc3 && insn.opcode.nbytes == 1;
			p += insn.length;
		}
		KTEST_EXPECT_TRUE(t, ret);
	}
}

KTEST(insn, never_reads_past_the_buffer)
{
	unsigned long area = __get_free_pages(GFP_KERNEL, 1);
	KTEST_ASSERT_TRUE(t, area != 0);
	unsigned long guard = area + PAGE_SIZE;
	KTEST_ASSERT_EQ(t, set_memory_np(guard, 1), 0);

	// (bytes at the very end of the page, decode result): every instruction is cut short
	// and would read into the unmapped page.
	static const struct {
		u8 bytes[8];
		int len;
		int ret;
	} rows[] = {
		{ { 0x48, 0xb8, 1, 2, 3, 4, 5, 6 }, 8, -ENODATA },  // imm64 needs 2 more
		{ { 0x66, 0x66, 0x66 }, 3, -ENODATA },              // prefixes only
		{ { 0x8b, 0x84 }, 2, -ENODATA },                    // SIB missing
		{ { 0x0f, 0x38 }, 2, -ENODATA },                    // three-byte opcode
		{ { 0xc4, 0xe2, 0x79 }, 3, -ENODATA },              // VEX without opcode
		{ { 0xe8, 0, 0 }, 3, -ENODATA },                    // rel32 cut short
		{ { 0xc3 }, 1, 0 },                                 // fits exactly
	};
	for (auto &r : rows) {
		u8 *at = (u8 *)guard - r.len;
		memcpy(at, r.bytes, (size_t)r.len);
		struct insn insn;
		KTEST_EXPECT_EQ(t, insn_decode(&insn, at, r.len, INSN_MODE_64), r.ret);
		// Asking for more than the mapped bytes still stops at end_kaddr.
		KTEST_EXPECT_TRUE(t, insn.end_kaddr == at + r.len);
	}

	KTEST_EXPECT_EQ(t, set_memory_p(guard, 1), 0);
	free_pages(area, 1);
}

namespace {

// A word-at-a-time load allowed to run into the next page: the exception table's
// zero-padding fix-up redoes it from the aligned word.
unsigned long load_unaligned_zeropad(const void *addr)
{
	unsigned long ret;
	asm volatile("1: movq 0(%[a]), %[r]\n"
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_ZEROPAD)
		     : [r] "=&r"(ret)
		     : [a] "r"(addr)
		     : "memory");
	return ret;
}

} // namespace

KTEST(insn, zeropad_load_before_an_unmapped_page)
{
	unsigned long area = __get_free_pages(GFP_KERNEL, 1);
	KTEST_ASSERT_TRUE(t, area != 0);
	unsigned long guard = area + PAGE_SIZE;
	u8 *tail = (u8 *)guard - 8;
	for (int i = 0; i < 8; i++)
		tail[i] = (u8)(0x11 * (i + 1));
	KTEST_ASSERT_EQ(t, set_memory_np(guard, 1), 0);
	// Offsets 5, 1 and 7 of the last word: the bytes that exist, zeros above.
	KTEST_EXPECT_EQ(t, load_unaligned_zeropad(tail + 5), 0x887766UL);
	KTEST_EXPECT_EQ(t, load_unaligned_zeropad(tail + 1), 0x0088776655443322UL);
	KTEST_EXPECT_EQ(t, load_unaligned_zeropad(tail + 7), 0x88UL);
	// A load that fits does not fault at all.
	KTEST_EXPECT_EQ(t, load_unaligned_zeropad(tail), 0x8877665544332211UL);
	KTEST_EXPECT_EQ(t, set_memory_p(guard, 1), 0);
	free_pages(area, 1);
}
