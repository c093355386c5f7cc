// Boot-time specialisation of the kernel text: feature-selected alternatives, the indirect
// branch and return sites, NOP padding and the relocation of moved code, the SMP lock
// prefixes, and the self-tests that run on every boot.
#define pr_fmt(fmt) "SMP alternatives: " fmt
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/insn.h>
#include <asm/nmi.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/text_patching.h>
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/lockdep.h>
#include <orvex/mm.h>
#include <orvex/mutex.h>
#include <orvex/notifier.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/static_call.h>
#include <orvex/string.h>

extern "C" {
extern char _text[], _etext[];
extern unsigned int setup_max_cpus;
}

constinit int alternatives_patched = 0;
constinit bool uniproc_patched = false;
constinit int noreplace_smp = 0;
constinit unsigned int debug_alternative = 0;

namespace {

constexpr unsigned int DA_ALT = 0x01;
constexpr unsigned int DA_RET = 0x02;
constexpr unsigned int DA_RETPOLINE = 0x04;
constexpr unsigned int DA_SMP = 0x10;
constexpr int MAX_PATCH_LEN = 255 - 1;
constexpr int ASM_NOP_MAX = 11;

#define DPRINTK(type, fmt, ...)                                                           \
	do {                                                                              \
		if (debug_alternative & (type))                                           \
			pr_info(fmt "\n", ##__VA_ARGS__);                                 \
	} while (0)

// The preferred NOP of each length.
constexpr u8 x86_nops[ASM_NOP_MAX + 1][ASM_NOP_MAX] = {
	{},
	{ 0x90 },
	{ 0x66, 0x90 },
	{ 0x0f, 0x1f, 0x00 },
	{ 0x0f, 0x1f, 0x40, 0x00 },
	{ 0x0f, 0x1f, 0x44, 0x00, 0x00 },
	{ 0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00 },
	{ 0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00 },
	{ 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00 },
	{ 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00 },
	{ 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00 },
	{ 0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00 },
};

void dump_bytes(const char *what, const void *addr, const u8 *buf, size_t len, unsigned int type)
{
	if (!(debug_alternative & type) || !len)
		return;
	printk(KERN_INFO pr_fmt("%px: %s"), addr, what);
	for (size_t i = 0; i + 1 < len; i++)
		pr_cont("%02hhx ", buf[i]);
	pr_cont("%02hhx\n", buf[len - 1]);
}

bool has_feature(const u32 *caps, unsigned int bit)
{
	return caps[bit / 32] & (1u << (bit % 32));
}

// Fills a run of n bytes with NOPs, or with a jump over INT3 bytes when it is long.
void add_nop(u8 *buf, int n)
{
	if (n <= 0)
		return;
	if (n <= ASM_NOP_MAX) {
		memcpy(buf, x86_nops[n], (size_t)n);
		return;
	}
	if (n < 128) {
		buf[0] = JMP8_INSN_OPCODE;
		buf[1] = (u8)(n - 2);
		memset(buf + 2, INT3_INSN_OPCODE, (size_t)n - 2);
		return;
	}
	buf[0] = JMP32_INSN_OPCODE;
	s32 rel = n - 5;
	memcpy(buf + 1, &rel, 4);
	memset(buf + 5, INT3_INSN_OPCODE, (size_t)n - 5);
}

bool insn_is_nop(const struct insn *insn)
{
	// 0x90 with a REP prefix is PAUSE.
	if (insn->opcode.bytes[0] == 0x90 && insn->opcode.nbytes == 1) {
		for (int i = 0; i < 4; i++)
			if (insn->prefixes.bytes[i] == 0xf3)
				return false;
		return true;
	}
	return insn->opcode.nbytes == 2 && insn->opcode.bytes[0] == 0x0f &&
	       insn->opcode.bytes[1] == 0x1f;
}

int skip_nops(u8 *buf, int off, int len)
{
	while (off < len) {
		struct insn insn;
		if (insn_decode(&insn, buf + off, len - off, INSN_MODE_KERN) || !insn_is_nop(&insn))
			break;
		off += insn.length;
	}
	return off;
}

int insn_offset_immediate(const struct insn *insn)
{
	return insn->prefixes.nbytes + insn->rex_prefix.nbytes + insn->vex_prefix.nbytes +
	       insn->opcode.nbytes + insn->modrm.nbytes + insn->sib.nbytes +
	       insn->displacement.nbytes;
}

int insn_offset_displacement(const struct insn *insn)
{
	return insn_offset_immediate(insn) - insn->displacement.nbytes;
}

// Whether a target at offset off of the copied code lies outside the replacement.
bool need_reloc(long off, const u8 *repl, size_t repl_len)
{
	const u8 *target = repl + off;
	return target < repl || target > repl + repl_len;
}

void apply_reloc(int n, u8 *ptr, long diff)
{
	switch (n) {
	case 1: {
		long v = (s8)*ptr - diff;
		BUG_ON(v != (s8)v);
		*ptr = (u8)(s8)v;
		break;
	}
	case 2: {
		s16 old;
		memcpy(&old, ptr, 2);
		long v = old - diff;
		BUG_ON(v != (s16)v);
		s16 nv = (s16)v;
		memcpy(ptr, &nv, 2);
		break;
	}
	case 4: {
		s32 old;
		memcpy(&old, ptr, 4);
		long v = old - diff;
		BUG_ON(v != (s32)v);
		s32 nv = (s32)v;
		memcpy(ptr, &nv, 4);
		break;
	}
	default:
		BUG();
	}
}

void __apply_relocation(u8 *buf, const u8 *instr, size_t instrlen, const u8 *repl, size_t repl_len)
{
	// Moving code from repl to instr shifts every target outside it by this much.
	long diff = instr - repl;
	for (int next, i = 0; i < (int)instrlen; i = next) {
		struct insn insn;
		if (WARN_ON_ONCE(insn_decode(&insn, buf + i, (int)instrlen - i, INSN_MODE_KERN)))
			return;
		next = i + insn.length;
		u8 op = insn.opcode.bytes[0];
		bool branch = op == 0xe8 || op == 0xe9 || op == 0xeb || (op >= 0x70 && op <= 0x7f) ||
			      (op == 0x0f && insn.opcode.bytes[1] >= 0x80 && insn.opcode.bytes[1] <= 0x8f);
		if (branch) {
			int imm_off = i + insn_offset_immediate(&insn);
			if (need_reloc(next + insn.immediate.value, repl, repl_len))
				apply_reloc(insn.immediate.nbytes, buf + imm_off, diff);
			// A 5-byte jump whose target is near enough becomes a 2-byte one.
			if (op == JMP32_INSN_OPCODE && insn.length == 5) {
				s32 rel;
				memcpy(&rel, buf + imm_off, 4);
				long d = (long)rel + 3;
				if (d == (s8)d) {
					buf[i] = JMP8_INSN_OPCODE;
					buf[i + 1] = (u8)(s8)d;
					memset(buf + i + 2, INT3_INSN_OPCODE, 3);
				}
			}
		}
		if (insn_rip_relative(&insn) &&
		    need_reloc(next + insn.displacement.value, repl, repl_len))
			apply_reloc(insn.displacement.nbytes, buf + i + insn_offset_displacement(&insn), diff);
	}
}

} // namespace

extern "C" int optimize_nops(const u8 *instr, u8 *buf, size_t len)
{
	int changed = 0;
	for (int next, i = 0; i < (int)len; i = next) {
		struct insn insn;
		if (insn_decode(&insn, buf + i, (int)len - i, INSN_MODE_KERN))
			return changed;
		next = i + insn.length;
		if (!insn_is_nop(&insn))
			continue;
		int nop = i;
		if (next == (int)len)
			return changed;
		next = skip_nops(buf, next, (int)len);
		add_nop(buf + nop, next - nop);
		changed++;
		if (debug_alternative & DA_ALT) {
			printk(KERN_INFO pr_fmt("%px: [%d:%d) optimized NOPs: "), instr, nop, next);
			for (size_t j = 0; j + 1 < len; j++)
				pr_cont("%02hhx ", buf[j]);
			pr_cont("%02hhx\n", buf[len - 1]);
		}
	}
	return changed;
}

extern "C" void apply_relocation(u8 *buf, const u8 *instr, size_t instrlen, const u8 *repl,
				 size_t repl_len)
{
	__apply_relocation(buf, instr, instrlen, repl, repl_len);
	optimize_nops(instr, buf, instrlen);
}

void __apply_alternatives(struct alt_instr *start, struct alt_instr *end, const u32 *caps)
{
	u8 insn_buff[MAX_PATCH_LEN];
	DPRINTK(DA_ALT, "alt table %px, -> %px", start, end);

	for (struct alt_instr *a = start; a < end; a++) {
		u8 *instr = (u8 *)&a->instr_offset + a->instr_offset;
		u8 *repl = (u8 *)&a->repl_offset + a->repl_offset;

		// Nested alternatives pad to the longest of them.
		for (struct alt_instr *b = a + 1;
		     b < end && (u8 *)&b->instr_offset + b->instr_offset == instr; b++) {
			u8 len = a->instrlen > b->instrlen ? a->instrlen : b->instrlen;
			a->instrlen = b->instrlen = len;
		}

		BUG_ON(a->instrlen > MAX_PATCH_LEN);
		BUG_ON(a->cpuid >= (NCAPINTS + NBUGINTS) * 32);

		bool present = has_feature(caps, a->cpuid);
		if (present == !!(a->flags & ALT_FLAG_NOT)) {
			memcpy(insn_buff, instr, a->instrlen);
			if (optimize_nops(instr, insn_buff, a->instrlen))
				text_poke_early(instr, insn_buff, a->instrlen);
			continue;
		}

		DPRINTK(DA_ALT, "feat: %d*32+%d, old: (%pS (%px) len: %d), repl: (%px, len: %d) flags: 0x%x",
			a->cpuid >> 5, a->cpuid & 0x1f, instr, instr, a->instrlen, repl,
			a->replacementlen, a->flags);

		memcpy(insn_buff, repl, a->replacementlen);
		int insn_buff_sz = a->replacementlen;

		if (a->flags & ALT_FLAG_DIRECT_CALL) {
			if (insn_buff[0] != CALL_INSN_OPCODE) {
				pr_err("ALT_FLAG_DIRECT_CALL set for a non-call replacement instruction\n");
				BUG();
			}
			if (a->instrlen != 6 || instr[0] != 0xff || instr[1] != 0x15) {
				pr_err("ALT_FLAG_DIRECT_CALL set for unrecognized indirect call\n");
				BUG();
			}
			s32 disp;
			memcpy(&disp, instr + 2, 4);
			void *target = *(void **)(instr + 6 + disp);
			if (!target) {
				target = (void *)BUG_func;
			} else if (target == (void *)nop_func) {
				insn_buff_sz = 0;
			} else {
				s32 rel;
				memcpy(&rel, insn_buff + 1, 4);
				rel += (s32)((u8 *)target - (u8 *)BUG_func);
				memcpy(insn_buff + 1, &rel, 4);
			}
		}

		for (; insn_buff_sz < a->instrlen; insn_buff_sz++)
			insn_buff[insn_buff_sz] = 0x90;

		__apply_relocation(insn_buff, instr, a->instrlen, repl, a->replacementlen);
		optimize_nops(instr, insn_buff, a->instrlen);

		dump_bytes("  old_insn: ", instr, instr, a->instrlen, DA_ALT);
		dump_bytes("  rpl_insn: ", instr, repl, a->replacementlen, DA_ALT);
		dump_bytes("final_insn: ", instr, insn_buff, a->instrlen, DA_ALT);

		text_poke_early(instr, insn_buff, a->instrlen);
	}
}

namespace {

// New bytes for an indirect-branch thunk site, or -1 to leave it.
int patch_retpoline(u8 *addr, struct insn *insn, u8 *bytes, const u32 *caps)
{
	u8 *target = addr + insn->length + insn->immediate.value;
	long reg = (target - __x86_indirect_thunk_array) / 32;
	if (target < __x86_indirect_thunk_array || WARN_ON_ONCE(reg > 15))
		return -1;
	BUG_ON(reg == 4); // no branch through the stack pointer
	if (has_feature(caps, X86_FEATURE_RETPOLINE) && !has_feature(caps, X86_FEATURE_RETPOLINE_LFENCE))
		return -1;

	u8 op = insn->opcode.bytes[0];
	int i = 0;
	if (op == 0x0f && (insn->opcode.bytes[1] & 0xf0) == 0x80) {
		u8 cc = insn->opcode.bytes[1] & 0xf;
		bytes[i++] = (u8)(0x70 + (cc ^ 1));
		bytes[i++] = (u8)(insn->length - 2);
		op = JMP32_INSN_OPCODE;
	}
	if (has_feature(caps, X86_FEATURE_RETPOLINE_LFENCE)) {
		bytes[i++] = 0x0f;
		bytes[i++] = 0xae;
		bytes[i++] = 0xe8;
	}
	if (reg >= 8)
		bytes[i++] = 0x41;
	switch (op) {
	case CALL_INSN_OPCODE:
		bytes[i++] = 0xff;
		bytes[i++] = (u8)(0xd0 + (reg & 7));
		break;
	case JMP32_INSN_OPCODE:
		bytes[i++] = 0xff;
		bytes[i++] = (u8)(0xe0 + (reg & 7));
		bytes[i++] = INT3_INSN_OPCODE;
		break;
	default:
		WARN_ON_ONCE(1);
		return -1;
	}
	for (; i < insn->length; i++)
		bytes[i] = 0x90;
	return i;
}

} // namespace

void __apply_retpolines(s32 *start, s32 *end, const u32 *caps)
{
	for (s32 *s = start; s < end; s++) {
		u8 *addr = (u8 *)s + *s;
		struct insn insn;
		if (WARN_ON_ONCE(insn_decode_kernel(&insn, addr)))
			continue;
		u8 op = insn.opcode.bytes[0];
		bool ok = op == CALL_INSN_OPCODE || op == JMP32_INSN_OPCODE ||
			  (op == 0x0f && (insn.opcode.bytes[1] & 0xf0) == 0x80);
		if (WARN_ON_ONCE(!ok))
			continue;
		DPRINTK(DA_RETPOLINE, "retpoline at: %pS (%px) len: %d to: %pS", addr, addr,
			insn.length, addr + insn.length + insn.immediate.value);
		u8 bytes[16];
		int len = patch_retpoline(addr, &insn, bytes, caps);
		if (len == insn.length) {
			optimize_nops(addr, bytes, (size_t)len);
			dump_bytes("orig: ", addr, addr, (size_t)len, DA_RETPOLINE);
			dump_bytes("repl: ", addr, bytes, (size_t)len, DA_RETPOLINE);
			text_poke_early(addr, bytes, (size_t)len);
		}
	}
}

extern "C" {

void apply_alternatives(struct alt_instr *start, struct alt_instr *end)
{
	__apply_alternatives(start, end, boot_cpu_data.x86_capability);
}

void apply_retpolines(s32 *start, s32 *end)
{
	__apply_retpolines(start, end, boot_cpu_data.x86_capability);
}

bool cpu_wants_rethunk(void)
{
	return boot_cpu_has(X86_FEATURE_RETHUNK);
}

bool cpu_wants_rethunk_at(void *)
{
	// The only return thunk of this image is the plain one.
	return cpu_wants_rethunk();
}

void apply_returns(s32 *start, s32 *end)
{
	if (cpu_wants_rethunk())
		static_call_force_reinit();
	for (s32 *s = start; s < end; s++) {
		u8 *addr = (u8 *)s + *s;
		struct insn insn;
		if (WARN_ON_ONCE(insn_decode_kernel(&insn, addr)))
			continue;
		u8 *dest = nullptr;
		if (insn.opcode.bytes[0] == JMP32_INSN_OPCODE)
			dest = addr + insn.length + insn.immediate.value;
		if (dest && __static_call_fixup(dest, JMP32_INSN_OPCODE, addr))
			continue;
		if (dest != (u8 *)__x86_return_thunk) {
			WARN_ONCE(1, "missing return thunk: %pS-%pS: %*ph", addr, dest, 5, addr);
			continue;
		}
		DPRINTK(DA_RET, "return thunk at: %pS (%px) len: %d to: %pS", addr, addr, insn.length,
			dest);
		u8 bytes[16];
		int i = 0;
		if (cpu_wants_rethunk_at(addr)) {
			bytes[0] = JMP32_INSN_OPCODE;
			s32 rel = text_rel32(addr, 5, x86_return_thunk);
			memcpy(bytes + 1, &rel, 4);
			i = 5;
		} else {
			bytes[i++] = RET_INSN_OPCODE;
		}
		for (; i < insn.length; i++)
			bytes[i] = INT3_INSN_OPCODE;
		dump_bytes("orig: ", addr, addr, insn.length, DA_RET);
		dump_bytes("repl: ", addr, bytes, insn.length, DA_RET);
		text_poke_early(addr, bytes, insn.length);
	}
}

void apply_seal_endbr(s32 *, s32 *) {}

} // extern "C"

// SMP lock prefixes.
namespace {

struct smp_alt_module *smp_alt_modules;

void alternatives_smp_set(const s32 *start, const s32 *end, u8 *text, u8 *text_end, u8 from, u8 to)
{
	for (const s32 *poff = start; poff < end; poff++) {
		if (!*poff)
			continue;
		u8 *ptr = (u8 *)poff + *poff;
		if (ptr < text || ptr >= text_end)
			continue;
		if (*ptr == from)
			text_poke(ptr, &to, 1);
	}
}

} // namespace

extern "C" {

void alternatives_smp_module_add(struct module *mod, const char *name, const s32 *locks,
				 const s32 *locks_end, u8 *text, u8 *text_end)
{
	mutex_guard g(&text_mutex);
	if (!uniproc_patched)
		return;
	if (num_possible_cpus() > 1) {
		struct smp_alt_module *smp = (struct smp_alt_module *)kzalloc(sizeof(*smp), GFP_KERNEL);
		// Without a record the code simply stays locked, which is always safe.
		if (!smp)
			return;
		smp->mod = mod;
		smp->name = name;
		smp->locks = locks;
		smp->locks_end = locks_end;
		smp->text = text;
		smp->text_end = text_end;
		DPRINTK(DA_SMP, "locks %p -> %p, text %p -> %p, name %s\n", locks, locks_end, text,
			text_end, name);
		smp->next = smp_alt_modules;
		smp_alt_modules = smp;
	}
	alternatives_smp_set(locks, locks_end, text, text_end, 0xf0, 0x3e);
}

void alternatives_smp_module_del(struct module *mod)
{
	mutex_guard g(&text_mutex);
	for (struct smp_alt_module **pp = &smp_alt_modules; *pp; pp = &(*pp)->next) {
		if ((*pp)->mod == mod) {
			struct smp_alt_module *item = *pp;
			*pp = item->next;
			kfree(item);
			return;
		}
	}
}

void alternatives_enable_smp(void)
{
	BUG_ON(num_possible_cpus() == 1);
	mutex_guard g(&text_mutex);
	if (!uniproc_patched)
		return;
	pr_info("switching to SMP code\n");
	BUG_ON(num_online_cpus() != 1);
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_UP);
	for (struct smp_alt_module *m = smp_alt_modules; m; m = m->next)
		alternatives_smp_set(m->locks, m->locks_end, m->text, m->text_end, 0x3e, 0xf0);
	uniproc_patched = false;
}

int alternatives_text_reserved(void *start, void *end)
{
	lockdep_assert_held(&text_mutex);
	for (struct smp_alt_module *m = smp_alt_modules; m; m = m->next) {
		if ((void *)m->text > end || (void *)m->text_end < start)
			continue;
		for (const s32 *poff = m->locks; poff < m->locks_end; poff++) {
			const u8 *ptr = (const u8 *)poff + *poff;
			if (*poff && (const void *)ptr >= start && (const void *)ptr < end)
				return 1;
		}
	}
	return 0;
}

} // extern "C"

