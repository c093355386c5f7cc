/* Process timers, interval timers and alarm through the C library: ids per process and the
 * default notification, the C library's thread notification (a timer aimed at its helper
 * thread), overruns counted while the signal is blocked, disarming, absolute sleeps and
 * their refused clocks, setitimer and alarm with their checks, and a child that exits with
 * its timers armed. */
#define _GNU_SOURCE
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include "../utest.h"

#define CLOCK_TAI_ID 11
#define NR_setitimer 38
#define NR_timer_create 222

static long long ns_of(const struct timespec *ts)
{
	return ts->tv_sec * 1000000000LL + ts->tv_nsec;
}

static long long now_ns(clockid_t id)
{
	struct timespec ts;
	clock_gettime(id, &ts);
	return ns_of(&ts);
}

static sigset_t just(int sig)
{
	sigset_t s;
	sigemptyset(&s);
	sigaddset(&s, sig);
	return s;
}

/* A pending signal is discarded when its action becomes "ignore". */
static void drop_pending(int sig)
{
	signal(sig, SIG_IGN);
	signal(sig, SIG_DFL);
}

static int as_id(timer_t t)
{
	return (int)(intptr_t)t;
}

/* In a fresh child: three timers with no notification given are ids 0, 1 and 2, each
 * unarmed; one, armed, sends SIGALRM carrying its id; a deleted id is refused and the
 * next timer takes the next id, not the freed one. The child exits with timers left. */
static void ids_rows(void)
{
	pid_t pid = fork();
	UTEST_CHECK("ids", pid >= 0);
	if (pid == 0) {
		/* The C library's timer_create fills in a signal event of its own when given
		 * none; the system call is made here without one. */
		timer_t t[3];
		for (int i = 0; i < 3; i++) {
			int kid = -1;
			if (syscall(NR_timer_create, CLOCK_MONOTONIC, NULL, &kid) || kid != i)
				_exit(10 + i);
			t[i] = (timer_t)(intptr_t)kid;
		}
		struct itimerspec cur = { { 1, 1 }, { 1, 1 } };
		if (timer_gettime(t[1], &cur) || cur.it_value.tv_sec || cur.it_value.tv_nsec ||
		    cur.it_interval.tv_sec || cur.it_interval.tv_nsec)
			_exit(20);
		sigset_t alrm = just(SIGALRM);
		sigprocmask(SIG_BLOCK, &alrm, NULL);
		struct itimerspec in = { { 0, 0 }, { 0, 2000000 } };
		if (timer_settime(t[2], 0, &in, NULL))
			_exit(21);
		siginfo_t si;
		if (sigwaitinfo(&alrm, &si) != SIGALRM)
			_exit(22);
		if (si.si_code != SI_TIMER)
			_exit(30);
		if (si.si_value.sival_int != 2)
			_exit(31);
		if (si.si_timerid != 2)
			_exit(32);
		if (si.si_overrun != 0)
			_exit(33);
		/* Once fired, a one-shot timer reads disarmed. */
		if (timer_gettime(t[2], &cur) || cur.it_value.tv_sec || cur.it_value.tv_nsec)
			_exit(40);
		if (timer_delete(t[0]) || timer_delete(t[0]) != -1 || errno != EINVAL)
			_exit(41);
		if (timer_gettime(t[0], &cur) != -1 || errno != EINVAL)
			_exit(42);
		timer_t again;
		if (timer_create(CLOCK_REALTIME, NULL, &again) || as_id(again) != 3)
			_exit(43);
		_exit(0);
	}
	int status;
	UTEST_CHECK("ids", waitpid(pid, &status, 0) == pid);
	if (!WIFEXITED(status) || WEXITSTATUS(status)) {
		utest_fail("ids", "child status %#x", status);
		return;
	}
	utest_ok("ids");
}

/* A child's armed timer 0 is not the parent's: the parent, which made none, is refused
 * it while the child's exists. */
