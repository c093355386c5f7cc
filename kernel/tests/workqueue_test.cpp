// Workqueues: queueing and the pending bit, active limits, concurrency management, BH pools,
// delayed items and worker names (wq_core); flushing, cancelling and disabling (wq_flush).
#include "kernel/tests/wq_fixture.h"
#include "lib/tests/log_watch.h"
#include <orvex/interrupt.h>
#include <orvex/jiffies.h>
#include <orvex/preempt.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/vmstat.h>

KTEST_SUITE(wq_core, KTEST_LATE);
KTEST_SUITE(wq_flush, KTEST_LATE);

using namespace wq_test;

namespace {

struct counted {
	struct work_struct work;
	int runs;
	static void fn(struct work_struct *w) { container_of(w, struct counted, work)->runs++; }
};

} // namespace

KTEST(wq_core, pending_and_disabled_items_are_not_queued)
{
	struct workqueue_struct *wq = alloc_workqueue("wq_test_pending", 0, 1);
	KTEST_ASSERT_TRUE(t, wq != nullptr);
	DECLARE_COMPLETION(release);
	blocker b;
	b.init(&release);
	counted c = {};
	INIT_WORK(&c.work, counted::fn);

	KTEST_EXPECT_TRUE(t, queue_work_on(0, wq, &b.work));
	KTEST_EXPECT_TRUE(t, queue_work_on(0, wq, &c.work));
	// Already pending: refused, still pending.
	KTEST_EXPECT_FALSE(t, queue_work_on(0, wq, &c.work));
	KTEST_EXPECT_TRUE(t, work_pending(&c.work));
	KTEST_EXPECT_EQ(t, work_busy(&c.work) & WORK_BUSY_PENDING, WORK_BUSY_PENDING);

	// Disabled: refused, the pending bit left clear.
	counted d = {};
	INIT_WORK(&d.work, counted::fn);
	KTEST_EXPECT_FALSE(t, disable_work(&d.work));
	KTEST_EXPECT_FALSE(t, queue_work_on(0, wq, &d.work));
	KTEST_EXPECT_FALSE(t, work_pending(&d.work));
	KTEST_EXPECT_TRUE(t, enable_work(&d.work));

	complete(&release);
	flush_workqueue(wq);
	KTEST_EXPECT_EQ(t, c.runs, 1);
	KTEST_EXPECT_EQ(t, d.runs, 0);
	KTEST_EXPECT_EQ(t, work_busy(&d.work), 0U);
	destroy_workqueue(wq);
}

KTEST(wq_core, max_active_one_keeps_queue_order)
{
	struct workqueue_struct *wq = alloc_workqueue("wq_test_order", 0, 1);
	KTEST_ASSERT_TRUE(t, wq != nullptr);
	DECLARE_COMPLETION(release);
	int log[3], len = 0;
	blocker b[3];
	b[0].init(&release, 0, log, &len);
	b[1].init(nullptr, 1, log, &len);
	b[2].init(nullptr, 2, log, &len);
	for (auto &x : b)
		queue_work_on(0, wq, &x.work);
	wait_for_completion(&b[0].started);

	struct pool_workqueue *pwq = wq_cpu_pwq(wq, 0);
	pwq_counts c = counts_of(pwq);
	KTEST_EXPECT_EQ(t, c.nr_active, 1);
	KTEST_EXPECT_EQ(t, c.nr_inactive, 2);
	KTEST_EXPECT_TRUE(t, work_inactive(&b[1].work) && work_inactive(&b[2].work));
	KTEST_EXPECT_TRUE(t, workqueue_congested(0, wq));

	complete(&release);
	flush_workqueue(wq);
	KTEST_ASSERT_EQ(t, len, 3);
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, log[i], i);
	KTEST_EXPECT_FALSE(t, workqueue_congested(0, wq));
	destroy_workqueue(wq);
}

