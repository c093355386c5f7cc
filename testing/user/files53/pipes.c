/* Pipes and FIFOs from programs: the ring's size and its limits, packet mode, end of file and
 * EPIPE, FIFO opens without a partner, the "pipe:[inode]" name, and the signal a pipe with an
 * owner sends when data arrives. */
#define _GNU_SOURCE
#include <limits.h>
#include <signal.h>
#include "../proc/proc_util.h"

static void sizes(void)
{
	int p[2];
	static char buf[8192];

	UTEST_CHECK("sizes", pipe(p) == 0);
	UTEST_CHECK("sizes", fcntl(p[0], F_GETPIPE_SZ) == 65536);
	UTEST_CHECK("sizes", fcntl(p[1], F_SETPIPE_SZ, 1) == 4096);
	UTEST_CHECK("sizes", fcntl(p[0], F_SETPIPE_SZ, 5000) == 8192);
	errno = 0;
	UTEST_CHECK("sizes", fcntl(p[0], F_SETPIPE_SZ, (long)INT_MAX + 2) == -1 && errno == EINVAL);
	/* 8192 bytes held in two slots: one slot cannot hold them. */
	UTEST_CHECK("sizes", write(p[1], buf, sizeof(buf)) == (ssize_t)sizeof(buf));
	errno = 0;
	UTEST_CHECK("sizes", fcntl(p[0], F_SETPIPE_SZ, 4096) == -1 && errno == EBUSY);
	/* A full pipe refuses a non-blocking writer. */
	UTEST_CHECK("sizes", fcntl(p[1], F_SETFL, O_NONBLOCK) == 0);
	errno = 0;
	UTEST_CHECK("sizes", write(p[1], "x", 1) == -1 && errno == EAGAIN);
	UTEST_CHECK("sizes", read(p[0], buf, sizeof(buf)) == (ssize_t)sizeof(buf));
	close(p[0]);
	close(p[1]);
	utest_ok("sizes");
}

/* pipe-max-size caps an unprivileged user's pipes, new ones included. */
static int small_pipe(void)
{
	int p[2];
	if (pipe(p))
		return 1;
	if (fcntl(p[0], F_GETPIPE_SZ) != 8192)
		return 2;
	if (fcntl(p[0], F_SETPIPE_SZ, 16384) != -1 || errno != EPERM)
		return 3;
	return fcntl(p[0], F_SETPIPE_SZ, 4096) == 4096 ? 0 : 4;
}

static void max_size(void)
{
	char old[32];
	UTEST_CHECK("max_size", utest_read_text("/proc/sys/fs/pipe-max-size", old, sizeof(old)) > 0);
	UTEST_CHECK("max_size", atoi(old) == 1048576);
	int fd = open("/proc/sys/fs/pipe-max-size", O_WRONLY);
	UTEST_CHECK("max_size", fd >= 0 && write(fd, "8192\n", 5) == 5);
	close(fd);
	int ret = utest_as_user(small_pipe);
	/* The privileged keep the default ring. */
	int p[2];
	int root_size = pipe(p) == 0 ? fcntl(p[0], F_GETPIPE_SZ) : -1;
	close(p[0]);
	close(p[1]);
	fd = open("/proc/sys/fs/pipe-max-size", O_WRONLY);
	UTEST_CHECK("max_size", fd >= 0 && write(fd, old, strlen(old)) == (ssize_t)strlen(old));
	close(fd);
	UTEST_CHECK("max_size", ret == 0);
	UTEST_CHECK("max_size", root_size == 65536);
	utest_ok("max_size");
}

