// Live grace periods: callbacks queued from task, softirq and hard-interrupt context each run
// once, in queueing order, after a grace period that began after they were queued; a
// preempt-disabled section holds them back; rcu_barrier waits for them and posts nothing
// when nothing is queued or when another barrier covered it; kvfree_call_rcu frees.
#include "kernel/rcu/tree.h"
#include "kernel/sched/affinity.h"
#include "testing/ktest/ktest.h"
#include <orvex/err.h>
#include <orvex/interrupt.h>
#include <orvex/irq_work.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/kthread.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/preempt.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/slab.h>
#include <orvex/timer.h>

KTEST_SUITE(rcu_live, KTEST_LATE);

namespace {

enum live_ctx { CTX_TASK, CTX_SOFTIRQ, CTX_HARDIRQ, CTX_NR };
constexpr int PER_CTX = 334;
constexpr int NR_LIVE = PER_CTX * CTX_NR;

struct live_cb {
	struct rcu_head rh;
	unsigned long queued_seq; // rcu_state.gp_seq when queued
	unsigned long ran_seq;	  // the leaf's gp_seq when invoked
	int ticket;		  // queueing order
	int order;		  // invocation order
	int runs;
	int ctx;
};

live_cb live[NR_LIVE];
int live_next[CTX_NR];
int live_ticket;
int live_order;

// The grace-period number this CPU's leaf shows: it moves before rcu_state's at clean-up.
unsigned long leaf_gp_seq(void) { return READ_ONCE(this_cpu_ptr(&rcu_data)->mynode->gp_seq); }

void live_func(struct rcu_head *rh)
{
	live_cb *c = container_of(rh, live_cb, rh);

	c->ran_seq = leaf_gp_seq();
	c->order = live_order++;
	c->runs++;
}

// Queues the next callback of ctx's share; false once the share is done.
bool live_queue(int ctx)
{
	unsigned long flags;

	local_irq_save(flags);
	int i = live_next[ctx];
	if (i >= PER_CTX) {
		local_irq_restore(flags);
		return false;
	}
	live_next[ctx] = i + 1;
	live_cb *c = &live[ctx * PER_CTX + i];
	c->ctx = in_hardirq() ? CTX_HARDIRQ : in_serving_softirq() ? CTX_SOFTIRQ : CTX_TASK;
	c->queued_seq = READ_ONCE(rcu_state.gp_seq);
	c->ticket = live_ticket++;
	call_rcu(&c->rh, live_func);
	local_irq_restore(flags);
	return true;
}

void live_tasklet_fn(struct tasklet_struct *t)
{
	for (int k = 0; k < 7; k++)
		if (!live_queue(CTX_SOFTIRQ))
			return;
	tasklet_schedule(t);
}

void live_irq_work_fn(struct irq_work *w)
{
	for (int k = 0; k < 5; k++)
		if (!live_queue(CTX_HARDIRQ))
			return;
	irq_work_queue(w);
}

struct tasklet_struct live_tasklet;
struct irq_work live_work = IRQ_WORK_INIT_HARD(live_irq_work_fn);

bool flag_ran;
void set_flag(struct rcu_head *) { WRITE_ONCE(flag_ran, true); }

} // namespace

KTEST(rcu_live, callbacks_from_every_context_once_in_order_after_a_grace_period)
{
	// Callbacks keep their order per processor: every context queues on this one, the
	// task held here (balancing could otherwise move it between its queueings).
	static struct cpumask saved;
	cpumask_copy(&saved, &get_current()->cpus_mask);
	KTEST_ASSERT_EQ(t, set_cpus_allowed_ptr(get_current(), cpumask_of(raw_smp_processor_id())), 0);
	struct restore_mask {
		~restore_mask() { set_cpus_allowed_ptr(get_current(), &saved); }
	} restore;
	memset(live, 0, sizeof(live));
	memset(live_next, 0, sizeof(live_next));
	live_ticket = live_order = 0;
	rcu_barrier();

	tasklet_setup(&live_tasklet, live_tasklet_fn);
	tasklet_schedule(&live_tasklet);
	irq_work_queue(&live_work);
	for (int k = 0; live_queue(CTX_TASK); k++)
		if (!(k % 16))
			cond_resched();
	while (READ_ONCE(live_next[CTX_SOFTIRQ]) < PER_CTX || READ_ONCE(live_next[CTX_HARDIRQ]) < PER_CTX)
		schedule_timeout_uninterruptible(1);
	irq_work_sync(&live_work);
	tasklet_kill(&live_tasklet);
	rcu_barrier();

	static int order_of_ticket[NR_LIVE];
	int counted[CTX_NR] = {};
	for (const live_cb &c : live) {
		if (c.runs != 1 || !rcu_seq_done_value(c.ran_seq, rcu_seq_snap_value(c.queued_seq))) {
			ktest_fail(t, __FILE__, __LINE__, "ticket %d: %d runs, queued at %#lx ran at %#lx",
				   c.ticket, c.runs, c.queued_seq, c.ran_seq);
			return;
		}
		order_of_ticket[c.ticket] = c.order;
		counted[c.ctx]++;
	}
	for (int i = 1; i < NR_LIVE; i++)
		if (order_of_ticket[i] <= order_of_ticket[i - 1]) {
			ktest_fail(t, __FILE__, __LINE__, "ticket %d ran before ticket %d", i, i - 1);
			return;
		}
	for (int ctx = 0; ctx < CTX_NR; ctx++)
		KTEST_EXPECT_EQ(t, counted[ctx], PER_CTX);
}

