// The per-process signal state that process creation makes or shares: the handler table
// (sighand_struct) and the thread group's record (signal_struct), with the signal sets and
// resource limits they hold. Sending and delivering signals give these fields their meaning.
#pragma once
#include <orvex/types.h>
#include <orvex/hrtimer.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/refcount.h>
#include <orvex/rwsem.h>
#include <orvex/spinlock.h>
#include <orvex/wait.h>
#include <orvex/sched.h>

constexpr int _NSIG = 64;

static inline void sigemptyset(sigset_t *set) { set->sig[0] = 0; }
static inline void sigfillset(sigset_t *set) { set->sig[0] = ~0UL; }
// Signal n (1 to 64) is bit n - 1.
static inline unsigned long sigmask(int sig) { return 1UL << (sig - 1); }

static inline void init_sigpending(struct sigpending *sig)
{
	sigemptyset(&sig->signal);
	INIT_LIST_HEAD(&sig->list);
}

struct sigaction {
	unsigned long sa_handler; // user address, or SIG_DFL (0) / SIG_IGN (1)
	unsigned long sa_flags;
	unsigned long sa_restorer;
	sigset_t sa_mask;
};

struct k_sigaction {
	struct sigaction sa;
};

// The handler table, shared by the tasks made with CLONE_SHARE_SIGHAND.
struct sighand_struct {
	spinlock_t siglock;
	refcount_t count;
	wait_queue_head_t signalfd_wqh;
	struct k_sigaction action[_NSIG];
};

struct rlimit {
	unsigned long rlim_cur;
	unsigned long rlim_max;
};

constexpr int RLIMIT_CPU = 0;
constexpr int RLIMIT_FSIZE = 1;
constexpr int RLIMIT_DATA = 2;
constexpr int RLIMIT_STACK = 3;
constexpr int RLIMIT_CORE = 4;
constexpr int RLIMIT_RESIDENT_SET = 5;
constexpr int RLIMIT_NPROC = 6;
constexpr int RLIMIT_NOFILE = 7;
constexpr int RLIMIT_MEMLOCK = 8;
constexpr int RLIMIT_AS = 9;
constexpr int RLIMIT_FILE_LOCKS = 10;
constexpr int RLIMIT_SIGPENDING = 11;
constexpr int RLIMIT_MSGQUEUE = 12;
constexpr int RLIMIT_NICE_PRIORITY = 13;
constexpr int RLIMIT_REALTIME_PRIORITY = 14;
constexpr int RLIMIT_REALTIME_TIMEOUT = 15;
constexpr int RLIM_NLIMITS = 16;
constexpr unsigned long RLIM_INFINITY = ~0UL;

// A signal collector linked into the group record while a fork runs: group-wide signals
// that arrive meanwhile are recorded in it and handed to the child.
struct multiprocess_signals {
	sigset_t signal;
	struct hlist_node node;
};

// A process CPU interval timer: absolute process CPU time in ns (0: disarmed), interval.
struct cpu_itimer {
	u64 expires;
	u64 incr;
};

struct pid;
struct tty_struct;
struct tty_audit_buf;
struct taskstats;
struct mm_struct;
struct core_state;

// Signal flags (signal_struct.flags).
constexpr unsigned int SIGNAL_GROUP_EXIT = 0x00000004; // the whole group is exiting
constexpr unsigned int SIGNAL_UNKILLABLE = 0x00000040; // the init of a pid namespace

