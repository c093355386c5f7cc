/* CPU time as programs see it: a child spinning in user mode is charged user time, one
 * reading /dev/zero system time, a niced one counts as nice in /proc/stat; the children's
 * totals in wait4 and times() agree with the child's own CPU clock. /proc/loadavg counts
 * busy children and its one-minute figure rises; /proc/schedstat has its version, one
 * record per online processor, and (with "schedstats=enable") counts yields. The children
 * stop by the CPU time charged to them, never by the time a step took. */
#define _GNU_SOURCE
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/times.h>
#include <time.h>
#include "../utest.h"

static char buf[1 << 16];

static int64_t tv_ns(const struct timeval *tv)
{
	return (int64_t)tv->tv_sec * 1000000000 + (int64_t)tv->tv_usec * 1000;
}

enum { BUSY_NS = 300000000 };

static int64_t tv_ns(const struct timeval *tv);

/* The CPU time charged to this process so far, as getrusage reports it. */
static int64_t cpu_ns(void)
{
	struct rusage ru;
	getrusage(RUSAGE_SELF, &ru);
	return tv_ns(&ru.ru_utime) + tv_ns(&ru.ru_stime);
}

/* The run time of this process from the scheduler's own count (/proc/self/schedstat). */
static int64_t run_ns(void)
{
	char text[128];
	long long ns;
	if (utest_read_text("/proc/self/schedstat", text, sizeof(text)) <= 0 ||
	    sscanf(text, "%lld", &ns) != 1)
		return -1;
	return ns;
}

/* Spins in user mode until the process has been charged ns of CPU time. */
static int64_t spin_for(int64_t ns)
{
	while (cpu_ns() < ns)
		for (volatile int i = 0; i < 10000; i++)
			;
	return run_ns();
}

/* Reads /dev/zero until the process has been charged ns: nearly all of it in the kernel. */
static int64_t read_zero_for(int64_t ns)
{
	static char big[1 << 20];
	/* The archive has no device nodes of its own: make the zero device's. */
	mknod("/tmp/zero", S_IFCHR | 0666, makedev(1, 5));
	int fd = open("/tmp/zero", O_RDONLY);
	if (fd < 0)
		return -1;
	while (cpu_ns() < ns)
		if (read(fd, big, sizeof(big)) <= 0)
			return -1;
	close(fd);
	return run_ns();
}

/* Runs work in a child (at the given nice value) that sends back its run time as the
 * scheduler counted it; waits for it with its usage. The child's run time, or -1. */
static int64_t child_usage(int64_t (*work)(int64_t), int nice_value, struct rusage *ru)
{
	int fds[2];
	if (pipe(fds))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		if (nice_value && setpriority(PRIO_PROCESS, 0, nice_value))
			_exit(2);
		int64_t done = work(BUSY_NS);
		_exit(write(fds[1], &done, sizeof(done)) == sizeof(done) && done > 0 ? 0 : 3);
	}
	close(fds[1]);
	int64_t done = -1;
	if (pid < 0 || read(fds[0], &done, sizeof(done)) != sizeof(done))
		done = -1;
	close(fds[0]);
	int status;
	if (pid < 0 || wait4(pid, &status, 0, ru) != pid || !WIFEXITED(status) ||
	    WEXITSTATUS(status))
		return -1;
	return done;
}

/* wait4's total covers the child's run time read before it exited (its exit costs a
 * little more, a stall of the host charged to it perhaps more, never twice the whole). */
static int total_matches(const char *tcase, int64_t own, const struct rusage *ru)
{
	int64_t total = tv_ns(&ru->ru_utime) + tv_ns(&ru->ru_stime);
	if (own < BUSY_NS || total < own - 1000000 || total > 2 * own) {
		utest_fail(tcase, "child's run time %lld ns, wait4 total %lld ns", (long long)own,
			   (long long)total);
		return 0;
	}
	return 1;
}

