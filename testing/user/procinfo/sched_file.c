/* The "sched" file of a sleeping child, line by line: every name in its order and in its
 * form (a split nanosecond value or a plain number), with and without scheduler statistics
 * (the kernel parameter "schedstats=enable"), and a write that clears the statistics but
 * keeps the run time. */
#define _GNU_SOURCE
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include "procinfo.h"

static char text[16384];


/* 'N': "%-45s:%14lld.%06ld"; 'P': "%-45s:%21lld". */
struct row {
	const char *name;
	char form;
	int stats; /* only while statistics are on */
};

static const struct row rows[] = {
	{ "se.exec_start", 'N', 0 }, { "se.vruntime", 'N', 0 },
	{ "se.sum_exec_runtime", 'N', 0 }, { "se.nr_migrations", 'P', 0 },
	{ "sum_sleep_runtime", 'N', 1 }, { "sum_block_runtime", 'N', 1 },
	{ "wait_start", 'N', 1 }, { "sleep_start", 'N', 1 }, { "block_start", 'N', 1 },
	{ "sleep_max", 'N', 1 }, { "block_max", 'N', 1 }, { "exec_max", 'N', 1 },
	{ "slice_max", 'N', 1 }, { "wait_max", 'N', 1 }, { "wait_sum", 'N', 1 },
	{ "wait_count", 'P', 1 }, { "iowait_sum", 'N', 1 }, { "iowait_count", 'P', 1 },
	{ "nr_migrations_cold", 'P', 1 }, { "nr_failed_migrations_affine", 'P', 1 },
	{ "nr_failed_migrations_running", 'P', 1 }, { "nr_failed_migrations_hot", 'P', 1 },
	{ "nr_forced_migrations", 'P', 1 }, { "nr_wakeups", 'P', 1 },
	{ "nr_wakeups_sync", 'P', 1 }, { "nr_wakeups_migrate", 'P', 1 },
	{ "nr_wakeups_local", 'P', 1 }, { "nr_wakeups_remote", 'P', 1 },
	{ "nr_wakeups_affine", 'P', 1 }, { "nr_wakeups_affine_attempts", 'P', 1 },
	{ "nr_wakeups_passive", 'P', 1 }, { "nr_wakeups_idle", 'P', 1 },
	{ "avg_atom", 'N', 1 }, { "avg_per_cpu", 'N', 1 },
	{ "nr_switches", 'P', 0 }, { "nr_voluntary_switches", 'P', 0 },
	{ "nr_involuntary_switches", 'P', 0 }, { "se.load.weight", 'P', 0 },
	{ "se.avg.load_sum", 'P', 0 }, { "se.avg.runnable_sum", 'P', 0 },
	{ "se.avg.util_sum", 'P', 0 }, { "se.avg.load_avg", 'P', 0 },
	{ "se.avg.runnable_avg", 'P', 0 }, { "se.avg.util_avg", 'P', 0 },
	{ "se.avg.last_update_time", 'P', 0 }, { "se.avg.util_est", 'P', 0 },
	{ "policy", 'P', 0 }, { "prio", 'P', 0 }, { "se.slice", 'P', 0 },
	{ "clock-delta", 'P', 0 },
};

/* The value of the named line ("" when absent). */
static const char *value_of(const char *buf, const char *name, char *out, size_t size)
{
	char key[64];
	snprintf(key, sizeof(key), "\n%-45s:", name);
	const char *p = strstr(buf, key);
	out[0] = '\0';
	if (p) {
		p += strlen(key);
		size_t n = strcspn(p, "\n");
		if (n >= size)
			n = size - 1;
		memcpy(out, p, n);
		out[n] = '\0';
	}
	return out;
}

static void reset(pid_t pid, int stats)
{
	/* A write clears the statistics; the run time stays. */
	char before[64], after[64], wakeups[64];
	value_of(text, "se.sum_exec_runtime", before, sizeof(before));
	int fd = open(pidfile(pid, "sched"), O_WRONLY);
	UTEST_CHECK("reset", fd >= 0 && write(fd, "anything", 8) == 8);
	close(fd);
	UTEST_CHECK("reset", utest_read_text(pidfile(pid, "sched"), text, sizeof(text)) > 0);
	value_of(text, "se.sum_exec_runtime", after, sizeof(after));
	UTEST_CHECK("reset", before[0] && !strcmp(before, after));
	if (stats) {
		value_of(text, "nr_wakeups", wakeups, sizeof(wakeups));
		UTEST_CHECK("reset", atoll(wakeups) == 0 && wakeups[0]);
		value_of(text, "wait_count", wakeups, sizeof(wakeups));
		UTEST_CHECK("reset", atoll(wakeups) == 0);
	}
	utest_ok("reset");
}

int main(void)
{
	char cmdline[1024];
	int fds[2];

	utest_start("procinfo_sched");
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	int stats = utest_read_text("/proc/cmdline", cmdline, sizeof(cmdline)) > 0 &&
		    strstr(cmdline, "schedstats=enable");
	pid_t pid = blocked_child(fds);
	if (pid < 0)
		return 1;

	if (utest_read_text(pidfile(pid, "sched"), text, sizeof(text)) <= 0) {
		utest_fail("lines", "no text");
		return utest_end();
	}
	char head[160];
	snprintf(head, sizeof(head), "sched_file (%d, #threads: 1)\n"
		 "-------------------------------------------------------------------\n", (int)pid);
	const char *p = text;
	if (strncmp(p, head, strlen(head))) {
		utest_fail("lines", "the head is not \"%s\"", head);
		return utest_end();
	}
	p += strlen(head);
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		if (rows[i].stats && !stats)
			continue;
		const char *end = strchr(p, '\n');
		if (!end) {
			utest_fail("lines", "the text ends before \"%s\"", rows[i].name);
			return utest_end();
		}
		char line[160], want[64], name[64];
		size_t n = (size_t)(end - p) < sizeof(line) - 1 ? (size_t)(end - p) : sizeof(line) - 1;
		memcpy(line, p, n);
		line[n] = '\0';
		snprintf(want, sizeof(want), "%-45s:", rows[i].name);
		/* The name column, then the value right-aligned in its width. */
		long long hi;
		long lo;
		char tail;
		int ok = !strncmp(line, want, 46);
		if (ok && rows[i].form == 'N')
			ok = strlen(line) == 46 + 14 + 1 + 6 && line[46 + 14] == '.' &&
			     sscanf(line + 46, "%lld.%6ld%c", &hi, &lo, &tail) == 2;
		else if (ok)
			ok = strlen(line) == 46 + 21 && sscanf(line + 46, "%lld%c", &hi, &tail) == 1;
		if (!ok) {
			strncpy(name, rows[i].name, sizeof(name) - 1);
			name[sizeof(name) - 1] = '\0';
			utest_fail("lines", "line \"%s\" is not the %c line of %s", line, rows[i].form,
				   name);
			return utest_end();
		}
		p = end + 1;
	}
	if (*p) {
		utest_fail("lines", "more text after clock-delta: \"%.60s\"", p);
		return utest_end();
	}
	utest_ok(stats ? "lines_with_stats" : "lines");

	reset(pid, stats);
	end_blocked_child(pid, fds);
	return utest_end();
}
