// Signal sending: the numbers, the signal information record, the queued record, and the
// paths that generate a signal (kill, group and pid routing, forced signals, timer signals,
// notices to the parent). Delivery of what is pending comes with user mode.
#pragma once
#include <orvex/types.h>
#include <orvex/atomic.h>
#include <orvex/list.h>
#include <orvex/pid.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/uidgid_types.h>
#include <asm/traps.h> // SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGKILL, SIGSEGV
#include <uapi/sched.h> // SIGCHLD

struct pid;
struct cred;
struct ucounts;
struct timer_list;

constexpr int SIGHUP = 1;
constexpr int SIGINT_NR = 2;
constexpr int SIGQUIT = 3;
constexpr int SIGABRT = 6;
constexpr int SIGUSR1 = 10;
constexpr int SIGUSR2 = 12;
constexpr int SIGPIPE = 13;
constexpr int SIGALRM = 14;
constexpr int SIGTERM = 15;
constexpr int SIGCONT = 18;
constexpr int SIGSTOP_NR = 19;
constexpr int SIGTSTP = 20;
constexpr int SIGTTIN = 21;
constexpr int SIGTTOU = 22;
constexpr int SIGURG = 23;
constexpr int SIGXCPU = 24;
constexpr int SIGXFSZ = 25;
constexpr int SIGWINCH = 28;
constexpr int SIGPOLL = 29;
constexpr int SIGIO = SIGPOLL;
constexpr int SIGSYS_NR = 31;
constexpr int SIGRTMIN = 32;
constexpr int SIGRTMAX = 64;

// Signal classes, as sets of the legacy signals; a real-time signal is in none.
constexpr unsigned long SIG_STOP_MASK = 0x3c0000;
constexpr unsigned long SIG_KERNEL_ONLY_MASK = 0x40100;
constexpr unsigned long SIG_KERNEL_IGNORE_MASK = 0x8430000;
constexpr unsigned long SIG_KERNEL_STOP_OR_IGNORE_MASK = 0x87f0000;
constexpr unsigned long SIG_KERNEL_COREDUMP_MASK = 0x418004fc;
constexpr unsigned long SIG_KERNEL_SYNC_MASK = 0x400004d8;

static inline bool sig_in_class(int sig, unsigned long mask)
{
	return sig >= 1 && sig < SIGRTMIN && (sigmask(sig) & mask);
}
static inline bool sig_kernel_only(int sig) { return sig_in_class(sig, SIG_KERNEL_ONLY_MASK); }
static inline bool sig_kernel_stop(int sig) { return sig_in_class(sig, SIG_STOP_MASK); }
static inline bool sig_kernel_ignore(int sig) { return sig_in_class(sig, SIG_KERNEL_IGNORE_MASK); }
static inline bool sig_kernel_coredump(int sig) { return sig_in_class(sig, SIG_KERNEL_COREDUMP_MASK); }
static inline bool sig_fatal_default(int sig) { return !sig_in_class(sig, SIG_KERNEL_STOP_OR_IGNORE_MASK); }
static inline bool valid_signal(unsigned long sig) { return sig <= (unsigned long)_NSIG; }
static inline bool sigismember(const sigset_t *set, int sig) { return set->sig[0] & sigmask(sig); }
static inline void sigaddset(sigset_t *set, int sig) { set->sig[0] |= sigmask(sig); }
static inline void sigdelset(sigset_t *set, int sig) { set->sig[0] &= ~sigmask(sig); }

// The global init: thread-group id 1.
static inline bool is_global_init(const struct task_struct *t) { return t->tgid == 1; }
static inline struct pid *task_pgrp(struct task_struct *t) { return t->signal->pids[PIDTYPE_PGID]; }
static inline struct pid *task_session(struct task_struct *t) { return t->signal->pids[PIDTYPE_SID]; }

// Handler values besides user addresses.
constexpr unsigned long SIG_DFL = 0;
constexpr unsigned long SIG_IGN = 1;
constexpr unsigned long SIG_KTHREAD = 2;	// a kernel thread's default
constexpr unsigned long SIG_KTHREAD_KERNEL = 3; // a kernel thread taking only kernel signals