static void user_time(void)
{
	struct rusage ru;
	struct tms before, after;
	times(&before);
	int64_t own = child_usage(spin_for, 0, &ru);
	times(&after);
	if (!total_matches("user_time", own, &ru))
		return;
	int64_t u = tv_ns(&ru.ru_utime), s = tv_ns(&ru.ru_stime);
	if (4 * u < 3 * (u + s)) {
		utest_fail("user_time", "a spinning child: user %lld ns, system %lld ns",
			   (long long)u, (long long)s);
		return;
	}
	/* times() reports the same children's time in clock ticks. */
	long hz = sysconf(_SC_CLK_TCK);
	long long ticks = (long long)(after.tms_cutime - before.tms_cutime) +
			  (long long)(after.tms_cstime - before.tms_cstime);
	long long want = (u + s) * hz / 1000000000;
	if (ticks < want - 2 || ticks > want + 2) {
		utest_fail("user_time", "times(): %lld ticks of children, wait4 says %lld", ticks,
			   want);
		return;
	}
	utest_ok("user_time");
}

static void system_time(void)
{
	struct rusage ru;
	int64_t own = child_usage(read_zero_for, 0, &ru);
	if (!total_matches("system_time", own, &ru))
		return;
	int64_t u = tv_ns(&ru.ru_utime), s = tv_ns(&ru.ru_stime);
	if (4 * s < 3 * (u + s)) {
		utest_fail("system_time", "a child reading /dev/zero: user %lld ns, system %lld ns",
			   (long long)u, (long long)s);
		return;
	}
	utest_ok("system_time");
}

/* The summary line of /proc/stat: user, nice, system, idle, ... in clock ticks. */
static int stat_line(unsigned long long v[4])
{
	if (utest_read_text("/proc/stat", buf, sizeof(buf)) <= 0)
		return 0;
	return sscanf(buf, "cpu  %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3]) == 4;
}

static void nice_time(void)
{
	unsigned long long before[4], after[4];
	struct rusage ru;
	UTEST_CHECK("nice_time", stat_line(before));
	int64_t own = child_usage(spin_for, 5, &ru);
	if (!total_matches("nice_time", own, &ru))
		return;
	UTEST_CHECK("nice_time", stat_line(after));
	/* The ticks that found the child running are nice ones: with everything else asleep
	 * they outnumber the user ticks, and 0.3 s gives some 30 of them (fewer when the host
	 * stalled the guest, whose run time then grows without ticks). */
	unsigned long long nice = after[1] - before[1], user = after[0] - before[0];
	if (nice < 5 || nice <= 2 * user) {
		utest_fail("nice_time", "a child at nice 5 ran %lld ns: nice went up %llu ticks "
			   "(user %llu, system %llu)", (long long)own, nice, user,
			   after[2] - before[2]);
		return;
	}
	utest_ok("nice_time");
}

/* Children that spin until killed; each says when it runs. */
static pid_t start_spinner(void)
{
	int fds[2];
	if (pipe(fds))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		char c = 's';
		if (write(fds[1], &c, 1) != 1)
			_exit(1);
		for (;;)
			;
	}
	close(fds[1]);
	char c;
	if (pid > 0 && read(fds[0], &c, 1) != 1) {
		kill(pid, SIGKILL);
		waitpid(pid, NULL, 0);
		pid = -1;
	}
	close(fds[0]);
	return pid;
}

static void stop_spinner(pid_t pid)
{
	if (pid > 0) {
		kill(pid, SIGKILL);
		waitpid(pid, NULL, 0);
	}
}

