// The FPU and extended state in a signal frame: saved straight from the registers into the
// user stack with XSAVE (or FXSAVE), marked by the software-reserved record and the two magic
// words, and loaded straight back with XRSTOR (or FXRSTOR). A frame without the marks is
// restored as a plain FXSAVE image; a restore that fails leaves the initial state loaded.
#include "arch/x86/kernel/fpu/internal.h"
#include <asm/fpu/api.h>
#include <asm/fpu/signal.h>
#include <asm/extable.h>
#include <asm/smap.h>
#include <asm/head64.h>
#include <asm/traps.h>
#include <orvex/sched.h>
#include <orvex/spinlock.h>
#include <orvex/uaccess.h>

extern "C" size_t fault_in_readable(const char *uaddr, size_t size);

namespace {

// The software-reserved record at bytes 464-511 of the legacy area.
struct _fpx_sw_bytes {
	u32 magic1;
	u32 extended_size;
	u64 xfeatures;
	u32 xstate_size;
	u32 padding[7];
};
static_assert(sizeof(struct _fpx_sw_bytes) == 48);

constexpr unsigned int SW_BYTES_OFFSET = 464;
constexpr unsigned int MIN_XSTATE_SIZE = FXSAVE_SIZE + XSAVE_HDR_SIZE; // 576

struct fpstate *cur_fpstate() { return get_current()->thread.fpu.fpstate; }

// One save or restore instruction on user memory, inside the access window and with page
// faults disabled by the caller: 0, or the number of the trap it took.
#define USER_FPU_INSN(insn, buf, mask)                                                      \
	({                                                                                  \
		u32 __eax = (u32)(mask);                                                    \
		int __faulted = 0;                                                          \
		stac();                                                                     \
		asm volatile("1: " insn " (%[b])\n\tjmp 3f\n"                               \
			     "2: movl $1, %[f]\n3:\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_FAULT)  \
			     : "+a"(__eax), [f] "+r"(__faulted)                              \
			     : [b] "r"(buf), "d"((u32)((u64)(mask) >> 32))                   \
			     : "memory");                                                    \
		clac();                                                                     \
		__faulted ? (int)__eax : 0;                                                 \
	})

int save_regs_to_user(void *buf_fx, u64 mask)
{
	return use_xsave() ? USER_FPU_INSN("xsave64", buf_fx, mask)
			   : USER_FPU_INSN("fxsave64", buf_fx, 0);
}

int restore_regs_from_user(const void *buf_fx, u64 mask, bool fx_only)
{
	if (use_xsave() && !fx_only)
		return USER_FPU_INSN("xrstor64", buf_fx, mask);
	return USER_FPU_INSN("fxrstor64", buf_fx, 0);
}

} // namespace

extern "C" {

bool save_xstate_epilog(void *buf_fx, struct fpstate *fpstate)
{
	struct _fpx_sw_bytes sw = {};
	sw.magic1 = FP_XSTATE_MAGIC1;
	sw.extended_size = fpstate->user_size + (use_xsave() ? FP_XSTATE_MAGIC2_SIZE : 0);
	sw.xfeatures = fpstate->user_xfeatures;
	sw.xstate_size = fpstate->user_size;
	if (!use_xsave())
		sw.magic1 = 0;
	bool ok = !copy_to_user((char *)buf_fx + SW_BYTES_OFFSET, &sw, sizeof(sw));
	if (!use_xsave())
		return ok;
	u32 magic2 = FP_XSTATE_MAGIC2;
	ok &= !copy_to_user((char *)buf_fx + fpstate->user_size, &magic2, sizeof(magic2));
	// x87 and SSE are always in the header, so that a handler that edits only the legacy
	// area gets its changes back.
	u64 xfeatures;
	ok &= !copy_from_user(&xfeatures, (char *)buf_fx + XSAVE_HDR_OFFSET, sizeof(xfeatures));
	xfeatures |= XFEATURE_MASK_FPSSE;
	ok &= !copy_to_user((char *)buf_fx + XSAVE_HDR_OFFSET, &xfeatures, sizeof(xfeatures));
	return ok;
}

bool restore_fpregs_from_user(const void *buf_fx, u64 xrestore, bool fx_only)
{
	struct task_struct *cur = get_current();
	struct fpu *fpu = &cur->thread.fpu;
	u64 user_xfeatures = fpu->fpstate->user_xfeatures;
	xrestore &= user_xfeatures;

	for (;;) {
		local_bh_disable();
		xfd_update_state(fpu->fpstate);
		pagefault_disable();
		int ret = restore_regs_from_user(buf_fx, xrestore, fx_only);
		// What the frame does not carry goes back to its initial state.
		u64 rest = user_xfeatures & ~(fx_only ? XFEATURE_MASK_FPSSE : xrestore);
		if (!ret && use_xsave() && rest)
			os_xrstor(&init_fpstate.regs.xsave, rest);
		pagefault_enable();
		if (!ret) {
			u64 sup = fpu_kernel_cfg.max_features & XFEATURE_MASK_SUPERVISOR_SUPPORTED;
			if (test_tsk_thread_flag(cur, TIF_FPU_RELOAD) && sup)
				os_xrstor(&fpu->fpstate->regs.xsave, sup);
			fpregs_mark_activate();
			local_bh_enable();
			return true;
		}
		// The registers may be half loaded: nobody owns them now.
		if (test_tsk_thread_flag(cur, TIF_FPU_RELOAD))
			this_cpu_write(fpu_fpregs_owner_ctx, (struct fpu *)nullptr);
		local_bh_enable();
		if (ret != X86_TRAP_PF)
			return false;
		if (fault_in_readable((const char *)buf_fx, fpu->fpstate->user_size))
			return false;
	}
}

bool __fpu_restore_sig(const void *buf_fx)
{
	struct fpstate *fpstate = cur_fpstate();
	bool fx_only = true;
	u64 user_xfeatures = XFEATURE_MASK_FPSSE;

	if (use_xsave()) {
		struct _fpx_sw_bytes sw;
		if (copy_from_user(&sw, (const char *)buf_fx + SW_BYTES_OFFSET, sizeof(sw)))
			return false;
		if (sw.magic1 == FP_XSTATE_MAGIC1 && sw.xstate_size >= MIN_XSTATE_SIZE &&
		    sw.xstate_size <= fpstate->user_size && sw.xstate_size <= sw.extended_size) {
			u32 magic2;
			if (copy_from_user(&magic2, (const char *)buf_fx + sw.xstate_size,
					   sizeof(magic2)))
				return false;
			if (magic2 == FP_XSTATE_MAGIC2) {
				fx_only = false;
				user_xfeatures = sw.xfeatures;
			}
		}
	}
	return restore_fpregs_from_user(buf_fx, user_xfeatures, fx_only);
}

unsigned long fpu__alloc_mathframe(unsigned long sp, int ia32_frame, unsigned long *buf_fx,
				   unsigned long *size)
{
	unsigned long frame_size = cur_fpstate()->user_size + (use_xsave() ? FP_XSTATE_MAGIC2_SIZE : 0);
	*buf_fx = (sp - frame_size) & ~63UL;
	sp = *buf_fx;
	if (ia32_frame) {
		sp -= FPSTATE_LEGACY_HEADER;
		frame_size += FPSTATE_LEGACY_HEADER;
	}
	*size = frame_size;
	return sp;
}

unsigned long fpu__get_fpstate_size(void)
{
	unsigned long ret = fpu_user_cfg.max_size;
	if (use_xsave())
		ret += FP_XSTATE_MAGIC2_SIZE;
	// The legacy header of 32-bit frames.
	return ret + FPSTATE_LEGACY_HEADER;
}

bool copy_fpstate_to_sigframe(void *buf, void *buf_fx, int size)
{
	struct fpstate *fpstate = cur_fpstate();

	if (!access_ok(buf, (unsigned long)size))
		return false;
	// The 32-bit legacy header is built with the 32-bit entries.
	if (buf != buf_fx)
		return false;
	if (use_xsave() && clear_user((char *)buf_fx + XSAVE_HDR_OFFSET, XSAVE_HDR_SIZE))
		return false;

	for (;;) {
		// The registers are made live first: the save reads them.
		fpregs_lock_and_load();
		u64 mask = fpstate->user_xfeatures;
		// Unused dynamic components (tile data) are not written out.
		if (__fpu_state_size_dynamic)
			mask &= xgetbv(XCR_XFEATURE_IN_USE_MASK) | 0x2ffULL;
		pagefault_disable();
		int ret = save_regs_to_user(buf_fx, mask);
		pagefault_enable();
		local_bh_enable();
		if (!ret)
			break;
		// Fault the pages in and try again.
		if (clear_user(buf_fx, fpstate->user_size))
			return false;
	}
	return save_xstate_epilog(buf_fx, fpstate);
}

bool fpu__restore_sig(void *buf, int ia32_frame)
{
	struct fpu *fpu = &get_current()->thread.fpu;

	if (!buf) {
		fpu__clear_user_states(fpu);
		return true;
	}
	unsigned long size = fpu->fpstate->user_size + (use_xsave() ? FP_XSTATE_MAGIC2_SIZE : 0);
	bool success = !ia32_frame && access_ok(buf, size) && __fpu_restore_sig(buf);
	if (!success)
		fpu__clear_user_states(fpu);
	return success;
}

} // extern "C"
