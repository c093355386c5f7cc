// Process clocks and timers, the interval timers and alarm(), through the system-call table
// from small processes of their own (kernel/time/tests/timer_proc.h): clock ids and their
// errors, timer ids per process, the signal of each notification kind, the remaining time
// of a due timer, disarming, real-time timers across a clock change, overrun counting, and
// nothing left in the timer cache afterwards.
#include "testing/ktest/ktest.h"
#include "kernel/time/tests/timer_proc.h"
#include "lib/tests/log_watch.h"
#include "mm/slab.h"
#include <asm/irqflags.h>
#include <orvex/errno.h>
#include <orvex/hrtimer.h>
#include <orvex/ktime.h>
#include <orvex/mutex.h>
#include <orvex/posix_timers.h>
#include <orvex/rcupdate.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <uapi/posix_timers.h>

KTEST_SUITE(posix_timers, KTEST_LATE);

namespace {

enum : unsigned int {
	NR_getitimer = 36,
	NR_alarm = 37,
	NR_setitimer = 38,
	NR_timer_create = 222,
	NR_timer_settime = 223,
	NR_timer_gettime = 224,
	NR_timer_getoverrun = 225,
	NR_timer_delete = 226,
	NR_clock_settime = 227,
	NR_clock_gettime = 228,
	NR_clock_getres = 229,
	NR_clock_nanosleep = 230,
};

// Offsets in the user page.
constexpr unsigned long TS = 0x0;	  // a __kernel_timespec
constexpr unsigned long ID = 0x40;	  // a timer id
constexpr unsigned long EV = 0x80;	  // a sigevent
constexpr unsigned long IT = 0x100;	  // a __kernel_itimerspec (new)
constexpr unsigned long OLD = 0x140;	  // a __kernel_itimerspec (old)
constexpr unsigned long ITV = 0x200;	  // a __kernel_old_itimerval (new)
constexpr unsigned long OITV = 0x240;	  // a __kernel_old_itimerval (old)
constexpr unsigned long BAD = 0x7ffffffff000UL + 0x100; // not user memory: beyond the limit

long create(timer_proc *p, int clock, const struct sigevent *ev)
{
	if (ev)
		*p->at<struct sigevent>(EV) = *ev;
	*p->at<int>(ID) = -1;
	long r = timer_proc::call(NR_timer_create, (unsigned long)clock, ev ? timer_proc::user(EV) : 0,
				  timer_proc::user(ID));
	return r ? r : *p->at<int>(ID);
}

long settime(timer_proc *p, int id, int flags, s64 vsec, s64 vnsec, s64 isec = 0, s64 insec = 0)
{
	auto *it = p->at<struct __kernel_itimerspec>(IT);
	*it = { { isec, insec }, { vsec, vnsec } };
	return timer_proc::call(NR_timer_settime, (unsigned long)id, (unsigned long)flags,
				timer_proc::user(IT), 0);
}

struct __kernel_itimerspec gettime(timer_proc *p, int id, long *ret)
{
	auto *it = p->at<struct __kernel_itimerspec>(OLD);
	memset(it, 0x5a, sizeof(*it));
	*ret = timer_proc::call(NR_timer_gettime, (unsigned long)id, timer_proc::user(OLD));
	return *it;
}

bool all_zero(const struct __kernel_itimerspec &s)
{
	return !s.it_interval.tv_sec && !s.it_interval.tv_nsec && !s.it_value.tv_sec &&
	       !s.it_value.tv_nsec;
}

struct kmem_cache *find_cache(const char *name)
{
	struct kmem_cache *s, *found = nullptr;
	mutex_lock(&slab_mutex);
	list_for_each_entry(s, &slab_caches, list)
		if (!strcmp(s->name, name))
			found = s;
	mutex_unlock(&slab_mutex);
	return found;
}

// Slabs holding timers once every free one has gone back.
long timer_slabs()
{
	rcu_barrier();
	struct kmem_cache *s = find_cache("posix_timers_cache");
	if (!s)
		return -1;
	kmem_cache_shrink(s);
	return atomic_long_read(&s->node[0]->nr_slabs);
}

// ---- Clock calls ----

struct clock_row {
	unsigned int nr;
	int clock;
	unsigned long ptr; // user offset, or BAD, or ~0 for NULL
	long want;
};

constexpr unsigned long NUL = ~0UL;

const clock_row clock_rows[] = {
	{ NR_clock_gettime, CLOCK_REALTIME, TS, 0 },
	{ NR_clock_gettime, CLOCK_MONOTONIC, TS, 0 },
	{ NR_clock_gettime, CLOCK_MONOTONIC_RAW, TS, 0 },
	{ NR_clock_gettime, CLOCK_REALTIME_COARSE, TS, 0 },
	{ NR_clock_gettime, CLOCK_MONOTONIC_COARSE, TS, 0 },
	{ NR_clock_gettime, CLOCK_BOOTTIME, TS, 0 },
	{ NR_clock_gettime, CLOCK_TAI, TS, 0 },
	{ NR_clock_gettime, 10, TS, -EINVAL },
	{ NR_clock_gettime, 12, TS, -EINVAL },
	{ NR_clock_gettime, 16, TS, -EINVAL },
	{ NR_clock_gettime, 0x7fffffff, TS, -EINVAL },
	// The CPU-time and alarm clocks are not there yet.
	{ NR_clock_gettime, CLOCK_PROCESS_CPUTIME_ID, TS, -EINVAL },
	{ NR_clock_gettime, CLOCK_REALTIME_ALARM, TS, -EINVAL },
	{ NR_clock_gettime, -6, TS, -EINVAL }, // a per-thread CPU clock id
	{ NR_clock_gettime, -5, TS, -EINVAL }, // a dynamic clock id
	{ NR_clock_gettime, CLOCK_MONOTONIC, BAD, -EFAULT },
	{ NR_clock_getres, CLOCK_MONOTONIC, NUL, 0 },
	{ NR_clock_getres, CLOCK_REALTIME_COARSE, NUL, 0 },
	{ NR_clock_getres, 10, NUL, -EINVAL },
	{ NR_clock_getres, CLOCK_MONOTONIC, BAD, -EFAULT },
	{ NR_clock_settime, CLOCK_MONOTONIC, TS, -EINVAL },
	{ NR_clock_settime, CLOCK_MONOTONIC_RAW, TS, -EINVAL },
	{ NR_clock_settime, 10, TS, -EINVAL },
	{ NR_clock_settime, CLOCK_REALTIME, BAD, -EFAULT },
};

void clock_body(timer_proc *p)
{
	struct ktest *t = p->t;
	for (const clock_row &r : clock_rows) {
		unsigned long ptr = r.ptr == NUL ? 0 : r.ptr == BAD ? BAD : timer_proc::user(r.ptr);
		long got = timer_proc::call(r.nr, (unsigned long)r.clock, ptr);
		if (got != r.want)
			ktest_fail(t, __FILE__, __LINE__, "call %u clock %d: %ld, want %ld", r.nr, r.clock,
				   got, r.want);
	}

	// The resolutions: high-resolution timers' for the counter-based ids, a tick for the
	// coarse ones.
	struct res_row {
		int clock;
		long nsec;
	} const res_rows[] = {
		{ CLOCK_REALTIME, (long)hrtimer_resolution }, { CLOCK_MONOTONIC, (long)hrtimer_resolution },
		{ CLOCK_MONOTONIC_RAW, (long)hrtimer_resolution }, { CLOCK_BOOTTIME, (long)hrtimer_resolution },
		{ CLOCK_TAI, (long)hrtimer_resolution }, { CLOCK_REALTIME_COARSE, 4000000 },
		{ CLOCK_MONOTONIC_COARSE, 4000000 },
	};
	for (const res_row &r : res_rows) {
		auto *ts = p->at<struct __kernel_timespec>(TS);
		*ts = { 77, 77 };
		long got = timer_proc::call(NR_clock_getres, (unsigned long)r.clock, timer_proc::user(TS));
		if (got || ts->tv_sec || ts->tv_nsec != r.nsec)
			ktest_fail(t, __FILE__, __LINE__, "getres %d: %ld {%lld, %lld}", r.clock, got,
				   (long long)ts->tv_sec, (long long)ts->tv_nsec);
	}
	KTEST_EXPECT_EQ(t, hrtimer_resolution, 1u);

	// Each clock reads what its kernel reader says, a little later.
	auto *ts = p->at<struct __kernel_timespec>(TS);
	ktime_t before = ktime_get();
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_clock_gettime, CLOCK_MONOTONIC, timer_proc::user(TS)), 0L);
	ktime_t read = ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
	KTEST_EXPECT_LE(t, before, read);
	KTEST_EXPECT_LE(t, read, ktime_get());
	KTEST_EXPECT_LT(t, ts->tv_nsec, (long long)NSEC_PER_SEC);

	// Sleeps: clocks without a sleep, bad requests.
	*ts = { 0, 1000 };
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_clock_nanosleep, CLOCK_MONOTONIC_RAW, 0, timer_proc::user(TS), 0),
			(long)-EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_clock_nanosleep, CLOCK_REALTIME_COARSE, 0, timer_proc::user(TS), 0),
			(long)-EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_clock_nanosleep, 10, 0, timer_proc::user(TS), 0), (long)-EINVAL);
	*ts = { 0, 1000000000 };
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_clock_nanosleep, CLOCK_MONOTONIC, 0, timer_proc::user(TS), 0),
			(long)-EINVAL);
	*ts = { -1, 0 };
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_clock_nanosleep, CLOCK_MONOTONIC, 0, timer_proc::user(TS), 0),
			(long)-EINVAL);
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_clock_nanosleep, CLOCK_MONOTONIC, 0, BAD, 0), (long)-EFAULT);
	// An absolute sleep to a time already past returns at once, and a short relative one
	// sleeps at least as long as asked.
	*ts = { 0, 1 };
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, timer_proc::user(TS), 0),
			0L);
	*ts = { 0, 2000000 };
	ktime_t start = ktime_get();
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_clock_nanosleep, CLOCK_BOOTTIME, 0, timer_proc::user(TS), 0), 0L);
	KTEST_EXPECT_GE(t, ktime_get() - start, (ktime_t)2000000);
}

} // namespace

