/* The scheduler calls seen from a program: the priority ranges of every policy, the
 * round-robin interval, the size rules of the attribute record in both directions, bad
 * process numbers, and a real-time request from an unprivileged process. */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include "../utest.h"

/* The attribute record as the calls take it: 48 bytes in its first form, 56 with the
 * utilisation clamps. */
struct attr {
	uint32_t size;
	uint32_t policy;
	uint64_t flags;
	int32_t nice;
	uint32_t priority;
	uint64_t runtime, deadline, period;
	uint32_t util_min, util_max;
};

enum { FLAG_UTIL_CLAMP_MIN = 0x20 };

static long setattr(pid_t pid, void *attr, unsigned int flags)
{
	return syscall(SYS_sched_setattr, pid, attr, flags);
}

static long getattr(pid_t pid, void *attr, unsigned int size, unsigned int flags)
{
	return syscall(SYS_sched_getattr, pid, attr, size, flags);
}

static void priority_ranges(void)
{
	static const struct {
		int policy, max, min;
	} rows[] = {
		{ SCHED_FIFO, 99, 1 }, { SCHED_RR, 99, 1 },  { SCHED_OTHER, 0, 0 },
		{ SCHED_BATCH, 0, 0 }, { SCHED_IDLE, 0, 0 },
	};
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int max = sched_get_priority_max(rows[i].policy);
		int min = sched_get_priority_min(rows[i].policy);
		if (max != rows[i].max || min != rows[i].min) {
			utest_fail("priority_ranges", "policy %d: %d..%d, want %d..%d",
				   rows[i].policy, min, max, rows[i].min, rows[i].max);
			return;
		}
	}
	errno = 0;
	UTEST_CHECK("priority_ranges", sched_get_priority_max(42) == -1 && errno == EINVAL);
	utest_ok("priority_ranges");
}

/* Round robin reports its slice, 0.1 s; FIFO has none. Runs in a child, which leaves the
 * policy behind when it ends. */
static void rr_interval_child(void)
{
	struct sched_param sp = { .sched_priority = 1 };
	struct timespec ts;

	if (sched_setscheduler(0, SCHED_RR, &sp) || sched_rr_get_interval(0, &ts))
		_exit(1);
	if (ts.tv_sec != 0 || ts.tv_nsec != 100000000)
		_exit(2);
	if (sched_setscheduler(0, SCHED_FIFO, &sp) || sched_rr_get_interval(0, &ts))
		_exit(3);
	if (ts.tv_sec != 0 || ts.tv_nsec != 0)
		_exit(4);
	if (sched_getscheduler(0) != SCHED_FIFO)
		_exit(5);
	_exit(0);
}

static void rr_interval(void)
{
	int status;
	pid_t pid = fork();
	UTEST_CHECK("rr_interval", pid >= 0);
	if (pid == 0)
		rr_interval_child();
	UTEST_CHECK("rr_interval", waitpid(pid, &status, 0) == pid);
	if (!WIFEXITED(status) || WEXITSTATUS(status)) {
		utest_fail("rr_interval", "child status %#x", status);
		return;
	}
	utest_ok("rr_interval");
}

static void getattr_sizes(void)
{
	unsigned char buf[4200];

	memset(buf, 0xa5, sizeof(buf));
	errno = 0;
	UTEST_CHECK("getattr_sizes", getattr(0, buf, 47, 0) == -1 && errno == EINVAL);
	errno = 0;
	UTEST_CHECK("getattr_sizes", getattr(0, buf, 4097, 0) == -1 && errno == EINVAL);
	errno = 0;
	UTEST_CHECK("getattr_sizes", getattr(0, buf, 100, 1) == -1 && errno == EINVAL);
	UTEST_CHECK("getattr_sizes", getattr(0, buf, 100, 0) == 0);
	struct attr a;
	memcpy(&a, buf, sizeof(a));
	UTEST_CHECK("getattr_sizes", a.size == 56);
	UTEST_CHECK("getattr_sizes", a.policy == SCHED_OTHER);
	/* Nothing is written past the record the kernel knows. */
	UTEST_CHECK("getattr_sizes", buf[56] == 0xa5 && buf[99] == 0xa5);
	utest_ok("getattr_sizes");
}

