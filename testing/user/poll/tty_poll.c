/* Waiting on a terminal: the loopback line /dev/ttyLB0, whose output comes back as its
 * input, polled with time-outs of 0, 50 ms and none, in raw and in canonical mode, with
 * FIONREAD counting what is there to read, and select and epoll on the same line. */
#define _GNU_SOURCE
#include <poll.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <termios.h>
#include "poll_util.h"

#define LINE0 "/dev/ttyLB0"

static int pending(int fd)
{
	int n = -1;
	return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

/* Waits for the loopback's worker to bring n bytes in (a bounded number of rounds). */
static int wait_pending(int fd, int n)
{
	for (int i = 0; i < 5000 && pending(fd) != n; i++)
		usleep(1000);
	return pending(fd) == n;
}

/* The line without echo or output processing; canonical or raw with VMIN 1. */
static int set_mode(int fd, int canonical)
{
	struct termios tm;
	if (tcgetattr(fd, &tm))
		return -1;
	tm.c_iflag = 0;
	tm.c_oflag = 0;
	tm.c_lflag = canonical ? ICANON : 0;
	tm.c_cc[VMIN] = 1;
	tm.c_cc[VTIME] = 0;
	if (tcsetattr(fd, TCSANOW, &tm))
		return -1;
	return tcflush(fd, TCIOFLUSH);
}

/* Raw mode: nothing to read gives 0 at once and 0 after 50 ms (never sooner); a wait without
 * a limit ends when a child writes; FIONREAD counts the bytes that came back. */
static void raw_mode(void)
{
	int fd = open(LINE0, O_RDWR | O_NOCTTY);
	UTEST_CHECK("raw", fd >= 0);
	UTEST_CHECK("raw", set_mode(fd, 0) == 0);
	UTEST_CHECK("raw", pending(fd) == 0);
	struct pollfd pfd = { fd, POLLIN, 0 };
	UTEST_CHECK("raw", poll(&pfd, 1, 0) == 0 && pfd.revents == 0);
	pfd.events = POLLIN | POLLOUT;
	UTEST_CHECK("raw", poll(&pfd, 1, 0) == 1 && pfd.revents == POLLOUT);
	pfd.events = POLLIN;
	long long start = now_ns();
	UTEST_CHECK("raw", poll(&pfd, 1, 50) == 0 && pfd.revents == 0);
	UTEST_CHECK("raw", now_ns() - start >= 50000000LL);

	pid_t pid = write_when_parent_sleeps(fd, "hello", 5);
	int r = poll(&pfd, 1, -1);
	UTEST_CHECK("raw", reaped_ok(pid));
	UTEST_CHECK("raw", r == 1 && pfd.revents == POLLIN);
	UTEST_CHECK("raw", wait_pending(fd, 5));
	char buf[16];
	UTEST_CHECK("raw", read(fd, buf, sizeof(buf)) == 5 && !memcmp(buf, "hello", 5));
	UTEST_CHECK("raw", pending(fd) == 0);
	UTEST_CHECK("raw", poll(&pfd, 1, 0) == 0);

	/* select and epoll see the same readiness. */
	UTEST_CHECK("raw", write(fd, "xy", 2) == 2 && wait_pending(fd, 2));
	fd_set in;
	FD_ZERO(&in);
	FD_SET(fd, &in);
	struct timeval tv = { 0, 0 };
	UTEST_CHECK("raw", select(fd + 1, &in, NULL, NULL, &tv) == 1 && FD_ISSET(fd, &in));
	int ep = epoll_create1(0);
	struct epoll_event ev = { EPOLLIN, { .u64 = 9 } }, out[2];
	UTEST_CHECK("raw", ep >= 0 && epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0);
	UTEST_CHECK("raw", epoll_wait(ep, out, 2, 0) == 1 && out[0].data.u64 == 9);
	UTEST_CHECK("raw", read(fd, buf, sizeof(buf)) == 2);
	UTEST_CHECK("raw", epoll_wait(ep, out, 2, 0) == 0);
	close(ep);
	close(fd);
	utest_ok("raw");
}

/* Canonical mode: a line without its end is not readable, and FIONREAD does not count it;
 * the newline makes the whole line readable. */
static void canonical_mode(void)
{
	int fd = open(LINE0, O_RDWR | O_NOCTTY);
	UTEST_CHECK("canonical", fd >= 0);
	UTEST_CHECK("canonical", set_mode(fd, 1) == 0);
	struct pollfd pfd = { fd, POLLIN, 0 };
	UTEST_CHECK("canonical", write(fd, "ab", 2) == 2);
	UTEST_CHECK("canonical", poll(&pfd, 1, 50) == 0 && pfd.revents == 0);
	UTEST_CHECK("canonical", pending(fd) == 0);
	pid_t pid = write_when_parent_sleeps(fd, "\n", 1);
	int r = poll(&pfd, 1, -1);
	UTEST_CHECK("canonical", reaped_ok(pid));
	UTEST_CHECK("canonical", r == 1 && pfd.revents == POLLIN);
	UTEST_CHECK("canonical", wait_pending(fd, 3));
	char buf[16];
	UTEST_CHECK("canonical", read(fd, buf, sizeof(buf)) == 3 && !memcmp(buf, "ab\n", 3));
	UTEST_CHECK("canonical", set_mode(fd, 0) == 0);
	close(fd);
	utest_ok("canonical");
}

int main(void)
{
	utest_start("tty_poll");
	if (!proc_ready()) {
		utest_fail("proc", "no /proc");
		return utest_end();
	}
	raw_mode();
	canonical_mode();
	return utest_end();
}
