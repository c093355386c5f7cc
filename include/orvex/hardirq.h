// Bracketing of hard interrupts: the preempt-count levels, context tracking and the softirqs
// run when the outermost interrupt ends.
#pragma once
#include <orvex/preempt.h>

__BEGIN_DECLS
void irq_enter(void);
void irq_enter_rcu(void);
void irq_exit(void);
void irq_exit_rcu(void);
__END_DECLS