KTEST(wq_core, raising_max_active_starts_waiting_items)
{
	struct workqueue_struct *wq = alloc_workqueue("wq_test_raise", 0, 1);
	KTEST_ASSERT_TRUE(t, wq != nullptr);
	struct completion release;
	init_completion(&release);
	static blocker b[11];
	for (auto &x : b) {
		x.init(&release);
		queue_work_on(0, wq, &x.work);
	}
	wait_for_completion(&b[0].started);
	struct pool_workqueue *pwq = wq_cpu_pwq(wq, 0);
	KTEST_EXPECT_EQ(t, counts_of(pwq).nr_inactive, 10);

	workqueue_set_max_active(wq, 4);
	pwq_counts c = counts_of(pwq);
	KTEST_EXPECT_EQ(t, c.nr_active, 4);
	KTEST_EXPECT_EQ(t, c.nr_inactive, 7);
	// The three started items run beside the first: each blocks in its own worker.
	for (int i = 1; i < 4; i++)
		wait_for_completion(&b[i].started);

	complete_all(&release);
	flush_workqueue(wq);
	for (auto &x : b)
		KTEST_EXPECT_TRUE(t, x.ran_in != nullptr);
	destroy_workqueue(wq);
}

KTEST(wq_core, max_active_out_of_range_is_clamped)
{
	struct workqueue_struct *wq = alloc_workqueue("wq_test_clamp", 0, 0);
	KTEST_ASSERT_TRUE(t, wq != nullptr);
	KTEST_EXPECT_EQ(t, wq->saved_max_active, WQ_DFL_ACTIVE);
	struct row {
		int requested, result;
	} rows[] = { { 0, 1 }, { 1000, 512 }, { -3, 1 }, { 7, 7 } };
	for (const row &r : rows) {
		log_watch log;
		workqueue_set_max_active(wq, r.requested);
		KTEST_EXPECT_EQ(t, wq->saved_max_active, r.result);
		int warned = log.count("is out of range, clamping between 1 and 512");
		KTEST_EXPECT_EQ(t, warned, r.requested == r.result ? 0 : 1);
		if (t->failed)
			ktest_fail(t, __FILE__, __LINE__, "row %d", r.requested);
	}
	destroy_workqueue(wq);
}

KTEST(wq_core, blocking_item_lets_the_next_start)
{
	struct workqueue_struct *wq = alloc_workqueue("wq_test_cm", 0, 0);
	KTEST_ASSERT_TRUE(t, wq != nullptr);
	DECLARE_COMPLETION(release);
	blocker first, second;
	first.init(&release);
	second.init(nullptr);
	queue_work_on(0, wq, &first.work);
	queue_work_on(0, wq, &second.work);
	// The second runs while the first is still blocked, in another worker.
	wait_for_completion(&second.started);
	KTEST_EXPECT_TRUE(t, first.ran_in && second.ran_in && first.ran_in != second.ran_in);
	KTEST_EXPECT_EQ(t, work_busy(&first.work), WORK_BUSY_RUNNING);
	complete(&release);
	flush_work(&first.work);
	KTEST_EXPECT_EQ(t, work_busy(&first.work), 0U);
	destroy_workqueue(wq);
}

namespace {

struct spinner {
	struct work_struct work;
	volatile bool stop;
	bool marked;
	unsigned long spin_until; // 0: spin until marked or stopped
	static void fn(struct work_struct *w)
	{
		struct spinner *s = container_of(w, struct spinner, work);
		struct worker *me = current_wq_worker();
		while (!s->stop) {
			if (READ_ONCE(me->flags) & WORKER_CPU_INTENSIVE) {
				s->marked = true;
				break;
			}
			if (s->spin_until && time_after(jiffies, s->spin_until))
				break;
			cond_resched();
			cpu_relax();
		}
	}
};

} // namespace

KTEST(wq_core, spinning_item_is_marked_cpu_intensive)
{
	struct workqueue_struct *wq = alloc_workqueue("wq_test_hog", 0, 0);
	KTEST_ASSERT_TRUE(t, wq != nullptr);
	unsigned long saved = wq_cpu_intensive_thresh_us;
	struct pool_workqueue *pwq = wq_cpu_pwq(wq, 0);

	// A threshold of one microsecond: the next tick marks it, and another worker is woken
	// for the item queued behind it.
	wq_cpu_intensive_thresh_us = 1;
	spinner s = {};
	INIT_WORK(&s.work, spinner::fn);
	blocker behind;
	behind.init(nullptr);
	queue_work_on(0, wq, &s.work);
	queue_work_on(0, wq, &behind.work);
	flush_work(&s.work);
	KTEST_EXPECT_TRUE(t, s.marked);
	KTEST_EXPECT_GE(t, pwq->stats[PWQ_STAT_CPU_INTENSIVE], 1ULL);
	flush_work(&behind.work);

	// Detection off: spinning for a few ticks marks nothing.
	wq_cpu_intensive_thresh_us = 0;
	u64 before = pwq->stats[PWQ_STAT_CPU_INTENSIVE];
	spinner quiet = {};
	INIT_WORK(&quiet.work, spinner::fn);
	quiet.spin_until = jiffies + 5;
	queue_work_on(0, wq, &quiet.work);
	flush_work(&quiet.work);
	KTEST_EXPECT_FALSE(t, quiet.marked);
	KTEST_EXPECT_EQ(t, pwq->stats[PWQ_STAT_CPU_INTENSIVE], before);

	wq_cpu_intensive_thresh_us = saved;
	destroy_workqueue(wq);
}

