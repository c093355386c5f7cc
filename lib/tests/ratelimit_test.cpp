// Rate limiting against a clock the test sets: the burst passes, the rest is counted and
// reported when the next interval starts; the flag, a zero burst, a zero interval and a
// busy state.
#include <orvex/jiffies.h>
#include <orvex/ratelimit.h>
#include <orvex/spinlock.h>
#include <testing/ktest/ktest.h>
#include "lib/tests/log_watch.h"
#include "kernel/time/tests/hw_clocks_aside.h"

KTEST_SUITE(ratelimit, KTEST_BOOT);

namespace
{

// Sets the tick counter for the scope and puts it back afterwards.
class test_clock
{
      public:
	explicit test_clock(u64 now) : held_(), saved_(jiffies_64)
	{
		jiffies_64 = now;
	}
	~test_clock()
	{
		jiffies_64 = saved_;
	}
	void advance(u64 ticks)
	{
		jiffies_64 += ticks;
	}
	test_clock(const test_clock &) = delete;
	test_clock &operator=(const test_clock &) = delete;

      private:
	tick_held held_; // the tick counter moves only when the case says so
	u64 saved_;
};

} // namespace

KTEST(ratelimit, burst_then_report)
{
	test_clock clock(100000);
	log_watch log;
	DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);

	for (int i = 0; i < 10; i++)
		KTEST_EXPECT_EQ(t, ___ratelimit(&rs, "rl_test_fn"), 1);
	KTEST_EXPECT_EQ(t, rs.begin, 100000UL); // the interval starts at the first event
	// The 11th event in the interval is refused.
	KTEST_EXPECT_EQ(t, ___ratelimit(&rs, "rl_test_fn"), 0);
	clock.advance(5 * HZ); // the last tick of the interval still belongs to it
	KTEST_EXPECT_EQ(t, ___ratelimit(&rs, "rl_test_fn"), 0);
	KTEST_EXPECT_EQ(t, rs.missed, 2);
	KTEST_EXPECT_EQ(t, log.count("callbacks suppressed"), 0);

	// The first event after the interval passes, after the report of the refused ones.
	clock.advance(1);
	KTEST_EXPECT_EQ(t, ___ratelimit(&rs, "rl_test_fn"), 1);
	KTEST_EXPECT_EQ(t, log.count("rl_test_fn: 2 callbacks suppressed"), 1);
	KTEST_EXPECT_EQ(t, rs.missed, 0);
	KTEST_EXPECT_EQ(t, rs.printed, 1);
	KTEST_EXPECT_EQ(t, rs.begin, 100000UL + 5 * HZ + 1);

	// A new interval without refusals reports nothing.
	clock.advance(5 * HZ + 1);
	KTEST_EXPECT_EQ(t, ___ratelimit(&rs, "rl_test_fn"), 1);
	KTEST_EXPECT_EQ(t, log.count("callbacks suppressed"), 1);
}

KTEST(ratelimit, report_left_to_owner)
{
	test_clock clock(5000);
	log_watch log;
	struct ratelimit_state rs;
	ratelimit_state_init(&rs, 10, 1);
	ratelimit_set_flags(&rs, RATELIMIT_MSG_ON_RELEASE);

	KTEST_EXPECT_EQ(t, ___ratelimit(&rs, "rl_owner"), 1);
	KTEST_EXPECT_EQ(t, ___ratelimit(&rs, "rl_owner"), 0);
	clock.advance(11);
	KTEST_EXPECT_EQ(t, ___ratelimit(&rs, "rl_owner"), 1);
	KTEST_EXPECT_EQ(t, ___ratelimit(&rs, "rl_owner"), 0);
	KTEST_EXPECT_EQ(t, rs.missed, 2); // keeps growing
	KTEST_EXPECT_EQ(t, log.count("rl_owner"), 0);
}

KTEST(ratelimit, zero_burst_and_interval)
{
	test_clock clock(777);
	struct ratelimit_state rs;

	ratelimit_state_init(&rs, 10, 0);
	for (int i = 0; i < 5; i++)
		KTEST_EXPECT_EQ(t, ___ratelimit(&rs, "rl_zero"), 0);
	KTEST_EXPECT_EQ(t, rs.missed, 5);

	// Interval 0 always allows and never touches the lock (held here).
	ratelimit_state_init(&rs, 0, 0);
	raw_spin_lock(&rs.lock);
	for (int i = 0; i < 5; i++)
		KTEST_EXPECT_EQ(t, ___ratelimit(&rs, "rl_zero"), 1);
	raw_spin_unlock(&rs.lock);
	KTEST_EXPECT_EQ(t, rs.missed, 0);
	KTEST_EXPECT_EQ(t, rs.printed, 0);
}

KTEST(ratelimit, busy_state_refuses)
{
	test_clock clock(999);
	struct ratelimit_state rs;
	ratelimit_default_init(&rs);
	KTEST_EXPECT_EQ(t, rs.interval, DEFAULT_RATELIMIT_INTERVAL);
	KTEST_EXPECT_EQ(t, rs.burst, DEFAULT_RATELIMIT_BURST);

	raw_spin_lock(&rs.lock);
	KTEST_EXPECT_EQ(t, ___ratelimit(&rs, "rl_busy"), 0);
	raw_spin_unlock(&rs.lock);
	KTEST_EXPECT_EQ(t, rs.missed, 0);
	KTEST_EXPECT_EQ(t, rs.printed, 0);
	KTEST_EXPECT_EQ(t, rs.begin, 0UL);
	KTEST_EXPECT_EQ(t, __ratelimit(&rs), 1);
	KTEST_EXPECT_EQ(t, rs.printed, 1);
}
