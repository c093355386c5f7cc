// Scheduling policy and priority: nice changes, the one routine behind every change of policy
// and priority (__sched_setscheduler) with its wrappers, priority inheritance's class switch,
// the stopper's installation, the two yields, and the scheduler's system-call bodies.
#define pr_fmt(fmt) "sched: " fmt
#include "kernel/sched/policy.h"
#include "kernel/sched/fair.h"
#include <asm/pgtable_64_types.h>
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/ktime.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/pid.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/slab.h>
#include "kernel/sched/affinity.h"
#include <orvex/security.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>
#include <orvex/string.h>

extern "C" {
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
}

namespace {

constexpr int MAX_DL_PRIO = 0;

inline bool task_has_dl_policy(const struct task_struct *p) { return dl_policy((int)p->policy); }
inline bool task_has_rt_policy(const struct task_struct *p) { return rt_policy((int)p->policy); }
inline bool dl_prio(int prio) { return prio < MAX_DL_PRIO; }
inline bool rt_prio(int prio) { return prio < MAX_RT_PRIO; } // real-time or deadline

// The priority a policy gives without inheritance.
int __normal_prio(int policy, int rt_prio, int nice)
{
	if (dl_policy(policy))
		return MAX_DL_PRIO - 1;
	if (rt_policy(policy))
		return MAX_RT_PRIO - 1 - rt_prio;
	return DEFAULT_PRIO + nice;
}

int normal_prio(const struct task_struct *p)
{
	return __normal_prio((int)p->policy, (int)p->rt_priority, task_nice(p));
}

// The effective priority: a real-time or deadline boost stays.
int effective_prio(const struct task_struct *p)
{
	if (!rt_prio(p->prio))
		return normal_prio(p);
	return p->prio;
}

bool check_same_owner(const struct task_struct *p)
{
	const struct cred *cred = current_cred(), *pcred = __task_cred(p);
	return cred->euid.val == pcred->euid.val || cred->euid.val == pcred->uid.val;
}

struct sched_perm sched_perm_of(const struct task_struct *p)
{
	struct sched_perm perm;
	perm.nice_limit = task_rlimit(p, RLIMIT_NICE);
	perm.rtprio_limit = task_rlimit(p, RLIMIT_RTPRIO);
	perm.cap_nice = capable(CAP_SYS_NICE);
	perm.same_owner = check_same_owner(p);
	return perm;
}

// The pi donor's priority, when it is stronger than prio.
int rt_effective_prio(struct task_struct *p, int prio)
{
	struct task_struct *pi_task = p->pi_top_task;
	if (pi_task && pi_task->prio < prio)
		return pi_task->prio;
	return prio;
}

bool fair_params_changed(const struct task_struct *p, const struct sched_attr *attr)
{
	if (attr->sched_nice != task_nice(p))
		return true;
	u64 slice = p->se.custom_slice ? p->se.slice : 0;
	return attr->sched_runtime != slice;
}

void __setscheduler_params(struct task_struct *p, const struct sched_attr *attr)
{
	int policy = (int)attr->sched_policy;

	if (policy == -1) // the legacy call keeps the policy
		policy = (int)p->policy;
	p->policy = (unsigned int)policy;

	if (dl_policy(policy)) {
		__setparam_dl(p, attr);
	} else if (fair_policy(policy) || idle_policy(policy)) {
		p->static_prio = DEFAULT_PRIO + attr->sched_nice;
		if (attr->sched_runtime) {
			u64 slice = attr->sched_runtime;
			if (slice < SCHED_SLICE_MIN_NS)
				slice = SCHED_SLICE_MIN_NS;
			if (slice > SCHED_SLICE_MAX_NS)
				slice = SCHED_SLICE_MAX_NS;
			p->se.slice = slice;
			p->se.custom_slice = 1;
		} else {
			p->se.slice = sysctl_sched_base_slice;
			p->se.custom_slice = 0;
		}
	}
	if (rt_policy(policy) || dl_policy(policy))
		p->timer_slack_ns = 0;
	else if (!p->timer_slack_ns)
		p->timer_slack_ns = p->default_timer_slack_ns;
	p->rt_priority = attr->sched_priority;
	p->normal_prio = normal_prio(p);
	set_load_weight(p, true);
}

// A fair entity in delayed dequeue leaves for good before its task changes class.
void finish_delayed_dequeue(struct rq *rq, struct task_struct *p,
			    const struct sched_class *next_class)
{
	if (p->sched_class != next_class && p->se.sched_delayed)
		dequeue_task(rq, p, DEQUEUE_SLEEP | DEQUEUE_NOCLOCK | DEQUEUE_DELAYED);
}

// Steps 2-6 of the setter: the record's validity and, for user requests, the permission rules.
int sched_check_attr(struct task_struct *p, const struct sched_attr *attr, int *policy_io,
		     int *reset_io, bool user)
{
	int policy = *policy_io;

	if (policy < 0) {
		*reset_io = p->sched_reset_on_fork;
		policy = (int)p->policy;
		*policy_io = policy;
	} else {
		*reset_io = !!(attr->sched_flags & SCHED_FLAG_RESET_ON_FORK);
		if (!valid_policy(policy))
			return -EINVAL;
	}
	if (attr->sched_flags & ~(u64)(SCHED_FLAG_ALL | SCHED_FLAG_SUGOV))
		return -EINVAL;
	if (attr->sched_priority > (unsigned int)MAX_RT_PRIO_USER)
		return -EINVAL;
	if (dl_policy(policy)) {
		if (!__checkparam_dl(attr))
			return -EINVAL;
	} else if (rt_policy(policy) != (attr->sched_priority != 0)) {
		return -EINVAL;
	}
	if (user) {
		struct sched_perm perm = sched_perm_of(p);
		int ret = sched_user_permitted(p, attr, policy, *reset_io, &perm);
		if (ret)
			return ret;
		if (attr->sched_flags & SCHED_FLAG_SUGOV)
			return -EINVAL;
		ret = security_task_setscheduler(p);
		if (ret)
			return ret;
	}
	if (attr->sched_flags & SCHED_FLAG_UTIL_CLAMP)
		return -EOPNOTSUPP;
	return 0;
}

// Nothing changes: only the reset-on-fork flag is stored.
bool sched_attr_unchanged(struct task_struct *p, const struct sched_attr *attr, int policy)
{
	if (policy != (int)p->policy)
		return false;
	if (fair_policy(policy) && fair_params_changed(p, attr))
		return false;
	if (rt_policy(policy) && attr->sched_priority != p->rt_priority)
		return false;
	if (dl_policy(policy) && dl_param_changed(p, attr))
		return false;
	return !(attr->sched_flags & SCHED_FLAG_UTIL_CLAMP);
}

int do_sched_setscheduler(int pid, int policy, const struct sched_param *param);
struct task_struct *find_process_by_pid(int pid);

void do_sched_yield(void)
{
	struct rq_flags rf;
	struct rq *rq;

	local_irq_disable();
	rq = this_rq();
	rq_lock(rq, &rf);
	if (sched_schedstats)
		rq->yld_count++;
	struct task_struct *curr = rq->curr;
	if (curr->sched_class->yield_task)
		curr->sched_class->yield_task(rq);
	rq_unlock(rq, &rf);
	local_irq_enable();
	schedule();
}

void get_params(struct task_struct *p, struct sched_attr *attr)
{
	if (task_has_dl_policy(p)) {
		__getparam_dl(p, attr);
	} else if (task_has_rt_policy(p)) {
		attr->sched_priority = p->rt_priority;
	} else {
		attr->sched_nice = task_nice(p);
		attr->sched_runtime = p->se.slice;
	}
}

// A user range of len bytes that stays below the top of user space.
bool user_range_ok(const void *ptr, unsigned long len)
{
	unsigned long addr = (unsigned long)ptr;
	return len <= TASK_SIZE_MAX && addr <= TASK_SIZE_MAX - len;
}

} // namespace

