// Stack traces: saving the return addresses of a task's stack into an array, printing them,
// and the architecture's walks they are built on.
#pragma once
#include <orvex/types.h>

struct task_struct;
struct pt_regs;

// Offered each return address in turn; false stops the walk.
typedef bool (*stack_trace_consume_fn)(void *cookie, unsigned long addr);

// The state of the saving walks.
struct stacktrace_cookie {
	unsigned long *store;
	unsigned int size;
	unsigned int skip; // entries still to drop
	unsigned int len;  // entries stored
};

__BEGIN_DECLS

void arch_stack_walk(stack_trace_consume_fn consume_entry, void *cookie, struct task_struct *task,
		     struct pt_regs *regs);
int arch_stack_walk_reliable(stack_trace_consume_fn consume_entry, void *cookie,
			     struct task_struct *task);
void arch_stack_walk_user(stack_trace_consume_fn consume_entry, void *cookie,
			  const struct pt_regs *regs);

bool stack_trace_consume_entry(void *cookie, unsigned long addr);
bool stack_trace_consume_entry_nosched(void *cookie, unsigned long addr);

unsigned int stack_trace_save(unsigned long *store, unsigned int size, unsigned int skipnr);
unsigned int stack_trace_save_regs(struct pt_regs *regs, unsigned long *store, unsigned int size,
				   unsigned int skipnr);
unsigned int stack_trace_save_tsk(struct task_struct *tsk, unsigned long *store,
				  unsigned int size, unsigned int skipnr);
int stack_trace_save_tsk_reliable(struct task_struct *tsk, unsigned long *store,
				  unsigned int size);
unsigned int stack_trace_save_user(unsigned long *store, unsigned int size);

void stack_trace_print(const unsigned long *entries, unsigned int nr_entries, int spaces);
int stack_trace_snprint(char *buf, size_t size, const unsigned long *entries,
			unsigned int nr_entries, int spaces);
unsigned int filter_irq_stacks(unsigned long *entries, unsigned int nr_entries);

__END_DECLS
