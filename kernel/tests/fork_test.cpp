// Task records and their stacks, pids and credentials, and process creation as process 1
// sees it: the first tasks, the refused flag combinations, and the exact clean-up of a fork
// failed at each of its steps.
#include "testing/ktest/ktest.h"
#include "kernel/tests/console_capture.h"
#include "kernel/tests/fork_fail.h"
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fs_struct.h>
#include <orvex/init.h>
#include <orvex/memblock.h>
#include <orvex/mm_struct.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/sched/user.h>
#include <orvex/slab.h>
#include <orvex/smp.h>
#include <orvex/sprintf.h>
#include <orvex/user_namespace.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>
#include <orvex/workqueue.h>
#include <uapi/sched.h>

KTEST_SUITE(task_core, KTEST_LATE);
KTEST_SUITE(pid_core, KTEST_LATE);
KTEST_SUITE(cred_core, KTEST_LATE);
KTEST_SUITE(fork_core, KTEST_LATE);

extern "C" long copy_from_kernel_nofault(void *dst, const void *src, size_t size);

namespace {

long objects(enum fork_object o)
{
	rcu_stub_quiescent();
	return atomic_long_read(&fork_objects[o]);
}

unsigned int this_cpu() { return task_cpu(get_current()); }

// A record copied from the running task the way a fork starts; it shares the parent's
// pointers without references, so only the stack and the record are released.
struct task_struct *dup_current() { return dup_task_struct(get_current(), -1); }

void release_stack(struct task_struct *p)
{
	WRITE_ONCE(p->__state, TASK_DEAD);
	exit_task_stack_account(p);
	put_task_stack(p);
}

void discard(struct task_struct *p)
{
	release_stack(p);
	free_task(p);
}

bool readable(const void *addr)
{
	unsigned long v;
	return copy_from_kernel_nofault(&v, addr, sizeof(v)) == 0;
}

} // namespace

KTEST(task_core, create_free_cycles_return_to_baseline)
{
	// The task count is the system's and the stack cache this processor's: a thread created
	// or freed elsewhere meanwhile (a worker, a stack freed late into this cache) moves them.
	// The totals are judged on a pass that nothing else overlapped; the record checks hold on
	// every pass.
	bool judged = false;
	for (int attempt = 0; attempt < 10 && !judged; attempt++) {
		// One cycle first, so that the cache holds what later cycles take and give back.
		struct task_struct *p = dup_current();
		KTEST_ASSERT_TRUE(t, p != nullptr);
		discard(p);
		long tasks = objects(FORK_OBJ_TASK);
		int cached = nr_cached_stacks(this_cpu());

		for (int i = 0; i < 8; i++) {
			p = dup_current();
			KTEST_ASSERT_TRUE(t, p != nullptr);
			KTEST_EXPECT_EQ(t, *(unsigned long *)p->stack, STACK_END_MAGIC);
			KTEST_EXPECT_EQ(t, p->stack_canary & 0xff, 0UL);
			KTEST_EXPECT_EQ(t, refcount_read(&p->usage), 1U);
			KTEST_EXPECT_EQ(t, refcount_read(&p->rcu_users), 2U);
			KTEST_EXPECT_EQ(t, refcount_read(&p->stack_refcount), 1U);
			KTEST_EXPECT_TRUE(t, p->cpus_ptr == &p->cpus_mask);
			// The rest of a reused stack was cleared.
			KTEST_EXPECT_TRUE(t, memchr_inv((char *)p->stack + 8, 0, THREAD_SIZE - 8) == nullptr);
			discard(p);
		}
		judged = objects(FORK_OBJ_TASK) == tasks && nr_cached_stacks(this_cpu()) == cached;
	}
	if (!judged)
		ktest_fail(t, __FILE__, __LINE__,
			   "in ten passes the task count or this processor's stack cache never came back");
}

KTEST(task_core, stack_is_guarded_at_both_ends)
{
	struct task_struct *p = dup_current();
	KTEST_ASSERT_TRUE(t, p != nullptr);
	char *lo = (char *)p->stack;

	KTEST_EXPECT_EQ(t, (unsigned long)lo % THREAD_SIZE, 0UL);
	KTEST_EXPECT_TRUE(t, readable(lo));
	KTEST_EXPECT_TRUE(t, readable(lo + THREAD_SIZE - 8));
	unsigned long v;
	KTEST_EXPECT_EQ(t, copy_from_kernel_nofault(&v, lo - 8, 8), (long)-EFAULT);
	KTEST_EXPECT_EQ(t, copy_from_kernel_nofault(&v, lo + THREAD_SIZE, 8), (long)-EFAULT);
	discard(p);
}

namespace {

// One pass of the case below; answers the line of the first check that failed, or 0.
int third_stack_pass(unsigned int cpu, bool cache_meanwhile)
{
	int bad = 0;
	auto check = [&bad](bool ok, int line) {
		if (!ok && !bad)
			bad = line;
	};
	free_vm_stack_cache(cpu);
	struct task_struct *a = dup_current(), *b = dup_current(), *c = dup_current();
	if (!a || !b || !c) {
		discard(a);
		discard(b);
		discard(c);
		return __LINE__;
	}
	void *c_stack = c->stack;

	discard(a);
	discard(b);
	check(nr_cached_stacks(cpu) == 2, __LINE__);
	release_stack(c);
	check(c->stack == nullptr, __LINE__);
	check(nr_cached_stacks(cpu) == 2, __LINE__);
	// Still mapped until the grace period ends.
	check(find_vm_area(c_stack) != nullptr, __LINE__);
	free_task(c);

	struct task_struct *d = nullptr;
	if (cache_meanwhile) {
		d = dup_current(); // takes a slot
		if (!d)
			return __LINE__;
		check(nr_cached_stacks(cpu) == 1, __LINE__);
	}
	rcu_stub_quiescent();
	// A stack freed from the callback's softirq is unmapped by the system queue's work.
	flush_workqueue(system_wq);
	if (cache_meanwhile) {
		check(nr_cached_stacks(cpu) == 2, __LINE__);
		check(find_vm_area(c_stack) != nullptr, __LINE__);
		discard(d);
	} else {
		check(nr_cached_stacks(cpu) == 2, __LINE__);
		check(find_vm_area(c_stack) == nullptr, __LINE__);
	}
	return bad;
}

} // namespace

