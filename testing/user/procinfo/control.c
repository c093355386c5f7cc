/* The writable control files of /proc/<pid>: the name, the out-of-memory scales and the
 * floor an unprivileged caller cannot go below, the core-dump filter, the timer slack,
 * the login identity; and "personality" beside the personality call. */
#define _GNU_SOURCE
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include "procinfo.h"


/* The bytes one write() of text to the file took, or -errno. */
static long write_once(const char *file, const char *text, size_t len, off_t pos)
{
	int fd = open(file, O_WRONLY);
	if (fd < 0)
		return -errno;
	long n = pos ? pwrite(fd, text, len, pos) : write(fd, text, len);
	long ret = n < 0 ? -errno : n;
	close(fd);
	return ret;
}

static long read_num(const char *file)
{
	char buf[64];
	if (utest_read_text(file, buf, sizeof(buf)) < 0)
		return -100000;
	return strtol(buf, NULL, 0);
}

/* A child that sleeps until killed. */
static pid_t sleeper(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		for (;;)
			pause();
	}
	return pid;
}

static void reap(pid_t pid)
{
	kill(pid, SIGKILL);
	waitpid(pid, NULL, 0);
}

static void comm(void)
{
	char buf[64];

	UTEST_CHECK("comm_newline", write_once("/proc/self/comm", "foo\n", 4, 0) == 4);
	UTEST_CHECK("comm_newline", utest_read_text("/proc/self/comm", buf, sizeof(buf)) == 5);
	UTEST_CHECK("comm_newline", !strcmp(buf, "foo\n\n"));
	utest_ok("comm_newline");

	/* 20 characters: the first 15 are the name, the write takes all 20. */
	UTEST_CHECK("comm_long", write_once("/proc/self/comm", "abcdefghijklmnopqrst", 20, 0) == 20);
	UTEST_CHECK("comm_long", prctl(PR_GET_NAME, buf) == 0 && !strcmp(buf, "abcdefghijklmno"));
	utest_ok("comm_long");

	pid_t child = sleeper();
	UTEST_CHECK("comm_other", write_once(pidfile(child, "comm"), "x", 1, 0) == -EINVAL);
	reap(child);
	utest_ok("comm_other");

	/* The thread directory's entry of the process's own thread. */
	snprintf(path, sizeof(path), "/proc/self/task/%d/comm", (int)getpid());
	UTEST_CHECK("comm_thread", write_once(path, "tname", 5, 0) == 5);
	UTEST_CHECK("comm_thread", prctl(PR_GET_NAME, buf) == 0 && !strcmp(buf, "tname"));
	utest_ok("comm_thread");
}

