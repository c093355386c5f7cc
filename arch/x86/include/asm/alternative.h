// Alternatives: instruction sequences chosen by processor features once at boot, and the
// LOCK prefixes that are switched off while one processor runs.
#pragma once

#define ALT_FLAG_NOT (1 << 0)         // apply when the feature is absent
#define ALT_FLAG_DIRECT_CALL (1 << 1) // the replacement is a direct call for an indirect one
#define ALT_NOT(feature) ((ALT_FLAG_NOT << 16) | (feature))
#define ALT_DIRECT_CALL(feature) ((ALT_FLAG_DIRECT_CALL << 16) | (feature))

#ifdef __ASSEMBLY__

// Records the LOCK prefix that follows in the SMP-lock table.
.macro LOCK_PREFIX_HERE
	.pushsection .smp_locks, "a"
	.balign 4
	.long 671f - .
	.popsection
671:
.endm

// One alternative record: old region, replacement, feature (flags in the high half), lengths.
.macro altinstr_entry orig alt ft_flags orig_len alt_len
	.long \orig - .
	.long \alt - .
	.word (\ft_flags) & 0xffff
	.word (\ft_flags) >> 16
	.byte \orig_len
	.byte \alt_len
.endm

// oldinstr, padded with NOPs to the longest replacement, replaced by newinstr when the
// feature is present.
.macro ALTERNATIVE oldinstr, newinstr, ft_flags
740:
	\oldinstr
741:
	.skip -(((744f-743f)-(741b-740b)) > 0) * ((744f-743f)-(741b-740b)),0x90
742:
	.pushsection .altinstructions, "a"
	altinstr_entry 740b,743f,\ft_flags,742b-740b,744f-743f
	.popsection
	.pushsection .altinstr_replacement, "ax"
743:
	\newinstr
744:
	.popsection
.endm

.macro ALTERNATIVE_2 oldinstr, newinstr1, ft_flags1, newinstr2, ft_flags2
740:
	\oldinstr
741:
	.skip -((((744f-743f)-(741b-740b)) ^ ((((744f-743f)-(741b-740b)) ^ ((745f-744f)-(741b-740b))) & (((744f-743f)-(741b-740b)) < ((745f-744f)-(741b-740b))))) > 0) * (((744f-743f)-(741b-740b)) ^ ((((744f-743f)-(741b-740b)) ^ ((745f-744f)-(741b-740b))) & (((744f-743f)-(741b-740b)) < ((745f-744f)-(741b-740b))))), 0x90
742:
	.pushsection .altinstructions, "a"
	altinstr_entry 740b,743f,\ft_flags1,742b-740b,744f-743f
	altinstr_entry 740b,744f,\ft_flags2,742b-740b,745f-744f
	.popsection
	.pushsection .altinstr_replacement, "ax"
743:
	\newinstr1
744:
	\newinstr2
745:
	.popsection
.endm

#else

#include <orvex/types.h>

struct module;

// One alternative record, position-independent.
struct __attribute__((packed)) alt_instr {
	s32 instr_offset; // old region, from this field
	s32 repl_offset;  // replacement, from this field
	u16 cpuid;        // feature number, word * 32 + bit
	u16 flags;
	u8 instrlen;
	u8 replacementlen;
};
static_assert(sizeof(struct alt_instr) == 14);
static_assert(__builtin_offsetof(struct alt_instr, cpuid) == 8);
static_assert(__builtin_offsetof(struct alt_instr, instrlen) == 12);

// Lock sites of one owner, while the uniprocessor form is in place.
struct smp_alt_module {
	struct module *mod;
	const char *name;
	const s32 *locks;
	const s32 *locks_end;
	u8 *text;
	u8 *text_end;
	struct smp_alt_module *next;
};

#define LOCK_PREFIX_HERE                                                                  \
	".pushsection .smp_locks,\"a\"\n"                                                 \
	".balign 4\n"                                                                     \
	".long 671f - .\n"                                                                \
	".popsection\n"                                                                   \
	"671:"
// A LOCK prefix recorded in the SMP-lock table.
#define LOCK_PREFIX LOCK_PREFIX_HERE "\n\tlock "

#define __ALT_STR(x) #x
#define ALT_STR(x) __ALT_STR(x)

