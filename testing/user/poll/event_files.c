/* Event counters, signal files and timer files through the C library, with other
 * processes on the other end: the semaphore mode and the counter's limits, signals sent by
 * a child and read as records, the timer clocks and their rights, ticks counted against
 * the clock, cancel-on-set after clock_settime, and the links and fdinfo text of the three
 * kinds of file through /proc. */
#define _GNU_SOURCE
#include <poll.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include "poll_util.h"

/* Semaphore mode hands out one unit per read; a blocked reader is woken by a write from
 * another process; 2^64 - 2 fills the counter, which then reads as readable only. */
static void eventfd_rows(void)
{
	uint64_t v;
	int fd = eventfd(3, EFD_SEMAPHORE | EFD_NONBLOCK);
	UTEST_CHECK("eventfd", fd >= 0);
	UTEST_CHECK("eventfd", !strcmp(fd_link(fd), "anon_inode:[eventfd]"));
	UTEST_CHECK("eventfd", strstr(fdinfo_of(fd), "eventfd-count:                3\n"));
	UTEST_CHECK("eventfd", strstr(fdinfo_of(fd), "eventfd-semaphore: 1\n"));
	for (int i = 0; i < 3; i++)
		UTEST_CHECK("eventfd", read(fd, &v, 8) == 8 && v == 1);
	errno = 0;
	UTEST_CHECK("eventfd", read(fd, &v, 8) == -1 && errno == EAGAIN);
	close(fd);

	fd = eventfd(0, 0);
	UTEST_CHECK("eventfd", fd >= 0);
	uint64_t five = 5;
	pid_t pid = write_when_parent_sleeps(fd, &five, 8);
	int r = (int)read(fd, &v, 8);
	UTEST_CHECK("eventfd", reaped_ok(pid));
	UTEST_CHECK("eventfd", r == 8 && v == 5);
	errno = 0;
	UTEST_CHECK("eventfd", read(fd, &v, 4) == -1 && errno == EINVAL);
	v = ~0ULL;
	errno = 0;
	UTEST_CHECK("eventfd", write(fd, &v, 8) == -1 && errno == EINVAL);
	v = ~0ULL - 1;
	UTEST_CHECK("eventfd", write(fd, &v, 8) == 8);
	UTEST_CHECK("eventfd", fcntl(fd, F_SETFL, O_NONBLOCK) == 0);
	v = 1;
	errno = 0;
	UTEST_CHECK("eventfd", write(fd, &v, 8) == -1 && errno == EAGAIN);
	struct pollfd pfd = { fd, POLLIN | POLLOUT, 0 };
	UTEST_CHECK("eventfd", poll(&pfd, 1, 0) == 1 && pfd.revents == POLLIN);
	UTEST_CHECK("eventfd", strstr(fdinfo_of(fd), "eventfd-count: fffffffffffffffe\n"));
	UTEST_CHECK("eventfd", read(fd, &v, 8) == 8 && v == ~0ULL - 1);
	pfd.revents = 0;
	UTEST_CHECK("eventfd", poll(&pfd, 1, 0) == 1 && pfd.revents == POLLOUT);
	close(fd);
	utest_ok("eventfd");
}

static sigset_t set_of(int a, int b)
{
	sigset_t s;
	sigemptyset(&s);
	if (a)
		sigaddset(&s, a);
	if (b)
		sigaddset(&s, b);
	return s;
}

/* A child's kill reaches the parent's signal file as a record naming the child; a child
 * that inherits the file reads its own signals, not the parent's; SIGKILL and SIGSTOP are
 * never in the mask; short reads and wrong set sizes are refused; a new mask keeps the
 * descriptor. */