extern "C" {

int task_prio(const struct task_struct *p) { return p->prio - MAX_RT_PRIO; }

bool sched_nice_permitted(int nice, const struct sched_perm *perm)
{
	return (unsigned long)(20 - nice) <= perm->nice_limit || perm->cap_nice;
}

bool can_nice(const struct task_struct *p, int nice)
{
	struct sched_perm perm = sched_perm_of(p);
	return sched_nice_permitted(nice, &perm);
}

int sched_user_permitted(const struct task_struct *p, const struct sched_attr *attr, int policy,
			 bool reset_on_fork, const struct sched_perm *perm)
{
	if (perm->cap_nice)
		return 0;
	if (fair_policy(policy) && attr->sched_nice < task_nice(p) &&
	    !sched_nice_permitted(attr->sched_nice, perm))
		return -EPERM;
	if (rt_policy(policy)) {
		// Without a real-time limit the policy may not change; within one the priority may
		// not rise above both the current priority and the limit.
		if (!perm->rtprio_limit && policy != (int)p->policy)
			return -EPERM;
		if (attr->sched_priority > p->rt_priority && attr->sched_priority > perm->rtprio_limit)
			return -EPERM;
	}
	if (dl_policy(policy))
		return -EPERM;
	if (idle_policy((int)p->policy) && !idle_policy(policy) &&
	    !sched_nice_permitted(task_nice(p), perm))
		return -EPERM;
	if (!perm->same_owner)
		return -EPERM;
	if (p->sched_reset_on_fork && !reset_on_fork)
		return -EPERM;
	return 0;
}

void set_user_nice(struct task_struct *p, long nice)
{
	struct rq_flags rf;

	if (task_nice(p) == nice || nice < MIN_NICE || nice > MAX_NICE)
		return;
	struct rq *rq = task_rq_lock(p, &rf);
	update_rq_clock(rq);

	// A real-time or deadline task only keeps the value for a later return to a fair policy.
	if (task_has_dl_policy(p) || task_has_rt_policy(p)) {
		p->static_prio = (int)nice + DEFAULT_PRIO;
		task_rq_unlock(rq, p, &rf);
		return;
	}
	bool queued = task_on_rq_queued(p);
	bool running = task_current(rq, p);
	if (queued)
		dequeue_task(rq, p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
	if (running)
		p->sched_class->put_prev_task(rq, p, nullptr);

	p->static_prio = (int)nice + DEFAULT_PRIO;
	set_load_weight(p, true);
	int old_prio = p->prio;
	p->normal_prio = normal_prio(p);
	p->prio = effective_prio(p);

	if (queued)
		enqueue_task(rq, p, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
	if (running)
		p->sched_class->set_next_task(rq, p, false);
	p->sched_class->prio_changed(rq, p, old_prio);
	task_rq_unlock(rq, p, &rf);
}

int __sched_setscheduler(struct task_struct *p, const struct sched_attr *uattr, bool user, bool pi)
{
	// A nice value outside the range counts as its nearest end, from any caller: it indexes
	// the weight table.
	struct sched_attr kattr = *uattr;
	if (kattr.sched_nice < MIN_NICE)
		kattr.sched_nice = MIN_NICE;
	if (kattr.sched_nice > MAX_NICE)
		kattr.sched_nice = MAX_NICE;
	const struct sched_attr *attr = &kattr;
	int oldpolicy = -1, policy = (int)attr->sched_policy;
	int retval, oldprio, newprio, queued, running, reset_on_fork;
	const struct sched_class *prev_class, *next_class;
	struct balance_callback *head;
	struct rq_flags rf;
	int queue_flags = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
	struct rq *rq;

	BUG_ON(pi && in_interrupt());
recheck:
	policy = (int)attr->sched_policy;
	retval = sched_check_attr(p, attr, &policy, &reset_on_fork, user);
	if (retval)
		return retval;
	// A policy read from the task is checked again under the lock.
	oldpolicy = (int)attr->sched_policy < 0 ? policy : -1;
	// The cpuset lock guards deadline bandwidth moves; it comes with the deadline class.

	rq = task_rq_lock(p, &rf);
	update_rq_clock(rq);

	if (p == rq->stop) {
		retval = -EINVAL;
		goto unlock;
	}
	if (sched_attr_unchanged(p, attr, policy)) {
		p->sched_reset_on_fork = reset_on_fork;
		retval = 0;
		goto unlock;
	}
	// A policy read from the task that changed meanwhile: judge the request again.
	if (unlikely(oldpolicy != -1 && oldpolicy != (int)p->policy)) {
		task_rq_unlock(rq, p, &rf);
		goto recheck;
	}
	if ((dl_policy(policy) || task_has_dl_policy(p)) && sched_dl_overflow(p, policy, attr)) {
		retval = -EBUSY;
		goto unlock;
	}

	p->sched_reset_on_fork = reset_on_fork;
	oldprio = p->prio;
	newprio = __normal_prio(policy, (int)attr->sched_priority, attr->sched_nice);
	if (pi) {
		newprio = rt_effective_prio(p, newprio);
		if (newprio == oldprio)
			queue_flags &= ~DEQUEUE_MOVE;
	}
	prev_class = p->sched_class;
	next_class = __setscheduler_class(policy, newprio);
	finish_delayed_dequeue(rq, p, next_class);

	queued = task_on_rq_queued(p);
	running = task_current(rq, p);
	if (queued)
		dequeue_task(rq, p, queue_flags);
	if (running)
		p->sched_class->put_prev_task(rq, p, nullptr);

	if (!(attr->sched_flags & SCHED_FLAG_KEEP_PARAMS)) {
		__setscheduler_params(p, attr);
		p->sched_class = next_class;
		p->prio = newprio;
	}
	check_class_changing(rq, p, prev_class);
	if (queued) {
		// A task that got weaker goes to the front of its new list.
		if (oldprio < p->prio)
			queue_flags |= ENQUEUE_HEAD;
		enqueue_task(rq, p, queue_flags);
	}
	if (running)
		p->sched_class->set_next_task(rq, p, false);
	check_class_changed(rq, p, prev_class, oldprio);

	head = splice_balance_callbacks(rq);
	task_rq_unlock(rq, p, &rf);
	// The priority-inheritance chain is adjusted once the real-time mutex exists.
	balance_callbacks(rq, head);
	return 0;

unlock:
	task_rq_unlock(rq, p, &rf);
	return retval;
}

} // extern "C"

namespace {

int _sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param,
			bool check)
{
	struct sched_attr attr = {};
	attr.sched_policy = (unsigned int)policy;
	attr.sched_priority = (unsigned int)param->sched_priority;
	attr.sched_nice = task_nice(p);
	if (p->se.custom_slice)
		attr.sched_runtime = p->se.slice;
	if (policy >= 0 && (policy & SCHED_RESET_ON_FORK)) {
		attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
		attr.sched_policy = (unsigned int)(policy & ~SCHED_RESET_ON_FORK);
	}
	return __sched_setscheduler(p, &attr, check, true);
}

} // namespace

extern "C" {

int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param)
{
	return _sched_setscheduler(p, policy, param, true);
}

int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param)
{
	return _sched_setscheduler(p, policy, param, false);
}

