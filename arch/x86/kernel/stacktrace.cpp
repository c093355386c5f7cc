// The architecture's stack walks: every return address of a kernel stack through the
// unwinder, the reliable form that refuses doubtful traces, and the user stack's
// frame-pointer chain.
#include <orvex/stacktrace.h>
#include <orvex/errno.h>
#include <orvex/sched.h>
#include <asm/stacktrace.h>
#include <asm/unwind.h>

// Services of other subsystems used here. Temporary declaration until the user-access
// routines have it; the stub stands in until they are built.
__BEGIN_DECLS
unsigned long copy_from_user_nmi(void *to, const void *from, unsigned long n);
__END_DECLS

namespace {

// The highest user address plus one.
constexpr unsigned long USER_ADDR_END = 0x00007ffffffff000UL;

struct stack_frame_user {
	unsigned long next_fp;
	unsigned long ret_addr;
};

bool copy_stack_frame(unsigned long fp, struct stack_frame_user *frame)
{
	if (fp > USER_ADDR_END - sizeof(*frame))
		return false;
	return copy_from_user_nmi(frame, (const void *)fp, sizeof(*frame)) == 0;
}

} // namespace

extern "C" {

noinline void arch_stack_walk(stack_trace_consume_fn consume_entry,
					       void *cookie, struct task_struct *task,
					       struct pt_regs *regs)
{
	struct unwind_state state;
	unsigned long addr;

	if (regs && !consume_entry(cookie, regs->ip))
		return;

	for (unwind_start(&state, task, regs, nullptr); !unwind_done(&state);
	     unwind_next_frame(&state)) {
		addr = unwind_get_return_address(&state);
		if (!addr || !consume_entry(cookie, addr))
			break;
	}
}

// For the running task or one that is not running: a trace with an inconsistency or a
// kernel register frame in it is refused (-EINVAL).
noinline int arch_stack_walk_reliable(stack_trace_consume_fn consume_entry,
						       void *cookie, struct task_struct *task)
{
	struct unwind_state state;
	struct pt_regs *regs;
	unsigned long addr;

	for (unwind_start(&state, task, nullptr, nullptr); !unwind_done(&state) &&
							   !unwind_error(&state);
	     unwind_next_frame(&state)) {
		regs = unwind_get_entry_regs(&state, nullptr);
		if (regs) {
			// The user frame at the top ends a good trace.
			if (user_mode(regs))
				return 0;
			// A kernel register frame: what it interrupted cannot be trusted.
			return -EINVAL;
		}

		addr = unwind_get_return_address(&state);
		if (!addr)
			return -EINVAL;
		if (!consume_entry(cookie, addr))
			return -EINVAL;
	}

	if (unwind_error(&state))
		return -EINVAL;
	return 0;
}

void arch_stack_walk_user(stack_trace_consume_fn consume_entry, void *cookie,
			  const struct pt_regs *regs)
{
	unsigned long fp = regs->bp;

	if (!consume_entry(cookie, regs->ip))
		return;

	for (;;) {
		struct stack_frame_user frame = { 0, 0 };

		if (!copy_stack_frame(fp, &frame))
			break;
		if (fp < regs->sp)
			break;
		if (!frame.ret_addr)
			break;
		if (!consume_entry(cookie, frame.ret_addr))
			break;
		fp = frame.next_fp;
	}
}

} // extern "C"
