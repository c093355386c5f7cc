// The task: one per thread. Only what start-up needs exists so far; the process code
// grows it.
#pragma once

// Offsets the assembly uses, checked below.
#define TASK_STACK_CANARY_OFFSET 40
#define TASK_THREAD_SP_OFFSET 1944

#ifndef __ASSEMBLY__
#include <orvex/types.h>
#include <orvex/config.h>
#include <orvex/task_io_accounting.h>
#include <asm/desc.h>
#include <asm/thread_info.h>
#include <asm/fpu/types.h>
#include <asm/tlbbatch.h>
#include <orvex/cpumask.h>
#include <orvex/llist.h>
#include <orvex/smp.h>
#include <orvex/spinlock_types.h>
#include <orvex/list.h>
#include <orvex/plist.h>
#include <orvex/rbtree.h>
#include <orvex/rcupdate.h>
#include <orvex/refcount.h>
#include <orvex/restart_block.h>

struct mm_struct;
struct perf_event;
struct io_bitmap;
struct rcu_head;
struct audit_context;
struct rseq;
struct sched_class;
struct set_affinity_pending;
struct blk_plug;
struct vm_struct;
struct pid;
struct cred;
struct fs_struct;
struct files_struct;
struct io_uring_task;
struct nsproxy;
struct signal_struct;
struct sighand_struct;
struct io_context;
struct css_set;
struct task_delay_info;
struct completion;
struct cgroup;
struct nameidata;

// A set of the 64 signals: signal n is bit n - 1.
typedef struct {
	unsigned long sig[1];
} sigset_t;

// Signals queued for a task or its whole group.
struct sigpending {
	struct list_head list;
	sigset_t signal;
};

// Task flags (task_struct.flags).
constexpr unsigned int PF_IDLE = 0x00000002; // the task is a processor's idle task

// Task states (task_struct.__state).
constexpr unsigned int TASK_RUNNING = 0x0000;
constexpr unsigned int TASK_INTERRUPTIBLE = 0x0001;
constexpr unsigned int TASK_UNINTERRUPTIBLE = 0x0002;
constexpr unsigned int TASK_WAKEKILL = 0x0100;
constexpr unsigned int TASK_KILLABLE = TASK_WAKEKILL | TASK_UNINTERRUPTIBLE;
constexpr unsigned int __TASK_STOPPED = 0x0004;
constexpr unsigned int __TASK_TRACED = 0x0008;
constexpr unsigned int TASK_PARKED = 0x0040;
constexpr unsigned int TASK_DEAD = 0x0080;
constexpr unsigned int TASK_WAKING = 0x0200;
constexpr unsigned int TASK_NOLOAD = 0x0400;
constexpr unsigned int TASK_NEW = 0x0800;
constexpr unsigned int TASK_RTLOCK_WAIT = 0x1000;
constexpr unsigned int TASK_FREEZABLE = 0x2000;
constexpr unsigned int TASK_FROZEN = 0x8000;
constexpr unsigned int TASK_NORMAL = TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE;
constexpr unsigned int TASK_IDLE = TASK_UNINTERRUPTIBLE | TASK_NOLOAD;
// States a wake-up of the normal kind never ends.
constexpr unsigned int TASK_SPECIAL_STATES =
	__TASK_STOPPED | __TASK_TRACED | TASK_PARKED | TASK_DEAD | TASK_FROZEN;

// Scheduling policies.
constexpr unsigned int SCHED_NORMAL = 0;
constexpr unsigned int SCHED_FIFO = 1;
constexpr unsigned int SCHED_RR = 2;
constexpr unsigned int SCHED_BATCH = 3;
constexpr unsigned int SCHED_IDLE = 5;
constexpr unsigned int SCHED_DEADLINE = 6;

// Priorities: 0-99 real-time (lower is stronger), 100-139 the nice range, negative deadline.
constexpr int MAX_RT_PRIO = 100;
constexpr int MAX_PRIO = 140;
constexpr int DEFAULT_PRIO = 120;

// Run-queue waiting statistics of a task.
struct sched_info {
	unsigned long pcount; // times it ran
	u64 run_delay;	      // ns spent queued and waiting
	u64 last_arrival;     // when it last started running
	u64 last_queued;      // when it was queued, 0 while not waiting
};

