// The real-time class across processors: two FIFO hogs woken on one processor end on two (a
// push), a processor whose real-time task leaves takes a waiting one from an overloaded
// processor (by the push chain and by a direct pull), a pinned second task leaves its
// processor unmarked, every processor's stopper is the stop class's FIFO 99 task, and
// yield_to between two processors with one task each refuses. The retry bound of the search
// for a push target is played on hand-made queues, where the other processor that keeps
// taking the target can be scripted exactly.
//
// The test's own task is held on the processor it runs on and wakes the threads there; it is
// fair, and kernel code is not preempted, so what it wakes waits behind it until it sleeps:
// the setting is complete before anything real-time runs. Real-time threads hog their
// processors, the test's own and every other one at times, so each ends by itself as soon as
// what it waits for is seen; a jiffies bound only ends a thread whose partner never shows (a
// fault, which then shows as a wrong record).
#include "testing/ktest/ktest.h"
#include "kernel/sched/affinity.h"
#include "kernel/sched/policy.h"
#include "kernel/sched/rt_push.h"
#include "kernel/sched/tests/live_threads.h"
#include "kernel/sched/tests/rt_fixture.h"
#include "kernel/sched/tests/sole_runnable.h"
#include <orvex/completion.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/timer.h>

KTEST_SUITE(sched_rt_smp, KTEST_LATE);

namespace {

// Ends a thread whose partner never came: only a fault gets there.
constexpr unsigned long SAFETY = 10 * HZ;

// Holds the calling task on the processor it runs on until the case ends.
class held_here
{
      public:
	held_here()
	{
		struct task_struct *me = get_current();
		cpumask_copy(&saved_, &me->cpus_mask);
		cpu_ = (unsigned int)smp_processor_id();
		ok_ = set_cpus_allowed_ptr(me, cpumask_of(cpu_)) == 0 && task_cpu(me) == cpu_;
	}
	~held_here() { set_cpus_allowed_ptr(get_current(), &saved_); }
	bool ok() const { return ok_; }
	unsigned int cpu() const { return cpu_; }
	held_here(const held_here &) = delete;
	held_here &operator=(const held_here &) = delete;

      private:
	struct cpumask saved_;
	unsigned int cpu_;
	bool ok_;
};

int set_fifo(struct task_struct *p, int prio)
{
	struct sched_param sp = { prio };
	return sched_setscheduler_nocheck(p, SCHED_FIFO, &sp);
}

// A FIFO thread bound to cpu, not yet woken.
struct task_struct *fifo_thread(int (*fn)(void *), void *data, unsigned int cpu, const char *name,
				int prio)
{
	struct task_struct *p = live_thread(fn, data, cpu, name);
	if (p && set_fifo(p, prio)) {
		live_stop(p);
		return nullptr;
	}
	return p;
}

// Waits for the condition while the case's bound lasts; cond_resched lets a stronger task
// that was woken here run meanwhile.
template <typename Cond> bool spin_until(unsigned long limit, Cond cond)
{
	while (!cond()) {
		if (time_after(jiffies, limit))
			return false;
		cpu_relax();
		cond_resched();
	}
	return true;
}

// A processor's overload mark beside what its pushable list holds: the case's own tasks, and
// any other (a real-time thread of the system that happened to be woken there).
struct overload_view {
	bool marked;
	bool ours;
	bool others;
	// Marked exactly for what the list holds, and the case's tasks in it or not as expected.
	bool holds(bool want_ours) const { return ours == want_ours && marked == (ours || others); }
};

__no_lock_analysis overload_view overload_of(unsigned int cpu, struct task_struct *const *ours, int n)
{
	struct rq *rq = cpu_rq((int)cpu);
	struct rq_flags rf;
	overload_view v = {};
	rq_lock_irqsave(rq, &rf);
	v.marked = rq->rt.overloaded && cpumask_test_cpu(cpu, &rq->rd->rto_mask);
	struct task_struct *p;
	plist_for_each_entry(p, &rq->rt.pushable_tasks, pushable_tasks) {
		bool mine = false;
		for (int i = 0; i < n; i++)
			mine |= p == ours[i];
		(mine ? v.ours : v.others) = true;
	}
	rq_unlock_irqrestore(rq, &rf);
	return v;
}

// Threads that finish their part count down; the last one completes.
struct finish_line {
	atomic_t left;
	struct completion done;
	void init(int n)
	{
		atomic_set(&left, n);
		init_completion(&done);
	}
	void cross()
	{
		if (atomic_dec_and_test(&left))
			complete(&done);
	}
	bool wait() { return wait_for_completion_timeout(&done, SAFETY + 5 * HZ) != 0; }
};

} // namespace

