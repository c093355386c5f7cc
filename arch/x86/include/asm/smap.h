// The window in which supervisor code may touch user pages: STAC opens it, CLAC closes it.
// On processors with SMAP both are patched in at boot; until then (the early test stage
// reads user addresses too) the capability is tested at run time, and elsewhere they are
// no-operations once patched.
#pragma once
#include <asm/alternative.h>
#include <asm/cpufeatures.h>
#include <asm/entry_cpu_caps.h>

#ifdef __ASSEMBLY__

// The form that runs until the boot patching: test the capability, then the instruction.
.macro SMAP_RUNTIME insn
	testb $BOOT_CPU_CAP_MASK(X86_FEATURE_SMAP), BOOT_CPU_CAP_BYTE(X86_FEATURE_SMAP)(%rip)
	jz 771f
	\insn
771:
.endm

.macro ASM_USER_STAC
	ALTERNATIVE_2 "SMAP_RUNTIME stac", "", ALT_NOT(X86_FEATURE_SMAP), "stac", X86_FEATURE_SMAP
.endm

.macro ASM_USER_CLAC
	ALTERNATIVE_2 "SMAP_RUNTIME clac", "", ALT_NOT(X86_FEATURE_SMAP), "clac", X86_FEATURE_SMAP
.endm

#else

#define __SMAP_INSN(insn)                                                                 \
	asm volatile(ALTERNATIVE_2("testb %[mask], boot_cpu_data+%c[off](%%rip)\n\t"     \
				   "jz 771f\n\t" insn "\n771:",                           \
				   "", ALT_NOT(X86_FEATURE_SMAP), insn, X86_FEATURE_SMAP)  \
		     :                                                                    \
		     : [mask] "i"(BOOT_CPU_CAP_MASK(X86_FEATURE_SMAP)),                   \
		       [off] "i"(CPUINFO_X86_CAPABILITY + X86_FEATURE_SMAP / 8)           \
		     : "memory", "cc")

static __always_inline void stac(void) { __SMAP_INSN("stac"); }

static __always_inline void clac(void) { __SMAP_INSN("clac"); }

// Keeps a load that follows from running ahead of a mispredicted bounds check, on processors
// where LFENCE orders instruction execution.
static __always_inline void barrier_nospec(void)
{
	asm volatile(ALTERNATIVE("", "lfence", X86_FEATURE_LFENCE_RDTSC) ::: "memory");
}

#endif