KTEST(rcu_live, preempt_disabled_section_holds_callbacks_back)
{
	static struct rcu_head rh;

	rcu_barrier();
	WRITE_ONCE(flag_ran, false);
	preempt_disable();
	call_rcu(&rh, set_flag);
	// Ticks, softirqs and the forcing requests come and go; this CPU never passes a
	// quiescent state.
	unsigned long start = jiffies;
	while (!time_after(jiffies, start + 10 * jiffies_till_first_fqs + 20))
		cpu_relax();
	bool ran_inside = READ_ONCE(flag_ran);
	preempt_enable();
	rcu_barrier();
	KTEST_EXPECT_FALSE(t, ran_inside);
	KTEST_EXPECT_TRUE(t, READ_ONCE(flag_ran));
}

KTEST(rcu_live, barrier_waits_for_earlier_callbacks_and_posts_nothing_when_idle)
{
	static struct rcu_head rh;
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);

	WRITE_ONCE(flag_ran, false);
	call_rcu(&rh, set_flag);
	rcu_barrier();
	KTEST_EXPECT_TRUE(t, READ_ONCE(flag_ran));

	// Nothing queued (other users may queue meanwhile: try again then).
	bool posted = true;
	for (int tries = 0; tries < 5 && posted; tries++) {
		rcu_barrier();
		rdp->barrier_head.func = nullptr;
		if (rcu_segcblist_n_cbs(&rdp->cblist))
			continue;
		unsigned long seq = READ_ONCE(rcu_state.barrier_sequence);
		rcu_barrier();
		posted = rdp->barrier_head.func != nullptr;
		KTEST_EXPECT_EQ(t, READ_ONCE(rcu_state.barrier_sequence), seq + 4);
	}
	KTEST_EXPECT_FALSE(t, posted);
	KTEST_EXPECT_TRUE(t, rdp->barrier_head.next == &rdp->barrier_head);
}

