// Scheduling policy through the kernel interfaces, on task records that are never queued: the
// setter's validity rules and what a change leaves behind, the unchanged request, the
// permission rules, nice values and their limits, fair slices, set_user_nice on real-time and
// boosted tasks, priority inheritance's class switch, the stopper's installation and the
// system calls' argument checks.
#include "testing/ktest/ktest.h"
#include "kernel/sched/policy.h"
#include "kernel/sched/tests/sole_runnable.h"
#include "kernel/sched/fair.h"
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/ktime.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/timer.h>

KTEST_SUITE(sched_policy, KTEST_LATE);

extern "C" {
long __do_sys_sched_getscheduler(int pid);
long __do_sys_sched_getparam(int pid, struct sched_param *param);
long __do_sys_sched_setscheduler(int pid, int policy, const struct sched_param *param);
long __do_sys_sched_setattr(int pid, struct sched_attr *uattr, unsigned int flags);
long __do_sys_sched_getattr(int pid, struct sched_attr *uattr, unsigned int usize, unsigned int flags);
long __do_sys_sched_getaffinity(int pid, unsigned int len, unsigned long *user_mask_ptr);
long __do_sys_sched_get_priority_max(int policy);
long __do_sys_sched_get_priority_min(int policy);
long sched_rr_get_interval(int pid, struct timespec64 *t);
}

namespace {

// A fair task of nice 0 that no run queue holds.
struct task_struct *new_task()
{
	struct task_struct *p = (struct task_struct *)kzalloc(sizeof(*p), GFP_KERNEL);
	if (!p)
		return nullptr;
	raw_spin_lock_init(&p->pi_lock);
	p->prio = p->static_prio = p->normal_prio = DEFAULT_PRIO;
	p->policy = SCHED_NORMAL;
	p->sched_class = &fair_sched_class;
	p->cpus_ptr = &p->cpus_mask;
	cpumask_set_cpu((unsigned int)smp_processor_id(), &p->cpus_mask);
	p->nr_cpus_allowed = 1;
	__set_task_cpu(p, (unsigned int)smp_processor_id());
	INIT_LIST_HEAD(&p->se.group_node);
	RB_CLEAR_NODE(&p->se.run_node);
	INIT_LIST_HEAD(&p->rt.run_list);
	plist_node_init(&p->pushable_tasks, MAX_PRIO);
	sched_weight_for(SCHED_NORMAL, DEFAULT_PRIO, &p->se.load);
	p->se.slice = sysctl_sched_base_slice;
	p->timer_slack_ns = p->default_timer_slack_ns = 50000;
	// The security checks read the target's credentials: the test task's own, unreferenced.
	p->real_cred = p->cred = current_cred();
	return p;
}

struct sched_attr attr_of(int policy, unsigned int prio, int nice = 0, u64 flags = 0)
{
	struct sched_attr a = {};
	a.sched_policy = (unsigned int)policy;
	a.sched_priority = prio;
	a.sched_nice = nice;
	a.sched_flags = flags;
	return a;
}

} // namespace

