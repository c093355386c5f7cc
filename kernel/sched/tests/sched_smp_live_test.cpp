// Balancing on the running system: busy kernel threads started together on one processor
// spread until each processor runs one; a processor that goes idle pulls a waiting thread at
// once; a thread pinned to one processor never leaves it and one allowed two stays on them; a
// thread whose mask shrinks moves before the change returns; processors kept out of the
// domains ("isolcpus=") never receive a thread.
//
// Every thread records, on each turn of its loop, the processor it runs on and whether that
// processor is one the test allows it: the thread's own view, not a sample. The waits end on
// what they wait for; a generous jiffies bound only ends a wait that would hang (a fault).
#include "testing/ktest/ktest.h"
#include "kernel/sched/affinity.h"
#include "kernel/sched/balance.h"
#include "kernel/sched/pelt.h"
#include "kernel/sched/policy.h"
#include "kernel/sched/sched.h"
#include "kernel/sched/topology.h"
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/jiffies.h>
#include <orvex/kthread.h>
#include <orvex/sched/isolation.h>
#include <orvex/sched/task.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/cpuhotplug.h>
#include <orvex/smp.h>
#include "kernel/sched/balance_trigger.h"
#include "lib/tests/log_watch.h"

KTEST_SUITE(sched_smp_live, KTEST_LATE);

namespace {

constexpr unsigned long BOUND = 60 * HZ;
constexpr int NHOGS = 4;

struct hog {
	struct task_struct *p;
	unsigned long ran_on;  // processors it ran on, one bit each
	unsigned long allowed; // the processors the test allows it now
	atomic_t outside;      // turns on a processor outside allowed
	int where;	       // the processor of its last turn
};

int hog_fn(void *data)
{
	auto *h = static_cast<hog *>(data);
	while (!kthread_should_stop()) {
		unsigned int cpu = raw_smp_processor_id();
		__atomic_fetch_or(&h->ran_on, 1UL << cpu, __ATOMIC_RELAXED);
		if (!(READ_ONCE(h->allowed) & (1UL << cpu)))
			atomic_inc(&h->outside);
		WRITE_ONCE(h->where, (int)cpu);
		cpu_relax();
		cond_resched();
	}
	return 0;
}

unsigned long bits_of(const struct cpumask *m) { return cpumask_bits(m)[0]; }

// A busy thread allowed the processors of mask, woken, with a reference for the test.
bool hog_start(hog *h, const struct cpumask *mask, const char *name)
{
	*h = {};
	h->where = -1;
	h->allowed = bits_of(mask);
	struct task_struct *p = kthread_create(hog_fn, h, "%s", name);
	if (IS_ERR(p))
		return false;
	h->p = get_task_struct(p);
	if (set_cpus_allowed_ptr(p, mask)) {
		kthread_stop_put(p);
		h->p = nullptr;
		return false;
	}
	wake_up_process(p);
	return true;
}

void hog_stop(hog *h)
{
	if (h->p)
		kthread_stop_put(h->p);
	h->p = nullptr;
}

// Widens (or narrows) what a thread is allowed; a widening is recorded first, a narrowing
// after the change returned (the thread may run on the old processors until then).
int hog_allow(hog *h, const struct cpumask *mask)
{
	unsigned long now = bits_of(mask), was = READ_ONCE(h->allowed);
	WRITE_ONCE(h->allowed, was | now);
	int ret = set_cpus_allowed_ptr(h->p, mask);
	if (!ret)
		WRITE_ONCE(h->allowed, now);
	return ret;
}

template <typename Cond> bool wait_for(Cond cond)
{
	unsigned long limit = jiffies + BOUND;
	while (!cond()) {
		if (time_after(jiffies, limit))
			return false;
		msleep(5);
	}
	return true;
}

// The processors balancing works over: active and in the domains.
void balanced_cpus(struct cpumask *m)
{
	cpumask_and(m, cpu_active_mask, housekeeping_cpumask(HK_TYPE_DOMAIN));
}

// Holds the calling task on one processor until the case ends.
struct held_on {
	struct cpumask saved;
	bool ok;
	explicit held_on(unsigned int cpu)
	{
		cpumask_copy(&saved, &get_current()->cpus_mask);
		ok = set_cpus_allowed_ptr(get_current(), cpumask_of(cpu)) == 0 &&
		     raw_smp_processor_id() == (int)cpu;
	}
	~held_on() { set_cpus_allowed_ptr(get_current(), &saved); }
	held_on(const held_on &) = delete;
	held_on &operator=(const held_on &) = delete;
};

// Opens the gates of newly idle balancing on cpu's domains for the next try: no cost
// recorded from an earlier pass (a pass the host held up can record one longer than any idle
// time here, and it fades only slowly) and a success ratio that makes every draw pass (a
// processor that rarely found work earlier tries seldom).
void open_newidle_gates(unsigned int cpu)
{
	struct sched_domain *sd;
	rcu_read_lock();
	for_each_domain((int)cpu, sd) {
		WRITE_ONCE(sd->max_newidle_lb_cost, 0);
		WRITE_ONCE(sd->newidle_ratio, NEWIDLE_WINDOW - 1);
	}
	rcu_read_unlock();
}

unsigned int newidle_gained(unsigned int cpu)
{
	unsigned int sum = 0;
	struct sched_domain *sd;
	rcu_read_lock();
	for_each_domain((int)cpu, sd)
		sum += READ_ONCE(sd->lb_gained[CPU_NEWLY_IDLE]);
	rcu_read_unlock();
	return sum;
}

} // namespace