// Releasing a stack while both slots are full waits a grace period; the callback caches it if
// a slot emptied meanwhile, else frees it.
KTEST(task_core, third_stack_waits_for_the_grace_period)
{
	const unsigned int cpu = this_cpu();

	for (int cache_meanwhile = 0; cache_meanwhile < 2; cache_meanwhile++) {
		// The cache is this processor's: a thread the system creates meanwhile (a worker)
		// takes a slot too. A pass is judged when no creation overlapped it.
		for (int attempt = 0; attempt < 3; attempt++) {
			unsigned long forks = READ_ONCE(total_forks);
			int bad = third_stack_pass(cpu, cache_meanwhile);
			if (!bad)
				break;
			if (READ_ONCE(total_forks) == forks || attempt == 2) {
				ktest_fail(t, __FILE__, bad, "cache_meanwhile %d: check failed",
					   cache_meanwhile);
				break;
			}
		}
	}
}

KTEST(task_core, hotplug_teardown_frees_exactly_the_cached_stacks)
{
	const unsigned int cpu = this_cpu();
	struct task_struct *a = dup_current(), *b = dup_current();
	KTEST_ASSERT_TRUE(t, a && b);
	free_vm_stack_cache(cpu);
	void *sa = a->stack, *sb = b->stack;
	discard(a);
	discard(b);
	KTEST_EXPECT_EQ(t, nr_cached_stacks(cpu), 2);
	KTEST_EXPECT_EQ(t, free_vm_stack_cache(cpu), 0);
	KTEST_EXPECT_EQ(t, nr_cached_stacks(cpu), 0);
	KTEST_EXPECT_TRUE(t, find_vm_area(sa) == nullptr);
	KTEST_EXPECT_TRUE(t, find_vm_area(sb) == nullptr);
}

// rcu_users goes first (the free waits for a grace period), then usage ends the record.
KTEST(task_core, rcu_users_then_usage)
{
	long base = objects(FORK_OBJ_TASK);
	struct task_struct *p = dup_current();
	KTEST_ASSERT_TRUE(t, p != nullptr);

	// The shared records it was copied with get references of its own, as a fork gives.
	p->security = nullptr;
	get_cred(p->cred);
	get_cred(p->real_cred);
	refcount_inc(&p->signal->sigcnt);
	p->exit_state = EXIT_DEAD;
	release_stack(p);
	get_task_struct(p); // a holder beside the task list

	put_task_struct_rcu_user(p);
	put_task_struct_rcu_user(p);
	KTEST_EXPECT_EQ(t, atomic_long_read(&fork_objects[FORK_OBJ_TASK]), base + 1);
	rcu_stub_quiescent();
	// The grace period dropped one ordinary reference; the holder's keeps the record.
	KTEST_EXPECT_EQ(t, atomic_long_read(&fork_objects[FORK_OBJ_TASK]), base + 1);
	KTEST_EXPECT_EQ(t, refcount_read(&p->usage), 1U);
	put_task_struct(p);
	KTEST_EXPECT_EQ(t, objects(FORK_OBJ_TASK), base);
}

KTEST(task_core, underflow_warns_and_frees_nothing)
{
	long base = objects(FORK_OBJ_TASK);
	struct task_struct *p = dup_current();
	KTEST_ASSERT_TRUE(t, p != nullptr);

	refcount_set(&p->usage, 0);
	put_task_struct(p);
	KTEST_EXPECT_EQ(t, (int)refcount_read(&p->usage), REFCOUNT_SATURATED);
	refcount_set(&p->stack_refcount, 0);
	put_task_stack(p);
	KTEST_EXPECT_TRUE(t, p->stack != nullptr);
	KTEST_EXPECT_EQ(t, objects(FORK_OBJ_TASK), base + 1);

	refcount_set(&p->stack_refcount, 1);
	discard(p);
	KTEST_EXPECT_EQ(t, objects(FORK_OBJ_TASK), base);
}

// A stack whose task is not dead stays where it is.
KTEST(task_core, live_task_keeps_its_stack)
{
	struct task_struct *p = dup_current();
	KTEST_ASSERT_TRUE(t, p != nullptr);
	void *stack = p->stack;
	int cached = nr_cached_stacks(this_cpu());

	WRITE_ONCE(p->__state, TASK_NEW);
	put_task_stack(p);
	KTEST_EXPECT_TRUE(t, p->stack == stack);
	KTEST_EXPECT_TRUE(t, find_vm_area(stack) != nullptr);
	KTEST_EXPECT_EQ(t, nr_cached_stacks(this_cpu()), cached);

	refcount_set(&p->stack_refcount, 1);
	discard(p);
}

KTEST(task_core, thread_limit_from_boot_memory)
{
	u64 pages = memblock_estimated_nr_free_pages();
	u64 want = pages * PAGE_SIZE / (8 * THREAD_SIZE);
	if (want < 20)
		want = 20;
	if (want > 0x3fffffff)
		want = 0x3fffffff;
	KTEST_EXPECT_EQ(t, (u64)max_threads, want);
	KTEST_EXPECT_EQ(t, init_task.signal->rlim[RLIMIT_NPROC].rlim_cur, (unsigned long)max_threads / 2);
	KTEST_EXPECT_EQ(t, init_task.signal->rlim[RLIMIT_NPROC].rlim_max, (unsigned long)max_threads / 2);
	KTEST_EXPECT_EQ(t, init_task.signal->rlim[RLIMIT_SIGPENDING].rlim_cur,
			(unsigned long)max_threads / 2);
	KTEST_EXPECT_EQ(t, init_user_ns.ucount_max[0], (long)max_threads / 2);

	// "threads-max": 1 to 0x3fffffff; a refused write keeps the value.
	const int saved = max_threads;
	static const struct {
		int value;
		int ret;
	} rows[] = { { 0, -EINVAL }, { 0x40000000, -EINVAL }, { -1, -EINVAL }, { 1, 0 },
		     { 0x3fffffff, 0 } };
	for (const auto &r : rows) {
		max_threads = saved;
		int v = r.value;
		int ret = sysctl_max_threads(&v, true);
		if (ret != r.ret || max_threads != (r.ret ? saved : r.value))
			ktest_fail(t, __FILE__, __LINE__, "write %#x: %d, threads-max %d", r.value, ret,
				   max_threads);
	}
	max_threads = saved;
	int v = 0;
	KTEST_EXPECT_EQ(t, sysctl_max_threads(&v, false), 0);
	KTEST_EXPECT_EQ(t, v, saved);
}

