/* A process group left without a parent outside it: its leader A (a child of this program,
 * which is in another group of the same session) exits while A's child B is stopped. B
 * gets SIGHUP and SIGCONT (it takes both). When this program is a subreaper, B becomes its child and
 * the group keeps a parent outside: nothing is sent and B stays stopped. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include "../utest.h"

/* The C library's mount, declared here: its header brings in the kernel's ioctl headers. */
int mount(const char *source, const char *target, const char *type, unsigned long flags,
	  const void *data);

static int report[2]; /* B writes a letter for each signal it takes */

static void on_hup(int sig)
{
	(void)sig;
	if (write(report[1], "H", 1) != 1)
		_exit(30);
}

static void on_cont(int sig)
{
	(void)sig;
	if (write(report[1], "C", 1) != 1)
		_exit(31);
}

/* B's state letter from its stat file, or 0. */
static char state_of(pid_t pid)
{
	char path[64], buf[512];
	snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	if (utest_read_text(path, buf, sizeof(buf)) < 0)
		return 0;
	char *p = strrchr(buf, ')');
	return p && p[1] == ' ' ? p[2] : 0;
}

/* Runs A and B; the pid of B (read back from A through a pipe), or -1. */
static pid_t run_group(void)
{
	int pids[2];
	if (pipe(report) || pipe(pids))
		return -1;
	pid_t a = fork();
	if (a == 0) {
		setpgid(0, 0);
		pid_t b = fork();
		if (b == 0) {
			struct sigaction sa = { 0 };
			sa.sa_handler = on_hup;
			sigaction(SIGHUP, &sa, NULL);
			sa.sa_handler = on_cont;
			sigaction(SIGCONT, &sa, NULL);
			raise(SIGSTOP);
			/* Continued: the handlers have run. */
			_exit(0);
		}
		int status;
		if (waitpid(b, &status, WUNTRACED) != b || !WIFSTOPPED(status))
			_exit(2);
		if (write(pids[1], &b, sizeof(b)) != sizeof(b))
			_exit(3);
		_exit(0);
	}
	pid_t b = -1;
	if (read(pids[0], &b, sizeof(b)) != sizeof(b))
		b = -1;
	int status;
	if (waitpid(a, &status, 0) != a || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		b = -1;
	close(pids[0]);
	close(pids[1]);
	close(report[1]);
	return b;
}

static void orphaned_group_is_hung_up(void)
{
	static const char *const tc = "orphaned_group_is_hung_up";
	pid_t b = run_group();
	if (b < 0) {
		utest_fail(tc, "could not set up the group");
		return;
	}
	char got[4] = { 0 };
	int n = 0;
	while (n < 3 && read(report[0], &got[n], 1) == 1)
		n++;
	close(report[0]);
	/* Both are pending when B runs again; the handlers' frames stack in either order. */
	if (strcmp(got, "HC") && strcmp(got, "CH"))
		utest_fail(tc, "B took \"%s\"", got);
	else
		utest_ok(tc);
}

static void subreaper_keeps_the_group(void)
{
	static const char *const tc = "subreaper_keeps_the_group";
	if (prctl(PR_SET_CHILD_SUBREAPER, 1)) {
		utest_fail(tc, "PR_SET_CHILD_SUBREAPER: errno %d", errno);
		return;
	}
	pid_t b = run_group();
	prctl(PR_SET_CHILD_SUBREAPER, 0);
	if (b < 0) {
		utest_fail(tc, "could not set up the group");
		return;
	}
	char st = state_of(b);
	char c;
	fcntl(report[0], F_SETFL, O_NONBLOCK);
	ssize_t r = read(report[0], &c, 1);
	kill(b, SIGKILL);
	int status;
	pid_t w = waitpid(b, &status, 0);
	close(report[0]);
	if (st != 'T' || r != -1 || w != b || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
		utest_fail(tc, "B state %c, report %zd, wait %d status %#x", st ? st : '?', r, w, status);
	else
		utest_ok(tc);
}

int main(void)
{
	utest_start("exit35");
	mount("proc", "/proc", "proc", 0, NULL); /* EBUSY when already there */
	orphaned_group_is_hung_up();
	subreaper_keeps_the_group();
	return utest_end();
}
