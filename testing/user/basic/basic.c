/* The first programs' ground: arguments and environment, files in the root, a pipe to a
 * child and its exit status, a child killed by a signal, the restart call's refusals and the
 * system's figures. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <time.h>
#include "../utest.h"

static void args(int argc, char **argv, char **envp)
{
	UTEST_CHECK("args", argc >= 1);
	UTEST_CHECK("args", strstr(argv[0], "basic") != NULL);
	UTEST_CHECK("args", argv[argc] == NULL);
	UTEST_CHECK("args", getenv("PATH") != NULL && !strcmp(getenv("PATH"), "/bin"));
	UTEST_CHECK("args", envp != NULL);
	utest_ok("args");
}

static void files(void)
{
	static const char text[] = "written, then read back\n";
	char buf[64];
	struct stat st;
	int fd = open("/tmp/basic.file", O_CREAT | O_EXCL | O_RDWR, 0640);

	UTEST_CHECK("files", fd >= 0);
	UTEST_CHECK("files", write(fd, text, sizeof(text) - 1) == (ssize_t)sizeof(text) - 1);
	UTEST_CHECK("files", lseek(fd, 9, SEEK_SET) == 9);
	UTEST_CHECK("files", read(fd, buf, sizeof(buf)) == (ssize_t)sizeof(text) - 1 - 9);
	UTEST_CHECK("files", !memcmp(buf, text + 9, sizeof(text) - 1 - 9));
	UTEST_CHECK("files", fstat(fd, &st) == 0);
	UTEST_CHECK("files", S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0640);
	UTEST_CHECK("files", st.st_size == (off_t)sizeof(text) - 1);
	UTEST_CHECK("files", close(fd) == 0);
	UTEST_CHECK("files", open("/tmp/basic.file", O_CREAT | O_EXCL | O_RDWR, 0640) < 0);
	UTEST_CHECK("files", errno == EEXIST);
	UTEST_CHECK("files", unlink("/tmp/basic.file") == 0);
	UTEST_CHECK("files", stat("/tmp/basic.file", &st) < 0 && errno == ENOENT);
	utest_ok("files");
}

static void pipe_child(void)
{
	int fds[2], status;
	char buf[16];

	UTEST_CHECK("pipe_child", pipe(fds) == 0);
	pid_t parent = getpid();
	pid_t pid = fork();
	UTEST_CHECK("pipe_child", pid >= 0);
	if (pid == 0) {
		close(fds[0]);
		if (getppid() != parent || getpid() == parent)
			_exit(2);
		_exit(write(fds[1], "from child", 10) == 10 ? 42 : 1);
	}
	close(fds[1]);
	ssize_t n = read(fds[0], buf, sizeof(buf));
	UTEST_CHECK("pipe_child", waitpid(pid, &status, 0) == pid);
	/* 2: the child's own pid or its parent's was wrong. */
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 42) {
		utest_fail("pipe_child", "child status %#x", status);
		return;
	}
	UTEST_CHECK("pipe_child", n == 10 && !memcmp(buf, "from child", 10));
	UTEST_CHECK("pipe_child", read(fds[0], buf, sizeof(buf)) == 0);
	close(fds[0]);
	utest_ok("pipe_child");
}

static void killed_child(void)
{
	int status;
	pid_t pid = fork();

	UTEST_CHECK("killed_child", pid >= 0);
	if (pid == 0) {
		for (;;)
			pause();
	}
	UTEST_CHECK("killed_child", kill(pid, SIGTERM) == 0);
	UTEST_CHECK("killed_child", waitpid(pid, &status, 0) == pid);
	UTEST_CHECK("killed_child", WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
	utest_ok("killed_child");
}

/* The restart call refuses a command it does not know, and any caller without the right to
 * restart; the machine stays up. */
static void reboot_refusals(void)
{
	errno = 0;
	UTEST_CHECK("reboot_refusals", reboot(0x7777) == -1 && errno == EINVAL);
	int status;
	pid_t pid = fork();
	UTEST_CHECK("reboot_refusals", pid >= 0);
	if (pid == 0) {
		if (setuid(1000))
			_exit(10);
		errno = 0;
		_exit(reboot(RB_AUTOBOOT) == -1 && errno == EPERM ? 0 : 11);
	}
	UTEST_CHECK("reboot_refusals", waitpid(pid, &status, 0) == pid);
	UTEST_CHECK("reboot_refusals", WIFEXITED(status) && WEXITSTATUS(status) == 0);
	utest_ok("reboot_refusals");
}

/* The system's figures: uptime is the boot-based clock rounded up to whole seconds, the
 * memory totals are in bytes and fit the machine's 512 MiB, and this process counts. */
static void system_figures(void)
{
	struct timespec before, after;
	struct sysinfo si;

	UTEST_CHECK("system_figures", clock_gettime(CLOCK_BOOTTIME, &before) == 0);
	UTEST_CHECK("system_figures", sysinfo(&si) == 0);
	UTEST_CHECK("system_figures", clock_gettime(CLOCK_BOOTTIME, &after) == 0);
	UTEST_CHECK("system_figures", si.uptime >= before.tv_sec + (before.tv_nsec > 0) &&
					      si.uptime <= after.tv_sec + 1);
	UTEST_CHECK("system_figures", si.mem_unit == 1);
	UTEST_CHECK("system_figures", si.totalram > 256UL << 20 && si.totalram <= 512UL << 20);
	UTEST_CHECK("system_figures", si.totalram % 4096 == 0 && si.freeram % 4096 == 0);
	UTEST_CHECK("system_figures", si.freeram > 0 && si.freeram < si.totalram);
	UTEST_CHECK("system_figures", si.totalswap == 0 && si.freeswap == 0);
	UTEST_CHECK("system_figures", si.procs >= 1);
	utest_ok("system_figures");
}

int main(int argc, char **argv, char **envp)
{
	utest_start("basic");
	args(argc, argv, envp);
	files();
	pipe_child();
	killed_child();
	reboot_refusals();
	system_figures();
	return utest_end();
}
