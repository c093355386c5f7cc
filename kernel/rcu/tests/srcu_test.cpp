// Sleepable RCU: a reader sleeping in its section holds up its own domain's grace periods
// only; callbacks run in order, after srcu_barrier at the latest, and a NULL one is skipped;
// polled cookies across the wrap of the sequence from its start; a static domain set up on
// first use; a domain that stays small when conversion is off; allocation failures and
// clean-up misuse.
#include "kernel/rcu/rcu.h"
#include "kernel/rcu/tests/waiters_fixture.h"
#include "testing/ktest/ktest.h"
#include <orvex/errno.h>
#include <orvex/panic.h>
#include <orvex/srcu.h>

KTEST_SUITE(srcu, KTEST_LATE);

extern "C" int convert_to_big;

namespace {

struct srcu_struct dom_a, dom_b;

void srcu_reader_enter(waiter_thread *w)
{
	auto *ssp = static_cast<struct srcu_struct *>(w->arg);
	w->value = srcu_read_lock(ssp);
}

void srcu_reader_leave(waiter_thread *w)
{
	srcu_read_unlock(static_cast<struct srcu_struct *>(w->arg), (int)w->value);
}

} // namespace

KTEST(srcu, sleeping_reader_holds_up_its_own_domain_only)
{
	static waiter_thread reader;

	KTEST_ASSERT_EQ(t, init_srcu_struct(&dom_a), 0);
	KTEST_ASSERT_EQ(t, init_srcu_struct(&dom_b), 0);
	KTEST_ASSERT_TRUE(t, waiter_start(&reader, srcu_reader_enter, srcu_reader_leave, &dom_a));
	wait_until([] { return waiter_entered(&reader); });

	unsigned long a = start_poll_synchronize_srcu(&dom_a);
	synchronize_srcu(&dom_b);
	synchronize_srcu_expedited(&dom_b);
	// Both of b's grace periods ended while a's reader slept: a's cannot have.
	KTEST_EXPECT_FALSE(t, poll_state_synchronize_srcu(&dom_a, a));
	complete(&reader.release);
	wait_for_completion(&reader.exited);
	synchronize_srcu(&dom_a);
	KTEST_EXPECT_TRUE(t, poll_state_synchronize_srcu(&dom_a, a));
	cleanup_srcu_struct(&dom_a);
	cleanup_srcu_struct(&dom_b);
	KTEST_EXPECT_TRUE(t, dom_a.srcu_sup == nullptr && dom_b.srcu_sup == nullptr);
}

namespace {

struct srcu_cb {
	struct rcu_head rh;
	int order;
};
srcu_cb cbs[5];
int cb_next;

void srcu_cb_func(struct rcu_head *rhp) { container_of(rhp, srcu_cb, rh)->order = ++cb_next; }

} // namespace

KTEST(srcu, callbacks_run_in_order_by_the_barrier_and_a_null_one_is_skipped)
{
	struct rcu_head null_cb;

	KTEST_ASSERT_EQ(t, init_srcu_struct(&dom_a), 0);
	cb_next = 0;
	for (auto &c : cbs) {
		c.order = 0;
		call_srcu(&dom_a, &c.rh, srcu_cb_func);
		if (&c == &cbs[1])
			call_srcu(&dom_a, &null_cb, nullptr);
	}
	srcu_barrier(&dom_a);
	for (int i = 0; i < (int)ARRAY_SIZE(cbs); i++)
		KTEST_EXPECT_EQ(t, cbs[i].order, i + 1);
	srcu_barrier(&dom_a); // nothing queued: returns
	cleanup_srcu_struct(&dom_a);
}

KTEST(srcu, polled_cookies_across_the_wrap)
{
	KTEST_ASSERT_EQ(t, init_srcu_struct(&dom_a), 0);
	struct srcu_usage *sup = dom_a.srcu_sup;
	KTEST_EXPECT_EQ(t, sup->srcu_gp_seq, SRCU_GP_SEQ_INITIAL_VAL);
	KTEST_EXPECT_TRUE(t, poll_state_synchronize_srcu(&dom_a, RCU_POLL_STATE_DONE));

	// 100 grace periods take the sequence from -400 through zero.
	bool crossed = false;
	for (int i = 0; i < 104; i++) {
		unsigned long before = sup->srcu_gp_seq;
		unsigned long c = get_state_synchronize_srcu(&dom_a);
		if (poll_state_synchronize_srcu(&dom_a, c))
			ktest_fail(t, __FILE__, __LINE__, "cookie %#lx done at once", c);
		synchronize_srcu_expedited(&dom_a);
		if (!poll_state_synchronize_srcu(&dom_a, c))
			ktest_fail(t, __FILE__, __LINE__, "cookie %#lx not done", c);
		crossed |= sup->srcu_gp_seq < before;
		if (t->failed)
			break;
	}
	KTEST_EXPECT_TRUE(t, crossed);
	KTEST_EXPECT_EQ(t, srcu_batches_completed(&dom_a) & 1, 0UL);
	cleanup_srcu_struct(&dom_a);
}