int sched_setattr(struct task_struct *p, const struct sched_attr *attr)
{
	return __sched_setscheduler(p, attr, true, true);
}

int sched_setattr_nocheck(struct task_struct *p, const struct sched_attr *attr)
{
	return __sched_setscheduler(p, attr, false, true);
}

void sched_set_fifo(struct task_struct *p)
{
	struct sched_param sp = { MAX_RT_PRIO / 2 };
	WARN_ON_ONCE(sched_setscheduler_nocheck(p, SCHED_FIFO, &sp) != 0);
}

void sched_set_fifo_low(struct task_struct *p)
{
	struct sched_param sp = { 1 };
	WARN_ON_ONCE(sched_setscheduler_nocheck(p, SCHED_FIFO, &sp) != 0);
}

void sched_set_normal(struct task_struct *p, int nice)
{
	struct sched_attr attr = {};
	attr.sched_policy = SCHED_NORMAL;
	attr.sched_nice = nice;
	WARN_ON_ONCE(sched_setattr_nocheck(p, &attr) != 0);
}

void sched_set_stop_task(int cpu, struct task_struct *stop)
{
	struct sched_param param = { MAX_RT_PRIO - 1 };
	struct task_struct *old_stop = cpu_rq(cpu)->stop;

	if (stop) {
		// Seen from outside it is the strongest real-time task; the class does the rest.
		sched_setscheduler_nocheck(stop, SCHED_FIFO, &param);
		stop->sched_class = &stop_sched_class;
	}
	cpu_rq(cpu)->stop = stop;
	if (old_stop)
		old_stop->sched_class = &rt_sched_class;
}

