/* Two busy programs on one processor share it by weight: at equal nice values evenly, at
 * nice 0 and nice 5 as 1024 to 335. Shares are the children's own run times (the first
 * field of /proc/<pid>/schedstat) over five windows, judged by their median, so that a stall
 * of the machine running the guest, charged to whichever child ran, cannot decide it. */
#define _GNU_SOURCE
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <time.h>
#include "../utest.h"

enum { WINDOWS = 5 };

static unsigned long long run_time(pid_t pid)
{
	char path[64], text[256];
	unsigned long long ns = 0;
	snprintf(path, sizeof(path), "/proc/%d/schedstat", (int)pid);
	if (utest_read_text(path, text, sizeof(text)) <= 0 || sscanf(text, "%llu", &ns) != 1)
		return 0;
	return ns;
}

static pid_t spinner(int cpu, int nice_value)
{
	pid_t pid = fork();
	if (pid == 0) {
		cpu_set_t one;
		CPU_ZERO(&one);
		CPU_SET(cpu, &one);
		if (sched_setaffinity(0, sizeof(one), &one) ||
		    setpriority(PRIO_PROCESS, 0, nice_value))
			_exit(1);
		for (;;)
			;
	}
	return pid;
}

/* The median share of b against a, in thousandths. */
static long long median_share(int cpu, int nice_b, long long r[WINDOWS])
{
	pid_t a = spinner(cpu, 0), b = spinner(cpu, nice_b);
	struct timespec settle = { 0, 100000000 }, window = { 0, 400000000 };
	nanosleep(&settle, NULL);
	unsigned long long a0 = run_time(a), b0 = run_time(b);
	for (int i = 0; i < WINDOWS; i++) {
		nanosleep(&window, NULL);
		unsigned long long a1 = run_time(a), b1 = run_time(b);
		r[i] = a1 > a0 ? (long long)((b1 - b0) * 1000 / (a1 - a0)) : -1;
		a0 = a1;
		b0 = b1;
	}
	kill(a, SIGKILL);
	kill(b, SIGKILL);
	waitpid(a, NULL, 0);
	waitpid(b, NULL, 0);
	for (int i = 1; i < WINDOWS; i++)
		for (int j = i; j > 0 && r[j - 1] > r[j]; j--) {
			long long x = r[j];
			r[j] = r[j - 1];
			r[j - 1] = x;
		}
	return r[WINDOWS / 2];
}

static void share(const char *tcase, int nice_b, long long num, long long den)
{
	/* The children share the last processor this program may use; the program itself
	 * sleeps on the first, when there are two. */
	cpu_set_t mask, self;
	UTEST_CHECK(tcase, sched_getaffinity(0, sizeof(mask), &mask) == 0);
	int first = -1, last = -1;
	for (int c = 0; c < CPU_SETSIZE; c++)
		if (CPU_ISSET(c, &mask)) {
			if (first < 0)
				first = c;
			last = c;
		}
	CPU_ZERO(&self);
	CPU_SET(first, &self);
	UTEST_CHECK(tcase, sched_setaffinity(0, sizeof(self), &self) == 0);
	long long r[WINDOWS];
	long long got = median_share(last, nice_b, r), want = num * 1000 / den;
	sched_setaffinity(0, sizeof(mask), &mask);
	if (10 * got < 9 * want || 10 * got > 11 * want) {
		utest_fail(tcase, "nice %d against 0 on processor %d: shares %lld %lld %lld %lld "
			   "%lld/1000, want %lld", nice_b, last, r[0], r[1], r[2], r[3], r[4], want);
		return;
	}
	utest_ok(tcase);
}

int main(void)
{
	utest_start("share");
	mount("proc", "/proc", "proc", 0, NULL);
	share("equal_nice", 0, 1, 1);
	share("nice_5_against_0", 5, 335, 1024);
	return utest_end();
}
