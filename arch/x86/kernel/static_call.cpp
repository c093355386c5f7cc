// x86 static-call patching: trampolines and call sites become a direct CALL, JMP or Jcc to
// the target, a 5-byte NOP, a return, or "xor %eax,%eax" for the shared return-0 target.
#include <asm/text_patching.h>
#include <orvex/bug.h>
#include <orvex/extable.h>
#include <orvex/mm.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/start_kernel.h>
#include <orvex/static_call.h>
#include <orvex/string.h>

asm(".pushsection .text, \"ax\"\n"
    ".globl __static_call_return\n"
    ".type __static_call_return, @function\n"
    "__static_call_return: ret\n"
    "  int3\n"
    ".size __static_call_return, . - __static_call_return\n"
    ".popsection\n");

namespace {

constexpr u8 tramp_ud[3] = { 0x0f, 0xb9, 0xcc };
constexpr u8 xor5rax[5] = { 0x2e, 0x2e, 0x2e, 0x31, 0xc0 };
constexpr u8 retinsn[5] = { RET_INSN_OPCODE, 0xcc, 0xcc, 0xcc, 0xcc };
constexpr u8 nop5[5] = { 0x0f, 0x1f, 0x44, 0x00, 0x00 };

bool is_jcc32(const u8 *insn)
{
	return insn[0] == 0x0f && (insn[1] & 0xf0) == 0x80;
}

void emit_rel32(u8 *buf, u8 opcode, const void *site, int size, const void *dest)
{
	buf[0] = opcode;
	s32 rel = text_rel32(site, size, dest);
	memcpy(buf + size - 4, &rel, 4);
}

} // namespace

extern "C" {

void __static_call_validate(u8 *insn, bool tail, bool tramp)
{
	if (tramp && memcmp(insn + 5, tramp_ud, 3)) {
		pr_err("trampoline signature fail");
		BUG();
	}
	u8 op = insn[0];
	if (tail) {
		if (op == JMP32_INSN_OPCODE || op == RET_INSN_OPCODE || is_jcc32(insn))
			return;
	} else {
		if (op == CALL_INSN_OPCODE || !memcmp(insn, nop5, 5) || !memcmp(insn, xor5rax, 5))
			return;
	}
	pr_err("unexpected static_call insn opcode 0x%x at %pS\n", op, insn);
	BUG();
}

void __static_call_transform(void *insn, enum insn_type type, void *func, bool modinit)
{
	u8 buf[6];
	const void *emulate = nullptr;
	const u8 *code = buf;
	size_t size = 5;
	u8 *cur = (u8 *)insn;

	if ((type == JMP || type == RET) && is_jcc32(cur))
		type = JCC;

	switch (type) {
	case CALL:
		if (func == (void *)__static_call_return0) {
			code = xor5rax;
			emit_rel32(buf, CALL_INSN_OPCODE, insn, 5, func);
			emulate = buf;
		} else {
			emit_rel32(buf, CALL_INSN_OPCODE, insn, 5, func);
		}
		break;
	case NOP:
		code = nop5;
		break;
	case JMP:
		emit_rel32(buf, JMP32_INSN_OPCODE, insn, 5, func);
		break;
	case RET:
		// The image is built without return thunks: a plain return.
		code = retinsn;
		break;
	case JCC:
		if (!func)
			func = (void *)__static_call_return;
		buf[1] = cur[1];
		emit_rel32(buf, 0x0f, insn, 6, func);
		size = 6;
		break;
	}

	if (!memcmp(insn, code, size))
		return;
	if (system_state == SYSTEM_BOOTING || modinit) {
		text_poke_early(insn, code, size);
		return;
	}
	text_poke_bp(insn, code, size, emulate);
}

void arch_static_call_transform(void *site, void *tramp, void *func, bool tail)
{
	mutex_guard g(&text_mutex);
	if (tramp) {
		__static_call_validate((u8 *)tramp, true, true);
		__static_call_transform(tramp, func ? JMP : RET, func, false);
	}
	if (site) {
		__static_call_validate((u8 *)site, tail, false);
		enum insn_type type = tail ? (func ? JMP : RET) : (func ? CALL : NOP);
		__static_call_transform(site, type, func, false);
	}
}

void __static_call_update_early(void *tramp, void *func)
{
	BUG_ON(system_state != SYSTEM_BOOTING);
	BUG_ON(static_call_initialized);
	u8 buf[5];
	emit_rel32(buf, JMP32_INSN_OPCODE, tramp, 5, func);
	memcpy(tramp, buf, 5);
	sync_core();
}

bool __static_call_fixup(void *tramp, u8 op, void *dest)
{
	unsigned long addr = (unsigned long)tramp;
	// The eight bytes must not run into a page that is not kernel text.
	if (((addr >> PAGE_SHIFT) != ((addr + 7) >> PAGE_SHIFT)) && !core_kernel_text(addr + 7))
		return false;
	if (memcmp((u8 *)tramp + 5, tramp_ud, 3))
		return false;
	mutex_guard g(&text_mutex);
	if (op == RET_INSN_OPCODE)
		__static_call_transform(tramp, RET, nullptr, true);
	(void)dest; // the image has no return thunk for dest to name
	return true;
}

} // extern "C"
