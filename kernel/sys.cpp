// The small process calls: identifiers in the caller's pid namespace, process groups and
// sessions for job control, nice values for a process, a group or a user, the file-creation
// mask and the running processor; then the resource limits with their single point of
// change, and the usage reports.
#define pr_fmt(fmt) "sys: " fmt
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs_struct.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/ktime.h>
#include <orvex/mm_struct.h>
#include <orvex/panic.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/rcupdate.h>
#include <orvex/resource.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/sched/user.h>
#include <orvex/security.h>
#include <orvex/signal.h>
#include <orvex/string.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>
#include <uapi/signal.h>
#include <uapi/sysinfo.h>
#include "kernel/sched/cputime.h"
#include "kernel/sched/loadavg.h"
#include "kernel/sched/policy.h"

extern "C" void proc_clear_tty(struct task_struct *p);
extern "C" void si_meminfo(struct sysinfo *val);
extern "C" void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new) __weak;

namespace {

struct pid *task_pid_of(struct task_struct *task, enum pid_type type)
{
	return type == PIDTYPE_PID ? task->thread_pid : task->signal->pids[type];
}

pid_t task_vnr(struct task_struct *task, enum pid_type type)
{
	return __task_pid_nr_ns(task, type, nullptr);
}

// The process (thread group) of pid 0 or of the thread with that id; with RCU held.
struct task_struct *find_process_or_current(pid_t pid)
{
	return pid ? find_task_by_vpid(pid) : get_current();
}

// getpgid and getsid: one of the caller's, or another task's, ids of type.
long get_group_id(pid_t pid, enum pid_type type, int (*check)(struct task_struct *))
{
	rcu_read_guard guard;
	struct task_struct *p = find_process_or_current(pid);
	if (!p)
		return -ESRCH;
	struct pid *grp = task_pid_of(p, type);
	if (!grp)
		return -ESRCH;
	if (pid) {
		int ret = check(p);
		if (ret)
			return ret;
	}
	return pid_vnr(grp);
}

} // namespace

SYSCALL_DEFINE0(getpid)
{
	return task_vnr(get_current(), PIDTYPE_TGID);
}

SYSCALL_DEFINE0(gettid)
{
	return task_vnr(get_current(), PIDTYPE_PID);
}

SYSCALL_DEFINE0(getppid)
{
	rcu_read_guard guard;
	return task_vnr(rcu_dereference(get_current()->real_parent), PIDTYPE_TGID);
}

SYSCALL_DEFINE0(getpgrp)
{
	return task_vnr(get_current(), PIDTYPE_PGID);
}

SYSCALL_DEFINE1(getpgid, pid_t, pid)
{
	return get_group_id(pid, PIDTYPE_PGID, security_task_getpgid);
}

SYSCALL_DEFINE1(getsid, pid_t, pid)
{
	return get_group_id(pid, PIDTYPE_SID, security_task_getsid);
}

SYSCALL_DEFINE2(setpgid, pid_t, pid, pid_t, pgid)
{
	struct task_struct *group_leader = get_current()->group_leader;
	struct pid *pgrp;
	int err;

	if (!pid)
		pid = task_vnr(group_leader, PIDTYPE_PID);
	if (!pgid)
		pgid = pid;
	if (pgid < 0)
		return -EINVAL;

	rcu_read_guard rcu;
	write_lock_irq(&tasklist_lock);
	struct task_struct *p = find_task_by_vpid(pid);
	err = -ESRCH;
	if (!p)
		goto out;
	err = -EINVAL;
	if (!thread_group_leader(p))
		goto out;
	if (p->real_parent->signal == group_leader->signal) {
		err = -EPERM;
		if (task_session(p) != task_session(group_leader))
			goto out;
		// A child that has run a program of its own is out of its parent's reach.
		err = -EACCES;
		if (!(p->flags & PF_FORKNOEXEC))
			goto out;
	} else {
		err = -ESRCH;
		if (p != group_leader)
			goto out;
	}
	err = -EPERM;
	if (p->signal->leader)
		goto out;
	pgrp = task_pid_of(p, PIDTYPE_PID);
	if (pgid != pid) {
		pgrp = find_vpid(pgid);
		struct task_struct *g = pid_task(pgrp, PIDTYPE_PGID);
		if (!g || task_session(g) != task_session(group_leader))
			goto out;
	}
	err = security_task_setpgid(p, pgid);
	if (err)
		goto out;
	if (task_pgrp(p) != pgrp)
		change_pid(p, PIDTYPE_PGID, pgrp);
	err = 0;
out:
	write_unlock_irq(&tasklist_lock);
	return err;
}