KTEST(sched_policy, validity_and_the_state_a_change_leaves)
{
	const struct {
		int policy;
		unsigned int rt_prio;
		int nice;
		u64 flags;
		int ret;
		int prio; // afterwards (120 when refused)
		const struct sched_class *cls;
	} rows[] = {
		{ SCHED_FIFO, 0, 0, 0, -EINVAL, 120, &fair_sched_class },
		{ SCHED_NORMAL, 5, 0, 0, -EINVAL, 120, &fair_sched_class },
		{ 4, 0, 0, 0, -EINVAL, 120, &fair_sched_class },
		{ 4, 10, 0, 0, -EINVAL, 120, &fair_sched_class },
		{ 7, 0, 0, 0, -EINVAL, 120, &fair_sched_class },
		{ SCHED_DEADLINE, 0, 0, 0, -EBUSY, 120, &fair_sched_class },
		{ SCHED_FIFO, 100, 0, 0, -EINVAL, 120, &fair_sched_class },
		{ SCHED_NORMAL, 0, 0, 0x80, -EINVAL, 120, &fair_sched_class },
		{ SCHED_NORMAL, 0, 0, SCHED_FLAG_UTIL_CLAMP_MIN, -EOPNOTSUPP, 120, &fair_sched_class },
		{ SCHED_FIFO, 50, 0, 0, 0, 49, &rt_sched_class },
		{ SCHED_RR, 1, 0, 0, 0, 98, &rt_sched_class },
		{ SCHED_FIFO, 99, 0, 0, 0, 0, &rt_sched_class },
		{ SCHED_BATCH, 0, 5, 0, 0, 125, &fair_sched_class },
		{ SCHED_NORMAL, 0, -100, 0, 0, 100, &fair_sched_class }, // counts as -20
		{ SCHED_IDLE, 0, 0, 0, 0, 120, &fair_sched_class },
	};
	for (const auto &r : rows) {
		struct task_struct *p = new_task();
		KTEST_ASSERT_TRUE(t, p);
		struct sched_attr a = attr_of(r.policy, r.rt_prio, r.nice, r.flags);
		int ret = sched_setattr_nocheck(p, &a);
		unsigned int want_policy = r.ret ? SCHED_NORMAL : (unsigned int)r.policy;
		if (ret != r.ret || p->prio != r.prio || p->normal_prio != r.prio ||
		    p->sched_class != r.cls || p->policy != want_policy)
			ktest_fail(t, __FILE__, __LINE__,
				   "policy %d prio %u nice %d flags %#llx: %d, prio %d policy %u", r.policy,
				   r.rt_prio, r.nice, (unsigned long long)r.flags, ret, p->prio, p->policy);
		kfree(p);
	}

	// What a real-time policy sets and a return to the fair class gives back.
	struct task_struct *p = new_task();
	KTEST_ASSERT_TRUE(t, p);
	struct sched_param sp = { 10 };
	KTEST_EXPECT_EQ(t, sched_setscheduler_nocheck(p, SCHED_RR | SCHED_RESET_ON_FORK, &sp), 0);
	KTEST_EXPECT_EQ(t, p->policy, (unsigned int)SCHED_RR);
	KTEST_EXPECT_EQ(t, p->rt_priority, 10U);
	KTEST_EXPECT_EQ(t, p->sched_reset_on_fork, 1U);
	KTEST_EXPECT_EQ(t, p->timer_slack_ns, 0ULL);
	KTEST_EXPECT_EQ(t, task_prio(p), -11);
	// Policy -1 keeps the policy and its reset-on-fork flag, and changes the priority.
	sp.sched_priority = 20;
	KTEST_EXPECT_EQ(t, sched_setscheduler_nocheck(p, -1, &sp), 0);
	KTEST_EXPECT_EQ(t, p->policy, (unsigned int)SCHED_RR);
	KTEST_EXPECT_EQ(t, p->prio, 79);
	KTEST_EXPECT_EQ(t, p->sched_reset_on_fork, 1U);
	sched_set_normal(p, 3);
	KTEST_EXPECT_EQ(t, p->policy, (unsigned int)SCHED_NORMAL);
	KTEST_EXPECT_EQ(t, p->prio, 123);
	KTEST_EXPECT_TRUE(t, p->sched_class == &fair_sched_class);
	KTEST_EXPECT_EQ(t, p->timer_slack_ns, 50000ULL);
	KTEST_EXPECT_EQ(t, p->rt_priority, 0U);
	KTEST_EXPECT_EQ(t, p->se.load.weight, scale_load(526));
	sched_set_fifo(p);
	KTEST_EXPECT_EQ(t, p->prio, 49);
	sched_set_fifo_low(p);
	KTEST_EXPECT_EQ(t, p->prio, 98);
	kfree(p);
}

