// Workqueues: unbound attributes and shared pools (wq_unbound); names, creation refusals,
// destruction with chained work, freezing, the busy dump and the VM statistics workers
// (wq_life).
#include "kernel/tests/wq_fixture.h"
#include "lib/tests/log_watch.h"
#include <orvex/errno.h>
#include <orvex/mmzone.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/vmstat.h>

KTEST_SUITE(wq_unbound, KTEST_LATE);
KTEST_SUITE(wq_life, KTEST_LATE);

using namespace wq_test;

namespace {

struct attrs_holder {
	struct workqueue_attrs *a = alloc_workqueue_attrs();
	~attrs_holder() { free_workqueue_attrs(a); }
};

struct logged {
	struct work_struct work;
	int id;
	int *log;
	int *len;
	static void fn(struct work_struct *w)
	{
		auto *l = container_of(w, struct logged, work);
		l->log[(*l->len)++] = l->id;
	}
};

} // namespace

KTEST(wq_unbound, equal_attributes_share_a_pool)
{
	struct workqueue_struct *a = alloc_workqueue("wq_test_ua", WQ_UNBOUND, 0);
	struct workqueue_struct *b = alloc_workqueue("wq_test_ub", WQ_UNBOUND, 0);
	KTEST_ASSERT_TRUE(t, a && b);
	KTEST_EXPECT_TRUE(t, wq_cpu_pwq(a, 0) != wq_cpu_pwq(b, 0));
	KTEST_EXPECT_TRUE(t, wq_cpu_pwq(a, 0)->pool == wq_cpu_pwq(b, 0)->pool);
	struct worker_pool *shared = wq_cpu_pwq(b, 0)->pool;

	attrs_holder h;
	KTEST_ASSERT_TRUE(t, h.a != nullptr);
	copy_workqueue_attrs(h.a, a->unbound_attrs);
	h.a->nice = 5;
	KTEST_EXPECT_EQ(t, apply_workqueue_attrs(a, h.a), 0);
	KTEST_EXPECT_EQ(t, a->unbound_attrs->nice, 5);
	KTEST_EXPECT_TRUE(t, wq_cpu_pwq(a, 0)->pool != shared);
	KTEST_EXPECT_EQ(t, wq_cpu_pwq(a, 0)->pool->attrs->nice, 5);
	KTEST_EXPECT_TRUE(t, wq_cpu_pwq(b, 0)->pool == shared);
	destroy_workqueue(a);
	destroy_workqueue(b);
}

KTEST(wq_unbound, nice_range)
{
	struct workqueue_struct *wq = alloc_workqueue("wq_test_nice", WQ_UNBOUND, 0);
	KTEST_ASSERT_TRUE(t, wq != nullptr);
	attrs_holder h;
	KTEST_ASSERT_TRUE(t, h.a != nullptr);
	struct row {
		int nice, ret;
	} rows[] = { { -20, 0 }, { 19, 0 }, { -21, -EINVAL }, { 20, -EINVAL } };
	for (const row &r : rows) {
		copy_workqueue_attrs(h.a, wq->unbound_attrs);
		int before = wq->unbound_attrs->nice;
		h.a->nice = r.nice;
		KTEST_EXPECT_EQ(t, apply_workqueue_attrs(wq, h.a), r.ret);
		KTEST_EXPECT_EQ(t, wq->unbound_attrs->nice, r.ret ? before : r.nice);
		if (t->failed) {
			ktest_fail(t, __FILE__, __LINE__, "nice %d", r.nice);
			break;
		}
	}
	destroy_workqueue(wq);
}

KTEST(wq_unbound, ordered_queue_keeps_order_across_a_change)
{
	struct workqueue_struct *wq = alloc_ordered_workqueue("wq_test_ordered", 0);
	KTEST_ASSERT_TRUE(t, wq != nullptr);
	DECLARE_COMPLETION(release);
	static int log[8];
	static int len;
	len = 0;
	blocker b;
	b.init(&release, 0, log, &len);
	static logged items[6];
	queue_work(wq, &b.work);
	wait_for_completion(&b.started);
	for (int i = 0; i < 3; i++) {
		items[i] = { {}, i + 1, log, &len };
		INIT_WORK(&items[i].work, logged::fn);
		queue_work(wq, &items[i].work);
	}
	attrs_holder h;
	KTEST_ASSERT_TRUE(t, h.a != nullptr);
	copy_workqueue_attrs(h.a, wq->unbound_attrs);
	h.a->nice = -5;
	KTEST_EXPECT_EQ(t, apply_workqueue_attrs(wq, h.a), 0);
	// The new pool workqueue waits until the old one drained.
	KTEST_EXPECT_TRUE(t, wq->dfl_pwq->plugged);
	for (int i = 3; i < 6; i++) {
		items[i] = { {}, i + 1, log, &len };
		INIT_WORK(&items[i].work, logged::fn);
		queue_work(wq, &items[i].work);
	}
	complete(&release);
	for (auto &it : items)
		flush_work(&it.work);
	KTEST_ASSERT_EQ(t, len, 7);
	for (int i = 0; i < 7; i++)
		KTEST_EXPECT_EQ(t, log[i], i);
	destroy_workqueue(wq);
}

