/* Stops of whole processes seen from the parent: a process of four threads, each held on
 * its own processor where there are enough, stops on SIGSTOP as one (every thread stopped
 * once the parent hears of it, one CLD_STOPPED notice, the stop reported by waitpid once)
 * and goes on as one on SIGCONT (one CLD_CONTINUED notice); while one thread cannot stop
 * yet the others stop and the parent hears nothing until the last one does; a terminal
 * stop signal to a process whose group is orphaned is dropped while SIGSTOP still stops
 * it, and stops it when the group has a parent in another group of the session. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include "../utest.h"

/* The C library's mount, declared here: its header brings in the kernel's ioctl headers. */
int mount(const char *source, const char *target, const char *type, unsigned long flags,
	  const void *data);

enum { THREADS = 4 };

static int ready[2];
static volatile unsigned long spins[THREADS];

static void pin_and_spin(int i)
{
	cpu_set_t set;
	long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
	CPU_ZERO(&set);
	CPU_SET(i % (ncpu > 0 ? ncpu : 1), &set);
	if (sched_setaffinity(0, sizeof(set), &set))
		_exit(20);
	if (write(ready[1], "r", 1) != 1)
		_exit(21);
	for (;;)
		spins[i]++;
}

static void *spinner(void *arg)
{
	pin_and_spin((int)(long)arg);
	return NULL;
}

/* The state letters and last processors of pid's threads, read from their stat files;
 * returns the number of threads. */
static int thread_states(pid_t pid, char *states, int *cpus, int max)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/task", pid);
	DIR *d = opendir(path);
	if (!d)
		return -1;
	int n = 0;
	struct dirent *e;
	while ((e = readdir(d)) && n < max) {
		if (e->d_name[0] == '.')
			continue;
		char file[384], buf[1024];
		snprintf(file, sizeof(file), "%s/%s/stat", path, e->d_name);
		int fd = open(file, O_RDONLY);
		if (fd < 0)
			continue;
		ssize_t len = read(fd, buf, sizeof(buf) - 1);
		close(fd);
		if (len <= 0)
			continue;
		buf[len] = 0;
		char *p = strrchr(buf, ')');
		if (!p)
			continue;
		states[n] = p[2];
		cpus[n] = -1;
		/* Field 39, the processor: 37 fields after the state. */
		int field = 3;
		for (char *q = p + 2; *q && field < 39; q++)
			if (*q == ' ') {
				field++;
				if (field == 39)
					cpus[n] = atoi(q + 1);
			}
		n++;
	}
	closedir(d);
	return n;
}

static void spread_stop(void)
{
	sigset_t chld;
	siginfo_t si;
	struct timespec zero = { 0, 0 };
	int status;
	char states[8];
	int cpus[8];
	char c;

	sigemptyset(&chld);
	sigaddset(&chld, SIGCHLD);
	sigprocmask(SIG_BLOCK, &chld, NULL);
	UTEST_CHECK("spread_stop", pipe(ready) == 0);
	pid_t child = fork();
	UTEST_CHECK("spread_stop", child >= 0);
	if (child == 0) {
		pthread_t t;
		for (long i = 1; i < THREADS; i++)
			if (pthread_create(&t, NULL, spinner, (void *)i))
				_exit(22);
		pin_and_spin(0);
	}
	for (int i = 0; i < THREADS; i++)
		UTEST_CHECK("spread_stop", read(ready[0], &c, 1) == 1);
	UTEST_CHECK("spread_stop", kill(child, SIGSTOP) == 0);
	UTEST_CHECK("spread_stop", waitpid(child, &status, WUNTRACED) == child);
	UTEST_CHECK("spread_stop", status == 0x137f);
	/* Reported after the last thread stopped: all four are stopped now. */
	int n = thread_states(child, states, cpus, 8);
	UTEST_CHECK("spread_stop", n == THREADS);
	long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
	int seen = 0;
	for (int i = 0; i < n; i++) {
		if (states[i] != 'T') {
			utest_fail("spread_stop", "thread %d in state %c after the stop notice", i,
				   states[i]);
			kill(child, SIGKILL);
			waitpid(child, &status, 0);
			return;
		}
		if (cpus[i] >= 0 && cpus[i] < 32)
			seen |= 1 << cpus[i];
	}
	int want = ncpu < THREADS ? (int)ncpu : THREADS;
	UTEST_CHECK("spread_stop", __builtin_popcount(seen) == want);
	UTEST_CHECK("spread_stop", sigtimedwait(&chld, &si, &zero) == SIGCHLD);
	UTEST_CHECK("spread_stop", si.si_code == CLD_STOPPED && si.si_status == SIGSTOP &&
					   si.si_pid == child);
	UTEST_CHECK("spread_stop", sigtimedwait(&chld, &si, &zero) == -1 && errno == EAGAIN);
	UTEST_CHECK("spread_stop", waitpid(child, &status, WUNTRACED | WNOHANG) == 0);

	UTEST_CHECK("spread_stop", kill(child, SIGCONT) == 0);
	UTEST_CHECK("spread_stop", waitpid(child, &status, WCONTINUED) == child);
	UTEST_CHECK("spread_stop", WIFCONTINUED(status));
	UTEST_CHECK("spread_stop", sigwaitinfo(&chld, &si) == SIGCHLD);
	UTEST_CHECK("spread_stop", si.si_code == CLD_CONTINUED && si.si_status == SIGCONT);
	UTEST_CHECK("spread_stop", waitpid(child, &status, WCONTINUED | WNOHANG) == 0);
	n = thread_states(child, states, cpus, 8);
	UTEST_CHECK("spread_stop", n == THREADS);
	for (int i = 0; i < n; i++)
		UTEST_CHECK("spread_stop", states[i] != 'T');

	UTEST_CHECK("spread_stop", kill(child, SIGKILL) == 0);
	UTEST_CHECK("spread_stop", waitpid(child, &status, 0) == child && status == SIGKILL);
	sigtimedwait(&chld, &si, &zero);
	sigprocmask(SIG_UNBLOCK, &chld, NULL);
	close(ready[0]);
	close(ready[1]);
	utest_ok("spread_stop");
}