KTEST(sched_policy, an_unchanged_request_only_stores_reset_on_fork)
{
	struct task_struct *p = new_task();
	KTEST_ASSERT_TRUE(t, p);
	// Marks the setter's full path would reset: a zero slack comes back on any real change.
	p->timer_slack_ns = 0;
	struct sched_attr a = attr_of(SCHED_NORMAL, 0, 0, SCHED_FLAG_RESET_ON_FORK);
	KTEST_EXPECT_EQ(t, sched_setattr_nocheck(p, &a), 0);
	KTEST_EXPECT_EQ(t, p->sched_reset_on_fork, 1U);
	KTEST_EXPECT_EQ(t, p->timer_slack_ns, 0ULL);
	a.sched_flags = 0;
	KTEST_EXPECT_EQ(t, sched_setattr_nocheck(p, &a), 0);
	KTEST_EXPECT_EQ(t, p->sched_reset_on_fork, 0U);
	KTEST_EXPECT_EQ(t, p->timer_slack_ns, 0ULL);
	// A new nice is a change.
	a.sched_nice = 1;
	KTEST_EXPECT_EQ(t, sched_setattr_nocheck(p, &a), 0);
	KTEST_EXPECT_EQ(t, p->timer_slack_ns, 50000ULL);
	// The same real-time priority again: unchanged; the idle policy ignores nice.
	struct sched_param sp = { 30 };
	KTEST_EXPECT_EQ(t, sched_setscheduler_nocheck(p, SCHED_FIFO, &sp), 0);
	p->timer_slack_ns = 7;
	KTEST_EXPECT_EQ(t, sched_setscheduler_nocheck(p, SCHED_FIFO, &sp), 0);
	KTEST_EXPECT_EQ(t, p->timer_slack_ns, 7ULL);
	a = attr_of(SCHED_IDLE, 0);
	KTEST_EXPECT_EQ(t, sched_setattr_nocheck(p, &a), 0);
	p->timer_slack_ns = 0;
	a.sched_nice = 10;
	KTEST_EXPECT_EQ(t, sched_setattr_nocheck(p, &a), 0);
	KTEST_EXPECT_EQ(t, p->timer_slack_ns, 0ULL);
	kfree(p);
}

KTEST(sched_policy, fair_slices_are_clamped)
{
	const struct {
		u64 runtime;
		u64 slice;
		unsigned char custom;
	} rows[] = {
		{ 50000, 100000, 1 },
		{ 10000000000ULL, 100000000, 1 },
		{ 3000000, 3000000, 1 },
		{ 0, 0, 0 }, // the base slice
	};
	for (const auto &r : rows) {
		struct task_struct *p = new_task();
		KTEST_ASSERT_TRUE(t, p);
		struct sched_attr a = attr_of(SCHED_NORMAL, 0);
		a.sched_runtime = r.runtime;
		KTEST_EXPECT_EQ(t, sched_setattr_nocheck(p, &a), 0);
		u64 want = r.slice ? r.slice : sysctl_sched_base_slice;
		if (p->se.slice != want || p->se.custom_slice != r.custom)
			ktest_fail(t, __FILE__, __LINE__, "runtime %llu: slice %llu custom %u",
				   (unsigned long long)r.runtime, (unsigned long long)p->se.slice,
				   p->se.custom_slice);
		kfree(p);
	}
}

