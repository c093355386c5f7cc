// Event counters, signal files and timer files through the system-call table: the
// semaphore mode, the counter's limits and poll mask, the signal records and masks, the
// timer clocks and flags, periodic ticks on their grid and cancel-on-set.
#include "event_fixture.h"
#include <orvex/errno.h>
#include <orvex/eventfd.h>
#include <orvex/hrtimer.h>
#include <orvex/ktime.h>
#include <uapi/time_types.h>

KTEST_SUITE(event_files, KTEST_LATE);

using namespace event_fixture;

namespace {

constexpr unsigned int NR_signalfd = 282, NR_timerfd_create = 283, NR_eventfd = 284,
		       NR_timerfd_settime = 286, NR_timerfd_gettime = 287, NR_signalfd4 = 289,
		       NR_eventfd2 = 290;
constexpr int TFD_NONBLOCK = 0x800, TFD_TIMER_ABSTIME = 1, TFD_TIMER_CANCEL_ON_SET = 2;
constexpr unsigned long SIGINT_ = 2, SIGUSR1_ = 10, SIGUSR2_ = 12;

inline unsigned long bit(unsigned long sig) { return 1UL << (sig - 1); }

long write_u64(world &w, long fd, u64 v)
{
	*(u64 *)w.kbuf(2048) = v;
	return sys(NR_write, (unsigned long)fd, w.buf(2048), 8);
}

long read_u64(world &w, long fd, u64 *v, size_t len = 8)
{
	long r = sys(NR_read, (unsigned long)fd, w.buf(2048), len);
	*v = *(u64 *)w.kbuf(2048);
	return r;
}

struct itimer {
	s64 isec, insec, vsec, vnsec;
};
long settime(world &w, long fd, int flags, itimer v, unsigned long old = 0)
{
	*(itimer *)w.kbuf(3072) = v;
	return sys(NR_timerfd_settime, (unsigned long)fd, (unsigned long)flags, w.buf(3072), old);
}

} // namespace

// Semaphore mode takes one unit per read; normal mode the whole count.
KTEST(event_files, eventfd_semaphore_and_normal)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	long fd = sys(NR_eventfd2, 3, EFD_SEMAPHORE | EFD_NONBLOCK);
	KTEST_ASSERT_TRUE(t, fd >= 0);
	u64 v;
	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, read_u64(w, fd, &v), 8L);
		KTEST_EXPECT_EQ(t, v, 1ULL);
	}
	KTEST_EXPECT_EQ(t, read_u64(w, fd, &v), (long)-EAGAIN);
	long fd2 = sys(NR_eventfd, 3);
	KTEST_ASSERT_TRUE(t, fd2 >= 0);
	KTEST_EXPECT_EQ(t, read_u64(w, fd2, &v, 16), 8L);
	KTEST_EXPECT_EQ(t, v, 3ULL);
	KTEST_EXPECT_EQ(t, read_u64(w, fd2, &v, 4), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, sys(NR_eventfd2, 0, 0x2), (long)-EINVAL);
	sys(NR_close, (unsigned long)fd);
	sys(NR_close, (unsigned long)fd2);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// A write of 0 changes nothing and still wakes pollers; 2^64 - 2 fills a zero counter, a
