// Temporary until the per-CPU accessors are built: per-CPU variables are offsets into each
// processor's area, and the GS base points at the running processor's area, so this
// processor's copy is reached with a GS-relative access to the variable's symbol.
#pragma once
#include <orvex/types.h>

__BEGIN_DECLS
extern unsigned long __per_cpu_offset[];
__END_DECLS

#define DEFINE_PER_CPU_GS(type, name) __section(".data..percpu") type name
#define DEFINE_PER_CPU_GS_PAGE_ALIGNED(type, name) \
	__section(".data..percpu..page_aligned") __aligned(4096) type name

// A scalar per-CPU variable (or a scalar field of one) of the running processor.
#define gs_read(var)                                                                 \
	({                                                                           \
		__typeof__(var) __gs_v;                                              \
		asm volatile("mov %%gs:%c1, %0" : "=r"(__gs_v) : "i"(&(var)));       \
		__gs_v;                                                              \
	})

#define gs_write(var, val)                                                           \
	do {                                                                         \
		__typeof__(var) __gs_v = (val);                                      \
		asm volatile("mov %1, %%gs:%c0" ::"i"(&(var)), "r"(__gs_v) : "memory"); \
	} while (0)

// The copy of a per-CPU object that belongs to a given processor.
#define cpu_ptr(ptr, cpu) ((__typeof__(ptr))((unsigned long)(ptr) + __per_cpu_offset[cpu]))