static void packets(void)
{
	int p[2];
	char buf[64];

	UTEST_CHECK("packets", pipe2(p, O_DIRECT) == 0);
	UTEST_CHECK("packets", write(p[1], "first", 5) == 5 && write(p[1], "second", 6) == 6);
	/* One write per read; a short read drops the rest of its packet. */
	UTEST_CHECK("packets", read(p[0], buf, sizeof(buf)) == 5 && !memcmp(buf, "first", 5));
	UTEST_CHECK("packets", read(p[0], buf, 3) == 3 && !memcmp(buf, "sec", 3));
	UTEST_CHECK("packets", write(p[1], "third", 5) == 5);
	UTEST_CHECK("packets", read(p[0], buf, sizeof(buf)) == 5 && !memcmp(buf, "third", 5));
	close(p[0]);
	close(p[1]);
	/* Without packet mode the two writes run together. */
	UTEST_CHECK("packets", pipe(p) == 0);
	UTEST_CHECK("packets", write(p[1], "first", 5) == 5 && write(p[1], "second", 6) == 6);
	UTEST_CHECK("packets", read(p[0], buf, sizeof(buf)) == 11 && !memcmp(buf, "firstsecond", 11));
	close(p[0]);
	close(p[1]);
	utest_ok("packets");
}

static void ends(void)
{
	int p[2];
	char c;

	UTEST_CHECK("ends", pipe(p) == 0);
	UTEST_CHECK("ends", write(p[1], "z", 1) == 1);
	close(p[1]);
	/* What was written is read, then end of file. */
	UTEST_CHECK("ends", read(p[0], &c, 1) == 1 && c == 'z');
	UTEST_CHECK("ends", read(p[0], &c, 1) == 0);
	close(p[0]);
	/* With SIGPIPE ignored the writer sees EPIPE. */
	UTEST_CHECK("ends", pipe(p) == 0);
	close(p[0]);
	signal(SIGPIPE, SIG_IGN);
	errno = 0;
	UTEST_CHECK("ends", write(p[1], "x", 1) == -1 && errno == EPIPE);
	signal(SIGPIPE, SIG_DFL);
	close(p[1]);
	utest_ok("ends");
}