namespace {

struct requeuer {
	struct work_struct work;
	struct workqueue_struct *wq;
	struct task_struct *ran_in[2];
	int runs;
	bool overlap;
	bool running;
	static void fn(struct work_struct *w)
	{
		struct requeuer *r = container_of(w, struct requeuer, work);
		if (r->running)
			r->overlap = true;
		r->running = true;
		r->ran_in[r->runs] = get_current();
		if (r->runs++ == 0)
			queue_work(r->wq, &r->work);
		r->running = false;
	}
};

} // namespace

KTEST(wq_core, item_requeued_while_running_runs_after_in_same_worker)
{
	struct workqueue_struct *wq = alloc_workqueue("wq_test_requeue", 0, 0);
	KTEST_ASSERT_TRUE(t, wq != nullptr);
	requeuer r = {};
	r.wq = wq;
	INIT_WORK(&r.work, requeuer::fn);
	queue_work(wq, &r.work);
	flush_workqueue(wq);
	flush_work(&r.work);
	KTEST_EXPECT_EQ(t, r.runs, 2);
	KTEST_EXPECT_FALSE(t, r.overlap);
	KTEST_EXPECT_TRUE(t, r.ran_in[0] == r.ran_in[1]);
	destroy_workqueue(wq);
}

namespace {

struct counted_delayed {
	struct delayed_work dw;
	int runs;
	static void fn(struct work_struct *w)
	{
		container_of(to_delayed_work(w), struct counted_delayed, dw)->runs++;
	}
};

} // namespace

KTEST(wq_core, delayed_items)
{
	static counted_delayed c;
	c = {};
	struct delayed_work &dw = c.dw;
	INIT_DELAYED_WORK(&dw, counted_delayed::fn);
	KTEST_EXPECT_EQ(t, work_busy(&dw.work), 0U);

	// Delay 0: queued at once, the timer untouched.
	KTEST_EXPECT_TRUE(t, queue_delayed_work(system_wq, &dw, 0));
	KTEST_EXPECT_FALSE(t, timer_pending(&dw.timer));
	flush_delayed_work(&dw);
	KTEST_EXPECT_EQ(t, c.runs, 1);

	// mod_delayed_work: idle gives false and arms; pending gives true and re-arms.
	KTEST_EXPECT_FALSE(t, mod_delayed_work(system_wq, &dw, 1000));
	KTEST_EXPECT_TRUE(t, timer_pending(&dw.timer));
	unsigned long first = dw.timer.expires;
	KTEST_EXPECT_TRUE(t, mod_delayed_work(system_wq, &dw, 5000));
	KTEST_EXPECT_TRUE(t, timer_pending(&dw.timer));
	KTEST_EXPECT_TRUE(t, time_after(dw.timer.expires, first));
	KTEST_EXPECT_TRUE(t, cancel_delayed_work_sync(&dw));
	KTEST_EXPECT_FALSE(t, timer_pending(&dw.timer));
	KTEST_EXPECT_FALSE(t, delayed_work_pending(&dw));
	// A queued-and-cancelled item queues again.
	KTEST_EXPECT_TRUE(t, queue_delayed_work(system_wq, &dw, 0));
	flush_work(&dw.work);
	KTEST_EXPECT_EQ(t, c.runs, 2);
}

namespace {

struct process_context_case {
	struct work_struct bh;
	struct execute_work ew;
	int ret;
	bool in_softirq;
	bool fn_in_task;
	struct completion ran;

