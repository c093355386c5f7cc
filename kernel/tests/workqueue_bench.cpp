// Workqueue costs in cycles: from queueing to the item's first instruction (beside the
// scheduler's wake_to_run floor), a queue-and-flush round, a BH item beside a bare tasklet,
// queueing and cancelling a delayed item, and an asynchronous call with its wait.
#include "testing/ktest/ktest.h"
#include <orvex/async.h>
#include <orvex/completion.h>
#include <orvex/interrupt.h>
#include <orvex/workqueue.h>

KBENCH_SUITE(wq_bench, KTEST_LATE);

namespace {

constexpr int ROUNDS = 200;

struct timed {
	struct work_struct work;
	struct tasklet_struct tl;
	u64 queued;
	u64 started;
	struct completion done;
	static void fn(struct work_struct *w)
	{
		struct timed *x = container_of(w, struct timed, work);
		x->started = ktest_cycles();
		complete(&x->done);
	}
	static void tasklet(struct tasklet_struct *tl)
	{
		struct timed *x = container_of(tl, struct timed, tl);
		x->started = ktest_cycles();
		complete(&x->done);
	}
};

u64 queue_to_run(struct workqueue_struct *wq)
{
	static timed x;
	u64 sum = 0;
	for (int i = 0; i < ROUNDS; i++) {
		init_completion(&x.done);
		INIT_WORK(&x.work, timed::fn);
		// Bottom halves off around the queueing, so that a BH item runs when they come back.
		local_bh_disable();
		x.queued = ktest_cycles();
		queue_work(wq, &x.work);
		local_bh_enable();
		wait_for_completion(&x.done);
		flush_work(&x.work);
		sum += x.started - x.queued;
	}
	return sum / ROUNDS;
}

void nothing(struct work_struct *) {}
void nothing_async(void *, async_cookie_t) {}

} // namespace

KTEST(wq_bench, queue_to_run)
{
	ktest_bench_report(t, "queue_to_run", queue_to_run(system_wq), "cycles");
}

KTEST(wq_bench, queue_flush)
{
	struct work_struct w;
	INIT_WORK(&w, nothing);
	u64 start = ktest_cycles();
	for (int i = 0; i < ROUNDS; i++) {
		queue_work(system_wq, &w);
		flush_work(&w);
	}
	ktest_bench_report(t, "queue_flush", (ktest_cycles() - start) / ROUNDS, "cycles");
}

KTEST(wq_bench, bh_queue_to_run)
{
	ktest_bench_report(t, "bh_queue_to_run", queue_to_run(system_bh_wq), "cycles");
	static timed x;
	tasklet_setup(&x.tl, timed::tasklet);
	u64 sum = 0;
	for (int i = 0; i < ROUNDS; i++) {
		init_completion(&x.done);
		local_bh_disable();
		x.queued = ktest_cycles();
		tasklet_schedule(&x.tl);
		local_bh_enable();
		wait_for_completion(&x.done);
		sum += x.started - x.queued;
	}
	ktest_bench_report(t, "tasklet_schedule_to_run", sum / ROUNDS, "cycles");
}

KTEST(wq_bench, cancel_delayed)
{
	static struct delayed_work dw;
	INIT_DELAYED_WORK(&dw, nothing);
	u64 start = ktest_cycles();
	for (int i = 0; i < ROUNDS; i++) {
		queue_delayed_work(system_wq, &dw, 1000);
		cancel_delayed_work(&dw);
	}
	ktest_bench_report(t, "cancel_delayed", (ktest_cycles() - start) / ROUNDS, "cycles");
}

KTEST(wq_bench, async_round_trip)
{
	u64 start = ktest_cycles();
	for (int i = 0; i < ROUNDS; i++) {
		async_cookie_t c = async_schedule(nothing_async, nullptr);
		async_synchronize_cookie(c + 1);
	}
	ktest_bench_report(t, "async_round_trip", (ktest_cycles() - start) / ROUNDS, "cycles");
}
