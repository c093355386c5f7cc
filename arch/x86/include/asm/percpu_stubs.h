// Old names of the per-CPU accessors, kept for the files that still use them; new code
// includes orvex/percpu.h and uses DEFINE_PER_CPU, this_cpu_read/this_cpu_write and
// per_cpu_ptr directly. This header goes away once its users have moved.
#pragma once
#include <orvex/percpu.h>

#define DEFINE_PER_CPU_GS(type, name) DEFINE_PER_CPU(type, name)
#define DEFINE_PER_CPU_GS_PAGE_ALIGNED(type, name) DEFINE_PER_CPU_PAGE_ALIGNED(type, name)
#define gs_read(var) this_cpu_read(var)
#define gs_write(var, val) this_cpu_write(var, val)
#define cpu_ptr(ptr, cpu) per_cpu_ptr(ptr, cpu)