// sa_flags read here.
constexpr unsigned long SA_NOCLDSTOP = 0x1;
constexpr unsigned long SA_NOCLDWAIT = 0x2;
constexpr unsigned long SA_SIGINFO = 0x4;
constexpr unsigned long SA_UNSUPPORTED = 0x400;
constexpr unsigned long SA_EXPOSE_TAGBITS = 0x800;
constexpr unsigned long SA_IA32_ABI = 0x2000000;
constexpr unsigned long SA_RESTORER = 0x4000000;
constexpr unsigned long SA_ONSTACK = 0x8000000;
constexpr unsigned long SA_RESTART = 0x10000000;
// The flags a caller may set; the others are cleared.
constexpr unsigned long SA_UAPI_MASK = 0xdc000807;
constexpr unsigned long SA_IMMUTABLE = 0x800000;
constexpr unsigned long SA_NODEFER = 0x40000000;
constexpr unsigned long SA_RESETHAND = 0x80000000;

// signal_struct.flags besides the group exit and unkillable bits.
constexpr unsigned int SIGNAL_STOP_STOPPED = 0x1;
constexpr unsigned int SIGNAL_STOP_CONTINUED = 0x2;
constexpr unsigned int SIGNAL_CLD_STOPPED = 0x10;
constexpr unsigned int SIGNAL_CLD_CONTINUED = 0x20;
constexpr unsigned int SIGNAL_CLD_MASK = SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED;
constexpr unsigned int SIGNAL_STOP_MASK = SIGNAL_CLD_MASK | SIGNAL_STOP_STOPPED | SIGNAL_STOP_CONTINUED;

// task_struct.jobctl bits.
constexpr unsigned long JOBCTL_STOP_SIGMASK = 0xffff;
constexpr unsigned long JOBCTL_STOP_DEQUEUED = 1UL << 16;
constexpr unsigned long JOBCTL_STOP_PENDING = 1UL << 17;
constexpr unsigned long JOBCTL_STOP_CONSUME = 1UL << 18;
constexpr unsigned long JOBCTL_TRAP_STOP = 1UL << 19;
constexpr unsigned long JOBCTL_TRAP_NOTIFY = 1UL << 20;
constexpr unsigned long JOBCTL_TRAPPING = 1UL << 21;
constexpr unsigned long JOBCTL_LISTENING = 1UL << 22;
constexpr unsigned long JOBCTL_TRAP_FREEZE = 1UL << 23;
constexpr unsigned long JOBCTL_PTRACE_FROZEN = 1UL << 24;
constexpr unsigned long JOBCTL_STOPPED = 1UL << 26;
constexpr unsigned long JOBCTL_TRACED = 1UL << 27;
constexpr unsigned long JOBCTL_TRAP_MASK = JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY;
constexpr unsigned long JOBCTL_PENDING_MASK = JOBCTL_STOP_PENDING | JOBCTL_TRAP_MASK;

// si_code values.
constexpr int SI_USER = 0;
constexpr int SI_KERNEL = 0x80;
constexpr int SI_QUEUE = -1;
constexpr int SI_TIMER = -2;
constexpr int SI_MESGQ = -3;
constexpr int SI_ASYNCIO = -4;
constexpr int SI_SIGIO = -5;
constexpr int SI_TKILL = -6;
constexpr int CLD_EXITED = 1;
constexpr int CLD_KILLED = 2;
constexpr int CLD_DUMPED = 3;
constexpr int CLD_TRAPPED = 4;
constexpr int CLD_STOPPED = 5;
constexpr int CLD_CONTINUED = 6;

// Alternate-stack modes and the auto-disarm bit.
constexpr int SS_ONSTACK = 1;
constexpr int SS_DISABLE_MODE = 2;
constexpr unsigned int SS_AUTODISARM = 1U << 31;
constexpr unsigned long MINSIGSTKSZ = 2048;

// How sigprocmask changes the blocked set.
constexpr int SIG_BLOCK = 0;
constexpr int SIG_UNBLOCK = 1;
constexpr int SIG_SETMASK = 2;

