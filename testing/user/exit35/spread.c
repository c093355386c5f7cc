/* Exits and signals of processes whose threads each sit on a processor of their own (where
 * there are enough): exit_group from any thread, and fatal signals from the parent, end
 * threads that spin in user mode, block in a read or sleep, with the one status; signals
 * passed back and forth between threads on two processors, and signals to the whole process
 * while its threads wait on others, all arrive, each once; exit(256) leaves status 0 and a
 * parent that ignores SIGCHLD leaves nothing to wait for. */
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include "../utest.h"

enum { THREADS = 4 };

static long ncpu;
static int ready[2];	   /* each thread writes a byte once it runs where it should */
static int block_pipe[2];  /* never written: a thread blocks reading it */
static volatile unsigned long spins[THREADS];

static int pin(int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu % ncpu, &set);
	return sched_setaffinity(0, sizeof(set), &set);
}

/* What each thread of the child does once pinned. */
enum what { SPIN, READ, SLEEP, EXIT_GROUP };

struct spread {
	enum what what[THREADS];
	int code; /* for EXIT_GROUP */
};

static struct spread plan;
static volatile int go_exit;

static void run(int i)
{
	if (pin(i))
		_exit(20);
	if (write(ready[1], "r", 1) != 1)
		_exit(21);
	char c;
	struct timespec ts = { 1000, 0 };
	switch (plan.what[i]) {
	case SPIN:
		for (;;)
			spins[i]++;
	case READ:
		for (;;)
			if (read(block_pipe[0], &c, 1) >= 0)
				_exit(22);
	case SLEEP:
		for (;;)
			nanosleep(&ts, NULL);
	case EXIT_GROUP:
		/* Until every thread is in place (the parent says so with SIGUSR1). */
		while (!go_exit)
			spins[i]++;
		syscall(SYS_exit_group, plan.code);
		_exit(23);
	}
}

static void *thread_main(void *arg)
{
	run((int)(long)arg);
	return NULL;
}

static void on_go(int sig)
{
	(void)sig;
	go_exit = 1;
}

/* Starts a child laid out as p, with every thread in place; its pid, or -1. */
static pid_t start_spread(const struct spread *p)
{
	if (pipe(ready) || pipe(block_pipe))
		return -1;
	plan = *p;
	pid_t pid = fork();
	if (pid == 0) {
		signal(SIGUSR1, on_go);
		for (long i = 1; i < THREADS; i++) {
			pthread_t th;
			if (pthread_create(&th, NULL, thread_main, (void *)i))
				_exit(24);
		}
		run(0);
	}
	for (int i = 0; i < THREADS && pid > 0; i++) {
		char c;
		if (read(ready[0], &c, 1) != 1) {
			kill(pid, SIGKILL);
			waitpid(pid, NULL, 0);
			pid = -1;
		}
	}
	close(ready[0]);
	close(ready[1]);
	close(block_pipe[0]);
	close(block_pipe[1]);
	return pid;
}

static void group_exit_from_each_thread(void)
{
	static const char *const tc = "group_exit_from_each_thread";
	for (int round = 0; round < 16; round++) {
		int caller = round % THREADS;
		struct spread p = { { SPIN, READ, SPIN, SLEEP }, 40 + round };
		p.what[caller] = EXIT_GROUP;
		pid_t pid = start_spread(&p);
		if (pid < 0) {
			utest_fail(tc, "round %d: could not start", round);
			return;
		}
		/* The handler runs in some thread; only the caller looks at the flag. */
		kill(pid, SIGUSR1);
		int status = 0;
		if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
		    WEXITSTATUS(status) != 40 + round) {
			utest_fail(tc, "round %d (thread %d): status %#x", round, caller, status);
			return;
		}
	}
	utest_ok(tc);
}

static void fatal_signals_end_every_thread(void)
{
	static const char *const tc = "fatal_signals_end_every_thread";
	static const int sigs[] = { SIGTERM, SIGKILL, SIGINT, SIGHUP };
	for (int round = 0; round < 16; round++) {
		int sig = sigs[round % 4];
		struct spread p = { { SPIN, SPIN, READ, SLEEP }, 0 };
		/* The leader itself busy in one half, asleep in the other. */
		if (round >= 8)
			p.what[0] = SLEEP, p.what[3] = SPIN;
		pid_t pid = start_spread(&p);
		if (pid < 0) {
			utest_fail(tc, "round %d: could not start", round);
			return;
		}
		kill(pid, sig);
		int status = 0;
		if (waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status) || WTERMSIG(status) != sig) {
			utest_fail(tc, "round %d signal %d: status %#x", round, sig, status);
			return;
		}
	}
	utest_ok(tc);
}

/* Two threads on two processors pass SIGUSR2 to each other, each waiting for it in
 * sigwaitinfo with it blocked. */
static pthread_t peer[2];
static volatile unsigned long passes[2];
enum { PASSES = 2000 };
static int pair_cpu[2];
static volatile int pass_go;

static void *pass_main(void *arg)
{
	int me = (int)(long)arg;
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR2);
	if (pin(pair_cpu[me]))
		return (void *)1;
	/* Until both thread ids are known. */
	while (!pass_go)
		sched_yield();
	for (int k = 0; k < PASSES; k++) {
		siginfo_t info;
		/* Thread 0 serves, thread 1 returns each one. */
		if (me == 0)
			pthread_kill(peer[1], SIGUSR2);
		if (sigwaitinfo(&set, &info) != SIGUSR2)
			return (void *)2;
		passes[me]++;
		if (me == 1)
			pthread_kill(peer[0], SIGUSR2);
	}
	return NULL;
}

