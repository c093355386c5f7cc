// Making and releasing tasks: the three lifetime counts of a task record, its cached kernel
// stack, process creation and the system-wide task list and counters.
#pragma once
#include <orvex/types.h>
#include <orvex/refcount.h>
#include <orvex/rwlock.h>
#include <orvex/spinlock.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/uaccess.h>

struct kernel_clone_args;
struct clone_args;
struct pid;
struct mm_struct;

// Exit states (task_struct.exit_state).
constexpr int EXIT_DEAD = 0x0010;
constexpr int EXIT_ZOMBIE = 0x0020;

__BEGIN_DECLS
extern rwlock_t tasklist_lock;
extern int nr_threads;
extern int max_threads;
extern unsigned long total_forks;
extern struct task_struct *kthreadd_task;

void __put_task_struct(struct task_struct *tsk);
void __put_task_struct_rcu_cb(struct rcu_head *rhp);
void put_task_struct_rcu_user(struct task_struct *task);
void delayed_put_task_struct(struct rcu_head *rhp);
void free_task(struct task_struct *tsk);
struct task_struct *dup_task_struct(struct task_struct *orig, int node);
int alloc_thread_stack_node(struct task_struct *tsk, int node);
void put_task_stack(struct task_struct *tsk);
void exit_task_stack_account(struct task_struct *tsk);
void account_kernel_stack(struct task_struct *tsk, int account);
int free_vm_stack_cache(unsigned int cpu);
// Stacks waiting in this processor's two cache slots.
int nr_cached_stacks(unsigned int cpu);
void set_task_stack_end_magic(struct task_struct *tsk);
void fork_init(void);
void proc_caches_init(void);
void thread_stack_cache_init(void);
// Reads or writes "threads-max": 0, or -EINVAL for a value outside 1 to 0x3fffffff.
int sysctl_max_threads(int *value, bool write);

struct task_struct *copy_process(struct pid *pid, int trace, int node,
				 struct kernel_clone_args *args);
pid_t kernel_clone(struct kernel_clone_args *args);
// The clone3 record at uargs (usize bytes) into kargs, its pid numbers into kset_tid (room
// for 32); 0 or a negative errno.
int copy_clone_args_from_user(struct kernel_clone_args *kargs, pid_t *kset_tid,
			      user_ptr<const struct clone_args> uargs, size_t usize);
// The clone3 flag and stack checks; turns the stack base into the initial stack pointer.
bool clone3_args_valid(struct kernel_clone_args *kargs);
pid_t kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags);
pid_t user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags);
struct task_struct *create_io_thread(int (*fn)(void *), void *arg, int node);
struct task_struct *fork_idle(int cpu);
void wake_up_new_task(struct task_struct *p);
// Test images only: a construction step of copy_process to fail with this error (0: none).
int copy_process_fail_injected(int step) __weak;
__END_DECLS

static inline struct task_struct *get_task_struct(struct task_struct *t)
{
	refcount_inc(&t->usage);
	return t;
}

static inline void put_task_struct(struct task_struct *t)
{
	if (refcount_dec_and_test(&t->usage))
		__put_task_struct(t);
}

static inline bool thread_group_leader(const struct task_struct *p)
{
	return p->exit_signal >= 0;
}

// The group has no thread besides p.
static inline bool thread_group_empty(const struct task_struct *p)
{
	return list_is_singular(&p->signal->thread_head);
}

static inline void task_lock(struct task_struct *p) __no_lock_analysis { spin_lock(&p->alloc_lock); }
static inline void task_unlock(struct task_struct *p) __no_lock_analysis { spin_unlock(&p->alloc_lock); }

// Steps of copy_process a test can fail, in the order they run; each fails at the clean-up
// label of that step.
enum copy_process_step {
	FORK_STEP_DUP_TASK = 1,	    // fork_out
	FORK_STEP_CREDS,	    // bad_fork_free
	FORK_STEP_COUNT,	    // bad_fork_cleanup_count
	FORK_STEP_KTHREAD,	    // bad_fork_cleanup_delayacct
	FORK_STEP_SCHED,	    // bad_fork_cleanup_policy
	FORK_STEP_PERF,		    // bad_fork_sched_cancel_fork
	FORK_STEP_AUDIT,	    // bad_fork_cleanup_perf
	FORK_STEP_SECURITY,	    // bad_fork_cleanup_audit
	FORK_STEP_SEMUNDO,	    // bad_fork_cleanup_security
	FORK_STEP_FILES,	    // bad_fork_cleanup_semundo
	FORK_STEP_FS,		    // bad_fork_cleanup_files
	FORK_STEP_SIGHAND,	    // bad_fork_cleanup_fs
	FORK_STEP_SIGNAL,	    // bad_fork_cleanup_sighand
	FORK_STEP_MM,		    // bad_fork_cleanup_signal
	FORK_STEP_NAMESPACES,	    // bad_fork_cleanup_mm
	FORK_STEP_IO,		    // bad_fork_cleanup_namespaces
	FORK_STEP_THREAD,	    // bad_fork_cleanup_io
	FORK_STEP_PID,		    // bad_fork_cleanup_thread
	FORK_STEP_PIDFD,	    // bad_fork_free_pid
	FORK_STEP_CGROUP_CAN_FORK,  // bad_fork_put_pidfd
	FORK_STEP_SCHED_CGROUP,	    // bad_fork_cancel_cgroup
	FORK_STEP_CORE,		    // bad_fork_core_free
	FORK_STEP_NR,
};

// Objects of the process caches in use, for the leak checks of the tests.
enum fork_object {
	FORK_OBJ_TASK = 0,
	FORK_OBJ_CRED,
	FORK_OBJ_PID,
	FORK_OBJ_SIGNAL,
	FORK_OBJ_SIGHAND,
	FORK_OBJ_MM,
	FORK_OBJ_NR,
};

__BEGIN_DECLS
extern atomic_long_t fork_objects[FORK_OBJ_NR];
// release_task is the other end of the fork path.
void release_task(struct task_struct *p);
__END_DECLS
