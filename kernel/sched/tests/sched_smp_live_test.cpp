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
#include "kernel/sched/sched.h"
#include "kernel/sched/topology.h"
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/jiffies.h>
#include <orvex/kthread.h>
#include <orvex/sched/isolation.h>
#include <orvex/sched/task.h>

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
