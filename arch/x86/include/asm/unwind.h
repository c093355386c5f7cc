// The frame-pointer unwinder: walks a chain of (saved frame pointer, return address) pairs
// outwards, across register frames of interrupts and exceptions and across stacks.
#pragma once
#include <orvex/types.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>

struct task_struct;

// One walk; lives on the caller's stack.
struct unwind_state {
	struct stack_info stack_info; // type STACK_TYPE_UNKNOWN once the walk is over
	unsigned long stack_mask;     // stack types visited
	struct task_struct *task;
	int graph_idx;
	bool error; // ended on an inconsistency rather than at a proper end
	bool got_irq;
	unsigned long *bp; // the current frame, NULL while on a register frame
	unsigned long *orig_sp;
	unsigned long ip; // return address of the current frame
	unsigned long *next_bp;
	struct pt_regs *regs; // the current register frame, or NULL
};

// A frame is the saved frame pointer and the return address.
constexpr size_t FRAME_HEADER_SIZE = 2 * sizeof(long);

__BEGIN_DECLS
void __unwind_start(struct unwind_state *state, struct task_struct *task, struct pt_regs *regs,
		    unsigned long *first_frame);
bool unwind_next_frame(struct unwind_state *state);
unsigned long unwind_get_return_address(struct unwind_state *state);
unsigned long *unwind_get_return_address_ptr(struct unwind_state *state);
void unwind_dump(struct unwind_state *state);
__END_DECLS

static inline bool unwind_done(const struct unwind_state *state)
{
	return state->stack_info.type == STACK_TYPE_UNKNOWN;
}

static inline bool unwind_error(const struct unwind_state *state)
{
	return state->error;
}

static __always_inline void unwind_start(struct unwind_state *state, struct task_struct *task,
					 struct pt_regs *regs, unsigned long *first_frame)
{
	if (!first_frame)
		first_frame = get_stack_pointer(task, regs);
	__unwind_start(state, task, regs, first_frame);
}

// The register frame the walk stands on, if any.
static inline struct pt_regs *unwind_get_entry_regs(struct unwind_state *state, bool *partial)
{
	if (unwind_done(state))
		return nullptr;
	if (partial)
		*partial = false;
	return state->regs;
}
