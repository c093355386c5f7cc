// Capability tests for the entry code, which is not patched at boot and reads the boot
// processor's capability and bug words itself.
#pragma once
#include <asm/cpufeatures.h>

// Offset of x86_capability inside struct cpuinfo_x86 (checked below).
#define CPUINFO_X86_CAPABILITY 48

// The byte of boot_cpu_data holding a capability or bug bit, and its mask in that byte.
#define BOOT_CPU_CAP_BYTE(bit) (boot_cpu_data + CPUINFO_X86_CAPABILITY + (bit) / 8)
#define BOOT_CPU_CAP_MASK(bit) (1 << ((bit) % 8))

#ifndef __ASSEMBLY__
#include <asm/processor.h>
static_assert(__builtin_offsetof(struct cpuinfo_x86, x86_capability) == CPUINFO_X86_CAPABILITY);
#endif