static void foreign_rows(void)
{
	int p[2];
	UTEST_CHECK("foreign", pipe(p) == 0);
	pid_t pid = fork();
	UTEST_CHECK("foreign", pid >= 0);
	if (pid == 0) {
		timer_t t;
		char c = timer_create(CLOCK_MONOTONIC, NULL, &t) == 0 && as_id(t) == 0 ? 'y' : 'n';
		struct itimerspec in = { { 0, 0 }, { 3600, 0 } };
		timer_settime(t, 0, &in, NULL);
		write(p[1], &c, 1);
		pause();
		_exit(0);
	}
	char c = 0;
	UTEST_CHECK("foreign", read(p[0], &c, 1) == 1 && c == 'y');
	struct itimerspec cur;
	errno = 0;
	int r = timer_gettime((timer_t)(intptr_t)0, &cur);
	int e = errno;
	errno = 0;
	int d = timer_delete((timer_t)(intptr_t)0);
	int de = errno;
	kill(pid, SIGKILL);
	waitpid(pid, NULL, 0);
	close(p[0]);
	close(p[1]);
	UTEST_CHECK("foreign", r == -1 && e == EINVAL);
	UTEST_CHECK("foreign", d == -1 && de == EINVAL);
	utest_ok("foreign");
}

/* The C library's thread notification: it aims the timer at its own helper thread, which
 * runs the function with the value given, once per expiry. */
static sem_t fired;
static volatile int fired_value;

static void on_expiry(union sigval v)
{
	fired_value = v.sival_int;
	sem_post(&fired);
}

static void thread_notify_rows(void)
{
	UTEST_CHECK("thread_notify", sem_init(&fired, 0, 0) == 0);
	struct sigevent ev = { .sigev_notify = SIGEV_THREAD };
	ev.sigev_notify_function = on_expiry;
	ev.sigev_value.sival_int = 4242;
	timer_t t;
	UTEST_CHECK("thread_notify", timer_create(CLOCK_MONOTONIC, &ev, &t) == 0);
	struct itimerspec in = { { 0, 5000000 }, { 0, 5000000 } };
	UTEST_CHECK("thread_notify", timer_settime(t, 0, &in, NULL) == 0);
	for (int i = 0; i < 3; i++)
		UTEST_CHECK("thread_notify", sem_wait(&fired) == 0);
	UTEST_CHECK("thread_notify", fired_value == 4242);
	UTEST_CHECK("thread_notify", timer_delete(t) == 0);
	utest_ok("thread_notify");
}

/* A 1 ms periodic timer whose signal is blocked through 50 ms of sleep: the one queued
 * signal carries the expiries missed meanwhile, as does timer_getoverrun after it. */
static void overrun_rows(void)
{
	sigset_t usr1 = just(SIGUSR1);
	struct sigevent ev = { .sigev_notify = SIGEV_SIGNAL, .sigev_signo = SIGUSR1 };
	ev.sigev_value.sival_int = 77;
	timer_t t;
	UTEST_CHECK("overrun", timer_create(CLOCK_MONOTONIC, &ev, &t) == 0);
	struct itimerspec in = { { 0, 1000000 }, { 0, 1000000 } };
	UTEST_CHECK("overrun", timer_settime(t, 0, &in, NULL) == 0);
	struct timespec nap = { 0, 50000000 };
	UTEST_CHECK("overrun", clock_nanosleep(CLOCK_MONOTONIC, 0, &nap, NULL) == 0);
	siginfo_t si;
	UTEST_CHECK("overrun", sigwaitinfo(&usr1, &si) == SIGUSR1);
	int after = timer_getoverrun(t);
	UTEST_CHECK("overrun", timer_delete(t) == 0);
	if (si.si_code != SI_TIMER || si.si_value.sival_int != 77 || si.si_overrun < 45 ||
	    after != si.si_overrun) {
		utest_fail("overrun", "code %d value %d overrun %d, then timer_getoverrun %d",
			   si.si_code, si.si_value.sival_int, si.si_overrun, after);
		return;
	}
	utest_ok("overrun");
}

/* A zero value disarms and leaves no interval; the remaining time never exceeds what was
 * set; bad values and clocks are refused. */
