/* A user process bound to one processor when that processor goes offline: it keeps running
 * elsewhere, its mask is widened (the affinity call no longer reports the processor), and the
 * kernel log says once that it is "no longer affine" to it. */
#define _GNU_SOURCE
#include <sched.h>
#include <signal.h>
#include <time.h>
#include "../utest.h"

#define CPU_DIR "/sys/devices/system/cpu"

static char text[256];

static int online(int cpu)
{
	char path[128];
	snprintf(path, sizeof(path), CPU_DIR "/cpu%d/online", cpu);
	return utest_read_text(path, text, sizeof(text)) > 0 && text[0] == '1';
}

static int set_online(int cpu, const char *value)
{
	char path[128];
	snprintf(path, sizeof(path), CPU_DIR "/cpu%d/online", cpu);
	return utest_write_text(path, value);
}

static void pause_ms(long ms)
{
	struct timespec ts = { ms / 1000, (ms % 1000) * 1000000L };
	nanosleep(&ts, NULL);
}

static void bound_process_outlives_its_processor(const char *comm)
{
	const char *tc = "bound_process_outlives_its_processor";
	int cpu = -1;
	for (int i = 63; i > 0 && cpu < 0; i--)
		if (online(i))
			cpu = i;
	if (cpu < 0) {
		utest_ok(tc); /* one processor: nothing to take down */
		return;
	}
	int ready[2];
	UTEST_CHECK(tc, pipe(ready) == 0);
	pid_t child = fork();
	if (child == 0) {
		cpu_set_t set;
		CPU_ZERO(&set);
		CPU_SET(cpu, &set);
		if (sched_setaffinity(0, sizeof(set), &set) || sched_getcpu() != cpu)
			_exit(2);
		if (write(ready[1], "x", 1) != 1)
			_exit(3);
		/* Busy on its processor until killed. */
		for (;;)
			__asm__ __volatile__("" ::: "memory");
	}
	UTEST_CHECK(tc, child > 0);
	char c;
	UTEST_CHECK(tc, read(ready[0], &c, 1) == 1);
	int before = utest_log_count("no longer affine");

	UTEST_CHECK(tc, set_online(cpu, "0") == 0);
	cpu_set_t got;
	CPU_ZERO(&got);
	int ok = sched_getaffinity(child, sizeof(got), &got) == 0;
	int widened = ok && !CPU_ISSET(cpu, &got) && CPU_COUNT(&got) >= 1;
	int alive = kill(child, 0) == 0;

	char needle[128];
	snprintf(needle, sizeof(needle), "process %d (%s) no longer affine to cpu%d", child, comm, cpu);
	/* The line is printed from the take-down, deferred: a generous bound only ends a hang. */
	int lines = 0;
	for (int i = 0; i < 3000 && (lines = utest_log_count(needle)) == 0; i++)
		pause_ms(10);
	int total = utest_log_count("no longer affine") - before;

	int back = set_online(cpu, "1") == 0;
	kill(child, SIGKILL);
	int status;
	waitpid(child, &status, 0);
	UTEST_CHECK(tc, back);
	UTEST_CHECK(tc, ok && widened);
	UTEST_CHECK(tc, alive);
	if (lines != 1 || total != 1) {
		utest_fail(tc, "\"%s\" logged %d times, %d such lines in all", needle, lines, total);
		return;
	}
	utest_ok(tc);
}

int main(int argc, char **argv)
{
	(void)argc;
	const char *name = strrchr(argv[0], '/');
	name = name ? name + 1 : argv[0];
	char comm[16];
	snprintf(comm, sizeof(comm), "%s", name);
	utest_start("affine_offline");
	bound_process_outlives_its_processor(comm);
	return utest_end();
}