// Four busy threads woken on one processor, then allowed every active one: balancing moves
// them until the processors of the domains each run one at once (all of them, or four), and
// none ever runs on a processor outside the domains.
KTEST(sched_smp_live, busy_threads_started_on_one_processor_spread)
{
	static struct cpumask hk, mask;
	balanced_cpus(&hk);
	unsigned int n = cpumask_weight(&hk);
	if (n < 2)
		return;
	unsigned int first = cpumask_first(&hk);
	static hog h[NHOGS];
	bool started = true;
	for (int i = 0; i < NHOGS; i++)
		started &= hog_start(&h[i], cpumask_of(first), "smp_live_hog");
	KTEST_ASSERT_TRUE(t, started);
	KTEST_EXPECT_TRUE(t, wait_for([] {
		for (auto &x : h)
			if (READ_ONCE(x.where) < 0)
				return false;
		return true;
	}));
	for (auto &x : h)
		KTEST_EXPECT_EQ(t, x.ran_on, 1UL << first);

	for (auto &x : h)
		KTEST_EXPECT_EQ(t, hog_allow(&x, cpu_active_mask), 0);
	unsigned int want = n < NHOGS ? n : NHOGS;
	bool spread = wait_for([&] {
		cpumask_clear(&mask);
		for (auto &x : h) {
			struct task_struct *p = x.p;
			if (task_on_rq_queued(p) || READ_ONCE(p->on_cpu))
				cpumask_set_cpu(task_cpu(p), &mask);
		}
		return cpumask_weight(&mask) >= want;
	});
	if (!spread)
		ktest_fail(t, __FILE__, __LINE__, "threads on %*pbl of %*pbl", cpumask_pr_args(&mask),
			   cpumask_pr_args(&hk));
	for (auto &x : h)
		hog_stop(&x);
	for (auto &x : h) {
		KTEST_EXPECT_EQ(t, atomic_read(&x.outside), 0);
		KTEST_EXPECT_EQ(t, x.ran_on & ~bits_of(&hk), 0UL);
	}
}

// A processor whose only task sleeps pulls one of two threads waiting on another processor
// before it idles: the pull is counted as a newly idle one. Balancing of another kind may
// come first (the tick), so the try is made again, the thread first sent back.
KTEST(sched_smp_live, newly_idle_processor_pulls_a_waiting_thread)
{
	static struct cpumask hk, two, one;
	balanced_cpus(&hk);
	if (cpumask_weight(&hk) < 2)
		return;
	unsigned int b = cpumask_first(&hk);
	unsigned int a = cpumask_next(b, &hk);
	held_on here(b);
	KTEST_ASSERT_TRUE(t, here.ok);
	cpumask_clear(&two);
	cpumask_set_cpu(a, &two);
	cpumask_set_cpu(b, &two);
	cpumask_copy(&one, cpumask_of(a));
	static hog h[2];
	KTEST_ASSERT_TRUE(t, hog_start(&h[0], &one, "smp_live_hog") &&
				     hog_start(&h[1], &one, "smp_live_hog"));
	KTEST_EXPECT_TRUE(t, wait_for([] { return h[0].where >= 0 && h[1].where >= 0; }));

	bool pulled = false;
	unsigned long limit = jiffies + BOUND;
	while (!pulled && !time_after(jiffies, limit)) {
		unsigned int before = newidle_gained(b);
		KTEST_EXPECT_EQ(t, hog_allow(&h[0], &two), 0);
		KTEST_EXPECT_EQ(t, hog_allow(&h[1], &two), 0);
		open_newidle_gates(b);
		msleep(2); // this processor has nothing else to run: it goes newly idle
		pulled = newidle_gained(b) != before &&
			 (task_cpu(h[0].p) == b || task_cpu(h[1].p) == b);
		if (!pulled) {
			KTEST_EXPECT_EQ(t, hog_allow(&h[0], &one), 0);
			KTEST_EXPECT_EQ(t, hog_allow(&h[1], &one), 0);
		}
	}
	KTEST_EXPECT_TRUE(t, pulled);
	hog_stop(&h[0]);
	hog_stop(&h[1]);
	for (auto &x : h)
		KTEST_EXPECT_EQ(t, atomic_read(&x.outside), 0);
}

