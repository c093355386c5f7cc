/* poll, ppoll, select and pselect through the C library on pipes: the three kinds of
 * time-out, the revents rules, sets beyond the first words, descriptor and argument errors,
 * the signal mask of the waiting forms, and a wait that a signal without a handler
 * interrupts and the kernel restarts. */
#define _GNU_SOURCE
#include <poll.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include "poll_util.h"

static volatile sig_atomic_t usr1_caught;
static void on_usr1(int sig) { (void)sig; usr1_caught++; }

/* 0 returns at once with nothing; -1 waits for a writer in another process; 50 ms with
 * nothing ready gives 0, never before 50 ms of the monotonic clock have passed. */
static void timeouts(void)
{
	int p[2];
	UTEST_CHECK("timeouts", pipe(p) == 0);
	struct pollfd pfd = { p[0], POLLIN, 0x5a };
	UTEST_CHECK("timeouts", poll(&pfd, 1, 0) == 0 && pfd.revents == 0);

	long long start = now_ns();
	UTEST_CHECK("timeouts", poll(&pfd, 1, 50) == 0 && pfd.revents == 0);
	UTEST_CHECK("timeouts", now_ns() - start >= 50000000LL);

	pid_t child = write_when_parent_sleeps(p[1], "x", 1);
	UTEST_CHECK("timeouts", child > 0);
	int r = poll(&pfd, 1, -1);
	UTEST_CHECK("timeouts", reaped_ok(child));
	UTEST_CHECK("timeouts", r == 1 && pfd.revents == POLLIN);

	/* select and pselect with the same 50 ms: select writes back what is left. */
	fd_set in;
	char c;
	UTEST_CHECK("timeouts", read(p[0], &c, 1) == 1);
	FD_ZERO(&in);
	FD_SET(p[0], &in);
	struct timeval tv = { 0, 50000 };
	start = now_ns();
	UTEST_CHECK("timeouts", select(p[0] + 1, &in, NULL, NULL, &tv) == 0);
	UTEST_CHECK("timeouts", now_ns() - start >= 50000000LL);
	UTEST_CHECK("timeouts", tv.tv_sec == 0 && tv.tv_usec == 0 && !FD_ISSET(p[0], &in));
	struct timespec ts = { 0, 50000000 };
	FD_SET(p[0], &in);
	start = now_ns();
	UTEST_CHECK("timeouts", pselect(p[0] + 1, &in, NULL, NULL, &ts, NULL) == 0);
	UTEST_CHECK("timeouts", now_ns() - start >= 50000000LL);
	close(p[0]);
	close(p[1]);
	utest_ok("timeouts");
}

/* A negative fd gets 0 and does not count, a closed one POLLNVAL and counts; revents holds
 * nothing unasked but error, hang-up and invalid. */
static void revents_rules(void)
{
	int a[2], b[2];
	UTEST_CHECK("revents", pipe(a) == 0 && pipe(b) == 0);
	UTEST_CHECK("revents", write(a[1], "x", 1) == 1);
	close(b[1]);
	int closed = dup(0);
	UTEST_CHECK("revents", closed >= 0);
	close(closed);
	static const struct {
		int which; /* 0: -1, 1: closed, 2: a's reader, 3: a's writer, 4: b's reader */
		short events, revents;
	} rows[] = {
		{ 0, POLLIN, 0 },		{ 1, POLLIN, POLLNVAL },     { 2, POLLOUT, 0 },
		{ 2, POLLIN | POLLPRI, POLLIN }, { 3, POLLOUT, POLLOUT },    { 3, POLLIN, 0 },
		{ 4, POLLOUT, POLLHUP },	{ 4, 0, POLLHUP },
	};
	int fds[] = { -1, closed, a[0], a[1], b[0] };
	enum { N = sizeof(rows) / sizeof(rows[0]) };
	struct pollfd pfd[N];
	int counted = 0;
	for (int i = 0; i < N; i++) {
		pfd[i] = (struct pollfd){ fds[rows[i].which], rows[i].events, 0x7777 };
		counted += rows[i].revents != 0;
	}
	UTEST_CHECK("revents", poll(pfd, N, 0) == counted);
	for (int i = 0; i < N; i++)
		if (pfd[i].revents != rows[i].revents) {
			utest_fail("revents", "row %d: %#x, expected %#x", i, pfd[i].revents,
				   rows[i].revents);
			return;
		}
	close(a[0]);
	close(a[1]);
	close(b[0]);
	utest_ok("revents");
}

