/* The status and stat files of processes: the 52 stat fields and the ids they carry, a
 * zombie's and a stopped child's state, escaping of a name, the group list, and what another
 * user sees. */
#include <signal.h>
#include <sys/prctl.h>
#include "proc_util.h"

static char buf[8192];

/* The fields after the name: *count of them, field 3 (the state) first. */
static char **stat_fields(char *text, int *count)
{
	static char *fields[64];
	char *p = strrchr(text, ')');
	int n = 0;

	if (!p)
		return NULL;
	for (p = strtok(p + 1, " \n"); p && n < 64; p = strtok(NULL, " \n"))
		fields[n++] = p;
	*count = n;
	return fields;
}

static void self_stat(void)
{
	int n;
	char **f;

	UTEST_CHECK("self_stat", prctl(PR_SET_NAME, "a b) c") == 0);
	UTEST_CHECK("self_stat", utest_read_text("/proc/self/stat", buf, sizeof(buf)) > 0);
	UTEST_CHECK("self_stat", atoi(buf) == getpid());
	UTEST_CHECK("self_stat", strstr(buf, " (a b) c) R ") != NULL);
	f = stat_fields(buf, &n);
	UTEST_CHECK("self_stat", f && n + 2 == 52);
	/* field k is f[k - 3] */
	UTEST_CHECK("self_stat", !strcmp(f[0], "R"));
	UTEST_CHECK("self_stat", atoi(f[1]) == getppid());
	UTEST_CHECK("self_stat", atoi(f[2]) == getpgrp());
	UTEST_CHECK("self_stat", atoi(f[3]) == getsid(0));
	utest_ok("self_stat");
}

static int has_line(const char *text, const char *line)
{
	return strstr(text, line) != NULL;
}

static void zombie_and_stopped(void)
{
	char path[64];
	siginfo_t si;
	pid_t pid = fork();

	if (pid == 0)
		_exit(3);
	UTEST_CHECK("zombie", pid > 0);
	UTEST_CHECK("zombie", waitid(P_PID, pid, &si, WEXITED | WNOWAIT) == 0);
	snprintf(path, sizeof(path), "/proc/%d/status", pid);
	UTEST_CHECK("zombie", utest_read_text(path, buf, sizeof(buf)) > 0);
	UTEST_CHECK("zombie", has_line(buf, "\nState:\tZ (zombie)\n"));
	UTEST_CHECK("zombie", !has_line(buf, "VmSize") && !has_line(buf, "CoreDumping"));
	snprintf(path, sizeof(path), "/proc/%d/statm", pid);
	UTEST_CHECK("zombie", utest_read_text(path, buf, sizeof(buf)) > 0);
	UTEST_CHECK("zombie", !strcmp(buf, "0 0 0 0 0 0 0\n"));
	UTEST_CHECK("zombie", waitpid(pid, NULL, 0) == pid);
	utest_ok("zombie");

	int status;
	pid = fork();
	if (pid == 0) {
		for (;;)
			pause();
	}
	UTEST_CHECK("stopped", pid > 0);
	kill(pid, SIGSTOP);
	UTEST_CHECK("stopped", waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status));
	snprintf(path, sizeof(path), "/proc/%d/status", pid);
	int got = utest_read_text(path, buf, sizeof(buf)) > 0 && has_line(buf, "\nState:\tT (stopped)\n");
	kill(pid, SIGKILL);
	waitpid(pid, NULL, 0);
	UTEST_CHECK("stopped", got);
	utest_ok("stopped");
}

static void names_and_groups(void)
{
	UTEST_CHECK("escaped_name", prctl(PR_SET_NAME, "x\ny\\z") == 0);
	UTEST_CHECK("escaped_name", utest_read_text("/proc/self/status", buf, sizeof(buf)) > 0);
	UTEST_CHECK("escaped_name", !strncmp(buf, "Name:\tx\\ny\\\\z\n", 14));
	UTEST_CHECK("escaped_name", utest_read_text("/proc/self/stat", buf, sizeof(buf)) > 0);
	UTEST_CHECK("escaped_name", strstr(buf, "(x\ny\\z)") != NULL);
	utest_ok("escaped_name");

	UTEST_CHECK("groups", setgroups(0, NULL) == 0);
	UTEST_CHECK("groups", utest_read_text("/proc/self/status", buf, sizeof(buf)) > 0);
	UTEST_CHECK("groups", has_line(buf, "\nGroups:\t \n"));
	gid_t two[2] = { 5, 7 };
	UTEST_CHECK("groups", setgroups(2, two) == 0);
	UTEST_CHECK("groups", utest_read_text("/proc/self/status", buf, sizeof(buf)) > 0);
	UTEST_CHECK("groups", has_line(buf, "\nGroups:\t5 7 \n"));
	UTEST_CHECK("groups", setgroups(0, NULL) == 0);
	utest_ok("groups");
}

/* Run as another user: init's code bounds read 1 and 1, its stack fields 0. */
static int other_user_view(void)
{
	int n;
	char **f;

	if (utest_read_text("/proc/1/stat", buf, sizeof(buf)) <= 0)
		return 1;
	f = stat_fields(buf, &n);
	if (!f || n != 50)
		return 2;
	if (strcmp(f[23], "1") || strcmp(f[24], "1"))
		return 3;
	if (strcmp(f[25], "0") || strcmp(f[26], "0") || strcmp(f[27], "0"))
		return 4;
	for (int k = 45; k <= 52; k++)
		if (strcmp(f[k - 3], "0"))
			return 5;
	return 0;
}

static void other_user(void)
{
	int rc = utest_as_user(other_user_view);
	if (rc)
		utest_fail("other_user", "check %d failed", rc);
	else
		utest_ok("other_user");
}

int main(void)
{
	utest_start("proc_stat");
	proc_mount();
	self_stat();
	zombie_and_stopped();
	names_and_groups();
	other_user();
	return utest_end();
}