namespace {

struct pid *alloc_one(pid_t *set_tid = nullptr, size_t n = 0)
{
	return alloc_pid(&init_pid_ns, set_tid, n);
}

void release_pid(struct pid *pid)
{
	free_pid(pid);
	rcu_stub_quiescent();
}

} // namespace

KTEST(pid_core, wrap_skips_the_reserved_numbers)
{
	const unsigned int cursor = init_pid_ns.idr.idr_next;
	long base = objects(FORK_OBJ_PID);

	init_pid_ns.idr.idr_next = (unsigned int)pid_max - 1;
	struct pid *a = alloc_one();
	struct pid *b = alloc_one();
	KTEST_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b));
	KTEST_EXPECT_EQ(t, pid_nr(a), pid_max - 1);
	KTEST_EXPECT_EQ(t, pid_nr(b), RESERVED_PIDS);
	KTEST_EXPECT_EQ(t, refcount_read(&a->count), 1U);
	KTEST_EXPECT_TRUE(t, find_pid_ns(pid_max - 1, &init_pid_ns) == a);
	KTEST_EXPECT_EQ(t, pid_nr_ns(b, &init_pid_ns), RESERVED_PIDS);
	release_pid(a);
	release_pid(b);
	KTEST_EXPECT_TRUE(t, find_pid_ns(RESERVED_PIDS, &init_pid_ns) == nullptr);
	KTEST_EXPECT_EQ(t, objects(FORK_OBJ_PID), base);
	init_pid_ns.idr.idr_next = cursor;
}

KTEST(pid_core, lowered_pid_max_runs_out)
{
	const unsigned int cursor = init_pid_ns.idr.idr_next;
	const int saved_max = pid_max;
	struct pid *got[3];

	pid_max = RESERVED_PIDS + 3;
	init_pid_ns.idr.idr_next = RESERVED_PIDS + 1;
	for (auto &p : got) {
		p = alloc_one();
		KTEST_EXPECT_FALSE(t, IS_ERR(p));
	}
	// Numbers below the reserved bound stay unused once the cursor has passed it.
	struct pid *none = alloc_one();
	KTEST_EXPECT_EQ(t, PTR_ERR(none), (long)-EAGAIN);
	pid_max = saved_max;
	for (auto p : got)
		if (!IS_ERR(p))
			release_pid(p);
	init_pid_ns.idr.idr_next = cursor;
}

KTEST(pid_core, requested_numbers)
{
	static const struct {
		pid_t nr;
		size_t size;
		long ret; // 0: given exactly
	} rows[] = {
		{ 1, 1, -EEXIST },	       // process 1
		{ 0, 1, -EINVAL },
		{ -5, 1, -EINVAL },
		{ PID_MAX_DEFAULT, 1, -EINVAL }, // pid_max itself
		{ 4242, 2, -EINVAL },	       // more numbers than levels
		{ 4242, 1, 0 },
	};
	// The numbers and the count are the machine's: judged on a pass that no creation by the
	// system (a worker thread) overlapped.
	for (int attempt = 0; attempt < 3; attempt++) {
		const unsigned int cursor = init_pid_ns.idr.idr_next;
		long base = objects(FORK_OBJ_PID);
		unsigned long forks = READ_ONCE(total_forks);
		for (const auto &r : rows) {
			pid_t nr = r.nr;
			if (nr == PID_MAX_DEFAULT)
				nr = pid_max;
			pid_t tids[2] = { nr, nr };
			struct pid *p = alloc_one(tids, r.size);
			long ret = IS_ERR(p) ? PTR_ERR(p) : 0;
			if (ret != r.ret || (!ret && pid_nr(p) != nr))
				ktest_fail(t, __FILE__, __LINE__, "set_tid %d (%zu): %ld, expected %ld", nr,
					   r.size, ret, r.ret);
			if (!IS_ERR(p)) {
				// The number stays taken until free_pid, whatever the references.
				struct pid *again = alloc_one(tids, 1);
				KTEST_EXPECT_EQ(t, PTR_ERR(again), (long)-EEXIST);
				release_pid(p);
				again = alloc_one(tids, 1);
				KTEST_EXPECT_EQ(t, pid_nr(again), nr);
				if (!IS_ERR(again))
					release_pid(again);
			}
		}
		bool same = init_pid_ns.idr.idr_next == cursor && objects(FORK_OBJ_PID) == base;
		if (!same && READ_ONCE(total_forks) != forks && attempt < 2)
			continue;
		// A requested number leaves the cursor alone.
		KTEST_EXPECT_EQ(t, init_pid_ns.idr.idr_next, cursor);
		KTEST_EXPECT_EQ(t, objects(FORK_OBJ_PID), base);
		break;
	}
}

KTEST(pid_core, lookups)
{
	KTEST_EXPECT_EQ(t, pid_nr_ns(nullptr, &init_pid_ns), 0);
	KTEST_EXPECT_EQ(t, pid_nr_ns(get_current()->thread_pid, nullptr), 0);
	put_pid(nullptr);

	pid_t tids[] = { 5000 };
	struct pid *p = alloc_one(tids, 1);
	KTEST_ASSERT_TRUE(t, !IS_ERR(p));
	KTEST_EXPECT_TRUE(t, find_ge_pid(4990, &init_pid_ns) == p);
	KTEST_EXPECT_TRUE(t, find_ge_pid(5000, &init_pid_ns) == p);
	KTEST_EXPECT_TRUE(t, find_ge_pid(5001, &init_pid_ns) != p);
	KTEST_EXPECT_TRUE(t, pid_task(p, PIDTYPE_PID) == nullptr);
	KTEST_EXPECT_TRUE(t, find_ge_pid(1, &init_pid_ns) == get_current()->thread_pid);

	// The running task through its pids.
	KTEST_EXPECT_TRUE(t, find_task_by_pid_ns(1, &init_pid_ns) == get_current());
	KTEST_EXPECT_EQ(t, __task_pid_nr_ns(get_current(), PIDTYPE_TGID, &init_pid_ns), 1);
	KTEST_EXPECT_TRUE(t, task_active_pid_ns(get_current()) == &init_pid_ns);
	struct pid *mine = get_task_pid(get_current(), PIDTYPE_PID);
	KTEST_EXPECT_EQ(t, pid_vnr(mine), 1);
	struct task_struct *me = get_pid_task(mine, PIDTYPE_PID);
	KTEST_EXPECT_TRUE(t, me == get_current());
	put_task_struct(me);
	put_pid(mine);
	release_pid(p);
}