static void signalfd_rows(void)
{
	sigset_t both = set_of(SIGUSR1, SIGUSR2);
	UTEST_CHECK("signalfd", sigprocmask(SIG_BLOCK, &both, NULL) == 0);
	sigset_t usr1 = set_of(SIGUSR1, 0);
	int fd = signalfd(-1, &usr1, SFD_CLOEXEC);
	UTEST_CHECK("signalfd", fd >= 0);
	UTEST_CHECK("signalfd", !strcmp(fd_link(fd), "anon_inode:[signalfd]"));
	UTEST_CHECK("signalfd", strstr(fdinfo_of(fd), "sigmask:\t0000000000000200\n"));

	pid_t parent = getpid(), pid = fork();
	if (pid == 0) {
		wait_until_sleeping(parent);
		_exit(kill(parent, SIGUSR1) ? 1 : 0);
	}
	struct signalfd_siginfo si[3];
	ssize_t n = read(fd, si, sizeof(si[0]));
	UTEST_CHECK("signalfd", reaped_ok(pid));
	UTEST_CHECK("signalfd", n == 128 && si[0].ssi_signo == SIGUSR1);
	UTEST_CHECK("signalfd", si[0].ssi_pid == (uint32_t)pid && si[0].ssi_uid == 0 && si[0].ssi_code == 0);

	/* Pending in the parent, not in a child that has the file. */
	UTEST_CHECK("signalfd", kill(parent, SIGUSR1) == 0);
	pid = fork();
	if (pid == 0) {
		int fl = fcntl(fd, F_GETFL);
		fcntl(fd, F_SETFL, fl | O_NONBLOCK);
		struct signalfd_siginfo one;
		int r = (int)read(fd, &one, sizeof(one));
		int e = errno;
		fcntl(fd, F_SETFL, fl);
		_exit(r == -1 && e == EAGAIN ? 0 : 1);
	}
	UTEST_CHECK("signalfd", reaped_ok(pid));
	struct pollfd pfd = { fd, POLLIN, 0 };
	UTEST_CHECK("signalfd", poll(&pfd, 1, 0) == 1 && pfd.revents == POLLIN);
	errno = 0;
	UTEST_CHECK("signalfd", read(fd, si, 127) == -1 && errno == EINVAL);
	UTEST_CHECK("signalfd", read(fd, si, 128) == 128 && si[0].ssi_signo == SIGUSR1);

	/* The same descriptor with a new mask; two pending, room for two and a bit. */
	UTEST_CHECK("signalfd", signalfd(fd, &both, 0) == fd);
	UTEST_CHECK("signalfd", strstr(fdinfo_of(fd), "sigmask:\t0000000000000a00\n"));
	UTEST_CHECK("signalfd", kill(parent, SIGUSR2) == 0 && kill(parent, SIGUSR1) == 0);
	UTEST_CHECK("signalfd", read(fd, si, 300) == 256);
	UTEST_CHECK("signalfd", si[0].ssi_signo == SIGUSR1 && si[1].ssi_signo == SIGUSR2);

	/* SIGINT alone, with SIGKILL and SIGSTOP asked for as well. */
	sigset_t s = set_of(SIGINT, SIGKILL);
	sigaddset(&s, SIGSTOP);
	int fd2 = signalfd(-1, &s, SFD_NONBLOCK);
	UTEST_CHECK("signalfd", fd2 >= 0);
	UTEST_CHECK("signalfd", strstr(fdinfo_of(fd2), "sigmask:\t0000000000000002\n"));
	errno = 0;
	UTEST_CHECK("signalfd", syscall(SYS_signalfd4, -1, &s, 16, 0) == -1 && errno == EINVAL);
	close(fd2);
	close(fd);
	UTEST_CHECK("signalfd", sigprocmask(SIG_UNBLOCK, &both, NULL) == 0);
	utest_ok("signalfd");
}

/* The records of a real-time signal queued with a value and of a child's exit. */
static void signalfd_records(void)
{
	sigset_t s = set_of(SIGRTMIN, SIGCHLD);
	UTEST_CHECK("signalfd_records", sigprocmask(SIG_BLOCK, &s, NULL) == 0);
	int fd = signalfd(-1, &s, 0);
	UTEST_CHECK("signalfd_records", fd >= 0);
	pid_t parent = getpid(), pid = fork();
	if (pid == 0) {
		union sigval v = { .sival_ptr = (void *)0x1234567890abcdefULL };
		_exit(sigqueue(parent, SIGRTMIN, v) ? 1 : 7);
	}
	/* Reaping leaves SIGCHLD pending: both records come in one read, the lower signal
	 * number first. */
	int status;
	UTEST_CHECK("signalfd_records", waitpid(pid, &status, 0) == pid && WEXITSTATUS(status) == 7);
	struct signalfd_siginfo si[2];
	UTEST_CHECK("signalfd_records", read(fd, si, sizeof(si)) == 256);
	struct signalfd_siginfo *chld = &si[0], *rt = &si[1];
	UTEST_CHECK("signalfd_records", chld->ssi_signo == SIGCHLD && rt->ssi_signo == (uint32_t)SIGRTMIN);
	UTEST_CHECK("signalfd_records", rt->ssi_pid == (uint32_t)pid && rt->ssi_uid == 0);
	UTEST_CHECK("signalfd_records", rt->ssi_code == -1); /* queued by sigqueue */
	UTEST_CHECK("signalfd_records", rt->ssi_ptr == 0x1234567890abcdefULL && rt->ssi_int == (int32_t)0x90abcdef);
	UTEST_CHECK("signalfd_records", chld->ssi_pid == (uint32_t)pid && chld->ssi_status == 7);
	UTEST_CHECK("signalfd_records", chld->ssi_code == 1); /* exited */
	close(fd);
	UTEST_CHECK("signalfd_records", sigprocmask(SIG_UNBLOCK, &s, NULL) == 0);
	utest_ok("signalfd_records");
}