// Beside a free thread that balancing moves away, two threads pinned to its processor never
// leave it, and one allowed two processors runs only on those.
KTEST(sched_smp_live, pinned_threads_stay_while_a_free_one_moves)
{
	static struct cpumask hk, two;
	balanced_cpus(&hk);
	if (cpumask_weight(&hk) < 2)
		return;
	unsigned int a = cpumask_first(&hk);
	unsigned int b = cpumask_next(a, &hk);
	cpumask_clear(&two);
	cpumask_set_cpu(a, &two);
	cpumask_set_cpu(b, &two);
	static hog pin[2], pair, free_one;
	KTEST_ASSERT_TRUE(t, hog_start(&pin[0], cpumask_of(a), "smp_live_pin") &&
				     hog_start(&pin[1], cpumask_of(a), "smp_live_pin") &&
				     hog_start(&pair, &two, "smp_live_pair") &&
				     hog_start(&free_one, cpumask_of(a), "smp_live_free"));
	KTEST_EXPECT_TRUE(t, wait_for([] { return free_one.where >= 0; }));
	KTEST_EXPECT_EQ(t, hog_allow(&free_one, cpu_active_mask), 0);
	// The free thread leaves its crowded processor; the others have run meanwhile.
	KTEST_EXPECT_TRUE(t, wait_for([a] {
		return (READ_ONCE(free_one.ran_on) & ~(1UL << a)) && pin[0].where >= 0 &&
		       pin[1].where >= 0 && pair.where >= 0;
	}));
	hog_stop(&free_one);
	hog_stop(&pair);
	hog_stop(&pin[0]);
	hog_stop(&pin[1]);
	hog *all[] = { &pin[0], &pin[1], &pair, &free_one };
	for (auto *x : all)
		KTEST_EXPECT_EQ(t, atomic_read(&x->outside), 0);
	KTEST_EXPECT_EQ(t, pin[0].ran_on, 1UL << a);
	KTEST_EXPECT_EQ(t, pin[1].ran_on, 1UL << a);
	KTEST_EXPECT_EQ(t, pair.ran_on & ~bits_of(&two), 0UL);
}

// A running thread whose mask shrinks to another processor is there when the change
// returns, and runs nowhere else after.
KTEST(sched_smp_live, shrinking_the_mask_moves_a_running_thread)
{
	static struct cpumask hk;
	balanced_cpus(&hk);
	if (cpumask_weight(&hk) < 2)
		return;
	unsigned int a = cpumask_first(&hk);
	unsigned int b = cpumask_next(a, &hk);
	static hog h;
	KTEST_ASSERT_TRUE(t, hog_start(&h, cpumask_of(a), "smp_live_move"));
	KTEST_EXPECT_TRUE(t, wait_for([] { return h.where >= 0; }));
	KTEST_EXPECT_EQ(t, hog_allow(&h, cpumask_of(b)), 0);
	KTEST_EXPECT_EQ(t, task_cpu(h.p), b);
	__atomic_store_n(&h.ran_on, 0UL, __ATOMIC_RELAXED);
	KTEST_EXPECT_TRUE(t, wait_for([] { return READ_ONCE(h.ran_on) != 0; }));
	hog_stop(&h);
	KTEST_EXPECT_EQ(t, atomic_read(&h.outside), 0);
	KTEST_EXPECT_EQ(t, h.ran_on, 1UL << b);
}

// --- Affinity changes, pinning and processors going down ---

