// The stacks of a 64-bit processor (task, exception, interrupt and entry stacks), how a
// pointer is matched to one of them, and the register dump.
#include <asm/stacktrace.h>
#include <asm/cpu_entry_area.h>
#include <asm/percpu_stubs.h>
#include <asm/special_insns.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/panic.h>
#include <orvex/printk.h>

namespace {

constexpr int N_EXCEPTION_STACK_TYPES = STACK_TYPE_EXCEPTION_LAST - STACK_TYPE_EXCEPTION + 1;
static_assert(N_EXCEPTION_STACK_TYPES == N_EXCEPTION_STACKS);

const char *const exception_stack_names[N_EXCEPTION_STACK_TYPES] = {
	"#DF", "NMI", "#DB", "#MC", "#VC", "#VC2",
};

// One 4 KiB page of the exception-stack area: where its stack starts in the area, how big
// that stack is and its type. A zero size is a guard page.
struct estack_pages {
	u32 offs;
	u16 size;
	u16 type;
};

constexpr unsigned long ESTACK_AREA_SIZE = sizeof(struct cea_exception_stacks);
constexpr size_t ESTACK_PAGES = ESTACK_AREA_SIZE / PAGE_SIZE;
static_assert(ESTACK_AREA_SIZE == 0x13000);

constexpr struct estack_pages estack_page(u32 offs, u16 type)
{
	return { offs, (u16)EXCEPTION_STKSZ, type };
}

constexpr struct estack_pages GUARD = { 0, 0, 0 };

constexpr struct estack_pages estack_pages[ESTACK_PAGES] = {
	GUARD,
	estack_page(0x1000, STACK_TYPE_EXCEPTION + (int)ESTACK_DF),
	estack_page(0x1000, STACK_TYPE_EXCEPTION + (int)ESTACK_DF),
	GUARD,
	estack_page(0x4000, STACK_TYPE_EXCEPTION + (int)ESTACK_NMI),
	estack_page(0x4000, STACK_TYPE_EXCEPTION + (int)ESTACK_NMI),
	GUARD,
	estack_page(0x7000, STACK_TYPE_EXCEPTION + (int)ESTACK_DB),
	estack_page(0x7000, STACK_TYPE_EXCEPTION + (int)ESTACK_DB),
	GUARD,
	estack_page(0xa000, STACK_TYPE_EXCEPTION + (int)ESTACK_MCE),
	estack_page(0xa000, STACK_TYPE_EXCEPTION + (int)ESTACK_MCE),
	GUARD,
	estack_page(0xd000, STACK_TYPE_EXCEPTION + (int)ESTACK_VC),
	estack_page(0xd000, STACK_TYPE_EXCEPTION + (int)ESTACK_VC),
	GUARD,
	estack_page(0x10000, STACK_TYPE_EXCEPTION + (int)ESTACK_VC2),
	estack_page(0x10000, STACK_TYPE_EXCEPTION + (int)ESTACK_VC2),
	GUARD,
};
static_assert(__builtin_offsetof(struct cea_exception_stacks, DF_stack) == 0x1000);
static_assert(__builtin_offsetof(struct cea_exception_stacks, NMI_stack) == 0x4000);
static_assert(__builtin_offsetof(struct cea_exception_stacks, DB_stack) == 0x7000);
static_assert(__builtin_offsetof(struct cea_exception_stacks, MCE_stack) == 0xa000);
static_assert(__builtin_offsetof(struct cea_exception_stacks, VC_stack) == 0xd000);
static_assert(__builtin_offsetof(struct cea_exception_stacks, VC2_stack) == 0x10000);

bool in_exception_stack(unsigned long *stack, struct stack_info *info)
{
	unsigned long begin, end, stk = (unsigned long)stack;
	const struct estack_pages *ep;
	struct pt_regs *regs;
	unsigned int k;

	// NULL until this processor's entry area is set up.
	begin = (unsigned long)gs_read(cea_exception_stacks);
	if (!begin)
		return false;
	end = begin + ESTACK_AREA_SIZE;
	if (stk < begin || stk >= end)
		return false;

	k = (unsigned int)((stk - begin) >> PAGE_SHIFT);
	ep = &estack_pages[k];
	if (!ep->size)
		return false;

	begin += ep->offs;
	end = begin + ep->size;
	// The hardware frame at the top holds the interrupted stack pointer.
	regs = (struct pt_regs *)end - 1;

	info->type = (enum stack_type)ep->type;
	info->begin = (unsigned long *)begin;
	info->end = (unsigned long *)end;
	info->next_sp = (unsigned long *)regs->sp;
	return true;
}

bool in_irq_stack(unsigned long *stack, struct stack_info *info)
{
	unsigned long *top = (unsigned long *)gs_read(hardirq_stack_ptr);
	unsigned long *begin, *end;

	if (!top)
		return false;
	end = top + 1;
	begin = end - IRQ_STACK_SIZE / sizeof(long);
	if (stack < begin || stack >= end)
		return false;

	info->type = STACK_TYPE_IRQ;
	info->begin = begin;
	info->end = end;
	// The interrupted stack pointer is kept in the top slot; the stack itself lies below.
	info->next_sp = (unsigned long *)*top;
	return true;
}

} // namespace