/* The clocks and flags of timerfd_create; the alarm clocks need CAP_WAKE_ALARM; a
 * non-blocking read with nothing pending. */
static void timerfd_arguments(void)
{
	errno = 0;
	UTEST_CHECK("timerfd_args", timerfd_create(2, 0) == -1 && errno == EINVAL);
	errno = 0;
	UTEST_CHECK("timerfd_args", timerfd_create(CLOCK_MONOTONIC, 0x1) == -1 && errno == EINVAL);
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(2);
		int a = timerfd_create(8, 0), ea = errno;
		int b = timerfd_create(9, 0), eb = errno;
		_exit(a == -1 && ea == EPERM && b == -1 && eb == EPERM ? 0 : 1);
	}
	UTEST_CHECK("timerfd_args", reaped_ok(pid));
	int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
	UTEST_CHECK("timerfd_args", fd >= 0);
	UTEST_CHECK("timerfd_args", !strcmp(fd_link(fd), "anon_inode:[timerfd]"));
	uint64_t v;
	errno = 0;
	UTEST_CHECK("timerfd_args", read(fd, &v, 8) == -1 && errno == EAGAIN);
	struct itimerspec it = { { 0, 0 }, { 3600, 0 } };
	UTEST_CHECK("timerfd_args", timerfd_settime(fd, 0, &it, NULL) == 0);
	UTEST_CHECK("timerfd_args", strstr(fdinfo_of(fd), "clockid: 1\nticks: 0\nsettime flags: 00\n"));
	close(fd);
	utest_ok("timerfd_args");
}

/* A 1 ms periodic timer on the monotonic clock: a read takes as many ticks as whole
 * periods passed since the first expiry, counted between two clock reads around it. */
static void timerfd_ticks(void)
{
	struct timespec res;
	UTEST_CHECK("timerfd_ticks", clock_getres(CLOCK_MONOTONIC, &res) == 0);
	long long period = 1000000;
	if (res.tv_sec * 1000000000LL + res.tv_nsec > period)
		period = res.tv_sec * 1000000000LL + res.tv_nsec;
	int fd = timerfd_create(CLOCK_MONOTONIC, 0);
	UTEST_CHECK("timerfd_ticks", fd >= 0);
	long long t0 = now_ns() + 2 * period;
	struct itimerspec it = { { period / 1000000000, period % 1000000000 },
				 { t0 / 1000000000, t0 % 1000000000 } };
	UTEST_CHECK("timerfd_ticks", timerfd_settime(fd, TFD_TIMER_ABSTIME, &it, NULL) == 0);
	usleep(20000);
	uint64_t ticks;
	long long before = now_ns();
	UTEST_CHECK("timerfd_ticks", read(fd, &ticks, 8) == 8);
	long long after = now_ns();
	uint64_t lo = before >= t0 ? (uint64_t)((before - t0) / period + 1) : 0;
	uint64_t hi = (uint64_t)((after - t0) / period + 1);
	if (ticks < lo || ticks > hi) {
		utest_fail("timerfd_ticks", "%llu ticks outside %llu..%llu", (unsigned long long)ticks,
			   (unsigned long long)lo, (unsigned long long)hi);
		return;
	}
	/* The next read blocks for the next period and takes at least one tick. */
	UTEST_CHECK("timerfd_ticks", read(fd, &ticks, 8) == 8 && ticks >= 1);
	close(fd);
	utest_ok("timerfd_ticks");
}

/* An absolute real-time timer with cancel-on-set: a blocked reader gets ECANCELED once when
 * another process sets the clock; the timer stays armed, a second read finds nothing, and a
 * new setting blocks the reader as usual until its expiry. */
