/* Processor hot-plug from user space: a processor's "online" file and its "hotplug"
 * directory ("state", "target", "fail"), the list of states, the refusals, and the SMT
 * control with its "active" file. The program reads the machine's shape from the files and
 * runs the SMT rows that fit it: without threads the control is "notsupported", with two
 * threads per core "off" takes the second threads down and "on" brings them back. */
#define _GNU_SOURCE
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include "../utest.h"

#define CPU_DIR "/sys/devices/system/cpu"

static char text[8192];

/* The file's text without its final newline, or "<errno N>". */
static const char *rd(const char *path)
{
	if (utest_read_text(path, text, sizeof(text)) < 0) {
		snprintf(text, sizeof(text), "<errno %d>", errno);
		return text;
	}
	size_t n = strlen(text);
	if (n && text[n - 1] == '\n')
		text[n - 1] = '\0';
	return text;
}

static int same(const char *path, const char *want) { return strcmp(rd(path), want) == 0; }

/* 0 when the write went through, else errno. */
static int wr(const char *path, const char *value)
{
	return utest_write_text(path, value) ? errno : 0;
}

static char pathbuf[256];
static const char *cpu_file(int cpu, const char *name)
{
	snprintf(pathbuf, sizeof(pathbuf), CPU_DIR "/cpu%d/%s", cpu, name);
	return pathbuf;
}

/* Whether this task can be moved onto the processor and runs there. */
static int runs_on(int cpu)
{
	cpu_set_t set, all;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	CPU_ZERO(&all);
	for (int i = 0; i < 64; i++)
		CPU_SET(i, &all);
	int ok = sched_setaffinity(0, sizeof(set), &set) == 0 && sched_getcpu() == cpu;
	sched_setaffinity(0, sizeof(all), &all);
	return ok;
}