// Called with p->pi_lock held by the real-time mutex code.
void rt_mutex_setprio(struct task_struct *p, struct task_struct *pi_task)
{
	int prio = p->normal_prio;
	if (pi_task && pi_task->prio < prio)
		prio = pi_task->prio;

	if (p->pi_top_task == pi_task && prio == p->prio && !dl_prio(prio))
		return;

	struct rq_flags rf;
	struct rq *rq = __task_rq_lock(p, &rf);
	update_rq_clock(rq);
	// Set under both locks, so that either one is enough to read it.
	p->pi_top_task = pi_task;

	if (prio == p->prio && !dl_prio(prio))
		goto out_unlock;
	if (unlikely(p == rq->idle)) {
		// The idle task is never boosted.
		WARN_ON(p != rq->curr);
		goto out_unlock;
	}
	{
		int oldprio = p->prio;
		int queue_flag = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
		if (oldprio == prio)
			queue_flag &= ~DEQUEUE_MOVE;
		const struct sched_class *prev_class = p->sched_class;
		const struct sched_class *next_class = __setscheduler_class((int)p->policy, prio);
		finish_delayed_dequeue(rq, p, next_class);

		bool queued = task_on_rq_queued(p);
		bool running = task_current(rq, p);
		if (queued)
			dequeue_task(rq, p, queue_flag);
		if (running)
			p->sched_class->put_prev_task(rq, p, nullptr);

		if (dl_prio(prio)) {
			// Deadline boosts come with the deadline class.
			queue_flag |= ENQUEUE_REPLENISH;
		} else if (rt_prio(prio)) {
			if (oldprio < prio)
				queue_flag |= ENQUEUE_HEAD;
		} else if (rt_prio(oldprio)) {
			p->rt.timeout = 0;
		}
		p->sched_class = next_class;
		p->prio = prio;
		check_class_changing(rq, p, prev_class);
		if (queued)
			enqueue_task(rq, p, queue_flag);
		if (running)
			p->sched_class->set_next_task(rq, p, false);
		check_class_changed(rq, p, prev_class, oldprio);
	}
out_unlock:
	{
		struct balance_callback *head = splice_balance_callbacks(rq);
		__task_rq_unlock(rq, &rf);
		balance_callbacks(rq, head);
	}
}

