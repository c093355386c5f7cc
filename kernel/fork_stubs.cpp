// Stubs standing in until tasks, kernel threads, pids, credentials, signals and namespaces are
// built.
//
// Tasks cannot be created yet, so a new thread cannot run beside the boot code.
// user_mode_thread therefore records its function and argument and returns the next pid; the
// recorded function runs on the boot stack, in place, when the boot processor schedules for
// the first time (schedule_preempt_disabled hands over to it). That keeps start-up's
// order visible: process 1 starts only after rest_init has created kthreadd and completed
// kthreadd_done. kernel_thread only hands out the pid: kthreadd never runs.
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/mm_struct.h>
#include <orvex/slab.h>
#include <asm/mmu_context.h>
#include <asm/pgalloc.h>
#include <orvex/sched.h>
#include <orvex/types.h>

// A namespace record so that the initial pid namespace has an address.
struct pid_namespace {
	int level;
};

namespace {

struct deferred_thread {
	int (*fn)(void *);
	void *arg;
};

deferred_thread pending_thread;
pid_t next_pid = 1;

} // namespace

// Runs the thread recorded by user_mode_thread, once; called by the first schedule.
void run_deferred_boot_thread()
{
	deferred_thread t = pending_thread;

	pending_thread = {};
	if (t.fn)
		t.fn(t.arg);
}

extern "C" {

struct pid_namespace init_pid_ns;
struct task_struct *kthreadd_task;

// The page-fault oops report looks for this word to tell a stack overrun.
void set_task_stack_end_magic(struct task_struct *tsk) { *end_of_stack(tsk) = STACK_END_MAGIC; }

// A new address space is no more than a fresh top-level table (with the kernel half) and
// its context, until the virtual-memory code builds the rest.
struct mm_struct *mm_alloc(void)
{
	struct mm_struct *mm = (struct mm_struct *)kzalloc(sizeof(*mm), GFP_KERNEL);
	if (!mm)
		return nullptr;
	atomic_set(&mm->mm_users, 1);
	atomic_set(&mm->mm_count, 1);
	spin_lock_init(&mm->page_table_lock);
	if (!pgd_alloc(mm)) {
		kfree(mm);
		return nullptr;
	}
	init_new_context(nullptr, mm);
	return mm;
}

pid_t user_mode_thread(int (*fn)(void *), void *arg, unsigned long)
{
	// Only one thread can wait for the first schedule.
	if (pending_thread.fn)
		return -EAGAIN;
	pending_thread = { fn, arg };
	return next_pid++;
}

pid_t kernel_thread(int (*)(void *), void *, const char *, unsigned long)
{
	return next_pid++;
}

int kthreadd(void *) { return 0; }

// No task records exist besides the boot task.
struct task_struct *find_task_by_pid_ns(pid_t, struct pid_namespace *) { return nullptr; }
pid_t __task_pid_nr_ns(struct task_struct *, int, struct pid_namespace *) { return 0; }

void pid_idr_init(void) {}
void thread_stack_cache_init(void) {}
void cred_init(void) {}
void fork_init(void) {}
void proc_caches_init(void) {}
void uts_ns_init(void) {}
void signals_init(void) {}
void taskstats_init_early(void) {}
void delayacct_init(void) {}

} // extern "C"