/* Descriptors near the top of a full set, a set bit for a closed descriptor, negative n,
 * an n beyond the table, and the time checks of ppoll and select. */
static void sets_and_errors(void)
{
	int p[2];
	UTEST_CHECK("sets", pipe(p) == 0);
	UTEST_CHECK("sets", write(p[1], "x", 1) == 1);
	UTEST_CHECK("sets", dup2(p[0], 1000) == 1000 && dup2(p[1], 1001) == 1001);
	fd_set in, out, ex;
	FD_ZERO(&in);
	FD_ZERO(&out);
	FD_ZERO(&ex);
	FD_SET(1000, &in);
	FD_SET(1001, &out);
	FD_SET(1000, &ex);
	struct timeval tv = { 0, 0 };
	UTEST_CHECK("sets", select(1002, &in, &out, &ex, &tv) == 2);
	UTEST_CHECK("sets", FD_ISSET(1000, &in) && FD_ISSET(1001, &out) && !FD_ISSET(1000, &ex));

	/* A raw n far beyond the table is cut to it: the sets are read no further. */
	static unsigned long big[4096 / 64];
	big[1000 / 64] = 1UL << (1000 % 64);
	struct timeval zero = { 0, 0 };
	UTEST_CHECK("sets", syscall(SYS_select, 1 << 20, big, NULL, NULL, &zero) == 1);

	close(1000);
	close(1001);
	FD_ZERO(&in);
	FD_SET(1000, &in);
	tv = (struct timeval){ 0, 0 };
	errno = 0;
	UTEST_CHECK("sets", select(1001, &in, NULL, NULL, &tv) == -1 && errno == EBADF);
	errno = 0;
	UTEST_CHECK("sets", syscall(SYS_select, -1, NULL, NULL, NULL, &zero) == -1 && errno == EINVAL);
	tv = (struct timeval){ 0, -1 };
	errno = 0;
	UTEST_CHECK("sets", select(1, NULL, NULL, NULL, &tv) == -1 && errno == EINVAL);

	struct pollfd pfd = { p[0], POLLIN, 0 };
	struct timespec ts = { 0, 1000000000 };
	errno = 0;
	UTEST_CHECK("sets", ppoll(&pfd, 1, &ts, NULL) == -1 && errno == EINVAL);
	/* A signal-set size other than the kernel's. */
	sigset_t none;
	sigemptyset(&none);
	ts = (struct timespec){ 0, 0 };
	errno = 0;
	UTEST_CHECK("sets", syscall(SYS_ppoll, &pfd, 1, &ts, &none, 16) == -1 && errno == EINVAL);
	UTEST_CHECK("sets", syscall(SYS_ppoll, &pfd, 1, &ts, &none, 8) == 1);
	close(p[0]);
	close(p[1]);
	utest_ok("sets");
}

/* pselect and ppoll take the mask for the wait only: SIGUSR1, blocked outside, ends the
 * wait with EINTR and runs its handler once; afterwards it is blocked again. */
static void signal_masks(void)
{
	struct sigaction sa = { 0 };
	sa.sa_handler = on_usr1;
	UTEST_CHECK("masks", sigaction(SIGUSR1, &sa, NULL) == 0);
	sigset_t usr1, open_mask, now;
	sigemptyset(&usr1);
	sigaddset(&usr1, SIGUSR1);
	UTEST_CHECK("masks", sigprocmask(SIG_BLOCK, &usr1, NULL) == 0);
	sigemptyset(&open_mask);

	for (int form = 0; form < 2; form++) {
		int p[2];
		UTEST_CHECK("masks", pipe(p) == 0);
		usr1_caught = 0;
		pid_t parent = getpid(), child = fork();
		if (child == 0) {
			wait_until_sleeping(parent);
			_exit(kill(parent, SIGUSR1) ? 1 : 0);
		}
		int r;
		errno = 0;
		if (form == 0) {
			fd_set in;
			FD_ZERO(&in);
			FD_SET(p[0], &in);
			r = pselect(p[0] + 1, &in, NULL, NULL, NULL, &open_mask);
		} else {
			struct pollfd pfd = { p[0], POLLIN, 0 };
			r = ppoll(&pfd, 1, NULL, &open_mask);
		}
		int err = errno;
		UTEST_CHECK("masks", reaped_ok(child));
		UTEST_CHECK("masks", r == -1 && err == EINTR && usr1_caught == 1);
		UTEST_CHECK("masks", sigprocmask(SIG_BLOCK, NULL, &now) == 0 && sigismember(&now, SIGUSR1));
		close(p[0]);
		close(p[1]);
	}
	UTEST_CHECK("masks", sigprocmask(SIG_UNBLOCK, &usr1, NULL) == 0);
	signal(SIGUSR1, SIG_DFL);
	utest_ok("masks");
}