KTEST(posix_timers, clock_ids_and_errors)
{
	run_in_timer_proc(t, clock_body);
}

namespace {

// ---- Timers: ids, kinds, signals ----

void other_process_body(timer_proc *p)
{
	struct ktest *t = p->t;
	long ret;
	// The first process's ids mean nothing here.
	for (int id = 0; id < 3; id++) {
		gettime(p, id, &ret);
		KTEST_EXPECT_EQ(t, ret, (long)-EINVAL);
		KTEST_EXPECT_EQ(t, timer_proc::call(NR_timer_delete, (unsigned long)id), (long)-EINVAL);
	}
	// Its own count starts at 0 as well.
	KTEST_EXPECT_EQ(t, create(p, CLOCK_MONOTONIC, nullptr), 0L);
	KTEST_EXPECT_EQ(t, settime(p, 0, 0, 100, 0), 0L);
}

void ids_body(timer_proc *p)
{
	struct ktest *t = p->t;
	long ret;

	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, create(p, CLOCK_MONOTONIC, nullptr), (long)i);
	// Disarmed: all zero.
	struct __kernel_itimerspec s = gettime(p, 1, &ret);
	KTEST_EXPECT_EQ(t, ret, 0L);
	KTEST_EXPECT_TRUE(t, all_zero(s));