static void settime_rows(void)
{
	struct sigevent ev = { .sigev_notify = SIGEV_NONE };
	timer_t t;
	UTEST_CHECK("settime", timer_create(CLOCK_BOOTTIME, &ev, &t) == 0);
	struct itimerspec in = { { 7, 0 }, { 100, 0 } }, old, cur;
	UTEST_CHECK("settime", timer_settime(t, 0, &in, NULL) == 0);
	UTEST_CHECK("settime", timer_gettime(t, &cur) == 0);
	UTEST_CHECK("settime", cur.it_interval.tv_sec == 7 && cur.it_interval.tv_nsec == 0);
	UTEST_CHECK("settime", ns_of(&cur.it_value) > 0 && ns_of(&cur.it_value) <= 100000000000LL);
	struct itimerspec zero = { { 5, 0 }, { 0, 0 } };
	UTEST_CHECK("settime", timer_settime(t, 0, &zero, &old) == 0);
	UTEST_CHECK("settime", old.it_interval.tv_sec == 7 && ns_of(&old.it_value) > 0);
	UTEST_CHECK("settime", timer_gettime(t, &cur) == 0);
	if (ns_of(&cur.it_value) || ns_of(&cur.it_interval)) {
		utest_fail("settime", "disarmed: value %lld interval %lld", ns_of(&cur.it_value),
			   ns_of(&cur.it_interval));
		return;
	}
	struct itimerspec bad = { { 0, 0 }, { 0, 1000000000 } };
	errno = 0;
	UTEST_CHECK("settime", timer_settime(t, 0, &bad, NULL) == -1 && errno == EINVAL);
	bad.it_value.tv_nsec = -1;
	errno = 0;
	UTEST_CHECK("settime", timer_settime(t, 0, &bad, NULL) == -1 && errno == EINVAL);
	UTEST_CHECK("settime", timer_delete(t) == 0);

	static const clockid_t refused[] = { 10, 12, 16 };
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		errno = 0;
		UTEST_CHECK("settime", timer_create(refused[i], &ev, &t) == -1 && errno == EINVAL);
	}
	ev.sigev_notify = SIGEV_SIGNAL;
	ev.sigev_signo = 65;
	errno = 0;
	UTEST_CHECK("settime", timer_create(CLOCK_MONOTONIC, &ev, &t) == -1 && errno == EINVAL);
	utest_ok("settime");
}

/* An absolute sleep ends at or after its time on the clock slept on; the monotonic raw
 * clock cannot be slept on, and the monotonic clock cannot be set. */
static void nanosleep_rows(void)
{
	static const clockid_t ids[] = { CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME,
					 CLOCK_TAI_ID };
	for (size_t i = 0; i < sizeof(ids) / sizeof(ids[0]); i++) {
		long long due = now_ns(ids[i]) + 20000000;
		struct timespec at = { due / 1000000000, due % 1000000000 };
		UTEST_CHECK("nanosleep", clock_nanosleep(ids[i], TIMER_ABSTIME, &at, NULL) == 0);
		UTEST_CHECK("nanosleep", now_ns(ids[i]) >= due);
	}
	struct timespec short_nap = { 0, 1000 };
	UTEST_CHECK("nanosleep", clock_nanosleep(CLOCK_MONOTONIC_RAW, 0, &short_nap, NULL) ==
					 EOPNOTSUPP);
	struct timespec bad = { 0, 1000000000 };
	UTEST_CHECK("nanosleep", clock_nanosleep(CLOCK_MONOTONIC, 0, &bad, NULL) == EINVAL);
	UTEST_CHECK("nanosleep", clock_nanosleep(10, 0, &short_nap, NULL) == EINVAL);
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	errno = 0;
	UTEST_CHECK("nanosleep", clock_settime(CLOCK_MONOTONIC, &now) == -1 && errno == EINVAL);
	utest_ok("nanosleep");
}

/* What alarm returns for a timer with `left` microseconds to go: whole seconds, rounded
 * to the nearer, and at least 1 while anything is left. */
static unsigned alarm_seconds(long long left)
{
	if (left <= 0)
		return 0;
	unsigned s = (unsigned)(left / 1000000);
	long long us = left % 1000000;
	return s + (us >= 500000 || (!s && us));
}

