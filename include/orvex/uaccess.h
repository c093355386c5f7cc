// Sections in which page faults must not be handled: a fault there goes straight to the
// exception-table fix-up, whatever the address.
#pragma once
#include <orvex/sched.h>
#include <asm/stacktrace.h>

static inline void pagefault_disable(void)
{
	get_current()->pagefault_disabled++;
	asm volatile("" ::: "memory");
}

static inline void pagefault_enable(void)
{
	asm volatile("" ::: "memory");
	get_current()->pagefault_disabled--;
}

static inline bool pagefault_disabled(void) { return get_current()->pagefault_disabled != 0; }
