// Alternatives on test sites with fake feature words: NOP padding, the jump over long runs,
// relocation of branches and RIP-relative operands moved out of the replacement, direct
// calls, nested records, the indirect-branch thunk sites, and the boot's own patching of
// the page and string routines.
#include "testing/ktest/ktest.h"
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/cpufeatures.h>
#include <asm/flushcache.h>
#include <asm/page_64.h>
#include <asm/processor.h>
#include <asm/text_patching.h>
#include <orvex/string.h>

KTEST_SUITE(alternatives, KTEST_LATE);

extern "C" {
void *memcpy_orig(void *, const void *, size_t);
void *memset_orig(void *, int, size_t);
void alt_test_target(void);
long alt_test_var;
}
extern "C" noinline void alt_test_target(void) {}

namespace {

constexpr unsigned int FEAT = X86_FEATURE_ERMS;

struct caps {
	u32 w[NCAPINTS + NBUGINTS] = {};
	caps &with(unsigned int bit)
	{
		w[bit / 32] |= 1u << (bit % 32);
		return *this;
	}
};

// An old region and a replacement, each in its own page of this buffer, so that the moved
// code's targets change; and one alternative record pointing at them.
struct site {
	u8 *old;
	u8 *repl;
	struct alt_instr rec;
};

u8 area[3 * 4096] __attribute__((aligned(4096)));

site make_site(const u8 *old, size_t oldlen, const u8 *repl, size_t repl_len, u16 cpuid,
	       u16 flags = 0)
{
	static struct alt_instr recs[8];
	static int n;
	site s;
	s.old = area + 64;
	s.repl = area + 4096 + 64;
	memset(area, 0xcc, sizeof(area));
	memcpy(s.old, old, oldlen);
	memcpy(s.repl, repl, repl_len);
	struct alt_instr *r = &recs[n++ % 8];
	r->instr_offset = (s32)(s.old - (u8 *)&r->instr_offset);
	r->repl_offset = (s32)(s.repl - (u8 *)&r->repl_offset);
	r->cpuid = cpuid;
	r->flags = flags;
	r->instrlen = (u8)oldlen;
	r->replacementlen = (u8)repl_len;
	s.rec = *r;
	return s;
}

void rel32_to(u8 *insn, int size, const void *dest)
{
	s32 rel = text_rel32(insn, size, dest);
	memcpy(insn + size - 4, &rel, 4);
}

const u8 *rel32_target(const u8 *insn, int size)
{
	s32 rel;
	memcpy(&rel, insn + size - 4, 4);
	return insn + size + rel;
}

void patch(site &s, const caps &c)
{
	// Beside the buffer, so that its 32-bit offsets reach it from any stack.
	static struct alt_instr rec;
	rec = s.rec;
	struct alt_instr *r = &rec;
	// The record's offsets are relative to where it was built: rebuild them here.
	r->instr_offset = (s32)(s.old - (u8 *)&r->instr_offset);
	r->repl_offset = (s32)(s.repl - (u8 *)&r->repl_offset);
	__apply_alternatives(r, r + 1, c.w);
}

} // namespace

KTEST(alternatives, nop_padding)
{
	static const struct {
		int nops;
		u8 want[12];
	} rows[] = {
		{ 12, { 0xeb, 0x0a, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc } },
		{ 11, { 0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0 } },
		{ 5, { 0x0f, 0x1f, 0x44, 0x00, 0x00 } },
		{ 2, { 0x66, 0x90 } },
	};
	for (auto &r : rows) {
		u8 old[12];
		memset(old, 0x90, sizeof(old));
		// The feature is absent: the old region stays, with its NOPs optimised.
		site s = make_site(old, (size_t)r.nops, old, 0, FEAT);
		patch(s, caps());
		KTEST_EXPECT_MEMEQ(t, s.old, r.want, (size_t)r.nops);
	}
	// A region that ends in a single NOP is left as it is.
	u8 old[6] = { 0xe8, 1, 2, 3, 4, 0x90 };
	site s = make_site(old, 6, old, 0, FEAT);
	patch(s, caps());
	KTEST_EXPECT_MEMEQ(t, s.old, old, 6);
	// PAUSE is no NOP.
	u8 pause[4] = { 0xf3, 0x90, 0x90, 0x90 };
	s = make_site(pause, 4, pause, 0, FEAT);
	patch(s, caps());
	KTEST_EXPECT_MEMEQ(t, s.old, pause, 2);
	u8 nop2[2] = { 0x66, 0x90 };
	KTEST_EXPECT_MEMEQ(t, s.old + 2, nop2, 2);
}

