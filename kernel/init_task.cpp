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
	.thread = { .sp = (unsigned long)__top_init_kernel_stack },
};