SYSCALL_DEFINE0(setsid)
{
	struct task_struct *group_leader = get_current()->group_leader;
	struct pid *sid = task_pid_of(group_leader, PIDTYPE_PID);
	pid_t session = pid_vnr(sid);
	int err = -EPERM;

	write_lock_irq(&tasklist_lock);
	if (group_leader->signal->leader)
		goto out;
	// A group whose id is the caller's would end up in two sessions.
	if (pid_task(sid, PIDTYPE_PGID))
		goto out;
	group_leader->signal->leader = 1;
	if (task_session(group_leader) != sid)
		change_pid(group_leader, PIDTYPE_SID, sid);
	if (task_pgrp(group_leader) != sid)
		change_pid(group_leader, PIDTYPE_PGID, sid);
	err = session;
out:
	write_unlock_irq(&tasklist_lock);
	if (err > 0)
		proc_clear_tty(group_leader);
	return err;
}

namespace {

constexpr int PRIO_PROCESS = 0;
constexpr int PRIO_PGRP = 1;
constexpr int PRIO_USER = 2;

int set_one_prio(struct task_struct *p, int niceval, int error)
{
	const struct cred *cred = current_cred(), *pcred = __task_cred(p);
	int no_nice;

	if (!uid_eq(pcred->uid, cred->euid) && !uid_eq(pcred->euid, cred->euid) &&
	    !ns_capable(pcred->user_ns, CAP_SYS_NICE))
		return -EPERM;
	if (niceval < task_nice(p) && !can_nice(p, niceval))
		return -EACCES;
	no_nice = security_task_setnice(p, niceval);
	if (no_nice)
		return no_nice;
	if (error == -ESRCH)
		error = 0;
	set_user_nice(p, niceval);
	return error;
}

// Calls visit(task, data) for every thread that (which, who) names; -EINVAL for a bad
// which, -ESRCH when a user has no record; 0 otherwise (whether anything matched is the
// visitor's business).
template <typename Visit> int for_each_prio_target(int which, int who, Visit visit)
{
	struct task_struct *cur = get_current();

	if (which > PRIO_USER || which < PRIO_PROCESS)
		return -EINVAL;
	rcu_read_guard rcu;
	switch (which) {
	case PRIO_PROCESS: {
		struct task_struct *p = who ? find_task_by_vpid(who) : cur;
		if (p)
			visit(p);
		return 0;
	}
	case PRIO_PGRP: {
		read_lock(&tasklist_lock);
		struct pid *pgrp = who ? find_vpid(who) : task_pgrp(cur);
		struct task_struct *p, *t;
		if (pgrp)
			hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID])
				list_for_each_entry(t, &p->signal->thread_head, thread_node)
					visit(t);
		read_unlock(&tasklist_lock);
		return 0;
	}
	default: {
		const struct cred *cred = current_cred();
		kuid_t uid = cred->uid;
		struct user_struct *user = nullptr;
		if (who) {
			uid = make_kuid(cred->user_ns, (uid_t)who);
			if (!uid_eq(uid, cred->uid)) {
				user = find_user(uid);
				if (!user)
					return -ESRCH;
			}
		}
		struct pid_namespace *ns = task_active_pid_ns(cur);
		struct task_struct *p, *t;
		read_lock(&tasklist_lock);
		list_for_each_entry(p, &init_task.tasks, tasks)
			list_for_each_entry(t, &p->signal->thread_head, thread_node)
				if (uid_eq(__task_cred(t)->uid, uid) &&
				    __task_pid_nr_ns(t, PIDTYPE_PID, ns))
					visit(t);
		read_unlock(&tasklist_lock);
		if (user)
			free_uid(user);
		return 0;
	}
	}
}

} // namespace

SYSCALL_DEFINE3(setpriority, int, which, int, who, int, niceval)
{
	int error = -ESRCH;

	niceval = clamp(niceval, MIN_NICE, MAX_NICE);
	int ret = for_each_prio_target(which, who, [&](struct task_struct *p) {
		error = set_one_prio(p, niceval, error);
	});
	return ret ? ret : error;
}