// further 1 would block, and the counter reads as readable but not writable; the all-ones
// value and lengths other than 8 are refused; closing wakes with a hang-up.
KTEST(event_files, eventfd_limits_and_wakeups)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	long fd = sys(NR_eventfd2, 0, EFD_NONBLOCK);
	KTEST_ASSERT_TRUE(t, fd >= 0);
	struct file *f = w.file_of(fd);
	counting_poller cp;
	KTEST_EXPECT_EQ(t, cp.attach(f), EVT_OUT);
	KTEST_EXPECT_EQ(t, write_u64(w, fd, 0), 8L);
	KTEST_EXPECT_EQ(t, cp.wakeups, 1);
	KTEST_EXPECT_EQ(t, cp.last_key, (unsigned long)EVT_IN);
	KTEST_EXPECT_EQ(t, vfs_poll(f, nullptr), EVT_OUT);

	KTEST_EXPECT_EQ(t, write_u64(w, fd, ~0ULL), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, sys(NR_write, (unsigned long)fd, w.buf(2048), 4), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, write_u64(w, fd, ~0ULL - 1), 8L);
	KTEST_EXPECT_EQ(t, write_u64(w, fd, 1), (long)-EAGAIN);
	KTEST_EXPECT_EQ(t, vfs_poll(f, nullptr), EVT_IN);
	KTEST_EXPECT_TRUE(t, strstr(fdinfo_text(f).text, "eventfd-count: fffffffffffffffe\n") != nullptr);
	KTEST_EXPECT_TRUE(t, strstr(fdinfo_text(f).text, "eventfd-semaphore: 0\n") != nullptr);
	u64 v;
	KTEST_EXPECT_EQ(t, read_u64(w, fd, &v), 8L);
	KTEST_EXPECT_EQ(t, v, ~0ULL - 1);
	KTEST_EXPECT_TRUE(t, strstr(fdinfo_text(f).text, "eventfd-count:                0\n") != nullptr);

	int before = cp.wakeups;
	get_file(f);
	sys(NR_close, (unsigned long)fd);
	fput(f);
	settle();
	KTEST_EXPECT_EQ(t, cp.wakeups, before + 1);
	KTEST_EXPECT_EQ(t, cp.last_key, (unsigned long)EVT_HUP);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// The mask size must be 8; SIGKILL and SIGSTOP are dropped from the mask; the fdinfo shows
// what the file takes; a new mask on the same descriptor returns it.
KTEST(event_files, signalfd_masks)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	auto *mask = (unsigned long *)w.kbuf(1024);
	*mask = bit(SIGINT_) | bit(SIGKILL) | bit(19);
	KTEST_EXPECT_EQ(t, sys(NR_signalfd, (unsigned long)-1, w.buf(1024), 16), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, sys(NR_signalfd4, (unsigned long)-1, w.buf(1024), 8, 0x1), (long)-EINVAL);
	long fd = sys(NR_signalfd, (unsigned long)-1, w.buf(1024), 8);
	KTEST_ASSERT_TRUE(t, fd >= 0);
	struct file *f = w.file_of(fd);
	fdinfo_text one(f);
	KTEST_EXPECT_STREQ(t, one.text, "sigmask:\t0000000000000002\n");
	*mask = bit(SIGUSR1_);
	KTEST_EXPECT_EQ(t, sys(NR_signalfd4, (unsigned long)fd, w.buf(1024), 8, 0), fd);
	fdinfo_text two(f);
	KTEST_EXPECT_STREQ(t, two.text, "sigmask:\t0000000000000200\n");
	// An event counter is not a signal file.
	long efd = sys(NR_eventfd, 0);
	KTEST_EXPECT_EQ(t, sys(NR_signalfd4, (unsigned long)efd, w.buf(1024), 8, 0), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, sys(NR_signalfd4, 60, w.buf(1024), 8, 0), (long)-EBADF);
	sys(NR_close, (unsigned long)efd);
	sys(NR_close, (unsigned long)fd);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// A read shorter than one record is refused; 300 bytes take at most two records without
// waiting for a third; SIGKILL asked for is never read; poll sees the reader's signals.
KTEST(event_files, signalfd_reads)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	struct task_struct *me = get_current();
	caught_signals cs(bit(SIGINT_) | bit(SIGUSR1_) | bit(SIGUSR2_));
	auto *mask = (unsigned long *)w.kbuf(1024);
	*mask = bit(SIGINT_) | bit(SIGUSR1_) | bit(SIGUSR2_) | bit(SIGKILL);
	long fd = sys(NR_signalfd4, (unsigned long)-1, w.buf(1024), 8, O_NONBLOCK);
	KTEST_ASSERT_TRUE(t, fd >= 0);
	struct file *f = w.file_of(fd);
	KTEST_EXPECT_EQ(t, sys(NR_read, (unsigned long)fd, w.buf(), 127), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, sys(NR_read, (unsigned long)fd, w.buf(), 128), (long)-EAGAIN);
	KTEST_EXPECT_EQ(t, vfs_poll(f, nullptr), 0U);

	KTEST_ASSERT_EQ(t, send_sig((int)SIGUSR2_, me, 1), 0);
	KTEST_ASSERT_EQ(t, send_sig((int)SIGINT_, me, 1), 0);
	KTEST_EXPECT_EQ(t, vfs_poll(f, nullptr), EVT_IN);
	KTEST_EXPECT_EQ(t, sys(NR_read, (unsigned long)fd, w.buf(), 300), 256L);
	KTEST_EXPECT_EQ(t, *(u32 *)w.kbuf(0), (u32)SIGINT_);
	KTEST_EXPECT_EQ(t, *(u32 *)w.kbuf(128), (u32)SIGUSR2_);
	KTEST_EXPECT_EQ(t, *(u32 *)w.kbuf(12), 0U); // sent by the kernel: no sender pid

	// Two pending, room for three: 256 bytes without blocking for the third.
	KTEST_ASSERT_EQ(t, send_sig((int)SIGUSR1_, me, 1), 0);
	KTEST_ASSERT_EQ(t, send_sig((int)SIGINT_, me, 1), 0);
	KTEST_EXPECT_EQ(t, sys(NR_read, (unsigned long)fd, w.buf(), 384), 256L);
	KTEST_EXPECT_EQ(t, sys(NR_read, (unsigned long)fd, w.buf(), 384), (long)-EAGAIN);
	sys(NR_close, (unsigned long)fd);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// The clocks and flags of timerfd_create, the alarm clocks' capability, a non-blocking read