static void loadavg(void)
{
	pid_t a = start_spinner(), b = start_spinner();
	unsigned int av[3][2], running, threads;
	int last = 0, fields = 0;
	char tail = 0;
	/* The averages fold every 5 s: the one-minute figure leaves 0 after the first fold
	 * with two busy children (0.16). The loop is a bound only. */
	for (int i = 0; i < 30; i++) {
		fields = -1;
		if (utest_read_text("/proc/loadavg", buf, sizeof(buf)) <= 0)
			break;
		fields = sscanf(buf, "%u.%2u %u.%2u %u.%2u %u/%u %d%c", &av[0][0], &av[0][1],
				&av[1][0], &av[1][1], &av[2][0], &av[2][1], &running, &threads,
				&last, &tail);
		if (fields != 10 || av[0][0] * 100 + av[0][1] >= 10)
			break;
		struct timespec nap = { 1, 0 };
		nanosleep(&nap, NULL);
	}
	stop_spinner(a);
	stop_spinner(b);
	UTEST_CHECK("loadavg", a > 0 && b > 0);
	if (fields != 10 || tail != '\n') {
		utest_fail("loadavg", "%d fields in \"%s\"", fields, buf);
		return;
	}
	/* The reader and both children are runnable; the last process number is b's or later. */
	if (running < 3 || threads < running || last < b || av[0][0] * 100 + av[0][1] < 10) {
		utest_fail("loadavg", "\"%.*s\" with children %d and %d", (int)strcspn(buf, "\n"),
			   buf, (int)a, (int)b);
		return;
	}
	utest_ok("loadavg");
}

/* The yield count of processor cpu in /proc/schedstat; -1 when not found. */
static long yields_of(int cpu)
{
	if (utest_read_text("/proc/schedstat", buf, sizeof(buf)) <= 0)
		return -1;
	char name[16];
	snprintf(name, sizeof(name), "\ncpu%d ", cpu);
	char *l = strstr(buf, name);
	return l ? strtol(l + strlen(name), NULL, 10) : -1;
}

static void schedstat(void)
{
	UTEST_CHECK("schedstat", utest_read_text("/proc/schedstat", buf, sizeof(buf)) > 0);
	UTEST_CHECK("schedstat", !strncmp(buf, "version 16\ntimestamp ", 21));
	long online = sysconf(_SC_NPROCESSORS_ONLN);
	int cpus = 0, domains = 0;
	char *save, *l = strtok_r(buf, "\n", &save);
	l = strtok_r(NULL, "\n", &save); /* the timestamp */
	for (l = strtok_r(NULL, "\n", &save); l; l = strtok_r(NULL, "\n", &save)) {
		int n = 0, pos = 0, id;
		unsigned long long v;
		if (sscanf(l, "cpu%d%n", &id, &pos) == 1) {
			cpus++;
		} else if (sscanf(l, "domain%d %*x%n", &id, &pos) == 1 && pos) {
			domains++;
		} else {
			utest_fail("schedstat", "line \"%s\"", l);
			return;
		}
		for (int used; sscanf(l + pos, "%llu%n", &v, &used) == 1; pos += used)
			n++;
		int want = l[0] == 'c' ? 9 : 36;
		if (n != want || l[pos] != '\0') {
			utest_fail("schedstat", "%d numbers in \"%s\", want %d", n, l, want);
			return;
		}
	}
	if (cpus != online || (online > 1 && domains == 0)) {
		utest_fail("schedstat", "%d processor records and %d domain lines for %ld online",
			   cpus, domains, online);
		return;
	}
	/* Yields are counted while the statistics are on, and only then. */
	UTEST_CHECK("schedstat", utest_read_text("/proc/cmdline", buf, sizeof(buf)) > 0);
	int stats = strstr(buf, "schedstats=enable") != NULL;
	cpu_set_t one, saved;
	CPU_ZERO(&one);
	CPU_SET(0, &one);
	UTEST_CHECK("schedstat", sched_getaffinity(0, sizeof(saved), &saved) == 0);
	UTEST_CHECK("schedstat", sched_setaffinity(0, sizeof(one), &one) == 0);
	long before = yields_of(0);
	for (int i = 0; i < 200; i++)
		sched_yield();
	long after = yields_of(0);
	sched_setaffinity(0, sizeof(saved), &saved);
	if (before < 0 || (stats ? after - before < 200 : after != before)) {
		utest_fail("schedstat", "statistics %s: processor 0's yields %ld then %ld",
			   stats ? "on" : "off", before, after);
		return;
	}
	utest_ok("schedstat");
}

int main(void)
{
	utest_start("accounting");
	mount("proc", "/proc", "proc", 0, NULL);
	user_time();
	system_time();
	nice_time();
	loadavg();
	schedstat();
	return utest_end();
}
