// Boot set-up of the FPU: probing, the control registers of each processor, the legacy sizes
// and the initial register image.
#include "internal.h"
#include <asm/processor.h>
#include <asm/special_insns.h>
#include <asm/msr.h>
#include <asm/percpu.h>
#include <asm/tlbflush.h>
#include <orvex/init.h>
#include <asm/irqflags.h>
#include <orvex/printk.h>
#include <orvex/sched.h>

extern "C" {

unsigned int mxcsr_feature_mask = 0xffffffffU;
unsigned long arch_task_struct_size = sizeof(struct task_struct);
int xsave_insn_choice;
bool xstate_compacted_fmt;

void fpu__init_cpu_xstate(void)
{
	if (!use_xsave() || !fpu_kernel_cfg.max_features)
		return;
	cr4_set_bits(FPU_CR4_OSXSAVE);
	if (boot_cpu_has(X86_FEATURE_XFD)) {
		wrmsrq(MSR_IA32_XFD, init_fpstate.xfd);
		this_cpu_write(xfd_state, init_fpstate.xfd);
	}
	xsetbv(XCR_XFEATURE_ENABLED_MASK, fpu_user_cfg.max_features);
	if (boot_cpu_has(X86_FEATURE_XSAVES)) {
		u64 indep = fpu_kernel_cfg.independent_features;
		if (!boot_cpu_has(X86_FEATURE_ARCH_LBR))
			indep &= ~XFEATURE_MASK_LBR;
		wrmsrq(MSR_IA32_XSS,
		       (fpu_kernel_cfg.max_features & XFEATURE_MASK_SUPERVISOR_SUPPORTED) | indep);
	}
}

void fpu__init_cpu(void)
{
	unsigned long flags;

	local_irq_save(flags);
	cr4_set_bits(FPU_CR4_OSFXSR | FPU_CR4_OSXMMEXCPT);
	native_write_cr0(native_read_cr0() & ~(FPU_CR0_TS | FPU_CR0_EM));
	asm volatile("fninit");
	fpu__init_cpu_xstate();
	local_irq_restore(flags);
}

void fpu__resume_cpu(void)
{
	if (use_xsave())
		xsetbv(XCR_XFEATURE_ENABLED_MASK, fpu_user_cfg.max_features);
	if (boot_cpu_has(X86_FEATURE_XSAVES))
		wrmsrq(MSR_IA32_XSS, (fpu_kernel_cfg.max_features &
				      XFEATURE_MASK_SUPERVISOR_SUPPORTED) |
					     fpu_kernel_cfg.independent_features);
	if (__fpu_state_size_dynamic)
		wrmsrq(MSR_IA32_XFD, get_current()->thread.fpu.fpstate->xfd);
}

} // extern "C"

namespace {

// Without the CPUID flag an FPU answers FNINIT with a clear status word and the default
// control word.
void fpu__init_system_early_generic(void)
{
	if (boot_cpu_has(X86_FEATURE_FPU) || (cpu_caps_cleared[X86_FEATURE_FPU / 32] & (1U << (X86_FEATURE_FPU % 32))))
		goto check;
	{
		u16 fsw = 0xffff, fcw = 0xffff;
		native_write_cr0(native_read_cr0() & ~(FPU_CR0_TS | FPU_CR0_EM));
		asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(fsw), "+m"(fcw));
		pr_info("x86/fpu: Probing for FPU: FSW=0x%04hx FCW=0x%04hx\n", fsw, fcw);
		if (fsw == 0 && (fcw & 0x103f) == 0x003f)
			setup_force_cpu_cap(X86_FEATURE_FPU);
		else
			setup_clear_cpu_cap(X86_FEATURE_FPU);
	}
check:
	if (!boot_cpu_has(X86_FEATURE_FPU)) {
		pr_emerg("x86/fpu: Giving up, no FPU found and no math emulation present\n");
		for (;;)
			asm volatile("hlt");
	}
}

alignas(16) struct fxregs_state fxregs_probe;

void fpu__init_system_mxcsr(void)
{
	fxsave(&fxregs_probe);
	unsigned int mask = fxregs_probe.mxcsr_mask;
	if (mask == 0)
		mask = MXCSR_MASK_FALLBACK;
	mxcsr_feature_mask &= mask;
}

void fpu__init_system_generic(void)
{
	fpu_kernel_cfg.max_size = FXSAVE_SIZE;
	fpu_kernel_cfg.default_size = FXSAVE_SIZE;
	fpu_user_cfg.max_size = FXSAVE_SIZE;
	fpu_user_cfg.default_size = FXSAVE_SIZE;
	if (boot_cpu_has(X86_FEATURE_FXSR))
		fpu_user_cfg.legacy_features = XFEATURE_MASK_FPSSE;
	fpstate_reset(&get_current()->thread.fpu);
}

void choose_save_insn(void)
{
	xsave_insn_choice = XSAVE_PLAIN;
	if (boot_cpu_has(X86_FEATURE_XSAVEOPT))
		xsave_insn_choice = XSAVE_OPT;
	if (boot_cpu_has(X86_FEATURE_XSAVEC))
		xsave_insn_choice = XSAVE_C;
	if (boot_cpu_has(X86_FEATURE_XSAVES))
		xsave_insn_choice = XSAVE_S;
}

} // namespace

extern "C" void fpu__init_system(void)
{
	fpstate_reset(&get_current()->thread.fpu);
	fpu__init_system_early_generic();
	fpu__init_cpu();
	fpstate_init_user(&init_fpstate);
	fpu__init_system_mxcsr();
	fpu__init_system_generic();
	choose_save_insn();
	fpu__init_system_xstate(FXSAVE_SIZE);
	arch_task_struct_size = __builtin_offsetof(struct task_struct, thread.fpu.__fpstate.regs) +
				fpu_kernel_cfg.default_size;
}

// The dynamic-size switch turns on when a dynamic component is enabled on this processor.
extern "C" int __init xfd_update_static_branch(void)
{
	if (init_fpstate.xfd)
		__fpu_state_size_dynamic = 1;
	return 0;
}
arch_initcall(xfd_update_static_branch);