/* A poller stopped by SIGSTOP and continued by SIGCONT in the middle of a one-second poll:
 * the kernel restarts the call towards its first deadline, and the poller sees 0 after the
 * whole wait, never EINTR. (A poller that ended before the stop came, on a very slow
 * machine, shows nothing about restarts but its own result.) select with a read-only time
 * record cannot restart; with a handler, a signal ends the wait with EINTR. */
static void restart(void)
{
	int p[2];
	UTEST_CHECK("restart", pipe(p) == 0);
	pid_t poller = fork();
	if (poller == 0) {
		struct pollfd pfd = { p[0], POLLIN, 0 };
		long long start = now_ns();
		int r = poll(&pfd, 1, 1000);
		_exit(r == 0 && now_ns() - start >= 1000000000LL ? 0 : 1);
	}
	wait_until_sleeping(poller);
	UTEST_CHECK("restart", kill(poller, SIGSTOP) == 0);
	/* Stopped, or already gone. */
	for (int i = 0; i < 10000 && !in_state(poller, 'T') && !in_state(poller, 'Z'); i++)
		usleep(1000);
	UTEST_CHECK("restart", kill(poller, SIGCONT) == 0);
	UTEST_CHECK("restart", reaped_ok(poller));

	/* select cannot write what is left into a read-only time record: the stopped and
	 * continued call ends with EINTR instead of restarting. */
	struct timeval *ro = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UTEST_CHECK("restart", ro != MAP_FAILED);
	*ro = (struct timeval){ 30, 0 };
	UTEST_CHECK("restart", mprotect(ro, 4096, PROT_READ) == 0);
	poller = fork();
	if (poller == 0) {
		long r = syscall(SYS_select, 0, NULL, NULL, NULL, ro);
		_exit(r == -1 && errno == EINTR ? 0 : 1);
	}
	wait_until_sleeping(poller);
	UTEST_CHECK("restart", kill(poller, SIGSTOP) == 0);
	for (int i = 0; i < 10000 && !in_state(poller, 'T'); i++)
		usleep(1000);
	UTEST_CHECK("restart", kill(poller, SIGCONT) == 0);
	UTEST_CHECK("restart", reaped_ok(poller));
	munmap(ro, 4096);

	struct sigaction sa = { 0 };
	sa.sa_handler = on_usr1;
	UTEST_CHECK("restart", sigaction(SIGUSR1, &sa, NULL) == 0);
	usr1_caught = 0;
	pid_t parent = getpid(), child = fork();
	if (child == 0) {
		wait_until_sleeping(parent);
		_exit(kill(parent, SIGUSR1) ? 1 : 0);
	}
	struct pollfd pfd = { p[0], POLLIN, 0 };
	errno = 0;
	int r = poll(&pfd, 1, 10000);
	int err = errno;
	UTEST_CHECK("restart", reaped_ok(child));
	UTEST_CHECK("restart", r == -1 && err == EINTR && usr1_caught == 1);
	signal(SIGUSR1, SIG_DFL);
	close(p[0]);
	close(p[1]);
	utest_ok("restart");
}

int main(void)
{
	utest_start("poll_calls");
	if (!proc_ready()) {
		utest_fail("proc", "no /proc");
		return utest_end();
	}
	timeouts();
	revents_rules();
	sets_and_errors();
	signal_masks();
	restart();
	return utest_end();
}
