/* The first programs' ground: arguments and environment, files in the root, a pipe to a
 * child and its exit status, a child killed by a signal, and the restart call's refusals. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

int main(int argc, char **argv, char **envp)
{
	utest_start("basic");
	args(argc, argv, envp);
	files();
	pipe_child();
	killed_child();
	reboot_refusals();
	return utest_end();
}