KTEST(alternatives, relocation_of_moved_code)
{
	// An outside CALL rel32 gets its displacement moved by (replacement - old region).
	u8 repl[8] = { 0xe8 };
	u8 old[8];
	memset(old, 0x90, sizeof(old));
	site s = make_site(old, 5, repl, 5, FEAT);
	rel32_to(s.repl, 5, (void *)alt_test_target);
	patch(s, caps().with(FEAT));
	KTEST_EXPECT_EQ(t, s.old[0], CALL_INSN_OPCODE);
	KTEST_EXPECT_TRUE(t, rel32_target(s.old, 5) == (const u8 *)alt_test_target);

	// A jump inside the replacement keeps its displacement (the NOPs it skips are merged).
	u8 inside[5] = { 0x75, 0x02, 0x90, 0x90, 0xc3 };
	s = make_site(old, 5, inside, 5, FEAT);
	patch(s, caps().with(FEAT));
	u8 want_inside[5] = { 0x75, 0x02, 0x66, 0x90, 0xc3 };
	KTEST_EXPECT_MEMEQ(t, s.old, want_inside, 5);

	// A RIP-relative operand outside the replacement.
	u8 lea[7] = { 0x48, 0x8d, 0x05 };
	s = make_site(old, 7, lea, 7, FEAT);
	rel32_to(s.repl, 7, &alt_test_var);
	patch(s, caps().with(FEAT));
	KTEST_EXPECT_TRUE(t, rel32_target(s.old, 7) == (const u8 *)&alt_test_var);

	// A 5-byte jump that lands close by after the move becomes a 2-byte one and INT3s.
	u8 jmp[5] = { 0xe9 };
	s = make_site(old, 5, jmp, 5, FEAT);
	rel32_to(s.repl, 5, s.old + 40);
	patch(s, caps().with(FEAT));
	u8 want_jmp[5] = { 0xeb, 38, 0xcc, 0xcc, 0xcc };
	KTEST_EXPECT_MEMEQ(t, s.old, want_jmp, 5);
}

KTEST(alternatives, feature_tests_and_nesting)
{
	u8 old[3] = { 0x90, 0x90, 0x90 };
	u8 repl[3] = { 0x31, 0xc0, 0xc3 };
	// Inverted: applied only when the feature is absent.
	site s = make_site(old, 3, repl, 3, FEAT, ALT_FLAG_NOT);
	patch(s, caps().with(FEAT));
	KTEST_EXPECT_EQ(t, s.old[0], 0x0f); // NOPs merged, no replacement
	s = make_site(old, 3, repl, 3, FEAT, ALT_FLAG_NOT);
	patch(s, caps());
	KTEST_EXPECT_MEMEQ(t, s.old, repl, 3);

	// Two records of one region: both pad to the longer length, and the later one wins.
	static struct alt_instr pair[2];
	memset(area, 0xcc, sizeof(area));
	u8 *o = area + 64, *r1 = area + 4096, *r2 = area + 4096 + 32;
	memset(o, 0x90, 2);
	u8 a1[2] = { 0x31, 0xc0 }, a2[4] = { 0x48, 0x31, 0xc0, 0xc3 };
	memcpy(r1, a1, 2);
	memcpy(r2, a2, 4);
	memset(o + 2, 0x90, 2);
	u16 feats[2] = { X86_FEATURE_REP_GOOD, FEAT };
	u8 *repls[2] = { r1, r2 };
	u8 lens[2] = { 2, 4 };
	for (int i = 0; i < 2; i++) {
		pair[i].instr_offset = (s32)(o - (u8 *)&pair[i].instr_offset);
		pair[i].repl_offset = (s32)(repls[i] - (u8 *)&pair[i].repl_offset);
		pair[i].cpuid = feats[i];
		pair[i].flags = 0;
		pair[i].instrlen = (u8)(i == 0 ? 2 : 4);
		pair[i].replacementlen = lens[i];
	}
	__apply_alternatives(pair, pair + 2, caps().with(X86_FEATURE_REP_GOOD).w);
	KTEST_EXPECT_EQ(t, pair[0].instrlen, 4);
	u8 want1[4] = { 0x31, 0xc0, 0x66, 0x90 };
	KTEST_EXPECT_MEMEQ(t, o, want1, 4);
	__apply_alternatives(pair, pair + 2, caps().with(X86_FEATURE_REP_GOOD).with(FEAT).w);
	KTEST_EXPECT_MEMEQ(t, o, a2, 4);
}

