// NMI handlers, registered by type: processor-local sources first, then the platform's
// hardware-error reasons, then the last-chance handlers for NMIs nobody claimed.
#pragma once
#include <orvex/types.h>

struct pt_regs;

enum {
	NMI_LOCAL = 0,
	NMI_UNKNOWN = 1,
	NMI_SERR = 2,
	NMI_IO_CHECK = 3,
	NMI_MAX = 4,
};

// nmiaction.flags: add at the head of the list instead of the tail.
#define NMI_FLAG_FIRST 1

// Handler results: the number of events handled.
#define NMI_DONE 0
#define NMI_HANDLED 1

typedef int (*nmi_handler_t)(unsigned int type, struct pt_regs *regs);

// A list node; empty (pointing at itself) while the action is not registered. Temporary
// until the kernel's list helpers exist.
struct nmi_list_node {
	struct nmi_list_node *next, *prev;
};

struct nmiaction {
	struct nmi_list_node list;
	nmi_handler_t handler;
	u64 max_duration; // longest run seen, nanoseconds
	unsigned long flags;
	const char *name;
};

// A statically defined, unregistered action.
#define NMI_ACTION_INIT(var, fn, fg, n) { { &(var).list, &(var).list }, (fn), 0, (fg), (n) }

struct nmi_stats {
	unsigned int normal;
	unsigned int unknown;
	unsigned int external;
	unsigned int swallow;
};

enum nmi_states {
	NMI_NOT_RUNNING = 0,
	NMI_EXECUTING = 1,
	NMI_LATCHED = 2,
};

// The reason port of PC platforms (system control port B).
#define NMI_REASON_PORT 0x61
#define NMI_REASON_SERR 0x80
#define NMI_REASON_IOCHK 0x40
#define NMI_REASON_MASK (NMI_REASON_SERR | NMI_REASON_IOCHK)
#define NMI_REASON_CLEAR_SERR 0x04
#define NMI_REASON_CLEAR_IOCHK 0x08

__BEGIN_DECLS
extern int unknown_nmi_panic;
extern int panic_on_unrecovered_nmi;
extern int panic_on_io_nmi;
extern u64 nmi_longest_ns;
extern struct nmi_stats nmi_stats;

int __register_nmi_handler(unsigned int type, struct nmiaction *action);
void unregister_nmi_handler(unsigned int type, const char *name);
void set_emergency_nmi_handler(unsigned int type, nmi_handler_t handler);
int nmi_handle(unsigned int type, struct pt_regs *regs);
void default_do_nmi(struct pt_regs *regs);
void stop_nmi(void);
void restart_nmi(void);
void local_touch_nmi(void);
__END_DECLS

// Registers fn with a static action of its own.
#define register_nmi_handler(t, fn, fg, n)                                                \
	({                                                                                \
		static struct nmiaction fn##_na = NMI_ACTION_INIT(fn##_na, fn, fg, n);    \
		__register_nmi_handler((t), &fn##_na);                                    \
	})