// --- Push ---

namespace {

struct push_row {
	atomic_t ran;
	int cpu[2];	   // where each hog ran first
	int last_cpu[2];   // and where it was when it finished
	bool saw_other[2]; // the other hog ran while this one still spun
	unsigned long limit;
	struct finish_line fin;
};

struct push_hog_arg {
	struct push_row *row;
	int id;
};

int push_hog(void *data)
{
	auto *arg = static_cast<struct push_hog_arg *>(data);
	struct push_row *row = arg->row;
	row->cpu[arg->id] = smp_processor_id();
	atomic_inc(&row->ran);
	row->saw_other[arg->id] = spin_until(row->limit, [row] { return atomic_read(&row->ran) == 2; });
	row->last_cpu[arg->id] = smp_processor_id();
	row->fin.cross();
	return live_wait_for_stop();
}

} // namespace

// Both hogs are queued on this processor, both may move: the processor is overloaded. When it
// runs the first, the second is pushed to a processor running less important work, and the
// two run at once.
KTEST(sched_rt_smp, two_fifo_hogs_woken_on_one_processor_end_on_two)
{
	static struct push_row row;
	static struct push_hog_arg arg[2];
	KTEST_ASSERT_TRUE(t, num_online_cpus() >= 2);
	held_here here;
	KTEST_ASSERT_TRUE(t, here.ok());
	unsigned int a = here.cpu();
	row = {};
	row.fin.init(2);
	struct task_struct *p[2];
	for (int i = 0; i < 2; i++) {
		arg[i] = { &row, i };
		p[i] = fifo_thread(push_hog, &arg[i], a, "rt_push_hog", 60);
	}
	KTEST_ASSERT_TRUE(t, p[0] && p[1]);

	// Woken while bound here, then free to move: queued here behind the test's task.
	row.limit = jiffies + SAFETY;
	for (auto *q : p)
		wake_up_process(q);
	int widened = 0;
	for (auto *q : p)
		widened += set_cpus_allowed_ptr(q, cpu_online_mask) == 0;
	bool both_here = task_cpu(p[0]) == a && task_cpu(p[1]) == a;
	bool overloaded = overload_of(a, p, 2).holds(true);
	bool finished = row.fin.wait();

	KTEST_EXPECT_EQ(t, widened, 2);
	KTEST_EXPECT_TRUE(t, both_here);
	KTEST_EXPECT_TRUE(t, overloaded);
	KTEST_ASSERT_TRUE(t, finished);
	KTEST_EXPECT_TRUE(t, row.cpu[0] == (int)a || row.cpu[1] == (int)a);
	KTEST_EXPECT_NE(t, row.cpu[0], row.cpu[1]);
	KTEST_EXPECT_TRUE(t, row.saw_other[0] && row.saw_other[1]);
	KTEST_EXPECT_EQ(t, row.last_cpu[0], row.cpu[0]);
	KTEST_EXPECT_EQ(t, row.last_cpu[1], row.cpu[1]);
	live_stop(p[0]);
	live_stop(p[1]);
}

// --- Pull ---

