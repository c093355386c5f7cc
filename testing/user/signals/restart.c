/* Interrupted system calls seen from a program: a pipe read interrupted by a handler
 * installed with SA_RESTART goes on reading and returns the data written later, without
 * it fails with EINTR; a read and a nanosleep of a process stopped and continued go on as
 * if nothing happened (the sleep through the restart call). The signals are sent only once
 * the reader is seen asleep, and each handler run is acknowledged through a second pipe. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include "../utest.h"

/* The C library's mount, declared here: its header brings in the kernel's ioctl headers. */
int mount(const char *source, const char *target, const char *type, unsigned long flags,
	  const void *data);

static int ack[2];
static volatile int handled;

static void on_usr1(int sig)
{
	char c = 'h';
	(void)sig;
	handled++;
	if (write(ack[1], &c, 1) != 1)
		_exit(90);
}

/* The state letter of process pid from its stat file, or 0. */
static char state_of(pid_t pid)
{
	char path[64], buf[512];
	snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	FILE *f = fopen(path, "r");
	if (!f)
		return 0;
	size_t n = fread(buf, 1, sizeof(buf) - 1, f);
	fclose(f);
	buf[n] = 0;
	char *p = strrchr(buf, ')');
	return p && p[1] == ' ' ? p[2] : 0;
}

/* Waits until pid sleeps interruptibly; 0 when it did. */
static int wait_asleep(pid_t pid)
{
	struct timespec pause = { 0, 1000000 };
	for (int i = 0; i < 20000; i++) {
		if (state_of(pid) == 'S')
			return 0;
		nanosleep(&pause, NULL);
	}
	return -1;
}

/* Child: sends SIGUSR1 to the reading parent until the parent says it is done (with
 * restart, the parent is done once its restarted read is asleep again; then the child
 * writes the data). */
static void poker(pid_t parent, int data_fd, int restart)
{
	char c;
	for (;;) {
		if (wait_asleep(parent))
			_exit(1);
		kill(parent, SIGUSR1);
		if (read(ack[0], &c, 1) != 1)
			_exit(2);
		if (restart) {
			/* The read goes on: asleep again in it, then the data. */
			if (wait_asleep(parent))
				_exit(3);
			if (write(data_fd, "data", 4) != 4)
				_exit(4);
			_exit(0);
		}
		/* Without restart the parent's read ends with EINTR and the parent kills us; a
		 * signal that came before the read began leaves it asleep, and we poke again. */
	}
}

static void pipe_read(const char *tcase, int restart)
{
	int data[2];
	char buf[8];
	struct sigaction sa = { 0 };

	sa.sa_handler = on_usr1;
	sa.sa_flags = restart ? SA_RESTART : 0;
	UTEST_CHECK(tcase, sigaction(SIGUSR1, &sa, NULL) == 0);
	UTEST_CHECK(tcase, pipe(data) == 0 && pipe(ack) == 0);
	handled = 0;
	pid_t parent = getpid();
	pid_t child = fork();
	UTEST_CHECK(tcase, child >= 0);
	if (child == 0)
		poker(parent, data[1], restart);
	ssize_t n = read(data[0], buf, sizeof(buf));
	int err = errno, status = 0;
	if (!restart)
		kill(child, SIGKILL);
	/* The child may poke once more before it dies: the wait may be interrupted too. */
	while (waitpid(child, &status, 0) < 0 && errno == EINTR)
		;
	signal(SIGUSR1, SIG_DFL);
	close(data[0]);
	close(data[1]);
	close(ack[0]);
	close(ack[1]);
	if (restart) {
		UTEST_CHECK(tcase, WIFEXITED(status) && WEXITSTATUS(status) == 0);
		UTEST_CHECK(tcase, n == 4 && memcmp(buf, "data", 4) == 0 && handled == 1);
	} else {
		UTEST_CHECK(tcase, n == -1 && err == EINTR && handled >= 1);
	}
	utest_ok(tcase);
}

/* A child blocked in a read or a sleep is stopped and continued; the call carries on.
 * The child reports on its exit status: 0 when the call ended as it should. */
static void stopped_and_continued(const char *tcase, int sleeping)
{
	int data[2], ready[2], status;
	char c;

	UTEST_CHECK(tcase, pipe(data) == 0 && pipe(ready) == 0);
	pid_t child = fork();
	UTEST_CHECK(tcase, child >= 0);
	if (child == 0) {
		char buf[8];
		if (write(ready[1], "r", 1) != 1)
			_exit(10);
		if (sleeping) {
			struct timespec ts = { 3, 0 };
			_exit(nanosleep(&ts, NULL) == 0 ? 0 : 11);
		}
		_exit(read(data[0], buf, sizeof(buf)) == 4 ? 0 : 12);
	}
	UTEST_CHECK(tcase, read(ready[0], &c, 1) == 1);
	UTEST_CHECK(tcase, wait_asleep(child) == 0);
	UTEST_CHECK(tcase, kill(child, SIGSTOP) == 0);
	UTEST_CHECK(tcase, waitpid(child, &status, WUNTRACED) == child && WIFSTOPPED(status));
	UTEST_CHECK(tcase, kill(child, SIGCONT) == 0);
	UTEST_CHECK(tcase, waitpid(child, &status, WCONTINUED) == child && WIFCONTINUED(status));
	if (!sleeping) {
		UTEST_CHECK(tcase, wait_asleep(child) == 0);
		UTEST_CHECK(tcase, write(data[1], "data", 4) == 4);
	}
	UTEST_CHECK(tcase, waitpid(child, &status, 0) == child);
	close(data[0]);
	close(data[1]);
	close(ready[0]);
	close(ready[1]);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		utest_fail(tcase, "child status 0x%x", status);
		return;
	}
	utest_ok(tcase);
}

int main(void)
{
	utest_start("restart");
	mount("proc", "/proc", "proc", 0, NULL); /* EBUSY when already there */
	pipe_read("pipe_read_sa_restart", 1);
	pipe_read("pipe_read_eintr", 0);
	stopped_and_continued("read_stopped", 0);
	stopped_and_continued("nanosleep_stopped", 1);
	return utest_end();
}