// Reported as 20 - nice (1 to 40), so that a result is never negative.
SYSCALL_DEFINE2(getpriority, int, which, int, who)
{
	long retval = -ESRCH;

	int ret = for_each_prio_target(which, who, [&](struct task_struct *p) {
		long niceval = 20 - task_nice(p);
		if (niceval > retval)
			retval = niceval;
	});
	return ret ? ret : retval;
}

SYSCALL_DEFINE1(umask, int, mask)
{
	return xchg(&get_current()->fs->umask, mask & 0777);
}

SYSCALL_DEFINE3(getcpu, unsigned int *, cpup, unsigned int *, nodep, void *, unused)
{
	unsigned int cpu = (unsigned int)raw_smp_processor_id(), node = 0;
	bool fault = false;

	(void)unused;
	if (cpup)
		fault |= copy_to_user(cpup, &cpu, sizeof(cpu)) != 0;
	if (nodep)
		fault |= copy_to_user(nodep, &node, sizeof(node)) != 0;
	return fault ? -EFAULT : 0;
}

extern "C" {

const char *const rlimit_names[RLIM_NLIMITS] = {
	"Max cpu time",		"Max file size",	 "Max data size",	  "Max stack size",
	"Max core file size",	"Max resident set",	 "Max processes",	  "Max open files",
	"Max locked memory",	"Max address space",	 "Max file locks",	  "Max pending signals",
	"Max msgqueue size",	"Max nice priority",	 "Max realtime priority", "Max realtime timeout",
};

int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim,
	       struct rlimit *old_rlim)
{
	struct rlimit *rlim;
	int retval = 0;

	if (resource >= (unsigned int)RLIM_NLIMITS)
		return -EINVAL;
	if (new_rlim) {
		if (new_rlim->rlim_cur > new_rlim->rlim_max)
			return -EINVAL;
		if (resource == (unsigned int)RLIMIT_NOFILE && new_rlim->rlim_max > sysctl_nr_open)
			return -EPERM;
	}

	rlim = tsk->signal->rlim + resource;
	task_lock(tsk->group_leader);
	if (new_rlim) {
		if (new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE))
			retval = -EPERM;
		if (!retval)
			retval = security_task_setrlimit(tsk, resource, new_rlim);
	}
	if (!retval) {
		if (old_rlim)
			*old_rlim = *rlim;
		if (new_rlim)
			*rlim = *new_rlim;
	}
	task_unlock(tsk->group_leader);

	if (!retval && new_rlim && resource == (unsigned int)RLIMIT_CPU &&
	    new_rlim->rlim_cur != RLIM_INFINITY && update_rlimit_cpu)
		update_rlimit_cpu(tsk->group_leader, new_rlim->rlim_cur);
	return retval;
}

} // extern "C"

SYSCALL_DEFINE2(getrlimit, unsigned int, resource, struct rlimit *, rlim)
{
	struct rlimit value;
	int ret = do_prlimit(get_current(), resource, nullptr, &value);
	if (!ret && copy_to_user(rlim, &value, sizeof(value)))
		ret = -EFAULT;
	return ret;
}

SYSCALL_DEFINE2(setrlimit, unsigned int, resource, struct rlimit *, rlim)
{
	struct rlimit value;
	if (copy_from_user(&value, rlim, sizeof(value)))
		return -EFAULT;
	return do_prlimit(get_current(), resource, &value, nullptr);
}

namespace {

constexpr unsigned int LSM_PRLIMIT_READ = 1;
constexpr unsigned int LSM_PRLIMIT_WRITE = 2;

// Whether the caller may read or change task's limits: itself, a process of the very same
// ids, or with CAP_SYS_RESOURCE over it.
int check_prlimit_permission(struct task_struct *task, unsigned int flags)
{
	const struct cred *cred = current_cred(), *tcred;
	bool id_match;

	if (get_current() == task)
		return 0;
	tcred = __task_cred(task);
	id_match = uid_eq(cred->uid, tcred->euid) && uid_eq(cred->uid, tcred->suid) &&
		   uid_eq(cred->uid, tcred->uid) && gid_eq(cred->gid, tcred->egid) &&
		   gid_eq(cred->gid, tcred->sgid) && gid_eq(cred->gid, tcred->gid);
	if (!id_match && !ns_capable(tcred->user_ns, CAP_SYS_RESOURCE))
		return -EPERM;
	return security_task_prlimit(cred, tcred, flags);
}

} // namespace