static void pass_between_processors(void)
{
	static const char *const tc = "pass_between_processors";
	sigset_t set, old;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR2);
	pthread_sigmask(SIG_BLOCK, &set, &old);
	int pairs = 0;
	for (int a = 0; a < ncpu && a < 4; a++)
		for (int b = a + 1; b < ncpu && b < 4; b++) {
			pair_cpu[0] = a;
			pair_cpu[1] = b;
			passes[0] = passes[1] = 0;
			pass_go = 0;
			if (pthread_create(&peer[1], NULL, pass_main, (void *)1L) ||
			    pthread_create(&peer[0], NULL, pass_main, (void *)0L)) {
				utest_fail(tc, "threads");
				return;
			}
			pass_go = 1;
			void *r0, *r1;
			pthread_join(peer[0], &r0);
			pthread_join(peer[1], &r1);
			if (r0 || r1 || passes[0] != PASSES || passes[1] != PASSES) {
				utest_fail(tc, "cpus %d,%d: passes %lu/%lu", a, b, passes[0], passes[1]);
				return;
			}
			pairs++;
		}
	pthread_sigmask(SIG_SETMASK, &old, NULL);
	printf("exit35: %d pairs of processors\n", pairs);
	utest_ok(tc);
}

/* Signals to the whole process from its leader, which blocks them, while the other threads
 * wait in sigsuspend on their processors: every signal is taken once. */
static volatile int taken[THREADS];
static volatile int stop_waiters;

static void on_usr2(int sig)
{
	(void)sig;
}

static void *suspend_main(void *arg)
{
	int me = (int)(long)arg;
	sigset_t wait_mask;
	if (pin(me))
		return (void *)1;
	sigemptyset(&wait_mask);
	if (write(ready[1], "r", 1) != 1)
		return (void *)2;
	while (!stop_waiters) {
		sigsuspend(&wait_mask);
		taken[me]++;
	}
	return NULL;
}

static void process_signals_taken_once(void)
{
	static const char *const tc = "process_signals_taken_once";
	enum { SIGNALS = 1000 };
	struct sigaction sa = { 0 };
	sa.sa_handler = on_usr2;
	sigaction(SIGUSR2, &sa, NULL);
	sigset_t set, old;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR2);
	pthread_sigmask(SIG_BLOCK, &set, &old);
	if (pipe(ready)) {
		utest_fail(tc, "pipe");
		return;
	}
	pthread_t th[THREADS];
	for (long i = 1; i < THREADS; i++)
		pthread_create(&th[i], NULL, suspend_main, (void *)i);
	for (int i = 1; i < THREADS; i++) {
		char c;
		if (read(ready[0], &c, 1) != 1) {
			utest_fail(tc, "ready");
			return;
		}
	}
	int sent = 0;
	for (int i = 0; i < SIGNALS; i++) {
		int before = taken[1] + taken[2] + taken[3];
		kill(getpid(), SIGUSR2);
		sent++;
		/* One at a time: a second one sent before the first is taken would merge. */
		while (taken[1] + taken[2] + taken[3] == before)
			sched_yield();
	}
	stop_waiters = 1;
	for (int i = 1; i < THREADS; i++)
		pthread_kill(th[i], SIGUSR2);
	for (int i = 1; i < THREADS; i++)
		pthread_join(th[i], NULL);
	int total = taken[1] + taken[2] + taken[3];
	/* The last round of wake-ups adds one each. */
	if (total != sent + THREADS - 1)
		utest_fail(tc, "taken %d %d %d for %d sent", taken[1], taken[2], taken[3], sent);
	else
		utest_ok(tc);
	pthread_sigmask(SIG_SETMASK, &old, NULL);
	close(ready[0]);
	close(ready[1]);
}

static void exit_codes(void)
{
	static const char *const tc = "exit_codes";
	static const struct {
		int code, status;
	} cases[] = { { 256, 0 }, { 257, 1 }, { 255, 255 }, { -1, 255 } };
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		pid_t pid = fork();
		if (pid == 0)
			_exit(cases[i].code);
		int status = -1;
		if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
		    WEXITSTATUS(status) != cases[i].status) {
			utest_fail(tc, "exit(%d): status %#x", cases[i].code, status);
			return;
		}
	}
	/* Ignoring SIGCHLD: the child is gone by itself and nothing waits. */
	signal(SIGCHLD, SIG_IGN);
	pid_t pid = fork();
	if (pid == 0)
		_exit(3);
	int status;
	errno = 0;
	pid_t r = waitpid(pid, &status, 0);
	int err = errno;
	signal(SIGCHLD, SIG_DFL);
	if (r != -1 || err != ECHILD) {
		utest_fail(tc, "ignored SIGCHLD: waitpid %d errno %d", r, err);
		return;
	}
	utest_ok(tc);
}

int main(void)
{
	utest_start("exit35");
	ncpu = sysconf(_SC_NPROCESSORS_ONLN);
	if (ncpu < 1)
		ncpu = 1;
	printf("exit35: %ld processors online\n", ncpu);
	group_exit_from_each_thread();
	fatal_signals_end_every_thread();
	pass_between_processors();
	process_signals_taken_once();
	exit_codes();
	return utest_end();
}
