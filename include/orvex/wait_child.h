// Waiting for children: one request of wait4, waitid or kernel_wait, and the engine's steps.
#pragma once
#include <orvex/types.h>
#include <orvex/uidgid_types.h>
#include <orvex/wait.h>

struct pid;
struct rusage;
struct task_struct;

// What waitid reports: the child, its uid as the waiter sees it, the status and the cause.
struct waitid_info {
	pid_t pid;
	uid_t uid;
	int status;
	int cause;
};

// One request, on the waiter's stack; wo_type PIDTYPE_MAX stands for any child.
struct wait_opts {
	int wo_type;
	int wo_flags;
	struct pid *wo_pid;
	struct waitid_info *wo_info;
	int wo_stat;
	struct rusage *wo_rusage;
	wait_queue_entry_t child_wait;
	int notask_error;
};

__BEGIN_DECLS
long do_wait(struct wait_opts *wo);
long __do_wait(struct wait_opts *wo);
int wait_consider_task(struct wait_opts *wo, int ptrace, struct task_struct *p);
int wait_task_zombie(struct wait_opts *wo, struct task_struct *p);
int wait_task_stopped(struct wait_opts *wo, int ptrace, struct task_struct *p);
int child_wait_callback(wait_queue_entry_t *wait, unsigned int mode, int sync, void *key);
int kernel_waitid_prepare(struct wait_opts *wo, int which, pid_t upid, struct waitid_info *infop,
			  int options, struct rusage *ru);
long kernel_waitid(int which, pid_t upid, struct waitid_info *infop, int options,
		   struct rusage *ru);
long kernel_wait4(pid_t upid, int *stat_addr, int options, struct rusage *ru);
long kernel_wait(pid_t pid, int *stat);
__END_DECLS