// A load weight scaled up by 2^10 and its cached 2^32 / weight (0: not yet computed).
struct load_weight {
	unsigned long weight;
	u32 inv_weight;
};

// Load-tracking averages of an entity or a queue.
struct sched_avg {
	u64 last_update_time;
	u64 load_sum;
	u64 runnable_sum;
	u32 util_sum;
	u32 period_contrib;
	unsigned long load_avg;
	unsigned long runnable_avg;
	unsigned long util_avg;
	unsigned int util_est;
};

struct cfs_rq;

// A fair-class entity: a task, or a task group on one processor.
struct sched_entity {
	struct load_weight load;
	struct rb_node run_node;
	u64 deadline;	  // virtual deadline (relative to vruntime while rel_deadline is set)
	u64 min_vruntime; // smallest vruntime in this node's subtree
	u64 min_slice;	  // smallest slice in this node's subtree
	struct list_head group_node;
	unsigned char on_rq;
	unsigned char sched_delayed; // its dequeue is deferred: still queued while asleep
	unsigned char rel_deadline;
	unsigned char custom_slice;
	u64 exec_start; // task clock when it last became current
	u64 sum_exec_runtime;
	u64 prev_sum_exec_runtime;
	u64 vruntime;
	s64 vlag; // saved lag while off the queue; equals deadline while the slice is protected
	u64 slice;
	u64 nr_migrations;
	int depth;
	struct sched_entity *parent;
	struct cfs_rq *cfs_rq; // the queue it is queued on
	struct cfs_rq *my_q;   // the queue a group entity owns; none for a task
	unsigned long runnable_weight;
	struct sched_avg avg;
};

// A real-time entity: a task's place in its processor's real-time queue.
struct sched_rt_entity {
	struct list_head run_list;    // in the queue list of its priority
	unsigned long timeout;	      // ticks run since the last wake-up
	unsigned long watchdog_stamp; // jiffies of the last count
	unsigned int time_slice;      // round-robin ticks left
	unsigned short on_rq;	      // counted on the queue
	unsigned short on_list;	      // linked in a priority list
	struct sched_rt_entity *back;
};

// Schedstats of a task: waiting on a run queue, sleeping and blocking, and the counters the
// classes and the wake-up path keep while statistics are on.
struct sched_statistics {
	u64 wait_start;
	u64 wait_max;
	u64 wait_count;
	u64 wait_sum;
	u64 iowait_count;
	u64 iowait_sum;
	u64 sleep_start;
	u64 sleep_max;
	s64 sum_sleep_runtime;
	u64 block_start;
	u64 block_max;
	s64 sum_block_runtime;
	s64 exec_max;
	u64 slice_max;
	u64 nr_migrations_cold;
	u64 nr_failed_migrations_affine;
	u64 nr_failed_migrations_running;
	u64 nr_failed_migrations_hot;
	u64 nr_forced_migrations;
	u64 nr_wakeups;
	u64 nr_wakeups_sync;
	u64 nr_wakeups_migrate;
	u64 nr_wakeups_local;
	u64 nr_wakeups_remote;
	u64 nr_wakeups_affine;
	u64 nr_wakeups_affine_attempts;
	u64 nr_wakeups_passive;
	u64 nr_wakeups_idle;
};

// A link on a wake queue: tasks to wake once a lock's internal spin lock is released.
struct wake_q_node {
	struct wake_q_node *next;
};

// The last user/system split reported for a task, kept so that neither part goes down.
struct prev_cputime {
	u64 utime;
	u64 stime;
	raw_spinlock_t lock;
};

// A run-time sample: system and user time from ticks, and the precise total.
struct task_cputime {
	u64 stime;
	u64 utime;
	unsigned long long sum_exec_runtime;
};

// Syscall user dispatch: system calls from outside [offset, offset + len) turn into SIGSYS
// while the selector byte (a user address, or 0) reads "block".
struct syscall_user_dispatch {
	unsigned long selector;
	unsigned long offset;
	unsigned long len;
	bool on_dispatch; // the current system call was rolled back and turned into SIGSYS
};