static long long now_us(void)
{
	return now_ns(CLOCK_MONOTONIC) / 1000;
}

/* alarm(next) after a timer of `set` microseconds armed at `armed`: what it returns lies
 * between the rounding of all the time it was set for and of what can be left now. */
static int alarm_in_range(unsigned next, long long set, long long armed)
{
	unsigned r = alarm(next);
	long long elapsed = now_us() - armed;
	return r <= alarm_seconds(set) && r >= alarm_seconds(set - elapsed);
}

/* alarm rounds what is left to whole seconds, at least 1 while anything is; setitimer
 * shares the timer; the interval re-arms it; bad values and timers are refused. */
static void itimer_rows(void)
{
	sigset_t alrm = just(SIGALRM);
	UTEST_CHECK("alarm", alarm(0) == 0);
	long long armed = now_us();
	UTEST_CHECK("alarm", alarm(10) == 0);
	UTEST_CHECK("alarm", alarm_in_range(20, 10000000, armed));
	armed = now_us();
	UTEST_CHECK("alarm", alarm_in_range(0, 20000000, armed));
	UTEST_CHECK("alarm", alarm(0) == 0);
	/* 2.6, 2.4 and 0.3 seconds: 3, 2 and 1 while they are still ahead. */
	static const long long sets[] = { 2600000, 2400000, 300000 };
	for (size_t i = 0; i < sizeof(sets) / sizeof(sets[0]); i++) {
		struct itimerval it = { { 0, 0 }, { sets[i] / 1000000, sets[i] % 1000000 } };
		armed = now_us();
		UTEST_CHECK("alarm", setitimer(ITIMER_REAL, &it, NULL) == 0);
		UTEST_CHECK("alarm", alarm_in_range(0, sets[i], armed));
	}
	struct itimerval cur;
	UTEST_CHECK("alarm", getitimer(ITIMER_REAL, &cur) == 0);
	UTEST_CHECK("alarm", !cur.it_value.tv_sec && !cur.it_value.tv_usec);
	/* One that was due meanwhile left a SIGALRM; it is dropped. */
	drop_pending(SIGALRM);
	utest_ok("alarm");

	struct itimerval in = { { 0, 2000 }, { 5, 0 } }, old;
	UTEST_CHECK("setitimer", setitimer(ITIMER_REAL, &in, NULL) == 0);
	UTEST_CHECK("setitimer", getitimer(ITIMER_REAL, &cur) == 0);
	UTEST_CHECK("setitimer", cur.it_interval.tv_sec == 0 && cur.it_interval.tv_usec == 2000);
	long long left = cur.it_value.tv_sec * 1000000LL + cur.it_value.tv_usec;
	UTEST_CHECK("setitimer", left > 0 && left <= 5000000);
	/* Now due at once, then every 2 ms: three SIGALRMs taken while blocked. */
	struct itimerval soon = { { 0, 2000 }, { 0, 1000 } };
	UTEST_CHECK("setitimer", setitimer(ITIMER_REAL, &soon, &old) == 0);
	UTEST_CHECK("setitimer", old.it_interval.tv_usec == 2000 && old.it_value.tv_sec <= 5);
	for (int i = 0; i < 3; i++) {
		siginfo_t si;
		UTEST_CHECK("setitimer", sigwaitinfo(&alrm, &si) == SIGALRM);
		UTEST_CHECK("setitimer", si.si_code == SI_KERNEL);
	}
	struct itimerval off = { { 0, 0 }, { 0, 0 } };
	UTEST_CHECK("setitimer", setitimer(ITIMER_REAL, &off, &old) == 0);
	UTEST_CHECK("setitimer", old.it_interval.tv_usec == 2000);
	UTEST_CHECK("setitimer", getitimer(ITIMER_REAL, &cur) == 0);
	UTEST_CHECK("setitimer", !cur.it_value.tv_sec && !cur.it_value.tv_usec &&
					 !cur.it_interval.tv_usec);
	/* Whatever came between the last wait and the disarming is dropped. */
	drop_pending(SIGALRM);

	static const struct itimerval bad[] = {
		{ { 0, 0 }, { 0, 1000000 } },
		{ { 0, 1000000 }, { 1, 0 } },
		{ { 0, 0 }, { -1, 0 } },
		{ { 0, 0 }, { 0, -1 } },
	};
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		errno = 0;
		UTEST_CHECK("setitimer", setitimer(ITIMER_REAL, &bad[i], NULL) == -1 && errno == EINVAL);
	}
	errno = 0;
	UTEST_CHECK("setitimer", setitimer(3, &in, NULL) == -1 && errno == EINVAL);
	errno = 0;
	UTEST_CHECK("setitimer", getitimer(3, &cur) == -1 && errno == EINVAL);
	/* None of the refused calls armed anything. */
	UTEST_CHECK("setitimer", getitimer(ITIMER_REAL, &cur) == 0 && !cur.it_value.tv_sec &&
					 !cur.it_value.tv_usec);
	utest_ok("setitimer");

	/* No new value disarms, as a zero one would, and is logged once however often. */
	struct itimerval hour = { { 0, 0 }, { 3600, 0 } };
	UTEST_CHECK("setitimer_null", setitimer(ITIMER_REAL, &hour, NULL) == 0);
	UTEST_CHECK("setitimer_null", syscall(NR_setitimer, ITIMER_REAL, NULL, &old) == 0);
	UTEST_CHECK("setitimer_null", old.it_value.tv_sec > 3500 && old.it_value.tv_sec <= 3600);
	UTEST_CHECK("setitimer_null", getitimer(ITIMER_REAL, &cur) == 0 && !cur.it_value.tv_sec &&
					      !cur.it_value.tv_usec);
	UTEST_CHECK("setitimer_null", syscall(NR_setitimer, ITIMER_REAL, NULL, NULL) == 0);
	UTEST_CHECK("setitimer_null",
		    utest_log_count("timers calls setitimer() with new_value NULL pointer. "
				    "Misfeature support will be removed") == 1);
	utest_ok("setitimer_null");
}