	// Another process, with these alive, sees none of them.
	timer_proc other;
	KTEST_EXPECT_TRUE(t, other.run(t, p->tm, other_process_body));
	s = gettime(p, 0, &ret);
	KTEST_EXPECT_EQ(t, ret, 0L);
	KTEST_EXPECT_TRUE(t, all_zero(s));

	// The default signal: SIGALRM with the id as value, from a timer.
	KTEST_EXPECT_EQ(t, settime(p, 2, 0, 0, 1000000), 0L);
	KTEST_EXPECT_TRUE(t, wait_signal(SIGALRM));
	struct kernel_siginfo info;
	KTEST_EXPECT_EQ(t, take_signal(SIGALRM, &info), SIGALRM);
	KTEST_EXPECT_EQ(t, info.si_code, SI_TIMER);
	KTEST_EXPECT_EQ(t, info._sifields._timer._tid, 2);
	KTEST_EXPECT_EQ(t, info._sifields._timer._sigval, 2UL);
	KTEST_EXPECT_EQ(t, info._sifields._timer._overrun, 0);
	KTEST_EXPECT_EQ(t, info._sifields._timer._sys_private, 0);
	// Expired and taken: it reads as disarmed.
	s = gettime(p, 2, &ret);
	KTEST_EXPECT_TRUE(t, all_zero(s));

