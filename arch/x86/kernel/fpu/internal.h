// The FPU code's own helpers: the save and restore instructions and the choices made at boot.
#pragma once

#include <asm/fpu/api.h>
#include <asm/cpufeature.h>
#include <asm/cpufeatures.h>
#include <orvex/percpu.h>

// The save instruction chosen at boot: the last one the processor has of this list.
enum xsave_insn { XSAVE_PLAIN, XSAVE_OPT, XSAVE_C, XSAVE_S };
__BEGIN_DECLS
extern int xsave_insn_choice;
extern bool xstate_compacted_fmt;
DECLARE_PER_CPU(bool, in_kernel_fpu);
DECLARE_PER_CPU(struct fpu *, fpu_fpregs_owner_ctx);
DECLARE_PER_CPU(u64, xfd_state);
__END_DECLS

static __always_inline bool use_xsave(void) { return boot_cpu_has(X86_FEATURE_XSAVE); }

static __always_inline void os_xsave(struct xregs_state *buf, u64 mask)
{
	u32 lo = (u32)mask, hi = (u32)(mask >> 32);

	switch (xsave_insn_choice) {
	case XSAVE_S:
		asm volatile("xsaves64 %0" : "+m"(*buf) : "a"(lo), "d"(hi) : "memory");
		break;
	case XSAVE_C:
		asm volatile("xsavec64 %0" : "+m"(*buf) : "a"(lo), "d"(hi) : "memory");
		break;
	case XSAVE_OPT:
		asm volatile("xsaveopt64 %0" : "+m"(*buf) : "a"(lo), "d"(hi) : "memory");
		break;
	default:
		asm volatile("xsave64 %0" : "+m"(*buf) : "a"(lo), "d"(hi) : "memory");
		break;
	}
}

static __always_inline void os_xrstor(struct xregs_state *buf, u64 mask)
{
	u32 lo = (u32)mask, hi = (u32)(mask >> 32);

	if (boot_cpu_has(X86_FEATURE_XSAVES))
		asm volatile("xrstors64 %0" ::"m"(*buf), "a"(lo), "d"(hi) : "memory");
	else
		asm volatile("xrstor64 %0" ::"m"(*buf), "a"(lo), "d"(hi) : "memory");
}

static __always_inline void fxsave(struct fxregs_state *fx)
{
	asm volatile("fxsave64 %0" : "=m"(*fx) : : "memory");
}

static __always_inline void fxrstor(struct fxregs_state *fx)
{
	asm volatile("fxrstor64 %0" ::"m"(*fx) : "memory");
}

static __always_inline u64 xgetbv(u32 index)
{
	u32 eax, edx;

	asm volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(index));
	return eax | ((u64)edx << 32);
}

static __always_inline void xsetbv(u32 index, u64 value)
{
	asm volatile("xsetbv" ::"a"((u32)value), "d"((u32)(value >> 32)), "c"(index) : "memory");
}

constexpr u32 XCR_XFEATURE_ENABLED_MASK = 0;
constexpr u32 XCR_XFEATURE_IN_USE_MASK = 1;
constexpr u32 MSR_IA32_XSS = 0xda0;
constexpr u32 MSR_IA32_XFD = 0x1c4;
constexpr u32 MSR_IA32_XFD_ERR = 0x1c5;

__BEGIN_DECLS
// Loads the extended-feature-disable value for a buffer when it changes.
void xfd_update_state(struct fpstate *fpstate);
// Copies the initial image into a task's buffer.
void fpstate_copy_init_xstate(struct fpstate *fpstate);
// The kernel-format address of a component in a buffer, or NULL with a warning.
void *__raw_xsave_addr(struct xregs_state *xsave, int xfeature_nr);
// Sizes the kernel and user buffers of a permission request (layout of the mask).
unsigned int xstate_kernel_size_of(u64 mask);
__END_DECLS

// Control-register bits the FPU set-up writes.
constexpr unsigned long FPU_CR0_EM = 1UL << 2;
constexpr unsigned long FPU_CR0_TS = 1UL << 3;
constexpr unsigned long FPU_CR4_OSFXSR = 1UL << 9;
constexpr unsigned long FPU_CR4_OSXMMEXCPT = 1UL << 10;
constexpr unsigned long FPU_CR4_OSXSAVE = 1UL << 18;

// Reads a CPUID leaf for the layout code; tests install synthetic leaves here.
extern void (*xstate_cpuid_hook)(u32 leaf, u32 subleaf, u32 regs[4]);
void xstate_cpuid(u32 leaf, u32 subleaf, u32 regs[4]);
// The layout steps of the boot sizing, on the current tables and configurations.
void setup_xstate_cache(void);
bool paranoid_xstate_size_valid(unsigned int kernel_size);
