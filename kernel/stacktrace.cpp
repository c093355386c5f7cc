// Stack traces built on the architecture's walks: saving return addresses into the caller's
// array (no allocation anywhere), printing them, and cutting them at the interrupt entry.
#include <orvex/stacktrace.h>
#include <orvex/bug.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sprintf.h>
#include <asm/stacktrace.h>

// Services of other subsystems used here. Temporary declarations until their headers have
// them; the stubs stand in until the subsystems are built.
__BEGIN_DECLS
int in_sched_functions(unsigned long addr);
void put_task_stack(struct task_struct *tsk);
__END_DECLS

extern "C" char __irqentry_text_start[], __irqentry_text_end[], __softirqentry_text_start[],
	__softirqentry_text_end[];


namespace {

// A reference on the task's stack for the length of a walk, dropped by put_task_stack; a
// task whose stack is already released has no trace.
bool try_get_task_stack(struct task_struct *tsk)
{
	return refcount_inc_not_zero(&tsk->stack_refcount);
}

bool in_irqentry_text(unsigned long ptr)
{
	return (ptr >= (unsigned long)__irqentry_text_start &&
		ptr < (unsigned long)__irqentry_text_end) ||
	       (ptr >= (unsigned long)__softirqentry_text_start &&
		ptr < (unsigned long)__softirqentry_text_end);
}

} // namespace

extern "C" {

bool stack_trace_consume_entry(void *cookie, unsigned long addr)
{
	struct stacktrace_cookie *c = (struct stacktrace_cookie *)cookie;

	if (c->len >= c->size)
		return false;
	if (c->skip > 0) {
		c->skip--;
		return true;
	}
	c->store[c->len++] = addr;
	return c->len < c->size;
}

// Where a task sleeps is told by the first frame outside the scheduler and the locks.
bool stack_trace_consume_entry_nosched(void *cookie, unsigned long addr)
{
	if (in_sched_functions(addr))
		return true;
	return stack_trace_consume_entry(cookie, addr);
}

// noinline: the entry for this function's own frame is the one skipped.
noinline unsigned int stack_trace_save(unsigned long *store, unsigned int size,
							unsigned int skipnr)
{
	struct stacktrace_cookie c = { store, size, skipnr + 1, 0 };

	arch_stack_walk(stack_trace_consume_entry, &c, get_current(), nullptr);
	return c.len;
}

unsigned int stack_trace_save_regs(struct pt_regs *regs, unsigned long *store, unsigned int size,
				   unsigned int skipnr)
{
	struct stacktrace_cookie c = { store, size, skipnr, 0 };

	arch_stack_walk(stack_trace_consume_entry, &c, get_current(), regs);
	return c.len;
}

noinline unsigned int stack_trace_save_tsk(struct task_struct *tsk,
							    unsigned long *store,
							    unsigned int size,
							    unsigned int skipnr)
{
	// A trace of the caller's own task leaves out this function's frame.
	struct stacktrace_cookie c = { store, size, skipnr + (tsk == get_current()), 0 };

	if (!try_get_task_stack(tsk))
		return 0;
	arch_stack_walk(stack_trace_consume_entry_nosched, &c, tsk, nullptr);
	put_task_stack(tsk);
	return c.len;
}

int stack_trace_save_tsk_reliable(struct task_struct *tsk, unsigned long *store,
				  unsigned int size)
{
	struct stacktrace_cookie c = { store, size, 0, 0 };
	int ret;

	// A task without a stack is reliably empty.
	if (!try_get_task_stack(tsk))
		return 0;
	ret = arch_stack_walk_reliable(stack_trace_consume_entry, &c, tsk);
	put_task_stack(tsk);
	return ret ? ret : (int)c.len;
}

unsigned int stack_trace_save_user(unsigned long *store, unsigned int size)
{
	struct stacktrace_cookie c = { store, size, 0, 0 };
	struct task_struct *task = get_current();

	if (task->flags & PF_KTHREAD)
		return 0;
	arch_stack_walk_user(stack_trace_consume_entry, &c, task_pt_regs(task));
	return c.len;
}

void stack_trace_print(const unsigned long *entries, unsigned int nr_entries, int spaces)
{
	if (WARN_ON(!entries))
		return;
	for (unsigned int i = 0; i < nr_entries; i++)
		printk("%*c%pS\n", 1 + spaces, ' ', (void *)entries[i]);
}

int stack_trace_snprint(char *buf, size_t size, const unsigned long *entries,
			unsigned int nr_entries, int spaces)
{
	int total = 0;

	if (WARN_ON(!entries))
		return 0;
	for (unsigned int i = 0; i < nr_entries && size; i++) {
		int generated = snprintf(buf, size, "%*c%pS\n", 1 + spaces, ' ', (void *)entries[i]);

		total += generated;
		if ((size_t)generated >= size) {
			// Cut: nothing more fits.
			buf += size;
			size = 0;
		} else {
			buf += generated;
			size -= (size_t)generated;
		}
	}
	return total;
}

// Keeps the entries up to and including the first one in the interrupt entry code.
unsigned int filter_irq_stacks(unsigned long *entries, unsigned int nr_entries)
{
	for (unsigned int i = 0; i < nr_entries; i++)
		if (in_irqentry_text(entries[i]))
			return i + 1;
	return nr_entries;
}

} // extern "C"