	// A deleted id is gone for every call.
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_timer_delete, 1), 0L);
	gettime(p, 1, &ret);
	KTEST_EXPECT_EQ(t, ret, (long)-EINVAL);
	KTEST_EXPECT_EQ(t, settime(p, 1, 0, 1, 0), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_timer_getoverrun, 1), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_timer_delete, 1), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_timer_delete, (unsigned long)-1), (long)-EINVAL);
	// The next id goes on from the count, not into the hole.
	KTEST_EXPECT_EQ(t, create(p, CLOCK_MONOTONIC, nullptr), 3L);

	// Bad records.
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_timer_create, CLOCK_MONOTONIC, BAD, timer_proc::user(ID)),
			(long)-EFAULT);
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_timer_create, CLOCK_MONOTONIC, 0, BAD), (long)-EFAULT);
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_timer_settime, 0, 0, 0, 0), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_timer_settime, 0, 0, BAD, 0), (long)-EFAULT);
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_timer_gettime, 0, BAD), (long)-EFAULT);
	struct set_row {
		s64 vsec, vnsec, isec, insec;
	} const bad_sets[] = { { -1, 0, 0, 0 }, { 0, 1000000000, 0, 0 }, { 0, -1, 0, 0 },
			       { 1, 0, -1, 0 }, { 1, 0, 0, 1000000000 } };
	for (const set_row &r : bad_sets)
		if (settime(p, 0, 0, r.vsec, r.vnsec, r.isec, r.insec) != -EINVAL)
			ktest_fail(t, __FILE__, __LINE__, "settime {%lld, %lld} {%lld, %lld} accepted",
				   (long long)r.vsec, (long long)r.vnsec, (long long)r.isec,
				   (long long)r.insec);
	// Timers run on clocks that have them; others refuse.
	KTEST_EXPECT_EQ(t, create(p, CLOCK_MONOTONIC_RAW, nullptr), (long)-EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, create(p, 10, nullptr), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, create(p, CLOCK_PROCESS_CPUTIME_ID, nullptr), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, create(p, CLOCK_BOOTTIME_ALARM, nullptr), (long)-EINVAL);
	// A failure before an id is handed out (a bad record, a clock without timers) takes
	// none; one after it (a bad id pointer, a clock that refuses the timer) used its id up.
	KTEST_EXPECT_EQ(t, create(p, CLOCK_TAI, nullptr), 7L);
	// Exit with armed timers: the exit takes them.
	KTEST_EXPECT_EQ(t, settime(p, 7, 0, 100, 0), 0L);
}

} // namespace

KTEST(posix_timers, ids_per_process_and_default_signal)
{
	test_mm tm;
	KTEST_ASSERT_TRUE(t, timer_proc_mm(tm));
	long base = timer_slabs();
	timer_proc p;
	KTEST_EXPECT_TRUE(t, p.run(t, &tm, ids_body));
	// Nothing of the timers or their signals is left once a grace period has passed.
	KTEST_EXPECT_EQ(t, timer_slabs(), base);
	tm.destroy();
}

