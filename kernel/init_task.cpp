// The first task: the boot processor runs on its stack from the 64-bit entry on, and it
// becomes the boot processor's idle task.
#include <orvex/sched.h>
#include <orvex/init.h>

// 16 KiB stack of the first task, aligned to its size.
__attribute__((section(".data..init_thread_stack"), aligned(THREAD_SIZE))) char init_stack[THREAD_SIZE];

struct task_struct init_task = {
	.flags = PF_KTHREAD,
	.stack = init_stack,
	.comm = "swapper/0",
	.prio = DEFAULT_PRIO,
	.static_prio = DEFAULT_PRIO,
	.normal_prio = DEFAULT_PRIO,
	.policy = SCHED_NORMAL,
	.rt = { .run_list = LIST_HEAD_INIT(init_task.rt.run_list), .time_slice = 25 },
	.pushable_tasks = PLIST_NODE_INIT(init_task.pushable_tasks, MAX_PRIO),
	.timer_slack_ns = 50000,
	.default_timer_slack_ns = 50000,
	.nr_cpus_allowed = 1,
	.cpus_ptr = &init_task.cpus_mask,
	.cpus_mask = { { 1 } },
	.thread = { .sp = (unsigned long)__top_init_kernel_stack },
};