static void oom(void)
{
	/* oom_adj written, oom_score_adj read back; oom_score_adj written, oom_adj read. */
	static const struct { const char *adj; long score_adj; } legacy[] = {
		{ "-17", -1000 }, { "15", 1000 }, { "5", 294 }, { "-16", -941 }, { "0", 0 },
		{ " 0x3\n", 176 },
	};
	for (unsigned int i = 0; i < sizeof(legacy) / sizeof(legacy[0]); i++) {
		UTEST_CHECK("oom_adj_scale", write_once("/proc/self/oom_adj", legacy[i].adj,
							strlen(legacy[i].adj), 0) ==
					     (long)strlen(legacy[i].adj));
		long got = read_num("/proc/self/oom_score_adj");
		if (got != legacy[i].score_adj) {
			utest_fail("oom_adj_scale", "oom_adj %s gives %ld, not %ld", legacy[i].adj,
				   got, legacy[i].score_adj);
			return;
		}
	}
	utest_ok("oom_adj_scale");

	static const struct { const char *score_adj; long adj; } modern[] = {
		{ "1000", 15 }, { "500", 8 }, { "-1000", -17 }, { "100", 1 }, { "2000", 15 },
	};
	for (unsigned int i = 0; i < sizeof(modern) / sizeof(modern[0]); i++) {
		write_once("/proc/self/oom_score_adj", modern[i].score_adj,
			   strlen(modern[i].score_adj), 0);
		long got = read_num("/proc/self/oom_adj");
		if (got != modern[i].adj) {
			utest_fail("oom_score_adj_scale", "oom_score_adj %s gives oom_adj %ld, not %ld",
				   modern[i].score_adj, got, modern[i].adj);
			return;
		}
	}
	UTEST_CHECK("oom_score_adj_scale", read_num("/proc/self/oom_score_adj") == 2000);
	utest_ok("oom_score_adj_scale");

	static const struct { const char *text; long ret; } range[] = {
		{ "32767", 5 }, { "32768", -EINVAL }, { "-1001", -EINVAL }, { "-1000", 5 },
		{ "12x", -EINVAL }, { "", -EINVAL },
	};
	for (unsigned int i = 0; i < sizeof(range) / sizeof(range[0]); i++) {
		long got = write_once("/proc/self/oom_score_adj", range[i].text,
				      strlen(range[i].text), 0);
		if (got != range[i].ret) {
			utest_fail("oom_score_adj_range", "\"%s\" gives %ld, not %ld", range[i].text,
				   got, range[i].ret);
			return;
		}
	}
	static const struct { const char *text; long ret; } legacy_range[] = {
		{ "16", -EINVAL }, { "-18", -EINVAL }, { "-17", 3 },
	};
	for (unsigned int i = 0; i < sizeof(legacy_range) / sizeof(legacy_range[0]); i++) {
		long got = write_once("/proc/self/oom_adj", legacy_range[i].text,
				      strlen(legacy_range[i].text), 0);
		if (got != legacy_range[i].ret) {
			utest_fail("oom_score_adj_range", "oom_adj \"%s\" gives %ld, not %ld",
				   legacy_range[i].text, got, legacy_range[i].ret);
			return;
		}
	}
	utest_ok("oom_score_adj_range");

	/* A privileged write sets the floor too; an unprivileged child may go up, not below. */
	write_once("/proc/self/oom_score_adj", "300", 3, 0);
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(90);
		/* The change of ids made the process undumpable: its files would be root's. */
		prctl(PR_SET_DUMPABLE, 1);
		if (write_once("/proc/self/oom_score_adj", "400", 3, 0) != 3)
			_exit(1);
		if (write_once("/proc/self/oom_score_adj", "300", 3, 0) != 3)
			_exit(2);
		if (write_once("/proc/self/oom_score_adj", "299", 3, 0) != -EACCES)
			_exit(3);
		if (write_once("/proc/self/oom_adj", "-1", 2, 0) != -EACCES)
			_exit(4);
		if (read_num("/proc/self/oom_score_adj") != 300)
			_exit(5);
		_exit(0);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status)) {
		utest_fail("oom_floor", "unprivileged child status %d", status);
		return;
	}
	/* Root goes below the floor and moves it. */
	UTEST_CHECK("oom_floor", write_once("/proc/self/oom_score_adj", "0", 1, 0) == 1);
	utest_ok("oom_floor");

	char buf[32];
	UTEST_CHECK("oom_score", utest_read_text("/proc/self/oom_score", buf, sizeof(buf)) > 1);
	long score = strtol(buf, NULL, 10);
	UTEST_CHECK("oom_score", score >= 0 && score <= 2000 && buf[strlen(buf) - 1] == '\n');
	/* Never chosen: the score is 0. */
	write_once("/proc/self/oom_score_adj", "-1000", 5, 0);
	UTEST_CHECK("oom_score", read_num("/proc/self/oom_score") == 0);
	write_once("/proc/self/oom_score_adj", "0", 1, 0);
	utest_ok("oom_score");

	/* The legacy file warns once for the whole system, however often it is written. */
	UTEST_CHECK("oom_adj_warning",
		    utest_log_count("/oom_adj is deprecated, please use /proc/") == 1);
	utest_ok("oom_adj_warning");
}

static void coredump_filter(void)
{
	char buf[32];
	static const struct { const char *text; const char *shown; } rows[] = {
		{ "0x33", "00000033\n" }, { "0x233", "00000033\n" }, { "0xfff", "000001ff\n" },
		{ "0", "00000000\n" }, { "017", "0000000f\n" }, { "35", "00000023\n" },
	};
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		UTEST_CHECK("coredump_filter", write_once("/proc/self/coredump_filter", rows[i].text,
							  strlen(rows[i].text), 0) ==
						       (long)strlen(rows[i].text));
		UTEST_CHECK("coredump_filter",
			    utest_read_text("/proc/self/coredump_filter", buf, sizeof(buf)) == 9);
		if (strcmp(buf, rows[i].shown)) {
			utest_fail("coredump_filter", "%s reads back as %s", rows[i].text, buf);
			return;
		}
	}
	UTEST_CHECK("coredump_filter",
		    write_once("/proc/self/coredump_filter", "zz", 2, 0) == -EINVAL);
	/* A child inherits the filter with its address space. */
	write_once("/proc/self/coredump_filter", "0x31", 4, 0);
	pid_t child = sleeper();
	UTEST_CHECK("coredump_filter",
		    utest_read_text(pidfile(child, "coredump_filter"), buf, sizeof(buf)) == 9);
	reap(child);
	UTEST_CHECK("coredump_filter", !strcmp(buf, "00000031\n"));
	write_once("/proc/self/coredump_filter", "0x33", 4, 0);
	utest_ok("coredump_filter");
}

static int slack_of_other(void)
{
	/* Without the sys_nice capability another process's slack is neither read nor set. */
	pid_t parent = getppid();
	char buf[32];
	if (utest_read_text(pidfile(parent, "timerslack_ns"), buf, sizeof(buf)) >= 0 ||
	    errno != EPERM)
		return 1;
	if (write_once(pidfile(parent, "timerslack_ns"), "5", 1, 0) != -EPERM)
		return 2;
	/* Its own slack it may. */
	if (write_once("/proc/self/timerslack_ns", "12345", 5, 0) != 5 ||
	    read_num("/proc/self/timerslack_ns") != 12345)
		return 3;
	return 0;
}