namespace {

enum drop_kind { DROP_BY_SLEEPING, DROP_TO_NORMAL };

struct pull_case {
	const char *name;
	enum drop_kind drop;
	bool push_chain; // RT_PUSH_IPI: the overloaded processor is asked to push
};

const pull_case pull_cases[] = {
	{ "sleeps, push chain", DROP_BY_SLEEPING, true },
	{ "sleeps, direct pull", DROP_BY_SLEEPING, false },
	{ "turns normal, push chain", DROP_TO_NORMAL, true },
	{ "turns normal, direct pull", DROP_TO_NORMAL, false },
};

// On the test's processor A a FIFO 60 holder runs while a FIFO 50 waiter that may move
// waits; every other processor runs a FIFO 60 blocker, so the waiter finds no processor to
// go to. Then one blocker's processor drops to normal work.
struct pull_row {
	enum drop_kind drop;
	int dropper_cpu;
	atomic_t blocking;
	int nr_blockers;
	struct completion all_blocking;
	bool holder_running; // the waiter's push has been tried when the holder started
	bool dropped;
	bool waiter_ran;
	int waiter_cpu;
	bool waiter_after_drop;
	bool holder_saw_waiter;
	unsigned long limit;
	struct finish_line fin;
};

struct pull_row prow;

int pull_blocker(void *)
{
	struct pull_row *row = &prow;
	if (atomic_inc_return(&row->blocking) == row->nr_blockers)
		complete(&row->all_blocking);
	spin_until(row->limit, [row] { return READ_ONCE(row->holder_running); });
	if (smp_processor_id() == row->dropper_cpu) {
		WRITE_ONCE(row->dropped, true);
		if (row->drop == DROP_BY_SLEEPING) {
			row->fin.cross();
			return live_wait_for_stop();
		}
		sched_set_normal(get_current(), 0);
	}
	spin_until(row->limit, [row] { return READ_ONCE(row->waiter_ran); });
	row->fin.cross();
	return live_wait_for_stop();
}

int pull_holder(void *)
{
	struct pull_row *row = &prow;
	WRITE_ONCE(row->holder_running, true);
	row->holder_saw_waiter = spin_until(row->limit, [row] { return READ_ONCE(row->waiter_ran); });
	row->fin.cross();
	return live_wait_for_stop();
}

int pull_waiter(void *)
{
	struct pull_row *row = &prow;
	row->waiter_cpu = smp_processor_id();
	row->waiter_after_drop = READ_ONCE(row->dropped);
	WRITE_ONCE(row->waiter_ran, true);
	row->fin.cross();
	return live_wait_for_stop();
}

void set_push_chain(bool on)
{
	unsigned int bit = 1u << __SCHED_FEAT_RT_PUSH_IPI;
	if (on)
		__atomic_fetch_or(&sysctl_sched_features, bit, __ATOMIC_RELAXED);
	else
		__atomic_fetch_and(&sysctl_sched_features, ~bit, __ATOMIC_RELAXED);
}

} // namespace

KTEST(sched_rt_smp, a_processor_dropping_to_normal_takes_a_waiting_task)
{
	KTEST_ASSERT_TRUE(t, num_online_cpus() >= 2);
	held_here here;
	KTEST_ASSERT_TRUE(t, here.ok());
	unsigned int a = here.cpu();
	bool chain_was_on = sched_feat(RT_PUSH_IPI);

	for (const pull_case &c : pull_cases) {
		struct pull_row *row = &prow;
		*row = {};
		row->drop = c.drop;
		init_completion(&row->all_blocking);
		static struct task_struct *blockers[NR_CPUS];
		unsigned int cpu;
		bool made = true;
		row->dropper_cpu = -1;
		memset(blockers, 0, sizeof(blockers));
		for_each_cpu(cpu, cpu_online_mask) {
			if (cpu == a)
				continue;
			if (row->dropper_cpu < 0)
				row->dropper_cpu = (int)cpu;
			blockers[cpu] = fifo_thread(pull_blocker, nullptr, cpu, "rt_pull_block", 60);
			made &= blockers[cpu] != nullptr;
			row->nr_blockers++;
		}
		struct task_struct *holder = fifo_thread(pull_holder, nullptr, a, "rt_pull_hold", 60);
		struct task_struct *waiter = fifo_thread(pull_waiter, nullptr, a, "rt_pull_wait", 50);
		made &= holder && waiter;
		if (!made) {
			ktest_fail(t, __FILE__, __LINE__, "%s: no threads", c.name);
			for (auto *b : blockers)
				live_stop(b);
			live_stop(holder);
			live_stop(waiter);
			break;
		}
		row->fin.init(row->nr_blockers + 2);
		set_push_chain(c.push_chain);

		// Every other processor busy with real-time work first.
		row->limit = jiffies + SAFETY;
		for (auto *b : blockers)
			if (b)
				wake_up_process(b);
		bool blocking = wait_for_completion_timeout(&row->all_blocking, SAFETY) != 0;
		// Then the holder and the waiter queued here behind the test's task; the waiter may
		// move, but no processor runs anything less important.
		wake_up_process(holder);
		wake_up_process(waiter);
		bool widened = set_cpus_allowed_ptr(waiter, cpu_online_mask) == 0;
		bool waiter_here = task_cpu(waiter) == a;
		bool overloaded = overload_of(a, &waiter, 1).holds(true);
		bool finished = row->fin.wait();
		set_push_chain(chain_was_on);

		bool ok = blocking && widened && waiter_here && overloaded && finished &&
			  row->waiter_cpu == row->dropper_cpu && row->waiter_after_drop &&
			  row->holder_saw_waiter;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__,
				   "%s: blocking %d widened %d here %d overloaded %d finished %d "
				   "waiter ran on %d (dropper %d) after drop %d holder saw it %d",
				   c.name, blocking, widened, waiter_here, overloaded, finished,
				   row->waiter_cpu, row->dropper_cpu, row->waiter_after_drop,
				   row->holder_saw_waiter);
		for (auto *b : blockers)
			live_stop(b);
		live_stop(holder);
		live_stop(waiter);
		if (!finished)
			break;
	}
	set_push_chain(chain_was_on);
}

