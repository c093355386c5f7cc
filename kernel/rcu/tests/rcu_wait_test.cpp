// Waiting for grace periods: synchronize_rcu ends a grace period that began after its call,
// expedited while the boot request holds and normal once it is dropped; the expediting
// switches; polled cookies normal and full; the synchronize_rcu wait list, whose grace-period
// end wakes five waiters itself and leaves the rest to the clean-up work; __wait_rcu_gp
// waits once for a flavour listed twice; the end of boot drops the request to expedite;
// concurrent expedited waits funnel into grace periods and all return.
#include "kernel/rcu/tests/waiters_fixture.h"
#include "kernel/rcu/tree.h"
#include "testing/ktest/ktest.h"
#include <orvex/kernel.h>
#include <orvex/rcupdate_wait.h>
#include <orvex/workqueue.h>

KTEST_SUITE(rcu_wait, KTEST_LATE);

namespace {

// Drops the boot request to expedite for one scope.
struct boot_expedite_dropped {
	boot_expedite_dropped() { rcu_unexpedite_gp(); }
	~boot_expedite_dropped() { rcu_expedite_gp(); }
};

} // namespace

KTEST(rcu_wait, synchronize_rcu_ends_a_grace_period_begun_after_the_call)
{
	// The late stage still holds the boot request: the wait is expedited.
	KTEST_EXPECT_TRUE(t, rcu_gp_is_expedited());
	unsigned long exp = rcu_seq_snap(&rcu_state.expedited_sequence);
	synchronize_rcu();
	KTEST_EXPECT_TRUE(t, rcu_seq_done(&rcu_state.expedited_sequence, exp));

	boot_expedite_dropped normal;
	KTEST_EXPECT_FALSE(t, rcu_gp_is_expedited());
	unsigned long norm = rcu_seq_snap(&rcu_state.gp_seq);
	synchronize_rcu();
	KTEST_EXPECT_TRUE(t, rcu_seq_done(&rcu_state.gp_seq, norm));
	KTEST_EXPECT_TRUE(t, rcu_seq_done(&rcu_get_root()->gp_seq, norm));
}

KTEST(rcu_wait, expediting_switches)
{
	static const struct {
		int expedited, normal, nesting, sched;
		bool is_expedited, is_normal;
	} cases[] = {
		{ 0, 0, 0, RCU_SCHEDULER_RUNNING, false, false },
		{ 1, 0, 0, RCU_SCHEDULER_RUNNING, true, false },
		{ 0, 0, 2, RCU_SCHEDULER_RUNNING, true, false },
		{ 0, 1, 0, RCU_SCHEDULER_RUNNING, false, true },
		// Both set: asked for, but falls back to normal once the scheduler is set up...
		{ 1, 1, 0, RCU_SCHEDULER_RUNNING, true, true },
		// ...and stays allowed while it is being set up.
		{ 1, 1, 0, RCU_SCHEDULER_INIT, true, false },
		{ 0, 1, 1, RCU_SCHEDULER_INIT, true, false },
	};
	int saved_exp = rcu_expedited, saved_norm = rcu_normal;
	int saved_nesting = atomic_read(&rcu_expedited_nesting);
	int saved_sched = rcu_scheduler_active;

	for (const auto &c : cases) {
		unsigned long flags;
		local_irq_save(flags);
		WRITE_ONCE(rcu_expedited, c.expedited);
		WRITE_ONCE(rcu_normal, c.normal);
		atomic_set(&rcu_expedited_nesting, c.nesting);
		WRITE_ONCE(rcu_scheduler_active, c.sched);
		bool is_exp = rcu_gp_is_expedited(), is_norm = rcu_gp_is_normal();
		WRITE_ONCE(rcu_expedited, saved_exp);
		WRITE_ONCE(rcu_normal, saved_norm);
		atomic_set(&rcu_expedited_nesting, saved_nesting);
		WRITE_ONCE(rcu_scheduler_active, saved_sched);
		local_irq_restore(flags);
		if (is_exp != c.is_expedited || is_norm != c.is_normal)
			ktest_fail(t, __FILE__, __LINE__,
				   "expedited=%d normal=%d nesting=%d sched=%d: got %d/%d, want %d/%d",
				   c.expedited, c.normal, c.nesting, c.sched, is_exp, is_norm,
				   c.is_expedited, c.is_normal);
	}
}