namespace {

struct kind_row {
	int notify;
	int signo;
	int tid; // 0: the process's own thread; -1: the test's thread (another process)
	long want;
};

const kind_row kind_rows[] = {
	{ SIGEV_NONE, 0, 0, 0 }, // no signal number needed
	{ SIGEV_SIGNAL, SIGUSR1, 0, 0 },
	{ SIGEV_THREAD, SIGRTMIN, 0, 0 },
	{ SIGEV_THREAD_ID, SIGUSR2, 0, 0 },
	{ SIGEV_SIGNAL, 0, 0, -EINVAL },
	{ SIGEV_SIGNAL, 65, 0, -EINVAL },
	{ SIGEV_THREAD, -1, 0, -EINVAL },
	{ SIGEV_THREAD_ID, 0, 0, -EINVAL },
	{ SIGEV_THREAD_ID, SIGUSR2, -1, -EINVAL },
	{ SIGEV_THREAD_ID, SIGUSR2, 999999, -EINVAL },
	{ 3, SIGUSR1, 0, -EINVAL },
	{ 8, SIGUSR1, 0, -EINVAL },
};

struct kinds_arg {
	pid_t test_pid;
};

void kinds_body(timer_proc *p)
{
	struct ktest *t = p->t;
	auto *a = (kinds_arg *)p->arg;
	struct task_struct *cur = get_current();

	for (const kind_row &r : kind_rows) {
		struct sigevent ev = {};
		ev.sigev_value.sival_ptr = 0x1234567890UL;
		ev.sigev_signo = r.signo;
		ev.sigev_notify = r.notify;
		ev._sigev_un._tid = r.tid == 0 ? cur->pid : r.tid == -1 ? a->test_pid : r.tid;
		long id = create(p, CLOCK_MONOTONIC, &ev);
		if ((r.want ? id : 0) != r.want) {
			ktest_fail(t, __FILE__, __LINE__, "notify %d signo %d tid %d: %ld, want %ld",
				   r.notify, r.signo, r.tid, id, r.want);
			continue;
		}
		if (r.want)
			continue;
		// Fire it once and look at what it queued.
		settime(p, (int)id, 0, 0, 500000);
		if (r.notify == SIGEV_NONE) {
			schedule_timeout_uninterruptible(2);
			long ret;
			// Past its expiry, a timer that signals nothing reads 0, not 1 ns.
			struct __kernel_itimerspec s = gettime(p, (int)id, &ret);
			KTEST_EXPECT_TRUE(t, all_zero(s));
			continue;
		}
		bool queued = wait_signal(r.signo);
		KTEST_EXPECT_TRUE(t, queued);
		// The one-thread kind queues on the thread, the others on the process.
		KTEST_EXPECT_EQ(t, sigismember(&cur->pending.signal, r.signo), r.notify == SIGEV_THREAD_ID);
		struct kernel_siginfo info;
		KTEST_EXPECT_EQ(t, take_signal(r.signo, &info), r.signo);
		KTEST_EXPECT_EQ(t, info._sifields._timer._tid, (int)id);
		KTEST_EXPECT_EQ(t, info._sifields._timer._sigval, 0x1234567890UL);
		timer_proc::call(NR_timer_delete, (unsigned long)id);
	}
}

} // namespace

KTEST(posix_timers, notification_kinds)
{
	test_mm tm;
	KTEST_ASSERT_TRUE(t, timer_proc_mm(tm));
	long base = timer_slabs();
	kinds_arg a = { get_current()->pid };
	timer_proc p;
	KTEST_EXPECT_TRUE(t, p.run(t, &tm, kinds_body, &a));
	KTEST_EXPECT_EQ(t, timer_slabs(), base);
	tm.destroy();
}

namespace {

// ---- Settings: remaining time, disarming, clock changes, overruns ----

void settings_body(timer_proc *p)
{
	struct ktest *t = p->t;
	long ret;
	int id = (int)create(p, CLOCK_MONOTONIC, nullptr);
	KTEST_ASSERT_TRUE(t, id >= 0);

	// Due but its callback not yet run (interrupts held off here): 1 ns, never zero.
	unsigned long flags;
	local_irq_save(flags);
	// Absolute, so that a delay between reading the clock and arming (the host may stop
	// this processor) cannot move the expiry past the wait.
	ktime_t due = ktime_get() + 200000;
	settime(p, id, TIMER_ABSTIME, due / NSEC_PER_SEC, due % NSEC_PER_SEC);
	while (ktime_get() < due + 100000)
		cpu_relax();
	struct __kernel_itimerspec s = gettime(p, id, &ret);
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, s.it_value.tv_sec, 0LL);
	KTEST_EXPECT_EQ(t, s.it_value.tv_nsec, 1LL);
	KTEST_EXPECT_TRUE(t, wait_signal(SIGALRM));
	struct kernel_siginfo info;
	take_signal(SIGALRM, &info);