// with nothing pending, and the settime argument checks.
KTEST(event_files, timerfd_arguments)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	static const struct {
		unsigned long clock, flags;
		long ret; // 1: a descriptor
	} rows[] = {
		{ 2, 0, -EINVAL },  { 1, 0x1, -EINVAL }, { 3, 0, -EINVAL },
		{ 0, 0, 1 },	    { 1, 0x80800, 1 },	 { 7, 0, 1 },
	};
	for (const auto &r : rows) {
		long fd = sys(NR_timerfd_create, r.clock, r.flags);
		if (r.ret == 1 ? fd < 0 : fd != r.ret)
			ktest_fail(t, __FILE__, __LINE__, "clock %lu flags %#lx: %ld", r.clock, r.flags, fd);
		if (fd >= 0)
			sys(NR_close, (unsigned long)fd);
	}
	{
		unprivileged_scope u;
		KTEST_EXPECT_EQ(t, sys(NR_timerfd_create, 8, 0), (long)-EPERM);
		KTEST_EXPECT_EQ(t, sys(NR_timerfd_create, 9, 0), (long)-EPERM);
	}
	long fd = sys(NR_timerfd_create, 1, TFD_NONBLOCK);
	KTEST_ASSERT_TRUE(t, fd >= 0);
	KTEST_EXPECT_EQ(t, sys(NR_read, (unsigned long)fd, w.buf(), 8), (long)-EAGAIN);
	KTEST_EXPECT_EQ(t, sys(NR_read, (unsigned long)fd, w.buf(), 4), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, settime(w, fd, 4, { 0, 0, 1, 0 }), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, settime(w, fd, 0, { 0, 1000000000, 1, 0 }), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, settime(w, fd, 0, { 0, 0, -1, 0 }), (long)-EINVAL);
	long efd = sys(NR_eventfd, 0);
	KTEST_EXPECT_EQ(t, settime(w, efd, 0, { 0, 0, 1, 0 }), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, sys(NR_timerfd_gettime, (unsigned long)efd, w.buf()), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, sys(NR_timerfd_gettime, 61, w.buf()), (long)-EBADF);
	// Armed for an hour, then disarmed: the old value comes back, nothing is pending.
	KTEST_EXPECT_EQ(t, settime(w, fd, 0, { 0, 0, 3600, 0 }), 0L);
	KTEST_EXPECT_EQ(t, settime(w, fd, 0, { 0, 0, 0, 0 }, w.buf(256)), 0L);
	auto *old = (itimer *)w.kbuf(256);
	KTEST_EXPECT_TRUE(t, old->vsec == 3599 || old->vsec == 3600);
	KTEST_EXPECT_EQ(t, sys(NR_timerfd_gettime, (unsigned long)fd, w.buf(256)), 0L);
	KTEST_EXPECT_TRUE(t, old->vsec == 0 && old->vnsec == 0 && old->isec == 0 && old->insec == 0);
	sys(NR_close, (unsigned long)efd);
	sys(NR_close, (unsigned long)fd);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// A 1 ms periodic timer reads as many ticks as whole periods passed between the two clock