static void timerslack(void)
{
	long def = read_num("/proc/self/timerslack_ns");
	UTEST_CHECK("timerslack_ns", def > 0 && def == prctl(PR_GET_TIMERSLACK));
	UTEST_CHECK("timerslack_ns", write_once("/proc/self/timerslack_ns", "70000", 5, 0) == 5);
	UTEST_CHECK("timerslack_ns", read_num("/proc/self/timerslack_ns") == 70000);
	UTEST_CHECK("timerslack_ns", prctl(PR_GET_TIMERSLACK) == 70000);
	/* 0 restores the default. */
	UTEST_CHECK("timerslack_ns", write_once("/proc/self/timerslack_ns", "0", 1, 0) == 1);
	UTEST_CHECK("timerslack_ns", read_num("/proc/self/timerslack_ns") == def);
	UTEST_CHECK("timerslack_ns",
		    write_once("/proc/self/timerslack_ns", "-1", 2, 0) == -EINVAL);
	/* Another process's, with the capability. */
	pid_t child = sleeper();
	UTEST_CHECK("timerslack_ns", write_once(pidfile(child, "timerslack_ns"), "999", 3, 0) == 3);
	UTEST_CHECK("timerslack_ns", read_num(pidfile(child, "timerslack_ns")) == 999);
	/* A real-time task gets no slack, whatever is written. */
	struct sched_param sp = { .sched_priority = 10 };
	UTEST_CHECK("timerslack_ns", sched_setscheduler(child, SCHED_FIFO, &sp) == 0);
	UTEST_CHECK("timerslack_ns", write_once(pidfile(child, "timerslack_ns"), "999", 3, 0) == 3);
	UTEST_CHECK("timerslack_ns", read_num(pidfile(child, "timerslack_ns")) == 0);
	reap(child);
	UTEST_CHECK("timerslack_ns", utest_as_user(slack_of_other) == 0);
	utest_ok("timerslack_ns");
}

static void loginuid(void)
{
	char buf[32];

	/* Unset at boot: the all-ones value, without a newline. */
	UTEST_CHECK("loginuid", utest_read_text("/proc/self/loginuid", buf, sizeof(buf)) == 10);
	UTEST_CHECK("loginuid", !strcmp(buf, "4294967295"));
	UTEST_CHECK("loginuid", utest_read_text("/proc/self/sessionid", buf, sizeof(buf)) > 0);
	UTEST_CHECK("loginuid", !strcmp(buf, "4294967295"));
	UTEST_CHECK("loginuid", write_once("/proc/self/loginuid", "1000", 4, 1) == -EINVAL);
	UTEST_CHECK("loginuid", write_once("/proc/self/loginuid", "abc", 3, 0) == -EINVAL);
	pid_t child = sleeper();
	UTEST_CHECK("loginuid", write_once(pidfile(child, "loginuid"), "1000", 4, 0) == -EPERM);
	reap(child);
	/* Set in a child (it stays with the child): a session starts. */
	pid_t pid = fork();
	if (pid == 0) {
		char b[32];
		if (write_once("/proc/self/loginuid", "1000", 4, 0) != 4)
			_exit(1);
		if (utest_read_text("/proc/self/loginuid", b, sizeof(b)) < 0 || strcmp(b, "1000"))
			_exit(2);
		if (utest_read_text("/proc/self/sessionid", b, sizeof(b)) < 0 ||
		    !strcmp(b, "4294967295"))
			_exit(3);
		/* The all-ones value unsets it again (root holds the audit capability). */
		if (write_once("/proc/self/loginuid", "4294967295", 10, 0) != 10)
			_exit(4);
		if (utest_read_text("/proc/self/loginuid", b, sizeof(b)) < 0 ||
		    strcmp(b, "4294967295"))
			_exit(5);
		_exit(0);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	UTEST_CHECK("loginuid", WIFEXITED(status) && WEXITSTATUS(status) == 0);
	utest_ok("loginuid");
}

static void personality_file(void)
{
	char buf[32];
	int old = personality(0xffffffff);

	UTEST_CHECK("personality", utest_read_text("/proc/self/personality", buf, sizeof(buf)) == 9);
	char want[16];
	snprintf(want, sizeof(want), "%08x\n", old);
	UTEST_CHECK("personality", !strcmp(buf, want));
	UTEST_CHECK("personality", personality(ADDR_NO_RANDOMIZE) >= 0);
	UTEST_CHECK("personality", utest_read_text("/proc/self/personality", buf, sizeof(buf)) == 9);
	UTEST_CHECK("personality", !strcmp(buf, "00040000\n"));
	personality(old);
	utest_ok("personality");
}

int main(void)
{
	utest_start("procinfo_control");
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	comm();
	oom();
	coredump_filter();
	timerslack();
	loginuid();
	personality_file();
	return utest_end();
}
