// The stacks of a processor and of a task, the oops report and the register dump.
#pragma once
#include <orvex/types.h>
#include <orvex/config.h>
#include <orvex/sched.h>
#include <asm/ptrace.h>

// Which stack a pointer lies on. The exception stacks follow in the order double fault,
// NMI, debug, machine check, VMM communication, second VMM communication.
enum stack_type {
	STACK_TYPE_UNKNOWN = 0,
	STACK_TYPE_TASK = 1,
	STACK_TYPE_IRQ = 2,
	STACK_TYPE_SOFTIRQ = 3,
	STACK_TYPE_ENTRY = 4,
	STACK_TYPE_EXCEPTION = 5,
	STACK_TYPE_EXCEPTION_LAST = STACK_TYPE_EXCEPTION + 5,
};

struct stack_info {
	enum stack_type type;
	unsigned long *begin, *end; // [begin, end)
	unsigned long *next_sp;	     // where the walk goes on when this stack is done, or NULL
};

// How much of a register frame __show_regs prints.
enum show_regs_mode {
	SHOW_REGS_SHORT = 0,
	SHOW_REGS_USER = 1,
	SHOW_REGS_ALL = 2,
};

// The interrupt stack: 16 KiB below the top slot that hardirq_stack_ptr points at.
constexpr unsigned long IRQ_STACK_SIZE = 16384;

static inline bool on_stack(const struct stack_info *info, const void *addr, size_t len)
{
	const void *begin = info->begin;
	const void *end = info->end;

	return info->type != STACK_TYPE_UNKNOWN && addr >= begin && addr < end &&
	       len <= (size_t)((const char *)end - (const char *)addr);
}

static inline void *task_stack_page(const struct task_struct *task)
{
	return task->stack;
}

// The user register frame at the top of a task's kernel stack.
static inline struct pt_regs *task_pt_regs(const struct task_struct *task)
{
	return (struct pt_regs *)((char *)task_stack_page(task) + THREAD_SIZE) - 1;
}

// What a switched-out task's saved stack pointer points at: the callee-saved registers and
// the return address of the switch.
struct inactive_task_frame {
	unsigned long r15, r14, r13, r12, bx;
	unsigned long bp;
	unsigned long ret_addr;
};
static_assert(__builtin_offsetof(struct inactive_task_frame, bp) == 40);

__BEGIN_DECLS

struct task_struct *get_current(void);

const char *stack_type_name(enum stack_type type);
bool in_task_stack(unsigned long *stack, struct task_struct *task, struct stack_info *info);
bool in_entry_stack(unsigned long *stack, struct stack_info *info);
int get_stack_info(unsigned long *stack, struct task_struct *task, struct stack_info *info,
		   unsigned long *visit_mask);
bool get_stack_info_noinstr(unsigned long *stack, struct task_struct *task,
			    struct stack_info *info);

void show_trace_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
			const char *log_lvl);

// The oops report.
unsigned long oops_begin(void);
void oops_end(unsigned long flags, struct pt_regs *regs, int signr);
int __die(const char *str, struct pt_regs *regs, long err);
void die(const char *str, struct pt_regs *regs, long err);
void die_addr(const char *str, struct pt_regs *regs, long err, long gp_addr);

void show_regs(struct pt_regs *regs);
void __show_regs(struct pt_regs *regs, enum show_regs_mode mode, const char *log_lvl);
void show_ip(struct pt_regs *regs, const char *log_lvl);
void show_iret_regs(struct pt_regs *regs, const char *log_lvl);
void show_opcodes(struct pt_regs *regs, const char *log_lvl);
void show_stack(struct task_struct *task, unsigned long *sp, const char *log_lvl);
void show_stack_regs(struct pt_regs *regs);

void dump_stack(void);
void dump_stack_lvl(const char *log_lvl);
void dump_stack_print_info(const char *log_lvl);
void show_regs_print_info(const char *log_lvl);
void dump_stack_set_arch_desc(const char *fmt, ...) __printf(1, 2);
extern char dump_stack_arch_desc_str[128];

// Temporary until the interrupt stacks are built: the per-CPU pointer to the top slot of
// this processor's interrupt stack, NULL while it has none.
extern void *hardirq_stack_ptr;

__END_DECLS

// Where a walk of a task's stack starts: the frame's stack pointer, the caller's own frame
// for the running task, or the saved stack pointer of a task that is switched out.
static __always_inline unsigned long *get_stack_pointer(struct task_struct *task,
							struct pt_regs *regs)
{
	if (regs)
		return (unsigned long *)regs->sp;
	if (task == get_current())
		return (unsigned long *)__builtin_frame_address(0);
	return (unsigned long *)task->thread.sp;
}

static __always_inline unsigned long *get_frame_pointer(struct task_struct *task,
							struct pt_regs *regs)
{
	if (regs)
		return (unsigned long *)regs->bp;
	if (task == get_current())
		return (unsigned long *)__builtin_frame_address(0);
	return &((struct inactive_task_frame *)task->thread.sp)->bp;
}
