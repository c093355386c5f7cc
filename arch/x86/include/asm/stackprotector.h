// The stack-protector canary. Compiler-inserted checks compare a word saved below each
// protected frame's return address with the running processor's canary, read at offset 40
// of its per-CPU area (%gs:40); a mismatch calls __stack_chk_fail, which panics.
#pragma once
#include <orvex/types.h>

constexpr unsigned long STACK_CANARY_OFFSET = 40;

__BEGIN_DECLS
// The running processor's canary: the current task's stack_canary (per-CPU, at offset 40).
extern unsigned long percpu_stack_canary;
// Start-up: a random canary for the boot task, in the task and in the per-CPU slot.
void boot_init_stack_canary(void);
__END_DECLS

// A canary value: random, with its lowest byte cleared so that a string overrun ends at
// the canary's first byte instead of copying past it.
static inline unsigned long stack_canary_value(u64 random)
{
	return random & ~0xffUL;
}