namespace {

struct cred_refs {
	long usage;
	int groups;
	int ucounts;
	long objs;

	static cred_refs of(const struct cred *c)
	{
		// A task's records go after a grace period, and its credentials after another.
		for (int i = 0; i < 3; i++)
			rcu_stub_quiescent();
		return { atomic_long_read(&c->usage), atomic_read(&c->group_info->usage),
			 atomic_read(&c->ucounts->count), objects(FORK_OBJ_CRED) };
	}
	bool operator==(const cred_refs &o) const
	{
		return usage == o.usage && groups == o.groups && ucounts == o.ucounts &&
		       objs == o.objs;
	}
};

} // namespace

// The group list, the user counts and the record count are shared with every task: a task
// that another processor makes or ends meanwhile (a worker) moves them too. A pass is judged
// when no creation or end overlapped it (a fault of the case's own shows on every pass).
struct quiet_pass {
	unsigned long forks = READ_ONCE(total_forks);
	int threads = READ_ONCE(nr_threads);
	bool quiet() const { return READ_ONCE(total_forks) == forks && READ_ONCE(nr_threads) == threads; }
};

KTEST(cred_core, prepare_commit_abort)
{
	const struct cred *cur = current_cred();
	cred_refs before, prepared, after;
	long usage = 0;
	bool same_euid = false;

	for (int attempt = 0; attempt < 5; attempt++) {
		quiet_pass q;
		before = cred_refs::of(cur);
		struct cred *new_ = prepare_creds();
		KTEST_ASSERT_TRUE(t, new_ != nullptr);
		usage = atomic_long_read(&new_->usage);
		same_euid = new_->euid.val == cur->euid.val;
		prepared = { 0, atomic_read(&cur->group_info->usage), atomic_read(&cur->ucounts->count),
			     atomic_long_read(&fork_objects[FORK_OBJ_CRED]) };
		abort_creds(new_);
		after = cred_refs::of(cur);
		if (q.quiet())
			break;
	}
	KTEST_EXPECT_EQ(t, usage, 1L);
	KTEST_EXPECT_TRUE(t, same_euid);
	KTEST_EXPECT_EQ(t, prepared.groups, before.groups + 1);
	KTEST_EXPECT_EQ(t, prepared.ucounts, before.ucounts + 1);
	KTEST_EXPECT_EQ(t, prepared.objs, before.objs + 1);
	KTEST_EXPECT_TRUE(t, after == before);

	// A committed record is both pointers; the one it replaced goes after the grace period.
	struct cred *a = prepare_creds();
	KTEST_ASSERT_TRUE(t, a != nullptr);
	KTEST_EXPECT_EQ(t, commit_creds(a), 0);
	KTEST_EXPECT_TRUE(t, current_cred() == a && get_current()->real_cred == a);
	KTEST_EXPECT_EQ(t, atomic_long_read(&a->usage), 2L);
	long with_a = 0, pending = 0, freed = 0;
	for (int attempt = 0; attempt < 5; attempt++) {
		quiet_pass q;
		with_a = objects(FORK_OBJ_CRED);
		struct cred *b = prepare_creds();
		KTEST_ASSERT_TRUE(t, b != nullptr);
		commit_creds(b);
		// The record replaced reached 0: freed only at the quiescent point.
		pending = atomic_long_read(&fork_objects[FORK_OBJ_CRED]);
		freed = objects(FORK_OBJ_CRED);
		KTEST_EXPECT_TRUE(t, current_cred() == b);
		if (q.quiet())
			break;
	}
	KTEST_EXPECT_EQ(t, pending, with_a + 1);
	KTEST_EXPECT_EQ(t, freed, with_a);
}

KTEST(cred_core, nested_overrides)
{
	const struct cred *orig = current_cred();
	struct cred *c[3];
	const struct cred *saved[3];

	for (int i = 0; i < 3; i++) {
		c[i] = prepare_creds();
		KTEST_ASSERT_TRUE(t, c[i] != nullptr);
		c[i]->fsuid.val = 1000 + (u32)i;
	}
	for (int i = 0; i < 3; i++) {
		saved[i] = override_creds(c[i]);
		KTEST_EXPECT_TRUE(t, current_cred() == c[i]);
		KTEST_EXPECT_TRUE(t, get_current()->real_cred == orig);
		KTEST_EXPECT_EQ(t, atomic_long_read(&c[i]->usage), 2L);
	}
	KTEST_EXPECT_TRUE(t, saved[0] == orig && saved[1] == c[0] && saved[2] == c[1]);
	for (int i = 2; i >= 0; i--) {
		revert_creds(saved[i]);
		KTEST_EXPECT_TRUE(t, current_cred() == saved[i]);
		KTEST_EXPECT_EQ(t, atomic_long_read(&c[i]->usage), 1L);
	}
	for (auto r : c)
		put_cred(r);
}