// Task flags.
constexpr unsigned int PF_USER_WORKER = 0x00004000; // a user thread that runs a kernel function
constexpr unsigned int PF_KTHREAD = 0x00200000;
constexpr unsigned int PF_RANDOMIZE = 0x00400000; // the address-space layout is randomised
constexpr unsigned int PF_NOFREEZE = 0x00008000;
constexpr unsigned int PF_NO_SETAFFINITY = 0x04000000;
constexpr unsigned int PF_BLOCK_TS = 0x20000000;
constexpr unsigned int PF_EXITING = 0x00000004;
constexpr unsigned int PF_POSTCOREDUMP = 0x00000008; // past the core-dump rendezvous of exit
constexpr unsigned int PF_IO_WORKER = 0x00000010;
constexpr unsigned int PF_WQ_WORKER = 0x00000020;
constexpr unsigned int PF_FORKNOEXEC = 0x00000040;
constexpr unsigned int PF_SUPERPRIV = 0x00000100;
constexpr unsigned int PF_SIGNALED = 0x00000400; // killed by a signal
constexpr unsigned int PF_NPROC_EXCEEDED = 0x00001000;
constexpr unsigned int PF_MCE_PROCESS = 0x00000080; // the task's own machine-check policy
constexpr unsigned int PF_MCE_EARLY = 0x08000000; // a machine check kills it early
constexpr unsigned int PF_MEMALLOC_NOIO = 0x00080000; // an I/O flusher: no I/O from reclaim
constexpr unsigned int PF_LOCAL_THROTTLE = 0x00100000; // throttled on its own dirtying only

// The architecture's per-thread machine state.
struct thread_struct {
	struct desc_struct tls_array[GDT_ENTRY_TLS_ENTRIES]; // copied into the GDT on switch-in
	unsigned long sp; // saved kernel stack pointer while switched out
	unsigned short es;
	unsigned short ds;
	unsigned short fsindex;
	unsigned short gsindex;
	unsigned long fsbase; // saved user FS base
	unsigned long gsbase; // saved user GS base
	struct perf_event *ptrace_bps[4];
	unsigned long virtual_dr6; // debug status bits reported on the hardware's behalf
	unsigned long ptrace_dr7;
	// The last fault, recorded before a signal is sent or an oops is raised.
	unsigned long cr2;
	unsigned long trap_nr;
	unsigned long error_code;
	struct io_bitmap *io_bitmap;
	unsigned long iopl_emul;    // 3 when I/O privilege level 3 is emulated
	unsigned int iopl_warn : 1; // the CLI/STI notice was printed
	u32 pkru;
	// Last, so that a task's allocation can end after the default-sized register buffer.
	struct fpu fpu;
};

// Unmaps whose TLB flush a task has put off: the processors that may still hold the old
// entries, whether any flush is owed, and whether a cleared entry was dirty (a processor
// might still write through its stale translation).
struct tlbflush_unmap_batch {
	struct arch_tlbflush_unmap_batch arch;
	bool flush_required;
	bool writable;
};