static void setattr_sizes(void)
{
	unsigned char buf[128];
	struct attr a;

	/* Too small a record: refused with the size the kernel knows written back. */
	memset(buf, 0, sizeof(buf));
	a = (struct attr){ .size = 40, .policy = SCHED_OTHER };
	memcpy(buf, &a, sizeof(a));
	errno = 0;
	UTEST_CHECK("setattr_sizes", setattr(0, buf, 0) == -1 && errno == E2BIG);
	memcpy(&a, buf, sizeof(a));
	UTEST_CHECK("setattr_sizes", a.size == 56);

	/* A larger record is accepted only when its unknown tail is zero. */
	memset(buf, 0, sizeof(buf));
	a = (struct attr){ .size = 64, .policy = SCHED_OTHER };
	memcpy(buf, &a, sizeof(a));
	UTEST_CHECK("setattr_sizes", setattr(0, buf, 0) == 0);
	buf[60] = 1;
	errno = 0;
	UTEST_CHECK("setattr_sizes", setattr(0, buf, 0) == -1 && errno == E2BIG);
	memcpy(&a, buf, sizeof(a));
	UTEST_CHECK("setattr_sizes", a.size == 56);

	/* The clamp flags need the record that holds the clamps. */
	memset(buf, 0, sizeof(buf));
	a = (struct attr){ .size = 48, .policy = SCHED_OTHER, .flags = FLAG_UTIL_CLAMP_MIN };
	memcpy(buf, &a, sizeof(a));
	errno = 0;
	UTEST_CHECK("setattr_sizes", setattr(0, buf, 0) == -1 && errno == EINVAL);
	utest_ok("setattr_sizes");
}

static void bad_pids(void)
{
	struct attr a = { .size = 56, .policy = SCHED_OTHER };
	struct sched_param sp = { 0 };

	errno = 0;
	UTEST_CHECK("bad_pids", setattr(-1, &a, 0) == -1 && errno == EINVAL);
	errno = 0;
	UTEST_CHECK("bad_pids", sched_getscheduler(-1) == -1 && errno == EINVAL);
	errno = 0;
	UTEST_CHECK("bad_pids", sched_getparam(-1, &sp) == -1 && errno == EINVAL);

	/* A process number with nobody behind it: a child that has been reaped. */
	int status;
	pid_t gone = fork();
	UTEST_CHECK("bad_pids", gone >= 0);
	if (gone == 0)
		_exit(0);
	UTEST_CHECK("bad_pids", waitpid(gone, &status, 0) == gone);
	errno = 0;
	UTEST_CHECK("bad_pids", setattr(gone, &a, 0) == -1 && errno == ESRCH);
	errno = 0;
	UTEST_CHECK("bad_pids", sched_getscheduler(gone) == -1 && errno == ESRCH);
	errno = 0;
	UTEST_CHECK("bad_pids", getattr(gone, &a, sizeof(a), 0) == -1 && errno == ESRCH);
	utest_ok("bad_pids");
}

/* An ordinary user without a real-time allowance may not ask for FIFO. */
static void unprivileged_fifo(void)
{
	int status;
	pid_t pid = fork();
	UTEST_CHECK("unprivileged_fifo", pid >= 0);
	if (pid == 0) {
		struct rlimit none = { 0, 0 };
		struct sched_param sp = { .sched_priority = 10 };
		if (setrlimit(RLIMIT_RTPRIO, &none) || setgid(1000) || setuid(1000))
			_exit(10);
		errno = 0;
		if (sched_setscheduler(0, SCHED_FIFO, &sp) != -1 || errno != EPERM)
			_exit(11);
		if (sched_getscheduler(0) != SCHED_OTHER)
			_exit(12);
		_exit(0);
	}
	UTEST_CHECK("unprivileged_fifo", waitpid(pid, &status, 0) == pid);
	if (!WIFEXITED(status) || WEXITSTATUS(status)) {
		utest_fail("unprivileged_fifo", "child status %#x", status);
		return;
	}
	utest_ok("unprivileged_fifo");
}

int main(void)
{
	utest_start("sched_calls");
	priority_ranges();
	rr_interval();
	getattr_sizes();
	setattr_sizes();
	bad_pids();
	unprivileged_fifo();
	return utest_end();
}