// The thread group's record: one per process, shared by its threads.
struct signal_struct {
	refcount_t sigcnt;
	atomic_t live;
	int nr_threads;
	int quick_threads;
	struct list_head thread_head;
	wait_queue_head_t wait_chldexit;
	struct task_struct *curr_target;
	struct sigpending shared_pending;
	struct hlist_head multiprocess;
	int group_exit_code;
	int notify_count; // an exec waits for this many threads to go
	struct task_struct *group_exec_task;
	int group_stop_count; // threads that still have to stop
	unsigned int flags;
	struct core_state *core_state; // set while a core dump runs
	unsigned int is_child_subreaper : 1;
	unsigned int has_child_subreaper : 1;
	struct list_head posix_timers;
	u32 next_posix_timer_id; // the next id a timer of this process tries
	// ITIMER_REAL: relative, monotonic, firing it_real_fn; it_real_incr its reload (0: one-shot).
	struct hrtimer real_timer;
	ktime_t it_real_incr;
	// ITIMER_PROF (0) and ITIMER_VIRTUAL (1), in process CPU time.
	struct cpu_itimer it[2];
	struct pid *pids[4]; // by pid type; the PID slot stays empty
	struct tty_struct *tty;       // the controlling terminal, counted; under siglock
	struct pid *tty_old_pgrp;     // the terminal's foreground group remembered at hangup
	int leader;                   // the process leads its session
	struct tty_audit_buf *tty_audit_buf;
	unsigned int audit_tty;       // bit 0: audit terminal input; bit 1: with echo off too
	spinlock_t stats_lock;
	u64 utime; // ns of the threads that ended
	u64 stime;
	u64 sum_sched_runtime; // ns the threads that ended ran, as the scheduler counted it
	// What the reaped children (and their reaped children) used, summed by wait.
	u64 cutime, cstime, cgtime;
	unsigned long cnvcsw, cnivcsw, cmin_flt, cmaj_flt, cinblock, coublock, cmaxrss;
	// What the threads that ended counted, and the largest resident size seen (pages).
	unsigned long nvcsw, nivcsw, min_flt, maj_flt, inblock, oublock, maxrss;
	struct prev_cputime prev_cputime;
	struct task_io_accounting ioac; // what the threads that ended read and wrote
	struct rlimit rlim[RLIM_NLIMITS];
	struct taskstats *stats;
	struct mm_struct *oom_mm;
	short oom_score_adj;
	short oom_score_adj_min;
	struct mutex cred_guard_mutex;
	struct rw_semaphore exec_update_lock;
};

__BEGIN_DECLS
extern struct signal_struct init_signals;
extern struct sighand_struct init_sighand;

int copy_sighand(u64 clone_flags, struct task_struct *tsk);
int copy_signal(u64 clone_flags, struct task_struct *tsk);
void __cleanup_sighand(struct sighand_struct *sighand);
void free_signal_struct(struct signal_struct *sig);
// Sum of the processes counted on every possible processor.
int nr_processes(void);
// Depth-first walk of top's descendants: visitor < 0 stops, > 0 descends, 0 goes on.
void walk_process_tree(struct task_struct *top,
		       int (*visitor)(struct task_struct *child, void *data), void *data);
long ksys_unshare(u64 unshare_flags);
int unshare_files(void);
// Resets every handled signal of t to its default action (force_default: ignored ones too).
void flush_signal_handlers(struct task_struct *t, int force_default);
void recalc_sigpending(void);
// Sets or clears TIF_SIGPENDING of t from its pending sets; whether a signal is pending.
bool recalc_sigpending_tsk(struct task_struct *t);
// A new task starts with TIF_SIGPENDING set and recomputes it.
void calculate_sigpending(void);
// The exiting flag; group signals that only this thread could take go to another thread.
void exit_signals(struct task_struct *tsk);
// Tells the parent that tsk ended; true when the parent ignores it (tsk reaps itself).
bool do_notify_parent(struct task_struct *tsk, int sig);
// Every handler ignored and nothing pending (kthreadd and the threads it forks).
void ignore_signals(struct task_struct *t);
__END_DECLS

static inline unsigned long task_rlimit(const struct task_struct *tsk, int limit)
{
	return READ_ONCE(tsk->signal->rlim[limit].rlim_cur);
}
static inline unsigned long rlimit(int limit) { return task_rlimit(get_current(), limit); }
static inline unsigned long rlimit_max(int limit)
{
	return READ_ONCE(get_current()->signal->rlim[limit].rlim_max);
}
