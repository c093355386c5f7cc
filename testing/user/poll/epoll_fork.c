/* Epoll across fork: the level, edge and one-shot table over a pipe that other processes
 * write, an instance that parent and child share after fork, a watch that outlives the
 * child's closing of its copies, a blocking wait woken from another process, the control
 * errors seen from user space, and the instance's fdinfo and link through /proc. */
#define _GNU_SOURCE
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include "poll_util.h"

/* Writes one byte into fd from a child process and reaps it. */
static int write_from_child(int fd)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(write(fd, "w", 1) == 1 ? 0 : 1);
	return reaped_ok(pid);
}

/* The number of events a child's wait on the shared instance takes; -1 on failure. */
static int wait_in_child(int ep)
{
	int p[2];
	if (pipe(p))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		struct epoll_event ev[4];
		char n = (char)epoll_wait(ep, ev, 4, 0);
		_exit(write(p[1], &n, 1) == 1 ? 0 : 1);
	}
	close(p[1]);
	char n = -1;
	int ok = read(p[0], &n, 1) == 1 && reaped_ok(pid);
	close(p[0]);
	return ok ? n : -1;
}

/* Level-triggered items are reported while ready, edge-triggered ones after each new
 * write, one-shot ones once until modified; a child's wait on the inherited instance takes
 * from the same ready list as the parent's. */
static void trigger_table(void)
{
	static const struct {
		const char *name;
		unsigned int mode;
		int again, after_write, after_mod, child, parent_after_child;
	} rows[] = {
		{ "level", 0, 1, 1, 1, 1, 1 },
		{ "edge", EPOLLET, 0, 1, 1, 1, 0 },
		{ "oneshot", EPOLLONESHOT, 0, 0, 1, 1, 0 },
	};
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int ep = epoll_create1(0), p[2];
		UTEST_CHECK("table", ep >= 0 && pipe(p) == 0);
		struct epoll_event ev = { EPOLLIN | rows[i].mode, { .u64 = 0x1234 + i } }, out[4];
		UTEST_CHECK("table", epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev) == 0);
		UTEST_CHECK("table", epoll_wait(ep, out, 4, 0) == 0);
		UTEST_CHECK("table", write_from_child(p[1]));
		int first = epoll_wait(ep, out, 4, 0);
		int data_ok = first == 1 && out[0].data.u64 == 0x1234 + i && out[0].events == EPOLLIN;
		int again = epoll_wait(ep, out, 4, 0);
		UTEST_CHECK("table", write_from_child(p[1]));
		int after_write = epoll_wait(ep, out, 4, 0);
		UTEST_CHECK("table", epoll_ctl(ep, EPOLL_CTL_MOD, p[0], &ev) == 0);
		int after_mod = epoll_wait(ep, out, 4, 0);
		UTEST_CHECK("table", epoll_ctl(ep, EPOLL_CTL_MOD, p[0], &ev) == 0);
		int child = wait_in_child(ep);
		int parent_after_child = epoll_wait(ep, out, 4, 0);
		if (!data_ok || again != rows[i].again || after_write != rows[i].after_write ||
		    after_mod != rows[i].after_mod || child != rows[i].child ||
		    parent_after_child != rows[i].parent_after_child) {
			utest_fail("table", "%s: first %d again %d after write %d after mod %d child %d parent %d",
				   rows[i].name, first, again, after_write, after_mod, child,
				   parent_after_child);
			return;
		}
		close(ep);
		close(p[0]);
		close(p[1]);
	}
	utest_ok("table");
}

/* The child closes its copies of the instance and of the watched descriptor: the parent's
 * watch stays, since its own copies keep both files open; the parent's close of the last
 * reference then ends the watch. */