KTEST(rcu_wait, cookie_completion_test)
{
	// Counter values around a cookie c: done at or after it and more than 10 below it.
	static const struct {
		long delta; // counter - cookie
		bool done;
	} cases[] = {
		{ 0, true }, { 4, true }, { 1000, true }, { -1, false }, { -4, false },
		{ -10, false }, { -11, true }, { -400, true },
	};
	const unsigned long cookies[] = { 8, (unsigned long)-4L, 0x4000 };

	for (unsigned long c : cookies)
		for (const auto &row : cases) {
			unsigned long counter = c + (unsigned long)row.delta;
			if (rcu_seq_done_exact(&counter, c) != row.done)
				ktest_fail(t, __FILE__, __LINE__, "cookie %#lx counter %#lx: want %d", c,
					   counter, row.done);
		}
	KTEST_EXPECT_TRUE(t, poll_state_synchronize_rcu(RCU_POLL_STATE_DONE));
	KTEST_EXPECT_EQ(t, get_completed_synchronize_rcu(), RCU_POLL_STATE_DONE);
	struct rcu_gp_oldstate done;
	get_completed_synchronize_rcu_full(&done);
	KTEST_EXPECT_TRUE(t, poll_state_synchronize_rcu_full(&done));

	// A cookie 11 ahead of the counter reads as wrapped past long ago.
	unsigned long cur = READ_ONCE(rcu_state.gp_seq_polled);
	KTEST_EXPECT_TRUE(t, poll_state_synchronize_rcu(cur - 11));
}

KTEST(rcu_wait, cookies_complete_after_one_normal_or_expedited_grace_period)
{
	struct {
		const char *name;
		void (*wait)(void);
		bool drop_boot_request;
	} waits[] = {
		{ "expedited", synchronize_rcu_expedited, false },
		{ "normal", synchronize_rcu, true },
	};

	for (const auto &w : waits) {
		if (w.drop_boot_request)
			rcu_unexpedite_gp();
		// Cookies taken while the polled counter stays idle: one grace period of either
		// kind, started after them, completes them.
		unsigned long c;
		struct rcu_gp_oldstate full;
		for (;;) {
			c = get_state_synchronize_rcu();
			get_state_synchronize_rcu_full(&full);
			if (READ_ONCE(rcu_state.gp_seq_polled) == c - (1UL << RCU_SEQ_CTR_SHIFT) &&
			    !rcu_seq_state(READ_ONCE(rcu_state.gp_seq)) &&
			    !rcu_seq_state(READ_ONCE(rcu_state.expedited_sequence)))
				break;
			schedule_timeout_uninterruptible(1);
		}
		bool early = poll_state_synchronize_rcu(c), early_full = poll_state_synchronize_rcu_full(&full);
		w.wait();
		if (early || early_full || !poll_state_synchronize_rcu(c) ||
		    !poll_state_synchronize_rcu_full(&full))
			ktest_fail(t, __FILE__, __LINE__, "%s: done before %d/%d, after %d/%d", w.name,
				   early, early_full, poll_state_synchronize_rcu(c),
				   poll_state_synchronize_rcu_full(&full));
		// A cookie that is done costs no wait.
		cond_synchronize_rcu(c);
		cond_synchronize_rcu_full(&full);
		if (w.drop_boot_request)
			rcu_expedite_gp();
	}

	// Polled starts bring the grace period about without a waiter.
	unsigned long s = start_poll_synchronize_rcu();
	wait_until([s] { return poll_state_synchronize_rcu(s); });
	struct rcu_gp_oldstate fs;
	start_poll_synchronize_rcu_expedited_full(&fs);
	wait_until([&fs] { return poll_state_synchronize_rcu_full(&fs); });
	// After the conditional expedited wait a full cookie is done. (A normal cookie taken
	// while a polled period was running needs the period after it, which the one expedited
	// grace period need not end: it is not checked here.)
	struct rcu_gp_oldstate fe;
	start_poll_synchronize_rcu_expedited_full(&fe);
	cond_synchronize_rcu_expedited_full(&fe);
	KTEST_EXPECT_TRUE(t, poll_state_synchronize_rcu_full(&fe));
}

namespace {

// A wait-list fixture: its own state, its clean-up work held until the test lets it go.
struct rcu_state sr_fx;
DECLARE_COMPLETION(sr_fx_gate);

void sr_fx_cleanup_work(struct work_struct *work)
{
	wait_for_completion(&sr_fx_gate);
	rcu_sr_normal_gp_cleanup_work(work);
}

constexpr int SR_FX_WAITERS = SR_MAX_USERS_WAKE_FROM_GP + 1;
struct rcu_synchronize sr_fx_rs[SR_FX_WAITERS];

void sync_waiter_enter(waiter_thread *) { synchronize_rcu(); }

} // namespace