KTEST(sched_policy, permission_rules)
{
	struct task_struct *p = new_task();
	KTEST_ASSERT_TRUE(t, p);
	const struct sched_perm plain = { 0, 0, false, true };
	const struct {
		int policy;
		unsigned int rt_prio;
		int nice;
		bool reset;
		struct sched_perm perm;
		int ret;
	} rows[] = {
		{ SCHED_NORMAL, 0, 5, false, plain, 0 },	     // raising nice
		{ SCHED_NORMAL, 0, -1, false, plain, -EPERM },   // lowering it with limit 0
		{ SCHED_NORMAL, 0, -5, false, { 25, 0, false, true }, 0 },
		{ SCHED_NORMAL, 0, -6, false, { 25, 0, false, true }, -EPERM },
		{ SCHED_NORMAL, 0, -20, false, { 0, 0, true, true }, 0 }, // the capability
		{ SCHED_FIFO, 1, 0, false, plain, -EPERM },	     // no real-time limit
		{ SCHED_FIFO, 10, 0, false, { 0, 10, false, true }, 0 },
		{ SCHED_FIFO, 11, 0, false, { 0, 10, false, true }, -EPERM },
		{ SCHED_FIFO, 11, 0, false, { 0, 10, true, true }, 0 },
		{ SCHED_DEADLINE, 0, 0, false, { 40, 99, false, true }, -EPERM },
		{ SCHED_NORMAL, 0, 0, false, { 0, 0, false, false }, -EPERM }, // another owner
		{ SCHED_BATCH, 0, 0, true, plain, 0 },
	};
	for (const auto &r : rows) {
		struct sched_attr a = attr_of(r.policy, r.rt_prio, r.nice);
		int ret = sched_user_permitted(p, &a, r.policy, r.reset, &r.perm);
		if (ret != r.ret)
			ktest_fail(t, __FILE__, __LINE__, "policy %d prio %u nice %d limits %lu/%lu: %d",
				   r.policy, r.rt_prio, r.nice, r.perm.nice_limit, r.perm.rtprio_limit, ret);
	}
	// A real-time task with a limit of 5 may lower its priority but not raise it past both.
	p->policy = SCHED_FIFO;
	p->rt_priority = 20;
	const struct sched_perm rt5 = { 0, 5, false, true };
	struct sched_attr a = attr_of(SCHED_FIFO, 15);
	KTEST_EXPECT_EQ(t, sched_user_permitted(p, &a, SCHED_FIFO, false, &rt5), 0);
	a.sched_priority = 21;
	KTEST_EXPECT_EQ(t, sched_user_permitted(p, &a, SCHED_FIFO, false, &rt5), -EPERM);
	// Leaving the idle policy needs its nice within the limit.
	p->policy = SCHED_IDLE;
	a = attr_of(SCHED_NORMAL, 0);
	KTEST_EXPECT_EQ(t, sched_user_permitted(p, &a, SCHED_NORMAL, false, &plain), -EPERM);
	const struct sched_perm nice20 = { 20, 0, false, true };
	KTEST_EXPECT_EQ(t, sched_user_permitted(p, &a, SCHED_NORMAL, false, &nice20), 0);
	// A set reset-on-fork flag may not be cleared.
	p->policy = SCHED_NORMAL;
	p->sched_reset_on_fork = 1;
	KTEST_EXPECT_EQ(t, sched_user_permitted(p, &a, SCHED_NORMAL, false, &plain), -EPERM);
	KTEST_EXPECT_EQ(t, sched_user_permitted(p, &a, SCHED_NORMAL, true, &plain), 0);
	kfree(p);
}

KTEST(sched_policy, nice_increments_and_limits)
{
	const struct {
		int nice;
		long increment;
		int target;
	} targets[] = {
		{ 0, -50, -20 }, { 0, 100, 19 }, { 5, -3, 2 }, { -20, -1, -20 }, { 19, 1, 19 },
		{ 10, -41, -20 }, // the increment is cut to -40 first
	};
	for (const auto &r : targets)
		if (sched_nice_target(r.nice, r.increment) != r.target)
			ktest_fail(t, __FILE__, __LINE__, "nice %d %+ld: %d", r.nice, r.increment,
				   sched_nice_target(r.nice, r.increment));

	const struct {
		unsigned long limit;
		long increment;
		long ret;
		int nice; // afterwards, from 0
	} rows[] = {
		{ 0, 5, 0, 5 }, { 0, -1, -EPERM, 0 }, { 25, -5, 0, -5 }, { 25, -6, -EPERM, 0 },
		{ 40, -50, 0, -20 }, { 0, 100, 0, 19 },
	};
	for (const auto &r : rows) {
		struct task_struct *p = new_task();
		KTEST_ASSERT_TRUE(t, p);
		const struct sched_perm perm = { r.limit, 0, false, true };
		long ret = do_nice(p, r.increment, &perm);
		if (ret != r.ret || task_nice(p) != r.nice)
			ktest_fail(t, __FILE__, __LINE__, "limit %lu %+ld: %ld, nice %d", r.limit,
				   r.increment, ret, task_nice(p));
		kfree(p);
	}
}