struct task_struct {
	struct thread_info thread_info;
	unsigned int __state;
	unsigned int flags;
	void *stack;
	unsigned long stack_canary;
	int pid;
	int tgid;
	char comm[16];
	unsigned long atomic_flags; // PFA_* bits, changed atomically
	unsigned int personality; // execution domain flags (READ_IMPLIES_EXEC, ...)
	struct mm_struct *mm;	     // the user address space owned, NULL for kernel threads
	struct mm_struct *active_mm; // the address space in use (borrowed by kernel threads)
	int pagefault_disabled;      // non-zero while page faults must not be handled
	void *security; // the security modules' blob, null while no module asks for one
	unsigned int ptrace; // bit 0: traced; bit 3: the tracer asked for system-call marking
	struct wake_q_node wake_q;
	struct syscall_user_dispatch syscall_dispatch;
	struct rcu_head *task_works;         // queued task work, run before the return to user mode
	struct audit_context *audit_context; // NULL when the task's system calls are not audited
	struct rseq *rseq;		     // registered restartable sequences, or NULL
	// Scheduling state, owned by the scheduler.
	raw_spinlock_t pi_lock;	    // serialises wake-ups of the task; before any run-queue lock
	unsigned int saved_state;   // a sleeping state kept while blocked on an inner lock
	int on_cpu;		    // current on some processor, or being switched out
	int on_rq;		    // 0 not queued, 1 queued, 2 moving between run queues
	int wake_cpu;		    // processor the next wake-up prefers
	struct __call_single_node wake_entry; // on a processor's remote wake list (typed TTWU)
	int prio;		    // effective priority
	int static_prio;	    // from nice: 120 + nice
	int normal_prio;	    // without priority inheritance
	unsigned int rt_priority;   // 1-99 for real-time policies
	unsigned int policy;
	const struct sched_class *sched_class;
	struct sched_entity se;
	struct sched_rt_entity rt;
	struct sched_statistics stats;
	struct plist_node pushable_tasks; // on the real-time queue's pushable list, keyed by prio
	int nr_cpus_allowed;
	const struct cpumask *cpus_ptr; // the effective allowed mask, normally &cpus_mask
	struct cpumask cpus_mask;
	unsigned short migration_disabled;
	unsigned short migration_flags;
	struct set_affinity_pending *migration_pending; // the affinity change waiting for a move
	unsigned int wakee_flips;	    // wake-ups of a task other than the last one woken
	unsigned long wakee_flip_decay_ts; // when wakee_flips was last halved
	struct task_struct *last_wakee;
	int recent_used_cpu;		    // the previous processor at the last wake-up
	struct sched_info sched_info;
	unsigned long nvcsw;  // voluntary switches
	unsigned long nivcsw; // involuntary switches
	unsigned int sched_contributes_to_load : 1;
	unsigned int sched_remote_wakeup : 1;
	unsigned int in_iowait : 1;
	unsigned int in_eventfd : 1; // inside an event counter's locked wake-up
	unsigned int sched_reset_on_fork : 1; // a child starts with the default policy and nice
	struct blk_plug *plug;
	u64 utime; // ns charged by ticks in user mode
	u64 stime; // ns charged by ticks in the kernel
	u64 gtime; // ns of guest time
	struct prev_cputime prev_cputime;
	// Lifetime: the ordinary references, the RCU-delayed free, the stack's holders.
	refcount_t usage;
	struct rcu_head rcu;
	refcount_t rcu_users;
	struct vm_struct *stack_vm_area;
	refcount_t stack_refcount;
	struct list_head tasks; // on the system-wide list headed by init_task
	int exit_state;
	int exit_code;
	int exit_signal;
	int pdeath_signal;
	unsigned long jobctl;
	// Identity and family.
	struct task_struct *real_parent;
	struct task_struct *parent;
	struct list_head children;
	struct list_head sibling;
	struct task_struct *group_leader;
	struct list_head ptraced;
	struct list_head ptrace_entry;
	struct pid *thread_pid;
	struct hlist_node pid_links[4]; // one per pid type
	struct list_head thread_node;
	struct completion *vfork_done;
	unsigned long set_child_tid;   // user address of an int, or 0
	unsigned long clear_child_tid; // user address of an int, or 0
	void *worker_private;
	u64 start_time;
	u64 start_boottime;
	unsigned long min_flt;
	unsigned long maj_flt;
	// Credentials: objective (seen by others) and subjective (used to act).
	const struct cred *ptracer_cred;
	const struct cred *real_cred;
	const struct cred *cred;
	// Per-process state, shared or copied at fork.
	struct sysv_sem { void *undo_list; } sysvsem;
	struct list_head sysvshm;
	struct nameidata *nameidata; // the path walk in progress, for links that jump
	struct fs_struct *fs;
	struct files_struct *files;
	struct io_uring_task *io_uring;
	struct nsproxy *nsproxy;
	struct signal_struct *signal;
	struct sighand_struct *sighand;
	sigset_t blocked;
	sigset_t real_blocked;
	sigset_t saved_sigmask;
	struct sigpending pending;
	unsigned long sas_ss_sp;
	size_t sas_ss_size;
	unsigned int sas_ss_flags;
	struct restart_block restart_block; // how restart_syscall resumes the interrupted call
	struct io_context *io_context;
	u32 loginuid;
	unsigned int sessionid;
	struct { int mode; atomic_t filter_count; void *filter; } seccomp;
	u64 parent_exec_id;
	u64 self_exec_id;
	spinlock_t alloc_lock; // the task lock: mm, files, fs, nsproxy, comm, vfork_done
	struct rb_root_cached pi_waiters;
	struct task_struct *pi_top_task;
	void *pi_blocked_on;
	struct css_set *cgroups;
	struct list_head cg_list;
	unsigned long robust_list;
	struct list_head pi_state_list;
	void *pi_state_cache;
	u32 futex_state;
	int mm_cid;
	int last_mm_cid;
	int migrate_from_cpu;
	int mm_cid_active;
	struct cpumask *user_cpus_ptr;
	int cpuset_mem_spread_rotor;
	struct task_delay_info *delays;
	struct task_io_accounting ioac;
	int nr_dirtied;
	int nr_dirtied_pause;
	unsigned long dirty_paused_when;
	u64 timer_slack_ns;
	u64 default_timer_slack_ns;
	void *bpf_storage;
	void *bpf_ctx;
	unsigned int use_memdelay : 1;
	unsigned int restore_sigmask : 1; // saved_sigmask goes back on the return to user mode
	unsigned int pasid_activated : 1;
	unsigned int reported_split_lock : 1;
	struct tlbflush_unmap_batch tlb_ubc;
	// Last: its FPU buffer ends the task.
	struct thread_struct thread;
};
static_assert(__builtin_offsetof(struct task_struct, stack_canary) == TASK_STACK_CANARY_OFFSET);
static_assert(__builtin_offsetof(struct task_struct, thread.sp) == TASK_THREAD_SP_OFFSET);