namespace {

// A kernel thread that sleeps until told to wake, then records where it ran.
struct sleeper {
	struct task_struct *p;
	int go;
	int woke_on;
};

int sleeper_fn(void *data)
{
	auto *s = static_cast<sleeper *>(data);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (READ_ONCE(s->go) || kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	WRITE_ONCE(s->woke_on, raw_smp_processor_id());
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

bool fully_asleep(struct task_struct *p)
{
	return READ_ONCE(p->__state) == TASK_INTERRUPTIBLE && !READ_ONCE(p->on_rq) &&
	       !READ_ONCE(p->on_cpu);
}

// A busy thread that enters a migrate_disable section on its first turn and stays in it,
// yielding now and then, until released; then it leaves the section and sleeps in short
// steps, recording where it runs.
struct pinned {
	struct task_struct *p;
	int in_section; // set once migrate_disable is in force
	int section_cpu;
	unsigned long ran_in_section;
	unsigned long ran_after;
	int release;
	int online_at_release; // the section's processor was still online when released
};

int pinned_fn(void *data)
{
	auto *h = static_cast<pinned *>(data);
	migrate_disable();
	WRITE_ONCE(h->section_cpu, raw_smp_processor_id());
	WRITE_ONCE(h->in_section, 1);
	while (!READ_ONCE(h->release)) {
		__atomic_fetch_or(&h->ran_in_section, 1UL << raw_smp_processor_id(), __ATOMIC_RELAXED);
		cpu_relax();
		cond_resched();
	}
	WRITE_ONCE(h->online_at_release, cpu_online((unsigned int)h->section_cpu));
	migrate_enable();
	while (!kthread_should_stop()) {
		__atomic_fetch_or(&h->ran_after, 1UL << raw_smp_processor_id(), __ATOMIC_RELAXED);
		msleep(1);
	}
	return 0;
}

bool pinned_start(pinned *h, unsigned int cpu)
{
	*h = {};
	h->section_cpu = -1;
	struct task_struct *p = kthread_create(pinned_fn, h, "smp_live_pinned");
	if (IS_ERR(p))
		return false;
	h->p = get_task_struct(p);
	if (set_cpus_allowed_ptr(p, cpumask_of(cpu))) {
		WRITE_ONCE(h->release, 1);
		wake_up_process(p);
		kthread_stop_put(p);
		h->p = nullptr;
		return false;
	}
	wake_up_process(p);
	return true;
}

// An affinity change made from a thread of its own (the change may wait).
struct changer {
	struct task_struct *target;
	struct cpumask mask;
	int ret;
	int done;
};

int changer_fn(void *data)
{
	auto *c = static_cast<changer *>(data);
	c->ret = set_cpus_allowed_ptr(c->target, &c->mask);
	__atomic_store_n(&c->done, 1, __ATOMIC_RELEASE);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

struct task_struct *changer_start(changer *c, struct task_struct *target, const struct cpumask *m)
{
	c->target = target;
	cpumask_copy(&c->mask, m);
	c->ret = -1;
	c->done = 0;
	struct task_struct *p = kthread_run(changer_fn, c, "smp_live_changer");
	return IS_ERR(p) ? nullptr : get_task_struct(p);
}

// The shared request of p, with the number of changers waiting on it; 0 when none.
int pending_refs(struct task_struct *p)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	struct set_affinity_pending *pending = p->migration_pending;
	int refs = pending && !READ_ONCE(pending->stop_pending) ? atomic_read(&pending->refs) : 0;
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	return refs;
}

// Three distinct processors of the domains, none the runner's processor 0 where possible.
bool three_cpus(unsigned int *a, unsigned int *b, unsigned int *c)
{
	struct cpumask hk;
	balanced_cpus(&hk);
	if (cpumask_weight(&hk) < 3)
		return false;
	*a = cpumask_first(&hk);
	*b = cpumask_next(*a, &hk);
	*c = cpumask_next(*b, &hk);
	return true;
}

// Takes a processor down from a thread of its own: the take-down waits for pinned tasks.
struct downer {
	unsigned int cpu;
	int ret;
	int done;
};

int downer_fn(void *data)
{
	auto *d = static_cast<downer *>(data);
	d->ret = remove_cpu(d->cpu);
	__atomic_store_n(&d->done, 1, __ATOMIC_RELEASE);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

void noop_call(void *) {}

} // namespace

// The mask of a sleeping thread changes without a move and without waiting for one; its next
// wake-up places it in the new mask.
KTEST(sched_smp_live, sleeping_task_mask_change_moves_nothing)
{
	unsigned int a, b, c;
	if (!three_cpus(&a, &b, &c))
		return;
	static sleeper s;
	s = {};
	s.woke_on = -1;
	struct task_struct *p = kthread_create(sleeper_fn, &s, "smp_live_sleeper");
	KTEST_ASSERT_TRUE(t, !IS_ERR(p));
	s.p = get_task_struct(p);
	KTEST_ASSERT_EQ(t, set_cpus_allowed_ptr(p, cpumask_of(a)), 0);
	wake_up_process(p);
	KTEST_EXPECT_TRUE(t, wait_for([p] { return fully_asleep(p); }));
	KTEST_EXPECT_EQ(t, task_cpu(p), a);
	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(p, cpumask_of(b)), 0);
	KTEST_EXPECT_EQ(t, task_cpu(p), a);
	KTEST_EXPECT_TRUE(t, fully_asleep(p));
	KTEST_EXPECT_TRUE(t, p->migration_pending == nullptr);
	WRITE_ONCE(s.go, 1);
	wake_up_process(p);
	KTEST_EXPECT_TRUE(t, wait_for([] { return READ_ONCE(s.woke_on) >= 0; }));
	KTEST_EXPECT_EQ(t, s.woke_on, (int)b);
	kthread_stop_put(p);
}

// A thread in a migrate_disable section keeps its processor while a change that leaves the
// processor out waits; leaving the section moves it, and the change returns after the move.
KTEST(sched_smp_live, migrate_disabled_task_moves_at_migrate_enable)
{
	unsigned int a, b, c;
	if (!three_cpus(&a, &b, &c))
		return;
	static pinned h;
	static changer ch;
	KTEST_ASSERT_TRUE(t, pinned_start(&h, a));
	KTEST_EXPECT_TRUE(t, wait_for([] { return READ_ONCE(h.in_section) != 0; }));
	KTEST_EXPECT_EQ(t, h.section_cpu, (int)a);
	struct task_struct *w = changer_start(&ch, h.p, cpumask_of(b));
	KTEST_ASSERT_TRUE(t, w != nullptr);
	// The change is recorded and its stopper work found the thread pinned.
	KTEST_EXPECT_TRUE(t, wait_for([] { return pending_refs(h.p) == 1; }));
	__atomic_store_n(&h.ran_in_section, 0UL, __ATOMIC_RELAXED);
	KTEST_EXPECT_TRUE(t, wait_for([] { return READ_ONCE(h.ran_in_section) != 0; }));
	KTEST_EXPECT_EQ(t, READ_ONCE(h.ran_in_section), 1UL << a);
	KTEST_EXPECT_EQ(t, __atomic_load_n(&ch.done, __ATOMIC_ACQUIRE), 0);
	KTEST_EXPECT_TRUE(t, cpumask_equal(&h.p->cpus_mask, cpumask_of(b)));

	WRITE_ONCE(h.release, 1);
	KTEST_EXPECT_TRUE(t, wait_for([] { return __atomic_load_n(&ch.done, __ATOMIC_ACQUIRE) != 0; }));
	KTEST_EXPECT_EQ(t, ch.ret, 0);
	KTEST_EXPECT_EQ(t, task_cpu(h.p), b);
	KTEST_EXPECT_TRUE(t, h.p->migration_pending == nullptr);
	KTEST_EXPECT_TRUE(t, h.p->cpus_ptr == &h.p->cpus_mask);
	__atomic_store_n(&h.ran_after, 0UL, __ATOMIC_RELAXED);
	KTEST_EXPECT_TRUE(t, wait_for([] { return READ_ONCE(h.ran_after) != 0; }));
	KTEST_EXPECT_EQ(t, READ_ONCE(h.ran_after), 1UL << b);
	kthread_stop_put(w);
	kthread_stop_put(h.p);
}

// Two changes of one thread while it cannot move share one request: both wait, both return
// after the single move, and the second's mask is the one in force.
KTEST(sched_smp_live, two_concurrent_changes_share_one_request)
{
	unsigned int a, b, c;
	if (!three_cpus(&a, &b, &c))
		return;
	static pinned h;
	static changer first, second;
	KTEST_ASSERT_TRUE(t, pinned_start(&h, a));
	KTEST_EXPECT_TRUE(t, wait_for([] { return READ_ONCE(h.in_section) != 0; }));
	struct task_struct *w1 = changer_start(&first, h.p, cpumask_of(b));
	KTEST_ASSERT_TRUE(t, w1 != nullptr);
	KTEST_EXPECT_TRUE(t, wait_for([] { return pending_refs(h.p) == 1; }));
	struct set_affinity_pending *shared = h.p->migration_pending;
	struct task_struct *w2 = changer_start(&second, h.p, cpumask_of(c));
	KTEST_ASSERT_TRUE(t, w2 != nullptr);
	KTEST_EXPECT_TRUE(t, wait_for([] { return pending_refs(h.p) == 2; }));
	KTEST_EXPECT_TRUE(t, h.p->migration_pending == shared);
	KTEST_EXPECT_EQ(t, shared->arg.dest_cpu, (int)c);
	KTEST_EXPECT_EQ(t, __atomic_load_n(&first.done, __ATOMIC_ACQUIRE), 0);
	KTEST_EXPECT_EQ(t, __atomic_load_n(&second.done, __ATOMIC_ACQUIRE), 0);

	WRITE_ONCE(h.release, 1);
	KTEST_EXPECT_TRUE(t, wait_for([] {
		return __atomic_load_n(&first.done, __ATOMIC_ACQUIRE) &&
		       __atomic_load_n(&second.done, __ATOMIC_ACQUIRE);
	}));
	KTEST_EXPECT_EQ(t, first.ret, 0);
	KTEST_EXPECT_EQ(t, second.ret, 0);
	KTEST_EXPECT_TRUE(t, cpumask_equal(&h.p->cpus_mask, cpumask_of(c)));
	KTEST_EXPECT_EQ(t, task_cpu(h.p), c);
	KTEST_EXPECT_TRUE(t, h.p->migration_pending == nullptr);
	kthread_stop_put(w1);
	kthread_stop_put(w2);
	kthread_stop_put(h.p);
}

// The current task in a migrate_disable section may not drop its own processor from its
// mask: -EBUSY, and the mask stays.
KTEST(sched_smp_live, pinned_current_task_gets_ebusy)
{
	static struct cpumask others, before;
	migrate_disable();
	unsigned int here = (unsigned int)raw_smp_processor_id();
	cpumask_copy(&before, &get_current()->cpus_mask);
	cpumask_andnot(&others, cpu_active_mask, cpumask_of(here));
	int ret = cpumask_empty(&others) ? -EBUSY : set_cpus_allowed_ptr(get_current(), &others);
	bool same = cpumask_equal(&get_current()->cpus_mask, &before);
	bool stayed = raw_smp_processor_id() == (int)here;
	migrate_enable();
	KTEST_EXPECT_EQ(t, ret, -EBUSY);
	KTEST_EXPECT_TRUE(t, same);
	KTEST_EXPECT_TRUE(t, stayed);
}

// Taking a processor down: it leaves the active mask first (affinity reads stop reporting
// it), pushes a free thread and a kernel thread pinned to it (that one's mask widened, and no
// "no longer affine" line: it has no user memory), and waits while a migrate-disabled thread
// still runs there; once that one leaves its section the processor goes.
KTEST(sched_smp_live, processor_going_down_moves_its_tasks)
{
	unsigned int a, b, c;
	if (!three_cpus(&a, &b, &c))
		return;
	static struct cpumask seen;
	unsigned int gone = cpumask_last(cpu_active_mask);
	if (gone == 0 || gone == (unsigned int)raw_smp_processor_id())
		return;
	log_watch log;
	static hog free_one, bound;
	static pinned h;
	static downer d;
	KTEST_ASSERT_TRUE(t, hog_start(&free_one, cpumask_of(gone), "smp_live_free") &&
				     hog_start(&bound, cpumask_of(gone), "smp_live_bound"));
	KTEST_EXPECT_TRUE(t, wait_for([] { return free_one.where >= 0 && bound.where >= 0; }));
	KTEST_EXPECT_EQ(t, hog_allow(&free_one, cpu_possible_mask), 0);
	KTEST_ASSERT_TRUE(t, pinned_start(&h, gone));
	KTEST_EXPECT_TRUE(t, wait_for([] { return READ_ONCE(h.in_section) != 0; }));
	// The bound thread will be allowed anywhere once its processor has gone.
	WRITE_ONCE(bound.allowed, bits_of(cpu_possible_mask));

	d = { gone, -1, 0 };
	struct task_struct *w = kthread_run(downer_fn, &d, "smp_live_down");
	KTEST_ASSERT_TRUE(t, !IS_ERR(w));
	get_task_struct(w);
	KTEST_EXPECT_TRUE(t, wait_for([gone] { return !cpu_active(gone); }));
	KTEST_EXPECT_EQ(t, sched_getaffinity(free_one.p->pid, &seen), 0L);
	KTEST_EXPECT_FALSE(t, cpumask_test_cpu(gone, &seen));
	KTEST_EXPECT_TRUE(t, cpumask_test_cpu(gone, &free_one.p->cpus_mask));
	// Both busy threads leave while the pinned one holds the processor up.
	KTEST_EXPECT_TRUE(t, wait_for([gone] {
		return task_cpu(free_one.p) != gone && task_cpu(bound.p) != gone;
	}));
	KTEST_EXPECT_TRUE(t, cpu_online(gone));
	KTEST_EXPECT_EQ(t, __atomic_load_n(&d.done, __ATOMIC_ACQUIRE), 0);
	__atomic_store_n(&h.ran_in_section, 0UL, __ATOMIC_RELAXED);
	KTEST_EXPECT_TRUE(t, wait_for([] { return READ_ONCE(h.ran_in_section) != 0; }));
	KTEST_EXPECT_EQ(t, READ_ONCE(h.ran_in_section), 1UL << gone);

	WRITE_ONCE(h.release, 1);
	KTEST_EXPECT_TRUE(t, wait_for([] { return __atomic_load_n(&d.done, __ATOMIC_ACQUIRE) != 0; }));
	KTEST_EXPECT_EQ(t, d.ret, 0);
	KTEST_EXPECT_FALSE(t, cpu_online(gone));
	KTEST_EXPECT_TRUE(t, READ_ONCE(h.online_at_release) != 0);
	__atomic_store_n(&h.ran_after, 0UL, __ATOMIC_RELAXED);
	KTEST_EXPECT_TRUE(t, wait_for([] { return READ_ONCE(h.ran_after) != 0; }));
	KTEST_EXPECT_EQ(t, READ_ONCE(h.ran_after) & (1UL << gone), 0UL);
	KTEST_EXPECT_TRUE(t, cpumask_equal(&bound.p->cpus_mask, cpu_possible_mask));
	__atomic_store_n(&bound.ran_on, 0UL, __ATOMIC_RELAXED);
	KTEST_EXPECT_TRUE(t, wait_for([] { return READ_ONCE(bound.ran_on) != 0; }));
	KTEST_EXPECT_EQ(t, log.count("no longer affine"), 0);
	KTEST_EXPECT_EQ(t, log.count("Dying CPU not properly vacated"), 0);

	kthread_stop_put(w);
	kthread_stop_put(h.p);
	hog_stop(&free_one);
	hog_stop(&bound);
	KTEST_EXPECT_EQ(t, add_cpu(gone), 0);
	KTEST_EXPECT_TRUE(t, cpu_active(gone));
	KTEST_EXPECT_EQ(t, atomic_read(&free_one.outside), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&bound.outside), 0);
}

// A kick of a tickless idle processor (the idle mask filled by the test: idle processors do
// not stop their tick yet) sends one call, which clears the kick bits there; a kick while
// bits are already set only adds its own: no second call is sent. Two synchronous calls to
// the target after a kick guarantee that a call sent by the kick has run there.
KTEST(sched_smp_live, kick_of_a_tickless_idle_processor_is_sent_once)
{
	unsigned int self = (unsigned int)raw_smp_processor_id();
	unsigned int target = cpumask_first(cpu_active_mask);
	if (target == self)
		target = cpumask_next(self, cpu_active_mask);
	if (target >= nr_cpu_ids)
		return;
	held_on here(self);
	KTEST_ASSERT_TRUE(t, here.ok);
	struct rq *rq = cpu_rq((int)target);
	bool was_in = cpumask_test_cpu(target, &nohz.idle_cpus_mask);
	cpumask_set_cpu(target, &nohz.idle_cpus_mask);
	constexpr int flags = NOHZ_BALANCE_KICK | NOHZ_STATS_KICK;

	// One in flight (its bit set by an earlier kicker): the kick only adds its bits.
	bool only_added = false;
	for (int tries = 0; tries < 1000 && !only_added; tries++) {
		atomic_or(NOHZ_NEXT_KICK, &rq->nohz_flags);
		wait_for([target] { return idle_cpu((int)target) != 0; });
		kick_ilb(flags);
		smp_call_function_single((int)target, noop_call, nullptr, 1);
		smp_call_function_single((int)target, noop_call, nullptr, 1);
		int now = atomic_read(&rq->nohz_flags) & NOHZ_KICK_MASK;
		only_added = now == (NOHZ_NEXT_KICK | flags);
		atomic_andnot(NOHZ_KICK_MASK, &rq->nohz_flags);
	}
	KTEST_EXPECT_TRUE(t, only_added);

	// None in flight: the kick sends the call, and the call takes the bits.
	bool sent = false;
	for (int tries = 0; tries < 1000 && !sent; tries++) {
		wait_for([target] { return idle_cpu((int)target) != 0; });
		kick_ilb(flags);
		bool set = (atomic_read(&rq->nohz_flags) & NOHZ_KICK_MASK) != 0;
		smp_call_function_single((int)target, noop_call, nullptr, 1);
		smp_call_function_single((int)target, noop_call, nullptr, 1);
		int left = atomic_read(&rq->nohz_flags) & NOHZ_KICK_MASK;
		sent = set && left == 0;
	}
	KTEST_EXPECT_TRUE(t, sent);
	if (!was_in)
		cpumask_clear_cpu(target, &nohz.idle_cpus_mask);
}

// Narrowing to the compatible processors keeps a task's own request (here every processor is
// compatible); a deadline task under bandwidth control, or one whose request holds nothing,
// is overridden to what its cpuset allows (every possible processor, within its request when
// that holds any) with a log line, and relaxing brings its request back.
KTEST(sched_smp_live, overriding_affinity_for_incompatible_requests)
{
	unsigned int a, b, c;
	if (!three_cpus(&a, &b, &c))
		return;
	static sleeper s;
	static struct cpumask two, none;
	s = {};
	s.woke_on = -1;
	struct task_struct *p = kthread_create(sleeper_fn, &s, "smp_live_compat");
	KTEST_ASSERT_TRUE(t, !IS_ERR(p));
	get_task_struct(p);
	cpumask_clear(&two);
	cpumask_set_cpu(a, &two);
	cpumask_set_cpu(b, &two);
	cpumask_clear(&none);
	char line[64];
	snprintf(line, sizeof(line), "Overriding affinity for process %d", p->pid);
	log_watch log;

	struct {
		const struct cpumask *user; // the task's request
		bool deadline;
		const struct cpumask *after; // its mask after the narrowing
		int lines;
	} rows[] = {
		{ &two, false, &two, 0 },
		{ nullptr, false, cpu_possible_mask, 0 },
		{ &two, true, &two, 1 }, // the request still bounds the override
		{ &none, false, cpu_possible_mask, 1 },
	};
	for (auto &r : rows) {
		log.reset();
		KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(p, cpumask_of(c)), 0);
		struct cpumask *user = nullptr;
		if (r.user) {
			user = (struct cpumask *)kmalloc(sizeof(*user), GFP_KERNEL);
			KTEST_ASSERT_TRUE(t, user != nullptr);
			cpumask_copy(user, r.user);
		}
		unsigned long flags;
		raw_spin_lock_irqsave(&p->pi_lock, flags);
		struct cpumask *old = p->user_cpus_ptr;
		p->user_cpus_ptr = user;
		unsigned int policy = p->policy;
		if (r.deadline)
			p->policy = SCHED_DEADLINE;
		raw_spin_unlock_irqrestore(&p->pi_lock, flags);
		kfree(old);

		force_compatible_cpus_allowed_ptr(p);
		KTEST_EXPECT_TRUE(t, cpumask_equal(&p->cpus_mask, r.after));
		KTEST_EXPECT_TRUE(t, wait_for([&] { return log.count(line) >= r.lines; }));
		KTEST_EXPECT_EQ(t, log.count(line), r.lines);
		raw_spin_lock_irqsave(&p->pi_lock, flags);
		p->policy = policy;
		raw_spin_unlock_irqrestore(&p->pi_lock, flags);
		// Relaxing applies the request again (a task without one may run anywhere).
		KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(p, cpumask_of(c)), 0);
		if (r.user != &none) {
			relax_compatible_cpus_allowed_ptr(p);
			KTEST_EXPECT_TRUE(t, cpumask_equal(&p->cpus_mask, r.user ? r.user : cpu_possible_mask));
		}
	}
	WRITE_ONCE(s.go, 1);
	wake_up_process(p);
	kthread_stop_put(p);
}

