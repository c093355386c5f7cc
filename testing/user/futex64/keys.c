/* Which futex words are one word: a shared anonymous page is one word in both processes
 * after fork, a private page is two; a read-only shared file mapping can be waited on and
 * is woken through another process's writable mapping of the file; the private flag keeps
 * a wait to its own process even on shared memory; futex_waitv and futex_wake meet
 * across processes with the woken entry's index. */
#include <fcntl.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include "../utest.h"

enum { OP_WAIT = 0, OP_WAKE = 1, PRIVATE = 128 };
enum { SIZE_U32 = 2 };

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif
#ifndef SYS_futex_wake
#define SYS_futex_wake 454
#endif

struct waitv {
	uint64_t val;
	uint64_t uaddr;
	uint32_t flags;
	uint32_t reserved;
};

static long futex(uint32_t *word, int op, uint32_t val, const struct timespec *timeout)
{
	return syscall(SYS_futex, word, op, val, timeout, NULL, 0);
}

/* The exit status of a child's wait: 0 woken, 2 timed out, 3 anything else. */
static int wait_status(long r)
{
	return r == 0 ? 0 : errno == ETIMEDOUT ? 2 : 3;
}

/* Wakes the word until somebody is woken, for at least fifteen seconds; the count. */
static long wake_until_one(uint32_t *word, int op)
{
	long woken = 0;
	for (int i = 0; i < 15000 && woken == 0; i++) {
		woken = futex(word, op, 1, NULL);
		if (woken == 0) {
			struct timespec nap = { 0, 1000000 };
			nanosleep(&nap, NULL);
		}
	}
	return woken;
}

static int child_status(pid_t pid)
{
	int status;
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

static void shared_anonymous(void)
{
	uint32_t *w = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	UTEST_CHECK("shared_anonymous", w != MAP_FAILED);
	*w = 0;
	pid_t pid = fork();
	UTEST_CHECK("shared_anonymous", pid >= 0);
	if (pid == 0) {
		struct timespec limit = { 30, 0 };
		_exit(wait_status(futex(w, OP_WAIT, 0, &limit)));
	}
	long woken = wake_until_one(w, OP_WAKE);
	UTEST_CHECK("shared_anonymous", child_status(pid) == 0);
	UTEST_CHECK("shared_anonymous", woken == 1);
	munmap(w, 4096);
	utest_ok("shared_anonymous");
}

/* Nothing the other process does reaches a waiter whose word is not shared with it. */
static void not_shared(const char *name, int child_op, int parent_op, int flags)
{
	uint32_t *w = mmap(NULL, 4096, PROT_READ | PROT_WRITE, flags | MAP_ANONYMOUS, -1, 0);
	UTEST_CHECK(name, w != MAP_FAILED);
	*w = 0;
	pid_t pid = fork();
	UTEST_CHECK(name, pid >= 0);
	if (pid == 0) {
		struct timespec limit = { 0, 300 * 1000 * 1000 };
		_exit(wait_status(futex(w, child_op, 0, &limit)));
	}
	long woken = 0;
	for (int i = 0; i < 100; i++) {
		woken += futex(w, parent_op, 1, NULL);
		struct timespec nap = { 0, 1000000 };
		nanosleep(&nap, NULL);
	}
	UTEST_CHECK(name, child_status(pid) == 2);
	UTEST_CHECK(name, woken == 0);
	munmap(w, 4096);
	utest_ok(name);
}

static void read_only_file(void)
{
	int fd = open("/tmp/futex-ro", O_RDWR | O_CREAT | O_TRUNC, 0600);
	UTEST_CHECK("read_only_file", fd >= 0 && ftruncate(fd, 4096) == 0);
	uint32_t *ro = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
	uint32_t *rw = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	UTEST_CHECK("read_only_file", ro != MAP_FAILED && rw != MAP_FAILED);
	rw[1] = 5;
	/* The read-only word is waited on, not refused. */
	struct timespec brief = { 0, 20 * 1000 * 1000 };
	errno = 0;
	UTEST_CHECK("read_only_file", futex(&ro[1], OP_WAIT, 5, &brief) == -1 && errno == ETIMEDOUT);
	errno = 0;
	UTEST_CHECK("read_only_file", futex(&ro[1], OP_WAIT, 4, &brief) == -1 && errno == EAGAIN);
	pid_t pid = fork();
	UTEST_CHECK("read_only_file", pid >= 0);
	if (pid == 0) {
		struct timespec limit = { 30, 0 };
		_exit(wait_status(futex(&ro[1], OP_WAIT, 5, &limit)));
	}
	long woken = wake_until_one(&rw[1], OP_WAKE);
	UTEST_CHECK("read_only_file", child_status(pid) == 0);
	UTEST_CHECK("read_only_file", woken == 1);
	munmap(ro, 4096);
	munmap(rw, 4096);
	close(fd);
	unlink("/tmp/futex-ro");
	utest_ok("read_only_file");
}

static void waitv_across_processes(void)
{
	uint32_t *w = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	UTEST_CHECK("waitv_across_processes", w != MAP_FAILED);
	w[0] = 1;
	w[16] = 2;
	pid_t pid = fork();
	UTEST_CHECK("waitv_across_processes", pid >= 0);
	if (pid == 0) {
		struct waitv v[2] = {
			{ 1, (uint64_t)(uintptr_t)&w[0], SIZE_U32, 0 },
			{ 2, (uint64_t)(uintptr_t)&w[16], SIZE_U32, 0 },
		};
		struct timespec limit;
		clock_gettime(CLOCK_MONOTONIC, &limit);
		limit.tv_sec += 30;
		long r = syscall(SYS_futex_waitv, v, 2, 0, &limit, CLOCK_MONOTONIC);
		_exit(r == 1 ? 0 : r >= 0 ? 10 + (int)r : wait_status(r));
	}
	/* A mask wider than the word is refused. */
	errno = 0;
	UTEST_CHECK("waitv_across_processes",
		    syscall(SYS_futex_wake, &w[16], ~0UL, 1, SIZE_U32) == -1 && errno == EINVAL);
	long woken = 0;
	for (int i = 0; i < 15000 && woken == 0; i++) {
		woken = syscall(SYS_futex_wake, &w[16], 0xffffffffUL, 1, SIZE_U32);
		if (woken == 0) {
			struct timespec nap = { 0, 1000000 };
			nanosleep(&nap, NULL);
		}
	}
	UTEST_CHECK("waitv_across_processes", child_status(pid) == 0);
	UTEST_CHECK("waitv_across_processes", woken == 1);
	munmap(w, 4096);
	utest_ok("waitv_across_processes");
}

int main(void)
{
	utest_start("keys");
	shared_anonymous();
	not_shared("private_after_fork", OP_WAIT, OP_WAKE, MAP_PRIVATE);
	not_shared("private_flag_on_shared", OP_WAIT | PRIVATE, OP_WAKE | PRIVATE, MAP_SHARED);
	read_only_file();
	waitv_across_processes();
	return utest_end();
}