KTEST(rcu_wait, wait_list_wakes_five_from_the_grace_period_and_the_rest_from_clean_up)
{
	memset(&sr_fx, 0, sizeof(sr_fx));
	INIT_WORK(&sr_fx.srs_cleanup_work, sr_fx_cleanup_work);
	reinit_completion(&sr_fx_gate);
	for (auto &rs : sr_fx_rs) {
		init_completion(&rs.completion);
		llist_add(reinterpret_cast<llist_node *>(&rs.head), &sr_fx.srs_next);
	}

	// Grace-period start puts a separator in front of the six; its end hands them over.
	KTEST_ASSERT_TRUE(t, rcu_sr_normal_gp_init(&sr_fx));
	KTEST_EXPECT_TRUE(t, sr_fx.srs_wait_tail != nullptr);
	rcu_sr_normal_gp_cleanup(&sr_fx);
	int woken = 0;
	for (auto &rs : sr_fx_rs)
		woken += completion_done(&rs.completion);
	KTEST_EXPECT_EQ(t, woken, SR_MAX_USERS_WAKE_FROM_GP);
	// The first queued is the last one reached.
	KTEST_EXPECT_FALSE(t, completion_done(&sr_fx_rs[0].completion));
	KTEST_EXPECT_EQ(t, atomic_read(&sr_fx.srs_cleanups_pending), 1);

	complete(&sr_fx_gate);
	flush_work(&sr_fx.srs_cleanup_work);
	KTEST_EXPECT_TRUE(t, completion_done(&sr_fx_rs[0].completion));
	KTEST_EXPECT_EQ(t, atomic_read(&sr_fx.srs_cleanups_pending), 0);
	// The separator that marks the end of the handed-over part stays in use.
	int inuse = 0;
	for (auto &n : sr_fx.srs_wait_nodes)
		inuse += atomic_read(&n.inuse);
	KTEST_EXPECT_EQ(t, inuse, 1);

	// Live: six concurrent waiters all return.
	int saved = READ_ONCE(rcu_normal_wake_from_gp);
	WRITE_ONCE(rcu_normal_wake_from_gp, 1);
	boot_expedite_dropped normal;
	static waiter_thread w[SR_FX_WAITERS];
	int started = 0;
	for (auto &x : w)
		started += waiter_start(&x, sync_waiter_enter, nullptr, nullptr);
	KTEST_EXPECT_EQ(t, started, SR_FX_WAITERS);
	for (int i = 0; i < started; i++) {
		wait_until([&] { return waiter_entered(&w[i]); });
		waiter_finish(&w[i]);
	}
	WRITE_ONCE(rcu_normal_wake_from_gp, saved);
}

namespace {

int counted_calls;

void counted_call_rcu(struct rcu_head *head, rcu_callback_t func)
{
	counted_calls++;
	call_rcu(head, func);
}

} // namespace

KTEST(rcu_wait, wait_rcu_gp_waits_once_for_a_flavour_listed_twice)
{
	call_rcu_func_t flavours[] = { counted_call_rcu, counted_call_rcu, call_rcu };
	struct rcu_synchronize rs[ARRAY_SIZE(flavours)];

	counted_calls = 0;
	__wait_rcu_gp(false, TASK_UNINTERRUPTIBLE, 2, flavours, rs);
	KTEST_EXPECT_EQ(t, counted_calls, 1);
	// Under checktiny plain call_rcu is left out.
	__wait_rcu_gp(true, TASK_UNINTERRUPTIBLE, 3, flavours, rs);
	KTEST_EXPECT_EQ(t, counted_calls, 2);
}

KTEST(rcu_wait, end_of_boot_drops_the_request)
{
	static const struct {
		int normal_after_boot;
		bool is_expedited, is_normal;
	} cases[] = {
		{ 0, false, false },
		{ 1, false, true },
	};
	int saved_after = rcu_normal_after_boot, saved_normal = rcu_normal;

	for (const auto &c : cases) {
		WRITE_ONCE(rcu_normal_after_boot, c.normal_after_boot);
		rcu_end_inkernel_boot();
		bool ended = rcu_inkernel_boot_has_ended();
		bool is_exp = rcu_gp_is_expedited(), is_norm = rcu_gp_is_normal();
		// Back to booting, the request held again.
		rcu_expedite_gp();
		WRITE_ONCE(rcu_boot_ended, false);
		WRITE_ONCE(rcu_normal, saved_normal);
		WRITE_ONCE(rcu_normal_after_boot, saved_after);
		if (!ended || is_exp != c.is_expedited || is_norm != c.is_normal)
			ktest_fail(t, __FILE__, __LINE__, "normal_after_boot=%d: ended %d, got %d/%d",
				   c.normal_after_boot, ended, is_exp, is_norm);
	}
	KTEST_EXPECT_TRUE(t, rcu_gp_is_expedited());
}

namespace {

void expedited_enter(waiter_thread *) { synchronize_rcu_expedited(); }

} // namespace

KTEST(rcu_wait, concurrent_expedited_waits_all_return_after_one_began)
{
	static waiter_thread w[4];
	unsigned long s = rcu_seq_snap(&rcu_state.expedited_sequence);
	int started = 0;

	for (auto &x : w)
		started += waiter_start(&x, expedited_enter, nullptr, nullptr);
	KTEST_EXPECT_EQ(t, started, (int)ARRAY_SIZE(w));
	for (int i = 0; i < started; i++) {
		wait_until([&] { return waiter_entered(&w[i]); });
		waiter_finish(&w[i]);
	}
	KTEST_EXPECT_TRUE(t, rcu_seq_done(&rcu_state.expedited_sequence, s));
}