// reads around the read, and the next expiry stays on the programmed grid.
KTEST(event_files, timerfd_periodic_grid)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	long fd = sys(NR_timerfd_create, 1, 0);
	KTEST_ASSERT_TRUE(t, fd >= 0);
	// A processor without high-resolution timers serves no period finer than its tick.
	const s64 P = max((s64)NSEC_PER_MSEC, (s64)hrtimer_resolution);
	s64 t0 = ktime_get() + 2 * P;
	KTEST_ASSERT_EQ(t, settime(w, fd, TFD_TIMER_ABSTIME, { 0, NSEC_PER_MSEC, t0 / NSEC_PER_SEC, t0 % NSEC_PER_SEC }), 0L);
	schedule_timeout_uninterruptible(3);
	u64 ticks;
	s64 before = ktime_get();
	KTEST_ASSERT_EQ(t, read_u64(w, fd, &ticks), 8L);
	s64 after = ktime_get();
	// Expiries at t0, t0 + P, ...: those at or before the read.
	u64 lo = before >= t0 ? (u64)((before - t0) / P + 1) : 0;
	u64 hi = (u64)((after - t0) / P + 1);
	if (ticks < lo || ticks > hi)
		ktest_fail(t, __FILE__, __LINE__, "ticks %llu outside %llu..%llu", (unsigned long long)ticks,
			   (unsigned long long)lo, (unsigned long long)hi);

	before = ktime_get();
	KTEST_ASSERT_EQ(t, sys(NR_timerfd_gettime, (unsigned long)fd, w.buf(256)), 0L);
	after = ktime_get();
	auto *cur = (itimer *)w.kbuf(256);
	KTEST_EXPECT_TRUE(t, cur->isec == 0 && cur->insec == NSEC_PER_MSEC);
	s64 rem = cur->vsec * NSEC_PER_SEC + cur->vnsec;
	// The next expiry, read as now + rem somewhere between the two clock reads, sits on
	// the grid t0 + k * P: off it by no more than the read's own spread and a little for
	// the clock the timer base reads.
	s64 off = (before + rem - t0) % P;
	s64 dist = min(off, P - off);
	KTEST_EXPECT_LE(t, dist, (after - before) + 250 * NSEC_PER_USEC);
	sys(NR_close, (unsigned long)fd);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// An absolute real-time timer with cancel-on-set gets -ECANCELED once after the clock is
// set, then behaves normally; without the absolute flag it never cancels.
KTEST(event_files, timerfd_cancel_on_set)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	long fd = sys(NR_timerfd_create, 0, TFD_NONBLOCK);
	long rel = sys(NR_timerfd_create, 0, TFD_NONBLOCK);
	KTEST_ASSERT_TRUE(t, fd >= 0 && rel >= 0);
	struct timespec64 now;
	ktime_get_real_ts64(&now);
	KTEST_ASSERT_EQ(t, settime(w, fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, { 0, 0, now.tv_sec + 3600, 0 }), 0L);
	KTEST_ASSERT_EQ(t, settime(w, rel, TFD_TIMER_CANCEL_ON_SET, { 0, 0, 3600, 0 }), 0L);
	counting_poller cp;
	KTEST_EXPECT_EQ(t, cp.attach(w.file_of(fd)), 0U);

	ktime_get_real_ts64(&now);
	struct timespec64 later = { now.tv_sec + 1, now.tv_nsec };
	KTEST_ASSERT_EQ(t, do_settimeofday64(&later), 0);
	KTEST_EXPECT_EQ(t, cp.wakeups, 1);
	u64 v;
	KTEST_EXPECT_EQ(t, read_u64(w, fd, &v), (long)-ECANCELED);
	KTEST_EXPECT_EQ(t, read_u64(w, fd, &v), (long)-EAGAIN);
	KTEST_EXPECT_EQ(t, read_u64(w, rel, &v), (long)-EAGAIN);
	cp.detach();
	sys(NR_close, (unsigned long)fd);
	sys(NR_close, (unsigned long)rel);
	ktime_get_real_ts64(&now);
	struct timespec64 back = { now.tv_sec - 1, now.tv_nsec };
	do_settimeofday64(&back);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}