	// Periodic, then a zero value: disarmed, and the interval does not stay.
	KTEST_EXPECT_EQ(t, settime(p, id, 0, 50, 0, 7, 0), 0L);
	s = gettime(p, id, &ret);
	KTEST_EXPECT_EQ(t, s.it_interval.tv_sec, 7LL);
	KTEST_EXPECT_GT(t, s.it_value.tv_sec, 40LL);
	auto *old = p->at<struct __kernel_itimerspec>(OLD);
	auto *it = p->at<struct __kernel_itimerspec>(IT);
	*it = { { 3, 0 }, { 0, 0 } };
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_timer_settime, (unsigned long)id, 0, timer_proc::user(IT),
					    timer_proc::user(OLD)),
			0L);
	// The old value came back with the old interval.
	KTEST_EXPECT_EQ(t, old->it_interval.tv_sec, 7LL);
	KTEST_EXPECT_GT(t, old->it_value.tv_sec, 40LL);
	s = gettime(p, id, &ret);
	KTEST_EXPECT_TRUE(t, all_zero(s));

	// A periodic timer that signals nothing: the time to its next period.
	struct sigevent none = {};
	none.sigev_notify = SIGEV_NONE;
	int nid = (int)create(p, CLOCK_MONOTONIC, &none);
	KTEST_EXPECT_EQ(t, settime(p, nid, 0, 0, 1000000, 0, 1000000), 0L);
	schedule_timeout_uninterruptible(3);
	s = gettime(p, nid, &ret);
	KTEST_EXPECT_EQ(t, s.it_interval.tv_nsec, 1000000LL);
	KTEST_EXPECT_GT(t, s.it_value.tv_nsec, 0LL);
	KTEST_EXPECT_LE(t, s.it_value.tv_nsec, 1000000LL);
	KTEST_EXPECT_EQ(t, s.it_value.tv_sec, 0LL);

	// A one-shot one far ahead, then a zero value: it reads disarmed, not the old expiry.
	KTEST_EXPECT_EQ(t, settime(p, nid, 0, 100, 0), 0L);
	s = gettime(p, nid, &ret);
	KTEST_EXPECT_GT(t, s.it_value.tv_sec, 90LL);
	KTEST_EXPECT_EQ(t, settime(p, nid, 0, 0, 0, 5, 0), 0L);
	s = gettime(p, nid, &ret);
	KTEST_EXPECT_TRUE(t, all_zero(s));
}

} // namespace

KTEST(posix_timers, remaining_time_and_disarm)
{
	run_in_timer_proc(t, settings_body);
}

namespace {

void clock_set_body(timer_proc *p)
{
	struct ktest *t = p->t;
	long ret;
	int rel = (int)create(p, CLOCK_REALTIME, nullptr);
	int abs = (int)create(p, CLOCK_REALTIME, nullptr);
	KTEST_ASSERT_TRUE(t, rel >= 0 && abs >= 0);

	struct timespec64 now;
	ktime_get_real_ts64(&now);
	KTEST_EXPECT_EQ(t, settime(p, rel, 0, 50, 0), 0L);
	KTEST_EXPECT_EQ(t, settime(p, abs, TIMER_ABSTIME, now.tv_sec + 50, now.tv_nsec), 0L);

	// The clock jumps 100 s ahead: the absolute timer is due at once, the relative one
	// keeps its 50 s.
	auto *ts = p->at<struct __kernel_timespec>(TS);
	*ts = { now.tv_sec + 100, now.tv_nsec };
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_clock_settime, CLOCK_REALTIME, timer_proc::user(TS)), 0L);
	KTEST_EXPECT_TRUE(t, wait_signal(SIGALRM));
	struct kernel_siginfo info;
	KTEST_EXPECT_EQ(t, take_signal(SIGALRM, &info), SIGALRM);
	KTEST_EXPECT_EQ(t, info._sifields._timer._tid, abs);
	struct __kernel_itimerspec s = gettime(p, rel, &ret);
	KTEST_EXPECT_GT(t, s.it_value.tv_sec, 45LL);
	KTEST_EXPECT_LE(t, s.it_value.tv_sec, 50LL);
	s = gettime(p, abs, &ret);
	KTEST_EXPECT_TRUE(t, all_zero(s));

	// Back again; the relative timer still has its own time left.
	ktime_get_real_ts64(&now);
	*ts = { now.tv_sec - 100, now.tv_nsec };
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_clock_settime, CLOCK_REALTIME, timer_proc::user(TS)), 0L);
	s = gettime(p, rel, &ret);
	KTEST_EXPECT_GT(t, s.it_value.tv_sec, 45LL);
	KTEST_EXPECT_LE(t, s.it_value.tv_sec, 50LL);
	// An absolute setting takes the real-time clock again.
	ktime_get_real_ts64(&now);
	KTEST_EXPECT_EQ(t, settime(p, rel, TIMER_ABSTIME, now.tv_sec + 20, 0), 0L);
	s = gettime(p, rel, &ret);
	KTEST_EXPECT_LE(t, s.it_value.tv_sec, 20LL);
	KTEST_EXPECT_GE(t, s.it_value.tv_sec, 15LL);
}

} // namespace

KTEST(posix_timers, realtime_timers_across_clock_set)
{
	run_in_timer_proc(t, clock_set_body);
}