SYSCALL_DEFINE4(prlimit64, pid_t, pid, unsigned int, resource, const struct rlimit *, new_rlim,
		struct rlimit *, old_rlim)
{
	struct rlimit old, new_;
	struct task_struct *tsk;
	unsigned int checkflags = 0;
	int ret;

	if (old_rlim)
		checkflags |= LSM_PRLIMIT_READ;
	if (new_rlim) {
		if (copy_from_user(&new_, new_rlim, sizeof(new_)))
			return -EFAULT;
		checkflags |= LSM_PRLIMIT_WRITE;
	}

	{
		rcu_read_guard rcu;
		tsk = find_process_or_current(pid);
		if (!tsk)
			return -ESRCH;
		ret = check_prlimit_permission(tsk, checkflags);
		if (ret)
			return ret;
		get_task_struct(tsk);
	}

	struct rlimit *newp = new_rlim ? &new_ : nullptr, *oldp = old_rlim ? &old : nullptr;
	if (tsk->signal == get_current()->signal) {
		ret = do_prlimit(tsk, resource, newp, oldp);
	} else {
		// Another process's record stays while the task-list lock is held and it has its pid.
		read_lock(&tasklist_lock);
		if (pid_task(tsk->thread_pid, PIDTYPE_PID) && tsk->sighand)
			ret = do_prlimit(tsk, resource, newp, oldp);
		else
			ret = -ESRCH;
		read_unlock(&tasklist_lock);
	}
	if (!ret && old_rlim && copy_to_user(old_rlim, &old, sizeof(old)))
		ret = -EFAULT;
	put_task_struct(tsk);
	return ret;
}

namespace {

struct user_timeval to_timeval(u64 ns)
{
	return { (long)(ns / NSEC_PER_SEC), (long)((ns % NSEC_PER_SEC) / NSEC_PER_USEC) };
}

void accumulate_thread_rusage(struct task_struct *t, struct rusage *r)
{
	r->ru_nvcsw += (long)t->nvcsw;
	r->ru_nivcsw += (long)t->nivcsw;
	r->ru_minflt += (long)t->min_flt;
	r->ru_majflt += (long)t->maj_flt;
	r->ru_inblock += (long)(t->ioac.rchar / 512);
	r->ru_oublock += (long)(t->ioac.wchar / 512);
}

unsigned long mm_rss_pages(struct mm_struct *mm)
{
	long sum = 0;
	for (int i = 0; i < NR_MM_COUNTERS; i++) {
		long v = atomic_long_read(&mm->rss_stat[i]);
		sum += v > 0 ? v : 0;
	}
	return (unsigned long)sum;
}


} // namespace

extern "C" void getrusage(struct task_struct *p, int who, struct rusage *r)
{
	struct signal_struct *sig = p->signal;
	u64 utime = 0, stime = 0;
	unsigned long maxrss = 0;

	memset(r, 0, sizeof(*r));
	if (who == RUSAGE_THREAD) {
		task_cputime_adjusted(get_current(), &utime, &stime);
		accumulate_thread_rusage(p, r);
		maxrss = sig->maxrss;
		goto out_thread;
	}

	spin_lock_irq(&sig->stats_lock);
	switch (who) {
	case RUSAGE_BOTH:
	case RUSAGE_CHILDREN:
		utime = sig->cutime;
		stime = sig->cstime;
		r->ru_nvcsw = (long)sig->cnvcsw;
		r->ru_nivcsw = (long)sig->cnivcsw;
		r->ru_minflt = (long)sig->cmin_flt;
		r->ru_majflt = (long)sig->cmaj_flt;
		r->ru_inblock = (long)sig->cinblock;
		r->ru_oublock = (long)sig->coublock;
		maxrss = sig->cmaxrss;
		if (who == RUSAGE_CHILDREN)
			break;
		[[fallthrough]];
	case RUSAGE_SELF:
		r->ru_nvcsw += (long)sig->nvcsw;
		r->ru_nivcsw += (long)sig->nivcsw;
		r->ru_minflt += (long)sig->min_flt;
		r->ru_majflt += (long)sig->maj_flt;
		r->ru_inblock += (long)sig->inblock;
		r->ru_oublock += (long)sig->oublock;
		if (maxrss < sig->maxrss)
			maxrss = sig->maxrss;
		break;
	default:
		BUG();
	}
	spin_unlock_irq(&sig->stats_lock);

	if (who != RUSAGE_CHILDREN) {
		{
			rcu_read_guard rcu;
			struct task_struct *t;
			list_for_each_entry(t, &sig->thread_head, thread_node)
				accumulate_thread_rusage(t, r);
		}
		u64 tu, ts;
		thread_group_cputime_adjusted(p, &tu, &ts);
		utime += tu;
		stime += ts;
	}
	if (who == RUSAGE_CHILDREN)
		goto out_children;

out_thread:
	if (p->mm) {
		unsigned long rss = max(p->mm->hiwater_rss, mm_rss_pages(p->mm));
		if (maxrss < rss)
			maxrss = rss;
	}
out_children:
	r->ru_maxrss = (long)(maxrss * (PAGE_SIZE / 1024));
	r->ru_utime = to_timeval(utime);
	r->ru_stime = to_timeval(stime);
}