void yield(void)
{
	__set_current_state(TASK_RUNNING);
	do_sched_yield();
}

__no_lock_analysis int yield_to(struct task_struct *p, bool preempt)
{
	struct task_struct *curr = get_current();
	struct rq *rq, *p_rq;
	unsigned long flags;
	int yielded = 0;

	raw_spin_lock_irqsave(&p->pi_lock, flags);
	rq = this_rq();
again:
	p_rq = task_rq(p);
	// Both processors have one task each: nothing to give up for.
	if (rq->nr_running == 1 && p_rq->nr_running == 1) {
		raw_spin_unlock_irqrestore(&p->pi_lock, flags);
		return -ESRCH;
	}
	double_rq_lock(rq, p_rq);
	if (task_rq(p) != p_rq) {
		double_rq_unlock(rq, p_rq);
		goto again;
	}
	if (!curr->sched_class->yield_to_task || curr->sched_class != p->sched_class ||
	    task_on_cpu(p_rq, p) || READ_ONCE(p->__state) != TASK_RUNNING)
		goto out_unlock;
	yielded = curr->sched_class->yield_to_task(rq, p);
	if (yielded) {
		if (sched_schedstats)
			rq->yld_count++;
		if (preempt && rq != p_rq)
			resched_curr(p_rq);
	}
out_unlock:
	double_rq_unlock(rq, p_rq);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	if (yielded > 0)
		schedule();
	return yielded;
}

void normalize_task(struct task_struct *p)
{
	p->se.exec_start = 0;
	if (sched_schedstats) {
		p->stats.wait_start = 0;
		p->stats.sleep_start = 0;
		p->stats.block_start = 0;
	}
	if (!rt_prio(p->prio)) {
		// A fair task only loses a negative nice.
		if (task_nice(p) < 0)
			set_user_nice(p, 0);
		return;
	}
	struct sched_attr attr = {};
	attr.sched_policy = SCHED_NORMAL;
	__sched_setscheduler(p, &attr, false, false);
}

// Every user thread loses its real-time policy and its negative nice; kernel threads keep
// theirs. The resets run under the task-list lock, which spins: none of them sleeps, because
// no task can hold the deadline policy whose reset would take the cpuset lock.
void normalize_rt_tasks(void)
{
	struct task_struct *g, *p;

	read_lock(&tasklist_lock);
	list_for_each_entry(g, &init_task.tasks, tasks) {
		list_for_each_entry(p, &g->signal->thread_head, thread_node) {
			if (p->flags & PF_KTHREAD)
				continue;
			normalize_task(p);
		}
	}
	read_unlock(&tasklist_lock);
}