	static void fn(struct work_struct *w)
	{
		auto *p = container_of(container_of(w, struct execute_work, work),
				       struct process_context_case, ew);
		p->fn_in_task = in_task();
		complete(&p->ran);
	}
	static void from_bh(struct work_struct *w)
	{
		auto *p = container_of(w, struct process_context_case, bh);
		p->in_softirq = in_serving_softirq();
		p->ret = execute_in_process_context(fn, &p->ew);
	}
};

} // namespace

KTEST(wq_core, execute_in_process_context)
{
	process_context_case p = {};
	init_completion(&p.ran);
	// From a task: run at once.
	KTEST_EXPECT_EQ(t, execute_in_process_context(process_context_case::fn, &p.ew), 0);
	KTEST_EXPECT_TRUE(t, completion_done(&p.ran));
	KTEST_EXPECT_TRUE(t, p.fn_in_task);

	// From a softirq (a BH item): queued, run later in a worker.
	reinit_completion(&p.ran);
	p.fn_in_task = false;
	INIT_WORK(&p.bh, process_context_case::from_bh);
	local_bh_disable();
	queue_work(system_bh_wq, &p.bh);
	local_bh_enable();
	flush_work(&p.bh);
	KTEST_EXPECT_TRUE(t, p.in_softirq);
	KTEST_EXPECT_EQ(t, p.ret, 1);
	wait_for_completion(&p.ran);
	KTEST_EXPECT_TRUE(t, p.fn_in_task);
	flush_work(&p.ew.work);
}

namespace {

constexpr int BH_ITEMS = 25;

struct bh_batch {
	struct work_struct items[BH_ITEMS];
	struct tasklet_struct tl;
	int ran;
	int ran_at_tasklet;
	bool all_in_softirq;
	static bh_batch *self;

	static void item(struct work_struct *)
	{
		self->ran++;
		if (!in_serving_softirq())
			self->all_in_softirq = false;
	}
	static void tasklet(struct tasklet_struct *) { self->ran_at_tasklet = self->ran; }
};
bh_batch *bh_batch::self;

} // namespace

KTEST(wq_core, bh_items_run_in_softirq_and_yield)
{
	static bh_batch b;
	b = {};
	b.all_in_softirq = true;
	bh_batch::self = &b;
	tasklet_setup(&b.tl, bh_batch::tasklet);

	// The tasklet runs right after the BH pool's first batch in the same softirq pass, so
	// it sees how far that batch went before the pool yielded.
	local_bh_disable();
	tasklet_schedule(&b.tl);
	for (auto &w : b.items) {
		INIT_WORK(&w, bh_batch::item);
		queue_work(system_bh_wq, &w);
	}
	local_bh_enable();
	// Softirqs left pending run when bottom halves are enabled again (there is no softirq
	// thread to run them otherwise).
	while (READ_ONCE(b.ran) < BH_ITEMS) {
		local_bh_disable();
		local_bh_enable();
		cond_resched();
	}
	for (auto &w : b.items)
		KTEST_EXPECT_FALSE(t, flush_work(&w));
	KTEST_EXPECT_EQ(t, b.ran, BH_ITEMS);
	KTEST_EXPECT_TRUE(t, b.all_in_softirq);
	KTEST_EXPECT_GE(t, b.ran_at_tasklet, 1);
	KTEST_EXPECT_LE(t, b.ran_at_tasklet, 10);
}

