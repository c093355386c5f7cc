// System core operations: low-level parts that are not devices (interrupt controllers, clock
// sources) and are shut down last, with interrupts off.
#pragma once
#include <orvex/compiler.h>
#include <orvex/list.h>

struct syscore_ops {
	struct list_head node;
	int (*suspend)(void);
	void (*resume)(void);
	void (*shutdown)(void);
};

__BEGIN_DECLS
void register_syscore_ops(struct syscore_ops *ops);
void unregister_syscore_ops(struct syscore_ops *ops);
// Calls each shutdown, the last registered first.
void syscore_shutdown(void);
__END_DECLS
