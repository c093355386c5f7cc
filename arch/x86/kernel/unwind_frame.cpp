// The frame-pointer unwinder.
//
// Every function that sets up a frame pushes its caller's frame pointer and points its own
// frame pointer at that slot, so frames form a chain of (saved frame pointer, return
// address) pairs. The entry code that saves a register frame on an interrupt or exception
// pushes a frame pointer with bit 0 set that points at the saved frame: that is how a walk
// steps across interrupts and exceptions, and from one stack to the one it interrupted.
#include <asm/unwind.h>
#include <asm/stacktrace.h>
#include <orvex/extable.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/string.h>

extern "C" char __entry_text_start[], __entry_text_end[];

namespace {

// A frame pointer with bit 0 set (other than 1 itself) encodes the address of a register
// frame.
struct pt_regs *decode_frame_pointer(unsigned long *bp)
{
	unsigned long regs = (unsigned long)bp;

	if (!(regs & 0x1) || regs == 0x1)
		return nullptr;
	return (struct pt_regs *)(regs & ~0x1UL);
}

// The kernel frame just below the task's top register frame.
unsigned long *last_frame(struct unwind_state *state)
{
	return (unsigned long *)task_pt_regs(state->task) - 2;
}

// One word lower: the entry-called function realigned the stack and pushed a second copy
// of the return address before its frame.
unsigned long *last_aligned_frame(struct unwind_state *state)
{
	return last_frame(state) - 1;
}

bool is_last_task_frame(struct unwind_state *state)
{
	unsigned long *last_bp = last_frame(state);
	unsigned long *aligned_bp = last_aligned_frame(state);
	unsigned long *trampoline_bp = last_bp - 3;

	if (state->bp == last_bp)
		return true;
	if (state->bp == aligned_bp && *(aligned_bp + 1) == *(last_bp + 1))
		return true;
	// A tracing trampoline frame: frame pointer and parent return address saved twice
	// around the function's return address.
	if (state->bp == trampoline_bp && state->bp[0] == state->bp[2] &&
	    state->bp[1] == state->bp[4])
		return true;
	return false;
}

bool in_entry_code(unsigned long ip)
{
	return ip >= (unsigned long)__entry_text_start && ip < (unsigned long)__entry_text_end;
}

// Moves the walk onto the frame that next_bp designates, switching stacks as needed.
bool update_stack_state(struct unwind_state *state, unsigned long *next_bp)
{
	struct stack_info *info = &state->stack_info;
	enum stack_type prev_type = info->type;
	unsigned long *frame, *prev_frame_end;
	struct pt_regs *regs;
	size_t len;

	if (state->regs)
		prev_frame_end = (unsigned long *)(state->regs + 1);
	else
		prev_frame_end = (unsigned long *)((char *)state->bp + FRAME_HEADER_SIZE);

	regs = decode_frame_pointer(next_bp);
	if (regs) {
		frame = (unsigned long *)regs;
		len = sizeof(*regs);
		state->got_irq = true;
	} else {
		frame = next_bp;
		len = FRAME_HEADER_SIZE;
	}

	// Not on this stack: go on to the stack this one interrupted, perhaps through an
	// empty one.
	while (!on_stack(info, frame, len))
		if (get_stack_info(info->next_sp, state->task, info, &state->stack_mask))
			return false;

	// The walk only goes up, and frames never overlap.
	if (state->orig_sp && state->stack_info.type == prev_type && frame < prev_frame_end)
		return false;

	if (regs) {
		state->regs = regs;
		state->bp = nullptr;
	} else {
		state->bp = next_bp;
		state->regs = nullptr;
	}

	if (state->regs && user_mode(state->regs))
		state->ip = 0;
	else
		state->ip = READ_ONCE(*unwind_get_return_address_ptr(state));

	if (!state->orig_sp)
		state->orig_sp = frame;
	return true;
}

} // namespace