namespace {

void overrun_body(timer_proc *p)
{
	struct ktest *t = p->t;
	int id = (int)create(p, CLOCK_MONOTONIC, nullptr);
	KTEST_ASSERT_TRUE(t, id >= 0);

	// Every millisecond while the signal stays blocked: one signal queued, the rest
	// counted when it is taken.
	KTEST_EXPECT_EQ(t, settime(p, id, 0, 0, 1000000, 0, 1000000), 0L);
	KTEST_EXPECT_TRUE(t, wait_signal(SIGALRM));
	ktime_t queued_at = ktime_get();
	schedule_timeout_uninterruptible(5);
	struct kernel_siginfo info;
	KTEST_EXPECT_EQ(t, take_signal(SIGALRM, &info), SIGALRM);
	// At least the whole periods that went by since the signal was seen queued.
	s64 periods = (ktime_get() - queued_at) / 1000000;
	long overrun = timer_proc::call(NR_timer_getoverrun, (unsigned long)id);
	KTEST_EXPECT_GE(t, overrun, (long)periods - 1);
	KTEST_EXPECT_GT(t, overrun, 0L);
	KTEST_EXPECT_EQ(t, (long)info._sifields._timer._overrun, overrun);
	// Taking it re-armed the timer: the next period signals again.
	KTEST_EXPECT_TRUE(t, wait_signal(SIGALRM));
	take_signal(SIGALRM, &info);

	// A period of 1 ns over more than 2^31 ns: the count stops at the largest int.
	KTEST_EXPECT_EQ(t, settime(p, id, 0, 0, 1000, 0, 1), 0L);
	KTEST_EXPECT_TRUE(t, wait_signal(SIGALRM));
	ktime_t until = ktime_get() + 2200000000LL;
	while (ktime_get() < until)
		schedule_timeout_uninterruptible(25);
	KTEST_EXPECT_EQ(t, take_signal(SIGALRM, &info), SIGALRM);
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_timer_getoverrun, (unsigned long)id), 2147483647L);
	KTEST_EXPECT_EQ(t, info._sifields._timer._overrun, 2147483647);
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_timer_delete, (unsigned long)id), 0L);
}

} // namespace

KTEST(posix_timers, overruns_while_blocked)
{
	run_in_timer_proc(t, overrun_body);
}