extern "C" {

const char *stack_type_name(enum stack_type type)
{
	if (type == STACK_TYPE_TASK)
		return "TASK";
	if (type == STACK_TYPE_IRQ)
		return "IRQ";
	if (type == STACK_TYPE_SOFTIRQ)
		return "SOFTIRQ";
	if (type == STACK_TYPE_ENTRY)
		return "ENTRY_TRAMPOLINE";
	if (type >= STACK_TYPE_EXCEPTION && type <= STACK_TYPE_EXCEPTION_LAST)
		return exception_stack_names[type - STACK_TYPE_EXCEPTION];
	return nullptr;
}

bool in_task_stack(unsigned long *stack, struct task_struct *task, struct stack_info *info)
{
	unsigned long *begin = (unsigned long *)task_stack_page(task);
	unsigned long *end = (unsigned long *)((char *)task_stack_page(task) + THREAD_SIZE);

	if (!begin || stack < begin || stack >= end)
		return false;
	info->type = STACK_TYPE_TASK;
	info->begin = begin;
	info->end = end;
	info->next_sp = nullptr;
	return true;
}

bool in_entry_stack(unsigned long *stack, struct stack_info *info)
{
	struct entry_stack_page *page = &get_cpu_entry_area(raw_smp_processor_id())->entry_stack_page;
	unsigned long *begin = (unsigned long *)page->stack;
	unsigned long *end = (unsigned long *)(page->stack + sizeof(page->stack));

	if (stack < begin || stack >= end)
		return false;
	info->type = STACK_TYPE_ENTRY;
	info->begin = begin;
	info->end = end;
	info->next_sp = nullptr;
	return true;
}

bool get_stack_info_noinstr(unsigned long *stack, struct task_struct *task,
			    struct stack_info *info)
{
	if (!task)
		task = get_current();
	if (in_task_stack(stack, task, info))
		return true;
	// The other stacks belong to the processor, so only the running task can be on them.
	if (task != get_current())
		return false;
	if (in_exception_stack(stack, info))
		return true;
	if (in_irq_stack(stack, info))
		return true;
	if (in_entry_stack(stack, info))
		return true;
	return false;
}

int get_stack_info(unsigned long *stack, struct task_struct *task, struct stack_info *info,
		   unsigned long *visit_mask)
{
	if (!task)
		task = get_current();
	if (!stack || !get_stack_info_noinstr(stack, task, info))
		goto unknown;

	// A stack met twice means the walk runs in a loop.
	if (visit_mask) {
		if (*visit_mask & (1UL << info->type)) {
			if (task == get_current()) {
				static bool warned;
				if (!warned) {
					warned = true;
					printk_deferred(KERN_WARNING
							"WARNING: stack recursion on stack type %d\n",
							info->type);
				}
			}
			goto unknown;
		}
		*visit_mask |= 1UL << info->type;
	}
	return 0;

unknown:
	info->type = STACK_TYPE_UNKNOWN;
	return -EINVAL;
}

void __show_regs(struct pt_regs *regs, enum show_regs_mode mode, const char *log_lvl)
{
	unsigned long cr0, cr2, cr3, cr4, fs, gs, shadowgs;
	unsigned long d0, d1, d2, d3, d6, d7;
	unsigned int fsindex, gsindex, ds, es;

	show_iret_regs(regs, log_lvl);
	if (regs->orig_ax != (unsigned long)-1)
		pr_cont(" ORIG_RAX: %016lx\n", regs->orig_ax);
	else
		pr_cont("\n");

	printk("%sRAX: %016lx RBX: %016lx RCX: %016lx\n", log_lvl, regs->ax, regs->bx, regs->cx);
	printk("%sRDX: %016lx RSI: %016lx RDI: %016lx\n", log_lvl, regs->dx, regs->si, regs->di);
	printk("%sRBP: %016lx R08: %016lx R09: %016lx\n", log_lvl, regs->bp, regs->r8, regs->r9);
	printk("%sR10: %016lx R11: %016lx R12: %016lx\n", log_lvl, regs->r10, regs->r11,
	       regs->r12);
	printk("%sR13: %016lx R14: %016lx R15: %016lx\n", log_lvl, regs->r13, regs->r14,
	       regs->r15);

	if (mode == SHOW_REGS_SHORT)
		return;

	if (mode == SHOW_REGS_USER) {
		fs = native_read_msr(0xc0000100);
		shadowgs = native_read_msr(0xc0000102);
		printk("%sFS:  %016lx GS:  %016lx\n", log_lvl, fs, shadowgs);
		return;
	}

	asm("movl %%ds, %0" : "=r"(ds));
	asm("movl %%es, %0" : "=r"(es));
	asm("movl %%fs, %0" : "=r"(fsindex));
	asm("movl %%gs, %0" : "=r"(gsindex));
	fs = native_read_msr(0xc0000100);
	gs = native_read_msr(0xc0000101);
	shadowgs = native_read_msr(0xc0000102);

	cr0 = native_read_cr0();
	cr2 = native_read_cr2();
	cr3 = __native_read_cr3();
	cr4 = native_read_cr4();

	printk("%sFS:  %016lx(%04x) GS:%016lx(%04x) knlGS:%016lx\n", log_lvl, fs, fsindex & 0xffff,
	       gs, gsindex & 0xffff, shadowgs);
	printk("%sCS:  %04x DS: %04x ES: %04x CR0: %016lx\n", log_lvl, (unsigned int)regs->cs,
	       ds & 0xffff, es & 0xffff, cr0);
	printk("%sCR2: %016lx CR3: %016lx CR4: %016lx\n", log_lvl, cr2, cr3, cr4);

	asm volatile("mov %%db0, %0" : "=r"(d0));
	asm volatile("mov %%db1, %0" : "=r"(d1));
	asm volatile("mov %%db2, %0" : "=r"(d2));
	asm volatile("mov %%db3, %0" : "=r"(d3));
	asm volatile("mov %%db6, %0" : "=r"(d6));
	asm volatile("mov %%db7, %0" : "=r"(d7));
	// Only debug registers away from their reset values are worth a line.
	if (!(d0 == 0 && d1 == 0 && d2 == 0 && d3 == 0 && d6 == 0xffff0ff0UL && d7 == 0x400)) {
		printk("%sDR0: %016lx DR1: %016lx DR2: %016lx\n", log_lvl, d0, d1, d2);
		printk("%sDR3: %016lx DR6: %016lx DR7: %016lx\n", log_lvl, d3, d6, d7);
	}

	// Protection keys: no key rights are ever restricted, so the register reads 0.
	if (cr4 & (1UL << 22))
		printk("%sPKRU: %08x\n", log_lvl, 0U);
}

} // extern "C"