KTEST(wq_unbound, max_active_two_runs_two_at_once)
{
	struct workqueue_struct *wq = alloc_workqueue("wq_test_u2", WQ_UNBOUND, 2);
	KTEST_ASSERT_TRUE(t, wq != nullptr);
	struct completion release;
	init_completion(&release);
	static blocker b[6];
	for (auto &x : b) {
		x.init(&release);
		queue_work(wq, &x.work);
	}
	wait_for_completion(&b[0].started);
	wait_for_completion(&b[1].started);
	// Two hold the node's slots (a pool made before the topology was known has no node);
	// the other four wait.
	int node = wq_cpu_pwq(wq, 0)->pool->node;
	struct wq_node_nr_active *nna = wq->node_nr_active[node < 0 ? WQ_NR_NODES : node];
	KTEST_EXPECT_EQ(t, atomic_read(&nna->nr), 2);
	int inactive = 0;
	struct pool_workqueue *pwq;
	list_for_each_entry(pwq, &wq->pwqs, pwqs_node)
		inactive += counts_of(pwq).nr_inactive;
	KTEST_EXPECT_EQ(t, inactive, 4);
	for (int i = 2; i < 6; i++)
		KTEST_EXPECT_FALSE(t, completion_done(&b[i].started));
	complete_all(&release);
	flush_workqueue(wq);
	KTEST_EXPECT_EQ(t, atomic_read(&nna->nr), 0);
	for (auto &x : b)
		KTEST_EXPECT_TRUE(t, x.ran_in != nullptr);
	destroy_workqueue(wq);
}

KTEST(wq_unbound, failed_change_leaves_attributes)
{
	struct workqueue_struct *wq = alloc_workqueue("wq_test_enomem", WQ_UNBOUND, 0);
	KTEST_ASSERT_TRUE(t, wq != nullptr);
	attrs_holder h;
	KTEST_ASSERT_TRUE(t, h.a != nullptr);
	copy_workqueue_attrs(h.a, wq->unbound_attrs);
	h.a->nice = 3;
	struct pool_workqueue *before = wq_cpu_pwq(wq, 0);
	wq_fail_next_attrs_alloc = true;
	KTEST_EXPECT_EQ(t, apply_workqueue_attrs(wq, h.a), -ENOMEM);
	KTEST_EXPECT_EQ(t, wq->unbound_attrs->nice, 0);
	KTEST_EXPECT_TRUE(t, wq_cpu_pwq(wq, 0) == before);
	// A change that is not unbound at all.
	struct workqueue_struct *percpu = alloc_workqueue("wq_test_percpu", 0, 0);
	KTEST_ASSERT_TRUE(t, percpu != nullptr);
	KTEST_EXPECT_EQ(t, apply_workqueue_attrs(percpu, h.a), -EINVAL);
	destroy_workqueue(percpu);
	destroy_workqueue(wq);
}

// ---------------------------------------------------------------------------------------
// Lifecycle

KTEST(wq_life, long_name_is_truncated_once)
{
	const char *name = "wq_test_a_name_of_exactly_forty_chars_xx";
	KTEST_ASSERT_EQ(t, strlen(name), 40UL);
	log_watch log;
	struct workqueue_struct *a = alloc_workqueue("%s", 0, 0, name);
	struct workqueue_struct *b = alloc_workqueue("%s", 0, 0, name);
	KTEST_ASSERT_TRUE(t, a && b);
	char first31[32];
	strscpy(first31, name, sizeof(first31));
	KTEST_EXPECT_STREQ(t, a->name, first31);
	char line[96];
	snprintf(line, sizeof(line), "workqueue: name exceeds WQ_NAME_LEN. Truncating to: %s",
		 first31);
	KTEST_EXPECT_EQ(t, log.count(line), 1);
	destroy_workqueue(a);
	destroy_workqueue(b);
}

KTEST(wq_life, bh_queue_refusals)
{
	struct row {
		unsigned int flags;
		int max_active;
	} rows[] = { { WQ_BH | WQ_UNBOUND, 0 }, { WQ_BH | WQ_FREEZABLE, 0 }, { WQ_BH, 4 } };
	for (const row &r : rows)
		KTEST_EXPECT_TRUE(t, alloc_workqueue("wq_test_bh", r.flags, r.max_active) == nullptr);
	struct workqueue_struct *ok = alloc_workqueue("wq_test_bh_hi", WQ_BH | WQ_HIGHPRI, 0);
	KTEST_EXPECT_TRUE(t, ok != nullptr);
	if (ok)
		destroy_workqueue(ok);
}