static void fifos(void)
{
	const char *path = "/tmp/fifo53";
	char buf[16];
	int status;

	unlink(path);
	UTEST_CHECK("fifo", mkfifo(path, 0600) == 0);
	/* Without a writer a non-blocking reader opens; without a reader a writer cannot. */
	int r = open(path, O_RDONLY | O_NONBLOCK);
	UTEST_CHECK("fifo", r >= 0);
	UTEST_CHECK("fifo", read(r, buf, sizeof(buf)) == 0);
	close(r);
	errno = 0;
	UTEST_CHECK("fifo", open(path, O_WRONLY | O_NONBLOCK) == -1 && errno == ENXIO);
	/* A blocking open waits for the other side, here another process. */
	pid_t pid = fork();
	UTEST_CHECK("fifo", pid >= 0);
	if (pid == 0) {
		int w = open(path, O_WRONLY);
		_exit(w >= 0 && write(w, "through", 7) == 7 ? 0 : 1);
	}
	r = open(path, O_RDONLY);
	UTEST_CHECK("fifo", r >= 0);
	ssize_t n, total = 0;
	while ((n = read(r, buf + total, sizeof(buf) - total)) > 0)
		total += n;
	UTEST_CHECK("fifo", total == 7 && !memcmp(buf, "through", 7));
	close(r);
	UTEST_CHECK("fifo", waitpid(pid, &status, 0) == pid && status == 0);
	/* Read-write open of a FIFO needs no partner. */
	int rw = open(path, O_RDWR);
	UTEST_CHECK("fifo", rw >= 0 && write(rw, "a", 1) == 1 && read(rw, buf, 1) == 1);
	close(rw);
	struct stat st;
	UTEST_CHECK("fifo", stat(path, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_size == 0);
	unlink(path);
	utest_ok("fifo");
}

static void names(void)
{
	int p[2];
	char link[64], want[64], path[64];
	struct stat st;

	UTEST_CHECK("pipe_name", pipe(p) == 0);
	UTEST_CHECK("pipe_name", fstat(p[0], &st) == 0 && S_ISFIFO(st.st_mode));
	snprintf(path, sizeof(path), "/proc/self/fd/%d", p[1]);
	ssize_t n = readlink(path, link, sizeof(link) - 1);
	UTEST_CHECK("pipe_name", n > 0);
	link[n] = '\0';
	snprintf(want, sizeof(want), "pipe:[%lu]", (unsigned long)st.st_ino);
	if (strcmp(link, want)) {
		utest_fail("pipe_name", "link '%s', expected '%s'", link, want);
		return;
	}
	close(p[0]);
	close(p[1]);
	utest_ok("pipe_name");
}

static volatile sig_atomic_t got_sig, got_fd, got_band;
static void on_rt(int sig, siginfo_t *si, void *uc)
{
	(void)uc;
	got_sig = sig;
	got_fd = si->si_fd;
	got_band = si->si_code;
}

/* O_ASYNC with an owner and F_SETSIG: data arriving on the read end raises the chosen signal
 * with the descriptor in its information; without F_SETSIG it is SIGIO. */
static void async(void)
{
	int p[2];
	struct sigaction sa;
	struct f_owner_ex ex;

	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = on_rt;
	sa.sa_flags = SA_SIGINFO | SA_RESTART;
	UTEST_CHECK("async", sigaction(SIGRTMIN + 1, &sa, NULL) == 0);
	UTEST_CHECK("async", sigaction(SIGIO, &sa, NULL) == 0);
	UTEST_CHECK("async", pipe(p) == 0);
	UTEST_CHECK("async", fcntl(p[0], F_SETOWN, getpid()) == 0);
	UTEST_CHECK("async", fcntl(p[0], F_GETOWN) == getpid());
	UTEST_CHECK("async", fcntl(p[0], F_GETOWN_EX, &ex) == 0);
	UTEST_CHECK("async", ex.type == F_OWNER_PID && ex.pid == getpid());
	UTEST_CHECK("async", fcntl(p[0], F_SETSIG, SIGRTMIN + 1) == 0);
	UTEST_CHECK("async", fcntl(p[0], F_GETSIG) == SIGRTMIN + 1);
	errno = 0;
	UTEST_CHECK("async", fcntl(p[0], F_SETSIG, 65) == -1 && errno == EINVAL);
	UTEST_CHECK("async", fcntl(p[0], F_SETFL, O_ASYNC | O_NONBLOCK) == 0);
	UTEST_CHECK("async", (fcntl(p[0], F_GETFL) & (O_ASYNC | O_NONBLOCK | O_ACCMODE)) ==
				     (O_ASYNC | O_NONBLOCK | O_RDONLY));
	/* The pipe is written by a child: the signal comes to the owner. */
	pid_t pid = fork();
	if (pid == 0)
		_exit(write(p[1], "s", 1) == 1 ? 0 : 1);
	int status;
	UTEST_CHECK("async", waitpid(pid, &status, 0) == pid && status == 0);
	for (int i = 0; i < 1000 && !got_sig; i++)
		usleep(1000);
	UTEST_CHECK("async", got_sig == SIGRTMIN + 1 && got_fd == p[0]);
	UTEST_CHECK("async", got_band == POLL_IN);
	got_sig = 0;
	UTEST_CHECK("async", fcntl(p[0], F_SETSIG, 0) == 0);
	UTEST_CHECK("async", write(p[1], "t", 1) == 1);
	for (int i = 0; i < 1000 && !got_sig; i++)
		usleep(1000);
	UTEST_CHECK("async", got_sig == SIGIO);
	/* A process group as owner reads back negative (the program leads its own group: the
	 * first process's group is 0). */
	UTEST_CHECK("async", setpgid(0, 0) == 0 && getpgrp() == getpid());
	UTEST_CHECK("async", fcntl(p[0], F_SETOWN, -getpgrp()) == 0);
	UTEST_CHECK("async", fcntl(p[0], F_GETOWN) == -getpgrp());
	UTEST_CHECK("async", fcntl(p[0], F_GETOWN_EX, &ex) == 0 && ex.type == F_OWNER_PGRP);
	signal(SIGIO, SIG_DFL);
	close(p[0]);
	close(p[1]);
	utest_ok("async");
}

int main(void)
{
	utest_start("pipes");
	proc_mount();
	sizes();
	max_size();
	packets();
	ends();
	fifos();
	names();
	async();
	return utest_end();
}