int sched_nice_target(int nice, long increment)
{
	if (increment < -40)
		increment = -40;
	if (increment > 40)
		increment = 40;
	long target = nice + increment;
	if (target < MIN_NICE)
		target = MIN_NICE;
	if (target > MAX_NICE)
		target = MAX_NICE;
	return (int)target;
}

long do_nice(struct task_struct *p, long increment, const struct sched_perm *perm)
{
	int nice = sched_nice_target(task_nice(p), increment);

	if (increment < 0 && !sched_nice_permitted(nice, perm))
		return -EPERM;
	long retval = security_task_setnice(p, nice);
	if (retval)
		return retval;
	set_user_nice(p, nice);
	return 0;
}

// User copies of the attribute record.

int sched_copy_attr(struct sched_attr *uattr, struct sched_attr *attr)
{
	unsigned int size;

	memset(attr, 0, sizeof(*attr));
	if (copy_from_user(&size, &uattr->size, sizeof(size)))
		return -EFAULT;
	if (!size)
		size = SCHED_ATTR_SIZE_VER0;
	if (size < SCHED_ATTR_SIZE_VER0 || size > 4096)
		goto err_size;
	if (size > sizeof(*attr)) {
		// A newer record is accepted when everything we do not know is zero.
		const unsigned char *tail = (const unsigned char *)uattr + sizeof(*attr);
		unsigned long left = size - sizeof(*attr);
		unsigned char chunk[64];
		while (left) {
			unsigned long n = left < sizeof(chunk) ? left : sizeof(chunk);
			if (copy_from_user(chunk, tail, n))
				return -EFAULT;
			for (unsigned long i = 0; i < n; i++)
				if (chunk[i])
					goto err_size;
			tail += n;
			left -= n;
		}
		size = sizeof(*attr);
	}
	if (copy_from_user(attr, uattr, size))
		return -EFAULT;
	if ((attr->sched_flags & SCHED_FLAG_UTIL_CLAMP) && size < SCHED_ATTR_SIZE_VER1)
		return -EINVAL;
	if (attr->sched_nice < MIN_NICE)
		attr->sched_nice = MIN_NICE;
	if (attr->sched_nice > MAX_NICE)
		attr->sched_nice = MAX_NICE;
	return 0;

err_size:
	size = sizeof(*attr);
	(void)copy_to_user(&uattr->size, &size, sizeof(size));
	return -E2BIG;
}

int sched_attr_copy_to_user(struct sched_attr *uattr, struct sched_attr *kattr, unsigned int usize)
{
	if (!user_range_ok(uattr, usize))
		return -EFAULT;
	kattr->size = usize < sizeof(*kattr) ? usize : (unsigned int)sizeof(*kattr);
	if (copy_to_user(uattr, kattr, kattr->size))
		return -EFAULT;
	return 0;
}

} // extern "C"

namespace {

struct task_struct *find_process_by_pid(int pid)
{
	return pid ? find_task_by_vpid(pid) : get_current();
}

// The task a reading call looks at: -EINVAL for a negative pid, -ESRCH when there is none,
// or the security hook's refusal.
long find_task_to_read(int pid, struct task_struct **pp)
{
	if (pid < 0)
		return -EINVAL;
	struct task_struct *p = find_process_by_pid(pid);
	if (!p)
		return -ESRCH;
	long retval = security_task_getscheduler(p);
	if (retval)
		return retval;
	*pp = p;
	return 0;
}

int do_sched_setscheduler(int pid, int policy, const struct sched_param *param)
{
	struct sched_param lparam;

	if (!param || pid < 0)
		return -EINVAL;
	if (copy_from_user(&lparam, param, sizeof(lparam)))
		return -EFAULT;
	struct task_struct *p = find_process_by_pid(pid);
	if (!p)
		return -ESRCH;
	// Task references are counted once tasks can end.
	return sched_setscheduler(p, policy, &lparam);
}

// The user's mask: min(len, 16) bytes, the rest cleared.
int get_user_cpu_mask(const unsigned long *user_mask_ptr, unsigned int len, struct cpumask *new_mask)
{
	if (len < sizeof(struct cpumask))
		cpumask_clear(new_mask);
	else if (len > sizeof(struct cpumask))
		len = sizeof(struct cpumask);
	return copy_from_user(new_mask, user_mask_ptr, len) ? -EFAULT : 0;
}

// The real-time policies' bound, 0 for the others (and the reserved 7), -EINVAL otherwise.
long priority_bound(int policy, long rt_bound)
{
	switch (policy) {
	case SCHED_FIFO:
	case SCHED_RR:
		return rt_bound;
	case SCHED_DEADLINE:
	case SCHED_NORMAL:
	case SCHED_BATCH:
	case SCHED_IDLE:
	case 7:
		return 0;
	}
	return -EINVAL;
}

extern "C" long sched_rr_get_interval(int pid, struct timespec64 *t);

// Writes the interval as a user time value of seconds and nanoseconds of type T each.
template <typename T> long put_rr_interval(int pid, void *interval)
{
	struct timespec64 t;
	long retval = sched_rr_get_interval(pid, &t);
	if (retval)
		return retval;
	struct {
		T tv_sec;
		T tv_nsec;
	} ut = { (T)t.tv_sec, (T)t.tv_nsec };
	return copy_to_user(interval, &ut, sizeof(ut)) ? -EFAULT : 0;
}

} // namespace

