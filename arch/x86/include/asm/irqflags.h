// Local interrupt state of the calling processor: the IF bit of RFLAGS.
#pragma once
#include <orvex/types.h>

constexpr unsigned long X86_EFLAGS_IF = 1UL << 9;

static __always_inline unsigned long native_save_fl(void)
{
	unsigned long flags;

	// "=rm": a register or a stack slot, whichever the compiler prefers for the pop.
	__asm__ __volatile__("pushf ; pop %0" : "=rm"(flags) : : "memory");
	return flags;
}

static __always_inline void native_irq_disable(void)
{
	__asm__ __volatile__("cli" : : : "memory");
}

static __always_inline void native_irq_enable(void)
{
	__asm__ __volatile__("sti" : : : "memory");
}

static __always_inline unsigned long arch_local_save_flags(void)
{
	return native_save_fl();
}

static __always_inline bool arch_irqs_disabled_flags(unsigned long flags)
{
	return !(flags & X86_EFLAGS_IF);
}

static __always_inline bool arch_irqs_disabled(void)
{
	return arch_irqs_disabled_flags(arch_local_save_flags());
}

static __always_inline unsigned long arch_local_irq_save(void)
{
	unsigned long flags = arch_local_save_flags();

	native_irq_disable();
	return flags;
}

// Re-enables interrupts only when they were enabled in the saved flags.
static __always_inline void arch_local_irq_restore(unsigned long flags)
{
	if (!arch_irqs_disabled_flags(flags))
		native_irq_enable();
}

static __always_inline void raw_local_irq_disable(void) { native_irq_disable(); }
static __always_inline void raw_local_irq_enable(void) { native_irq_enable(); }
static __always_inline bool raw_irqs_disabled(void) { return arch_irqs_disabled(); }
static __always_inline bool raw_irqs_disabled_flags(unsigned long flags)
{
	return arch_irqs_disabled_flags(flags);
}
#define raw_local_save_flags(flags) ((flags) = arch_local_save_flags())
#define raw_local_irq_save(flags) ((flags) = arch_local_irq_save())
#define raw_local_irq_restore(flags) arch_local_irq_restore(flags)

static __always_inline void local_irq_disable(void) { raw_local_irq_disable(); }
static __always_inline void local_irq_enable(void) { raw_local_irq_enable(); }
static __always_inline bool irqs_disabled(void) { return raw_irqs_disabled(); }
static __always_inline bool irqs_disabled_flags(unsigned long flags)
{
	return raw_irqs_disabled_flags(flags);
}
#define local_save_flags(flags) raw_local_save_flags(flags)
#define local_irq_save(flags) raw_local_irq_save(flags)
#define local_irq_restore(flags) raw_local_irq_restore(flags)