// Self-tests.
extern "C" {
void int3_magic(unsigned int *ptr);
extern const char int3_selftest_ip[];
void __alt_reloc_selftest(void *arg);
extern const char __alt_reloc_selftest_addr[];
}

asm(".pushsection .init.text, \"ax\"\n"
    ".globl int3_magic\n"
    ".type int3_magic, @function\n"
    "int3_magic: movl $1, (%rdi)\n"
    "  ret\n"
    ".size int3_magic, . - int3_magic\n"
    ".popsection\n");

extern "C" {

static int __init int3_exception_notify(struct notifier_block *, unsigned long val, void *data)
{
	struct die_args *args = (struct die_args *)data;
	struct pt_regs *regs = args->regs;
	if (!regs || user_mode(regs) || val != DIE_INT3)
		return NOTIFY_DONE;
	if (regs->ip - INT3_INSN_SIZE != (unsigned long)int3_selftest_ip)
		return NOTIFY_DONE;
	// Emulate a CALL of int3_magic from the 5-byte instruction at the label.
	regs->sp -= sizeof(unsigned long);
	*(unsigned long *)regs->sp = (unsigned long)int3_selftest_ip + 5;
	regs->ip = (unsigned long)int3_magic;
	return NOTIFY_STOP;
}

static void __init int3_selftest(void)
{
	static struct notifier_block int3_exception_nb = {
		.notifier_call = int3_exception_notify,
		.next = nullptr,
		.priority = 0x7ffffffe,
	};
	unsigned int val = 0;
	BUG_ON(register_die_notifier(&int3_exception_nb));
	// INT3 and four NOP bytes: the breakpoint stands for a 5-byte CALL.
	asm volatile(".pushsection .init.text, \"ax\"\n"
		     ".popsection\n"
		     ".globl int3_selftest_ip\n"
		     "int3_selftest_ip:\n\t"
		     "int3\n\t"
		     ".byte 0x0f, 0x1f, 0x40, 0x00\n"
		     : "+m"(val)
		     : "D"(&val)
		     : "memory", "rax", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "cc");
	BUG_ON(val != 1);
	unregister_die_notifier(&int3_exception_nb);
}

} // extern "C"