extern "C" {

unsigned long unwind_get_return_address(struct unwind_state *state)
{
	if (unwind_done(state))
		return 0;
	return __kernel_text_address(state->ip) ? state->ip : 0;
}

unsigned long *unwind_get_return_address_ptr(struct unwind_state *state)
{
	if (unwind_done(state))
		return nullptr;
	if (state->regs)
		return &state->regs->ip;
	if (state->bp)
		return state->bp + 1;
	return nullptr;
}

// A raw dump of the stacks the walk went through, once per boot, for a broken walk.
void unwind_dump(struct unwind_state *state)
{
	static bool dumped_before;
	bool prev_zero, zero = false;
	struct stack_info stack_info = {};
	unsigned long visit_mask = 0;
	unsigned long *sp;

	if (dumped_before)
		return;
	dumped_before = true;

	printk_deferred("unwind stack type:%d next_sp:%p mask:0x%lx graph_idx:%d\n",
			state->stack_info.type, state->stack_info.next_sp, state->stack_mask,
			state->graph_idx);

	for (sp = PTR_ALIGN(state->orig_sp, sizeof(long)); sp;
	     sp = PTR_ALIGN(stack_info.next_sp, sizeof(long))) {
		if (get_stack_info(sp, state->task, &stack_info, &visit_mask))
			break;
		for (; sp < stack_info.end; sp++) {
			unsigned long word = READ_ONCE(*sp);

			prev_zero = zero;
			zero = word == 0;
			if (zero) {
				if (!prev_zero)
					printk_deferred("%p: %0*x ...\n", sp, BITS_PER_LONG / 4, 0);
				continue;
			}
			printk_deferred("%p: %0*lx (%pB)\n", sp, BITS_PER_LONG / 4, word, (void *)word);
		}
	}
}

bool unwind_next_frame(struct unwind_state *state)
{
	struct pt_regs *regs;
	unsigned long *next_bp;

	if (unwind_done(state))
		return false;

	// A user-mode register frame ends every walk.
	if (state->regs && user_mode(state->regs))
		goto the_end;

	if (is_last_task_frame(state)) {
		regs = task_pt_regs(state->task);
		// Kernel threads keep an unused frame there; only a user frame is shown.
		if (!user_mode(regs))
			goto the_end;
		// The system-call entry does not encode its frame pointer: step onto the user
		// frame by hand.
		state->regs = regs;
		state->bp = nullptr;
		state->ip = 0;
		return true;
	}

	if (state->next_bp) {
		next_bp = state->next_bp;
		state->next_bp = nullptr;
	} else if (state->regs) {
		next_bp = (unsigned long *)state->regs->bp;
	} else {
		next_bp = (unsigned long *)READ_ONCE(*state->bp);
	}

	if (update_stack_state(state, next_bp))
		return true;

	state->error = true;

	// Another task may be running elsewhere and changing its stack: that is no error
	// worth a word.
	if (state->task != get_current())
		goto the_end;

	// An interrupt in the entry code, or in a handler before its first frame was built,
	// leaves no frame chain behind it.
	if (state->got_irq && in_entry_code(state->ip))
		goto the_end;
	if (state->regs && state->regs->sp >= (unsigned long)last_aligned_frame(state) &&
	    state->regs->sp < (unsigned long)task_pt_regs(state->task))
		goto the_end;

	if (state->regs) {
		static bool warned_regs;
		if (!warned_regs) {
			warned_regs = true;
			printk_deferred(KERN_WARNING
					"WARNING: kernel stack regs at %p in %s:%d has bad 'bp' value %p\n",
					state->regs, state->task->comm, state->task->pid, next_bp);
			unwind_dump(state);
		}
	} else {
		static bool warned_frame;
		if (!warned_frame) {
			warned_frame = true;
			printk_deferred(KERN_WARNING
					"WARNING: kernel stack frame pointer at %p in %s:%d has bad value %p\n",
					state->bp, state->task->comm, state->task->pid, next_bp);
			unwind_dump(state);
		}
	}

the_end:
	state->stack_info.type = STACK_TYPE_UNKNOWN;
	return false;
}

void __unwind_start(struct unwind_state *state, struct task_struct *task, struct pt_regs *regs,
		    unsigned long *first_frame)
{
	unsigned long *bp;

	memset(state, 0, sizeof(*state));
	state->task = task;
	state->got_irq = regs != nullptr;

	// A walk from a user-mode frame has nothing to walk.
	if (regs && user_mode(regs)) {
		state->stack_info.type = STACK_TYPE_UNKNOWN;
		return;
	}

	bp = get_frame_pointer(task, regs);

	// A call through a NULL function pointer: the return address is the word at the
	// frame's stack pointer, and the frame pointer is still the caller's.
	if (regs && regs->ip == 0 && (unsigned long *)regs->sp >= first_frame) {
		state->next_bp = bp;
		bp = (unsigned long *)regs->sp - 1;
	}

	get_stack_info(bp, state->task, &state->stack_info, &state->stack_mask);
	update_stack_state(state, bp);

	// Skip the frames below the first one asked for.
	while (!unwind_done(state) &&
	       (!on_stack(&state->stack_info, first_frame, sizeof(long)) ||
		(!state->next_bp && state->bp < first_frame)))
		unwind_next_frame(state);
}

} // extern "C"