KTEST(sched_policy, set_user_nice_on_real_time_and_boosted_tasks)
{
	struct task_struct *p = new_task();
	KTEST_ASSERT_TRUE(t, p);
	KTEST_EXPECT_EQ(t, task_prio(p), 20);
	set_user_nice(p, 4);
	KTEST_EXPECT_EQ(t, task_nice(p), 4);
	KTEST_EXPECT_EQ(t, p->prio, 124);
	KTEST_EXPECT_EQ(t, p->se.load.weight, scale_load(423));
	set_user_nice(p, 20); // out of range: ignored
	set_user_nice(p, -21);
	KTEST_EXPECT_EQ(t, task_nice(p), 4);

	// A real-time task keeps its weight and priority; only the reported nice changes.
	sched_set_fifo(p);
	unsigned long weight = p->se.load.weight;
	set_user_nice(p, -7);
	KTEST_EXPECT_EQ(t, task_nice(p), -7);
	KTEST_EXPECT_EQ(t, p->prio, 49);
	KTEST_EXPECT_EQ(t, p->se.load.weight, weight);
	sched_set_normal(p, 0);

	// A fair task boosted to a real-time priority keeps the boost.
	p->prio = 30;
	set_user_nice(p, 2);
	KTEST_EXPECT_EQ(t, p->prio, 30);
	KTEST_EXPECT_EQ(t, p->normal_prio, 122);
	KTEST_EXPECT_EQ(t, p->se.load.weight, scale_load(655));
	kfree(p);
}

KTEST(sched_policy, priority_inheritance_switches_the_class)
{
	struct task_struct *p = new_task(), *donor = new_task();
	KTEST_ASSERT_TRUE(t, p && donor);
	struct sched_param sp = { 60 };
	KTEST_EXPECT_EQ(t, sched_setscheduler_nocheck(donor, SCHED_FIFO, &sp), 0);
	unsigned long flags;
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	rt_mutex_setprio(p, donor);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	KTEST_EXPECT_EQ(t, p->prio, 39);
	KTEST_EXPECT_EQ(t, p->normal_prio, 120);
	KTEST_EXPECT_TRUE(t, p->sched_class == &rt_sched_class);
	KTEST_EXPECT_TRUE(t, p->pi_top_task == donor);
	// A policy change of the boosted task keeps the stronger priority.
	struct sched_attr a = attr_of(SCHED_NORMAL, 0, 5);
	KTEST_EXPECT_EQ(t, sched_setattr_nocheck(p, &a), 0);
	KTEST_EXPECT_EQ(t, p->prio, 39);
	KTEST_EXPECT_EQ(t, p->normal_prio, 125);
	// The boost ends: back to the fair class at its own priority.
	p->rt.timeout = 9;
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	rt_mutex_setprio(p, nullptr);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	KTEST_EXPECT_EQ(t, p->prio, 125);
	KTEST_EXPECT_TRUE(t, p->sched_class == &fair_sched_class);
	KTEST_EXPECT_TRUE(t, p->pi_top_task == nullptr);
	KTEST_EXPECT_EQ(t, p->rt.timeout, 0UL);
	// A weaker donor changes nothing.
	donor->prio = 130;
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	rt_mutex_setprio(p, donor);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	KTEST_EXPECT_EQ(t, p->prio, 125);
	kfree(p);
	kfree(donor);
}