SYSCALL_DEFINE2(getrusage, int, who, struct rusage *, ru)
{
	struct rusage r;

	// Process and children together is for the kernel's own callers.
	if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
		return -EINVAL;
	getrusage(get_current(), who, &r);
	return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

namespace {

// Nanoseconds to the clock ticks user space counts in.
long ns_to_clock_t(u64 ns)
{
	return (long)(ns / (NSEC_PER_SEC / USER_HZ));
}

} // namespace

SYSCALL_DEFINE1(times, struct tms *, tbuf)
{
	if (tbuf) {
		struct tms tmp;
		struct task_struct *cur = get_current();
		struct signal_struct *sig = cur->signal;
		u64 tgutime, tgstime;

		thread_group_cputime_adjusted(cur, &tgutime, &tgstime);
		spin_lock_irq(&sig->stats_lock);
		u64 cutime = sig->cutime, cstime = sig->cstime;
		spin_unlock_irq(&sig->stats_lock);
		tmp.tms_utime = ns_to_clock_t(tgutime);
		tmp.tms_stime = ns_to_clock_t(tgstime);
		tmp.tms_cutime = ns_to_clock_t(cutime);
		tmp.tms_cstime = ns_to_clock_t(cstime);
		if (copy_to_user(tbuf, &tmp, sizeof(tmp)))
			return -EFAULT;
	}
	return (long)jiffies_64_to_clock_t(get_jiffies_64());
}

// The system's vital figures: uptime, loads, the thread count and the memory totals.
extern "C" int do_sysinfo(struct sysinfo *info)
{
	memset(info, 0, sizeof(*info));

	// Whole seconds of boot-based time, a started second counted as one.
	ktime_t boot = ktime_get_boottime();
	info->uptime = (long)(boot / NSEC_PER_SEC) + (boot % NSEC_PER_SEC ? 1 : 0);

	// The load averages with 16 fraction bits instead of 11.
	get_avenrun(info->loads, 0, 16 - FSHIFT);
	info->procs = (unsigned short)nr_threads;

	// There is no swap: its two totals stay 0.
	si_meminfo(info);

	// In bytes with a unit of 1 when the totals fit; in pages otherwise.
	unsigned long total = info->totalram + info->totalswap;
	if (total < info->totalram)
		return 0;
	unsigned int shift = 0;
	for (unsigned int unit = info->mem_unit; unit > 1; unit >>= 1, shift++) {
		if (total > ~0UL / 2)
			return 0;
		total <<= 1;
	}
	unsigned long *fields[] = { &info->totalram,  &info->freeram,  &info->sharedram,
				    &info->bufferram, &info->totalswap, &info->freeswap,
				    &info->totalhigh, &info->freehigh };
	for (unsigned long *f : fields)
		*f <<= shift;
	info->mem_unit = 1;
	return 0;
}

SYSCALL_DEFINE1(sysinfo, struct sysinfo *, info)
{
	struct sysinfo val;

	do_sysinfo(&val);
	return copy_to_user(info, &val, sizeof(val)) ? -EFAULT : 0;
}