// The kernel's signal information. Every record is cleared before its fields are set.
struct kernel_siginfo {
	int si_signo;
	int si_errno;
	int si_code;
	union {
		struct {
			pid_t _pid;
			uid_t _uid;
		} _kill;
		struct {
			int _tid;
			int _overrun;
			unsigned long _sigval;
			int _sys_private;
		} _timer;
		struct {
			pid_t _pid;
			uid_t _uid;
			unsigned long _sigval;
		} _rt;
		struct {
			pid_t _pid;
			uid_t _uid;
			int _status;
			long _utime;
			long _stime;
		} _sigchld;
		struct {
			unsigned long _addr;
			union {
				int _trapno;
				short _addr_lsb;
				struct {
					short _dummy_bnd;
					unsigned long _lower;
					unsigned long _upper;
				} _addr_bnd;
				struct {
					short _dummy_pkey;
					u32 _pkey;
				} _addr_pkey;
				struct {
					unsigned long _data;
					u32 _type;
					u32 _flags;
				} _perf;
			};
		} _sigfault;
		struct {
			long _band;
			int _fd;
		} _sigpoll;
		struct {
			unsigned long _call_addr;
			int _syscall;
			u32 _arch;
		} _sigsys;
	} _sifields;
};

// Where information is expected: none (as from kill by the current task), or private (from
// the kernel). Any other value points to a real record.
#define SEND_SIG_NOINFO ((struct kernel_siginfo *)0)
#define SEND_SIG_PRIV ((struct kernel_siginfo *)1)

static inline bool si_fromuser(const struct kernel_siginfo *info)
{
	return info == SEND_SIG_NOINFO || (info != SEND_SIG_PRIV && info->si_code <= 0);
}

static inline void clear_siginfo(struct kernel_siginfo *info)
{
	__builtin_memset(info, 0, sizeof(*info));
}

// sigqueue.flags: the record belongs to a POSIX timer and is never freed by a dequeue.
constexpr int SIGQUEUE_PREALLOC = 1;

struct sigqueue {
	struct list_head list;
	int flags;
	struct kernel_siginfo info;
	struct ucounts *ucounts;
};

static_assert(sizeof(struct kernel_siginfo) == 48);

// A signal to be handled in user mode, as get_signal hands it to the frame builder.
struct ksignal {
	struct k_sigaction ka;
	struct kernel_siginfo info;
	int sig;
};

// The layouts of the union of a signal information record.
enum siginfo_layout {
	SIL_KILL,
	SIL_TIMER,
	SIL_POLL,
	SIL_FAULT,
	SIL_FAULT_TRAPNO,
	SIL_FAULT_MCEERR,
	SIL_FAULT_BNDERR,
	SIL_FAULT_PKUERR,
	SIL_FAULT_PERF_EVENT,
	SIL_CHLD,
	SIL_RT,
	SIL_SYS,
};

// Handler modes of a forced signal.
enum sig_handler {
	HANDLER_CURRENT = 0, // keep the handler
	HANDLER_SIG_DFL = 1, // force the default action
	HANDLER_EXIT = 2,    // force the default action and make it immutable
};

__BEGIN_DECLS
extern int print_fatal_signals;

void signals_init(void);
struct sighand_struct *__lock_task_sighand(struct task_struct *task, unsigned long *flags);
void unlock_task_sighand(struct task_struct *task, unsigned long *flags);

bool prepare_signal(int sig, struct task_struct *p, bool force);
void complete_signal(int sig, struct task_struct *p, enum pid_type type);
void signal_wake_up_state(struct task_struct *t, unsigned int state);
int send_signal_locked(int sig, struct kernel_siginfo *info, struct task_struct *t,
		       enum pid_type type);
int __send_signal_locked(int sig, struct kernel_siginfo *info, struct task_struct *t,
			 enum pid_type type, bool force);
int do_send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p,
		     enum pid_type type);
int group_send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p,
			enum pid_type type);
int send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p);
int send_sig(int sig, struct task_struct *p, int priv);
int check_kill_permission(int sig, struct kernel_siginfo *info, struct task_struct *t);
int kill_pid_info_type(int sig, struct kernel_siginfo *info, struct pid *pid, enum pid_type type);
int kill_pid_info(int sig, struct kernel_siginfo *info, struct pid *pid);
int kill_pid(struct pid *pid, int sig, int priv);
int __kill_pgrp_info(int sig, struct kernel_siginfo *info, struct pid *pgrp);
int kill_pgrp(struct pid *pid, int sig, int priv);
int kill_something_info(int sig, struct kernel_siginfo *info, pid_t pid);