#define EXPECT(tcase, cond)                                                                \
	do {                                                                               \
		if (!(cond)) {                                                             \
			utest_fail(tcase, "line %d: %s (last read '%s')", __LINE__, #cond, text); \
			return;                                                            \
		}                                                                          \
	} while (0)

static void online_file(void)
{
	const char *tc = "online_file";
	EXPECT(tc, same(CPU_DIR "/online", "0-3"));
	EXPECT(tc, same(cpu_file(3, "online"), "1"));
	EXPECT(tc, same(cpu_file(3, "hotplug/state"), "237"));
	for (int round = 0; round < 3; round++) {
		EXPECT(tc, wr(cpu_file(3, "online"), "0") == 0);
		EXPECT(tc, same(cpu_file(3, "online"), "0"));
		EXPECT(tc, same(cpu_file(3, "hotplug/state"), "0"));
		EXPECT(tc, same(cpu_file(3, "hotplug/target"), "0"));
		EXPECT(tc, same(CPU_DIR "/online", "0-2"));
		EXPECT(tc, same(CPU_DIR "/offline", "3"));
		/* Nothing may be placed on a processor that is down. */
		EXPECT(tc, !runs_on(3));
		/* Writing the state the device is in already changes nothing. */
		EXPECT(tc, wr(cpu_file(3, "online"), "0") == 0);
		EXPECT(tc, wr(cpu_file(3, "online"), "1") == 0);
		EXPECT(tc, same(cpu_file(3, "online"), "1"));
		EXPECT(tc, same(cpu_file(3, "hotplug/state"), "237"));
		EXPECT(tc, same(CPU_DIR "/online", "0-3"));
		EXPECT(tc, runs_on(3));
	}
	EXPECT(tc, wr(cpu_file(3, "online"), "2") == EINVAL);
	utest_ok(tc);
}

static void target_file(void)
{
	const char *tc = "target_file";
	static const struct {
		const char *value;
		int err;
	} refused[] = { { "1", EINVAL }, { "236", EINVAL }, { "-1", EINVAL }, { "x", EINVAL },
			{ "238", EINVAL } };
	for (unsigned int i = 0; i < sizeof(refused) / sizeof(refused[0]); i++)
		EXPECT(tc, wr(cpu_file(2, "hotplug/target"), refused[i].value) == refused[i].err);
	/* An online processor asked for its own state: nothing to do. */
	EXPECT(tc, wr(cpu_file(2, "hotplug/target"), "237") == 0);
	EXPECT(tc, same(CPU_DIR "/online", "0-3"));
	EXPECT(tc, wr(cpu_file(2, "hotplug/target"), "0") == 0);
	EXPECT(tc, same(cpu_file(2, "hotplug/state"), "0"));
	EXPECT(tc, same(CPU_DIR "/online", "0-1,3"));
	EXPECT(tc, wr(cpu_file(2, "hotplug/target"), "237") == 0);
	EXPECT(tc, same(cpu_file(2, "hotplug/state"), "237"));
	EXPECT(tc, same(CPU_DIR "/online", "0-3"));
	EXPECT(tc, runs_on(2));
	utest_ok(tc);
}

static void fail_file(void)
{
	const char *tc = "fail_file";
	static const char *const refused[] = {
		"88",  /* starting and dying callbacks may not fail */
		"144", "1",   /* a dead callback of a processor that is up */
		"2",	      /* a named state without callbacks */
		"200",	      /* a state without a name */
		"238", "-2", "abc",
	};
	EXPECT(tc, same(cpu_file(1, "hotplug/fail"), "-1"));
	for (unsigned int i = 0; i < sizeof(refused) / sizeof(refused[0]); i++)
		EXPECT(tc, wr(cpu_file(1, "hotplug/fail"), refused[i]) == EINVAL);
	EXPECT(tc, same(cpu_file(1, "hotplug/fail"), "-1"));
	EXPECT(tc, wr(cpu_file(1, "hotplug/fail"), "189") == 0);
	EXPECT(tc, same(cpu_file(1, "hotplug/fail"), "189"));
	EXPECT(tc, wr(cpu_file(1, "hotplug/fail"), "-1") == 0);
	EXPECT(tc, same(cpu_file(1, "hotplug/fail"), "-1"));

	/* An injected failure on the way down: the processor goes back up, once. */
	EXPECT(tc, wr(cpu_file(1, "hotplug/fail"), "189") == 0);
	EXPECT(tc, wr(cpu_file(1, "online"), "0") == EAGAIN);
	EXPECT(tc, same(cpu_file(1, "hotplug/fail"), "-1"));
	EXPECT(tc, same(cpu_file(1, "hotplug/state"), "237"));
	EXPECT(tc, same(cpu_file(1, "online"), "1"));
	EXPECT(tc, same(CPU_DIR "/online", "0-3"));
	EXPECT(tc, runs_on(1));
	/* And on the way up, at a state the control processor runs. */
	EXPECT(tc, wr(cpu_file(1, "online"), "0") == 0);
	EXPECT(tc, wr(cpu_file(1, "hotplug/fail"), "62") == 0);
	EXPECT(tc, wr(cpu_file(1, "online"), "1") == EAGAIN);
	EXPECT(tc, same(cpu_file(1, "hotplug/state"), "0"));
	EXPECT(tc, same(CPU_DIR "/online", "0,2-3"));
	EXPECT(tc, wr(cpu_file(1, "online"), "1") == 0);
	EXPECT(tc, same(cpu_file(1, "hotplug/state"), "237"));
	EXPECT(tc, runs_on(1));
	utest_ok(tc);
}

static void states_file(void)
{
	const char *tc = "states_file";
	struct stat st;
	rd(CPU_DIR "/hotplug/states");
	EXPECT(tc, strncmp(text, "  0: offline\n", 13) == 0);
	EXPECT(tc, strstr(text, "\n 87: cpu:bringup\n"));
	EXPECT(tc, strstr(text, "\n237: online"));
	EXPECT(tc, !strstr(text, "\n200:"));
	EXPECT(tc, stat(CPU_DIR "/hotplug/states", &st) == 0 && (st.st_mode & 0777) == 0444);
	EXPECT(tc, stat(cpu_file(1, "hotplug/target"), &st) == 0 && (st.st_mode & 0777) == 0644);
	EXPECT(tc, stat(cpu_file(1, "hotplug/fail"), &st) == 0 && (st.st_mode & 0777) == 0644);
	EXPECT(tc, stat(cpu_file(1, "hotplug/state"), &st) == 0 && (st.st_mode & 0777) == 0444);
	EXPECT(tc, stat(CPU_DIR "/smt/control", &st) == 0 && (st.st_mode & 0777) == 0644);
	EXPECT(tc, stat(CPU_DIR "/smt/active", &st) == 0 && (st.st_mode & 0777) == 0444);
	utest_ok(tc);
}

static void last_cpu_stays(void)
{
	const char *tc = "last_cpu_stays";
	for (int cpu = 1; cpu <= 3; cpu++)
		EXPECT(tc, wr(cpu_file(cpu, "online"), "0") == 0);
	EXPECT(tc, same(CPU_DIR "/online", "0"));
	/* The boot processor has no "online" file; its target is the way left to ask. */
	EXPECT(tc, access(cpu_file(0, "online"), F_OK) != 0);
	EXPECT(tc, wr(cpu_file(0, "hotplug/target"), "0") == EBUSY);
	EXPECT(tc, same(cpu_file(0, "hotplug/state"), "237"));
	EXPECT(tc, runs_on(0));
	for (int cpu = 1; cpu <= 3; cpu++)
		EXPECT(tc, wr(cpu_file(cpu, "online"), "1") == 0);
	EXPECT(tc, same(CPU_DIR "/online", "0-3"));
	utest_ok(tc);
}

static void smt_absent(void)
{
	const char *tc = "smt_absent";
	EXPECT(tc, same(CPU_DIR "/smt/active", "0"));
	EXPECT(tc, wr(CPU_DIR "/smt/control", "off") == ENODEV);
	EXPECT(tc, wr(CPU_DIR "/smt/control", "forceoff") == ENODEV);
	EXPECT(tc, same(CPU_DIR "/smt/control", "notsupported"));
	EXPECT(tc, same(CPU_DIR "/online", "0-3"));
	utest_ok(tc);
}

/* Two threads per core: processors 0 and 2 are first threads, 1 and 3 their siblings. */
static void smt_two_threads(void)
{
	const char *tc = "smt_two_threads";
	EXPECT(tc, same(CPU_DIR "/smt/control", "on"));
	EXPECT(tc, same(CPU_DIR "/smt/active", "1"));
	EXPECT(tc, wr(CPU_DIR "/smt/control", "3") == EINVAL);
	EXPECT(tc, wr(CPU_DIR "/smt/control", "0") == EINVAL);
	EXPECT(tc, wr(CPU_DIR "/smt/control", "sometimes") == EINVAL);
	EXPECT(tc, same(CPU_DIR "/smt/control", "on"));

	EXPECT(tc, wr(CPU_DIR "/smt/control", "off") == 0);
	EXPECT(tc, same(CPU_DIR "/smt/control", "off"));
	EXPECT(tc, same(CPU_DIR "/online", "0,2"));
	EXPECT(tc, same(CPU_DIR "/smt/active", "0"));
	EXPECT(tc, same(cpu_file(1, "online"), "0"));
	EXPECT(tc, same(cpu_file(3, "online"), "0"));
	/* A second thread that has run once stays down while the control is off. */
	EXPECT(tc, wr(cpu_file(3, "online"), "1") == EPERM);
	EXPECT(tc, same(CPU_DIR "/online", "0,2"));

	/* "2" is the number of threads the cores have: the same as "on". */
	EXPECT(tc, wr(CPU_DIR "/smt/control", "2") == 0);
	EXPECT(tc, same(CPU_DIR "/smt/control", "on"));
	EXPECT(tc, same(CPU_DIR "/online", "0-3"));
	EXPECT(tc, same(CPU_DIR "/smt/active", "1"));
	EXPECT(tc, same(cpu_file(3, "online"), "1"));
	EXPECT(tc, runs_on(3));

	EXPECT(tc, wr(CPU_DIR "/smt/control", "1") == 0);
	EXPECT(tc, same(CPU_DIR "/online", "0,2"));
	EXPECT(tc, wr(CPU_DIR "/smt/control", "on") == 0);
	EXPECT(tc, same(CPU_DIR "/online", "0-3"));

	/* Forced off is for good: the last row of the program. */
	EXPECT(tc, wr(CPU_DIR "/smt/control", "forceoff") == 0);
	EXPECT(tc, same(CPU_DIR "/smt/control", "forceoff"));
	EXPECT(tc, same(CPU_DIR "/online", "0,2"));
	EXPECT(tc, wr(CPU_DIR "/smt/control", "on") == EPERM);
	EXPECT(tc, same(CPU_DIR "/online", "0,2"));
	utest_ok(tc);
}

int main(void)
{
	utest_start("hotplug");
	mkdir("/sys", 0755);
	if (access(CPU_DIR, F_OK) != 0)
		mount("sysfs", "/sys", "sysfs", 0, NULL);
	states_file();
	online_file();
	target_file();
	fail_file();
	last_cpu_stays();
	if (same(CPU_DIR "/smt/control", "notsupported"))
		smt_absent();
	else
		smt_two_threads();
	return utest_end();
}