KTEST(sched_policy, the_stopper_is_installed_as_the_strongest_real_time_task)
{
	int cpu = smp_processor_id();
	struct task_struct *orig = cpu_rq(cpu)->stop;
	struct task_struct *a = new_task(), *b = new_task();
	KTEST_ASSERT_TRUE(t, a && b);
	sched_set_stop_task(cpu, a);
	KTEST_EXPECT_TRUE(t, cpu_rq(cpu)->stop == a);
	KTEST_EXPECT_EQ(t, a->policy, (unsigned int)SCHED_FIFO);
	KTEST_EXPECT_EQ(t, a->rt_priority, 99U);
	KTEST_EXPECT_EQ(t, a->prio, 0);
	KTEST_EXPECT_TRUE(t, a->sched_class == &stop_sched_class);
	// The installed stopper refuses changes.
	struct sched_attr attr = attr_of(SCHED_NORMAL, 0);
	KTEST_EXPECT_EQ(t, sched_setattr_nocheck(a, &attr), -EINVAL);
	// Replacing it puts the old one back in the real-time class.
	sched_set_stop_task(cpu, b);
	KTEST_EXPECT_TRUE(t, cpu_rq(cpu)->stop == b);
	KTEST_EXPECT_TRUE(t, b->sched_class == &stop_sched_class);
	KTEST_EXPECT_TRUE(t, a->sched_class == &rt_sched_class);
	sched_set_stop_task(cpu, orig);
	KTEST_EXPECT_TRUE(t, cpu_rq(cpu)->stop == orig);
	KTEST_EXPECT_TRUE(t, b->sched_class == &rt_sched_class);
	if (orig)
		KTEST_EXPECT_TRUE(t, orig->sched_class == &stop_sched_class);
	kfree(a);
	kfree(b);
}

KTEST(sched_policy, yield_to_with_nothing_else_runnable_is_refused)
{
	struct task_struct *p = new_task();
	KTEST_ASSERT_TRUE(t, p);
	// The caller is the only runnable task and the target shares its run queue: there is
	// nobody to give the processor to. Kernel threads woken meanwhile (the grace-period
	// thread) get their turn first; interrupts stay off so none is woken in between.
	sole_runnable alone;
	unsigned long flags;
	local_irq_save(flags);
	unsigned int running = this_rq()->nr_running;
	int ret = running == 1 ? yield_to(p, true) : 0;
	local_irq_restore(flags);
	KTEST_ASSERT_EQ(t, running, 1U);
	KTEST_EXPECT_EQ(t, ret, -ESRCH);
	kfree(p);
}

KTEST(sched_policy, normalize_resets_real_time_and_negative_nice)
{
	struct task_struct *rt = new_task(), *fair = new_task(), *nice = new_task();
	KTEST_ASSERT_TRUE(t, rt && fair && nice);
	sched_set_fifo(rt);
	rt->se.exec_start = 5;
	set_user_nice(fair, -5);
	set_user_nice(nice, 7);
	normalize_task(rt);
	normalize_task(fair);
	normalize_task(nice);
	KTEST_EXPECT_EQ(t, rt->policy, (unsigned int)SCHED_NORMAL);
	KTEST_EXPECT_EQ(t, rt->prio, 120);
	KTEST_EXPECT_EQ(t, rt->rt_priority, 0U);
	KTEST_EXPECT_EQ(t, rt->se.exec_start, 0ULL);
	KTEST_EXPECT_TRUE(t, rt->sched_class == &fair_sched_class);
	KTEST_EXPECT_EQ(t, task_nice(fair), 0);
	KTEST_EXPECT_EQ(t, task_nice(nice), 7);
	kfree(rt);
	kfree(fair);
	kfree(nice);
}