// Task atomic flags the speculation controls read.
constexpr unsigned int PFA_NO_NEW_PRIVS = 0; // set once, never cleared
constexpr unsigned int PFA_SPEC_SSB_DISABLE = 3;
constexpr unsigned int PFA_SPEC_IB_DISABLE = 5;
constexpr unsigned int PFA_SPEC_SSB_NOEXEC = 7;

static inline struct thread_info *task_thread_info(struct task_struct *task)
{
	return &task->thread_info;
}

static inline bool test_tsk_thread_flag(struct task_struct *tsk, int flag)
{
	return (__atomic_load_n(&tsk->thread_info.flags, __ATOMIC_RELAXED) >> flag) & 1;
}
static inline void set_tsk_thread_flag(struct task_struct *tsk, int flag)
{
	__atomic_fetch_or(&tsk->thread_info.flags, 1UL << flag, __ATOMIC_SEQ_CST);
}
static inline void clear_tsk_thread_flag(struct task_struct *tsk, int flag)
{
	__atomic_fetch_and(&tsk->thread_info.flags, ~(1UL << flag), __ATOMIC_SEQ_CST);
}
static inline bool test_and_clear_tsk_thread_flag(struct task_struct *tsk, int flag)
{
	return (__atomic_fetch_and(&tsk->thread_info.flags, ~(1UL << flag), __ATOMIC_SEQ_CST) >>
		flag) & 1;
}
static inline unsigned long read_task_thread_flags(struct task_struct *tsk)
{
	return __atomic_load_n(&tsk->thread_info.flags, __ATOMIC_RELAXED);
}

// What a new task is made from.
struct kernel_clone_args {
	u64 flags;		  // CLONE_* bits
	unsigned long pidfd;	  // user address of an int for the pid descriptor
	unsigned long child_tid;  // user address of an int in the child
	unsigned long parent_tid; // user address of an int in the caller
	const char *name;	  // the child's comm, or NULL to inherit
	int exit_signal;
	u32 kthread : 1;
	u32 io_thread : 1;
	u32 user_worker : 1;
	u32 no_files : 1;
	unsigned long stack;	  // the child's user stack pointer, 0 to keep the parent's
	unsigned long stack_size;
	unsigned long tls;	  // the thread-local storage argument
	pid_t *set_tid;		  // requested numbers, deepest namespace first
	size_t set_tid_size;
	int cgroup;
	int idle;
	int (*fn)(void *);	  // a kernel function the child runs first, or NULL
	void *fn_arg;
	struct cgroup *cgrp;
	struct css_set *cset;
	u32 kill_seq;
	unsigned long shadow_stack_size;
};

