// Static calls: a call through a replaceable target that costs a direct call. Callers call
// the trampoline __SCT__<name> directly; every such call site is listed in the image's
// site table (built from the first link), and an update rewrites the trampoline and every
// site to call the new target directly.
//
// The key and the trampoline are defined in assembly, so that they are constant from the
// start; a target named at definition must therefore have C linkage.
#pragma once
#include <orvex/types.h>

struct module;

// One call site, position-independent: both fields are offsets from themselves.
struct static_call_site {
	s32 addr; // the call instruction
	s32 key;  // the key; the low two bits of the address are flags
};
static_assert(sizeof(struct static_call_site) == 8);

constexpr unsigned long STATIC_CALL_SITE_TAIL = 1UL;
constexpr unsigned long STATIC_CALL_SITE_INIT = 2UL;
constexpr unsigned long STATIC_CALL_SITE_FLAGS = 3UL;

struct static_call_mod {
	struct static_call_mod *next;
	struct module *mod; // null for the kernel's own sites
	struct static_call_site *sites;
};

struct static_call_key {
	void *func;
	union {
		// Bit 0 set: sites (bit 0 cleared) is the key's first kernel site and no module
		// uses the key; clear: mods lists the owners.
		unsigned long type;
		struct static_call_mod *mods;
		struct static_call_site *sites;
	};
};
static_assert(sizeof(struct static_call_key) == 16);

// A trampoline and its key, for modules that call trampolines of unexported keys.
struct static_call_tramp_key {
	s32 tramp;
	s32 key;
};
static_assert(sizeof(struct static_call_tramp_key) == 8);

extern "C" {

extern int static_call_initialized;
extern struct static_call_site __start_static_call_sites[], __stop_static_call_sites[];
extern struct static_call_tramp_key __start_static_call_tramp_key[], __stop_static_call_tramp_key[];

void __static_call_update(struct static_call_key *key, void *tramp, void *func);
int static_call_init(void);
void static_call_force_reinit(void);
int static_call_text_reserved(void *start, void *end);
long __static_call_return0(void);
int __static_call_init(struct module *mod, struct static_call_site *start,
		       struct static_call_site *stop);

// x86.
enum insn_type { CALL = 0, NOP = 1, JMP = 2, RET = 3, JCC = 4 };
void arch_static_call_transform(void *site, void *tramp, void *func, bool tail);
void __static_call_transform(void *insn, enum insn_type type, void *func, bool modinit);
void __static_call_validate(u8 *insn, bool tail, bool tramp);
void __static_call_update_early(void *tramp, void *func);
bool __static_call_fixup(void *tramp, u8 op, void *dest);
void __static_call_return(void);

} // extern "C"

static inline void *static_call_addr(struct static_call_site *site)
{
	return (char *)&site->addr + site->addr;
}

static inline unsigned long __static_call_key_raw(const struct static_call_site *site)
{
	return (unsigned long)&site->key + site->key;
}

static inline struct static_call_key *static_call_key(const struct static_call_site *site)
{
	return (struct static_call_key *)(__static_call_key_raw(site) & ~STATIC_CALL_SITE_FLAGS);
}

static inline bool static_call_is_tail(const struct static_call_site *site)
{
	return __static_call_key_raw(site) & STATIC_CALL_SITE_TAIL;
}

static inline bool static_call_is_init(const struct static_call_site *site)
{
	return __static_call_key_raw(site) & STATIC_CALL_SITE_INIT;
}

#define STATIC_CALL_KEY(name) __SCK__##name
#define STATIC_CALL_TRAMP(name) __SCT__##name
#define STATIC_CALL_KEY_STR(name) "__SCK__" #name
#define STATIC_CALL_TRAMP_STR(name) "__SCT__" #name

#define DECLARE_STATIC_CALL(name, func)                                                  \
	extern "C" struct static_call_key STATIC_CALL_KEY(name);                          \
	extern "C" __typeof__(func) STATIC_CALL_TRAMP(name)

// The key (target, then type 1: kernel sites only, none linked yet) and the trampoline:
// a jump to the target, or a return, then the signature 0F B9 CC.
#define __STATIC_CALL_ASM(name, target, tramp_bytes)                                      \
	asm(".pushsection .data.static_call_key, \"aw\"\n"                                  \
	    ".balign 8\n"                                                                   \
	    ".globl " STATIC_CALL_KEY_STR(name) "\n"                                        \
	    ".type " STATIC_CALL_KEY_STR(name) ", @object\n"                                \
	    STATIC_CALL_KEY_STR(name) ":\n"                                                 \
	    ".quad " target "\n"                                                            \
	    ".quad 1\n"                                                                     \
	    ".size " STATIC_CALL_KEY_STR(name) ", 16\n"                                     \
	    ".popsection\n"                                                                 \
	    ".pushsection .text.static_call, \"ax\"\n"                                      \
	    ".balign 8\n"                                                                   \
	    ".globl " STATIC_CALL_TRAMP_STR(name) "\n"                                      \
	    ".type " STATIC_CALL_TRAMP_STR(name) ", @function\n"                            \
	    STATIC_CALL_TRAMP_STR(name) ":\n"                                               \
	    tramp_bytes                                                                     \
	    ".byte 0x0f, 0xb9, 0xcc\n"                                                      \
	    ".size " STATIC_CALL_TRAMP_STR(name) ", 8\n"                                    \
	    ".popsection\n")

#define DEFINE_STATIC_CALL(name, func)                                                   \
	DECLARE_STATIC_CALL(name, func);                                                  \
	__STATIC_CALL_ASM(name, #func, ".byte 0xe9\n.long " #func " - (. + 4)\n")

#define DEFINE_STATIC_CALL_NULL(name, type)                                              \
	DECLARE_STATIC_CALL(name, type);                                                  \
	__STATIC_CALL_ASM(name, "0", ".byte 0xc3, 0xcc, 0xcc, 0xcc, 0xcc\n")

#define DEFINE_STATIC_CALL_RET0(name, type)                                              \
	DECLARE_STATIC_CALL(name, type);                                                  \
	__STATIC_CALL_ASM(name, "__static_call_return0",                                  \
			  ".byte 0xe9\n.long __static_call_return0 - (. + 4)\n")

#define static_call(name) (STATIC_CALL_TRAMP(name))
// A call whose result is not used: a null target makes it do nothing.
#define static_call_cond(name) (STATIC_CALL_TRAMP(name))
#define static_call_query(name) (STATIC_CALL_KEY(name).func)

#define static_call_update(name, func)                                                   \
	({                                                                                \
		decltype(&STATIC_CALL_TRAMP(name)) __sc_func = (func);                     \
		__static_call_update(&STATIC_CALL_KEY(name), (void *)&STATIC_CALL_TRAMP(name), \
				     (void *)__sc_func);                                   \
	})