namespace {

// ---- Interval timers and alarm ----

long set_real(timer_proc *p, s64 vsec, s64 vusec, s64 isec = 0, s64 iusec = 0, bool want_old = false)
{
	auto *v = p->at<struct __kernel_old_itimerval>(ITV);
	v->it_interval = { isec, iusec };
	v->it_value = { vsec, vusec };
	return timer_proc::call(NR_setitimer, ITIMER_REAL, timer_proc::user(ITV),
				want_old ? timer_proc::user(OITV) : 0);
}

void itimer_body(timer_proc *p)
{
	struct ktest *t = p->t;

	// alarm() returns the old time left, rounded to the nearest second, but never 0 for a
	// pending alarm.
	struct alarm_row {
		s64 sec, usec;
		long want;
	} const alarm_rows[] = { { 2, 600000, 3 }, { 2, 400000, 2 }, { 0, 100000, 1 }, { 5, 0, 5 } };
	for (const alarm_row &r : alarm_rows) {
		KTEST_EXPECT_EQ(t, set_real(p, r.sec, r.usec), 0L);
		long got = timer_proc::call(NR_alarm, 0);
		if (got != r.want)
			ktest_fail(t, __FILE__, __LINE__, "alarm(0) with %lld.%06lld s left: %ld, want %ld",
				   (long long)r.sec, (long long)r.usec, got, r.want);
	}
	// alarm(0) cancelled it.
	auto *o = p->at<struct __kernel_old_itimerval>(OITV);
	memset(o, 0x5a, sizeof(*o));
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_getitimer, ITIMER_REAL, timer_proc::user(OITV)), 0L);
	KTEST_EXPECT_EQ(t, o->it_value.tv_sec, 0LL);
	KTEST_EXPECT_EQ(t, o->it_value.tv_usec, 0LL);
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_alarm, 0), 0L);
	// alarm(n) sets whole seconds and no interval.
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_alarm, 30), 0L);
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_getitimer, ITIMER_REAL, timer_proc::user(OITV)), 0L);
	KTEST_EXPECT_EQ(t, o->it_value.tv_sec, 29LL);
	KTEST_EXPECT_EQ(t, o->it_interval.tv_sec, 0LL);
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_alarm, 0), 30L);

	// Due but not yet run (interrupts held off): 1 µs.
	KTEST_EXPECT_EQ(t, set_real(p, 0, 20000), 0L);
	unsigned long flags;
	local_irq_save(flags);
	ktime_t until = ktime_get() + 30000000;
	while (ktime_get() < until)
		cpu_relax();
	long r = timer_proc::call(NR_getitimer, ITIMER_REAL, timer_proc::user(OITV));
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, r, 0L);
	KTEST_EXPECT_EQ(t, o->it_value.tv_sec, 0LL);
	KTEST_EXPECT_EQ(t, o->it_value.tv_usec, 1LL);
	// It sends SIGALRM to the process.
	KTEST_EXPECT_TRUE(t, wait_signal(SIGALRM));
	struct kernel_siginfo info;
	KTEST_EXPECT_EQ(t, take_signal(SIGALRM, &info), SIGALRM);
	KTEST_EXPECT_EQ(t, info.si_code, SI_KERNEL);

	// A periodic real timer restarts when its signal is taken.
	KTEST_EXPECT_EQ(t, set_real(p, 0, 1000, 0, 2000), 0L);
	KTEST_EXPECT_TRUE(t, wait_signal(SIGALRM));
	take_signal(SIGALRM, &info);
	KTEST_EXPECT_TRUE(t, wait_signal(SIGALRM));
	take_signal(SIGALRM, &info);
	// The old value of a setting, and its interval.
	KTEST_EXPECT_EQ(t, set_real(p, 0, 0, 0, 0, true), 0L);
	KTEST_EXPECT_EQ(t, o->it_interval.tv_usec, 2000LL);

	// Bad values.
	struct bad_row {
		unsigned int which;
		s64 vsec, vusec, isec, iusec;
	} const bad_rows[] = {
		{ ITIMER_REAL, 0, 1000000, 0, 0 }, { ITIMER_REAL, -1, 0, 0, 0 },
		{ ITIMER_REAL, 1, 0, 0, 1000000 }, { ITIMER_REAL, 1, -1, 0, 0 },
		{ 3, 1, 0, 0, 0 },		   { ITIMER_VIRTUAL, 1, 0, 0, 0 },
		{ ITIMER_PROF, 1, 0, 0, 0 },
	};
	for (const bad_row &b : bad_rows) {
		auto *v = p->at<struct __kernel_old_itimerval>(ITV);
		v->it_interval = { b.isec, b.iusec };
		v->it_value = { b.vsec, b.vusec };
		long got = timer_proc::call(NR_setitimer, b.which, timer_proc::user(ITV), 0);
		if (got != -EINVAL)
			ktest_fail(t, __FILE__, __LINE__, "setitimer(%u, {%lld.%lld, %lld.%lld}): %ld",
				   b.which, (long long)b.vsec, (long long)b.vusec, (long long)b.isec,
				   (long long)b.iusec, got);
	}
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_getitimer, 3, timer_proc::user(OITV)), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_getitimer, ITIMER_REAL, BAD), (long)-EFAULT);
	KTEST_EXPECT_EQ(t, timer_proc::call(NR_setitimer, ITIMER_REAL, BAD, 0), (long)-EFAULT);

	// A NULL new value disarms, with one warning for the whole boot.
	log_watch log;
	const char *warning = "calls setitimer() with new_value NULL pointer. Misfeature support will be removed";
	for (int i = 0; i < 2; i++) {
		KTEST_EXPECT_EQ(t, set_real(p, 40, 0), 0L);
		KTEST_EXPECT_EQ(t, timer_proc::call(NR_setitimer, ITIMER_REAL, 0, timer_proc::user(OITV)), 0L);
		KTEST_EXPECT_GE(t, o->it_value.tv_sec, 39LL);
		KTEST_EXPECT_EQ(t, timer_proc::call(NR_getitimer, ITIMER_REAL, timer_proc::user(OITV)), 0L);
		KTEST_EXPECT_EQ(t, o->it_value.tv_sec, 0LL);
	}
	KTEST_EXPECT_EQ(t, log.count(warning), 1);
	// Leave it armed: the exit cancels it.
	KTEST_EXPECT_EQ(t, set_real(p, 0, 5000), 0L);
}

} // namespace

KTEST(posix_timers, interval_timers_and_alarm)
{
	run_in_timer_proc(t, itimer_body);
}