extern "C" void __init __alt_reloc_selftest(void *arg)
{
	WARN_ON(arg != __alt_reloc_selftest_addr);
}

extern "C" {

static noinline void __init alt_reloc_selftest(void)
{
	// Twelve bytes of NOPs, always replaced by a RIP-relative LEA and a CALL: both kinds
	// of relocation must be applied for the call to see the right address.
	asm volatile(ALTERNATIVE(".skip 12, 0x90",
				 "lea __alt_reloc_selftest_addr(%%rip), %%rdi\n\t"
				 "call __alt_reloc_selftest",
				 X86_FEATURE_ALWAYS)
		     : : : "memory", "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "cc");
}

} // extern "C"

asm(".pushsection .init.rodata, \"a\"\n"
    ".globl __alt_reloc_selftest_addr\n"
    "__alt_reloc_selftest_addr: .byte 0\n"
    ".popsection\n");

extern "C" void __init alternative_instructions(void)
{
	int3_selftest();

	// Patching is not atomic: nothing may run the code being rewritten.
	stop_nmi();

	apply_retpolines(__retpoline_sites, __retpoline_sites_end);
	apply_returns(__return_sites, __return_sites_end);
	apply_alternatives(__alt_instructions, __alt_instructions_end);

	if (!noreplace_smp && (num_present_cpus() == 1 || setup_max_cpus <= 1)) {
		uniproc_patched = true;
		alternatives_smp_module_add(nullptr, "core kernel", __smp_locks, __smp_locks_end,
					    (u8 *)_text, (u8 *)_etext);
	}

	// Without a uniprocessor form to undo, or with no second processor possible, the
	// lock-site table is never needed again.
	if (!uniproc_patched || num_possible_cpus() == 1)
		free_kernel_image_pages("SMP alternatives", __smp_locks,
					(void *)PAGE_ALIGN((unsigned long)__smp_locks_end));

	restart_nmi();
	alternatives_patched = 1;
	alt_reloc_selftest();
}

namespace {

int __init debug_alt(char *str)
{
	if (str && *str == '=')
		str++;
	if (!str || !*str || kstrtouint(str, 0, &debug_alternative))
		debug_alternative = ~0u;
	return 1;
}
__setup("debug-alternative", debug_alt);

int __init setup_noreplace_smp(char *)
{
	noreplace_smp = 1;
	return 1;
}
__setup("noreplace-smp", setup_noreplace_smp);

} // namespace