DEFINE_STATIC_SRCU(static_dom);

KTEST(srcu, static_domain_initialises_on_first_use)
{
	struct srcu_usage *sup = static_dom.srcu_sup;

	KTEST_EXPECT_NE(t, rcu_seq_state(sup->srcu_gp_seq_needed), 0);
	int idx = srcu_read_lock(&static_dom); // readers need no set-up
	srcu_read_unlock(&static_dom, idx);
	synchronize_srcu(&static_dom);
	KTEST_EXPECT_EQ(t, rcu_seq_state(sup->srcu_gp_seq_needed), 0);
	KTEST_EXPECT_TRUE(t, rcu_seq_ge(sup->srcu_gp_seq, SRCU_GP_SEQ_INITIAL_VAL + 4));
}

KTEST(srcu, domain_stays_small_when_conversion_is_off)
{
	int saved = convert_to_big;

	WRITE_ONCE(convert_to_big, 0);
	KTEST_ASSERT_EQ(t, init_srcu_struct(&dom_a), 0);
	for (int i = 0; i < 10; i++) {
		cb_next = 0;
		call_srcu(&dom_a, &cbs[0].rh, srcu_cb_func);
		synchronize_srcu(&dom_a);
		srcu_barrier(&dom_a);
	}
	KTEST_EXPECT_EQ(t, dom_a.srcu_sup->srcu_size_state, SRCU_SIZE_SMALL);
	KTEST_EXPECT_TRUE(t, dom_a.srcu_sup->node == nullptr);
	cleanup_srcu_struct(&dom_a);
	WRITE_ONCE(convert_to_big, saved);
}

namespace {

int fail_step = -1;

} // namespace

bool srcu_alloc_fail_injected(int step)
{
	if (step != fail_step)
		return false;
	fail_step = -1;
	return true;
}

KTEST(srcu, init_failure_leaves_nothing_allocated)
{
	for (int step = 0; step < 2; step++) {
		struct srcu_struct ssp;
		fail_step = step;
		if (init_srcu_struct(&ssp) != -ENOMEM || ssp.srcu_sup || ssp.sda)
			ktest_fail(t, __FILE__, __LINE__, "step %d: not a clean -ENOMEM", step);
	}
}

KTEST(srcu, cleanup_with_a_reader_or_a_callback_keeps_the_domain)
{
	KTEST_ASSERT_EQ(t, init_srcu_struct(&dom_a), 0);
	int idx = srcu_read_lock(&dom_a);
	int before = warn_count;
	cleanup_srcu_struct(&dom_a);
	KTEST_EXPECT_GT(t, warn_count, before);
	KTEST_EXPECT_TRUE(t, dom_a.srcu_sup != nullptr && dom_a.sda != nullptr);
	srcu_read_unlock(&dom_a, idx);

	// A callback on the list whose grace period nobody asked for yet.
	struct rcu_head rh;
	struct srcu_data *sdp = per_cpu_ptr(dom_a.sda, __boot_cpu_id);
	{
		spin_irqsave_guard guard(&sdp->lock);
		rh.func = srcu_cb_func;
		rcu_segcblist_enqueue(&sdp->srcu_cblist, &rh);
	}
	cleanup_srcu_struct(&dom_a);
	KTEST_EXPECT_TRUE(t, dom_a.srcu_sup != nullptr && dom_a.sda != nullptr);
	{
		spin_irqsave_guard guard(&sdp->lock);
		rcu_segcblist_init(&sdp->srcu_cblist);
	}
	cleanup_srcu_struct(&dom_a);
	KTEST_EXPECT_TRUE(t, dom_a.srcu_sup == nullptr && dom_a.sda == nullptr);
}