/* The state letter of thread tid of pid, or 0. */
static char thread_state(pid_t pid, pid_t tid)
{
	char path[64], buf[512];
	snprintf(path, sizeof(path), "/proc/%d/task/%d/stat", pid, tid);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return 0;
	ssize_t len = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (len <= 0)
		return 0;
	buf[len] = 0;
	char *p = strrchr(buf, ')');
	return p ? p[2] : 0;
}

/* How many of pid's threads are stopped, once at least want of them are (or the last count
 * seen). */
static int stopped_threads(pid_t pid, int want)
{
	struct timespec pause = { 0, 1000000 };
	char states[8];
	int cpus[8], stopped = 0;
	for (int round = 0; round < 20000; round++) {
		int n = thread_states(pid, states, cpus, 8);
		stopped = 0;
		for (int i = 0; i < n; i++)
			stopped += states[i] == 'T';
		if (stopped >= want)
			break;
		nanosleep(&pause, NULL);
	}
	return stopped;
}

/* One thread of four waits for a vfork child, a wait that a stop does not end: the other
 * three stop, and the parent hears nothing until the fourth stops too, once the vfork child
 * is let go. The waiting thread is not the first, which the signal goes to. */
static int hold[2], tids[2];

static void *vforker(void *arg)
{
	pid_t tid = gettid();
	char c;
	(void)arg;
	if (write(tids[1], &tid, sizeof(tid)) != sizeof(tid))
		_exit(24);
	if (vfork() == 0) {
		if (read(hold[0], &c, 1) != 1)
			_exit(23);
		_exit(0);
	}
	for (;;)
		spins[1]++;
	return NULL;
}