// --- A pinned second task ---

namespace {

struct pinned_row {
	struct task_struct *p[2];
	bool unmarked;	   // while the first ran and the pinned one waited
	int rt_nr_running; // real-time tasks queued meanwhile
	int cpu;
	struct finish_line fin;
};

int pinned_first(void *data)
{
	auto *row = static_cast<struct pinned_row *>(data);
	row->cpu = smp_processor_id();
	row->unmarked = overload_of((unsigned int)row->cpu, row->p, 2).holds(false);
	row->rt_nr_running = (int)this_rq()->rt.rt_nr_running;
	row->fin.cross();
	return live_wait_for_stop();
}

int pinned_second(void *data)
{
	static_cast<struct pinned_row *>(data)->fin.cross();
	return live_wait_for_stop();
}

} // namespace

// The first task may move, the second may not. Both queued, the first marks the processor
// overloaded; once the first runs, the pinned one waiting behind it leaves the mark clear.
KTEST(sched_rt_smp, a_pinned_second_task_leaves_its_processor_unmarked)
{
	static struct pinned_row row;
	KTEST_ASSERT_TRUE(t, num_online_cpus() >= 2);
	held_here here;
	KTEST_ASSERT_TRUE(t, here.ok());
	unsigned int a = here.cpu();
	row = {};
	row.cpu = -1;
	row.fin.init(2);
	struct task_struct *first = fifo_thread(pinned_first, &row, a, "rt_pin_first", 60);
	struct task_struct *second = fifo_thread(pinned_second, &row, a, "rt_pin_second", 60);
	KTEST_ASSERT_TRUE(t, first && second);
	row.p[0] = first;
	row.p[1] = second;

	wake_up_process(first);
	wake_up_process(second);
	bool pinned_only = overload_of(a, row.p, 2).holds(false);
	bool widened = set_cpus_allowed_ptr(first, cpu_online_mask) == 0;
	bool movable_queued = overload_of(a, row.p, 2).holds(true);
	bool finished = row.fin.wait();

	KTEST_EXPECT_TRUE(t, pinned_only);
	KTEST_EXPECT_TRUE(t, widened);
	KTEST_EXPECT_TRUE(t, movable_queued);
	KTEST_ASSERT_TRUE(t, finished);
	KTEST_EXPECT_EQ(t, row.cpu, (int)a);
	KTEST_EXPECT_TRUE(t, row.unmarked);
	KTEST_EXPECT_EQ(t, row.rt_nr_running, 2);
	live_stop(first);
	live_stop(second);
}

// --- The retry bound, on hand-made queues ---