namespace {

// A real-time thread that spins on its processor without ever giving it up, until told to
// stop or until a long spell measured in jiffies has passed.
struct rt_spinner {
	struct task_struct *p;
	int stop;
	int spinning;	    // set once it runs as a real-time thread
	unsigned long spun; // jiffies it spun for
	bool gave_up;	    // it ended the spell itself
};

constexpr unsigned long RT_SPELL = 5 * HZ; // far longer than a balance needs, even on a loaded host

int rt_spinner_fn(void *data)
{
	auto *s = static_cast<rt_spinner *>(data);
	unsigned long start = jiffies;
	WRITE_ONCE(s->spinning, 1);
	while (!READ_ONCE(s->stop)) {
		if (time_after(jiffies, start + RT_SPELL)) {
			WRITE_ONCE(s->gave_up, true);
			break;
		}
		cpu_relax();
	}
	WRITE_ONCE(s->spun, jiffies - start);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

// A fair thread that records the processor of its first turn and whether the spinner was
// still spinning then.
struct first_turn {
	struct task_struct *p;
	rt_spinner *spinner;
	int ran_on;
	bool spinner_done;
};

int first_turn_fn(void *data)
{
	auto *f = static_cast<first_turn *>(data);
	WRITE_ONCE(f->spinner_done, READ_ONCE(f->spinner->gave_up) || READ_ONCE(f->spinner->stop));
	WRITE_ONCE(f->ran_on, raw_smp_processor_id());
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

} // namespace

// A fair thread waiting on a processor that a spinning real-time thread holds is taken by
// one of the idle processors: it runs elsewhere before the spinner gives up after its spell.
// When the spinner has gone, the real-time load it left on its processor decays away.
KTEST(sched_smp_live, fair_thread_behind_a_spinning_rt_thread_moves)
{
	static struct cpumask hk, others;
	balanced_cpus(&hk);
	unsigned int self = (unsigned int)raw_smp_processor_id();
	cpumask_andnot(&others, &hk, cpumask_of(self));
	if (cpumask_empty(&others) || !cpumask_test_cpu(self, &hk))
		return;
	unsigned int n = cpumask_last(&others);
	static rt_spinner s;
	static first_turn f;
	s = {};
	f = {};
	f.spinner = &s;
	f.ran_on = -1;

	struct task_struct *rt = kthread_create(rt_spinner_fn, &s, "smp_live_rtspin");
	KTEST_ASSERT_TRUE(t, !IS_ERR(rt));
	s.p = get_task_struct(rt);
	KTEST_ASSERT_EQ(t, set_cpus_allowed_ptr(rt, cpumask_of(n)), 0);
	sched_set_fifo(rt);
	struct task_struct *p = kthread_create(first_turn_fn, &f, "smp_live_behind");
	if (IS_ERR(p)) {
		WRITE_ONCE(s.stop, 1);
		wake_up_process(rt);
		kthread_stop_put(rt);
		KTEST_ASSERT_TRUE(t, false);
	}
	f.p = get_task_struct(p);
	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(p, cpumask_of(n)), 0);

	wake_up_process(rt);
	KTEST_EXPECT_TRUE(t, wait_for([] { return READ_ONCE(s.spinning) != 0; }));
	// Queued on n behind the spinner, then allowed every processor: it is not moved by the
	// change (n is still allowed), only balancing can take it.
	wake_up_process(p);
	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(p, cpu_possible_mask), 0);
	bool moved = wait_for([] { return READ_ONCE(f.ran_on) >= 0 || READ_ONCE(s.gave_up); });
	// Spin on until the real-time load is high enough to cut n's capacity by half.
	struct rq *rq = cpu_rq((int)n);
	bool loaded = wait_for([rq] {
		return READ_ONCE(rq->avg_rt.util_avg) > SCHED_CAPACITY_SCALE / 2 || READ_ONCE(s.gave_up);
	});
	WRITE_ONCE(s.stop, 1);
	KTEST_EXPECT_TRUE(t, moved);
	KTEST_EXPECT_TRUE(t, loaded);
	// Its first turn was elsewhere, while the spinner still held n.
	KTEST_EXPECT_TRUE(t, wait_for([] { return READ_ONCE(f.ran_on) >= 0; }));
	int ran_on = READ_ONCE(f.ran_on);
	if (ran_on < 0 || ran_on == (int)n || READ_ONCE(f.spinner_done))
		ktest_fail(t, __FILE__, __LINE__,
			   "fair thread ran on %d, spinner on %u done %d (gave up %d, spun %lu jiffies)",
			   ran_on, n, READ_ONCE(f.spinner_done), READ_ONCE(s.gave_up), READ_ONCE(s.spun));
	kthread_stop_put(p);
	kthread_stop_put(rt);
	// Once the spinner has gone, n's real-time load decays while n idles (the blocked-load
	// updates of idle processors), so that its capacity can come back.
	KTEST_EXPECT_TRUE(t, wait_for([rq] {
		return READ_ONCE(rq->avg_rt.util_avg) < SCHED_CAPACITY_SCALE / 10;
	}));
}