KTEST(cred_core, copy_at_fork)
{
	static struct task_struct child;
	const struct cred *parent = current_cred();
	struct ucounts *uc = parent->ucounts;

	for (int same_group = 1; same_group >= 0; same_group--) {
		long usage = atomic_long_read(&parent->usage);
		// The user's process count is every task's: judged on a pass no creation or end
		// elsewhere overlapped.
		long nproc = 0, nproc_after = 0;
		for (int attempt = 0; attempt < 5; attempt++) {
			quiet_pass q;
			nproc = get_rlimit_value(uc, UCOUNT_RLIMIT_NPROC);
			child.cred = child.real_cred = parent;
			KTEST_ASSERT_EQ(t, copy_creds(&child, same_group ? CLONE_SAME_GROUP : 0), 0);
			nproc_after = get_rlimit_value(uc, UCOUNT_RLIMIT_NPROC);
			if (q.quiet() || attempt == 4)
				break;
			dec_rlimit_ucounts(uc, UCOUNT_RLIMIT_NPROC, 1);
			exit_creds(&child);
			rcu_stub_quiescent();
		}
		KTEST_EXPECT_TRUE(t, child.cred == child.real_cred);
		if (same_group) {
			KTEST_EXPECT_TRUE(t, child.cred == parent);
			KTEST_EXPECT_EQ(t, atomic_long_read(&parent->usage), usage + 2);
		} else {
			KTEST_EXPECT_TRUE(t, child.cred != parent);
			KTEST_EXPECT_EQ(t, atomic_long_read(&child.cred->usage), 2L);
			KTEST_EXPECT_EQ(t, atomic_long_read(&parent->usage), usage);
			KTEST_EXPECT_EQ(t, child.cred->fsuid.val, parent->fsuid.val);
		}
		KTEST_EXPECT_EQ(t, nproc_after, nproc + 1);
		dec_rlimit_ucounts(uc, UCOUNT_RLIMIT_NPROC, 1);
		exit_creds(&child);
		rcu_stub_quiescent();
		KTEST_EXPECT_EQ(t, atomic_long_read(&parent->usage), usage);
	}
	// A new user namespace below the parent's, owned by its euid, with its own counts.
	child.cred = child.real_cred = parent;
	KTEST_ASSERT_EQ(t, copy_creds(&child, CLONE_NEW_USER), 0);
	struct user_namespace *ns = child.cred->user_ns;
	KTEST_EXPECT_TRUE(t, ns->parent == parent->user_ns && ns->level == parent->user_ns->level + 1);
	KTEST_EXPECT_TRUE(t, uid_eq(ns->owner, parent->euid));
	KTEST_EXPECT_TRUE(t, child.cred->ucounts != parent->ucounts && child.cred->ucounts->ns == ns);
	KTEST_EXPECT_EQ(t, child.cred->cap_effective.val, CAP_FULL_SET_VAL);
	dec_rlimit_ucounts(child.cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	exit_creds(&child);
}

KTEST(cred_core, fscmp_order)
{
	struct groups {
		struct group_info *g;
		explicit groups(int n, u32 first = 0, u32 second = 0)
		{
			g = (struct group_info *)kzalloc(sizeof(*g) + 2 * sizeof(kgid_t), GFP_KERNEL);
			atomic_set(&g->usage, 1);
			g->ngroups = n;
			g->gid[0].val = first;
			g->gid[1].val = second;
		}
		~groups() { kfree(g); }
	};
	groups empty(0), one5(1, 5), two12(2, 1, 2), two13(2, 1, 3), two12b(2, 1, 2);
	KTEST_ASSERT_TRUE(t, empty.g && one5.g && two12.g && two13.g && two12b.g);
	struct row {
		u32 fsuid_a, fsgid_a;
		struct group_info *ga;
		u32 fsuid_b, fsgid_b;
		struct group_info *gb;
		int want;
	};
	const row rows[] = {
		{ 1, 0, empty.g, 0xffffffff, 0, empty.g, -1 }, // unsigned order
		{ 0xffffffff, 0, empty.g, 1, 0, empty.g, 1 },
		{ 7, 2, empty.g, 7, 3, empty.g, -1 },
		{ 7, 3, one5.g, 7, 3, empty.g, 1 },	 // the empty list first
		{ 7, 3, one5.g, 7, 3, two12.g, -1 },	 // the shorter list first
		{ 7, 3, two13.g, 7, 3, two12.g, 1 },
		{ 7, 3, two12.g, 7, 3, two12b.g, 0 }, // equal lists
		{ 7, 3, nullptr, 7, 3, empty.g, -1 },
		{ 7, 3, one5.g, 7, 3, one5.g, 0 },
	};
	static struct cred a, b;
	for (const auto &r : rows) {
		a.fsuid.val = r.fsuid_a;
		a.fsgid.val = r.fsgid_a;
		a.group_info = r.ga;
		b.fsuid.val = r.fsuid_b;
		b.fsgid.val = r.fsgid_b;
		b.group_info = r.gb;
		int got = cred_fscmp(&a, &b);
		int back = cred_fscmp(&b, &a);
		if (got != r.want || back != -r.want)
			ktest_fail(t, __FILE__, __LINE__, "fsuid %#x/%#x fsgid %u/%u: %d and %d, expected %d",
				   r.fsuid_a, r.fsuid_b, r.fsgid_a, r.fsgid_b, got, back, r.want);
	}
	KTEST_EXPECT_EQ(t, cred_fscmp(&a, &a), 0);
}

KTEST(cred_core, create_files_as)
{
	struct inode *inode = (struct inode *)kzalloc(sizeof(struct inode), GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, inode != nullptr);
	struct cred *new_ = prepare_creds();
	KTEST_ASSERT_TRUE(t, new_ != nullptr);

	static const struct {
		u32 uid, gid;
		int ret;
	} rows[] = { { 0xffffffff, 10, -EINVAL }, { 10, 0xffffffff, -EINVAL }, { 1234, 5678, 0 } };
	for (const auto &r : rows) {
		new_->fsuid.val = 77;
		new_->fsgid.val = 77;
		inode->i_uid.val = r.uid;
		inode->i_gid.val = r.gid;
		int ret = set_create_files_as(new_, inode);
		bool set = new_->fsuid.val == r.uid && new_->fsgid.val == r.gid;
		bool kept = new_->fsuid.val == 77 && new_->fsgid.val == 77;
		if (ret != r.ret || (ret ? !kept : !set))
			ktest_fail(t, __FILE__, __LINE__, "inode %#x:%#x: %d, fs ids %u:%u", r.uid, r.gid,
				   ret, new_->fsuid.val, new_->fsgid.val);
	}
	abort_creds(new_);
	kfree(inode);
}

KTEST(cred_core, task_cred_reference)
{
	const struct cred *c = get_task_cred(get_current());
	KTEST_EXPECT_TRUE(t, c == get_current()->real_cred);
	KTEST_EXPECT_EQ(t, c->non_rcu, 0);
	long usage = atomic_long_read(&c->usage);
	put_cred(c);
	KTEST_EXPECT_EQ(t, atomic_long_read(&c->usage), usage - 1);
}

// Process creation.

namespace {

} // namespace

int fail_step;
int fail_err;
// Only the test's own creations fail: threads that kthreadd makes meanwhile (workers) do not.
struct task_struct *fail_task;

namespace {

// "ktest_fork=rss_counter": also show the report of a resident-page counter left over.
char fork_report[32];

int __init ktest_fork_setup(char *arg)
{
	if (arg)
		strscpy(fork_report, arg, sizeof(fork_report));
	return 0;
}
early_param("ktest_fork", ktest_fork_setup);

int idle_fn(void *) { return 0; }

struct fork_state {
	int threads;
	unsigned long forks;
	int processes;
	long nproc;
	int ucounts;
	unsigned int sighand, sigcnt;
	int fs_users, files;
	long objs[FORK_OBJ_NR];
	unsigned int cursor;

	static fork_state now()
	{
		struct task_struct *cur = get_current();
		fork_state s;
		// Releases already under way elsewhere (a worker's last file put, grace-period
		// frees) finish first.
		flush_workqueue(system_wq);
		rcu_stub_quiescent();
		s.threads = nr_threads;
		s.forks = total_forks;
		s.processes = nr_processes();
		s.nproc = get_rlimit_value(cur->real_cred->ucounts, UCOUNT_RLIMIT_NPROC);
		s.ucounts = atomic_read(&cur->real_cred->ucounts->count);
		s.sighand = refcount_read(&cur->sighand->count);
		s.sigcnt = refcount_read(&cur->signal->sigcnt);
		s.fs_users = cur->fs->users;
		s.files = atomic_read(&cur->files->count);
		for (int i = 0; i < FORK_OBJ_NR; i++)
			s.objs[i] = atomic_long_read(&fork_objects[i]);
		s.cursor = init_pid_ns.idr.idr_next;
		return s;
	}
};

// Compares two snapshots; with a test given, reports every counter that moved.
bool compare_states(struct ktest *t, const char *what, int step, const fork_state &a,
		    const fork_state &b)
{
	bool same = true;
	static const char *const names[FORK_OBJ_NR] = { "task", "cred", "pid", "signal",
							"sighand", "mm" };
	const struct {
		const char *name;
		long before, after;
	} rows[] = {
		{ "nr_threads", a.threads, b.threads },
		{ "total_forks", (long)a.forks, (long)b.forks },
		{ "nr_processes", a.processes, b.processes },
		{ "ucounts nproc", a.nproc, b.nproc },
		{ "ucounts refs", a.ucounts, b.ucounts },
		{ "sighand count", a.sighand, b.sighand },
		{ "signal sigcnt", a.sigcnt, b.sigcnt },
		{ "fs users", a.fs_users, b.fs_users },
		{ "files count", a.files, b.files },
	};
	for (const auto &r : rows) {
		if (r.before == r.after)
			continue;
		same = false;
		if (t)
			ktest_fail(t, __FILE__, __LINE__, "%s, step %d: %s %ld -> %ld", what, step, r.name,
				   r.before, r.after);
	}
	for (int i = 0; i < FORK_OBJ_NR; i++) {
		if (a.objs[i] == b.objs[i])
			continue;
		same = false;
		if (t)
			ktest_fail(t, __FILE__, __LINE__, "%s, step %d: %s objects %ld -> %ld", what, step,
				   names[i], a.objs[i], b.objs[i]);
	}
	return same;
}

void expect_same(struct ktest *t, const char *what, int step, const fork_state &a,
		 const fork_state &b)
{
	compare_states(t, what, step, a, b);
}

// Nothing changed from a to b, except the pid cursor's one step for a failure after the pid
// was given out.
bool unchanged(const fork_state &a, const fork_state &b, bool pid_taken)
{
	return compare_states(nullptr, nullptr, 0, a, b) &&
	       b.cursor == a.cursor + (pid_taken ? 1U : 0U);
}

struct task_struct *try_fork(u64 flags)
{
	struct kernel_clone_args args = {};
	args.flags = flags;
	args.fn = idle_fn;
	args.kthread = 1;
	return copy_process(nullptr, 0, -1, &args);
}

} // namespace

extern "C" int copy_process_fail_injected(int step)
{
	return step == fail_step && get_current() == fail_task ? fail_err : 0;
}

KTEST(fork_core, process_one_and_kthreadd)
{
	struct task_struct *me = get_current();

	KTEST_EXPECT_EQ(t, me->pid, 1);
	KTEST_EXPECT_EQ(t, me->tgid, 1);
	KTEST_EXPECT_STREQ(t, me->comm, "swapper/0");
	KTEST_EXPECT_TRUE(t, me->real_parent == &init_task);
	KTEST_EXPECT_TRUE(t, me->group_leader == me);
	KTEST_EXPECT_TRUE(t, me->fs == init_task.fs);
	KTEST_EXPECT_TRUE(t, me->files != init_task.files);
	KTEST_EXPECT_EQ(t, me->flags & PF_KTHREAD, 0U);
	KTEST_EXPECT_TRUE(t, init_pid_ns.child_reaper == me);
	KTEST_EXPECT_TRUE(t, me->signal->flags & SIGNAL_UNKILLABLE);

	KTEST_ASSERT_TRUE(t, kthreadd_task != nullptr);
	KTEST_EXPECT_EQ(t, kthreadd_task->pid, 2);
	KTEST_EXPECT_TRUE(t, find_task_by_pid_ns(2, &init_pid_ns) == kthreadd_task);
	KTEST_EXPECT_EQ(t, kthreadd_task->flags & 0x200000U, 0x200000U);
	KTEST_EXPECT_TRUE(t, kthreadd_task->fs == init_task.fs);
	KTEST_EXPECT_TRUE(t, kthreadd_task->files == init_task.files);
	KTEST_EXPECT_TRUE(t, kthreadd_task->real_parent == &init_task);
	// It ran its function, which put it to sleep, off the run queue (once it is done with
	// any creation another processor asked of it meanwhile).
	for (int i = 0; i < 1000 && (READ_ONCE(kthreadd_task->__state) != TASK_INTERRUPTIBLE ||
				     READ_ONCE(kthreadd_task->on_rq)); i++)
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_EQ(t, READ_ONCE(kthreadd_task->__state), TASK_INTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, READ_ONCE(kthreadd_task->on_rq), 0);
	KTEST_EXPECT_GE(t, kthreadd_task->nvcsw, 1UL);
	KTEST_EXPECT_EQ(t, *end_of_stack(kthreadd_task), STACK_END_MAGIC);
	// Kernel threads started at boot (such as the grace-period thread) are kthreadd's
	// children and share the boot task's fs, unless they took a root of their own (as the
	// device-node thread does).
	// Threads that kthreadd makes or that end meanwhile (workers, on any processor) move
	// every count: the counts are judged on a pass in which kthreadd's children stayed the
	// same.
	struct visit {
		struct task_struct *seen[4];
		int n;
	} v = {};
	int kthreads = 0, sharing = 0, fs_users = 0, processes = 0;
	for (int attempt = 0; attempt < 5; attempt++) {
		unsigned long forks = READ_ONCE(total_forks);
		int threads_before = READ_ONCE(nr_threads);
		kthreads = sharing = 0;
		struct task_struct *child;
		read_lock(&tasklist_lock);
		list_for_each_entry(child, &kthreadd_task->children, sibling) {
			kthreads++;
			sharing += child->fs == init_task.fs;
		}
		processes = nr_processes();
		read_unlock(&tasklist_lock);
		fs_users = init_task.fs->users;
		// The boot task's descendants, depth first: the visitor sees both, then kthreadd's
		// children.
		v = {};
		walk_process_tree(&init_task, [](struct task_struct *child, void *data) {
			struct visit *w = (struct visit *)data;
			if (w->n < 4)
				w->seen[w->n] = child;
			w->n++;
			return 1;
		}, &v);
		if (READ_ONCE(total_forks) == forks && READ_ONCE(nr_threads) == threads_before)
			break;
	}
	KTEST_EXPECT_EQ(t, fs_users, 3 + sharing);

	// Both are children of the boot task, in creation order, and on the task list.
	KTEST_EXPECT_TRUE(t, list_first_entry(&init_task.children, struct task_struct, sibling) == me);
	KTEST_EXPECT_TRUE(t, list_last_entry(&init_task.children, struct task_struct, sibling) ==
				     kthreadd_task);
	KTEST_EXPECT_TRUE(t, init_task.tasks.next == &me->tasks);
	KTEST_EXPECT_EQ(t, processes, 2 + kthreads);
	KTEST_EXPECT_GE(t, nr_threads, 2);
	KTEST_EXPECT_TRUE(t, current_is_single_threaded());
	KTEST_EXPECT_EQ(t, v.n, 2 + kthreads);
	KTEST_EXPECT_TRUE(t, v.seen[0] == me && v.seen[1] == kthreadd_task);
	// A negative answer stops at the first.
	v.n = 0;
	walk_process_tree(&init_task, [](struct task_struct *, void *data) {
		((struct visit *)data)->n++;
		return -1;
	}, &v);
	KTEST_EXPECT_EQ(t, v.n, 1);
}

KTEST(fork_core, refused_flags_touch_nothing)
{
	static const struct {
		u64 flags;
		int err;
	} rows[] = {
		{ CLONE_SAME_GROUP, -EINVAL },
		{ CLONE_SAME_GROUP | CLONE_SHARE_VM, -EINVAL },
		{ CLONE_SHARE_SIGHAND, -EINVAL },
		{ CLONE_NEW_MOUNT | CLONE_SHARE_FS, -EINVAL },
		{ CLONE_NEW_USER | CLONE_SHARE_FS, -EINVAL },
		{ CLONE_WANT_PIDFD | CLONE_LEGACY_DETACHED, -EINVAL },
		{ CLONE_SAME_GROUP | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM | CLONE_NEW_PID, -EINVAL },
	};
	// Judged on a pass that no creation by the system (a worker thread) overlapped.
	fork_state before, after;
	for (int attempt = 0; attempt < 3; attempt++) {
		before = fork_state::now();
		for (const auto &r : rows) {
			struct task_struct *p = try_fork(r.flags);
			if (!IS_ERR(p) || PTR_ERR(p) != r.err)
				ktest_fail(t, __FILE__, __LINE__, "flags %#llx: %ld, expected %d",
					   (unsigned long long)r.flags, IS_ERR(p) ? PTR_ERR(p) : 0L,
					   r.err);
		}
		after = fork_state::now();
		if (unchanged(before, after, false))
			break;
	}
	expect_same(t, "refused flags", 0, before, after);
	KTEST_EXPECT_EQ(t, init_pid_ns.idr.idr_next, before.cursor);

	// At the thread limit every creation fails, also for root.
	const int saved = max_threads;
	max_threads = nr_threads;
	struct task_struct *p = try_fork(0);
	max_threads = saved;
	KTEST_EXPECT_EQ(t, PTR_ERR(p), (long)-EAGAIN);
	expect_same(t, "threads-max", 0, before, fork_state::now());
	KTEST_EXPECT_EQ(t, init_pid_ns.idr.idr_next, before.cursor);
}

// A failure at each step undoes exactly what the steps before it did.
KTEST(fork_core, rollback_at_every_label)
{
	static const u64 flag_sets[] = {
		0,
		CLONE_SHARE_FS | CLONE_SHARE_FILES,
		CLONE_SHARE_VM | CLONE_SHARE_SIGHAND | CLONE_SAME_GROUP | CLONE_SHARE_FS,
	};
	for (u64 flags : flag_sets) {
		for (int step = FORK_STEP_DUP_TASK; step < FORK_STEP_NR; step++) {
			fork_state before, after;
			struct task_struct *p;
			// The counters are global: a worker thread made or ended by the system during
			// the step moves them too. A step is judged on an attempt that no other creation
			// overlapped (a leak of the step's own shows on every attempt).
			for (int attempt = 0; attempt < 5; attempt++) {
				before = fork_state::now();
				fail_task = get_current();
				fail_step = step;
				fail_err = -EIO;
				p = try_fork(flags);
				fail_step = 0;
				fail_task = nullptr;
				after = fork_state::now();
				if (IS_ERR(p) && unchanged(before, after, step > FORK_STEP_PID))
					break;
				if (!IS_ERR(p))
					break;
				if (step > FORK_STEP_PID && after.cursor == before.cursor + 1)
					init_pid_ns.idr.idr_next = before.cursor;
			}
			if (!IS_ERR(p) || PTR_ERR(p) != -EIO) {
				ktest_fail(t, __FILE__, __LINE__, "flags %#llx step %d: %ld",
					   (unsigned long long)flags, step, IS_ERR(p) ? PTR_ERR(p) : 0L);
				continue;
			}
			char what[48];
			snprintf(what, sizeof(what), "flags %#llx", (unsigned long long)flags);
			expect_same(t, what, step, before, after);
			// The number given out is free again; a cyclic cursor does not step back.
			if (step > FORK_STEP_PID) {
				KTEST_EXPECT_EQ(t, after.cursor, before.cursor + 1);
				KTEST_EXPECT_TRUE(t, find_pid_ns((int)before.cursor, &init_pid_ns) == nullptr);
				init_pid_ns.idr.idr_next = before.cursor;
			} else {
				KTEST_EXPECT_EQ(t, after.cursor, before.cursor);
			}
		}
	}
}

KTEST(fork_core, unshare_rows)
{
	struct task_struct *me = get_current();
	fork_state before = fork_state::now();
	struct fs_struct *fs = me->fs;
	struct files_struct *files = me->files;
	const struct cred *cred = me->cred;

	KTEST_EXPECT_EQ(t, ksys_unshare(0), 0L);
	KTEST_EXPECT_TRUE(t, me->fs == fs && me->files == files && me->cred == cred);
	expect_same(t, "unshare(0)", 0, before, fork_state::now());

	static const struct {
		u64 flags;
		long ret;
	} rows[] = {
		{ CLONE_TRACE, -EINVAL },
		{ CLONE_SET_TLS, -EINVAL },
		// Kinds that have only their initial namespace so far.
		{ CLONE_NEW_IPC, -EINVAL },
		{ CLONE_NEW_TIME, -EINVAL },
	};
	for (const auto &r : rows) {
		long ret = ksys_unshare(r.flags);
		if (ret != r.ret)
			ktest_fail(t, __FILE__, __LINE__, "unshare(%#llx): %ld, expected %ld",
				   (unsigned long long)r.flags, ret, r.ret);
	}
	KTEST_EXPECT_TRUE(t, me->fs == fs && me->files == files && me->cred == cred);
	expect_same(t, "refused unshare", 0, before, fork_state::now());

	// A private descriptor table is kept as it is.
	KTEST_EXPECT_EQ(t, atomic_read(&files->count), 1);
	KTEST_EXPECT_EQ(t, ksys_unshare(CLONE_SHARE_FILES), 0L);
	KTEST_EXPECT_TRUE(t, me->files == files);
	KTEST_EXPECT_EQ(t, unshare_files(), 0);
	KTEST_EXPECT_TRUE(t, me->files == files);
}

KTEST(fork_core, address_space_lifetime)
{
	static console_capture cap;
	long base = objects(FORK_OBJ_MM);

	struct mm_struct *mm = mm_alloc();
	KTEST_ASSERT_TRUE(t, mm != nullptr);
	KTEST_EXPECT_EQ(t, atomic_read(&mm->mm_users), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&mm->mm_count), 1);
	KTEST_EXPECT_TRUE(t, mm->owner == get_current());
	KTEST_EXPECT_EQ(t, mm->flags, default_dump_filter);
	KTEST_EXPECT_TRUE(t, mm->pgd != nullptr);
	mmgrab(mm);
	mmput(mm);
	// The record outlives its last user while a reference is held.
	KTEST_EXPECT_EQ(t, objects(FORK_OBJ_MM), base + 1);
	mmdrop(mm);
	KTEST_EXPECT_EQ(t, objects(FORK_OBJ_MM), base);

	// A counter left over is reported with its name: only when a boot check asks, since
	// the report reads as a crash to the runner.
	if (!strcmp(fork_report, "rss_counter")) {
		mm = mm_alloc();
		KTEST_ASSERT_TRUE(t, mm != nullptr);
		atomic_long_set(&mm->rss_stat[MM_FILEPAGES], 1);
		char want[96];
		snprintf(want, sizeof(want), "BUG: Bad rss-counter state mm:%p type:MM_FILEPAGES val:1",
			 mm);
		capture_start(&cap);
		mmput(mm);
		capture_stop();
		KTEST_EXPECT_TRUE(t, capture_has(&cap, want));
		KTEST_EXPECT_FALSE(t, capture_has(&cap, "MM_ANONPAGES"));
		KTEST_EXPECT_EQ(t, objects(FORK_OBJ_MM), base);
	}

	// A copy for a fork: its own record, owned by the new task, with the parent's counts.
	mm = mm_alloc();
	KTEST_ASSERT_TRUE(t, mm != nullptr);
	mm->total_vm = 40;
	mm->flags = 0x3c1;
	struct mm_struct *copy = dup_mm(kthreadd_task, mm);
	KTEST_ASSERT_TRUE(t, copy != nullptr);
	KTEST_EXPECT_TRUE(t, copy != mm && copy->pgd != mm->pgd);
	KTEST_EXPECT_TRUE(t, copy->owner == kthreadd_task);
	KTEST_EXPECT_EQ(t, copy->total_vm, 40UL);
	KTEST_EXPECT_EQ(t, copy->hiwater_vm, 40UL);
	KTEST_EXPECT_EQ(t, atomic_read(&copy->mm_users), 1);
	KTEST_EXPECT_TRUE(t, copy->context.ctx_id != mm->context.ctx_id);
	KTEST_EXPECT_EQ(t, objects(FORK_OBJ_MM), base + 2);
	mmput(copy);
	mmput(mm);
	KTEST_EXPECT_EQ(t, objects(FORK_OBJ_MM), base);

	// The only user gives up ownership when it leaves.
	mm = mm_alloc();
	KTEST_ASSERT_TRUE(t, mm != nullptr);
	mm_update_next_owner(mm);
	KTEST_EXPECT_TRUE(t, mm->owner == nullptr);
	mmput(mm);
	KTEST_EXPECT_EQ(t, objects(FORK_OBJ_MM), base);
}