namespace {

struct barrier_thread {
	struct task_struct *task;
	bool started;
	bool done;
};

int barrier_thread_fn(void *arg)
{
	barrier_thread *b = (barrier_thread *)arg;

	WRITE_ONCE(b->started, true);
	rcu_barrier();
	WRITE_ONCE(b->done, true);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

// Holds the barrier mutex while both threads line up behind it.
__no_lock_analysis void covered_barrier(struct ktest *t)
{
	static barrier_thread b[2];
	static struct rcu_head rh;

	rcu_barrier();
	// Both take their snapshot, then queue on the mutex.
	mutex_lock(&rcu_state.barrier_mutex);
	unsigned long seq = READ_ONCE(rcu_state.barrier_sequence);
	for (auto &x : b) {
		x = {};
		x.task = kthread_run(barrier_thread_fn, &x, "ktest_rcu_bar");
		if (IS_ERR(x.task)) {
			mutex_unlock(&rcu_state.barrier_mutex);
			KTEST_ASSERT_TRUE(t, false);
		}
		get_task_struct(x.task);
	}
	for (auto &x : b)
		while (!READ_ONCE(x.started) || READ_ONCE(x.task->__state) == TASK_RUNNING)
			schedule_timeout_uninterruptible(1);
	WRITE_ONCE(flag_ran, false);
	call_rcu(&rh, set_flag);
	mutex_unlock(&rcu_state.barrier_mutex);
	for (auto &x : b) {
		while (!READ_ONCE(x.done))
			schedule_timeout_uninterruptible(1);
		kthread_stop(x.task);
		put_task_struct(x.task);
	}
	// One barrier ran for both and waited for the callback.
	KTEST_EXPECT_EQ(t, READ_ONCE(rcu_state.barrier_sequence), seq + 4);
	KTEST_EXPECT_TRUE(t, READ_ONCE(flag_ran));
}

} // namespace

KTEST(rcu_live, covered_barrier_posts_nothing) { covered_barrier(t); }

namespace {

struct freed_obj {
	char pad[40];
	struct rcu_head rcu;
};

} // namespace

KTEST(rcu_live, kvfree_with_and_without_head)
{
	struct kmem_cache *s = kmem_cache_create("ktest_rcu_kvfree", sizeof(struct freed_obj), 0,
						 SLAB_NO_MERGE, nullptr);
	KTEST_ASSERT_TRUE(t, s != nullptr);
	struct freed_obj *a = (struct freed_obj *)kmem_cache_alloc(s, GFP_KERNEL);
	struct freed_obj *b = (struct freed_obj *)kmem_cache_alloc(s, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, a && b);
	a->pad[0] = 7;
	kfree_rcu(a, rcu);
	// No quiescent state since: still allocated and intact.
	KTEST_EXPECT_EQ(t, a->pad[0], 7);
	KTEST_EXPECT_TRUE(t, a->rcu.func != nullptr);
	kvfree_call_rcu(nullptr, b);
	rcu_barrier();
	unsigned long taint = tainted_mask;
	kmem_cache_destroy(s);
	// A cache destroyed with a live object taints the kernel.
	KTEST_EXPECT_EQ(t, tainted_mask, taint);
}

KTEST(rcu_live, bad_heads_and_functions)
{
	static struct rcu_head rh;
	static char buf[64] __aligned(8);
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	unsigned long flags;

	rcu_barrier();
	int warns = warn_count;
	local_irq_save(flags);
	long before = rcu_segcblist_n_cbs(&rdp->cblist);
	call_rcu(&rh, nullptr);
	long after = rcu_segcblist_n_cbs(&rdp->cblist);
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, after, before);
	KTEST_EXPECT_EQ(t, warn_count, warns + 1);

	// A misaligned head is still queued and run.
	struct rcu_head *odd = (struct rcu_head *)(buf + 4);
	WRITE_ONCE(flag_ran, false);
	call_rcu(odd, set_flag);
	KTEST_EXPECT_EQ(t, warn_count, warns + 2);
	rcu_barrier();
	KTEST_EXPECT_TRUE(t, READ_ONCE(flag_ran));
}

namespace {

struct urgent_tick_result {
	bool ran, asked_before, asked, folded;
} urgent;

// The tick's part for a processor that a grace period needs urgently, run from a hard
// interrupt over the test task as the tick would be.
void urgent_tick_fn(struct irq_work *)
{
	urgent.asked_before = need_resched();
	__atomic_store_n(&this_cpu_ptr(&rcu_data)->rcu_urgent_qs, true, __ATOMIC_RELEASE);
	rcu_sched_clock_irq(0);
	urgent.asked = need_resched();
	urgent.folded = !(__preempt_count_raw() & PREEMPT_NEED_RESCHED);
	WRITE_ONCE(urgent.ran, true);
}

struct irq_work urgent_tick = IRQ_WORK_INIT_HARD(urgent_tick_fn);

} // namespace

// A task in kernel code that a grace period waits for is asked from the tick to switch: the
// request must reach cond_resched(), or a loop that breaks off on need_resched() and calls
// cond_resched() spins for ever.
KTEST(rcu_live, urgent_request_from_the_tick_reaches_cond_resched)
{
	// Only a pass that finds no reschedule pending shows whether the tick's request is
	// folded in: another wake-up may have asked first.
	for (int pass = 0; pass < 20; pass++) {
		cond_resched();
		urgent = {};
		preempt_disable(); // the interrupt comes on this processor
		KTEST_ASSERT_TRUE(t, irq_work_queue(&urgent_tick));
		preempt_enable();
		unsigned long until = jiffies + HZ;
		while (!READ_ONCE(urgent.ran) && time_before(jiffies, until))
			cpu_relax();
		KTEST_ASSERT_TRUE(t, READ_ONCE(urgent.ran));
		if (urgent.asked_before)
			continue;
		KTEST_EXPECT_TRUE(t, urgent.asked);
		KTEST_EXPECT_TRUE(t, urgent.folded);
		cond_resched();
		KTEST_EXPECT_FALSE(t, need_resched());
		return;
	}
	ktest_fail(t, __FILE__, __LINE__, "a reschedule was pending on every pass");
}