static void timerfd_cancel(void)
{
	int fd = timerfd_create(CLOCK_REALTIME, 0);
	UTEST_CHECK("timerfd_cancel", fd >= 0);
	struct timespec now;
	UTEST_CHECK("timerfd_cancel", clock_gettime(CLOCK_REALTIME, &now) == 0);
	struct itimerspec it = { { 0, 0 }, { now.tv_sec + 3600, 0 } }, cur;
	const int flags = TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET;
	UTEST_CHECK("timerfd_cancel", timerfd_settime(fd, flags, &it, NULL) == 0);
	pid_t parent = getpid(), pid = fork();
	if (pid == 0) {
		struct timespec ts;
		wait_until_sleeping(parent);
		clock_gettime(CLOCK_REALTIME, &ts);
		_exit(clock_settime(CLOCK_REALTIME, &ts) ? 1 : 0);
	}
	uint64_t ticks = 0;
	errno = 0;
	int r = (int)read(fd, &ticks, 8), err = errno;
	UTEST_CHECK("timerfd_cancel", reaped_ok(pid));
	UTEST_CHECK("timerfd_cancel", r == -1 && err == ECANCELED);
	UTEST_CHECK("timerfd_cancel", timerfd_gettime(fd, &cur) == 0 && cur.it_value.tv_sec > 3000);
	UTEST_CHECK("timerfd_cancel", fcntl(fd, F_SETFL, O_NONBLOCK) == 0);
	errno = 0;
	UTEST_CHECK("timerfd_cancel", read(fd, &ticks, 8) == -1 && errno == EAGAIN);
	UTEST_CHECK("timerfd_cancel", fcntl(fd, F_SETFL, 0) == 0);

	UTEST_CHECK("timerfd_cancel", clock_gettime(CLOCK_REALTIME, &now) == 0);
	long long when = now.tv_sec * 1000000000LL + now.tv_nsec + 100000000LL;
	it.it_value = (struct timespec){ when / 1000000000, when % 1000000000 };
	UTEST_CHECK("timerfd_cancel", timerfd_settime(fd, flags, &it, NULL) == 0);
	UTEST_CHECK("timerfd_cancel", read(fd, &ticks, 8) == 8 && ticks == 1);
	UTEST_CHECK("timerfd_cancel", clock_gettime(CLOCK_REALTIME, &now) == 0);
	UTEST_CHECK("timerfd_cancel", now.tv_sec * 1000000000LL + now.tv_nsec >= when);
	/* The fired one-shot timer shows nothing left and no period. */
	UTEST_CHECK("timerfd_cancel", timerfd_gettime(fd, &cur) == 0);
	UTEST_CHECK("timerfd_cancel", !cur.it_value.tv_sec && !cur.it_value.tv_nsec &&
					      !cur.it_interval.tv_sec && !cur.it_interval.tv_nsec);

	/* A clock set acknowledged by the next arming: that arming reports ECANCELED and leaves
	 * the new timer armed; the one after it succeeds. */
	UTEST_CHECK("timerfd_cancel", clock_gettime(CLOCK_REALTIME, &now) == 0);
	it.it_value = (struct timespec){ now.tv_sec + 3600, 0 };
	UTEST_CHECK("timerfd_cancel", timerfd_settime(fd, flags, &it, NULL) == 0);
	UTEST_CHECK("timerfd_cancel", clock_settime(CLOCK_REALTIME, &now) == 0);
	errno = 0;
	UTEST_CHECK("timerfd_cancel", timerfd_settime(fd, flags, &it, NULL) == -1 && errno == ECANCELED);
	UTEST_CHECK("timerfd_cancel", timerfd_gettime(fd, &cur) == 0 && cur.it_value.tv_sec > 3000);
	UTEST_CHECK("timerfd_cancel", timerfd_settime(fd, flags, &it, NULL) == 0);

	/* Cancel-on-set on the monotonic clock is accepted and never cancels. */
	int mono = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
	UTEST_CHECK("timerfd_cancel", mono >= 0);
	struct timespec m;
	UTEST_CHECK("timerfd_cancel", clock_gettime(CLOCK_MONOTONIC, &m) == 0);
	it.it_value = (struct timespec){ m.tv_sec + 3600, 0 };
	UTEST_CHECK("timerfd_cancel", timerfd_settime(mono, flags, &it, NULL) == 0);
	UTEST_CHECK("timerfd_cancel", clock_settime(CLOCK_REALTIME, &now) == 0);
	errno = 0;
	UTEST_CHECK("timerfd_cancel", read(mono, &ticks, 8) == -1 && errno == EAGAIN);
	close(mono);
	close(fd);
	utest_ok("timerfd_cancel");
}

int main(void)
{
	utest_start("event_files");
	if (!proc_ready()) {
		utest_fail("proc", "no /proc");
		return utest_end();
	}
	eventfd_rows();
	signalfd_rows();
	signalfd_records();
	timerfd_arguments();
	timerfd_ticks();
	timerfd_cancel();
	return utest_end();
}