KTEST(wq_core, boot_worker_names)
{
	char name[WORKER_ID_LEN];
	struct row {
		struct worker_pool *pool;
		const char *expected;
	};
	char unbound_name[24];
	struct worker_pool *upool = system_unbound_wq->dfl_pwq->pool;
	snprintf(unbound_name, sizeof(unbound_name), "kworker/u%d:0", upool->id);
	row rows[] = {
		{ cpu_worker_pool(0, 0), "kworker/0:0" },
		{ cpu_worker_pool(0, 1), "kworker/0:0H" },
		{ upool, unbound_name },
	};
	for (const row &r : rows) {
		bool found = false;
		mutex_guard guard(&wq_pool_attach_mutex);
		struct worker *w;
		list_for_each_entry(w, &r.pool->workers, node) {
			worker_name(w, name, sizeof(name));
			if (!strcmp(name, r.expected)) {
				found = true;
				// Short names are the thread's command name too.
				KTEST_EXPECT_STREQ(t, w->task->comm, r.expected);
			}
		}
		if (!found)
			ktest_fail(t, __FILE__, __LINE__, "no worker named %s", r.expected);
	}

	KTEST_ASSERT_TRUE(t, mm_percpu_wq && mm_percpu_wq->rescuer);
	worker_name(mm_percpu_wq->rescuer, name, sizeof(name));
	KTEST_EXPECT_STREQ(t, name, "kworker/R-mm_percpu_wq");
	wq_worker_comm(name, sizeof(name), mm_percpu_wq->rescuer->task);
	KTEST_EXPECT_STREQ(t, name, "kworker/R-mm_percpu_wq");
	// Worker 7 of a high-priority pool and worker 2 of an unbound pool.
	struct worker fake = {};
	fake.pool = cpu_worker_pool(0, 1);
	fake.id = 7;
	worker_name(&fake, name, sizeof(name));
	KTEST_EXPECT_STREQ(t, name, "kworker/0:7H");
	fake.pool = nullptr;
	worker_name(&fake, name, sizeof(name));
	KTEST_EXPECT_STREQ(t, name, "kworker/dying");
}

// ---------------------------------------------------------------------------------------
// Flushing and cancelling

namespace {

struct self_requeuer {
	struct work_struct work;
	int runs;
	struct completion first;
	static void fn(struct work_struct *w)
	{
		struct self_requeuer *s = container_of(w, struct self_requeuer, work);
		if (s->runs++ == 0)
			complete(&s->first);
		queue_work(system_wq, &s->work);
	}
};

} // namespace

KTEST(wq_flush, cancel_sync_stops_a_self_requeuer)
{
	self_requeuer s = {};
	init_completion(&s.first);
	INIT_WORK(&s.work, self_requeuer::fn);
	queue_work(system_wq, &s.work);
	wait_for_completion(&s.first);
	cancel_work_sync(&s.work);
	// Idle and enabled afterwards, and it stays idle.
	KTEST_EXPECT_EQ(t, work_busy(&s.work), 0U);
	int runs = s.runs;
	flush_workqueue(system_wq);
	KTEST_EXPECT_EQ(t, s.runs, runs);
	KTEST_EXPECT_TRUE(t, queue_work(system_wq, &s.work));
	cancel_work_sync(&s.work);
	KTEST_EXPECT_EQ(t, work_busy(&s.work), 0U);
}

KTEST(wq_flush, disable_counts)
{
	counted c = {};
	INIT_WORK(&c.work, counted::fn);
	KTEST_EXPECT_FALSE(t, disable_work(&c.work));
	KTEST_EXPECT_FALSE(t, disable_work(&c.work));
	KTEST_EXPECT_FALSE(t, enable_work(&c.work));
	KTEST_EXPECT_FALSE(t, queue_work(system_wq, &c.work));
	KTEST_EXPECT_TRUE(t, enable_work(&c.work));
	log_watch log;
	KTEST_EXPECT_TRUE(t, enable_work(&c.work));
	KTEST_EXPECT_EQ(t, log.count("workqueue: work disable count underflowed"), 1);
	KTEST_EXPECT_TRUE(t, queue_work(system_wq, &c.work));
	flush_work(&c.work);
	KTEST_EXPECT_EQ(t, c.runs, 1);

	// A queued item taken back by disabling reports it was pending.
	struct workqueue_struct *wq = alloc_workqueue("wq_test_disable", 0, 1);
	KTEST_ASSERT_TRUE(t, wq != nullptr);
	DECLARE_COMPLETION(release);
	blocker b;
	b.init(&release);
	queue_work_on(0, wq, &b.work);
	queue_work_on(0, wq, &c.work);
	KTEST_EXPECT_TRUE(t, disable_work_sync(&c.work));
	KTEST_EXPECT_EQ(t, counts_of(wq_cpu_pwq(wq, 0)).nr_inactive, 0);
	complete(&release);
	flush_workqueue(wq);
	KTEST_EXPECT_EQ(t, c.runs, 1);
	KTEST_EXPECT_TRUE(t, enable_work(&c.work));
	destroy_workqueue(wq);
}