extern "C" {

SYSCALL_DEFINE3(sched_setscheduler, int, pid, int, policy, const struct sched_param *, param)
{
	if (policy < 0)
		return -EINVAL;
	return do_sched_setscheduler(pid, policy, param);
}

SYSCALL_DEFINE2(sched_setparam, int, pid, const struct sched_param *, param)
{
	return do_sched_setscheduler(pid, -1, param);
}

SYSCALL_DEFINE3(sched_setattr, int, pid, struct sched_attr *, uattr, unsigned int, flags)
{
	struct sched_attr attr;

	if (!uattr || pid < 0 || flags)
		return -EINVAL;
	int retval = sched_copy_attr(uattr, &attr);
	if (retval)
		return retval;
	if ((int)attr.sched_policy < 0)
		return -EINVAL;
	if (attr.sched_flags & SCHED_FLAG_KEEP_POLICY)
		attr.sched_policy = (unsigned int)-1;
	struct task_struct *p = find_process_by_pid(pid);
	if (!p)
		return -ESRCH;
	if (attr.sched_flags & SCHED_FLAG_KEEP_PARAMS)
		get_params(p, &attr);
	return sched_setattr(p, &attr);
}

SYSCALL_DEFINE1(sched_getscheduler, int, pid)
{
	struct task_struct *p;
	long retval = find_task_to_read(pid, &p);
	if (retval)
		return retval;
	retval = p->policy;
	if (p->sched_reset_on_fork)
		retval |= SCHED_RESET_ON_FORK;
	return retval;
}

SYSCALL_DEFINE2(sched_getparam, int, pid, struct sched_param *, param)
{
	struct sched_param lp = { 0 };

	if (!param)
		return -EINVAL;
	struct task_struct *p;
	long retval = find_task_to_read(pid, &p);
	if (retval)
		return retval;
	if (task_has_rt_policy(p))
		lp.sched_priority = (int)p->rt_priority;
	return copy_to_user(param, &lp, sizeof(*param)) ? -EFAULT : 0;
}

SYSCALL_DEFINE4(sched_getattr, int, pid, struct sched_attr *, uattr, unsigned int, usize, unsigned int, flags)
{
	struct sched_attr kattr = {};

	if (!uattr || usize > 4096 || usize < SCHED_ATTR_SIZE_VER0 || flags)
		return -EINVAL;
	struct task_struct *p;
	long retval = find_task_to_read(pid, &p);
	if (retval)
		return retval;
	kattr.sched_policy = p->policy;
	if (p->sched_reset_on_fork)
		kattr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
	get_params(p, &kattr);
	kattr.sched_flags &= SCHED_FLAG_ALL;
	return sched_attr_copy_to_user(uattr, &kattr, usize);
}

SYSCALL_DEFINE3(sched_setaffinity, int, pid, unsigned int, len, const unsigned long *, user_mask_ptr)
{
	struct cpumask new_mask;

	int retval = get_user_cpu_mask(user_mask_ptr, len, &new_mask);
	if (retval)
		return retval;
	return sched_setaffinity(pid, &new_mask);
}

// Applies a requested mask checked against what the task's cpuset allows: with cpusets off,
// every possible processor, and the allowed set cannot change under the call.
long __sched_setaffinity(struct task_struct *p, struct affinity_context *ctx)
{
	struct cpumask new_mask;
	cpumask_and(&new_mask, ctx->new_mask, cpu_possible_mask);
	long retval = dl_task_check_affinity(p, &new_mask);
	if (retval)
		return retval;
	ctx->new_mask = &new_mask;
	ctx->flags |= SCA_CHECK;
	return __set_cpus_allowed_ptr(p, ctx);
}

// The affinity request of a task: kept as the task's user mask once applied.
long sched_setaffinity(pid_t pid, const struct cpumask *in_mask)
{
	rcu_read_lock();
	struct task_struct *p = find_process_by_pid(pid);
	if (!p) {
		rcu_read_unlock();
		return -ESRCH;
	}
	get_task_struct(p);
	rcu_read_unlock();

	long retval;
	if (p->flags & PF_NO_SETAFFINITY) {
		retval = -EINVAL;
		goto out;
	}
	if (!check_same_owner(p) && !capable(CAP_SYS_NICE)) {
		retval = -EPERM;
		goto out;
	}
	retval = security_task_setscheduler(p);
	if (retval)
		goto out;
	{
		auto *user_mask = (struct cpumask *)kmalloc(sizeof(struct cpumask), GFP_KERNEL);
		if (!user_mask) {
			retval = -ENOMEM;
			goto out;
		}
		cpumask_copy(user_mask, in_mask);
		struct affinity_context ac = { in_mask, user_mask, SCA_USER };
		retval = __sched_setaffinity(p, &ac);
		// The mask it replaced, or the new one when it was not installed.
		kfree(ac.user_mask);
	}
out:
	put_task_struct(p);
	return retval;
}

// The processors a task may run on that take ordinary tasks now: its mask without the
// inactive ones.
long sched_getaffinity(pid_t pid, struct cpumask *mask)
{
	unsigned long flags;
	struct task_struct *p;
	rcu_read_lock();
	long retval = find_task_to_read(pid, &p);
	if (!retval) {
		raw_spin_lock_irqsave(&p->pi_lock, flags);
		cpumask_and(mask, &p->cpus_mask, cpu_active_mask);
		raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	}
	rcu_read_unlock();
	return retval;
}

SYSCALL_DEFINE3(sched_getaffinity, int, pid, unsigned int, len, unsigned long *, user_mask_ptr)
{
	// Mask operations cover the possible processors only: the words past them are copied
	// out too and must not carry stack contents.
	struct cpumask mask = {};

	if ((len * 8) < nr_cpu_ids || (len & (sizeof(unsigned long) - 1)))
		return -EINVAL;
	long retval = sched_getaffinity(pid, &mask);
	if (retval)
		return retval;
	unsigned int retlen = len < sizeof(mask) ? len : (unsigned int)sizeof(mask);
	if (copy_to_user(user_mask_ptr, &mask, retlen))
		return -EFAULT;
	return retlen;
}

SYSCALL_DEFINE0(sched_yield)
{
	do_sched_yield();
	return 0;
}

SYSCALL_DEFINE1(sched_get_priority_max, int, policy) { return priority_bound(policy, MAX_RT_PRIO_USER); }
SYSCALL_DEFINE1(sched_get_priority_min, int, policy) { return priority_bound(policy, 1); }

long sched_rr_get_interval(int pid, struct timespec64 *t)
{
	struct rq_flags rf;

	struct task_struct *p;
	long retval = find_task_to_read(pid, &p);
	if (retval)
		return retval;
	struct rq *rq = task_rq_lock(p, &rf);
	unsigned int time_slice = 0;
	if (p->sched_class->get_rr_interval)
		time_slice = p->sched_class->get_rr_interval(rq, p);
	task_rq_unlock(rq, p, &rf);
	jiffies_to_timespec64(time_slice, t);
	return 0;
}

SYSCALL_DEFINE2(sched_rr_get_interval, int, pid, void *, interval)
{
	return put_rr_interval<s64>(pid, interval);
}

long __do_sys_sched_rr_get_interval_time32(int pid, void *interval)
{
	return put_rr_interval<s32>(pid, interval);
}

long __do_sys_nice(int increment)
{
	struct task_struct *p = get_current();
	struct sched_perm perm = sched_perm_of(p);
	return do_nice(p, increment, &perm);
}

} // extern "C"