void flush_sigqueue(struct sigpending *queue);
void flush_sigqueue_mask(sigset_t *mask, struct sigpending *s);
void flush_signals(struct task_struct *t);
void flush_itimer_signals(void);
bool task_set_jobctl_pending(struct task_struct *task, unsigned long mask);
void task_clear_jobctl_trapping(struct task_struct *task);
void task_clear_jobctl_pending(struct task_struct *task, unsigned long mask);

int force_sig_info_to_task(struct kernel_siginfo *info, struct task_struct *t,
			   enum sig_handler handler);
int force_sig_info(struct kernel_siginfo *info);
void force_fatal_sig(int sig);
void force_exit_sig(int sig);
void force_sigsegv(int sig);
int force_sig_fault_to_task(int sig, int code, void *addr, struct task_struct *t);
int force_sig_fault_trapno(int sig, int code, void *addr, int trapno);
int send_sig_fault(int sig, int code, void *addr, struct task_struct *t);

struct sigqueue *sigqueue_alloc(void);
void sigqueue_free(struct sigqueue *q);
int send_sigqueue(struct sigqueue *q, struct pid *pid, enum pid_type type);
int kill_pid_usb_asyncio(int sig, int errno_, void *addr, struct pid *pid, const struct cred *cred);

void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why);
int zap_other_threads(struct task_struct *p);
void do_notify_pidfd(struct task_struct *task);

// Delivery: the next signal for a user handler (true, ksig filled) after the default
// actions of the others; the blocked mask after the frame was (or was not) built.
bool get_signal(struct ksignal *ksig);
void signal_setup_done(int failed, struct ksignal *ksig, int stepping);
int dequeue_signal(sigset_t *mask, struct kernel_siginfo *info, enum pid_type *type);
int next_signal(struct sigpending *pending, sigset_t *mask);
bool do_signal_stop(int signr);
bool task_participate_group_stop(struct task_struct *task);
void task_join_group_stop(struct task_struct *task);

// The blocked mask and the handlers.
void set_current_blocked(sigset_t *newset);
void __set_current_blocked(const sigset_t *newset);
int sigprocmask(int how, sigset_t *set, sigset_t *oldset);
int set_user_sigmask(const sigset_t *umask, size_t sigsetsize);
int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact);
void kernel_sigaction(int sig, unsigned long handler);
void sigaction_compat_abi(struct k_sigaction *act, struct k_sigaction *oact);
long sigsuspend(sigset_t *set);
void do_sigpending(sigset_t *set);
int do_send_specific(pid_t tgid, pid_t pid, int sig, struct kernel_siginfo *info);
struct user_timespec;
// The signal of which taken, -EAGAIN after the timeout (none: wait for ever), -EINTR.
long do_sigtimedwait(const sigset_t *which, struct kernel_siginfo *info,
		     const struct user_timespec *ts);
int do_rt_sigqueueinfo(pid_t pid, int sig, struct kernel_siginfo *info);
int do_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig, struct kernel_siginfo *info);

// The alternate stack: the task's own (sp is its user stack pointer), and its copies in a
// signal frame.
int do_sigaltstack(const void *ss, void *oss, unsigned long sp, size_t min_ss_size);
int restore_altstack(const void *uss);
int __save_altstack(void *uss, unsigned long sp);
bool on_sig_stack(unsigned long sp);
// The flags the alternate stack has as seen from sp (SS_ONSTACK when sp is on it).
int sas_ss_flags(unsigned long sp);
bool sigaltstack_size_valid(size_t size);

// Signal information to and from user memory (128-byte records).
enum siginfo_layout siginfo_layout(unsigned int sig, int si_code);
int copy_siginfo_to_user(void *to, const struct kernel_siginfo *from);
int copy_siginfo_from_user(struct kernel_siginfo *to, const void *from);
static inline void copy_siginfo(struct kernel_siginfo *to, const struct kernel_siginfo *from)
{
	__builtin_memcpy(to, from, sizeof(*to));
}

// Ends every thread of the caller's process; the code of a group exit already under way
// wins.
[[noreturn]] void do_group_exit(int exit_code);
bool is_current_pgrp_orphaned(void);
extern atomic_t oops_count;
extern unsigned int oops_limit;
__END_DECLS