static void watch_survives_child(void)
{
	int ep = epoll_create1(0), p[2];
	UTEST_CHECK("child_close", ep >= 0 && pipe(p) == 0);
	struct epoll_event ev = { EPOLLIN, { .u64 = 7 } }, out[2];
	UTEST_CHECK("child_close", epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		close(p[0]);
		close(ep);
		_exit(write(p[1], "x", 1) == 1 ? 0 : 1);
	}
	UTEST_CHECK("child_close", reaped_ok(pid));
	UTEST_CHECK("child_close", epoll_wait(ep, out, 2, 0) == 1 && out[0].data.u64 == 7);
	/* A duplicate keeps the file, and with it the watch. */
	int dup_fd = dup(p[0]);
	UTEST_CHECK("child_close", dup_fd >= 0);
	close(p[0]);
	UTEST_CHECK("child_close", epoll_wait(ep, out, 2, 0) == 1 && out[0].data.u64 == 7);
	errno = 0;
	UTEST_CHECK("child_close", epoll_ctl(ep, EPOLL_CTL_DEL, p[0], NULL) == -1 && errno == EBADF);
	close(dup_fd);
	UTEST_CHECK("child_close", epoll_wait(ep, out, 2, 0) == 0);
	close(ep);
	close(p[1]);
	utest_ok("child_close");
}

/* A wait without a limit is woken by a write from another process; epoll_pwait2 with a
 * 50 ms limit and nothing ready returns 0 no sooner. */
static void blocking_waits(void)
{
	int ep = epoll_create1(EPOLL_CLOEXEC), p[2];
	UTEST_CHECK("blocking", ep >= 0 && pipe(p) == 0);
	struct epoll_event ev = { EPOLLIN, { .u64 = 5 } }, out[2];
	UTEST_CHECK("blocking", epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev) == 0);
	struct timespec ts = { 0, 50000000 };
	long long start = now_ns();
	UTEST_CHECK("blocking", epoll_pwait2(ep, out, 2, &ts, NULL) == 0);
	UTEST_CHECK("blocking", now_ns() - start >= 50000000LL);
	start = now_ns();
	UTEST_CHECK("blocking", epoll_wait(ep, out, 2, 50) == 0);
	UTEST_CHECK("blocking", now_ns() - start >= 50000000LL);
	pid_t pid = write_when_parent_sleeps(p[1], "x", 1);
	int r = epoll_wait(ep, out, 2, -1);
	UTEST_CHECK("blocking", reaped_ok(pid));
	UTEST_CHECK("blocking", r == 1 && out[0].data.u64 == 5 && out[0].events == EPOLLIN);
	int flags = fcntl(ep, F_GETFD);
	UTEST_CHECK("blocking", flags >= 0 && (flags & FD_CLOEXEC));
	close(ep);
	close(p[0]);
	close(p[1]);
	utest_ok("blocking");
}

/* The control checks from user space: itself, loops, depth, exclusive rules, a regular
 * file, maxevents bounds. */
