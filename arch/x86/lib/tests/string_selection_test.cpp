// The string routines as boot patched them, read back from the code: each form the
// processor's features select (memcpy, memset, memmove's forward path, copy_page, the user
// block copy and clear and rep_movs_alternative's large copies), and memmove against a
// byte-wise oracle for every length from 0 to 700 in both directions. The boot checks run
// this suite under several processor models and settings.
#include "testing/ktest/ktest.h"
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/cpufeatures.h>
#include <asm/text_patching.h>
#include <asm/uaccess_64.h>
#include <orvex/string.h>

KTEST_SUITE(string_selection, KTEST_LATE);

extern "C" {
extern const u8 memmove_forward_select[];
void copy_page(void *to, void *from);
}

namespace {

const u8 *site_of(const struct alt_instr *a) { return (const u8 *)&a->instr_offset + a->instr_offset; }

const u8 *call_target(const u8 *insn)
{
	s32 rel;
	memcpy(&rel, insn + 1, 4);
	return insn + 5 + rel;
}

u8 src_buf[1024], work[1024], oracle[1024];

} // namespace

KTEST(string_selection, patched_forms)
{
	bool fsrm = boot_cpu_has(X86_FEATURE_FSRM), erms = boot_cpu_has(X86_FEATURE_ERMS);
	KTEST_EXPECT_EQ(t, ((const u8 *)memcpy)[0] == JMP8_INSN_OPCODE, !fsrm);
	KTEST_EXPECT_EQ(t, ((const u8 *)memset)[0] == JMP8_INSN_OPCODE, !boot_cpu_has(X86_FEATURE_FSRS));
	KTEST_EXPECT_EQ(t, ((const u8 *)copy_page)[0] == JMP8_INSN_OPCODE,
			!boot_cpu_has(X86_FEATURE_REP_GOOD));
	// memmove forwards: a jump to the register forms without "erms", then the short-length
	// test that "fsrm" removes.
	const u8 *mm = memmove_forward_select;
	KTEST_EXPECT_EQ(t, mm[0] == 0xe9, !erms);
	KTEST_EXPECT_EQ(t, mm[5] == 0x48, !fsrm);

	int user_copy_sites = 0, user_clear_sites = 0, large_sites = 0;
	for (struct alt_instr *a = __alt_instructions; a < __alt_instructions_end; a++) {
		const u8 *at = site_of(a);
		if (a->cpuid == X86_FEATURE_FSRM && a->replacementlen == 2) {
			// The inline user copy: a call of rep_movs_alternative, or REP MOVSB.
			bool is_call = at[0] == CALL_INSN_OPCODE &&
				       call_target(at) == (const u8 *)rep_movs_alternative;
			bool is_movsb = at[0] == 0xf3 && at[1] == 0xa4;
			if (is_call || is_movsb) {
				user_copy_sites++;
				if (is_call == fsrm)
					ktest_fail(t, __FILE__, __LINE__, "user copy at %px: %s", at,
						   is_call ? "call" : "rep movsb");
			}
		}
		if (a->cpuid == X86_FEATURE_FSRS && a->replacementlen == 2) {
			bool is_call = at[0] == CALL_INSN_OPCODE &&
				       call_target(at) == (const u8 *)rep_stos_alternative;
			bool is_stosb = at[0] == 0xf3 && at[1] == 0xaa;
			if (is_call || is_stosb) {
				user_clear_sites++;
				if (is_call == boot_cpu_has(X86_FEATURE_FSRS))
					ktest_fail(t, __FILE__, __LINE__, "user clear at %px", at);
			}
		}
		if (a->cpuid == X86_FEATURE_ERMS && at > (const u8 *)rep_movs_alternative &&
		    at < (const u8 *)rep_movs_alternative_erms) {
			large_sites++;
			KTEST_EXPECT_EQ(t, at[0] == JMP8_INSN_OPCODE, !erms);
		}
	}
	KTEST_EXPECT_GT(t, user_copy_sites, 0);
	KTEST_EXPECT_GT(t, user_clear_sites, 0);
	KTEST_EXPECT_EQ(t, large_sites, 1);
}

// Every length from 0 to 700, the source above and below the destination and apart from
// it, at several distances, against a copy through a temporary buffer.
KTEST(string_selection, memmove_against_oracle)
{
	for (size_t i = 0; i < sizeof(src_buf); i++)
		src_buf[i] = (u8)(i * 31 + 7);
	static const long shifts[] = { -200, -33, -8, -1, 1, 7, 8, 64, 300 };
	static const size_t bases[] = { 150, 208 };
	for (size_t base : bases) {
		for (long shift : shifts) {
			for (size_t len = 0; len <= 700; len++) {
				if ((long)base + shift < 0)
					continue;
				size_t d = base, s = (size_t)((long)base + shift);
				if (s + len > sizeof(work) || d + len > sizeof(work))
					continue;
				memcpy(work, src_buf, sizeof(work));
				memcpy(oracle, src_buf, sizeof(oracle));
				u8 tmp[1024];
				for (size_t k = 0; k < len; k++)
					tmp[k] = oracle[s + k];
				for (size_t k = 0; k < len; k++)
					oracle[d + k] = tmp[k];
				void *r = memmove(work + d, work + s, len);
				if (r != work + d || memcmp(work, oracle, sizeof(work))) {
					ktest_fail(t, __FILE__, __LINE__, "memmove len %zu dst %zu src %zu",
						   len, d, s);
					return;
				}
			}
		}
	}
}
