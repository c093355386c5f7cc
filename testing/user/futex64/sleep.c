/* Sleeping through the C library: busybox's sleep 1 exits 0 and never before a second of
 * the monotonic clock has passed; clock_nanosleep to an absolute time never returns before
 * it; nanosleep's argument errors. */
#include <sys/wait.h>
#include <time.h>
#include "../utest.h"

static long long mono_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void busybox_sleep(void)
{
	long long start = mono_ns();
	pid_t pid = fork();
	UTEST_CHECK("busybox_sleep", pid >= 0);
	if (pid == 0) {
		execl("/bin/busybox", "sleep", "1", (char *)NULL);
		_exit(127);
	}
	int status;
	UTEST_CHECK("busybox_sleep", waitpid(pid, &status, 0) == pid);
	long long took = mono_ns() - start;
	UTEST_CHECK("busybox_sleep", WIFEXITED(status) && WEXITSTATUS(status) == 0);
	if (took < 1000000000LL) {
		utest_fail("busybox_sleep", "returned after %lld ns", took);
		return;
	}
	utest_ok("busybox_sleep");
}

static void absolute_sleeps(void)
{
	for (int i = 0; i < 20; i++) {
		struct timespec to;
		clock_gettime(CLOCK_MONOTONIC, &to);
		to.tv_nsec += 3 * 1000 * 1000 + i * 100 * 1000;
		if (to.tv_nsec >= 1000000000) {
			to.tv_sec++;
			to.tv_nsec -= 1000000000;
		}
		UTEST_CHECK("absolute_sleeps",
			    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &to, NULL) == 0);
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		UTEST_CHECK("absolute_sleeps", now.tv_sec > to.tv_sec ||
			    (now.tv_sec == to.tv_sec && now.tv_nsec >= to.tv_nsec));
	}
	utest_ok("absolute_sleeps");
}

static void argument_errors(void)
{
	static const struct timespec bad[] = { { 0, 1000000000 }, { -1, 0 }, { 0, -1 } };
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		errno = 0;
		UTEST_CHECK("argument_errors", nanosleep(&bad[i], NULL) == -1 && errno == EINVAL);
	}
	struct timespec zero = { 0, 0 };
	UTEST_CHECK("argument_errors", nanosleep(&zero, NULL) == 0);
	utest_ok("argument_errors");
}

int main(void)
{
	utest_start("sleep");
	busybox_sleep();
	absolute_sleeps();
	argument_errors();
	return utest_end();
}