// The inline-assembly form: old instructions padded with NOPs to the replacement's length.
#define ALTERNATIVE(oldinstr, newinstr, ft_flags)                                         \
	"740:\n\t" oldinstr "\n741:\n\t"                                                  \
	".skip -(((744f-743f)-(741b-740b)) > 0) * ((744f-743f)-(741b-740b)),0x90\n"     \
	"742:\n"                                                                          \
	".pushsection .altinstructions,\"a\"\n"                                           \
	".long 740b - .\n.long 743f - .\n"                                                \
	".word (" ALT_STR(ft_flags) ") & 0xffff\n.word (" ALT_STR(ft_flags) ") >> 16\n"   \
	".byte 742b-740b\n.byte 744f-743f\n"                                             \
	".popsection\n"                                                                   \
	".pushsection .altinstr_replacement, \"ax\"\n"                                   \
	"743:\n\t" newinstr "\n744:\n"                                                    \
	".popsection\n"

// The larger of the two replacements' excess over the old region (gas: true is -1).
#define ALT_MAX2 "(((744f-743f)-(741b-740b)) ^ ((((744f-743f)-(741b-740b)) ^ ((745f-744f)-(741b-740b))) & (((744f-743f)-(741b-740b)) < ((745f-744f)-(741b-740b)))))"
#define ALTERNATIVE_2(oldinstr, newinstr1, ft_flags1, newinstr2, ft_flags2)               \
	"740:\n\t" oldinstr "\n741:\n\t"                                                  \
	".skip -(" ALT_MAX2 " > 0) * " ALT_MAX2 ", 0x90\n"                              \
	"742:\n"                                                                          \
	".pushsection .altinstructions,\"a\"\n"                                           \
	".long 740b - .\n.long 743f - .\n"                                                \
	".word (" ALT_STR(ft_flags1) ") & 0xffff\n.word (" ALT_STR(ft_flags1) ") >> 16\n" \
	".byte 742b-740b\n.byte 744f-743f\n"                                             \
	".long 740b - .\n.long 744f - .\n"                                                \
	".word (" ALT_STR(ft_flags2) ") & 0xffff\n.word (" ALT_STR(ft_flags2) ") >> 16\n" \
	".byte 742b-740b\n.byte 745f-744f\n"                                             \
	".popsection\n"                                                                   \
	".pushsection .altinstr_replacement, \"ax\"\n"                                   \
	"743:\n\t" newinstr1 "\n744:\n\t" newinstr2 "\n745:\n"                            \
	".popsection\n"

extern "C" {

extern int alternatives_patched;
extern bool uniproc_patched;
extern int noreplace_smp;
extern unsigned int debug_alternative;
extern struct alt_instr __alt_instructions[], __alt_instructions_end[];
extern s32 __smp_locks[], __smp_locks_end[];
extern s32 __retpoline_sites[], __retpoline_sites_end[];
extern s32 __return_sites[], __return_sites_end[];
extern u8 __x86_indirect_thunk_array[];
extern void *x86_return_thunk;
void __x86_return_thunk(void);
void BUG_func(void);
void nop_func(void);

void alternative_instructions(void);
void apply_alternatives(struct alt_instr *start, struct alt_instr *end);
void apply_retpolines(s32 *start, s32 *end);
void apply_returns(s32 *start, s32 *end);
void apply_seal_endbr(s32 *start, s32 *end);
void apply_relocation(u8 *buf, const u8 *instr, size_t instrlen, const u8 *repl, size_t repl_len);
void alternatives_smp_module_add(struct module *mod, const char *name, const s32 *locks,
				 const s32 *locks_end, u8 *text, u8 *text_end);
void alternatives_smp_module_del(struct module *mod);
void alternatives_enable_smp(void);
int alternatives_text_reserved(void *start, void *end);
bool cpu_wants_rethunk(void);
bool cpu_wants_rethunk_at(void *addr);
int optimize_nops(const u8 *instr, u8 *buf, size_t len);

} // extern "C"

// The patchers, against a given set of feature words instead of the boot processor's: for
// tests and for patching that must not depend on this processor.
void __apply_alternatives(struct alt_instr *start, struct alt_instr *end, const u32 *caps);
void __apply_retpolines(s32 *start, s32 *end, const u32 *caps);

#endif