KTEST(alternatives, direct_calls)
{
	static void *ptr;
	// call *ptr(%rip), replaced by a direct call of BUG_func retargeted to the pointer.
	u8 old[6] = { 0xff, 0x15 };
	u8 repl[5] = { 0xe8 };
	struct {
		void *target;
		bool nops;
	} rows[] = { { (void *)nop_func, true }, { (void *)alt_test_target, false },
		     { nullptr, false } };
	for (auto &r : rows) {
		ptr = r.target;
		site s = make_site(old, 6, repl, 5, FEAT, ALT_FLAG_DIRECT_CALL);
		rel32_to(s.old, 6, &ptr);
		rel32_to(s.repl, 5, (void *)BUG_func);
		patch(s, caps().with(FEAT));
		if (r.nops) {
			u8 nop6[6] = { 0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00 };
			KTEST_EXPECT_MEMEQ(t, s.old, nop6, 6);
		} else {
			KTEST_EXPECT_EQ(t, s.old[0], CALL_INSN_OPCODE);
			KTEST_EXPECT_TRUE(t, rel32_target(s.old, 5) ==
						     (const u8 *)(r.target ? r.target : (void *)BUG_func));
			KTEST_EXPECT_EQ(t, s.old[5], 0x90);
		}
	}
}

KTEST(alternatives, indirect_thunk_sites)
{
	static s32 table[1];
	struct {
		u8 insn[6];
		int len;
		int reg;
		bool retpoline;
		u8 want[6];
	} rows[] = {
		// A call of the r11 thunk: CALL *%r11 and the two padding NOPs as one.
		{ { 0xe8 }, 5, 11, false, { 0x41, 0xff, 0xd3, 0x66, 0x90 } },
		// A Jcc rel32 to the rax thunk: the inverted short branch over JMP *%rax.
		{ { 0x0f, 0x84 }, 6, 0, false, { 0x75, 0x04, 0xff, 0xe0, 0xcc, 0x90 } },
		{ { 0xe9 }, 5, 3, false, { 0xff, 0xe3, 0xcc, 0x66, 0x90 } },
		// With the plain retpoline mitigation the thunk call stays.
		{ { 0xe8 }, 5, 11, true, {} },
	};
	for (auto &r : rows) {
		memset(area, 0xcc, sizeof(area));
		u8 *at = area + 128;
		memcpy(at, r.insn, 6);
		rel32_to(at, r.len, __x86_indirect_thunk_array + 32 * r.reg);
		u8 before[6];
		memcpy(before, at, 6);
		table[0] = (s32)(at - (u8 *)&table[0]);
		caps c;
		if (r.retpoline)
			c.with(X86_FEATURE_RETPOLINE);
		__apply_retpolines(table, table + 1, c.w);
		KTEST_EXPECT_MEMEQ(t, at, r.retpoline ? before : r.want, (size_t)r.len);
	}
}

KTEST(alternatives, boot_patched_the_library_routines)
{
	KTEST_EXPECT_EQ(t, alternatives_patched, 1);
	// memcpy and memset enter the REP form directly when the fast short forms exist.
	const u8 *mc = (const u8 *)memcpy, *ms = (const u8 *)memset;
	KTEST_EXPECT_EQ(t, mc[0] == JMP8_INSN_OPCODE, !boot_cpu_has(X86_FEATURE_FSRM));
	KTEST_EXPECT_EQ(t, ms[0] == JMP8_INSN_OPCODE, !boot_cpu_has(X86_FEATURE_FSRS));
	// clear_page calls the form the processor's features select.
	void (*want)(void *) = boot_cpu_has(X86_FEATURE_ERMS)       ? clear_page_erms
			       : boot_cpu_has(X86_FEATURE_REP_GOOD) ? clear_page_rep
								    : clear_page_orig;
	bool found = false;
	for (struct alt_instr *a = __alt_instructions; a < __alt_instructions_end; a++) {
		u8 *instr = (u8 *)&a->instr_offset + a->instr_offset;
		if (a->cpuid == X86_FEATURE_ERMS && instr[0] == CALL_INSN_OPCODE) {
			found = true;
			KTEST_EXPECT_TRUE(t, rel32_target(instr, 5) == (const u8 *)want);
		}
	}
	KTEST_EXPECT_TRUE(t, found);
}