KTEST(wq_flush, flush_of_idle_things_returns_at_once)
{
	counted c = {};
	INIT_WORK(&c.work, counted::fn);
	KTEST_EXPECT_FALSE(t, flush_work(&c.work));

	struct workqueue_struct *wq = alloc_workqueue("wq_test_empty", 0, 0);
	KTEST_ASSERT_TRUE(t, wq != nullptr);
	struct task_struct *me = get_current();
	unsigned long switches = me->nvcsw + me->nivcsw;
	flush_workqueue(wq);
	KTEST_EXPECT_EQ(t, me->nvcsw + me->nivcsw, switches);
	destroy_workqueue(wq);
}

namespace {

struct flusher_case {
	struct workqueue_struct *wq;
	runner r[16];
};

void flush_it(void *arg) { __flush_workqueue((struct workqueue_struct *)arg); }

int nr_flushers(struct workqueue_struct *wq, bool overflow)
{
	mutex_guard guard(&wq->mutex);
	int n = 0;
	struct wq_flusher *f;
	if (overflow) {
		list_for_each_entry(f, &wq->flusher_overflow, list)
			n++;
		return n;
	}
	list_for_each_entry(f, &wq->flusher_queue, list)
		n++;
	return n + (wq->first_flusher != nullptr);
}

} // namespace

KTEST(wq_flush, sixteenth_flusher_waits_for_a_colour)
{
	static flusher_case fc;
	fc.wq = alloc_workqueue("wq_test_colours", 0, 0);
	KTEST_ASSERT_TRUE(t, fc.wq != nullptr);
	DECLARE_COMPLETION(release);
	blocker b;
	b.init(&release);
	queue_work_on(0, fc.wq, &b.work);
	wait_for_completion(&b.started);

	struct workqueue_struct *waiters = alloc_workqueue("wq_test_flushers", WQ_UNBOUND, 16);
	KTEST_ASSERT_TRUE(t, waiters != nullptr);
	for (int i = 0; i < 15; i++) {
		fc.r[i].start(waiters, flush_it, fc.wq);
		wait_until([&] { return nr_flushers(fc.wq, false) == i + 1; });
	}
	KTEST_EXPECT_EQ(t, nr_flushers(fc.wq, true), 0);
	KTEST_EXPECT_EQ(t, fc.wq->first_flusher->flush_color, 0);
	fc.r[15].start(waiters, flush_it, fc.wq);
	wait_until([&] { return nr_flushers(fc.wq, true) == 1; });
	KTEST_EXPECT_EQ(t, nr_flushers(fc.wq, false), 15);

	complete(&release);
	for (auto &r : fc.r)
		r.join();
	KTEST_EXPECT_EQ(t, nr_flushers(fc.wq, false) + nr_flushers(fc.wq, true), 0);
	destroy_workqueue(waiters);
	destroy_workqueue(fc.wq);
}

namespace {

struct barrier_case {
	struct workqueue_struct *wq;
	struct work_struct *target;
};

void flush_target(void *arg)
{
	auto *c = (barrier_case *)arg;
	flush_work(c->target);
}

} // namespace

KTEST(wq_flush, cancelled_inactive_item_releases_its_flusher)
{
	struct workqueue_struct *wq = alloc_workqueue("wq_test_barrier", 0, 1);
	KTEST_ASSERT_TRUE(t, wq != nullptr);
	DECLARE_COMPLETION(release);
	blocker b;
	b.init(&release);
	counted c = {};
	INIT_WORK(&c.work, counted::fn);
	queue_work_on(0, wq, &b.work);
	queue_work_on(0, wq, &c.work);
	wait_for_completion(&b.started);
	KTEST_EXPECT_TRUE(t, work_inactive(&c.work));

	static barrier_case bc;
	bc = { wq, &c.work };
	static runner r;
	r.start(system_unbound_wq, flush_target, &bc);
	// The flusher's barrier is linked behind the inactive item.
	wait_until([&] { return (atomic_long_read(&c.work.data) & WORK_STRUCT_LINKED) != 0; });
	KTEST_EXPECT_TRUE(t, cancel_work(&c.work));
	// The barrier went to the work list, off the inactive list that the item left.
	KTEST_EXPECT_EQ(t, counts_of(wq_cpu_pwq(wq, 0)).nr_inactive, 0);
	complete(&release);
	r.join();
	KTEST_EXPECT_EQ(t, c.runs, 0);
	flush_workqueue(wq);
	destroy_workqueue(wq);
}
