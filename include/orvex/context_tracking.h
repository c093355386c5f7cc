// Context tracking: per processor, whether RCU watches it (it may hold RCU readers) and how
// deeply interrupts and NMIs are nested. Tree RCU reads the state word from other processors.
#pragma once
#include <orvex/types.h>

enum ctx_state {
	CT_STATE_DISABLED = -1,
	CT_STATE_KERNEL = 0,
	CT_STATE_IDLE = 1,
	CT_STATE_USER = 2,
	CT_STATE_GUEST = 3,
	CT_STATE_MAX = 4,
};

// Bits 0-1 of the state word: the ctx_state; from bit 2 up: the RCU-watching counter.
constexpr int CT_STATE_MASK = 0x3;
constexpr int CT_RCU_WATCHING = 0x4;
// nmi_nesting while the processor runs non-idle code outside any interrupt taken from idle.
constexpr long CT_NESTING_IRQ_NONIDLE = 0x4000000000000000L;

struct context_tracking {
	int state; // atomic: changed only by one full-barrier add
	long nesting;
	long nmi_nesting;
};

__BEGIN_DECLS
extern struct context_tracking context_tracking; // per CPU

void ct_idle_enter(void);
void ct_idle_exit(void);
void ct_irq_enter(void);
void ct_irq_exit(void);
void ct_irq_enter_irqson(void);
void ct_irq_exit_irqson(void);
void ct_nmi_enter(void);
void ct_nmi_exit(void);
__END_DECLS