namespace {

void check_variant(struct ktest *t, const char *name, void *(*cpy)(void *, const void *, size_t),
		   void *(*set)(void *, int, size_t))
{
	static u8 src[128], dst[160], ref[160];
	for (size_t i = 0; i < sizeof(src); i++)
		src[i] = (u8)(i * 7 + 1);
	static const size_t lens[] = { 0, 1, 2, 3, 7, 8, 15, 16, 31, 32, 33, 63, 64, 65, 100 };
	for (size_t len : lens) {
		for (size_t da = 0; da < 8; da++) {
			for (size_t sa = 0; sa < 8; sa++) {
				memset(dst, 0xee, sizeof(dst));
				memset(ref, 0xee, sizeof(ref));
				for (size_t i = 0; i < len; i++)
					ref[16 + da + i] = src[sa + i];
				void *r = cpy(dst + 16 + da, src + sa, len);
				if (r != dst + 16 + da || memcmp(dst, ref, sizeof(dst)))
					ktest_fail(t, __FILE__, __LINE__, "%s copy len %zu dst+%zu src+%zu",
						   name, len, da, sa);
			}
			memset(dst, 0xee, sizeof(dst));
			memset(ref, 0xee, sizeof(ref));
			for (size_t i = 0; i < len; i++)
				ref[16 + da + i] = 0x5a;
			void *r = set(dst + 16 + da, 0x15a, len);
			if (r != dst + 16 + da || memcmp(dst, ref, sizeof(dst)))
				ktest_fail(t, __FILE__, __LINE__, "%s fill len %zu dst+%zu", name, len, da);
		}
	}
}

} // namespace

KTEST(alternatives, memcpy_memset_every_variant)
{
	// The register forms, and the entries as patched on this processor.
	check_variant(t, "orig", memcpy_orig, memset_orig);
	check_variant(t, "entry", memcpy, memset);
	// The REP forms follow the entry's 2-byte jump (or the NOP it became).
	check_variant(t, "rep", (void *(*)(void *, const void *, size_t))((u8 *)memcpy + 2),
		      (void *(*)(void *, int, size_t))((u8 *)memset + 2));
	// Every clear_page form touches exactly one page.
	static u8 pages[3 * 4096] __attribute__((aligned(4096)));
	void (*forms[])(void *) = { clear_page_orig, clear_page_rep, clear_page_erms, clear_page };
	for (auto f : forms) {
		memset(pages, 0xab, sizeof(pages));
		f(pages + 4096);
		KTEST_EXPECT_EQ(t, pages[4095], 0xab);
		KTEST_EXPECT_EQ(t, pages[2 * 4096], 0xab);
		bool zero = true;
		for (int i = 0; i < 4096; i++)
			zero &= pages[4096 + i] == 0;
		KTEST_EXPECT_TRUE(t, zero);
	}
}

KTEST(alternatives, memcpy_flushcache_copies_exactly)
{
	static u8 src[128], dst[160], ref[160];
	for (size_t i = 0; i < sizeof(src); i++)
		src[i] = (u8)(i * 5 + 3);
	static const size_t lens[] = { 0, 1, 3, 4, 7, 8, 12, 31, 32, 33, 64, 77, 100 };
	for (size_t len : lens) {
		for (size_t da = 0; da < 8; da++) {
			memset(dst, 0xee, sizeof(dst));
			memset(ref, 0xee, sizeof(ref));
			memcpy(ref + 16 + da, src + 1, len);
			__memcpy_flushcache(dst + 16 + da, src + 1, len);
			asm volatile("sfence" ::: "memory");
			if (memcmp(dst, ref, sizeof(dst)))
				ktest_fail(t, __FILE__, __LINE__, "len %zu dst+%zu", len, da);
		}
	}
}