static void control_errors(void)
{
	int e[6], p[2];
	for (int i = 0; i < 6; i++) {
		e[i] = epoll_create(1);
		UTEST_CHECK("errors", e[i] >= 0);
	}
	UTEST_CHECK("errors", pipe(p) == 0);
	int reg = open("/tmp/epoll.regular", O_CREAT | O_RDWR, 0600);
	UTEST_CHECK("errors", reg >= 0);
	struct epoll_event ev = { EPOLLIN, { 0 } }, out[2];
	static const struct {
		int op, epfd, fd; /* indexes: 0-5 instances, 6 pipe reader, 7 regular file */
		unsigned int events;
		int err;
	} rows[] = {
		{ EPOLL_CTL_ADD, 0, 0, EPOLLIN, EINVAL },
		{ EPOLL_CTL_ADD, 0, 1, EPOLLIN, 0 },
		{ EPOLL_CTL_ADD, 1, 0, EPOLLIN, ELOOP },
		{ EPOLL_CTL_ADD, 1, 2, EPOLLIN, 0 },
		{ EPOLL_CTL_ADD, 2, 3, EPOLLIN, 0 },
		{ EPOLL_CTL_ADD, 3, 4, EPOLLIN, 0 },
		{ EPOLL_CTL_ADD, 4, 5, EPOLLIN, ELOOP }, /* a sixth level */
		{ EPOLL_CTL_ADD, 5, 7, EPOLLIN, EPERM },
		{ EPOLL_CTL_ADD, 5, 6, EPOLLIN | EPOLLEXCLUSIVE | EPOLLONESHOT, EINVAL },
		{ EPOLL_CTL_ADD, 5, 6, EPOLLIN | EPOLLEXCLUSIVE | EPOLLPRI, EINVAL },
		{ EPOLL_CTL_ADD, 5, 6, EPOLLIN | EPOLLEXCLUSIVE | EPOLLRDHUP, EINVAL },
		{ EPOLL_CTL_ADD, 5, 6, EPOLLIN | EPOLLEXCLUSIVE, 0 },
		{ EPOLL_CTL_MOD, 5, 6, EPOLLIN, EINVAL },
		{ EPOLL_CTL_ADD, 5, 6, EPOLLIN, EEXIST },
	};
	int fds[8] = { e[0], e[1], e[2], e[3], e[4], e[5], p[0], reg };
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		ev.events = rows[i].events;
		errno = 0;
		int r = epoll_ctl(fds[rows[i].epfd], rows[i].op, fds[rows[i].fd], &ev);
		if (rows[i].err ? r != -1 || errno != rows[i].err : r != 0) {
			utest_fail("errors", "row %u: %d errno %d", i, r, errno);
			return;
		}
	}
	errno = 0;
	UTEST_CHECK("errors", epoll_wait(e[0], out, 0, 0) == -1 && errno == EINVAL);
	errno = 0;
	UTEST_CHECK("errors", syscall(SYS_epoll_wait, e[0], out, 178956971, 0) == -1 && errno == EINVAL);
	errno = 0;
	UTEST_CHECK("errors", epoll_create(0) == -1 && errno == EINVAL);
	for (int i = 0; i < 6; i++)
		close(e[i]);
	close(p[0]);
	close(p[1]);
	close(reg);
	unlink("/tmp/epoll.regular");
	utest_ok("errors");
}

/* The instance's link names its kind; its fdinfo has one line per watch in the fixed
 * layout after the common lines. */
static void proc_text(void)
{
	int ep = epoll_create1(0), p[2];
	UTEST_CHECK("proc", ep >= 0 && pipe(p) == 0);
	struct epoll_event ev = { EPOLLIN | EPOLLOUT, { .u64 = 0xabcdef } };
	UTEST_CHECK("proc", epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev) == 0);
	UTEST_CHECK("proc", !strcmp(fd_link(ep), "anon_inode:[eventpoll]"));
	struct stat st;
	UTEST_CHECK("proc", fstat(p[0], &st) == 0);
	char want[160];
	snprintf(want, sizeof(want), "tfd: %8d events: %8x data: %16llx  pos:%lli ino:%lx sdev:%x\n",
		 p[0], EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP, 0xabcdefULL, 0LL,
		 (unsigned long)st.st_ino, (major(st.st_dev) << 20) | minor(st.st_dev));
	const char *text = fdinfo_of(ep);
	const char *line = strstr(text, "tfd: ");
	if (!line || strcmp(line, want)) {
		utest_fail("proc", "fdinfo \"%s\", expected the line \"%s\"", text, want);
		return;
	}
	UTEST_CHECK("proc", !strncmp(text, "pos:\t0\n", 7));
	close(ep);
	close(p[0]);
	close(p[1]);
	utest_ok("proc");
}

int main(void)
{
	utest_start("epoll_fork");
	if (!proc_ready()) {
		utest_fail("proc", "no /proc");
		return utest_end();
	}
	trigger_table();
	watch_survives_child();
	blocking_waits();
	control_errors();
	proc_text();
	return utest_end();
}