static void stop_waits_for_last(void)
{
	struct timespec pause = { 0, 1000000 };
	int status;
	pid_t tid;
	char c;

	UTEST_CHECK("stop_waits_for_last", pipe(ready) == 0 && pipe(hold) == 0 && pipe(tids) == 0);
	pid_t child = fork();
	UTEST_CHECK("stop_waits_for_last", child >= 0);
	if (child == 0) {
		pthread_t t;
		for (long i = 2; i < THREADS; i++)
			if (pthread_create(&t, NULL, spinner, (void *)i))
				_exit(22);
		if (pthread_create(&t, NULL, vforker, NULL))
			_exit(22);
		pin_and_spin(0);
	}
	for (int i = 0; i < THREADS - 1; i++)
		UTEST_CHECK("stop_waits_for_last", read(ready[0], &c, 1) == 1);
	UTEST_CHECK("stop_waits_for_last", read(tids[0], &tid, sizeof(tid)) == sizeof(tid));
	/* The vforking thread sleeps uninterruptibly until its child ends. */
	int round = 0;
	while (thread_state(child, tid) != 'D' && round++ < 20000)
		nanosleep(&pause, NULL);
	UTEST_CHECK("stop_waits_for_last", thread_state(child, tid) == 'D');
	UTEST_CHECK("stop_waits_for_last", kill(child, SIGSTOP) == 0);
	int stopped = stopped_threads(child, THREADS - 1);
	int early = waitpid(child, &status, WUNTRACED | WNOHANG);
	char waiting = thread_state(child, tid);
	UTEST_CHECK("stop_waits_for_last", write(hold[1], "go", 1) == 1);
	if (stopped != THREADS - 1 || early != 0 || waiting != 'D') {
		utest_fail("stop_waits_for_last", "%d threads stopped, wait gave %d, the vforking "
			   "thread %c", stopped, early, waiting);
		kill(child, SIGKILL);
		waitpid(child, &status, 0);
		return;
	}
	UTEST_CHECK("stop_waits_for_last", waitpid(child, &status, WUNTRACED) == child);
	UTEST_CHECK("stop_waits_for_last", status == 0x137f);
	UTEST_CHECK("stop_waits_for_last", stopped_threads(child, THREADS) == THREADS);
	UTEST_CHECK("stop_waits_for_last", kill(child, SIGKILL) == 0);
	UTEST_CHECK("stop_waits_for_last", waitpid(child, &status, 0) == child && status == SIGKILL);
	close(ready[0]);
	close(ready[1]);
	close(hold[0]);
	close(hold[1]);
	close(tids[0]);
	close(tids[1]);
	utest_ok("stop_waits_for_last");
}

static int ack[2];

static void on_rt(int sig)
{
	(void)sig;
	if (write(ack[1], "a", 1) != 1)
		_exit(30);
}

/* Sends SIGTSTP and then a real-time signal, which is taken after it, and reports whether
 * the child stopped (1), ran the real-time handler instead (0), or neither (-1). */
static int tstp_outcome(pid_t child)
{
	struct timespec pause = { 0, 1000000 };
	int status;
	char c;

	kill(child, SIGTSTP);
	kill(child, SIGRTMIN);
	for (int i = 0; i < 30000; i++) {
		if (read(ack[0], &c, 1) == 1)
			return 0;
		if (waitpid(child, &status, WUNTRACED | WNOHANG) == child && WIFSTOPPED(status))
			return WSTOPSIG(status) == SIGTSTP ? 1 : -1;
		nanosleep(&pause, NULL);
	}
	return -1;
}

/* A child in a session of its own (its group orphaned), then one in its own group below
 * this process as a session leader (not orphaned). */
static void orphaned_group(void)
{
	int status, go[2];
	char c;

	UTEST_CHECK("orphaned_tstp", pipe(ack) == 0 && pipe(go) == 0);
	UTEST_CHECK("orphaned_tstp", fcntl(ack[0], F_SETFL, O_NONBLOCK) == 0);
	for (int orphaned = 1; orphaned >= 0; orphaned--) {
		const char *tcase = orphaned ? "orphaned_tstp" : "parented_tstp";
		pid_t child = fork();
		UTEST_CHECK(tcase, child >= 0);
		if (child == 0) {
			signal(SIGRTMIN, on_rt);
			if (orphaned ? setsid() < 0 : setpgid(0, 0) < 0)
				_exit(31);
			if (write(go[1], "g", 1) != 1)
				_exit(32);
			for (;;)
				pause();
		}
		UTEST_CHECK(tcase, read(go[0], &c, 1) == 1);
		int outcome = tstp_outcome(child);
		if (outcome != !orphaned) {
			utest_fail(tcase, "SIGTSTP outcome %d", outcome);
			kill(child, SIGKILL);
			waitpid(child, &status, 0);
			continue;
		}
		if (orphaned) {
			UTEST_CHECK(tcase, kill(child, SIGSTOP) == 0);
			UTEST_CHECK(tcase, waitpid(child, &status, WUNTRACED) == child);
			UTEST_CHECK(tcase, status == 0x137f);
		} else {
			UTEST_CHECK(tcase, kill(child, SIGCONT) == 0);
		}
		kill(child, SIGKILL);
		UTEST_CHECK(tcase, waitpid(child, &status, 0) == child && status == SIGKILL);
		utest_ok(tcase);
	}
}

int main(void)
{
	utest_start("group_stop");
	mount("proc", "/proc", "proc", 0, NULL); /* EBUSY when already there */
	spread_stop();
	stop_waits_for_last();
	/* A session of this process's own, so that the second child's group is parented. */
	if (setsid() < 0) {
		utest_fail("parented_tstp", "setsid (errno %d)", errno);
		return utest_end();
	}
	orphaned_group();
	return utest_end();
}