namespace {

rt_fixture fx;
struct rq target;

enum find_kind { FIND_TARGET, FIND_NONE, FIND_SELF };
enum change_kind { CHANGE_NONE, CHANGE_PINNED, CHANGE_MASK, CHANGE_NOT_FIRST };

struct tries_row {
	const char *name;
	enum find_kind find;
	int seen_prio;	    // the target's best task when the search finds it
	int taken;	    // lock attempts that find a task as strong as ours arrived meanwhile
	bool dropped;	    // taking the target's lock dropped our queue's lock
	enum change_kind change; // what changed while our lock was dropped
	bool found;
	int locks, unlocks;
};

constexpr int NONE_RT = MAX_RT_PRIO - 1;

const tries_row tries_rows[] = {
	{ "taken at each of three tries", FIND_TARGET, NONE_RT, 3, false, CHANGE_NONE, false, 3, 3 },
	{ "taken at every try", FIND_TARGET, NONE_RT, 100, false, CHANGE_NONE, false, 3, 3 },
	{ "free at the third try", FIND_TARGET, NONE_RT, 2, false, CHANGE_NONE, true, 3, 2 },
	{ "free at once", FIND_TARGET, NONE_RT, 0, false, CHANGE_NONE, true, 1, 0 },
	{ "as strong when found", FIND_TARGET, 49, 0, false, CHANGE_NONE, false, 0, 0 },
	{ "stronger when found", FIND_TARGET, 10, 0, false, CHANGE_NONE, false, 0, 0 },
	{ "no processor", FIND_NONE, NONE_RT, 0, false, CHANGE_NONE, false, 0, 0 },
	{ "our own processor", FIND_SELF, NONE_RT, 0, false, CHANGE_NONE, false, 0, 0 },
	{ "dropped, nothing changed", FIND_TARGET, NONE_RT, 0, true, CHANGE_NONE, true, 1, 0 },
	{ "dropped, migration disabled", FIND_TARGET, NONE_RT, 0, true, CHANGE_PINNED, false, 1, 1 },
	{ "dropped, target left the mask", FIND_TARGET, NONE_RT, 0, true, CHANGE_MASK, false, 1, 1 },
	{ "dropped, no longer first", FIND_TARGET, NONE_RT, 0, true, CHANGE_NOT_FIRST, false, 1, 1 },
	{ "dropped, taken three times", FIND_TARGET, NONE_RT, 3, true, CHANGE_NONE, false, 3, 3 },
};

// Another processor played by script: the search finds the target running seen_prio, and
// the first `taken` lock attempts find a task as strong as ours queued there meanwhile.
struct scripted_queues {
	const tries_row *row;
	struct task_struct *task, *stronger;
	int finds, locks, unlocks;

	int find(struct task_struct *)
	{
		finds++;
		target.rt.highest_prio.curr = row->seen_prio;
		switch (row->find) {
		case FIND_TARGET:
			return target.cpu;
		case FIND_SELF:
			return fx.rq.cpu;
		default:
			return -1;
		}
	}
	struct rq *rq_of(int cpu) { return cpu == target.cpu ? &target : nullptr; }
	int lock(struct rq *, struct rq *)
	{
		if (locks++ < row->taken)
			target.rt.highest_prio.curr = task->prio;
		if (!row->dropped)
			return 0;
		switch (row->change) {
		case CHANGE_PINNED:
			task->migration_disabled = 1;
			break;
		case CHANGE_MASK:
			cpumask_clear_cpu((unsigned int)target.cpu, &task->cpus_mask);
			break;
		case CHANGE_NOT_FIRST:
			if (!stronger->on_rq)
				fx.enqueue(stronger, 0);
			break;
		default:
			break;
		}
		return 1;
	}
	void unlock(struct rq *, struct rq *) { unlocks++; }
	struct task_struct *first_pushable(struct rq *rq) { return pick_next_pushable_task(rq); }
};

void make_movable(struct task_struct *p, int prio)
{
	p->prio = p->normal_prio = prio;
	cpumask_set_cpu((unsigned int)target.cpu, &p->cpus_mask);
	p->nr_cpus_allowed = 2;
}

} // namespace

KTEST(sched_rt_smp, the_search_for_a_push_target_gives_up_after_three_tries)
{
	for (const tries_row &r : tries_rows) {
		KTEST_ASSERT_TRUE(t, fx.setup(true));
		memset(&target, 0, sizeof(target));
		init_rt_rq(&target.rt);
		target.cpu = fx.rq.cpu == 0 ? 1 : 0;
		// Our queue runs a FIFO 60 task and holds a FIFO 50 one that may move: the one to
		// push.
		struct task_struct *run = fx.t[0], *task = fx.t[1], *stronger = fx.t[2];
		run->prio = run->normal_prio = 39;
		fx.enqueue(run, 0);
		fx.run(run);
		make_movable(task, 49);
		make_movable(stronger, 20);
		fx.enqueue(task, 0);

		scripted_queues ops = { &r, task, stronger, 0, 0, 0 };
		struct rq *got = find_lock_lowest_rq_with(task, &fx.rq, ops);

		bool ok = (got == &target) == r.found && (got == nullptr || got == &target) &&
			  ops.locks == r.locks && ops.unlocks == r.unlocks;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "%s: found %d, %d locks, %d unlocks", r.name,
				   got != nullptr, ops.locks, ops.unlocks);
		task->migration_disabled = 0;
		if (stronger->on_rq)
			fx.dequeue(stronger, DEQUEUE_SLEEP);
		fx.dequeue(task, DEQUEUE_SLEEP);
		fx.dequeue(run, DEQUEUE_SLEEP);
		fx.teardown();
	}
}