KTEST(sched_policy, system_call_arguments)
{
	const struct {
		int policy;
		long max, min;
	} ranges[] = {
		{ SCHED_FIFO, 99, 1 }, { SCHED_RR, 99, 1 },   { SCHED_NORMAL, 0, 0 }, { SCHED_BATCH, 0, 0 },
		{ SCHED_IDLE, 0, 0 },  { SCHED_DEADLINE, 0, 0 }, { 7, 0, 0 },	      { 4, -EINVAL, -EINVAL },
		{ -1, -EINVAL, -EINVAL }, { 8, -EINVAL, -EINVAL },
	};
	for (const auto &r : ranges)
		if (__do_sys_sched_get_priority_max(r.policy) != r.max ||
		    __do_sys_sched_get_priority_min(r.policy) != r.min)
			ktest_fail(t, __FILE__, __LINE__, "policy %d: max %ld min %ld", r.policy,
				   __do_sys_sched_get_priority_max(r.policy),
				   __do_sys_sched_get_priority_min(r.policy));

	// Pids: negative ones are invalid, unknown ones have no task; 0 is the caller.
	struct sched_param sp = { 0 };
	struct sched_attr attr = {};
	struct timespec64 ts;
	KTEST_EXPECT_EQ(t, __do_sys_sched_getscheduler(-1), -EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_sched_getscheduler(99999), -ESRCH);
	KTEST_EXPECT_EQ(t, __do_sys_sched_getscheduler(0), (long)get_current()->policy);
	KTEST_EXPECT_EQ(t, __do_sys_sched_setscheduler(0, -1, &sp), -EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_sched_setscheduler(-1, SCHED_FIFO, &sp), -EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_sched_setscheduler(0, SCHED_FIFO, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_sched_getparam(0, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_sched_getparam(99999, &sp), -ESRCH);
	KTEST_EXPECT_EQ(t, __do_sys_sched_setattr(0, nullptr, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_sched_setattr(0, &attr, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_sched_setattr(-3, &attr, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, sched_rr_get_interval(-1, &ts), -EINVAL);
	KTEST_EXPECT_EQ(t, sched_rr_get_interval(99999, &ts), -ESRCH);
	// The caller (this processor's idle task) has no round-robin interval.
	KTEST_EXPECT_EQ(t, sched_rr_get_interval(0, &ts), 0);
	KTEST_EXPECT_EQ(t, ts.tv_sec, 0);
	KTEST_EXPECT_EQ(t, ts.tv_nsec, 0L);
	// Record sizes outside 48..4096 are refused before anything is copied.
	const struct {
		unsigned int size;
		unsigned int flags;
		long ret;
	} sizes[] = {
		{ 47, 0, -EINVAL }, { 4097, 0, -EINVAL }, { 0, 0, -EINVAL }, { 56, 1, -EINVAL },
	};
	for (const auto &r : sizes)
		if (__do_sys_sched_getattr(0, &attr, r.size, r.flags) != r.ret)
			ktest_fail(t, __FILE__, __LINE__, "getattr size %u flags %u: %ld", r.size,
				   r.flags, __do_sys_sched_getattr(0, &attr, r.size, r.flags));
	// A range that leaves user space cannot be written.
	KTEST_EXPECT_EQ(t, sched_attr_copy_to_user((struct sched_attr *)0xfffffffffffff000UL, &attr,
						   56), -EFAULT);
	// Affinity lengths: whole words covering every processor id.
	unsigned long mask[2];
	KTEST_EXPECT_EQ(t, __do_sys_sched_getaffinity(0, 4, mask), -EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_sched_getaffinity(0, 12, mask), -EINVAL);
	if (nr_cpu_ids > 64)
		KTEST_EXPECT_EQ(t, __do_sys_sched_getaffinity(0, 8, mask), -EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_sched_getaffinity(99999, 16, mask), -ESRCH);
}