namespace {

struct pingpong {
	struct work_struct a_item;
	struct work_struct b_item;
	struct workqueue_struct *a, *b;
	int runs;
	static constexpr int target = 5;
	static void b_fn(struct work_struct *) {}
	static void a_fn(struct work_struct *w)
	{
		auto *p = container_of(w, struct pingpong, a_item);
		// Each round passes through the other queue before coming back.
		queue_work(p->b, &p->b_item);
		flush_work(&p->b_item);
		if (++p->runs < target)
			queue_work(p->a, &p->a_item);
	}
};

} // namespace

KTEST(wq_life, destroy_waits_for_the_drain)
{
	static pingpong p;
	p = {};
	p.a = alloc_workqueue("wq_test_drain_a", 0, 0);
	p.b = alloc_workqueue("wq_test_drain_b", 0, 0);
	KTEST_ASSERT_TRUE(t, p.a && p.b);
	INIT_WORK(&p.a_item, pingpong::a_fn);
	INIT_WORK(&p.b_item, pingpong::b_fn);
	queue_work(p.a, &p.a_item);
	destroy_workqueue(p.a);
	KTEST_EXPECT_EQ(t, p.runs, pingpong::target);
	destroy_workqueue(p.b);
}

KTEST(wq_life, frozen_queue_starts_nothing_until_thawed)
{
	struct workqueue_struct *fq = alloc_workqueue("wq_test_freezable", WQ_FREEZABLE, 0);
	struct workqueue_struct *nq = alloc_workqueue("wq_test_plain", 0, 0);
	KTEST_ASSERT_TRUE(t, fq && nq);
	DECLARE_COMPLETION(release);
	blocker busy;
	busy.init(&release);
	queue_work(nq, &busy.work);
	wait_for_completion(&busy.started);

	freeze_workqueues_begin();
	blocker frozen;
	frozen.init(nullptr);
	queue_work_on(0, fq, &frozen.work);
	KTEST_EXPECT_TRUE(t, work_inactive(&frozen.work));
	KTEST_EXPECT_EQ(t, fq->max_active, 0);
	// Only the plain queue has an active item: not busy for freezing.
	KTEST_EXPECT_FALSE(t, freeze_workqueues_busy());
	thaw_workqueues();
	wait_for_completion(&frozen.started);
	KTEST_EXPECT_EQ(t, fq->max_active, fq->saved_max_active);

	complete(&release);
	flush_workqueue(nq);
	destroy_workqueue(fq);
	destroy_workqueue(nq);
}

KTEST(wq_life, busy_dump)
{
	struct workqueue_struct *wq = alloc_workqueue("wq_test_dump", 0, 0);
	KTEST_ASSERT_TRUE(t, wq != nullptr);
	DECLARE_COMPLETION(release);
	blocker b;
	b.init(&release);
	queue_work(wq, &b.work);
	wait_for_completion(&b.started);
	log_watch log;
	show_all_workqueues();
	KTEST_EXPECT_EQ(t, log.count("Showing busy workqueues and worker pools:"), 1);
	KTEST_EXPECT_EQ(t, log.count("workqueue wq_test_dump: flags=0x0"), 1);
	KTEST_EXPECT_GE(t, log.count("in-flight:"), 1);
	complete(&release);
	flush_workqueue(wq);
	log.reset();
	show_one_workqueue(wq);
	KTEST_EXPECT_EQ(t, log.count("wq_test_dump"), 0);
	destroy_workqueue(wq);
}

KTEST(wq_life, vmstat_delta_is_folded_by_the_workers)
{
	struct zone *zone = NODE_DATA(0)->node_zonelists[0]._zonerefs[0].zone;
	struct per_cpu_zonestat *pz = per_cpu_ptr(zone->per_cpu_zonestats, 0);
	long before = __atomic_load_n(&vm_zone_stat[NR_BOUNCE].counter, __ATOMIC_RELAXED);

	unsigned long flags;
	local_irq_save(flags);
	pz->vm_stat_diff[NR_BOUNCE] += 3;
	local_irq_restore(flags);
	KTEST_EXPECT_TRUE(t, need_update(0));

	// The shepherd sees the delta and starts CPU 0's worker, which folds it.
	flush_delayed_work(&shepherd);
	flush_delayed_work(&per_cpu(vmstat_work, 0));
	KTEST_EXPECT_EQ(t, (int)pz->vm_stat_diff[NR_BOUNCE], 0);
	KTEST_EXPECT_EQ(t, __atomic_load_n(&vm_zone_stat[NR_BOUNCE].counter, __ATOMIC_RELAXED),
			before + 3);

	// Put the three back the same way.
	local_irq_save(flags);
	pz->vm_stat_diff[NR_BOUNCE] -= 3;
	local_irq_restore(flags);
	flush_delayed_work(&shepherd);
	flush_delayed_work(&per_cpu(vmstat_work, 0));
	KTEST_EXPECT_EQ(t, __atomic_load_n(&vm_zone_stat[NR_BOUNCE].counter, __ATOMIC_RELAXED),
			before);
}