// Written at the lowest word of every task stack; an overrun destroys it.
constexpr unsigned long STACK_END_MAGIC = 0x57AC6E9D;
static inline unsigned long *end_of_stack(const struct task_struct *task)
{
	return (unsigned long *)task->stack;
}

__BEGIN_DECLS
extern struct task_struct init_task;
// The task running on this processor.
struct task_struct *get_current(void);
extern char init_stack[];
extern char __top_init_kernel_stack[];

struct task_struct *get_current(void);
void schedule(void);
void schedule_preempt_disabled(void);
// A timeout that never runs out: schedule_timeout sleeps until woken.
inline constexpr long MAX_SCHEDULE_TIMEOUT = LONG_MAX;
// Sleeps for at most timeout jiffies in the task's state; the jiffies left.
long schedule_timeout(long timeout);
// 1 when the task was woken, 0 when it was running already.
int wake_up_process(struct task_struct *p);
bool need_resched(void);
int __cond_resched(void);
// The task runs on a processor now.
bool task_on_cpu(struct task_struct *p);
// The task has a real-time or deadline priority.
bool rt_or_dl_task(struct task_struct *p);
// Marks the task's sleep as I/O wait; the token goes back to io_schedule_finish.
int io_schedule_prepare(void);
void io_schedule_finish(int token);
// SIGKILL is pending for the task.
bool __fatal_signal_pending(struct task_struct *p);
// Wakes p when its state has a bit of state; 1 when it matched.
int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags);
int wake_up_state(struct task_struct *p, unsigned int state);
void schedule_idle(void);
void io_schedule(void);
long io_schedule_timeout(long timeout);
[[noreturn]] void do_task_dead(void);
void preempt_schedule_irq(void);
int __cond_resched_lock(spinlock_t *lock);
void init_idle(struct task_struct *idle, int cpu);
int idle_cpu(int cpu);
int available_idle_cpu(int cpu);
struct task_struct *idle_task(int cpu);
int task_curr(const struct task_struct *p);
bool single_task_running(void);
unsigned int nr_running(void);
unsigned long long nr_context_switches(void);
unsigned long long nr_context_switches_cpu(int cpu);
unsigned int nr_iowait(void);
unsigned int nr_iowait_cpu(int cpu);
void resched_cpu(int cpu);
void kick_process(struct task_struct *p);
void wake_up_if_idle(int cpu);
unsigned long wait_task_inactive(struct task_struct *p, unsigned int match_state);
int in_sched_functions(unsigned long addr);
__END_DECLS

static inline unsigned int task_cpu(const struct task_struct *p)
{
	return __atomic_load_n(&p->thread_info.cpu, __ATOMIC_RELAXED);
}

static inline struct thread_info *current_thread_info(void) { return &get_current()->thread_info; }
static inline bool is_idle_task(const struct task_struct *p) { return p->flags & PF_IDLE; }

static inline void __set_current_state(unsigned int state)
{
	__atomic_store_n(&get_current()->__state, state, __ATOMIC_RELAXED);
}
// The store is ordered before the wake-up condition is tested.
static inline void set_current_state(unsigned int state)
{
	__atomic_store_n(&get_current()->__state, state, __ATOMIC_SEQ_CST);
}

static inline bool signal_pending(struct task_struct *p)
{
	return test_tsk_thread_flag(p, TIF_SIGPENDING) || test_tsk_thread_flag(p, TIF_NOTIFY_SIGNAL);
}
static inline bool fatal_signal_pending(struct task_struct *p)
{
	return signal_pending(p) && __fatal_signal_pending(p);
}
// A sleep in this state must end for the task's pending signals.
static inline bool signal_pending_state(unsigned int state, struct task_struct *p)
{
	if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
		return false;
	if (!signal_pending(p))
		return false;
	return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}
static inline void cond_resched(void) { __cond_resched(); }
#endif