// --- The stoppers ---

KTEST(sched_rt_smp, every_stopper_is_the_stop_class_fifo_99_task)
{
	unsigned int cpu;
	for_each_cpu(cpu, cpu_online_mask) {
		struct task_struct *s = cpu_rq((int)cpu)->stop;
		KTEST_ASSERT_TRUE(t, s != nullptr);
		char name[sizeof(s->comm)];
		snprintf(name, sizeof(name), "migration/%u", cpu);
		bool ok = !strcmp(s->comm, name) && s->sched_class == &stop_sched_class &&
			  s->policy == (unsigned int)SCHED_FIFO &&
			  s->rt_priority == (unsigned int)(MAX_RT_PRIO - 1) &&
			  s->prio == 0 && s->normal_prio == 0 && task_cpu(s) == cpu &&
			  s->nr_cpus_allowed == 1 && (s->flags & PF_KTHREAD);
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__,
				   "cpu %u: %s class %s policy %u rt %u prio %d on %u allowed %d", cpu,
				   s->comm, s->sched_class == &stop_sched_class ? "stop" : "other",
				   s->policy, s->rt_priority, s->prio, task_cpu(s), s->nr_cpus_allowed);
	}
}

// --- yield_to ---

namespace {

struct yield_row {
	bool running;
	bool stop;
	unsigned long limit;
	struct finish_line fin;
};

// A fair thread that keeps its processor busy until told to stop.
int busy_fair(void *data)
{
	auto *row = static_cast<struct yield_row *>(data);
	WRITE_ONCE(row->running, true);
	spin_until(row->limit, [row] { return READ_ONCE(row->stop); });
	row->fin.cross();
	return live_wait_for_stop();
}

int just_finish(void *data)
{
	static_cast<struct yield_row *>(data)->fin.cross();
	return live_wait_for_stop();
}

} // namespace

// Each processor has one task, the caller here and the target there: nothing to yield for.
// With a second task here the call goes on (and may or may not yield).
KTEST(sched_rt_smp, yield_to_between_two_lone_tasks_refuses)
{
	static struct yield_row row;
	KTEST_ASSERT_TRUE(t, num_online_cpus() >= 2);
	held_here here;
	KTEST_ASSERT_TRUE(t, here.ok());
	unsigned int a = here.cpu();
	unsigned int b = cpumask_next((int)a, cpu_online_mask);
	if (b >= nr_cpu_ids)
		b = cpumask_first(cpu_online_mask);
	row = {};
	row.fin.init(2);
	row.limit = jiffies + SAFETY;
	struct task_struct *p = live_thread(busy_fair, &row, b, "yield_to_there");
	struct task_struct *other = live_thread(just_finish, &row, a, "yield_to_here");
	KTEST_ASSERT_TRUE(t, p && other);
	wake_up_process(p);
	for (int i = 0; i < 5 * HZ && !READ_ONCE(row.running); i++)
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_TRUE(t, READ_ONCE(row.running));

	// Other tasks come and go on both processors: the call is repeated until it meets
	// both processors with their one task, which is most of the time.
	int ret = 0;
	for (int i = 0; i < 200 && ret != -ESRCH; i++) {
		if (i)
			schedule_timeout_uninterruptible(1);
		sole_runnable alone;
		if (alone.held())
			ret = yield_to(p, false);
	}
	KTEST_EXPECT_EQ(t, ret, -ESRCH);

	// A second task queued here: the call goes on to the classes.
	wake_up_process(other);
	ret = yield_to(p, false);
	KTEST_EXPECT_TRUE(t, ret >= 0);

	WRITE_ONCE(row.stop, true);
	KTEST_EXPECT_TRUE(t, row.fin.wait());
	live_stop(p);
	live_stop(other);
}
