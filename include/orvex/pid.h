// Process identifiers: a pid record names a thread, thread group, process group or session
// with one number per pid-namespace level, and links the tasks that use it.
#pragma once
#include <orvex/types.h>
#include <orvex/list.h>
#include <orvex/rcupdate.h>
#include <orvex/refcount.h>
#include <orvex/spinlock.h>
#include <orvex/wait.h>

enum pid_type {
	PIDTYPE_PID = 0,
	PIDTYPE_TGID = 1,
	PIDTYPE_PGID = 2,
	PIDTYPE_SID = 3,
	PIDTYPE_MAX = 4,
};

struct pid_namespace;
struct task_struct;
struct dentry;

// One number of a pid: nr in namespace ns.
struct upid {
	int nr;
	struct pid_namespace *ns;
};

struct pid {
	refcount_t count;
	unsigned int level; // depth of the allocating namespace; 0 is the initial one
	spinlock_t lock;
	struct dentry *stashed;
	u64 ino;
	struct hlist_head tasks[PIDTYPE_MAX];
	struct hlist_head inodes; // proc directory inodes of the pid, under lock
	wait_queue_head_t wait_pidfd;
	struct rcu_head rcu;
	struct upid numbers[1]; // level + 1 entries (more allocated behind), 0 the initial namespace
};

// Numbers below this are handed out only until the cursor first wraps.
constexpr int RESERVED_PIDS = 300;
constexpr int PID_MAX_DEFAULT = 32768;
constexpr int PID_MAX_LIMIT = 4 * 1024 * 1024;

__BEGIN_DECLS
extern struct pid init_struct_pid;
extern int pid_max;
extern int pid_max_min;
extern int pid_max_max;

struct pid *alloc_pid(struct pid_namespace *ns, pid_t *set_tid, size_t set_tid_size);
void free_pid(struct pid *pid);
void put_pid(struct pid *pid);
void attach_pid(struct task_struct *task, enum pid_type type);
void detach_pid(struct task_struct *task, enum pid_type type);
void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid);
void transfer_pid(struct task_struct *old, struct task_struct *new_, enum pid_type type);
void exchange_tids(struct task_struct *left, struct task_struct *right);
struct pid *find_pid_ns(int nr, struct pid_namespace *ns);
struct pid *find_vpid(int nr);
struct pid *find_ge_pid(int nr, struct pid_namespace *ns);
struct pid *find_get_pid(int nr);
struct task_struct *pid_task(struct pid *pid, enum pid_type type);
struct task_struct *get_pid_task(struct pid *pid, enum pid_type type);
struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns);
struct task_struct *find_task_by_vpid(pid_t nr);
struct task_struct *find_get_task_by_vpid(pid_t nr);
struct pid *get_task_pid(struct task_struct *task, enum pid_type type);
pid_t pid_nr_ns(struct pid *pid, struct pid_namespace *ns);
pid_t pid_vnr(struct pid *pid);
pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns);
struct pid_namespace *task_active_pid_ns(struct task_struct *tsk);
void disable_pid_allocation(struct pid_namespace *ns);
bool current_is_single_threaded(void);
// The pid of the pid-descriptor file open at fd, referenced, and the file's open flags;
// -EBADF when nothing is open there, the pid filesystem's error for another file.
struct pid *pidfd_get_pid(unsigned int fd, unsigned int *flags);
// The thread-group leader of the pid-descriptor file at fd, referenced; -ESRCH when none.
struct task_struct *pidfd_get_task(int pidfd, unsigned int *flags);
// A reserved close-on-exec descriptor number and a pid-descriptor file, neither installed;
// pidfd_prepare checks first that pid is used by a thread group leader (by a thread with
// the single-thread flag 0x80), else -EINVAL.
struct file;
int __pidfd_prepare(struct pid *pid, unsigned int flags, struct file **ret);
int pidfd_prepare(struct pid *pid, unsigned int flags, struct file **ret);
void pid_idr_init(void);
__END_DECLS

static inline struct pid *get_pid(struct pid *pid)
{
	if (pid)
		refcount_inc(&pid->count);
	return pid;
}

static inline pid_t pid_nr(struct pid *pid) { return pid ? pid->numbers[0].nr : 0; }

static inline struct pid_namespace *ns_of_pid(struct pid *pid)
{
	return pid ? pid->numbers[pid->level].ns : nullptr;
}