/* A child that exits with a process timer, an interval timer and a thread-notification
 * timer armed is reaped as any other; its timers die with it. */
static void exit_rows(void)
{
	pid_t pid = fork();
	UTEST_CHECK("exit_armed", pid >= 0);
	if (pid == 0) {
		timer_t a, b;
		struct sigevent ev = { .sigev_notify = SIGEV_SIGNAL, .sigev_signo = SIGUSR2 };
		struct sigevent th = { .sigev_notify = SIGEV_THREAD };
		th.sigev_notify_function = on_expiry;
		struct itimerspec in = { { 0, 1000000 }, { 0, 1000000 } };
		struct itimerval it = { { 0, 1000 }, { 0, 1000 } };
		sigset_t both = just(SIGUSR2);
		sigaddset(&both, SIGALRM);
		sigprocmask(SIG_BLOCK, &both, NULL);
		if (timer_create(CLOCK_MONOTONIC, &ev, &a) || timer_settime(a, 0, &in, NULL) ||
		    timer_create(CLOCK_REALTIME, &th, &b) || timer_settime(b, 0, &in, NULL) ||
		    setitimer(ITIMER_REAL, &it, NULL))
			_exit(1);
		struct timespec nap = { 0, 5000000 };
		nanosleep(&nap, NULL);
		_exit(0);
	}
	int status;
	UTEST_CHECK("exit_armed", waitpid(pid, &status, 0) == pid);
	UTEST_CHECK("exit_armed", WIFEXITED(status) && WEXITSTATUS(status) == 0);
	utest_ok("exit_armed");
}

int main(void)
{
	utest_start("timers");
	/* The timer signals stay blocked throughout and are taken by sigwaitinfo: the C
	 * library's notification threads, which start with the mask their timer's creator
	 * had, must never take one either. */
	sigset_t taken = just(SIGALRM);
	sigaddset(&taken, SIGUSR1);
	sigaddset(&taken, SIGUSR2);
	sigprocmask(SIG_BLOCK, &taken, NULL);
	ids_rows();
	foreign_rows();
	thread_notify_rows();
	overrun_rows();
	settime_rows();
	nanosleep_rows();
	itimer_rows();
	exit_rows();
	return utest_end();
}
