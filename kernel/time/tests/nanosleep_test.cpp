// nanosleep: the request checks, a sleep that runs its course, one interrupted with the
// remainder written and the restart record set, and the restart itself, which ends at the
// stored hard expiry without new slack.
#include "testing/ktest/ktest.h"
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/hrtimer.h>
#include <orvex/kthread.h>
#include <orvex/ktime.h>
#include <orvex/restart_block.h>
#include <orvex/sched.h>
#include <orvex/time_user.h>
#include "arch/x86/mm/tests/user_pages.h"

extern "C" long __do_sys_nanosleep(struct __kernel_timespec *rqtp, struct __kernel_timespec *rmtp);

KTEST_SUITE(nanosleep, KTEST_LATE);

namespace {

constexpr unsigned long UADDR = user_pages::SLOT_BASE + 0x3000;

struct upage {
	user_pages up;
	char *k = nullptr;
	bool ok = false;
	upage()
	{
		if (up.create(UADDR) && (k = (char *)up.map(UADDR)))
			ok = true;
	}
	~upage() { up.destroy(); }
	struct __kernel_timespec *kts(unsigned long off) { return (struct __kernel_timespec *)(k + off); }
	struct __kernel_timespec *uts(unsigned long off) { return (struct __kernel_timespec *)(UADDR + off); }
};

struct sleeper {
	struct __kernel_timespec *rqtp, *rmtp;
	long ret;
	struct restart_block restart;
	volatile int done;
};

int sleeper_fn(void *arg)
{
	auto *s = (struct sleeper *)arg;

	s->ret = __do_sys_nanosleep(s->rqtp, s->rmtp);
	s->restart = get_current()->restart_block;
	clear_tsk_thread_flag(get_current(), TIF_NOTIFY_SIGNAL);
	s->done = 1;
	return 0;
}

} // namespace

KTEST(nanosleep, request_rows)
{
	upage u;
	KTEST_ASSERT_TRUE(t, u.ok);
	static const struct {
		s64 sec;
		long long nsec;
		long ret;
	} rows[] = {
		{ 0, 1000000000, -EINVAL },
		{ -1, 0, -EINVAL },
		{ 0, -1, -EINVAL },
		{ 0, 0, 0 },
		{ 0, 999999, 0 },
	};
	for (const auto &r : rows) {
		*u.kts(0) = { r.sec, r.nsec };
		ktime_t start = ktime_get();
		long ret = __do_sys_nanosleep(u.uts(0), nullptr);
		if (ret != r.ret)
			ktest_fail(t, __FILE__, __LINE__, "nanosleep(%lld, %lld): %ld, expected %ld",
				   (long long)r.sec, r.nsec, ret, r.ret);
		if (!ret)
			KTEST_EXPECT_GE(t, ktime_get() - start, (ktime_t)r.nsec);
	}
	KTEST_EXPECT_EQ(t, __do_sys_nanosleep((struct __kernel_timespec *)(TASK_SIZE_MAX + 16), nullptr),
			(long)-EFAULT);
}

KTEST(nanosleep, interrupted_sleep_writes_remainder_and_restarts)
{
	static const struct {
		bool rmtp;
		bool writable;
		long ret;
	} rows[] = {
		{ true, true, -ERESTART_RESTARTBLOCK },
		{ false, true, -ERESTART_RESTARTBLOCK },
		{ true, false, -EFAULT },
	};
	for (const auto &r : rows) {
		upage u;
		KTEST_ASSERT_TRUE(t, u.ok);
		static struct sleeper s;
		*u.kts(0) = { 10, 0 };
		*u.kts(16) = { -7, -7 };
		s = {};
		s.rqtp = u.uts(0);
		s.rmtp = !r.rmtp ? nullptr : r.writable ? u.uts(16)
							: (struct __kernel_timespec *)(TASK_SIZE_MAX + 16);
		struct task_struct *p = user_pages_kthread(sleeper_fn, &s, "nanosleeper");
		KTEST_ASSERT_TRUE(t, p && !IS_ERR(p));
		msleep(20);
		// A pending signal ends the sleep early.
		set_tsk_thread_flag(p, TIF_NOTIFY_SIGNAL);
		wake_up_process(p);
		for (int i = 0; i < 3000 && !s.done; i++)
			msleep(1);
		KTEST_ASSERT_TRUE(t, s.done);
		KTEST_EXPECT_EQ(t, s.ret, r.ret);
		if (r.rmtp && r.writable) {
			KTEST_EXPECT_EQ(t, u.kts(16)->tv_sec, 9);
			KTEST_EXPECT_GE(t, u.kts(16)->tv_nsec, 0LL);
		} else {
			// Nothing written where no record was asked for.
			KTEST_EXPECT_EQ(t, u.kts(16)->tv_sec, -7);
		}
		if (r.ret == -ERESTART_RESTARTBLOCK) {
			KTEST_EXPECT_TRUE(t, s.restart.fn == hrtimer_nanosleep_restart);
			KTEST_EXPECT_EQ(t, s.restart.nanosleep.clockid, (int)CLOCK_MONOTONIC);
			KTEST_EXPECT_GT(t, (ktime_t)s.restart.nanosleep.expires,
					ktime_get() + 9 * NSEC_PER_SEC);
		}
	}
}

KTEST(nanosleep, restart_ends_at_the_stored_expiry)
{
	struct restart_block *restart = &get_current()->restart_block;
	u64 saved_slack = get_current()->timer_slack_ns;

	// A large slack would let the sleep run long if the restart added it again.
	get_current()->timer_slack_ns = 500 * NSEC_PER_MSEC;
	ktime_t expires = ktime_get() + 5 * NSEC_PER_MSEC;
	restart->nanosleep.clockid = CLOCK_MONOTONIC;
	restart->nanosleep.type = TT_NONE;
	restart->nanosleep.expires = (u64)expires;
	long ret = hrtimer_nanosleep_restart(restart);
	ktime_t end = ktime_get();
	get_current()->timer_slack_ns = saved_slack;
	KTEST_EXPECT_EQ(t, ret, 0L);
	KTEST_EXPECT_GE(t, end, expires);
	KTEST_EXPECT_LT(t, end - expires, 400 * NSEC_PER_MSEC);
}
